#include "pkg/logger/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/logger/batching_writer.h"
#include "pkg/logger/fileutil.h"
#include "pkg/logger/times.h"

namespace logger {

void ConsoleLog(std::string_view text) {
  std::string line = ConsolePrefix(Clock::now());
  line += text;
  if (!text.ends_with('\n')) line += '\n';
  std::fflush(stderr);
  (void)WriteAll(STDERR_FILENO, line, "stderr");  // nowhere left to report a failure
}

void ConsoleFatal(std::string_view text) {
  ConsoleLog(text);
  ExitProcess(1);
}

void ExitProcess(int status) {
  FlushLogs();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace logger
