// Measurements of the register access service as a user takes them, run by hand (see README
// "Benchmarks"). Three processes share the machine: the built service (with the emulator and
// call logging on), a bare gRPC server of the same contract answering Beep at once, and this
// program with the clients, each client on a connection of its own.
//   vexo_service_bench [--mode=hosted|inline] [--metrics=on|off] [what ...]
// --mode is the service's OVRA_DRIVER_MODE: each driver instance in a driver host process of its
// own (hosted, the default) or in the service's process (inline). --metrics=off starts the
// service with OVRA_STATUS_ADDR empty: no status listener and nothing counted (on, the default:
// the listener on a free port, metrics counted).
//   latency    - Beep median and p99 with one client, in rounds alternating between the servers
//   throughput - Beep calls per second with eight clients, alternating rounds
//   create [N] - Create's median and p90 over N sessions (default 50), each registered first and
//                its instance destroyed after, one at a time
//   isolation  - another session's Beep median beside a 5 s driver call (made by a client in a
//                process of its own), against its idle median; "isolation same-process" runs
//                the slow client in this process instead
//   idle [N]   - N registered sessions holding driver instances: resident memory and threads of
//                the service; resident and proportional set sizes (RSS, PSS) of the service and
//                its driver hosts, summed and per session
//   churn [R] [N] - R rounds of N sessions in and out: memory after each round, the time until
//                the threads are back to their idle count and every session's logs are sorted
//                (the service's own threads only: gRPC grows and ends its pools on its own schedule)
//   keyed [N]  - N sales by VexoCallMethod with an idempotency key against N without, alternating:
//                their medians, and the register's "ecrInfo" service calls a keyed sale costs
//                (counted in the emulator's instance log)
//   all (default) - all of the above with their defaults; ratios are printed last.
//   bare-server, slow-client PORT - (internal) the bare server's process, the slow register's client
#include <fmt/core.h>
#include <stdexcept>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/vexo_bridge_server/pos_client.h"
#include "internal/concurrency/worker_pool.h"
#include "tests/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;
using vexo_bridge_server::testing::PosClient;
using Stub = vexo::VexoService::Stub;
namespace fs = std::filesystem;

// The floor: a server that answers Beep with nothing behind it.
class EchoService final : public vexo::VexoService::Service {
  grpc::Status Beep(grpc::ServerContext*, const google::protobuf::Empty*, vexo::Result* r) override {
    r->set_result(0);
    return grpc::Status::OK;
  }
};

int runBareServer() {
  EchoService echo;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&echo);
  auto server = builder.BuildAndStart();
  std::printf("bare server on port %d\n", port);
  std::fflush(stdout);
  server->Wait();  // until the benchmark kills this process
  return 0;
}

// Thrown so that the service process is ended on the way out.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Failed(what); }

bool waitUntil(auto condition, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The bare server in a process of its own.
struct BareServer {
  ChildProcess process{{fs::read_symlink("/proc/self/exe").string(), "bare-server"}};
  int port = 0;
  BareServer() {
    if (!process.waitForOutput("bare server on port ", std::chrono::seconds(30))) fail("bare server did not start");
    port = std::atoi(process.out().substr(process.out().find("port ") + 5).c_str());
  }
};

// Resident and proportional set sizes of processes, in kB. PSS splits each shared page among
// the processes that map it, so the PSS of a service and its hosts adds up to what they cost.
struct Memory {
  long rssKb = 0, pssKb = 0;
  Memory& operator+=(const Memory& other) {
    rssKb += other.rssKb;
    pssKb += other.pssKb;
    return *this;
  }
};

// A process's memory from /proc/<pid>/smaps_rollup (zero once it has gone).
Memory memoryOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) memory.rssKb = std::atol(line.c_str() + 4);
    if (line.starts_with("Pss:")) memory.pssKb = std::atol(line.c_str() + 4);
  }
  return memory;
}

// The parent of a process from /proc/<pid>/stat, or -1 when it has gone. The name before the
// fields is in parentheses and may hold spaces, so the fields are read after the last ')'.
int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  int parent = -1;
  fields >> state >> parent;
  return parent;
}

