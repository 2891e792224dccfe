#pragma once
// Per-instance log files. The service hands the driver a log4cpp properties file through
// ZDM10_LOG_CONFIG_FILE; an instance created with an id writes each appender's file with
// "-<id>" before ".log" (vexo10.log -> vexo10-53712.log), where the service's log sorter finds it.
// Lines follow the configured pattern "%d{%Y.%m.%d %H:%M:%S.%l} T:%t %-5p [%c] %m%n".

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace emulator {

// The appenders of the driver's log configuration, by their names there.
enum class Appender { File, Ofd, DeviceDebug, File1C };

// Lines are kept in memory and written a batch at a time: a write(2) per line costs several
// times the rest of a driver call. A batch goes out when it reaches kBatchBytes, when the
// library's flusher thread comes by (every kFlushInterval) and when the instance ends, so a
// crash loses at most the last kFlushInterval of lines.
class InstanceLog {
 public:
  static constexpr std::size_t kBatchBytes = 16 * 1024;
  static constexpr auto kFlushIntervalMs = 100;

  InstanceLog() = default;  // writes nothing
  // Opens (creating, appending) the per-instance file of every known appender that the
  // properties file names. An unreadable file or a missing folder just means fewer logs.
  InstanceLog(const std::string& configFile, std::string_view id);

  // Whole lines per write(2) on an O_APPEND file, so instances that share an id (and so a
  // file) never interleave within a line.
  void write(Appender appender, std::string_view level, std::string_view category, std::string_view message) const;

  struct Files;  // the open files and their pending lines, shared with the flusher thread

 private:
  std::shared_ptr<Files> files_;
};

// "<dir>/vexo10.log" with id "7" gives "<dir>/vexo10-7.log"; a name without ".log" gets "-7" appended.
std::string perInstancePath(std::string_view configured, std::string_view id);

}  // namespace emulator
