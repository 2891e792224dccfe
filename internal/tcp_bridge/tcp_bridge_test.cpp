// The bridge over real TCP sockets, in front of an in-process register access service with the
// emulated register (or a scripted stand-in of that service for its failures).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <map>
#include <set>

#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/frame.h"
#include "internal/tcp_bridge/tcp_bridge.h"
#include "internal/vexo_bridge_server/server_fixture.h"
#include "pkg/logger/env.h"

namespace tcp_bridge {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using vexo_bridge_server::testing::eventually;
using vexo_bridge_server::testing::PosClient;

// As in the service: the variable is reserved before any thread starts and stays unset until the
// first connect sets it.
class UemEnv : public ::testing::Environment {
  void SetUp() override {
    ::unsetenv("ZDM10_UEM_FILE");
    ASSERT_TRUE(logger::ReserveEnv({"ZDM10_UEM_FILE"}));
  }
};
[[maybe_unused]] const auto* kUemEnv = ::testing::AddGlobalTestEnvironment(new UemEnv);

// Log lines of a bridge, kept for the test to look at.
class LogLines {
 public:
  LogFn sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& text) const {
    for (const auto& line : all())
      if (line == text) return true;
    return false;
  }
  bool hasPrefix(const std::string& prefix) const {
    for (const auto& line : all())
      if (line.starts_with(prefix)) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The service's settings with the changes a test makes; pings seldom unless the test asks.
template <class Change>
BridgeSettings settingsWith(Change change) {
  BridgeSettings settings;
  settings.pingInterval = 60s;
  change(settings);
  return settings;
}

// A bridge on a free port, serving on a thread of its own.
class RunningBridge {
 public:
  RunningBridge(int grpcPort, BridgeSettings settings = settingsWith([](BridgeSettings&) {}),
                concurrency::ThreadStart threads = concurrency::SystemThreads())
      : bridge(static_cast<uint32_t>(grpcPort), settings, log->sink(), std::move(threads)) {
    auto bound = bridge.Listen(0);
    EXPECT_TRUE(bound) << bound.error().text();
    port = bound.value_or(0);
    serving = std::thread([this] { bridge.Serve(); });
  }
  ~RunningBridge() {
    bridge.Stop();
    serving.join();
  }
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();  // outlives the bridge when copied
  TcpBridge bridge;
  int port = 0;
  std::thread serving;
};

// A socket bound to `from` and connected to the bridge on 127.0.0.1; -1 when that fails.
int connectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{}, bridge{};
  self.sin_family = bridge.sin_family = AF_INET;
  inet_pton(AF_INET, from, &self.sin_addr);
  bridge.sin_port = htons(static_cast<uint16_t>(port));
  bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A plain TCP client of the bridge, from 127.0.0.1 unless another loopback address is given
// (another device, as far as the bridge can tell).
class Client {
 public:
  explicit Client(int port, const char* from = nullptr) {
    fd = from ? connectFrom(from, port) : testing_support::ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    sockaddr_in self{};
    socklen_t size = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size);
    address = std::string(from ? from : "127.0.0.1") + ":" + std::to_string(ntohs(self.sin_port));
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send(const json& request) { sendRaw(EncodeFrame(request.dump())); }
  // The next frame's payload; fails the test if none comes before the deadline.
  std::string readPayload() {
    auto frame = ReadFrame([this](char* buffer, size_t size) { return readSome(buffer, size); });
    EXPECT_EQ(frame.kind, FrameRead::Kind::Frame) << frame.error;
    return frame.payload;
  }
  json read() { return json::parse(readPayload()); }
  // One request and its answer, as raw bytes.
  std::string ask(const json& request) {
    send(request);
    return readPayload();
  }
  // True once the bridge has closed the connection (nothing more to read).
  bool closedByPeer() {
    char c;
    return waitReadable() && ::recv(fd, &c, 1, 0) <= 0;  // a reset counts too
  }
  void closeNow() {
    close(fd);
    fd = -1;
  }

  int fd;
  std::string address;

 private:
  bool waitReadable() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 30000 /*ms*/) == 1;
  }
  vexo10::Expected<size_t> readSome(char* buffer, size_t size) {
    if (!waitReadable()) return vexo10::fail("no frame within the deadline");
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0) return vexo10::fail(std::strerror(errno));
    return static_cast<size_t>(n);
  }
};

json connectTask(const std::string& uem = "/tmp/bridge.uem") {
  return {{"task", "connect"}, {"instanceName", "bridge"}, {"uemFile", uem}};
}
json callTask(const json& task) { return {{"task", "callMethod"}, {"json", task.dump()}}; }

const std::string kUnknownPing = R"({"description":"Неизвестная задача Tcp Bridge: ping","error":705)";
const std::string kConnected = R"({"description":"Ошибок нет","error":0})";

// ---- in front of the real register access service ----

class Bridge : public vexo_bridge_server::testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    bridge_ = std::make_unique<RunningBridge>(port_, settingsWith([&](BridgeSettings& s) { s.secret = bridgeSecret_; }));
  }
  void TearDown() override {
    bridge_.reset();
    ServerFixture::TearDown();
  }
  // A client that has connected: a session with its driver instance.
  std::unique_ptr<Client> connectedClient() {
    auto client = std::make_unique<Client>(bridge_->port);
    EXPECT_EQ(client->ask(connectTask()), kConnected);
    return client;
  }
  int bridgePort() const { return bridge_->port; }
  LogLines& log() { return *bridge_->log; }

  std::unique_ptr<RunningBridge> bridge_;
};

