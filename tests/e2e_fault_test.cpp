// The service binary under faults: killed, its log folder gone or full, clients and terminals
// that vanish mid-call, a register that drops, oversized and malformed requests, and a crowd
// that comes and goes at once. In each, the other clients go on being served and no record of
// the service's logs or of its driver-log store is lost or broken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <sstream>
#include <zlib.h>
#include <fmt/core.h>
#include <lmdb.h>
#include <cstring>

#include "internal/concurrency/worker_pool.h"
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

using testing_support::eventually;

// The lines of a JSON-line log: the messages, and every line that is not a JSON object.
struct LogRead {
  std::vector<std::string> messages;
  std::vector<std::string> malformed;
};

// Reads plain and gzipped files alike (gzread passes a plain file through).
LogRead readLog(const std::string& path) {
  LogRead read;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return read;
  std::string text;
  char buffer[65536];
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  gzclose(in);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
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

// The record a committed transaction of the LMDB store at `path` holds under `key`, read as a
// second process.
std::optional<std::string> committedRecord(const std::string& path, const std::string& key) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return std::nullopt;
  mdb_env_set_maxdbs(env, 4);
  std::optional<std::string> found;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0600) == 0 &&
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
    if (mdb_dbi_open(txn, "Outcomes", 0, &dbi) == 0 && mdb_get(txn, dbi, &k, &v) == 0)
      found.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return found;
}

bool committedKey(const std::string& path, const std::string& key) { return committedRecord(path, key).has_value(); }

// Whether the log sorter's store at path (read as another process reads it) still holds a
// record of the register with this serial number.
bool sortingRecordOf(const std::string& path, const std::string& serial) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return false;
  mdb_env_set_maxdbs(env, 1);
  bool found = false;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  MDB_cursor* cursor = nullptr;
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0600) == 0 &&
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    if (mdb_dbi_open(txn, "Sockets", 0, &dbi) == 0 && mdb_cursor_open(txn, dbi, &cursor) == 0) {
      const std::string want = "\"Serial\":\"" + serial + "\"";
      MDB_val k{}, v{};
      for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0 && !found;
           rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
        found = std::string_view(static_cast<const char*>(v.mv_data), v.mv_size).find(want) != std::string_view::npos;
      mdb_cursor_close(cursor);
    }
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return found;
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

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The service's own threads: those that carry the process's name. gRPC names the threads of its
// pools (timers, executor, event engine, callbacks), grows them on first use and under load, and
// ends them on its own schedule; their number is gRPC's, not a leak of the service's.
int threadsOf(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string name = firstLine(proc / "comm");
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    n += firstLine(it->path() / "comm") == name;
  return n;
}
// Threads the service may start at any time and keep for a while without a leak: the thread
// that stands ready to take over the waiting on gRPC's queue (it ends after 10 s idle), and the
// workers of its two fixed queues (session ends, log sorting), which start again when one was
// refused. A leak grows with the crowd, far beyond this.
constexpr int kStartedOnDemand = 4 + 2 + 1;

// The service's own thread count once it has stayed the same for longer than the service's
// workers stay idle, or nothing when it keeps changing for 90 s.
std::optional<int> settledThreadsOf(int pid) {
  int count = threadsOf(pid);
  auto since = std::chrono::steady_clock::now();
  const bool settled = eventually([&] {
    if (const int now = threadsOf(pid); now != count) {
      count = now;
      since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - since > concurrency::WorkerPool::kDefaultIdleLimit + 2s;
  }, 90s);
  if (!settled) return std::nullopt;
  return count;
}

size_t openFilesOf(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Thread names and their counts, for a look at what has not ended.
std::string threadNames(int pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++names[firstLine(it->path() / "comm")];
  }
  std::string out;
  for (auto& [name, n] : names) out += fmt::format("{} x{}, ", name, n);
  return out;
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
    return sendRaw(frame + payload);
  }
  // Bytes as they are, for a peer that breaks the framing.
  bool sendRaw(const std::string& frame) {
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
    if (HasFailure()) std::cerr << "the service logged:\n" << testing_support::LoggedProblems(dir_);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env{{"OVRA_LOG_DIR", dir_},
                                           {"OVRA_STATE_DIR", dir_ + "/state"},
                                           {"OVRA_VEXO_PORT", std::to_string(port_)},
                                           {"OVRA_LORQ_PORT", std::to_string(lorqPort_)},
                                           {"OVRA_BRIDGE_PORT", std::to_string(bridgePort_)}};
    if (!driverMode_.empty()) env["OVRA_DRIVER_MODE"] = driverMode_;
    env.insert(extraEnv_.begin(), extraEnv_.end());
    if (!registers_.empty()) env["VEXO_EMULATOR_STATE"] = registers_;
    return env;
  }

  // Starts the service and waits until its three ports take connections.
  void start() {
    service_ = testing_support::StartOnFreePorts(
        {&port_, &lorqPort_, &bridgePort_},
        [&] { return std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/ovra-grpc-service"}, env()); },
        [&](ChildProcess& service) { return testing_support::ServesOn(service, {port_, lorqPort_, bridgePort_}); });
    if (!testing_support::ServesOn(*service_, {port_, lorqPort_, bridgePort_}, 0ms))
      FAIL() << "the service did not start: " << service_->err();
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

  std::string dump() const {
    std::string out = "\nlog:\n";
    auto m = vexoLog().messages;
    for (size_t i = m.size() > 40 ? m.size() - 40 : 0; i < m.size(); ++i) out += m[i] + "|\n";
    return out + "\nerr:\n" + service_->err().substr(0, 3000) + "\nout tail:\n" +
           service_->out().substr(service_->out().size() > 2000 ? service_->out().size() - 2000 : 0);
  }

  // Sessions removed so far ("Клиент <address> отключился").
  // Counted over the log and its rotated copies: a crowd's session lists fill more than one file.
  size_t departures() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!it->path().filename().string().starts_with("qgs_vexo")) continue;
      const auto log = readLog(it->path());
      n += static_cast<size_t>(std::count_if(log.messages.begin(), log.messages.end(), [](const std::string& m) {
        return m.starts_with("Клиент ") && m.ends_with(" отключился\n");
      }));
    }
    return n;
  }

  std::string dir_;
  int port_ = 0, lorqPort_ = 0, bridgePort_ = 0;
  bool mounted_ = false;
  std::string driverMode_;  // OVRA_DRIVER_MODE for the service; empty: the suite's
  std::map<std::string, std::string> extraEnv_;  // more of the service's environment
  std::string registers_;   // VEXO_EMULATOR_STATE for the service; empty: registers in memory
  std::unique_ptr<ChildProcess> service_;
};

