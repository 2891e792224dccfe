/*
 * Drives the writer against real files in a temporary folder and checks what is left on disk:
 * whole lines, the right copies, file modes, and recovery after failures. A worker thread gzips
 * rotated copies in the background, so a copy may be plain or compressed when a test looks; the
 * fixture therefore compares copies by their uncompressed name and content. Tests that need a
 * settled folder wait for the worker or destroy the writer, which joins it. Failures are forced
 * through size limits, used-up descriptors or a file in a folder's place, and a clock moved by
 * hand decides when the next attempt is due.
 */
#include "pkg/logger/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "pkg/logger/logger.h"
#include "pkg/logger/test_util.h"
#include "pkg/logger/times.h"

namespace logger {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testing::ReadGzip;
using testing::SplitLines;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

class RotatingWriterTest : public ::testing::Test {
 protected:
  // Rotated copies by their uncompressed name, with their (uncompressed) content.
  std::map<std::string, std::string> Copies() {
    std::map<std::string, std::string> copies;
    for (const std::string& name : ListDir(dir_.path())) {
      if (!name.starts_with("qgs-")) continue;
      const bool gz = name.ends_with(".gz");
      const std::string plain = gz ? name.substr(0, name.size() - 3) : name;
      // The worker removes the source only after its .gz is whole, and removes an unfinished .gz
      // when it stops. Both exist only while a compression is under way, so call this once the
      // worker has ended or while there is nothing to compress.
      EXPECT_FALSE(copies.contains(plain)) << "both " << plain << " and its .gz exist";
      copies[plain] = gz ? ReadGzip(dir_ / name) : ReadFile(dir_ / name);
    }
    return copies;
  }
  bool AllCopiesCompressed() {
    const auto names = ListDir(dir_.path());
    // A .gz still being written does not fool this check, because its .log source stays until the
    // compression is done. With no copies at all the answer is true.
    return std::none_of(names.begin(), names.end(), [](const std::string& n) {
      return n.starts_with("qgs-") && n.ends_with(".log");
    });
  }
  // The worker takes a copy's age from the stamp in its name, not from the file's times, so a file
  // written now can stand for an old copy.
  std::string Stamped(std::chrono::system_clock::duration age) {
    return "qgs-" + FormatBackupStamp(Clock::now() - age) + ".log";
  }

  TempDir dir_;
  std::string path_ = dir_ / "qgs.log";
};

TEST_F(RotatingWriterTest, ConcurrentWritersNeitherSplitNorLoseLines) {
  // A line takes about 150 bytes, so 4000 of them make some 600 KB, or about four copies of 128
  // KB. That is enough for the three asked for below and under kMaxBackups, so the tidying deletes
  // none and every line can be counted.
  constexpr int kThreads = 4, kEvents = 1000;
  constexpr int64_t kMaxSize = 128 * 1024;
  auto log = New(LogFile(path_), MaxSize(kMaxSize));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        log->Info().Int("thread", t).Int("seq", i).Str("pad", std::string(60, 'x')).Msg("burst");
      }
    });
  }
  for (auto& w : writers) w.join();
  // The writers have ended, so no further rotation can add a plain copy once this holds.
  ASSERT_TRUE(WaitUntil([&] { return AllCopiesCompressed(); }));
  log.reset();  // joins the tidy worker

  const auto copies = Copies();
  ASSERT_GE(copies.size(), 3u);
  std::vector<std::string> contents{ReadFile(path_)};
  for (const auto& [name, content] : copies) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(qgs-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) << name;
    contents.push_back(content);
  }
  std::set<std::pair<int, int>> seen;
  for (const std::string& content : contents) {
    EXPECT_LE(static_cast<int64_t>(content.size()), kMaxSize);
    // Rotation happens between lines, so each file has to end with a whole one.
    ASSERT_TRUE(content.empty() || content.ends_with('\n'));
    for (const std::string& line : SplitLines(content)) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(json.is_discarded()) << "split or interleaved line: " << line;
      EXPECT_EQ(json.value("msg", ""), "burst");
      // emplace reports false for a pair seen before, which catches a line written twice; the
      // count after the loops catches a lost one.
      EXPECT_TRUE(seen.emplace(json.value("thread", -1), json.value("seq", -1)).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEvents});
}

