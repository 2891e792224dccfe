/*
 * Workers share one queue behind a mutex and condition variable: Post adds a job and wakes one
 * worker, and Stop sets a flag that refuses new jobs while the workers drain the rest.
 */
#include "internal/lorq_bridge_server/worker_pool.h"

namespace lorq_bridge_server {

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);  // a second Stop finds nothing to join
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the lock released, so a long job blocks neither Post nor the other workers.
    job();
  }
}

}  // namespace lorq_bridge_server