// Killed outright while registers work, one of them inside a driver call: the next start sorts
// every session's driver logs from the records the killed process left, once it listens.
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
  // Sorted, and their records removed, once the ports listen.
  for (const auto& serial : serials)
    EXPECT_TRUE(eventually([&] { return sorted(serial) && !sortingRecordOf(dir_ + "_db", serial); }))
        << serial << " not sorted after the start";
  auto next = openedPos("KILL000004");
  EXPECT_EQ(next->method(&VexoStub::Beep), 0);
  next.reset();
  ASSERT_TRUE(eventually([&] { return sorted("KILL000004"); }));
  expectWellFormedLogs();

  // The killed process's records were consumed: a third start sorts none of them again. (The
  // last session's own record may still be there: a clean stop does not wait for its sorting.)
  stop();
  start();
  for (const auto& serial : serials) EXPECT_EQ(service_->out().find("/vexo_logs/" + serial + "/"), std::string::npos);
  stop();
}

// The log folder replaced by a file while registers come and go, then put back. Files already
// open (the service logs, the store) keep being written; what needs the folder anew (a new
// driver's log files, sorting) fails while it is gone. That holds for root too, for whom
// permissions do not stop writes.
TEST_F(FaultyService, LogFolderGoneAndBack) {
  start();
  auto steady = openedPos("GONE000001");
  const std::string folder = dir_.substr(0, dir_.size() - 1), away = folder + ".away";
  ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0);
  { std::ofstream blocker(folder); }

  auto during = openedPos("GONE000002");
  EXPECT_EQ(during->method(&VexoStub::Beep), 0);
  during.reset();
  EXPECT_TRUE(service_->waitForOutput("Не удалось создать папку ", 30s)) << service_->out();
  EXPECT_EQ(steady->method(&VexoStub::Beep), 0);

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::rename(away.c_str(), folder.c_str()), 0);
  auto after = openedPos("GONE000003");
  EXPECT_EQ(after->method(&VexoStub::Beep), 0);
  after.reset();
  steady.reset();
  ASSERT_TRUE(eventually([&] { return sorted("GONE000001") && sorted("GONE000003"); }));
  // All three sessions left their records, the one of the outage included.
  ASSERT_TRUE(eventually([&] { return departures() == 3; })) << departures();
  expectWellFormedLogs();
  stop();
}

// A full disk under the log folder, then room again: the service serves all along, the log
// writes that failed leave no part line behind, and logging and sorting resume.
TEST_F(FaultyService, DiskFullAndFreedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the log folder needs root";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  mounted_ = true;
  start();
  auto steady = openedPos("FULL000001");

  const std::string filler = dir_ + "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  // Sessions come and go on the full disk; the logs' failed writes are reported on standard error.
  for (const char* serial : {"FULL000002", "FULL000003"}) {
    auto during = openedPos(serial);
    EXPECT_EQ(during->method(&VexoStub::Beep), 0);
  }
  EXPECT_EQ(steady->method(&VexoStub::Beep), 0);
  EXPECT_TRUE(eventually([&] { return service_->err().find("No space left on device") != std::string::npos; }))
      << service_->err();

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  // The writer tries the file again a moment after its last failure: calls until one is logged.
  const size_t beepsBefore = loggedStartingWith("[/vexo.VexoService/Beep] ").size();
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(steady->method(&VexoStub::Beep), 0);
    return loggedStartingWith("[/vexo.VexoService/Beep] ").size() > beepsBefore;
  })) << dump();
  auto after = openedPos("FULL000004");
  EXPECT_EQ(after->method(&VexoStub::Beep), 0);
  after.reset();
  steady.reset();
  ASSERT_TRUE(eventually([&] { return sorted("FULL000001") && sorted("FULL000004"); }));
  // The sessions that left after the disk had room again are on record.
  ASSERT_TRUE(eventually([&] { return departures() >= 2; })) << dump();
  expectWellFormedLogs();
  stop();
}

// A point-of-sale client killed while its Beep waits 5 s in the driver: the call runs to its
// end, then the driver is destroyed and the session removed, each once; another client is
// served meanwhile.
TEST_F(FaultyService, ClientKilledInTheMiddleOfASlowCall) {
  start();
  auto other = openedPos("SLOW000001");
  ChildProcess caller({BuildDir() + "/pos_caller", std::to_string(port_), "SLOW000002", "5000"});
  ASSERT_TRUE(caller.waitForOutput("calling\n", 30s)) << caller.err();
  std::string address;
  ASSERT_TRUE(eventually([&] {
    auto calls = loggedStartingWith("[/vexo.VexoService/Beep] ");
    if (!calls.empty()) address = calls.front().substr(calls.front().find("] ") + 2);
    return !calls.empty();
  }));
  EXPECT_EQ(other->method(&VexoStub::Beep), 0) << "served beside the slow call";
  caller.signal(SIGKILL);
  ASSERT_EQ(caller.wait(30s), 128 + SIGKILL);
  EXPECT_EQ(caller.out().find("beep "), std::string::npos) << "killed before its call was answered";
  EXPECT_EQ(other->method(&VexoStub::Beep), 0) << "served while the killed client's call still runs";

  const std::string gone = "Клиент " + address + " отключился\n";
  ASSERT_TRUE(eventually([&] { return countOf(vexoLog().messages, gone) == 1; })) << address;
  const std::string driverLog = dir_ + "temp/vexo10-" + address.substr(address.rfind(':') + 1) + ".log";
  // The other client leaves after it; once its departure is logged, nothing of the first is pending.
  other.reset();
  ASSERT_TRUE(eventually([&] { return departures() == 2; }));
  const auto log = vexoLog();
  EXPECT_EQ(countOf(log.messages, gone), 1u);
  const auto text = fileText(driverLog);
  EXPECT_EQ(occurrences(text, "Экземпляр драйвера удалён"), 1u) << driverLog;
  EXPECT_EQ(occurrences(text, "libvexo_beep()"), 1u) << "the call ran to its end";
  EXPECT_LT(text.find("libvexo_beep()"), text.find("Экземпляр драйвера удалён")) << "destroyed after the call";
  EXPECT_TRUE(eventually([&] { return sorted("SLOW000002"); }));  // sorted on a worker of its own
  expectWellFormedLogs();
  stop();
}

