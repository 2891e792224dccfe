// The driver session against a driver whose service answers are scripted.
#include <gtest/gtest.h>

#include "internal/vexo_manager/message_text.h"
#include "internal/vexo_manager/test_support.h"

namespace vexo_manager {
namespace {

using test_support::memoryStream;

// Gives a test a session on the scripted driver. The session and driver_ both open scriptedPath(),
// so an answer set through driver_ is what client_ receives, and the requests client_ makes can be
// read back through driver_.
class Session : public test_support::ManagerFixture {
 protected:
  // The base SetUp has to run first, because it creates the manager that makes the session.
  void SetUp() override {
    ManagerFixture::SetUp();
    client_ = manager_->CreateClient();
    auto vexo = vexo10::IVexo::NewWithPath(scriptedPath());
    ASSERT_TRUE(vexo) << vexo.error().text();
    client_->SetVexo(std::move(*vexo));
    // Comes last so that the request list starts empty and request(0) is the first one the test
    // itself causes.
    driver_.reset(true);
  }
  ClientPtr client_;
  test_support::ScriptedDriver driver_{scriptedPath()};
};

// A session without a driver must answer its callers with a plain refusal instead of reaching for
// the driver.
TEST_F(Session, WithoutDriverNothingIsConnected) {
  auto bare = manager_->CreateClient();
  EXPECT_FALSE(bare->IsVexoCreated());
  EXPECT_FALSE(bare->IsVexoConnected());
  // Asked twice so that the count at the end shows one log line for each call.
  EXPECT_FALSE(bare->IsVexoConnected());
  auto st = bare->InitEcrInfo();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().record(), (vexo10::Error{2, "Нет связи: не создан драйвер для данного клиента"}));
  auto messages = vbsMessages();
  // The exact count also shows that neither IsVexoCreated nor InitEcrInfo writes this line.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "При попытке IsVexoConnected - драйвер не создан"), 2);
}

// The driver exists but reports itself closed, which gives the same code 2 as a missing driver
// with a different text.
TEST_F(Session, InitEcrInfoNeedsAnOpenConnection) {
  driver_.reset(false);
  auto st = client_->InitEcrInfo();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().record(), (vexo10::Error{2, "Нет связи: связь с ККТ не установлена"}));
  // Zero requests show that the connection is tested before the driver is asked for data.
  EXPECT_EQ(driver_.requestCount(), 0);
}

// Pins the request text itself, since the scripted driver finds the task by searching for
// "task":"name" without spaces.
TEST_F(Session, ServiceRequestIsCompactWithSortedKeys) {
  (void)client_->ServiceCall("ecrInfo");
  (void)client_->ServiceCall("setLorqData", {{"reason", "a<b&c>"}, {"param", "imcPermission"}, {"isImcAllowed", true}});
  ASSERT_EQ(driver_.requestCount(), 2);
  // A call without parameters still carries the key, with the value null.
  EXPECT_EQ(driver_.request(0), R"({"params":null,"service":"grpc","task":"ecrInfo"})");
  EXPECT_EQ(driver_.request(1),
            R"({"params":{"isImcAllowed":true,"param":"imcPermission","reason":"a\u003cb\u0026c\u003e"},"service":"grpc","task":"setLorqData"})");
}

