// Registers whose drivers run in hosts of their own: a driver that crashes or hangs costs its
// own register only.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "internal/vexo_bridge_server/server_fixture.h"
#include "pkg/vexo/testlibs/stub_modes.h"

namespace vexo_bridge_server::testing {
namespace {

using namespace std::chrono_literals;
using Empty = google::protobuf::Empty;
using Stub = vexo::VexoService::Stub;

class HostedDrivers : public ServerFixture {
 protected:
  HostedDrivers() { metrics_ = std::make_shared<metrics::Metrics>(); }

  // Whether the exposition has the sample line, "name{labels} value" as written.
  bool exposed(const std::string& sample) const {
    return metrics_->Exposition().find("\n" + sample + "\n") != std::string::npos;
  }

  std::string driverHost() const override { return testing_support::BuildDir() + "/ovra-driver-host"; }
  CallLimits limits() const override {
    CallLimits limits;
    limits.driverGrace = 300ms;
    return limits;
  }

  std::unique_ptr<PosClient> registerWith(const std::string& serial, const std::string& crash = "") {
    const std::string controls = crash.empty() ? "" : R"(,"Crash":{"libvexo_beep":")" + crash + R"("})";
    return openedClient(R"({"Emulator":{"SerialNumber":")" + serial + "\"" + controls + "}}");
  }

  // A register with its shift open, ready to sell.
  std::unique_ptr<PosClient> sellingRegister(const std::string& serial) {
    auto client = registerWith(serial);
    EXPECT_TRUE(client->setString(65570, "Кассир").ok());
    EXPECT_EQ(client->method(&Stub::OperatorLogin), 0);
    EXPECT_EQ(client->method(&Stub::OpenShift), 0);
    return client;
  }
  static bool sell(PosClient& c) {
    return c.setNumber(65545, 1).ok() && c.method(&Stub::OpenReceipt) == 0 && c.setString(65547, "Хлеб").ok() &&
           c.setDouble(65548, 50).ok() && c.method(&Stub::Registration) == 0 && c.setDouble(65551, 50).ok() &&
           c.method(&Stub::Payment) == 0 && c.method(&Stub::CloseReceipt) == 0;
  }

  // Sales on other registers, each on a thread of its own, until stopped; counts the failures.
  struct Selling {
    std::atomic<bool> stop{false};
    std::atomic<int> sold{0}, failed{0};
    std::vector<std::thread> threads;
    ~Selling() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  };
  void sellOn(Selling& selling, PosClient& client) {
    selling.threads.emplace_back([&selling, &client] {
      while (!selling.stop) {
        (sell(client) ? selling.sold : selling.failed)++;
      }
    });
  }

  std::string errorText(PosClient& client) {
    vexo::ErrorOut error;
    EXPECT_TRUE(client.call(&Stub::Error, Empty(), &error).ok());
    return std::to_string(error.error_code()) + " " + error.error_description();
  }
};

TEST_F(HostedDrivers, ACrashingDriverFailsItsOwnRegisterWhileOthersSellAndComesBackWithCreate) {
  auto crashing = registerWith("0000000001", "segv");
  auto crashingSession = onlySession();
  auto first = sellingRegister("0000000002");
  auto second = sellingRegister("0000000003");
  Selling selling;
  sellOn(selling, *first);
  sellOn(selling, *second);
  ASSERT_TRUE(eventually([&] { return selling.sold >= 4; }));

  const std::string end = "driver process ended: signal 11 (Segmentation fault) in libvexo_beep";
  EXPECT_EQ(crashing->method(&Stub::Beep), 15);
  EXPECT_EQ(errorText(*crashing), "15 " + end);
  EXPECT_EQ(crashing->method(&Stub::Open), 15);
  // The crash is counted by its signal and noted on its session, for the operator.
  EXPECT_TRUE(exposed(R"(ovra_driver_hosts_crashed_total{signal="SIGSEGV"} 1)")) << metrics_->Exposition();
  EXPECT_TRUE(exposed(R"(ovra_driver_errors_total{code="15",entry_point="libvexo_beep"} 1)"));
  EXPECT_EQ(crashingSession->Notes->Read().lastError, "libvexo_beep: 15 " + end) << "the call that failed is noted";
  const int soldAtCrash = selling.sold;
  ASSERT_TRUE(eventually([&] { return selling.sold >= soldAtCrash + 4; }));
  EXPECT_EQ(selling.failed, 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : vbsMessages())
      if (line.find(end) != std::string::npos) return true;
    return false;
  })) << "the host's end is logged as an error";

  // The same client, its session kept, gets a working instance again.
  Empty out;
  ASSERT_TRUE(crashing->call(&Stub::Destroy, Empty(), &out).ok());
  ASSERT_EQ(crashing->create(), 0);
  ASSERT_EQ(crashing->method(&Stub::Open), 0);
  EXPECT_EQ(crashing->method(&Stub::Beep), 0);
  EXPECT_EQ(selling.failed, 0);
}

