#include "internal/concurrency/memory_return.h"

#include <malloc.h>

#include <algorithm>

namespace concurrency {

MemoryReturn::MemoryReturn(const ThreadStart& start) {
  if (auto started = start([this] { run(); })) thread_ = std::move(*started);
}

MemoryReturn::~MemoryReturn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MemoryReturn::Freed() {
  {
    std::lock_guard lock(mu_);
    if (freed_++ == 0) firstFreed_ = Clock::now();
  }
  changed_.notify_all();
}

uint64_t MemoryReturn::Trims() {
  std::lock_guard lock(mu_);
  return trims_;
}

void MemoryReturn::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || freed_ > 0; });
    // Wait for the burst to end (no Freed for kQuiet), but never past kLongestDelay after its
    // first Freed: under steady churn each Freed would otherwise put the trim off for ever.
    const auto latest = firstFreed_ + kLongestDelay;
    for (uint64_t seen = 0; !stopping_ && seen != freed_ && Clock::now() < latest;) {
      seen = freed_;
      changed_.wait_until(lock, std::min(Clock::now() + kQuiet, latest),
                          [&] { return stopping_ || freed_ != seen; });
    }
    if (stopping_) return;
    freed_ = 0;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace concurrency