// The children of a process, by scanning /proc: not every kernel has /proc/<pid>/task/*/children.
std::vector<int> childrenOf(int pid) {
  std::vector<int> children;
  for (auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int child = std::atoi(name.c_str());
    if (parentOf(child) == pid) children.push_back(child);
  }
  return children;
}

// The driver mode the service is started in, as OVRA_DRIVER_MODE takes it.
enum class Mode { Hosted, Inline };

const char* nameOf(Mode mode) { return mode == Mode::Hosted ? "hosted" : "inline"; }

// The built service on free ports with a log folder of its own.
struct Service {
  std::string dir = [] {
    char tmpl[] = "/tmp/ovra-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    return std::string(tmpl) + "/";
  }();
  int port = testing_support::FreePort();
  ChildProcess process;
  Service(Mode mode, bool metrics)
      : process({testing_support::BuildDir() + "/ovra-grpc-service"},
                {{"OVRA_LOG_DIR", dir},
                 {"OVRA_STATE_DIR", dir + "/state"},
                 {"OVRA_VEXO_PORT", std::to_string(port)},
                 {"OVRA_LORQ_PORT", std::to_string(testing_support::FreePort())},
                 {"OVRA_BRIDGE_PORT", std::to_string(testing_support::FreePort())},
                 {"OVRA_DRIVER_MODE", nameOf(mode)},
                 {"OVRA_STATUS_ADDR", metrics ? fmt::format("127.0.0.1:{}", testing_support::FreePort()) : ""}}) {
    if (!process.waitForOutput("User Server has started", std::chrono::seconds(30))) fail("service did not start");
    if (!waitUntil([&] { return canConnect(); }, std::chrono::seconds(30))) fail("service does not listen");
  }
  ~Service() {
    process.signal(SIGTERM);
    (void)process.wait(std::chrono::seconds(30));
    fs::remove_all(dir);
  }
  bool canConnect() const {
    const int fd = testing_support::ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  std::string status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    return "";
  }
  long rssKb() const { return std::atol(status("VmRSS").c_str()); }
  Memory memory() const { return memoryOf(process.pid()); }
  // The service's child processes: its driver hosts.
  std::vector<int> hosts() const { return childrenOf(process.pid()); }
  int threads() const { return std::atoi(status("Threads").c_str()); }
  // Driver log files copied into vexo_logs/ so far, as the service reports them, failures included.
  size_t sortedCopies() {
    const std::string out = process.out();
    size_t n = 0;
    for (const char* mark : {" перемещён в ", "Ошибка при перемещении "})
      for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    return n;
  }
  // The process's threads by name, with their counts.
  std::map<std::string, int> threadsByName() const {
    std::map<std::string, int> names;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(process.pid()) + "/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      ++names[name];
    }
    return names;
  }
  int threadsNamed(std::string_view prefix) const {
    int n = 0;
    for (auto& [name, count] : threadsByName()) n += name.starts_with(prefix) ? count : 0;
    return n;
  }
  // The service's own threads: those that carry its name. gRPC names its pools' threads (executor,
  // timers, event engine), grows them on first use and under load, and ends them on its own schedule.
  int ownThreads() const { return threadsNamed("ovra-grpc-servi"); }
  // Threads of gRPC's executor ("default-executor"): gRPC starts one when its work queues up, up
  // to two per core, and keeps it for the life of the process.
  int executorThreads() const { return threadsNamed("default-executo"); }
  // Thread names and their counts, for a look at what has not ended.
  std::string threadNames() const {
    const auto names = threadsByName();
    std::string text;
    for (auto& [name, count] : names) text += fmt::format("{}×{} ", name, count);
    return text;
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Registers, creates the driver and opens the (emulated) register.
bool readyClient(PosClient& client) {
  return client.Register() == 0 && client.create() == 0 && client.method(&Stub::Open) == 0;
}

std::vector<double> latencies(PosClient& client, int calls) {
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    if (client.method(&Stub::Beep) != 0) fail("Beep");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// The result lines, each marked with the driver mode it was measured in.
struct Results {
  Mode mode;
  bool metrics = true;
  std::vector<std::string> lines;
  void add(std::string line) {
    line = fmt::format("[{}{}] {}", nameOf(mode), metrics ? "" : ", metrics off", line);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    lines.push_back(std::move(line));
  }
};

// A driver host adds a hop over a local socket to each driver call: hosted mode's bound allows for it.
double latencyRatioTarget(Mode mode) { return mode == Mode::Hosted ? 1.15 : 1.0; }
double throughputRatioTarget(Mode) { return 0.9; }

// The least a hosted call adds: one request and its answer between this process and a child over
// a stream socket pair, as between the service and a driver host, with nothing else done. The
// median round trip in microseconds.
double processHopUs() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {  // echoes until the pair closes
    ::close(pair[0]);
    char bytes[64];
    for (ssize_t n; (n = ::read(pair[1], bytes, sizeof bytes)) > 0;) (void)::send(pair[1], bytes, static_cast<size_t>(n), 0);
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<double> us;
  char bytes[16] = {};
  for (int i = 0; i < 5000; ++i) {
    const auto t0 = Clock::now();
    if (::send(pair[0], bytes, sizeof bytes, 0) != sizeof bytes || ::recv(pair[0], bytes, sizeof bytes, MSG_WAITALL) != sizeof bytes)
      fail("process hop");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(pair[0]);
  (void)::waitpid(child, nullptr, 0);
  return percentile(us, 0.5);
}

void latencyBench(Results& results) {
  Service service(results.mode, results.metrics);
  BareServer bare;
  PosClient bareClient(bare.port), ours(service.port);
  if (!readyClient(ours)) fail("ready client");
  latencies(bareClient, 500);  // warm up
  latencies(ours, 500);
  std::vector<double> bareUs, oursUs;
  for (int round = 0; round < 20; ++round) {  // alternating, so a drift of the load hits both alike
    auto b = latencies(bareClient, 250), o = latencies(ours, 250);
    bareUs.insert(bareUs.end(), b.begin(), b.end());
    oursUs.insert(oursUs.end(), o.begin(), o.end());
  }
  const double bareMedian = percentile(bareUs, 0.5), oursMedian = percentile(oursUs, 0.5);
  std::printf("latency: bare median %.1f us p99 %.1f us; service median %.1f us p99 %.1f us\n", bareMedian,
              percentile(bareUs, 0.99), oursMedian, percentile(oursUs, 0.99));
  results.add(fmt::format("Beep median latency over the bare server's: {:.2f} (target <= {:.2f})", oursMedian / bareMedian,
                          latencyRatioTarget(results.mode)));
  if (results.mode == Mode::Hosted) {
    // What the machine allows: the bare call plus one hop to another process and back.
    const double hop = processHopUs();
    std::printf("latency: one round trip to another process over a socket pair, median %.1f us\n", hop);
    results.add(fmt::format("the least this machine allows for it: (bare + one round trip to another process) over bare: {:.2f}",
                            (bareMedian + hop) / bareMedian));
  }
}

// Eight clients, each on its own connection (registered with a driver when `registered`).
double callsPerSecond(int port, bool registered, double seconds) {
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<PosClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<PosClient>(port));
    if (registered && !readyClient(*clients.back())) fail("ready client");
    (void)clients.back()->method(&Stub::Beep);  // connected before the clock starts
  }
  std::atomic<long> calls = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      while (!stop) {
        if (c->method(&Stub::Beep) != 0) fail("Beep");
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(calls) / seconds;
}

// CPU time a process has used so far, user and system: its own, and that of the children it has
// reaped (a service's driver hosts, once ended).
struct Cpu {
  double own = 0, reapedChildren = 0;
  double all() const { return own + reapedChildren; }
  Cpu operator-(const Cpu& earlier) const { return {own - earlier.own, reapedChildren - earlier.reapedChildren}; }
  Cpu& operator+=(const Cpu& more) {
    own += more.own;
    reapedChildren += more.reapedChildren;
    return *this;
  }
};

Cpu cpuOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double own = 0, children = 0;
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i == 14 || i == 15) own += std::stod(field);       // utime, stime
    if (i == 16 || i == 17) children += std::stod(field);  // cutime, cstime
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {own / tick, children / tick};
}