TEST_F(RotatingWriterTest, LineThatWouldCrossTheLimitStartsTheNewFile) {
  const std::string line(49, 'a');
  {
    // Each long line is 49 + 1 = 50 bytes. The second brings the file to exactly 100, which is not
    // over the limit; "b\n" would make it 102, so the file is rotated first.
    RotatingWriter writer(path_, 100);
    ASSERT_TRUE(writer.Write(line + "\n"));
    ASSERT_TRUE(writer.Write(line + "\n"));  // exactly at the limit: still the same file
    // The first open has already asked for a tidy, but there is no copy yet for the worker to
    // touch.
    EXPECT_TRUE(Copies().empty());
    ASSERT_TRUE(writer.Write("b\n"));
  }
  const auto copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, line + "\n" + line + "\n");
  EXPECT_EQ(ReadFile(path_), "b\n");
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryCopy) {
  {
    // Nine digits and a break fill the 10 bytes, so each write after the first rotates: five
    // copies and the current file. Copies that fall within one millisecond get names a millisecond
    // apart.
    RotatingWriter writer(path_, 10);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer.Write(std::to_string(100000000 + i) + "\n"));
  }
  std::string all;
  // The map goes by name and the stamps sort by time, so joining the copies gives the lines in the
  // order they were written, with the current file last.
  for (const auto& [name, content] : Copies()) all += content;
  all += ReadFile(path_);
  EXPECT_EQ(all, "100000000\n100000001\n100000002\n100000003\n100000004\n100000005\n");
}

// A FIFO or a link at the log's place (a driver writes into the same folder) is neither waited
// on nor written through: it is moved aside with one line, and the log goes on in a fresh file.
TEST_F(RotatingWriterTest, FifoOrLinkAtThePathIsMovedAsideAndAFreshFileWritten) {
  // The target of the last link: it must be neither written to nor cut to nothing through that
  // link.
  WriteFile(dir_ / "outside", "elsewhere");
  const struct {
    const char* name;
    std::function<void()> make;
    const char* kind;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "a FIFO"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path_); }, "a symbolic link"},
      {"link to a file", [&] { std::filesystem::create_symlink(dir_ / "outside", path_); }, "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log and the moved-aside entry of the case before, so that the count of three
    // holds for each case.
    for (const auto& name : ListDir(dir_.path()))
      if (name != "outside") std::filesystem::remove(dir_ / name);
    c.make();
    ::testing::internal::CaptureStderr();
    {
      RotatingWriter writer(path_, 100);
      ASSERT_TRUE(writer.Write("line\n"));
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    // Compared whole, so exactly one notice is allowed.
    EXPECT_EQ(told, "logger: open " + path_ + ": not a regular file (" + c.kind +
                        "); moved aside, a new log file is started\n");
    // lstat looks at the entry itself; stat would follow a link left in place and could report its
    // target as a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(path_), "line\n");
    // The moved-aside entry is named like a copy, and the worker may try to compress it, but it is
    // not a regular file, so the compression gives up and leaves it there.
    EXPECT_EQ(ListDir(dir_.path()).size(), 3u);  // the log, what was moved aside, and outside
    EXPECT_EQ(ReadFile(dir_ / "outside"), "elsewhere");
  }
}

