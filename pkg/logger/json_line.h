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

// Appends the pieces with one change of out's size. Inline, so that the sizes of literal
// pieces are known where it is used and their copies become plain moves.
template <class... Pieces>
inline void AppendPieces(LineBuffer& out, const Pieces&... pieces) {
  const std::string_view views[] = {std::string_view(pieces)...};
  size_t total = 0;
  for (const auto view : views) total += view.size();
  const size_t at = out.size();
  out.resize(at + total);
  char* cursor = out.data() + at;
  for (const auto view : views) cursor = CopyPiece(cursor, view);
}

// True when s goes into a JSON string unchanged (nothing to escape, valid UTF-8).
bool IsUnchanged(std::string_view s);
// Appends s as a quoted JSON string. Invalid UTF-8 bytes become \ufffd each, so no text fails.
void AppendJsonString(LineBuffer& out, std::string_view s);

}  // namespace logger