void throughputBench(Results& results) {
  Service service(results.mode, results.metrics);
  BareServer bare;
  double bareRate = 0, oursRate = 0;
  Cpu bareCpu, oursCpu;
  for (int round = 0; round < 3; ++round) {
    Cpu cpu0 = cpuOf(bare.process.pid());
    bareRate += callsPerSecond(bare.port, false, 2.0) / 3;
    bareCpu += cpuOf(bare.process.pid()) - cpu0;
    cpu0 = cpuOf(service.process.pid());
    oursRate += callsPerSecond(service.port, true, 2.0) / 3;
    // The round's sessions have ended: once their hosts are reaped, their CPU counts as the service's
    // children's. The spare started ahead for the next Create stays.
    if (!waitUntil([&] { return service.hosts().size() <= 1; }, std::chrono::seconds(30))) fail("driver hosts not reaped");
    oursCpu += cpuOf(service.process.pid()) - cpu0;
  }
  // The server's CPU per call tells where a gap comes from: two cores are shared with the clients.
  auto perCallUs = [](double seconds, double rate) { return seconds / (rate * 6.0) * 1e6; };
  std::printf("throughput: bare %.0f calls/s (%.1f us CPU a call), service %.0f calls/s (%.1f us CPU a call, %.1f of "
              "them in its driver hosts, registration included) (8 clients, 8 connections)\n",
              bareRate, perCallUs(bareCpu.all(), bareRate), oursRate, perCallUs(oursCpu.all(), oursRate),
              perCallUs(oursCpu.reapedChildren, oursRate));
  results.add(fmt::format("Beep throughput over the bare server's: {:.2f} (target >= {:.2f})", oursRate / bareRate,
                          throughputRatioTarget(results.mode)));
}

