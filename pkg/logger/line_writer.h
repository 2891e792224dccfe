#pragma once
// Destination of finished log lines.

#include <cstdint>
#include <string_view>

#include "pkg/vexo/error.h"

namespace logger {

// The error of an event dropped, without any attempt, while the destination is failing and
// not yet due for its next attempt. The failed attempt itself carries the reason.
inline constexpr std::string_view kDroppedEvent = "log destination unavailable: event dropped until the next attempt";

inline bool IsDroppedEvent(const vexo10::Err& error) { return error.text() == kDroppedEvent; }

// Tells standard error of a line a writer failed to write (dropped ones need no word each).
void ReportLostLine(const vexo10::Status& written);

// Takes one whole line per Write call; implementations are safe to call from any thread and
// never interleave two lines.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual vexo10::Status Write(std::string_view line) = 0;
  // Several whole lines at once, in order; the first error, if any. Writers that can put them
  // out with fewer system calls override it.
  virtual vexo10::Status WriteLines(std::string_view lines) {
    vexo10::Status first;
    while (!lines.empty()) {
      const size_t end = lines.find('\n');
      const size_t size = end == std::string_view::npos ? lines.size() : end + 1;
      if (auto written = Write(lines.substr(0, size)); !written && first) first = written;
      lines.remove_prefix(size);
    }
    return first;
  }
  // Releases the destination (the log file before a fatal exit).
  virtual void Close() {}
  // Lines given to this writer that never reached the destination, since it was made.
  virtual uint64_t LinesLost() const { return 0; }
  // From a fatal-signal handler, once no other thread is writing here: puts the lines out with
  // async-signal-safe calls only and no allocation. False when it cannot (the default).
  virtual bool WriteAfterCrash(std::string_view /*lines*/) { return false; }
};

}  // namespace logger
