#pragma once
// What the soak's processes tell each other. The parent runs every client role in a process of
// its own and talks to it over its standard streams: commands in, one per line ("stop", "exit",
// "drop 8", "crash", "keyed segv-after", "vanish"); reports out, one JSON object per line, each with its kind "k"
// and the moment "t" it happened. Moments are CLOCK_MONOTONIC nanoseconds, the same clock in
// every process of the machine, so the parent can line up what a cashier did with what a
// terminal received.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace soak {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux: shared by all processes
using Json = nlohmann::json;

inline constexpr int64_t kSecondNs = 1'000'000'000;
inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Report kinds ("k").
namespace report {
inline constexpr const char* kSession = "session";      // a session at the register access port began
inline constexpr const char* kRegister = "register";    // ... and opened its register
inline constexpr const char* kReady = "ready";          // the role is at work
inline constexpr const char* kExpect = "expect";        // an event the register's terminal should get
inline constexpr const char* kReceiptOpen = "receipt_open";
inline constexpr const char* kReceipt = "receipt";      // one receipt's outcome
inline constexpr const char* kInstance = "instance";    // a driver instance's receipts, as the emulator counts them
inline constexpr const char* kKeyed = "keyed";          // a keyed sale's end: settled (by the call or the register) or not
inline constexpr const char* kFault = "fault";          // a fault the role carried out, and how it went
inline constexpr const char* kReceived = "received";    // an event a terminal received
inline constexpr const char* kHealth = "health";        // a health Watch's status changed
inline constexpr const char* kBeep = "beep";            // one Beep of the idle probe
inline constexpr const char* kFlood = "flood";          // the flood's outcome
inline constexpr const char* kProblem = "problem";      // something the role could not do
inline constexpr const char* kDone = "done";            // the role has ended its work
}  // namespace report

// The terminal events the soak tells apart: the nine subscriptions' messages.
namespace event {
inline constexpr const char* kCashier = "cashier";          // id: the cashier's name
inline constexpr const char* kReceipt = "receipt";          // id: the receipt's marking codes
inline constexpr const char* kImcLocal = "imc_local";       // id: the marking code
inline constexpr const char* kImcOnline = "imc_online";     // id: the marking code
inline constexpr const char* kShiftOpened = "shift_opened";
inline constexpr const char* kShiftClosed = "shift_closed";
inline constexpr const char* kError = "error";              // id: the code
inline constexpr const char* kPermission = "permission";    // a request for marking-code permission
inline constexpr const char* kIsmNotice = "ism_notice";
}  // namespace event

// Writes one report line on standard output (thread-safe, flushed at once).
void emit(Json line);
inline void emitProblem(const std::string& what) { emit({{"k", report::kProblem}, {"what", what}}); }

// Commands from the parent, read on a thread of their own. An end of standard input (the
// parent has gone) reads as "exit".
class Commands {
 public:
  Commands();
  // Waits up to `wait` for the next command (not at all by default).
  std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  // Shared with the reader thread, which is never joined: it may sit in a read until the
  // process ends.
  struct Queue {
    std::mutex mu;
    std::condition_variable arrived;
    std::deque<std::string> lines;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// Lets this process die with the parent thread that started it, so that a soak that fails
// leaves nothing behind. For the service only: the client roles end when their standard input
// does, and may be started by a thread that ends before them.
void dieWithParent();

}  // namespace soak
