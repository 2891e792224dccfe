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

// Work that blocks until released, after an optional first step; it tells when it has begun
// to block and when it has returned.
struct BlockingWork {
  explicit BlockingWork(std::function<void()> first = [] {}) : first(std::move(first)) {}
  void Release() { release.set_value(); }

  std::function<void()> first;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false}, returned{false};
  Work work{[this] {
    first();
    blocking = true;
    released.wait();
    returned = true;
  }};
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
  BlockingWork first;
  std::atomic<bool> secondRan{false};
  Work second([&] { secondRan = true; });
  grpc::Alarm a, b;
  post(a, first.work);
  ASSERT_TRUE(eventually([&] { return first.blocking.load(); }));
  post(b, second);
  EXPECT_TRUE(eventually([&] { return secondRan.load(); }));
  first.Release();
  EXPECT_TRUE(eventually([&] { return first.returned.load(); }));  // before its captures go
}

TEST_F(LoopFixture, TheLoopEndsOnlyOnceBlockedWorkHasReturned) {
  BlockingWork slow;
  grpc::Alarm a;
  post(a, slow.work);
  ASSERT_TRUE(eventually([&] { return slow.blocking.load(); }));
  server->Shutdown();
  queue->Shutdown();  // drained at once: nothing else is pending
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  slow.Release();
  loop.wait();
  EXPECT_TRUE(slow.returned);
}

// A waiter that leaves while the thread taking over from it has not begun yet: the loop goes on,
// with the successor waiting from then on, and Run returns only at the shutdown.
TEST_F(LoopFixture, TheLoopGoesOnWhileItsTakeOverThreadIsStillStarting) {
  BlockingWork first;
  std::atomic<bool> secondRan{false};
  Work second([&] { secondRan = true; });
  ASSERT_TRUE(eventually([&] { return starts.load() >= 1; }));  // the watcher is up
  gateLaterStarts = true;
  grpc::Alarm a, b;
  post(a, first.work);
  ASSERT_TRUE(eventually([&] { return gated.load() >= 1; }));  // the take-over is held
  first.Release();
  ASSERT_TRUE(eventually([&] { return first.returned.load(); }));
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
  std::atomic<bool> secondRan{false}, readyRefused{false};
  BlockingWork first([&] { readyRefused = !CompletionLoop::ReadyToBlock(); });
  Work second([&] { secondRan = true; });
  grpc::Alarm a, b;
  post(a, first.work);
  ASSERT_TRUE(eventually([&] { return first.blocking.load(); }));
  EXPECT_TRUE(readyRefused);
  post(b, second);
  EXPECT_TRUE(eventually([&] { return refusalsLogged > 0; }));  // the take-over was tried
  EXPECT_FALSE(secondRan);
  first.Release();
  EXPECT_TRUE(eventually([&] { return secondRan.load(); }));
  EXPECT_TRUE(CompletionLoop::ReadyToBlock()) << "off a loop's thread there is nothing to stand ready";
}

}  // namespace
}  // namespace concurrency
