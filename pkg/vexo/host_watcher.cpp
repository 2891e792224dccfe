/*
 * Sleeps in epoll on one thread until a host process ends, the earliest due time comes or another
 * thread wakes it, then calls back the hosts concerned. Start makes the three fds and the thread,
 * which loops in run until the destructor sets stopping_. Add and Remove change the host list and
 * the epoll set under mu_, the lock the callbacks also run under. KeepUntilReaped feeds ownerless
 * processes through the same path, with an object the watcher itself owns.
 */
#include "pkg/vexo/host_watcher.h"

#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "pkg/vexo/host_reaper.h"

namespace vexo10 {

namespace {

// epoll's tags for the watcher's own fds; a host's tag is its address.
constexpr uint64_t kTimerTag = 1;
// Tags and host addresses share epoll's 64-bit data field; no Watched object can lie at address 1
// or 2.
constexpr uint64_t kWakeTag = 2;

std::unexpected<Err> systemFailure(std::string_view what) {
  return fail(fmt::format("{}: {}", what, ::strerrordesc_np(errno)));
}

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace

Expected<std::shared_ptr<HostWatcher>> HostWatcher::Start() {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return systemFailure("epoll_create1");
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  epoll_event timerEvent{.events = EPOLLIN, .data = {.u64 = kTimerTag}};
  epoll_event wakeEvent{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
  if (timer < 0 || wake < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &timerEvent) != 0 ||
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &wakeEvent) != 0) {
    // Built before the closes below, which could change errno.
    auto failure = systemFailure("the driver processes' watcher");
    for (int fd : {epoll, timer, wake})
      if (fd >= 0) ::close(fd);
    return failure;
  }
  std::shared_ptr<HostWatcher> watcher(new HostWatcher(epoll, timer, wake));
  // The thread gets a bare pointer: a shared_ptr would keep the watcher alive, and its destructor,
  // which stops the thread, would never run.
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

// A host process nobody owns any more, watched only to be reaped.
class HostWatcher::Leftover final : public Watched {
 public:
  Leftover(pid_t pid, int pidfd, std::shared_ptr<void> place) : pid_(pid), pidfd_(pidfd), place_(std::move(place)) {}
  ~Leftover() { ::close(pidfd_); }
  int WatchedPidfd() const override { return pidfd_; }
  Clock::time_point Due() const override { return Clock::time_point::max(); }
  void Exited() override {
    (void)ReapHostChild(pid_);
    place_.reset();
  }
  void Overdue() override {}

 private:
  const pid_t pid_;
  const int pidfd_;
  std::shared_ptr<void> place_;
};

HostWatcher::HostWatcher(int epoll, int timer, int wake) : epoll_(epoll), timer_(timer), wake_(wake) {}

// Must not run on the watcher's own thread, which cannot join itself. The lock is released before
// the join because run needs it to see stopping_.
HostWatcher::~HostWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Rescheduled();
  thread_.join();
  for (int fd : {epoll_, timer_, wake_}) ::close(fd);
}

Status HostWatcher::Add(Watched& host) {
  std::lock_guard lock(mu_);
  if (const int pidfd = host.WatchedPidfd(); pidfd >= 0) {
    // An ended process leaves its pidfd readable, so without EPOLLONESHOT every epoll_wait would
    // return at once.
    epoll_event event{.events = EPOLLIN | EPOLLONESHOT, .data = {.ptr = &host}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) return systemFailure("epoll_ctl");
  }
  hosts_.push_back(&host);
  arm();
  return {};
}

void HostWatcher::Remove(Watched& host) {
  std::lock_guard lock(mu_);
  if (const int pidfd = host.WatchedPidfd(); pidfd >= 0) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
  // The timer may still be set for this host; it then fires once, finds nothing due and is armed
  // again.
  std::erase(hosts_, &host);
}

void HostWatcher::KeepUntilReaped(pid_t pid, int pidfd, std::shared_ptr<void> place) {
  auto leftover = std::make_unique<Leftover>(pid, pidfd, std::move(place));
  Leftover& kept = *leftover;
  {
    std::lock_guard lock(mu_);
    // Listed before Add, since the process may already have ended and exited must then find it
    // here to drop it. Add locks mu_ itself, hence the inner scope.
    leftovers_.push_back(std::move(leftover));
  }
  // Not watchable: kept as it is, its place still taken, which errs on the safe side.
  (void)Add(kept);
}

// Takes no lock, so a callback, which runs with mu_ held, may call it too.
void HostWatcher::Rescheduled() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void HostWatcher::run() {
  for (;;) {
    epoll_event events[16];
    const int count = ::epoll_wait(epoll_, events, std::size(events), -1);
    if (count < 0 && errno != EINTR) return;  // only a broken epoll fd fails: nothing left to watch with
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kTimerTag || events[i].data.u64 == kWakeTag) {
        // Reading clears the fd's count; left unread, it would stay readable and the loop would
        // spin.
        uint64_t drained;
        (void)!::read(events[i].data.u64 == kTimerTag ? timer_ : wake_, &drained, sizeof drained);
      } else {
        exited(static_cast<Watched*>(events[i].data.ptr));
      }
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    const auto now = Clock::now();
    // Checked after every wake-up, whatever caused it. A host whose Due stays in the past is
    // called again each round, as arm then sets a timer that fires at once.
    for (Watched* host : hosts_)
      if (host->Due() <= now) host->Overdue();
    arm();
  }
}

void HostWatcher::exited(Watched* host) {
  std::lock_guard lock(mu_);
  // An event may outlive its host's Remove, and a new host take its address: only a host still
  // watched, whose pidfd really is readable, has ended.
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) return;
  // With a pidfd of -1 poll ignores the entry and returns 0, so such a host never counts as ended.
  if (!readable(host->WatchedPidfd())) return;
  host->Exited();
  // A leftover is done once reaped: no longer watched, and gone.
  const auto leftover = std::find_if(leftovers_.begin(), leftovers_.end(), [&](const auto& l) { return l.get() == host; });
  if (leftover == leftovers_.end()) return;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, host->WatchedPidfd(), nullptr);
  // Erased here first, because the next line destroys the object and closes its pidfd.
  std::erase(hosts_, host);
  leftovers_.erase(leftover);
}

void HostWatcher::arm() {
  auto due = Clock::time_point::max();
  for (const Watched* host : hosts_) due = std::min(due, host->Due());
  itimerspec when{};  // all zero: disarmed
  if (due != Clock::time_point::max()) {
    // The steady clock's epoch is CLOCK_MONOTONIC's on Linux, so the due time serves as an
    // absolute one: 12.5 s gives tv_sec 12 and tv_nsec 500000000.
    const auto since = std::max(due.time_since_epoch(), Clock::duration(1));  // zero would disarm
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  }
  (void)::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace vexo10
