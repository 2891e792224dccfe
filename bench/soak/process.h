#pragma once
// A process the soak starts: commands go to its standard input, its standard output is read
// line by line on a thread of its own (or goes to a file), its standard error goes to a file.
// Unlike the tests' ChildProcess it keeps nothing of the output in memory: an hour of a chatty
// service would not fit.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace soak {

class Process {
 public:
  using OnLine = std::function<void(const std::string& line)>;

  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to the parent's environment
    std::string errPath;                     // standard error's file
    std::string outPath;                     // standard output's file; empty: lines to onLine
    OnLine onLine;
  };

  // The process started, or why it could not be.
  static std::expected<std::unique_ptr<Process>, std::string> Start(Options options);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Writes one command line; false once the process no longer reads.
  bool send(const std::string& command);
  void signal(int sig);
  // The exit status (128 + the signal when killed), or nothing when the deadline passed first.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  bool running();

 private:
  Process() = default;
  void readLines(int fd, OnLine onLine);

  int pid_ = -1;
  int stdinFd_ = -1;
  std::thread reader_;
  std::mutex waitMu_;  // the soak's threads may ask after the same process at once
  std::optional<int> status_;
};

}  // namespace soak
