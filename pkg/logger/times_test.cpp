/*
 * Checks each text format against literal strings, and the two parsers by reading texts back and
 * by refusing malformed ones. Local-time cases start from a helper that builds the moment through
 * the machine's own zone, so the expected strings don't depend on where the tests run; the others
 * use fixed UTC instants.
 */
#include "pkg/logger/times.h"

#include <gtest/gtest.h>

#include <ctime>

namespace logger {
namespace {

using namespace std::chrono;

// 2024-03-05 09:07:05 on this machine's wall clock, plus ms.
Clock::time_point LocalWallTime(int ms) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 5;
  // Lets the C library decide whether daylight saving applies on that date; a fixed value could
  // shift the hour in some zones.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
}

TEST(LogTime, MillisecondsWithTrailingZerosDropped) {
  const struct {
    int ms;
    const char* want;
  } cases[] = {
      {0, "2024.03.05 09:07:05"},      {120, "2024.03.05 09:07:05.12"}, {100, "2024.03.05 09:07:05.1"},
      {5, "2024.03.05 09:07:05.005"},  {999, "2024.03.05 09:07:05.999"},
  };
  // All cases fall in the same second, so after the first one the cached date and clock text is
  // reused and only the fraction changes.
  for (const auto& c : cases) EXPECT_EQ(FormatLogTime(LocalWallTime(c.ms)), c.want) << c.ms << " ms";
  // Sub-millisecond parts are cut, not rounded into a bigger text.
  EXPECT_EQ(FormatLogTime(LocalWallTime(0) + microseconds(999)), "2024.03.05 09:07:05");
}

TEST(ConsoleTime, PrefixInLocalTime) {
  EXPECT_EQ(ConsolePrefix(LocalWallTime(987)), "2024/03/05 09:07:05 ");
}

TEST(BackupStamp, UtcWithThreeDigitMillisecondsAndBack) {
  const Clock::time_point t = sys_days{2024y / 3 / 5} + 9h + 7min + 5s + 7ms;
  EXPECT_EQ(FormatBackupStamp(t), "2024-03-05T09-07-05.007");
  EXPECT_EQ(ParseBackupStamp("2024-03-05T09-07-05.007"), t);
  // Covers a missing fraction, a fourth digit, month 13, a space in place of 'T' and a leading
  // non-digit.
  for (const char* bad : {"", "2024-03-05T09-07-05", "2024-03-05T09-07-05.0071", "2024-13-05T09-07-05.007",
                          "2024-03-05 09-07-05.007", "x024-03-05T09-07-05.007"}) {
    EXPECT_FALSE(ParseBackupStamp(bad)) << bad;
  }
}

TEST(Rfc3339, FormatsWithOffsetAndTrimmedFractionAndReadsBack) {
  const sys_time<nanoseconds> utc = sys_days{2024y / 3 / 5} + 6h + 7min + 5s;
  const struct {
    ZonedTime time;
    const char* want;
  } cases[] = {
      {{utc, 0s}, "2024-03-05T06:07:05Z"},
      {{utc + 120ms, 3h}, "2024-03-05T09:07:05.12+03:00"},
      {{utc + 1ns, -(5h + 30min)}, "2024-03-05T00:37:05.000000001-05:30"},
      {{utc + 123456789ns, 0s}, "2024-03-05T06:07:05.123456789Z"},
      {{utc + 18h, 3h}, "2024-03-06T03:07:05+03:00"},  // the offset moves the date
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339Nano(c.time), c.want);
    const auto back = ParseRfc3339(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().text();
    // Equality compares the offset as well as the instant, so a parser that normalised to UTC
    // would fail here.
    EXPECT_EQ(*back, c.time) << c.want;
  }
}

TEST(Rfc3339, RejectsMalformedTexts) {
  // Among these are a missing zone, a point without digits, an offset without its colon, 30
  // February, hour 24 and a tenth fractional digit.
  for (const char* bad : {"", "2024-03-05", "2024-03-05T06:07:05", "2024-03-05T06:07:05.Z",
                          "2024-03-05T06:07:05+0300", "2024-02-30T06:07:05Z", "2024-03-05T24:07:05Z",
                          "2024-03-05T06:07:05Zjunk", "2024-03-05T06:07:05.1234567891Z"}) {
    const auto parsed = ParseRfc3339(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().text().find("parsing time"), std::string::npos);
  }
}

TEST(FileStamp, UsesTheStoredOffset) {
  // Three hours on top of 23:30:01 cross midnight, so the two offsets give different dates; the
  // 999 ms must not round the second up.
  const sys_time<nanoseconds> utc = sys_days{2024y / 3 / 4} + 23h + 30min + 1s + 999ms;
  EXPECT_EQ(FileStamp({utc, 3h}), "20240305_023001");
  EXPECT_EQ(FileStamp({utc, 0s}), "20240304_233001");
}

}  // namespace
}  // namespace logger