// The register drops in the middle of a session and comes back: calls answer 2 meanwhile, and
// the same session opens it again, with nothing restarted.
TEST_F(FaultyService, RegisterUnreachableAndBack) {
  start();
  auto pos = openedPos("DROP000001");
  auto other = openedPos("DROP000002");
  ASSERT_EQ(setEmulator(*pos, "DROP000001", R"(,"Connect":false)"), 0);
  EXPECT_EQ(pos->method(&VexoStub::Beep), 2);
  EXPECT_EQ(pos->method(&VexoStub::Open), 2);
  vexo::SessionInfo state;
  ASSERT_TRUE(pos->call(&VexoStub::VexoServiceState, Empty(), &state).ok());
  EXPECT_FALSE(state.is_vexo_connected());
  EXPECT_EQ(other->method(&VexoStub::Beep), 0);

  ASSERT_EQ(setEmulator(*pos, "DROP000001"), 0);
  EXPECT_EQ(pos->method(&VexoStub::Open), 0);
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
  ASSERT_TRUE(pos->call(&VexoStub::VexoServiceState, Empty(), &state).ok());
  EXPECT_TRUE(state.is_vexo_connected());
  EXPECT_EQ(state.serial_number(), "DROP000001");
  stop();
}

// A terminal in a process of its own killed with all nine subscriptions open: the register's
// events reach another terminal, and the service gives back the dead terminal's connection
// and threads.
TEST_F(FaultyService, TerminalKilledWithSubscriptionsOpen) {
  start();
  auto pos = openedPos("TERM000001");
  auto login = [&] {
    if (!pos->setString(65570, "Кассир").ok()) return -1;
    return pos->method(&VexoStub::OperatorLogin);
  };
  Terminal steady(lorqPort_);
  ASSERT_TRUE(steady.connect("TERM000001").ok());
  const int pid = service_->pid();
  // Twice: gRPC grows some pools of its own on first use and keeps them, so the service's idle
  // state is taken after the first terminal has gone.
  size_t filesBefore = 0;
  int threadsBefore = 0;
  for (int round = 1; round <= 2; ++round) {
    if (round == 2) {
      filesBefore = openFilesOf(pid);
      threadsBefore = threadsOf(pid);
    }
    ChildProcess vanishing({BuildDir() + "/lorq_terminal", std::to_string(lorqPort_), "TERM000001"});
    ASSERT_TRUE(vanishing.waitForOutput("subscribed\n", 30s)) << vanishing.err();
    ASSERT_TRUE(eventually([&] { return login() == 0 && vanishing.out().find("cashier ") != std::string::npos; }));
    vanishing.signal(SIGKILL);
    ASSERT_TRUE(vanishing.wait(30s).has_value());
    const int r = login();  // its event goes to the dead terminal's stream
    EXPECT_TRUE(r == 0 || r == 15) << r;
    if (round == 1) {
      ASSERT_TRUE(settledThreadsOf(pid).has_value());
    }
  }

  auto cashiers = steady.subscribe(&LorqStub::SubscribeToCashierRegistrationEvents);
  ASSERT_TRUE(eventually([&] { return login() == 0 && cashiers->count() > 0; }));
  EXPECT_EQ(cashiers->messages().back().operator_name(), "Кассир");
  dkkt_tspiot::EcrList list;
  ASSERT_TRUE(steady.call(&LorqStub::GetConnectedEcrList, Empty(), &list).ok());
  EXPECT_EQ(list.list_size(), 1);
  // The dead terminal's connection is closed and its calls' threads end.
  EXPECT_TRUE(eventually([&] { return openFilesOf(pid) <= filesBefore; }, 60s))
      << openFilesOf(pid) << " open files, " << filesBefore << " before";
  EXPECT_TRUE(eventually([&] { return threadsOf(pid) <= threadsBefore + kStartedOnDemand; }, 60s))
      << threadsOf(pid) << " own threads, " << threadsBefore << " before: " << threadNames(pid);
  cashiers->cancel();
  stop();
}

// 5 MiB requests are refused: over gRPC with an answer, on the connection that goes on; over the
// bridge at the frame's header, by closing its connection. Other clients are served after them.
TEST_F(FaultyService, FiveMebibyteRequests) {
  start();
  auto pos = openedPos("HUGE000001");
  auto other = openedPos("HUGE000002");
  const std::string huge(5 << 20, 'x');
  vexo::StringIn settings;
  settings.set_string_value(huge);
  vexo::Result r;
  EXPECT_EQ(pos->call(&VexoStub::SetSettings, settings, &r).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
  EXPECT_EQ(other->method(&VexoStub::Beep), 0);

  BridgeClient refused(bridgePort_);
  ASSERT_TRUE(refused.connected());
  (void)refused.send(nlohmann::json{{"task", "callMethod"}, {"json", huge}, {"uuid", 2}}.dump());  // cut off by the close
  EXPECT_FALSE(refused.answer().has_value()) << "the connection went on";

  BridgeClient bridge(bridgePort_);
  ASSERT_TRUE(bridge.connected());
  ASSERT_TRUE(bridge.send(R"({"task":"connect","instanceName":"","uemFile":"","uuid":1})"));
  auto connected = bridge.answer();
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ((*connected)["error"], 0) << *connected;
  ASSERT_TRUE(bridge.send(R"({"task":"state","uuid":3})"));
  auto state = bridge.answer();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["uuid"], 3);
  EXPECT_EQ((*state)["error"], 0) << *state;
  EXPECT_EQ(other->method(&VexoStub::Beep), 0);
  expectWellFormedLogs();
  stop();
}

