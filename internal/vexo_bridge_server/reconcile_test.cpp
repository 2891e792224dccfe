// Settling an unknown keyed call with the register: the decision from the noted and the current
// register, and what counts as another document passed to the register since the note.
#include "internal/vexo_bridge_server/reconcile.h"

#include <gtest/gtest.h>

#include "pkg/logger/test_util.h"

namespace vexo_bridge_server {
namespace {

vexo_manager::EcrInfo Register(uint32_t lastDocument, std::string fn = "9999000011112222") {
  vexo_manager::EcrInfo info;
  info.SerialNumber = "0149000000001";
  info.SerialNumberFn = std::move(fn);
  info.FnFiscalDocumentNumber = lastDocument;
  return info;
}

TEST(Settle, DecidesFromTheRegistersLastDocument) {
  const idempotency::RegisterNote noted{"0149000000001", "9999000011112222", 10, 1, 1, 1};
  struct Case {
    const char* what;
    vexo_manager::EcrInfo now;
    bool nothingPassed;
    Settlement settlement;
    const char* evidence;
  };
  const Case cases[] = {
      {"same document", Register(10), false, Settlement::NothingRecorded, ""},
      {"one more", Register(11), true, Settlement::Recorded, ""},
      {"one more beside another call", Register(11), false, Settlement::Unsettled,
       "was 10 before the call and is 11 now: another call"},
      {"two more", Register(12), true, Settlement::Unsettled, "was 10 before the call and is 12 now: more than one"},
      {"fewer", Register(3), true, Settlement::Unsettled, "is 3 now: it has fewer documents"},
      {"another storage", Register(11, "9999000099990000"), true, Settlement::Unsettled,
       "its fiscal storage 9999000099990000 is another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict v = Settle(noted, c.now, c.nothingPassed);
    EXPECT_EQ(v.settlement, c.settlement);
    EXPECT_EQ(v.document, c.settlement == Settlement::Recorded ? 11u : 0u);
    EXPECT_NE(v.evidence.find(c.evidence), std::string::npos) << v.evidence;
  }
}

class RegisterPassesTest : public ::testing::Test {
 protected:
  std::shared_ptr<idempotency::OutcomeStore> store() {
    if (!store_) store_ = std::move(*idempotency::OutcomeStore::Open(dir_.path() + "/_outcomes"));
    return store_;
  }
  logger::testing::TempDir dir_;
  std::shared_ptr<idempotency::OutcomeStore> store_;
};

TEST_F(RegisterPassesTest, AnotherDocumentCallSinceTheNoteIsSeenAlsoAfterARestart) {
  const std::string serial = "0149000000001";
  // A keyed call's note, taken as the service takes it: unsettled, passed, the register asked.
  auto keyed = [&](RegisterPasses& passes, const std::string& key, uint32_t lastDocument) {
    passes.Unsettled(serial, key);
    auto mine = passes.Pass(serial);
    return passes.Note(mine, Register(lastDocument));
  };
  idempotency::RegisterNote quiet, busy, crowded;
  {
    RegisterPasses passes(store());
    quiet = keyed(passes, "k1", 10);
    EXPECT_TRUE(passes.NothingPassedSince(quiet));
    busy = keyed(passes, "k2", 11);
    EXPECT_FALSE(passes.NothingPassedSince(quiet)) << "k2 passed since k1's note";
    EXPECT_TRUE(passes.NothingPassedSince(busy));
    { auto other = passes.Pass(serial); }  // a sale on another session
    EXPECT_FALSE(passes.NothingPassedSince(busy));
    {
      auto other = passes.Pass(serial);  // in flight while k3 passes
      crowded = keyed(passes, "k3", 12);
    }
    EXPECT_FALSE(passes.NothingPassedSince(crowded));
  }
  // A new process: the sale after k2's note raised the register's epoch (k1 and k2 were
  // unsettled), so k2 is not settled as recorded; a note that nothing followed still is, until
  // this process passes a call itself.
  EXPECT_FALSE(RegisterPasses(store()).NothingPassedSince(busy));
  idempotency::RegisterNote last;
  {
    RegisterPasses before(store());
    last = keyed(before, "k4", 13);
  }
  RegisterPasses after(store());
  EXPECT_TRUE(after.NothingPassedSince(last));
  { auto sale = after.Pass(serial); }
  EXPECT_FALSE(after.NothingPassedSince(last)) << "this process passed a document call since";
}

}  // namespace
}  // namespace vexo_bridge_server
