#pragma once
// Text at the driver boundary: UTF-8 inside the service, NUL-terminated wchar_t at the library.
// The conversions have a 4-byte half (UTF-32) and a 2-byte half (UTF-16 with surrogate pairs),
// written over the unit type so both are built and tested whatever the platform's width.
// Pure functions, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vexo/error.h"

namespace vexo10 {

// Byte width of the platform's wchar_t; picks the half the two public conversions use.
inline constexpr uint64_t VEXO10_SIZEOF_WCHAR_T = sizeof(wchar_t);
static_assert(VEXO10_SIZEOF_WCHAR_T == 2 || VEXO10_SIZEOF_WCHAR_T == 4, "Invalid sizeof(wchar_t)");

// UTF-8 text to a wide buffer for the library; size() is the length in units, terminator
// included. A byte that does not begin a valid UTF-8 sequence becomes U+FFFD; U+0000 is kept,
// so the library sees the text end there.
std::vector<wchar_t> StringToWcharT(std::string_view text);

// A wide buffer the library filled, read up to its first zero unit and never past its end.
// A malformed unit gives an error and no text.
Expected<std::string> WcharTToString(std::span<const wchar_t> buffer);

namespace detail {
// Code points of a UTF-8 text; each invalid byte yields one U+FFFD.
std::u32string decodeUtf8(std::string_view text);
void appendUtf8(std::string& text, char32_t codePoint);
std::unexpected<Err> invalidRune(std::size_t position);
std::unexpected<Err> invalidSurrogatePair(std::size_t position);

inline constexpr char32_t kFirstSupplementary = 0x10000;
inline constexpr bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline constexpr bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
}  // namespace detail

template <class Unit>
  requires(sizeof(Unit) == 4)
std::vector<Unit> stringToWchar4(std::string_view text) {
  std::u32string codePoints = detail::decodeUtf8(text);
  std::vector<Unit> units(codePoints.size() + 1, Unit{});
  for (std::size_t i = 0; i < codePoints.size(); ++i) units[i] = static_cast<Unit>(codePoints[i]);
  return units;
}

template <class Unit>
  requires(sizeof(Unit) == 2)
std::vector<Unit> stringToWchar2(std::string_view text) {
  std::u32string codePoints = detail::decodeUtf8(text);
  std::size_t count = codePoints.size();
  for (char32_t cp : codePoints) count += cp >= detail::kFirstSupplementary ? 1 : 0;
  std::vector<Unit> units;
  units.reserve(count + 1);
  for (char32_t cp : codePoints) {
    if (cp < detail::kFirstSupplementary) {
      units.push_back(static_cast<Unit>(cp));
      continue;
    }
    char32_t offset = cp - detail::kFirstSupplementary;
    units.push_back(static_cast<Unit>(0xD800 + (offset >> 10)));
    units.push_back(static_cast<Unit>(0xDC00 + (offset & 0x3FF)));
  }
  units.push_back(Unit{});
  return units;
}

// Each unit, taken as signed 32-bit, must be a Unicode scalar value.
template <class Unit>
  requires(sizeof(Unit) == 4)
Expected<std::string> wchar4ToString(std::span<const Unit> units) {
  std::string text;
  for (std::size_t i = 0; i < units.size() && units[i] != Unit{}; ++i) {
    auto value = static_cast<int32_t>(units[i]);
    bool scalar = (value >= 0 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0x10FFFF);
    if (!scalar) return detail::invalidRune(i);
    detail::appendUtf8(text, static_cast<char32_t>(value));
  }
  return text;
}

// A surrogate must be a high one followed at once by a low one; the pair is one code point.
template <class Unit>
  requires(sizeof(Unit) == 2)
Expected<std::string> wchar2ToString(std::span<const Unit> units) {
  std::string text;
  for (std::size_t i = 0; i < units.size() && units[i] != Unit{}; ++i) {
    auto unit = static_cast<char32_t>(static_cast<uint16_t>(units[i]));
    if (unit < 0xD800 || unit > 0xDFFF) {
      detail::appendUtf8(text, unit);
      continue;
    }
    char32_t next = i + 1 < units.size() ? static_cast<uint16_t>(units[i + 1]) : 0;
    if (!detail::isHighSurrogate(unit) || !detail::isLowSurrogate(next)) return detail::invalidSurrogatePair(i);
    detail::appendUtf8(text, (((unit - 0xD800) << 10) | (next - 0xDC00)) + detail::kFirstSupplementary);
    ++i;
  }
  return text;
}

}  // namespace vexo10
