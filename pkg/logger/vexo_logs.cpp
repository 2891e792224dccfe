#include "pkg/logger/vexo_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "pkg/logger/env.h"
#include "pkg/logger/fileutil.h"

namespace logger {

namespace {

// Before the file-creation mask. The driver reads the file in this process or in its hosts,
// which run as the same user, so others need no access.
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kPropertiesMode = 0640;
constexpr std::string_view kPattern = "%d{%Y.%m.%d %H:%M:%S.%l} T:%t %-5p [%c] %m%n";

// The daily file appenders of the driver, in the order the file lists them.
struct FileAppender {
  std::string_view name, fileName;
};
constexpr std::array<FileAppender, 4> kFileAppenders = {{
    {"file", "vexo10.log"},
    {"ofd", "ofd.log"},
    {"device_debug", "device_debug.log"},
    {"file1C", "vexo1C.log"},
}};

// Both logs get every message, the register access log first.
struct BothLogs {
  Logger& vexo;
  Logger& lorq;

  void note(const std::string& text) {
    vexo.Info().Msg(text);
    lorq.Info().Msg(text);
  }
  void error(const std::string& text) {
    vexo.Error().Msg(text);
    lorq.Error().Msg(text);
  }
};

vexo10::Status WriteWhole(int fd, std::string_view content, const std::string& path) {
  if (auto written = WriteAll(fd, content, path); !written) return written;
  if (::fsync(fd) != 0) return vexo10::fail(SysError("fsync", path));
  return {};
}

// Writes the file under a temporary name in its folder, flushes it to disk and renames it into
// place: a start cut short (power lost, disk full) leaves either no file or the whole file,
// never a cut one that every later start would keep.
// Nothing at the path is followed: the file is made in the log folder, never through a link.
vexo10::Status WriteNewFile(const std::string& target, std::string_view content) {
  const std::string temporary = target + ".tmp";
  const auto opened = OpenRegularFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, kPropertiesMode);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  auto written = WriteWhole(fd, content, temporary);
  if (::close(fd) != 0 && written) written = vexo10::fail(SysError("close", temporary));
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = vexo10::fail(SysError("rename", target));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Best effort: the rename itself reaches the disk with the folder.
  if (const int dir = ::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::string VexoLogProperties(const std::string& tempDir) {
  std::string text =
      "log4cpp.rootCategory=ERROR, file\n"
      "log4cpp.category.FiscalPrinter=DEBUG, file\n"
      "log4cpp.category.Transport=DEBUG, file\n"
      "log4cpp.category.EthernetOverTransport=INFO, ofd\n"
      "log4cpp.category.DeviceDebug=INFO, device_debug\n"
      "log4cpp.category.1C=INFO, file1C\n"
      "\n"
      "log4cpp.appender.console=ConsoleAppender\n"
      "log4cpp.appender.console.layout=PatternLayout\n";
  text += fmt::format("log4cpp.appender.console.layout.ConversionPattern={}\n", kPattern);
  for (const auto& [name, fileName] : kFileAppenders) {
    text += fmt::format(
        "\n"
        "log4cpp.appender.{0}=DailyRollingFileAppender\n"
        "log4cpp.appender.{0}.fileName={1}/{2}\n"
        "log4cpp.appender.{0}.maxDaysKeep=14\n"
        "log4cpp.appender.{0}.layout=PatternLayout\n"
        "log4cpp.appender.{0}.layout.ConversionPattern={3}\n",
        name, tempDir, fileName, kPattern);
  }
  return text;
}

void InitVexoLogs(Logger& vexoLog, Logger& lorqLog, const std::string& logDir) {
  BothLogs logs{vexoLog, lorqLog};
  const std::string sortedDir = JoinPath(logDir, "vexo_logs");
  const std::string tempDir = JoinPath(logDir, "temp");
  const std::string propertiesPath = JoinPath(logDir, "vexo10_log.properties");

  if (auto made = MakeDirs(sortedDir, kFolderMode); !made) {
    return logs.error(fmt::format("Ошибка при создании директории vexo_logs: {}", made.error().text()));
  }
  if (auto made = MakeDirs(tempDir, kFolderMode); !made) {
    return logs.error(fmt::format("Ошибка при создании директории temp: {}", made.error().text()));
  }

  // The driver, which writes into this folder, reads the file: a link or a FIFO at its place is
  // not handed to it (the driver then keeps its own log configuration).
  struct stat st {};
  const bool found = ::lstat(propertiesPath.c_str(), &st) == 0;
  if (!found && errno == ENOENT) {
    if (auto written = WriteNewFile(propertiesPath, VexoLogProperties(tempDir)); !written) {
      return logs.error(fmt::format("Ошибка при создании файла: {}", written.error().text()));
    }
    logs.note(fmt::format("Файл конфигурации создан: {}", propertiesPath));
  } else if (found && !S_ISREG(st.st_mode)) {
    return logs.error(fmt::format("Ошибка при создании файла: {}", NotRegularFile(propertiesPath, st.st_mode).text()));
  } else {
    // Written once per installation: an existing file may carry hand-made changes.
    logs.note(fmt::format("Файл уже существует: {}", propertiesPath));
  }

  if (auto set = SetEnv("ZDM10_LOG_CONFIG_FILE", propertiesPath); !set) {
    logs.error(fmt::format("Ошибка при установке переменной окружения: {}", set.error().text()));
  }
}

}  // namespace logger
