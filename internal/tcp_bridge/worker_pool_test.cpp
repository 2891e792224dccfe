// The request pool: a task never waits behind another.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/tcp_bridge/worker_pool.h"
#include "internal/vexo_bridge_server/server_fixture.h"

namespace tcp_bridge {
namespace {

using vexo_bridge_server::testing::eventually;

TEST(WorkerPool, BlockedTaskDoesNotHoldUpTheNext) {
  WorkerPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done = 0;
  // Each task waits for the last one: a pool that queued any of them would never finish.
  for (int i = 0; i < 5; ++i) pool.Run([&, released] {
      released.wait();
      ++done;
    });
  pool.Run([&] { release.set_value(); });
  EXPECT_TRUE(eventually([&] { return done == 5; }));
}

}  // namespace
}  // namespace tcp_bridge
