// The bridge, measured as a client sees it, run by hand:
//   latency          - callMethod of {"methodName":"libvexo_is_opened"} through the bridge against
//                      VexoCallMethod of the same task called directly, in interleaved rounds, one
//                      connection each: medians and their ratio.
//   idle N [connect] - N idle bridge connections (default 200; each with a session when
//                      "connect" is given): how many the bridge serves and how many it closes
//                      (its cap), and the resident memory and threads of the service's process.
//   beside [K [R]]   - Beep latency of a direct client of port 4041 while K bridge clients
//                      (default 8) call methods through the bridge, R calls/s each (default
//                      0: without pause), against nothing else and against K direct clients of
//                      4041 making the same calls, in interleaved rounds.
// The service is the built binary in its own process, the clients are in this one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/tcp_bridge/frame.h"
#include "internal/vexo_bridge_server/pos_client.h"
#include "tests/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing_support::ChildProcess;
using vexo_bridge_server::testing::PosClient;
using Stub = vexo::VexoService::Stub;

const std::string kTask = R"({"methodName":"libvexo_is_opened"})";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bridge_bench: %s\n", why.c_str());
  std::exit(1);
}

// A blocking client of the bridge.
class BridgeClient {
 public:
  explicit BridgeClient(int port) {
    fd_ = testing_support::ConnectLoopback(port);
    if (fd_ < 0) die("cannot reach the bridge");
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~BridgeClient() { close(fd_); }
  // Whether the bridge answers a request here (false: it closed the connection).
  bool served() {
    const std::string frame = tcp_bridge::EncodeFrame(R"({"task":"state"})");
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
    auto read = tcp_bridge::ReadFrame([this](char* b, size_t n) -> vexo10::Expected<size_t> {
      const ssize_t got = ::recv(fd_, b, n, 0);
      if (got < 0) return vexo10::fail("recv failed");
      return static_cast<size_t>(got);
    });
    return read.kind == tcp_bridge::FrameRead::Kind::Frame;
  }
  json ask(const json& request) {
    const std::string frame = tcp_bridge::EncodeFrame(request.dump());
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) die("send");
    auto read = tcp_bridge::ReadFrame([this](char* b, size_t n) -> vexo10::Expected<size_t> {
      const ssize_t got = ::recv(fd_, b, n, 0);
      if (got < 0) return vexo10::fail("recv failed");
      return static_cast<size_t>(got);
    });
    if (read.kind != tcp_bridge::FrameRead::Kind::Frame) die("no answer: " + read.error);
    return json::parse(read.payload);
  }

 private:
  int fd_;
};

void connectBridge(BridgeClient& client) {
  if (client.ask({{"task", "connect"}, {"instanceName", "bench"}, {"uemFile", ""}})["error"] != 0) die("connect");
}

// The service binary, with its bridge.
struct Processes {
  std::string dir;
  int vexoPort = 0, bridgePort = 0;
  std::unique_ptr<ChildProcess> service;
  int bridgePid() const { return service->pid(); }
};