// The slow register's point-of-sale program, in a process of its own as it would be: a client
// waiting in a blocking call takes part in its own process's gRPC polling, and would slow down
// any other client there.
int runSlowClient(int port) {
  PosClient slow(port);
  if (!readyClient(slow)) fail("ready client");
  vexo::StringIn settings;
  settings.set_string_value(R"({"Emulator":{"Delay":{"libvexo_beep":5000}}})");
  vexo::Result r;
  if (!slow.call(&Stub::SetSettings, settings, &r).ok()) fail("SetSettings");
  std::printf("calling\n");
  std::fflush(stdout);
  return slow.method(&Stub::Beep);
}

// sameProcess: the slow client runs in this process instead, as the first version of this
// benchmark had it; kept to show what the client side adds.
void isolationBench(Results& results, bool sameProcess) {
  Service service(results.mode, results.metrics);
  PosClient other(service.port);
  if (!readyClient(other)) fail("ready client");
  latencies(other, 500);
  // Idle before and after, busy in between, so a drift of the machine's load shows in both.
  const double before = percentile(latencies(other, 2000), 0.5);
  std::unique_ptr<ChildProcess> slow;
  std::thread slowThread;
  if (sameProcess) {
    slowThread = std::thread([port = service.port] { (void)runSlowClient(port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // registered and calling
  } else {
    slow = std::make_unique<ChildProcess>(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "slow-client", std::to_string(service.port)});
    if (!slow->waitForOutput("calling", std::chrono::seconds(30))) fail("slow client");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = Clock::now();
  std::vector<double> busyUs;
  while (Clock::now() - started < std::chrono::milliseconds(4500)) busyUs.push_back(latencies(other, 1).front());
  if (sameProcess) slowThread.join();
  else if (slow->wait(std::chrono::seconds(30)) != 0) fail("slow call");
  const double after = percentile(latencies(other, 2000), 0.5);
  const double idle = (before + after) / 2, busy = percentile(busyUs, 0.5);
  std::printf("isolation: idle median %.1f us (%.1f before, %.1f after), %.1f us beside a 5 s call\n", idle, before,
              after, busy);
  results.add(fmt::format("another session's Beep median beside a 5 s call over its idle: {:.2f} (target <= 1.2)",
                          busy / idle));
}

// n ready clients, made by 16 threads at once (each registration waits for its acknowledgement).
std::vector<std::unique_ptr<PosClient>> readyClients(int port, int n) {
  std::vector<std::unique_ptr<PosClient>> clients(static_cast<size_t>(n));
  std::atomic<int> next = 0;
  std::vector<std::thread> makers;
  for (int t = 0; t < 16; ++t)
    makers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        auto client = std::make_unique<PosClient>(port);
        if (!readyClient(*client)) fail("ready client " + std::to_string(i));
        clients[static_cast<size_t>(i)] = std::move(client);
      }
    });
  for (auto& maker : makers) maker.join();
  return clients;
}

