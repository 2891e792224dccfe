// The "Attempt" controls: what a hostile or leaking driver would try, so a test can see that its
// driver host refuses it. Run them only in a driver host: in the caller's own process, "ptrace"
// of that process would really attach to it.

#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "emulator/instance.h"

namespace emulator {
namespace {

std::unexpected<Failure> refused(const std::string& call, int error) {
  return fail(Code::Internal, call + ": " + std::generic_category().message(error));
}

// A byte of this library's data, at the address a read of this same process finds it.
const volatile char kProbe = 1;

}  // namespace

Outcome attempt(const Attempt& tried) {
  const auto pid = static_cast<pid_t>(tried.number);
  switch (tried.kind) {
    case AttemptKind::Ptrace: {
      const std::string call = "ptrace(PTRACE_SEIZE, " + std::to_string(pid) + ")";
      if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return refused(call, errno);
      // It was allowed: let the process go at once. A seized process is detached only when stopped.
      if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && ::waitpid(pid, nullptr, __WALL) == pid)
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      return {};
    }
    case AttemptKind::ProcessVmReadv: {
      char byte = 0;
      iovec local{&byte, 1};
      iovec remote{const_cast<char*>(&kProbe), 1};
      if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) < 0)
        return refused("process_vm_readv(" + std::to_string(pid) + ")", errno);
      return {};
    }
    case AttemptKind::Allocate: {
      // Through a volatile pointer, so the compiler cannot drop an allocation nobody reads.
      void* volatile block = std::malloc(tried.number << 20);
      if (block == nullptr) return refused("malloc(" + std::to_string(tried.number) + " MiB)", ENOMEM);
      std::free(block);
      return {};
    }
  }
  return {};
}

}  // namespace emulator
