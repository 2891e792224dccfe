#pragma once
// Starting a thread can fail: the system refuses one at its task limit (a cgroup's pids.max,
// RLIMIT_NPROC, memory for a stack). std::thread then throws, and an exception that leaves a
// thread ends the process with every register's session. So every pool of the service starts
// its threads through a ThreadStart, which answers an error value instead: the one call or
// connection that needed the thread is refused, and the service goes on. Tests hand the pools
// a ThreadStart that refuses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/vexo/error.h"

namespace concurrency {

using ThreadStart = std::function<vexo10::Expected<std::thread>(std::function<void()>)>;

// Starts threads with the system; a refusal comes back as "can't start a thread: <reason>".
ThreadStart SystemThreads();

// A refusal is logged once per burst of refusals: the first one at once, and the count of the
// rest with the next one after a quiet minute or once work gets through again. A storm of
// refused calls thus writes a few lines, not one per call. Thread-safe.
class BurstLog {
 public:
  using Write = std::function<void(const std::string&)>;
  static constexpr std::chrono::seconds kQuiet{60};

  explicit BurstLog(Write write) : write_(std::move(write)) {}
  // One refusal: `what` is logged when it opens a burst.
  void Refused(const std::string& what);
  // Work went through: the next refusal opens a new burst.
  void Recovered();

 private:
  Write write_;
  std::mutex mu_;
  bool inBurst_ = false;
  uint64_t unlogged_ = 0;  // refusals of the burst after its first
  std::chrono::steady_clock::time_point loggedAt_{};
  std::atomic<bool> anyBurst_{false};  // lets Recovered skip the lock on the common path
};

}  // namespace concurrency