// Sessions, one after another: each registers, then its Create is timed, then it destroys its
// instance and ends. A hosted Create starts a driver host and waits for its greeting.
void createBench(Results& results, int sessions) {
  Service service(results.mode, results.metrics);
  std::vector<double> createMs, destroyMs;
  for (int i = 0; i < sessions; ++i) {
    PosClient client(service.port);
    if (client.Register() != 0) fail("register");
    auto t0 = Clock::now();
    if (client.create() != 0) fail("Create");
    createMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A hosted service that found no host program runs its drivers inline: that is no hosted figure.
    if (i == 0 && results.mode == Mode::Hosted && service.hosts().empty()) fail("no driver host after Create");
    google::protobuf::Empty none;
    t0 = Clock::now();
    if (!client.call(&Stub::Destroy, google::protobuf::Empty(), &none).ok()) fail("Destroy");
    destroyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("create: Create median %.2f ms p90 %.2f ms min %.2f ms max %.2f ms; Destroy median %.2f ms p90 %.2f ms\n",
              percentile(createMs, 0.5), percentile(createMs, 0.9), percentile(createMs, 0),
              percentile(createMs, 1), percentile(destroyMs, 0.5), percentile(destroyMs, 0.9));
  results.add(fmt::format("Create median {:.2f} ms, p90 {:.2f} ms over {} sessions (target: median <= 3 ms hosted)",
                          percentile(createMs, 0.5), percentile(createMs, 0.9), sessions));
}

std::string megabytes(const Memory& m) { return fmt::format("PSS {:.1f} MB, RSS {:.1f} MB", m.pssKb / 1024.0, m.rssKb / 1024.0); }

void idleBench(Results& results, int sessions) {
  Service service(results.mode, results.metrics);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Memory before = service.memory();
  auto clients = readyClients(service.port, sessions);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Memory own = service.memory();
  Memory hosts;
  const auto hostPids = service.hosts();
  for (int pid : hostPids) {
    // A host in a namespace of its own is the namespace's reaper and, under it, the host proper.
    Memory host = memoryOf(pid);
    for (int inside : childrenOf(pid)) host += memoryOf(inside);
    if (hostPids.size() <= 3) std::printf("idle: host %d: %s\n", pid, megabytes(host).c_str());
    hosts += host;
  }
  Memory all = own;
  all += hosts;
  const double perSession = all.pssKb / 1024.0 / sessions;
  std::printf("idle: the service before any session: %s\n", megabytes(before).c_str());
  std::printf("idle: the service with %d sessions: %s; its %zu driver hosts: %s", sessions, megabytes(own).c_str(),
              hostPids.size(), megabytes(hosts).c_str());
  if (!hostPids.empty())
    std::printf(" (a host: PSS %.2f MB, RSS %.2f MB)", hosts.pssKb / 1024.0 / hostPids.size(),
                hosts.rssKb / 1024.0 / hostPids.size());
  std::printf("\n");
  results.add(fmt::format("{} idle registered sessions with drivers: the service's process {:.1f} MB resident, {} threads "
                          "(targets < 100 MB, < 64)",
                          sessions, service.rssKb() / 1024.0, service.threads()));
  results.add(fmt::format("{} idle sessions, the service and {} hosts: {} in all; a session {:.2f} MB PSS, {:.2f} MB "
                          "PSS over the service before any (target: < 400 MB PSS for 100 hosted)",
                          sessions, hostPids.size(), megabytes(all), perSession,
                          (all.pssKb - before.pssKb) / 1024.0 / sessions));
}

void churnBench(Results& results, int rounds, int sessions) {
  Service service(results.mode, results.metrics);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("churn: before any session %d threads (%s), %.1f MB\n", service.threads(), service.threadNames().c_str(),
              service.rssKb() / 1024.0);
  // A round to warm up: gRPC grows some pools of its own (its executor, its timer and event
  // engine threads) on first use up to a fixed size and keeps them. The idle count is taken
  // once they have grown and the service's own pool threads have ended again.
  readyClients(service.port, sessions).clear();
  if (!waitUntil([&] { return service.sortedCopies() >= static_cast<size_t>(sessions); }, std::chrono::seconds(60)))
    fail("warm-up sorting");
  std::this_thread::sleep_for(concurrency::WorkerPool::kDefaultIdleLimit + std::chrono::seconds(2));
  const size_t warmCopies = service.sortedCopies();
  // The executor may grow later than the warm-up round, within its bound: it is counted apart.
  const int idleThreads = service.ownThreads();
  std::printf("churn: idle after the warm-up round %d threads of the service's own (%s), %.1f MB\n", idleThreads,
              service.threadNames().c_str(), service.rssKb() / 1024.0);
  long firstKb = 0, lastKb = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto t0 = Clock::now();
    readyClients(service.port, sessions).clear();  // in, then all out at once
    const auto out = Clock::now();
    // Every session of every round so far has had its driver logs copied, as many as in the
    // warm-up round (a session has a file per appender of the driver's log configuration).
    const size_t wantedCopies = warmCopies * static_cast<size_t>(round + 1);
    const bool settled = waitUntil(
        [&] { return service.ownThreads() <= idleThreads && service.sortedCopies() >= wantedCopies; },
        std::chrono::seconds(60));
    const double settleS = std::chrono::duration<double>(Clock::now() - out).count();
    // Memory once the sorter is idle: freed memory goes back to the system within a couple of
    // seconds of the last frees, so the lowest reading of the next 3 s.
    lastKb = service.rssKb();
    for (const auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lastKb = std::min(lastKb, service.rssKb());
    }
    if (round == 1) firstKb = lastKb;
    std::printf("churn round %d: %.1f s in and out; %s after %.1f s: %d threads (%d of gRPC's executor), %zu of %zu "
                "logs sorted, %.1f MB (heap and stacks %.1f MB, mapped files %.1f MB)\n",
                round, std::chrono::duration<double>(out - t0).count(), settled ? "settled" : "NOT settled", settleS,
                service.threads(), service.executorThreads(), service.sortedCopies(), wantedCopies, lastKb / 1024.0,
                std::atol(service.status("RssAnon").c_str()) / 1024.0, std::atol(service.status("RssFile").c_str()) / 1024.0);
    std::fflush(stdout);
    if (!settled) fail("threads or log sorting did not settle within 60 s; threads: " + service.threadNames());
  }
  results.add(fmt::format("{} rounds of {} sessions: memory after the last round over the first: {:.2f} (target <= 1.05)",
                          rounds, sessions, static_cast<double>(lastKb) / static_cast<double>(firstKb)));
}