TEST_F(RotatingWriterTest, FolderAndFileModes) {
  // The umask belongs to the whole process, so the old one is kept and put back for the tests that
  // follow.
  const mode_t savedMask = ::umask(022);
  const std::string path = dir_ / "a/b/qgs.log";
  RotatingWriter writer(path, 10);
  ASSERT_TRUE(writer.Write("1\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // After rotation the fresh file has the old one's mode, whatever the umask, but never more
  // open than a new log's.
  ::umask(077);
  // The fresh mode is the old one masked with 0640: 0644 loses the read bit for others, 0666 also
  // the group's write bit, and 0600 stays as it is. A umask of 077 alone would turn 0640 into
  // 0600, so the writer has to set the mode after creating the file.
  const std::pair<mode_t, mode_t> cases[] = {{0600, 0600}, {0644, 0640}, {0666, 0640}};
  for (const auto& [old, fresh] : cases) {
    ASSERT_EQ(::chmod(path.c_str(), old), 0);
    // These 10 bytes fill a file, so with anything already in it every such write rotates, and
    // stat then sees the fresh file.
    ASSERT_TRUE(writer.Write("123456789\n"));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, fresh) << std::oct << old;
  }
  ::umask(savedMask);
  EXPECT_EQ(ReadFile(path), "123456789\n");
}

TEST_F(RotatingWriterTest, FirstOpenTidiesToTenNewestCopiesWithinThirtyDaysCompressed) {
  std::map<std::string, std::string> kept;
  // Copies from 1 to 12 hours old: the ten newest are kept, the 11 and 12 hour ones go.
  for (int k = 1; k <= 12; ++k) {
    const std::string name = Stamped(std::chrono::hours(k));
    WriteFile(dir_ / name, "copy " + std::to_string(k) + "\n");
    ASSERT_EQ(::chmod((dir_ / name).c_str(), k == 1 ? 0644 : 0640), 0);  // the first of an older, looser kind
    if (k <= 10) kept[name] = "copy " + std::to_string(k) + "\n";
  }
  WriteFile(dir_ / Stamped(std::chrono::hours(31 * 24)), "too old\n");
  // Neither file is a copy of this log: one lacks the "qgs-" prefix, the other has it but no stamp
  // that can be parsed. Both must stay, uncompressed.
  WriteFile(dir_ / "other.log", "not ours\n");
  WriteFile(dir_ / "qgs-not-a-stamp.log", "not a copy\n");

  std::vector<std::string> want{"other.log", "qgs-not-a-stamp.log", "qgs.log"};
  for (const auto& [name, _] : kept) want.push_back(name + ".gz");
  std::sort(want.begin(), want.end());

  RotatingWriter writer(path_);
  // The first write opens the file, and that open is what asks for the tidy; making the writer
  // starts nothing.
  ASSERT_TRUE(writer.Write("first\n"));
  // The lists agree only when the last plain copy is gone, and a source is removed after its .gz
  // is closed, so the contents can be read right away.
  ASSERT_TRUE(WaitUntil([&] { return ListDir(dir_.path()) == want; })) << ::testing::PrintToString(ListDir(dir_.path()));
  for (const auto& [name, content] : kept) {
    EXPECT_EQ(ReadGzip(dir_ / (name + ".gz")), content);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / (name + ".gz")).c_str(), &st), 0);
    // Holds for the 0644 copy too: its .gz gets 0644 masked with 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST_F(RotatingWriterTest, DestroyedWhileCompressingLeavesEveryCopyWhole) {
  std::mt19937 random(42);
  std::map<std::string, std::string> originals;
  for (int k = 1; k <= 6; ++k) {
    // 2 MiB of random letters compress slowly, which gives the destructor a good chance to arrive
    // in the middle of a copy. The fixed seed keeps the content the same in each run.
    std::string content(2 << 20, '\0');
    for (char& c : content) c = static_cast<char>('a' + random() % 26);
    const std::string name = Stamped(std::chrono::minutes(k));
    WriteFile(dir_ / name, content);
    originals[name] = std::move(content);
  }
  {
    RotatingWriter writer(path_);
    ASSERT_TRUE(writer.Write("start tidy\n"));
  }  // the worker is stopped, possibly in the middle of a copy
  // True however far the worker came: finished copies are read back through gzip, and an
  // interrupted one leaves its source in place with no .gz beside it.
  EXPECT_EQ(Copies(), originals);
}

