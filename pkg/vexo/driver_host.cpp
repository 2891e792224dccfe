#include "pkg/vexo/driver_host.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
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
#include "pkg/vexo/host_reaper.h"

namespace vexo10 {

namespace {

// The fds a host finds its first channel, its control socket and its library's open file on.
constexpr int kHostFirstFd = 3;
constexpr int kHostControlFd = 4;
constexpr int kHostLibraryFd = 5;
// Calls on one instance that may run at once are few (a method, a connection test, a service
// task); more wait for a channel.
constexpr std::size_t kMaxChannels = 16;
constexpr std::size_t kIdleChannels = 2;
// Loading a library may be slow, and a till busy starting many hosts at once (a shop opening,
// the service restarted under a crowd) slower still; a host that says nothing for this long is
// not coming up.
constexpr int kGreetingWaitMs = 30000;
// How long a host told to stop may take to exit before it is killed.
constexpr int kExitWaitMs = 2000;
// How long a killed host may take to be gone before its caller stops waiting.
constexpr int kReapWaitMs = 10000;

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

// What a host's start needs, all prepared before the clone: the child, which shares this
// process's memory until its exec, only makes system calls.
struct SpawnPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int sources[4];           // for fds 3, 4, 5 and 6, each above them all
  bool ownNamespaces;       // a PID and a mount namespace of its own, with its own /proc
  int cgroupProcs;          // the host's cgroup.procs, opened for writing; -1: none
  const char* failedStep;   // set by the child on a failed step, errno with it
  int error;
};

// Left read-only in a host's own /proc, as systemd's ProtectKernelTunables leaves them: a fresh
// proc mount would otherwise open the kernel's settings to root's uid again.
// One the kernel does not have (no magic SysRq) is skipped.
struct ReadOnlyInProc {
  const char* path;
  const char* step;
};
constexpr ReadOnlyInProc kReadOnlyInProc[] = {{"/proc/sys", "make its /proc/sys read-only"},
                                              {"/proc/sysrq-trigger", "make its /proc/sysrq-trigger read-only"}};

// The child of spawnHost's clone, until its exec. Each step is checked: a step that fails ends
// the child with the step and errno left in the plan, and the Create that needed it fails. Not
// instrumented by the sanitizers: it runs on the spawning thread's runtime state while that waits.
__attribute__((no_sanitize_address, no_sanitize_thread)) int hostChild(void* argument) {
  auto& plan = *static_cast<SpawnPlan*>(argument);
  auto failed = [&](const char* step) {
    plan.error = errno;
    plan.failedStep = step;
    ::syscall(SYS_exit_group, 127);
    return 127;
  };
  // Into its cgroup before anything of it runs: whatever it starts is counted and ended there.
  if (plan.cgroupProcs >= 0 && ::syscall(SYS_write, plan.cgroupProcs, "0", 1) != 1) return failed("join its cgroup");
  if (plan.ownNamespaces) {
    // Private first, so its /proc does not show through to the service's mounts.
    if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make its mounts private");
    if (::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return failed("mount its own /proc");
    for (const auto& [path, step] : kReadOnlyInProc) {
      if (::syscall(SYS_mount, path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        if (errno == ENOENT) continue;
        return failed(step);
      }
      if (::syscall(SYS_mount, nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) != 0)
        return failed(step);
    }
  }
  for (int i = 0; i < 4; ++i)
    if (::syscall(SYS_dup3, plan.sources[i], kHostFirstFd + i, 0) < 0) return failed("dup3");
  const long devNull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
  if (devNull < 0) return failed("open /dev/null");
  if (devNull != STDIN_FILENO && (::syscall(SYS_dup3, devNull, STDIN_FILENO, 0) < 0 || ::syscall(SYS_close, devNull) != 0))
    return failed("dup3");
  if (::syscall(SYS_close_range, kHostStatusFd + 1, ~0U, 0) != 0) return failed("close_range");
  // Every disposition at its default (SIGKILL and SIGSTOP, and numbers the kernel lacks, refuse),
  // then nothing blocked: whatever thread spawned it.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } byDefault{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < 65; ++signal) ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, sizeof(uint64_t));
  const uint64_t none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) return failed("sigprocmask");
  // A group of its own: without a namespace, whatever the driver starts is killed with it.
  if (::syscall(SYS_setpgid, 0, 0) != 0) return failed("setpgid");
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  return failed("execve");
}

// ThreadSanitizer keeps its state in this process's memory, and a child that shares it until its
// exec leaves that state wrong for the spawning thread (reports of races that are none). Under it
// the child runs on a copy, and a failed step shows as the host's exit instead of by name.
#if defined(__SANITIZE_THREAD__)
constexpr int kShareMemory = 0;
#else
constexpr int kShareMemory = CLONE_VM;
#endif

// How a host was started: its process (the reaper of its namespace, when it has one), the pidfd
// that names it for good, and the read end of its status pipe.
struct Spawned {
  pid_t pid;
  int pidfd;
  bool ownNamespaces;
};

// Runs the program with fd 3, 4, 5 and 6 as given, stdin empty, no other fd of this process, the
// signal mask and dispositions at their defaults whatever thread spawns it; in a PID and mount
// namespace of its own when `ownNamespaces`, and in a cgroup when `cgroupProcs` is not -1. Its
// argv names the library's path, for its texts only: it loads the file on fd 5.
Expected<Spawned> spawnHost(const Hosting& hosting, const std::string& libraryPath, const int (&sources)[4],
                            bool ownNamespaces, int cgroupProcs) {
  std::string libraryFlag = "--library";
  std::vector<char*> argv{const_cast<char*>(hosting.program.c_str()), libraryFlag.data(),
                          const_cast<char*>(libraryPath.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& entry : hosting.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  SpawnPlan plan{hosting.program.c_str(), argv.data(), envp.data(), {}, ownNamespaces, cgroupProcs, nullptr, 0};
  std::copy(std::begin(sources), std::end(sources), plan.sources);

  // The child runs on a stack of its own until its exec, while this thread waits (CLONE_VFORK).
  constexpr std::size_t kStackSize = 256 << 10;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return cantStart(hosting.program, systemError("mmap", errno));
  // No handler of this process may run in the child: every signal waits until the clone returns.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  auto listed = LockHostChildren();
  const int flags = kShareMemory | CLONE_VFORK | CLONE_PIDFD | SIGCHLD | (ownNamespaces ? CLONE_NEWPID | CLONE_NEWNS : 0);
  const pid_t pid = ::clone(hostChild, static_cast<char*>(stack) + kStackSize, flags, &plan, &pidfd);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  // Namespaces are root's (and a unit's RestrictNamespaces= may refuse them): without, the host
  // runs in a process group of its own, as README's "A driver that crashes or hangs" tells.
  if (pid < 0 && ownNamespaces && cloneError == EPERM) {
    listed.unlock();
    return spawnHost(hosting, libraryPath, sources, false, cgroupProcs);
  }
  if (pid < 0) return cantStart(hosting.program, systemError("clone", cloneError));
  if (plan.failedStep != nullptr) {
    (void)::waitpid(pid, nullptr, 0);
    ::close(pidfd);
    return cantStart(hosting.program, systemError(plan.failedStep, plan.error));
  }
  AddHostChild(pid, listed);
  return Spawned{pid, pidfd, ownNamespaces};
}

// Why a frame could not be read: the peer broke the protocol (malformed), or the channel ended.
struct ReadFailure {
  bool malformed;
  std::string text;
};

// One receive of at most `size` bytes; a descriptor sent along is closed at once and makes the
// answer malformed: a host has no reason to send one.
std::expected<std::size_t, ReadFailure> receive(int fd, char* into, std::size_t size) {
  for (;;) {
    iovec data{into, size};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(ReadFailure{false, systemError("recvmsg", errno)});  // no control data then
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
      return std::unexpected(ReadFailure{true, "a descriptor came with it"});
    }
    if (got == 0) return std::unexpected(ReadFailure{false, "the peer closed the channel"});
    return static_cast<std::size_t>(got);
  }
}

// Reads one frame of at most `maxLength` bytes (after its length) from a host. A usual answer
// comes whole in one receive into a buffer on the stack; a longer one is read as its bytes
// come, so a length that promises more than follows costs only what did follow, and a length
// over the bound is refused before anything is allocated for it. A wait has no bound here: the
// watcher shuts the channel down at the deadline.
std::expected<std::vector<char>, ReadFailure> readBounded(int fd, std::size_t maxLength) {
  constexpr std::size_t kHead = sizeof(uint32_t);
  constexpr std::size_t kChunk = 64 << 10;
  char first[4096];
  const std::size_t firstSize = std::min(sizeof first, kHead + maxLength);
  std::size_t have = 0;
  while (have < kHead) {
    auto got = receive(fd, first + have, firstSize - have);
    if (!got) return std::unexpected(got.error());
    have += *got;
  }
  uint32_t length = 0;
  std::memcpy(&length, first, sizeof length);
  if (length > maxLength)
    return std::unexpected(ReadFailure{true, fmt::format("{} bytes, where at most {} can come", length, maxLength)});
  // Bytes past the frame are an answer nobody asked for.
  if (have > kHead + length) return std::unexpected(ReadFailure{true, "more bytes than its length says followed it"});
  std::vector<char> bytes(first + kHead, first + have);
  while (bytes.size() < length) {
    const std::size_t at = bytes.size();
    bytes.resize(at + std::min<std::size_t>(length - at, kChunk));
    auto got = receive(fd, bytes.data() + at, bytes.size() - at);
    if (!got) return std::unexpected(got.error());
    bytes.resize(at + *got);
  }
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

void Ending::Within(std::chrono::milliseconds grace) {
  const auto due = (Clock::now() + grace).time_since_epoch().count();
  auto current = due_.load();
  while (due < current && !due_.compare_exchange_weak(current, due)) {
  }
  std::shared_ptr<HostWatcher> watcher;
  {
    std::lock_guard lock(mu_);
    watcher = watcher_.lock();
  }
  if (watcher) watcher->Rescheduled();
}

void Ending::wake(std::shared_ptr<HostWatcher> watcher) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(watcher);
}

Expected<std::unique_ptr<DriverHost>> DriverHost::Start(const Hosting& given, std::string_view libraryPath) {
  // Found and checked here, where the request came in: the host loads the open file it is given
  // and never looks up a path itself. A refusal reads as in this process.
  auto library = OpenLibrary(libraryPath, std::filesystem::path(given.program).parent_path());
  if (!library) return std::unexpected(library.error());
  Hosting hosting = given;
  if (!hosting.watcher) {
    auto watcher = HostWatcher::Start();
    if (!watcher) return cantStart(hosting.program, watcher.error().text());
    hosting.watcher = std::move(*watcher);
  }
  if (!hosting.ending) hosting.ending = std::make_shared<Ending>();

  int first[2], control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) != 0)
    return cantStart(hosting.program, systemError("socketpair", errno));
  UniqueFd ourFirst(first[0]), theirFirst(first[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    return cantStart(hosting.program, systemError("socketpair", errno));
  UniqueFd ourControl(control[0]), theirControl(control[1]);

  // The host's reaper writes the host's wait status here as it ends (see host_reaper.h).
  int status[2];
  if (::pipe2(status, O_CLOEXEC | O_NONBLOCK) != 0) return cantStart(hosting.program, systemError("pipe2", errno));
  UniqueFd ourStatus(status[0]), theirStatus(status[1]);

  // Each above the fds it is dup'ed onto in the child, so no dup of the spawn overwrites another's source.
  std::vector<UniqueFd> moved;
  moved.reserve(4);
  for (int theirs : {theirFirst.get(), theirControl.get(), library->file.get(), theirStatus.get()}) {
    auto above = aboveHostFds(theirs);
    if (!above) return cantStart(hosting.program, above.error().text());
    moved.emplace_back(*above);
  }
  const int sources[4] = {moved[0].get(), moved[1].get(), moved[2].get(), moved[3].get()};
  auto cgroup = HostCgroup::Make();
  if (!cgroup) return cantStart(hosting.program, cgroup.error().text());
  auto spawned = spawnHost(hosting, library->path, sources, true, *cgroup ? (*cgroup)->Procs() : -1);
  // The host's ends are the host's alone: held here too, a host that ends before its greeting
  // would not be seen to.
  for (UniqueFd* held : {&theirFirst, &theirControl, &theirStatus, &moved[0], &moved[1], &moved[3]}) ::close(held->release());
  if (!spawned) return std::unexpected(spawned.error());
  std::unique_ptr<DriverHost> host(new DriverHost(spawned->pid, spawned->pidfd, spawned->ownNamespaces, ourStatus.release(), ourControl.release(), hosting));
  if (*cgroup) host->cgroup_.emplace(std::move(**cgroup));
  const int channel = ourFirst.release();
  {
    std::lock_guard lock(host->mu_);
    host->busy_.push_back(channel);
  }
  // The greeting is a call of its own: bounded by its wait, and by the owner's end.
  host->ownDue_ = (Clock::now() + std::chrono::milliseconds(kGreetingWaitMs)).time_since_epoch().count();
  ++host->callsInside_;
  if (auto added = hosting.watcher->Add(*host); !added) {
    std::lock_guard lock(host->mu_);
    host->killGroup();
    return cantStart(hosting.program, added.error().text());  // the destructor reaps it
  }
  host->watched_ = true;
  hosting.ending->wake(hosting.watcher);

  // The greeting: the protocol it speaks, then the entry points the library has, or why it
  // could not be loaded.
  auto greeting = readBounded(channel, kMaxGreeting);
  --host->callsInside_;
  host->ownDue_ = Clock::time_point::max().time_since_epoch().count();
  // A refused host is killed and reaped before its reason is told, which may name its end.
  auto refuse = [&](const std::function<std::string()>& reason) {
    std::unique_lock lock(host->mu_);
    host->dropChannel(channel);
    host->killGroup();
    host->awaitReaped(lock);
    return cantStart(hosting.program, reason());
  };
  if (!greeting) {
    const bool late = host->killing_;
    return refuse([&] {
      if (!late) return fmt::format("its greeting failed ({}); it ended: {}", greeting.error().text, endOf(host->status_));
      return hosting.ending->Due() <= Clock::now() ? std::string("its owner left before it greeted")
                                                   : fmt::format("no greeting within {} ms", kGreetingWaitMs);
    });
  }
  wire::Reader reader(*greeting);
  const auto digest = reader.get<uint64_t>();
  const auto version = reader.get<uint16_t>();
  if (!reader.ok() || digest != wire::kProtocolDigest || version != wire::kWireVersion)
    return refuse([&] {
      return fmt::format("it speaks another protocol (version {}, digest {:016x}; this service: version {}, "
                         "digest {:016x}): the service and its driver host program are of different builds",
                         version, digest, wire::kWireVersion, wire::kProtocolDigest);
    });
  if (reader.get<uint8_t>() == 0) {
    auto text = reader.getUnits<char>(kMaxGreeting);
    return fail(std::string(text.begin(), text.end()));  // the host exits by itself; Stop reaps it
  }
  for (auto& present : host->present_) present = reader.get<uint8_t>() != 0;
  if (!reader.complete()) return refuse([] { return std::string("its greeting is malformed"); });
  std::lock_guard lock(host->mu_);
  std::erase(host->busy_, channel);
  host->idle_.push_back(channel);
  host->greeted_ = true;
  return host;
}

DriverHost::DriverHost(pid_t pid, int pidfd, bool ownNamespaces, int statusFd, int control, const Hosting& hosting)
    : pid_(pid),
      pidfd_(pidfd),
      ownNamespaces_(ownNamespaces),
      statusFd_(statusFd),
      watcher_(hosting.watcher),
      control_(control),
      place_(hosting.place),
      onEnded_(hosting.onEnded),
      ending_(hosting.ending) {}

DriverHost::~DriverHost() {
  Stop();
  if (watched_) watcher_->Remove(*this);
  std::lock_guard lock(mu_);
  for (int channel : busy_) ::close(channel);
  busy_.clear();
  ::close(statusFd_);
  // Killed but not gone yet (the kernel holds it in an uninterruptible wait): the watcher keeps
  // its place and reaps it once it is.
  if (!reaped_) {
    watcher_->KeepUntilReaped(pid_, pidfd_, std::move(place_));
    return;
  }
  ::close(pidfd_);
}

void DriverHost::killGroup() {
  // Through the pidfd only, which cannot name a process that took over a reaped pid. In its
  // namespace the reaper kills the host on kKillHostSignal and tells how it ended (a crash just before
  // stays a crash), and its exit takes every process of the namespace along. Without one, the
  // host, its cgroup and its group go, before its pid is reaped and its id could be anyone's.
  if (reaped_) return;
  if (ownNamespaces_) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, kKillHostSignal, nullptr, 0);
    return;
  }
  (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  if (cgroup_) cgroup_->Kill();
  ::kill(-pid_, SIGKILL);
}

void DriverHost::shutDownChannels() {
  for (int channel : busy_) ::shutdown(channel, SHUT_RDWR);
  for (int channel : idle_) ::shutdown(channel, SHUT_RDWR);
}

void DriverHost::dropChannel(int channel) {
  std::erase(busy_, channel);
  std::erase(idle_, channel);
  ::close(channel);
  changed_.notify_all();
}

std::optional<Error> DriverHost::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void DriverHost::EndWithin(std::chrono::milliseconds grace) {
  std::shared_ptr<Ending> ending;
  {
    std::lock_guard lock(mu_);
    ending = ending_;
  }
  ending->Within(grace);
}

void DriverHost::Adopt(std::function<void(const HostEnd&)> onEnded, std::shared_ptr<Ending> ending) {
  {
    std::lock_guard lock(mu_);
    onEnded_ = std::move(onEnded);
    ending_ = ending;
  }
  ending->wake(watcher_);
  watcher_->Rescheduled();  // its owner may have left already
}

void DriverHost::DestroyWithin(std::chrono::milliseconds grace) {
  ownDue_ = (Clock::now() + grace).time_since_epoch().count();
  ownDueOnly_ = true;
  watcher_->Rescheduled();
}

DriverHost::Clock::time_point DriverHost::Due() const {
  // Only a call inside is let go: a host with none waits for its destroy, which has its own bound.
  if (killing_ || callsInside_ == 0) return Clock::time_point::max();
  const auto own = Clock::time_point(Clock::duration(ownDue_.load()));
  if (ownDueOnly_) return own;
  std::lock_guard lock(mu_);
  return std::min(own, ending_->Due());
}

void DriverHost::Exited() {
  HostEnd end;
  std::function<void(const HostEnd&)> tell;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    reapLocked();
    shutDownChannels();  // a helper it started may hold their other ends
    // Before its greeting the host's end is its start's failure, which Start reports.
    if (stopped_ || ended_ || !greeted_) return;
    end = endLocked();
    ended_ = end.error;
    telling_ = true;
    tell = onEnded_;
  }
  // Between calls too: logged, counted, the register's health. A call that fails with this end
  // returns once it has been told.
  if (tell) tell(end);
  std::lock_guard lock(mu_);
  telling_ = false;
  changed_.notify_all();
}

void DriverHost::Overdue() {
  std::lock_guard lock(mu_);
  if (reaped_ || killing_ || callsInside_ == 0) return;
  killing_ = true;
  killGroup();
  shutDownChannels();  // so no send or receive waits on a helper that kept the host's sockets
}

HostEnd DriverHost::endLocked() const {
  HostEnd end;
  end.error = Error{kHostEndedCode, fmt::format("driver process ended: {} in {}", endOf(status_),
                                                kEntryPointNames[lastEntry_.load()])};
  end.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  end.killed = killing_;
  return end;
}

namespace {
// The innermost AnswerBound of this thread, if any.
thread_local AnswerBound* answerBound = nullptr;
}  // namespace

AnswerBound::AnswerBound(std::chrono::milliseconds bound)
    : due_(std::chrono::steady_clock::now() + bound), outer_(std::exchange(answerBound, this)) {}

AnswerBound::~AnswerBound() { answerBound = outer_; }

const AnswerBound* AnswerBound::Current() { return answerBound; }

bool DriverHost::AnswerLate() {
  std::lock_guard lock(mu_);
  reclaimLate();
  return !late_.empty();
}

void DriverHost::reclaimLate() {
  std::erase_if(late_, [this](int channel) {
    pollfd ready{channel, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) return false;
    std::erase(busy_, channel);
    ::close(channel);
    changed_.notify_all();
    return true;
  });
}

bool DriverHost::answerInTime(int channel, const AnswerBound& bound) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound.due_ - Clock::now()).count();
    pollfd ready{channel, POLLIN, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (got != 0) return true;  // an answer, a close or an error: the read tells which
    if (left <= 0) return false;
  }
}