TEST_F(Bridge, ConnectStateAndASale) {
  Client client(bridgePort());
  EXPECT_EQ(client.ask(connectTask("/tmp/first.uem")), kConnected);
  EXPECT_EQ(logger::GetEnv("ZDM10_UEM_FILE"), "/tmp/first.uem");
  auto session = onlySession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->BridgeType.load(), 2);
  EXPECT_TRUE(session->IsVexoCreated());

  // A second connect on the ready connection changes nothing but the variable.
  EXPECT_EQ(client.ask(connectTask("/tmp/second.uem")),
            R"({"description":"Соединение уже установлено","error":0})");
  EXPECT_EQ(logger::GetEnv("ZDM10_UEM_FILE"), "/tmp/second.uem");
  EXPECT_EQ(onlySession(), session);

  EXPECT_EQ(client.ask({{"task", "callMethod"}, {"json", R"({"methodName":"libvexo_open"})"}, {"uuid", "o-1"}}),
            R"({"description":"Ошибок нет","error":0,"json":{"result":{"description":"Ошибок нет","error":0}},"uuid":"o-1"})");

  client.send({{"task", "state"}});
  const json answer = client.read();
  EXPECT_EQ(answer["error"], 0);
  const json& s = answer["state"];
  EXPECT_EQ(s.size(), 9u);
  for (const char* key : {"isSuccessfully", "isVexoCreated", "isVexoConnected"}) EXPECT_EQ(s[key], "true") << key;
  EXPECT_EQ(s["serialNumber"], session->Info().SerialNumber);
  const auto start = s["start"].get<std::string>();  // dd.mm.yyyy h:mm:ss
  EXPECT_TRUE(start.size() >= 17 && start[2] == '.' && start[5] == '.' && start[10] == ' ') << start;

  EXPECT_EQ(client.ask(callTask({{"type", "openShift"}, {"operator", {{"name", "Иванов"}}}}))
                .starts_with(R"({"description":"Ошибок нет","error":0,"json":{"fiscalParams":{"fiscalDocumentDateTime":)"),
            true);
  const std::string sale = client.ask(callTask(
      {{"type", "sell"},
       {"items", {{{"type", "position"}, {"name", "Хлеб <белый> & co"}, {"price", 45.5}, {"quantity", 2}}}},
       {"payments", {{{"type", "cash"}, {"sum", 100}}}}}));
  EXPECT_TRUE(sale.starts_with(R"({"description":"Ошибок нет","error":0,"json":{"fiscalParams":{"change":9,)")) << sale;
  EXPECT_NE(sale.find(R"("total":91)"), std::string::npos) << sale;
  EXPECT_TRUE(sale.ends_with("}}}")) << sale;
}

// A request's idempotency key goes with its gRPC call: the retried sale gets the first answer,
// byte for byte, and the register records one receipt; the key with another sale is refused.
TEST_F(Bridge, IdempotencyKeyGoesWithTheCall) {
  auto client = connectedClient();
  ASSERT_EQ(json::parse(client->ask(callTask({{"methodName", "libvexo_open"}})))["error"], 0);
  ASSERT_EQ(json::parse(client->ask(callTask({{"type", "openShift"}})))["error"], 0);
  json sale = callTask({{"type", "sell"},
                        {"items", {{{"type", "position"}, {"name", "Хлеб"}, {"price", 45.5}, {"quantity", 1}}}},
                        {"payments", {{{"type", "cash"}, {"sum", 50}}}}});
  sale["idempotencyKey"] = "sale-1";
  const std::string first = client->ask(sale);
  ASSERT_TRUE(first.starts_with(R"({"description":"Ошибок нет","error":0,"json":{"fiscalParams":)")) << first;
  EXPECT_EQ(client->ask(sale), first);
  json unkeyed = sale;
  unkeyed.erase("idempotencyKey");
  const auto next = json::parse(client->ask(unkeyed));
  EXPECT_EQ(next["json"]["fiscalParams"]["fiscalDocumentNumber"],
            json::parse(first)["json"]["fiscalParams"]["fiscalDocumentNumber"].get<int>() + 1);

  json other = unkeyed;
  other["json"] = json::parse(other["json"].get<std::string>());
  other["json"]["payments"][0]["sum"] = 60;
  other["json"] = other["json"].dump();
  other["idempotencyKey"] = "sale-1";
  const auto refused = json::parse(client->ask(other));
  EXPECT_EQ(refused["error"], 705);
  EXPECT_NE(refused["description"].get<std::string>().find("FailedPrecondition"), std::string::npos) << refused;
  EXPECT_EQ(json::parse(client->ask({{"task", "state"}, {"idempotencyKey", 5}}))["error"], 705);
}

// The uuid comes back exactly as sent, whatever its kind; ping frames never carry one.
TEST_F(Bridge, UuidIsEchoedExactlyWhenPresent) {
  Client client(bridgePort());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"task":"ping","uuid":17})", R"(,"uuid":17})"},
      {R"({"task":"ping","uuid":null})", R"(,"uuid":null})"},
      {R"({"task":"ping","uuid":"a<b>&c"})", R"(,"uuid":"a\u003cb\u003e\u0026c"})"},
      {R"({"task":"ping","uuid":[1,"x",{"b":2,"a":1.5}]})", R"(,"uuid":[1,"x",{"a":1.5,"b":2}]})"},
      {R"({"task":"ping","uuid":1e3})", R"(,"uuid":1000})"},
      {R"({"task":"ping","uuid":false})", R"(,"uuid":false})"},
      {R"({"task":"ping"})", "}"},
  };
  for (const auto& [request, tail] : cases) {
    client.sendRaw(EncodeFrame(request));
    EXPECT_EQ(client.readPayload(), kUnknownPing + tail) << request;
  }
  EXPECT_TRUE(log().has("Received from " + client.address + ": map[task:ping uuid:[1 x map[a:1.5 b:2]]]\n"));
  EXPECT_TRUE(log().has("Send to " + client.address +
                        ": map[description:Неизвестная задача Tcp Bridge: ping error:705 uuid:<nil>]\n"));
}

