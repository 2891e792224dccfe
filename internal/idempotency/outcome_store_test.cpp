#include "internal/idempotency/outcome_store.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "pkg/logger/test_util.h"

namespace idempotency {
namespace {

using Kind = Claim::Kind;
using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::string_view kScope = "0149000000001";

// Writes into the closed store at `path` with raw LMDB: `change` gets each record's bytes and
// returns what to keep instead; `add` puts more, by key (into a new file, which the store then
// indexes as it does a file of the first format).
void WriteRaw(const std::string& path, const std::function<std::string(std::string)>& change,
              const std::vector<std::pair<std::string, std::string>>& add = {}) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_maxdbs(env, 2), 0);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, "Outcomes", MDB_CREATE, &dbi), 0);
  std::vector<std::pair<std::string, std::string>> records;
  MDB_cursor* cursor = nullptr;
  ASSERT_EQ(mdb_cursor_open(txn, dbi, &cursor), 0);
  MDB_val k{}, v{};
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
    records.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                         change(std::string(static_cast<char*>(v.mv_data), v.mv_size)));
  mdb_cursor_close(cursor);
  records.insert(records.end(), add.begin(), add.end());
  for (auto& [key, value] : records) {
    MDB_val rk{key.size(), key.data()}, rv{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &rk, &rv, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

class OutcomeStoreTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name = "") const { return dir_.path() + "/_outcomes" + std::string(name); }
  std::unique_ptr<OutcomeStore> open(OutcomeStore::Options options = {}, std::string_view name = "") {
    auto store = OutcomeStore::Open(path(name), options);
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }
  static Claim claim(OutcomeStore& store, std::string_view key, std::string_view request = "request",
                     std::string_view method = "CloseReceipt", std::string_view scope = kScope) {
    auto claim = store.Begin(scope, key, method, request);
    EXPECT_TRUE(claim.has_value()) << claim.error().text();
    return claim ? *claim : Claim{Kind::Refused, {}, {}, claim.error().text()};
  }
  static Kind begin(OutcomeStore& store, std::string_view key, std::string_view method = "CloseReceipt",
                    std::string_view request = "request", std::string_view scope = kScope) {
    return claim(store, key, request, method, scope).kind;
  }
  static void finish(OutcomeStore& store, std::string_view key, const Outcome& outcome) {
    auto st = store.Finish(kScope, key, outcome);
    EXPECT_TRUE(st.has_value()) << key << ": " << st.error().text();
  }
  // The store's clocks become `wall_`, `boot_` and `bootId`; set them before the store reads them
  // from another thread.
  void useFakeClocks(OutcomeStore& store, std::string bootId = "boot-1") {
    store.UseClocks({[this] { return wall_; }, [this] { return boot_; }, std::move(bootId)});
  }

  logger::testing::TempDir dir_;
  const Outcome sold_{0, "", "answer bytes"};
  system_clock::time_point wall_ = system_clock::now();
  std::chrono::milliseconds boot_ = 3600s;
};

// The first call runs; a retry, also after a restart, gets its outcome; the key is the register's
// alone, and bound to its method and request.
TEST_F(OutcomeStoreTest, ARetryGetsTheFirstOutcomeAndNothingElseRuns) {
  {
    auto store = open();
    ASSERT_EQ(begin(*store, "k1"), Kind::First);
    finish(*store, "k1", sold_);
    const auto again = claim(*store, "k1");
    EXPECT_EQ(again.kind, Kind::Done);
    EXPECT_EQ(again.outcome, sold_);
  }
  auto store = open();
  const auto afterRestart = claim(*store, "k1");
  EXPECT_EQ(afterRestart.kind, Kind::Done);
  EXPECT_EQ(afterRestart.outcome, sold_);

  const auto otherMethod = claim(*store, "k1", "request", "OpenShift");
  EXPECT_EQ(otherMethod.kind, Kind::Conflict);
  EXPECT_EQ(otherMethod.method, "CloseReceipt");
  EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "another request"), Kind::Conflict);
  EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "request", "0149000000002"), Kind::First) << "another register";
}