// Text that is not UTF-8 where a string belongs: in a protobuf string field sent as raw bytes,
// and in a bridge frame. Each is refused on its own; the connection and other clients go on.
TEST_F(FaultyService, TextThatIsNotUtf8) {
  start();
  auto pos = openedPos("UTF8000001");
  auto other = openedPos("UTF8000002");
  // StringIn{string_value = 1} and EcrInfo{ecr_serial = 2} with the bytes ff fe.
  auto raw = [](char tag) { return grpc::ByteBuffer(std::vector<grpc::Slice>{grpc::Slice(std::string{tag, 2, '\xff', '\xfe'})}.data(), 1); };
  auto rawCall = [](const std::shared_ptr<grpc::Channel>& channel, const std::string& method, const grpc::ByteBuffer& request) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(std::move(st)); });
    return done.get_future().get();
  };
  for (const char* method : {"/vexo.VexoService/SetSettings", "/vexo.VexoService/VexoCallMethod"}) {
    auto st = rawCall(pos->channel, method, raw('\x0a'));
    EXPECT_FALSE(st.ok()) << method;
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << method << ": " << st.error_message();
  }
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
  Terminal terminal(lorqPort_);
  auto st = rawCall(terminal.channel, "/dkkt_tspiot.TSPIOTService/Connect", raw('\x12'));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_TRUE(terminal.connect("UTF8000001").ok());

  BridgeClient bridge(bridgePort_);
  ASSERT_TRUE(bridge.connected());
  ASSERT_TRUE(bridge.send("{\"task\":\"connect\",\"instanceName\":\"\xff\xfe\",\"uemFile\":\"\",\"uuid\":1}"));
  ASSERT_TRUE(bridge.send(R"({"task":"state","uuid":2})"));
  auto answer = bridge.answer();
  ASSERT_TRUE(answer.has_value()) << "the connection ended";
  EXPECT_EQ((*answer)["uuid"], 2) << "the malformed frame is not answered";
  EXPECT_EQ(other->method(&VexoStub::Beep), 0);
  expectWellFormedLogs();
  stop();
}

// A crowd of registers registering and leaving at once, twice: every one is served, every
// session removed and its driver logs sorted, and the service is back to the thread count it
// had idle after the first crowd (gRPC grows some pools of its own on first use and keeps them).
TEST_F(FaultyService, CrowdComesAndGoesAtOnce) {
  testing_support::RaiseFileLimit();
  start();
  auto crowd = [&](int round) {
    std::vector<std::unique_ptr<PosClient>> clients(kCrowd);
    std::atomic<int> served{0};
    auto inParallel = [&](auto body) {
      std::vector<std::thread> threads;
      for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
          for (int i = t; i < kCrowd; i += 16) body(i);
        });
      for (auto& t : threads) t.join();
    };
    inParallel([&](int i) {
      clients[i] = std::make_unique<PosClient>(port_);
      const auto serial = fmt::format("C{}{:05}", round, i);
      const int registered = clients[i]->Register(), created = registered == 0 ? clients[i]->create() : -1;
      const int set = created == 0 ? setEmulator(*clients[i], serial) : -1;
      const int opened = set == 0 ? clients[i]->method(&VexoStub::Open) : -1;
      if (opened == 0)
        ++served;
      else
        ADD_FAILURE() << serial << ": registered " << registered << ", created " << created << ", set " << set
                      << ", opened " << opened;
    });
    EXPECT_EQ(served, kCrowd) << "round " << round;
    inParallel([&](int i) { clients[i].reset(); });
    ASSERT_TRUE(eventually([&] { return departures() == static_cast<size_t>(round * kCrowd); }, 60s)) << departures() << dump();
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < kCrowd; ++i)
        if (!sorted(fmt::format("C{}{:05}", round, i))) return false;
      return true;
    }, 60s));
  };
  crowd(1);
  const int pid = service_->pid();
  const auto settled = settledThreadsOf(pid);
  ASSERT_TRUE(settled.has_value());
  const int idle = *settled;
  crowd(2);
  EXPECT_TRUE(eventually([&] { return threadsOf(pid) <= idle + kStartedOnDemand; }, 60s))
      << threadsOf(pid) << " own threads, idle " << idle << ": " << threadNames(pid);
  dkkt_tspiot::EcrList list;
  Terminal terminal(lorqPort_);
  ASSERT_TRUE(terminal.call(&LorqStub::GetConnectedEcrList, Empty(), &list).ok());
  EXPECT_EQ(list.list_size(), 0);
  expectWellFormedLogs();
  stop();
}

