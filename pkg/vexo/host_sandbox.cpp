#include "pkg/vexo/host_sandbox.h"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pkg/vexo/host_cgroup.h"

namespace vexo10 {
namespace {

// What no register driver needs: another process's memory and descriptors, the kernel's modules
// and images, BPF and perf, mounts (old and new API), handles that open files past the folders'
// permissions, io_uring (whose calls no filter sees), namespaces, the key rings, userfaultfd (the
// usual aid to kernel exploits), reboot, swap.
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
    VEXO_REFUSED(swapon),          VEXO_REFUSED(swapoff),          VEXO_REFUSED(pidfd_getfd),
    VEXO_REFUSED(process_madvise), VEXO_REFUSED(io_uring_setup),   VEXO_REFUSED(io_uring_enter),
    VEXO_REFUSED(io_uring_register), VEXO_REFUSED(open_by_handle_at), VEXO_REFUSED(name_to_handle_at),
    VEXO_REFUSED(fsopen),          VEXO_REFUSED(fsconfig),         VEXO_REFUSED(fsmount),
    VEXO_REFUSED(fspick),          VEXO_REFUSED(move_mount),       VEXO_REFUSED(open_tree),
    VEXO_REFUSED(mount_setattr),   VEXO_REFUSED(unshare),          VEXO_REFUSED(setns),
};
// clone's flags that make namespaces: a user namespace would give the driver back, inside it,
// the capabilities its host dropped.
constexpr uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                        CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET, CLONE_NEWTIME};
#undef VEXO_REFUSED

std::string errorText(int error) { return std::generic_category().message(error); }

// A limit's bytes; nullopt when malformed or too large for one.
std::optional<rlim_t> bytesOf(std::string_view text) {
  const auto bytes = SizeInBytes(text);
  if (!bytes || *bytes >= RLIM_INFINITY) return std::nullopt;
  return static_cast<rlim_t>(*bytes);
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

Status DropCapabilities() {
  auto failed = [](std::string_view what, int error) {
    return fail(fmt::format("can't drop the driver process's capabilities: {}: {}", what, errorText(error)));
  };
  // Root's uid alone no longer brings them back, not even through an exec. Needs CAP_SETPCAP,
  // which a host started by an unprivileged service has not: then it has none to drop either.
  const bool privileged = ::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1;
  if (privileged && ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                                   SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
                             0, 0, 0) != 0)
    return failed("prctl(PR_SET_SECUREBITS)", errno);
  // The bounding set, up to the last capability this kernel knows (EINVAL past it).
  for (int capability = 0; privileged; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;
    return failed(fmt::format("prctl(PR_CAPBSET_DROP, {})", capability), errno);
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("prctl(PR_CAP_AMBIENT_CLEAR_ALL)", errno);
  // capset only when there is something to drop: a unit's filter may refuse it (@privileged).
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, held) != 0) return failed("capget", errno);
  const bool holdsAny = std::any_of(std::begin(held), std::end(held), [](const __user_cap_data_struct& set) {
    return set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
  });
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (holdsAny && ::syscall(SYS_capset, &header, none) != 0) return failed("capset", errno);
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
  for (const uint64_t flag : kNamespaceFlags) {
    if (int rc = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                     SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
        rc < 0)
      return failed("the rule for clone", -rc);
  }
  // clone3 passes its flags in memory, out of a filter's sight: "not there", so the C library
  // falls back to clone.
  if (int rc = ::seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc < 0)
    return failed("the rule for clone3", -rc);
  if (int rc = ::seccomp_load(filter.get()); rc < 0) return failed("seccomp_load", -rc);
  return {};
}

}  // namespace vexo10