// A claim given back (its call could not run) leaves nothing: the key is free again.
TEST_F(OutcomeStoreTest, AReleasedClaimLeavesTheKeyFree) {
  auto store = open();
  ASSERT_EQ(begin(*store, "k1"), Kind::First);
  ASSERT_TRUE(store->Release(kScope, "k1").has_value());
  EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "another request"), Kind::First);
  finish(*store, "k1", sold_);
  EXPECT_FALSE(store->Release(kScope, "k1").has_value()) << "a settled key is not given back";
  EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "another request"), Kind::Done);
}

// Only the very same request replays: it is compared by its length and SHA-256 digest.
TEST_F(OutcomeStoreTest, OnlyTheSameRequestReplays) {
  const auto flipped = [](std::string bytes, size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  const std::string head(65536, 'r'), big(70000, 'r');
  const struct {
    const char* name;
    std::string first, retry;
    Kind expected;
  } cases[] = {
      {"the same request beyond 64 KiB", big, big, Kind::Done},
      {"a difference after the first 64 KiB", big, flipped(big, 65536 + 100), Kind::Conflict},
      {"a difference within the first 64 KiB", big, flipped(big, 100), Kind::Conflict},
      {"64 KiB exactly, the last byte differs", head, flipped(head, 65535), Kind::Conflict},
      {"64 KiB and one byte more", head, head + "r", Kind::Conflict},
  };
  auto store = open();
  for (const auto& c : cases) {
    ASSERT_EQ(begin(*store, c.name, "CloseReceipt", c.first), Kind::First) << c.name;
    finish(*store, c.name, sold_);
    EXPECT_EQ(begin(*store, c.name, "CloseReceipt", c.retry), c.expected) << c.name;
  }
}

// A retry while the first call runs waits for it, within its own deadline.
TEST_F(OutcomeStoreTest, ARetryWaitsForTheRunningCall) {
  auto store = open();
  ASSERT_EQ(begin(*store, "k1"), Kind::First);
  ASSERT_EQ(begin(*store, "k1"), Kind::Running);
  EXPECT_EQ(store->Wait(kScope, "k1", system_clock::now() + 50ms, 8, {}).kind, Kind::Running);
  auto waited = std::async(std::launch::async, [&] { return store->Wait(kScope, "k1", system_clock::now() + 60s, 8, {}); });
  finish(*store, "k1", sold_);
  const auto finished = waited.get();
  EXPECT_EQ(finished.kind, Kind::Done);
  EXPECT_EQ(finished.outcome, sold_);
}

// A waiter whose client went away lets go although its deadline is far, and the waiters of one key
// are capped; those that let go no longer count.
TEST_F(OutcomeStoreTest, AWaiterLetsGoWhenCancelledAndTheWaitersOfAKeyAreCapped) {
  auto store = open();
  ASSERT_EQ(begin(*store, "k1"), Kind::First);
  std::atomic<bool> gone{false};
  // Far beyond the 30 s this test waits for them to let go.
  const auto wait = [&] { return store->Wait(kScope, "k1", system_clock::now() + 90s, 3, [&] { return gone.load(); }); };
  auto first = std::async(std::launch::async, wait);
  auto second = std::async(std::launch::async, wait);
  // A probe with a deadline already past answers at once: Refused once both wait at a cap of 2.
  const auto probe = [&](size_t cap) { return store->Wait(kScope, "k1", system_clock::now(), cap, {}); };
  const auto until = std::chrono::steady_clock::now() + 30s;
  Claim probed;
  while ((probed = probe(2)).kind != Kind::Refused && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(probed.kind, Kind::Refused);
  EXPECT_EQ(probed.reason, kTooManyWaiters);
  EXPECT_EQ(probe(3).kind, Kind::Running) << "below the cap";

  gone = true;
  for (auto* waiter : {&first, &second}) {
    ASSERT_EQ(waiter->wait_for(30s), std::future_status::ready) << "still waiting for its deadline";
    EXPECT_EQ(waiter->get().kind, Kind::Running);
  }
  EXPECT_EQ(probe(1).kind, Kind::Running) << "those that let go still count";
  finish(*store, "k1", sold_);
  EXPECT_EQ(probe(0).kind, Kind::Done) << "an ended call needs no wait";
}

// An unknown outcome says why, to the waiters and to every later claim, also after a restart; it
// is settled once.
TEST_F(OutcomeStoreTest, AnUnknownOutcomeSaysWhyToEveryLaterClaim) {
  {
    auto store = open();
    ASSERT_EQ(begin(*store, "left"), Kind::First);  // the process ends while it runs
    ASSERT_EQ(begin(*store, "marked"), Kind::First);
    auto waiter = std::async(std::launch::async, [&] { return store->Wait(kScope, "marked", system_clock::now() + 60s, 8, {}); });
    ASSERT_TRUE(store->MarkUnknown(kScope, "marked", kDriverEnded).has_value());
    const auto waited = waiter.get();
    EXPECT_EQ(waited.kind, Kind::Unknown);
    EXPECT_EQ(waited.reason, kDriverEnded);
    EXPECT_FALSE(store->Finish(kScope, "marked", sold_).has_value()) << "settled once";
  }
  auto store = open();
  for (const auto& [key, reason] : {std::pair{"left", kServiceEnded}, std::pair{"marked", kDriverEnded}}) {
    for (const Claim& c : {claim(*store, key), claim(*store, key), store->Wait(kScope, key, system_clock::now(), 8, {})}) {
      EXPECT_EQ(c.kind, Kind::Unknown) << key;
      EXPECT_EQ(c.reason, reason) << key;
    }
    EXPECT_FALSE(store->Finish(kScope, key, sold_).has_value()) << key << ": not this process's call";
  }
}

// A finish that cannot be written leaves an outcome that is unknown, not a call to run again.
TEST_F(OutcomeStoreTest, AnOutcomeThatCannotBeRecordedIsUnknown) {
  auto store = open({.mapSize = size_t{256} << 10});
  ASSERT_EQ(begin(*store, "k1"), Kind::First);
  auto waiter = std::async(std::launch::async, [&] { return store->Wait(kScope, "k1", system_clock::now() + 60s, 8, {}); });
  EXPECT_FALSE(store->Finish(kScope, "k1", {0, "", std::string(1 << 20, 'a')}).has_value()) << "larger than the map";
  for (const Claim& c : {waiter.get(), claim(*store, "k1")}) {
    EXPECT_EQ(c.kind, Kind::Unknown);
    EXPECT_EQ(c.reason, kNotRecorded);
  }
}

// At 80 % new keys are refused, while the calls already claimed can still be recorded; a sweep
// makes room again, and never removes a call that runs.
TEST_F(OutcomeStoreTest, AFullStoreRefusesNewKeysButRecordsTheClaimedOnes) {
  auto store = open({.mapSize = size_t{1} << 20, .sharePerScope = 100});
  useFakeClocks(*store);
  for (const char* key : {"r1", "r2"}) ASSERT_EQ(begin(*store, key), Kind::First);  // still running
  const Outcome page{0, "", std::string(3000, 'a')};  // one page each
  std::vector<std::string> filled;
  Claim refused;
  for (int i = 0; i < 400 && refused.kind != Kind::Refused; ++i) {
    const std::string key = "k" + std::to_string(i);
    refused = claim(*store, key);
    if (refused.kind != Kind::First) break;
    finish(*store, key, page);
    filled.push_back(key);
  }
  ASSERT_EQ(refused.kind, Kind::Refused);
  EXPECT_NE(refused.reason.find("full"), std::string::npos) << refused.reason;
  const auto full = store->GetUsage();
  EXPECT_EQ(full.limit, size_t{1} << 20);
  EXPECT_GE(full.used * 5, full.limit * 4);
  ASSERT_GE(filled.size(), 2u);
  EXPECT_EQ(begin(*store, filled[0]), Kind::Done) << "a retry needs no room";

  finish(*store, "r1", {0, "", std::string(size_t{16} << 10, 'a')});  // needs pages in a row: the room kept
  wall_ += 25h;
  boot_ += 25h;
  auto removed = store->Sweep();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(*removed, filled.size() + 1);
  EXPECT_EQ(begin(*store, "r2"), Kind::Running);
  EXPECT_EQ(begin(*store, "new"), Kind::First) << "room again";
  const auto after = store->GetUsage();
  EXPECT_LT(after.used * 5, after.limit * 4);
}

// One register (scope) may hold its share of the store and no more: its next new key is refused,
// while its recorded keys still answer and other scopes claim theirs. A record costs the same
// whatever its request's length, and an expired one gives its room back.
TEST_F(OutcomeStoreTest, AScopeHoldsItsShareAndNoMore) {
  auto store = open({.mapSize = size_t{256} << 10, .sharePerScope = 1});  // 2621 bytes a scope
  useFakeClocks(*store);
  Claim last;
  int claimed = 0;
  for (; claimed < 1000 && (last = claim(*store, "k" + std::to_string(claimed))).kind == Kind::First; ++claimed)
    finish(*store, "k" + std::to_string(claimed), sold_);
  ASSERT_EQ(last.kind, Kind::ScopeFull) << last.reason;
  EXPECT_GE(claimed, 8) << "records of a few hundred bytes each";
  EXPECT_NE(last.reason.find(kScope), std::string::npos) << last.reason;
  EXPECT_EQ(begin(*store, "k0"), Kind::Done) << "a recorded key needs no room";

  const std::string padded(size_t{1} << 20, 'p');  // four times the whole map
  ASSERT_EQ(claim(*store, "big", padded, "CloseReceipt", "0149000000002").kind, Kind::First) << "another scope";
  ASSERT_TRUE(store->Finish("0149000000002", "big", sold_).has_value());
  EXPECT_EQ(claim(*store, "big", padded, "CloseReceipt", "0149000000002").kind, Kind::Done);
  EXPECT_EQ(claim(*store, "big", padded + "p", "CloseReceipt", "0149000000002").kind, Kind::Conflict);

  wall_ += 25h, boot_ += 25h;
  ASSERT_EQ(store->Sweep().value_or(0), size_t(claimed) + 1);
  EXPECT_EQ(begin(*store, "again"), Kind::First) << "the share is free again";
}

// Records expire: an old key is claimed afresh, and a sweep removes what has expired only. Claims
// do not sweep.
TEST_F(OutcomeStoreTest, RecordsExpire) {
  auto store = open();
  useFakeClocks(*store);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(begin(*store, key), Kind::First);
    finish(*store, key, sold_);
  }
  wall_ += 23h, boot_ += 23h;
  ASSERT_EQ(begin(*store, "d"), Kind::First);  // newer, and still running
  wall_ += 2h, boot_ += 2h;
  auto removed = store->Sweep();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(*removed, 3u) << "a, b and c; d is younger";
  EXPECT_EQ(begin(*store, "a"), Kind::First) << "expired";
  EXPECT_EQ(begin(*store, "d"), Kind::Running);
  for (const char* key : {"a", "d"}) finish(*store, key, sold_);
  wall_ += 25h, boot_ += 25h;
  ASSERT_EQ(begin(*store, "e"), Kind::First);
  removed = store->Sweep();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u) << "a and d: the claim of e swept nothing";
}

