#pragma once
// Small file-system helpers shared by the log writer, the driver log configuration and the
// log sorter. Errors carry the system's reason in the form "op path: reason".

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

// Writes all of data to fd, going on after short writes and interruptions.
// path only names the file in the error.
vexo10::Status WriteAll(int fd, std::string_view data, std::string_view path);
// All of data with write(2) alone, retrying after signals: safe in a signal handler.
bool WriteAllRaw(int fd, std::string_view data);
// The same, counting in done the bytes that reached the file, also when it fails partway.
vexo10::Status WriteAll(int fd, std::string_view data, std::string_view path, size_t& done);

}  // namespace logger