// Client text cannot forge console lines: its control characters are escaped in every line that
// echoes it; Cyrillic stays as it is, and each line keeps its own line break.
TEST_F(Bridge, ControlCharactersInClientTextAreEscaped) {
  Client client(bridgePort());
  client.send({{"task", "Касса\n2024/03/05 09:07:05 forged\r\t\x01\x7f"}});
  EXPECT_TRUE(client.readPayload().starts_with(R"({"description":"Неизвестная задача Tcp Bridge: Касса\n2024)"));
  const std::string echoed = R"(Касса\n2024/03/05 09:07:05 forged\r\t\x01\x7f)";
  EXPECT_TRUE(log().has("Received from " + client.address + ": map[task:" + echoed + "]\n"))
      << ::testing::PrintToString(log().all());
  EXPECT_TRUE(log().has("Send to " + client.address + ": map[description:Неизвестная задача Tcp Bridge: " + echoed +
                        " error:705]\n"));
  client.sendRaw(EncodeFrame("{\"task\":\"a\nb\"}"));  // a raw line break inside a JSON text is invalid
  client.send({{"task", "ping"}});
  EXPECT_TRUE(client.readPayload().starts_with(kUnknownPing));
  for (const auto& line : log().all()) {
    const auto body = std::string_view(line).substr(0, line.size() - line.ends_with('\n'));
    EXPECT_EQ(body.find_first_of("\n\r\x01\x7f"), std::string_view::npos) << line;
  }
  EXPECT_TRUE(log().hasPrefix("invalid JSON: "));
}

// Requests the protocol leaves open get an answer in its form, and the connection goes on.
TEST_F(Bridge, AnswersToIncompleteRequests) {
  Client client(bridgePort());
  const std::string noTask =
      R"({"description":"Неизвестная задача Tcp Bridge: ключ \"task\" отсутствует или не является текстом","error":705)";
  const std::string notConnected = R"("description":"Соединение не установлено: сначала выполните задачу connect")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", noTask + "}"},
      {"null", noTask + "}"},
      {"{}", noTask + "}"},
      {R"({"task":17,"uuid":1})", noTask + R"(,"uuid":1})"},
      {R"({"task":"State"})", R"({"description":"Неизвестная задача Tcp Bridge: State","error":705})"},
      {R"({"task":"state"})", "{" + notConnected + R"(,"error":701})"},
      {R"({"task":"callMethod","json":"{}"})", "{" + notConnected + R"(,"error":706})"},
      {R"({"task":"callMethod","json":{}})",
       R"({"description":"Неверная задача callMethod: ключ \"json\" должен быть текстом","error":705})"},
      {R"({"task":"connect","instanceName":"x"})",
       R"({"description":"Неверная задача connect: ключи \"instanceName\" и \"uemFile\" должны быть текстами","error":701})"},
  };
  for (const auto& [request, answer] : cases) {
    client.sendRaw(EncodeFrame(request));
    EXPECT_EQ(client.readPayload(), answer) << request;
  }
  EXPECT_TRUE(log().has("Received from " + client.address + ": map[]\n"));
  EXPECT_TRUE(manager_->Clients().empty());
}

TEST_F(Bridge, PingsWhileASlowRequestRuns) {
  RunningBridge pinging(port_, settingsWith([](BridgeSettings& s) { s.pingInterval = 100ms; }));
  Client client(pinging.port);
  // The set-up requests may outlast a ping interval too on a slow machine: their pings are skipped.
  auto answer = [&] {
    std::string payload;
    while ((payload = client.readPayload()) == R"({"task":"ping"})") {
    }
    return payload;
  };
  client.send(connectTask());
  EXPECT_EQ(answer(), kConnected);
  // The driver's JSON entry waits a second: ten ping intervals.
  const json delay = {{"Emulator", {{"Delay", {{"libvexo_process_json", 1000}}}}}};
  client.send(callTask({{"methodName", "libvexo_set_settings"}, {"settings", delay.dump()}}));
  EXPECT_EQ(json::parse(answer())["json"]["result"]["error"], 0);
  client.send(callTask({{"methodName", "libvexo_open"}}));
  EXPECT_EQ(json::parse(answer())["json"]["result"]["error"], 0);

  client.send({{"task", "callMethod"}, {"json", R"({"type":"getDeviceStatus"})"}, {"uuid", 5}});
  int pings = 0;
  std::string payload;
  while ((payload = client.readPayload()) == R"({"task":"ping"})") ++pings;
  EXPECT_GE(pings, 1);
  const json status = json::parse(payload);
  EXPECT_EQ(status["uuid"], 5);
  EXPECT_EQ(status["error"], 0);
  EXPECT_TRUE(status["json"].contains("deviceStatus")) << payload;
  EXPECT_TRUE(pinging.log->has("PING\n"));
}

TEST_F(Bridge, TwoClientsHaveTwoSessions) {
  Client first(bridgePort()), second(bridgePort());
  EXPECT_EQ(first.ask(connectTask()), kConnected);
  EXPECT_EQ(second.ask(connectTask()), kConnected);
  auto sessions = manager_->Clients();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0]->UserSocket.load(), sessions[1]->UserSocket.load());
  for (const auto& session : sessions) {
    EXPECT_EQ(session->BridgeType.load(), 2);
    EXPECT_TRUE(session->IsVexoCreated());
  }
  // Each works its own register: one opens, the other stays closed.
  EXPECT_EQ(json::parse(first.ask(callTask({{"methodName", "libvexo_open"}})))["json"]["result"]["error"], 0);
  first.send({{"task", "state"}});
  second.send({{"task", "state"}});
  EXPECT_EQ(first.read()["state"]["isVexoConnected"], "true");
  EXPECT_EQ(second.read()["state"]["isVexoConnected"], "false");
}

// A client that goes away takes its session and driver instance at the service with it.
TEST_F(Bridge, DisconnectEndsTheSession) {
  auto client = connectedClient();
  const std::string address = client->address;
  auto session = onlySession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->IsVexoCreated());
  client->closeNow();
  EXPECT_TRUE(eventually([&] { return manager_->Clients().empty() && !session->IsVexoCreated(); }));
  EXPECT_TRUE(eventually([&] { return log().has("gRPC connection closed"); }));
  EXPECT_TRUE(log().has("TCP connection closed " + address + "\n"));
  EXPECT_FALSE(log().hasPrefix("read magic error:"));
}

// The service has forgotten the session while the connection stays.
TEST_F(Bridge, SessionDroppedByTheService) {
  auto client = connectedClient();
  auto session = onlySession();
  ASSERT_TRUE(session);
  server_->Clients().UnRegisterClientVexo("127.0.0.1:" + std::to_string(session->UserSocket.load()));
  EXPECT_EQ(client->ask(callTask({{"type", "getDeviceStatus"}})),
            R"({"description":"rpc error: code = NotFound desc = Client is not found","error":706})");
  EXPECT_EQ(client->ask({{"task", "state"}}),
            R"({"description":"rpc error: code = NotFound desc = Client is not found","error":701})");
}

