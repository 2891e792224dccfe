/*
 * Builds JSON log lines and hands them to a destination chosen once, when the logger is
 * constructed. New applies the options to a Config, stores the minimum level in a process-wide
 * atomic and constructs the Logger, which picks its writer. Every event starts in makeEvent, which
 * decides there and then whether it is enabled; field calls append to the event's own buffer, and
 * Msg adds the time and text, closes the object and writes it. Exiting or throwing comes last, and
 * happens for disabled events too.
 */
#include "pkg/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "pkg/logger/console.h"
#include "pkg/logger/env.h"
#include "pkg/logger/fileutil.h"
#include "pkg/logger/times.h"

namespace logger {

namespace {

// The process-wide minimum level: set by New, read by every event.
std::atomic<Level> g_minLevel{Level::Trace};

// Indexed by level + 1, because Trace is -1; the order must follow the Level enum.
constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn",
                                                         "error", "fatal", "panic"};

class StderrWriter : public LineWriter {
 public:
  vexo10::Status Write(std::string_view line) override { return WriteAll(STDERR_FILENO, line, "stderr"); }
  bool WriteAfterCrash(std::string_view lines) override { return WriteAllRaw(STDERR_FILENO, lines); }
};

}  // namespace

void ReportLostLine(const vexo10::Status& written) {
  // The success test must come first, since error() is read only from a failed result. Dropped
  // events pass without a notice.
  if (written || IsDroppedEvent(written.error())) return;
  const std::string notice = fmt::format("logger: could not write event: {}\n", written.error().text());
  (void)WriteAll(STDERR_FILENO, notice, "stderr");  // nowhere left to report a failure
}

std::string_view LevelName(Level level) {
  // Warn is 2, so index 3 gives "warn"; NoLevel is 6, so index 7 falls past the table and gives an
  // empty name.
  const int index = static_cast<int>(level) + 1;
  return index >= 0 && index < static_cast<int>(kLevelNames.size()) ? kLevelNames[index] : std::string_view{};
}

std::string DefaultPath() {
  // A variable set to an empty string counts as unset.
  std::string path = GetEnv("OVRA_LOG_DIR").value_or("");
  if (path.empty()) return "/var/log/OVRA/OvraVexoGrpcServer/";
  if (!path.ends_with('/')) path += '/';
  return path;
}

void RecentLines::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  // One line in and at most one out, so under the lock the deque never ends up longer than keep_.
  if (lines_.size() > keep_) lines_.pop_front();
}

std::vector<std::string> RecentLines::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

Event::Event(LineWriter* writer, Level level, bool enabled, Ending ending, RecentLines* recent)
    : writer_(writer), enabled_(enabled), ending_(ending), recent_(recent) {
  // A disabled event leaves its buffer empty, and its writer may be null.
  if (!enabled_) return;
  if (const auto name = LevelName(level); !name.empty()) {
    AppendPieces(line_, "{\"level\":\"", name, "\"");
  } else {
    line_.push_back('{');
  }
}

// A buffer holding only "{" has size 1 and needs no comma; once a level or a field is in, the next
// key does.
std::string_view Event::separator() const { return line_.size() > 1 ? "," : ""; }

void Event::addKey(std::string_view key) {
  if (IsUnchanged(key)) return AppendPieces(line_, separator(), "\"", key, "\":");
  Append(line_, separator());
  AppendJsonString(line_, key);
  line_.push_back(':');
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  // The fast path copies both texts raw between quotes, so it is taken only when neither would be
  // altered by JSON escaping.
  if (IsUnchanged(key) && IsUnchanged(value)) {
    AppendPieces(line_, separator(), "\"", key, "\":\"", value, "\"");
  } else {
    addKey(key);
    AppendJsonString(line_, value);
  }
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  addKey(key);
  fmt::format_to(fmt::appender(line_), "{}", value);
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!enabled_) return *this;
  addKey(key);
  Append(line_, value ? "true" : "false");
  return *this;
}

