// Drives the built emulator through its C interface, loaded with dlopen as the service loads it.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/vexo/libvexo.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Parameter ids of the emulator (README.md).
constexpr int kReceiptType = 65545, kReportType = 65546, kCommodityName = 65547, kPrice = 65548, kQuantity = 65549,
              kPaymentType = 65550, kSum = 65551, kChange = 65553, kDocumentNumber = 65554, kReceiptNumber = 65555,
              kShiftState = 65557, kDateTime = 65558, kOperatorName = 65570, kOperatorVatin = 65571,
              kMarkingCode = 65572, kValidationReady = 65573, kValidationResult = 65574, kReceiptSum = 65575,
              kJsonData = 65645, kLorqResult = 66336, kLorqEncrypt = 66337, kLorqDecrypt = 66338,
              kLorqProtocol = 66339, kLorqExtra = 66340;

constexpr const char* kGoodCode = "010460123456789021abcDEF123";  // GTIN after 01, then a serial
constexpr const char* kBadCode = "0104601234";

struct Api {
#define VEXO_ENTRY(slot, entry_point, type) type slot = nullptr;
#include "pkg/vexo/entry_points.def"
};

fs::path buildDir() {
  const char* dir = std::getenv("OVRA_BUILD_DIR");
  return dir ? dir : ".";
}

void* openLibrary(const fs::path& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) ADD_FAILURE() << dlerror();
  return library;
}

const Api& api() {
  static const Api loaded = [] {
    Api a;
    void* library = openLibrary(buildDir() / "libvexo10.so");
#define VEXO_ENTRY(slot, entry_point, type) a.slot = reinterpret_cast<type>(dlsym(library, #entry_point));
#include "pkg/vexo/entry_points.def"
    return a;
  }();
  return loaded;
}

