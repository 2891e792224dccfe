#include "internal/concurrency/worker_pool.h"

#include <thread>

namespace concurrency {

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit, ThreadStart start)
    : idleLimit_(idleLimit), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::unique_lock lock(lives_->mu);
  lives_->ended.wait(lock, [this] { return lives_->count == 0; });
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
  }
  return start(std::move(task));
}

vexo10::Status WorkerPool::KeepOneIdle() {
  {
    std::lock_guard lock(mu_);
    // A stopping pool starts nothing that would stand idle: such a thread would leave at once.
    if (stopping_ || idle_ + starting_ > tasks_.size()) return {};
    ++starting_;
  }
  return start(nullptr);
}

// Starts a thread (counted in starting_ already when it has no task).
vexo10::Status WorkerPool::start(std::function<void()> task) {
  const bool standsIdle = !task;
  lives_->Add();
  auto started = start_([this, lives = lives_, task = std::move(task)]() mutable {
    loop(std::move(task));
    lives->Leave();  // the pool may be gone from here on
  });
  if (started) {
    started->detach();
    return {};
  }
  lives_->Leave();
  if (standsIdle) {
    std::lock_guard lock(mu_);
    --starting_;
  }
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
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(lives_->mu);
  return lives_->count;
}

}  // namespace concurrency
