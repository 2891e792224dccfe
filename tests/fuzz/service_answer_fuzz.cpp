// The readers of the driver's service-task answers: "ecrInfo" (the register's identification)
// and "getLorqData" (cashierInfo, receipt, imcOffline, imcOnline), fed any text by a driver
// whose answers the harness scripts. The events relayed to the terminal stay well-formed.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vexo_manager/client_vexo.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "pkg/logger/logger.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using vexo_manager::ClientVexo;

// A subscription that keeps the last message it was sent.
template <class M>
class LastMessage : public vexo_manager::EventStream<M> {
 public:
  // Copies the message over the previous one, so only the newest is kept. The count is what tells
  // a fresh message from one left by an earlier input.
  vexo10::Status Send(const M& message) override {
    last = message;
    ++count;
    return {};
  }
  M last;
  int count = 0;
};

// Gives the client its handle type while the fixture keeps the typed pointer, through which the
// last message and the count stay readable.
template <class M>
vexo_manager::StreamHandle<M> handle(const std::shared_ptr<LastMessage<M>>& stream) {
  return stream;
}

struct Fixture {
  Fixture() {
    // A writable array, because mkdtemp replaces the six X's in place.
    char folder[] = "/tmp/ovra-fuzz-answer-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder));
    dir = folder;
    auto log = [&](const char* name) {
      return logger::New(logger::LogFile(dir + "/" + name), logger::MinLevel(logger::Level::Warn));
    };
    manager = std::make_unique<vexo_manager::VexoManager>(log("qgs_vexo.log"), log("qgs_lorq.log"), nullptr);

    // The same path goes to NewWithPath below, so the answers set through these two symbols are
    // meant for the library the client is given.
    driver = dlopen(OVRA_SCRIPTED_DRIVER, RTLD_NOW);
    FUZZ_CHECK(driver);
    reset = reinterpret_cast<void (*)(int)>(dlsym(driver, "scripted_reset"));
    answer = reinterpret_cast<void (*)(const char*, const char*, int)>(dlsym(driver, "scripted_answer"));
    FUZZ_CHECK(reset && answer);
    auto vexo = vexo10::IVexo::NewWithPath(OVRA_SCRIPTED_DRIVER);
    FUZZ_CHECK(vexo);
    vexoInstance = std::move(*vexo);

    client = std::make_unique<ClientVexo>("fuzz", manager.get());
    // The client's mutex is held while its driver and streams are set, as it is again for the
    // calls of each input and for the teardown.
    std::lock_guard lock(client->Mu);
    FUZZ_CHECK(client->SetVexo(vexoInstance));
    client->SetStream(&ClientVexo::Streams::CashierRegistration, handle(cashier));
    client->SetStream(&ClientVexo::Streams::ReceiptData, handle(receipt));
    client->SetStream(&ClientVexo::Streams::ImcLocalData, handle(imcLocal));
    client->SetStream(&ClientVexo::Streams::ImcOnlineData, handle(imcOnline));
    client->SetStream(&ClientVexo::Streams::Error, handle(errors));
  }
  // The inner block releases the mutex before the client that owns it is destroyed. The client
  // goes before the manager, whose raw pointer it was given, and the folder with the log files
  // goes last.
  ~Fixture() {
    {
      std::lock_guard lock(client->Mu);
      client->EndAndDestroyVexo();
    }
    client.reset();
    manager.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<vexo_manager::VexoManager> manager;
  void* driver = nullptr;
  void (*reset)(int) = nullptr;
  void (*answer)(const char*, const char*, int) = nullptr;
  std::shared_ptr<vexo10::IVexo> vexoInstance;
  std::unique_ptr<ClientVexo> client;
  // The streams are made by member initializers, which run before the constructor's body, so they
  // already exist when it hands them to the client.
  std::shared_ptr<LastMessage<dkkt_tspiot::CashierInfo>> cashier = std::make_shared<LastMessage<dkkt_tspiot::CashierInfo>>();
  std::shared_ptr<LastMessage<dkkt_tspiot::ReceiptImcData>> receipt =
      std::make_shared<LastMessage<dkkt_tspiot::ReceiptImcData>>();
  std::shared_ptr<LastMessage<dkkt_tspiot::ImcData>> imcLocal = std::make_shared<LastMessage<dkkt_tspiot::ImcData>>();
  std::shared_ptr<LastMessage<dkkt_tspiot::ImcData>> imcOnline = std::make_shared<LastMessage<dkkt_tspiot::ImcData>>();
  std::shared_ptr<LastMessage<dkkt_tspiot::Error>> errors = std::make_shared<LastMessage<dkkt_tspiot::Error>>();
};

// The marking-code data goes to the terminal as JSON text.
void checkImcData(const LastMessage<dkkt_tspiot::ImcData>& stream, int before) {
  // An unchanged count means this input sent nothing; the message held is then an older or empty
  // one.
  if (stream.count == before) return;
  FUZZ_CHECK(!nlohmann::json::parse(stream.last.json_data(), nullptr, false).is_discarded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the later ones, so the stream counts keep growing from
  // input to input.
  static Fixture f;
  // Up to the first NUL: the "ecrInfo" answer; after it: the "getLorqData" answer.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Without a NUL, find gives npos and the split falls at the end: "ab" gives "ab" and an empty
  // second answer, while "ab\0cd" splits at 2 into "ab" and "cd".
  const size_t split = std::min(input.find('\0'), input.size());
  const std::string ecrInfo(input.substr(0, split));
  const std::string lorqData(split < input.size() ? input.substr(split + 1) : std::string_view());
  f.reset(1);
  f.answer("ecrInfo", ecrInfo.data(), static_cast<int>(ecrInfo.size()));
  // This text may hold further NULs, so its length is passed along.
  f.answer("getLorqData", lorqData.data(), static_cast<int>(lorqData.size()));

  std::lock_guard lock(f.client->Mu);
  (void)f.client->InitEcrInfo();
  (void)vexo_manager::ToLorqEcrInfo(f.client->Info());
  (void)f.client->SendCashierRegistration();
  (void)f.client->SendReceiptImcData();
  // Taken right before the two sends, to compare with afterwards.
  const int local = f.imcLocal->count, online = f.imcOnline->count;
  (void)f.client->SendImcLocalData();
  (void)f.client->SendImcOnlineData();
  checkImcData(*f.imcLocal, local);
  checkImcData(*f.imcOnline, online);
  return 0;
}
