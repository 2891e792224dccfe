// JSON method calls against the emulated register, with every terminal stream open.
#include <gtest/gtest.h>

#include "internal/vexo_manager/base64.h"
#include "internal/vexo_manager/test_support.h"

namespace vexo_manager {
namespace {

using test_support::memoryStream;
using test_support::MemoryStream;
using Empty = google::protobuf::Empty;

// Gives each test a client on the emulator and keeps hold of the memory streams it writes to, so
// that a test can drive JSON calls and then count what the terminal would have received.
class CallMethodTest : public test_support::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // The client starts closed, so a test that needs the register opens it with a JSON call of its
    // own.
    client_ = emulatorClient(R"({"Emulator":{"SerialNumber":"0123456789"}})", /*open=*/false);
    client_->SetStream(&ClientVexo::Streams::CashierRegistration, StreamHandle<dkkt_tspiot::CashierInfo>(cashier_));
    client_->SetStream(&ClientVexo::Streams::ReceiptData, StreamHandle<dkkt_tspiot::ReceiptImcData>(receipts_));
    client_->SetStream(&ClientVexo::Streams::OpenShift, StreamHandle<Empty>(openShift_));
    client_->SetStream(&ClientVexo::Streams::CloseShift, StreamHandle<Empty>(closeShift_));
    client_->SetStream(&ClientVexo::Streams::ImcLocalData, StreamHandle<dkkt_tspiot::ImcData>(local_));
    client_->SetStream(&ClientVexo::Streams::ImcOnlineData, StreamHandle<dkkt_tspiot::ImcData>(online_));
    client_->SetStream(&ClientVexo::Streams::ImcPermissionRequest, StreamHandle<Empty>(permission_));
    client_->SetStream(&ClientVexo::Streams::Error, StreamHandle<dkkt_tspiot::Error>(errors_));
  }

  // Holds the client's mutex for the length of the call only; between calls the tests read and
  // change the client directly.
  MethodAnswer call(const std::string& request) {
    std::lock_guard lock(client_->Mu);
    return client_->CallMethod(request);
  }

  // A "libvexo_process_json" request carrying the task in parameter 65645.
  static std::string processJson(const std::string& task) {
    // The extra braces around the parameter make "params" an array with one object. As a bare
    // object it would be rejected by taskTextOf. dump() escapes the task, so its quotes survive
    // inside "value".
    nlohmann::json request = {{"methodName", "libvexo_process_json"},
                              {"params", {{{"id", 65645}, {"type", 1}, {"value", task}}}}};
    return request.dump();
  }

  // How many events of each kind have been sent, in a fixed order.
  std::vector<size_t> counts() const {
    // The order is cashier, receipt, shift opened, shift closed, local check, online check,
    // permission request. Driver errors are not counted here; tests look at errors_ for those.
    return {cashier_->sent().size(), receipts_->sent().size(), openShift_->sent().size(), closeShift_->sent().size(),
            local_->sent().size(),   online_->sent().size(),   permission_->sent().size()};
  }

  ClientPtr client_;
  std::shared_ptr<MemoryStream<dkkt_tspiot::CashierInfo>> cashier_ = memoryStream<dkkt_tspiot::CashierInfo>();
  std::shared_ptr<MemoryStream<dkkt_tspiot::ReceiptImcData>> receipts_ = memoryStream<dkkt_tspiot::ReceiptImcData>();
  std::shared_ptr<MemoryStream<Empty>> openShift_ = memoryStream<Empty>();
  std::shared_ptr<MemoryStream<Empty>> closeShift_ = memoryStream<Empty>();
  std::shared_ptr<MemoryStream<dkkt_tspiot::ImcData>> local_ = memoryStream<dkkt_tspiot::ImcData>();
  std::shared_ptr<MemoryStream<dkkt_tspiot::ImcData>> online_ = memoryStream<dkkt_tspiot::ImcData>();
  std::shared_ptr<MemoryStream<Empty>> permission_ = memoryStream<Empty>();
  std::shared_ptr<MemoryStream<dkkt_tspiot::Error>> errors_ = memoryStream<dkkt_tspiot::Error>();
};

