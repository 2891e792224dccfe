#pragma once
// A log file that rotates by size. When a line would take the file past the maximum size,
// the file is renamed to "<base>-<UTC stamp><ext>" (qgs_vexo-2024-03-05T09-07-05.123.log)
// and a fresh file is opened. A background worker tidies the rotated copies: it keeps the
// 10 newest and none older than 30 days, and gzips the kept ones.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

  // Nothing is touched on disk before the first write.
  explicit RotatingWriter(std::string path, int64_t maxSize = kDefaultMaxSize);
  // Stops the tidy worker (an unfinished compression is dropped and redone at the next start).
  ~RotatingWriter() override;

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends the line with one write. A line longer than the maximum size is refused.
  // Thread-safe: writes and rotation are serialised.
  vexo10::Status Write(std::string_view line) override;
  void Close() override;

 private:
  vexo10::Status openExistingOrNew(size_t firstWrite);
  vexo10::Status openSpecial();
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

  std::mutex mu_;  // guards fd_ and size_: one write or rotation at a time
  int fd_ = -1;
  int64_t size_ = 0;
  bool rotates_ = true;  // false for a device or pipe

  // The worker lives only while there is tidying to do, so an idle log keeps no thread.
  std::mutex tidyMu_;  // guards the four fields below; taken after mu_, never before it
  bool tidyWanted_ = false;
  bool tidyRunning_ = false;
  bool stopping_ = false;
  std::thread tidyThread_;  // joined by the next request after it ends, or by the destructor
};

}  // namespace logger