// Bad input ends (or skips) only its own connection; another connection is served throughout.
TEST_F(Bridge, BadInputAndFaults) {
  Client bystander(bridgePort());
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfterSending;
    std::string line;  // the bridge's log line, "" for none
  };
  const std::vector<Case> cases = {
      {"wrong marker", "GET / HTTP/1.1\r\n\r\n", false, "invalid magic: [71 69 84 32]"},
      {"4 GiB declared", "@CC@\xff\xff\xff\xff"s, false,
       "frame of 4294967295 bytes refused: longer than 4194304 bytes, the most one register call takes"},
      // Refused at its header: nothing reserved, no payload awaited.
      {"4 MiB and a byte declared", "@CC@\x00\x40\x00\x01"s, false,
       "frame of 4194305 bytes refused: longer than 4194304 bytes, the most one register call takes"},
      {"frame cut off", "@CC@\0\0\0\x20{\"task\":"s, true, "read payload error: unexpected EOF"},
      {"2 marker bytes", "@C", true, "read magic error: unexpected EOF"},
      {"length cut off", "@CC@\0\0"s, true, "read length error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    Client client(bridgePort());
    client.sendRaw(c.bytes);
    if (c.closeAfterSending) shutdown(client.fd, SHUT_WR);
    EXPECT_TRUE(client.closedByPeer()) << c.name;
    EXPECT_TRUE(eventually([&] { return log().has(c.line); })) << c.name;
    EXPECT_TRUE(eventually([&] { return log().has("TCP connection closed " + client.address + "\n"); })) << c.name;
    EXPECT_TRUE(bystander.ask({{"task", "ping"}}).starts_with(kUnknownPing)) << c.name;
  }
}

// A payload that is no JSON object is logged and skipped; the next frame is served.
TEST_F(Bridge, UndecodablePayloadKeepsTheConnection) {
  Client client(bridgePort());
  for (const std::string& payload : {"[1,2,3]"s, "{\"task\":\"\xff\xfe\"}"s, "\"text\""s, "{\"task\":"s}) {
    client.sendRaw(EncodeFrame(payload));
    client.send({{"task", "ping"}, {"uuid", 1}});
    EXPECT_EQ(client.readPayload(), kUnknownPing + R"(,"uuid":1})") << payload;
  }
  EXPECT_TRUE(log().has("invalid JSON: cannot read a JSON array as an object"));
  EXPECT_TRUE(log().hasPrefix("invalid JSON: [json.exception.parse_error.101]"));
}

// Frames sent without reading the answers wait in the stream and are answered in order.
TEST_F(Bridge, ThousandFramesWithoutReading) {
  Client client(bridgePort());
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += EncodeFrame(json{{"task", "ping"}, {"uuid", i}}.dump());
  std::thread sender([&] { client.sendRaw(burst); });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(client.readPayload(), kUnknownPing + ",\"uuid\":" + std::to_string(i) + "}");
  sender.join();
}

// With hosted drivers, each connection's UEM file reaches its own host's environment with its
// Create; the service's environment is left alone, so two connections never mix them up.
class HostedBridge : public Bridge {
 protected:
  std::string driverHost() const override { return testing_support::BuildDir() + "/ovra-driver-host"; }
};

std::string hostEnvironment(const vexo_manager::ClientPtr& session) {
  const auto vexo = session ? session->Vexo() : nullptr;
  if (!vexo || vexo->HostPid() == 0) return "";
  std::ifstream in("/proc/" + std::to_string(vexo->HostPid()) + "/environ");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HostedBridge, EachConnectionsUemFileGoesToItsOwnHost) {
  RunningBridge hosted(port_, settingsWith([&](BridgeSettings& s) {
    s.uemInProcessEnvironment = false;
    s.secret = bridgeSecret_;
  }));
  const auto before = logger::GetEnv("ZDM10_UEM_FILE");
  Client first(hosted.port), second(hosted.port);
  ASSERT_EQ(first.ask(connectTask("/tmp/first.uem")), kConnected);
  ASSERT_EQ(second.ask(connectTask("/tmp/второй.uem")), kConnected);
  EXPECT_EQ(logger::GetEnv("ZDM10_UEM_FILE"), before);
  std::map<std::string, vexo_manager::ClientPtr> byAddress;
  for (const auto& session : manager_->Clients()) byAddress[server_->Clients().GetClientAddress(*session).value_or("")] = session;
  ASSERT_EQ(byAddress.size(), 2u);
  int seen = 0;
  for (const auto& [address, session] : byAddress) {
    const auto environment = hostEnvironment(session);
    const bool isFirst = environment.find(std::string("ZDM10_UEM_FILE=/tmp/first.uem") + '\0') != std::string::npos;
    const bool isSecond = environment.find(std::string("ZDM10_UEM_FILE=/tmp/второй.uem") + '\0') != std::string::npos;
    EXPECT_NE(isFirst, isSecond) << address;
    seen += isFirst ? 1 : 2;
  }
  EXPECT_EQ(seen, 3) << "one host each";
  // The secret that proved the bridge is in no log.
  for (const auto& line : vexo_manager::test_support::messagesOf(dir_ + "qgs_vexo.log"))
    EXPECT_EQ(line.find(bridgeSecret_->Text()), std::string::npos) << line;
  for (const auto& line : hosted.log->all()) EXPECT_EQ(line.find(bridgeSecret_->Text()), std::string::npos) << line;
}

// This machine's first address that is not loopback, or none.
std::optional<std::string> nonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(all);
  return found;
}

