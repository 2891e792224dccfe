#include "pkg/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "pkg/logger/fileutil.h"
#include "pkg/logger/times.h"

namespace logger {

namespace {

// The log folder's group (adm, as the package sets it) may read; others get nothing.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kNewFileMode = 0640;
constexpr std::string_view kGzExt = ".gz";

// A file made in place of an existing log keeps its mode, which an operator may have made
// stricter, but never more open than a new log's.
mode_t KeptLogMode(mode_t existing) { return existing & kNewFileMode; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "dir/qgs_vexo.log" -> {"dir", "qgs_vexo-", ".log"}: how rotated copies are named.
struct NameParts {
  std::string dir, prefix, ext;
};

NameParts SplitName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  const auto stem_end = dot == std::string::npos || dot == 0 ? base.size() : dot;
  return {DirName(path), base.substr(0, stem_end) + "-", base.substr(stem_end)};
}

struct Backup {
  std::string name;  // file name in the folder
  Clock::time_point time;
  bool compressed;
};

// Rotated copies of the log in its folder, newest first.
std::vector<Backup> ListBackups(const NameParts& parts) {
  std::vector<Backup> backups;
  DIR* dir = ::opendir(parts.dir.c_str());
  if (dir == nullptr) return backups;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(parts.prefix)) continue;
    std::string_view stamp = name.substr(parts.prefix.size());
    const bool compressed = stamp.ends_with(kGzExt);
    if (compressed) stamp.remove_suffix(kGzExt.size());
    if (!stamp.ends_with(parts.ext)) continue;
    stamp.remove_suffix(parts.ext.size());
    if (const auto time = ParseBackupStamp(stamp)) backups.push_back({std::string(name), *time, compressed});
  }
  ::closedir(dir);
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  return backups;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, int64_t maxSize, SteadyNow now)
    : path_(std::move(path)), maxSize_(maxSize), now_(std::move(now)) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(tidyMu_);
    stopping_ = true;
  }
  if (tidyThread_.joinable()) tidyThread_.join();
  closeFile();
}

vexo10::Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (auto fits = fitsAtAll(line.size()); !fits) return fits;
  return attempt(line, 1, false);
}

vexo10::Status RotatingWriter::WriteLines(std::string_view lines) {
  std::lock_guard lock(mu_);
  vexo10::Status first;
  auto keep = [&](vexo10::Status st) {
    if (!st && first) first = std::move(st);
  };
  size_t runBytes = 0;
  uint64_t runLines = 0;
  auto flushRun = [&] {
    if (runLines > 0) keep(attempt(lines.substr(0, runBytes), runLines, true));
    lines.remove_prefix(runBytes);
    runBytes = 0;
    runLines = 0;
  };
  while (runBytes < lines.size()) {
    const size_t end = lines.find('\n', runBytes);
    const size_t size = (end == std::string_view::npos ? lines.size() : end + 1) - runBytes;
    if (fitsOpenFile(static_cast<int64_t>(runBytes + size))) {
      runBytes += size;
      ++runLines;
      continue;
    }
    flushRun();
    const std::string_view line = lines.substr(0, size);
    auto fits = fitsAtAll(size);
    keep(fits ? attempt(line, 1, false) : fits);
    lines.remove_prefix(size);
  }
  flushRun();
  return first;
}

vexo10::Status RotatingWriter::fitsAtAll(size_t lineSize) const {
  if (static_cast<int64_t>(lineSize) <= maxSize_) return {};
  return vexo10::fail(fmt::format("write length {} exceeds maximum file size {}", lineSize, maxSize_));
}

// Whether the bytes can be appended to the open file without opening, mending or rotating it.
bool RotatingWriter::fitsOpenFile(int64_t bytes) const {
  return fd_ >= 0 && !brokenTail_ && retryAt_ == std::chrono::steady_clock::time_point::min() &&
         size_ + bytes <= maxSize_;
}

