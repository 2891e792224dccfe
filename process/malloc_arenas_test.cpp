#include "process/malloc_arenas.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MallocArenas, SettingText) {
  struct Case {
    const char* text;
    int arenas;  // -1: refused, and the default stands
  };
  for (const Case& c : {Case{nullptr, kDefaultMallocArenas}, Case{"", kDefaultMallocArenas}, Case{"0", 0}, Case{"1", 1},
                        Case{"8", 8}, Case{"-1", -1}, Case{"two", -1}, Case{"2x", -1}, Case{"99999999999", -1}}) {
    auto arenas = MallocArenasFrom(c.text);
    if (c.arenas < 0) {
      ASSERT_FALSE(arenas) << c.text;
      EXPECT_NE(arenas.error().text().find("OVRA_MALLOC_ARENAS"), std::string::npos);
    } else {
      ASSERT_TRUE(arenas) << (c.text ? c.text : "(absent)");
      EXPECT_EQ(*arenas, c.arenas) << (c.text ? c.text : "(absent)");
    }
  }
}

// The arenas glibc has made so far, from its own report.
int ArenasInUse() {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  malloc_info(0, report);
  std::fclose(report);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  std::free(text);
  return heaps;
}

// Threads alive at once, each with memory; without a bound each would get an arena of its own.
int ArenasAfterBusyThreads(int bound) {
  if (!BoundMallocArenas(bound)) return 100;
  constexpr int kThreads = 6;
  // Every thread holds its block until all have one: none can hand its arena on to the next.
  std::latch allocated(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      std::vector<char> block(1000);
      allocated.arrive_and_wait();
    });
  for (auto& t : threads) t.join();
  return ArenasInUse();
}

TEST(MallocArenas, TheBoundHoldsForThreadsStartedAfterIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each in a process of its own: the bound is for the process's life.
  EXPECT_EXIT(std::_Exit(ArenasAfterBusyThreads(1)), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(std::_Exit(ArenasAfterBusyThreads(2) <= 2 ? 0 : 3), testing::ExitedWithCode(0), "");
  // glibc's own choice on the same threads makes more: the count above shows the bound at work.
  EXPECT_EXIT(std::_Exit(ArenasAfterBusyThreads(0) > 2 ? 0 : 3), testing::ExitedWithCode(0), "");
}

}  // namespace
