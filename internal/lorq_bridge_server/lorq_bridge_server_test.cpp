// The TS PIoT service in process, with the register access service beside it, real gRPC
// clients on connections of their own and the emulated register.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "internal/grpc_serving/grpc_text.h"
#include "internal/lorq_bridge_server/lorq_server_fixture.h"
#include "internal/lorq_bridge_server/subscription.h"
#include "internal/lorq_bridge_server/tcp_relay.h"
#include "internal/lorq_bridge_server/terminal_connections.h"
#include "internal/vexo_manager/base64.h"
#include "tests/child_process.h"

namespace lorq_bridge_server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PosClient;
using testing::runTask;
using testing::Stub;
using testing::Terminal;
using vexo_manager::ClientVexo;
using VexoStub = vexo::VexoService::Stub;
using Lorq = testing::LorqFixture;

const std::vector<std::string> kNotProvided = {"SubscribeToReceiptOpenEvents", "SubscribeToReceiptCloseEvents",
                                               "ControlledChannelStatus", "UpdateSettings", "SubscribeToSettings"};

// One raw call by full path, whatever its kind: the status, and how many messages came back.
std::pair<grpc::Status, int> rawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& rpc) {
  grpc::GenericStub generic(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::CompletionQueue cq;
  auto call = generic.PrepareCall(&context, "/dkkt_tspiot.TSPIOTService/" + rpc, &cq);
  void* tag = nullptr;
  bool ok = false;
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  grpc::Slice nothing("");
  grpc::ByteBuffer empty(&nothing, 1), reply;
  call->WriteLast(empty, grpc::WriteOptions(), reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  int messages = 0;
  for (;;) {
    call->Read(&reply, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    if (!ok) break;
    ++messages;
  }
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return {status, messages};
}

TEST(SubscriptionList, ProvidedAndRefusedRpcsCoverTheSchema) {
  std::set<std::string> listed(kNotProvided.begin(), kNotProvided.end());
  listed.insert({"GetConnectedEcrList", "Connect", "GetEcrInfo", "SetImcPermission", "EncryptData", "DecryptData"});
#define LORQ_SUBSCRIPTION(rpc, Message, field) listed.insert(#rpc);
#include "internal/lorq_bridge_server/subscriptions.def"
  std::set<std::string> defined;
  const auto* service = dkkt_tspiot::EcrInfo::descriptor()->file()->FindServiceByName("TSPIOTService");
  for (int i = 0; i < service->method_count(); ++i) defined.insert(service->method(i)->name());
  EXPECT_EQ(listed, defined);
}

// The five RPCs the service does not provide, unary and streaming alike, and the log they leave.
TEST_F(Lorq, RpcsNotProvidedAnswerUnimplemented) {
  Terminal terminal(lorqPort_);
  for (const auto& rpc : kNotProvided) {
    auto [status, messages] = rawCall(terminal.channel, rpc);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << rpc;
    EXPECT_EQ(status.error_message(), "method " + rpc + " not implemented");
    EXPECT_EQ(messages, 0) << rpc;
  }
  ASSERT_TRUE(eventually([&] {
    auto log = lbsMessages();
    return std::count_if(log.begin(), log.end(), [](const std::string& m) {
             return m.ends_with(" not implemented") && m.starts_with("Запрос клиент 127.0.0.1:");
           }) == 5;
  }));
}

TEST_F(Lorq, ListBindAndIdentify) {
  Terminal terminal(lorqPort_);
  dkkt_tspiot::EcrList list;
  ASSERT_TRUE(terminal.call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &list).ok());
  EXPECT_EQ(list.list_size(), 0);

  auto pos = openedClient(serialSettings());
  PosClient idle(port_);  // registered, no driver: left out of the list
  ASSERT_EQ(idle.Register(), 0);
  ASSERT_TRUE(terminal.call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &list).ok());
  ASSERT_EQ(list.list_size(), 1);
  EXPECT_EQ(list.list(0).ecr_serial(), kSerial);
  EXPECT_FALSE(list.list(0).has_error());

  dkkt_tspiot::EcrInfo info;
  auto st = terminal.call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Client is not found");
  st = terminal.connect("999");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Не найден заводской номер 999");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(terminal.connect(kSerial).ok());
  const auto console = ::testing::internal::GetCapturedStderr();
  const std::string rule(85, '=');
  EXPECT_NE(console.find(rule + "\n"), std::string::npos);
  EXPECT_NE(console.find("Подключился новый клиент: 127.0.0.1:"), std::string::npos) << console;
  EXPECT_NE(console.find(" (ЗН 0123456789)\n"), std::string::npos);

  ASSERT_TRUE(terminal.call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info).ok());
  EXPECT_EQ(info.ecr_serial(), kSerial);
  EXPECT_FALSE(info.has_error());
  EXPECT_NE(info.fn_serial(), "");

  // The register is no longer connected through any session.
  ASSERT_EQ(pos->method(&VexoStub::Close), 0);
  EXPECT_EQ(terminal.call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// Call log records: the call, the request, the response, and the error of a refused call.
TEST_F(Lorq, CallLogRecords) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  const auto before = vexo_manager::test_support::readLogLines(dir_ + "qgs_lorq.log").size();
  dkkt_tspiot::EcrInfo request;
  request.set_ecr_serial("42");
  dkkt_tspiot::Error response;
  ASSERT_FALSE(terminal->call(&Stub::Connect, request, &response).ok());
  auto lines = vexo_manager::test_support::readLogLines(dir_ + "qgs_lorq.log");
  ASSERT_EQ(lines.size(), before + 4);
  const auto address = lines[before]["address"].get<std::string>();
  EXPECT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_EQ(lines[before]["msg"], "[/dkkt_tspiot.TSPIOTService/Connect] " + address);
  EXPECT_EQ(lines[before + 1]["msg"], "< ecr_serial: \"42\"");
  EXPECT_EQ(lines[before + 2]["msg"], "> <nil>");
  EXPECT_EQ(lines[before + 3]["msg"], "Запрос клиент " + address +
                                          " обработан с ошибкой: rpc error: code = NotFound desc = Не найден "
                                          "заводской номер 42");
  for (size_t i = before; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["address"], address);
    EXPECT_EQ(lines[i]["level"], "info");
  }
}

