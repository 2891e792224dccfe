#pragma once
// A driver instance in a process of its own: the service's end of a driver host.
//
// The host program (driver_host_main.cpp) loads the library, holds one instance and runs its
// calls. A crash or a hang inside the library then costs that process, not the service: the
// call inside it, and every later one, fails with the host's end, and the other instances
// never notice.
//
// Channels. Calls cross over stream sockets, one call at a time on each. A caller takes an idle
// channel or opens a new one, handing the host its other end over the control socket, where
// the host starts a thread for it; so the few calls that may run beside each other on one
// instance (a connection test beside a driver method) still do. Two channels are kept open
// between calls, the others are closed as their calls end; at the cap a call waits for one.
// The host's first channel carries its greeting: the protocol it speaks, then the library's
// entry points, or why it could not be loaded.
//
// The host's end. A HostWatcher sees the host's end through its pidfd, between calls too, and
// reaps it; it also keeps the deadline: the Ending's (the owner has gone), the greeting's, and
// Destroy's own. At the deadline the host and whatever it started are killed and its channels shut down,
// so no send or receive outlasts it. The end is recorded as the binding's error, "driver
// process ended: signal 11 (Segmentation fault) in libvexo_beep", naming the last entry point
// called; Hosting::onEnded hears of it once, on the watcher's thread. A host that ends by Stop
// is not an end of this kind.
//
// Thread-safety: every member is safe on any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/vexo/error.h"
#include "pkg/vexo/host_cgroup.h"
#include "pkg/vexo/host_watcher.h"
#include "pkg/vexo/host_wire.h"
#include "pkg/vexo/loader.h"
#include "pkg/vexo/wide_string.h"

namespace vexo10 {

// The code of a host's end: 15, the service's code for a failure that is not the driver's own.
inline constexpr int64_t kHostEndedCode = 15;
// How long a destroy may take in its host, from its start, before the host is killed.
inline constexpr std::chrono::seconds kDestroyGrace{5};

// How a host ended other than by its stop: it died under its caller, or this side killed it.
struct HostEnd {
  Error error;          // the binding's error for it: code 15, "driver process ended: ..."
  int signal = 0;       // the signal that ended it; 0 when it exited
  bool killed = false;  // by this side: a call outlived EndWithin's grace, or the host would not stop
};

// When the owner of an instance lets its calls go. Made with the owner, before any host, so an
// end that comes while a host is still starting, or its instance being created, reaches it too.
class Ending {
 public:
  using Clock = std::chrono::steady_clock;
  // A call still inside the host `grace` from now is let go; the earliest such time holds.
  void Within(std::chrono::milliseconds grace);
  Clock::time_point Due() const { return Clock::time_point(Clock::duration(due_.load())); }

 private:
  friend class DriverHost;
  void wake(std::shared_ptr<HostWatcher> watcher);  // the watcher that keeps the due time

  std::atomic<Clock::rep> due_{Clock::time_point::max().time_since_epoch().count()};
  std::mutex mu_;
  std::weak_ptr<HostWatcher> watcher_;  // guarded by mu_
};

// Where a new instance runs: in this process (no program), or in a host of its own.
struct Hosting {
  std::string program = {};                   // the host program's path
  std::vector<std::string> environment = {};  // the host's whole environment, "NAME=value" each
  // Told once of a host's end, see HostEnd; often on the watcher's thread, so it must never drop
  // the last reference to an instance: that instance's host would wait on the watcher for its end.
  std::function<void(const HostEnd&)> onEnded = {};
  std::shared_ptr<void> place = {};  // held until the host is reaped: its place under a bound on hosts
  std::shared_ptr<HostWatcher> watcher = {};  // the service's; none: the host gets one of its own
  std::shared_ptr<Ending> ending = {};        // the owner's; none: the host's own, set by EndWithin

  bool hosted() const { return !program.empty(); }
};

// The host program's file name; the service finds it beside its own executable.
inline constexpr std::string_view kHostProgramName = "ovra-driver-host";
// The path of kHostProgramName in this executable's folder.
Expected<std::string> HostProgramBesideExecutable();

// This process's environment with `overrides` ("NAME=value") put in, replacing entries of the
// same names: a host's environment. Reads environ: only while no thread changes it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

// Bounds the wait for a host's answer to every call the constructing thread makes while it lives:
// a call not answered in time fails without ending its host, its channel is set aside until the
// host's late answer comes, and Expired() says so. For what must never wait on a driver (a
// terminal's connection test); a call in this process cannot be bounded and ignores it.
class AnswerBound {
 public:
  explicit AnswerBound(std::chrono::milliseconds bound);
  ~AnswerBound();
  AnswerBound(const AnswerBound&) = delete;
  AnswerBound& operator=(const AnswerBound&) = delete;
  bool Expired() const { return expired_; }
  static const AnswerBound* Current();  // this thread's innermost bound, if any