TEST_F(HostedDrivers, AHungDriverWhoseClientLeftIsEndedAndItsSessionCleanedUp) {
  auto hung = registerWith("0000000011", "hang");
  auto hungSession = onlySession();
  ASSERT_TRUE(hungSession);
  auto other = registerWith("0000000012");
  const pid_t host = hungSession->Vexo()->HostPid();

  std::thread beep([&] { (void)hung->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return busy(hungSession); }));
  EXPECT_EQ(other->method(&Stub::Beep), 0) << "another register is served while one hangs";

  hung->Unregister();  // the client leaves; its Beep is still inside the driver
  ASSERT_TRUE(eventually([&] { return manager_->Clients().size() == 1; }, 30s));
  EXPECT_FALSE(hungSession->Vexo());
  EXPECT_TRUE(::kill(host, 0) != 0 && errno == ESRCH) << "the hung host is killed and reaped";
  beep.join();  // the killed host fails the Beep, and its answer reaches the client
  EXPECT_EQ(other->method(&Stub::Beep), 0);
  EXPECT_TRUE(exposed("ovra_driver_hosts_killed_total 1")) << "a kill by the service is no crash";
  EXPECT_TRUE(exposed("ovra_driver_hosts_started_total 2"));
  EXPECT_EQ(metrics_->Exposition().find("ovra_driver_hosts_crashed_total{"), std::string::npos);
}

// A keyed sale whose driver process ends under it may or may not be in the fiscal storage: its
// retry is never told that it failed. On a new session the register is asked (here it has no
// document more: the sale hung before it worked, and it runs now); on the same one, whose driver
// has ended, the register cannot be asked and the outcome stays unknown.
TEST_F(HostedDrivers, AKeyedSaleWhoseHostEndsUnderItIsUnknownToItsRetry) {
  const std::string sale = R"({"type":"sell","items":[{"type":"position","name":"Хлеб","price":50,"quantity":1}],)"
                           R"("payments":[{"type":"cash","sum":50}]})";
  auto keyed = [&sale](PosClient& client, const std::string& key, vexo::StringOut* out) {
    vexo::StringIn in;
    in.set_string_value(sale);
    return client.call(&Stub::VexoCallMethod, in, out, {{"idempotency-key", key}});
  };
  auto unknown = [](const grpc::Status& st) {
    return st.error_code() == grpc::StatusCode::ABORTED &&
           st.error_message().find("unknown: the driver process ended while it ran") != std::string::npos;
  };
  const std::string hang = R"({"Emulator":{"SerialNumber":"0000000021","Crash":{"libvexo_process_json":"hang"}}})";
  const std::string crash = R"({"Emulator":{"SerialNumber":"0000000022","Crash":{"libvexo_process_json":"segv"}}})";

  // The client leaves while its sale hangs in the driver; the host is killed after the grace.
  {
    auto client = openedClient(hang);
    vexo::StringOut out;
    std::thread selling([&] { (void)keyed(*client, "sale-1", &out); });
    ASSERT_TRUE(eventually([&] { return busy(onlySession()); }));
    client->Unregister();
    selling.join();
    ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }, 30s));
  }
  auto back = openedClient(R"({"Emulator":{"SerialNumber":"0000000021"}})");
  vexo::StringOut out;
  auto st = keyed(*back, "sale-1", &out);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_EQ(out.result().result(), 42) << "run now, on a register whose shift is closed: " << out.string_value();

  // The host crashes in the middle of the sale; the same client retries on its session.
  auto crashing = openedClient(crash);
  vexo::StringOut first;
  ASSERT_TRUE(keyed(*crashing, "sale-2", &first).ok());
  EXPECT_EQ(first.result().result(), 15) << first.string_value();
  st = keyed(*crashing, "sale-2", &out);
  EXPECT_TRUE(unknown(st)) << st.error_code() << " " << st.error_message();
  for (const char* sample : {R"(ovra_keyed_calls_total{outcome="unknown"} 2)",
                             R"(ovra_keyed_calls_total{outcome="settled-rerun"} 1)",
                             R"(ovra_keyed_calls_total{outcome="unsettled"} 1)"})
    EXPECT_TRUE(exposed(sample)) << sample << "\n" << metrics_->Exposition();
}

