/*
 * Checks the unit file, the command table and the handling of stop signals without the machine's
 * real systemd. The fixture puts a unit folder and a shell script in the place of systemctl under
 * a temporary root; managers built from it share that root, and the script's log shows which verbs
 * ran and in what order. The last test forks a real service process, lets a helper inside it send
 * a stop signal, and follows the result over a pipe and through waitpid.
 */
#include "service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_line.h"
#include "program.h"

namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, so calls() is empty until the fake has run
// once.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temp folder holding a unit folder and a fake systemctl that records its arguments and fails
// with a message for the verbs listed in `failing`.
class FakeSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/ovra-svc-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "units");
    writeFake("");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The script logs its arguments before it looks at the verb, so a refused call shows in calls()
  // too. `failing` is split at blanks by the shell: "start stop" refuses two verbs, and an empty
  // list makes every verb succeed.
  void writeFake(const std::string& failing) {
    const auto path = root_ / "systemctl";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$@\" >> '" << (root_ / "calls").string() << "'\n"
                        << "for verb in " << failing << "; do\n"
                        << "  if [ \"$1\" = \"$verb\" ]; then echo \"Failed to $1 unit: Access denied\" >&2; exit 1; fi\n"
                        << "done\n";
    // A stream creates files without execute permission, and RunProgram has to execute this one.
    fs::permissions(path, fs::perms(0755));
  }

  // A new manager on each call is enough, as what Install leaves behind is on disk under root_.
  // The fixed executable path keeps the unit text the same on every machine.
  ServiceManager manager() {
    auto m = ServiceManager::New(ServiceRegistration{}, {.unitDir = (root_ / "units").string(),
                                                         .systemctl = (root_ / "systemctl").string(),
                                                         .executable = "/opt/ovra/ovra-grpc-service"});
    EXPECT_TRUE(m.has_value());
    return *m;
  }

  std::string calls() { return readFile(root_ / "calls"); }

  fs::path root_;
};

TEST_F(FakeSystemd, InstallWritesTheUnitAndEnablesIt) {
  ASSERT_TRUE(manager().Install());
  // The whole text is compared, so a change to unitText has to be repeated here.
  EXPECT_EQ(readFile(root_ / "units/ovra-grpc-service.service"),
            "# OVRA: Vexo grpc service\n"
            "[Unit]\n"
            "Description=Служба для запуска сервиса ovra-grpc-service\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/ovra/ovra-grpc-service\n"
            "EnvironmentFile=-/etc/default/ovra-grpc-service\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "LimitNOFILE=65536\n"
            "StateDirectory=OVRA/OvraVexoGrpcServer\n"
            "UMask=0027\n"
            "Delegate=yes\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=~CAP_SYS_BOOT CAP_SYS_PACCT CAP_WAKE_ALARM CAP_LINUX_IMMUTABLE CAP_BPF "
            "CAP_BLOCK_SUSPEND CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_AUDIT_CONTROL CAP_AUDIT_READ CAP_AUDIT_WRITE\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectHostname=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictNamespaces=pid mnt\n"
            "LockPersonality=yes\n"
            "SystemCallArchitectures=native\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(calls(), "daemon-reload\nenable ovra-grpc-service.service\n");
}

TEST_F(FakeSystemd, InstallTwiceFailsWithTheManagersText) {
  ASSERT_TRUE(manager().Install());
  // Install stops at its existence check, before it opens the unit file or calls systemctl.
  auto second = manager().Install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Init already exists: " + (root_ / "units/ovra-grpc-service.service").string());
}

TEST_F(FakeSystemd, UninstallDisablesAndRemovesTheUnit) {
  ASSERT_TRUE(manager().Install());
  ASSERT_TRUE(manager().Uninstall());
  EXPECT_FALSE(fs::exists(root_ / "units/ovra-grpc-service.service"));
  // The order matters: disable comes while the unit file still exists, and the reload comes after
  // its removal.
  EXPECT_EQ(calls(), "daemon-reload\nenable ovra-grpc-service.service\ndisable ovra-grpc-service.service\ndaemon-reload\n");
  EXPECT_FALSE(manager().Uninstall());
}

TEST_F(FakeSystemd, FailingStartCarriesSystemctlsOwnText) {
  writeFake("start");
  auto st = manager().Start();
  ASSERT_FALSE(st);
  // The fake writes this to standard error; RunProgram collects both output streams through one
  // pipe and appends the text to its failure.
  EXPECT_NE(st.error().text().find("Failed to start unit: Access denied"), std::string::npos) << st.error().text();
  EXPECT_TRUE(manager().Stop());
  EXPECT_EQ(calls(), "start ovra-grpc-service.service\nstop ovra-grpc-service.service\n");
}

TEST_F(FakeSystemd, ExecutablePathWithBlanksIsQuotedForSystemd) {
  // unitText only builds a string, so nothing is written to /tmp.
  auto m = ServiceManager::New(ServiceRegistration{}, {.unitDir = "/tmp", .systemctl = "systemctl", .executable = "/opt/my app/svc"});
  ASSERT_TRUE(m);
  EXPECT_NE(m->unitText().find("ExecStart=\"/opt/my app/svc\"\n"), std::string::npos);
}

// The command table: exit status, console line (standard error) and usage line (standard output).
TEST_F(FakeSystemd, CommandTable) {
  // daemon-reload, enable and disable still succeed, which the install and uninstall rows depend
  // on.
  writeFake("start stop");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err, out;
  };
  const std::string usage = "Использование: install | uninstall | start | stop\n";
  // The rows share one unit folder, so their order counts: the first installs the unit and makes
  // the second fail, the third removes it and makes the fourth fail.
  const Case cases[] = {
      {{"install"}, 0, "Служба установлена\n", ""},
      {{"install", "now"}, 1, "Ошибка установки службы: Init already exists", ""},
      {{"uninstall"}, 0, "Служба удалена\n", ""},
      {{"uninstall"}, 1, "Ошибка удаления службы: Failed to find service", ""},
      {{"start"}, 1, "Ошибка запуска службы: ", ""},
      {{"stop"}, 1, "Ошибка остановки службы: ", ""},
      {{"Install"}, 0, "", usage},
      {{"installx"}, 0, "", usage},
      {{"status", "install"}, 0, "", usage},
      {{""}, 0, "", usage},
  };
  Program program(nullptr);
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int status = RunCommandLine(c.args, manager(), program);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Names the row in a failure message; every row therefore needs at least one argument.
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // Console lines carry a "2024/03/05 09:07:05 " prefix.
      ASSERT_GT(err.size(), 20u);
      // The prefix is 10 characters of date, a blank, 8 of time and a blank: 20. Only the length
      // of c.err is compared, so a row may leave out a tail such as the temporary path.
      EXPECT_EQ(err.substr(20, c.err.size()), c.err) << err;
    }
  }
}

