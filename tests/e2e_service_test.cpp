// The service binary started as the service manager would, with its overrides, talking to a
// point-of-sale client over gRPC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/vexo_bridge_server/pos_client.h"
#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BuildDir;
using testing_support::ChildProcess;
using vexo_bridge_server::testing::PosClient;

// Reads the whole file afresh on each call, which lets callers poll it. A file that does not exist
// yet gives an empty list: the stream fails to open and the first getline ends the loop.
std::vector<nlohmann::json> logLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  // Each line must be one complete JSON value: parse throws on anything else, an empty line
  // included.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The service may still be starting: retry the registration until it is answered.
bool eventually_registered(PosClient& client) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    // Zero is the answer of a successful registration. The deadline is looked at only between
    // attempts, so a call that blocks can carry the wait past 30 seconds.
    if (client.Register() == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so tests share no folder, and the ports
// are picked again every time.
class ServiceBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovra-e2e-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable array. The slash added
    // here lets file names be appended to dir_ directly.
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    port_ = testing_support::FreePort();
    lorqPort_ = testing_support::FreePort();
    bridgePort_ = testing_support::FreePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env() const {
    // dir_ already ends in a slash, so the state path comes out like /tmp/ovra-e2e-abc123//state,
    // which the system reads as a single separator.
    return {{"OVRA_LOG_DIR", dir_},
            {"OVRA_STATE_DIR", dir_ + "/state"},
            {"OVRA_VEXO_PORT", std::to_string(port_)},
            {"OVRA_LORQ_PORT", std::to_string(lorqPort_)},
            {"OVRA_BRIDGE_PORT", std::to_string(bridgePort_)}};
  }
  std::unique_ptr<ChildProcess> start(const std::string& binary = BuildDir() + "/ovra-grpc-service",
                                      const std::map<std::string, std::string>& settings = {}) {
    auto environment = env();
    // Assignment replaces a value env() already gave, where insert would keep the old one, so a
    // test's own settings win.
    for (const auto& [name, value] : settings) environment[name] = value;
    return std::make_unique<ChildProcess>(std::vector<std::string>{binary}, environment);
  }

  // Starts the service and waits until its three ports take connections.
  std::unique_ptr<ChildProcess> startServing() {
    // The ports go in by address, and both lambdas read the members when they are called. A number
    // changed between tries therefore reaches the child's environment and the readiness check
    // alike.
    return testing_support::StartOnFreePorts(
        {&port_, &lorqPort_, &bridgePort_}, [&] { return start(); },
        [&](ChildProcess& service) { return testing_support::ServesOn(service, {port_, lorqPort_, bridgePort_}); });
  }

  std::string dir_;
  int port_ = 0, lorqPort_ = 0, bridgePort_ = 0;
};

TEST_F(ServiceBinary, StartsUpInOrderAndServes) {
  auto service = startServing();
  ASSERT_TRUE(service->waitForOutput("TcpBridge Server has started on the port", 30s)) << service->err();
  // All positions below are searched in this one copy, so they can be compared with each other.
  const auto out = service->out();
  const auto version = out.find("OVRA: Vexo grpc service, version 0.0.0.35-29c33d92\n");
  const auto driver = out.find("Driver Version ");
  const auto vexo = out.find("User Server has started on the port " + std::to_string(port_) + "\n");
  const auto lorq = out.find("Lorq Server has started on the port " + std::to_string(lorqPort_) + "\n");
  const auto bridge = out.find("TcpBridge Server has started on the port " + std::to_string(bridgePort_) + "\n");
  // Position 0 means nothing was printed before the version line.
  EXPECT_EQ(version, 0u) << out;
  EXPECT_LT(version, driver);
  EXPECT_LT(driver, vexo);
  // A missing line gives npos, the largest size_t, which the min below would pass over in favour
  // of the other line, so each is checked by itself first.
  EXPECT_NE(lorq, std::string::npos) << out;
  EXPECT_NE(bridge, std::string::npos) << out;
  // Each front end starts on a task of its own: only the first line's place is fixed.
  EXPECT_LT(driver, std::min(lorq, bridge));

  for (const char* log : {"qgs_vexo.log", "qgs_lorq.log"}) {
    // The service writes its logs in batches, a moment after the lines are made.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (logLines(dir_ + log).size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    auto lines = logLines(dir_ + log);
    // Stops the test before the indexing below could run past the end of a short log.
    ASSERT_GE(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0]["msg"], "Запущено приложение \"GRPC-сервис драйвера ККТ\" версии: 0.0.0.35-29c33d92");
    // The folder is new for this test, so the file is reported as created, and both logs name the
    // same one.
    EXPECT_EQ(lines[1]["msg"], "Файл конфигурации создан: " + dir_ + "vexo10_log.properties");
    EXPECT_TRUE(lines[2]["msg"].get<std::string>().starts_with("Версия библиотеки драйвера: "));
  }

  // A point-of-sale client works its register; its driver's logs are sorted when it leaves.
  PosClient client(port_);
  ASSERT_TRUE(eventually_registered(client));
  ASSERT_EQ(client.create("1"), 0);
  vexo::StringIn settings;
  // This serial number comes back as the name of the folder searched below, so the two must be
  // changed together.
  settings.set_string_value(R"({"Emulator":{"SerialNumber":"0123456789"}})");
  vexo::Result r;
  ASSERT_TRUE(client.call(&vexo::VexoService::Stub::SetSettings, settings, &r).ok());
  ASSERT_EQ(client.method(&vexo::VexoService::Stub::Open), 0);
  ASSERT_EQ(client.method(&vexo::VexoService::Stub::Beep), 0);
  // Has to come before the search, since the logs are sorted only once the client has left.
  client.Unregister();

  const fs::path sorted = dir_ + "vexo_logs/0123456789";
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // The folder may not exist yet. With the error code overload that sets ec instead of throwing,
    // and the outer loop tries again after a pause.
    for (auto it = fs::directory_iterator(sorted, ec); !ec && it != fs::directory_iterator(); ++it)
      found = found || it->path().filename().string().starts_with("vexo10-2");
    if (!found) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(found) << "no sorted driver log in " << sorted;

  // SIGTERM kills a process that does not handle it; the 0 expected next stands for an orderly
  // exit.
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(30s), 0);
}