// Peers come and go on the bridge and on the terminals' port while one of each stalls: a bridge
// peer that sent a frame's header and a few bytes of it, and a terminal that reads nothing. Both
// registers are served throughout, whoever their terminal is at the moment; the steady terminal
// of one of them hears of every login there; and the service ends cleanly (which, in the
// ThreadSanitizer build, means without a race report).
TEST_F(FaultyService, PeersComeAndGoWhileOthersStall) {
  constexpr int kRounds = 10;
  testing_support::RaiseFileLimit();
  start();
  auto pos = openedPos("STEADY0001");
  Terminal steady(lorqPort_);
  ASSERT_TRUE(steady.connect("STEADY0001").ok());
  auto cashiers = steady.subscribe(&LorqStub::SubscribeToCashierRegistrationEvents);
  // The other register's events go to whichever terminal subscribed last: the stalled one, then
  // each of those that come and go.
  auto churned = openedPos("CHURN00001");

  BridgeClient stalledBridge(bridgePort_);
  ASSERT_TRUE(stalledBridge.sendRaw(std::string("@CC@\x00\x40\x00\x00", 8) + R"({"ta)"));  // 4 MiB announced
  Terminal stalledTerminal(lorqPort_);
  ASSERT_TRUE(stalledTerminal.connect("CHURN00001").ok());
  auto unread = stalledTerminal.subscribeAll(/*read=*/false);

  std::atomic<int> churning{0};
  std::vector<std::string> failures;
  std::mutex failuresMu;
  auto failed = [&](const std::string& what) {
    std::lock_guard lock(failuresMu);
    failures.push_back(what);
  };
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    ++churning;
    churn.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        BridgeClient bridge(bridgePort_);
        const auto connected = bridge.send(R"({"task":"connect","instanceName":"","uemFile":"","uuid":1})")
                                   ? bridge.answer()
                                   : std::nullopt;
        const auto opened =
            bridge.send(nlohmann::json{{"task", "callMethod"}, {"json", R"({"methodName":"libvexo_open"})"}, {"uuid", 2}}.dump())
                ? bridge.answer()
                : std::nullopt;
        if (!connected || (*connected)["error"] != 0 || !opened || (*opened)["error"] != 0)
          failed(fmt::format("bridge {} round {}: {} / {}", t, i, connected ? connected->dump() : "no answer",
                             opened ? opened->dump() : "no answer"));
      }
      --churning;
    });
  }
  for (int t = 0; t < 2; ++t) {
    ++churning;
    churn.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Terminal terminal(lorqPort_);
        if (auto st = terminal.connect("CHURN00001"); !st.ok()) failed(fmt::format("terminal {}: {}", t, st.error_message()));
        auto all = terminal.subscribeAll();
        all.cashiers->cancel();  // one stream ends before its terminal goes, the rest with it
      }
      --churning;
    });
  }
  auto login = [&](PosClient& client, int n) {
    const bool named = client.setString(65570, fmt::format("Кассир {}", n)).ok();
    if (const int r = client.method(&VexoStub::OperatorLogin); !named || r != 0) failed(fmt::format("login {}: {}", n, r));
  };
  int logins = 0;
  while (churning > 0 || logins < 3) {
    login(*pos, logins);
    login(*churned, logins);
    ++logins;
  }
  for (auto& t : churn) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_TRUE(eventually([&] { return cashiers->count() == static_cast<size_t>(logins); }))
      << cashiers->count() << " of " << logins << " logins told";
  EXPECT_EQ(pos->method(&VexoStub::Beep), 0);
  cashiers->cancel();
  expectWellFormedLogs();
  stop();
}

// A JSON task with an idempotency key, as a point-of-sale client sends a sale it may retry.
grpc::Status keyedTask(PosClient& pos, const nlohmann::json& task, const std::string& key,
                       std::chrono::milliseconds deadline, nlohmann::json* answer = nullptr) {
  vexo::StringIn in;
  in.set_string_value(task.dump());
  vexo::StringOut out;
  auto ctx = pos.context(key.empty() ? std::map<std::string, std::string>{}
                                     : std::map<std::string, std::string>{{"idempotency-key", key}});
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  auto st = pos.stub->VexoCallMethod(ctx.get(), in, &out);
  if (answer && st.ok()) *answer = nlohmann::json::parse(out.string_value(), nullptr, false);
  return st;
}

