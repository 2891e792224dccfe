#include "pkg/logger/batching_writer.h"

#include <time.h>

#include <array>
#include <atomic>
#include <vector>

namespace logger {

namespace {

// The writers alive in the process, for FlushLogs: the one way to reach them from an exit that
// skips destructors.
struct LiveWriters {
  std::mutex mu;
  std::vector<BatchingWriter*> writers;
};

LiveWriters& liveWriters() {
  static LiveWriters* live = new LiveWriters;  // never destroyed: exits may race static destructors
  return *live;
}

// The same writers for the crash handler, which may neither lock nor allocate: fixed slots
// filled and emptied with atomic swaps.
using CrashSlots = std::array<std::atomic<BatchingWriter*>, BatchingWriter::kMaxCrashWriters>;

CrashSlots& crashSlots() {
  static CrashSlots* slots = new CrashSlots{};  // never destroyed, like liveWriters
  return *slots;
}

void addCrashSlot(BatchingWriter* writer) {
  for (auto& slot : crashSlots()) {
    BatchingWriter* empty = nullptr;
    if (slot.compare_exchange_strong(empty, writer)) return;
  }  // all taken: a crash loses this writer's pending lines (see kMaxCrashWriters)
}

void removeCrashSlot(BatchingWriter* writer) {
  for (auto& slot : crashSlots()) {
    BatchingWriter* mine = writer;
    if (slot.compare_exchange_strong(mine, nullptr)) return;
  }
}

void sleepBriefly() {
  const timespec millisecond{0, 1000000};
  ::nanosleep(&millisecond, nullptr);
}

}  // namespace

BatchingWriter::BatchingWriter(std::unique_ptr<LineWriter> target) : target_(std::move(target)) {
  thread_ = std::thread([this] { loop(); });
  auto& live = liveWriters();
  std::lock_guard lock(live.mu);
  live.writers.push_back(this);
  addCrashSlot(this);
}

BatchingWriter::~BatchingWriter() {
  removeCrashSlot(this);
  {
    auto& live = liveWriters();
    std::lock_guard lock(live.mu);
    std::erase(live.writers, this);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

vexo10::Status BatchingWriter::Write(std::string_view line) {
  std::unique_lock lock(mu_);
  if (closed_) return target_->Write(line);
  written_.wait(lock, [&] { return pending_.size() < kMaxPending || closed_; });
  if (closed_) return target_->Write(line);
  const bool wasSmall = pending_.size() < kBatchBytes;
  pending_.append(line);
  queued_ += line.size();
  // The thread is woken only from its idle sleep or for a big batch; otherwise it comes by
  // itself within kInterval, and the caller makes no system call at all.
  if (sleeping_ || (wasSmall && pending_.size() >= kBatchBytes)) {
    sleeping_ = false;
    wake_.notify_one();
  }
  return {};
}

void BatchingWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  if (done_ >= target) return;
  hurry_ = true;
  sleeping_ = false;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

void BatchingWriter::Close() {
  Flush();
  std::lock_guard lock(mu_);
  closed_ = true;
  written_.notify_all();
  target_->Close();
}

bool BatchingWriter::holdForCrash() {
  if (heldByCrash_) return true;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // Only when no batch is out with the writer's thread, so the pending lines follow it in order.
    if (mu_.try_lock()) {
      if (done_ + pending_.size() == queued_) return heldByCrash_ = true;
      mu_.unlock();
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto waited = std::chrono::seconds(now.tv_sec - start.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec);
    if (waited >= kCrashWait) return false;
    sleepBriefly();
  }
}

bool BatchingWriter::WriteAfterCrash(std::string_view lines) {
  if (!holdForCrash()) return false;
  if (!pending_.empty()) {
    if (!target_->WriteAfterCrash(pending_)) return false;
    done_ += pending_.size();
    pending_.clear();  // keeps its memory: no allocation
  }
  return lines.empty() || target_->WriteAfterCrash(lines);
}

void BatchingWriter::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stopping_) return;
      sleeping_ = true;
      wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      sleeping_ = false;
      continue;
    }
    // Give the other threads a moment to add their lines, so one write takes many.
    wake_.wait_for(lock, kInterval, [&] { return stopping_ || hurry_ || pending_.size() >= kBatchBytes; });
    hurry_ = false;
    std::string batch;
    batch.swap(pending_);
    written_.notify_all();  // room in the buffer again
    lock.unlock();
    ReportLostLine(target_->WriteLines(batch));
    lock.lock();
    done_ += batch.size();
    written_.notify_all();
  }
}

void FlushLogs() {
  auto& live = liveWriters();
  std::lock_guard lock(live.mu);
  for (BatchingWriter* writer : live.writers) writer->Flush();
}

void FlushLogsAfterCrash() {
  for (auto& slot : crashSlots())
    if (BatchingWriter* writer = slot.load()) (void)writer->WriteAfterCrash({});
}

}  // namespace logger
