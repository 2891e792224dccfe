// The service binary as an operator runs it: readiness told to a stand-in for systemd, health
// on both gRPC ports, many registers under the usual soft limit of open files, and files that
// others cannot read.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "api/grpc/health/v1/health.grpc.pb.h"
#include "internal/vexo_bridge_server/pos_client.h"
#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckResponse;
using testing_support::Accepts;
using testing_support::BuildDir;
using testing_support::ChildProcess;
using testing_support::ServesOn;
using vexo_bridge_server::testing::PosClient;

// A datagram socket where systemd would listen for a notify service's messages.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or nothing when none came before the deadline.
  std::optional<std::string> next(std::chrono::milliseconds deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

HealthCheckResponse::ServingStatus healthOf(int port, const std::string& name) {
  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(name);
  HealthCheckResponse response;
  return stub->Check(&context, request, &response).ok() ? response.status() : HealthCheckResponse::UNKNOWN;
}

// The open-file limits of a running process, from /proc: soft, hard.
std::pair<std::string, std::string> fileLimitsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class OperatedBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovra-ops-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "the service logged:\n" << testing_support::LoggedProblems(dir_);
    fs::remove_all(dir_);
  }

  // Starts the service with `extra` in its environment, on free ports; `ready` tells when the
  // start has succeeded.
  std::unique_ptr<ChildProcess> startService(std::map<std::string, std::string> extra,
                                             const std::function<bool(ChildProcess&)>& ready) {
    return testing_support::StartOnFreePorts({&ports_[0], &ports_[1], &ports_[2]}, [&] {
      auto env = extra;
      env["OVRA_LOG_DIR"] = dir_;
      env["OVRA_STATE_DIR"] = dir_ + "/state";
      env["OVRA_VEXO_PORT"] = std::to_string(ports_[0]);
      env["OVRA_LORQ_PORT"] = std::to_string(ports_[1]);
      env["OVRA_BRIDGE_PORT"] = std::to_string(ports_[2]);
      return std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/ovra-grpc-service"}, env);
    }, ready);
  }

  std::string dir_;
  std::array<int, 3> ports_{};
};

// READY=1 comes once all three ports take connections, STOPPING=1 when a stop begins.
TEST_F(OperatedBinary, ReadinessReachesSystemd) {
  NotifySocket systemd(dir_ + "notify");
  std::optional<std::string> ready;
  auto service = startService({{"NOTIFY_SOCKET", systemd.path()}}, [&](ChildProcess&) {
    ready = systemd.next(30s);
    return ready.has_value();
  });
  ASSERT_EQ(ready, "READY=1") << service->err();
  for (int port : ports_) EXPECT_TRUE(Accepts(port)) << port;
  EXPECT_EQ(healthOf(ports_[0], ""), HealthCheckResponse::SERVING);
  EXPECT_EQ(healthOf(ports_[0], "vexo.VexoService"), HealthCheckResponse::SERVING);
  EXPECT_EQ(healthOf(ports_[1], "dkkt_tspiot.TSPIOTService"), HealthCheckResponse::SERVING);

  service->signal(SIGTERM);
  EXPECT_EQ(systemd.next(30s), "STOPPING=1");
  EXPECT_EQ(service->wait(30s), 0);
  EXPECT_EQ(systemd.next(0ms), std::nullopt);  // nothing more
}

// Started with the soft limit of 1024 open files that systemd gives by default, the service
// raises it to the hard limit and serves 1000 registers, each with its connection and driver.
TEST_F(OperatedBinary, ServesAThousandSessionsFromASoftLimitOf1024) {
#if defined(__SANITIZE_THREAD__)
  // Every call into Debian's uninstrumented gRPC raises reports that the suppressions then drop,
  // at a cost of milliseconds each: a thousand sessions take longer than a test may run. The
  // plain and the ASan+UBSan suites run it.
  GTEST_SKIP() << "too slow under the thread checker";
#endif
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files here is only " << mine.rlim_max;
  // The child inherits the limits at its start: 1024 for it, then the hard one for this test's
  // own 1000 connections.
  rlimit low = mine;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // A driver host each, as the service runs by default; under ASan a thousand instrumented hosts
  // would take gigabytes, and the service's own files are what this is about.
  std::map<std::string, std::string> mode;
#if defined(__SANITIZE_ADDRESS__)
  mode["OVRA_DRIVER_MODE"] = "inline";
#endif
  auto service = startService(mode, [&](ChildProcess& child) { return ServesOn(child, {ports_[0], ports_[1], ports_[2]}); });
  testing_support::RaiseFileLimit();
  const auto [soft, hard] = fileLimitsOf(service->pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));

  constexpr int kSessions = 1000;
  constexpr int kThreads = 16;
  std::vector<std::unique_ptr<PosClient>> clients(kSessions);
  std::atomic<int> served{0};
  std::mutex failedMu;
  std::string firstFailure;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += kThreads) {
        clients[i] = std::make_unique<PosClient>(ports_[0]);
        vexo::Result created;
        const int registered = clients[i]->Register();
        const auto st = registered == 0 ? clients[i]->call(&vexo::VexoService::Stub::Create, vexo::LibraryInfo(), &created)
                                        : grpc::Status::OK;
        const int opened = st.ok() && created.result() == 0 ? clients[i]->method(&vexo::VexoService::Stub::Open) : -1;
        if (opened == 0) {
          ++served;
          continue;
        }
        std::lock_guard lock(failedMu);
        if (firstFailure.empty())
          firstFailure = fmt::format("session {}: registered {}, create {} {} / {}, open {}", i, registered,
                                     static_cast<int>(st.error_code()), st.error_message(), created.result(), opened);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, kSessions) << firstFailure << "\n" << service->err();
  // All of them at once, still working their registers.
  EXPECT_EQ(clients.front()->method(&vexo::VexoService::Stub::Beep), 0);
  EXPECT_EQ(clients.back()->method(&vexo::VexoService::Stub::Beep), 0);
  EXPECT_FALSE(service->wait(0ms)) << service->err();
  clients.clear();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(60s), 0);
}

