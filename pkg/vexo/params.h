#pragma once
// Driver parameter values: which C form (bool, int, double, str, bytearray, datetime) a C++
// value is passed in, and the date-time conversions. Pure functions, safe on any thread.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pkg/vexo/error.h"

namespace vexo10 {

// A point in time with the UTC offset it is read in (g++ 12 has no std::chrono::zoned_time).
// Whole seconds, as the library knows no fractions; a nanosecond clock could not even hold the
// dates the library may answer (all fields 0 is 30 November of year -1).
struct ZonedDateTime {
  std::chrono::sys_seconds time;
  std::chrono::seconds offset{0};  // east of UTC

  bool operator==(const ZonedDateTime&) const = default;
};

// A date-time as the library takes and gives it: six ints, month 1..12, hour 0..23.
struct DateTimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  bool operator==(const DateTimeFields&) const = default;
};

// The calendar fields of the value read in its own offset.
DateTimeFields civilFields(const ZonedDateTime& value);

// The fields read in the process's local time zone; out-of-range fields carry over as on a
// calendar (month 13 is January of the next year, day 0 the last day of the month before).
// Fields the system cannot express (years beyond the range of struct tm) give ZonedDateTime{}.
ZonedDateTime localDateTime(const DateTimeFields& fields);

// The form a value crosses in; each alternative selects one setter entry point:
// bool -> _bool (1/0), unsigned int -> _int, double -> _double, std::string_view -> _str,
// DateTimeFields -> _datetime, bytes -> _bytearray (empty: null pointer and 0).
using ParamForm = std::variant<bool, unsigned int, double, std::string_view, DateTimeFields,
                               std::span<const uint8_t>>;

namespace detail {
template <class T>
inline constexpr bool kIsCharacterType =
    std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// Integers of 8 to 64 bits; bool and character types are not numbers here.
template <class T>
concept ParamInteger = std::integral<T> && !std::same_as<T, bool> && !kIsCharacterType<T>;

template <class T>
concept ParamText = std::convertible_to<const T&, std::string_view>;

template <class T>
concept ParamBytes = std::convertible_to<const T&, std::span<const uint8_t>>;

template <class T>
inline constexpr bool kUnsupportedParam = false;

std::unexpected<Err> invalidParamValue(uint64_t value);
std::unexpected<Err> nullParamText();
std::unexpected<Err> bytesTooLong(std::size_t size);
inline constexpr uint64_t kMaxIntForm = 0xFFFFFFFF;
}  // namespace detail

// The form of a value. A run-time refusal: an integer above 0xFFFFFFFF ("Invalid parameter value
// %v"), a null C string, a byte array longer than an int counts. A kind outside the table is a
// compile error. Text and bytes are viewed, not copied: use the form while the value lives.
template <class T>
Expected<ParamForm> toParamForm(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return ParamForm{value};
  } else if constexpr (detail::ParamInteger<T>) {
    // Negative values have no unsigned form; the library takes them as doubles.
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) return ParamForm{static_cast<double>(value)};
    }
    if (static_cast<uint64_t>(value) > detail::kMaxIntForm) return detail::invalidParamValue(value);
    return ParamForm{static_cast<unsigned int>(value)};
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    return ParamForm{static_cast<double>(value)};
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    if (value == nullptr) return detail::nullParamText();
    return ParamForm{std::string_view(value)};
  } else if constexpr (detail::ParamText<T>) {
    return ParamForm{std::string_view(value)};
  } else if constexpr (std::same_as<T, ZonedDateTime>) {
    return ParamForm{civilFields(value)};
  } else if constexpr (detail::ParamBytes<T>) {
    std::span<const uint8_t> bytes(value);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return detail::bytesTooLong(bytes.size());
    return ParamForm{bytes};
  } else {
    static_assert(detail::kUnsupportedParam<T>,
                  "Invalid parameter type: use bool, an integer, float, double, text, ZonedDateTime or bytes");
  }
}

}  // namespace vexo10
