// A keyed call's note of its register: kept with its claim across the store's restart, given to
// the retry that finds the outcome unknown, and the claim taken again by one retry only.
#include "internal/idempotency/register_note.h"

#include <gtest/gtest.h>

#include "internal/idempotency/outcome_store.h"
#include "pkg/logger/test_util.h"

namespace idempotency {
namespace {

using Kind = Claim::Kind;

constexpr std::string_view kNotedScope = "register 0149000000001";
// In declaration order: lastDocument 41, run 77, passes 3, epoch 5. The numbers all differ, so
// swapping two of them in the coding would break the round trip.
const RegisterNote kNote{"0149000000001", "9999000011112222", 41, 77, 3, 5};

class RegisterNoteTest : public ::testing::Test {
 protected:
  // Uses the same path in dir_ each time, so a store opened after the first is destroyed reads
  // what that one kept. A failed open is recorded as a test failure and gives a null pointer.
  std::unique_ptr<OutcomeStore> open() {
    auto store = OutcomeStore::Open(dir_.path() + "/_outcomes");
    EXPECT_TRUE(store.has_value()) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }
  // A store error is recorded and then comes back as Refused, so the caller has a Claim to compare
  // and never reads an empty result.
  static Claim begin(OutcomeStore& store, std::string_view key) {
    auto claim = store.Begin(kNotedScope, key, "VexoCallMethod", "sale");
    EXPECT_TRUE(claim.has_value()) << claim.error().text();
    return claim ? *claim : Claim{Kind::Refused, {}, {}, {}};
  }
  // Fills note only when the store answered; on an error the caller's value stays as it was and
  // the kind is Refused.
  static Kind reclaim(OutcomeStore& store, std::string_view key, std::optional<RegisterNote>* note = nullptr) {
    auto claim = store.Reclaim(kNotedScope, key);
    EXPECT_TRUE(claim.has_value()) << claim.error().text();
    if (note && claim) *note = claim->note;
    return claim ? claim->kind : Kind::Refused;
  }
  logger::testing::TempDir dir_;
};

TEST(RegisterNoteCoding, ReadsWhatItWroteAndNothingElse) {
  const std::string bytes = EncodeRegisterNote(kNote);
  EXPECT_EQ(DecodeRegisterNote(bytes), kNote);
  // Cuts at every length short of the whole, zero included. For kNote the whole is 1 + (8 + 13) +
  // (8 + 16) + 4 * 8 = 78 bytes, so cuts 0 to 77 must each be refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(DecodeRegisterNote(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(DecodeRegisterNote(bytes + "x"));
  // Only the format byte differs here; the fields behind it are intact and would decode if that
  // byte were ignored.
  EXPECT_FALSE(DecodeRegisterNote("\x02" + bytes.substr(1)));
}

TEST_F(RegisterNoteTest, NoteOutlivesTheServiceAndOneRetrySettlesTheKey) {
  {
    // Three keys take three paths: "ended" is noted and left running, "driver" is noted and marked
    // unknown, "plain" is marked unknown with no note. The inner scope destroys the store, so the
    // next open has only what was kept on disk.
    auto store = open();
    ASSERT_EQ(begin(*store, "ended").kind, Kind::First);
    ASSERT_TRUE(store->Note(kNotedScope, "ended", kNote).has_value());
    EXPECT_FALSE(store->Note(kNotedScope, "nobody", kNote).has_value()) << "no running claim to note";
    ASSERT_EQ(begin(*store, "driver").kind, Kind::First);
    ASSERT_TRUE(store->Note(kNotedScope, "driver", kNote).has_value());
    ASSERT_TRUE(store->MarkUnknown(kNotedScope, "driver", kDriverEnded).has_value());
    ASSERT_EQ(begin(*store, "plain").kind, Kind::First);
    ASSERT_TRUE(store->MarkUnknown(kNotedScope, "plain", kDriverEnded).has_value());
  }  // the service ends with "ended" running
  auto store = open();
  for (const char* key : {"ended", "driver"}) {
    SCOPED_TRACE(key);
    // Begin on an unknown key reports it with its note but does not take the claim: the Reclaim
    // below still gets First.
    const Claim unknown = begin(*store, key);
    EXPECT_EQ(unknown.kind, Kind::Unknown);
    EXPECT_EQ(unknown.note, kNote);
    std::optional<RegisterNote> note;
    EXPECT_EQ(reclaim(*store, key, &note), Kind::First);
    EXPECT_EQ(note, kNote);
    // The claim taken just above is still unsettled, so a second retry finds it running and must
    // not run the call as well.
    EXPECT_EQ(reclaim(*store, key), Kind::Running) << "one retry settles it";
  }
  // Settled: the outcome is the key's; left unknown again: the note stays for the next retry.
  ASSERT_TRUE(store->Finish(kNotedScope, "ended", {6, "recorded as 42", ""}).has_value());
  EXPECT_EQ(begin(*store, "ended").kind, Kind::Done);
  EXPECT_EQ(reclaim(*store, "ended"), Kind::Done);
  // The loop reclaimed "driver", so it is running again here and can be marked unknown a second
  // time without a new Note.
  ASSERT_TRUE(store->MarkUnknown(kNotedScope, "driver", kDriverEnded).has_value());
  EXPECT_EQ(begin(*store, "driver").note, kNote);
  EXPECT_EQ(begin(*store, "plain").note, std::nullopt);
}

TEST_F(RegisterNoteTest, RegisterEpochsCountUpAndLast) {
  {
    auto store = open();
    // The fallback 99 is a value no step here expects, so a store error cannot pass for an epoch
    // of 0. A register never bumped reads as 0.
    EXPECT_EQ(store->RegisterEpoch("A").value_or(99), 0u);
    EXPECT_EQ(store->BumpRegisterEpoch("A").value_or(99), 1u);
    EXPECT_EQ(store->BumpRegisterEpoch("A").value_or(99), 2u);
    EXPECT_EQ(store->RegisterEpoch("B").value_or(99), 0u);
  }
  // The first store is closed by now, so the 2 can only come from disk.
  EXPECT_EQ(open()->RegisterEpoch("A").value_or(99), 2u);
}

}  // namespace
}  // namespace idempotency