// Whatever mask it is started with, the service's files (its logs, the driver's logs and their
// sorted copies, the stores, the driver log configuration) give others nothing and the group no
// write; the driver host, which writes the driver's logs, inherits the service's mask.
TEST_F(OperatedBinary, ItsFilesAreClosedToOthersUnderAnOpenMask) {
  const mode_t testMask = umask(0);  // the service starts with it: nothing closed by inheritance
  auto service = startService({}, [&](ChildProcess& child) { return ServesOn(child, {ports_[0]}); });
  umask(testMask);
  ASSERT_TRUE(Accepts(ports_[0])) << service->err();
  {
    PosClient client(ports_[0]);
    ASSERT_EQ(client.Register(), 0);
    ASSERT_EQ(client.create("1"), 0);
    vexo::StringIn settings;
    settings.set_string_value(R"({"Emulator":{"SerialNumber":"MODES00001"}})");
    vexo::Result r;
    ASSERT_TRUE(client.call(&vexo::VexoService::Stub::SetSettings, settings, &r).ok());
    ASSERT_EQ(client.method(&vexo::VexoService::Stub::Open), 0);
    ASSERT_EQ(client.method(&vexo::VexoService::Stub::Beep), 0);
  }  // the client leaves: its driver logs are sorted
  const fs::path sorted = dir_ + "vexo_logs/MODES00001";
  ASSERT_TRUE(testing_support::eventually([&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(sorted, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with("vexo10-2")) return true;
    return false;
  })) << "no sorted driver log in " << sorted;
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(30s), 0);

  for (const char* made : {"qgs_vexo.log", "vexo10_log.properties", "_db", "temp", "state/_outcomes"})
    EXPECT_TRUE(fs::exists(dir_ + made)) << made;
  std::vector<std::string> open;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_symlink()) continue;
    const auto perms = entry.symlink_status().permissions();
    if ((perms & (fs::perms::others_all | fs::perms::group_write)) != fs::perms::none)
      open.push_back(fmt::format("{} {:o}", entry.path().string(), static_cast<unsigned>(perms)));
  }
  EXPECT_TRUE(open.empty()) << fmt::format("{}", fmt::join(open, "\n"));
}

// A point-of-sale client whose register (with the given serial number) is open and has logged.
std::unique_ptr<PosClient> openRegister(int port, const std::string& serial) {
  auto client = std::make_unique<PosClient>(port);
  vexo::StringIn settings;
  settings.set_string_value(fmt::format(R"({{"Emulator":{{"SerialNumber":"{}"}}}})", serial));
  vexo::Result r;
  if (client->Register() != 0 || client->create("1") != 0 ||
      !client->call(&vexo::VexoService::Stub::SetSettings, settings, &r).ok() ||
      client->method(&vexo::VexoService::Stub::Open) != 0 || client->method(&vexo::VexoService::Stub::Beep) != 0)
    ADD_FAILURE() << "register " << serial << " not opened";
  return client;
}

// The driver's main logs in the temp folder ("vexo10-<socket>.log").
std::set<std::string> driverLogs(const fs::path& temp) {
  std::set<std::string> logs;
  std::error_code ec;
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with("vexo10-")) logs.insert(it->path().string());
  return logs;
}

// What a driver may put in place of its log in the temp folder: the sorting must neither wait
// on it nor read through it.
const std::pair<const char*, void (*)(const fs::path&)> kOddLogs[] = {
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
};

