#pragma once
// Where the unary handlers of the process's callback servers run. gRPC runs callbacks on a
// couple of threads of its own, shared by all servers in the process; running a handler there
// saves a thread switch, but a driver call may block for seconds. So one handler at a time runs
// there, and the others go to the pool, which always has a free thread. Both gRPC front ends
// share one dispatcher, else each could hold one of gRPC's threads at once.

#include <atomic>
#include <functional>

#include "internal/vexo_manager/worker_pool.h"

namespace vexo_bridge_server {

class CallDispatch {
 public:
  // Runs `handle` now, here or on the pool. Thread-safe.
  void Run(std::function<void()> handle) {
    if (!inlineBusy_.exchange(true, std::memory_order_acquire)) {
      handle();
      inlineBusy_.store(false, std::memory_order_release);
    } else {
      pool_.Run(std::move(handle));
    }
  }

 private:
  std::atomic<bool> inlineBusy_{false};  // a handler runs on a gRPC thread
  vexo_manager::WorkerPool pool_;        // handlers that could not run on the gRPC thread
};

}  // namespace vexo_bridge_server
