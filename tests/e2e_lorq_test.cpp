// The service binary with a point-of-sale client on the register access port and a terminal on
// the TS PIoT port, both real gRPC clients on connections of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>

#include "internal/lorq_bridge_server/pos_tasks.h"
#include "internal/lorq_bridge_server/terminal_client.h"
#include "internal/vexo_manager/base64.h"
#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorq_bridge_server::testing::runTask;
using lorq_bridge_server::testing::Terminal;
using testing_support::BuildDir;
using testing_support::ChildProcess;
using vexo_bridge_server::testing::PosClient;
using Stub = dkkt_tspiot::TSPIOTService::Stub;
using VexoStub = vexo::VexoService::Stub;
using google::protobuf::Empty;

constexpr const char* kSerial = "0123456789";
const std::string kImc = "0104600439931256215Kyt4HIcLCw(Q";

using testing_support::eventually;

// A cashier login; the driver consumes its inputs, so the name is set every time.
int login(PosClient& pos, const std::string& name = "Кассир") {
  if (!pos.setString(65570, name).ok()) return -1;
  return pos.method(&VexoStub::OperatorLogin);
}

std::vector<nlohmann::json> logLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

class LorqBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovra-e2e-lorq-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    vexoPort_ = testing_support::FreePort();
    lorqPort_ = testing_support::FreePort();
  }
  void TearDown() override {
    if (service_) {
      service_->signal(SIGTERM);
      EXPECT_EQ(service_->wait(30s), 0);
    }
    fs::remove_all(dir_);
  }

  void start(std::map<std::string, std::string> settings = {}) {
    service_ = testing_support::StartOnFreePorts(
        {&vexoPort_, &lorqPort_},
        [&] {
          auto env = settings;
          env.insert({{"OVRA_LOG_DIR", dir_},
                      {"OVRA_STATE_DIR", dir_ + "/state"},
                      {"OVRA_VEXO_PORT", std::to_string(vexoPort_)},
                      {"OVRA_LORQ_PORT", std::to_string(lorqPort_)},
                      {"OVRA_BRIDGE_PORT", "0"}});
          return std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/ovra-grpc-service"}, env);
        },
        [&](ChildProcess& service) { return testing_support::ServesOn(service, {vexoPort_, lorqPort_}); });
    ASSERT_TRUE(testing_support::ServesOn(*service_, {vexoPort_, lorqPort_}, 0ms)) << service_->err();
    // A port takes connections once bound: wait until the terminals' service answers on it.
    Terminal probe(lorqPort_);
    dkkt_tspiot::EcrList list;
    ASSERT_TRUE(eventually([&] { return probe.call(&Stub::GetConnectedEcrList, Empty(), &list).ok(); }));
  }

  // A point-of-sale client with the emulated register kSerial opened.
  std::unique_ptr<PosClient> openedPos(const std::string& serial = kSerial) {
    auto pos = std::make_unique<PosClient>(vexoPort_);
    EXPECT_TRUE(eventually([&] { return pos->Register() == 0; }));
    EXPECT_EQ(pos->create(), 0);
    vexo::StringIn settings;
    settings.set_string_value(R"({"Emulator":{"SerialNumber":")" + serial + R"("}})");
    vexo::Result r;
    EXPECT_TRUE(pos->call(&VexoStub::SetSettings, settings, &r).ok());
    EXPECT_EQ(pos->method(&VexoStub::Open), 0);
    return pos;
  }

  std::vector<std::string> lorqMessages() const {
    std::vector<std::string> out;
    for (const auto& l : logLines(dir_ + "qgs_lorq.log")) out.push_back(l.value("msg", ""));
    return out;
  }
  bool logged(const std::string& message) const {
    auto log = lorqMessages();
    return std::find(log.begin(), log.end(), message) != log.end();
  }

  std::string dir_;
  int vexoPort_ = 0, lorqPort_ = 0;
  std::unique_ptr<ChildProcess> service_;
};

