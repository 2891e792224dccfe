#include "pkg/vexo/params.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace vexo10 {

namespace detail {

std::unexpected<Err> invalidParamValue(uint64_t value) {
  return fail(fmt::format("Invalid parameter value {}", value));
}

// A null C string is an absent value; "<nil>" is the kind name an absent value prints as.
std::unexpected<Err> nullParamText() { return fail("Invalid parameter type <nil>"); }

std::unexpected<Err> bytesTooLong(std::size_t size) {
  return fail(fmt::format("Invalid parameter value: {} bytes exceed the int count of the library", size));
}

}  // namespace detail

DateTimeFields civilFields(const ZonedDateTime& value) {
  using namespace std::chrono;
  auto local = value.time + value.offset;
  auto date = floor<days>(local);
  year_month_day ymd{date};
  hh_mm_ss clock{local - date};
  auto field = [](auto value) { return static_cast<int>(value); };
  return {field(ymd.year()),           field(static_cast<unsigned>(ymd.month())),
          field(static_cast<unsigned>(ymd.day())), field(clock.hours().count()),
          field(clock.minutes().count()), field(clock.seconds().count())};
}

namespace {

std::optional<int> toTmField(long long value) {
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

ZonedDateTime localDateTime(const DateTimeFields& fields) {
  auto year = toTmField(static_cast<long long>(fields.year) - 1900);
  auto month = toTmField(static_cast<long long>(fields.month) - 1);
  if (!year || !month) return {};

  std::tm tm{};
  tm.tm_year = *year;
  tm.tm_mon = *month;
  tm.tm_mday = fields.day;
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  tm.tm_isdst = -1;  // let the zone's rules decide, as the fields carry no DST flag
  errno = 0;
  std::time_t seconds = std::mktime(&tm);  // normalises the carry and sets tm_gmtoff
  if (seconds == -1 && errno != 0) return {};
  return {std::chrono::sys_seconds(std::chrono::seconds(seconds)), std::chrono::seconds(tm.tm_gmtoff)};
}

}  // namespace vexo10
