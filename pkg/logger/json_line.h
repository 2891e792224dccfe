#pragma once
// Byte-level building of a JSON log line. Every event runs through here, so the common case
// (ASCII and valid UTF-8 with nothing to escape) takes word-at-a-time paths and typical
// lines never allocate.

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace logger {

// A log line being built; a typical line fits the inline room.
using LineBuffer = fmt::basic_memory_buffer<char, 512>;

void Append(LineBuffer& out, std::string_view text);
// Appends the pieces with one change of out's size.
void AppendPieces(LineBuffer& out, std::initializer_list<std::string_view> pieces);

// True when s goes into a JSON string unchanged (nothing to escape, valid UTF-8).
bool IsUnchanged(std::string_view s);
// Appends s as a quoted JSON string. Invalid UTF-8 bytes become \ufffd each, so no text fails.
void AppendJsonString(LineBuffer& out, std::string_view s);

}  // namespace logger