Event& Event::Json(std::string_view key, const nlohmann::json& value) {
  if (!enabled_) return *this;
  addKey(key);
  // The replace handler substitutes invalid UTF-8; the default one would throw out of a logging
  // call.
  Append(line_, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return *this;
}

Event& Event::RawJson(std::string_view key, std::string_view json) {
  if (!enabled_) return *this;
  addKey(key);
  Append(line_, json);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (enabled_) {
    // Later field calls and a second Msg then add and write nothing, though a second Msg still
    // reaches the ending below.
    enabled_ = false;  // an event is sent once
    std::array<char, kLogTimeSize> time;
    const std::string_view timeText(time.data(), WriteLogTime(time, Clock::now()));
    if (message.empty()) {
      AppendPieces(line_, separator(), "\"time\":\"", timeText, "\"}\n");
    } else if (IsUnchanged(message)) {
      AppendPieces(line_, separator(), "\"time\":\"", timeText, "\",\"msg\":\"", message, "\"}\n");
    } else {
      AppendPieces(line_, separator(), "\"time\":\"", timeText, "\",\"msg\":");
      AppendJsonString(line_, message);
      Append(line_, "}\n");
    }
    const std::string_view line(line_.data(), line_.size());
    // Kept without its trailing newline, and before the write, so the record survives here even if
    // the write fails.
    if (recent_ != nullptr) recent_->Add(line.substr(0, line.size() - 1));
    ReportLostLine(writer_->Write(line));
  }
  // Outside the enabled check, so a Fatal event below the minimum level still ends the process.
  switch (ending_) {
    case Ending::None: return;
    case Ending::Exit:
      if (writer_ != nullptr) writer_->Close();
      ExitProcess(1);
    case Ending::Throw: throw PanicError(std::string(message));
  }
}

Option IsDebug(bool debug) {
  return [debug](Config& config) {
    // Only ever sets the level, so false keeps what an earlier MinLevel chose.
    if (debug) config.logLevel = Level::Debug;
  };
}

Option LogFile(std::string path) {
  return [path = std::move(path)](Config& config) { config.logFile = path; };
}

Option MinLevel(Level level) {
  return [level](Config& config) { config.logLevel = level; };
}

Option MaxSize(int64_t bytes) {
  return [bytes](Config& config) { config.maxSize = bytes; };
}

Option Batched(bool batched) {
  return [batched](Config& config) { config.batched = batched; };
}

Option DisablePrint(bool disable) {
  return [disable](Config& config) { config.disablePrint = disable; };
}

Logger::Logger(Config config) : config_(std::move(config)), ownLevel_(Level::Trace) {
  if (!config_.logFile.empty()) {
    auto file = std::make_unique<RotatingWriter>(config_.logFile, config_.maxSize);
    if (config_.batched)
      writer_ = std::make_shared<BatchingWriter>(std::move(file));
    else
      writer_ = std::move(file);
  } else if (config_.disablePrint) {
    // writer_ stays null here, which by itself disables every event in makeEvent.
    ownLevel_ = Level::Disabled;
  } else {
    writer_ = std::make_shared<StderrWriter>();
  }
}

Event Logger::makeEvent(Level level, Event::Ending ending) {
  // NoLevel ranks above Panic, so it passes any minimum except Disabled. The explicit Disabled
  // test is needed because Disabled >= Disabled would otherwise pass.
  const bool enabled = writer_ != nullptr && level != Level::Disabled && level >= ownLevel_ &&
                       level >= g_minLevel.load(std::memory_order_relaxed);
  return Event(writer_.get(), level, enabled, ending, level >= Level::Error ? &recentErrors_ : nullptr);
}

void Logger::fatal(const std::string& text) {
  Debug().Msg("FATAL: " + text + "\n");
  if (writer_ != nullptr) writer_->Close();
  ExitProcess(1);
}

std::shared_ptr<Logger> New(std::span<const Option> options) {
  Config config;
  // Later options overwrite earlier ones that set the same field.
  for (const Option& option : options) option(config);
  g_minLevel.store(config.logLevel, std::memory_order_relaxed);
  // The constructor is private and open to New as a friend; std::make_shared could not call it.
  return std::shared_ptr<Logger>(new Logger(std::move(config)));
}

}  // namespace logger