// Opens a register and puts each odd thing in place of its driver's log, in turn.
std::vector<std::unique_ptr<PosClient>> registersWithOddLogs(int port, const fs::path& temp, const std::string& serial) {
  std::vector<std::unique_ptr<PosClient>> clients;
  for (const auto& [name, make] : kOddLogs) {
    const auto before = driverLogs(temp);
    clients.push_back(openRegister(port, fmt::format("{}{}", serial, clients.size())));
    std::vector<std::string> made;
    for (const auto& log : driverLogs(temp))
      if (!before.contains(log)) made.push_back(log);
    if (made.size() != 1) {
      ADD_FAILURE() << name << ": " << made.size() << " new driver logs";
      continue;
    }
    fs::remove(made[0]);
    make(made[0]);
  }
  return clients;
}

// A driver log replaced by a FIFO or by a link to /dev/zero: its session ends, later sessions'
// logs are sorted, and a service killed with such leftovers in its store listens again at once
// after a restart (the leftovers are sorted after the ports open, and skipped with a line each).
TEST_F(OperatedBinary, DriverLogsThatAreNoFilesStallNeitherTheSortingNorARestart) {
  const auto serves = [&](ChildProcess& child) { return ServesOn(child, {ports_[0], ports_[1], ports_[2]}, 20s); };
  auto service = startService({}, serves);
  ASSERT_TRUE(Accepts(ports_[0])) << service->err();
  const fs::path temp = dir_ + "temp";
  registersWithOddLogs(ports_[0], temp, "ODDLOG").clear();  // the sessions end
  openRegister(ports_[0], "NEXTLOG01").reset();
  const auto sortedNext = [&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_ + "vexo_logs/NEXTLOG01", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().starts_with("vexo10-2")) return true;
    return false;
  };
  EXPECT_TRUE(testing_support::eventually(sortedNext, 20s)) << service->out();
  EXPECT_TRUE(testing_support::eventually([&] {
    return service->out().find("not a regular file (a FIFO)") != std::string::npos &&
           service->out().find("not a regular file (a symbolic link)") != std::string::npos;
  }, 20s)) << service->out();

  // Killed while two such sessions are open: their records are left in the store.
  auto left = registersWithOddLogs(ports_[0], temp, "LEFTLOG");
  service->signal(SIGKILL);
  ASSERT_TRUE(service->wait(30s));
  left.clear();
  service = startService({}, serves);
  EXPECT_TRUE(serves(*service)) << service->out() << service->err();
  EXPECT_TRUE(testing_support::eventually([&] {
    const std::string out = service->out();
    size_t skipped = 0;
    for (auto at = out.find("not a regular file"); at != std::string::npos; at = out.find("not a regular file", at + 1))
      ++skipped;
    return skipped == 2;
  }, 20s)) << service->out();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(30s), 0);
}

// A health check over a connection from `source`; its status.
grpc::Status healthCheckFrom(const char* source, int port) {
  const int fd = testing_support::ConnectFrom(source, port);
  if (fd < 0) return {grpc::StatusCode::UNAVAILABLE, "no connection"};
  auto stub = grpc::health::v1::Health::NewStub(grpc::CreateInsecureChannelFromFd("127.0.0.1", fd));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  HealthCheckResponse response;
  return stub->Check(&context, {}, &response);
}