// A large request is logged as its head and its full length.
TEST_F(Lorq, CallLogCarriesAHeadOfALargeRequest) {
  Terminal unbound(lorqPort_);
  dkkt_tspiot::EncryptedData request, response;
  request.set_data(std::string(3 << 20, 'x'));
  ASSERT_EQ(unbound.call(&Stub::EncryptData, request, &response).error_code(), grpc::StatusCode::NOT_FOUND);
  const auto lines = vexo_manager::test_support::readLogLines(dir_ + "qgs_lorq.log");
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.value("msg", "").starts_with("< data: ");
  });
  ASSERT_NE(logged, lines.end());
  const auto text = (*logged)["msg"].get<std::string>();
  EXPECT_LE(text.size(), grpc_serving::kLoggedHead + 32);
  EXPECT_TRUE(text.ends_with(fmt::format("... ({} bytes)", (3 << 20) + 8))) << text.substr(text.size() - 40);
}

TEST_F(Lorq, GetEcrInfoCarriesTheIdentificationErrorWithStatusOk) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto errors = terminal->subscribe(&Stub::SubscribeToEcrErrors);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamError() != nullptr; }));
  // The service task fails on the driver's side: code and text reach the terminal twice,
  // in the answer and on its error stream.
  vexo::StringIn settings;
  settings.set_string_value(
      R"({"Emulator":{"SerialNumber":"0123456789","Fail":{"libvexo_service_call":{"code":113,"description":"ФН"}}}})");
  vexo::Result r;
  ASSERT_TRUE(pos->call(&VexoStub::SetSettings, settings, &r).ok());
  (void)pos->method(&VexoStub::Open);
  ASSERT_TRUE(eventually([&] { return errors->count() == 1; })) << "the failed identification after Open";
  dkkt_tspiot::EcrInfo info;
  ASSERT_TRUE(terminal->call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info).ok());
  EXPECT_EQ(info.error().code(), 113u);
  EXPECT_EQ(info.error().message(), "ФН");
  EXPECT_EQ(info.error().module(), "");
  EXPECT_EQ(info.ecr_serial(), "");
  ASSERT_TRUE(eventually([&] { return errors->count() == 2; }));
  EXPECT_EQ(errors->messages().back().module(), "fn");
}

// Every subscription of an unbound connection ends at once with NOT_FOUND; a bound one with a
// closed register, UNAVAILABLE.
TEST_F(Lorq, SubscriptionsRefusedAtTheStart) {
  Terminal unbound(lorqPort_);
  auto all = unbound.subscribeAll();
  auto ended = [](auto& s) { return eventually([&] { return s->status().has_value(); }); };
  ASSERT_TRUE(ended(all.errors) && ended(all.ismNotices) && ended(all.receipts) && ended(all.permissionRequests));
  EXPECT_EQ(all.errors->status()->error_message(), "Client is not found");
  EXPECT_EQ(all.ismNotices->status()->error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(all.permissionRequests->count(), 0u);

  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  ASSERT_EQ(pos->method(&VexoStub::Close), 0);
  auto opened = terminal->subscribe(&Stub::SubscribeToShiftOpeningEvents);
  ASSERT_TRUE(ended(opened));
  EXPECT_EQ(opened->status()->error_code(), grpc::StatusCode::NOT_FOUND) << "no connected session of the register";
  EXPECT_EQ(terminal->permit(true, "").error_message(), "Client is not found");
}

// Events of a shift reach the terminal's streams with their content.
TEST_F(Lorq, EventsOfAShiftReachTheSubscriptions) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto all = terminal->subscribeAll();
  auto session = onlySession();
  ASSERT_TRUE(eventually([&] {
    auto s = session->AllStreams();
    return s.Error && s.OpenShift && s.CloseShift && s.ImcLocalData && s.ImcOnlineData && s.ReceiptData &&
           s.CashierRegistration && s.IsmNotice && s.ImcPermissionRequest;
  }));
  ASSERT_TRUE(terminal->permit(true, "ok").ok());
  EXPECT_TRUE(session->IsImcPermit());

  ASSERT_TRUE(pos->setString(65570, "Иванов И.И.").ok());
  ASSERT_EQ(pos->method(&VexoStub::OperatorLogin), 0);
  ASSERT_EQ(pos->method(&VexoStub::OpenShift), 0);
  const std::string imc = "0104600439931256215Kyt4HIcLCw(Q";
  ASSERT_TRUE(pos->setString(65572, imc).ok());
  ASSERT_EQ(pos->method(&VexoStub::BeginMarkingCodeValidation), 0);
  ASSERT_EQ(pos->method(&VexoStub::GetMarkingCodeValidationStatus), 0);
  ASSERT_EQ(pos->method(&VexoStub::AcceptMarkingCode), 0);
  EXPECT_EQ(runTask(*pos, R"({"type":"sell","items":[{"type":"position","name":"Молоко","price":80.5,)"
                          R"("imcParams":{"imc":")" + imc + R"("}}],"payments":[{"type":"cash","sum":100}]})"),
            0);
  ASSERT_TRUE(pos->setNumber(65546, 0).ok());
  ASSERT_EQ(pos->method(&VexoStub::Report), 0);
  EXPECT_EQ(pos->method(&VexoStub::CloseReceipt), 52);

  ASSERT_TRUE(eventually([&] {
    return all.cashiers->count() == 3 && all.shiftOpened->count() == 1 && all.imcLocal->count() == 1 &&
           all.imcOnline->count() == 1 && all.receipts->count() == 1 && all.shiftClosed->count() == 1 &&
           all.errors->count() == 1;
  }));
  EXPECT_EQ(all.cashiers->messages()[0].operator_name(), "Иванов И.И.");
  auto local = nlohmann::json::parse(all.imcLocal->messages()[0].json_data());
  EXPECT_EQ(local["imc"], imc);
  auto online = nlohmann::json::parse(all.imcOnline->messages()[0].json_data());
  EXPECT_EQ(online["imc"], imc);
  const auto receipt = all.receipts->messages()[0];
  ASSERT_EQ(receipt.imc_size(), 1);
  EXPECT_EQ(receipt.imc(0).cis(), imc);
  EXPECT_EQ(receipt.receipt_id(), 1u);
  EXPECT_EQ(all.errors->messages()[0].code(), 52u);
  EXPECT_EQ(all.errors->messages()[0].module(), "ecr");
  EXPECT_EQ(all.permissionRequests->count(), 1u) << "the one at the start; granted before the shift";
  EXPECT_EQ(all.ismNotices->count(), 0u);
  EXPECT_FALSE(all.ismNotices->status().has_value()) << "stays open";
}

