/*
 * Workers wait for jobs under one mutex, take the oldest and run it unlocked, so a job may itself
 * Post. Closing only raises a flag. Each worker leaves when it next finds the queue empty.
 */
#include "internal/vexo_manager/work_queue.h"

namespace vexo_manager {

WorkQueue::WorkQueue(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WorkQueue::~WorkQueue() { Close(); }

void WorkQueue::Close() {
  {
    // Set under the lock, or a worker about to sleep could miss the wake-up.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_)
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

bool WorkQueue::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkQueue::Drain() {
  std::unique_lock lock(mu_);
  // A job leaves jobs_ before it runs, so running_ must be zero too.
  idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkQueue::OnDrained(std::function<void()> drained) {
  std::lock_guard lock(mu_);
  drained_ = std::move(drained);
}

void WorkQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closing, and nothing is left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job captured goes before the queue looks idle
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) {
      idle_.notify_all();
      if (drained_) {
        // Copied because OnDrained may replace drained_ while the callback runs unlocked.
        auto drained = drained_;
        lock.unlock();
        drained();
        lock.lock();
      }
    }
  }
}

}  // namespace vexo_manager