// The UEM file names what a driver running as root reads: only this process's own bridge may
// name it, proven by its secret. A local client that is not the bridge, or says it is without
// the secret or with another, and one from another machine with the secret, are ignored, with a
// warning each, and their hosts get no file.
TEST_F(HostedBridge, UemFileOnlyFromTheBridgeOnThisMachine) {
  struct Case {
    std::string host;
    std::map<std::string, std::string> registration;
    std::map<std::string, std::string> create;  // besides the file
  };
  const std::string secretKey(vexo_manager::kBridgeSecretMetadata);
  const std::map<std::string, std::string> bridge = {{"bridge-type", "2"}};
  std::vector<Case> cases{
      {"127.0.0.1", {}, {}},
      {"127.0.0.1", bridge, {}},
      {"127.0.0.1", bridge, {{secretKey, vexo_manager::BridgeSecret::Make().value().Text()}}},
      {"127.0.0.1", {}, {{secretKey, bridgeSecret_->Text()}}},
  };
  if (const auto lan = nonLoopbackAddress()) cases.push_back({*lan, bridge, {{secretKey, bridgeSecret_->Text()}}});
  for (size_t i = 0; i < cases.size(); ++i) {
    auto [host, registration, create] = cases[i];
    ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); })) << i;  // the last case's session has gone
    PosClient client(port_, host);
    ASSERT_EQ(client.Register(registration), 0) << i;
    vexo::LibraryInfo info;
    vexo::Result created;
    create["uem-file-bin"] = "/tmp/forged.uem";
    ASSERT_TRUE(client.call(&vexo::VexoService::Stub::Create, info, &created, create).ok()) << i;
    ASSERT_EQ(created.result(), 0) << i;
    const auto session = onlySession();
    ASSERT_TRUE(session) << i;
    EXPECT_EQ(hostEnvironment(session).find("ZDM10_UEM_FILE=/tmp/forged.uem"), std::string::npos) << i;
  }
  EXPECT_TRUE(eventually([&] {
    size_t warned = 0;
    for (const auto& line : vexo_manager::test_support::messagesOf(dir_ + "qgs_vexo.log"))
      if (line.find("uem-file-bin, но это не мост на этой машине") != std::string::npos) ++warned;
    return warned == cases.size();
  }));
}

TEST_F(Bridge, TakenPortIsAnError) {
  TcpBridge second(static_cast<uint32_t>(port_), {}, [](std::string_view) {});
  auto bound = second.Listen(bridgePort());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "failed to listen: listen tcp 0.0.0.0:" + std::to_string(bridgePort()) +
                                      ": bind: Address already in use");
  auto st = second.StartServer(bridgePort());
  EXPECT_FALSE(st);
}

// Stop ends connections even while a request waits on a slow driver.
TEST_F(Bridge, StopEndsBusyConnections) {
  auto client = connectedClient();
  const json delay = {{"Emulator", {{"Delay", {{"libvexo_process_json", 3000}}}}}};
  client->send(callTask({{"methodName", "libvexo_set_settings"}, {"settings", delay.dump()}}));
  EXPECT_EQ(client->read()["json"]["result"]["error"], 0);
  client->send(callTask({{"type", "getDeviceStatus"}}));
  const auto log = bridge_->log;
  const std::string line = "Received from " + client->address + R"(: map[json:{"type":"getDeviceStatus"} task:callMethod])";
  EXPECT_TRUE(eventually([&] { return log->has(line + "\n"); }));
  bridge_.reset();  // Stop and join
  EXPECT_TRUE(log->hasPrefix("Send to " + client->address + ": map[description:rpc error: code = Canceled"))
      << ::testing::PrintToString(log->all());
  EXPECT_TRUE(log->has("gRPC connection closed"));
}

// ---- in front of a scripted stand-in of the service, for the service's failures ----

enum class RegisterMode { Acknowledge, Silent, EndAtOnce };

// Each answer is set by the test before the request that reaches it.
class ScriptedService final : public vexo::VexoService::Service {
 public:
  void set(RegisterMode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  void set(grpc::Status create) {
    std::lock_guard lock(mu_);
    create_ = std::move(create);
  }
  void set(std::string methodAnswer) {
    std::lock_guard lock(mu_);
    methodAnswer_ = std::move(methodAnswer);
  }

  grpc::Status VexoServiceRegister(grpc::ServerContext*,
                                   grpc::ServerReaderWriter<vexo::Result, google::protobuf::Empty>* stream) override {
    RegisterMode mode;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
    }
    if (mode == RegisterMode::EndAtOnce) return grpc::Status::OK;
    if (mode == RegisterMode::Acknowledge) stream->Write(vexo::Result());
    google::protobuf::Empty ignored;
    while (stream->Read(&ignored)) {
    }
    return grpc::Status::OK;
  }
  grpc::Status VexoServiceState(grpc::ServerContext*, const google::protobuf::Empty*, vexo::SessionInfo* info) override {
    auto* start = info->mutable_start();
    start->set_year(2025), start->set_month(1), start->set_day(1);
    start->set_hour(0), start->set_minute(5), start->set_second(9);
    info->set_is_successfully(true);
    info->set_serial_number("0123456789");
    info->set_vatin("7712345678");
    info->set_service_version("0.0.0.35-29c33d92");
    info->set_driver_version("10.1 <emu>");
    info->set_arch("amd64");
    info->set_error_message("not passed on");
    return grpc::Status::OK;
  }
  grpc::Status Create(grpc::ServerContext*, const vexo::LibraryInfo*, vexo::Result*) override {
    std::lock_guard lock(mu_);
    return create_;
  }
  grpc::Status VexoCallMethod(grpc::ServerContext*, const vexo::StringIn*, vexo::StringOut* out) override {
    std::lock_guard lock(mu_);
    out->set_string_value(methodAnswer_);
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  RegisterMode mode_ = RegisterMode::Acknowledge;
  grpc::Status create_ = grpc::Status::OK;
  std::string methodAnswer_ = "{}";
};

class ScriptedBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &servicePort_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_GT(servicePort_, 0);
    bridge_ = std::make_unique<RunningBridge>(servicePort_);
  }
  void TearDown() override {
    bridge_.reset();
    server_->Shutdown(std::chrono::system_clock::now());
  }
  ScriptedService service_;
  int servicePort_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<RunningBridge> bridge_;
};

TEST_F(ScriptedBridge, RegistrationFailures) {
  Client client(bridge_->port);
  service_.set(RegisterMode::EndAtOnce);
  EXPECT_EQ(client.ask(connectTask()),
            R"({"description":"Не удалось выполнить регистрацию, сервер недоступен ","error":702})");
  service_.set(RegisterMode::Silent);
  EXPECT_EQ(client.ask(connectTask()), R"({"description":"Истек таймаут ожидания регистрации","error":702})");
  // Each failure left no connection behind: the next connect starts from scratch.
  service_.set(RegisterMode::Acknowledge);
  EXPECT_EQ(client.ask(connectTask()), kConnected);
}

