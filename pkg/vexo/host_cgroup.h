#pragma once
// Each driver host in a cgroup of its own, where the service's cgroup has been delegated to it
// (systemd's Delegate=yes marks it with the extended attribute trusted.delegate): whatever the
// driver starts is counted there, bounded by pids.max and memory.max where those controllers
// are on, and ended at once with cgroup.kill. Only the cgroup v2 hierarchy is used: at
// /sys/fs/cgroup on a unified system, at /sys/fs/cgroup/unified on a hybrid one (which has no
// controllers of its own: there only cgroup.kill applies). Without a delegated cgroup, hosts
// run in the service's own cgroup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

namespace vexo10 {

// Tasks (processes and threads) one host may hold: its channels' threads and the driver's own.
inline constexpr int kHostTasksMax = 512;

class HostCgroup {
 public:
  // A new cgroup for one host, or nothing when the service has no delegated cgroup. Errors: the
  // step that failed (the Create fails with it).
  static Expected<std::optional<HostCgroup>> Make();

  HostCgroup(HostCgroup&& other) noexcept;
  HostCgroup& operator=(HostCgroup&&) = delete;
  HostCgroup(const HostCgroup&) = delete;
  ~HostCgroup();  // removes the cgroup, which works once every process of it is gone

  // Its cgroup.procs, open for writing: the spawned host writes itself in before it runs.
  int Procs() const { return procs_; }
  // Kills every process in it (cgroup.kill).
  void Kill() const;

 private:
  HostCgroup(std::string path, int procs) : path_(std::move(path)), procs_(procs) {}
  std::string path_;
  int procs_;
};

// "512M" and the like: bytes, optionally times 1024, 1024² or 1024³ (K, M, G); nullopt when
// malformed or too large.
std::optional<uint64_t> SizeInBytes(std::string_view text);

// What hosts are confined by, for the service's start-up record: the delegated cgroup and its
// limits, or why there is none.
std::string DescribeHostCgroups();

}  // namespace vexo10
