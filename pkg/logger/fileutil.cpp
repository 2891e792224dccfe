/*
 * Wraps the system calls for folders, opening and writing, and keeps no state between calls. Error
 * texts are built at the point of failure, because errno lasts only until another call sets it.
 * Opening checks the path before open and the descriptor after it, so the answer holds for the
 * file really held. Writing loops until the buffer is used up or a call fails; WriteAllRaw formats
 * nothing and so returns only a bool.
 */
#include "pkg/logger/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace logger {

std::string SysError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Slashes are cut on both sides of the joint: "logs//" and "/a.log" give "logs/a.log". A lone "/"
// survives as the root, and an empty folder gives the name without its leading slashes, so a
// relative path.
std::string JoinPath(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  while (name.starts_with('/')) name.remove_prefix(1);
  if (dir.empty()) return std::string(name);
  if (dir == "/") return "/" + std::string(name);
  return fmt::format("{}/{}", dir, name);
}

std::string DirName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

// What is at a path instead of a regular file, in words for the error.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

vexo10::Err NotRegularFile(std::string_view path, mode_t mode) {
  return vexo10::Err(fmt::format("open {}: not a regular file ({})", path, KindOf(mode)));
}

vexo10::Expected<int> OpenRegularFile(const std::string& path, int flags, mode_t mode, struct stat* st) {
  // A device is not even opened (opening a serial line can signal the far end); what is
  // swapped in after this look is caught by the flags and the check of the open file.
  struct stat there {};
  // A failed lstat is not an error yet: a missing path goes on to open, which creates it or
  // reports the reason.
  if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) return std::unexpected(NotRegularFile(path, there.st_mode));
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    // Saved first, since the lstat below may overwrite errno.
    const int err = errno;
    // O_NOFOLLOW answers ELOOP for a link put there meanwhile: say what is there.
    if (err == ELOOP && ::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode))
      return std::unexpected(NotRegularFile(path, there.st_mode));
    return vexo10::fail(SysError("open", path, err));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const auto error = SysError("stat", path);
    ::close(fd);
    return vexo10::fail(error);
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(NotRegularFile(path, opened.st_mode));
  }
  if (st != nullptr) *st = opened;
  return fd;
}

// stat follows links, so a link to a folder counts as one. With only "/a" present, "/a/b/c"
// recurses to "/a/b" and then to "/a", which returns at once; the missing levels are made on the
// way back.
vexo10::Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return vexo10::fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (auto parent = MakeDirs(std::string(trimmed.substr(0, slash)), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread or process may have made it in the meantime.
    if (err == EEXIST && IsDir(path)) return {};
    return vexo10::fail(SysError("mkdir", path, err));
  }
  return {};
}

vexo10::Status WriteAll(int fd, std::string_view data, std::string_view path) {
  size_t done = 0;
  return WriteAll(fd, data, path, done);
}

vexo10::Status WriteAll(int fd, std::string_view data, std::string_view path, size_t& done) {
  done = 0;
  while (done < data.size()) {
    // A short write only moves the offset: 4 of 10 bytes taken leaves done at 4 and asks for the
    // other 6.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vexo10::fail(SysError("write", path));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace logger

namespace logger {

bool WriteAllRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace logger
