#include "internal/concurrency/completion_loop.h"

namespace concurrency {

void Polling::LoopBegins() {
  std::lock_guard lock(mu_);
  ++loops_;
}

void Polling::LoopEnds() {
  {
    std::lock_guard lock(mu_);
    --loops_;
  }
  changed_.notify_all();
}

void Polling::Release() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  changed_.notify_all();
}

void Polling::Cover(grpc::ServerCompletionQueue& queue) {
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    bool alone = false;
    {
      std::unique_lock lock(mu_);
      const uint64_t seen = releases_;
      alone = loops_ == 0;
      if (!alone) changed_.wait_for(lock, kGlance, [&] { return loops_ == 0 || releases_ != seen; });
      alone = loops_ == 0;
    }
    // Alone: wait (and poll) a while. Otherwise only take what is there.
    const auto deadline = std::chrono::system_clock::now() + (alone ? kGlance : std::chrono::milliseconds(0));
    if (queue.AsyncNext(&tag, &ok, deadline) == grpc::CompletionQueue::SHUTDOWN) return;
  }
}

namespace {
// The loop whose events this thread runs, if any.
thread_local CompletionLoop* tCurrentLoop = nullptr;
}  // namespace

vexo10::Status CompletionLoop::ReadyToBlock() {
  CompletionLoop* loop = tCurrentLoop;
  if (!loop) return {};
  auto ready = loop->takeOvers_.KeepOneIdle();
  if (!ready) loop->refused(ready.error());
  return ready;
}

void CompletionLoop::refused(const vexo10::Err& error) {
  if (refusals_) refusals_->Refused(error.text());
}

void CompletionLoop::Run() {
  // Without a watcher nobody takes over from blocked work: served all the same, slower.
  auto watcher = takeOvers_.Run([this] { watch(); });
  if (!watcher) refused(watcher.error());
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  wait(0);
  {
    std::unique_lock lock(mu_);
    allOut_.wait(lock, [&] { return running_ == 0; });
  }
  wake_.notify_all();
  // The pool's destructor waits for the watcher.
}

void CompletionLoop::wait(uint64_t turn) {
  tCurrentLoop = this;
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    if (!queue_.Next(&tag, &ok)) {
      std::lock_guard lock(mu_);
      drained_ = true;
      break;
    }
    beginWork(turn);
    Taken(tag)->Proceed(ok);
    if (!endWork(turn)) break;
  }
  tCurrentLoop = nullptr;
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  allOut_.notify_all();
  wake_.notify_all();
}

void CompletionLoop::beginWork(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (turn != turn_) return;
  busySince_ = std::chrono::steady_clock::now();
  if (watcherAsleep_) {
    watcherAsleep_ = false;
    wake_.notify_one();
  }
}

bool CompletionLoop::endWork(uint64_t turn) {
  std::lock_guard lock(mu_);
  if (turn != turn_) return false;
  busySince_ = {};
  return true;
}

void CompletionLoop::watch() {
  // Looks at the waiter every kTakeOver while events come; sleeps through quiet times.
  constexpr auto kQuiet = std::chrono::milliseconds(100);
  auto lastSeenBusy = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!drained_ || running_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    const bool busy = busySince_ != std::chrono::steady_clock::time_point{};
    if (busy) lastSeenBusy = now;
    if (busy && !drained_ && now - busySince_ >= kTakeOver && now >= retryAt_) takeOver(now);
    if (!busy && now - lastSeenBusy >= kQuiet) {
      watcherAsleep_ = true;
      wake_.wait(lock, [&] { return !watcherAsleep_ || (drained_ && running_ == 0); });
      watcherAsleep_ = false;
      lastSeenBusy = std::chrono::steady_clock::now();
      continue;
    }
    wake_.wait_for(lock, kTakeOver);
  }
}

void CompletionLoop::takeOver(std::chrono::steady_clock::time_point now) {
  // The waiter is held up in its event's work: a pool thread waits from now on.
  const uint64_t turn = ++turn_;
  ++running_;  // before it starts: the waiter it replaces may leave first
  auto started = takeOvers_.Run([this, turn] { wait(turn); });
  if (started) {
    busySince_ = {};
    if (refusals_) refusals_->Recovered();
    return;
  }
  // The waiter keeps its turn and waits again once its work is done; the queue holds the calls
  // meanwhile.
  --turn_;
  --running_;
  retryAt_ = now + kRetryTakeOver;
  refused(started.error());
}

}  // namespace concurrency
