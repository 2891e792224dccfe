/*
 * Lifts the process's soft open-file limit to its hard one and answers the limit in force, or an
 * error naming the failed step.
 */
#include "process/file_limit.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

vexo10::Expected<rlim_t> RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0)
    return vexo10::fail(fmt::format("can't read the open-file limit: {}", std::strerror(errno)));
  if (files.rlim_cur >= files.rlim_max) return files.rlim_cur;
  // Kept for the error text, since the next line overwrites it.
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0)
    return vexo10::fail(fmt::format("can't raise the open-file limit from {} to {}: {}", before, files.rlim_max,
                                    std::strerror(errno)));
  return files.rlim_cur;
}
