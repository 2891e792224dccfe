#include "pkg/vexo/host_sandbox.h"

#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace vexo10 {
namespace {

// What no register driver needs: another process's memory, the kernel's modules and images, BPF
// and perf, mounts, the key rings, userfaultfd (the usual aid to kernel exploits), reboot, swap.
struct RefusedCall {
  const char* name;
  int number;
};
#define VEXO_REFUSED(call) {#call, SCMP_SYS(call)}
constexpr RefusedCall kRefusedCalls[] = {
    VEXO_REFUSED(ptrace),          VEXO_REFUSED(process_vm_readv), VEXO_REFUSED(process_vm_writev),
    VEXO_REFUSED(kexec_load),      VEXO_REFUSED(kexec_file_load),  VEXO_REFUSED(init_module),
    VEXO_REFUSED(finit_module),    VEXO_REFUSED(delete_module),    VEXO_REFUSED(bpf),
    VEXO_REFUSED(perf_event_open), VEXO_REFUSED(mount),            VEXO_REFUSED(umount2),
    VEXO_REFUSED(pivot_root),      VEXO_REFUSED(keyctl),           VEXO_REFUSED(add_key),
    VEXO_REFUSED(request_key),     VEXO_REFUSED(userfaultfd),      VEXO_REFUSED(reboot),
    VEXO_REFUSED(swapon),          VEXO_REFUSED(swapoff),
};
#undef VEXO_REFUSED

std::string errorText(int error) { return std::generic_category().message(error); }

// "512M" and the like: bytes, optionally times 1024, 1024² or 1024³; nullopt when malformed or
// too large for a limit.
std::optional<rlim_t> bytesOf(std::string_view text) {
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view suffix(end, text.data() + text.size());
  int shift = 0;
  if (suffix == "K") shift = 10;
  else if (suffix == "M") shift = 20;
  else if (suffix == "G") shift = 30;
  else if (!suffix.empty()) return std::nullopt;
  if (number > (std::numeric_limits<rlim_t>::max() >> shift) || (number << shift) == RLIM_INFINITY) return std::nullopt;
  return static_cast<rlim_t>(number << shift);
}

}  // namespace

Status LimitHostMemory() {
  const char* value = std::getenv(std::string(kHostMemorySetting).c_str());
  if (value == nullptr || *value == '\0') return {};
  const auto bytes = bytesOf(value);
  if (!bytes)
    return fail(fmt::format("{}=\"{}\" is not a size in bytes (a whole number, optionally with K, M or G)",
                            kHostMemorySetting, value));
  if (*bytes == 0) return {};
  const rlimit limit{*bytes, *bytes};
  if (::setrlimit(RLIMIT_AS, &limit) != 0)
    return fail(fmt::format("{}={}: can't limit the driver process's address space: {}", kHostMemorySetting, value,
                            errorText(errno)));
  return {};
}

Status LockDownHost() {
  auto failed = [](std::string_view what, int error) {
    return fail(fmt::format("can't lock down the driver process: {}: {}", what, errorText(error)));
  };
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(::seccomp_init(SCMP_ACT_ALLOW), ::seccomp_release);
  if (!filter) return failed("seccomp_init", ENOMEM);
  // Every thread, should the process have any yet; a call of another architecture's table (int
  // 0x80 on x86-64) would pass by the rules, so it ends the process instead.
  if (int rc = ::seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc < 0) return failed("TSYNC", -rc);
  if (int rc = ::seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0)
    return failed("the action for other architectures", -rc);
  for (const auto& call : kRefusedCalls) {
    if (!kHostRefusesPtrace && call.number == SCMP_SYS(ptrace)) continue;
    if (int rc = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call.number, 0); rc < 0)
      return failed(fmt::format("the rule for {}", call.name), -rc);
  }
  if (int rc = ::seccomp_load(filter.get()); rc < 0) return failed("seccomp_load", -rc);
  return {};
}

}  // namespace vexo10
