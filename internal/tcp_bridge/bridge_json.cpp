#include "internal/tcp_bridge/bridge_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "internal/vexo_manager/json_text.h"

namespace tcp_bridge {

namespace {

using nlohmann::json;

// The shortest decimal digits that read back as `value` (> 0, finite), and the power of ten
// of the first digit: 1234.5 is {"12345", 3}.
struct Digits {
  std::string digits;
  int exponent = 0;
};

Digits shortestDigits(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const auto e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  std::string_view exp = text.substr(e + 1);
  if (exp.starts_with('+')) exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  return d;
}

// The digits in plain decimal notation, without exponent.
std::string fixedText(const Digits& d) {
  const int point = d.exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(d.digits.size());
  if (point <= 0) return "0." + std::string(static_cast<size_t>(-point), '0') + d.digits;
  if (point >= n) return d.digits + std::string(static_cast<size_t>(point - n), '0');
  return d.digits.substr(0, static_cast<size_t>(point)) + "." + d.digits.substr(static_cast<size_t>(point));
}

std::string scientificText(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  return std::string(buf, end);
}

// Plain decimal when the power of ten lies in [low, high), exponent form otherwise.
std::string formatNumber(double value, int low, int high) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const std::string sign = value < 0 ? "-" : "";
  const Digits d = shortestDigits(std::fabs(value));
  if (d.exponent < low || d.exponent >= high) return scientificText(value);
  return sign + fixedText(d);
}

double asDouble(const json& number) {
  if (number.is_number_unsigned()) return static_cast<double>(number.get<uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<int64_t>());
  return number.get<double>();
}

// The code point of the valid UTF-8 sequence at text[i] and its length, or nothing.
std::optional<std::pair<char32_t, size_t>> utf8At(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t len;
  char32_t cp, min;
  if (lead < 0x80) return std::pair{char32_t{lead}, size_t{1}};
  if ((lead & 0xE0) == 0xC0) len = 2, cp = lead & 0x1F, min = 0x80;
  else if ((lead & 0xF0) == 0xE0) len = 3, cp = lead & 0x0F, min = 0x800;
  else if ((lead & 0xF8) == 0xF0) len = 4, cp = lead & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + len > text.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto cp = utf8At(text, i);
      if (!cp) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // Line and paragraph separators break JavaScript readers of the text.
      if (cp->first == 0x2028 || cp->first == 0x2029)
        out += cp->first == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(text.substr(i, cp->second));
      i += cp->second;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

vexo10::Status appendValue(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return {};
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case json::value_t::string: appendString(out, value.get_ref<const std::string&>()); return {};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const double d = asDouble(value);
      if (!std::isfinite(d)) return vexo10::fail(fmt::format("json: unsupported value: {}", d));
      out += JsonNumber(d);
      return {};
    }
    case json::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        if (auto st = appendValue(out, value[i]); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case json::value_t::object: {
      // A json object keeps its keys in a std::map: ascending byte order already.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        if (auto st = appendValue(out, item); !st) return st;
      }
      out.push_back('}');
      return {};
    }
    default: return vexo10::fail(fmt::format("json: unsupported type: {}", value.type_name()));
  }
}

void appendPlusV(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "<nil>"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::string: out += value.get_ref<const std::string&>(); return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: out += ShortG(asDouble(value)); return;
    case json::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(' ');
        appendPlusV(out, value[i]);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        appendPlusV(out, item);
      }
      out.push_back(']');
      return;
    }
    default: out += value.dump(); return;
  }
}

// What nlohmann::json allocates as it parses, in bytes, with glibc's malloc (16-byte chunks, 8
// bytes of header): bench/bridge_json_cost_bench measures the peaks these bound.
// Every value: a member's map node (96), or its element's share of an array buffer that grows
// by doubling, old and new buffer both alive at the copy (3 x 16).
constexpr uint64_t kValueCost = 96;
// An array's or object's own object (32 or 64), its buffers' headers, its place on the parser's stack.
constexpr uint64_t kContainerCost = 128;
// A string's object (48) and the header and rounding of its bytes, which the text's bytes bound.
constexpr uint64_t kStringCost = 80;
// Per byte of the longest token: the lexer's two buffers of it (decoded and raw, each grown by
// doubling) and, when it fails, the error's texts that quote it. A number's error quotes more.
constexpr uint64_t kLexerBytesPerStringByte = 9;
constexpr uint64_t kLexerBytesPerScalarByte = 11;

constexpr bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"' || c == ' ' ||
         c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

uint64_t ParseCost(std::string_view text) {
  uint64_t cost = 0;
  size_t longestString = 0, longestScalar = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    size_t token = 1;
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      token = std::min(end + 1, text.size()) - i;
      cost += kValueCost + kStringCost + token;
      longestString = std::max(longestString, token);
    } else if (c == '{' || c == '[') {
      cost += kValueCost + kContainerCost;
    } else if (!isStructural(c)) {  // a number, a literal, or bytes no JSON has
      while (i + token < text.size() && !isStructural(text[i + token])) ++token;
      cost += kValueCost;
      longestScalar = std::max(longestScalar, token);
    }
    i += token;
  }
  return cost + std::max(kLexerBytesPerStringByte * longestString, kLexerBytesPerScalarByte * longestScalar);
}

vexo10::Expected<json> DecodeObject(std::string_view text) {
  if (vexo_manager::NestedDeeperThan(text, kMaxDepth)) return vexo10::fail("exceeded max depth");
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return vexo10::fail(e.what());
  }
  if (!value.is_object() && !value.is_null()) return vexo10::fail(fmt::format("cannot read a JSON {} as an object", value.type_name()));
  return value;
}

vexo10::Expected<std::string> EncodeAnswer(const json& value) {
  std::string out;
  if (auto st = appendValue(out, value); !st) return std::unexpected(st.error());
  return out;
}

// Plain decimal for 1e-6 <= |v| < 1e21, so powers of ten from -6 to 20.
std::string JsonNumber(double value) { return formatNumber(value, -6, 21); }

// %g with the shortest digits decides by an assumed precision of 6: powers from -4 to 5.
std::string ShortG(double value) { return formatNumber(value, -4, 6); }

std::string EscapeControls(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool ownBreak = line.ends_with('\n');
  if (ownBreak) line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 1);
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  if (ownBreak) out.push_back('\n');
  return out;
}

std::string PlusV(const json& value) {
  std::string out;
  appendPlusV(out, value);
  return out;
}

}  // namespace tcp_bridge
