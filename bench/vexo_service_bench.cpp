// Measurements of the register access service, run by hand (see README "Benchmarks"):
//   latency  - Beep on the emulator with call logging on, against a bare gRPC echo server in
//              the same process: median and p99 with one client, throughput with eight.
//   idle     - the service binary with 1000 registered sessions holding driver instances:
//              resident memory and threads.
//   isolation - one session runs a 5 s driver call; another session's Beep latency against
//              its idle value.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/vexo_bridge_server/pos_client.h"
#include "internal/vexo_bridge_server/vexo_bridge_server.h"
#include "tests/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexo_bridge_server::testing::PosClient;
using Stub = vexo::VexoService::Stub;

// The floor: a server that answers Beep with nothing behind it.
class EchoService final : public vexo::VexoService::Service {
  grpc::Status Beep(grpc::ServerContext*, const google::protobuf::Empty*, vexo::Result* r) override {
    r->set_result(0);
    return grpc::Status::OK;
  }
};

struct Figures {
  double medianUs, p99Us, callsPerSecond;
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
    if (client.method(&Stub::Beep) != 0) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// Eight clients, each its own connection (registered when `registered`), for `seconds`.
double throughput(int port, bool registered, double seconds) {
  std::atomic<long> calls = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      PosClient client(port);
      if (registered && !readyClient(client)) std::abort();
      while (!stop) {
        if (client.method(&Stub::Beep) != 0) std::abort();
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(calls) / seconds;
}

// Latency of both servers in alternating rounds, so a drift of the machine's load hits both alike.
std::pair<std::vector<double>, std::vector<double>> interleavedLatencies(int barePort, int servicePort) {
  PosClient bare(barePort), ours(servicePort);
  if (!readyClient(ours)) std::abort();
  latencies(bare, 500);  // warm up
  latencies(ours, 500);
  std::vector<double> bareUs, oursUs;
  for (int round = 0; round < 20; ++round) {
    auto b = latencies(bare, 250), o = latencies(ours, 250);
    bareUs.insert(bareUs.end(), b.begin(), b.end());
    oursUs.insert(oursUs.end(), o.begin(), o.end());
  }
  return {bareUs, oursUs};
}

void latencyBench() {
  char tmpl[] = "/tmp/ovra-bench-XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  auto vbs = logger::New(logger::IsDebug(true), logger::LogFile(dir + "qgs_vexo.log"));
  auto lbs = logger::New(logger::IsDebug(true), logger::LogFile(dir + "qgs_lorq.log"));
  vexo_manager::VexoManager manager(vbs, lbs, nullptr);
  vexo_bridge_server::VexoBridgeServer service(manager, vbs);
  std::promise<int> bound;
  std::thread serving([&] { (void)service.RunBlocked(0, [&](int p) { bound.set_value(p); }); });
  const int servicePort = bound.get_future().get();

  EchoService echo;
  int echoPort = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echoPort);
  builder.RegisterService(&echo);
  auto echoServer = builder.BuildAndStart();

  auto [bareUs, oursUs] = interleavedLatencies(echoPort, servicePort);
  Figures bare{percentile(bareUs, 0.5), percentile(bareUs, 0.99), 0}, ours{percentile(oursUs, 0.5), percentile(oursUs, 0.99), 0};
  for (int round = 0; round < 3; ++round) {  // alternate the throughput runs too
    bare.callsPerSecond += throughput(echoPort, false, 2.0) / 3;
    ours.callsPerSecond += throughput(servicePort, true, 2.0) / 3;
  }
  std::printf("bare echo:  median %.1f us, p99 %.1f us, %.0f calls/s (8 clients)\n", bare.medianUs, bare.p99Us,
              bare.callsPerSecond);
  std::printf("service:    median %.1f us, p99 %.1f us, %.0f calls/s (8 clients)\n", ours.medianUs, ours.p99Us,
              ours.callsPerSecond);
  std::printf("ratios:     median %.2f (target <= 1.25), throughput %.2f (target >= 0.8)\n",
              ours.medianUs / bare.medianUs, ours.callsPerSecond / bare.callsPerSecond);

  echoServer->Shutdown();
  service.Stop();
  serving.join();
  std::filesystem::remove_all(dir);
}

std::string statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  return "?";
}

void idleBench(int sessions) {
  char tmpl[] = "/tmp/ovra-bench-XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  const int port = testing_support::FreePort();
  testing_support::ChildProcess service({testing_support::BuildDir() + "/ovra-grpc-service"},
                                        {{"OVRA_LOG_DIR", dir}, {"OVRA_VEXO_PORT", std::to_string(port)}});
  if (!service.waitForOutput("User Server has started", std::chrono::seconds(30))) std::abort();
  std::vector<std::unique_ptr<PosClient>> clients;
  for (int i = 0; i < sessions; ++i) {
    auto c = std::make_unique<PosClient>(port);
    if (!readyClient(*c)) std::abort();
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int childPid = service.pid();
  std::printf("%d idle sessions: VmRSS%s, Threads:%s\n", sessions, statusField(childPid, "VmRSS").c_str(),
              statusField(childPid, "Threads").c_str());
  clients.clear();
  std::filesystem::remove_all(dir);
}

void isolationBench() {
  char tmpl[] = "/tmp/ovra-bench-XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  auto vbs = logger::New(logger::IsDebug(true), logger::LogFile(dir + "qgs_vexo.log"));
  vexo_manager::VexoManager manager(vbs, vbs, nullptr);
  vexo_bridge_server::VexoBridgeServer service(manager, vbs);
  std::promise<int> bound;
  std::thread serving([&] { (void)service.RunBlocked(0, [&](int p) { bound.set_value(p); }); });
  const int port = bound.get_future().get();

  PosClient slow(port), other(port);
  if (!readyClient(slow) || !readyClient(other)) std::abort();
  vexo::StringIn settings;
  settings.set_string_value(R"({"Emulator":{"Delay":{"libvexo_beep":5000}}})");
  vexo::Result r;
  (void)slow.call(&Stub::SetSettings, settings, &r);
  latencies(other, 200);
  // Idle before and after, busy in between, so a drift of the machine's load shows up in both.
  const double before = percentile(latencies(other, 2000), 0.5);
  std::thread longCall([&] { (void)slow.method(&Stub::Beep); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = Clock::now();
  std::vector<double> busyUs;
  while (Clock::now() - started < std::chrono::milliseconds(4500)) busyUs.push_back(latencies(other, 1).front());
  longCall.join();
  const double after = percentile(latencies(other, 2000), 0.5);
  const double idle = (before + after) / 2, busy = percentile(busyUs, 0.5);
  std::printf("isolation: other session's Beep median %.1f us idle (%.1f before, %.1f after), %.1f us beside a 5 s "
              "call: %.2f (target <= 1.2)\n",
              idle, before, after, busy, busy / idle);
  service.Stop();
  serving.join();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::RaiseFileLimit();  // a thousand connections and driver log files
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "latency" || what == "all") latencyBench();
  if (what == "idle" || what == "all") idleBench(argc > 2 ? std::atoi(argv[2]) : 1000);
  if (what == "isolation" || what == "all") isolationBench();
}
