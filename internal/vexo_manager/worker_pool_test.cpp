// The pool for blocking work: a task never waits behind another, and idle threads end.
#include "internal/vexo_manager/worker_pool.h"
#include "internal/vexo_manager/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vexo_manager {
namespace {

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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

TEST(WorkerPool, IdleThreadsEndAndThePoolGrowsAgain) {
  WorkerPool pool(std::chrono::milliseconds(50));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) pool.Run([&, released] {
      released.wait();
      ++done;
    });
  EXPECT_EQ(pool.Threads(), 4u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done == 4 && pool.Threads() == 0; }));
  pool.Run([&] { ++done; });  // a retired pool still runs work
  EXPECT_TRUE(eventually([&] { return done == 5; }));
}

// A start the system refuses is an error of Run: the task does not run, and the pool goes on
// with what it has. A thread that KeepOneIdle stood up takes the next task with no start.
TEST(WorkerPool, ARefusedStartIsAnErrorAndTheStandingThreadServes) {
  std::atomic<bool> refuse = false;
  auto system = SystemThreads();
  WorkerPool pool(WorkerPool::kDefaultIdleLimit, [&](std::function<void()> body) -> vexo10::Expected<std::thread> {
    if (refuse) return vexo10::fail("can't start a thread: refused");
    return system(std::move(body));
  });
  ASSERT_TRUE(pool.KeepOneIdle());
  refuse = true;
  std::atomic<int> done = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Refused only until the standing thread has begun to wait.
  ASSERT_TRUE(eventually([&] {
    return pool.Run([&, released] {
                 released.wait();
                 ++done;
               })
        .has_value();
  }));
  auto refused = pool.Run([&] { ++done; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "can't start a thread: refused");
  EXPECT_FALSE(pool.KeepOneIdle());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done == 1; }));
  // The thread takes the next task once it waits again, which may come just after its task's end.
  EXPECT_TRUE(eventually([&] { return pool.Run([&] { ++done; }).has_value(); }));
  EXPECT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(pool.Threads(), 1u);
}

// Memory is handed back once after each burst of frees, not never and not per free.
TEST(MemoryReturn, TrimsOnceABurstIsOver) {
  MemoryReturn memory;
  for (uint64_t burst = 1; burst <= 2; ++burst) {
    for (int i = 0; i < 20; ++i) memory.Freed();
    EXPECT_TRUE(eventually([&] { return memory.Trims() == burst; })) << burst;
  }
}

// A session ending now and then, each time inside the quiet window: the burst never ends, yet
// memory is handed back while the frees go on.
TEST(MemoryReturn, TrimsUnderSteadyChurn) {
  MemoryReturn memory;
  const auto deadline = std::chrono::steady_clock::now() + 3 * MemoryReturn::kLongestDelay;
  while (memory.Trims() == 0 && std::chrono::steady_clock::now() < deadline) {
    memory.Freed();
    std::this_thread::sleep_for(MemoryReturn::kQuiet * 4 / 5);
  }
  EXPECT_GT(memory.Trims(), 0u);
}

// The system refuses the thread: no exception, the object takes Freed calls and ends cleanly.
TEST(MemoryReturn, ARefusedThreadOnlyMeansNoTrims) {
  MemoryReturn memory([](std::function<void()>) -> vexo10::Expected<std::thread> {
    return vexo10::fail("can't start a thread: refused");
  });
  memory.Freed();
  EXPECT_EQ(memory.Trims(), 0u);
}

}  // namespace
}  // namespace vexo_manager