std::string narrow(const std::wstring& wide) {
  std::string out;
  for (wchar_t c : wide) {  // UTF-8 of the Cyrillic and ASCII texts these tests meet
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring widen(const std::string& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {  // one- and two-byte UTF-8, as above
    const auto c = static_cast<unsigned char>(text[i]);
    out += c < 0x80 ? wchar_t(c) : wchar_t(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
  }
  return out;
}

struct Failure {
  int code;
  std::string description;
};

// One driver instance, closed on scope exit; helpers read texts the way the binding does.
class Driver {
 public:
  Driver() { EXPECT_EQ(api().libvexo_create(&handle_), 0); }
  explicit Driver(const std::wstring& id) { EXPECT_EQ(api().libvexo_create_with_id(&handle_, id.c_str()), 0); }
  ~Driver() { api().libvexo_destroy(&handle_); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  libvexo_handle handle() const { return handle_; }

  template <class Getter, class... Args>
  std::string text(Getter getter, Args... args) const {
    std::wstring buffer(128, L'\0');
    const int n = getter(handle_, args..., buffer.data(), 128);
    if (n > 128) {
      buffer.assign(n, L'\0');
      getter(handle_, args..., buffer.data(), n);
    }
    return narrow(buffer.c_str());
  }

  int settings(const json& s) const { return api().libvexo_set_settings(handle_, widen(s.dump()).c_str()); }
  Failure error() const { return {api().libvexo_error_code(handle_), text(api().libvexo_error_description)}; }

  void setInt(int id, unsigned value) const { api().libvexo_set_param_int(handle_, id, value); }
  void setDouble(int id, double value) const { api().libvexo_set_param_double(handle_, id, value); }
  void setText(int id, const std::string& value) const {
    api().libvexo_set_param_str(handle_, id, widen(value).c_str());
  }
  void setBytes(int id, const std::vector<unsigned char>& value) const {
    api().libvexo_set_param_bytearray(handle_, id, value.data(), static_cast<int>(value.size()));
  }
  unsigned getInt(int id) const { return api().libvexo_get_param_int(handle_, id); }
  std::string getText(int id) const { return text(api().libvexo_get_param_str, id); }
  std::vector<unsigned char> getBytes(int id) const {
    std::vector<unsigned char> buffer(api().libvexo_get_param_bytearray(handle_, id, nullptr, 0));
    api().libvexo_get_param_bytearray(handle_, id, buffer.data(), static_cast<int>(buffer.size()));
    return buffer;
  }

  json service(const std::string& task, const json& params = nullptr) const {
    const json request = {{"params", params}, {"service", "grpc"}, {"task", task}};
    return json::parse(api().libvexo_service_call(handle_, request.dump().c_str()));
  }

  // Runs a JSON task; the answer, or the failure.
  std::pair<int, std::string> task(const json& t) const {
    setText(kJsonData, t.dump());
    const int rc = api().libvexo_process_json(handle_);
    return {rc, rc == 0 ? getText(kJsonData) : error().description};
  }

  // Open connection and shift, a cashier logged in.
  void openShift() const {
    ASSERT_EQ(api().libvexo_open(handle_), 0);
    setText(kOperatorName, "Иванов");
    setText(kOperatorVatin, "500100732259");
    ASSERT_EQ(api().libvexo_operator_login(handle_), 0);
    ASSERT_EQ(api().libvexo_open_shift(handle_), 0);
  }

  void acceptCode(const std::string& code) const {
    setText(kMarkingCode, code);
    ASSERT_EQ(api().libvexo_begin_marking_code_validation(handle_), 0);
    ASSERT_EQ(api().libvexo_get_marking_code_validation_status(handle_), 0);
    ASSERT_EQ(api().libvexo_accept_marking_code(handle_), 0) << error().description;
  }

  int sell(double price, const std::string& code = "") const {
    setInt(kReceiptType, 1);
    if (int rc = api().libvexo_open_receipt(handle_)) return rc;
    setText(kCommodityName, "Товар");
    setDouble(kPrice, price);
    setDouble(kQuantity, 2);
    if (!code.empty()) setText(kMarkingCode, code);
    if (int rc = api().libvexo_registration(handle_)) return rc;
    setDouble(kSum, price * 2);
    if (int rc = api().libvexo_payment(handle_)) return rc;
    return api().libvexo_close_receipt(handle_);
  }

 private:
  libvexo_handle handle_ = nullptr;
};

// --- Calling conventions -------------------------------------------------------------------

TEST(EmulatorContract, SizedGetterAnswersTheWholeSizeAndTruncatesWithinCapacity) {
  Driver d;
  ASSERT_EQ(api().libvexo_open_shift(d.handle()), 2);  // not connected: "Нет связи", 9 characters
  struct Case {
    int capacity;
    std::wstring written;
  };
  for (const Case& c : {Case{1, L""}, Case{4, L"Нет"}, Case{9, L"Нет связ"}, Case{10, L"Нет связи"},
                        Case{64, L"Нет связи"}}) {
    std::wstring buffer(65, L'#');
    EXPECT_EQ(api().libvexo_error_description(d.handle(), buffer.data(), c.capacity), 10) << c.capacity;
    EXPECT_EQ(std::wstring(buffer.c_str()), c.written) << c.capacity;
    EXPECT_EQ(buffer.substr(c.capacity), std::wstring(65 - c.capacity, L'#')) << "written beyond " << c.capacity;
  }
  wchar_t untouched = L'#';
  EXPECT_EQ(api().libvexo_error_description(d.handle(), &untouched, 0), 10);
  EXPECT_EQ(untouched, L'#');
  // Longer than the binding's first buffer: the second call gets it whole.
  const std::string longName(300, 'x');
  d.setText(kCommodityName, longName);
  EXPECT_EQ(api().libvexo_get_param_str(d.handle(), kCommodityName, nullptr, 0), 301);
  EXPECT_EQ(d.getText(kCommodityName), longName);
}

TEST(EmulatorContract, ByteGetterAnswersTheByteCount) {
  Driver d;
  d.setBytes(kLorqExtra, {1, 2, 3, 4, 5});
  unsigned char buffer[3] = {0, 0, 0};
  EXPECT_EQ(api().libvexo_get_param_bytearray(d.handle(), kLorqExtra, buffer, 3), 5);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 3), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(api().libvexo_get_param_bytearray(d.handle(), 4242, buffer, 3), 0);
}

TEST(EmulatorContract, CreatorRefusesMalformedIds) {
  for (const wchar_t* id : {L"version", L"53422", L"_grpc", L"a-b"}) {
    libvexo_handle h = nullptr;
    EXPECT_EQ(api().libvexo_create_with_id(&h, id), 0) << narrow(id);
    api().libvexo_destroy(&h);
  }
  for (const std::wstring& id : {std::wstring(), std::wstring(L"../x"), std::wstring(L"a b"),
                                 std::wstring(L"ид"), std::wstring(65, L'7')}) {
    libvexo_handle h = nullptr;
    EXPECT_EQ(api().libvexo_create_with_id(&h, id.c_str()), -2) << narrow(id);
  }
  libvexo_handle h = nullptr;
  EXPECT_EQ(api().libvexo_create_with_id(&h, nullptr), -2);
}

TEST(EmulatorContract, DestroyedHandleIsRefusedSafely) {
  libvexo_handle h = nullptr;
  ASSERT_EQ(api().libvexo_create(&h), 0);
  libvexo_handle copy = h;
  api().libvexo_destroy(&h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(api().libvexo_open(copy), -1);
  EXPECT_EQ(api().libvexo_error_code(copy), -1);
  EXPECT_EQ(api().libvexo_is_opened(copy), 0);
  EXPECT_EQ(api().libvexo_service_call(copy, "{}"), nullptr);
  wchar_t buffer[8] = L"keep";
  EXPECT_EQ(api().libvexo_get_settings(copy, buffer, 8), 0);
  EXPECT_STREQ(api().libvexo_get_version_string(nullptr), api().libvexo_get_version_string(copy));
}

TEST(EmulatorContract, ParametersAreTypedAndLastUntilTheNextMethod) {
  Driver d;
  api().libvexo_set_param_datetime(d.handle(), kDateTime, 2024, 3, 5, 14, 7, 9);
  int dt[6] = {};
  api().libvexo_get_param_datetime(d.handle(), kDateTime, &dt[0], &dt[1], &dt[2], &dt[3], &dt[4], &dt[5]);
  EXPECT_EQ(std::vector<int>(dt, dt + 6), (std::vector<int>{2024, 3, 5, 14, 7, 9}));
  api().libvexo_set_user_param_double(d.handle(), kPrice, 12.5);
  EXPECT_DOUBLE_EQ(api().libvexo_get_param_double(d.handle(), kPrice), 12.5);
  api().libvexo_set_non_printable_param_bool(d.handle(), 1, 1);
  EXPECT_EQ(api().libvexo_get_param_bool(d.handle(), 1), 1);
  EXPECT_GT(api().libvexo_is_param_available(d.handle(), kPrice), 0);

  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  ASSERT_EQ(api().libvexo_query_data(d.handle()), 0);  // consumes the inputs, leaves its outputs
  EXPECT_EQ(api().libvexo_is_param_available(d.handle(), kPrice), 0);
  EXPECT_GT(api().libvexo_is_param_available(d.handle(), kShiftState), 0);
  EXPECT_EQ(d.getInt(kShiftState), 0u);
}

TEST(EmulatorContract, PartialBuildLacksTwoEntryPoints) {
  void* library = openLibrary(buildDir() / "partial" / "libvexo10.so");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(dlsym(library, "libvexo_update_fnm_keys"), nullptr);
  EXPECT_EQ(dlsym(library, "libvexo_service_call"), nullptr);
  EXPECT_NE(dlsym(library, "libvexo_open"), nullptr);
  EXPECT_NE(dlsym(library, "libvexo_log_write_ex"), nullptr);
}

// --- Settings, connection and error state --------------------------------------------------

TEST(EmulatorSettings, ConnectionFollowsTheConnectControl) {
  Driver d;
  ASSERT_EQ(d.settings({{"Emulator", {{"Connect", false}}}}), 0);
  EXPECT_EQ(api().libvexo_open(d.handle()), 2);
  EXPECT_EQ(d.error().description, "Нет связи");
  EXPECT_FALSE(d.text(api().libvexo_error_recommendation).empty());
  EXPECT_EQ(api().libvexo_is_opened(d.handle()), 0);
  api().libvexo_reset_error(d.handle());
  EXPECT_EQ(d.error().code, 0);

  ASSERT_EQ(d.settings(json::object()), 0);
  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  EXPECT_EQ(api().libvexo_is_opened(d.handle()), 1);
  ASSERT_EQ(d.settings({{"Emulator", {{"Connect", false}}}}), 0);  // the register stops answering
  EXPECT_EQ(api().libvexo_is_opened(d.handle()), 0);
}

TEST(EmulatorSettings, MalformedSettingsAreRefusedAndKeepTheOldOnes) {
  Driver d;
  ASSERT_EQ(d.settings({{"IPPort", 6000}}), 0);
  for (const std::wstring& bad :
       {std::wstring(L"not json"), std::wstring(L"[1]"), std::wstring(LR"({"Emulator":{"Conect":false}})"),
        std::wstring(LR"({"Emulator":{"Delay":{"libvexo_nothing":5}}})"),
        std::wstring(LR"({"Emulator":{"Fail":{"libvexo_beep":{"code":0}}}})"),
        std::wstring(LR"({"Emulator":{"Fail":{"libvexo_set_settings":{"code":5}}}})"),
        std::wstring(LR"({"Emulator":{"Attempt":{"libvexo_beep":{"fork":1}}}})"),
        std::wstring(LR"({"Emulator":{"Attempt":{"libvexo_beep":{"ptrace":-1}}}})"),
        std::wstring(LR"({"Emulator":{"Attempt":{"libvexo_beep":{"allocate":"1G"}}}})"),
        std::wstring(LR"({"Emulator":{"Attempt":{"libvexo_set_settings":{"allocate":1}}}})"),
        // Deeper than any reader may recurse: refused before a value is built.
        L"{\"Emulator\":" + std::wstring(100000, L'[') + std::wstring(100000, L']') + L"}"}) {
    EXPECT_EQ(api().libvexo_set_settings(d.handle(), bad.c_str()), 21) << narrow(bad);
  }
  EXPECT_EQ(d.text(api().libvexo_get_single_setting, L"IPPort"), "6000");
}

TEST(EmulatorSettings, SingleSettingsTakeEffectWhenApplied) {
  Driver d;
  api().libvexo_set_single_setting(d.handle(), L"IPAddress", L"10.0.0.7");
  EXPECT_EQ(d.text(api().libvexo_get_single_setting, L"IPAddress"), "127.0.0.1");
  ASSERT_EQ(api().libvexo_apply_single_settings(d.handle()), 0);
  EXPECT_EQ(d.text(api().libvexo_get_single_setting, L"IPAddress"), "10.0.0.7");
  EXPECT_EQ(json::parse(d.text(api().libvexo_get_settings))["IPAddress"], "10.0.0.7");
}

TEST(EmulatorSettings, ForcedFailureAndDelayApplyPerMethod) {
  Driver d;
  ASSERT_EQ(d.settings({{"Emulator",
                         {{"Fail", {{"libvexo_close_receipt", {{"code", 123}, {"description", "Бумага закончилась"}}}}},
                          {"Delay", {{"libvexo_beep", 300}}}}}}),
            0);
  d.openShift();
  EXPECT_EQ(d.sell(10), 123);
  EXPECT_EQ(d.error().description, "Бумага закончилась");
  EXPECT_EQ(api().libvexo_cancel_receipt(d.handle()), 0);  // the receipt stayed open

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api().libvexo_beep(d.handle()), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  ASSERT_EQ(d.settings({{"Emulator", {{"Fail", {{"libvexo_service_call", {{"code", 7}}}}}}}}), 0);
  EXPECT_EQ(d.service("ecrInfo")["error"], 7);
}

TEST(EmulatorSettings, CrashControlTakesKnownKindsForEntryPointsThatRun) {
  struct Case {
    json crash;
    int result;
  };
  const Case cases[] = {
      {{{"libvexo_beep", "segv"}, {"libvexo_destroy", "abort"}, {"libvexo_get_settings", "hang"}}, 0},
      {json::object(), 0},
      {{{"libvexo_beep", "SEGV"}}, 21},
      {{{"libvexo_beep", "kill"}}, 21},
      {{{"libvexo_beep", 11}}, 21},
      {{{"libvexo_nothing", "segv"}}, 21},
      {{{"libvexo_create", "segv"}}, 21},  // runs before any settings: it could never crash
      {{"libvexo_beep"}, 21},
  };
  for (const auto& [crash, result] : cases) {
    Driver d;
    EXPECT_EQ(d.settings({{"Emulator", {{"Crash", crash}}}}), result) << crash.dump();
    ASSERT_EQ(d.settings(json::object()), 0);  // so that destroying it does not crash
  }
}

// Forked death tests would copy the emulator's log threads of earlier tests: re-run the binary.
class EmulatorCrashDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EmulatorCrashDeathTest, NamedEntryPointDiesOfItsSignalAndNoOtherDoes) {
  struct Case {
    const char* entry;
    const char* kind;
    int signal;
  };
  for (const auto& [entry, kind, signal] : {Case{"libvexo_beep", "segv", SIGSEGV}, Case{"libvexo_beep", "abort", SIGABRT},
                                            Case{"libvexo_destroy", "segv", SIGSEGV}}) {
    SCOPED_TRACE(std::string(entry) + " " + kind);
    Driver d;
    ASSERT_EQ(d.settings({{"Emulator", {{"Crash", {{entry, kind}}}}}}), 0);
    ASSERT_EQ(api().libvexo_open(d.handle()), 0);
    EXPECT_EQ(api().libvexo_cut(d.handle()), 0);
    EXPECT_EXIT(
        {
          std::signal(signal, SIG_DFL);  // a sanitizer's handler would turn the fault into an exit
          api().libvexo_beep(d.handle());
          libvexo_handle h = d.handle();
          api().libvexo_destroy(&h);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "");
    ASSERT_EQ(d.settings(json::object()), 0);  // the parent's instance is destroyed on scope exit
  }
}

// Exits 0 when a hanging libvexo_beep has not returned after a while and another instance still
// answers; another status tells which check failed.
[[noreturn]] void callTheHangingEntryPoint() {
  Driver stuck;
  Driver other;
  if (stuck.settings({{"Emulator", {{"Crash", {{"libvexo_beep", "hang"}}}}}}) != 0) std::_Exit(2);
  if (api().libvexo_open(stuck.handle()) != 0) std::_Exit(3);
  std::atomic<bool> returned = false;
  std::thread([&] {
    api().libvexo_beep(stuck.handle());
    returned = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (returned) std::_Exit(4);
  if (api().libvexo_open(other.handle()) != 0) std::_Exit(5);
  std::_Exit(0);
}

TEST_F(EmulatorCrashDeathTest, HangingEntryPointNeverReturnsAndStallsOnlyItsInstance) {
  // In a child, so the stuck thread ends with it and never holds up this binary's exit.
  EXPECT_EXIT(callTheHangingEntryPoint(), ::testing::ExitedWithCode(0), "");
}

// --- Register behaviour --------------------------------------------------------------------

TEST(EmulatorRegister, ReceiptWithMarkingCodes) {
  Driver d;
  d.openShift();
  d.acceptCode(kGoodCode);
  EXPECT_EQ(d.getInt(kDocumentNumber), 0u);  // outputs belong to the last method only

  EXPECT_EQ(d.sell(50.5, kGoodCode), 0) << d.error().description;
  EXPECT_EQ(d.getInt(kReceiptNumber), 1u);
  EXPECT_DOUBLE_EQ(api().libvexo_get_param_double(d.handle(), kReceiptSum), 101);
  EXPECT_DOUBLE_EQ(api().libvexo_get_param_double(d.handle(), kChange), 0);

  const json receipt = d.service("getLorqData", {{"param", "receipt"}})["result"];
  EXPECT_EQ(receipt, json::parse(R"({"receiptImcArray":[{"ki":")" + std::string(kGoodCode) +
                                 R"(","ofdStatus":"1"}],"receiptNumber":1,"receiptOfdStatus":1})"));
  const json cashier = d.service("getLorqData", {{"param", "cashierInfo"}})["result"];
  EXPECT_EQ(cashier, json::parse(R"({"operatorName":"Иванов","operatorVatin":"500100732259"})"));
  // An accepted code is sold once.
  EXPECT_EQ(d.sell(50.5, kGoodCode), 405);
}

TEST(EmulatorRegister, ReceiptAndCheckErrors) {
  Driver d;
  d.openShift();
  EXPECT_EQ(api().libvexo_close_receipt(d.handle()), 52);
  EXPECT_EQ(d.sell(10, kGoodCode), 405);  // never checked
  EXPECT_EQ(api().libvexo_cancel_receipt(d.handle()), 0);

  d.setInt(kReceiptType, 1);
  ASSERT_EQ(api().libvexo_open_receipt(d.handle()), 0);
  EXPECT_EQ(api().libvexo_open_receipt(d.handle()), 23);  // the type went with the first call
  d.setInt(kReceiptType, 1);
  EXPECT_EQ(api().libvexo_open_receipt(d.handle()), 51);
  EXPECT_EQ(api().libvexo_close_receipt(d.handle()), 54);
  d.setText(kCommodityName, "Хлеб");
  d.setDouble(kPrice, 30);
  ASSERT_EQ(api().libvexo_registration(d.handle()), 0);
  d.setInt(kPaymentType, 1);
  d.setDouble(kSum, 40);
  EXPECT_EQ(api().libvexo_payment(d.handle()), 22);  // card payments give no change
  d.setDouble(kSum, 20);
  ASSERT_EQ(api().libvexo_payment(d.handle()), 0);
  EXPECT_EQ(api().libvexo_close_receipt(d.handle()), 53);
  EXPECT_EQ(api().libvexo_cancel_receipt(d.handle()), 0);

  d.setText(kMarkingCode, kBadCode);
  ASSERT_EQ(api().libvexo_begin_marking_code_validation(d.handle()), 0);
  EXPECT_EQ(api().libvexo_get_param_bool(d.handle(), kValidationResult), 0);
  EXPECT_EQ(api().libvexo_accept_marking_code(d.handle()), 404);
  d.setText(kMarkingCode, kGoodCode);
  EXPECT_EQ(api().libvexo_begin_marking_code_validation(d.handle()), 402);
  ASSERT_EQ(api().libvexo_get_marking_code_validation_status(d.handle()), 0);
  EXPECT_EQ(api().libvexo_get_param_bool(d.handle(), kValidationReady), 1);
  EXPECT_EQ(api().libvexo_accept_marking_code(d.handle()), 407);
  ASSERT_EQ(api().libvexo_decline_marking_code(d.handle()), 0);
  EXPECT_EQ(api().libvexo_decline_marking_code(d.handle()), 403);
}

TEST(EmulatorRegister, ReportTypeZeroClosesTheShift) {
  Driver d;
  d.openShift();
  d.setInt(kReportType, 2);
  ASSERT_EQ(api().libvexo_report(d.handle()), 0);
  ASSERT_EQ(api().libvexo_query_data(d.handle()), 0);
  EXPECT_EQ(d.getInt(kShiftState), 1u);

  d.setInt(kReportType, 0);
  ASSERT_EQ(api().libvexo_report(d.handle()), 0);
  const unsigned closingDocument = d.getInt(kDocumentNumber);
  ASSERT_EQ(api().libvexo_query_data(d.handle()), 0);
  EXPECT_EQ(d.getInt(kShiftState), 0u);
  EXPECT_EQ(d.service("ecrInfo")["result"]["FnFiscalDocumentNumber"], closingDocument);

  d.setInt(kReportType, 0);
  EXPECT_EQ(api().libvexo_report(d.handle()), 42);
  EXPECT_EQ(api().libvexo_report(d.handle()), 23);  // no report type given
  EXPECT_EQ(d.sell(10), 42);
}

// A double that names no whole number in range is refused like any other unreadable value,
// never converted: a NaN report type must not become report 0 and close the shift.
TEST(EmulatorRegister, DoubleWithoutAnIntegerReadingIsABadParameter) {
  Driver d;
  d.openShift();
  for (const double type : {std::nan(""), -std::nan(""), -1.0, 4294967296.0, HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(type);
    d.setDouble(kReportType, type);
    EXPECT_EQ(api().libvexo_report(d.handle()), 22);
    EXPECT_EQ(d.error().code, 22);
    ASSERT_EQ(api().libvexo_query_data(d.handle()), 0);
    EXPECT_EQ(d.getInt(kShiftState), 1u);
  }
  d.setDouble(kReportType, 2.0);  // a whole double in range still reads as its number
  EXPECT_EQ(api().libvexo_report(d.handle()), 0);
}

TEST(EmulatorRegister, ShiftExpiresAfterADayOnTheRegistersClock) {
  Driver d;
  d.openShift();
  const auto later = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(25));
  std::tm tm{};
  localtime_r(&later, &tm);
  api().libvexo_set_param_datetime(d.handle(), kDateTime, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec);
  ASSERT_EQ(api().libvexo_write_date_time(d.handle()), 0);
  EXPECT_EQ(d.service("ecrInfo")["result"]["ShiftState"], 2);
  EXPECT_EQ(d.sell(10), 43);
  d.setInt(kReportType, 0);
  EXPECT_EQ(api().libvexo_report(d.handle()), 0);
}

// --- Service tasks -------------------------------------------------------------------------

TEST(EmulatorService, EcrInfoNeedsTheConnectionAndNamesTheRegister) {
  Driver d;
  const json offline = d.service("ecrInfo");
  EXPECT_EQ(offline["error"], 2);
  EXPECT_FALSE(offline.contains("result"));

  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  const json answer = d.service("ecrInfo");
  EXPECT_EQ(answer["error"], 0);
  EXPECT_EQ(answer["errorDescription"], "Ошибок нет");
  for (const char* key : {"SerialNumber", "RegNumber", "SerialNumberFn", "Vatin", "ModelName", "DriverVersion",
                          "Developer", "Manufacturer", "FnVersion", "FnValidityDate", "FnFiscalDocumentNumber",
                          "FnFiscalDocumentCount", "FnFreeMemory", "Firmware", "ShiftState", "DateTime"})
    EXPECT_TRUE(answer["result"].contains(key)) << key;
  EXPECT_EQ(answer["result"]["DriverVersion"], api().libvexo_get_version_string(d.handle()));
}

TEST(EmulatorService, SameSettingsAreTheSameRegister) {
  auto serialOf = [](const json& settings) {
    Driver d;
    EXPECT_EQ(d.settings(settings), 0);
    EXPECT_EQ(api().libvexo_open(d.handle()), 0);
    return d.service("ecrInfo")["result"];
  };
  const json first = serialOf(json::object());
  const json again = serialOf({{"Emulator", {{"Delay", {{"libvexo_beep", 1}}}}}});
  EXPECT_EQ(first["SerialNumber"], again["SerialNumber"]);
  EXPECT_EQ(first["SerialNumberFn"], again["SerialNumberFn"]);
  EXPECT_NE(serialOf({{"IPAddress", "10.0.0.9"}})["SerialNumber"], first["SerialNumber"]);
  const json named = serialOf({{"Emulator", {{"SerialNumber", "0123456789"}, {"Vatin", "7712345678"}}}});
  EXPECT_EQ(named["SerialNumber"], "0123456789");
  EXPECT_EQ(named["Vatin"], "7712345678");
  EXPECT_NE(named["SerialNumberFn"], first["SerialNumberFn"]);
}

TEST(EmulatorService, LorqDataFollowsTheMarkingCodeCheck) {
  Driver d;
  d.openShift();
  EXPECT_FALSE(d.service("getLorqData", {{"param", "imcOffline"}}).contains("result"));
  d.setText(kMarkingCode, kGoodCode);
  ASSERT_EQ(api().libvexo_begin_marking_code_validation(d.handle()), 0);
  EXPECT_EQ(d.service("getLorqData", {{"param", "imcOffline"}})["result"]["checkResult"], true);
  EXPECT_FALSE(d.service("getLorqData", {{"param", "imcOnline"}}).contains("result"));
  ASSERT_EQ(api().libvexo_get_marking_code_validation_status(d.handle()), 0);
  const json online = d.service("getLorqData", {{"param", "imcOnline"}})["result"];
  EXPECT_EQ(online["imc"], kGoodCode);
  EXPECT_EQ(online["decision"], "pending");
  ASSERT_EQ(api().libvexo_cancel_marking_code_validation(d.handle()), 0);

  // The terminal withholds permission: marking-code work stops with 406 and its reason.
  const json refused = d.service("setLorqData", {{"isImcAllowed", false}, {"param", "imcPermission"}, {"reason", "нет связи с ТС"}});
  EXPECT_EQ(refused["error"], 0);
  d.setText(kMarkingCode, kGoodCode);
  EXPECT_EQ(api().libvexo_begin_marking_code_validation(d.handle()), 406);
  EXPECT_NE(d.error().description.find("нет связи с ТС"), std::string::npos);
  d.service("setLorqData", {{"isImcAllowed", true}, {"param", "imcPermission"}, {"reason", ""}});
  d.acceptCode(kGoodCode);
}

TEST(EmulatorService, MalformedRequestsAnswerAnError) {
  Driver d;
  struct Case {
    std::string request;
    int error;
  };
  for (const Case& c : {Case{"not json", 601}, Case{R"({"task":"nothing"})", 602},
                        Case{R"({"task":"getLorqData","params":{"param":"other"}})", 22},
                        Case{R"({"task":"getLorqData","params":null})", 23},
                        Case{R"({"task":"setLorqData","params":{"param":"imcPermission"}})", 23},
                        Case{R"({"task":"ecrInfo","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                             601}}) {
    const json answer = json::parse(api().libvexo_service_call(d.handle(), c.request.c_str()));
    EXPECT_EQ(answer["error"], c.error) << c.request;
    EXPECT_FALSE(answer["errorDescription"].get<std::string>().empty());
  }
  EXPECT_EQ(d.error().code, 0);  // service calls report in their answers only
}

// --- JSON tasks ----------------------------------------------------------------------------

TEST(EmulatorJson, SaleAndShiftTasks) {
  Driver d;
  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  const json op = {{"name", "Петров"}, {"vatin", "500100732259"}};
  auto [rc, answer] = d.task({{"type", "openShift"}, {"operator", op}});
  ASSERT_EQ(rc, 0) << answer;
  EXPECT_EQ(json::parse(answer)["fiscalParams"]["shiftNumber"], 1);

  ASSERT_EQ(d.task({{"type", "beginMarkingCodeValidation"}, {"params", {{"imc", kGoodCode}}}}).first, 0);
  ASSERT_EQ(d.task({{"type", "getMarkingCodeValidationStatus"}}).first, 0);
  ASSERT_EQ(d.task({{"type", "acceptMarkingCode"}}).first, 0);
  const json sale = {{"type", "sell"},
                     {"operator", op},
                     {"items",
                      {{{"type", "position"}, {"name", "Молоко"}, {"price", 80.0}, {"quantity", 1.0},
                        {"imcParams", {{"imc", kGoodCode}}}},
                       {{"type", "text"}, {"text", "Спасибо"}}}},
                     {"payments", {{{"type", "cash"}, {"sum", 100.0}}}}};
  std::tie(rc, answer) = d.task(sale);
  ASSERT_EQ(rc, 0) << answer;
  EXPECT_EQ(json::parse(answer)["fiscalParams"]["change"], 20.0);

  json returned = sale;
  returned["type"] = "sellReturn";
  returned["items"][0].erase("imcParams");
  returned["payments"][0]["sum"] = 10.0;
  EXPECT_EQ(d.task(returned).first, 53);  // short payment: the whole task is undone
  EXPECT_EQ(json::parse(d.task({{"type", "getDeviceStatus"}}).second)["deviceStatus"]["receiptOpened"], false);

  ASSERT_EQ(d.task({{"type", "closeShift"}}).first, 0);
  EXPECT_EQ(json::parse(d.task({{"type", "getDeviceStatus"}}).second)["deviceStatus"]["shift"], "closed");
}

TEST(EmulatorJson, MethodCallsSetParametersAndAnswerOutputs) {
  Driver d;
  auto [rc, answer] = d.task({{"methodName", "libvexo_open"}});
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(answer, "");  // a method without outputs answers nothing
  const json login = {{"methodName", "libvexo_operator_login"},
                      {"params", {{{"id", kOperatorName}, {"type", 1}, {"value", "Сидоров"}}}}};
  ASSERT_EQ(d.task(login).first, 0);
  std::tie(rc, answer) = d.task({{"methodName", "libvexo_open_shift"}});
  ASSERT_EQ(rc, 0) << answer;
  EXPECT_NE(answer.find(R"({"id":65554,"type":0,"value":"2"})"), std::string::npos) << answer;

  // A task wrapped in a libvexo_process_json call comes back as the task's own answer.
  const json wrapped = {{"methodName", "libvexo_process_json"},
                        {"params", {{{"id", kJsonData}, {"type", 1}, {"value", R"({"type":"getDeviceStatus"})"}}}}};
  std::tie(rc, answer) = d.task(wrapped);
  ASSERT_EQ(rc, 0) << answer;
  EXPECT_EQ(json::parse(answer)["deviceStatus"]["shift"], "opened");
  EXPECT_EQ(d.task({{"methodName", "libvexo_process_json"}}).first, 23);  // no task of its own
}

TEST(EmulatorJson, MalformedTasksFail) {
  Driver d;
  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  EXPECT_EQ(api().libvexo_process_json(d.handle()), 23);
  for (const auto& [task, code] : std::vector<std::pair<std::string, int>>{
           {"{", 601}, {"[]", 601}, {"{}", 602}, {R"({"type":"dance"})", 602},
           {R"({"methodName":"libvexo_fly"})", 603}, {R"({"type":"sell","items":5})", 601},
           {R"({"type":"sell","items":[{"name":"x"}]})", 601},
           {R"({"methodName":"libvexo_open","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 601},
           {R"({"type":"sell","items":)" + std::string(1001, '[') + std::string(1001, ']') + "}", 601}}) {
    d.setText(kJsonData, task);
    EXPECT_EQ(api().libvexo_process_json(d.handle()), code) << task;
  }
}

// --- Encryption stand-in -------------------------------------------------------------------

TEST(EmulatorLorq, EncryptThenDecryptGivesTheDataBack) {
  Driver d;
  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  const std::vector<unsigned char> data = {0, 1, 2, 250, 251, 252, 7, 8, 9, 10};
  d.setInt(kLorqProtocol, 1);
  d.setBytes(kLorqEncrypt, data);
  ASSERT_EQ(api().libvexo_form_lorq_request(d.handle()), 0);
  const auto encrypted = d.getBytes(kLorqResult);
  const auto nonce = d.getBytes(kLorqExtra);
  EXPECT_EQ(encrypted.size(), data.size());
  EXPECT_NE(encrypted, data);
  EXPECT_FALSE(nonce.empty());

  d.setInt(kLorqProtocol, 1);
  d.setBytes(kLorqExtra, nonce);
  d.setBytes(kLorqDecrypt, encrypted);
  ASSERT_EQ(api().libvexo_form_lorq_request(d.handle()), 0);
  EXPECT_EQ(d.getBytes(kLorqResult), data);
  EXPECT_EQ(api().libvexo_is_param_available(d.handle(), kLorqExtra), 0);

  d.setBytes(kLorqEncrypt, data);
  ASSERT_EQ(api().libvexo_form_lorq_request(d.handle()), 0);
  EXPECT_NE(d.getBytes(kLorqExtra), nonce);  // every encryption draws a new nonce
  EXPECT_EQ(api().libvexo_form_lorq_request(d.handle()), 23);
}

// --- Log files -----------------------------------------------------------------------------

class EmulatorLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = fs::temp_directory_path() / ("emulator_logs_" + std::to_string(::getpid()));
    fs::create_directories(temp_);
    config_ = temp_ / "vexo10_log.properties";
    std::ofstream(config_) << "log4cpp.rootCategory=ERROR, file\n"
                           << "log4cpp.appender.file.fileName=" << (temp_ / "vexo10.log").string() << "\n"
                           << "log4cpp.appender.ofd.fileName=" << (temp_ / "ofd.log").string() << "\n"
                           << "log4cpp.appender.device_debug.fileName=" << (temp_ / "device_debug.log").string()
                           << "\n"
                           << "log4cpp.appender.file1C.fileName=" << (temp_ / "vexo1C.log").string() << "\n";
    ::setenv("ZDM10_LOG_CONFIG_FILE", config_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZDM10_LOG_CONFIG_FILE");
    fs::remove_all(temp_);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(temp_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path temp_, config_;
};

TEST_F(EmulatorLogs, InstanceWithAnIdWritesItsOwnFiles) {
  {
    Driver d(L"53712");
    EXPECT_EQ(api().libvexo_open_shift(d.handle()), 2);
    d.openShift();
    api().libvexo_log_write(d.handle(), L"POS", 2, L"hello");
  }
  for (const char* name : {"vexo10-53712.log", "ofd-53712.log", "device_debug-53712.log", "vexo1C-53712.log"})
    EXPECT_TRUE(fs::exists(temp_ / name)) << name;
  const std::string main = read("vexo10-53712.log");
  EXPECT_NE(main.find("id 53712"), std::string::npos) << main;
  EXPECT_NE(main.find("libvexo_open_shift: ошибка 2 (Нет связи)"), std::string::npos) << main;
  EXPECT_NE(main.find("INFO  [POS] hello"), std::string::npos) << main;
  EXPECT_NE(read("ofd-53712.log").find("[EthernetOverTransport] Документ 2 передан в ОФД"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp_ / "vexo10.log"));
}

TEST_F(EmulatorLogs, AnIdleInstancesLinesReachItsFileWhileItLives) {
  Driver d(L"idle");
  api().libvexo_log_write(d.handle(), L"POS", 2, L"still here");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read("vexo10-idle.log").find("INFO  [POS] still here") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(read("vexo10-idle.log").find("INFO  [POS] still here\n"), std::string::npos);
}

TEST_F(EmulatorLogs, NoIdOrNoConfigurationWritesNothing) {
  { Driver d; }
  ::unsetenv("ZDM10_LOG_CONFIG_FILE");
  { Driver d(L"777"); }
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_), fs::directory_iterator()), 1);  // the configuration
}

// --- A register shared through its state folder -----------------------------------------------

class EmulatorSharedRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("emulator_state_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    ::setenv("VEXO_EMULATOR_STATE", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VEXO_EMULATOR_STATE");
    fs::remove_all(folder_);
  }
  // Runs `child` in a forked process, which ends with its answer as exit status; how it ended.
  template <class Child>
  static int inChild(Child&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  static unsigned lastDocument(const Driver& d) { return d.service("ecrInfo")["result"]["FnFiscalDocumentNumber"]; }
  std::string tape() const {
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().string().ends_with(".tape.txt")) {
        std::ifstream in(entry.path());
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    return "";
  }
  fs::path folder_;
};

