#pragma once
// A driver host started in a PID namespace of its own is that namespace's first process, its
// pid 1, which the kernel treats as an init: a signal it sends itself (abort, raise) is ignored,
// and every orphan in the namespace becomes its child. Neither suits a host, whose end by its
// own signal the service reports and whose driver may wait for its own children. So pid 1 splits
// off the host as its child and stays behind as the namespace's reaper.

#include <signal.h>
#include <sys/types.h>

#include <mutex>

namespace vexo10 {

// The fd on which a host is handed the write end of its status pipe.
inline constexpr int kHostStatusFd = 6;
// The service's request to a namespace's reaper: kill the host.
inline constexpr int kKillHostSignal = SIGUSR1;

// Called first thing in a host program. In a namespace of its own (pid 1): forks; the child
// returns to be the host, while this process reaps every process of the namespace, and once the
// host has ended writes its wait status (an int) to kHostStatusFd and exits 0, upon which the
// kernel kills whatever is left in the namespace. kKillHostSignal, which only the service sends
// it, kills the host. Anywhere else it only closes kHostStatusFd.
void SplitOffReaper();

// The service's side. It is a child subreaper (main.cpp): a process a driver started that left
// its host's group (and, without a namespace, outlived its host) is reparented to the service.
// Such an orphan must be reaped, but never a host's own end, which its DriverHost waits for: so
// the hosts started and not yet reaped are listed here, and every other child is an orphan.

// Held across a host's start, until its pid is listed.
std::unique_lock<std::mutex> LockHostChildren();
// Lists a host just started; `held` is LockHostChildren's lock.
void AddHostChild(pid_t pid, std::unique_lock<std::mutex>& held);
// Waits for a listed host that has ended (its pidfd is readable), unlists it, and reaps every
// orphan that has ended by now. Returns its wait status.
int ReapHostChild(pid_t pid);

}  // namespace vexo10
