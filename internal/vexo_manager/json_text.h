#pragma once
// JSON helpers for texts exchanged with the driver and the clients.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vexo_manager {

// Client texts nested deeper than this are not read as JSON: copying (even inside the reader,
// for an object's members) and writing a value recurse once per level, and a 4 MiB text can
// hold two million levels, which overflow any thread's stack.
inline constexpr int kMaxJsonDepth = 1000;

// Whether arrays and objects (brackets outside strings) nest deeper than `limit`; checked on the
// text, before any value is built.
bool NestedDeeperThan(std::string_view text, int limit = kMaxJsonDepth);

// Compact JSON with "<", ">" and "&" written as \u003c, \u003e, \u0026 (safe to embed in HTML)
// and invalid UTF-8 replaced by U+FFFD instead of failing.
std::string WriteJson(const nlohmann::json& value);
std::string WriteJson(const nlohmann::ordered_json& value);

// The member under `key`, matched exactly first and else without regard to ASCII letter case;
// null when absent or when `object` is not an object.
const nlohmann::ordered_json* FindKey(const nlohmann::ordered_json& object, std::string_view key);

// Numbers read from the driver are double-precision values: integral ones are written back
// without a fraction ("1", not "1.0"), as the driver's own JSON would print them.
nlohmann::json NormalizeNumbers(const nlohmann::ordered_json& value);

// An integer held as a JSON number (5, or 5.0 as the driver's doubles arrive) that fits in 64
// bits; nothing for a fraction, a number out of range or another kind.
std::optional<int64_t> IntegralNumber(const nlohmann::ordered_json& value);

// The JSON kind of a value as an error text names it ("string", "number", "object"...).
std::string_view KindName(const nlohmann::ordered_json& value);

}  // namespace vexo_manager
