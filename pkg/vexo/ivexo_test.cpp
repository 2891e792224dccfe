/*
 * Runs IVexo against a fake driver library whose answers the tests set beforehand and whose record
 * of calls, keys, ids and buffer capacities they check afterwards. The creation and destruction
 * tests reset the fake and build their own instances, while the FakeTest ones start with a ready
 * vexo and its fake. The record of calls accumulates within a test, so a test clears it before the
 * part it wants to examine. Expected texts are UTF-8 on the binding's side and wide on the
 * library's.
 */
#include "pkg/vexo/ivexo.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vexo/testlibs/fake_fixture.h"

namespace vexo10 {
namespace {

using fake::FakeDriver;
using fake::FakeSized;
using fake::FakeTest;
using fake::kFakePath;
using fake::wide;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creation.

struct CreateCase {
  std::string_view name;
  // What the fake's creator answers.
  int result;
  std::string_view error;
};

// Both constructors must map creator results alike: -2 has a text of its own, while 1 and -1 share
// the general one.
TEST(Create, CreatorResultsOtherThanZeroGiveTheirTextAndNoInstance) {
  using Create = std::function<Expected<std::unique_ptr<IVexo>>()>;
  const std::pair<std::string_view, Create> constructors[] = {
      {"NewWithPath", [] { return IVexo::NewWithPath(kFakePath); }},
      {"NewWithIDAndPath", [] { return IVexo::NewWithIDAndPath("4041", kFakePath); }},
  };
  const CreateCase cases[] = {{"invalid id", -2, "Invalid [id] format"},
                              {"failure", 1, "Can`t create driver handle"},
                              {"negative failure", -1, "Can`t create driver handle"}};
  for (const auto& [constructor, create] : constructors) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(constructor) + ": " + std::string(c.name));
      // A fresh fake for each case keeps the destroy count from carrying over; createResult has to
      // be set before create() calls the library.
      FakeDriver& fake = fake::resetFake(kFakePath);
      fake.createResult = c.result;
      auto vexo = create();
      ASSERT_FALSE(vexo);
      EXPECT_EQ(vexo.error().text(), c.error);
      // The error is text only, with no code and description record, unlike the errors of a live
      // instance.
      EXPECT_FALSE(vexo.error().record().has_value());
      EXPECT_EQ(fake.destroys, 0) << "a failed creation has no instance to destroy";
    }
  }
}

// The Cyrillic letters take two bytes each in UTF-8 but one wide unit, so an id passed on byte by
// byte would not match.
TEST(Create, WithIdPassesTheIdAsWideText) {
  FakeDriver& fake = fake::resetFake(kFakePath);
  auto vexo = IVexo::NewWithIDAndPath("Касса-4041", kFakePath);
  ASSERT_TRUE(vexo) << vexo.error().text();
  EXPECT_EQ(fake.createdId, L"Касса-4041");
  // The plain creator must not be called as well.
  EXPECT_THAT(fake.calls, ElementsAre("libvexo_create_with_id"));
}

TEST(Create, LoadErrorsPassUnchanged) {
  auto vexo = IVexo::NewWithIDAndPath("1", "/nonexistent/libvexo10.so");
  ASSERT_FALSE(vexo);
  EXPECT_EQ(vexo.error().text(), "can't load library \"/nonexistent/libvexo10.so\" - No such file or directory");
}

// Destruction.

TEST(Destroy, DestroysOnceWhetherOrNotTheOwnerDidSo) {
  // With an explicit destroy, the second Destroy and the owner's destructor must both do nothing;
  // without one, the destructor alone has to destroy.
  for (bool explicitDestroy : {true, false}) {
    FakeDriver& fake = fake::resetFake(kFakePath);
    {
      auto vexo = IVexo::NewWithPath(kFakePath);
      ASSERT_TRUE(vexo);
      if (explicitDestroy) {
        (*vexo)->Destroy();
        (*vexo)->Destroy();
      }
    }
    // Checked after the inner scope has closed, so the destructor has already run.
    EXPECT_EQ(fake.destroys, 1) << "explicit Destroy: " << explicitDestroy;
    EXPECT_EQ(fake.foreignHandles, 0);
  }
}