TEST(CommandLine, NoServiceManagerMeansStatusOne) {
  Program program(nullptr);
  testing::internal::CaptureStderr();
  int status = RunCommandLine({"install"}, std::unexpected(vexo10::Err("no service manager")), program);
  EXPECT_EQ(status, 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no service manager"), std::string::npos);
}

TEST(CommandLine, MissingSystemctlIsAFailureLine) {
  // The unit folder keeps its real default here, which is harmless only because "start" never
  // touches it. The slash in the path rules out a PATH search.
  auto m = ServiceManager::New(ServiceRegistration{}, {.systemctl = "/nonexistent/systemctl", .executable = "/opt/x"});
  ASSERT_TRUE(m);
  Program program(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunCommandLine({"start"}, *m, program), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Ошибка запуска службы: exec: \"/nonexistent/systemctl\""),
            std::string::npos);
}

}  // namespace

namespace {

// Reads fd until the text holds `want` or the deadline passes.
std::string readUntil(int fd, const std::string& want, std::chrono::seconds deadline) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits 100 ms at most, so the deadline is looked at again even when nothing arrives.
    if (::poll(&p, 1, 100) != 1) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means that every write end is closed; the caller gets what was read so far and must
    // check it.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The service, in a process of its own (Run blocks the stop signals of the whole process): its
// start-up starts a helper, as a driver host would, that sends the service SIGTERM. That stop is
// refused and reported with the helper's pid; SIGTERM from the test, which is no descendant of
// the service, stops it in order.
TEST(ServiceManagerRun, AStopSentByItsOwnDescendantIsRefusedAndOneFromOutsideObeyed) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::close(report[0]);
    int alive[2];  // the helper lives until the service has ended
    if (::pipe(alive) != 0) ::_exit(2);
    Program program([&](Program& p) {
      // Set before the fork, since a refusal without a report goes to the console log and would
      // not reach the pipe.
      p.OnRefusedStop([&](const std::string& text) { (void)!::write(report[1], (text + "\n").data(), text.size() + 1); });
      const pid_t helper = ::fork();
      if (helper == 0) {
        ::close(alive[1]);
        ::kill(::getppid(), SIGTERM);
        // Blocks until the service's end of the pipe closes. The helper thus stays in /proc while
        // Run follows its parent chain, which a process already gone would fail.
        char byte;
        (void)!::read(alive[0], &byte, 1);
        ::_exit(0);
      }
      // Sent with a single small write, which a pipe keeps whole, so it cannot mix with the
      // refusal written by another thread.
      const std::string started = "helper " + std::to_string(helper) + "\n";
      (void)!::write(report[1], started.data(), started.size());
    });
    // Run uses neither the unit folder nor systemctl. Its result becomes the exit status, 0 for an
    // orderly stop, and _exit keeps the forked copy from going on with the test program.
    auto manager = ServiceManager::New(ServiceRegistration{}, {.executable = "/opt/ovra/ovra-grpc-service"});
    ::_exit(manager && manager->Run(program) ? 0 : 1);
  }
  ::close(report[1]);
  const std::string told = readUntil(report[0], "проигнорирован", std::chrono::seconds(20));
  const auto at = told.find("helper ");
  ASSERT_NE(at, std::string::npos) << told;
  // "helper " has 7 characters: for "helper 412\n" at position 0 the newline is at 10, and 10 - 0
  // - 7 leaves the 3 digits "412".
  const std::string helper = told.substr(at + 7, told.find('\n', at) - at - 7);
  EXPECT_NE(told.find("Сигнал SIGTERM от процесса драйвера (pid " + helper + ") проигнорирован"), std::string::npos)
      << told;

  int status = 0;
  // With WNOHANG, 0 means that the child is still running.
  EXPECT_EQ(::waitpid(service, &status, WNOHANG), 0) << "the refused stop ended the service";
  ::kill(service, SIGTERM);
  // Polling up to a deadline turns a service that does not stop into a failed test, not a hanging
  // one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t ended = 0;
  while ((ended = ::waitpid(service, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    ::usleep(10000);
  // SIGKILL cannot be blocked, so this wait ends; `ended` stays 0 and the next check fails.
  if (ended == 0) ::kill(service, SIGKILL), ::waitpid(service, &status, 0);
  EXPECT_EQ(ended, service);
  // Death by an unblocked SIGTERM would make WIFEXITED false, so this shows that Run itself took
  // the signal and returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(report[0]);
}

}  // namespace
