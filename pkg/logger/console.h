#pragma once
// The console log: standard error, each line prefixed with the local date and time
// ("2024/03/05 09:07:05 "). Used for fatal start-up and command-line messages.

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace logger {

// Writes the prefix, the text and a line break (unless the text ends with one) in one write.
void ConsoleLog(std::string_view text);

template <class... Args>
void ConsoleLogf(fmt::format_string<Args...> format, Args&&... args) {
  ConsoleLog(fmt::format(format, std::forward<Args>(args)...));
}

// The console log for lines written per request (the TCP bridge's): each line gets its prefix
// when handed over, and a thread of its own writes them in batches (BatchingWriter, so a fatal
// exit writes what is pending), one system call per batch instead of one per line. The thread
// ends with the last copy of the function.
std::function<void(std::string_view)> BatchedConsoleLog();

// ConsoleLog, then the process ends with status 1.
[[noreturn]] void ConsoleFatal(std::string_view text);

template <class... Args>
[[noreturn]] void ConsoleFatalf(fmt::format_string<Args...> format, Args&&... args) {
  ConsoleFatal(fmt::format(format, std::forward<Args>(args)...));
}

// Ends the process at once with status, after flushing the C streams. No destructors run:
// other threads may still be using the objects they would destroy.
[[noreturn]] void ExitProcess(int status);

}  // namespace logger
