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

constexpr std::array<std::string_view, 7> kLevelNames = {"trace", "debug", "info", "warn",
                                                         "error", "fatal", "panic"};

class StderrWriter : public LineWriter {
 public:
  vexo10::Status Write(std::string_view line) override { return WriteAll(STDERR_FILENO, line, "stderr"); }
};

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Appends s as a JSON string. Invalid UTF-8 bytes become \ufffd each, so no text can fail.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t len = Utf8SequenceLength(s, i)) {
        i += len;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += "\\ufffd";
        }
    }
    run = ++i;
  }
  out.append(s.substr(run));
  out += '"';
}

void ReportLostEvent(const vexo10::Err& error) {
  const std::string notice = fmt::format("logger: could not write event: {}\n", error.text());
  (void)WriteAll(STDERR_FILENO, notice, "stderr");  // nowhere left to report a failure
}

}  // namespace

std::string_view LevelName(Level level) {
  const int index = static_cast<int>(level) + 1;
  return index >= 0 && index < static_cast<int>(kLevelNames.size()) ? kLevelNames[index] : std::string_view{};
}

std::string DefaultPath() {
  std::string path = GetEnv("OVRA_LOG_DIR").value_or("");
  if (path.empty()) return "/var/log/OVRA/OvraVexoGrpcServer/";
  if (!path.ends_with('/')) path += '/';
  return path;
}

Event::Event(LineWriter* writer, Level level, bool enabled, Ending ending)
    : writer_(writer), enabled_(enabled), ending_(ending) {
  if (!enabled_) return;
  line_.reserve(256);
  line_ += '{';
  if (const auto name = LevelName(level); !name.empty()) {
    line_ += "\"level\":\"";
    line_ += name;
    line_ += '"';
  }
}

void Event::addKey(std::string_view key) {
  if (line_.size() > 1) line_ += ',';
  AppendJsonString(line_, key);
  line_ += ':';
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  addKey(key);
  AppendJsonString(line_, value);
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  addKey(key);
  line_ += fmt::format("{}", value);
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!enabled_) return *this;
  addKey(key);
  line_ += value ? "true" : "false";
  return *this;
}

Event& Event::Json(std::string_view key, const nlohmann::json& value) {
  if (!enabled_) return *this;
  addKey(key);
  line_ += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (enabled_) {
    enabled_ = false;  // an event is sent once
    addKey("time");
    line_ += '"';
    line_ += FormatLogTime(Clock::now());
    line_ += '"';
    if (!message.empty()) {
      addKey("msg");
      AppendJsonString(line_, message);
    }
    line_ += "}\n";
    if (auto written = writer_->Write(line_); !written) ReportLostEvent(written.error());
  }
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

Option DisablePrint(bool disable) {
  return [disable](Config& config) { config.disablePrint = disable; };
}

Logger::Logger(Config config) : config_(std::move(config)), ownLevel_(Level::Trace) {
  if (!config_.logFile.empty()) {
    writer_ = std::make_shared<RotatingWriter>(config_.logFile, config_.maxSize);
  } else if (config_.disablePrint) {
    ownLevel_ = Level::Disabled;
  } else {
    writer_ = std::make_shared<StderrWriter>();
  }
}

Event Logger::makeEvent(Level level, Event::Ending ending) {
  const bool enabled = writer_ != nullptr && level != Level::Disabled && level >= ownLevel_ &&
                       level >= g_minLevel.load(std::memory_order_relaxed);
  return Event(writer_.get(), level, enabled, ending);
}

void Logger::fatal(const std::string& text) {
  Debug().Msg("FATAL: " + text + "\n");
  if (writer_ != nullptr) writer_->Close();
  ExitProcess(1);
}

std::shared_ptr<Logger> New(std::span<const Option> options) {
  Config config;
  for (const Option& option : options) option(config);
  g_minLevel.store(config.logLevel, std::memory_order_relaxed);
  return std::shared_ptr<Logger>(new Logger(std::move(config)));
}

}  // namespace logger
