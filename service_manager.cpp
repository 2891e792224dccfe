#include "service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "process/signal_sender.h"
#include "program.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// systemd splits ExecStart at blanks: quote a path that holds any.
std::string execStartValue(const std::string& path) {
  if (path.find_first_of(" \t\"\\") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

vexo10::Status RunProgram(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return vexo10::fail(fmt::format("pipe: {}", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return vexo10::fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  }

  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                      : fmt::format("signal {}", WTERMSIG(status));
  output = trimmed(output);
  return vexo10::fail(output.empty() ? fmt::format("\"{}\" failed: {}", fmt::join(argv, " "), how)
                                     : fmt::format("\"{}\" failed: {}: {}", fmt::join(argv, " "), how, output));
}

vexo10::Expected<ServiceManager> ServiceManager::New(ServiceRegistration registration, ServiceManagerConfig config) {
  if (config.executable.empty()) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return vexo10::fail(fmt::format("can't locate the executable: {}", ec.message()));
    config.executable = self.string();
  }
  return ServiceManager(std::move(registration), std::move(config));
}

std::string ServiceManager::unitPath() const {
  return (fs::path(config_.unitDir) / (registration_.name + ".service")).string();
}

// Type=notify: systemd counts the service as started once it says READY=1, that is once all
// three ports listen. LimitNOFILE: each register's driver instance holds several files.
// StateDirectory: systemd creates the state folder, where the call outcomes survive a reboot.
std::string ServiceManager::unitText() const {
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      // A shop's service never gives up restarting: no start limit, a short pause between tries.
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      // The settings, where Debian operators look; the package ships it, every line commented.
      "EnvironmentFile=-/etc/default/ovra-grpc-service\n"
      // Whatever ended it (a crash, a kill, a stop that no operator asked for), short of
      // `systemctl stop`, which still stops it.
      "Restart=always\n"
      "RestartSec=2\n"
      "LimitNOFILE=65536\n"
      "StateDirectory=OVRA/OvraVexoGrpcServer\n"
      "UMask=0027\n"
      // Each driver host gets a cgroup of its own under the service's, ended with cgroup.kill.
      "Delegate=yes\n"
      // What no register driver needs (ProtectControlGroups= would keep the service from its own
      // delegated cgroup). What may cut a closed driver off from its register or its
      // files (a private temporary folder, read-only system or home folders, device or address
      // family limits) is left to the dedicated-user example (README, "The unit").
      "NoNewPrivileges=yes\n"
      // Drivers run without capabilities in their hosts; these no register driver needs inline either.
      "CapabilityBoundingSet=~CAP_SYS_BOOT CAP_SYS_PACCT CAP_WAKE_ALARM CAP_LINUX_IMMUTABLE CAP_BPF "
      "CAP_BLOCK_SUSPEND CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_AUDIT_CONTROL CAP_AUDIT_READ CAP_AUDIT_WRITE\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectHostname=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictRealtime=yes\n"
      // Each driver host runs in a PID and a mount namespace of its own, with its own /proc.
      "RestrictNamespaces=pid mnt\n"
      "LockPersonality=yes\n"
      "SystemCallArchitectures=native\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      registration_.displayName, registration_.description, execStartValue(config_.executable));
}

vexo10::Status ServiceManager::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{config_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

vexo10::Status ServiceManager::Install() const {
  const auto path = unitPath();
  std::error_code ec;
  if (fs::exists(path, ec)) return vexo10::fail(fmt::format("Init already exists: {}", path));
  {
    std::ofstream unit(path, std::ios::out | std::ios::trunc);
    unit << unitText();
    unit.flush();
    if (!unit) return vexo10::fail(fmt::format("can't write {}: {}", path, std::strerror(errno)));
  }
  // Not the service's 0640: systemd and every user's systemctl read unit files as others.
  fs::permissions(path, fs::perms(0644), ec);
  if (auto st = systemctl({"daemon-reload"}); !st) return st;
  return systemctl({"enable", registration_.name + ".service"});
}

vexo10::Status ServiceManager::Uninstall() const {
  const auto path = unitPath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return vexo10::fail(fmt::format("Failed to find service: {}", path));
  if (auto st = systemctl({"disable", registration_.name + ".service"}); !st) return st;
  if (!fs::remove(path, ec)) return vexo10::fail(fmt::format("can't remove {}: {}", path, ec.message()));
  return systemctl({"daemon-reload"});
}

vexo10::Status ServiceManager::Start() const { return systemctl({"start", registration_.name + ".service"}); }

vexo10::Status ServiceManager::Stop() const { return systemctl({"stop", registration_.name + ".service"}); }

vexo10::Status ServiceManager::Run(Program& program) const {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0)
    return vexo10::fail(fmt::format("sigmask: {}", std::strerror(rc)));
  if (auto st = program.Start(); !st) return st;
  for (;;) {
    siginfo_t sender{};
    const int signal = sigwaitinfo(&stopSignals, &sender);
    if (signal < 0) continue;  // interrupted
    // A driver runs closed code in the service's host processes: a stop it asks for would end
    // every register of the shop, and systemd does not restart a service that stopped in order.
    if (sender.si_pid > 0 && IsDescendantOf(sender.si_pid, ::getpid())) {
      program.RefusedStop(fmt::format("Сигнал {} от процесса драйвера (pid {}) проигнорирован: службу останавливают "
                                      "только диспетчер служб и оператор",
                                      std::string("SIG") + sigabbrev_np(signal), sender.si_pid));
      continue;
    }
    return program.Stop();
  }
}
