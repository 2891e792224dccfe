#include "pkg/vexo/driver_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/vexo/host_channel.h"

namespace vexo10 {

namespace {

// The fds a host finds its first channel and its control socket on.
constexpr int kHostFirstFd = 3;
constexpr int kHostControlFd = 4;
// Calls on one instance that may run at once are few (a method, a connection test, a service
// task); more is a fault of the caller.
constexpr int kMaxChannels = 16;
// Loading a library may be slow; a host that says nothing for this long is not coming up.
constexpr int kGreetingWaitMs = 10000;
// How long a host told to stop may take to exit before it is killed.
constexpr int kExitWaitMs = 2000;

std::string systemError(std::string_view what, int error) { return fmt::format("{}: {}", what, ::strerrordesc_np(error)); }

std::unexpected<Err> cantStart(std::string_view program, std::string_view reason) {
  return fail(fmt::format("can't start the driver process \"{}\" - {}", program, reason));
}

// How a process ended, from its wait status.
std::string endOf(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(signal);
    return fmt::format("signal {} ({})", signal, name != nullptr ? name : "unknown signal");
  }
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  return fmt::format("wait status {}", status);
}

// A child's end of a socket pair, moved above the fds it is dup'ed onto in the child, so no
// dup2 of the spawn overwrites another's source.
Expected<int> aboveHostFds(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return fail(systemError("fcntl", errno));
  return moved;
}

// Runs the program with fd 3 and 4 as given, stdin empty, no other fd of this process, the
// signal mask and dispositions at their defaults whatever thread spawns it.
Expected<pid_t> spawnHost(const Hosting& hosting, std::string_view libraryPath, int first, int control) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, first, kHostFirstFd);
  ::posix_spawn_file_actions_adddup2(&actions, control, kHostControlFd);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kHostControlFd + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string library(libraryPath);
  std::string libraryFlag = "--library";
  std::vector<char*> argv{const_cast<char*>(hosting.program.c_str()), libraryFlag.data(), library.data(), nullptr};
  std::vector<char*> envp;
  for (const auto& entry : hosting.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, hosting.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return cantStart(hosting.program, ::strerrordesc_np(error));
  return pid;
}

}  // namespace

Expected<std::string> HostProgramBesideExecutable() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("readlink /proc/self/exe: {}", error.message()));
  return (executable.parent_path() / kHostProgramName).string();
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const std::string& o) { return nameOf(o) == nameOf(current); });
    if (!replaced) environment.emplace_back(current);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());
  return environment;
}

Expected<std::unique_ptr<DriverHost>> DriverHost::Start(const Hosting& hosting, std::string_view libraryPath) {
  int first[2], control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) != 0)
    return cantStart(hosting.program, systemError("socketpair", errno));
  UniqueFd ourFirst(first[0]), theirFirst(first[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    return cantStart(hosting.program, systemError("socketpair", errno));
  UniqueFd ourControl(control[0]), theirControl(control[1]);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return cantStart(hosting.program, systemError("eventfd", errno));
  UniqueFd ourWake(wake);

  auto childFirst = aboveHostFds(theirFirst.get());
  if (!childFirst) return cantStart(hosting.program, childFirst.error().text());
  UniqueFd movedFirst(*childFirst);
  auto childControl = aboveHostFds(theirControl.get());
  if (!childControl) return cantStart(hosting.program, childControl.error().text());
  UniqueFd movedControl(*childControl);

  auto pid = spawnHost(hosting, libraryPath, movedFirst.get(), movedControl.get());
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<DriverHost> host(
      new DriverHost(*pid, ourControl.release(), ourWake.release(), hosting));

  // The greeting: the entry points the library has, or why it could not be loaded.
  pollfd ready{ourFirst.get(), POLLIN, 0};
  if (::poll(&ready, 1, kGreetingWaitMs) == 0) {
    host->reap(true);
    return cantStart(hosting.program, fmt::format("no greeting within {} ms", kGreetingWaitMs));
  }
  auto greeting = ReadFrame(ourFirst.get());
  if (!greeting) {
    host->reap(true);
    std::lock_guard lock(host->mu_);
    return cantStart(hosting.program, fmt::format("it ended before its greeting: {}", endOf(host->status_)));
  }
  wire::Reader reader(*greeting);
  if (reader.get<uint8_t>() == 0) {
    auto text = reader.getUnits<char>(wire::kMaxFrame);
    return fail(std::string(text.begin(), text.end()));  // the host exits by itself; Stop reaps it
  }
  for (auto& present : host->present_) present = reader.get<uint8_t>() != 0;
  if (!reader.complete()) return cantStart(hosting.program, "its greeting is malformed");
  std::lock_guard lock(host->mu_);
  host->idle_.push_back(ourFirst.release());
  host->channelsOpen_ = 1;
  return host;
}

DriverHost::DriverHost(pid_t pid, int control, int wake, const Hosting& hosting)
    : pid_(pid), wake_(wake), onEnded_(hosting.onEnded), control_(control), place_(hosting.place) {}

DriverHost::~DriverHost() {
  Stop();
  ::close(wake_);
}

std::optional<Error> DriverHost::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void DriverHost::EndWithin(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  auto current = deadline_.load();
  while (deadline.time_since_epoch().count() < current &&
         !deadline_.compare_exchange_weak(current, deadline.time_since_epoch().count())) {
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // waiters look at the deadline again
}

Expected<std::vector<char>> DriverHost::exchange(SlotIndex slot, const std::vector<char>& request) {
  lastEntry_ = static_cast<uint16_t>(slot);
  auto channel = takeChannel();
  if (!channel) return std::unexpected(channel.error());
  Expected<std::vector<char>> answer;
  if (auto sent = WriteAll(*channel, request); !sent) {
    answer = std::unexpected(sent.error());
  } else {
    awaitAnswer(*channel);
    answer = ReadFrame(*channel);
  }
  if (!answer) {
    ::close(*channel);
    {
      std::lock_guard lock(mu_);
      --channelsOpen_;
    }
    return std::unexpected(noteEnd());
  }
  giveBack(*channel);
  return answer;
}

Expected<int> DriverHost::takeChannel() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return std::unexpected(Err(*ended_));
    if (stopped_) return fail(Error{kHostEndedCode, "driver process stopped"});
    if (!idle_.empty()) {
      const int channel = idle_.back();
      idle_.pop_back();
      return channel;
    }
    if (channelsOpen_ >= kMaxChannels)
      return fail(fmt::format("more than {} calls inside one driver instance at once", kMaxChannels));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return fail(Error{kHostEndedCode, systemError("socketpair", errno)});
    UniqueFd theirs(pair[1]);
    if (SendFd(control_, theirs.get())) {
      ++channelsOpen_;
      return pair[0];
    }
    ::close(pair[0]);
  }
  return std::unexpected(noteEnd());
}

