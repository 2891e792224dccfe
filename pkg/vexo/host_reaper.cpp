#include "pkg/vexo/host_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vexo10 {

namespace {

volatile sig_atomic_t hostPid = 0;

// The service's kill: the host, by SIGKILL. The reaper then tells how it ended, as it would any
// other end, and a host that had ended already is told as it ended.
void killHost(int) {
  const int saved = errno;  // the reaper's waitpid reads it after the handler returns
  if (hostPid > 0) ::kill(hostPid, SIGKILL);
  errno = saved;
}

}  // namespace

void SplitOffReaper() {
  if (::getpid() != 1) {
    ::close(kHostStatusFd);
    return;
  }
  // A pid 1 takes no signal it has no handler for, SIGKILL from the service aside: the stop
  // signals a terminal or systemd sends the whole service pass it by. The kill request waits
  // until the host's pid is known.
  struct sigaction onRequest{};
  onRequest.sa_handler = killHost;
  ::sigaction(kKillHostSignal, &onRequest, nullptr);
  sigset_t request, old;
  sigemptyset(&request);
  sigaddset(&request, kKillHostSignal);
  ::sigprocmask(SIG_BLOCK, &request, &old);
  const pid_t host = ::fork();
  if (host < 0) std::_Exit(71);  // no host: the service sees its start fail
  if (host == 0) {
    ::signal(kKillHostSignal, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(kHostStatusFd);
    return;
  }
  hostPid = host;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  // The reaper holds nothing of the host's: its channels and library go with the host alone.
  ::close_range(0, kHostStatusFd - 1, 0);
  ::close_range(kHostStatusFd + 1, ~0U, 0);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) std::_Exit(0);  // no child left, which cannot be while the host lives
    if (ended != host) continue;   // an orphan of the driver's, reaped
    (void)!::write(kHostStatusFd, &status, sizeof status);
    std::_Exit(0);
  }
}

namespace {

struct HostChildren {
  std::mutex mu;
  std::vector<pid_t> hosts;  // started, not yet reaped
};
// The process's children are the process's: one list for every DriverHost of it.
HostChildren& hostChildren() {
  static HostChildren children;
  return children;
}

// Reaps every child that is not a listed host and has ended. mu held. Only in a subreaper: in any
// other process orphans go to init, and a child that is no host is someone else's to wait for.
void reapOrphans(const std::vector<pid_t>& hosts) {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0 || subreaper == 0) return;
  std::error_code error;
  for (auto task = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
    std::ifstream children(task->path() / "children");
    for (pid_t child; children >> child;) {
      if (std::find(hosts.begin(), hosts.end(), child) != hosts.end()) continue;
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
    }
  }
}

}  // namespace

std::unique_lock<std::mutex> LockHostChildren() { return std::unique_lock(hostChildren().mu); }

void AddHostChild(pid_t pid, std::unique_lock<std::mutex>&) { hostChildren().hosts.push_back(pid); }

int ReapHostChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto& children = hostChildren();
  std::lock_guard lock(children.mu);
  std::erase(children.hosts, pid);
  reapOrphans(children.hosts);
  return status;
}

}  // namespace vexo10
