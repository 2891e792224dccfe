// The pool for blocking work: a task never waits behind another, and idle threads end.
#include "internal/concurrency/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/child_process.h"

namespace concurrency {
namespace {

using testing_support::eventually;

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

}  // namespace
}  // namespace concurrency