// A terminal lists, binds, reads the identification, subscribes to all nine streams and sees
// every event of a working day with its content; permission withheld and then granted.
TEST_F(LorqBinary, TerminalFollowsAWorkingDay) {
  start();
  auto pos = openedPos();
  Terminal terminal(lorqPort_);
  dkkt_tspiot::EcrList list;
  ASSERT_TRUE(terminal.call(&Stub::GetConnectedEcrList, Empty(), &list).ok());
  ASSERT_EQ(list.list_size(), 1);
  EXPECT_EQ(list.list(0).ecr_serial(), kSerial);
  ASSERT_TRUE(terminal.connect(kSerial).ok());
  EXPECT_TRUE(service_->waitForOutput(" (ЗН 0123456789)\n", 10s));
  dkkt_tspiot::EcrInfo info;
  ASSERT_TRUE(terminal.call(&Stub::GetEcrInfo, Empty(), &info).ok());
  EXPECT_EQ(info.ecr_serial(), kSerial);
  EXPECT_EQ(info.shift_state(), dkkt_tspiot::CLOSED);

  // Permission withheld: the subscription asks at once, a marked sale gets 406 and asks again.
  auto all = terminal.subscribeAll();
  ASSERT_TRUE(eventually([&] { return all.permissionRequests->count() == 1; }));
  ASSERT_TRUE(terminal.permit(false, "нет связи с ОИСМ").ok());
  // Each event below is raised until its stream shows it, which also proves the subscription
  // is in place before the day starts.
  ASSERT_TRUE(eventually([&] { return login(*pos, "Петрова А.А.") == 0 && all.cashiers->count() > 0; }));
  ASSERT_EQ(runTask(*pos, R"({"type":"openShift"})"), 0);
  ASSERT_TRUE(eventually([&] { return all.shiftOpened->count() == 1 && all.permissionRequests->count() == 2; }));
  const std::string sale = R"({"type":"sell","items":[{"type":"position","name":"Молоко","price":80.5,)"
                           R"("imcParams":{"imc":")" + kImc + R"("}}],"payments":[{"type":"cash","sum":100}]})";
  EXPECT_EQ(runTask(*pos, sale), 406);
  ASSERT_TRUE(eventually([&] { return all.permissionRequests->count() == 3; }));
  ASSERT_TRUE(eventually([&] { return all.errors->count() == 1; }));
  EXPECT_EQ(all.errors->messages()[0].code(), 406u);

  // Granted: the marking-code check (local, then online) and the sale go through.
  ASSERT_TRUE(terminal.permit(true, "").ok());
  ASSERT_TRUE(pos->setString(65572, kImc).ok());
  ASSERT_EQ(pos->method(&VexoStub::BeginMarkingCodeValidation), 0);
  ASSERT_EQ(pos->method(&VexoStub::GetMarkingCodeValidationStatus), 0);
  ASSERT_EQ(pos->method(&VexoStub::AcceptMarkingCode), 0);
  ASSERT_EQ(runTask(*pos, sale), 0);
  ASSERT_TRUE(pos->setNumber(65546, 0).ok());
  ASSERT_EQ(pos->method(&VexoStub::Report), 0);

  ASSERT_TRUE(eventually([&] {
    return all.imcLocal->count() == 1 && all.imcOnline->count() == 1 && all.shiftClosed->count() == 1 &&
           all.receipts->count() == 1;
  }));
  // Every cashier the relay logged has arrived (the logins above may have raced the subscription).
  ASSERT_TRUE(eventually([&] {
    auto log = lorqMessages();
    return all.cashiers->count() ==
           static_cast<size_t>(std::count(log.begin(), log.end(), "SendCashierRegistration: operator_name: \"Петрова А.А.\""));
  }));
  EXPECT_EQ(all.cashiers->messages().back().operator_name(), "Петрова А.А.");
  EXPECT_EQ(nlohmann::json::parse(all.imcLocal->messages()[0].json_data())["imc"], kImc);
  auto online = nlohmann::json::parse(all.imcOnline->messages()[0].json_data());
  EXPECT_EQ(online["imc"], kImc);
  EXPECT_EQ(online["checkResult"], true);
  // The refused sale closed no receipt, so only the sold one is reported.
  const auto receipt = all.receipts->messages().back();
  ASSERT_EQ(receipt.imc_size(), 1);
  EXPECT_EQ(receipt.imc(0).cis(), kImc);
  EXPECT_EQ(all.ismNotices->count(), 0u);
  EXPECT_EQ(all.permissionRequests->count(), 3u);

  // Encrypt, then decrypt: the original bytes come back, with the nonce and protocol type.
  const std::vector<uint8_t> plain = {0, 1, 2, 3, 250};
  dkkt_tspiot::EncryptedData request, encrypted, decrypted;
  request.set_data(vexo_manager::Base64Encode(plain));
  request.set_protocol_type(dkkt_tspiot::TRUSTED);
  ASSERT_TRUE(terminal.call(&Stub::EncryptData, request, &encrypted).ok());
  ASSERT_FALSE(encrypted.has_error()) << encrypted.error().message();
  ASSERT_TRUE(encrypted.has_extra_data());
  EXPECT_EQ(encrypted.protocol_type(), dkkt_tspiot::TRUSTED);
  ASSERT_TRUE(terminal.call(&Stub::DecryptData, encrypted, &decrypted).ok());
  EXPECT_EQ(vexo_manager::Base64Decode(decrypted.data()), plain);
  EXPECT_EQ(decrypted.protocol_type(), dkkt_tspiot::TRUSTED);
  EXPECT_TRUE(service_->waitForOutput("    decrypt unlock\n", 10s));

  // The TS PIoT log: the call records with the terminal's address, and the relay's lines. The
  // service writes its logs in batches: wait for the last of them.
  ASSERT_TRUE(eventually([&] { return logged("SendCloseShiftData"); }));
  auto lines = logLines(dir_ + "qgs_lorq.log");
  auto connect = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& l) {
    return l.value("msg", "").starts_with("[/dkkt_tspiot.TSPIOTService/Connect] ");
  });
  ASSERT_NE(connect, lines.end());
  const auto address = (*connect)["address"].get<std::string>();
  EXPECT_EQ((*connect)["msg"], "[/dkkt_tspiot.TSPIOTService/Connect] " + address);
  EXPECT_TRUE(logged("< ecr_serial: \"0123456789\""));
  EXPECT_TRUE(logged("Подключился новый клиент: " + address + " (ЗН 0123456789)\n"));
  EXPECT_TRUE(logged("[/dkkt_tspiot.TSPIOTService/SubscribeToReceiptData] " + address));
  EXPECT_TRUE(logged("SendCashierRegistration: operator_name: \"Петрова А.А.\""));
  EXPECT_TRUE(logged("SendOpenShiftData"));
  EXPECT_TRUE(logged("SendCloseShiftData"));
  EXPECT_TRUE(logged("ТС ПИоТ установил флаг imcPermission: true ()"));

  // Cancelled subscriptions end with their lines.
  all.receipts->cancel();
  ASSERT_TRUE(eventually([&] {
    return logged("Подписка SubscribeToReceiptData завершена, клиент " + address + " отключился");
  }));
}