// A failed registration leaves the closed connection in place: calls fail as calls on a closed
// connection (705 for a method, not 706 "not connected"), and closing the client closes it.
TEST_F(ScriptedBridge, FailedRegistrationKeepsTheClosedConnection) {
  Client client(bridge_->port);
  service_.set(RegisterMode::EndAtOnce);
  EXPECT_EQ(json::parse(client.ask(connectTask()))["error"], 702);
  const std::string closed = R"("description":"rpc error: code = Canceled desc = grpc: the client connection is closing")";
  EXPECT_EQ(client.ask(callTask({{"type", "getDeviceStatus"}})), "{" + closed + R"(,"error":705})");
  EXPECT_EQ(client.ask({{"task", "state"}}), "{" + closed + R"(,"error":701})");
  const std::string address = client.address;
  client.closeNow();
  EXPECT_TRUE(eventually([&] { return bridge_->log->has("TCP connection closed " + address + "\n"); }));
  EXPECT_TRUE(eventually([&] { return bridge_->log->has("gRPC connection closed"); }));
}

TEST_F(ScriptedBridge, CreateRefusedAndUnreadableMethodAnswers) {
  Client client(bridge_->port);
  service_.set(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "Vexo instanse has existed already"));
  EXPECT_EQ(client.ask(connectTask()),
            R"({"description":"rpc error: code = AlreadyExists desc = Vexo instanse has existed already","error":704})");
  // The refused Create left a registered connection: method calls reach the service.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", R"({"description":"cannot read a JSON array as an object","error":705})"},
      {"", R"({"description":"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","error":705})"},
      {R"({"b":1,"a":"<"})", R"({"description":"Ошибок нет","error":0,"json":{"a":"\u003c","b":1}})"},
  };
  for (const auto& [methodAnswer, answer] : cases) {
    service_.set(methodAnswer);
    EXPECT_EQ(client.ask(callTask({{"type", "getDeviceStatus"}})), answer) << methodAnswer;
  }
}

// The driver tells unset from empty: the variable is unset until a connect sets it, "" included.
// A uemFile longer than any path is refused and never reaches the environment.
TEST_F(ScriptedBridge, UemFileVariable) {
  {
    // An earlier test of this process may have connected. Unsetting shifts entries in place (no
    // reallocation) and gives the reserved slot back.
    std::lock_guard lock(logger::EnvMutex());
    ::unsetenv("ZDM10_UEM_FILE");
  }
  Client client(bridge_->port);
  const std::string longest(PATH_MAX - 1, 'u');
  EXPECT_EQ(client.ask(connectTask(longest + "u")),
            R"({"description":"Неверная задача connect: путь \"uemFile\" длиннее 4095 байт","error":701})");
  EXPECT_EQ(logger::GetEnv("ZDM10_UEM_FILE"), std::nullopt);
  EXPECT_EQ(client.ask(connectTask("")), kConnected);
  EXPECT_EQ(logger::GetEnv("ZDM10_UEM_FILE"), "");
  EXPECT_EQ(client.ask(connectTask(longest)), R"({"description":"Соединение уже установлено","error":0})");
  EXPECT_EQ(logger::GetEnv("ZDM10_UEM_FILE"), longest);
}

// All nine values are texts, the flags too; the hour has no leading zero.
TEST_F(ScriptedBridge, StateAnswer) {
  Client client(bridge_->port);
  EXPECT_EQ(client.ask(connectTask()), kConnected);
  EXPECT_EQ(client.ask({{"task", "state"}, {"uuid", "s"}}),
            R"({"description":"Ошибок нет","error":0,"state":{"arch":"amd64","driverVersion":"10.1 \u003cemu\u003e",)"
            R"("isSuccessfully":"true","isVexoConnected":"false","isVexoCreated":"false","serialNumber":"0123456789",)"
            R"("serviceVersion":"0.0.0.35-29c33d92","start":"01.01.2025 0:05:09","vatin":"7712345678"},"uuid":"s"})");
}

TEST(BridgeWithoutService, ConnectFailsAndStartsOverNextTime) {
  // A port with nothing behind it: bound, then closed.
  int freePort;
  {
    TcpBridge probe(1, {}, [](std::string_view) {});
    freePort = probe.Listen(0).value_or(0);
  }
  RunningBridge bridge(freePort);
  Client client(bridge.port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const json answer = json::parse(client.ask(connectTask()));
    EXPECT_EQ(answer["error"], 702);
    EXPECT_TRUE(answer["description"].get<std::string>().starts_with(
        "Ошибка при выполнении регистрации: rpc error: code = Unavailable desc = "))
        << answer;
  }
}

}  // namespace
}  // namespace tcp_bridge

namespace tcp_bridge {
namespace {

// The system refuses threads: each new connection is closed at once, one log line for the
// burst, and connections are served again once threads can be had.
TEST(BridgeWithoutThreads, ConnectionsAreClosedAndTheBridgeGoesOn) {
  std::atomic<bool> refuse = true;
  RunningBridge running(1, settingsWith([](BridgeSettings&) {}),
                        [&, system = concurrency::SystemThreads()](std::function<void()> body)
                            -> vexo10::Expected<std::thread> {
                          if (refuse) return vexo10::fail("can't start a thread: refused");
                          return system(std::move(body));
                        });
  for (int i = 0; i < 3; ++i) {
    Client refused(running.port);
    EXPECT_TRUE(refused.closedByPeer()) << i;
  }
  int lines = 0;
  for (const auto& line : running.log->all()) lines += line.starts_with("connection closed: can't start a thread");
  EXPECT_EQ(lines, 1);
  refuse = false;
  Client served(running.port);
  served.send({{"task", "state"}});
  EXPECT_EQ(served.read()["error"], 701);  // answered: not connected yet
}

}  // namespace
}  // namespace tcp_bridge

namespace tcp_bridge {
namespace {

bool served(Client& client) { return client.ask({{"task", "ping"}}).starts_with(kUnknownPing); }

// Over the cap a connection is closed at once, one line for the burst; the open ones go on, and
// a place that frees up is taken by the next connection.
TEST(BridgeConnectionCap, ClosesConnectionsOverTheCap) {
  RunningBridge running(1, settingsWith([](BridgeSettings& s) { s.maxConnections = 2; }));
  auto first = std::make_unique<Client>(running.port);
  Client second(running.port);
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(second));
  for (int i = 0; i < 3; ++i) {
    Client over(running.port);
    EXPECT_TRUE(over.closedByPeer()) << i;
  }
  int lines = 0;
  for (const auto& line : running.log->all())
    lines += line == "connection closed: 2 connections are open, the most allowed (OVRA_MAX_BRIDGE_CONNECTIONS)\n";
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(served(*first));
  EXPECT_TRUE(served(second));

