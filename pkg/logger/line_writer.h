#pragma once
// Destination of finished log lines.

#include <string_view>

#include "pkg/vexo/error.h"

namespace logger {

// The error of an event dropped, without any attempt, while the destination is failing and
// not yet due for its next attempt. The failed attempt itself carries the reason.
inline constexpr std::string_view kDroppedEvent = "log destination unavailable: event dropped until the next attempt";

inline bool IsDroppedEvent(const vexo10::Err& error) { return error.text() == kDroppedEvent; }

// Takes one whole line per Write call; implementations are safe to call from any thread and
// never interleave two lines.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual vexo10::Status Write(std::string_view line) = 0;
  // Releases the destination (the log file before a fatal exit).
  virtual void Close() {}
};

}  // namespace logger