// A host that dies with no call inside is seen at once: its register stops serving, the end is
// logged and counted, before anyone calls.
TEST_F(HostedDrivers, AHostThatDiesBetweenCallsIsSeenWithoutACall) {
  // Shared with the observer, which the sessions' endings may still call after the test's body.
  struct Presence {
    std::mutex mu;
    std::map<std::string, bool> present;
  };
  auto presence = std::make_shared<Presence>();
  manager_->OnRegisterPresence([presence](const std::string& serial, bool now) {
    std::lock_guard lock(presence->mu);
    presence->present[serial] = now;
  });
  auto presentNow = [presence](const std::string& serial) {
    std::lock_guard lock(presence->mu);
    return presence->present[serial];
  };
  auto client = registerWith("0000000031");
  auto other = registerWith("0000000032");
  ASSERT_TRUE(eventually([&] { return presentNow("0000000031") && presentNow("0000000032"); }));
  pid_t host = 0;
  for (const auto& session : manager_->Clients())
    if (session->Info().SerialNumber == "0000000031") host = session->Vexo()->HostPid();
  ASSERT_GT(host, 0);

  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !presentNow("0000000031"); }));
  EXPECT_TRUE(presentNow("0000000032"));
  EXPECT_TRUE(exposed(R"(ovra_driver_hosts_crashed_total{signal="SIGKILL"} 1)")) << metrics_->Exposition();
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : vbsMessages())
      if (line.find("driver process ended: signal 9 (Killed)") != std::string::npos) return true;
    return false;
  }));

  // A new instance serves the register again.
  Empty out;
  ASSERT_TRUE(client->call(&Stub::Destroy, Empty(), &out).ok());
  ASSERT_EQ(client->create(), 0);
  EXPECT_TRUE(eventually([&] { return presentNow("0000000031"); }));
}

// A session whose client leaves while its last call runs, inside the grace: the call's answer
// comes, then the instance is destroyed in order, however long the destroy takes within its own
// bound. The host is neither killed nor counted as killed.
class PatientEnd : public HostedDrivers {
 protected:
  CallLimits limits() const override {
    CallLimits limits;
    limits.driverGrace = 1s;
    return limits;
  }
};

TEST_F(PatientEnd, ADestroyAfterALateLastCallHasItsOwnBound) {
  auto client = openedClient(
      R"({"Emulator":{"SerialNumber":"0000000041","Delay":{"libvexo_beep":300,"libvexo_destroy":1200}}})");
  auto session = onlySession();
  const pid_t host = session->Vexo()->HostPid();
  std::thread beep([&] { EXPECT_EQ(client->method(&Stub::Beep), 0); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));
  client->Unregister();
  beep.join();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty() && ::kill(host, 0) != 0 && errno == ESRCH; }, 10s));
  EXPECT_EQ(metrics_->Exposition().find("ovra_driver_hosts_killed_total 1"), std::string::npos) << "no kill";
  for (const auto& line : vbsMessages()) EXPECT_EQ(line.find("driver process"), std::string::npos) << line;
}

