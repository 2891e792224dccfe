#pragma once
// Hands memory back to the system after a burst of frees. Sessions ending and their logs being
// sorted free much memory at once, spread over the malloc arenas of the threads that served
// them, and glibc keeps free memory inside an arena until told (malloc_trim). Trimming walks
// every arena, so it runs once a burst is over: kQuiet after the last Freed, or kLongestDelay
// after the first Freed since the last trim when frees never stop (steady churn), on a thread of
// its own that sleeps otherwise. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/concurrency/thread_start.h"

namespace concurrency {

class MemoryReturn {
 public:
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kLongestDelay{2000};

  // Trims on a thread of its own. When the thread is refused, nothing is ever trimmed (memory
  // stays with the process, as without this object) and the service goes on.
  explicit MemoryReturn(const ThreadStart& start = SystemThreads());
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // Much memory has just been freed.
  void Freed();
  // Trims done so far (for tests).
  uint64_t Trims();

 private:
  using Clock = std::chrono::steady_clock;

  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t freed_ = 0;            // Freed calls since the last trim
  Clock::time_point firstFreed_;  // the first of them
  uint64_t trims_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // not joinable when the start was refused
};

}  // namespace concurrency
