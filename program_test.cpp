#include "program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

TEST(FrontEndOutcomes, KeepsTheFirstTwoAndDropsTheRest) {
  FrontEndOutcomes ch(2);
  ch.put(vexo10::fail("first"));
  ch.put({});
  ch.put(vexo10::fail("third"));  // no room: dropped without blocking
  auto first = ch.take();
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_EQ(first->error().text(), "first");
  auto second = ch.take();
  ASSERT_TRUE(second && second->has_value());
  ch.close();
  EXPECT_FALSE(ch.take());
  ch.put(vexo10::fail("late"));  // after close: dropped, never fails
  EXPECT_FALSE(ch.take());
}

TEST(Program, StopEndsRunQuietly) {
  std::atomic<bool> started = false;
  Program program([&](Program&) { started = true; });
  ASSERT_TRUE(program.Start());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(program.Stop());
  program.Join();
  EXPECT_TRUE(started);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Служба остановлена\n"), std::string::npos);
}

// Stop runs the hooks that start-up added, in order; a hook added once the stop has begun
// runs at once (start-up may still be adding them when a stop comes).
TEST(Program, StopRunsItsHooks) {
  std::vector<std::string> order;
  std::promise<void> added;
  Program program([&](Program& p) {
    p.OnStop([&] { order.push_back("readiness"); });
    p.OnStop([&] { order.push_back("health"); });
    added.set_value();
  });
  ASSERT_TRUE(program.Start());
  added.get_future().wait();
  EXPECT_TRUE(order.empty());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(program.Stop());
  program.Join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<std::string>{"readiness", "health"}));
  program.OnStop([&] { order.push_back("late"); });
  EXPECT_EQ(order.back(), "late");
}

TEST(Program, AFrontEndEndingWithoutErrorEndsRunQuietly) {
  Program program([](Program& p) { p.StartFrontEnd("Test Server has started on the port 1\n", [] { return vexo10::Status{}; }); });
  testing::internal::CaptureStdout();
  ASSERT_TRUE(program.Start());
  program.Join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Test Server has started on the port 1\n");
}

TEST(ProgramDeathTest, FirstFrontEndErrorEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Program program([](Program& p) {
          p.StartFrontEnd("A\n", [] { return vexo10::Status(vexo10::fail("failed to listen: port taken")); });
          // A second front end that never returns does not hold the process up.
          p.StartFrontEnd("B\n", [] {
            std::this_thread::sleep_for(std::chrono::hours(1));
            return vexo10::Status{};
          });
        });
        (void)program.Start();
        program.Join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "Server error: failed to listen: port taken");
}

}  // namespace