vexo10::Status RotatingWriter::attempt(std::string_view data, uint64_t events, bool run) {
  // A failing file (full disk, no descriptors left) is tried again only now and then: the
  // events in between would only repeat the same failure at the cost of system calls.
  const auto now = now_();
  if (now < retryAt_) {
    dropped_ += events;
    lost_ += events;
    return vexo10::fail(std::string(kDroppedEvent));
  }
  auto written = run ? append(data) : writeLine(data);
  if (written) {
    retryAt_ = std::chrono::steady_clock::time_point::min();
  } else {
    lost_ += events;
    retryAt_ = now + kRetryInterval;
    if (dropped_ > 0) {
      written = std::unexpected(vexo10::Err(
          fmt::format("{} ({} events dropped since the last attempt)", written.error().text(), dropped_)));
    }
  }
  dropped_ = 0;
  return written;
}

vexo10::Status RotatingWriter::writeLine(std::string_view line) {
  if (fd_ < 0) {
    if (auto opened = openExistingOrNew(); !opened) return opened;
    if (!openedOnce_) requestTidy();
    openedOnce_ = true;
  }
  if (brokenTail_) {
    // The part line an earlier failure left behind is ended, so this one starts a line of its own.
    if (auto ended = append("\n"); !ended) return ended;
    brokenTail_ = false;
  }
  if (size_ + static_cast<int64_t>(line.size()) > maxSize_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  return append(line);
}

vexo10::Status RotatingWriter::append(std::string_view data) {
  size_t done = 0;
  auto written = WriteAll(fd_, data, path_, done);
  if (written) {
    size_ += static_cast<int64_t>(data.size());
    return written;
  }
  if (done > 0) cutBack();
  // Reopened at the next attempt (its size read anew), so a file replaced or remounted
  // meanwhile is found again.
  closeFile();
  return written;
}

// Part of the data reached the file before the write failed: cut the file back to its last
// whole line, or, where it cannot be cut, have the next line start on a fresh one.
void RotatingWriter::cutBack() {
  if (::ftruncate(fd_, size_) == 0) return;
  brokenTail_ = true;
}

void RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  closeFile();
}

bool RotatingWriter::WriteAfterCrash(std::string_view lines) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (fd_ < 0) {
    // Only calls safe in a signal handler: the checks of OpenRegularFile, spelled out.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kNewFileMode);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0 || !WriteAllRaw(fd_, lines)) return false;
  size_ += static_cast<int64_t>(lines.size());
  return true;
}

void RotatingWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

vexo10::Status RotatingWriter::openExistingOrNew() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    // A missing folder on the way also means no file yet; openNew says why it cannot make one.
    if (errno == ENOENT || errno == ENOTDIR) return openNew();
    return vexo10::fail("error getting log file info: " + SysError("stat", path_));
  }
  if (!S_ISREG(st.st_mode)) {
    // A link, FIFO or device at the log's place is never written through: it is moved aside
    // like a full log, and the log goes on in a file of its own.
    const auto notice = fmt::format("logger: {}; moved aside, a new log file is started\n", NotRegularFile(path_, st.st_mode).text());
    (void)WriteAll(STDERR_FILENO, notice, "stderr");
    return openNew();
  }
  // Only a full file is moved aside (by the size check before the write). One that cannot be
  // opened now (no descriptors left, no permission) keeps its place for the next attempt.
  const auto fd = OpenRegularFile(path_, O_WRONLY | O_APPEND, 0, &st);
  if (!fd) return vexo10::fail("can't open log file: " + fd.error().text());
  fd_ = *fd;
  size_ = st.st_size;
  return {};
}