 private:
  friend class DriverHost;
  const std::chrono::steady_clock::time_point due_;
  AnswerBound* const outer_;
  bool expired_ = false;
};

class DriverHost final : public HostWatcher::Watched {
 public:
  // Starts a host that loads the library from `libraryPath`, found and checked here as
  // loadLibrary does (empty: beside the host program, then the system's search) and handed to the
  // host as its open file. Errors: the loader's text unchanged; "can't start the driver process
  // ..." when the program does not run or does not greet.
  static Expected<std::unique_ptr<DriverHost>> Start(const Hosting& hosting, std::string_view libraryPath);

  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;
  ~DriverHost();  // Stop()

  // Whether the loaded library has the entry point.
  bool Has(SlotIndex slot) const { return present_[static_cast<std::size_t>(slot)]; }

  // One call of a slot inside the host, arguments as the slot takes them after the handle.
  // Out arguments are written through as the library would; the result is the slot's result
  // (a const char* as optional text), or the host's end.
  template <auto Slot, class... Args>
  Expected<wire::Kept<Slot>> Invoke(Args... args) {
    return invoke<Slot>(wire::Then::Answer, nullptr, args...);
  }

  // As Invoke, for a slot with an int result: one that is not 0 comes with the driver's error,
  // which the host read right after the call; none when it could not (the library lacks the
  // entry points, or the description is over the bound).
  template <auto Slot, class... Args>
  Expected<std::pair<int, std::optional<Error>>> InvokeReporting(Args... args) {
    std::optional<Error> error;
    auto result = invoke<Slot>(wire::Then::ErrorOnFailure, &error, args...);
    if (!result) return std::unexpected(result.error());
    return std::pair{*result, std::move(error)};
  }

  // An answer of `slot` that the caller found malformed (a size beyond what it accepts): the
  // host's end, as one the wire refuses. Returns that end.
  Err RefuseAnswer(SlotIndex slot, std::string_view why) { return malformedAnswer(slot, why); }

  // How the host ended, once it has: Error{15, "driver process ended: ..."}.
  std::optional<Error> Ended() const;

  // The caller of a call still inside the host `grace` from now is let go: the host is killed
  // then, and the call fails with its end. Calls that start later have the same deadline.
  void EndWithin(std::chrono::milliseconds grace);

  // A host started ahead, before its owner was known, takes its owner's end and is told of
  // its own end from now on.
  void Adopt(std::function<void(const HostEnd&)> onEnded, std::shared_ptr<Ending> ending);

  // Destroy's own bound, in place of the end's: the instance is destroyed after the owner's
  // last call has left, however late that was, and may take `grace` for it.
  void DestroyWithin(std::chrono::milliseconds grace);

  // Closes every channel, so the host exits, and reaps it, killing it if it has not exited
  // within a short wait. For when no call is inside any more; later calls fail.
  void Stop();

  pid_t Pid() const { return pid_; }

  // Whether a call given up under an AnswerBound is still inside the driver; drops the late
  // channels whose answer has come meanwhile.
  bool AnswerLate();

 private:
  using Clock = std::chrono::steady_clock;

  template <auto Slot, class... Args>
  Expected<wire::Kept<Slot>> invoke(wire::Then then, std::optional<Error>* captured, Args... args) {
    const wire::ArgsOf<Slot> typed{args...};
    const uint32_t sequence = nextSequence_.fetch_add(1);
    wire::Writer request;
    wire::writeRequest<Slot>(request, sequence, then, typed);
    auto answer = exchange(SlotInfo<Slot>::index, request.frame(), wire::maxAnswer<Slot>(typed) + wire::maxTail(then));
    if (!answer) return std::unexpected(answer.error());
    // The whole answer is read once without writing; only a sound one reaches the caller.
    wire::Reader check(*answer);
    if (auto why = checkHead(check, sequence, SlotInfo<Slot>::index); !why.empty())
      return std::unexpected(malformedAnswer(SlotInfo<Slot>::index, why));
    (void)wire::readAnswer<Slot, false>(check, typed);
    (void)wire::readTail(check, then);
    if (!check.complete()) return std::unexpected(malformedAnswer(SlotInfo<Slot>::index, "its size or a count is wrong"));
    wire::Reader reader(*answer);
    (void)checkHead(reader, sequence, SlotInfo<Slot>::index);
    auto keep = [&] {
      if (auto tail = wire::readTail(reader, then); tail && captured)
        *captured = Error{tail->code, WcharTToString(tail->description).value_or(std::string())};
    };
    if constexpr (std::is_void_v<wire::Kept<Slot>>) {
      wire::readAnswer<Slot, true>(reader, typed);
      keep();
      return {};
    } else {
      auto result = wire::readAnswer<Slot, true>(reader, typed);
      keep();
      return result;
    }
  }

