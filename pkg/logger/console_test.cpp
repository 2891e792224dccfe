#include "pkg/logger/console.h"

#include <gtest/gtest.h>

#include <regex>

namespace logger {
namespace {

constexpr const char* kPrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(ConsoleLog, OneStampedLinePerCallOnStandardError) {
  ::testing::internal::CaptureStderr();
  ConsoleLog("Служба установлена");
  ConsoleLogf("Ошибка установки службы: {}\n", "exists");  // a text ending in a break gets no second one
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string(kPrefix) + "Служба установлена\n" + kPrefix +
                                               "Ошибка установки службы: exists\n")))
      << err;
}

// The same lines as ConsoleLog, in their order, once the batch is written.
TEST(BatchedConsoleLog, StampedLinesInOrder) {
  ::testing::internal::CaptureStderr();
  {
    auto log = BatchedConsoleLog();
    log("Received from 127.0.0.1:5000: map[]\n");
    log("PING");
  }  // the last copy gone: the batch is written
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string(kPrefix) + "Received from 127.0.0.1:5000: map\\[\\]\n" +
                                               kPrefix + "PING\n")))
      << err;
}

TEST(BatchedConsoleLogDeathTest, FatalExitWritesPendingLinesFirst) {
  EXPECT_EXIT(
      {
        auto log = BatchedConsoleLog();
        log("pending line");
        ConsoleFatal("Server error: bind");
      },
      ::testing::ExitedWithCode(1), " pending line\n.* Server error: bind\n$");
}

TEST(ConsoleLogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(ConsoleFatalf("Server error: {}", "bind"), ::testing::ExitedWithCode(1), " Server error: bind\n$");
}

}  // namespace
}  // namespace logger
