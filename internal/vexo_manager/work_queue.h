#pragma once
// A fixed set of worker threads taking jobs from one queue in order of arrival. For work that
// outlives the call that starts it and may block (ending a session waits for its driver), so
// that it neither holds up the thread that waits on gRPC nor needs a thread of its own per job.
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

namespace vexo_manager {

class WorkQueue {
 public:
  explicit WorkQueue(std::size_t workers);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False, and the job is not run, once Close has begun.
  bool Post(std::function<void()> job);
  // Waits until every job posted so far has finished.
  void Drain();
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
  std::size_t running_ = 0;
  bool closing_ = false;
  std::function<void()> drained_;
  std::vector<std::thread> workers_;
};

}  // namespace vexo_manager