// What the driver answers, and what ServiceCall makes of it.
TEST_F(Session, ServiceAnswers) {
  // A case with a prefix but no record expects an error that didn't come from the driver's own
  // report, such as unreadable JSON.
  struct Case {
    std::string answer;
    std::string errorPrefix;  // empty: success
    std::optional<vexo10::Error> record;
    bool hasResult;
  };
  // The cases cover success with and without a result, driver errors with keys in another letter
  // case, and answers that fail to parse or have a wrong kind. A driver error may come with a
  // result, and then both are kept.
  const Case cases[] = {
      {R"({"error":0,"result":{"a":1}})", "", std::nullopt, true},
      {R"({})", "", std::nullopt, false},
      {R"({"error":5,"errorDescription":"x","result":{"a":1}})", "x", vexo10::Error{5, "x"}, true},
      {R"({"ERROR":7,"errordescription":"y"})", "y", vexo10::Error{7, "y"}, false},
      {R"({"error":5})", "", vexo10::Error{5, ""}, false},
      {"not json", "unmarshal error: ", std::nullopt, false},
      {"[1,2]", "unmarshal error: ", std::nullopt, false},
      {R"({"error":"5"})", "unmarshal error: ", std::nullopt, false},
      {R"({"result":"text"})", "unmarshal error: ", std::nullopt, false},
      {R"({"errorDescription":5})", "unmarshal error: ", std::nullopt, false},
      {"{\"result\":{\"a\":\"\xff\xfe\"}}", "unmarshal error: ", std::nullopt, false},
      {"", "unmarshal error: ", std::nullopt, false},
      {R"({"result":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "unmarshal error: exceeded max depth", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    driver_.answer("ecrInfo", c.answer);
    auto answer = client_->ServiceCall("ecrInfo");
    EXPECT_EQ(answer.result.has_value(), c.hasResult);
    // An empty prefix alone doesn't mean success: {"error":5} has an empty text too, but its
    // record sends it on to the error checks.
    if (c.errorPrefix.empty() && !c.record) {
      EXPECT_FALSE(answer.error);
      continue;
    }
    ASSERT_TRUE(answer.error);
    // Compares just the beginning, so the parser's own wording after "unmarshal error: " may
    // change. For {"error":5} the empty prefix matches whatever the text is, and the record check
    // below decides.
    EXPECT_EQ(answer.error->text().substr(0, c.errorPrefix.size()), c.errorPrefix) << answer.error->text();
    EXPECT_EQ(answer.error->record(), c.record);
  }
}

// The serial number alone is 8 << 20 = 8388608 bytes, so an answer cut at a fixed buffer size on
// the way would show in the length.
TEST_F(Session, HugeAnswerIsReadWhole) {
  const std::string big(8 << 20, 'z');
  driver_.answer("ecrInfo", R"({"result":{"SerialNumber":")" + big + R"("}})");
  ASSERT_TRUE(client_->InitEcrInfo());
  EXPECT_EQ(client_->Info().SerialNumber.size(), big.size());
}

// Walks one session through four readings, each building on what the former left in Info(), so the
// order of the steps matters.
TEST_F(Session, InitEcrInfoMergesKeysWithoutRegardToCase) {
  driver_.answer("ecrInfo",
                 R"({"result":{"SerialNumber":"0001","Vatin":"7700","Firmware":"3.1","FnFreeMemory":5.0,"ShiftState":1,"Unknown":1}})");
  ASSERT_TRUE(client_->InitEcrInfo());
  driver_.answer("ecrInfo", R"({"result":{"serialnumber":"0002"}})");
  // The second answer holds just the serial number, in another letter case. It replaces "0001",
  // while the other fields keep the values of the first reading.
  ASSERT_TRUE(client_->InitEcrInfo());
  auto info = client_->Info();
  EXPECT_EQ(info.SerialNumber, "0002");
  EXPECT_EQ(info.Vatin, "7700");
  EXPECT_EQ(info.EcrFwVersion, "3.1");
  // The driver sent 5.0: a number with a zero fraction is accepted for an integer field.
  EXPECT_EQ(info.FnFreeMemory, 5u);
  EXPECT_EQ(info.ShiftState, 1);

  // A value of the wrong kind fails, after the other keys were applied.
  driver_.answer("ecrInfo", R"({"result":{"SerialNumber":"0003","FnFreeMemory":"many","Vatin":"9900"}})");
  auto st = client_->InitEcrInfo();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("FnFreeMemory"), std::string::npos) << st.error().text();
  // The serial number stands before the bad value in the answer and Vatin after it; both are
  // applied, and FnFreeMemory keeps the earlier 5.
  EXPECT_EQ(client_->Info().SerialNumber, "0003");
  EXPECT_EQ(client_->Info().Vatin, "9900");
  EXPECT_EQ(client_->Info().FnFreeMemory, 5u);

  // A reported driver error fails the reading but keeps what its result carried.
  driver_.answer("ecrInfo", R"({"error":3,"errorDescription":"busy","result":{"RegNumber":"R1"}})");
  st = client_->InitEcrInfo();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().record(), (vexo10::Error{3, "busy"}));
  // The result is merged before the error is returned, so RegNumber is there although the reading
  // failed.
  EXPECT_EQ(client_->Info().RegNumber, "R1");
}

