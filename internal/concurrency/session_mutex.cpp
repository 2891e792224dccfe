#include "internal/concurrency/session_mutex.h"

namespace concurrency {

void SessionMutex::unlock() {
  std::function<void()> whenFree;
  {
    std::lock_guard state(stateMu_);
    mu_.unlock();
    whenFree.swap(whenFree_);
  }
  if (whenFree) whenFree();
}

bool SessionMutex::LockUnlessCrowded(std::size_t maxWaiting) {
  if (mu_.try_lock()) return true;
  {
    std::lock_guard state(stateMu_);
    if (waiting_ >= maxWaiting) return false;
    ++waiting_;
  }
  mu_.lock();
  std::lock_guard state(stateMu_);
  --waiting_;
  return true;
}

bool SessionMutex::TryLockOrCallBack(std::function<void()> whenFree) {
  // Under stateMu_: the holder's unlock either came before the try (which then succeeds) or
  // comes after the callback is left (and finds it).
  std::lock_guard state(stateMu_);
  if (mu_.try_lock()) return true;
  whenFree_ = std::move(whenFree);
  return false;
}

}  // namespace concurrency