// A host that hangs in Create, before the session has an instance to end: the client's leaving
// reaches it all the same.
class HangingHosts : public HostedDrivers {
 protected:
  std::string driverHost() const override { return testing_support::BuildDir() + "/vexo_testlibs/stub_host"; }
  CallLimits limits() const override {
    CallLimits limits = HostedDrivers::limits();
    limits.spareHost = false;  // the hosts counted are the session's alone
    return limits;
  }
};

TEST_F(HangingHosts, ACreateThatHangsEndsWithItsSessionWhenItsClientLeaves) {
  auto client = std::make_unique<PosClient>(port_);
  ASSERT_EQ(client->Register(), 0);
  auto session = onlySession();
  // The stub's way of failing, as the file it is handed for a library: every call hangs.
  std::thread create([&, hang = vexo10::stub::ModeFile("hang")] { (void)client->create("", hang); });
  ASSERT_TRUE(eventually([&] { return busy(session) && server_->DriverHostsAlive() == 1; }));
  const auto left = std::chrono::steady_clock::now();
  client->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty() && server_->DriverHostsAlive() == 0; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 300ms + 5s) << "within the grace and a margin";
  create.join();
  EXPECT_TRUE(exposed("ovra_driver_hosts_killed_total 1")) << metrics_->Exposition();
}

// The driver hosts this process started and has not reaped, by pid.
std::set<pid_t> ourHosts() {
  std::set<pid_t> hosts;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(ovra-driver-hos)") == std::string::npos) continue;
    std::istringstream after(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    if (after >> state >> parent && parent == ::getpid() && state != 'Z') hosts.insert(std::stoi(entry.path().filename()));
  }
  return hosts;
}

// A Create of the default library takes the host started ahead, and the next one is started
// behind it; a spare that died while it waited is passed over.
TEST_F(HostedDrivers, ACreateTakesTheSpareHostStartedAhead) {
  ASSERT_TRUE(eventually([&] { return server_->SpareHostReady() && ourHosts().size() == 1; }));
  const pid_t spare = *ourHosts().begin();
  auto first = registerWith("0000000051");
  EXPECT_EQ(onlySession()->Vexo()->HostPid(), spare);
  ASSERT_TRUE(eventually([&] { return server_->DriverHostsAlive() == 2 && ourHosts().size() == 2; })) << "the next spare";

  std::set<pid_t> next = ourHosts();
  next.erase(spare);
  ASSERT_EQ(::kill(*next.begin(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ourHosts().size() == 1; }));
  auto second = registerWith("0000000052");  // started anew, the dead spare passed over
  EXPECT_EQ(second->method(&Stub::Beep), 0);
  EXPECT_EQ(first->method(&Stub::Beep), 0);
}

class FewDriverHosts : public HostedDrivers {
 protected:
  CallLimits limits() const override {
    CallLimits limits;
    limits.driverHosts = 2;
    return limits;
  }
};

TEST_F(FewDriverHosts, ACreateOverTheBoundIsRefusedAndAPlaceComesFreeWithDestroy) {
  PosClient first(port_), second(port_), third(port_);
  for (auto* client : {&first, &second, &third}) ASSERT_EQ(client->Register(), 0);
  ASSERT_EQ(first.create(), 0);
  ASSERT_EQ(second.create(), 0);
  vexo::LibraryInfo info;
  vexo::Result result;
  const auto refused = third.call(&Stub::Create, info, &result);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(),
            "too many driver processes: 2 are running, the most allowed (OVRA_MAX_DRIVER_HOSTS)");
  EXPECT_EQ(first.method(&Stub::Open), 0) << "the admitted go on";

  Empty out;
  ASSERT_TRUE(first.call(&Stub::Destroy, Empty(), &out).ok());
  EXPECT_EQ(third.create(), 0);
  EXPECT_EQ(third.method(&Stub::Open), 0);
}

}  // namespace
}  // namespace vexo_bridge_server::testing