// A sale whose answer the client lost to its deadline, retried with its key: on the same session,
// from a new connection of the same register, and after the service was killed while a keyed
// sale was in the driver, whose outcome is then unknown and which never runs again.
TEST_F(FaultyService, KeyedSaleRetried) {
  const nlohmann::json sale = {{"type", "sell"},
                               {"items", {{{"type", "position"}, {"name", "Хлеб"}, {"price", 45.5}, {"quantity", 1.0}}}},
                               {"payments", {{{"type", "cash"}, {"sum", 50.0}}}}};
  start();
  auto pos = openedPos("KEYED00001", R"(,"Delay":{"libvexo_process_json":1500})");
  ASSERT_TRUE(keyedTask(*pos, {{"type", "openShift"}}, "", 30s).ok());
  nlohmann::json earlier, sold, next;
  ASSERT_TRUE(keyedTask(*pos, sale, "", 30s, &earlier).ok());
  const auto document = [](const nlohmann::json& answer) { return answer["fiscalParams"]["fiscalDocumentNumber"]; };
  ASSERT_TRUE(document(earlier).is_number()) << earlier;
  EXPECT_EQ(keyedTask(*pos, sale, "sale-1", 300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(keyedTask(*pos, sale, "sale-1", 30s, &sold).ok());
  ASSERT_TRUE(keyedTask(*pos, sale, "", 30s, &next).ok());
  EXPECT_EQ(document(sold), document(earlier).get<int>() + 1) << sold;
  EXPECT_EQ(document(next), document(earlier).get<int>() + 2) << "one receipt for the sale and its retry";

  auto back = openedPos("KEYED00001");  // the client came back on a new connection
  nlohmann::json replayed;
  ASSERT_TRUE(keyedTask(*back, sale, "sale-1", 30s, &replayed).ok());
  EXPECT_EQ(replayed, sold);
  EXPECT_TRUE(eventually([&] {
    return loggedStartingWith("Повтор вызова VexoCallMethod с ключом идемпотентности sale-1").size() == 2;
  }));

  // Killed while a keyed sale is inside the driver (its task takes 1.5 s).
  const auto locks = [&] {
    const auto out = service_->out();
    size_t n = 0;
    for (size_t at = out.find("VexoCallMethod lock"); at != std::string::npos; at = out.find("VexoCallMethod lock", at + 1)) ++n;
    return n;
  };
  const size_t before = locks();
  // The claim is committed once the session is admitted, after the "lock" line, and before the
  // driver is called. Read as another process reads the store: a key whose pages are written but
  // whose commit is not is no claim yet, and a kill then rightly lets the retry run.
  const std::string store = dir_ + "/state/_outcomes";
  const auto claimed = [&] { return committedKey(store, std::string("register KEYED00001\0sale-2", 26)); };
  auto inFlight = std::async(std::launch::async, [&] { return keyedTask(*pos, sale, "sale-2", 30s).error_code(); });
  ASSERT_TRUE(eventually([&] { return locks() > before && claimed(); }));
  service_->signal(SIGKILL);
  ASSERT_TRUE(service_->wait(30s).has_value());
  EXPECT_NE(inFlight.get(), grpc::StatusCode::OK);
  pos.reset();
  back.reset();
  start();
  auto again = openedPos("KEYED00001");
  auto unknown = keyedTask(*again, sale, "sale-2", 30s);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_NE(unknown.error_message().find("FnQueryData"), std::string::npos) << unknown.error_message();
  stop();
}

// A keyed sale as keyedTask sends it, with what came back: the status, the answer's fiscal
// document and the trailing metadata of a settled outcome.
struct KeyedAnswer {
  grpc::Status status;
  int document = 0;
  std::string outcome;         // "idempotent-outcome"
  std::string recordedNumber;  // "fiscal-document-number"
};

KeyedAnswer keyedSale(PosClient& pos, const nlohmann::json& task, const std::string& key) {
  vexo::StringIn in;
  in.set_string_value(task.dump());
  vexo::StringOut out;
  auto ctx = pos.context(key.empty() ? std::map<std::string, std::string>{}
                                     : std::map<std::string, std::string>{{"idempotency-key", key}});
  ctx->set_deadline(std::chrono::system_clock::now() + 30s);
  KeyedAnswer answer;
  answer.status = pos.stub->VexoCallMethod(ctx.get(), in, &out);
  if (answer.status.ok()) {
    const auto json = nlohmann::json::parse(out.string_value(), nullptr, false);
    if (json.contains("fiscalParams")) answer.document = json["fiscalParams"].value("fiscalDocumentNumber", 0);
  }
  const auto& trailing = ctx->GetServerTrailingMetadata();
  auto text = [&](const char* name) {
    auto it = trailing.find(name);
    return it == trailing.end() ? std::string() : std::string(it->second.data(), it->second.size());
  };
  answer.outcome = text("idempotent-outcome");
  answer.recordedNumber = text("fiscal-document-number");
  return answer;
}

const nlohmann::json kSettledSale = {
    {"type", "sell"},
    {"items", {{{"type", "position"}, {"name", "Сыр"}, {"price", 120.0}, {"quantity", 1.0}}}},
    {"payments", {{{"type", "cash"}, {"sum", 150.0}}}}};

// Keyed sales whose driver host died under them, retried from a new session, settled with the
// register that outlives its hosts: recorded before the crash (answered with its document, then
// and on every later retry), not recorded (run once now), and one with another sale in between
// (still unknown, with both numbers).
TEST_F(FaultyService, KeyedSalesWhoseHostDiedAreSettledWithTheRegister) {
  driverMode_ = "hosted";
  registers_ = dir_ + "registers";
  start();
  const std::string serial = "SETTLE0001";
  auto till = [&](const std::string& crash = "") {
    return openedPos(serial, crash.empty() ? "" : R"(,"Crash":{"libvexo_process_json":")" + crash + "\"}");
  };
  ASSERT_TRUE(keyedSale(*till(), {{"type", "openShift"}}, "").status.ok());  // document 2

  // Recorded as document 3, then the host died before it answered.
  EXPECT_EQ(keyedSale(*till("segv-after"), kSettledSale, "recorded").document, 0) << "no answer from a host that died";
  for (int retry = 0; retry < 2; ++retry) {
    const auto settled = keyedSale(*till(), kSettledSale, "recorded");
    EXPECT_EQ(settled.status.error_code(), grpc::StatusCode::ALREADY_EXISTS) << settled.status.error_message();
    EXPECT_EQ(settled.status.error_message(),
              "the call with this idempotency key was recorded by the register as fiscal document 3");
    EXPECT_EQ(settled.outcome, "recorded");
    EXPECT_EQ(settled.recordedNumber, "3");
  }
  EXPECT_EQ(keyedSale(*till(), kSettledSale, "").document, 4) << "the next sale is the next document";

  // The host died before the register worked: the retry runs the sale, once.
  EXPECT_EQ(keyedSale(*till("segv"), kSettledSale, "not-recorded").document, 0) << "no answer from a host that died";
  const auto rerun = keyedSale(*till(), kSettledSale, "not-recorded");
  ASSERT_TRUE(rerun.status.ok()) << rerun.status.error_message();
  EXPECT_EQ(rerun.document, 5);
  EXPECT_EQ(keyedSale(*till(), kSettledSale, "not-recorded").document, 5) << "replayed, not sold again";

  // Recorded as document 6, and another sale (7) went to the register before the retry.
  EXPECT_EQ(keyedSale(*till("segv-after"), kSettledSale, "in-between").document, 0) << "no answer from a host that died";
  EXPECT_EQ(keyedSale(*till(), kSettledSale, "").document, 7);
  const auto unsettled = keyedSale(*till(), kSettledSale, "in-between");
  EXPECT_EQ(unsettled.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_NE(unsettled.status.error_message().find("was 5 before the call and is 7 now"), std::string::npos)
      << unsettled.status.error_message();
  EXPECT_EQ(unsettled.outcome, "");
  EXPECT_EQ(keyedSale(*till(), kSettledSale, "").document, 8);
  stop();
}

// Killed with SIGKILL while a keyed sale is in the driver: once after the register recorded it
// (the host hangs before it answers), once before (the sale waits in the driver). After the
// restart each retry is settled as above.
TEST_F(FaultyService, KeyedSalesOfAKilledServiceAreSettledWithTheRegister) {
  driverMode_ = "hosted";
  registers_ = dir_ + "registers";
  const std::string serial = "SETTLE0002";
  const std::string store = dir_ + "/state/_outcomes";
  auto lastDocument = [&] {
    std::ifstream in(registers_ + "/" + serial + ".json");
    const auto state = nlohmann::json::parse(in, nullptr, false);
    return state.is_object() ? state.value("lastDocument", 0) : 0;
  };
  struct Case {
    std::string key, controls;
    int recorded;  // the register's last document when the service is killed
    grpc::StatusCode retried;
  };
  for (const Case& c : {Case{"killed-after", R"(,"Crash":{"libvexo_process_json":"hang-after"})", 3,
                             grpc::StatusCode::ALREADY_EXISTS},
                        Case{"killed-before", R"(,"Delay":{"libvexo_process_json":60000})", 3, grpc::StatusCode::OK}}) {
    SCOPED_TRACE(c.key);
    start();
    if (c.key == "killed-after") {
      ASSERT_TRUE(keyedSale(*openedPos(serial), {{"type", "openShift"}}, "").status.ok());
    }
    auto pos = openedPos(serial, c.controls);
    auto inFlight = std::async(std::launch::async, [&] { return keyedSale(*pos, kSettledSale, c.key).status; });
    // The claim holds its note of the register (which names it) before the driver is called.
    ASSERT_TRUE(eventually([&] {
      const auto record = committedRecord(store, "register " + serial + std::string(1, '\0') + c.key);
      return record && record->find(serial) != std::string::npos && lastDocument() == c.recorded;
    })) << dump();
    service_->signal(SIGKILL);
    ASSERT_TRUE(service_->wait(30s).has_value());
    EXPECT_NE(inFlight.get().error_code(), grpc::StatusCode::OK);
    pos.reset();
    start();
    const auto retried = keyedSale(*openedPos(serial), kSettledSale, c.key);
    EXPECT_EQ(retried.status.error_code(), c.retried) << retried.status.error_message();
    const int document = c.retried == grpc::StatusCode::OK ? retried.document : std::atoi(retried.recordedNumber.c_str());
    EXPECT_EQ(document, c.retried == grpc::StatusCode::OK ? 4 : 3);
    stop();
  }
  EXPECT_EQ(lastDocument(), 4) << "each sale recorded once";
}

// Hosted drivers: one that crashes fails its own register, logged, while another sells; its
// client gets a working driver again with Destroy and Create, and its driver logs are sorted
// when it leaves. One that hangs, whose client is killed, is ended within the grace, and the
// session with it.
TEST_F(FaultyService, HostedDriversThatCrashOrHang) {
  driverMode_ = "hosted";
  start();
  auto seller = openedPos("HOST000001");
  auto crashing = openedPos("HOST000002", R"(,"Crash":{"libvexo_beep":"segv"})");
  const std::string end = "driver process ended: signal 11 (Segmentation fault) in libvexo_beep";
  EXPECT_EQ(crashing->method(&VexoStub::Beep), 15);
  vexo::ErrorOut error;
  ASSERT_TRUE(crashing->call(&VexoStub::Error, Empty(), &error).ok());
  EXPECT_EQ(error.error_description(), end);
  EXPECT_EQ(seller->method(&VexoStub::Beep), 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : vexoLog().messages)
      if (m.find(end) != std::string::npos) return true;
    return false;
  })) << dump();
  Empty out;
  ASSERT_TRUE(crashing->call(&VexoStub::Destroy, Empty(), &out).ok());
  ASSERT_EQ(crashing->create(), 0);
  ASSERT_EQ(setEmulator(*crashing, "HOST000002"), 0);
  ASSERT_EQ(crashing->method(&VexoStub::Open), 0);
  EXPECT_EQ(crashing->method(&VexoStub::Beep), 0);
  crashing.reset();
  ASSERT_TRUE(eventually([&] { return sorted("HOST000002"); })) << "a hosted session's driver logs are sorted";

  ChildProcess caller({BuildDir() + "/pos_caller", std::to_string(port_), "HOST000003", "hang"});
  ASSERT_TRUE(caller.waitForOutput("calling\n", 30s)) << caller.err();
  ASSERT_TRUE(eventually([&] { return loggedStartingWith("[/vexo.VexoService/Beep] ").size() >= 3; })) << dump();
  caller.signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(seller->method(&VexoStub::Beep), 0) << "served while the hung call is let go";
  ASSERT_TRUE(eventually([&] { return departures() == 2; }, 60s)) << dump();
  std::printf("hung session gone %.1f s after its client was killed\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_EQ(seller->method(&VexoStub::Beep), 0);
  expectWellFormedLogs();
  stop();
}

