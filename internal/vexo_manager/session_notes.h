#pragma once
// What the operator's status page shows of one session beyond its identification: the last
// call and its result, the last error, the shift as last seen and the cashier. Noted as calls
// pass, never asked of the driver, so the page never waits for a busy register.
//
// Thread-safe; shared by the session and the observers of its driver instance.

#include <chrono>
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
    std::string cashier;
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
  void Shift(int state) {
    std::lock_guard lock(mu_);
    seen_.shift = state;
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