// Follows one open and close cycle, checking the trace on stdout, the answer text and the protobuf
// result together.
TEST_F(CallMethodTest, OpenIsOpenedAndCloseAreTheServicesOwn) {
  ::testing::internal::CaptureStdout();
  auto open = call(R"({"methodName":"libvexo_open"})");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "libvexo_open\n{0 Ошибок нет}\n");
  EXPECT_EQ(open.text, R"({"result":{"error":0,"description":""}})");
  EXPECT_EQ(open.result.result(), 0);
  EXPECT_EQ(client_->Info().SerialNumber, "0123456789");  // identification read after the open

  auto isOpened = call(R"({"methodName":"libvexo_is_opened"})");
  EXPECT_EQ(isOpened.text, R"({"result":{"error":0,"description":""},"isOpened":true})");
  EXPECT_EQ(call(R"({"methodName":"libvexo_close"})").result.result(), 0);
  // From here descriptions are filled in. The last answer keeps error 0 and its fixed text
  // although the register is closed; only "isOpened" changes.
  client_->BridgeType = 2;
  EXPECT_EQ(call(R"({"methodName":"libvexo_is_opened"})").text,
            R"({"result":{"error":0,"description":"Ошибок нет"},"isOpened":false})");
}

// With "Connect" false the emulator refuses to open, so the same failure can be read once as a
// direct client and once as the bridge.
TEST_F(CallMethodTest, FailedOpenStillAnswersAndDescriptionsGoToTheBridgeOnly) {
  ASSERT_TRUE(client_->Vexo()->SetSettings(R"({"Emulator":{"Connect":false}})"));
  auto direct = call(R"({"methodName":"libvexo_open"})");
  EXPECT_EQ(direct.result.result(), 2);
  EXPECT_EQ(direct.text, R"({"result":{"error":2,"description":""}})");
  client_->BridgeType = 2;
  EXPECT_EQ(call(R"({"methodName":"libvexo_open"})").text, R"({"result":{"error":2,"description":"Нет связи"}})");
  // The count is exact: two failed opens give two errors, and the InitEcrInfo that follows each
  // one must add none.
  EXPECT_EQ(errors_->sent().size(), 2u);  // each driver error also reached the terminal
}

// "settings" must be a string holding JSON. An object in its place is answered by callSetSettings
// itself, so 501 comes from the service and not from the driver.
TEST_F(CallMethodTest, SetSettingsThatCannotBeReadIs501) {
  auto answer = call(R"({"methodName":"libvexo_set_settings","settings":{"IPPort":1}})");
  EXPECT_EQ(answer.result.result(), 501);
  EXPECT_EQ(answer.text, R"({"result":{"error":501,"description":""}})");
  client_->BridgeType = 2;
  answer = call(R"({"methodName":"libvexo_set_settings","settings":{"IPPort":1}})");
  // Finding the text at position 0 checks the beginning only, which leaves the rest of the message
  // free to change.
  EXPECT_EQ(answer.text.rfind(R"({"result":{"error":501,"description":"Ошибка парсинга запроса: json: cannot unmarshal object)", 0), 0u)
      << answer.text;
  // The accepted form: the settings are JSON text escaped inside a JSON string.
  answer = call(R"({"methodName":"libvexo_set_settings","settings":"{\"IPPort\":7}"})");
  EXPECT_EQ(answer.result.result(), 0);
  EXPECT_NE(client_->Vexo()->GetSettings().find("7"), std::string::npos);
}

TEST_F(CallMethodTest, TasksThatRaiseNoEvents) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  // Each request leaves the search for an event name at another point: no name, no JSON, a name
  // that is a number, "params" that is no array, a numeric type, a task that is no object, and a
  // type without a rule.
  for (const std::string& request :
       {std::string("{}"), std::string("not json"), std::string(R"({"methodName":5})"),
        std::string(R"({"methodName":"libvexo_process_json","params":{"id":65645}})"),
        processJson(R"({"type":7})"), processJson("[]"), processJson(R"({"type":"reportX"})")}) {
    SCOPED_TRACE(request);
    (void)call(request);
  }
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0, 0, 0}));
}

