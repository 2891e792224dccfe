#include "emulator/instance_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <utility>

namespace emulator {
namespace {

constexpr std::string_view kAppenderNames[] = {"file", "ofd", "device_debug", "file1C"};
constexpr std::string_view kPrefix = "log4cpp.appender.";
constexpr std::string_view kFileName = ".fileName=";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "log4cpp.appender.<name>.fileName=<path>" -> the appender's index and the path.
bool readFileNameLine(std::string_view line, std::size_t& index, std::string_view& path) {
  line = trim(line);
  const auto end = line.find(kFileName);
  if (!line.starts_with(kPrefix) || end == std::string_view::npos) return false;
  const std::string_view name = line.substr(kPrefix.size(), end - kPrefix.size());
  const auto it = std::ranges::find(kAppenderNames, name);
  if (it == std::end(kAppenderNames)) return false;
  index = static_cast<std::size_t>(it - std::begin(kAppenderNames));
  path = trim(line.substr(end + kFileName.size()));
  return !path.empty();
}

std::string timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d.%02d.%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buffer;
}

}  // namespace

std::string perInstancePath(std::string_view configured, std::string_view id) {
  std::string path(configured);
  const std::string suffix = "-" + std::string(id);
  if (path.ends_with(".log"))
    path.insert(path.size() - 4, suffix);
  else
    path += suffix;
  return path;
}

InstanceLog::InstanceLog(const std::string& configFile, std::string_view id) {
  std::ifstream config(configFile);
  for (std::string line; std::getline(config, line);) {
    std::size_t index = 0;
    std::string_view path;
    if (!readFileNameLine(line, index, path) || files_[index] >= 0) continue;
    files_[index] = ::open(perInstancePath(path, id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

InstanceLog::InstanceLog(InstanceLog&& other) noexcept : files_(std::exchange(other.files_, {-1, -1, -1, -1})) {}

InstanceLog& InstanceLog::operator=(InstanceLog&& other) noexcept {
  if (this != &other) {
    closeAll();
    files_ = std::exchange(other.files_, {-1, -1, -1, -1});
  }
  return *this;
}

InstanceLog::~InstanceLog() { closeAll(); }

void InstanceLog::closeAll() {
  for (int& fd : files_)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

void InstanceLog::write(Appender appender, std::string_view level, std::string_view category,
                        std::string_view message) const {
  const int fd = files_[static_cast<std::size_t>(appender)];
  if (fd < 0) return;
  char head[128];
  std::snprintf(head, sizeof head, "%s T:%ld %-5.*s [", timestamp().c_str(), static_cast<long>(gettid()),
                static_cast<int>(level.size()), level.data());
  std::string line = head;
  line.append(category).append("] ").append(message).append("\n");
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}

}  // namespace emulator