  first.reset();
  EXPECT_TRUE(eventually([&] { return running.bridge.Connections() == 1; }));
  Client third(running.port);
  EXPECT_TRUE(served(third));
}

// One address may hold only its share: the next connection from it is closed at once, one line
// for the burst, while other addresses are served; a place freed at the address is taken again.
// A peer the allow list refuses is closed without a line of the bridge's.
TEST(BridgeConnectionCap, ClosesConnectionsOverTheCapOfOneAddress) {
  RunningBridge running(1, settingsWith([](BridgeSettings& s) {
    s.maxConnectionsPerAddress = 3;
    s.admits = [](const sockaddr_storage& peer) { return HostText(&peer) != "127.0.0.3"; };
  }));
  std::vector<std::unique_ptr<Client>> local;
  for (int i = 0; i < 3; ++i) {
    local.push_back(std::make_unique<Client>(running.port));
    ASSERT_TRUE(served(*local.back())) << i;
  }
  for (int i = 0; i < 2; ++i) {
    Client over(running.port);
    EXPECT_TRUE(over.closedByPeer()) << i;
  }
  Client other(running.port, "127.0.0.2");
  EXPECT_TRUE(served(other));
  int lines = 0;
  for (const auto& line : running.log->all())
    lines += line == "connection closed: 3 connections are open from 127.0.0.1, the most allowed from one address "
                     "(OVRA_MAX_BRIDGE_CONNECTIONS_PER_ADDRESS)\n";
  EXPECT_EQ(lines, 1) << ::testing::PrintToString(running.log->all());
  for (auto& client : local) EXPECT_TRUE(served(*client));

  local.pop_back();
  EXPECT_TRUE(eventually([&] { return running.bridge.Connections() == 3; }));
  Client again(running.port);
  EXPECT_TRUE(served(again));

  Client refused(running.port, "127.0.0.3");
  EXPECT_TRUE(refused.closedByPeer());
  for (const auto& line : running.log->all()) EXPECT_EQ(line.find("127.0.0.3"), std::string::npos) << line;
}

// A connection's thread is done with as soon as the client leaves, not at the next accept.
TEST(BridgeConnectionCap, EndedConnectionsFreeTheirThreadAtOnce) {
  RunningBridge running(1);
  {
    Client client(running.port);
    ASSERT_TRUE(served(client));
    EXPECT_EQ(running.bridge.Connections(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return running.bridge.Connections() == 0; }));
}

}  // namespace
}  // namespace tcp_bridge

namespace tcp_bridge {
namespace {

// A ping request of exactly `length` payload bytes.
std::string pingOfLength(size_t length) {
  const std::string bare = R"({"task":"ping","pad":""})";
  return R"({"task":"ping","pad":")" + std::string(length - bare.size(), 'x') + R"("})";
}

// A frame begun and left unfinished closes its connection once it has taken frameWait, with its
// line; a connection idle between frames has no deadline.
TEST(BridgeStalledFrame, ClosesTheConnectionIdleOnesStay) {
  RunningBridge running(1, settingsWith([](BridgeSettings& s) { s.frameWait = 200ms; }));
  Client idle(running.port);
  ASSERT_TRUE(served(idle));
  struct Case {
    std::string bytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"@CC@\0\0\x10\0{\"ta"s, "read payload error: read tcp "},
      {"@C", "read magic error: read tcp "},
      {"@CC@\0"s, "read length error: read tcp "},
  };
  for (const auto& c : cases) {
    Client stalled(running.port);
    stalled.sendRaw(c.bytes);
    EXPECT_TRUE(stalled.closedByPeer()) << c.line;
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : running.log->all())
        if (line.starts_with(c.line) && line.ends_with(": i/o timeout: frame not complete within 200 ms of its first byte"))
          return true;
      return false;
    })) << c.line;
    EXPECT_TRUE(eventually([&] { return running.log->has("TCP connection closed " + stalled.address + "\n"); }));
  }
  EXPECT_TRUE(served(idle));  // idle all the while, longer than the frame wait
}

// A frame dripped a byte at a time, each byte well within any idle limit, is closed once it has
// taken frameWait from its first byte, on a connection past its first frame too; the memory
// its header reserved comes back.
TEST(BridgeStalledFrame, DrippedFrameIsClosedWithinTheFrameWait) {
  RunningBridge running(1, settingsWith([](BridgeSettings& s) { s.frameWait = 1s; }));
  Client dripping(running.port);
  ASSERT_TRUE(served(dripping));
  const std::string frame = EncodeFrame(pingOfLength(1000));
  bool closed = false;
  for (size_t sent = 0; sent < frame.size() && !closed; ++sent) {
    if (::send(dripping.fd, frame.data() + sent, 1, MSG_NOSIGNAL) != 1) break;  // closed already
    if (sent == kHeaderSize) {
      EXPECT_TRUE(eventually([&] { return running.bridge.MemoryInUse() == FrameCost(1000); }));
    }
    pollfd p{dripping.fd, POLLIN, 0};
    closed = poll(&p, 1, 50 /*ms*/) == 1;  // the close; 50 ms between bytes: 50 s for the frame
  }
  EXPECT_TRUE(dripping.closedByPeer());
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : running.log->all())
      if (line.starts_with("read payload error: read tcp ") &&
          line.ends_with(": i/o timeout: frame not complete within 1000 ms of its first byte"))
        return true;
    return false;
  })) << ::testing::PrintToString(running.log->all());
  EXPECT_TRUE(eventually([&] { return running.bridge.MemoryInUse() == 0; }));
}

}  // namespace
}  // namespace tcp_bridge

namespace tcp_bridge {
namespace {

// A connection has firstFrameWait from its accept to send a whole frame, silent or slow; one
// that has sent a frame may then stay idle.
TEST(BridgeFirstFrame, ClosesConnectionsWithoutAFrameOnesThatSentOneStay) {
  RunningBridge running(1, settingsWith([](BridgeSettings& s) { s.firstFrameWait = 300ms; }));
  Client talking(running.port);
  ASSERT_TRUE(served(talking));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "read magic error: read tcp "},
      {"@CC@"s, "read length error: read tcp "},
      {"@CC@\0\0\0\x10{"s, "read payload error: read tcp "},  // within the stall limit all along
  };
  for (const auto& [bytes, line] : cases) {
    Client silent(running.port);
    silent.sendRaw(bytes);
    EXPECT_TRUE(silent.closedByPeer()) << line;
    EXPECT_TRUE(eventually([&, &line = line] {
      for (const auto& logged : running.log->all())
        if (logged.starts_with(line) && logged.ends_with("i/o timeout: no complete frame within 300 ms of connecting"))
          return true;
      return false;
    })) << line;
  }
  EXPECT_TRUE(served(talking));  // idle for longer than its own first-frame wait
}

