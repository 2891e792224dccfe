// The batching writer: lines from many threads arrive whole and in each thread's order, nothing
// is lost on a close or a fatal exit, rotation cuts the files where per-line writing would, and
// callers are held back only when the backlog reaches its bound.
#include "pkg/logger/batching_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "pkg/logger/console.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/rotating_writer.h"
#include "pkg/logger/test_util.h"

namespace logger {
namespace {

using testing::ListDir;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;

std::string numbered(int thread, int i) { return fmt::format("{{\"t\":{},\"i\":{}}}\n", thread, i); }

TEST(BatchingWriter, LinesFromManyThreadsAreWholeAndInOrderAfterAFlush) {
  TempDir dir;
  BatchingWriter writer(std::make_unique<RotatingWriter>(dir / "log"));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(writer.Write(numbered(t, i)));
    });
  for (auto& thread : threads) thread.join();
  writer.Flush();

  std::map<int, int> next;  // per thread, the number of its next line
  for (const auto& line : SplitLines(ReadFile(dir / "log"))) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"t\":%d,\"i\":%d}", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]++) << "thread " << t;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// The contents of the files a log leaves behind, oldest first: the rotated copies by name (their
// stamps sort in time; the tidy worker may have compressed some), then the live file.
std::vector<std::string> filesInOrder(const TempDir& dir) {
  std::vector<std::string> contents;
  for (const auto& name : ListDir(dir.path()))
    if (name != "log") contents.push_back(name.ends_with(".gz") ? testing::ReadGzip(dir / name) : ReadFile(dir / name));
  contents.push_back(ReadFile(dir / "log"));
  return contents;
}

TEST(BatchingWriter, RotatesWhereOneWritePerLineWould) {
  // Lines of varied length, some exactly filling what is left, one over the limit (refused).
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(std::string(static_cast<size_t>(1 + (i * 7) % 40), 'a' + i % 26) + "\n");
  lines.insert(lines.begin() + 10, std::string(2000, 'x') + "\n");
  // Few enough rotations that the tidy worker keeps every copy.
  for (const int64_t maxSize : {64, 100, 1000}) {
    TempDir perLine, batched;
    {
      RotatingWriter writer(perLine / "log", maxSize);
      for (const auto& line : lines) (void)writer.Write(line);
    }
    {
      BatchingWriter writer(std::make_unique<RotatingWriter>(batched / "log", maxSize));
      for (const auto& line : lines) (void)writer.Write(line);
    }
    EXPECT_EQ(filesInOrder(batched), filesInOrder(perLine)) << "max size " << maxSize;
  }
}

TEST(BatchingWriter, CloseWritesEverythingAndLaterLinesGoStraightToTheFile) {
  TempDir dir;
  BatchingWriter writer(std::make_unique<RotatingWriter>(dir / "log"));
  ASSERT_TRUE(writer.Write("one\n"));
  writer.Close();
  EXPECT_EQ(ReadFile(dir / "log"), "one\n");
  ASSERT_TRUE(writer.Write("two\n"));
  EXPECT_EQ(ReadFile(dir / "log"), "one\ntwo\n");
}

TEST(BatchingWriterDeathTest, FatalExitAndExitProcessWriteWhatWasQueued) {
  TempDir dir;
  EXPECT_EXIT(
      {
        auto log = New(LogFile(dir / "log"), Batched(true));
        for (int i = 0; i < 1000; ++i) log->Info().Int("i", i).Send();
        log->Fatal().Msg("bye");
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = SplitLines(ReadFile(dir / "log"));
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_THAT(lines.back(), ::testing::HasSubstr(R"("msg":"bye")"));

  // Another logger's lines are flushed too when the process ends through ExitProcess.
  EXPECT_EXIT(
      {
        auto log = New(LogFile(dir / "other"), Batched(true));
        for (int i = 0; i < 1000; ++i) log->Info().Int("i", i).Send();
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(SplitLines(ReadFile(dir / "other")).size(), 1000u);
}

// A destination that holds every write until released.
class HeldTarget : public LineWriter {
 public:
  vexo10::Status Write(std::string_view) override { return {}; }
  vexo10::Status WriteLines(std::string_view lines) override {
    released_.wait();
    bytes += lines.size();
    return {};
  }
  std::shared_future<void> released_;
  std::atomic<size_t> bytes = 0;
};

TEST(BatchingWriter, CallersWaitOnlyOnceTheBacklogReachesItsBound) {
  std::promise<void> release;
  auto target = std::make_unique<HeldTarget>();
  target->released_ = release.get_future().share();
  HeldTarget* held = target.get();
  BatchingWriter writer(std::move(target));
  const std::string line(1023, 'z');
  // The first batch is taken by the writer's thread and held; then the buffer fills to its bound.
  std::atomic<size_t> handed = 0;
  std::thread caller([&] {
    for (size_t i = 0; i < 3 * BatchingWriter::kMaxPending / 1024; ++i) {
      (void)writer.Write(line + "\n");
      ++handed;
    }
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return handed >= BatchingWriter::kMaxPending / 1024; },
                                 std::chrono::seconds(20)));
  // Held back: far fewer lines handed over than the caller wants to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(handed.load(), 3 * BatchingWriter::kMaxPending / 1024);
  release.set_value();
  caller.join();
  writer.Flush();
  EXPECT_EQ(held->bytes.load(), 3 * BatchingWriter::kMaxPending);
}

}  // namespace
}  // namespace logger
