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

// A started server with nothing but a completion queue, and its loop on a thread.
struct LoopFixture : ::testing::Test {
  void SetUp() override {
    grpc::ServerBuilder builder;
    queue = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    loop = std::async(std::launch::async, [this] { CompletionLoop(*queue).Run(); });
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

}  // namespace
}  // namespace vexo_bridge_server
