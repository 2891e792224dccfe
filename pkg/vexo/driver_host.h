#pragma once
// A driver instance in a process of its own: the service's end of a driver host.
//
// The host program (driver_host_main.cpp) loads the library, holds one instance and runs its
// calls. A crash or a hang inside the library then costs that process, not the service: the
// call inside it, and every later one, fails with the host's end, and the other instances
// never notice.
//
// Channels. Calls cross over stream sockets, one call at a time on each. A caller takes the idle
// channel or opens a new one, handing the host its other end over the control socket, where
// the host starts a thread for it; so the few calls that may run beside each other on one
// instance (a connection test beside a driver method) still do. One channel is kept open
// between calls, the others are closed as their calls end. The host's first channel
// carries its greeting: the library's entry points, or why it could not be loaded.
//
// The host's end. A channel that fails or closes means the host has ended (it closes its
// channels only by dying). The first caller to see it kills what is left of it, reaps it and
// records the end as the binding's error, "driver process ended: signal 11 (Segmentation
// fault) in libvexo_beep", naming the last entry point called; Hosting::onEnded hears of it
// once. A host that ends by Stop is not an end of this kind.
//
// Thread-safety: every member is safe on any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vexo/error.h"
#include "pkg/vexo/host_wire.h"
#include "pkg/vexo/loader.h"

namespace vexo10 {

// The code of a host's end: 15, the service's code for a failure that is not the driver's own.
inline constexpr int64_t kHostEndedCode = 15;

// How a host ended other than by its stop: it died under its caller, or this side killed it.
struct HostEnd {
  Error error;          // the binding's error for it: code 15, "driver process ended: ..."
  int signal = 0;       // the signal that ended it; 0 when it exited
  bool killed = false;  // by this side: a call outlived EndWithin's grace, or the host would not stop
};

// Where a new instance runs: in this process (no program), or in a host of its own.
struct Hosting {
  std::string program = {};                   // the host program's path
  std::vector<std::string> environment = {};  // the host's whole environment, "NAME=value" each
  std::function<void(const HostEnd&)> onEnded = {};  // told once of a host's end, see HostEnd
  std::shared_ptr<void> place = {};  // held until the host is reaped: its place under a bound on hosts

  bool hosted() const { return !program.empty(); }
};

// The host program's file name; the service finds it beside its own executable.
inline constexpr std::string_view kHostProgramName = "ovra-driver-host";
// The path of kHostProgramName in this executable's folder.
Expected<std::string> HostProgramBesideExecutable();

// This process's environment with `overrides` ("NAME=value") put in, replacing entries of the
// same names: a host's environment. Reads environ: only while no thread changes it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

class DriverHost {
 public:
  // Starts a host that loads the library from `libraryPath` as loadLibrary does (empty: beside
  // the host program, then the system's search). Errors: the loader's text unchanged; "can't
  // start the driver process ..." when the program does not run or does not greet.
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
    const wire::ArgsOf<Slot> typed{args...};
    const uint32_t sequence = nextSequence_.fetch_add(1);
    wire::Writer request;
    wire::writeRequest<Slot>(request, sequence, typed);
    auto answer = exchange(SlotInfo<Slot>::index, request.frame(), wire::maxAnswer<Slot>(typed));
    if (!answer) return std::unexpected(answer.error());
    // The whole answer is read once without writing; only a sound one reaches the caller.
    wire::Reader check(*answer);
    if (auto why = checkHead(check, sequence, SlotInfo<Slot>::index); !why.empty())
      return std::unexpected(malformedAnswer(SlotInfo<Slot>::index, why));
    (void)wire::readAnswer<Slot, false>(check, typed);
    if (!check.complete()) return std::unexpected(malformedAnswer(SlotInfo<Slot>::index, "its size or a count is wrong"));
    wire::Reader reader(*answer);
    (void)checkHead(reader, sequence, SlotInfo<Slot>::index);
    if constexpr (std::is_void_v<wire::Kept<Slot>>) {
      wire::readAnswer<Slot, true>(reader, typed);
      return {};
    } else {
      return wire::readAnswer<Slot, true>(reader, typed);
    }
  }

  // How the host ended, once it has: Error{15, "driver process ended: ..."}.
  std::optional<Error> Ended() const;

  // The caller of a call still inside the host `grace` from now is let go: the host is killed
  // then, and the call fails with its end. Calls that start later have the same deadline.
  void EndWithin(std::chrono::milliseconds grace);

  // Closes every channel, so the host exits, and reaps it, killing it if it has not exited
  // within a short wait. For when no call is inside any more; later calls fail.
  void Stop();

  pid_t Pid() const { return pid_; }

 private:
  using Clock = std::chrono::steady_clock;

  DriverHost(pid_t pid, int pidfd, int control, int wake, const Hosting& hosting);
  // Kills the host and every process of its group.
  void killGroup();

  // Sends a request and reads its answer, at most `maxAnswer` bytes, waiting (awaitAnswer)
  // before each read, so no part of it holds the caller past the end's deadline.
  Expected<std::vector<char>> exchange(SlotIndex slot, const std::vector<char>& request, std::size_t maxAnswer);
  // Why an answer's head is not that of request `sequence` of `slot`; empty when it is.
  static std::string checkHead(wire::Reader& reader, uint32_t sequence, SlotIndex slot);
  Expected<int> takeChannel();
  void giveBack(int channel);
  // Waits until the channel can be read; kills the host when the end's deadline passes first.
  void awaitAnswer(int channel);
  // The host is gone or broken: kills and reaps it once, records and reports its end.
  Err noteEnd();
  // The host broke the protocol: killed and reaped, its end recorded and reported.
  Err malformedAnswer(SlotIndex slot, std::string_view why);
  void reap(bool killFirst);
  void reapLocked(bool killFirst);  // waits for the host's end once; mu_ held

  const pid_t pid_;
  const int pidfd_;  // readable once the host has ended; -1 where the kernel has none
  const int wake_;  // readable once EndWithin has set a deadline
  std::function<void(const HostEnd&)> onEnded_;
  std::atomic<bool> killing_{false};  // the end's deadline passed and the host was killed for it
  bool present_[kSlotCount] = {};
  std::atomic<uint16_t> lastEntry_{0};
  std::atomic<uint32_t> nextSequence_{1};
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};

  mutable std::mutex mu_;  // guards the fields below
  int control_;
  std::vector<int> idle_;
  int channelsOpen_ = 0;
  bool reaped_ = false;
  int status_ = 0;  // the host's wait status, once reaped
  bool stopped_ = false;
  std::optional<Error> ended_;
  std::shared_ptr<void> place_;  // let go once the host is reaped
};

}  // namespace vexo10
