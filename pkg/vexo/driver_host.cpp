#include "pkg/vexo/driver_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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

// Runs the program with fd 3, 4 and 5 as given, stdin empty, no other fd of this process, the
// signal mask and dispositions at their defaults whatever thread spawns it. Its argv names the
// library's path, for its texts only: it loads the file on fd 5.
Expected<pid_t> spawnHost(const Hosting& hosting, const std::string& libraryPath, int first, int control, int library) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, first, kHostFirstFd);
  ::posix_spawn_file_actions_adddup2(&actions, control, kHostControlFd);
  ::posix_spawn_file_actions_adddup2(&actions, library, kHostLibraryFd);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kHostLibraryFd + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own: whatever the driver starts (a helper, a forked watchdog) is killed with it.
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string libraryFlag = "--library";
  std::vector<char*> argv{const_cast<char*>(hosting.program.c_str()), libraryFlag.data(),
                          const_cast<char*>(libraryPath.c_str()), nullptr};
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

  auto childFirst = aboveHostFds(theirFirst.get());
  if (!childFirst) return cantStart(hosting.program, childFirst.error().text());
  UniqueFd movedFirst(*childFirst);
  auto childControl = aboveHostFds(theirControl.get());
  if (!childControl) return cantStart(hosting.program, childControl.error().text());
  UniqueFd movedControl(*childControl);
  auto childLibrary = aboveHostFds(library->file.get());
  if (!childLibrary) return cantStart(hosting.program, childLibrary.error().text());
  UniqueFd movedLibrary(*childLibrary);

  auto pid = spawnHost(hosting, library->path, movedFirst.get(), movedControl.get(), movedLibrary.get());
  // The host's ends are the host's alone: held here too, a host that ends before its greeting
  // would not be seen to.
  for (UniqueFd* theirs : {&theirFirst, &theirControl, &movedFirst, &movedControl}) ::close(theirs->release());
  if (!pid) return std::unexpected(pid.error());
  // Not reaped yet, so the pid is still this host's: the pidfd names it for good.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  std::unique_ptr<DriverHost> host(new DriverHost(*pid, pidfd, ourControl.release(), hosting));
  const int channel = ourFirst.release();
  {
    std::lock_guard lock(host->mu_);
    host->busy_.push_back(channel);
  }
  // The greeting is a call of its own: bounded by its wait, and by the owner's end.
  host->ownDue_ = (Clock::now() + std::chrono::milliseconds(kGreetingWaitMs)).time_since_epoch().count();
  ++host->callsInside_;
  if (auto added = hosting.watcher->Add(*host); !added) {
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

DriverHost::DriverHost(pid_t pid, int pidfd, int control, const Hosting& hosting)
    : pid_(pid),
      pidfd_(pidfd),
      watcher_(hosting.watcher),
      control_(control),
      place_(hosting.place),
      onEnded_(hosting.onEnded),
      ending_(hosting.ending) {}

DriverHost::~DriverHost() {
  Stop();
  if (watched_) watcher_->Remove(*this);
  {
    std::lock_guard lock(mu_);
    for (int channel : busy_) ::close(channel);
    busy_.clear();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void DriverHost::killGroup() {
  // Through the pidfd, which cannot name a process that took over a reaped pid; then the rest of
  // the group, which the host leads until it is reaped.
  if (pidfd_ < 0 || ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) ::kill(pid_, SIGKILL);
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
  auto channel = takeChannel();
  if (!channel) return std::unexpected(channel.error());
  std::optional<ReadFailure> failed;
  std::vector<char> answer;
  if (auto sent = WriteAll(*channel, request); !sent) {
    failed = ReadFailure{false, sent.error().text()};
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

Expected<int> DriverHost::takeChannel() {
  std::unique_lock lock(mu_);
  for (;;) {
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
    // the host ends, which the deadline brings about.
    changed_.wait(lock);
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
  if (watched_ && pidfd_ >= 0) {
    // A killed process ends at once, unless the kernel holds it in an uninterruptible wait.
    changed_.wait_for(lock, std::chrono::milliseconds(kReapWaitMs), [this] { return reaped_ && !telling_; });
    return;
  }
  reapLocked();
}

void DriverHost::reapLocked() {
  if (reaped_) return;
  // The group goes with its leader whatever ended it, before the leader's pid is given back.
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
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
    if (watched_ && pidfd_ >= 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), [this] { return reaped_; });
    } else if (!reaped_) {
      // No pidfd: look in short steps, without reaping, so its group id stays its own until
      // the group is killed.
      siginfo_t info{};
      auto exited = [&] {
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
      };
      for (int waited = 0; waited < kExitWaitMs && !exited(); waited += 10) ::usleep(10'000);
      if (exited()) reapLocked();
    }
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
