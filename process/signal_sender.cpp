#include "process/signal_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

std::optional<pid_t> ParentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buffer;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold blanks and parentheses, so the
  // fields are counted from its last closing parenthesis.
  const std::string_view stat(buffer.data(), static_cast<size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
  const std::string_view rest = stat.substr(close + 4);  // past ") S "
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return parent;
}

bool IsDescendantOf(pid_t pid, pid_t ancestor) {
  // Each step goes to a parent, which is older; the bound only guards against a chain read
  // while processes come and go.
  for (int hop = 0; hop < 4096 && pid > 1; ++hop) {
    const auto parent = ParentOf(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}
