#pragma once
// The driver settings as one JSON object, and the two things the emulator reads from them:
// the register's identity and the test controls (both under the key "Emulator").

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "emulator/errors.h"

namespace emulator {

struct Identity {
  std::string serialNumber;
  std::string regNumber;
  std::string serialNumberFn;
  std::string vatin;
  std::string modelName;
  std::string developer;
  std::string manufacturer;
  std::string fnVersion;
  std::string fnValidityDate;
  std::string firmware;
  unsigned fnFreeMemory = 0;
};

// What a "Crash" control makes its entry point do instead of working (or, `afterWork`, once it
// has worked and before it answers): die of the signal a faulty driver would raise, or never
// return, so the service's handling of both can be tested.
enum class Crash { Segv, Abort, Hang };
struct CrashControl {
  Crash crash;
  bool afterWork = false;
};

// What an "Attempt" control makes its entry point try before it works, as a hostile driver
// would: calls that a confined driver host refuses, and a big allocation that its memory limit
// refuses. Each takes a number: the process to reach, or the MiB to allocate.
enum class AttemptKind { Ptrace, ProcessVmReadv, Allocate };
struct Attempt {
  AttemptKind kind;
  std::uint64_t number;
};

struct Controls {
  bool connect = true;  // false: the register does not answer, libvexo_open fails with "Нет связи"
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays;  // by entry-point name
  std::map<std::string, Failure, std::less<>> failures;                  // by entry-point name
  std::map<std::string, CrashControl, std::less<>> crashes;              // by entry-point name
  std::map<std::string, std::vector<Attempt>, std::less<>> attempts;    // by entry-point name

  std::chrono::milliseconds delayOf(std::string_view entry) const;
  const Failure* failureOf(std::string_view entry) const;
  const CrashControl* crashOf(std::string_view entry) const;
  std::span<const Attempt> attemptsOf(std::string_view entry) const;
};

struct Settings {
  nlohmann::json all;  // what libvexo_get_settings shows
  Identity identity;
  Controls controls;
};

// The settings for a given object: the defaults, each top-level key given replacing its default.
// Fails with BadSettings when the object or its "Emulator" part is malformed.
Expected<Settings> makeSettings(const nlohmann::json& given);
Settings defaultSettings();

}  // namespace emulator