TEST_F(FakeTest, CallsAfterDestroyFailWithoutReachingTheLibrary) {
  vexo->Destroy();
  // Drops the destroy call itself, so that the check for an empty record at the end sees only
  // later calls.
  fake.calls.clear();
  const Error destroyed{kDestroyedInstanceCode, std::string(kDestroyedInstanceText)};
  const std::pair<std::string_view, std::function<Status()>> failing[] = {
      {"SetSettings", [&] { return vexo->SetSettings("{}"); }},
      {"ApplySingleSettings", [&] { return vexo->ApplySingleSettings(); }},
      {"SetParam", [&] { return vexo->SetParam(1, 5); }},
      {"SetUserParam", [&] { return vexo->SetUserParam(1, std::string("x")); }},
      {"SetNonPrintableParam", [&] { return vexo->SetNonPrintableParam(1, true); }},
      {"Open", [&] { return vexo->Open(); }},
      {"LogWrite", [&] { return vexo->LogWrite("tag", 1, "message"); }},
      {"ChangeLabel", [&] { return vexo->ChangeLabel("label"); }},
      {"ShowProperties", [&] { return vexo->ShowProperties(0, nullptr); }},
      {"ServiceCall", [&]() -> Status {
         // ServiceCall returns a value on success, so its result is reduced to a Status to fit the
         // table.
         auto answer = vexo->ServiceCall("{}");
         if (!answer) return std::unexpected(answer.error());
         return {};
       }},
  };
  for (const auto& [name, operation] : failing) {
    auto status = operation();
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().record(), destroyed) << name;
  }
  // These reads have no way to report an error and fall back to empty or zero values.
  EXPECT_EQ(vexo->Version(), "");
  EXPECT_EQ(vexo->GetSettings(), "");
  EXPECT_EQ(vexo->GetSingleSetting("key"), "");
  EXPECT_FALSE(vexo->IsOpened());
  EXPECT_EQ(vexo->ErrorCode(), 0);
  EXPECT_EQ(vexo->ErrorDescription(), "");
  EXPECT_EQ(vexo->GetParamInt(1), 0u);
  EXPECT_THAT(vexo->GetParamByteArray(1), IsEmpty());
  EXPECT_EQ(vexo->GetParamDateTime(1), ZonedDateTime{});
  // These two calls return no status here; the empty record below shows that they stopped before
  // the library.
  vexo->SetSingleSetting("key", "value");
  vexo->ResetError();
  EXPECT_EQ(vexo->WrapperVersion(), "10.10.7.20");
  EXPECT_THAT(fake.calls, IsEmpty());
}

// A destroy on another thread waits for the call inside the library, and only then destroys.
TEST_F(FakeTest, DestroyWaitsForTheCallInsideTheLibrary) {
  // Tells the main thread that the call is inside the library. Without that signal Destroy could
  // run first, and ServiceCall would fail instead of being waited for.
  std::promise<void> entered;
  std::atomic<bool> destroyReturned = false;
  // Needs no atomic: the caller thread writes it and the main thread reads it only after join().
  bool destroyedWhileInside = false;
  fake.duringServiceCall = [&] {
    entered.set_value();
    // Give a destroy that does not wait every chance to finish while this call is inside.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!destroyReturned && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // When Destroy waits as it must, the loop runs out its 300 ms and this stores false; true
    // means Destroy returned while the call was still inside.
    destroyedWhileInside = destroyReturned;
  };
  std::thread caller([&] { EXPECT_TRUE(vexo->ServiceCall("{}")); });
  entered.get_future().wait();
  vexo->Destroy();
  destroyReturned = true;
  caller.join();
  EXPECT_FALSE(destroyedWhileInside);
  EXPECT_EQ(fake.destroys, 1);
  // This call must fail before the library. If it got inside, the hook would set the promise a
  // second time, which throws.
  auto after = vexo->ServiceCall("{}");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kDestroyedInstanceText);
}

// Versions and the simple reads.

