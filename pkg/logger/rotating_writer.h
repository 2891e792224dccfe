#pragma once
// A log file that rotates by size. When a line would take the file past the maximum size,
// the file is renamed to "<base>-<UTC stamp><ext>" (qgs_vexo-2024-03-05T09-07-05.123.log)
// and a fresh file is opened. A background worker tidies the rotated copies: it keeps the
// 10 newest and none older than 30 days, and gzips the kept ones.
//
// While the file cannot be written, one attempt is made at most every kRetryInterval; the
// events in between are dropped at once. A write that fails partway is cut back off the file,
// so every line in it is whole.
//
// Only a regular file is written: the log folder is shared with the driver's logs, and a link,
// FIFO or device found at the log's place is moved aside (one line on standard error) and never
// opened. Every file is opened without following links and without waiting.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/logger/line_writer.h"

namespace logger {

class RotatingWriter : public LineWriter {
 public:
  static constexpr int64_t kDefaultMaxSize = 6 * 1048576;  // bytes
  static constexpr size_t kMaxBackups = 10;
  static constexpr std::chrono::hours kMaxAge{30 * 24};
  static constexpr std::chrono::seconds kRetryInterval{1};

  // The clock that paces the attempts while the file is failing (tests pass their own).
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // Nothing is touched on disk before the first write.
  explicit RotatingWriter(std::string path, int64_t maxSize = kDefaultMaxSize,
                          SteadyNow now = [] { return std::chrono::steady_clock::now(); });
  // Stops the tidy worker (an unfinished compression is dropped and redone at the next start).
  ~RotatingWriter() override;

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends the line with one write. A line longer than the maximum size is refused; while
  // the file is failing and the next attempt is not due, the line is dropped (kDroppedEvent).
  // Thread-safe: writes and rotation are serialised.
  vexo10::Status Write(std::string_view line) override;
  // The lines that fit before the next rotation go out in one write; each line rotates, is
  // refused or dropped exactly as Write would have done it.
  vexo10::Status WriteLines(std::string_view lines) override;
  void Close() override;
  uint64_t LinesLost() const override { return lost_; }
  // Appends to the open file, or opens (creating) it when none is; no rotation: the process is
  // ending. False while another thread is inside the writer.
  bool WriteAfterCrash(std::string_view lines) override;

 private:
  // One attempt at writing `data` (`events` lines), paced by the retry interval. `run`: lines
  // known to fit the open file, appended as they are; else one line, opened and rotated for.
  vexo10::Status attempt(std::string_view data, uint64_t events, bool run);
  bool fitsOpenFile(int64_t bytes) const;
  // A line longer than the maximum size is refused.
  vexo10::Status fitsAtAll(size_t lineSize) const;
  vexo10::Status writeLine(std::string_view line);
  vexo10::Status append(std::string_view data);
  void cutBack();
  vexo10::Status openExistingOrNew();
  vexo10::Status openNew();
  vexo10::Status rotate();
  std::string freeBackupName() const;
  void closeFile();

  void requestTidy();
  void tidyLoop();
  void tidyOnce();
  bool compress(const std::string& source);
  bool stopping();

  const std::string path_;
  const int64_t maxSize_;
  const SteadyNow now_;

  std::mutex mu_;  // guards the fields below: one write or rotation at a time
  int fd_ = -1;
  int64_t size_ = 0;
  bool brokenTail_ = false;  // the file ends in a part line that could not be cut off
  bool openedOnce_ = false;  // the first open asks for a tidy, later reopenings do not
  std::chrono::steady_clock::time_point retryAt_ = std::chrono::steady_clock::time_point::min();
  uint64_t dropped_ = 0;  // events dropped since the last attempt
  std::atomic<uint64_t> lost_{0};  // events dropped or failed, ever

  // The worker lives only while there is tidying to do, so an idle log keeps no thread.
  std::mutex tidyMu_;  // guards the four fields below; taken after mu_, never before it
  bool tidyWanted_ = false;
  bool tidyRunning_ = false;
  bool stopping_ = false;
  std::thread tidyThread_;  // joined by the next request after it ends, or by the destructor
};

}  // namespace logger
