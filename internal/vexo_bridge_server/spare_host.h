#pragma once
// A driver host started ahead, with the default library and the service's environment, so that
// a Create that needs nothing else costs only its instance's creation, not a process start and
// a library load. One at a time: it holds a place under the bound on hosts like any host, and
// the next one is started on a thread of its own, off every session's lock, once the Create that
// took it holds its own place.
//
// Thread-safety: every member is safe on any thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/concurrency/work_queue.h"
#include "pkg/vexo/driver_host.h"

namespace vexo_bridge_server {

class SpareHost {
 public:
  // `base`: the program and watcher of every spare; `takePlace` gives a place under the bound on
  // hosts, or none when the bound is reached (then no spare is started).
  SpareHost(vexo10::Hosting base, std::function<std::shared_ptr<void>()> takePlace);
  ~SpareHost();  // waits for a start in progress, then stops the spare
  SpareHost(const SpareHost&) = delete;
  SpareHost& operator=(const SpareHost&) = delete;

  // Starts one with `environment` in the background, unless one is there or on its way. The
  // environment is read by the caller: the process's own may change only on its threads.
  void Refill(std::vector<std::string> environment);
  // The spare when one is ready, alive and started with `environment`; none otherwise (one of
  // another environment is stopped). Refill once the taker holds what it needs, so the next
  // spare does not take the place a Create is about to.
  std::unique_ptr<vexo10::DriverHost> Take(const std::vector<std::string>& environment);
  // Whether a spare has greeted and waits to be taken.
  bool Ready() {
    std::lock_guard lock(mu_);
    return spare_ != nullptr;
  }
  // Stops the spare (waiting for one on its way), so its place can serve a Create it does not
  // fit; false when there was none.
  bool Release();

 private:
  const vexo10::Hosting base_;
  const std::function<std::shared_ptr<void>()> takePlace_;
  std::mutex mu_;
  std::unique_ptr<vexo10::DriverHost> spare_;  // guarded by mu_
  std::vector<std::string> environment_;       // the spare's; guarded by mu_
  bool starting_ = false;                      // guarded by mu_
  std::condition_variable started_;            // starting_ turned false
  concurrency::WorkQueue starts_{1};          // last: closed first, before the spare goes
};

}  // namespace vexo_bridge_server