// More expired records than one batch of the sweep: it goes on with further transactions.
TEST_F(OutcomeStoreTest, ASweepRemovesMoreThanOneBatch) {
  constexpr int kRecords = 300;
  std::string record;  // one settled record's bytes, copied under every key in one write
  {
    auto store = open({}, "model");
    useFakeClocks(*store);
    ASSERT_EQ(begin(*store, "k"), Kind::First);
    finish(*store, "k", sold_);
  }
  WriteRaw(path("model"), [&](std::string bytes) { return record = bytes; });
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < kRecords; ++i) records.emplace_back(std::string(kScope) + '\0' + "k" + std::to_string(i), record);
  WriteRaw(path(), [](std::string bytes) { return bytes; }, records);
  auto store = open();  // a restart within the same boot
  useFakeClocks(*store);
  wall_ += 25h, boot_ += 25h;
  auto removed = store->Sweep();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_EQ(*removed, size_t{kRecords});
  EXPECT_EQ(store->Sweep().value_or(1), 0u);
}

// Ages count on the boot clock, so a wall-clock step expires nothing: within one boot from the
// record's creation, and across boots from the first look of this boot (see below).
TEST_F(OutcomeStoreTest, AgesSurviveWallClockSteps) {
  const struct {
    const char* name;
    std::chrono::hours wallStep, bootStep;
    std::string createdOn, checkedOn;
    bool expired;
  } cases[] = {
      {"a wall-clock step forward within one boot", 48h, 1h, "boot-1", "boot-1", false},
      {"a day within one boot", 25h, 25h, "boot-1", "boot-1", true},
      {"the same step after a reboot", 48h, 0h, "boot-1", "boot-2", false},
      {"a record from the future after a reboot", -48h, 0h, "boot-1", "boot-2", false},
      {"no boot id, a wall-clock step", 48h, 1h, "", "", false},
      {"no boot id, a day of this process", 25h, 25h, "", "", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto store = open({}, std::to_string(++i));
    useFakeClocks(*store, c.createdOn);
    for (const char* key : {"a", "b"}) {
      ASSERT_EQ(begin(*store, key), Kind::First) << c.name;
      finish(*store, key, sold_);
    }
    wall_ += c.wallStep;
    boot_ += c.bootStep;
    useFakeClocks(*store, c.checkedOn);
    EXPECT_EQ(begin(*store, "a"), c.expired ? Kind::First : Kind::Done) << c.name;
    const auto removed = store->Sweep();
    ASSERT_TRUE(removed.has_value()) << c.name << ": " << removed.error().text();
    EXPECT_EQ(*removed, c.expired ? 1u : 0u) << c.name << ": b";
    wall_ -= c.wallStep;
    boot_ -= c.bootStep;
  }
}

// A record of an earlier boot ages from the moment this boot first looks at it, not by the wall
// clock it was made on: after a reboot with a wall clock two days ahead, it is kept for this
// boot's whole period, a restart within the boot going on from the same first look.
TEST_F(OutcomeStoreTest, AnEarlierBootsRecordIsKeptForThisBootsWholePeriod) {
  {
    auto store = open();
    useFakeClocks(*store, "boot-1");
    for (const char* key : {"a", "b"}) {
      ASSERT_EQ(begin(*store, key), Kind::First);
      finish(*store, key, sold_);
    }
  }
  wall_ += 48h;  // the reboot's clock, or a correction of it
  boot_ = 60s;
  {
    auto store = open();
    useFakeClocks(*store, "boot-2");
    EXPECT_EQ(begin(*store, "a"), Kind::Done);
    EXPECT_EQ(store->Sweep().value_or(1), 0u);
  }
  boot_ += 23h;
  auto store = open();  // a restart within boot 2
  useFakeClocks(*store, "boot-2");
  EXPECT_EQ(begin(*store, "a"), Kind::Done) << "23 h since the first look";
  EXPECT_EQ(store->Sweep().value_or(1), 0u);
  boot_ += 2h;
  EXPECT_EQ(begin(*store, "a"), Kind::First) << "25 h since the first look";
  EXPECT_EQ(store->Sweep().value_or(0), 1u) << "b";
}

// A record whose outcome is unknown (its process ended while it ran, or it was marked so) is never
// expired: kept across the period and reboots, still answering Unknown, and counted.
TEST_F(OutcomeStoreTest, AnUnknownOutcomeIsNeverExpired) {
  {
    auto store = open();
    useFakeClocks(*store);
    for (const char* key : {"left", "marked", "sold"}) ASSERT_EQ(begin(*store, key), Kind::First);
    ASSERT_TRUE(store->MarkUnknown(kScope, "marked", kDriverEnded).has_value());
    finish(*store, "sold", sold_);
    EXPECT_EQ(store->GetUsage().unknown, 1u) << "marked; left still runs";
  }
  for (const char* boot : {"boot-1", "boot-2"}) {
    auto store = open();
    useFakeClocks(*store, boot);
    EXPECT_EQ(store->GetUsage().unknown, 2u) << boot;
    (void)store->Sweep();  // the first look
    wall_ += 1000h, boot_ += 1000h;
    EXPECT_EQ(store->Sweep().value_or(9), std::string_view(boot) == "boot-1" ? 1u : 0u) << boot << ": sold only";
    for (const auto& [key, reason] : {std::pair{"left", kServiceEnded}, std::pair{"marked", kDriverEnded}}) {
      const auto c = claim(*store, key);
      EXPECT_EQ(c.kind, Kind::Unknown) << boot << ": " << key;
      EXPECT_EQ(c.reason, reason) << boot << ": " << key;
    }
    EXPECT_EQ(store->GetUsage().unknown, 2u) << boot;
  }
}

// A record whose bytes cannot be read may hide a call that ran: it answers Unknown, a new claim
// never overwrites it, and it is kept and counted whatever its age.
TEST_F(OutcomeStoreTest, AnUnreadableRecordIsUnknownAndKept) {
  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"garbage", [](std::string) { return std::string("garbage"); }},
      {"cut short", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
      {"an unknown format", [](std::string bytes) { return bytes.replace(0, 1, 1, '\x09'); }},
      {"a field missing", [](std::string bytes) { return bytes.substr(0, 1 + 1 + 8 + 8); }},  // the state only
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = std::to_string(++i);
    {
      auto store = open({}, name);
      ASSERT_EQ(begin(*store, "k1"), Kind::First);
      finish(*store, "k1", sold_);
    }
    WriteRaw(path(name), c.damage);
    auto store = open({}, name);
    useFakeClocks(*store);
    EXPECT_EQ(store->GetUsage().unknown, 1u) << c.name;
    wall_ += 25h, boot_ += 25h;
    for (int sweep = 0; sweep < 2; ++sweep) {
      EXPECT_EQ(store->Sweep().value_or(1), 0u) << c.name;
      for (const Claim& got : {claim(*store, "k1"), claim(*store, "k1", "another request"),
                               store->Wait(kScope, "k1", system_clock::now(), 8, {})}) {
        EXPECT_EQ(got.kind, Kind::Unknown) << c.name;
        EXPECT_EQ(got.reason, kUnreadable) << c.name;
      }
    }
    wall_ -= 25h, boot_ -= 25h;
  }
}