// Checks both effects of ToVexoError: the record it returns, and the copy it sends to the terminal
// when an error stream is set.
TEST_F(Session, ToVexoErrorAndTheTerminalsErrorStream) {
  EXPECT_EQ(client_->ToVexoError({}), (vexo10::Error{0, "Ошибок нет"}));
  // An error with text but no driver record gets code 15.
  EXPECT_EQ(client_->ToVexoError(vexo10::fail("plain")), (vexo10::Error{15, "plain"}));
  EXPECT_EQ(lbsMessages().size(), 0u);  // no stream: SendError writes nothing

  auto errors = memoryStream<dkkt_tspiot::Error>();
  client_->SetStream(&ClientVexo::Streams::Error, StreamHandle<dkkt_tspiot::Error>(errors));
  // A record with code 0 is returned as it is but not sent, which the count of sent messages below
  // confirms.
  EXPECT_EQ(client_->ToVexoError(vexo10::fail(vexo10::Error{0, "driver says fine"})),
            (vexo10::Error{0, "driver says fine"}));
  // The prefix added by wrap belongs to the error's text; the record inside comes back unchanged.
  const auto wrapped = vexo10::Status(std::unexpected(vexo10::Err(vexo10::Error{113, "ФН"}).wrap("service call error: ")));
  EXPECT_EQ(client_->ToVexoError(wrapped), (vexo10::Error{113, "ФН"}));
  EXPECT_EQ(client_->ToVexoError(vexo10::fail(vexo10::Error{114, "ККТ"})), (vexo10::Error{114, "ККТ"}));
  // The first of the joined errors has no record, so the result must come from the second.
  const auto joined = JoinErrors({vexo10::Err("send failed"), vexo10::Err(vexo10::Error{9, "nine"})});
  EXPECT_EQ(client_->ToVexoError(std::unexpected(joined)), (vexo10::Error{9, "nine"}));

  auto sent = errors->sent();
  // Four errors were converted since the stream was set and the one with code 0 was skipped,
  // leaving 113, 114 and 9 in that order.
  ASSERT_EQ(sent.size(), 3u);
  // Also shows that MessageText leaves Cyrillic readable instead of escaping it.
  EXPECT_EQ(MessageText(sent[0]), "code: 113 message: \"ФН\" module: \"fn\"");
  EXPECT_EQ(sent[1].module(), "ecr");
  EXPECT_EQ(sent[2].code(), 9u);
  EXPECT_EQ(lbsMessages().at(0), "SendError: code: 113 message: \"ФН\" module: \"fn\"");
}

// Scans the codes 0 to 299 and compares the whole list, so a code added by mistake fails as surely
// as a missing one. The gaps count too: 114 and 138 are not in it.
TEST(FnErrors, HoldsExactlyTheFiscalStorageCodes) {
  std::vector<int64_t> fn;
  for (int64_t code = 0; code < 300; ++code)
    if (IsFnError(code)) fn.push_back(code);
  EXPECT_EQ(fn, (std::vector<int64_t>{113, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 133, 134, 135, 136, 137,
                                      139, 140, 141, 142, 159, 162, 166, 178}));
}

// Runs the senders through member pointers on a session without streams. Success, no requests and
// an empty log together show that they return before both the driver call and the relay's log
// line.
TEST_F(Session, RelayWithoutSubscribersAsksTheDriverNothing) {
  for (auto send : {&ClientVexo::SendCashierRegistration, &ClientVexo::SendOpenShiftData,
                    &ClientVexo::SendCloseShiftData, &ClientVexo::SendImcLocalData, &ClientVexo::SendImcOnlineData,
                    &ClientVexo::SendReceiptImcData, &ClientVexo::SendImcPermissionRequest})
    EXPECT_TRUE((client_.get()->*send)());
  EXPECT_EQ(driver_.requestCount(), 0);
  EXPECT_TRUE(lbsMessages().empty());
}

