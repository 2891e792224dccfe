#pragma once
// Every time text of the logging subsystem, each made by one small function.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

namespace logger {

using Clock = std::chrono::system_clock;

// "time" key of a log line, local time: "2024.03.05 09:07:05.12" (milliseconds with trailing
// zeros dropped; no point at all when they are 0).
std::string FormatLogTime(Clock::time_point t);
// The longest such text: "2024.03.05 09:07:05.123".
inline constexpr size_t kLogTimeSize = 23;
// The same into out, returning its length: the hot path of every log line (the date and
// clock part is worked out once per second and thread).
size_t WriteLogTime(std::span<char, kLogTimeSize> out, Clock::time_point t);

// Prefix of a console line, local time: "2024/03/05 09:07:05 ".
std::string ConsolePrefix(Clock::time_point t);

// Stamp of a rotated log file name, UTC: "2024-03-05T09-07-05.123".
std::string FormatBackupStamp(Clock::time_point t);
// The reverse; nullopt when the text is not such a stamp.
std::optional<Clock::time_point> ParseBackupStamp(std::string_view text);

// A point in time together with the UTC offset it is shown in.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  std::chrono::seconds offset{0};

  bool operator==(const ZonedTime&) const = default;
};

// Now, in the process's local time zone.
ZonedTime LocalNow();

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare point) dropped, "Z"
// for a zero offset: "2024-03-05T09:07:05.12+03:00".
std::string FormatRfc3339Nano(const ZonedTime& t);
// Reads what FormatRfc3339Nano writes (any number of fractional digits up to nine).
vexo10::Expected<ZonedTime> ParseRfc3339(std::string_view text);

// "20240305_090705": date and time of day in the time's own offset, for sorted log names.
std::string FileStamp(const ZonedTime& t);

}  // namespace logger