// The point-of-sale client ends its stream and registers again with the same register: the
// terminal's next call migrates, and events of the new session reach the old subscriptions.
TEST_F(LorqBinary, ReconnectedRegisterKeepsTheSubscriptions) {
  start();
  auto first = openedPos();
  Terminal terminal(lorqPort_);
  ASSERT_TRUE(terminal.connect(kSerial).ok());
  auto opened = terminal.subscribe(&Stub::SubscribeToShiftOpeningEvents);
  auto errors = terminal.subscribe(&Stub::SubscribeToEcrErrors);
  // Shifts are opened (and closed again) until one shows on the terminal's stream.
  ASSERT_TRUE(eventually([&] {
    (void)first->setNumber(65546, 0);
    (void)first->method(&VexoStub::Report);
    return first->method(&VexoStub::OpenShift) == 0 && eventually([&] { return opened->count() > 0; }, 2s);
  }));
  // A second opening fails with 41 and reaches the error stream.
  ASSERT_TRUE(eventually([&] { return first->method(&VexoStub::OpenShift) == 41 && errors->count() > 0; }));
  const auto openedBefore = opened->count();
  first->Unregister();
  ASSERT_TRUE(eventually([&] {
    auto e = errors->messages();
    return !e.empty() && e.back().message() == "Касса была переключена на другой экземпляр ДККТ";
  }));

  auto second = openedPos();
  dkkt_tspiot::EcrInfo info;
  ASSERT_TRUE(terminal.call(&Stub::GetEcrInfo, Empty(), &info).ok());
  EXPECT_EQ(info.ecr_serial(), kSerial);
  EXPECT_TRUE(service_->waitForOutput(" восстановил подключение к ЗН 0123456789\n", 10s)) << service_->err();
  ASSERT_TRUE(second->setNumber(65546, 0).ok());
  (void)second->method(&VexoStub::Report);  // closes the shift if the register kept it open
  ASSERT_EQ(second->method(&VexoStub::OpenShift), 0);
  ASSERT_TRUE(eventually([&] { return opened->count() > openedBefore; }));
}

