/*
 * Turns a failed thread start into an error value and thins out log lines about refusals: Refused
 * and Recovered update the burst under the lock, then write after releasing it.
 */
#include "internal/concurrency/thread_start.h"

#include <fmt/format.h>

#include <system_error>

namespace concurrency {

ThreadStart SystemThreads() {
  return [](std::function<void()> body) -> vexo10::Expected<std::thread> {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& e) {
      return vexo10::fail(fmt::format("can't start a thread: {}", e.what()));
    }
  };
}

void BurstLog::Refused(const std::string& what) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Counted refusals leave loggedAt_ alone, so a steady storm still logs about once a minute: of
    // refusals at 0, 10 and 70 s, the last is written with "(1 more refused before)".
    if (inBurst_ && now - loggedAt_ < kQuiet) {
      ++unlogged_;
      return;
    }
    line = unlogged_ > 0 ? fmt::format("{} ({} more refused before)", what, unlogged_) : what;
    inBurst_ = true;
    unlogged_ = 0;
    loggedAt_ = now;
    anyBurst_ = true;
  }
  write_(line);
}

void BurstLog::Recovered() {
  // A stale read only delays the burst's end to a later call; inBurst_, read under the lock,
  // decides.
  if (!anyBurst_.load(std::memory_order_relaxed)) return;
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (!inBurst_) return;
    if (unlogged_ > 0) line = fmt::format("{} more refused, then work went through again", unlogged_);
    inBurst_ = false;
    unlogged_ = 0;
    anyBurst_ = false;
  }
  // A burst of one refusal ends silently.
  if (!line.empty()) write_(line);
}

}  // namespace concurrency
