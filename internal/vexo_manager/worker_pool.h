#pragma once
// Threads for work that may block for seconds (a driver call), kept for reuse: starting a
// thread per task costs more than the gRPC call it serves (gRPC sets up per-thread state on
// first use). A task takes an idle thread, or a new one when all are busy, so a slow driver
// call never holds up another register's request. A thread idle for `idleLimit` ends, so the
// pool shrinks back after a burst.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vexo_manager {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{10000};

  explicit WorkerPool(std::chrono::milliseconds idleLimit = kDefaultIdleLimit) : idleLimit_(idleLimit) {}
  // Waits for the tasks handed over so far, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a thread of the pool, at once. Thread-safe.
  void Run(std::function<void()> task);
  size_t Threads();

 private:
  void loop();
  void joinEnded();

  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that retired, joined by the next Run or the destructor
};

}  // namespace vexo_manager