// A clock for the writer's retry pacing that moves only when the test moves it.
class ManualClock {
 public:
  // The returned function points to this clock, so the clock has to outlive the writer; the tests
  // declare it first.
  RotatingWriter::SteadyNow Now() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(RotatingWriterTest, WriteFailingPartwayLeavesOnlyWholeLines) {
  const std::string first = R"({"n":1})" "\n";
  const std::string cut = R"({"n":3,"pad":")" + std::string(64, 'x') + "\"}\n";
  const std::string next = R"({"n":5})" "\n";
  ManualClock clock;
  RotatingWriter writer(path_, RotatingWriter::kDefaultMaxSize, clock.Now());
  ASSERT_TRUE(writer.Write(first));
  {
    // The first line is 8 bytes, so the limit is 24: 16 bytes of the 81 in cut reach the file
    // before the write fails, and the writer cuts it back to 8.
    testing::FileSizeLimit full(first.size() + 16);  // room for 16 bytes of the next line
    const auto written = writer.Write(cut);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text(), ::testing::HasSubstr("File too large"));
  }
  // The failure closed the file and set a pause. An attempt is due once the interval has fully
  // passed, and it reopens the file and reads its size anew.
  clock.Advance(RotatingWriter::kRetryInterval);
  ASSERT_TRUE(writer.Write(next));
  EXPECT_EQ(ReadFile(path_), first + next);
}

TEST_F(RotatingWriterTest, FailingLogIsTriedAgainOncePerIntervalAndDropsTheEventsBetween) {
  const std::string blocker = dir_ / "logs";
  WriteFile(blocker, "a file where the log folder should be\n");
  const std::string path = blocker + "/qgs.log";
  ManualClock clock;
  RotatingWriter writer(path, RotatingWriter::kDefaultMaxSize, clock.Now());

  // Counts the writes that really tried the file: an event dropped during the pause fails as well,
  // but with an error that IsDroppedEvent recognises.
  const auto attempts = [&](int events) {
    int count = 0;
    for (int i = 0; i < events; ++i) {
      const auto written = writer.Write("lost\n");
      EXPECT_FALSE(written);
      if (!written && !IsDroppedEvent(written.error())) ++count;
    }
    return count;
  };
  EXPECT_EQ(attempts(200), 1);
  // One millisecond short of the interval, so all ten events are dropped without a try.
  clock.Advance(RotatingWriter::kRetryInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(attempts(10), 0);
  clock.Advance(std::chrono::milliseconds(1));
  const auto again = writer.Write("lost\n");
  ASSERT_FALSE(again);
  // 199 of the first 200 events and the ten after them were dropped, which makes 209. The attempt
  // reports the number and starts it again from zero.
  EXPECT_THAT(again.error().text(), ::testing::HasSubstr("(209 events dropped since the last attempt)"));

  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  // The path is usable again, but the pause set by the last attempt still runs, so the event is
  // dropped unseen.
  EXPECT_FALSE(writer.Write("dropped\n"));
  clock.Advance(RotatingWriter::kRetryInterval);
  ASSERT_TRUE(writer.Write("written\n"));
  // A success ends the pause, so this line needs no step of the clock.
  ASSERT_TRUE(writer.Write("and the next\n"));
  EXPECT_EQ(ReadFile(path), "written\nand the next\n");
}

TEST_F(RotatingWriterTest, ExistingLogThatCannotBeOpenedNowKeepsItsPlace) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's dynamic type check misfires inside fmt while no descriptor is free; the plain and
  // ThreadSanitizer suites run this case.
  GTEST_SKIP() << "not under AddressSanitizer with UBSan";
#endif
  WriteFile(path_, "old\n");
  ManualClock clock;
  RotatingWriter writer(path_, RotatingWriter::kDefaultMaxSize, clock.Now());
  {
    // Looking the file up needs no descriptor, but opening it does. The writer then returns the
    // error without renaming the log.
    testing::NoFreeDescriptors exhausted;
    const auto written = writer.Write("lost\n");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().text(), ::testing::HasSubstr("Too many open files"));
  }
  clock.Advance(RotatingWriter::kRetryInterval);
  ASSERT_TRUE(writer.Write("new\n"));
  // No copy appeared, and the old content is still ahead of the new line: the log was reopened for
  // appending, not started afresh.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"qgs.log"});
  EXPECT_EQ(ReadFile(path_), "old\nnew\n");
}

}  // namespace
}  // namespace logger
