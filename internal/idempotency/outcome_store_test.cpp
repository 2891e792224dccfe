#include "internal/idempotency/outcome_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "pkg/logger/test_util.h"

namespace idempotency {
namespace {

using Kind = Claim::Kind;
using namespace std::chrono_literals;

class OutcomeStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<OutcomeStore> open(std::chrono::seconds keep = OutcomeStore::kDefaultKeep) {
    auto store = OutcomeStore::Open(dir_.path() + "/_outcomes", keep);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }
  static Kind begin(OutcomeStore& store, std::string_view key, std::string_view method = "CloseReceipt",
                    std::string_view request = "request", std::string_view scope = "0149000000001") {
    auto claim = store.Begin(scope, key, method, request);
    EXPECT_TRUE(claim.has_value()) << claim.error().text();
    return claim ? claim->kind : Kind::Conflict;
  }

  logger::testing::TempDir dir_;
  const Outcome sold_{0, "", "answer bytes"};
};

// The first call runs; a retry, also after a restart, gets its outcome; the key is the register's
// alone, and bound to its method and request.
TEST_F(OutcomeStoreTest, ARetryGetsTheFirstOutcomeAndNothingElseRuns) {
  {
    auto store = open();
    ASSERT_EQ(begin(*store, "k1"), Kind::First);
    ASSERT_TRUE(store->Finish("0149000000001", "k1", sold_).has_value());
    auto again = store->Begin("0149000000001", "k1", "CloseReceipt", "request");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind, Kind::Done);
    EXPECT_EQ(again->outcome, sold_);
  }
  auto store = open();
  auto afterRestart = store->Begin("0149000000001", "k1", "CloseReceipt", "request");
  ASSERT_TRUE(afterRestart.has_value());
  EXPECT_EQ(afterRestart->kind, Kind::Done);
  EXPECT_EQ(afterRestart->outcome, sold_);

  auto otherMethod = store->Begin("0149000000001", "k1", "OpenShift", "request");
  ASSERT_TRUE(otherMethod.has_value());
  EXPECT_EQ(otherMethod->kind, Kind::Conflict);
  EXPECT_EQ(otherMethod->method, "CloseReceipt");
  EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "another request"), Kind::Conflict);
  EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "request", "0149000000002"), Kind::First) << "another register";
}

// A retry while the first call runs waits for it, within its own deadline.
TEST_F(OutcomeStoreTest, ARetryWaitsForTheRunningCall) {
  auto store = open();
  ASSERT_EQ(begin(*store, "k1"), Kind::First);
  ASSERT_EQ(begin(*store, "k1"), Kind::Running);
  EXPECT_EQ(store->Wait("0149000000001", "k1", std::chrono::system_clock::now() + 50ms).kind, Kind::Running);
  auto waited = std::async(std::launch::async,
                           [&] { return store->Wait("0149000000001", "k1", std::chrono::system_clock::now() + 60s); });
  ASSERT_TRUE(store->Finish("0149000000001", "k1", sold_).has_value());
  const auto finished = waited.get();
  EXPECT_EQ(finished.kind, Kind::Done);
  EXPECT_EQ(finished.outcome, sold_);
}

// A call that was running when its process ended has an unknown outcome: never run again.
TEST_F(OutcomeStoreTest, ACallLeftRunningByAnEndedProcessIsUnknown) {
  {
    auto store = open();
    ASSERT_EQ(begin(*store, "k1"), Kind::First);
  }
  auto store = open();
  EXPECT_EQ(begin(*store, "k1"), Kind::Unknown);
  EXPECT_EQ(begin(*store, "k1"), Kind::Unknown);
  EXPECT_FALSE(store->Finish("0149000000001", "k1", sold_).has_value()) << "not this process's call";
}

// Records expire: an old key is claimed afresh, and a sweep removes what has expired only.
TEST_F(OutcomeStoreTest, RecordsExpire) {
  auto now = std::chrono::system_clock::now();
  auto store = open(std::chrono::hours(24));
  store->UseClock([&] { return now; });
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(begin(*store, key), Kind::First);
    ASSERT_TRUE(store->Finish("0149000000001", key, sold_).has_value());
  }
  now += std::chrono::hours(23);
  ASSERT_EQ(begin(*store, "d"), Kind::First);  // newer, and still running
  now += std::chrono::hours(2);
  auto removed = store->Sweep();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(*removed, 3u) << "a, b and c; d is younger";
  EXPECT_EQ(begin(*store, "a"), Kind::First) << "expired";
  EXPECT_EQ(begin(*store, "d"), Kind::Running);
  for (const char* key : {"a", "d"}) ASSERT_TRUE(store->Finish("0149000000001", key, sold_).has_value());
  now += std::chrono::hours(25);
  ASSERT_EQ(begin(*store, "e"), Kind::First);  // sweeps a and d on its way
  removed = store->Sweep();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0u) << "a claim sweeps too, once a minute";
}

TEST_F(OutcomeStoreTest, AFileThatIsNoStoreIsAnError) {
  std::ofstream(dir_.path() + "/_outcomes") << std::string(16384, 'g');
  auto store = OutcomeStore::Open(dir_.path() + "/_outcomes");
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().text().find("_outcomes"), std::string::npos) << store.error().text();
}

}  // namespace
}  // namespace idempotency
