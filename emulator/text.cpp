/*
 * Converts text between wide characters and UTF-8, bytes to and from Base64, and JSON text to
 * checked values. Wide input passes through appendUtf8 and UTF-8 input through decodeUtf8, and
 * both apply isScalar, so either direction puts U+FFFD in place of what it cannot represent. The
 * functions share only constants and keep no state between calls. Failure is reported in the
 * result: an empty optional or a discarded JSON value.
 */
#include "emulator/text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace emulator {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kMaxDepth = 1000;

// Brackets outside strings, counted on the text before any value is built.
bool nestedTooDeep(std::string_view text) {
  // Both bracket kinds share one counter; whether they match is left to the parser. Depth 1000
  // passes, and the 1001st open bracket stops the scan.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and expose later brackets
      // to the count.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Excludes the surrogates D800 to DFFF and everything above 10FFFF.
bool isScalar(char32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

void appendUtf8(std::string& out, char32_t cp) {
  if (!isScalar(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at `pos` and advances past it; a bad sequence consumes one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // The length check comes before any continuation byte is read, so a sequence cut off at the end
  // never reads past the view.
  if (length == 0 || pos + length > s.size()) return ++pos, kReplacement;
  if (length == 1) return ++pos, lead;
  // Keeps the lead byte's payload bits: five, four or three for lengths 2, 3 and 4.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[pos + i]);
    if ((next & 0xC0) != 0x80) return ++pos, kReplacement;
    cp = (cp << 6) | (next & 0x3F);
  }
  constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms: C0 80 decodes to 0, below 0x80, so each of its two bytes yields its
  // own U+FFFD.
  if (cp < kSmallest[length] || !isScalar(cp)) return ++pos, kReplacement;
  pos += length;
  return cp;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string toUtf8(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) appendUtf8(out, static_cast<char32_t>(*text));
  return out;
}

std::wstring toWide(std::string_view utf8) {
  std::wstring out;
  for (std::size_t pos = 0; pos < utf8.size();) out += static_cast<wchar_t>(decodeUtf8(utf8, pos));
  return out;
}

int copyOut(std::string_view utf8, wchar_t* buffer, int capacity) {
  const std::wstring wide = toWide(utf8);
  if (buffer && capacity > 0) {
    // One unit is kept for the terminator: "abc" with capacity 3 writes "ab" and NUL, and the
    // answer is 4.
    const auto n = std::min<std::size_t>(wide.size(), capacity - 1);
    std::copy_n(wide.begin(), n, buffer);
    buffer[n] = L'\0';
  }
  return static_cast<int>(wide.size() + 1);
}

int copyOut(std::span<const std::uint8_t> bytes, unsigned char* buffer, int capacity) {
  if (buffer && capacity > 0) std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), capacity), buffer);
  return static_cast<int>(bytes.size());
}

std::string toBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = bytes[i] << 16;
    if (n > 1) chunk |= bytes[i + 1] << 8;
    if (n > 2) chunk |= bytes[i + 2];
    // n input bytes fill n + 1 characters, the rest is padding: the single byte 4D gives "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(chunk >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits only at the very end; an '=' anywhere else is not in the
      // alphabet and fails the lookup.
      const bool pad = last && k >= 4 - padding;
      const auto index = pad ? 0 : kAlphabet.find(text[i + k]);
      if (index == std::string_view::npos) return std::nullopt;
      chunk = (chunk << 6) | static_cast<std::uint32_t>(index);
    }
    // "TQ==" has padding 2, so only the top byte, 4D, is kept. Empty text skips the loop and gives
    // empty bytes, not nullopt.
    const std::size_t n = last ? 3 - padding : 3;
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(chunk >> (16 - 8 * k)));
  }
  return out;
}

nlohmann::json readJson(std::string_view text) {
  // Must precede the parse, which would already build the nested value.
  if (nestedTooDeep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

std::optional<int> intOf(const nlohmann::json& value) {
  // Unsigned values are tested first because is_number_integer also accepts them, and 2^64 - 1
  // read as int64_t would turn into -1 and pass the range check.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace emulator
