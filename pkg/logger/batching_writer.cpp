#include "pkg/logger/batching_writer.h"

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

}  // namespace

BatchingWriter::BatchingWriter(std::unique_ptr<LineWriter> target) : target_(std::move(target)) {
  thread_ = std::thread([this] { loop(); });
  auto& live = liveWriters();
  std::lock_guard lock(live.mu);
  live.writers.push_back(this);
}

BatchingWriter::~BatchingWriter() {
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

}  // namespace logger
