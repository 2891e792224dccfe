#include "pkg/logger/crash_handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/logger/console.h"
#include "pkg/logger/test_util.h"

namespace logger {
namespace {

using nlohmann::json;
using testing::ReadFile;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// In the child: a service log and a batched console line still pending, then the crash.
[[noreturn]] void crashWithPendingLines(const std::string& file, int signal) {
  auto log = New(LogFile(file), Batched(true));
  auto console = BatchedConsoleLog();
  if (!InstallCrashHandler(log)) std::_Exit(2);
  log->Info().Str("request", "libvexo_beep").Msg("pending line");
  console("pending console line");
  if (signal == SIGSEGV) {
    static int* volatile nowhere = reinterpret_cast<int*>(64);  // never mapped, and not null for UBSan
    *nowhere = 1;  // a genuine fault, as a driver would make it
  }
  std::abort();
}

class CrashHandlerDeathTest : public ::testing::Test {
 protected:
  // Re-run the binary for the child: a forked copy would inherit other tests' writer threads.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same path in the parent and in the re-run child, which makes a fixture of its own.
    const auto parent = ::testing::internal::InDeathTestChild() ? ::getppid() : ::getpid();
    file_ = (std::filesystem::temp_directory_path() / ("crash_handler_test." + std::to_string(parent) + ".log")).string();
  }
  void TearDown() override { std::filesystem::remove(file_); }

  std::string file_;
};

class CrashSignalDeathTest : public CrashHandlerDeathTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashSignalDeathTest, PendingLinesThenARecordThenDeathByTheSameSignal) {
  const int signal = GetParam();
  const std::string name = signal == SIGSEGV ? "SIGSEGV" : "SIGABRT";
  EXPECT_EXIT(crashWithPendingLines(file_, signal), ::testing::KilledBySignal(signal),
              "pending console line.*\"signalName\":\"" + name + "\"");

  const auto lines = linesOf(ReadFile(file_));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file_);
  EXPECT_EQ(json::parse(lines[0])["msg"], "pending line");
  const json record = json::parse(lines[1]);
  EXPECT_EQ(record["level"], "fatal");
  EXPECT_EQ(record["signal"], signal);
  EXPECT_EQ(record["signalName"], name);
  EXPECT_GT(record["thread"].get<int>(), 0);
  EXPECT_GT(record["backtrace"].size(), 1u);
  EXPECT_EQ(record["msg"], "Аварийное завершение по сигналу " + name);
  EXPECT_EQ(record.contains("address"), signal == SIGSEGV);  // a fault has one, abort() does not
  // The record keeps the log's key order: level first, time and msg last.
  EXPECT_LT(lines[1].find("\"level\""), lines[1].find("\"signal\""));
  EXPECT_LT(lines[1].find("\"backtrace\""), lines[1].find("\"time\""));
}

// A destination that faults on the writer's own thread, in the middle of a batch.
class FaultingWriter final : public LineWriter {
 public:
  vexo10::Status Write(std::string_view) override {
    static int* volatile nowhere = reinterpret_cast<int*>(64);
    *nowhere = 1;
    return {};
  }
};

[[noreturn]] void crashInsideAWriter(const std::string& file) {
  auto log = New(LogFile(file), Batched(true));
  if (!InstallCrashHandler(log)) std::_Exit(2);
  log->Info().Msg("pending line");
  BatchingWriter faulty(std::make_unique<FaultingWriter>());
  (void)faulty.Write("lost with its writer\n");
  for (;;) ::pause();  // its thread faults within one interval
}

// The crashed thread never finishes its batch: the handler gives up on that writer instead of
// waiting for ever, and still writes the others and the record.
TEST_F(CrashHandlerDeathTest, WriterLeftBusyByTheCrashIsSkipped) {
  EXPECT_EXIT(crashInsideAWriter(file_), ::testing::KilledBySignal(SIGSEGV), "\"signalName\":\"SIGSEGV\"");
  const auto lines = linesOf(ReadFile(file_));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file_);
  EXPECT_EQ(json::parse(lines[0])["msg"], "pending line");
  EXPECT_EQ(json::parse(lines[1])["signalName"], "SIGSEGV");
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignalDeathTest, ::testing::Values(SIGSEGV, SIGABRT),
                         [](const auto& info) { return info.param == SIGSEGV ? "Segv" : "Abort"; });

}  // namespace
}  // namespace logger
