#pragma once
// The driver host's own confinement, set up before it loads the driver library: the library is
// closed code that may be hostile or corrupt its own memory, so it gets no more of the system
// than a register driver needs, and a leak in it ends its own host only.

#include <string_view>

#include "pkg/vexo/error.h"

namespace vexo10 {

// The setting that bounds a host's address space.
inline constexpr std::string_view kHostMemorySetting = "OVRA_DRIVER_HOST_MEMORY";

// Sets RLIMIT_AS (soft and hard, so the library cannot raise it again) from the environment's
// OVRA_DRIVER_HOST_MEMORY: bytes as a whole number, optionally with K, M or G (times 1024,
// 1024², 1024³); unset, empty or 0 sets none. A malformed value is an error naming the setting.
Status LimitHostMemory();

// Drops every capability: the bounding set, the ambient, effective, permitted and inheritable
// sets, and locks root's uid out of regaining them. A host's driver opens its serial port and
// files as root's uid still (their owner), but cannot signal, trace or read processes it does not
// own by privilege, mount, or load kernel modules.
Status DropCapabilities();

// Sets no_new_privs and installs a system-call filter that answers EPERM to the calls no register
// driver needs (debugging other processes, kernel modules, mounts, key rings, ...), on every
// thread of this process. Everything else is allowed.
Status LockDownHost();

// Whether the filter refuses ptrace. Not in sanitizer builds: their runtimes stop the process's
// threads with ptrace from a tracer of their own (LeakSanitizer's check at exit), which fails then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHostRefusesPtrace = false;
#else
inline constexpr bool kHostRefusesPtrace = true;
#endif

}  // namespace vexo10
