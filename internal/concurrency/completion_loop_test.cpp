// The loop that waits on a server's completion queue: work that blocks hands the waiting over,
// and the loop ends only once every piece of work has returned.
#include "internal/concurrency/completion_loop.h"

#include <gtest/gtest.h>
#include <grpcpp/alarm.h>

#include <atomic>
#include <future>

#include "tests/child_process.h"

namespace concurrency {
namespace {

using testing_support::eventually;

// An event that runs a function.
class Work final : public QueueEvent {
 public:
  explicit Work(std::function<void()> work) : work_(std::move(work)) {}
  void Proceed(bool) override { work_(); }

 private:
  std::function<void()> work_;
};

// A started server with nothing but a completion queue, and its loop on a thread. Its threads
// start until the test refuses them.
struct LoopFixture : ::testing::Test {
  void SetUp() override {
    grpc::ServerBuilder builder;
    queue = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto start = [this, system = concurrency::SystemThreads()](std::function<void()> body)
        -> vexo10::Expected<std::thread> {
      if (refuse) return vexo10::fail("can't start a thread: refused");
      // The first start is the loop's watcher; later ones may be held at the gate.
      if (++starts > 1 && gateLaterStarts) {
        ++gated;
        body = [body = std::move(body), gate = gate] {
          gate.wait();
          body();
        };
      }
      return system(std::move(body));
    };
    auto refusals = std::make_shared<concurrency::BurstLog>([this](const std::string&) { ++refusalsLogged; });
    loop = std::async(std::launch::async, [this, start, refusals] {
      CompletionLoop running(*queue, start, refusals);
      running.Run();
      runReturned = true;  // before the loop's threads are waited for
    });
  }
  void TearDown() override {
    openGate();
    server->Shutdown();
    queue->Shutdown();
    loop.wait();
  }
  void openGate() {
    if (!gateOpen.exchange(true)) opening.set_value();
  }
  // Puts `event` on the queue at once.
  void post(grpc::Alarm& alarm, QueueEvent& event) { alarm.Set(queue.get(), std::chrono::system_clock::now(), Handed(&event)); }

  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  std::unique_ptr<grpc::Server> server;
  std::future<void> loop;
  std::atomic<bool> refuse{false};
  std::atomic<int> refusalsLogged{0};
  std::atomic<int> starts{0}, gated{0};
  std::atomic<bool> gateLaterStarts{false};  // set before the loop starts taking over
  std::atomic<bool> gateOpen{false};
  std::promise<void> opening;
  std::shared_future<void> gate = opening.get_future().share();
  std::atomic<bool> runReturned{false};
};

TEST_F(LoopFixture, WorkThatBlocksDoesNotHoldUpTheNextEvent) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> blocking{false}, secondRan{false}, firstReturned{false};
  Work first([&] {
    blocking = true;
    released.wait();
    firstReturned = true;
  });
  Work second([&] { secondRan = true; });
  grpc::Alarm a, b;
  post(a, first);
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  post(b, second);
  EXPECT_TRUE(eventually([&] { return secondRan.load(); }));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return firstReturned.load(); }));  // before its captures go
}

TEST_F(LoopFixture, TheLoopEndsOnlyOnceBlockedWorkHasReturned) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> blocking{false}, returned{false};
  Work slow([&] {
    blocking = true;
    released.wait();
    returned = true;
  });
  grpc::Alarm a;
  post(a, slow);
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  server->Shutdown();
  queue->Shutdown();  // drained at once: nothing else is pending
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  loop.wait();
  EXPECT_TRUE(returned);
}

// A waiter that leaves while the thread taking over from it has not begun yet: the loop goes on,
// with the successor waiting from then on, and Run returns only at the shutdown.
TEST_F(LoopFixture, TheLoopGoesOnWhileItsTakeOverThreadIsStillStarting) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> blocking{false}, firstReturned{false}, secondRan{false};
  Work first([&] {
    blocking = true;
    released.wait();
    firstReturned = true;
  });
  Work second([&] { secondRan = true; });
  ASSERT_TRUE(eventually([&] { return starts.load() >= 1; }));  // the watcher is up
  gateLaterStarts = true;
  grpc::Alarm a, b;
  post(a, first);
  ASSERT_TRUE(eventually([&] { return gated.load() >= 1; }));  // the take-over is held
  release.set_value();
  ASSERT_TRUE(eventually([&] { return firstReturned.load(); }));
  EXPECT_FALSE(eventually([&] { return runReturned.load(); }, std::chrono::milliseconds(200)))
      << "Run returned while the queue was still open";
  openGate();
  post(b, second);
  EXPECT_TRUE(eventually([&] { return secondRan.load(); }));
  EXPECT_FALSE(runReturned);
}

// With no thread to be had, work that may block learns it before it blocks; blocked work still
// holds up the queue only until it returns, and the loop goes on.
TEST_F(LoopFixture, WithoutThreadsBlockedWorkDelaysTheQueueButLosesNothing) {
  refuse = true;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> blocking{false}, secondRan{false}, readyRefused{false};
  Work first([&] {
    readyRefused = !CompletionLoop::ReadyToBlock();
    blocking = true;
    released.wait();
  });
  Work second([&] { secondRan = true; });
  grpc::Alarm a, b;
  post(a, first);
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  EXPECT_TRUE(readyRefused);
  post(b, second);
  EXPECT_TRUE(eventually([&] { return refusalsLogged > 0; }));  // the take-over was tried
  EXPECT_FALSE(secondRan);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return secondRan.load(); }));
  EXPECT_TRUE(CompletionLoop::ReadyToBlock()) << "off a loop's thread there is nothing to stand ready";
}

}  // namespace
}  // namespace concurrency