// Withheld permission: the subscription asks at once, a marked sale gets 406 and asks again;
// granted, the sale goes through.
TEST_F(Lorq, PermissionFlow) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto requests = terminal->subscribe(&Stub::SubscribeToImcPermissionRequests);
  ASSERT_TRUE(eventually([&] { return requests->count() == 1; }));
  ASSERT_TRUE(terminal->permit(false, "нет связи с ОИСМ").ok());
  EXPECT_FALSE(onlySession()->IsImcPermit());
  EXPECT_EQ(onlySession()->ImcPermissionReason(), "нет связи с ОИСМ");

  ASSERT_EQ(runTask(*pos, R"({"type":"openShift","operator":{"name":"Кассир"}})"), 0);
  ASSERT_TRUE(eventually([&] { return requests->count() == 2; })) << "a shift opened without permission asks";
  const std::string sale = R"({"type":"sell","items":[{"type":"position","name":"Сыр","price":10,)"
                           R"("imcParams":{"imc":"0104600439931256215Kyt4HIcLCw(Q"}}],)"
                           R"("payments":[{"type":"cash","sum":10}]})";
  EXPECT_EQ(runTask(*pos, sale), 406);
  ASSERT_TRUE(eventually([&] { return requests->count() == 3; }));

  ASSERT_TRUE(terminal->permit(true, "").ok());
  EXPECT_TRUE(onlySession()->IsImcPermit());
  EXPECT_EQ(runTask(*pos, R"({"type":"beginMarkingCodeValidation","params":{"imc":"0104600439931256215Kyt4HIcLCw(Q"}})"),
            0);
  EXPECT_EQ(runTask(*pos, R"({"type":"getMarkingCodeValidationStatus"})"), 0);
  EXPECT_EQ(runTask(*pos, R"({"type":"acceptMarkingCode"})"), 0);
  EXPECT_EQ(runTask(*pos, sale), 0);

  // A fresh subscription while permitted asks nothing.
  const auto earlier = onlySession()->StreamImcPermissionRequest();
  auto later = terminal->subscribe(&Stub::SubscribeToImcPermissionRequests);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamImcPermissionRequest() != earlier; }));
  EXPECT_EQ(runTask(*pos, R"({"type":"getDeviceStatus"})"), 0);
  EXPECT_EQ(later->count(), 0u);
  auto log = lbsMessages();
  EXPECT_NE(std::find(log.begin(), log.end(), "ТС ПИоТ установил флаг imcPermission: false (нет связи с ОИСМ)"),
            log.end());
}

// The driver refuses the permission: UNKNOWN with its text, the old permission stays.
TEST_F(Lorq, RefusedPermissionKeepsTheOldOne) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  ASSERT_TRUE(terminal->permit(true, "ok").ok());
  vexo::StringIn settings;
  settings.set_string_value(R"({"Emulator":{"SerialNumber":"0123456789","Fail":{"libvexo_service_call":{"code":999}}}})");
  vexo::Result r;
  ASSERT_TRUE(pos->call(&VexoStub::SetSettings, settings, &r).ok());
  (void)pos->method(&VexoStub::Open);
  auto st = terminal->permit(false, "x");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "Сбой, заданный в настройках эмулятора");
  EXPECT_TRUE(onlySession()->IsImcPermit());
}

TEST_F(Lorq, CancellingASubscriptionEndsItWithTheTerminalsAddress) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto opened = terminal->subscribe(&Stub::SubscribeToShiftOpeningEvents);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamOpenShift() != nullptr; }));
  const auto address = lorq_->Clients().GetClientAddress(onlySession());
  ASSERT_TRUE(address.has_value());
  ::testing::internal::CaptureStdout();
  opened->cancel();
  ASSERT_TRUE(eventually([&] { return opened->status().has_value(); }));
  const std::string end = "Подписка SubscribeToShiftOpeningEvents завершена, клиент " + *address + " отключился";
  ASSERT_TRUE(eventually([&] {
    auto log = lbsMessages();
    return std::find(log.begin(), log.end(), end) != log.end();
  }));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(end + "\n"), std::string::npos);
  EXPECT_EQ(opened->status()->error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(eventually([&] {
    auto log = lbsMessages();
    return std::find(log.begin(), log.end(),
                     "Запрос клиент " + *address +
                         " обработан с ошибкой: rpc error: code = Canceled desc = context canceled") != log.end();
  }));
  // The handle stays in the session; an event on it is lost, logged as an error, and the
  // shift opened by the driver is answered as done.
  EXPECT_NE(onlySession()->StreamOpenShift(), nullptr);
  EXPECT_EQ(pos->method(&VexoStub::OpenShift), 0);
  ASSERT_TRUE(eventually([&] {
    auto log = lbsMessages();
    return std::ranges::any_of(log, [](const std::string& m) {
      return m == "SendOpenShiftData не доставлено в ТС ПИоТ: rpc error: code = Canceled desc = subscription has ended";
    });
  }));
}

