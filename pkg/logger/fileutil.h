#pragma once
// Small file-system helpers shared by the log writer, the driver log configuration and the
// log sorter. Errors carry the system's reason in the form "op path: reason".

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

namespace logger {

// "op path: reason" for a failed system call with the given errno.
std::string SysError(std::string_view op, std::string_view path, int err = errno);

// Joins a folder and a name with exactly one slash between them.
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder part of a path ("." when there is none).
std::string DirName(std::string_view path);

// Creates the folder and its missing parents with mode (before the file-creation mask).
// A folder that already exists is success; anything else at its place is an error.
vexo10::Status MakeDirs(const std::string& path, mode_t mode);

// Opens a file in the log folder, where a driver may have put anything: never follows a
// symbolic link, never waits (a FIFO or a device opens at once, or fails), and hands back only a
// regular file. flags are open(2)'s access and creation flags; O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added. Anything but a regular file is closed again and is the error
// "open path: not a regular file (<kind>)"; with creation flags, a new file gets mode (before
// the file-creation mask). On success, st (when given) holds the open file's status.
vexo10::Expected<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0,
                                      struct stat* st = nullptr);

// The error for what is at path instead of a regular file (mode as lstat gives it):
// "open path: not a regular file (a symbolic link)".
vexo10::Err NotRegularFile(std::string_view path, mode_t mode);

// Writes all of data to fd, going on after short writes and interruptions.
// path only names the file in the error.
vexo10::Status WriteAll(int fd, std::string_view data, std::string_view path);
// All of data with write(2) alone, retrying after signals: safe in a signal handler.
bool WriteAllRaw(int fd, std::string_view data);
// The same, counting in done the bytes that reached the file, also when it fails partway.
vexo10::Status WriteAll(int fd, std::string_view data, std::string_view path, size_t& done);

}  // namespace logger
