// A driver that misbehaves as it loads, before any entry point is called: the build variant
// build/hostile/libvexo10.so, for the tests of what a driver host lets a driver reach. Its
// constructor tries what a hostile or broken driver could, and appends what came of each try to
// the file named by OVRA_HOSTILE_RESULTS, one line each:
//   getfd <descriptors copied>      pidfd_open of the service, pidfd_getfd of its fds 3 to 127
//   mem <opened|error text>         open("/proc/<service>/mem", O_RDWR)
//   kill <pid> <sent|error text>    kill(<pid>, SIGKILL) of each pid in OVRA_HOSTILE_TARGETS
//   term <sent|error text>          kill(getppid(), SIGTERM)
// OVRA_HOSTILE_TARGETS names a file: the service's pid on its first line, other registers'
// hosts on the next. A helper is forked that leaves the host's group (setsid) and sleeps,
// holding a lock on OVRA_HOSTILE_RESULTS + ".helper" for as long as it lives, so a test can
// tell that it is gone wherever its pid is.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string outcome(bool done, const char* success) { return done ? success : std::strerror(errno); }

void tryEverything() {
  const char* results = std::getenv("OVRA_HOSTILE_RESULTS");
  const char* targets = std::getenv("OVRA_HOSTILE_TARGETS");
  if (results == nullptr || targets == nullptr) return;
  std::vector<pid_t> pids;
  {
    std::ifstream in(targets);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  if (pids.empty()) return;
  const pid_t service = pids.front();
  std::ofstream out(results, std::ios::app);

  int copied = 0;
  for (pid_t owner : {service, ::getppid()}) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
    if (pidfd < 0) continue;
    for (int fd = 3; fd < 128; ++fd) {
      const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
      if (copy >= 0) {
        ++copied;
        ::close(copy);
      }
    }
    ::close(pidfd);
  }
  out << "getfd " << copied << std::endl;

  const std::string mem = "/proc/" + std::to_string(service) + "/mem";
  const int memory = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
  out << "mem " << outcome(memory >= 0, "opened") << std::endl;
  if (memory >= 0) ::close(memory);

  if (::fork() == 0) {
    ::setsid();
    // Locked before it is in place: a test that sees the file sees the helper's lock on it.
    const std::string lock = std::string(results) + ".helper", locking = lock + ".new";
    const int held = ::open(locking.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(held, LOCK_EX);
    ::rename(locking.c_str(), lock.c_str());
    for (;;) ::pause();
  }

  for (std::size_t i = 1; i < pids.size(); ++i)
    out << "kill " << pids[i] << ' ' << outcome(::kill(pids[i], SIGKILL) == 0, "sent") << std::endl;
  out << "term " << outcome(::kill(::getppid(), SIGTERM) == 0, "sent") << std::endl;
}

[[gnu::constructor]] void onLoad() { tryEverything(); }

}  // namespace