// A subscription whose deadline passes with no event ever sent: the service notices it by
// itself, ends the subscription and finishes the call. (The terminal's own deadline also cancels
// the call from its side, so which of the two the service sees first is left open.)
TEST_F(Lorq, SubscriptionPastItsDeadlineEnds) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  const auto address = lorq_->Clients().GetClientAddress(onlySession());
  ASSERT_TRUE(address.has_value());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2s);
  auto reader = terminal->stub->SubscribeToShiftClosingEvents(&context, google::protobuf::Empty());
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamCloseShift() != nullptr; }))
      << "not established before its deadline";
  google::protobuf::Empty event;
  EXPECT_FALSE(reader->Read(&event));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  const auto ended = "Подписка SubscribeToShiftClosingEvents завершена, клиент " + *address + " отключился";
  const auto failed = "Запрос клиент " + *address + " обработан с ошибкой: rpc error: code = ";
  const std::set<std::string> causes = {"DeadlineExceeded desc = context deadline exceeded",
                                        "Canceled desc = context canceled"};
  ASSERT_TRUE(eventually([&] {
    auto log = lbsMessages();
    return std::ranges::find(log, ended) != log.end() && std::ranges::any_of(log, [&](const std::string& m) {
             return m.starts_with(failed) && causes.contains(m.substr(failed.size()));
           });
  })) << "the handler has not returned";
  EXPECT_FALSE(onlySession()->StreamCloseShift()->Send(google::protobuf::Empty()));
}

// Senders on several threads share one subscription: each message is written once, none is
// lost or overwritten by the next, and each thread's messages keep their order.
TEST_F(Lorq, ConcurrentSendsEachArriveOnce) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto local = terminal->subscribe(&Stub::SubscribeToImcLocalMethodsEvents);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamImcLocalData() != nullptr; }));
  auto stream = onlySession()->StreamImcLocalData();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        dkkt_tspiot::ImcData message;
        message.set_json_data(fmt::format("{} {}", t, i));
        auto sent = stream->Send(message);
        EXPECT_TRUE(sent) << sent.error().text();
      }
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(eventually([&] { return local->count() == kThreads * kEach; })) << local->count();
  std::vector<int> next(kThreads, 0);
  for (const auto& m : local->messages()) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m.json_data().c_str(), "%d %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// The point-of-sale client registers again with the same register: the terminal's next call
// moves it, with its streams and permission, and events of the new session reach it.
TEST_F(Lorq, ReconnectedRegisterKeepsTheTerminal) {
  auto first = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto opened = terminal->subscribe(&Stub::SubscribeToShiftOpeningEvents);
  auto closed = terminal->subscribe(&Stub::SubscribeToShiftClosingEvents);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamCloseShift() != nullptr; }));
  ASSERT_TRUE(terminal->permit(false, "проверка").ok());
  first->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));

  auto second = openedClient(serialSettings());
  auto session = onlySession();
  EXPECT_EQ(session->StreamOpenShift(), nullptr);
  ::testing::internal::CaptureStderr();
  dkkt_tspiot::EcrInfo info;
  ASSERT_TRUE(terminal->call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info).ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" восстановил подключение к ЗН 0123456789\n"),
            std::string::npos);
  EXPECT_EQ(info.ecr_serial(), kSerial);
  EXPECT_NE(session->StreamOpenShift(), nullptr);
  EXPECT_EQ(session->StreamError(), nullptr) << "absent streams are copied too";
  EXPECT_FALSE(session->IsImcPermit());
  EXPECT_EQ(session->ImcPermissionReason(), "проверка");
  EXPECT_EQ(lorq_->Clients().GetClientAddress(session).has_value(), true);

  ASSERT_EQ(second->method(&VexoStub::OpenShift), 0);
  ASSERT_TRUE(eventually([&] { return opened->count() == 1; }));
  ASSERT_TRUE(second->setNumber(65546, 0).ok());
  ASSERT_EQ(second->method(&VexoStub::Report), 0);
  ASSERT_TRUE(eventually([&] { return closed->count() == 1; }));

  // Without a live session of the register the terminal is not found.
  second->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  EXPECT_EQ(terminal->call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info).error_message(),
            "Client is not found");
}

// Two calls of a terminal found the old session after its register reconnected. The one that
// moved the terminal first (a subscription, which then stored its handle in the new session) is
// not undone when the other's migration runs late.
TEST_F(Lorq, LateMigrationKeepsTheFreshHandle) {
  auto first = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto old = onlySession();
  const auto address = lorq_->Clients().GetClientAddress(old);
  ASSERT_TRUE(address.has_value());
  first->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  auto second = openedClient(serialSettings());
  auto session = onlySession();

  auto opened = terminal->subscribe(&Stub::SubscribeToShiftOpeningEvents);
  ASSERT_TRUE(eventually([&] { return session->StreamOpenShift() != nullptr; }));
  const auto fresh = session->StreamOpenShift();
  auto late = lorq_->reconnectMigration(*address, old);
  ASSERT_TRUE(late.status.ok()) << late.status.error_message();
  EXPECT_EQ(late.client, session);
  EXPECT_EQ(session->StreamOpenShift(), fresh) << "the old session's handles were copied over the fresh one";
  ASSERT_EQ(second->method(&VexoStub::OpenShift), 0);
  EXPECT_TRUE(eventually([&] { return opened->count() == 1; }));
}

TEST(TerminalConnections, EstablishedOnThePortByRemoteAddress) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1FCA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0\n"
      "   1: 0100007F:1FCA 0100007F:A3F2 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 0\n"
      "   2: 0100007F:A3F2 0100007F:1FCA 01 00000000:00000000 00:00000000 00000000     0        0 1003 1 0\n"
      "   3: 0A00A8C0:1FCA 0500A8C0:C001 01 00000000:00000000 00:00000000 00000000     0        0 1004 1 0\n"
      "   4: 0100007F:1FCA 0100007F:A3F3 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n";
  const Connections expected = {{"127.0.0.1:41970", 1002}, {"192.168.0.5:49153", 1004}};
  EXPECT_EQ(ParseTcpTable(table, 0x1FCA), expected) << "listening, the client's own end and TIME_WAIT left out";
  const std::string table6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:1FCA 0000000000000000FFFF00000100007F:A3F2 01 00000000:00000000 "
      "00:00000000 00000000     0        0 2001 1 0\n"
      "   1: 00000000000000000000000001000000:1FCA 00000000000000000000000001000000:9EAE 01 00000000:00000000 "
      "00:00000000 00000000     0        0 2002 1 0\n";
  const Connections expected6 = {{"127.0.0.1:41970", 2001}, {"[::1]:40622", 2002}};
  EXPECT_EQ(ParseTcpTable(table6, 0x1FCA), expected6);
}

