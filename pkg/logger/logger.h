#pragma once
// The service's levelled logger. Each event is one JSON line, keys in this order: "level",
// the caller's fields as added, "time" (local, "2024.03.05 09:07:05.12"), "msg":
//   log->Info().Str("address", peer).Msg("Клиент подключен");
// A line is built in memory and handed to the writer in one piece, so events from any
// number of threads never interleave.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/batching_writer.h"
#include "pkg/logger/json_line.h"
#include "pkg/logger/line_writer.h"
#include "pkg/logger/rotating_writer.h"

namespace logger {

enum class Level : int8_t { Trace = -1, Debug, Info, Warn, Error, Fatal, Panic, NoLevel, Disabled };

// The "level" value of a line; empty for NoLevel and Disabled, which write no "level" key.
std::string_view LevelName(Level level);

// What a Panic event throws once written: the one place where logging aborts the caller.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The log folder: "/var/log/OVRA/OvraVexoGrpcServer/", or the folder named by OVRA_LOG_DIR;
// always ends with a slash.
std::string DefaultPath();

// The last few records of a logger, newest last: for the operator's status page.
class RecentLines {
 public:
  explicit RecentLines(std::size_t keep) : keep_(keep) {}
  void Add(std::string_view line);
  std::vector<std::string> Lines() const;

 private:
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// One event being built. Made by a Logger; an absent event (below the minimum level) ignores
// every call. Sent by Msg/Msgf/Send; an event never sent writes nothing. It refers to its
// Logger's writer, so send it while the Logger is alive (it is normally a temporary).
class Event {
 public:
  // What follows the write: nothing, ending the process (Fatal), or throwing (Panic).
  enum class Ending { None, Exit, Throw };

  Event(Event&&) = default;
  Event& operator=(Event&&) = default;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Bool(std::string_view key, bool value);
  // Any JSON value, written compactly.
  Event& Json(std::string_view key, const nlohmann::json& value);
  // A JSON text written as it is: the caller vouches that it is one valid JSON value.
  Event& RawJson(std::string_view key, std::string_view json);

  // Writes the line; an empty message leaves out the "msg" key.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_ && ending_ == Ending::None) return;  // spare the formatting
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  void Send() { Msg({}); }

  bool Enabled() const { return enabled_; }

 private:
  friend class Logger;
  Event(LineWriter* writer, Level level, bool enabled, Ending ending, RecentLines* recent = nullptr);
  std::string_view separator() const;
  void addKey(std::string_view key);

  LineWriter* writer_;
  bool enabled_;
  Ending ending_;
  RecentLines* recent_;  // where the line is kept too, if anywhere
  LineBuffer line_;
};

// Settings that the options of New change.
struct Config {
  std::string logFile;                                  // empty: no file
  bool disablePrint = false;                            // with no file: drop everything
  Level logLevel = Level::Info;                         // minimum level
  int64_t maxSize = RotatingWriter::kDefaultMaxSize;    // bytes before the file rotates
  bool batched = false;                                 // the file is written by a BatchingWriter
};

using Option = std::function<void(Config&)>;

// true: the minimum level becomes debug; false leaves it.
Option IsDebug(bool debug);
Option LogFile(std::string path);
// Any minimum level (IsDebug is the form start-up uses).
Option MinLevel(Level level);
Option MaxSize(int64_t bytes);
Option DisablePrint(bool disable);
// true: lines go to the file in batches from a thread of their own (see BatchingWriter), so a
// busy service never waits for the disk; call FlushLogs before an exit that skips destructors.
Option Batched(bool batched);

// Made by New and shared by its users. Events may be made and sent from any thread; the
// writer serialises the lines.
class Logger {
 public:
  Event Debug() { return makeEvent(Level::Debug); }
  Event Info() { return makeEvent(Level::Info); }
  Event Warn() { return makeEvent(Level::Warn); }
  Event Error() { return makeEvent(Level::Error); }
  // Once written (or dropped) the log file is closed and the process exits with status 1.
  Event Fatal() { return makeEvent(Level::Fatal, Event::Ending::Exit); }
  // Once written (or dropped) PanicError carrying the message is thrown.
  Event Panic() { return makeEvent(Level::Panic, Event::Ending::Throw); }
  Event WithLevel(Level level) { return makeEvent(level); }
  // Without level: written whatever the minimum, unless logging is disabled.
  Event Log() { return makeEvent(Level::NoLevel); }

  // A debug event whose message is the values one after the other.
  template <class... Args>
  void Print(const Args&... values) {
    auto event = Debug();
    if (!event.Enabled()) return;
    std::string message;
    ((message += fmt::format("{}", values)), ...);
    event.Msg(message);
  }
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Debug().Msgf(format, std::forward<Args>(args)...);
  }
  // "FATAL: " + the text + "\n" as a debug event (when debug is enabled), then exit status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::format(format, std::forward<Args>(args)...));
  }

  bool IsDebugEnabled() const { return config_.logLevel <= Level::Debug; }

  // The last kRecentErrors records of level error and above, as written, newest last.
  static constexpr std::size_t kRecentErrors = 20;
  std::vector<std::string> RecentErrors() const { return recentErrors_.Lines(); }
  // Lines that never reached the destination (a full disk, a missing folder), since start.
  uint64_t LinesLost() const { return writer_ ? writer_->LinesLost() : 0; }

  // Where the lines go (null: nowhere), and whether that is standard error: for the crash record.
  LineWriter* Destination() const { return writer_.get(); }
  bool WritesToStderr() const { return config_.logFile.empty() && writer_ != nullptr; }

 private:
  friend std::shared_ptr<Logger> New(std::span<const Option> options);
  explicit Logger(Config config);
  Event makeEvent(Level level, Event::Ending ending = Event::Ending::None);
  [[noreturn]] void fatal(const std::string& text);

  Config config_;
  Level ownLevel_;                      // Disabled when this logger drops everything
  std::shared_ptr<LineWriter> writer_;  // null when there is no destination
  RecentLines recentErrors_{kRecentErrors};
};

// Applies the options in order, makes the logger's minimum the process-wide minimum (the
// Logger made last decides for all of them) and opens the destination: the rotating file,
// else nothing when disablePrint, else standard error. Call during start-up, before other
// threads log.
std::shared_ptr<Logger> New(std::span<const Option> options);

template <class... Opts>
  requires(std::convertible_to<Opts, Option> && ...)
std::shared_ptr<Logger> New(Opts&&... options) {
  const std::array<Option, sizeof...(Opts)> list{Option(std::forward<Opts>(options))...};
  return New(std::span<const Option>(list));
}

}  // namespace logger
