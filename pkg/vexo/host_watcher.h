#pragma once
// One thread that watches every driver host of a service: a host's end is seen the moment it
// happens, between calls too, and a deadline is kept on time, without a caller polling for it.
//
// Each host is watched through its pidfd (an epoll set) and its due time (one timerfd armed for
// the earliest). The watcher calls a host's Exited once its pidfd turns readable, and Overdue
// whenever its due time has passed; both run on the watcher's thread, one at a time.
//
// Thread-safety: every member is safe on any thread. A host must not be added or removed from
// inside its own callbacks.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/vexo/error.h"

namespace vexo10 {

class HostWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  class Watched {
   public:
    virtual int WatchedPidfd() const = 0;  // -1: its end is learned from its channels only
    virtual Clock::time_point Due() const = 0;  // Clock::time_point::max() when none
    virtual void Exited() = 0;   // its pidfd is readable: the process has ended
    virtual void Overdue() = 0;  // its due time has passed

   protected:
    ~Watched() = default;
  };

  static Expected<std::shared_ptr<HostWatcher>> Start();
  HostWatcher(const HostWatcher&) = delete;
  HostWatcher& operator=(const HostWatcher&) = delete;
  ~HostWatcher();  // stops the thread; hosts still added are no longer watched

  Status Add(Watched& host);
  // Once it returns, no callback of the host runs or will run.
  void Remove(Watched& host);
  // A host's due time has changed: the timer is set again.
  void Rescheduled();
  // A host whose owner is gone but whose process is not yet (killed, the kernel still holds it):
  // kept watched, with `place` (its place under a bound on hosts), until it has ended; then it
  // is reaped and the place given back. Takes over `pidfd`.
  void KeepUntilReaped(pid_t pid, int pidfd, std::shared_ptr<void> place);

 private:
  HostWatcher(int epoll, int timer, int wake);
  void run();
  void exited(Watched* host);
  void arm();  // mu_ held

  const int epoll_;
  const int timer_;
  const int wake_;
  std::mutex mu_;  // guards hosts_ and stopping_; held while a callback runs
  std::vector<Watched*> hosts_;
  class Leftover;
  std::vector<std::unique_ptr<Leftover>> leftovers_;  // guarded by mu_; each also in hosts_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vexo10