// Two hundred thousand levels would overflow the stack of the service's reader and the driver's.
TEST_F(CallMethodTest, DeeplyNestedRequestsAreNotReadAsJson) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  const std::string deep(200000, '[');
  // The brackets are balanced, so only the depth makes the service refuse to read the text; the
  // driver still receives it and gives the code.
  auto answer = call(R"({"methodName":"libvexo_process_json","a":)" + deep + std::string(deep.size(), ']') + "}");
  EXPECT_EQ(answer.result.result(), 601) << answer.text;  // the emulator's "not JSON"
  // The method name cannot be read either, so this request never gets to callSetSettings. It goes
  // to the driver as a JSON task and fails there.
  answer = call(R"({"methodName":"libvexo_set_settings","settings":)" + deep + std::string(deep.size(), ']') + "}");
  EXPECT_NE(answer.result.result(), 0) << answer.text;
  EXPECT_EQ(counts(), (std::vector<size_t>{0, 0, 0, 0, 0, 0, 0}));
}

// Shows both ways to answer a success: the shaped record when the driver leaves no text, and the
// driver's own text when there is some.
TEST_F(CallMethodTest, ASuccessfulTaskWithoutAnswerGetsTheShapedResponse) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  ASSERT_EQ(call(processJson(R"({"type":"openShift"})")).result.result(), 0);
  auto answer = call(processJson(R"({"type":"reportX"})"));
  EXPECT_EQ(answer.result.result(), 0);
  EXPECT_EQ(answer.text, R"({"result":{"error":0,"description":""}})");
  auto status = call(processJson(R"({"type":"getDeviceStatus"})"));
  EXPECT_EQ(status.result.result(), 0);
  EXPECT_NE(status.text.find("deviceStatus"), std::string::npos) << status.text;  // the driver's own answer
}

// A shift with a marked receipt, all through JSON tasks: each step raises its events.
TEST_F(CallMethodTest, ShiftAndMarkedReceiptRaiseTheirEvents) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  const std::string imc = "0104600439931256215Kyt4HIcLCw(Q";
  ASSERT_EQ(call(processJson(R"({"type":"openShift","operator":{"name":"Иванов","vatin":"500100732259"}})"))
                .result.result(), 0);
  // All three come from the openShift rule; the permission request is part of it because
  // IsImcPermit is still false.
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 0, 1, 0, 0, 0, 1}));  // cashier, shift opened, permission asked
  EXPECT_EQ(cashier_->sent()[0].operator_name(), "Иванов");

  ASSERT_EQ(call(processJson(R"({"type":"beginMarkingCodeValidation","params":{"imc":")" + imc + R"("}})")).result.result(), 0);
  ASSERT_EQ(call(processJson(R"({"type":"getMarkingCodeValidationStatus"})")).result.result(), 0);
  // Accepting the code has no rule, so the next counts show only the two validation steps, one
  // local and one online event.
  ASSERT_EQ(call(processJson(R"({"type":"acceptMarkingCode"})")).result.result(), 0);
  EXPECT_EQ(counts(), (std::vector<size_t>{1, 0, 1, 0, 1, 1, 1}));
  EXPECT_NE(local_->sent()[0].json_data().find(imc.substr(0, 16)), std::string::npos);

  auto sell = call(processJson(R"({"type":"sell","items":[{"type":"position","name":"Молоко","price":10,"quantity":1,"imcParams":{"imc":")" +
                               imc + R"("}}],"payments":[{"type":"cash","sum":10}]})"));
  ASSERT_EQ(sell.result.result(), 0) << sell.text;
  // The sale adds one cashier and one receipt event. The cashier goes out again although this task
  // names no operator, because the rule depends on the type alone.
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 1, 1, 0, 1, 1, 1}));
  ASSERT_EQ(receipts_->sent()[0].imc_size(), 1);
  EXPECT_EQ(receipts_->sent()[0].imc(0).cis(), imc);

  ASSERT_EQ(call(processJson(R"({"type":"closeShift"})")).result.result(), 0);
  // Closing adds its own event and nothing else: the fourth count goes from 0 to 1.
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 1, 1, 1, 1, 1, 1}));
}

