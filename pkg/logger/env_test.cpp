// The environment once reserved, as the service runs it: reserved names are added without moving
// the environ array, and nothing else can be added. A binary of its own: the reservation is for
// the whole process, made here as main() makes it, before any thread starts.
#include "pkg/logger/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace logger {
namespace {

using ::testing::HasSubstr;

constexpr int kRacers = 64;

constexpr std::string_view kRacerPrefix = "OVRA_ENV_TEST_RACE_";

std::string racer(int i) { return std::string(kRacerPrefix) + std::to_string(i); }
std::string racerValue(int i) { return "value of " + std::to_string(i); }

// Present before the reservation, and the reserved names absent, whatever the caller's environment.
class Reserved : public ::testing::Environment {
  void SetUp() override {
    ::setenv("OVRA_ENV_TEST_PRESENT", "before", 1);
    ::unsetenv("OVRA_ENV_TEST_ABSENT");
    ::unsetenv("OVRA_ENV_TEST_RESERVED");
    std::vector<std::string> names = {"OVRA_ENV_TEST_RESERVED"};
    for (int i = 0; i < kRacers; ++i) names.push_back(racer(i));
    ASSERT_TRUE(ReserveEnv(names));
  }
};
[[maybe_unused]] const auto* kReserved = ::testing::AddGlobalTestEnvironment(new Reserved);

TEST(ReservedEnv, AnAbsentReservedNameIsAddedInPlaceThenReplaced) {
  char** const array = environ;
  ASSERT_EQ(GetEnv("OVRA_ENV_TEST_RESERVED"), std::nullopt);
  // Set and empty is not unset: the driver tells the two apart.
  ASSERT_TRUE(SetEnv("OVRA_ENV_TEST_RESERVED", ""));
  EXPECT_EQ(GetEnv("OVRA_ENV_TEST_RESERVED"), "");
  ASSERT_TRUE(SetEnv("OVRA_ENV_TEST_RESERVED", "второе"));
  EXPECT_EQ(GetEnv("OVRA_ENV_TEST_RESERVED"), "второе");
  EXPECT_EQ(environ, array);
}

TEST(ReservedEnv, OnlyPresentOrReservedNamesCanBeSet) {
  char** const array = environ;
  struct Case {
    std::string name;
    std::string error;  // "" when it is set
  };
  const std::vector<Case> cases = {
      {"OVRA_ENV_TEST_PRESENT", ""},
      {"OVRA_ENV_TEST_ABSENT", "setenv OVRA_ENV_TEST_ABSENT: not reserved before threads started"},
      {"BAD=NAME", "setenv BAD=NAME: Invalid argument"},
      {"", "setenv : Invalid argument"},
  };
  for (const auto& c : cases) {
    const auto set = SetEnv(c.name, "after");
    if (c.error.empty()) {
      EXPECT_TRUE(set) << c.name;
      EXPECT_EQ(GetEnv(c.name), "after");
    } else {
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(set.error().text(), c.error);
    }
  }
  EXPECT_EQ(GetEnv("OVRA_ENV_TEST_ABSENT"), std::nullopt);
  // A second reservation would move the array under running threads: refused too.
  EXPECT_FALSE(ReserveEnv({"OVRA_ENV_TEST_ABSENT"}));
  EXPECT_EQ(environ, array);
}

// Walks the array as getenv does, each slot loaded with acquire as the writer stores it, and checks
// every entry it meets; returns the racers' entries seen.
std::set<const char*> scanRacers() {
  std::set<const char*> seen;
  for (char** slot = environ;; ++slot) {
    const char* entry = std::atomic_ref<char*>(*slot).load(std::memory_order_acquire);
    if (entry == nullptr) return seen;
    const std::string_view text(entry);
    EXPECT_NE(text.find('='), std::string_view::npos) << text;
    if (!text.starts_with(kRacerPrefix)) continue;
    const int i = std::atoi(entry + kRacerPrefix.size());
    EXPECT_EQ(text, racer(i) + "=" + racerValue(i));
    seen.insert(entry);
  }
}

// A reader that takes no lock, as the driver, while the reserved names are added: it always sees a
// whole array, and what getenv finds is an entry of it that stays. (Growing the array with setenv
// instead shows here as a use after free under AddressSanitizer.)
TEST(ReservedEnvRace, ReaderWithoutTheLockSeesWholeEntriesOnly) {
  std::atomic<bool> reading = false, done = false;
  std::thread reader([&] {
    size_t lastSeen = 0;
    for (int round = 0; !done.load(); ++round) {
      reading = true;
      const std::string name = racer(round % kRacers);
      const char* value = std::getenv(name.c_str());
      const auto seen = scanRacers();  // after getenv: the entry it found must be there still
      if (value != nullptr) {
        EXPECT_TRUE(seen.contains(value - name.size() - 1)) << name;
      }
      EXPECT_GE(seen.size(), lastSeen);
      lastSeen = seen.size();
    }
  });
  while (!reading.load()) std::this_thread::yield();
  for (int i = 0; i < kRacers; ++i) EXPECT_TRUE(SetEnv(racer(i), racerValue(i))) << i;
  done = true;
  reader.join();
  EXPECT_EQ(scanRacers().size(), static_cast<size_t>(kRacers));
}

}  // namespace
}  // namespace logger
