/*
 * Supplies the JSON steps around the library's parser and writer: a depth check on raw text,
 * member lookup that tolerates letter case, integers recovered from doubles, and output with HTML
 * characters escaped. The functions keep no state. The depth check belongs before parsing; lookup
 * and number conversion then work on the parsed value.
 */
#include "internal/vexo_manager/json_text.h"

#include <cmath>
#include <strings.h>

namespace vexo_manager {

namespace {

std::string escapeHtml(std::string text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, whose multi-byte sequences contain no ASCII bytes.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// These characters never occur in JSON outside strings, so escaping the whole text is exact.
std::string WriteJson(const nlohmann::json& value) {
  return escapeHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string WriteJson(const nlohmann::ordered_json& value) {
  return escapeHtml(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool NestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string and brackets after it stay
      // uncounted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // The limit itself is allowed: with limit 2, "[[1]]" passes and a third open bracket fails.
      // Whether brackets match is left to the parser.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

const nlohmann::ordered_json* FindKey(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Equal sizes are required first, as strncasecmp alone would accept a longer key with the same
    // beginning. Among several case variants the first in the object wins.
    if (it.key().size() == key.size() && strncasecmp(it.key().data(), key.data(), key.size()) == 0) return &*it;
  }
  return nullptr;
}

nlohmann::json NormalizeNumbers(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // This json type sorts its members by key, so the source order is not kept.
      auto out = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = NormalizeNumbers(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      auto out = nlohmann::json::array();
      for (const auto& item : value) out.push_back(NormalizeNumbers(item));
      return out;
    }
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      // Below 1e15 a double holds every integer exactly: 3.0 becomes 3, while 2.5 and 1e15 stay
      // doubles.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
      return d;
    }
    default:
      return nlohmann::json(value);
  }
}

std::optional<int64_t> IntegralNumber(const nlohmann::ordered_json& value) {
  // Must come before the integer test, which is true for unsigned values too and would let one
  // above INT64_MAX wrap negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds lie just inside the int64_t range, since casting a double beyond it is undefined.
    // NaN fails the comparisons.
    if (d >= -9.2e18 && d <= 9.2e18 && std::trunc(d) == d) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string_view KindName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace vexo_manager
