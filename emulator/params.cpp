/*
 * Converts parameter values between kinds and serves typed reads of a method's inputs. The
 * converters give nullopt where a value has no such reading, except asText, which covers every
 * alternative. The ParamStore readers look an input up, pass it through a converter and turn
 * absence or an unreadable value into a failure naming the id. They go through input() rather than
 * find(), so an output left by an earlier method is not taken for an argument.
 */
#include "emulator/params.h"

#include <cstdio>

namespace emulator {
namespace {

// Merges several lambdas into one callable for std::visit. Overload resolution prefers an exact
// non-template match, so a const auto& lambda takes just the alternatives that have no lambda of
// their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 16 (the fuzz build), which does not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
Expected<T> required(const ParamStore& params, int id, std::optional<T> (*read)(const ParamValue&)) {
  const ParamValue* v = params.input(id);
  if (!v) return missingParam(id);
  if (auto value = read(*v)) return *value;
  return badParam(id);
}

// The fallback covers absence alone: a value that is set but unreadable still fails. number(id, 1)
// with the text "2" set gives badParam, since asUnsigned does not read text.
template <class T>
Expected<T> withFallback(const ParamStore& params, int id, T fallback, std::optional<T> (*read)(const ParamValue&)) {
  if (!params.input(id)) return fallback;
  return required(params, id, read);
}

// required() takes a reader that returns std::optional, while asText returns a plain string; this
// wrapper bridges the two.
std::optional<std::string> textOf(const ParamValue& v) { return asText(v); }

}  // namespace

std::optional<unsigned> asUnsigned(const ParamValue& v) {
  return std::visit(Overloaded{
                        [](unsigned n) -> std::optional<unsigned> { return n; },
                        [](bool b) -> std::optional<unsigned> { return b ? 1u : 0u; },
                        [](double d) -> std::optional<unsigned> {
                          // Written so that NaN fails too: converting it (or any double out of
                          // range) to an integer is undefined.
                          if (!(d >= 0 && d <= 4294967295.0)) return std::nullopt;
                          // The cast drops the fraction, so 2.9 reads as 2, while -0.5 was already
                          // refused above.
                          return static_cast<unsigned>(d);
                        },
                        [](const auto&) -> std::optional<unsigned> { return std::nullopt; },
                    },
                    v);
}

std::optional<double> asDouble(const ParamValue& v) {
  return std::visit(Overloaded{
                        [](unsigned n) -> std::optional<double> { return n; },
                        [](bool b) -> std::optional<double> { return b ? 1.0 : 0.0; },
                        [](double d) -> std::optional<double> { return d; },
                        [](const auto&) -> std::optional<double> { return std::nullopt; },
                    },
                    v);
}

std::optional<bool> asBool(const ParamValue& v) {
  // Follows asDouble, so a nonzero number is true and kinds without a numeric reading, text
  // included, give nullopt.
  if (auto d = asDouble(v)) return *d != 0;
  return std::nullopt;
}

std::string asText(const ParamValue& v) {
  // There is no catch-all here: a new ParamValue alternative that fits none of these lambdas stops
  // the build.
  return std::visit(Overloaded{
                        [](unsigned n) { return std::to_string(n); },
                        [](const std::string& s) { return s; },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](double d) {
                          char buffer[32];
                          // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2
                          // prints as 0.3, not 0.30000000000000004.
                          std::snprintf(buffer, sizeof buffer, "%.15g", d);
                          return std::string(buffer);
                        },
                        [](const DateTime& dt) { return formatDateTime(dt); },
                        [](const Bytes& b) { return std::string(b.begin(), b.end()); },
                    },
                    v);
}

std::optional<Bytes> asBytes(const ParamValue& v) {
  if (auto* b = std::get_if<Bytes>(&v)) return *b;
  if (auto* s = std::get_if<std::string>(&v)) return Bytes(s->begin(), s->end());
  return std::nullopt;
}

std::optional<DateTime> asDateTime(const ParamValue& v) {
  if (auto* dt = std::get_if<DateTime>(&v)) return *dt;
  if (auto* s = std::get_if<std::string>(&v)) return parseDateTime(*s);
  return std::nullopt;
}

std::string formatDateTime(const DateTime& dt) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second);
  return buffer;
}

std::optional<DateTime> parseDateTime(std::string_view text) {
  DateTime dt;
  char separator = 0;
  int consumed = 0;
  // A string_view need not end in a NUL, which sscanf relies on, hence the copy.
  const std::string s(text);
  // %n is not counted among the seven conversions. Comparing its value with the length refuses
  // trailing characters, so "2024-03-05T14:07:09Z" gives nullopt. Month 13 still parses, as ranges
  // are not checked here.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &dt.year, &dt.month, &dt.day, &separator, &dt.hour,
                  &dt.minute, &dt.second, &consumed) != 7 ||
      consumed != static_cast<int>(s.size()) || (separator != 'T' && separator != ' '))
    return std::nullopt;
  return dt;
}

const ParamValue* ParamStore::find(int id) const {
  if (auto it = outputs_.find(id); it != outputs_.end()) return &it->second;
  return input(id);
}

const ParamValue* ParamStore::input(int id) const {
  auto it = inputs_.find(id);
  return it == inputs_.end() ? nullptr : &it->second;
}

Expected<std::string> ParamStore::text(int id) const { return required<std::string>(*this, id, textOf); }
Expected<unsigned> ParamStore::number(int id) const { return required(*this, id, asUnsigned); }
Expected<double> ParamStore::amount(int id) const { return required(*this, id, asDouble); }
Expected<DateTime> ParamStore::dateTime(int id) const { return required(*this, id, asDateTime); }
Expected<Bytes> ParamStore::bytes(int id) const { return required(*this, id, asBytes); }

std::optional<std::string> ParamStore::optionalText(int id) const {
  const ParamValue* v = input(id);
  return v ? std::optional(asText(*v)) : std::nullopt;
}

Expected<unsigned> ParamStore::number(int id, unsigned fallback) const {
  return withFallback(*this, id, fallback, asUnsigned);
}

Expected<double> ParamStore::amount(int id, double fallback) const {
  return withFallback(*this, id, fallback, asDouble);
}

}  // namespace emulator
