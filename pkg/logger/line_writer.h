#pragma once
// Destination of finished log lines.

#include <string_view>

#include "pkg/vexo/error.h"

namespace logger {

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
