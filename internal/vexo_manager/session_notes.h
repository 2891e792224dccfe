#pragma once
// What the operator's status page shows of one session beyond its identification: the last
// call and its result, the last error, the shift as last seen, the cashier and how the last driver
// method went. Noted as calls pass, never asked of the driver, so the page and the metrics never
// wait for a busy register.
//
// Thread-safe; shared by the session and the observers of its driver instance.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vexo_manager {

class SessionNotes {
 public:
  using Clock = std::chrono::system_clock;

  struct Seen {
    std::optional<Clock::time_point> lastCallAt;
    std::string lastCall;    // the RPC
    std::string lastResult;  // "OK", "driver error 123", or the refusal's code and text
    std::optional<Clock::time_point> lastErrorAt;
    std::string lastError;     // empty: none since the session began
    std::optional<int> shift;  // 0 closed, 1 open, 2 expired; none before the register told
    std::optional<Clock::time_point> shiftSeenAt;    // when the shift state was last noted
    std::optional<Clock::time_point> shiftOpenedAt;  // when it was first seen open (or expired) since closed
    std::string cashier;
    // The driver methods the register was asked to run (see IVexo::OnDriverResult).
    std::optional<Clock::time_point> driverCallAt;  // the last one's return
    int64_t driverCode = 0;                         // its result: 0 success, else the driver's code
    std::optional<Clock::time_point> driverOkAt;    // the last one that succeeded
  };

  void Call(std::string_view rpc, std::string result) {
    std::lock_guard lock(mu_);
    seen_.lastCallAt = Clock::now();
    seen_.lastCall = rpc;
    seen_.lastResult = std::move(result);
  }
  void Error(std::string text) {
    std::lock_guard lock(mu_);
    seen_.lastErrorAt = Clock::now();
    seen_.lastError = std::move(text);
  }
  // A shift's age counts from when this session first saw it open: a shift the register opened
  // before the session began is younger here than on the register.
  void Shift(int state) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    const bool wasOpen = seen_.shift == 1 || seen_.shift == 2;
    if (state == 1 || state == 2) {
      if (!wasOpen) seen_.shiftOpenedAt = now;
    } else {
      seen_.shiftOpenedAt.reset();
    }
    seen_.shift = state;
    seen_.shiftSeenAt = now;
  }
  void DriverResult(int64_t code) {
    std::lock_guard lock(mu_);
    seen_.driverCallAt = Clock::now();
    seen_.driverCode = code;
    if (code == 0) seen_.driverOkAt = seen_.driverCallAt;
  }
  void Cashier(std::string name) {
    std::lock_guard lock(mu_);
    seen_.cashier = std::move(name);
  }
  Seen Read() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  Seen seen_;
};

}  // namespace vexo_manager
