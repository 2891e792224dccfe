/*
 * Runs the wrapper's methods against a fake library and checks both what reaches the library and
 * what comes back. A test sets the fake's answers in fake.results, errorCode and the like, calls
 * through vexo, then reads what the fake recorded. A nonzero result makes the wrapper ask the
 * library for its error code and description, and these become the record of the returned error.
 * FakeTest works with the entry points present, SparseTest with some of them absent, where the
 * wrapper itself must answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/testlibs/fake_fixture.h"

namespace vexo10 {
namespace {

using fake::FakeTest;
using fake::SparseTest;
using fake::wide;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The record expected when a slot is empty. The backtick in the text is compared literally, so it
// must stay as it is.
Error missing(std::string_view entryPoint) {
  return {14, "Can`t find method \"" + std::string(entryPoint) + "\" in library"};
}

TEST_F(FakeTest, EverySimpleMethodCallsItsOwnEntryPoint) {
  for (const auto& method : kSimpleMethods) {
    // Clearing first lets ElementsAre prove that a successful method makes exactly one call, with
    // no query for an error afterwards.
    fake.calls.clear();
    EXPECT_TRUE((vexo.get()->*method.call)()) << method.name;
    EXPECT_THAT(fake.calls, ElementsAre(std::string(method.entryPoint))) << method.name;
  }
  fake.calls.clear();
  // This method is not in kSimpleMethods, so the loop does not cover it.
  EXPECT_TRUE(vexo->ApplySingleSettings());
  EXPECT_THAT(fake.calls, ElementsAre("libvexo_apply_single_settings"));
}

TEST_F(FakeTest, DriverFailureGivesTheDriversCodeAndDescription) {
  fake.results["libvexo_close_receipt"] = -1;
  fake.errorCode = 103;
  fake.errorDescription.units = wide(L"Неверная сумма оплаты");
  auto status = vexo->CloseReceipt();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().record(), (Error{103, "Неверная сумма оплаты"}));
  // The order matters: the result only says that the call failed, and the code and description are
  // fetched by two further calls.
  EXPECT_THAT(fake.calls, ElementsAre("libvexo_close_receipt", "libvexo_error_code", "libvexo_error_description"));
}

// The operator's figures read the register's state from the driver methods' results: settings
// and parameters succeed without the register and must not count as reaching it.
TEST_F(FakeTest, TheResultObserverHearsDriverMethodsOnly) {
  std::vector<std::pair<std::string, int64_t>> heard;
  vexo->OnDriverResult([&](std::string_view entry, int64_t code) { heard.emplace_back(entry, code); });
  fake.results["libvexo_close_receipt"] = -1;
  fake.errorCode = 2;
  EXPECT_TRUE(vexo->Beep());
  EXPECT_FALSE(vexo->CloseReceipt());
  EXPECT_TRUE(vexo->SetSettings("{}"));
  EXPECT_TRUE(vexo->SetParam(65570, std::string("Кассир")));
  EXPECT_TRUE(vexo->ApplySingleSettings());
  // The observer gets the error code 2 rather than the raw result -1, and 0 for a success.
  EXPECT_THAT(heard, ElementsAre(std::pair<std::string, int64_t>{"libvexo_beep", 0},
                                 std::pair<std::string, int64_t>{"libvexo_close_receipt", 2}));
}

TEST_F(FakeTest, CallsWithArgumentsPassThemAndCaptureFailures) {
  // Only the address is used: the test checks that the same pointer arrives, not what it points
  // to.
  int parent = 0;
  ASSERT_TRUE(vexo->LogWrite("Сервис", 3, "Смена открыта"));
  ASSERT_TRUE(vexo->ChangeLabel("Касса 2"));
  ASSERT_TRUE(vexo->ShowProperties(4, &parent));
  EXPECT_EQ(fake.logTag, L"Сервис");
  EXPECT_EQ(fake.logLevel, 3);
  EXPECT_EQ(fake.logMessage, L"Смена открыта");
  EXPECT_EQ(fake.label, L"Касса 2");
  EXPECT_EQ(fake.parentType, 4);
  EXPECT_EQ(fake.parent, &parent);

  fake.errorCode = 2;
  fake.errorDescription.units = wide(L"Нет связи");
  for (auto entryPoint : {"libvexo_log_write_ex", "libvexo_change_label", "libvexo_show_properties"}) {
    // The failing result is 1 here and -1 in the tests above, so either sign has to count as a
    // failure.
    fake.results[entryPoint] = 1;
  }
  for (const Status& status : {vexo->LogWrite("t", 0, "m"), vexo->ChangeLabel("l"), vexo->ShowProperties(0, nullptr)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().record(), (Error{2, "Нет связи"}));
  }
}

TEST_F(FakeTest, ServiceCallCopiesTaskAndAnswerAsUtf8) {
  fake.serviceAnswer = "{\"result\":\"Готово\"}";
  auto answer = vexo->ServiceCall("{\"type\":\"ecrInfo\",\"имя\":\"x\"}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "{\"result\":\"Готово\"}");
  EXPECT_EQ(fake.task, "{\"type\":\"ecrInfo\",\"имя\":\"x\"}");

  // A null answer from a call that succeeded reads as empty text, not as an error.
  fake.serviceAnswer = nullptr;
  answer = vexo->ServiceCall("{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
}

// A library lacking some entry points: those calls answer code 14 or their empty value, the
// others work, and no empty slot is ever called (it would crash the test).
TEST_F(SparseTest, OnlyTheMissingEntryPointsFail) {
  for (const auto& method : kSimpleMethods) {
    auto status = (vexo.get()->*method.call)();
    if (method.entryPoint == "libvexo_update_fnm_keys") {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().record(), missing("libvexo_update_fnm_keys"));
      EXPECT_EQ(status.error().text(), "Can`t find method \"libvexo_update_fnm_keys\" in library");
    } else {
      EXPECT_TRUE(status) << method.name;
    }
  }

  // The value 5 matters for SetUserParam: a non-negative integer takes the int form, whose user
  // entry point is missing here, while -5 would select the double one.
  const std::pair<Status, std::string_view> failing[] = {
      {vexo->ApplySingleSettings(), "libvexo_apply_single_settings"},
      {vexo->LogWrite("t", 0, "m"), "libvexo_log_write_ex"},
      {vexo->ChangeLabel("l"), "libvexo_change_label"},
      {vexo->ShowProperties(0, nullptr), "libvexo_show_properties"},
      {vexo->SetSettings("{}"), "libvexo_set_settings"},
      {vexo->SetUserParam(1, 5), "libvexo_set_user_param_int"},
  };
  for (const auto& [status, entryPoint] : failing) {
    ASSERT_FALSE(status) << entryPoint;
    EXPECT_EQ(status.error().record(), missing(entryPoint));
  }
  auto answer = vexo->ServiceCall("{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().record(), missing("libvexo_service_call"));

  EXPECT_TRUE(vexo->SetParam(1, 5)) << "the plain family is present";
  // These getters return plain values and have no status to carry code 14, so a missing entry
  // point shows as an empty value.
  EXPECT_EQ(vexo->GetSettings(), "");
  EXPECT_FALSE(vexo->IsOpened());
  EXPECT_THAT(vexo->GetParamByteArray(1), IsEmpty());
  EXPECT_EQ(vexo->ErrorCode(), 0);
}

// Without libvexo_error_code a failure cannot be read; it must not read as code 0.
TEST_F(SparseTest, FailureWithoutErrorCodeEntryPointIsReportedAsMissing) {
  fake.results["libvexo_open"] = 1;
  auto status = vexo->Open();
  ASSERT_FALSE(status);
  // Open is present and did run, so the record names the entry point that could not be asked for
  // the code, not libvexo_open.
  EXPECT_EQ(status.error().record(), missing("libvexo_error_code"));
}

}  // namespace
}  // namespace vexo10
