// The TS PIoT service under many open subscriptions, measured as a user would: the built
// binary in its own process, the point-of-sale clients and terminals here, each on its own
// connection.
//
//   build/lorq_bench [sessions=1000] [terminals=100] [rounds=200] [subscriptions=9]
//
// 1. `sessions` point-of-sale clients register, create their driver and open a register of
//    their own; the service's threads and resident memory are read (the run without terminals).
// 2. `terminals` terminals bind to the first registers and open the first `subscriptions` of
//    the nine each; threads and memory are read again, with how many subscriptions the cap on
//    threads (OVRA_MAX_TERMINAL_THREADS, passed through) refused.
// 3. `rounds` times a point-of-sale client opens its shift (and closes it again); the time from
//    its OpenShift answer to the terminal's receipt of the event is measured. The event is sent
//    before the answer, so the figure can be negative; the time from the request is given too.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/lorq_bridge_server/terminal_client.h"
#include "internal/vexo_bridge_server/pos_client.h"
#include "tests/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lorq_bridge_server::testing::Terminal;
using testing_support::ChildProcess;
using vexo_bridge_server::testing::PosClient;
using VexoStub = vexo::VexoService::Stub;
using Stub = dkkt_tspiot::TSPIOTService::Stub;

struct ProcessFigures {
  long threads = 0;
  long rssKb = 0;
};

ProcessFigures figuresOf(int pid) {
  ProcessFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rssKb = std::stol(line.substr(6));
  }
  return f;
}

std::string serialOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "B%09d", i);
  return text;
}

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds deadline = 60s) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Opens the clients on a few threads at once; false if one could not be set up.
bool openClients(std::vector<std::unique_ptr<PosClient>>& clients, int port) {
  std::atomic<bool> ok{true};
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < clients.size();) {
        auto client = std::make_unique<PosClient>(port);
        vexo::StringIn settings;
        settings.set_string_value(R"({"Emulator":{"SerialNumber":")" + serialOf(static_cast<int>(i)) + R"("}})");
        vexo::Result r;
        if (client->Register() != 0 || client->create() != 0 ||
            !client->call(&VexoStub::SetSettings, settings, &r).ok() || client->method(&VexoStub::Open) != 0)
          ok = false;
        clients[i] = std::move(client);
      }
    });
  for (auto& w : workers) w.join();
  return ok;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int terminals = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  const int subscriptions = argc > 4 ? std::clamp(std::atoi(argv[4]), 2, 9) : 9;  // at least errors and shifts
  if (terminals > sessions) return std::fprintf(stderr, "more terminals than sessions\n"), 2;

  char tmpl[] = "/tmp/ovra-lorq-bench-XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  const int vexoPort = testing_support::FreePort(), lorqPort = testing_support::FreePort();
  ChildProcess service({testing_support::BuildDir() + "/ovra-grpc-service"},
                       {{"OVRA_LOG_DIR", dir},
                        {"OVRA_STATE_DIR", dir + "/state"},
                        {"OVRA_VEXO_PORT", std::to_string(vexoPort)},
                        {"OVRA_LORQ_PORT", std::to_string(lorqPort)},
                        {"OVRA_BRIDGE_PORT", "0"},
                        {"OVRA_MAX_TERMINAL_THREADS", std::getenv("OVRA_MAX_TERMINAL_THREADS") ?: ""}});
  if (!service.waitForOutput("Lorq Server has started", 30s)) return std::fprintf(stderr, "no start\n"), 1;
  const auto started = Clock::now();

  std::vector<std::unique_ptr<PosClient>> clients(static_cast<size_t>(sessions));
  if (!openClients(clients, vexoPort)) return std::fprintf(stderr, "could not open the clients\n"), 1;
  std::this_thread::sleep_for(1s);  // let the service settle before reading its figures
  const auto bare = figuresOf(service.pid());
  std::printf("%d sessions: %ld threads, %ld KB resident (%.1f s)\n", sessions, bare.threads, bare.rssKb,
              std::chrono::duration<double>(Clock::now() - started).count());

  struct Watcher {
    std::unique_ptr<Terminal> terminal;
    Terminal::All all;
  };
  std::vector<Watcher> watchers(static_cast<size_t>(terminals));
  int unbound = 0;  // terminals whose Connect the cap on threads refused
  std::string connectRefusal;
  for (int t = 0; t < terminals; ++t) {
    auto& w = watchers[static_cast<size_t>(t)];
    w.terminal = std::make_unique<Terminal>(lorqPort);
    if (auto st = w.terminal->connect(serialOf(t)); !st.ok()) {
      ++unbound;
      connectRefusal = std::to_string(st.error_code()) + " " + st.error_message();
      continue;
    }
    w.all = w.terminal->subscribeAll(true, subscriptions);
  }
  // Every subscription is either in place or refused by now.
  std::this_thread::sleep_for(3s);
  int refused = 0;
  std::string refusal;
  auto count = [&](const auto& subscription) {
    if (!subscription) return;
    if (auto status = subscription->status()) {
      ++refused;
      refusal = std::to_string(status->error_code()) + " " + status->error_message();
    }
  };
  for (auto& w : watchers) {
    count(w.all.errors), count(w.all.shiftOpened), count(w.all.shiftClosed), count(w.all.permissionRequests);
    count(w.all.imcLocal), count(w.all.imcOnline), count(w.all.receipts), count(w.all.cashiers);
    count(w.all.ismNotices);
  }
  const auto loaded = figuresOf(service.pid());
  std::printf("+ %d terminals x %d subscriptions: %ld threads, %ld KB resident (+%.1f MB), %d subscriptions refused%s%s",
              terminals, subscriptions, loaded.threads, loaded.rssKb, (loaded.rssKb - bare.rssKb) / 1024.0, refused,
              refused ? ", e.g. " : "", refusal.c_str());
  std::printf(", %d Connect calls refused%s%s\n", unbound, unbound ? ", e.g. " : "", connectRefusal.c_str());

  std::vector<double> fromAnswer, fromRequest;
  for (int r = 0; r < rounds; ++r) {
    const size_t t = static_cast<size_t>(r % terminals);
    const auto& shiftOpened = watchers[t].all.shiftOpened;
    if (!shiftOpened || shiftOpened->status()) continue;  // refused: no event to wait for
    auto& pos = *clients[t];
    auto& opened = *watchers[t].all.shiftOpened;
    const size_t before = opened.count();
    const auto request = Clock::now();
    if (pos.method(&VexoStub::OpenShift) != 0) return std::fprintf(stderr, "OpenShift failed\n"), 1;
    const auto answer = Clock::now();
    if (!waitFor([&] { return opened.count() > before; })) return std::fprintf(stderr, "event lost\n"), 1;
    const auto arrival = opened.arrivals()[before];
    fromAnswer.push_back(std::chrono::duration<double, std::milli>(arrival - answer).count());
    fromRequest.push_back(std::chrono::duration<double, std::milli>(arrival - request).count());
    if (!pos.setNumber(65546, 0).ok() || pos.method(&VexoStub::Report) != 0)
      return std::fprintf(stderr, "closing the shift failed\n"), 1;
  }
  std::printf("OpenShift event, %zu rounds: median %.3f ms after the answer, %.3f ms after the request\n", fromAnswer.size(),
              medianMs(fromAnswer), medianMs(fromRequest));
  std::printf("total %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());

  watchers.clear();
  clients.clear();
  service.signal(SIGTERM);
  service.wait(30s);
  std::filesystem::remove_all(dir);
  return 0;
}