TEST_F(ServiceBinary, MissingDriverLibraryEndsTheStartBeforeAnyPort) {
  // The executables alone in a folder, and no system-wide library to fall back on.
  const auto lonely = dir_ + "bin/ovra-grpc-service";
  // copy_file does not create parent folders, so this comes first.
  fs::create_directories(dir_ + "bin");
  fs::copy_file(BuildDir() + "/ovra-grpc-service", lonely);
  fs::copy_file(BuildDir() + "/ovra-driver-host", dir_ + "bin/ovra-driver-host");  // the driver alone is missing
  auto service = start(lonely);
  EXPECT_EQ(service->wait(30s), 1);
  // The text after the dash is the reason for the failed load and is left out of the comparison.
  EXPECT_NE(service->err().find("Server error: Can't create driver can't load library \"libvexo10.so\" - "),
            std::string::npos)
      << service->err();
  EXPECT_EQ(service->out().find("User Server has started"), std::string::npos);
  // The process has already ended, so the log is read once, without polling, and its last line is
  // the final message.
  auto lines = logLines(dir_ + "qgs_vexo.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back()["msg"].get<std::string>().starts_with("Ошибка создания драйвера, дальнейшая работа невозможна: "));
}

// Hosted (the default), a service without its driver host program could create no instance: it
// says so, and what to do, and stops.
TEST_F(ServiceBinary, MissingDriverHostProgramEndsTheStartWithWhatToDo) {
  const auto lonely = dir_ + "bin/ovra-grpc-service";
  fs::create_directories(dir_ + "bin");
  fs::copy_file(BuildDir() + "/ovra-grpc-service", lonely);
  // The reverse of the test above: the library is present and only the host program is absent, so
  // the error must name the host.
  fs::copy_file(BuildDir() + "/libvexo10.so", dir_ + "bin/libvexo10.so");
  // The mode is set outright, so the test does not depend on the default.
  auto service = start(lonely, {{"OVRA_DRIVER_MODE", "hosted"}});
  EXPECT_EQ(service->wait(30s), 1);
  EXPECT_NE(service->err().find("Server error: the driver host program " + dir_ + "bin/ovra-driver-host can't be run "
                                "(No such file or directory): reinstall the package, or set OVRA_DRIVER_MODE=inline"),
            std::string::npos)
      << service->err();
  EXPECT_EQ(service->out().find("User Server has started"), std::string::npos);
}

// Any of the three ports taken ends the process, though the others were bound.
TEST_F(ServiceBinary, AnyPortTakenEndsTheProcess) {
  for (const int* taken : {&port_, &lorqPort_, &bridgePort_}) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(*taken));
    // The same wildcard address the service reports in its error, so the two binds collide.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a listening socket keeps its port even from a binder that sets SO_REUSEADDR.
    ASSERT_EQ(listen(holder, 1), 0);
    auto service = start();
    EXPECT_EQ(service->wait(30s), 1);
    const auto expected = "listen tcp 0.0.0.0:" + std::to_string(*taken) + ": bind: ";
    const auto err = service->err();
    EXPECT_NE(err.find("Server error: "), std::string::npos) << err;
    EXPECT_NE(err.find(expected, err.find("Server error: ")), std::string::npos) << err;
    // The next pass starts the service on the same three numbers, so a port still held would fail
    // it for the wrong one.
    close(holder);
  }
}

}  // namespace