// What a gRPC server says first on a connection from `source`: the bytes that come back within 10 s
// of the client's HTTP/2 preface and empty SETTINGS frame ("" when the server closed it unheard).
std::string firstWordsTo(const char* source, int port) {
  const int fd = testing_support::ConnectFrom(source, port);
  if (fd < 0) return "no connection";
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  (void)send(fd, preface.data(), preface.size(), MSG_NOSIGNAL);
  pollfd ready{fd, POLLIN, 0};
  std::string heard = "nothing within 10 s";
  if (poll(&ready, 1, 10000) == 1) {
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    heard = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  close(fd);
  return heard;
}

// Bound to 127.0.0.1 only, and serving only 127.0.0.1 itself: nothing listens on 127.0.0.2, and a
// peer from there is closed at the door of every port before the server says a word (so no call,
// health and reflection included, can reach it), with one log line, while 127.0.0.1 is served on
// every port.
TEST_F(OperatedBinary, ListensWhereToldAndServesOnlyTheAllowedNetworks) {
  auto service = startService({{"OVRA_VEXO_ADDR", "127.0.0.1"},
                               {"OVRA_LORQ_ADDR", "127.0.0.1"},
                               {"OVRA_BRIDGE_ADDR", "127.0.0.1"},
                               {"OVRA_ALLOW_FROM", "127.0.0.1/32"}},
                              [&](ChildProcess& child) { return child.waitForOutput("TcpBridge Server has started", 30s); });
  ASSERT_TRUE(ServesOn(*service, {ports_[0], ports_[1], ports_[2]})) << service->err();
  EXPECT_NE(service->out().find("User Server listens on 127.0.0.1:" + std::to_string(ports_[0])), std::string::npos)
      << service->out();
  for (int port : ports_) EXPECT_LT(testing_support::ConnectFrom("127.0.0.1", port, "127.0.0.2"), 0) << port << " listens beyond 127.0.0.1";

  for (int port : {ports_[0], ports_[1]}) {
    EXPECT_EQ(firstWordsTo("127.0.0.2", port), "") << port << ": a refused peer hears the server";
    EXPECT_NE(firstWordsTo("127.0.0.1", port), "") << port;  // the server's SETTINGS
    EXPECT_EQ(healthCheckFrom("127.0.0.2", port).error_code(), grpc::StatusCode::UNAVAILABLE) << port;
    EXPECT_TRUE(healthCheckFrom("127.0.0.1", port).ok()) << port;
  }
  const int bridge = testing_support::ConnectFrom("127.0.0.2", ports_[2]);
  ASSERT_GE(bridge, 0);
  char byte = 0;
  EXPECT_EQ(recv(bridge, &byte, 1, 0), 0) << "a refused bridge connection is closed at once";
  close(bridge);

  PosClient pos(ports_[0]);
  EXPECT_EQ(pos.Register(), 0);
  EXPECT_EQ(pos.create(), 0);
  EXPECT_TRUE(testing_support::eventually([&] {
    const auto logged = testing_support::LoggedProblems(dir_);
    return logged.find("127.0.0.2 is outside OVRA_ALLOW_FROM") != std::string::npos;
  })) << testing_support::LoggedProblems(dir_);
  const auto logged = testing_support::LoggedProblems(dir_);
  EXPECT_EQ(logged.find("127.0.0.2 is outside"), logged.rfind("127.0.0.2 is outside")) << "one line a minute: " << logged;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(60s), 0);
}

// A connection carries at most 100 calls at once: the next waits in the client for a place, while
// another connection is served.
TEST_F(OperatedBinary, OneConnectionCarriesAHundredCallsAtOnce) {
  auto service = startService({}, [&](ChildProcess& child) { return child.waitForOutput("Lorq Server has started", 30s); });
  ASSERT_TRUE(testing_support::eventually([&] { return healthOf(ports_[0], "") == HealthCheckResponse::SERVING &&
                                                       healthOf(ports_[1], "") == HealthCheckResponse::SERVING; }))
      << service->err();
  for (int port : {ports_[0], ports_[1]}) {
    grpc::ChannelArguments own;  // a connection no other channel of this test shares
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = grpc::health::v1::Health::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), own));
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReader<HealthCheckResponse>>> watches;
    for (int i = 0; i < 100; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      watches.push_back(stub->Watch(contexts.back().get(), {}));
      HealthCheckResponse first;
      ASSERT_TRUE(watches.back()->Read(&first)) << "watch " << i << " on " << port;
    }
    grpc::ClientContext waiting;
    waiting.set_deadline(std::chrono::system_clock::now() + 1s);
    HealthCheckResponse response;
    EXPECT_EQ(stub->Check(&waiting, {}, &response).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << port;
    EXPECT_EQ(healthOf(port, ""), HealthCheckResponse::SERVING) << port;  // a connection of its own
    for (auto& context : contexts) context->TryCancel();
    for (auto& watch : watches) (void)watch->Finish();
  }
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(60s), 0);
}

// The first call of the README: scripts/demo sells an item against the running service.
TEST_F(OperatedBinary, DemoSellsAnItem) {
  // A driver host each, as the service runs by default; under ASan a thousand instrumented hosts
  // would take gigabytes, and the service's own files are what this is about.
  std::map<std::string, std::string> mode;
#if defined(__SANITIZE_ADDRESS__)
  mode["OVRA_DRIVER_MODE"] = "inline";
#endif
  auto service = startService(mode, [&](ChildProcess& child) { return ServesOn(child, {ports_[0]}); });
  ASSERT_TRUE(Accepts(ports_[0])) << service->err();
  ChildProcess demo({std::string(OVRA_SOURCE_DIR) + "/scripts/demo", "--port", std::to_string(ports_[0])});
  ASSERT_EQ(demo.wait(120s), 0) << demo.out() << demo.err();
  const auto out = demo.out();
  for (const char* line : {"register: ok\n", "create the driver: ok\n", "open the register: ok\n",
                           "task openShift: ok\n", "task sell: ok\n", "\"receiptNumber\": 1,", "\"total\": 45.5\n",
                           "\"change\": 4.5,"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " not in:\n" << out;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(30s), 0);
}

}  // namespace
