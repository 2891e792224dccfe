#pragma once
// The error values of the service. A failure is a text; when it is (or wraps) a failure the
// driver reported, the driver's record travels with it so callers can still read its code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexo10 {

// A failure reported by the driver library (or code 14 for an entry point it lacks).
// As an error value its text is the description alone.
struct Error {
  int64_t ErrorCode = 0;
  std::string ErrorDescription;

  bool operator==(const Error&) const = default;
};

// The one error type of the service: a text, plus the driver record when there is one.
class Err {
 public:
  explicit Err(std::string text) : text_(std::move(text)) {}
  Err(Error record) : text_(record.ErrorDescription), record_(std::move(record)) {}  // NOLINT: implicit on purpose
  // A text that carries a driver record found inside it (as when several errors are joined).
  Err(std::string text, std::optional<Error> record) : text_(std::move(text)), record_(std::move(record)) {}

  const std::string& text() const { return text_; }
  // The driver record this error is or wraps, if any.
  const std::optional<Error>& record() const { return record_; }

  // "prefix" + text, keeping the driver record reachable (the "%w" of a wrapped error).
  Err wrap(std::string_view prefix) const {
    Err e(std::string(prefix) + text_);
    e.record_ = record_;
    return e;
  }

 private:
  std::string text_;
  std::optional<Error> record_;
};

template <class T>
using Expected = std::expected<T, Err>;
// For operations that return nothing but may fail.
using Status = std::expected<void, Err>;

inline std::unexpected<Err> fail(std::string text) { return std::unexpected(Err(std::move(text))); }
inline std::unexpected<Err> fail(Error record) { return std::unexpected(Err(std::move(record))); }

}  // namespace vexo10