json saleTask(double price) {
  return {{"type", "sell"},
          {"items", {{{"type", "position"}, {"name", "Молоко"}, {"price", price}, {"quantity", 1.0}}}},
          {"payments", {{{"type", "cash"}, {"sum", price}}}}};
}

TEST_F(EmulatorSharedRegister, InstancesAndProcessesOnOneRegisterSeeOneDocumentSequence) {
  constexpr unsigned kSales = 20;
  Driver a, b;
  a.openShift();  // document 2
  ASSERT_EQ(api().libvexo_open(b.handle()), 0);
  EXPECT_EQ(b.sell(10), 0) << b.error().description;  // the shift a opened
  EXPECT_EQ(b.getInt(kDocumentNumber), 3u);
  // Two processes sell at once: every sale gets a number of its own, each process's rise.
  auto sellMany = [](const Driver& d) {
    unsigned previous = 0;
    for (unsigned k = 0; k < kSales; ++k) {
      auto [rc, answer] = d.task(saleTask(1 + k));
      if (rc != 0) return 1;
      const unsigned number = json::parse(answer)["fiscalParams"]["fiscalDocumentNumber"];
      if (number <= previous) return 2;
      previous = number;
    }
    return 0;
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    Driver c;
    std::_Exit(api().libvexo_open(c.handle()) == 0 ? sellMany(c) : 3);
  }
  EXPECT_EQ(sellMany(a), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lastDocument(b), 3 + 2 * kSales);
}