  DriverHost(pid_t pid, int pidfd, bool ownNamespaces, int statusFd, int control, const Hosting& hosting);

  // HostWatcher::Watched, on the watcher's thread.
  int WatchedPidfd() const override { return pidfd_; }
  Clock::time_point Due() const override;
  void Exited() override;
  void Overdue() override;

  // Kills the host and every process it started, unless it has been reaped. mu_ held.
  void killGroup();
  // Shuts every open channel down, so a send or receive on it returns at once. mu_ held.
  void shutDownChannels();
  // Closes a channel that is no longer used. mu_ held.
  void dropChannel(int channel);

  // Sends a request and reads its answer, at most `maxAnswer` bytes.
  Expected<std::vector<char>> exchange(SlotIndex slot, const std::vector<char>& request, std::size_t maxAnswer);
  // Why an answer's head is not that of request `sequence` of `slot`; empty when it is.
  static std::string checkHead(wire::Reader& reader, uint32_t sequence, SlotIndex slot);
  // Takes a free channel, or opens one, waiting while kMaxChannels have calls on them; under an
  // AnswerBound, no longer than its due time.
  Expected<int> takeChannel(const AnswerBound* bound);
  // Waits for an answer to arrive on `channel` until the bound's due time; false when it has not.
  bool answerInTime(int channel, const AnswerBound& bound);
  // Drops the late channels whose answer has come (or whose host thread has gone). mu_ held.
  void reclaimLate();
  void giveBack(int channel);
  // The host is gone or broken: killed, reaped, its end recorded and reported once.
  Err noteEnd();
  // The host broke the protocol: killed and reaped, its end recorded and reported.
  Err malformedAnswer(SlotIndex slot, std::string_view why);
  // The recorded end, once the owner has been told of it. mu_ held, ended_ set.
  Err toldEnd(std::unique_lock<std::mutex>& lock);
  // Waits for the host's reaping (the watcher's work; without a pidfd, this caller's). mu_ held.
  void awaitReaped(std::unique_lock<std::mutex>& lock);
  void reapLocked();  // reaps the exited host once, the rest of its group killed first; mu_ held
  HostEnd endLocked() const;  // the end as the wait status tells it; mu_ held

  const pid_t pid_;   // the host, or the reaper of its namespace (host_reaper.h)
  const int pidfd_;   // readable once pid_ has ended
  const bool ownNamespaces_;  // pid_ leads a PID namespace of its own
  const int statusFd_;  // where the reaper of its namespace writes the host's wait status
  std::optional<HostCgroup> cgroup_;  // set once before the host is shared
  const std::shared_ptr<HostWatcher> watcher_;
  bool watched_ = false;  // added to watcher_; set once before the host is shared
  std::atomic<bool> killing_{false};  // the deadline passed and the host was killed for it
  std::atomic<int> callsInside_{0};   // calls between their start and their answer, the greeting too
  bool present_[kSlotCount] = {};
  std::atomic<uint16_t> lastEntry_{0};
  std::atomic<uint32_t> nextSequence_{1};
  std::atomic<Clock::rep> ownDue_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> ownDueOnly_{false};  // Destroy's bound stands for the end's

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;  // a channel came free, or the host was reaped
  int control_;
  std::vector<int> idle_;
  std::vector<int> busy_;  // channels with a call on them
  std::vector<int> late_;  // of busy_, those whose caller gave up under an AnswerBound
  bool reaped_ = false;
  bool telling_ = false;  // the watcher is telling onEnded_ of the end
  bool greeted_ = false;  // Start has accepted its greeting
  int status_ = 0;  // the host's wait status, once reaped
  bool stopped_ = false;
  std::optional<Error> ended_;
  std::shared_ptr<void> place_;  // let go once the host is reaped
  std::function<void(const HostEnd&)> onEnded_;
  std::shared_ptr<Ending> ending_;
};

}  // namespace vexo10
