// Entry point: wires the command line, the service manager and the program together.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "command_line.h"
#include "pkg/logger/batching_writer.h"
#include "pkg/logger/env.h"
#include "process/malloc_arenas.h"
#include "program.h"
#include "startup.h"

int main(int argc, char** argv) {
  // Before any file is made: what the service writes (logs, stores, the driver's own logs, here
  // or in its hosts, which inherit the mask) gives the group no write and others nothing, also
  // when started outside systemd (whose unit sets the same UMask). A stricter mask is kept.
  ::umask(::umask(0) | 0027);
  // Before any thread: glibc fixes its arena count once the first threads have taken theirs.
  auto arenas = MallocArenasFrom(std::getenv("OVRA_MALLOC_ARENAS"));
  if (!arenas) std::fprintf(stderr, "%s\n", arenas.error().text().c_str());
  if (auto bounded = BoundMallocArenas(arenas.value_or(kDefaultMallocArenas)); !bounded)
    std::fprintf(stderr, "%s\n", bounded.error().text().c_str());
  // The driver and gRPC read the environment without our lock, so every name the service sets
  // later is made room for now, before any thread starts (see logger::ReserveEnv). Set by:
  // start-up, the driver log configuration, and each bridge "connect".
  if (auto reserved = logger::ReserveEnv({"ZDM10_INTEGRATION_COMPONENT", "ZDM10_LOG_CONFIG_FILE", "ZDM10_UEM_FILE"});
      !reserved) {
    std::fprintf(stderr, "%s\n", reserved.error().text().c_str());
    return 1;
  }
  // Debian builds gRPC's absl with the mutex deadlock detector on: it records every lock order
  // in a global graph, which costs a few microseconds a call. It is a debugging aid; off here.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Driver hosts are reaped by the service alone: a SIGCHLD disposition inherited as "ignore"
  // would have the kernel reap them first, and their ends go unexplained.
  std::signal(SIGCHLD, SIG_DFL);
  // A driver host runs as this process's user: no process of it may open this one's memory or
  // copy its descriptors, nor the kernel dump its memory on a crash.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Whatever a driver starts and leaves behind is reparented here, not to init, and reaped here
  // (host_reaper.h) wherever the service runs.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  Program program(RunStartupSequence);
  int status = RunCommandLine(args, ServiceManager::New(ServiceRegistration{}), program);
  // Front ends are not shut down on stop: end the process without running destructors under them,
  // once the service logs have written what they hold.
  logger::FlushLogs();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
