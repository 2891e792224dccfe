#include "internal/concurrency/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace concurrency {
namespace {

TEST(WorkQueue, OneWorkerRunsJobsInOrderOfArrival) {
  std::vector<int> order;
  std::mutex mu;
  {
    WorkQueue queue(1);
    for (int i = 0; i < 50; ++i)
      queue.Post([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
  }  // the destructor runs what was posted
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A job that blocks holds one worker; the others go on, and Drain waits for all of them.
TEST(WorkQueue, ABlockedJobHoldsOnlyItsWorker) {
  WorkQueue queue(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done = 0;
  queue.Post([&, released] {
    released.wait();
    ++done;
  });
  std::promise<void> othersDone;
  queue.Post([&] {
    ++done;
    othersDone.set_value();
  });
  othersDone.get_future().wait();  // ran beside the blocked job
  EXPECT_EQ(done, 1);
  // The blocked job is the backlog, once the other has left its worker.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       queue.Backlog() != 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_EQ(queue.Backlog(), 1u);
  release.set_value();
  queue.Drain();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(queue.Backlog(), 0u);
}

// The drained hook runs once the queue has nothing running or waiting, never in between.
TEST(WorkQueue, DrainedRunsOnlyWhenTheLastJobIsDone) {
  WorkQueue queue(2);
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<int> finishedWhenDrained;
  queue.OnDrained([&] {
    std::lock_guard lock(mu);
    finishedWhenDrained.push_back(finished.load());
  });
  std::promise<void> release;
  auto released = release.get_future().share();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(queue.Post([&, released] {
      released.wait();
      ++finished;
    }));
  release.set_value();
  queue.Drain();
  queue.Close();
  std::lock_guard lock(mu);
  ASSERT_FALSE(finishedWhenDrained.empty());
  for (int seen : finishedWhenDrained) EXPECT_EQ(seen, 5);
}

// Workers the system refused at the start are started when jobs need them. With none started
// and none to be had, a Post is refused; with one, a job that finds no second waits for it.
TEST(WorkQueue, RefusedWorkersRefuseOnlyWhenThereIsNone) {
  std::atomic<bool> refuse = true;
  auto system = SystemThreads();
  WorkQueue queue(2, [&](std::function<void()> body) -> vexo10::Expected<std::thread> {
    if (refuse) return vexo10::fail("can't start a thread: refused");
    return system(std::move(body));
  });
  std::atomic<int> done = 0;
  EXPECT_FALSE(queue.Post([&] { ++done; }));
  refuse = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(queue.Post([&, released] {
    released.wait();
    ++done;
  }));
  refuse = true;
  ASSERT_TRUE(queue.Post([&] { ++done; }));
  release.set_value();
  queue.Drain();
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace concurrency
