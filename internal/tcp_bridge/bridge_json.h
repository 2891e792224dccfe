#pragma once
// JSON of the bridge: reading request objects, writing answers byte for byte as clients expect
// them, and the "%+v" form (map[key:value ...]) of the log lines.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

namespace tcp_bridge {

// Arrays and objects nested deeper than this are refused ("exceeded max depth"): copying,
// encoding and logging a value recurse once per level, and a frame may hold millions. No real
// request comes near it; ten times as many levels already overflow a thread's stack under ASan.
inline constexpr int kMaxDepth = 1000;


// An upper bound of the heap bytes that DecodeObject takes at its peak while it reads `text`,
// valid or not, found by a scan that allocates nothing: per token, its place in its container,
// its container or string object and a string's bytes; and the lexer's buffers for the longest
// token. A frame's few keys cost a few hundred bytes; `[{},{},...]` some 50 times its length.
uint64_t ParseCost(std::string_view text);

// A payload as a request (or answer) object: an object, or null (a request without keys).
// Malformed text, invalid UTF-8, nesting beyond kMaxDepth and any other JSON value are errors.
vexo10::Expected<nlohmann::json> DecodeObject(std::string_view text);

// Compact JSON, keys in ascending byte order at every depth, <, > and & as \u003c, \u003e and
// \u0026, every number as a double (whole numbers without a fraction, plain decimal from 1e-6
// to below 1e21, exponent form outside). Invalid UTF-8 in texts becomes \ufffd. Fails only for
// a number that is not finite.
vexo10::Expected<std::string> EncodeAnswer(const nlohmann::json& value);

// A number as EncodeAnswer writes it ("1e+21", "0.1", "12345678901234567000").
std::string JsonNumber(double value);
// A number in the shortest %g form: exponent from 1e+06 up and below 1e-04 ("1.5e+06").
std::string ShortG(double value);

// The "%+v" form: map[a:1 b:text], [x y], <nil>, true; keys in ascending order.
std::string PlusV(const nlohmann::json& value);

// A console line that carries client text, with its control characters (below 0x20, and 0x7F)
// written out as \n, \r, \t or \xNN, so a client cannot forge lines in the console or the
// journal. A final line break is the line's own and stays; every other byte stays as it is.
std::string EscapeControls(std::string_view line);

}  // namespace tcp_bridge
