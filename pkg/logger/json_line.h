#pragma once
// Byte-level building of a JSON log line. Every event runs through here, so the common case
// (ASCII and valid UTF-8 with nothing to escape) takes word-at-a-time paths and typical
// lines never allocate.

#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace logger {

// A log line being built; a typical line fits the inline room.
using LineBuffer = fmt::basic_memory_buffer<char, 512>;

void Append(LineBuffer& out, std::string_view text);

// Copies s to `to` and returns the end. The pieces of a log line are mostly short: two
// overlapping fixed-size moves copy them without a library call.
inline char* CopyPiece(char* to, std::string_view s) {
  const size_t n = s.size();
  const auto copyOverlapping = [&]<class Word>(Word) {
    Word head, tail;
    std::memcpy(&head, s.data(), sizeof head);
    std::memcpy(&tail, s.data() + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  };
  if (n > 16) {
    std::memcpy(to, s.data(), n);
  } else if (n >= 8) {
    copyOverlapping(uint64_t{});
  } else if (n >= 4) {
    copyOverlapping(uint32_t{});
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = s[i];
  }
  return to + n;
}

// A literal piece: its size is known where it is used, so the copy is a plain move.
template <size_t N>
inline char* CopyPiece(char* to, const char (&literal)[N]) {
  std::memcpy(to, literal, N - 1);
  return to + N - 1;
}

template <size_t N>
constexpr size_t PieceSize(const char (&)[N]) {
  return N - 1;
}
inline size_t PieceSize(std::string_view s) { return s.size(); }

// Appends the pieces (literals and texts) with one change of out's size.
template <class... Pieces>
inline void AppendPieces(LineBuffer& out, const Pieces&... pieces) {
  const size_t at = out.size();
  out.resize(at + (PieceSize(pieces) + ...));
  char* cursor = out.data() + at;
  ((cursor = CopyPiece(cursor, pieces)), ...);
}

// True when s goes into a JSON string unchanged (nothing to escape, valid UTF-8).
bool IsUnchanged(std::string_view s);
// Appends s as a quoted JSON string. Invalid UTF-8 bytes become \ufffd each, so no text fails.
void AppendJsonString(LineBuffer& out, std::string_view s);

}  // namespace logger
