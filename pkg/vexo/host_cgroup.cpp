#include "pkg/vexo/host_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/vexo/host_sandbox.h"

namespace vexo10 {
namespace {

std::string errorText(int error) { return ::strerrordesc_np(error); }

// Writes `text` to a cgroup file; errno on failure.
int writeFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return error;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool hasWord(const std::string& words, std::string_view word) {
  std::istringstream in(words);
  for (std::string each; in >> each;)
    if (each == word) return true;
  return false;
}

// Where the cgroup v2 hierarchy is mounted in this process's view, and this process's cgroup in it.
std::optional<std::string> ownCgroup2Folder() {
  std::string mountPoint, mountRoot;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device;
    fields >> id >> parent >> device >> mountRoot >> mountPoint;
    break;
  }
  if (mountPoint.empty()) return std::nullopt;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (!line.starts_with("0::")) continue;
    std::string path = line.substr(3);
    if (mountRoot != "/" && path.starts_with(mountRoot)) path = path.substr(mountRoot.size());
    if (path == "/" || path.empty()) return std::nullopt;  // the root: nobody delegated it
    return mountPoint + path;
  }
  return std::nullopt;
}

// systemd marks a cgroup it delegates (Delegate=yes) with trusted.delegate=1, or user.delegate=1.
bool delegated(const std::string& folder) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8] = {};
    const ssize_t size = ::getxattr(folder.c_str(), name, value, sizeof value - 1);
    if (size > 0 && std::string_view(value, static_cast<std::size_t>(size)) == "1") return true;
  }
  return false;
}

// The service's delegated cgroup, found once: the first host needs it, and the service moves
// itself into a leaf of it ("service") so that the controllers can be turned on for the hosts.
struct Delegation {
  std::string folder;       // empty: none
  bool limits = false;      // pids and memory are on for the hosts' cgroups
  std::optional<uint64_t> memoryMax;
  std::string description;  // for the start-up record
  std::atomic<uint64_t> next{0};

  Delegation() {
    const auto own = ownCgroup2Folder();
    if (!own || !delegated(*own)) {
      description = "no delegated cgroup: driver hosts run in the service's own";
      return;
    }
    folder = *own;
    if (const char* value = std::getenv(std::string(kHostMemorySetting).c_str()); value != nullptr && *value != '\0')
      if (auto bytes = SizeInBytes(value); bytes && *bytes > 0) memoryMax = bytes;
    const std::string controllers = readFile(folder + "/cgroup.controllers");
    if (!hasWord(controllers, "pids") || !hasWord(controllers, "memory")) {
      description = fmt::format("driver hosts in cgroups of their own under {} (without pids and memory controllers)", folder);
      return;
    }
    // No process may stay in a cgroup whose controllers are handed down: the service moves into a leaf.
    const std::string leaf = folder + "/service";
    int error = ::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
    if (error == 0) error = writeFile(leaf + "/cgroup.procs", "0");
    if (error == 0) error = writeFile(folder + "/cgroup.subtree_control", "+pids +memory");
    if (error != 0) {
      description = fmt::format("driver hosts in cgroups of their own under {} (their limits are off: {})", folder,
                                errorText(error));
      return;
    }
    limits = true;
    description = fmt::format("driver hosts in cgroups of their own under {}: pids.max {}, memory.max {}", folder,
                              kHostTasksMax, memoryMax ? std::to_string(*memoryMax) : std::string("max"));
  }
};

Delegation& delegation() {
  static Delegation found;
  return found;
}

}  // namespace

std::optional<uint64_t> SizeInBytes(std::string_view text) {
  uint64_t number = 0;
  const char* end = text.data();
  for (; end != text.data() + text.size() && *end >= '0' && *end <= '9'; ++end) {
    if (number > (UINT64_MAX - 9) / 10) return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(*end - '0');
  }
  if (end == text.data()) return std::nullopt;
  const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  int shift = 0;
  if (suffix == "K") shift = 10;
  else if (suffix == "M") shift = 20;
  else if (suffix == "G") shift = 30;
  else if (!suffix.empty()) return std::nullopt;
  if (number > (UINT64_MAX >> shift)) return std::nullopt;
  return number << shift;
}

Expected<std::optional<HostCgroup>> HostCgroup::Make() {
  auto& found = delegation();
  if (found.folder.empty()) return std::optional<HostCgroup>();
  auto failed = [](std::string_view step, int error) {
    return fail(fmt::format("can't make the driver process's cgroup: {}: {}", step, errorText(error)));
  };
  std::string path;
  for (int tries = 0;; ++tries) {
    path = fmt::format("{}/driver-host-{}", found.folder, found.next++);
    if (::mkdir(path.c_str(), 0755) == 0) break;
    // One left by an earlier run of the service, which still has processes in it: the next name.
    if (errno != EEXIST || tries == 16) return failed(fmt::format("mkdir {}", path), errno);
  }
  HostCgroup made(path, -1);
  if (found.limits) {
    if (int error = writeFile(path + "/pids.max", std::to_string(kHostTasksMax)); error != 0)
      return failed("pids.max", error);
    if (found.memoryMax)
      if (int error = writeFile(path + "/memory.max", std::to_string(*found.memoryMax)); error != 0)
        return failed("memory.max", error);
  }
  made.procs_ = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (made.procs_ < 0) return failed("cgroup.procs", errno);
  return std::optional<HostCgroup>(std::move(made));
}

HostCgroup::HostCgroup(HostCgroup&& other) noexcept
    : path_(std::exchange(other.path_, {})), procs_(std::exchange(other.procs_, -1)) {}

HostCgroup::~HostCgroup() {
  if (procs_ >= 0) ::close(procs_);
  if (!path_.empty()) ::rmdir(path_.c_str());
}

void HostCgroup::Kill() const {
  if (!path_.empty()) (void)writeFile(path_ + "/cgroup.kill", "1");
}

std::string DescribeHostCgroups() { return delegation().description; }

}  // namespace vexo10
