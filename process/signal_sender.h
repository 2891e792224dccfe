#pragma once
// Who sent a signal, as far as the service needs to know: one of its own descendants (a driver
// host, or a helper a driver started, also once reparented to the service as child subreaper),
// or anyone else (systemd, an operator, the kernel).

#include <sys/types.h>

#include <optional>

// The parent of pid, from /proc/<pid>/stat; none when the process is gone or unreadable.
std::optional<pid_t> ParentOf(pid_t pid);

// Whether pid is a descendant of ancestor: its parent chain reaches ancestor before process 1.
// A process that is gone, or a pid of 0 (a sender outside this PID namespace), is no descendant.
bool IsDescendantOf(pid_t pid, pid_t ancestor);
