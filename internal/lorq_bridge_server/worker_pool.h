#pragma once
// A few threads for work that may block on the driver and must not run on a gRPC callback
// thread. Jobs run in the order posted; Stop runs what is queued, then joins. Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lorq_bridge_server {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Stop has begun: the job is not run.
  bool Post(std::function<void()> job);
  // Runs the queued jobs to the end and joins the threads; later Posts are refused.
  void Stop();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorq_bridge_server
