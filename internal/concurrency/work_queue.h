#pragma once
// At most a fixed number of worker threads taking jobs from one queue in order of arrival. For
// work that outlives the call that starts it and may block (ending a session destroys its
// driver), so that it neither holds up the thread that waits on gRPC nor needs a thread of its
// own per job. The workers start with the queue; one the system refused then is started when a
// job finds every worker busy.
//
// Thread-safe. Close (and the destructor) runs every job already posted, then joins the workers;
// a Post after that is refused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/concurrency/thread_start.h"

namespace concurrency {

class WorkQueue {
 public:
  explicit WorkQueue(std::size_t workers, ThreadStart start = SystemThreads());
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The error, and the job not run, once Close has begun, or when the queue has no worker and
  // the system refuses to start one.
  vexo10::Status Post(std::function<void()> job);
  // Waits until every job posted so far has finished.
  void Drain();
  // Jobs posted and not yet finished: those waiting and those running.
  std::size_t Backlog();
  // `drained` runs on a worker each time the last running job finishes with none queued.
  void OnDrained(std::function<void()> drained);
  // Runs what is queued to the end and joins the workers; later Posts are refused.
  void Close();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;  // a job arrived, or the queue is closing
  std::condition_variable idle_;  // a job finished
  std::deque<std::function<void()>> jobs_;
  const std::size_t maxWorkers_;
  const ThreadStart start_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::function<void()> drained_;
  std::vector<std::thread> workers_;
};

}  // namespace concurrency
