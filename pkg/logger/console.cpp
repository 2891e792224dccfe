/*
 * Stamps console lines and writes them to standard error, at once or through a batching writer's
 * thread; the fatal path drains those batches before its own message and exit.
 */
#include "pkg/logger/console.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/logger/batching_writer.h"
#include "pkg/logger/fileutil.h"
#include "pkg/logger/times.h"

namespace logger {

namespace {

std::string consoleLine(std::string_view text) {
  std::string line = ConsolePrefix(Clock::now());
  line += text;
  if (!text.ends_with('\n')) line += '\n';
  return line;
}

class StandardError final : public LineWriter {
 public:
  vexo10::Status Write(std::string_view line) override { return WriteAll(STDERR_FILENO, line, "stderr"); }
  vexo10::Status WriteLines(std::string_view lines) override { return Write(lines); }
  bool WriteAfterCrash(std::string_view lines) override { return WriteAllRaw(STDERR_FILENO, lines); }
};

}  // namespace

void ConsoleLog(std::string_view text) {
  const std::string line = consoleLine(text);
  // Text still buffered in the C stream must go out first, since the write below bypasses that
  // buffer.
  std::fflush(stderr);
  (void)WriteAll(STDERR_FILENO, line, "stderr");  // nowhere left to report a failure
}

std::function<void(std::string_view)> BatchedConsoleLog() {
  // Shared, because std::function needs a copyable callable; the last copy's end drains the queue
  // and joins the thread.
  auto writer = std::make_shared<BatchingWriter>(std::make_unique<StandardError>());
  return [writer](std::string_view text) { (void)writer->Write(consoleLine(text)); };
}

void ConsoleFatal(std::string_view text) {
  FlushLogs();  // batched console lines came first
  ConsoleLog(text);
  ExitProcess(1);
}

void ExitProcess(int status) {
  FlushLogs();
  // _exit skips stdio's own flush, so buffered output would be lost; null means every output
  // stream.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace logger