// Records of earlier formats still replay, compared as they were: format 1 by a 64-bit digest,
// format 2 by the request's first 64 KiB; both expire a period after this boot first looked.
TEST_F(OutcomeStoreTest, RecordsOfEarlierFormatsReplayAndExpire) {
  const auto u64 = [](std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto text = [&](std::string& out, std::string_view t) {
    u64(out, t.size());
    out.append(t);
  };
  const std::string request = "request";
  const uint64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(wall_.time_since_epoch()).count();
  uint64_t digest = 14695981039346656037ull;
  for (unsigned char c : request) digest = (digest ^ c) * 1099511628211ull;
  digest ^= request.size() * 0x9E3779B97F4A7C15ull;
  std::string first{1, 1};  // format 1, done
  u64(first, wallMs);
  u64(first, 42);  // the run
  u64(first, digest);
  u64(first, sold_.code);
  for (std::string_view t : {std::string_view("CloseReceipt"), std::string_view(sold_.message), std::string_view(sold_.response)})
    text(first, t);
  std::string second{2, 1};  // format 2, done
  for (uint64_t v : {wallMs, uint64_t{1000}, uint64_t{42}, uint64_t{request.size()}, uint64_t{0}, uint64_t(sold_.code)})
    u64(second, v);
  for (std::string_view t : {std::string_view("boot-0"), std::string_view("CloseReceipt"), std::string_view(request),
                             std::string_view(sold_.message), std::string_view(sold_.response), std::string_view()})
    text(second, t);

  int i = 0;
  for (const std::string& record : {first, second}) {
    const std::string name = std::to_string(++i);
    WriteRaw(path(name), [](std::string bytes) { return bytes; }, {{std::string(kScope) + '\0' + "k1", record}});
    auto store = open({}, name);
    useFakeClocks(*store);
    const auto replayed = claim(*store, "k1");
    EXPECT_EQ(replayed.kind, Kind::Done) << "format " << name;
    EXPECT_EQ(replayed.outcome, sold_) << "format " << name;
    EXPECT_EQ(begin(*store, "k1", "CloseReceipt", "another request"), Kind::Conflict) << "format " << name;
    wall_ += 25h, boot_ += 25h;
    EXPECT_EQ(store->Sweep().value_or(0), 1u) << "format " << name << ": found through the index built at the upgrade";
    wall_ -= 25h, boot_ -= 25h;
  }
}

// Closing the store stops its sweeper at once, not at the end of its period.
TEST_F(OutcomeStoreTest, ClosingStopsTheSweeperAtOnce) {
  auto store = open();
  store->StartSweeper(std::chrono::minutes(1), {});  // the service's period, beyond the 30 s waited
  auto closed = std::async(std::launch::async, [&] { store.reset(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
}

TEST_F(OutcomeStoreTest, AFileThatIsNoStoreIsAnError) {
  std::ofstream(path()) << std::string(16384, 'g');
  auto store = OutcomeStore::Open(path());
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().text().find("_outcomes"), std::string::npos) << store.error().text();
}

}  // namespace
}  // namespace idempotency