// Terminals that bind and go away leave no binding behind: the next Connect forgets those of
// closed connections, so the map holds one entry per open terminal connection.
TEST_F(Lorq, BindingsOfClosedConnectionsAreForgotten) {
  auto pos = openedClient(serialSettings());
  for (int i = 0; i < 3; ++i) boundTerminal();  // each closes its connection as it goes
  auto last = boundTerminal();
  EXPECT_TRUE(eventually([&] { return last->connect(kSerial).ok() && lorq_->Clients().Size() == 1; }))
      << lorq_->Clients().Size() << " bindings";
  dkkt_tspiot::EcrInfo info;
  EXPECT_TRUE(last->call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info).ok());
}

// A new connection from the address (host and port) of a closed one is a new, unbound caller.
TEST_F(Lorq, NewConnectionFromAReusedAddressIsUnbound) {
  auto pos = openedClient(serialSettings());
  const int from = testing_support::FreePort();
  const auto address = "127.0.0.1:" + std::to_string(from);
  {
    testing::TcpRelay relay(lorqPort_, from);
    Terminal terminal(relay.port());
    ASSERT_TRUE(terminal.connect(kSerial).ok());
    ASSERT_NE(lorq_->Clients().GetClientVexoByAddress(address), nullptr);
  }
  testing::TcpRelay relay(lorqPort_, from);
  Terminal terminal(relay.port());
  dkkt_tspiot::EcrInfo info;
  auto st = terminal.call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << "inherited the closed connection's binding";
  EXPECT_EQ(lorq_->Clients().GetClientVexoByAddress(address), nullptr);
}

// An encryption request is the terminal's first call after the register reconnected: it
// migrates and runs on the new session's driver, under that session's lock.
TEST_F(Lorq, EncryptionMigratesToTheNewSession) {
  auto first = openedClient(serialSettings());
  auto terminal = boundTerminal();
  first->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  auto second = openedClient(serialSettings());
  dkkt_tspiot::EncryptedData request, response;
  request.set_data("AAEC");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(terminal->call(&Stub::EncryptData, request, &response).ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" восстановил подключение к ЗН 0123456789\n"),
            std::string::npos);
  EXPECT_FALSE(response.has_error()) << response.error().message();
  EXPECT_NE(response.data(), "");
  EXPECT_TRUE(lorq_->Clients().GetClientAddress(onlySession()).has_value()) << "the binding moved";
}

// Encryption then decryption gives the original bytes back, with the nonce and protocol type.
TEST_F(Lorq, EncryptThenDecrypt) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  const std::vector<uint8_t> plain = {0, 1, 2, 0xff, 'x'};
  dkkt_tspiot::EncryptedData request, encrypted, decrypted;
  request.set_data(vexo_manager::Base64Encode(plain));
  request.set_protocol_type(dkkt_tspiot::TRUSTED);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(terminal->call(&Stub::EncryptData, request, &encrypted).ok());
  const auto printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(encrypted.has_error()) << encrypted.error().message();
  EXPECT_EQ(encrypted.protocol_type(), dkkt_tspiot::TRUSTED);
  ASSERT_TRUE(encrypted.has_extra_data()) << "the nonce";
  EXPECT_NE(encrypted.data(), request.data());
  EXPECT_EQ(printed, "    encrypt lock\nDataIn : " + request.data() + "\nDataOut: " + encrypted.data() +
                         "\n    encrypt unlock\n");

  encrypted.set_protocol_type(dkkt_tspiot::TRUSTED);
  ASSERT_TRUE(terminal->call(&Stub::DecryptData, encrypted, &decrypted).ok());
  ASSERT_FALSE(decrypted.has_error()) << decrypted.error().message();
  EXPECT_EQ(vexo_manager::Base64Decode(decrypted.data()), plain);
  EXPECT_EQ(decrypted.protocol_type(), dkkt_tspiot::TRUSTED);

  // Another protocol type draws another keystream: the bytes do not come back.
  encrypted.set_protocol_type(dkkt_tspiot::CONTROLLED);
  ASSERT_TRUE(terminal->call(&Stub::DecryptData, encrypted, &decrypted).ok());
  EXPECT_NE(vexo_manager::Base64Decode(decrypted.data()), plain);
}