Expected<std::vector<char>> DriverHost::exchange(SlotIndex slot, const std::vector<char>& request,
                                                 std::size_t maxAnswer) {
  lastEntry_ = static_cast<uint16_t>(slot);
  // Inside from now until the answer, waiting for a channel too: the deadline bounds all of it.
  ++callsInside_;
  struct Leave {
    std::atomic<int>& inside;
    ~Leave() { --inside; }
  } leave{callsInside_};
  if (Due() != Clock::time_point::max()) watcher_->Rescheduled();
  AnswerBound* const bound = answerBound;
  if (bound != nullptr && Clock::now() >= bound->due_) {
    bound->expired_ = true;  // nothing is sent that nobody will wait for
    return fail(Error{kHostEndedCode, fmt::format("driver did not answer {} in time", kEntryPointNames[static_cast<std::size_t>(slot)])});
  }
  auto channel = takeChannel(bound);
  if (!channel) return std::unexpected(channel.error());
  std::optional<ReadFailure> failed;
  std::vector<char> answer;
  if (auto sent = WriteAll(*channel, request); !sent) {
    failed = ReadFailure{false, sent.error().text()};
  } else if (bound != nullptr && !answerInTime(*channel, *bound)) {
    // The call goes on inside the host; its channel stays counted until the answer comes.
    bound->expired_ = true;
    std::lock_guard lock(mu_);
    late_.push_back(*channel);
    return fail(Error{kHostEndedCode, fmt::format("driver did not answer {} in time", kEntryPointNames[static_cast<std::size_t>(slot)])});
  } else if (auto read = readBounded(*channel, maxAnswer)) {
    answer = std::move(*read);
  } else {
    failed = read.error();
  }
  if (failed) {
    // A malformed answer is recorded before the channel closes: the host would exit on its
    // close, and that end would be recorded instead.
    auto end = failed->malformed ? malformedAnswer(slot, failed->text) : Err("");
    {
      std::lock_guard lock(mu_);
      dropChannel(*channel);
    }
    return std::unexpected(failed->malformed ? end : noteEnd());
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

Expected<int> DriverHost::takeChannel(const AnswerBound* bound) {
  std::unique_lock lock(mu_);
  for (;;) {
    reclaimLate();
    if (ended_) return std::unexpected(toldEnd(lock));
    if (stopped_) return fail(Error{kHostEndedCode, "driver process stopped"});
    if (!idle_.empty()) {
      const int channel = idle_.back();
      idle_.pop_back();
      busy_.push_back(channel);
      return channel;
    }
    if (busy_.size() < kMaxChannels) break;
    // As a call in this process would wait for the library: until a channel comes free, or
    // the host ends, which the deadline brings about. A late channel frees itself unseen, so a
    // wait beside one looks again now and then.
    if (bound != nullptr) {
      if (changed_.wait_until(lock, bound->due_) == std::cv_status::timeout)
        return fail(Error{kHostEndedCode, "driver did not take the call in time: every channel is busy"});
    } else if (late_.empty()) {
      changed_.wait(lock);
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(Error{kHostEndedCode, systemError("can't open a channel to the driver process: socketpair", errno)});
  UniqueFd theirs(pair[1]);
  const int error = SendFd(control_, theirs.get());
  if (error == 0) {
    busy_.push_back(pair[0]);
    return pair[0];
  }
  ::close(pair[0]);
  // Short of buffers or memory here is this side's trouble, not a sign of the host's end.
  if (error == ENOBUFS || error == ENOMEM)
    return fail(Error{kHostEndedCode, systemError("can't open a channel to the driver process: sendmsg", error)});
  lock.unlock();
  return std::unexpected(noteEnd());
}

void DriverHost::giveBack(int channel) {
  std::lock_guard lock(mu_);
  std::erase(busy_, channel);
  // Two idle channels serve a call beside a running one without opening a third; the host's
  // thread of a closed one ends with it.
  if (stopped_ || idle_.size() >= kIdleChannels) {
    ::close(channel);
  } else {
    idle_.push_back(channel);
  }
  changed_.notify_one();
}

Err DriverHost::noteEnd() {
  HostEnd end;
  std::function<void(const HostEnd&)> tell;
  {
    std::unique_lock lock(mu_);
    if (ended_) return toldEnd(lock);
    if (stopped_) return Err(Error{kHostEndedCode, "driver process stopped"});
    killGroup();  // its channel broke: whatever is left of it goes
    awaitReaped(lock);
    if (ended_) return Err(*ended_);  // the watcher has recorded and told it
    end = endLocked();
    if (!reaped_) end.error = Error{kHostEndedCode, fmt::format("driver process killed in {}: it has not ended yet",
                                                                kEntryPointNames[lastEntry_.load()])};
    ended_ = end.error;
    tell = onEnded_;
  }
  if (tell) tell(end);
  return Err(end.error);
}

Err DriverHost::malformedAnswer(SlotIndex slot, std::string_view why) {
  HostEnd end;
  std::function<void(const HostEnd&)> tell;
  {
    std::unique_lock lock(mu_);
    if (ended_) return toldEnd(lock);
    killing_ = true;
    end.error = Error{kHostEndedCode, fmt::format("driver process sent a malformed answer to {}: {}",
                                                  kEntryPointNames[static_cast<int>(slot)], why)};
    end.signal = SIGKILL;
    end.killed = true;
    ended_ = end.error;
    killGroup();
    shutDownChannels();
    awaitReaped(lock);
    tell = onEnded_;
  }
  // Told like any other end: logged, counted, the register's health.
  if (tell) tell(end);
  return Err(end.error);
}

Err DriverHost::toldEnd(std::unique_lock<std::mutex>& lock) {
  // The watcher records the end before it tells the owner; a call fails with it only once the
  // owner knows, so what the caller sees next (logs, counts, health) already has it.
  changed_.wait_for(lock, std::chrono::milliseconds(kReapWaitMs), [this] { return !telling_; });
  return Err(*ended_);
}

void DriverHost::awaitReaped(std::unique_lock<std::mutex>& lock) {
  if (reaped_) return;
  if (watched_) {
    // A killed process ends at once, unless the kernel holds it in an uninterruptible wait.
    changed_.wait_for(lock, std::chrono::milliseconds(kReapWaitMs), [this] { return reaped_ && !telling_; });
    return;
  }
  reapLocked();
}

void DriverHost::reapLocked() {
  if (reaped_) return;
  // The group goes with its leader whatever ended it, before the leader's pid is given back.
  if (!ownNamespaces_) ::kill(-pid_, SIGKILL);
  if (cgroup_) cgroup_->Kill();  // helpers that left the group, should any be left
  status_ = ReapHostChild(pid_);
  // In a namespace, the process reaped is the host's reaper: the host's own end is what it wrote.
  int hostStatus = 0;
  if (ownNamespaces_ && ::read(statusFd_, &hostStatus, sizeof hostStatus) == sizeof hostStatus) status_ = hostStatus;
  reaped_ = true;
  place_.reset();
  changed_.notify_all();
}

void DriverHost::Stop() {
  std::function<void(const HostEnd&)> tell;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (int channel : std::exchange(idle_, {})) ::close(channel);
    ::close(std::exchange(control_, -1));
    changed_.notify_all();
    // The host exits once its control socket closes; one that does not within the wait is killed.
    changed_.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), [this] { return reaped_; });
    if (reaped_) return;
    killGroup();
    awaitReaped(lock);
    tell = onEnded_;
  }
  if (tell)
    tell(HostEnd{.error = Error{kHostEndedCode, fmt::format("driver process did not exit within {} ms of its stop: killed",
                                                                kExitWaitMs)},
                     .signal = SIGKILL,
                     .killed = true});
}

}  // namespace vexo10
