#pragma once
// A writer that takes lines from any number of threads without making them wait for the disk:
// a line is appended to a buffer in memory, and a thread of the writer puts the buffer out in
// batches, in the order the lines came. A busy log is written every kInterval in one system
// call per batch instead of one per line.
//
// What a stop costs:
// - Close, the destructor and FlushLogs write everything handed over before they return; the
//   process's clean stop and its fatal exits (ExitProcess) go through FlushLogs.
// - A fatal signal writes what is pending from its handler (crash_handler.h), for the first
//   kMaxCrashWriters writers alive. What it cannot reach is lost: the lines of the last
//   kInterval, never more than kMaxPending bytes (a writer this far behind makes the callers
//   wait), when the crashed thread itself was inside the writer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/logger/line_writer.h"

namespace logger {

class BatchingWriter : public LineWriter {
 public:
  static constexpr std::chrono::milliseconds kInterval{10};
  static constexpr size_t kBatchBytes = 64 * 1024;     // a batch this big is written at once
  static constexpr size_t kMaxPending = 1024 * 1024;  // callers wait while this much is queued
  // Writers a crash can reach: a process has a few (one per log), not one per connection.
  static constexpr size_t kMaxCrashWriters = 16;
  // How long a crash waits for a writer that another thread is using.
  static constexpr std::chrono::milliseconds kCrashWait{200};

  explicit BatchingWriter(std::unique_ptr<LineWriter> target);
  // Writes what is queued, then ends the thread.
  ~BatchingWriter() override;
  BatchingWriter(const BatchingWriter&) = delete;
  BatchingWriter& operator=(const BatchingWriter&) = delete;

  // Queues the line. Errors of the destination are reported by the writer's thread (standard
  // error), as they come, for the batch they hit.
  vexo10::Status Write(std::string_view line) override;
  // Returns once every line queued before the call is written.
  void Flush();
  // Flushes, then releases the destination; later lines are written at once, unbatched.
  void Close() override;
  uint64_t LinesLost() const override { return target_->LinesLost(); }
  // From the crash handler: waits (kCrashWait at most) until no other thread is inside, writes
  // the pending lines, then `lines`, and keeps the writer to itself until the process ends.
  bool WriteAfterCrash(std::string_view lines) override;

 private:
  void loop();
  bool holdForCrash();

  std::unique_ptr<LineWriter> target_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;     // the writer's thread: lines, a flush or the end
  std::condition_variable written_;  // callers: room in the buffer, a flush done
  std::string pending_;
  uint64_t queued_ = 0;   // bytes handed over so far
  uint64_t done_ = 0;     // bytes written (or failed) so far
  bool sleeping_ = false; // the thread waits for the first line; a caller must wake it
  bool hurry_ = false;    // a flush waits: write without the batching pause
  bool closed_ = false;
  bool stopping_ = false;
  bool heldByCrash_ = false;  // set by the crash handler alone, with mu_ held for good
  std::thread thread_;
};

// Flushes every BatchingWriter alive in the process: before the process ends by _exit, which
// runs no destructors.
void FlushLogs();

// From a fatal-signal handler: writes out what every reachable BatchingWriter has pending.
// Async-signal-safe; a writer left busy by the crashed thread is skipped.
void FlushLogsAfterCrash();

}  // namespace logger