// One sale by VexoCallMethod, with an idempotency key unless `key` is empty; its time in µs.
double timedSale(PosClient& client, const std::string& key) {
  static const std::string sale =
      R"({"type":"sell","items":[{"type":"position","name":"Хлеб","price":50.0,"quantity":1.0}],)"
      R"("payments":[{"type":"cash","sum":50.0}]})";
  vexo::StringIn in;
  in.set_string_value(sale);
  vexo::StringOut out;
  auto ctx = client.context(key.empty() ? std::map<std::string, std::string>{}
                                        : std::map<std::string, std::string>{{"idempotency-key", key}});
  const auto t0 = Clock::now();
  if (!client.stub->VexoCallMethod(ctx.get(), in, &out).ok()) fail("sale" + (key.empty() ? "" : " " + key));
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Service calls of `task` in the driver's instance logs of the folder (the session's instance is
// the only one that logs).
size_t serviceCallsLogged(const std::string& folder, std::string_view task) {
  size_t n = 0;
  std::error_code error;
  for (const auto& file : fs::directory_iterator(folder, error)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);)
      n += line.find("libvexo_service_call(") != std::string::npos && line.find(task) != std::string::npos;
  }
  return n;
}

void keyedBench(Results& results, int sales) {
  Service service(results.mode, results.metrics);
  PosClient client(service.port);
  const std::string id = "keyed-bench";
  if (client.Register() != 0 || client.create(id) != 0 || client.method(&Stub::Open) != 0) fail("keyed: ready");
  vexo::StringIn openShift;
  openShift.set_string_value(R"({"type":"openShift"})");
  vexo::StringOut opened;
  if (!client.call(&Stub::VexoCallMethod, openShift, &opened).ok()) fail("keyed: open shift");
  const std::string log = service.dir + "temp";
  for (int i = 0; i < 20; ++i) (void)timedSale(client, fmt::format("warm-{}", i));  // the store's pages, first keys
  // The driver writes its log as it goes: a count is read once it has stayed put for a second.
  const auto settledCount = [&] {
    size_t last = serviceCallsLogged(log, "ecrInfo");
    for (auto still = Clock::now(); Clock::now() - still < std::chrono::seconds(1);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const size_t now = serviceCallsLogged(log, "ecrInfo"); now != last) last = now, still = Clock::now();
    }
    return last;
  };
  std::vector<double> plain, keyed;
  const size_t start = settledCount();
  for (int i = 0; i < sales; ++i) plain.push_back(timedSale(client, ""));
  const size_t afterPlain = settledCount();
  for (int i = 0; i < sales; ++i) keyed.push_back(timedSale(client, fmt::format("sale-{}", i)));
  const size_t plainCalls = afterPlain - start, keyedCalls = settledCount() - afterPlain;
  if (serviceCallsLogged(log, "ecrInfo") == 0) fail("keyed: no service call logged in " + log);
  std::printf("keyed: sale median %.0f µs without a key, %.0f µs with one (p90 %.0f / %.0f µs)\n",
              percentile(plain, 0.5), percentile(keyed, 0.5), percentile(plain, 0.9), percentile(keyed, 0.9));
  results.add(fmt::format("keyed sale: {:.2f} \"ecrInfo\" service calls per call over an unkeyed sale ({} against {} "
                          "in {} sales each; target: at most 1), median {:.0f} µs against {:.0f} µs",
                          static_cast<double>(keyedCalls - plainCalls) / sales, keyedCalls, plainCalls, sales,
                          percentile(keyed, 0.5), percentile(plain, 0.5)));
}