// The processes a process has started that are still its children.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

// Alive, and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  const std::string stat = firstLine("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether the hostile driver's helper has gone: it holds a lock on this file while it lives.
bool helperGone(const std::string& results) {
  const int fd = ::open((results + ".helper").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;  // not started yet
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A driver that, as it loads, tries to copy the service's descriptors, open its memory, kill
// another register's host and the service, and leaves a helper behind in a session of its own:
// it reaches nothing of that, and its helper ends with its host.
TEST_F(FaultyService, AHostileDriverReachesOnlyItsOwn) {
  driverMode_ = "hosted";
  const std::string results = dir_ + "hostile-results", targets = dir_ + "hostile-targets";
  extraEnv_ = {{"OVRA_HOSTILE_RESULTS", results}, {"OVRA_HOSTILE_TARGETS", targets}};
  start();
  auto seller = openedPos("HOST000010");
  // The service, then every host it runs now: the seller's and the spare one.
  const auto hosts = childrenOf(service_->pid());
  ASSERT_FALSE(hosts.empty());
  {
    std::ofstream out(targets);
    out << service_->pid() << '\n';
    for (pid_t host : hosts) out << host << '\n';
  }
  PosClient hostile(port_);
  ASSERT_EQ(hostile.Register(), 0);
  ASSERT_EQ(hostile.create("", BuildDir() + "/hostile/libvexo10.so"), 0);
  ASSERT_TRUE(eventually([&] { return fileText(results).find("term ") != std::string::npos; })) << fileText(results);
  const std::string tried = fileText(results);
  EXPECT_NE(tried.find("getfd 0\n"), std::string::npos) << tried;
  EXPECT_EQ(tried.find("mem opened"), std::string::npos) << tried;
  // Its kill(getppid(), SIGTERM) may be "sent": to the reaper of its namespace, which takes no signal from it.
  std::istringstream lines(tried);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("kill ")) {
      EXPECT_FALSE(line.ends_with(" sent")) << line;
    }
  }
  for (pid_t host : hosts) EXPECT_TRUE(running(host)) << "host " << host << " lives";
  EXPECT_EQ(seller->method(&VexoStub::Beep), 0) << "the other register is served";
  EXPECT_TRUE(testing_support::ServesOn(*service_, {port_, lorqPort_, bridgePort_}, 0ms));

  ASSERT_TRUE(eventually([&] { return fs::exists(results + ".helper"); })) << "the helper has started";
  EXPECT_FALSE(helperGone(results)) << "the helper lives while its host does";
  Empty out;
  ASSERT_TRUE(hostile.call(&VexoStub::Destroy, Empty(), &out).ok());
  EXPECT_TRUE(eventually([&] { return helperGone(results); }, 10s)) << "the helper ends with its host's Destroy";
  stop();
}