// Events follow the task's type and not its outcome, so the cashier event is expected even though
// the sale is refused.
TEST_F(CallMethodTest, AFailedReceiptStillRaisesItsEventsAndAnswersTheDriversCode) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  // No shift is open: the driver refuses the receipt.
  auto sell = call(processJson(R"({"type":"sell","items":[],"payments":[]})"));
  EXPECT_NE(sell.result.result(), 0);
  // The code is taken from the result, so the test only demands that text and result agree.
  // Doubled braces are literal ones to fmt.
  EXPECT_EQ(sell.text, fmt::format(R"({{"result":{{"error":{},"description":""}}}})", sell.result.result()));
  EXPECT_EQ(cashier_->sent().size(), 1u);
  EXPECT_EQ(errors_->sent().size(), 1u);
}

TEST_F(CallMethodTest, Code406AsksForPermissionOnTopOfTheEventTable) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  // Makes the emulator fail its JSON processing with 406. libvexo_open_receipt has no handler of
  // its own in CallMethod, so it meets this failure.
  ASSERT_TRUE(client_->Vexo()->SetSettings(
      R"({"Emulator":{"SerialNumber":"0123456789","Fail":{"libvexo_process_json":{"code":406,"description":"<нет>"}}}})"));
  client_->BridgeType = 2;
  auto answer = call(R"({"methodName":"libvexo_open_receipt"})");
  EXPECT_EQ(answer.result.result(), 406);
  EXPECT_EQ(answer.text, R"({"result":{"error":406,"description":"\u003cнет\u003e"}})");
  // One request comes from the rule of libvexo_open_receipt, the other from the check for code
  // 406.
  EXPECT_EQ(permission_->sent().size(), 2u);
}

// The driver's answers are ignored here; only the event streams show whether the task was decoded.
TEST_F(CallMethodTest, Base64TasksAreReadForBridgeTypeOneOnly) {
  ASSERT_EQ(call(R"({"methodName":"libvexo_open"})").result.result(), 0);
  const std::string task = R"({"type":"openShift"})";
  const auto encoded = Base64Encode({reinterpret_cast<const uint8_t*>(task.data()), task.size()});

  (void)call(processJson(encoded));  // BridgeType 0: the Base64 text is no JSON, so no event name
  EXPECT_EQ(openShift_->sent().size(), 0u);

  client_->BridgeType = 1;
  (void)call(processJson("%%%not base64"));
  EXPECT_EQ(openShift_->sent().size(), 0u);
  (void)call(processJson(Base64Encode({reinterpret_cast<const uint8_t*>("{\"type\":\"closeShift\"}"), 21})));
  // No shift was opened under this name, yet the event is sent, since the decoded type alone
  // decides.
  EXPECT_EQ(closeShift_->sent().size(), 1u);
}

TEST(Base64, RoundTripAndStrictness) {
  // Covers empty input, one byte, a full group and a full group plus one byte. The explicit length
  // 3 keeps the zero byte, at which the literal would otherwise end.
  for (std::string text : {std::string(), std::string("f"), std::string("foob"), std::string("\0\1\2", 3)}) {
    auto bytes = std::vector<uint8_t>(text.begin(), text.end());
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
  // The bytes join to 0x000102, whose 6-bit parts are 0, 0, 4 and 2, hence "AAEC".
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0, 1, 2}), "AAEC");
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
  // In turn: a length of 3, data after padding, a length of 5, padding in the second place, and a
  // character outside the alphabet.
  for (const char* bad : {"Zm9", "Zm=v", "Zm9v=", "Z===", "Zm9-"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace vexo_manager
