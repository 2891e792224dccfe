#pragma once
// Starts a program as a child process with extra environment variables, collects its standard
// output and error (on a reader thread, so a chatty child never blocks on a full pipe), and
// waits for it with a deadline. For end-to-end tests and benchmarks of the real binary.

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig) const;
  int pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nothing if the deadline passed first.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  // Polls the child's output until `text` appears in it or the deadline passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline);

  std::string out();  // standard output so far
  std::string err();  // standard error so far

 private:
  void readOutput();
  // Waits for the reader, which ends once the child's pipes close, or kDrainAfterEnd from now
  // when a process the child started outlives it and keeps them open.
  void joinReader();
  static constexpr std::chrono::seconds kDrainAfterEnd{10};

  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::mutex mu_;
  std::string out_, err_;
  std::atomic<std::chrono::steady_clock::rep> drainUntil_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::thread reader_;
  std::optional<int> status_;
};

// A TCP port that is free right now (the system picks it).
int FreePort();
// A TCP connection from `source` (a loopback address such as 127.0.0.2, to play a peer from
// another network) to target:port; -1 when it cannot be made.
int ConnectFrom(const char* source, int port, const char* target = "127.0.0.1");

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when none could be made.
int ConnectLoopback(int port);

// Whether 127.0.0.1:port takes a connection now.
bool Accepts(int port);

// Whether every one of `ports` takes connections before `service` ends or the deadline passes.
bool ServesOn(ChildProcess& service, std::initializer_list<int> ports,
              std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Starts a service on ports from the kernel's free list. A test running beside can take one of
// them before the service binds it, so a start that fails to bind is tried again on fresh ports,
// three times at most. `start` starts it on the ports now in `ports`; `ready` tells whether a
// started one serves. The last one started is returned, ready or not.
std::unique_ptr<ChildProcess> StartOnFreePorts(std::initializer_list<int*> ports,
                                               const std::function<std::unique_ptr<ChildProcess>()>& start,
                                               const std::function<bool(ChildProcess&)>& ready);

// Raises the soft limit of open files to the hard one: many connections and driver logs need
// more than the usual 1024.
void RaiseFileLimit();

// Polls `condition` every 10 ms until it holds or the deadline passes; whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The build folder, where the service and the emulator are: set for every test by the build,
// else the folder of the running executable.
std::string BuildDir();

// The last `max` warning, error and fatal records of the service logs (JSON lines) directly in
// `dir`: what a failed end-to-end test prints, since its service writes to files, not stderr.
std::string LoggedProblems(const std::string& dir, size_t max = 40);

// The running executable's path ("" when it cannot be read).
std::string SelfPath();

// This process's environment with `extra` set over it, as "NAME=value" texts for a child.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra);

// Where the driver instances of an in-process server go, by OVRA_DRIVER_MODE as the service
// reads it: the driver host beside the tests ("hosted", the default), or "" ("inline").
std::string DriverHostProgram();

}  // namespace testing_support
