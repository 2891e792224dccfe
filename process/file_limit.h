#pragma once
// The open-file limit of the service. Every driver instance holds its log files and its
// connection to the register, so the usual soft limit of 1024 caps the service at a few hundred
// registers.

#include <sys/resource.h>

#include "pkg/vexo/error.h"

// Raises the soft limit of open files to the hard limit; the soft limit now in force.
vexo10::Expected<rlim_t> RaiseOpenFileLimit();
