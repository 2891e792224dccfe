// The loop that waits on a server's completion queue: work that blocks hands the waiting over,
// and the loop ends only once every piece of work has returned.
#include "internal/vexo_bridge_server/completion_loop.h"

#include <gtest/gtest.h>
#include <grpcpp/alarm.h>

#include <atomic>
#include <future>

#include "internal/vexo_bridge_server/server_fixture.h"

namespace vexo_bridge_server {
namespace {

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
    auto start = [this, system = vexo_manager::SystemThreads()](std::function<void()> body)
        -> vexo10::Expected<std::thread> {
      if (refuse) return vexo10::fail("can't start a thread: refused");
      return system(std::move(body));
    };
    auto refusals = std::make_shared<vexo_manager::BurstLog>([this](const std::string&) { ++refusalsLogged; });
    loop = std::async(std::launch::async, [this, start, refusals] { CompletionLoop(*queue, start, refusals).Run(); });
  }
  void TearDown() override {
    server->Shutdown();
    queue->Shutdown();
    loop.wait();
  }
  // Puts `event` on the queue at once.
  void post(grpc::Alarm& alarm, QueueEvent& event) { alarm.Set(queue.get(), std::chrono::system_clock::now(), Handed(&event)); }

  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  std::unique_ptr<grpc::Server> server;
  std::future<void> loop;
  std::atomic<bool> refuse{false};
  std::atomic<int> refusalsLogged{0};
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
  ASSERT_TRUE(testing::eventually([&] { return blocking.load(); }));
  post(b, second);
  EXPECT_TRUE(testing::eventually([&] { return secondRan.load(); }));
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return firstReturned.load(); }));  // before its captures go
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
  ASSERT_TRUE(testing::eventually([&] { return blocking.load(); }));
  server->Shutdown();
  queue->Shutdown();  // drained at once: nothing else is pending
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  loop.wait();
  EXPECT_TRUE(returned);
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
  ASSERT_TRUE(testing::eventually([&] { return blocking.load(); }));
  EXPECT_TRUE(readyRefused);
  post(b, second);
  EXPECT_TRUE(testing::eventually([&] { return refusalsLogged > 0; }));  // the take-over was tried
  EXPECT_FALSE(secondRan);
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return secondRan.load(); }));
  EXPECT_TRUE(CompletionLoop::ReadyToBlock()) << "off a loop's thread there is nothing to stand ready";
}

}  // namespace
}  // namespace vexo_bridge_server