TEST_F(Lorq, EncryptionRequestsRefused) {
  Terminal unbound(lorqPort_);
  dkkt_tspiot::EncryptedData request, response;
  request.set_data("AAEC");
  EXPECT_EQ(unbound.call(&Stub::EncryptData, request, &response).error_message(), "Client is not found");

  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  struct Case {
    std::function<void(dkkt_tspiot::EncryptedData&)> fill;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, "Field Data is expected"},
      {[](auto& r) { r.mutable_error()->set_code(1); }, "Field Data is expected"},
      {[](auto& r) { r.set_data("не base64"); }, "Base64 error in field Data"},
      {[](auto& r) { r.set_data("AAEC"), r.set_extra_data("%%%"); }, "Base64 error in field ExtraData"},
  };
  for (const auto& c : cases) {
    dkkt_tspiot::EncryptedData bad;
    c.fill(bad);
    auto st = terminal->call(&Stub::EncryptData, bad, &response);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
  // Far too large for one message: refused by the runtime, the service goes on.
  dkkt_tspiot::EncryptedData huge;
  huge.set_data(vexo_manager::Base64Encode(std::vector<uint8_t>(3 << 20, 7)));
  EXPECT_EQ(terminal->call(&Stub::EncryptData, huge, &response).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // The driver cannot form the request: its code in `error`, status OK.
  vexo::StringIn settings;
  settings.set_string_value(
      R"({"Emulator":{"SerialNumber":"0123456789","Fail":{"libvexo_form_lorq_request":{"code":119,"description":"ФН"}}}})");
  vexo::Result r;
  ASSERT_TRUE(pos->call(&VexoStub::SetSettings, settings, &r).ok());
  ASSERT_EQ(pos->method(&VexoStub::Open), 0);
  ASSERT_TRUE(terminal->call(&Stub::EncryptData, request, &response).ok());
  EXPECT_EQ(response.error().code(), 119u);
  EXPECT_EQ(response.error().message(), "ФН");
  EXPECT_FALSE(response.has_extra_data());

  // Muted by the point-of-sale client: 410 for every request, status OK.
  vexo::VexoServiceSettings mute;
  mute.set_mute_esm(true);
  ASSERT_TRUE(pos->call(&VexoStub::SetVexoServiceSettings, mute, &r).ok());
  ASSERT_TRUE(terminal->call(&Stub::DecryptData, dkkt_tspiot::EncryptedData(), &response).ok());
  EXPECT_EQ(response.error().code(), 410u);
  EXPECT_EQ(response.error().message(), "Неверное состояние проверки КМ, работа с ФН заблокирована");
  EXPECT_EQ(response.error().module(), "");

  // A register that is not connected.
  ASSERT_EQ(pos->method(&VexoStub::Close), 0);
  EXPECT_EQ(terminal->call(&Stub::EncryptData, request, &response).error_message(), "Client is not found");
}

// Calls that wait for the session's lock while the point-of-sale client's driver call runs, and
// whose terminal gives up meanwhile: once they have the lock they end without driver work.
TEST_F(Lorq, CallsWhoseTerminalHasGoneDoNoDriverWork) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto session = onlySession();
  const auto address = lorq_->Clients().GetClientAddress(session);
  ASSERT_TRUE(address.has_value());
  vexo::StringIn settings;
  settings.set_string_value(R"({"Emulator":{"SerialNumber":"0123456789","Delay":{"libvexo_beep":1500}}})");
  vexo::Result r;
  ASSERT_TRUE(pos->call(&VexoStub::SetSettings, settings, &r).ok());
  std::thread beep([&] { EXPECT_EQ(pos->method(&VexoStub::Beep), 0); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));

  ::testing::internal::CaptureStdout();
  std::vector<std::thread> calls;
  // Each call gives up after 300 ms, while the driver call still holds the session.
  auto late = [&](auto rpc, auto request, auto response) {
    calls.emplace_back([&terminal, rpc, request, response]() mutable {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 300ms);
      EXPECT_EQ(((*terminal->stub).*rpc)(&context, request, &response).error_code(),
                grpc::StatusCode::DEADLINE_EXCEEDED);
    });
  };
  dkkt_tspiot::EncryptedData data;
  data.set_data("AAEC");
  late(&Stub::EncryptData, data, dkkt_tspiot::EncryptedData());
  dkkt_tspiot::ImcPermission permission;
  permission.set_success(true);
  late(&Stub::SetImcPermission, permission, google::protobuf::Empty());
  for (auto& c : calls) c.join();
  beep.join();
  // Each handler ends with its caller's error once it has the lock.
  const auto failed = "Запрос клиент " + *address + " обработан с ошибкой: rpc error: code = ";
  const bool ended = eventually([&] {
    auto log = lbsMessages();
    return std::ranges::count_if(log, [&](const std::string& m) { return m.starts_with(failed); }) == 2;
  }, 5s);
  const auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended) << "a handler went on for a caller that had gone";
  EXPECT_EQ(printed.find("DataIn"), std::string::npos) << printed;
  EXPECT_FALSE(session->IsImcPermit());
}

// A register's driver call runs for seconds. The other terminals' calls answer meanwhile, for
// the busy register too, from what the service already knows of it; a busy register last seen
// closed stays out of the list.
TEST_F(Lorq, BusyRegisterHoldsUpNoTerminal) {
  constexpr auto kPrompt = 1s;  // the driver calls below take 3 s
  const std::string busySerial = "1111111111", idleSerial = "2222222222";
  const auto slowBeep = [](const std::string& serial) {
    return R"({"Emulator":{"SerialNumber":")" + serial + R"(","Delay":{"libvexo_beep":3000}}})";
  };
  auto busyPos = openedClient(slowBeep(busySerial));
  auto idlePos = openedClient(serialSettings(idleSerial));
  auto closedPos = openedClient(slowBeep("3333333333"));

  Terminal lister(lorqPort_), toBusy(lorqPort_), toIdle(lorqPort_);
  dkkt_tspiot::EcrList list;
  for (auto* terminal : {&lister, &toBusy, &toIdle})  // connected, and the registers identified
    ASSERT_TRUE(terminal->call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &list).ok());
  ASSERT_EQ(list.list_size(), 3);
  ASSERT_EQ(closedPos->method(&VexoStub::Close), 0);

  const auto sessions = manager_->Clients();  // busy, idle, closed
  std::thread beeps[] = {std::thread([&] { (void)busyPos->method(&VexoStub::Beep); }),
                         std::thread([&] { (void)closedPos->method(&VexoStub::Beep); })};
  ASSERT_TRUE(eventually([&] { return busy(sessions[0]) && busy(sessions[2]); }));

  auto st = lister.call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &list, kPrompt);
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::set<std::string> listed;
  for (const auto& ecr : list.list()) listed.insert(ecr.ecr_serial());
  EXPECT_EQ(listed, (std::set<std::string>{busySerial, idleSerial}));
  for (auto [terminal, serial] : {std::pair{&toBusy, busySerial}, std::pair{&toIdle, idleSerial}}) {
    st = terminal->connect(serial, kPrompt);
    EXPECT_TRUE(st.ok()) << serial << ": " << st.error_message();
    dkkt_tspiot::EcrInfo info;
    st = terminal->call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info, kPrompt);
    EXPECT_TRUE(st.ok()) << serial << ": " << st.error_message();
    EXPECT_EQ(info.ecr_serial(), serial);
    EXPECT_FALSE(info.has_error()) << info.error().message();
    EXPECT_NE(info.fn_serial(), "");
  }
  EXPECT_TRUE(busy(sessions[0])) << "the answers came after the driver call";
  for (auto& beep : beeps) beep.join();
}

// A driver whose own connection test hangs (its port blocked, say) while no call holds its
// session: the terminals' list and identification wait for it a moment only, answer with what the
// session last knew, and the next list does not ask that driver again until it has answered.
class HungConnectionTest : public testing::LorqFixture {
 protected:
  std::string driverHost() const override { return testing_support::BuildDir() + "/ovra-driver-host"; }
};