// Refusals: unbound, unknown serial number, a register that is not connected, muted
// encryption, the RPCs not provided, bad and oversized encryption requests.
TEST_F(LorqBinary, RefusedRequests) {
  start();
  Terminal terminal(lorqPort_);
  dkkt_tspiot::EcrInfo info;
  EXPECT_EQ(terminal.call(&Stub::GetEcrInfo, Empty(), &info).error_message(), "Client is not found");
  EXPECT_EQ(terminal.connect("555").error_message(), "Не найден заводской номер 555");
  auto pos = openedPos();
  PosClient closed(vexoPort_);
  ASSERT_EQ(closed.Register(), 0);
  ASSERT_EQ(closed.create(), 0);  // a driver whose register was never opened
  EXPECT_EQ(terminal.connect("").error_code(), grpc::StatusCode::NOT_FOUND);

  ASSERT_TRUE(terminal.connect(kSerial).ok());
  Empty out;
  dkkt_tspiot::OismCheckSettings settings;
  auto st = terminal.call(&Stub::UpdateSettings, settings, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method UpdateSettings not implemented");
  auto receiptOpen = terminal.subscribe(&Stub::SubscribeToReceiptOpenEvents);
  ASSERT_TRUE(eventually([&] { return receiptOpen->status().has_value(); }));
  EXPECT_EQ(receiptOpen->status()->error_message(), "method SubscribeToReceiptOpenEvents not implemented");

  dkkt_tspiot::EncryptedData request, response;
  request.mutable_error()->set_code(3);
  EXPECT_EQ(terminal.call(&Stub::EncryptData, request, &response).error_message(), "Field Data is expected");
  request.set_data("***");
  EXPECT_EQ(terminal.call(&Stub::EncryptData, request, &response).error_message(), "Base64 error in field Data");
  request.set_data(vexo_manager::Base64Encode(std::vector<uint8_t>(3 << 20, 1)));
  EXPECT_EQ(terminal.call(&Stub::EncryptData, request, &response).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  vexo::VexoServiceSettings mute;
  mute.set_mute_esm(true);
  vexo::Result r;
  ASSERT_TRUE(pos->call(&VexoStub::SetVexoServiceSettings, mute, &r).ok());
  request.set_data("AAE=");
  ASSERT_TRUE(terminal.call(&Stub::EncryptData, request, &response).ok());
  EXPECT_EQ(response.error().code(), 410u);

  ASSERT_EQ(pos->method(&VexoStub::Close), 0);
  st = terminal.call(&Stub::EncryptData, request, &response);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << "no connected session of the register";
  auto log = lorqMessages();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& m) {
    return m.starts_with("[/dkkt_tspiot.TSPIOTService/UpdateSettings] 127.0.0.1:");
  }));
}