void DriverHost::giveBack(int channel) {
  std::lock_guard lock(mu_);
  // One idle channel serves the usual one call at a time; the host's thread of another ends
  // with it, so a rare overlap leaves no fd or thread behind.
  if (stopped_ || !idle_.empty()) {
    ::close(channel);
    --channelsOpen_;
    return;
  }
  idle_.push_back(channel);
}

void DriverHost::awaitAnswer(int channel) {
  bool killed = false;
  for (;;) {
    const auto deadline = Clock::time_point(Clock::duration(deadline_.load()));
    const bool watching = deadline == Clock::time_point::max();
    int timeout = -1;
    if (!watching && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    pollfd fds[2] = {{channel, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, watching ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return;  // the read finds out what is wrong
    if (ready > 0 && fds[0].revents != 0) return;
    if (ready == 0 && !killed) {
      // The session has let the call go: the host's end frees the caller.
      std::lock_guard lock(mu_);
      if (!reaped_) {
        killing_ = true;
        ::kill(pid_, SIGKILL);
      }
      killed = true;
    }
  }
}

Err DriverHost::noteEnd() {
  HostEnd end;
  {
    std::lock_guard lock(mu_);
    if (ended_) return Err(*ended_);
    if (stopped_) return Err(Error{kHostEndedCode, "driver process stopped"});
    reapLocked(true);
    end.error = Error{kHostEndedCode, fmt::format("driver process ended: {} in {}", endOf(status_),
                                                  kEntryPointNames[lastEntry_.load()])};
    end.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    end.killed = killing_;
    ended_ = end.error;
  }
  if (onEnded_) onEnded_(end);
  return Err(end.error);
}

Err DriverHost::malformedAnswer(SlotIndex slot) {
  std::lock_guard lock(mu_);
  reapLocked(true);
  if (!ended_)
    ended_ = Error{kHostEndedCode,
                   fmt::format("driver process sent a malformed answer to {}", kEntryPointNames[static_cast<int>(slot)])};
  return Err(*ended_);
}

void DriverHost::reap(bool killFirst) {
  std::lock_guard lock(mu_);
  reapLocked(killFirst);
}

void DriverHost::reapLocked(bool killFirst) {
  if (reaped_) return;
  if (killFirst) ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  place_.reset();
}

void DriverHost::Stop() {
  std::vector<int> closing;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    closing = std::exchange(idle_, {});
    channelsOpen_ -= static_cast<int>(closing.size());
    closing.push_back(std::exchange(control_, -1));
  }
  for (int fd : closing) ::close(fd);
  // The host exits once its control socket closes; one that does not within the wait is killed.
  // Only a host not yet reaped is looked at: its pid may be another process's by now.
  std::lock_guard lock(mu_);
  if (reaped_) return;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (exited >= 0) {
    pollfd done{exited, POLLIN, 0};
    (void)::poll(&done, 1, kExitWaitMs);
    ::close(exited);
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      place_.reset();
      return;
    }
  }
  reapLocked(true);
  if (onEnded_)
    onEnded_(HostEnd{.error = Error{kHostEndedCode, fmt::format("driver process did not exit within {} ms of its stop: killed",
                                                                kExitWaitMs)},
                     .signal = SIGKILL,
                     .killed = true});
}

}  // namespace vexo10
