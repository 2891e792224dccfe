// Two point-of-sale clients of their own kind: the idle probe, whose Beep is timed throughout the
// soak, and the flooder, which sends many calls at once on its one session.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "bench/soak/roles.h"
#include "bench/soak/wire.h"
#include "internal/vexo_bridge_server/pos_client.h"

namespace soak {

namespace {

using vexo_bridge_server::testing::PosClient;
using Stub = vexo::VexoService::Stub;

// A session with the emulated register `serial` opened (with further emulator `controls`); what
// failed, if anything.
std::optional<std::string> openRegister(PosClient& pos, const std::string& serial, const std::string& controls = "") {
  if (const int r = pos.Register(); r != 0) return fmt::format("VexoServiceRegister: {}", r);
  emit({{"k", report::kSession}});
  if (const int r = pos.create(); r != 0) return fmt::format("Create: {}", r);
  vexo::StringIn settings;
  settings.set_string_value(fmt::format(R"({{"Emulator":{{"SerialNumber":"{}"{}}}}})", serial, controls));
  vexo::Result result;
  if (auto st = pos.call(&Stub::SetSettings, settings, &result); !st.ok() || result.result() != 0)
    return "SetSettings: " + st.error_message();
  if (const int r = pos.method(&Stub::Open); r != 0) return fmt::format("Open: {}", r);
  emit({{"k", report::kRegister}, {"serial", serial}});
  return std::nullopt;
}

}  // namespace

int runProbe(int port, const std::string& serial, std::chrono::milliseconds interval) {
  Commands commands;
  PosClient pos(port);
  if (auto failed = openRegister(pos, serial)) {
    emitProblem(*failed);
    return 1;
  }
  emit({{"k", report::kReady}});
  for (;;) {
    const auto command = commands.next(interval);
    if (command == "stop" || command == "exit") break;
    const auto start = Clock::now();
    const int code = pos.method(&Stub::Beep);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    emit({{"k", report::kBeep}, {"us", us}, {"code", code}});
  }
  emit({{"k", report::kDone}});
  return 0;
}

// `concurrent` threads call Beep on the one session without pause for `length`. The service lets
// a bounded number of calls wait for a session and refuses the rest at once (RESOURCE_EXHAUSTED);
// any other answer is a failure. The register takes a while over each Beep, as a printer does,
// so that the calls pile up at the session instead of passing through one by one.
int runFlooder(int port, const std::string& serial, int concurrent, std::chrono::seconds length) {
  PosClient pos(port);
  if (auto failed = openRegister(pos, serial, R"(,"Delay":{"libvexo_beep":20})")) {
    emitProblem(*failed);
    return 1;
  }
  emit({{"k", report::kReady}});
  std::atomic<int64_t> served = 0, refused = 0, other = 0;
  std::mutex mu;
  std::string firstOther;
  const auto until = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrent; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        const int code = pos.method(&Stub::Beep);
        if (code == 0) {
          ++served;
        } else if (code == -1000 - grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused;
        } else if (++other == 1) {
          std::lock_guard lock(mu);
          firstOther = fmt::format("Beep answered {}", code);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  emit({{"k", report::kFlood}, {"served", served.load()}, {"refused", refused.load()}, {"other", other.load()}, {"firstOther", firstOther}});
  emit({{"k", report::kDone}});
  return 0;
}

}  // namespace soak
