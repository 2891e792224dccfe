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
#include <cstring>
#include <functional>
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
  // A group of its own: whatever the driver starts (a helper, a forked watchdog) is killed with it.
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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

// Why a frame could not be read: the peer broke the protocol (malformed), or the channel ended.
struct ReadFailure {
  bool malformed;
  std::string text;
};

// Reads one frame of at most `maxLength` bytes (after its length) from a host. `readable` waits
// before each read and says false when the wait is over (a deadline passed). The bytes are read
// as they come, so a length that promises more than follows costs only what did follow, and a
// length over the bound is refused before anything is allocated for it. A host has no reason
// to send a descriptor: one that does is broken, and the descriptor is closed at once.
std::expected<std::vector<char>, ReadFailure> readBounded(int fd, std::size_t maxLength,
                                                         const std::function<bool()>& readable) {
  auto closed = [](std::string text) { return std::unexpected(ReadFailure{false, std::move(text)}); };
  auto malformed = [](std::string text) { return std::unexpected(ReadFailure{true, std::move(text)}); };
  constexpr std::size_t kChunk = 64 << 10;
  std::vector<char> bytes;
  std::size_t need = sizeof(uint32_t);
  bool headed = false;
  while (bytes.size() < need) {
    if (!readable()) return closed("no answer in time");
    const std::size_t have = bytes.size();
    bytes.resize(have + std::min(need - have, kChunk));
    iovec data{bytes.data() + have, bytes.size() - have};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) {
      bytes.resize(have);
      continue;
    }
    if (got < 0) return closed(systemError("recvmsg", errno));  // the control length is not set then
    if (message.msg_controllen > 0) {
      for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t fds = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < fds; ++i) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof passed);
          ::close(passed);
        }
      }
      return malformed("a descriptor came with it");
    }
    if (got == 0) return closed("the peer closed the channel");
    bytes.resize(have + static_cast<std::size_t>(got));
    if (!headed && bytes.size() >= sizeof(uint32_t)) {
      uint32_t length = 0;
      std::memcpy(&length, bytes.data(), sizeof length);
      if (length > maxLength) return malformed(fmt::format("{} bytes, where at most {} can come", length, maxLength));
      need += length;
      headed = true;
    }
  }
  bytes.erase(bytes.begin(), bytes.begin() + sizeof(uint32_t));
  return bytes;
}

// The most a greeting may hold: its figures and a flag per entry point, or a load error's text.
constexpr std::size_t kMaxGreeting = 64 << 10;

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
  // The host's ends are the host's alone: held here too, a host that ends before its greeting
  // would not be seen to.
  for (UniqueFd* theirs : {&theirFirst, &theirControl, &movedFirst, &movedControl}) ::close(theirs->release());
  if (!pid) return std::unexpected(pid.error());
  // Not reaped yet, so the pid is still this host's: the pidfd names it for good.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  std::unique_ptr<DriverHost> host(
      new DriverHost(*pid, pidfd, ourControl.release(), ourWake.release(), hosting));

  // The greeting: the protocol it speaks, then the entry points the library has, or why it
  // could not be loaded.
  const auto greetingDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGreetingWaitMs);
  auto greeting = readBounded(ourFirst.get(), kMaxGreeting, [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(greetingDue - std::chrono::steady_clock::now());
    pollfd ready{ourFirst.get(), POLLIN, 0};
    return left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) > 0;
  });
  if (!greeting) {
    host->reap(true);
    std::lock_guard lock(host->mu_);
    if (greeting.error().text == "no answer in time")
      return cantStart(hosting.program, fmt::format("no greeting within {} ms", kGreetingWaitMs));
    return cantStart(hosting.program, fmt::format("its greeting failed ({}); it ended: {}", greeting.error().text,
                                                  endOf(host->status_)));
  }
  wire::Reader reader(*greeting);
  const auto digest = reader.get<uint64_t>();
  const auto version = reader.get<uint16_t>();
  if (!reader.ok() || digest != wire::kProtocolDigest || version != wire::kWireVersion) {
    host->reap(true);
    return cantStart(hosting.program,
                     fmt::format("it speaks another protocol (version {}, digest {:016x}; this service: version {}, "
                                 "digest {:016x}): the service and its driver host program are of different builds",
                                 version, digest, wire::kWireVersion, wire::kProtocolDigest));
  }
  if (reader.get<uint8_t>() == 0) {
    auto text = reader.getUnits<char>(kMaxGreeting);
    return fail(std::string(text.begin(), text.end()));  // the host exits by itself; Stop reaps it
  }
  for (auto& present : host->present_) present = reader.get<uint8_t>() != 0;
  if (!reader.complete()) {
    host->reap(true);
    return cantStart(hosting.program, "its greeting is malformed");
  }
  std::lock_guard lock(host->mu_);
  host->idle_.push_back(ourFirst.release());
  host->channelsOpen_ = 1;
  return host;
}