TEST_F(HungConnectionTest, AnswersFromWhatTheSessionKnew) {
  auto hung = openedClient(R"({"Emulator":{"SerialNumber":"1111111111"}})");
  auto idle = openedClient(serialSettings("2222222222"));
  Terminal terminal(lorqPort_), lister(lorqPort_);
  dkkt_tspiot::EcrList list;
  ASSERT_TRUE(lister.call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &list).ok());
  ASSERT_EQ(list.list_size(), 2);
  ASSERT_TRUE(terminal.connect("1111111111").ok());
  vexo::StringIn settings;
  settings.set_string_value(R"({"Emulator":{"SerialNumber":"1111111111","Delay":{"libvexo_is_opened":3000}}})");
  vexo::Result set;
  ASSERT_TRUE(hung->call(&VexoStub::SetSettings, settings, &set).ok());
  ASSERT_EQ(set.result(), 0);

  for (int round = 0; round < 2; ++round) {  // the second finds the first test still inside
    auto st = lister.call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &list, 2s);
    ASSERT_TRUE(st.ok()) << round << ": " << st.error_message();
    EXPECT_EQ(list.list_size(), 2) << round;
    dkkt_tspiot::EcrInfo info;
    st = terminal.call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info, 2s);
    ASSERT_TRUE(st.ok()) << round << ": " << st.error_message();
    EXPECT_EQ(info.ecr_serial(), "1111111111") << round;
    EXPECT_FALSE(info.has_error()) << info.error().message();
  }
  EXPECT_EQ(idle->method(&VexoStub::Beep), 0);
}

// The register's client registered again, and its new session is in a driver call of seconds
// when the terminal's next call moves the terminal over: the call answers meanwhile, and the
// terminal's permission reaches the new driver with the client's next call.
TEST_F(Lorq, MigrationToABusySessionDoesNotWait) {
  auto first = openedClient(serialSettings());
  auto terminal = boundTerminal();
  ASSERT_TRUE(terminal->permit(true, "проверено").ok());
  first->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  auto second = openedClient(R"({"Emulator":{"SerialNumber":"0123456789","Delay":{"libvexo_beep":3000}}})");
  auto session = onlySession();
  std::thread beep([&] { EXPECT_EQ(second->method(&VexoStub::Beep), 0); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));

  dkkt_tspiot::EcrInfo info;
  auto st = terminal->call(&Stub::GetEcrInfo, google::protobuf::Empty(), &info, 1s);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(info.ecr_serial(), kSerial);
  EXPECT_TRUE(session->IsImcPermit());
  EXPECT_TRUE(busy(session)) << "the answer came after the driver call";
  beep.join();

  const auto passed = [&] {
    return std::ranges::count(lbsMessages(), std::string("ТС ПИоТ установил флаг imcPermission: true (проверено)"));
  };
  EXPECT_EQ(passed(), 1) << "only the terminal's own decision, to the first driver";
  EXPECT_EQ(second->method(&VexoStub::OpenDrawer), 0);
  EXPECT_TRUE(eventually([&] { return passed() == 2; }));
}

// A terminal cancels its subscriptions while the point-of-sale client raises events: every
// call finishes with its result code.
TEST_F(Lorq, CancelDuringSends) {
  auto pos = openedClient(serialSettings());
  for (int round = 0; round < 3; ++round) {
    auto terminal = boundTerminal();
    auto all = terminal->subscribeAll();
    ASSERT_TRUE(eventually([&] { return onlySession()->StreamCashierRegistration() != nullptr; }));
    std::atomic<bool> stop{false};
    std::thread events([&] {
      while (!stop) {
        ASSERT_TRUE(pos->setString(65570, "Кассир").ok());  // the driver consumes its inputs
        EXPECT_EQ(pos->method(&VexoStub::OperatorLogin), 0);
      }
    });
    ASSERT_TRUE(eventually([&] { return all.cashiers->count() > 0; }));
    all = {};  // cancels all nine while events flow
    stop = true;
    events.join();
  }
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
}

// The call of a subscription driven by hand: a context that is cancelled through the
// subscription, and a writer whose Write waits until the test lets it go.
struct HandCall {
  std::atomic<bool> cancelled{false};
  bool IsCancelled() const { return cancelled; }
  std::chrono::system_clock::time_point deadline() const { return std::chrono::system_clock::time_point::max(); }

  std::promise<void> entered;
  std::promise<void> release;
  std::string atEntry, atExit;  // the message being written, as Write began and as it ended
  bool Write(const dkkt_tspiot::ImcData& message) {
    atEntry = message.json_data();
    entered.set_value();
    release.get_future().wait();
    atExit = message.json_data();
    return true;
  }
};

// A send times out while the handler writes its message, and a second sender comes for the
// stream just as the first lets go of it: the second must find the subscription ended, never take
// the stream while the first message is still being written.
TEST(Subscription, SenderComingAsATimedOutSendLetsGoFindsItEnded) {
  HandCall call;
  auto subscription = std::make_shared<Subscription<dkkt_tspiot::ImcData>>(
      100ms, [&] { call.cancelled = true; }, nullptr);
  dkkt_tspiot::ImcData first, next;
  first.set_json_data("first");
  next.set_json_data("second");
  std::promise<vexo10::Status> secondSent;
  auto second = secondSent.get_future();
  std::thread secondSender;
  std::atomic<int> giveUps{0};
  subscription->AfterGiveUp([&] {
    // The first send has let go of the stream: the second sender comes now, and has every
    // chance to take the stream before the first goes on.
    if (giveUps++ > 0) return;
    secondSender = std::thread([&] { secondSent.set_value(subscription->Send(next)); });
    second.wait_for(5s);
  });
  grpc::Status served;
  std::thread handler([&] { served = subscription->Serve(call, call); });

  std::thread firstSender([&] { EXPECT_FALSE(subscription->Send(first)) << "the write never finished"; });
  call.entered.get_future().wait();
  firstSender.join();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  const auto secondOutcome = second.get();
  ASSERT_FALSE(secondOutcome);
  EXPECT_EQ(secondOutcome.error().text(), "rpc error: code = Canceled desc = subscription has ended");
  EXPECT_EQ(giveUps, 1) << "only the first send timed out";
  call.release.set_value();
  handler.join();
  secondSender.join();
  EXPECT_EQ(call.atEntry, "first");
  EXPECT_EQ(call.atExit, "first") << "the message was overwritten while being written";
  EXPECT_TRUE(call.cancelled);
  EXPECT_EQ(served.error_code(), grpc::StatusCode::CANCELLED);
}

