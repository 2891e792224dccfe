/*
 * Starts a child process with its input on a pipe and its output going either to a file or, line
 * by line, to a callback, then signals it and collects its exit status. The callback runs on a
 * reader thread that the destructor joins. wait() is the one place that reaps the child, and
 * signal() takes the same mutex so that it cannot hit a reused pid.
 */
#include "bench/soak/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "tests/child_process.h"

namespace soak {

std::expected<std::unique_ptr<Process>, std::string> Process::Start(Options options) {
  const std::string program = options.argv.front();
  auto failed = [&](const std::string& what) {
    return std::unexpected(fmt::format("cannot start {}: {}: {}", program, what, std::strerror(errno)));
  };
  int in[2], out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return failed("pipe");
  const bool toFile = !options.outPath.empty();
  if (!toFile && ::pipe2(out, O_CLOEXEC) != 0) return failed("pipe");
  const int outFd = toFile ? ::open(options.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : out[1];
  const int errFd = ::open(options.errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (outFd < 0 || errFd < 0) return failed("its output files");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so of the descriptors opened here the child keeps
  // just these three.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  // The soak ignores SIGPIPE (a command to a process that has gone must not end it); the
  // processes it starts get the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envStrings = testing_support::EnvironmentWith(options.env);
  std::vector<char*> envp, args;
  // The pointers refer into envStrings and options.argv, which must stay unchanged until
  // posix_spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : options.argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::unique_ptr<Process> process(new Process());
  const int rc = posix_spawn(&process->pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(outFd);
  ::close(errFd);
  if (rc != 0) {
    ::close(in[1]);
    if (!toFile) ::close(out[0]);
    // posix_spawn returns its error instead of setting errno, which is where failed() looks.
    errno = rc;
    return failed("posix_spawn");
  }
  process->stdinFd_ = in[1];
  if (!toFile)
    process->reader_ = std::thread([p = process.get(), fd = out[0], onLine = std::move(options.onLine)] { p->readLines(fd, onLine); });
  return process;
}

Process::~Process() {
  // A child that still runs is killed first, or the join below could last as long as the child
  // keeps its output open.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::minutes(1));
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (reader_.joinable()) reader_.join();  // ends with the process's output
}

// A read may end in the middle of a line, so the tail waits in pending: ab\ncd followed by e\n
// gives ab and then cde. A last line without a newline is passed on at the end.
void Process::readLines(int fd, OnLine onLine) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      onLine(pending.substr(start, end - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) onLine(pending);
  ::close(fd);
}

// False on a failed or partial write; with SIGPIPE ignored, a pipe whose reader has gone gives -1
// here.
bool Process::send(const std::string& command) {
  const std::string line = command + "\n";
  return ::write(stdinFd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void Process::signal(int sig) {
  std::lock_guard lock(waitMu_);
  if (!status_) ::kill(pid_, sig);  // not yet reaped: the pid is still this process's
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    {
      std::lock_guard lock(waitMu_);
      int status = 0;
      // An exit gives its own code and a signal gives 128 plus its number, so SIGKILL, which is 9,
      // gives 137. The result is kept because a reaped child cannot be waited for again.
      if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (status_) return status_;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

}  // namespace soak