// Takes "--mode=hosted|inline" out of the arguments; hosted when none is given.
std::optional<Mode> takeMode(std::vector<std::string>& args) {
  Mode mode = Mode::Hosted;
  for (auto it = args.begin(); it != args.end();) {
    if (!it->starts_with("--mode=")) {
      ++it;
      continue;
    }
    const std::string value = it->substr(7);
    if (value != "hosted" && value != "inline") return std::nullopt;
    mode = value == "hosted" ? Mode::Hosted : Mode::Inline;
    it = args.erase(it);
  }
  return mode;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto mode = takeMode(args);
  if (!mode) {
    std::fprintf(stderr, "usage: vexo_service_bench [--mode=hosted|inline] [--metrics=on|off] [latency|throughput|create [N]|isolation "
                         "[same-process]|idle [N]|keyed [N]|churn [R] [N]|all]\n");
    return 2;
  }
  bool metrics = true;
  if (auto it = std::find_if(args.begin(), args.end(), [](const auto& a) { return a.starts_with("--metrics="); });
      it != args.end()) {
    metrics = *it != "--metrics=off";
    args.erase(it);
  }
  const std::string what = !args.empty() ? args[0] : "all";
  if (what == "bare-server") return runBareServer();
  if (what == "slow-client") return runSlowClient(std::atoi(args.at(1).c_str()));
  testing_support::RaiseFileLimit();  // a thousand connections and driver log files
  auto number = [&](size_t i, int fallback) { return args.size() > i ? std::atoi(args[i].c_str()) : fallback; };
  const bool all = what == "all";
  Results results{*mode, metrics, {}};
  std::printf("driver mode: %s\n", nameOf(*mode));
  try {
    if (what == "latency" || all) latencyBench(results);
    if (what == "throughput" || all) throughputBench(results);
    if (what == "create" || all) createBench(results, what == "create" ? number(1, 50) : 50);
    if (what == "isolation" || all) isolationBench(results, args.size() > 1 && args[1] == "same-process");
    if (what == "idle" || all) idleBench(results, what == "idle" ? number(1, 1000) : 1000);
    if (what == "keyed" || all) keyedBench(results, what == "keyed" ? number(1, 200) : 200);
    if (what == "churn" || all) churnBench(results, what == "churn" ? number(1, 5) : 5, what == "churn" ? number(2, 1000) : 1000);
  } catch (const Failed& failed) {
    std::fprintf(stderr, "benchmark failed: %s\n", failed.what());
    return 1;
  }
  std::printf("\n");
  for (auto& line : results.lines) std::printf("%s\n", line.c_str());
}