Processes start() {
  Processes p;
  char tmpl[] = "/tmp/ovra-bench-XXXXXX";
  p.dir = std::string(mkdtemp(tmpl)) + "/";
  p.vexoPort = testing_support::FreePort();
  p.bridgePort = testing_support::FreePort();
  p.service = std::make_unique<ChildProcess>(
      std::vector<std::string>{testing_support::BuildDir() + "/ovra-grpc-service"},
      std::map<std::string, std::string>{{"OVRA_LOG_DIR", p.dir},
                                         {"OVRA_STATE_DIR", p.dir + "/state"},
                                         {"OVRA_VEXO_PORT", std::to_string(p.vexoPort)},
                                         {"OVRA_LORQ_PORT", std::to_string(testing_support::FreePort())},
                                         {"OVRA_BRIDGE_PORT", std::to_string(p.bridgePort)}});
  if (!p.service->waitForOutput("TcpBridge Server has started", std::chrono::seconds(30))) die("the service did not start");
  // Started is not yet listening: wait until both ports take connections.
  auto accepts = [](int port) {
    const int fd = testing_support::ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  for (int i = 0; !(accepts(p.vexoPort) && accepts(p.bridgePort)); ++i) {
    if (i == 3000) die("the service does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Call>
std::vector<double> rounds(int calls, Call&& call) {
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

void latencyBench(const Processes& p) {
  PosClient direct(p.vexoPort);
  if (direct.Register() != 0 || direct.create("bench") != 0 || direct.method(&Stub::Open) != 0) die("direct client");
  BridgeClient bridged(p.bridgePort);
  connectBridge(bridged);
  if (bridged.ask({{"task", "callMethod"}, {"json", R"({"methodName":"libvexo_open"})"}})["error"] != 0) die("open");

  vexo::StringIn in;
  in.set_string_value(kTask);
  auto directCall = [&] {
    vexo::StringOut out;
    if (!direct.call(&Stub::VexoCallMethod, in, &out).ok()) die("VexoCallMethod");
  };
  const json request = {{"task", "callMethod"}, {"json", kTask}};
  auto bridgeCall = [&] {
    if (bridged.ask(request)["error"] != 0) die("callMethod");
  };
  rounds(300, directCall);  // warm up
  rounds(300, bridgeCall);
  std::vector<double> directUs, bridgeUs;
  for (int round = 0; round < 20; ++round) {
    auto d = rounds(200, directCall), b = rounds(200, bridgeCall);
    directUs.insert(directUs.end(), d.begin(), d.end());
    bridgeUs.insert(bridgeUs.end(), b.begin(), b.end());
  }
  const double d = median(directUs), b = median(bridgeUs);
  std::printf("VexoCallMethod direct: median %.1f us\n", d);
  std::printf("callMethod via bridge: median %.1f us\n", b);
  std::printf("ratio: median %.2f (target <= 1.5)\n", b / d);
}

std::string statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  return "?";
}

void report(const char* what, int pid) {
  std::printf("%s: VmRSS%s, Threads:%s\n", what, statusField(pid, "VmRSS").c_str(), statusField(pid, "Threads").c_str());
}

void idleBench(const Processes& p, int connections, bool withSessions) {
  report("bridge process before", p.bridgePid());
  std::vector<std::unique_ptr<BridgeClient>> clients;
  int served = 0, closed = 0;
  for (int i = 0; i < connections; ++i) {
    auto client = std::make_unique<BridgeClient>(p.bridgePort);
    if (!client->served()) {
      ++closed;
      continue;
    }
    ++served;
    if (withSessions) connectBridge(*client);
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%d connections: %d served and kept open idle%s, %d closed by the bridge\n", connections, served,
              withSessions ? " (each with a session)" : "", closed);
  report("bridge process with them", p.bridgePid());
}

// Callers that run, while `on`, a call every 1/rate s each (rate 0: without pause), counting.
class Load {
 public:
  Load(std::vector<std::function<void()>> calls, double rate) {
    for (auto& call : calls)
      threads_.emplace_back([this, call, rate] {
        auto next = Clock::now();
        while (!done_) {
          if (!on_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            next = Clock::now();
            continue;
          }
          call();
          ++calls_;
          if (rate > 0) {
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
            std::this_thread::sleep_until(next);
          }
        }
      });
  }
  ~Load() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }
  void set(bool on) { on_ = on; }
  uint64_t calls() const { return calls_; }

 private:
  std::atomic<bool> on_ = false, done_ = false;
  std::atomic<uint64_t> calls_ = 0;
  std::vector<std::thread> threads_;
};

// Beep medians of a direct client of port 4041 with no other load, with `busy` bridge clients
// calling {"methodName":"libvexo_is_opened"}, and with as many direct 4041 clients making the
// same call (the load the bridge passes on, without the bridge), in interleaved rounds. `rate`:
// calls per second of each busy client, 0 for none between calls.
void besideBench(const Processes& p, int busy, double rate) {
  PosClient direct(p.vexoPort);
  if (direct.Register() != 0 || direct.create("beside") != 0 || direct.method(&Stub::Open) != 0) die("direct client");
  std::vector<std::unique_ptr<BridgeClient>> bridged;
  std::vector<std::unique_ptr<PosClient>> others;
  std::vector<std::function<void()>> bridgeCalls, directCalls;
  const json request = {{"task", "callMethod"}, {"json", kTask}};
  vexo::StringIn in;
  in.set_string_value(kTask);
  for (int i = 0; i < busy; ++i) {
    bridged.push_back(std::make_unique<BridgeClient>(p.bridgePort));
    connectBridge(*bridged.back());
    bridgeCalls.push_back([&request, c = bridged.back().get()] {
      if (c->ask(request)["error"] != 0) die("callMethod");
    });
    others.push_back(std::make_unique<PosClient>(p.vexoPort));
    if (others.back()->Register() != 0 || others.back()->create("other") != 0) die("busy direct client");
    directCalls.push_back([&in, c = others.back().get()] {
      vexo::StringOut out;
      if (!c->call(&Stub::VexoCallMethod, in, &out).ok()) die("VexoCallMethod");
    });
  }
  auto beep = [&] {
    if (direct.method(&Stub::Beep) != 0) die("Beep");
  };
  Load viaBridge(bridgeCalls, rate), viaDirect(directCalls, rate);
  rounds(300, beep);  // warm up
  std::vector<double> idleUs, bridgeUs, directUs;
  auto loaded = [&](Load& load, std::vector<double>& us) {
    load.set(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the load is under way
    auto more = rounds(200, beep);
    load.set(false);
    us.insert(us.end(), more.begin(), more.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the load has stopped
  };
  const auto t0 = Clock::now();
  for (int round = 0; round < 10; ++round) {
    auto idle = rounds(200, beep);
    idleUs.insert(idleUs.end(), idle.begin(), idle.end());
    loaded(viaBridge, bridgeUs);
    loaded(viaDirect, directUs);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count() / 3;  // about a third each
  const double idle = median(idleUs), withBridge = median(bridgeUs), withDirect = median(directUs);
  const std::string pace = rate > 0 ? fmt::format("{:.0f} calls/s each", rate) : "without pause";
  std::printf("Beep on 4041, nothing else: median %.1f us\n", idle);
  std::printf("Beep on 4041, %d bridge clients busy (%s; ~%.0f calls/s overall): median %.1f us\n", busy,
              pace.c_str(), viaBridge.calls() / seconds, withBridge);
  std::printf("Beep on 4041, %d direct 4041 clients as busy (~%.0f calls/s overall): median %.1f us\n", busy,
              viaDirect.calls() / seconds, withDirect);
  std::printf("ratios: bridge busy/nothing %.2f, direct busy/nothing %.2f, bridge busy/direct busy %.2f\n",
              withBridge / idle, withDirect / idle, withBridge / withDirect);
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::RaiseFileLimit();
  const std::string what = argc > 1 ? argv[1] : "all";
  Processes p = start();
  if (what == "idle" || what == "all")
    idleBench(p, argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 && std::string(argv[3]) == "connect");
  if (what == "latency" || what == "all") latencyBench(p);
  if (what == "beside" || what == "all")
    besideBench(p, argc > 2 && what == "beside" ? std::atoi(argv[2]) : 8,
                argc > 3 && what == "beside" ? std::atof(argv[3]) : 0);
  p.service.reset();
  std::filesystem::remove_all(p.dir);
}
