#pragma once
// Text at the library boundary: UTF-8 inside, wchar_t (UTF-32 on Linux) at the C interface,
// the sized-getter convention, and standard Base64 for byte values inside JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace emulator {

using Bytes = std::vector<std::uint8_t>;

// A null pointer reads as empty text; units that are no Unicode scalar value become U+FFFD.
std::string toUtf8(const wchar_t* text);
// Malformed UTF-8 becomes U+FFFD, one per offending byte.
std::wstring toWide(std::string_view utf8);

// JSON from a client, or nothing (a discarded value) for malformed text and for arrays and
// objects nested deeper than 1000 levels: the reader copies members and the writer recurses
// once per level, and a deep enough text overflows the caller's stack.
nlohmann::json readJson(std::string_view text);
// The integer a JSON value holds when it is one and fits an int: the library's own conversion
// of a number out of range is undefined.
std::optional<int> intOf(const nlohmann::json& value);

// The sized-getter convention: writes at most `capacity` units, NUL-terminated within the
// capacity, and answers what the whole value needs, terminator included.
int copyOut(std::string_view utf8, wchar_t* buffer, int capacity);
// Bytes have no terminator: answers the byte count, writes at most `capacity` bytes.
int copyOut(std::span<const std::uint8_t> bytes, unsigned char* buffer, int capacity);

std::string toBase64(std::span<const std::uint8_t> bytes);
// Standard alphabet, "=" padded; nullopt for anything else.
std::optional<Bytes> fromBase64(std::string_view text);

}  // namespace emulator