TEST_F(FakeTest, VersionsComeFromTheLibraryAndTheBinding) {
  EXPECT_EQ(vexo->Version(), "fake");
  // Changing the version on a live instance shows that it is read anew, not kept from the first
  // call.
  fake.version = "10.10.7.99";
  EXPECT_EQ(vexo->Version(), "10.10.7.99");
  fake.calls.clear();
  EXPECT_EQ(vexo->WrapperVersion(), "10.10.7.20");
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST_F(FakeTest, IsOpenedIsAnyNonZeroAndErrorCodeKeepsItsSign) {
  // The -1 case rules out a test for greater than zero.
  for (auto [result, opened] : {std::pair{0, false}, {1, true}, {-1, true}}) {
    fake.isOpened = result;
    EXPECT_EQ(vexo->IsOpened(), opened) << result;
  }
  fake.errorCode = -3;
  EXPECT_EQ(vexo->ErrorCode(), -3);
}

// Text reading: 128 units first, then once more with exactly the size asked for.

struct TextReadCase {
  std::string_view name;
  std::wstring stored;        // what the library holds, without terminator
  std::optional<int> answer;  // default: stored size + 1
  // The capacity of each expected read, in order: one entry when the first buffer was enough, two
  // when the getter was asked again.
  std::vector<int> capacities;
  std::string expected;

  // Lets GoogleTest show a failing case by its name instead of its raw bytes.
  friend void PrintTo(const TextReadCase& c, std::ostream* out) { *out << c.name; }
};

class TextReadTest : public FakeTest, public ::testing::WithParamInterface<TextReadCase> {};

TEST_P(TextReadTest, SettingsReadThroughTheSizeRule) {
  const auto& c = GetParam();
  // The last member starts empty and collects the capacities the getter is called with.
  fake.settings = {wide(c.stored), c.answer, {}};
  EXPECT_EQ(vexo->GetSettings(), c.expected);
  EXPECT_EQ(fake.settings.capacities, c.capacities);
}

// This letter is one wide unit but two bytes in UTF-8, so a mix-up of units and bytes would show
// in the long cases.
std::wstring repeat(std::size_t count) { return std::wstring(count, L'я'); }
std::string repeatUtf8(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "я";
  return text;
}

// The terminator decides the boundary: 127 letters need 128 units and fit the first buffer, while
// 128 letters need 129 and cause a second read. INT_MAX exceeds the read limit, so no second read
// follows. The malformed case ends in a lone surrogate, which has no UTF-8 form, and the whole
// text reads as empty.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TextReadTest,
    ::testing::Values(
        TextReadCase{"Empty", L"", std::nullopt, {128}, ""},
        TextReadCase{"Fits127", repeat(127), std::nullopt, {128}, repeatUtf8(127)},
        TextReadCase{"Needs129", repeat(128), std::nullopt, {128, 129}, repeatUtf8(128)},
        TextReadCase{"Needs301", repeat(300), std::nullopt, {128, 301}, repeatUtf8(300)},
        TextReadCase{"ZeroAnswerKeepsWhatWasWritten", L"ab", 0, {128}, "ab"},
        TextReadCase{"NegativeAnswerNothingWritten", L"", -1, {128}, ""},
        // A library that fills the whole buffer without a terminator: read up to its end only.
        TextReadCase{"FullBufferWithoutTerminator", repeat(200), 128, {128}, repeatUtf8(128)},
        TextReadCase{"HugeAnswerIsRefused", L"abc", INT_MAX, {128}, ""},
        TextReadCase{"MalformedReadsAsEmpty", std::wstring{L'A', static_cast<wchar_t>(0xD800)}, std::nullopt, {128},
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeTest, EveryTextReaderUsesItsOwnGetterAndReadsLongTextsWhole) {
  const std::pair<FakeSized<wchar_t> FakeDriver::*, std::function<std::string()>> readers[] = {
      {&FakeDriver::settings, [&] { return vexo->GetSettings(); }},
      {&FakeDriver::singleSetting, [&] { return vexo->GetSingleSetting("key"); }},
      {&FakeDriver::errorDescription, [&] { return vexo->ErrorDescription(); }},
      {&FakeDriver::errorRecommendation, [&] { return vexo->ErrorRecommendation(); }},
      {&FakeDriver::paramString, [&] { return vexo->GetParamString(65645); }},
  };
  // Each text ends in a digit of its own and all are stored before the first read, so a reader
  // wired to another getter would return the wrong digit.
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    (fake.*readers[i].first).units = wide(L"Текст " + std::wstring(200, wchar_t(L'0' + i)));
  }
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    EXPECT_EQ(readers[i].second(), "Текст " + std::string(200, char('0' + i))) << i;
    // Six characters, 200 digits and the terminator make 207 units, so the second read asks for
    // exactly that.
    EXPECT_THAT((fake.*readers[i].first).capacities, ElementsAre(128, 207)) << i;
  }
  // The key and the parameter id appear twice because the second read has to repeat the arguments
  // of the first.
  EXPECT_THAT(fake.keys, ElementsAre(L"key", L"key"));
  EXPECT_THAT(fake.paramIds, ElementsAre(65645, 65645));
}

// Settings and error capture.

TEST_F(FakeTest, SetSettingsPassesTheTextAndCapturesAFailure) {
  // Holds the entry name as a string of its own, since the handler receives only a view.
  std::vector<std::pair<std::string, Error>> observed;
  vexo->OnDriverError([&](std::string_view entry, const Error& record) { observed.emplace_back(entry, record); });
  ASSERT_TRUE(vexo->SetSettings("{\"Порт\": 1}"));
  EXPECT_EQ(fake.settingsSet, L"{\"Порт\": 1}");

  // The -1 only signals failure; the reported code, 501, comes from the separate error code call.
  fake.results["libvexo_set_settings"] = -1;
  fake.errorCode = 501;
  fake.errorDescription.units = wide(L"Неверные настройки");
  fake.calls.clear();
  auto status = vexo->SetSettings("{");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().record(), (Error{501, "Неверные настройки"}));
  EXPECT_EQ(status.error().text(), "Неверные настройки");
  // The order matters: the error is fetched after the failed call. The description needs 19 units
  // with its terminator, so one read is enough.
  EXPECT_THAT(fake.calls, ElementsAre("libvexo_set_settings", "libvexo_error_code", "libvexo_error_description"));
  // Only the failure is told, once, with its entry point.
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].first, "libvexo_set_settings");
  EXPECT_EQ(observed[0].second, (Error{501, "Неверные настройки"}));
}

TEST_F(FakeTest, SingleSettingsAndResetErrorReachTheLibrary) {
  vexo->SetSingleSetting("Port", "COM1");
  EXPECT_THAT(fake.keys, ElementsAre(L"Port"));
  EXPECT_EQ(fake.singleValue, L"COM1");
  // A nonzero code set first makes the 0 below proof that the reset took effect.
  fake.errorCode = 7;
  vexo->ResetError();
  EXPECT_EQ(vexo->ErrorCode(), 0);
  EXPECT_THAT(fake.calls, ElementsAre("libvexo_set_single_setting", "libvexo_reset_error", "libvexo_error_code"));
}

}  // namespace
}  // namespace vexo10