// The frames being read and served share one budget, reserved once a header announces the
// length: a frame that does not fit closes its own connection with one line, the others go
// on, and an answered frame gives its memory back.
TEST(BridgeMemoryBudget, FrameOverTheBudgetClosesItsOwnConnection) {
  const uint64_t total = FrameCost(600) + FrameCost(400);
  RunningBridge running(1, settingsWith([&](BridgeSettings& s) { s.memory = total; }));
  // A frame whose header and first bytes are in holds its cost while the rest is awaited.
  Client holder(running.port);
  const std::string held = EncodeFrame(pingOfLength(600));
  holder.sendRaw(std::string_view(held).substr(0, 20));
  ASSERT_TRUE(eventually([&] { return running.bridge.MemoryInUse() == FrameCost(600); }));
  for (const size_t length : {401, 1001}) {
    Client over(running.port);
    over.sendRaw(EncodeFrame(pingOfLength(length)));
    EXPECT_TRUE(over.closedByPeer()) << length;
    const std::string line = fmt::format(
        "frame of {} bytes refused: it needs {} bytes of memory, {} of the {} bytes the bridge may hold are free "
        "(OVRA_BRIDGE_MEMORY)",
        length, FrameCost(length), FrameCost(400), total);
    EXPECT_TRUE(eventually([&] { return running.log->has(line); })) << ::testing::PrintToString(running.log->all());
  }
  Client fits(running.port);
  fits.sendRaw(EncodeFrame(pingOfLength(400)));
  EXPECT_TRUE(fits.readPayload().starts_with(kUnknownPing));

  holder.sendRaw(std::string_view(held).substr(20));
  EXPECT_TRUE(holder.readPayload().starts_with(kUnknownPing));
  EXPECT_TRUE(eventually([&] { return running.bridge.MemoryInUse() == 0; }));
  fits.sendRaw(EncodeFrame(pingOfLength(1000)));
  EXPECT_TRUE(fits.readPayload().starts_with(kUnknownPing));
}

// A frame dense with JSON values, which would take tens of times its length to read, is refused
// unread with its line, as an undecodable one: what its frame holds in the budget is all that
// reading frames can take. The connection goes on.
TEST(BridgeMemoryBudget, FrameOfEmptyObjectsIsRefusedUnread) {
  RunningBridge running(1);
  Client client(running.port);
  std::string empties = "[{}";
  while (empties.size() < 100000) empties += ",{}";
  empties += "]";
  ASSERT_GT(ParseCost(empties), ParseAllowance(static_cast<uint32_t>(empties.size())));
  client.sendRaw(EncodeFrame(empties));
  client.send({{"task", "ping"}, {"uuid", 1}});
  EXPECT_EQ(client.readPayload(), kUnknownPing + R"(,"uuid":1})");
  EXPECT_TRUE(running.log->has(fmt::format(
      "frame of {} bytes refused: reading its JSON may take {} bytes of memory, more than the {} a frame of its "
      "length holds",
      empties.size(), ParseCost(empties), ParseAllowance(static_cast<uint32_t>(empties.size())))))
      << ::testing::PrintToString(running.log->all());
  EXPECT_FALSE(running.log->hasPrefix("invalid JSON:"));
  EXPECT_TRUE(eventually([&] { return running.bridge.MemoryInUse() == 0; }));
}

// Keep-alive and user timeout short enough for a test.
constexpr KeepAlive kQuickKeepAlive{.idle = 1s, .interval = 1s, .probes = 1, .userTimeout = 1000ms};

// The client's socket vanishes without FIN or RST, as when its machine loses power: put into
// repair mode, its close sends nothing. The bridge's next keep-alive probe then meets a reset.
bool vanish(Client& client) {
  int one = 1;
  if (setsockopt(client.fd, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one) != 0) return false;
  client.closeNow();
  return true;
}

TEST_F(Bridge, VanishedClientEndsItsConnectionAndSession) {
  RunningBridge alive(port_, settingsWith([](BridgeSettings& s) { s.keepAlive = kQuickKeepAlive; }));
  Client client(alive.port);
  ASSERT_EQ(client.ask(connectTask()), kConnected);
  ASSERT_EQ(manager_->Clients().size(), 1u);
  const std::string address = client.address;
  if (!vanish(client)) GTEST_SKIP() << "TCP_REPAIR refused: " << std::strerror(errno) << " (needs CAP_NET_ADMIN)";
  EXPECT_TRUE(eventually([&] { return alive.log->has("TCP connection closed " + address + "\n"); }))
      << ::testing::PrintToString(alive.log->all());
  EXPECT_TRUE(eventually([&] { return alive.log->has("gRPC connection closed"); }));
  EXPECT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
}

// A client that stops reading while answers are written: the write that never completes fails
// after the user timeout, and the connection ends.
TEST_F(ScriptedBridge, ClientThatStopsReadingEndsItsConnection) {
  RunningBridge alive(servicePort_, settingsWith([](BridgeSettings& s) { s.keepAlive = kQuickKeepAlive; }));
  service_.set(json{{"big", std::string(3 << 20, 'x')}}.dump());
  Client client(alive.port);
  ASSERT_EQ(client.ask(connectTask()), kConnected);
  int small = 4096;
  setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Answers of 3 MiB each, several times what the two socket buffers hold; none is read.
  for (int i = 0; i < 4; ++i) client.send(callTask({{"type", "getDeviceStatus"}}));
  EXPECT_TRUE(eventually([&] { return alive.log->hasPrefix("write error: write tcp "); }))
      << ::testing::PrintToString(alive.log->all().size());
  EXPECT_TRUE(eventually([&] { return alive.log->has("TCP connection closed " + client.address + "\n"); }));
}

}  // namespace
}  // namespace tcp_bridge
