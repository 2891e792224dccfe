/*
 * Exercises OpenRegularFile in a real temporary folder. Each odd entry is put at the same path and
 * opened with three sets of flags, expecting the exact error text; a FIFO open that waited would
 * hang the run. Then a new file is created and written, and an absent one is refused with the
 * system's reason.
 */
#include "pkg/logger/fileutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "pkg/logger/test_util.h"

namespace logger {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// What a driver can put in the log folder in place of a file: none of it is opened for use,
// none of it makes the open wait, and the error says what was there.
TEST(OpenRegularFile, OpensOnlyARegularFileAndNeverWaits) {
  TempDir dir;
  WriteFile(dir / "outside", "elsewhere");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
  } cases[] = {
      {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "a symbolic link"},
      {"link to a regular file", [&](const std::string& p) { std::filesystem::create_symlink(dir / "outside", p); },
       "a symbolic link"},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "odd.log";
    // Clears the entry of the case before; for a link, only the link goes, not its target.
    std::filesystem::remove_all(path);
    c.make(path);
    // The last set would empty the link's target if the link were followed, which the check of
    // "outside" after the loop would show.
    for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT | O_TRUNC}) {
      const auto opened = OpenRegularFile(path, flags, 0600);
      ASSERT_FALSE(opened) << flags;
      EXPECT_EQ(opened.error().text(), "open " + path + ": not a regular file (" + c.kind + ")");
    }
  }
  EXPECT_EQ(ReadFile(dir / "outside"), "elsewhere");

  struct stat st {};
  const auto made = OpenRegularFile(dir / "new.log", O_WRONLY | O_CREAT, 0600, &st);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(::write(*made, "x", 1), 1);
  ::close(*made);
  EXPECT_EQ(ReadFile(dir / "new.log"), "x");
  // Without O_CREAT nothing is made, so the reason comes from open itself.
  const auto missing = OpenRegularFile(dir / "absent", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "absent") + ": No such file or directory");
}

}  // namespace
}  // namespace logger
