#pragma once
// The service's state folder: what must survive a restart and a reboot (the call outcomes), kept
// apart from the log folder, which shops clear and small boxes keep in RAM.

#include <chrono>
#include <string>

#include "pkg/vexo/error.h"

namespace idempotency {

inline constexpr std::string_view kDefaultStateDir = "/var/lib/OVRA/OvraVexoGrpcServer/";
inline constexpr std::string_view kStoreFile = "_outcomes";

// OVRA_STATE_DIR with a trailing slash, or kDefaultStateDir.
std::string StateDir();
// Creates the folder and those above it (0750) when missing.
vexo10::Status PrepareStateDir(const std::string& dir);
// Moves a store that an earlier version kept in the log folder to the state folder, unless the
// state folder has one already. True when one was moved.
vexo10::Expected<bool> MoveStoreFromLogFolder(const std::string& logDir, const std::string& stateDir);
// Why the folder will not survive a reboot (a tmpfs or ramfs), or empty.
std::string VolatileReason(const std::string& dir);
// OVRA_IDEMPOTENCY_HOURS: unset is the default (24); otherwise a whole number of hours from 1
// to 720, else an error that names the setting.
vexo10::Expected<std::chrono::hours> KeepFromEnv();
// OVRA_OUTCOME_SHARE_PER_REGISTER: unset is the default (10); otherwise a whole number of percent
// of the store from 1 to 100 that one register's records may take, else an error that names it.
vexo10::Expected<unsigned> SharePerRegisterFromEnv();

}  // namespace idempotency
