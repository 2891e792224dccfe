#include "pkg/logger/json_line.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace logger {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Bytes copied as they are inside a JSON string: printable ASCII but the quote and backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

void AppendEscape(LineBuffer& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': return Append(out, "\\\"");
    case '\\': return Append(out, "\\\\");
    case '\n': return Append(out, "\\n");
    case '\r': return Append(out, "\\r");
    case '\t': return Append(out, "\\t");
    case '\b': return Append(out, "\\b");
    case '\f': return Append(out, "\\f");
  }
  if (c < 0x20) {
    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    Append(out, {escape, sizeof escape});
  } else {
    Append(out, "\\ufffd");  // a byte that is not part of valid UTF-8
  }
}

// True when all 8 bytes of w are plain (see kPlainByte): no byte below 0x20, none from 0x80
// on, no quote, no backslash. Lets the usual ASCII text pass a word at a time.
bool AllPlain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto anyBelow = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return ((w & kHigh) | anyBelow(w, 0x20) | anyBelow(w ^ (kOnes * '"'), 1) | anyBelow(w ^ (kOnes * '\\'), 1)) == 0;
}

// True when the 8 bytes of w are four valid two-byte UTF-8 sequences (Cyrillic text).
bool AllTwoByteSequences(uint64_t w) {
  constexpr uint64_t kLanes = 0x8000800080008000;
  const bool shaped = (w & 0xC0E0C0E0C0E0C0E0) == 0x80C080C080C080C0;  // 110xxxxx 10xxxxxx, little-endian
  const bool notOverlong = (((w & 0x001E001E001E001E) + 0x7FFF7FFF7FFF7FFF) & kLanes) == kLanes;  // lead >= 0xC2
  return shaped && notOverlong;
}

// The last n - i (< 8) bytes as one word: the last 8 bytes when there are that many (the
// ones before i already passed, so the word passes only if they were plain too), else two
// overlapping halves (n - i >= 4).
uint64_t TailWord(const unsigned char* bytes, size_t i, size_t n) {
  if (n >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + n - 8, sizeof word);
    return word;
  }
  uint32_t head, tail;  // 4 <= n - i < 8: two overlapping halves
  std::memcpy(&head, bytes + i, sizeof head);
  std::memcpy(&tail, bytes + n - 4, sizeof tail);
  return uint64_t{head} | uint64_t{tail} << 32;
}

// Length of the leading part of s that a JSON string holds unchanged: plain ASCII and valid
// UTF-8. Every log line runs through here, hence the word-at-a-time paths.
size_t UnchangedPrefix(std::string_view s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (;;) {
    uint64_t word;
    while (n - i >= sizeof word && (std::memcpy(&word, bytes + i, sizeof word), AllPlain(word) || AllTwoByteSequences(word))) {
      i += sizeof word;
    }
    const size_t rest = n - i;
    if (rest == 0 || (rest < 8 && (n >= 8 || rest >= 4) && AllPlain(TailWord(bytes, i, n)))) return n;
    // One unit, then words again from there.
    const unsigned char c = bytes[i];
    if (kPlainByte[c]) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && rest >= 2 && (bytes[i + 1] & 0xC0) == 0x80) {
      i += 2;
    } else if (const size_t length = c < 0x80 ? 0 : Utf8SequenceLength(s, i)) {
      i += length;
    } else {
      return i;
    }
  }
}

}  // namespace

void Append(LineBuffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

bool IsUnchanged(std::string_view s) { return UnchangedPrefix(s) == s.size(); }

void AppendJsonString(LineBuffer& out, std::string_view s) {
  if (IsUnchanged(s)) return AppendPieces(out, "\"", s, "\"");
  out.push_back('"');
  for (;;) {
    const size_t unchanged = UnchangedPrefix(s);
    Append(out, s.substr(0, unchanged));
    if (unchanged == s.size()) break;
    AppendEscape(out, static_cast<unsigned char>(s[unchanged]));
    s.remove_prefix(unchanged + 1);
  }
  out.push_back('"');
}

}  // namespace logger
