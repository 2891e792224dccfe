#include "internal/vexo_manager/worker_pool.h"

namespace vexo_manager {

WorkerPool::~WorkerPool() {
  std::unordered_map<std::thread::id, std::thread> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    running.swap(threads_);
  }
  wake_.notify_all();
  for (auto& [id, thread] : running) thread.join();
  joinEnded();
}

void WorkerPool::Run(std::function<void()> task) {
  joinEnded();
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task needs a thread of its own right away.
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
  } else {
    std::thread thread([this] { loop(); });
    const auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  }
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& thread : ended) thread.join();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idleLimit_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // Retire; the destructor may already own this thread's handle while stopping.
        if (auto self = threads_.find(std::this_thread::get_id()); self != threads_.end()) {
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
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

}  // namespace vexo_manager
