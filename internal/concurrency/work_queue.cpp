#include "internal/concurrency/work_queue.h"

namespace concurrency {

WorkQueue::WorkQueue(std::size_t workers, ThreadStart start) : maxWorkers_(workers), start_(std::move(start)) {
  workers_.reserve(workers);
  // All at once, so the process's threads do not change with its load; a refused one is tried
  // again when a job finds every worker busy.
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < workers; ++i)
    if (auto worker = start_([this] { work(); })) workers_.push_back(std::move(*worker));
}

WorkQueue::~WorkQueue() { Close(); }

void WorkQueue::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    workers.swap(workers_);  // no worker starts once closing
  }
  wake_.notify_all();
  for (auto& worker : workers)
    if (worker.get_id() != std::this_thread::get_id()) worker.join();
    else worker.detach();  // Close from a job: the worker ends once the job returns
}

vexo10::Status WorkQueue::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return vexo10::fail("the queue is closed");
    const bool allBusy = running_ + jobs_.size() >= workers_.size();
    if (allBusy && workers_.size() < maxWorkers_) {
      auto worker = start_([this] { work(); });
      if (worker)
        workers_.push_back(std::move(*worker));
      else if (workers_.empty())
        return std::unexpected(worker.error());
      // else: the job waits for a worker that has one
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return {};
}

std::size_t WorkQueue::Backlog() {
  std::lock_guard lock(mu_);
  return jobs_.size() + running_;
}

void WorkQueue::Drain() {
  std::unique_lock lock(mu_);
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
        auto drained = drained_;
        lock.unlock();
        drained();
        lock.lock();
      }
    }
  }
}

}  // namespace concurrency