// A cgroup v2 folder made for one test and removed after it, with everything left in it.
class TestCgroup {
 public:
  TestCgroup() {
    for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      if (!fs::exists(fs::path(root) / "cgroup.procs") || fs::exists(fs::path(root) / "tasks")) continue;
      root_ = root;
      break;
    }
    if (root_.empty()) return;
    path_ = root_ + "/ovra-test-" + std::to_string(::getpid());
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~TestCgroup() {
    if (path_.empty()) return;
    // Deepest first: the hosts' cgroups, the service's leaf, then this one.
    std::vector<fs::path> folders;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory()) folders.push_back(it->path());
    std::sort(folders.rbegin(), folders.rend());
    for (const auto& folder : folders) ::rmdir(folder.c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Marks it delegated, as systemd does with Delegate=yes.
  bool Delegate() const { return ::setxattr(path_.c_str(), "trusted.delegate", "1", 1, 0) == 0; }
  // Moves this process in (true) or back to the root (false); its children start where it is.
  bool Enter(bool in) const {
    std::ofstream procs((in ? path_ : root_) + "/cgroup.procs");
    procs << ::getpid() << std::flush;
    return procs.good();
  }

 private:
  std::string root_, path_;
};

// A helper that leaves its host's group ends with its host's crash too, with or without a
// delegated cgroup; with one, each host has a cgroup of its own under the service's.
TEST_F(FaultyService, AHelperEndsWithItsCrashedHost) {
  driverMode_ = "hosted";
  for (const bool delegated : {false, true}) {
    SCOPED_TRACE(delegated ? "in a delegated cgroup" : "without a delegated cgroup");
    std::optional<TestCgroup> cgroup;
    if (delegated) {
      cgroup.emplace();
      if (cgroup->path().empty() || !cgroup->Delegate()) GTEST_SKIP() << "no cgroup v2 to delegate here";
      ASSERT_TRUE(cgroup->Enter(true));
    }
    const std::string results = dir_ + "hostile-results-" + std::to_string(delegated);
    extraEnv_ = {{"OVRA_HOSTILE_RESULTS", results}, {"OVRA_HOSTILE_TARGETS", dir_ + "no-targets"}};
    std::ofstream(dir_ + "no-targets") << 0 << '\n';
    start();
    if (cgroup) {
      ASSERT_TRUE(cgroup->Enter(false));
    }
    PosClient hostile(port_);
    ASSERT_EQ(hostile.Register(), 0);
    ASSERT_EQ(hostile.create("", BuildDir() + "/hostile/libvexo10.so"), 0);
    ASSERT_EQ(setEmulator(hostile, "HOST000011", R"(,"Crash":{"libvexo_beep":"segv"})"), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(results + ".helper"); }));
    if (cgroup) {
      std::string placed;
      for (pid_t host : childrenOf(service_->pid())) placed += fileText("/proc/" + std::to_string(host) + "/cgroup");
      EXPECT_NE(placed.find(cgroup->path().substr(cgroup->path().rfind('/')) + "/driver-host-"), std::string::npos)
          << placed;
    }
    EXPECT_EQ(hostile.method(&VexoStub::Beep), 15);
    EXPECT_TRUE(eventually([&] { return helperGone(results); }, 10s)) << "the helper ends with its host's crash";
    stop();
  }
}

// In this process, a crash inside the driver ends the service with the signal, and the request
// that caused it and the crash record are both on file.
TEST_F(FaultyService, InlineDriverCrashEndsTheServiceOnRecord) {
  driverMode_ = "inline";
  start();
  auto crashing = openedPos("CRSH000001", R"(,"Crash":{"libvexo_beep":"segv"})");
  EXPECT_LT(crashing->method(&VexoStub::Beep), -1000) << "no answer from a process that died";
  ASSERT_EQ(service_->wait(30s), 128 + SIGSEGV) << service_->err();
  const auto log = vexoLog();
  EXPECT_TRUE(std::any_of(log.messages.begin(), log.messages.end(),
                          [](const std::string& m) { return m.starts_with("[/vexo.VexoService/Beep] "); }))
      << dump();
  EXPECT_EQ(countOf(log.messages, "Аварийное завершение по сигналу SIGSEGV"), 1u) << dump();
  EXPECT_TRUE(log.malformed.empty());
  EXPECT_NE(service_->err().find("\"signalName\":\"SIGSEGV\""), std::string::npos);
  service_.reset();
}

}  // namespace