// Terminals that go away: one killed while subscribed, others cancelling during a stream of
// events. The point-of-sale calls finish with their result codes and the service serves on.
TEST_F(LorqBinary, TerminalsThatGoAway) {
  start();
  auto pos = openedPos();
  ChildProcess vanishing({BuildDir() + "/lorq_terminal", std::to_string(lorqPort_), kSerial});
  ASSERT_TRUE(vanishing.waitForOutput("subscribed\n", 30s)) << vanishing.err();
  ASSERT_TRUE(eventually([&] { return login(*pos) == 0 && vanishing.out().find("cashier ") != std::string::npos; }));
  vanishing.signal(SIGKILL);
  ASSERT_TRUE(vanishing.wait(30s).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(*pos), 0) << "a gone terminal does not fail the login";

  for (int round = 0; round < 3; ++round) {
    Terminal terminal(lorqPort_);
    ASSERT_TRUE(terminal.connect(kSerial).ok());
    auto all = terminal.subscribeAll();
    std::atomic<bool> stop{false};
    std::string failure;  // the first call that failed, and how; written by the events thread
    std::thread events([&] {
      while (!stop) {
        if (const auto set = pos->setString(65570, "Кассир"); !set.ok()) {
          failure = "SetParam: " + set.error_message();
          return;
        }
        if (const int r = pos->method(&VexoStub::OperatorLogin); r != 0) {
          failure = "OperatorLogin: " + std::to_string(r);
          return;
        }
      }
    });
    const bool seen = eventually([&] { return all.cashiers->count() > 2; });
    all = {};
    stop = true;
    events.join();
    const std::string err = service_->err();
    EXPECT_EQ(failure, "") << "round " << round << "; the service's last words: " << err.substr(err.size() - std::min<size_t>(err.size(), 4000));
    ASSERT_TRUE(seen) << failure;
  }

  Terminal after(lorqPort_);
  dkkt_tspiot::EcrList list;
  ASSERT_TRUE(after.call(&Stub::GetConnectedEcrList, Empty(), &list).ok());
  EXPECT_EQ(list.list_size(), 1);
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
}

// The cap on the threads of subscriptions is the setting's: a terminal's subscriptions over it
// are refused, the admitted ones and the register access service go on.
TEST_F(LorqBinary, SubscriptionThreadsAreCappedBySetting) {
  start({{"OVRA_MAX_TERMINAL_THREADS", "6"}});
  auto pos = openedPos();
  Terminal terminal(lorqPort_);
  ASSERT_TRUE(terminal.connect(kSerial).ok());
  auto all = terminal.subscribeAll();
  auto refused = [&] {
    int n = 0;
    for (const auto& s : {all.errors->status(), all.shiftOpened->status(), all.shiftClosed->status(),
                          all.permissionRequests->status(), all.imcLocal->status(), all.imcOnline->status(),
                          all.receipts->status(), all.cashiers->status(), all.ismNotices->status()})
      n += s.has_value() && s->error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return refused() >= 3; })) << refused() << " of nine refused";
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
  all = {};  // the threads are let go: the service serves the terminal again
  dkkt_tspiot::EcrList list;
  EXPECT_TRUE(eventually([&] { return terminal.call(&Stub::GetConnectedEcrList, Empty(), &list).ok(); }));
}

