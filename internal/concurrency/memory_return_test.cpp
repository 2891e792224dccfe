// Memory is handed back to the system once per burst of frees; a thread the system refuses costs only the trims.
#include "internal/concurrency/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/child_process.h"

namespace concurrency {
namespace {

using testing_support::eventually;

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
}  // namespace concurrency
