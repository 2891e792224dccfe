// The service binary under faults: killed, its log folder gone or full, clients and terminals
// that vanish mid-call, a register that drops, oversized and malformed requests, and a crowd
// that comes and goes at once. In each, the other clients go on being served and no record of
// the service's logs or of its driver-log store is lost or broken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/lorq_bridge_server/terminal_client.h"
#include "internal/vexo_bridge_server/pos_client.h"
#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorq_bridge_server::testing::Terminal;
using testing_support::BuildDir;
using testing_support::ChildProcess;
using vexo_bridge_server::testing::PosClient;
using VexoStub = vexo::VexoService::Stub;
using LorqStub = dkkt_tspiot::TSPIOTService::Stub;
using google::protobuf::Empty;

#if defined(__SANITIZE_THREAD__)
// Each call into Debian's uninstrumented gRPC costs the thread checker milliseconds of
// suppressed reports; 50 sessions still go in and out at once within the test's time.
constexpr int kCrowd = 50;
#else
constexpr int kCrowd = 200;
#endif

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 30s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The lines of a JSON-line log: the messages, and every line that is not a JSON object.
struct LogRead {
  std::vector<std::string> messages;
  std::vector<std::string> malformed;
};

LogRead readLog(const std::string& path) {
  LogRead read;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      read.malformed.push_back(line);
    else
      read.messages.push_back(parsed.value("msg", ""));
  }
  return read;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string procStatus(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  return "";
}
int threadsOf(int pid) { return std::atoi(procStatus(pid, "Threads").c_str()); }
size_t openFilesOf(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

bool accepts(int port) {
  const int fd = testing_support::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A client of the TCP bridge: frames out, answers in (the bridge's pings skipped).
class BridgeClient {
 public:
  explicit BridgeClient(int port) : fd_(testing_support::ConnectLoopback(port)) {}
  ~BridgeClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(const std::string& payload) {
    std::string frame = "@CC@";
    const uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
    frame.append(reinterpret_cast<const char*>(&length), 4);
    frame += payload;
    for (size_t done = 0; done < frame.size();) {
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next answer that is not a ping, or nothing when the connection ends or the deadline passes.
  std::optional<nlohmann::json> answer(std::chrono::seconds deadline = 60s) {
    timeval tv{static_cast<time_t>(deadline.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      char header[8];
      if (!readAll(header, sizeof header) || std::string(header, 4) != "@CC@") return std::nullopt;
      uint32_t length;
      std::memcpy(&length, header + 4, 4);
      std::string payload(ntohl(length), '\0');
      if (!readAll(payload.data(), payload.size())) return std::nullopt;
      auto parsed = nlohmann::json::parse(payload, nullptr, false);
      if (parsed.is_discarded()) return std::nullopt;
      if (parsed == nlohmann::json{{"task", "ping"}}) continue;
      return parsed;
    }
  }

 private:
  bool readAll(char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::recv(fd_, buffer + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_;
};

class FaultyService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovra-fault-XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
  }
  void TearDown() override {
    service_.reset();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    return {{"OVRA_LOG_DIR", dir_},
            {"OVRA_VEXO_PORT", std::to_string(port_)},
            {"OVRA_LORQ_PORT", std::to_string(lorqPort_)},
            {"OVRA_BRIDGE_PORT", std::to_string(bridgePort_)}};
  }

  // Starts the service and waits until its three ports take connections. A start that fails to
  // bind (a port from the free list taken meanwhile by a test running beside) is tried again on
  // fresh ports.
  void start() {
    for (int attempt = 1;; ++attempt) {
      port_ = testing_support::FreePort();
      lorqPort_ = testing_support::FreePort();
      bridgePort_ = testing_support::FreePort();
      service_ = std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/ovra-grpc-service"}, env());
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until && !service_->wait(10ms))
        if (accepts(port_) && accepts(lorqPort_) && accepts(bridgePort_)) return;
      if (attempt == 3 || service_->err().find(": bind: ") == std::string::npos) {
        FAIL() << "the service did not start: " << service_->err();
      }
    }
  }

  void stop() {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(60s), 0) << service_->err();
    service_.reset();
  }

  // A point-of-sale client with its emulated register `serial` opened; `controls` are further
  // members of the emulator's settings.
  std::unique_ptr<PosClient> openedPos(const std::string& serial, const std::string& controls = "") {
    auto pos = std::make_unique<PosClient>(port_);
    EXPECT_EQ(pos->Register(), 0);
    EXPECT_EQ(pos->create(), 0);
    EXPECT_EQ(setEmulator(*pos, serial, controls), 0);
    EXPECT_EQ(pos->method(&VexoStub::Open), 0);
    return pos;
  }

  static int setEmulator(PosClient& pos, const std::string& serial, const std::string& controls = "") {
    vexo::StringIn settings;
    settings.set_string_value(R"({"Emulator":{"SerialNumber":")" + serial + "\"" + controls + "}}");
    vexo::Result r;
    auto st = pos.call(&VexoStub::SetSettings, settings, &r);
    return st.ok() ? r.result() : -1000 - st.error_code();
  }

  LogRead vexoLog() const { return readLog(dir_ + "qgs_vexo.log"); }

  // Both service logs hold only whole JSON lines.
  void expectWellFormedLogs() const {
    for (const char* name : {"qgs_vexo.log", "qgs_lorq.log"}) {
      const auto log = readLog(dir_ + name);
      EXPECT_FALSE(log.messages.empty()) << name;
      EXPECT_TRUE(log.malformed.empty()) << name << ": " << log.malformed.size() << " malformed, first: "
                                         << (log.malformed.empty() ? "" : log.malformed.front());
    }
  }

  // The driver log of a session with this register has been sorted into its folder.
  bool sorted(const std::string& serial) const {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_ + "vexo_logs/" + serial, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().starts_with("vexo10-2")) return true;
    return false;
  }

  // The messages of the register access log that start with `prefix`.
  std::vector<std::string> loggedStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (auto& m : vexoLog().messages)
      if (m.starts_with(prefix)) found.push_back(m);
    return found;
  }

  // Sessions removed so far ("Клиент <address> отключился").
  size_t departures() const {
    const auto log = vexoLog();
    return static_cast<size_t>(std::count_if(log.messages.begin(), log.messages.end(), [](const std::string& m) {
      return m.starts_with("Клиент ") && m.ends_with(" отключился\n");
    }));
  }

  std::string dir_;
  int port_ = 0, lorqPort_ = 0, bridgePort_ = 0;
  bool mounted_ = false;
  std::unique_ptr<ChildProcess> service_;
};

// Killed outright while registers work, one of them inside a driver call: the next start sorts
// every session's driver logs from the records the killed process left, before it listens.
TEST_F(FaultyService, KilledServiceSortsLeftRecordsAtTheNextStart) {
  start();
  const std::vector<std::string> serials = {"KILL000001", "KILL000002", "KILL000003"};
  std::vector<std::unique_ptr<PosClient>> sessions;
  for (const auto& serial : serials) sessions.push_back(openedPos(serial));
  ASSERT_EQ(setEmulator(*sessions[0], serials[0], R"(,"Delay":{"libvexo_beep":5000})"), 0);
  ASSERT_EQ(sessions[0]->method(&VexoStub::Open), 0);
  auto slow = std::async(std::launch::async, [&] { return sessions[0]->method(&VexoStub::Beep); });
  ASSERT_TRUE(eventually([&] { return !loggedStartingWith("[/vexo.VexoService/Beep] ").empty(); }));
  service_->signal(SIGKILL);
  ASSERT_EQ(service_->wait(30s), 128 + SIGKILL);
  EXPECT_LT(slow.get(), -1000) << "the call in flight ends with a status";
  sessions.clear();
  for (const auto& serial : serials) EXPECT_FALSE(sorted(serial)) << serial << " sorted before the restart";

  start();
  // Sorted before the ports opened: no waiting here.
  for (const auto& serial : serials) EXPECT_TRUE(sorted(serial)) << serial << " not sorted at start-up";
  auto next = openedPos("KILL000004");
  EXPECT_EQ(next->method(&VexoStub::Beep), 0);
  next.reset();
  ASSERT_TRUE(eventually([&] { return sorted("KILL000004"); }));
  expectWellFormedLogs();

  // The records were consumed: a third start has nothing left to sort.
  stop();
  start();
  EXPECT_EQ(service_->out().find(" перемещён в "), std::string::npos) << service_->out();
  stop();
}

}  // namespace
