#pragma once
// How the process waits for gRPC. gRPC (epoll1) lets whichever thread waits on any completion
// queue poll every socket of the process, and passes that role among the waiting threads at a
// thread switch each time one of them leaves to run an event. So the process keeps exactly one
// waiting thread, and that thread runs what it takes right where it took it: a call costs no
// hand-over between threads on its way. Synchronous services in the same server get queues that
// do not poll, so they cost the waiting thread nothing.
//
// An event's work may block (a driver call can take seconds). When one has run longer than
// kTakeOver, a thread of a pool takes over the waiting, and the blocked thread leaves once its
// work is done; a call of another register never waits behind a slow one for longer than that.
// Work that may block first calls ReadyToBlock, which has a pool thread stand ready: when the
// system refuses that thread, the work refuses its one call instead of blocking with nobody
// left to wait on the queue.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/concurrency/thread_start.h"
#include "internal/concurrency/worker_pool.h"

namespace concurrency {

// What a tag handed to gRPC with a completion-queue operation stands for.
class QueueEvent {
 public:
  virtual ~QueueEvent() = default;
  // The operation is over; `ok` as gRPC reports it. Runs on the waiting thread: may block, may
  // delete the object that owns this event.
  virtual void Proceed(bool ok) = 0;
};

#if defined(__SANITIZE_THREAD__)
#define OVRA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OVRA_TSAN 1
#endif
#endif
#ifdef OVRA_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// An event comes back on whichever thread waits, through gRPC's libraries, which
// ThreadSanitizer does not see into. So every event goes to gRPC through Handed, and the loop
// takes it back through Taken: what was done before the hand-over is known to come before
// what is done with the event. Nothing in other builds.
inline QueueEvent* Handed(QueueEvent* event) {
#ifdef OVRA_TSAN
  __tsan_release(event);
#endif
  return event;
}
inline QueueEvent* Taken(void* tag) {
#ifdef OVRA_TSAN
  __tsan_acquire(tag);
#endif
  return static_cast<QueueEvent*>(tag);
}

// Who waits on the process's queues. A server's completion-queue loop counts itself in while it
// runs. A server with synchronous services only has a queue that no call of ours uses; it is
// waited on (and so polls the network) only while no loop runs: alone in a test, or once the
// loop's server has stopped. Otherwise it is only looked at every kGlance, for the rare call of
// a method no service knows, which gRPC answers through that queue. Thread-safe.
class Polling {
 public:
  static constexpr std::chrono::milliseconds kGlance{100};

  void LoopBegins();
  void LoopEnds();
  // Serves `queue` as above until it is shut down (call Release after its Shutdown).
  void Cover(grpc::ServerCompletionQueue& queue);
  // Has every Cover look at its queue at once.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int loops_ = 0;
  uint64_t releases_ = 0;
};

class CompletionLoop {
 public:
  static constexpr std::chrono::milliseconds kTakeOver{2};
  // How soon a take-over that the system refused a thread for is tried again.
  static constexpr std::chrono::milliseconds kRetryTakeOver{100};

  // `refusals` logs a thread the system refused (may be null); a take-over thread idle for
  // `idleLimit` ends.
  explicit CompletionLoop(grpc::ServerCompletionQueue& queue,
                          concurrency::ThreadStart start = concurrency::SystemThreads(),
                          std::shared_ptr<concurrency::BurstLog> refusals = nullptr,
                          std::chrono::milliseconds idleLimit = concurrency::WorkerPool::kDefaultIdleLimit)
      : queue_(queue), takeOvers_(idleLimit, std::move(start)),
        refusals_(std::move(refusals)) {}
  // Runs the queue's events until the queue is shut down and drained, and every event's work
  // has returned.
  void Run();

  // For work run by a loop that may block: makes sure a thread stands ready to take over the
  // waiting. The error when the system refuses one; nothing to do off a loop's threads.
  static vexo10::Status ReadyToBlock();

 private:
  // One thread's turn at waiting: ends when the queue is drained or another took over. The
  // thread is counted in running_ before it is started, so the count never drops to 0 between
  // a waiter that leaves and the one that takes over from it.
  void wait(uint64_t turn);
  void beginWork(uint64_t turn);
  // False when another thread has taken over the waiting meanwhile.
  bool endWork(uint64_t turn);
  void watch();
  // The watcher's part, under mu_: hands the waiting to a pool thread.
  void takeOver(std::chrono::steady_clock::time_point now);
  void refused(const vexo10::Err& error);

  grpc::ServerCompletionQueue& queue_;
  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t turn_ = 0;                                   // whose turn it is to wait
  std::chrono::steady_clock::time_point busySince_{};  // the waiter runs an event since; {} while it waits
  bool watcherAsleep_ = false;                          // no event lately; woken by the next one
  bool drained_ = false;
  int running_ = 0;  // threads inside wait(), or started to enter it
  std::condition_variable allOut_;
  std::chrono::steady_clock::time_point retryAt_{};  // a refused take-over is not tried before
  concurrency::WorkerPool takeOvers_;
  std::shared_ptr<concurrency::BurstLog> refusals_;
};

}  // namespace concurrency
