#pragma once
// The process environment is read by the driver library and changed by this service while
// other threads run. Every change and every read made by the service goes through this lock,
// so setenv replaces values and never reallocates the environment under a reader of ours.
// Create each variable once before threads start; later calls then only replace values.

#include <mutex>
#include <optional>
#include <string>

#include "pkg/vexo/error.h"

namespace logger {

// The one process-wide lock of the environment.
std::mutex& EnvMutex();

// setenv under EnvMutex(); an invalid name is an error value.
vexo10::Status SetEnv(const std::string& name, const std::string& value);

// getenv under EnvMutex(), copied out before the lock is released.
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace logger
