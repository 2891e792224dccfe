#pragma once
// Threads for the bridge's requests, kept for reuse: starting a thread per request costs more
// than the gRPC call it makes (gRPC sets up per-thread state on first use). A task takes an idle
// thread, or a new one when all are busy, so a slow driver call never holds up another
// connection's request. The pool grows to the largest number of requests run at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tcp_bridge {

class WorkerPool {
 public:
  WorkerPool() = default;
  // Waits for the tasks handed over so far, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a thread of the pool, at once. Thread-safe.
  void Run(std::function<void()> task);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tcp_bridge