// The test keeps its own pointer to each memory stream and gives the session a handle to the same
// one, so it can look at what was sent and make a stream fail later.
TEST_F(Session, RelaySendsWhatTheDriverReports) {
  auto cashier = memoryStream<dkkt_tspiot::CashierInfo>();
  auto receipts = memoryStream<dkkt_tspiot::ReceiptImcData>();
  auto local = memoryStream<dkkt_tspiot::ImcData>();
  auto online = memoryStream<dkkt_tspiot::ImcData>();
  auto openShift = memoryStream<google::protobuf::Empty>();
  client_->SetStream(&ClientVexo::Streams::CashierRegistration, StreamHandle<dkkt_tspiot::CashierInfo>(cashier));
  client_->SetStream(&ClientVexo::Streams::ReceiptData, StreamHandle<dkkt_tspiot::ReceiptImcData>(receipts));
  client_->SetStream(&ClientVexo::Streams::ImcLocalData, StreamHandle<dkkt_tspiot::ImcData>(local));
  client_->SetStream(&ClientVexo::Streams::ImcOnlineData, StreamHandle<dkkt_tspiot::ImcData>(online));
  client_->SetStream(&ClientVexo::Streams::OpenShift, StreamHandle<google::protobuf::Empty>(openShift));

  // The script holds one answer per task name, so each call for "getLorqData" replaces the one
  // before, whatever "param" the request carries.
  driver_.answer("getLorqData", R"({"result":{"operatorName":"Иванов","operatorVatin":"7700"}})");
  ASSERT_TRUE(client_->SendCashierRegistration());
  ASSERT_EQ(cashier->sent().size(), 1u);
  EXPECT_EQ(cashier->sent()[0].operator_name(), "Иванов");
  EXPECT_EQ(driver_.request(0), R"({"params":{"param":"cashierInfo"},"service":"grpc","task":"getLorqData"})");

  driver_.answer("getLorqData",
                 R"({"result":{"receiptImcArray":[{"ki":"010461","ofdStatus":"1"},{"ki":"0202"}],"receiptNumber":4294967301,"receiptOfdStatus":2}})");
  // The receipt number 4294967301 is 2^32 + 5 and arrives as 5. The second code has no
  // "ofdStatus", so that field stays unset in its entry.
  ASSERT_TRUE(client_->SendReceiptImcData());
  ASSERT_EQ(receipts->sent().size(), 1u);
  EXPECT_EQ(MessageText(receipts->sent()[0]),
            "receipt_id: 5 imc { cis: \"010461\" ofd_status: \"1\" } imc { cis: \"0202\" } ofd_status: \"2\"");

  driver_.answer("getLorqData", R"({"result":{"receiptImcArray":[],"receiptNumber":7}})");
  ASSERT_TRUE(client_->SendReceiptImcData());
  // Still the one message from before: an empty list of codes succeeds without sending.
  EXPECT_EQ(receipts->sent().size(), 1u);
  driver_.answer("getLorqData", R"({"result":{"receiptImcArray":"bad"}})");
  EXPECT_FALSE(client_->SendReceiptImcData());

  driver_.answer("getLorqData", R"({"result":{"z":1.0,"a":[1.5,"<x>"]}})");
  ASSERT_TRUE(client_->SendImcLocalData());
  driver_.answer("getLorqData", R"({})");
  // The same answer without a result serves both calls: the local event sends "null", the online
  // event sends nothing.
  ASSERT_TRUE(client_->SendImcLocalData());
  ASSERT_TRUE(client_->SendImcOnlineData());  // no "result": nothing sent
  ASSERT_EQ(local->sent().size(), 2u);
  // The text is rewritten on the way: keys are sorted, 1.0 becomes 1 and the angle brackets are
  // escaped.
  EXPECT_EQ(local->sent()[0].json_data(), R"({"a":[1.5,"\u003cx\u003e"],"z":1})");
  EXPECT_EQ(local->sent()[1].json_data(), "null");
  EXPECT_TRUE(online->sent().empty());

  // A driver error: nothing sent, the record returned.
  driver_.answer("getLorqData", R"({"error":5,"errorDescription":"x"})");
  auto st = client_->SendCashierRegistration();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().record(), (vexo10::Error{5, "x"}));
  // The count is unchanged from the first cashier event, so the failed call sent nothing.
  EXPECT_EQ(cashier->sent().size(), 1u);

  // An ended subscription: the event counts as done, the failed send is logged as an error.
  openShift->fail();
  EXPECT_TRUE(client_->SendOpenShiftData());

  auto log = lbsMessages();
  EXPECT_EQ(log.front(), "SendCashierRegistration: operator_name: \"Иванов\" operator_vatin: \"7700\"");
  ASSERT_GE(log.size(), 2u);
  // The event line comes first and the delivery error after it, because relay logs before it
  // sends.
  EXPECT_EQ(log[log.size() - 2], "SendOpenShiftData");
  EXPECT_TRUE(log.back().starts_with("SendOpenShiftData не доставлено в ТС ПИоТ: ")) << log.back();
}

TEST_F(Session, SetImcPermissionKeepsTheOldDecisionWhenTheDriverRefuses) {
  // Nothing is scripted for this task yet, so the driver answers {}, which counts as agreement.
  ASSERT_TRUE(client_->SetImcPermission(true, "ok"));
  EXPECT_TRUE(client_->IsImcPermit());
  EXPECT_EQ(driver_.request(0),
            R"({"params":{"isImcAllowed":true,"param":"imcPermission","reason":"ok"},"service":"grpc","task":"setLorqData"})");
  // From here on the driver refuses, so the second decision must leave both the flag and its
  // reason as they were.
  driver_.answer("setLorqData", R"({"error":12,"errorDescription":"no"})");
  EXPECT_FALSE(client_->SetImcPermission(false, "stop"));
  EXPECT_TRUE(client_->IsImcPermit());
  EXPECT_EQ(client_->ImcPermissionReason(), "ok");
  // Both decisions are logged, the refused one too, because the line is written before the driver
  // is asked.
  EXPECT_EQ(lbsMessages(), (std::vector<std::string>{"ТС ПИоТ установил флаг imcPermission: true (ok)",
                                                     "ТС ПИоТ установил флаг imcPermission: false (stop)"}));
}

}  // namespace
}  // namespace vexo_manager
