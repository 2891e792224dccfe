#pragma once
// A writer that takes lines from any number of threads without making them wait for the disk:
// a line is appended to a buffer in memory, and a thread of the writer puts the buffer out in
// batches, in the order the lines came. A busy log is written every kInterval in one system
// call per batch instead of one per line.
//
// What a stop costs:
// - Close, the destructor and FlushLogs write everything handed over before they return; the
//   process's clean stop and its fatal exits (ExitProcess) go through FlushLogs.
// - A crash loses what was handed over and not yet written: the lines of the last kInterval,
//   never more than kMaxPending bytes (a writer this far behind makes the callers wait).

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

 private:
  void loop();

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
  std::thread thread_;
};

// Flushes every BatchingWriter alive in the process: before the process ends by _exit, which
// runs no destructors.
void FlushLogs();

}  // namespace logger
