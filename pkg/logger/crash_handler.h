#pragma once
// What a fatal signal leaves behind. On SIGSEGV, SIGBUS, SIGABRT, SIGFPE or SIGILL the handler
// writes out every batching writer's pending lines (so the request that crashed the process is
// on record), then one crash record: a JSON line like the log's others, level "fatal", with the
// signal, the thread and the return addresses of the stack, into the given log and standard
// error (which also gets the frames with their symbols). Then the process dies of the same
// signal, so the service manager sees the crash.
//
// The handler only makes async-signal-safe calls and never allocates; a writer the crashed
// thread left busy is skipped rather than waited for. The record's local time uses the UTC
// offset of the moment of installation (the time-zone rules lock and allocate).

#include <memory>

#include "pkg/logger/logger.h"
#include "pkg/vexo/error.h"

namespace logger {

// Installs the handler for the process, with an alternate signal stack for the calling thread
// (so a stack overflow there still gets its record). `log` is kept alive for good. Installing
// again replaces the log.
vexo10::Status InstallCrashHandler(std::shared_ptr<Logger> log);

}  // namespace logger
