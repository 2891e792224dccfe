#pragma once
// Threads for work that may block for seconds (a driver call), kept for reuse: starting a
// thread per task costs more than the gRPC call it serves (gRPC sets up per-thread state on
// first use). A task takes an idle thread, or a new one when all are busy, so a slow driver
// call never holds up another register's request. A thread idle for `idleLimit` ends, so the
// pool shrinks back after a burst. Threads end on their own (detached): nobody joins them on
// the way of a call, and the destructor waits until the last one is gone.
//
// The pool does not bound itself: its users admit work before they hand it over (see the
// service's call limits). A thread the system refuses is an error value of Run.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/concurrency/thread_start.h"

namespace concurrency {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{10000};

  explicit WorkerPool(std::chrono::milliseconds idleLimit = kDefaultIdleLimit, ThreadStart start = SystemThreads());
  // Runs the tasks handed over so far, then waits until every thread has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a thread of the pool, at once. The error, and `task` not run, when no thread
  // was idle and none could be started. Thread-safe.
  vexo10::Status Run(std::function<void()> task);
  // Makes sure one thread stands idle, starting it now when none does, so that the next Run
  // needs no start. Thread-safe.
  vexo10::Status KeepOneIdle();
  // Threads alive, busy or idle.
  size_t Threads();

 private:
  // A thread's life: `task` first (none for a thread started to stand idle), then what comes.
  // Returns once the thread is done with the pool.
  void loop(std::function<void()> task);
  vexo10::Status start(std::function<void()> task);

  // The count of live threads, which each thread holds a share of: a thread tells of its end
  // through it, under its lock, after its last use of the pool, and the destructor waits on it.
  // Shared, so that it is still there while the last thread lets go of its lock.
  struct Lives {
    std::mutex mu;
    std::condition_variable ended;
    size_t count = 0;
    void Add() {
      std::lock_guard lock(mu);
      ++count;
    }
    void Leave() {
      std::lock_guard lock(mu);
      --count;
      ended.notify_all();
    }
  };

  const std::chrono::milliseconds idleLimit_;
  const ThreadStart start_;
  const std::shared_ptr<Lives> lives_ = std::make_shared<Lives>();
  std::mutex mu_;
  std::condition_variable wake_;  // a task came, or the pool is stopping
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;      // threads waiting for a task: Run hands its task to one of them
  size_t starting_ = 0;  // threads started by KeepOneIdle that do not wait yet
  bool stopping_ = false;
};

}  // namespace concurrency
