#include "internal/tcp_bridge/worker_pool.h"

namespace tcp_bridge {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task needs a thread of its own right away.
  if (idle_ >= tasks_.size())
    wake_.notify_one();
  else
    threads_.emplace_back([this] { loop(); });
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    if (tasks_.empty()) return;  // stopping, nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what it holds before waiting again
    lock.lock();
  }
}

}  // namespace tcp_bridge
