/*
 * Turns time points into the texts used in log lines, console output and file names, and reads two
 * of those formats back. The writers first break a moment into calendar fields, either through the
 * C library for local time or by chrono arithmetic for UTC and stored offsets, then print them.
 * Both parsers walk one position through the text with small helpers and check ranges and leftover
 * characters once the fields are read. The sole state kept between calls is a per-thread copy of
 * the last formatted second.
 */
#include "pkg/logger/times.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/core.h>

namespace logger {

namespace {

using namespace std::chrono;

// Calendar fields of a moment as some clock on the wall shows it.
struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

// Does no zone lookup: for a time other than UTC the caller adds the offset first. Flooring to
// days, not truncating, keeps the time of day non-negative for moments before 1970.
Civil CivilOf(sys_time<nanoseconds> wall) {
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{wall - day};
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()),
          tod.subseconds().count()};
}

// Local wall-clock fields of t, as the C library's time zone rules give them.
Civil LocalCivil(Clock::time_point t) {
  // Rounds down, so the fraction stays non-negative before 1970 too: -0.25 s becomes second -1
  // plus 750 ms.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = Clock::to_time_t(Clock::time_point(secs));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          duration_cast<nanoseconds>(t - secs).count()};
}

// Digits of a fraction with the trailing zeros dropped; empty for a zero fraction.
std::string TrimmedFraction(int64_t value, int width) {
  // Without this return a zero would lose all its digits below and leave a bare point.
  if (value == 0) return {};
  // Padding to the full width keeps leading zeros significant: with width 9, 120000000 gives ".12"
  // and 1 gives ".000000001".
  std::string digits = fmt::format("{:0{}}", value, width);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// Reads exactly n digits at text[pos], moving pos past them.
std::optional<int> Digits(std::string_view text, size_t& pos, size_t n) {
  // On failure pos stays where it was; signs and spaces are refused, since only '0' to '9' count.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

// Moves pos only on a match, so a caller can also use it to probe for an optional character.
bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<sys_days> Date(int y, int m, int d) {
  const year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
  // Catches days the month lacks, such as 30 February, as well as month 13 or day 0.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

}  // namespace

std::string FormatLogTime(Clock::time_point t) {
  std::array<char, kLogTimeSize> text;
  return std::string(text.data(), WriteLogTime(text, t));
}

size_t WriteLogTime(std::span<char, kLogTimeSize> out, Clock::time_point t) {
  constexpr size_t kSecondSize = 19;  // "2024.03.05 09:07:05"
  struct SecondText {
    // A start value that no ordinary log time equals, so a thread's first call fills the text.
    Clock::time_point second = Clock::time_point::min();
    std::array<char, kSecondSize> text;
  };
  // One cache per thread, so no lock is needed.
  thread_local SecondText cache;
  const auto second = floor<seconds>(t);
  if (second != cache.second) {
    const Civil c = LocalCivil(second);
    // The year is held to four digits so that the text fills the 19 characters exactly; no
    // terminator is written.
    fmt::format_to_n(cache.text.data(), cache.text.size(), "{:04}.{:02}.{:02} {:02}:{:02}:{:02}", c.year % 10000,
                     c.month, c.day, c.hour, c.minute, c.second);
    cache.second = second;
  }
  std::copy(cache.text.begin(), cache.text.end(), out.begin());
  const auto ms = static_cast<int>(duration_cast<milliseconds>(t - second).count());
  // Besides omitting the point, this guarantees a non-zero digit at which the trimming loop below
  // stops.
  if (ms == 0) return kSecondSize;
  // For 120 ms this holds ".120"; trimming cuts the length from 4 to 3, and the call returns 22.
  const std::array<char, 4> fraction = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
  size_t length = fraction.size();
  while (fraction[length - 1] == '0') --length;
  std::copy(fraction.begin(), fraction.begin() + length, out.begin() + kSecondSize);
  return kSecondSize + length;
}

std::string ConsolePrefix(Clock::time_point t) {
  const Civil c = LocalCivil(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Milliseconds are cut, not rounded, so reading a stamp back gives the moment only to the
// millisecond.
std::string FormatBackupStamp(Clock::time_point t) {
  const Civil c = CivilOf(time_point_cast<nanoseconds>(t));
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos / 1'000'000);
}

std::optional<Clock::time_point> ParseBackupStamp(std::string_view text) {
  size_t pos = 0;
  const auto y = Digits(text, pos, 4);
  if (!y || !Expect(text, pos, '-')) return std::nullopt;
  const auto mo = Digits(text, pos, 2);
  if (!mo || !Expect(text, pos, '-')) return std::nullopt;
  const auto d = Digits(text, pos, 2);
  if (!d || !Expect(text, pos, 'T')) return std::nullopt;
  const auto h = Digits(text, pos, 2);
  if (!h || !Expect(text, pos, '-')) return std::nullopt;
  const auto mi = Digits(text, pos, 2);
  if (!mi || !Expect(text, pos, '-')) return std::nullopt;
  const auto s = Digits(text, pos, 2);
  if (!s || !Expect(text, pos, '.')) return std::nullopt;
  const auto ms = Digits(text, pos, 3);
  const auto date = Date(*y, *mo, *d);
  // A fourth millisecond digit leaves pos short of the end and is refused here. The check must
  // precede the next line, which dereferences ms and date.
  if (!ms || pos != text.size() || !date || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return Clock::time_point(*date + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(*ms));
}

ZonedTime LocalNow() {
  const auto now = Clock::now();
  const std::time_t tt = Clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The offset is the one in force at this moment, daylight saving included, in seconds east of
  // UTC.
  return {time_point_cast<nanoseconds>(now), seconds(tm.tm_gmtoff)};
}

std::string FormatRfc3339Nano(const ZonedTime& t) {
  // Shifting the instant by its offset makes the UTC breakdown yield wall-clock fields: 06:07:05
  // with +3 h reads 09:07:05.
  const Civil c = CivilOf(t.instant + t.offset);
  std::string zone = "Z";
  if (t.offset != seconds(0)) {
    // The sign is printed separately, so the division works on the magnitude: -19800 s gives 5 and
    // 30, hence "-05:30".
    const auto abs = t.offset < seconds(0) ? -t.offset : t.offset;
    zone = fmt::format("{}{:02}:{:02}", t.offset < seconds(0) ? '-' : '+', abs.count() / 3600, abs.count() / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     TrimmedFraction(c.nanos, 9), zone);
}

vexo10::Expected<ZonedTime> ParseRfc3339(std::string_view text) {
  const auto bad = [&] { return vexo10::fail(fmt::format("parsing time \"{}\": not an RFC 3339 time", text)); };
  size_t pos = 0;
  const auto y = Digits(text, pos, 4);
  if (!y || !Expect(text, pos, '-')) return bad();
  const auto mo = Digits(text, pos, 2);
  if (!mo || !Expect(text, pos, '-')) return bad();
  const auto d = Digits(text, pos, 2);
  if (!d || !Expect(text, pos, 'T')) return bad();
  const auto h = Digits(text, pos, 2);
  if (!h || !Expect(text, pos, ':')) return bad();
  const auto mi = Digits(text, pos, 2);
  if (!mi || !Expect(text, pos, ':')) return bad();
  const auto s = Digits(text, pos, 2);
  if (!s) return bad();
  int64_t nanos = 0;
  if (Expect(text, pos, '.')) {
    int digits = 0;
    // Stops after nine digits; a tenth stays unread and then fails as neither 'Z' nor a sign.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
      nanos = nanos * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".12" is read as 12 and multiplied by ten seven
    // times, giving 120000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  seconds offset{0};
  // A failed match has not moved pos, so the sign is still there to be read.
  if (!Expect(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto oh = Digits(text, pos, 2);
    if (!oh || !Expect(text, pos, ':')) return bad();
    const auto om = Digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return bad();
    offset = seconds(sign * (*oh * 3600 + *om * 60));
  }
  const auto date = Date(*y, *mo, *d);
  if (pos != text.size() || !date || *h > 23 || *mi > 59 || *s > 59) return bad();
  const auto wall = sys_time<nanoseconds>(*date) + hours(*h) + minutes(*mi) + seconds(*s) + nanoseconds(nanos);
  // The text gives wall time, so the offset is subtracted: 09:07:05+03:00 is the instant 06:07:05
  // UTC. The offset is kept so that formatting shows the same wall time again.
  return ZonedTime{wall - offset, offset};
}

// The fraction is dropped, so two times within one second and offset share a stamp.
std::string FileStamp(const ZonedTime& t) {
  const Civil c = CivilOf(t.instant + t.offset);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace logger