DriverHost::DriverHost(pid_t pid, int pidfd, int control, int wake, const Hosting& hosting)
    : pid_(pid), pidfd_(pidfd), wake_(wake), onEnded_(hosting.onEnded), control_(control), place_(hosting.place) {}

DriverHost::~DriverHost() {
  Stop();
  ::close(wake_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void DriverHost::killGroup() {
  // Through the pidfd, which cannot name a process that took over a reaped pid; then the rest of
  // the group, which the host leads until it is reaped.
  if (pidfd_ < 0 || ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) ::kill(pid_, SIGKILL);
  ::kill(-pid_, SIGKILL);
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

Expected<std::vector<char>> DriverHost::exchange(SlotIndex slot, const std::vector<char>& request,
                                                 std::size_t maxAnswer) {
  lastEntry_ = static_cast<uint16_t>(slot);
  auto channel = takeChannel();
  if (!channel) return std::unexpected(channel.error());
  std::optional<ReadFailure> failed;
  std::vector<char> answer;
  if (auto sent = WriteAll(*channel, request); !sent) {
    failed = ReadFailure{false, sent.error().text()};
  } else if (auto read = readBounded(*channel, maxAnswer, [&] {
               awaitAnswer(*channel);
               return true;  // after a kill the read finds the channel closed
             })) {
    answer = std::move(*read);
  } else {
    failed = read.error();
  }
  if (failed) {
    ::close(*channel);
    {
      std::lock_guard lock(mu_);
      --channelsOpen_;
    }
    if (failed->malformed) return std::unexpected(malformedAnswer(slot, failed->text));
    return std::unexpected(noteEnd());
  }
  giveBack(*channel);
  return answer;
}

std::string DriverHost::checkHead(wire::Reader& reader, uint32_t sequence, SlotIndex slot) {
  const auto head = wire::AnswerHead{reader.get<uint32_t>(), reader.get<uint16_t>()};
  if (!reader.ok()) return "it is too short";
  if (head.sequence != sequence)
    return fmt::format("it answers call {} where call {} was made (one answer too many or too few)", head.sequence, sequence);
  if (head.slot != static_cast<uint16_t>(slot))
    return fmt::format("it answers {}", head.slot < kSlotCount ? kEntryPointNames[head.slot] : "no entry point");
  return "";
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
    // The host's own end counts too: a helper it started may hold the channel open after it.
    pollfd fds[3] = {{channel, POLLIN, 0}, {pidfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, watching ? 3 : 2, timeout);
    if (ready < 0 && errno != EINTR) return;  // the read finds out what is wrong
    if (ready > 0 && fds[0].revents != 0) return;
    const bool hostEnded = ready > 0 && fds[1].revents != 0;
    if ((ready == 0 || hostEnded) && !killed) {
      // The session has let the call go, or the host died: its group's end frees the caller.
      std::lock_guard lock(mu_);
      if (!reaped_) {
        killing_ = killing_ || !hostEnded;
        killGroup();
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

Err DriverHost::malformedAnswer(SlotIndex slot, std::string_view why) {
  HostEnd end;
  {
    std::lock_guard lock(mu_);
    if (ended_) return Err(*ended_);
    killing_ = true;
    reapLocked(true);
    end.error = Error{kHostEndedCode, fmt::format("driver process sent a malformed answer to {}: {}",
                                                  kEntryPointNames[static_cast<int>(slot)], why)};
    end.signal = SIGKILL;
    end.killed = true;
    ended_ = end.error;
  }
  // Told like any other end: logged, counted, the register's health.
  if (onEnded_) onEnded_(end);
  return Err(end.error);
}

void DriverHost::reap(bool killFirst) {
  std::lock_guard lock(mu_);
  reapLocked(killFirst);
}

void DriverHost::reapLocked(bool killFirst) {
  if (reaped_) return;
  // The group goes with its leader whatever ended it, before the leader's pid is given back.
  if (killFirst) killGroup();
  else ::kill(-pid_, SIGKILL);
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
  // Waited for without reaping, so that its group id stays its own while the group is killed.
  siginfo_t info{};
  auto exited = [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_; };
  if (pidfd_ >= 0) {
    pollfd done{pidfd_, POLLIN, 0};
    (void)::poll(&done, 1, kExitWaitMs);
  } else {
    // No pidfd: look in short steps rather than sleep the whole wait.
    for (int waited = 0; waited < kExitWaitMs && !exited(); waited += 10) ::usleep(10'000);
  }
  if (exited()) {
    ::kill(-pid_, SIGKILL);  // what it started dies with it
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    place_.reset();
    return;
  }
  reapLocked(true);
  if (onEnded_)
    onEnded_(HostEnd{.error = Error{kHostEndedCode, fmt::format("driver process did not exit within {} ms of its stop: killed",
                                                                kExitWaitMs)},
                     .signal = SIGKILL,
                     .killed = true});
}

}  // namespace vexo10