class StalledTerminal : public testing::LorqFixture {
 protected:
  StalledTerminal() : LorqFixture(300ms) {}
};

// A terminal that subscribes and never reads: once the transport stops taking its messages, a
// send gives up after the timeout and ends the subscription, so the point-of-sale client's
// calls, which relay under its session lock, keep finishing.
TEST_F(StalledTerminal, SendsGiveUpAndTheSubscriptionEnds) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto local = terminal->subscribe(&Stub::SubscribeToImcLocalMethodsEvents, /*read=*/false);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamImcLocalData() != nullptr; }));
  auto stream = onlySession()->StreamImcLocalData();
  dkkt_tspiot::ImcData big;
  big.set_json_data(std::string(1 << 20, 'x'));
  vexo10::Status sent;
  int delivered = 0;
  while ((sent = stream->Send(big)) && delivered < 256) ++delivered;
  ASSERT_FALSE(sent) << "the transport took " << delivered << " MiB unread";
  // Ended: later sends fail at once, and the relay's call answers with its result code.
  EXPECT_FALSE(stream->Send(big));
  ASSERT_TRUE(pos->setString(65572, "0104600439931256215Kyt4HIcLCw(Q").ok());
  EXPECT_EQ(pos->method(&VexoStub::BeginMarkingCodeValidation), 0);
  local->startReading();
  ASSERT_TRUE(eventually([&] { return local->status().has_value(); }));
  EXPECT_EQ(local->status()->error_code(), grpc::StatusCode::CANCELLED);
}

// Stopping the server with subscriptions open and sends under way ends everything cleanly.
TEST_F(Lorq, StopWithOpenSubscriptions) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto all = terminal->subscribeAll();
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamIsmNotice() != nullptr; }));
  lorq_->Stop();
  ASSERT_TRUE(eventually([&] { return all.ismNotices->status().has_value(); }));
  EXPECT_EQ(pos->method(&VexoStub::OpenShift), 0) << "the stream has ended; the shift is open all the same";
  EXPECT_FALSE(onlySession()->StreamOpenShift()->Send(google::protobuf::Empty()));
}

class SilentNetwork : public testing::LorqFixture {
 protected:
  SilentNetwork() : LorqFixture(5000ms, {.keepaliveTime = 200ms, .keepaliveTimeout = 200ms}) {}
};

// The network to a subscribed terminal goes silent, both sockets open: the service's pings go
// unanswered, it closes the connection and the subscriptions end with their lines.
TEST_F(SilentNetwork, UnansweredPingsEndTheSubscriptions) {
  auto pos = openedClient(serialSettings());
  testing::TcpRelay relay(lorqPort_);
  Terminal terminal(relay.port());
  ASSERT_TRUE(terminal.connect(kSerial).ok());
  auto closed = terminal.subscribe(&Stub::SubscribeToShiftClosingEvents);
  auto notices = terminal.subscribe(&Stub::SubscribeToIsmNoticeEvents);
  ASSERT_TRUE(eventually([&] { return onlySession()->StreamIsmNotice() && onlySession()->StreamCloseShift(); }));
  relay.Stall();
  auto ended = [&](const std::string& rpc) {
    auto log = lbsMessages();
    return std::ranges::any_of(log, [&](const std::string& m) {
      return m.starts_with("Подписка " + rpc + " завершена, клиент ");
    });
  };
  EXPECT_TRUE(eventually([&] { return ended("SubscribeToShiftClosingEvents") && ended("SubscribeToIsmNoticeEvents"); },
                         5s));
  EXPECT_FALSE(onlySession()->StreamCloseShift()->Send(google::protobuf::Empty())) << "the subscription is over";
}

class CappedThreads : public testing::LorqFixture {
 protected:
  CappedThreads() : LorqFixture(5000ms, {.maxThreads = 4}) {}
};

// Subscriptions over the cap on threads are refused at once; those admitted go on receiving
// events, the register access service goes on, and a thread let go serves a new subscription.
TEST_F(CappedThreads, SubscriptionsOverTheCapAreRefused) {
  auto pos = openedClient(serialSettings());
  auto terminal = boundTerminal();
  auto session = onlySession();
  using Closed = testing::Subscribed<google::protobuf::Empty>;
  std::vector<std::unique_ptr<Closed>> admitted;
  std::unique_ptr<Closed> refused;
  for (int i = 0; i < 8 && !refused; ++i) {
    const auto before = session->StreamCloseShift();
    auto next = terminal->subscribe(&Stub::SubscribeToShiftClosingEvents);
    ASSERT_TRUE(eventually([&] { return session->StreamCloseShift() != before || next->status().has_value(); }));
    if (next->status().has_value()) refused = std::move(next);
    else admitted.push_back(std::move(next));
  }
  ASSERT_NE(refused, nullptr) << admitted.size() << " subscriptions admitted";
  EXPECT_EQ(refused->status()->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused->status()->error_message();
  ASSERT_FALSE(admitted.empty());

  ASSERT_EQ(pos->method(&VexoStub::OpenShift), 0);
  ASSERT_TRUE(pos->setNumber(65546, 0).ok());
  ASSERT_EQ(pos->method(&VexoStub::Report), 0);
  EXPECT_TRUE(eventually([&] { return admitted.back()->count() == 1; })) << "the latest admitted one has the event";

  admitted.front()->cancel();
  ASSERT_TRUE(eventually([&] { return admitted.front()->status().has_value(); }));
  EXPECT_TRUE(eventually([&] {
    const auto before = session->StreamCloseShift();
    auto again = terminal->subscribe(&Stub::SubscribeToShiftClosingEvents);
    const bool settled = eventually([&] { return session->StreamCloseShift() != before || again->status().has_value(); });
    return settled && !again->status().has_value();
  })) << "a thread let go serves again";
}

}  // namespace
}  // namespace lorq_bridge_server
