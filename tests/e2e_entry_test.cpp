// The real executable, started as a user or the service manager would start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "tests/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BuildDir;
using testing_support::ChildProcess;

std::string service() { return BuildDir() + "/ovra-grpc-service"; }

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ovra-e2e-XXXXXX";
    logDir_ = std::string(mkdtemp(tmpl)) + "/";
  }
  void TearDown() override { std::filesystem::remove_all(logDir_); }
  std::map<std::string, std::string> env() const {
    // Port 0 asks the system for free ports, so parallel runs never collide.
    return {{"OVRA_LOG_DIR", logDir_}, {"OVRA_STATE_DIR", logDir_ + "/state"}, {"OVRA_VEXO_PORT", "0"}, {"OVRA_LORQ_PORT", "0"}, {"OVRA_BRIDGE_PORT", "0"}};
  }
  std::string logDir_;
};

TEST_F(Entry, UnknownArgumentPrintsUsageAndExitsZero) {
  for (const char* arg : {"Install", "stopp", "help"}) {
    ChildProcess child({service(), arg}, env());
    EXPECT_EQ(child.wait(30s), 0) << arg;
    EXPECT_EQ(child.out(), "Использование: install | uninstall | start | stop\n");
  }
}

TEST_F(Entry, RunsUntilTerminatedThenSaysStoppedAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    ChildProcess child({service()}, env());
    // Once the process is up and serving, stop it as the service manager would.
    ASSERT_TRUE(child.waitForOutput("User Server has started on the port", 30s)) << child.err();
    child.signal(sig);
    EXPECT_EQ(child.wait(30s), 0) << child.err();
    EXPECT_NE(child.err().find("Служба остановлена\n"), std::string::npos) << child.err();
  }
}

// A keep outside its bounds would replay sales for too long, or forget them at once, and a share
// outside its bounds means nothing: the start stops and says why, before any port listens.
TEST_F(Entry, AnOutcomeSettingOutsideItsBoundsStopsTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"OVRA_IDEMPOTENCY_HOURS", "0"},          {"OVRA_IDEMPOTENCY_HOURS", "721"},
      {"OVRA_IDEMPOTENCY_HOURS", "a day"},      {"OVRA_OUTCOME_SHARE_PER_REGISTER", "0"},
      {"OVRA_OUTCOME_SHARE_PER_REGISTER", "101"},
  };
  for (const auto& [setting, value] : cases) {
    auto settings = env();
    settings[setting] = value;
    ChildProcess child({service()}, settings);
    EXPECT_EQ(child.wait(30s), 1) << setting << "=" << value;
    EXPECT_NE((child.out() + child.err()).find(setting), std::string::npos) << child.out() << child.err();
    EXPECT_EQ(child.out().find("User Server has started"), std::string::npos);
  }
}

}  // namespace