TEST_F(EmulatorSharedRegister, RegisterContinuesAfterItsHostDiesOpenReceiptIncluded) {
  // The host dies with a receipt half made.
  const int status = inChild([] {
    Driver d;
    d.openShift();
    d.setInt(kReceiptType, 1);
    if (api().libvexo_open_receipt(d.handle()) != 0) return 1;
    d.setText(kCommodityName, "Хлеб");
    d.setDouble(kPrice, 45.5);
    if (api().libvexo_registration(d.handle()) != 0) return 1;
    ::kill(::getpid(), SIGKILL);
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  Driver d;
  ASSERT_EQ(api().libvexo_open(d.handle()), 0);
  ASSERT_EQ(api().libvexo_check_document_closed(d.handle()), 0);
  EXPECT_EQ(api().libvexo_get_param_bool(d.handle(), 65559), 0);  // DocumentClosed: the receipt is still open
  d.setDouble(kSum, 50);
  ASSERT_EQ(api().libvexo_payment(d.handle()), 0) << d.error().description;
  ASSERT_EQ(api().libvexo_close_receipt(d.handle()), 0) << d.error().description;
  EXPECT_EQ(d.getInt(kDocumentNumber), 3u);
  EXPECT_EQ(d.text(api().libvexo_get_param_str, kOperatorName), "");
  EXPECT_EQ(d.service("getLorqData", {{"param", "cashierInfo"}})["result"]["operatorName"], "Иванов");
  const std::string printed = tape();
  EXPECT_NE(printed.find("КАССОВЫЙ ЧЕК"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Хлеб"), std::string::npos) << printed;
  EXPECT_NE(printed.find("СДАЧА"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ФД 3"), std::string::npos) << printed;
}

TEST_F(EmulatorSharedRegister, CrashAfterWorkDiesOnceTheDocumentIsRecorded) {
  Driver d;
  d.openShift();
  struct Case {
    const char* kind;
    int signal;
  };
  unsigned expected = 2;
  for (const auto& [kind, signal] : {Case{"segv-after", SIGSEGV}, Case{"abort-after", SIGABRT}, Case{"hang-after", 0}}) {
    SCOPED_TRACE(kind);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn the fault into an exit
      std::signal(SIGABRT, SIG_DFL);
      Driver host;
      if (host.settings({{"Emulator", {{"Crash", {{"libvexo_process_json", kind}}}}}}) != 0) std::_Exit(1);
      if (api().libvexo_open(host.handle()) != 0) std::_Exit(2);
      host.task(saleTask(12));
      std::_Exit(3);  // it answered
    }
    ++expected;
    // A hanging host never answers: the document is there all the same, and the host is ended here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (signal == 0 && lastDocument(d) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (signal == 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (signal ? signal : SIGKILL)) << status;
    EXPECT_EQ(lastDocument(d), expected);
  }
  EXPECT_EQ(d.sell(1), 0) << d.error().description;
  EXPECT_EQ(d.getInt(kDocumentNumber), expected + 1);
}

// --- Threads -------------------------------------------------------------------------------

TEST(EmulatorThreads, TwoHandlesOnTwoThreads) {
  constexpr int kReceipts = 200;
  auto work = [](unsigned* lastDocument) {
    Driver d;
    d.openShift();
    for (int k = 0; k < kReceipts; ++k) ASSERT_EQ(d.sell(1 + k % 7), 0) << d.error().description;
    *lastDocument = d.getInt(kDocumentNumber);
  };
  unsigned first = 0, second = 0;
  std::thread a(work, &first), b(work, &second);
  a.join();
  b.join();
  // Registration report 1, shift opening 2, then the receipts: no document went to the other handle.
  EXPECT_EQ(first, 2u + kReceipts);
  EXPECT_EQ(second, 2u + kReceipts);
}

}  // namespace
