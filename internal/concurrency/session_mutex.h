#pragma once
// A session's lock `Mu`: a mutex that serialises all driver use of one session, with two
// additions for a register whose driver call may take seconds or hang.
// - A bound on the calls that wait for it at once: the call over the bound is refused at once
//   instead of holding a thread for as long as the driver takes.
// - A job that needs the lock without holding a thread while it waits (the end of a session,
//   run on a shared worker): it takes the lock if it is free, else leaves a callback that the
//   holder runs as it lets the lock go, and the job is tried again from there.
// Lockable, so std::lock_guard and std::unique_lock work with it as with a std::mutex.

#include <cstddef>
#include <functional>
#include <mutex>

namespace concurrency {

class SessionMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  // Lets go; then runs the callback that a TryLockOrCallBack left meanwhile, if any.
  void unlock();

  // Takes the lock unless `maxWaiting` calls wait for it already; false, not holding it, then.
  bool LockUnlessCrowded(std::size_t maxWaiting);
  // Takes the lock when it is free (true). Otherwise false, and `whenFree` runs once, on the
  // thread that next lets the lock go, just after it did; it should try again. A later call
  // replaces a callback not yet run.
  bool TryLockOrCallBack(std::function<void()> whenFree);
  // Calls waiting for the lock now (what LockUnlessCrowded bounds), for the operator's figures.
  std::size_t Waiting() {
    std::lock_guard state(stateMu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::mutex stateMu_;  // guards the fields below; try_lock and the unlock it races with run under it
  std::size_t waiting_ = 0;
  std::function<void()> whenFree_;
};

}  // namespace concurrency