vexo10::Status RotatingWriter::openNew() {
  if (auto made = MakeDirs(SplitName(path_).dir, kDirMode); !made) {
    return vexo10::fail("can't make directories for new logfile: " + made.error().text());
  }
  mode_t mode = kNewFileMode;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) mode = KeptLogMode(st.st_mode);
    const std::string backup = freeBackupName();
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return vexo10::fail("can't rename log file: " + SysError("rename", path_));
    }
  }
  const auto fd = OpenRegularFile(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, mode);
  if (!fd) return vexo10::fail("can't open new logfile: " + fd.error().text());
  // The creation mode passes through the umask; the file must get exactly this mode.
  ::fchmod(*fd, mode);
  fd_ = *fd;
  size_ = 0;
  brokenTail_ = false;
  return {};
}

vexo10::Status RotatingWriter::rotate() {
  closeFile();
  auto opened = openNew();
  if (opened) requestTidy();
  return opened;
}

// The rotated name for now; rotations within one millisecond move on by a millisecond each,
// so a quick second rotation never overwrites the first one's copy.
std::string RotatingWriter::freeBackupName() const {
  const NameParts parts = SplitName(path_);
  auto time = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  for (;;) {
    std::string name = JoinPath(parts.dir, parts.prefix + FormatBackupStamp(time) + parts.ext);
    if (!Exists(name) && !Exists(name + std::string(kGzExt))) return name;
    time += std::chrono::milliseconds(1);
  }
}

void RotatingWriter::requestTidy() {
  std::lock_guard lock(tidyMu_);
  if (stopping_) return;
  tidyWanted_ = true;
  if (tidyRunning_) return;  // the running worker will see the request
  if (tidyThread_.joinable()) tidyThread_.join();  // one that has finished: returns at once
  try {
    tidyThread_ = std::thread([this] { tidyLoop(); });
    tidyRunning_ = true;
  } catch (const std::system_error&) {
    // No thread now: the next rotation asks again.
  }
}

bool RotatingWriter::stopping() {
  std::lock_guard lock(tidyMu_);
  return stopping_;
}

void RotatingWriter::tidyLoop() {
  for (;;) {
    {
      std::lock_guard lock(tidyMu_);
      if (stopping_ || !tidyWanted_) {
        tidyRunning_ = false;
        return;
      }
      tidyWanted_ = false;
    }
    tidyOnce();
  }
}

void RotatingWriter::tidyOnce() {
  const NameParts parts = SplitName(path_);
  const auto cutoff = Clock::now() - kMaxAge;
  std::set<std::string> kept;  // copies counted so far, a copy and its .gz counting once
  for (const Backup& backup : ListBackups(parts)) {
    if (stopping()) return;
    const std::string path = JoinPath(parts.dir, backup.name);
    const std::string plain = backup.compressed ? path.substr(0, path.size() - kGzExt.size()) : path;
    kept.insert(plain);
    if (kept.size() > kMaxBackups || backup.time < cutoff) {
      ::unlink(path.c_str());
    } else if (!backup.compressed) {
      compress(path);
    }
  }
}

// source -> source.gz with the source's mode (KeptLogMode); the source is removed once the copy is whole.
bool RotatingWriter::compress(const std::string& source) {
  struct stat st {};
  const auto opened = OpenRegularFile(source, O_RDONLY, 0, &st);
  if (!opened) return false;
  const int in = *opened;
  const mode_t mode = KeptLogMode(st.st_mode);
  const std::string target = source + std::string(kGzExt);
  const int out = OpenRegularFile(target, O_WRONLY | O_CREAT | O_TRUNC, mode).value_or(-1);
  gzFile gz = out < 0 ? nullptr : ::gzdopen(out, "wb");
  if (gz == nullptr) {
    if (out >= 0) ::close(out);
    ::close(in);
    return false;
  }
  ::fchmod(out, mode);
  std::array<char, 64 * 1024> buffer;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopping() || ::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ok = ::gzclose(gz) == Z_OK && ok;
  ::close(in);
  ::unlink(ok ? source.c_str() : target.c_str());
  return ok;
}

}  // namespace logger
