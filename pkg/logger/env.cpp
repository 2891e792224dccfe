#include "pkg/logger/env.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/core.h>

extern char** environ;

namespace logger {

namespace {

// What ReserveEnv set up; written once before threads start, then only read under EnvMutex().
struct Reservation {
  std::vector<std::string> names;
  char** slots = nullptr;  // our environ array, never freed
  size_t size = 0;         // slots in it, the final NULL included
  // Every entry added, kept for good: a reader may still hold one that setenv has since replaced.
  std::vector<char*> added;
};

// Never destroyed: readers may outlive static destructors at exit.
Reservation& reservation() {
  static auto* reserved = new Reservation;
  return *reserved;
}

bool validName(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

vexo10::Status invalidName(std::string_view name) {
  return vexo10::fail(fmt::format("setenv {}: {}", name, std::strerror(EINVAL)));
}

size_t entriesOf(char** env) {
  size_t count = 0;
  while (env != nullptr && env[count] != nullptr) ++count;
  return count;
}

bool isReserved(const std::string& name) {
  const auto& names = reservation().names;
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A reserved name that is absent: its "NAME=value" goes into the first NULL slot. The slot after
// it is NULL too (the array always keeps a final NULL), so a reader walking the array without our
// lock stops either before the new entry or right after it; the release store publishes the
// whole text with the pointer. Unsetting a name only shifts entries down, freeing a slot.
vexo10::Status addReserved(const std::string& name, const std::string& value) {
  Reservation& reserved = reservation();
  if (environ != reserved.slots)
    return vexo10::fail(fmt::format("setenv {}: the environment was replaced behind our back", name));
  const size_t end = entriesOf(environ);
  if (end + 1 >= reserved.size) return vexo10::fail(fmt::format("setenv {}: no spare slot left", name));
  char* entry = ::strdup((name + "=" + value).c_str());
  if (entry == nullptr) return vexo10::fail(fmt::format("setenv {}: {}", name, std::strerror(ENOMEM)));
  reserved.added.push_back(entry);
  std::atomic_ref<char*>(environ[end]).store(entry, std::memory_order_release);
  return {};
}

}  // namespace

std::mutex& EnvMutex() {
  static std::mutex mutex;
  return mutex;
}

vexo10::Status ReserveEnv(const std::vector<std::string>& names) {
  std::lock_guard lock(EnvMutex());
  Reservation& reserved = reservation();
  if (reserved.slots != nullptr) return vexo10::fail("the environment is reserved already");
  size_t absent = 0;
  for (const std::string& name : names) {
    if (!validName(name)) return invalidName(name);
    if (std::getenv(name.c_str()) == nullptr) ++absent;
  }
  const size_t entries = entriesOf(environ);
  reserved.size = entries + absent + 1;
  reserved.slots = static_cast<char**>(std::calloc(reserved.size, sizeof(char*)));
  if (reserved.slots == nullptr) return vexo10::fail(fmt::format("reserve the environment: {}", std::strerror(ENOMEM)));
  std::copy_n(environ, entries, reserved.slots);
  reserved.names = names;
  environ = reserved.slots;
  return {};
}

vexo10::Status SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard lock(EnvMutex());
  if (!validName(name)) return invalidName(name);
  // Once reserved, setenv is left only the replacement of a present value, which is done in place.
  if (reservation().slots != nullptr && std::getenv(name.c_str()) == nullptr) {
    if (!isReserved(name)) return vexo10::fail(fmt::format("setenv {}: not reserved before threads started", name));
    return addReserved(name, value);
  }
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
