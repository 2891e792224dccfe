/*
 * Runs a program as a child process for tests, collects what it prints, and offers socket, port,
 * environment and log helpers around it. The constructor spawns the child with both output streams
 * on pipes, and a reader thread appends what arrives to two strings guarded by a mutex. Callers
 * poll those strings or the exit status until a deadline. Once the child is reaped, the reader
 * gets a bounded time to drain the pipes before it is joined.
 */
#include "tests/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies dup2 makes on stdout
  // and stderr don't inherit the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  // The pointer arrays below borrow their text from envStrings and argv, so neither may change
  // before the spawn.
  std::vector<std::string> envStrings = EnvironmentWith(env);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  reader_ = std::thread([this] { readOutput(); });
}

ChildProcess::~ChildProcess() {
  // A set status_ means wait() has already reaped the child, and its pid may by now belong to
  // another process.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The reader still polls both descriptors, so it has to finish before they are closed.
  joinReader();
  close(outFd_);
  close(errFd_);
}

void ChildProcess::signal(int sig) const { kill(pid_, sig); }

// Sets the time limit that readOutput checks on each round, then waits for it. Call it only once
// the child has ended, or output still to come may be cut off.
void ChildProcess::joinReader() {
  if (!reader_.joinable()) return;
  const auto limit = std::chrono::steady_clock::now() + kDrainAfterEnd;
  drainUntil_ = limit.time_since_epoch().count();
  reader_.join();
}

void ChildProcess::readOutput() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (std::chrono::steady_clock::now().time_since_epoch().count() > drainUntil_) {
      // A process the child started still holds its pipes: say so, rather than wait for good.
      std::lock_guard lock(mu_);
      err_ += "\n[the child has ended, but a process it started still holds its output]\n";
      return;
    }
    // The 100 ms timeout lets the loop notice a newly set drainUntil_ even when both pipes are
    // silent.
    if (poll(fds, 2, 100) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other stream is read on alone; the destructor
        // closes the real one.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Checks the child at least once, so a zero deadline asks whether it has ended without blocking.
// The status is kept, and later calls return it at once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!status_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is told as shells do: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      joinReader();  // all the child wrote is read
      break;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Searches all output since the start, so text printed before the call counts too. A child that
// ends early doesn't cut the wait short.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() {
  std::lock_guard lock(mu_);
  return err_;
}

int ConnectFrom(const char* source, int port, const char* target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  inet_pton(AF_INET, target, &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 makes the system choose. The port is released before returning, so another
// process can take it first; StartOnFreePorts retries for that case.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Accepts(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool ServesOn(ChildProcess& service, std::initializer_list<int> ports, std::chrono::milliseconds deadline) {
  bool serving = false;
  (void)eventually([&] {
    // An ended child stops the wait with serving still false, whatever its exit code, since only
    // the presence of a status is tested.
    return service.wait(std::chrono::milliseconds(0)) || (serving = std::all_of(ports.begin(), ports.end(), Accepts));
  }, deadline);
  return serving;
}

// The ports are written before start runs, so it must read them through the same variables. The
// service returned after a failed start isn't ready, and the caller has to check.
std::unique_ptr<ChildProcess> StartOnFreePorts(std::initializer_list<int*> ports,
                                               const std::function<std::unique_ptr<ChildProcess>()>& start,
                                               const std::function<bool(ChildProcess&)>& ready) {
  for (int attempt = 1;; ++attempt) {
    for (int* port : ports) *port = FreePort();
    auto service = start();
    if (ready(*service)) return service;
    (void)service->wait(std::chrono::seconds(30));
    // Only a bind failure on stderr earns another try, three in all; the wait above lets that
    // message arrive.
    if (attempt == 3 || service->err().find(": bind: ") == std::string::npos) return service;
  }
}

void RaiseFileLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

std::string BuildDir() {
  if (const char* dir = std::getenv("OVRA_BUILD_DIR")) return dir;
  // Run by hand: every test and benchmark binary sits in the build folder itself.
  const std::string path = SelfPath();
  if (path.empty()) return ".";
  return path.substr(0, path.rfind('/'));
}

std::string LoggedProblems(const std::string& dir, size_t max) {
  std::deque<std::string> last;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The first pattern has no closing quote, so it matches both "warn" and "warning".
      if (line.find(R"("level":"warn)") == std::string::npos && line.find(R"("level":"error")") == std::string::npos &&
          line.find(R"("level":"fatal")") == std::string::npos)
        continue;
      last.push_back(entry.path().filename().string() + ": " + line);
      if (last.size() > max) last.pop_front();
    }
  }
  std::string text;
  for (const auto& line : last) text += line + "\n";
  return text;
}

std::string SelfPath() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Merging through a map leaves one entry per name, with extra winning over the inherited value.
// The split is at the first '=', so A=b=c gives A the value b=c.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (const auto eq = kv.find('='); eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> texts;
  for (const auto& [k, v] : merged) texts.push_back(k + "=" + v);
  return texts;
}

// Empty means drivers run inside the service; an unset or different mode gives the host's path,
// without checking that it exists.
std::string DriverHostProgram() {
  const char* mode = std::getenv("OVRA_DRIVER_MODE");
  if (mode != nullptr && std::string_view(mode) == "inline") return "";
  return BuildDir() + "/ovra-driver-host";
}

}  // namespace testing_support
