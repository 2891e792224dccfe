#include "internal/vexo_manager/worker_pool.h"

#include <thread>

namespace vexo_manager {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit, ThreadStart start)
    : idleLimit_(idleLimit), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return live_ == 0; });
}

vexo10::Status WorkerPool::Run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Every queued task needs a thread of its own right away.
    if (idle_ > tasks_.size()) {
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return {};
    }
    ++live_;
  }
  return start(std::move(task));
}

vexo10::Status WorkerPool::KeepOneIdle() {
  {
    std::lock_guard lock(mu_);
    if (idle_ + starting_ > tasks_.size()) return {};
    ++live_;
    ++starting_;
  }
  return start(nullptr);
}

// Starts a thread already counted in live_ (and in starting_ when it has no task).
vexo10::Status WorkerPool::start(std::function<void()> task) {
  const bool standsIdle = !task;
  auto started = start_([this, task = std::move(task)]() mutable { loop(std::move(task)); });
  if (started) {
    started->detach();
    return {};
  }
  std::lock_guard lock(mu_);
  --live_;
  if (standsIdle) --starting_;
  ended_.notify_all();
  return std::unexpected(started.error());
}

void WorkerPool::loop(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!task) --starting_;  // it stands idle from now on
  for (;;) {
    if (task) {
      lock.unlock();
      task();
      task = nullptr;  // release what it holds before waiting again
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleLimit_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      continue;
    }
    if (stopping_ || !woken) break;
  }
  --live_;
  // Notified only once this thread is past its last use of the pool, thread-locals included.
  std::notify_all_at_thread_exit(ended_, std::move(lock));
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace vexo_manager
