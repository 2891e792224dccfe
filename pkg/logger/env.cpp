#include "pkg/logger/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

namespace logger {

std::mutex& EnvMutex() {
  static std::mutex mutex;
  return mutex;
}

vexo10::Status SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard lock(EnvMutex());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return vexo10::fail(fmt::format("setenv {}: {}", name, std::strerror(errno)));
  }
  return {};
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::lock_guard lock(EnvMutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace logger
