/*
 * Checks the limits read from the environment, the creation of the state folder, the move of a
 * store into it, the tmpfs check and the rules for idempotency keys. The setting tests run a table
 * through setenv and unset the variable after it, as the environment belongs to the whole process.
 * The folder tests use real files in a TempDir, and the tmpfs test skips where the machine's
 * mounts cannot show the difference.
 */
#include "internal/idempotency/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/idempotency/key.h"
#include "pkg/logger/test_util.h"

namespace idempotency {
namespace {

namespace fs = std::filesystem;

// Both edges are tried from both sides: 1 and 720 pass, 0 and 721 do not. "24h" fails for the text
// after the number, the long row of nines for overflowing a long, and empty text gives the default
// of 24.
TEST(StateFolder, KeepHoursAreBounded) {
  struct Case {
    const char* text;
    long hours;  // 0: refused
  } cases[] = {{"", 24}, {"1", 1}, {"720", 720}, {"0", 0}, {"721", 0}, {"-3", 0}, {"24h", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    ::setenv("OVRA_IDEMPOTENCY_HOURS", c.text, 1);
    const auto keep = KeepFromEnv();
    if (c.hours == 0) {
      ASSERT_FALSE(keep.has_value()) << c.text;
      // The message must name the setting, so that whoever starts the service can tell which
      // variable to correct.
      EXPECT_NE(keep.error().text().find("OVRA_IDEMPOTENCY_HOURS"), std::string::npos) << keep.error().text();
    } else {
      ASSERT_TRUE(keep.has_value()) << c.text;
      EXPECT_EQ(keep->count(), c.hours) << c.text;
    }
  }
  ::unsetenv("OVRA_IDEMPOTENCY_HOURS");
}

// The same scheme with edges 1 and 100; "10%" is refused because the sign is left over after the
// number.
TEST(StateFolder, TheShareOfARegisterIsBounded) {
  struct Case {
    const char* text;
    unsigned percent;  // 0: refused
  } cases[] = {{"", 10}, {"1", 1}, {"100", 100}, {"0", 0}, {"101", 0}, {"-3", 0}, {"10%", 0}};
  for (const auto& c : cases) {
    ::setenv("OVRA_OUTCOME_SHARE_PER_REGISTER", c.text, 1);
    const auto share = SharePerRegisterFromEnv();
    if (c.percent == 0) {
      ASSERT_FALSE(share.has_value()) << c.text;
      EXPECT_NE(share.error().text().find("OVRA_OUTCOME_SHARE_PER_REGISTER"), std::string::npos) << share.error().text();
    } else {
      ASSERT_TRUE(share.has_value()) << c.text;
      EXPECT_EQ(*share, c.percent) << c.text;
    }
  }
  ::unsetenv("OVRA_OUTCOME_SHARE_PER_REGISTER");
}

// A store an earlier version kept in the log folder moves to the state folder, unless one is
// there already; its lock file stays behind as it holds nothing.
TEST(StateFolder, AStoreInTheLogFolderMovesOnce) {
  logger::testing::TempDir dir;
  // Neither "state" nor "deeper" exists yet, so PrepareStateDir has to make the parent too.
  const std::string logs = dir.path() + "/logs/", state = dir.path() + "/state/deeper/";
  fs::create_directories(logs);
  ASSERT_TRUE(PrepareStateDir(state).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The exact 0750 holds under any file-creation
  // mask because the mode is set again after mkdir.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The unnamed stream is destroyed at the end of the statement, so the text is written and the
  // file closed before the move.
  std::ofstream(logs + "_outcomes") << "records";
  std::ofstream(logs + "_outcomes-lock") << "lock";
  auto moved = MoveStoreFromLogFolder(logs, state);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(logs + "_outcomes"));
  // Reading the text back shows that the content came along, not just the name.
  std::ifstream in(state + "_outcomes");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "records");
  // Now both folders have a store: the move must answer false and leave this one where it is.
  std::ofstream(logs + "_outcomes") << "older";
  moved = MoveStoreFromLogFolder(logs, state);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(*moved) << "the state folder's own store wins";
  EXPECT_TRUE(fs::exists(logs + "_outcomes"));

  // A link the driver put there is no store of earlier versions: it stays where it is.
  fs::remove(state + "_outcomes");
  fs::remove(logs + "_outcomes");
  // /dev/zero never ends, so code that followed the link and copied from it would not finish.
  fs::create_symlink("/dev/zero", logs + "_outcomes");
  moved = MoveStoreFromLogFolder(logs, state);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), logs + "_outcomes is not a regular file: left in the log folder");
  EXPECT_TRUE(fs::is_symlink(logs + "_outcomes"));
  // Checked through symlink_status because plain exists follows links and would miss a dangling
  // one moved here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(state + "_outcomes")));
}

TEST(StateFolder, AFolderThatAStartEmptiesIsTold) {
  if (VolatileReason("/dev/shm").empty()) GTEST_SKIP() << "/dev/shm is no tmpfs here";
  EXPECT_NE(VolatileReason("/dev/shm").find("tmpfs"), std::string::npos);
  logger::testing::TempDir dir;
  // With /tmp itself on a tmpfs the temporary folder rightly gets a reason, so the empty answer
  // expected below could not be shown.
  if (dir.path().starts_with("/tmp") && !VolatileReason("/tmp").empty()) GTEST_SKIP() << "/tmp is a tmpfs here";
  EXPECT_EQ(VolatileReason(dir.path()), "");
}

// The good keys touch the limits: lengths 1 and 128, and "!" and "~", the first and last printable
// ASCII characters after the space.
TEST(IdempotencyKey, OnlyPrintableAsciiOfBoundedLength) {
  for (const std::string& good : {std::string("a"), std::string("550e8400-e29b-41d4-a716-446655440000"),
                                  std::string(128, '~'), std::string("!")})
    EXPECT_TRUE(IsValidKey(good)) << good;
  // One character too many, a space, control characters, 0x7f and non-ASCII letters are each
  // refused. The last key gives its length of 3, or the string would end at the zero byte and be
  // the valid "a".
  for (const std::string& bad : {std::string(), std::string(129, 'k'), std::string("продажа-1"), std::string("a b"),
                                std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_FALSE(IsValidKey(bad)) << bad;
}

}  // namespace
}  // namespace idempotency