// A host outside OVRA_ALLOW_FROM is closed at the door: hundreds of its connections, each opening
// a reflection stream (which holds one of the port's threads once admitted), leave an allowed
// terminal's calls and subscriptions as they were, and its large calls leave one warning line in
// the logs and nothing of themselves.
TEST_F(LorqBinary, ARefusedHostHoldsNothingAndLogsOneLine) {
  start({{"OVRA_ALLOW_FROM", "127.0.0.1/32"}, {"OVRA_MAX_TERMINAL_THREADS", "32"}});
  auto pos = openedPos();
  Terminal terminal(lorqPort_);
  ASSERT_TRUE(terminal.connect(kSerial).ok());
  auto all = terminal.subscribeAll(true, 2);  // errors and shift openings
  const auto lorqLogBefore = fs::file_size(dir_ + "qgs_lorq.log");

  dkkt_tspiot::EncryptedData large, answer;
  large.set_data(std::string(1 << 20, 'x'));
  for (int i = 0; i < 5; ++i) {
    const int fd = testing_support::ConnectFrom("127.0.0.2", lorqPort_);
    ASSERT_GE(fd, 0);
    auto stub = dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateInsecureChannelFromFd("127.0.0.1", fd));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    EXPECT_EQ(stub->EncryptData(&context, large, &answer).error_code(), grpc::StatusCode::UNAVAILABLE);
  }

  grpc::CompletionQueue queue;
  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Stream>> streams(300);
  for (auto& stream : streams) {
    const int fd = testing_support::ConnectFrom("127.0.0.2", lorqPort_);
    ASSERT_GE(fd, 0);
    grpc::GenericStub stub(grpc::CreateInsecureChannelFromFd("127.0.0.1", fd));
    stream = std::make_unique<Stream>();
    stream->call = stub.PrepareCall(&stream->context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    &queue);
    stream->call->StartCall(stream.get());
  }
  dkkt_tspiot::EcrInfo info;
  EXPECT_TRUE(terminal.call(&Stub::GetEcrInfo, Empty(), &info).ok());
  EXPECT_EQ(info.ecr_serial(), kSerial);
  Terminal another(lorqPort_);
  dkkt_tspiot::EcrList list;
  EXPECT_TRUE(another.call(&Stub::GetConnectedEcrList, Empty(), &list).ok());
  ASSERT_EQ(runTask(*pos, R"({"type":"openShift"})"), 0);
  EXPECT_TRUE(eventually([&] { return all.shiftOpened->count() == 1; }));
  EXPECT_FALSE(all.errors->status().has_value()) << "the terminal's subscription ended";

  EXPECT_LT(fs::file_size(dir_ + "qgs_lorq.log") - lorqLogBefore, 64u << 10);
  EXPECT_TRUE(eventually([&] {
    return testing_support::LoggedProblems(dir_).find("127.0.0.2 is outside OVRA_ALLOW_FROM") != std::string::npos;
  }));
  const auto problems = testing_support::LoggedProblems(dir_);
  EXPECT_EQ(problems.find("127.0.0.2 is outside"), problems.rfind("127.0.0.2 is outside")) << problems;
  for (auto& stream : streams) {
    stream->context.TryCancel();
    stream->call->Finish(&stream->status, stream.get());
  }
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

TEST_F(LorqBinary, PortTakenEndsTheProcess) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(lorqPort_));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ChildProcess service({BuildDir() + "/ovra-grpc-service"}, {{"OVRA_LOG_DIR", dir_},
                                                             {"OVRA_STATE_DIR", dir_ + "/state"},
                                                             {"OVRA_VEXO_PORT", std::to_string(vexoPort_)},
                                                             {"OVRA_LORQ_PORT", std::to_string(lorqPort_)},
                                                             {"OVRA_BRIDGE_PORT", "0"}});
  EXPECT_EQ(service.wait(30s), 1);
  const auto expected = "listen tcp 0.0.0.0:" + std::to_string(lorqPort_) + ": bind: ";
  EXPECT_NE(service.err().find("failed to listen: " + expected), std::string::npos) << service.err();
  EXPECT_NE(service.err().find("Server error: " + expected), std::string::npos) << service.err();
  auto log = lorqMessages();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& m) {
    return m.starts_with("Ошибка при запуске LorqBridgeServer: " + expected);
  }));
  close(holder);
}

}  // namespace
