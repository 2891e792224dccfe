#pragma once
// The object the service manager starts and stops. Running, it performs the start-up sequence,
// starts the front ends, each on a thread of its own, and waits for the first one to end.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/vexo/error.h"

// How the front ends ended, in order: the runner waits for the first, and a failure ends the
// process. A fixed room; putting never blocks, since a front end ends on its own thread with no
// one to wait for: a value that finds the queue full or closed is dropped (only the first value
// is ever read). Thread-safe.
class FrontEndOutcomes {
 public:
  explicit FrontEndOutcomes(size_t room) : room_(room) {}

  void put(vexo10::Status outcome);
  void close();
  // The first value, or nothing once the queue is closed and empty.
  std::optional<vexo10::Status> take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<vexo10::Status> values_;
  size_t room_;
  bool closed_ = false;
};

class Program {
 public:
  // The start-up sequence: builds everything and starts the front ends with StartFrontEnd.
  // It may end the process itself on a fatal error.
  using Startup = std::function<void(Program&)>;

  explicit Program(Startup startup) : startup_(std::move(startup)) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Creates the outcomes queue and starts run on a thread of its own; returns at once.
  vexo10::Status Start();
  // Runs the stop hooks, closes the outcomes queue and prints the stop line on the console log.
  vexo10::Status Stop();
  // Work to do at the start of a stop, in the order given (telling systemd and the health
  // watchers). Thread-safe; the start-up sequence adds them while a stop may already run.
  void OnStop(std::function<void()> hook);

  // A stop signal that is not obeyed, its sender being one of the service's own processes (a
  // driver host or what a driver started): text says so, with the sender. It goes to the report
  // set with OnRefusedStop, else (early in the start) to the console log. Thread-safe.
  void RefusedStop(const std::string& text);
  void OnRefusedStop(std::function<void(const std::string&)> report);

  // Front-end task: prints startLine on standard output, serves until the server returns and
  // puts the outcome into the outcomes queue.
  void StartFrontEnd(std::string startLine, std::function<vexo10::Status()> serve);

  // Blocks until run has returned (for tests and an orderly end).
  void Join();

 private:
  void run();

  Startup startup_;
  std::mutex stopMu_;
  std::vector<std::function<void()>> stopHooks_;  // under stopMu_
  bool stopping_ = false;                         // under stopMu_
  std::function<void(const std::string&)> refusedStopReport_;  // under stopMu_
  std::shared_ptr<FrontEndOutcomes> outcomes_;
  std::thread runner_;
};
