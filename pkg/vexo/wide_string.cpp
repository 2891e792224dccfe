#include "pkg/vexo/wide_string.h"

#include <fmt/format.h>

namespace vexo10 {

namespace detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at text[pos]; answers the code point and its length, or U+FFFD and 1
// for a stray continuation byte, an overlong form, an encoded surrogate or a truncated sequence.
std::pair<char32_t, std::size_t> decodeOne(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  unsigned char low = 0x80;   // the valid range of the second byte, which rules out overlong
  unsigned char high = 0xBF;  // forms, surrogates and values above U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (pos + length > text.size() || byte(1) < low || byte(1) > high) return {kReplacement, 1};

  char32_t cp = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return {kReplacement, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, length};
}

}  // namespace

std::u32string decodeUtf8(std::string_view text) {
  std::u32string codePoints;
  codePoints.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, length] = decodeOne(text, pos);
    codePoints.push_back(cp);
    pos += length;
  }
  return codePoints;
}

void appendUtf8(std::string& text, char32_t cp) {
  auto put = [&](char32_t bits) { text.push_back(static_cast<char>(bits)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::unexpected<Err> invalidRune(std::size_t position) {
  return fail(fmt::format("Invalid rune at position {}", position));
}

std::unexpected<Err> invalidSurrogatePair(std::size_t position) {
  return fail(fmt::format("Invalid surrogate pair at position {}", position));
}

}  // namespace detail

namespace {

// Templates, so only the half matching the platform's width is instantiated.
template <class Unit>
std::vector<Unit> toWide(std::string_view text) {
  if constexpr (sizeof(Unit) == 4) {
    return stringToWchar4<Unit>(text);
  } else {
    return stringToWchar2<Unit>(text);
  }
}

template <class Unit>
Expected<std::string> fromWide(std::span<const Unit> buffer) {
  if constexpr (sizeof(Unit) == 4) {
    return wchar4ToString<Unit>(buffer);
  } else {
    return wchar2ToString<Unit>(buffer);
  }
}

}  // namespace

std::vector<wchar_t> StringToWcharT(std::string_view text) { return toWide<wchar_t>(text); }

Expected<std::string> WcharTToString(std::span<const wchar_t> buffer) { return fromWide<wchar_t>(buffer); }

}  // namespace vexo10
