// An instance in a driver host behaves as one in this process, and a host that dies or hangs
// costs its own instance only. Run against the register emulator.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/host_sandbox.h"
#include "pkg/vexo/testlibs/stub_modes.h"

namespace vexo10 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Hosting hostedIn(std::function<void(const HostEnd&)> onEnded = {}) {
  return {.program = OVRA_DRIVER_HOST, .environment = EnvironmentWith({}), .onEnded = std::move(onEnded)};
}

std::unique_ptr<IVexo> newInstance(const Hosting& hosting, std::string_view id = "hosted") {
  auto vexo = IVexo::NewWithIDAndPath(id, OVRA_EMULATOR, hosting);
  EXPECT_TRUE(vexo) << vexo.error().text();
  return vexo ? std::move(*vexo) : nullptr;
}

std::string statusText(const Status& status) {
  if (status) return "ok";
  const auto& record = status.error().record();
  return fmt::format("{} {}", record ? record->ErrorCode : -1, status.error().text());
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One step per kind of entry point; each gives a text to compare across placements.
struct Step {
  const char* what;
  std::function<std::string(IVexo&)> run;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"version string (UTF-8 result)", [](IVexo& v) { return v.Version() + "|" + v.WrapperVersion(); }},
      {"wide text in, int result", [](IVexo& v) {
         return statusText(v.SetSettings(R"({"IPAddress":"127.0.0.1","IPPort":5555,"Emulator":{"SerialNumber":"0011223344","ModelName":"Модель с длинным названием для второго чтения"}})"));
       }},
      {"sized wide getter read twice (longer than the first capacity)", [](IVexo& v) { return v.GetSettings(); }},
      {"two wide texts in, no result", [](IVexo& v) {
         v.SetSingleSetting("IPPort", "5556");
         return std::string("done");
       }},
      {"sized wide getter with a wide key", [](IVexo& v) { return v.GetSingleSetting("IPPort") + "|" + v.GetSingleSetting("Нет"); }},
      {"simple call", [](IVexo& v) { return statusText(v.ApplySingleSettings()); }},
      {"a failing call and its captured error", [](IVexo& v) {
         return statusText(v.Beep()) + "|" + std::to_string(v.ErrorCode()) + "|" + v.ErrorRecommendation();
       }},
      {"int getter", [](IVexo& v) { return std::to_string(v.IsOpened()); }},
      {"simple calls on an open register", [](IVexo& v) {
         return statusText(v.Open()) + "|" + std::to_string(v.IsOpened()) + "|" + statusText(v.Beep());
       }},
      {"typed setters and getters", [](IVexo& v) {
         const ZonedDateTime when{std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 9h + 7min + 5s, 3h};
         (void)v.SetParam(1021, std::string("Кассир Иванов"));
         (void)v.SetParam(1203, 123456789u);
         (void)v.SetParam(65631, 12.5);
         (void)v.SetParam(65599, true);
         (void)v.SetParam(65632, std::vector<uint8_t>{0, 1, 2, 0, 0});
         (void)v.SetParam(65540, when);
         (void)v.SetUserParam(1085, std::string("user"));
         (void)v.SetNonPrintableParam(1086, int64_t{-3});
         const auto bytes = v.GetParamByteArray(65632);
         return fmt::format("{}|{}|{}|{}|{}|{}|{}", v.GetParamString(1021), v.GetParamInt(1203), v.GetParamDouble(65631),
                            v.GetParamBool(65599), fmt::join(bytes, ","),
                            v.GetParamDateTime(65540).time.time_since_epoch().count(), v.IsParamAvailable(1021));
       }},
      {"wide texts with an int", [](IVexo& v) { return statusText(v.LogWrite("тег", 3, "сообщение")); }},
      {"wide text in", [](IVexo& v) { return statusText(v.ChangeLabel("метка")); }},
      {"an int and a window handle", [](IVexo& v) { return statusText(v.ShowProperties(0, nullptr)); }},
      {"JSON in and out", [](IVexo& v) {
         auto answer = v.ServiceCall(R"({"type":"getDeviceInfo"})");
         return answer ? *answer : "error: " + answer.error().text();
       }},
      {"JSON that is not", [](IVexo& v) {
         auto answer = v.ServiceCall("{");
         return answer ? *answer : "error: " + answer.error().text();
       }},
      {"reset and the error state", [](IVexo& v) {
         v.ResetError();
         return std::to_string(v.ErrorCode()) + "|" + v.ErrorDescription();
       }},
      {"close", [](IVexo& v) { return statusText(v.Close()) + "|" + std::to_string(v.IsOpened()); }},
  };
  return table;
}

TEST(Hosted, EveryKindOfEntryPointAnswersAsInThisProcess) {
  auto inProcess = newInstance({}, "same");
  auto hosted = newInstance(hostedIn(), "same");
  ASSERT_TRUE(inProcess && hosted);
  EXPECT_NE(hosted->HostPid(), 0);
  for (const auto& step : steps()) {
    const auto expected = step.run(*inProcess);
    EXPECT_EQ(step.run(*hosted), expected) << step.what;
    EXPECT_FALSE(expected.empty()) << step.what;
  }
  EXPECT_GT(inProcess->GetSettings().size(), 128u) << "the settings must need the second read";
}

TEST(Hosted, LoadErrorsAndMissingEntryPointsAsInThisProcess) {
  for (const char* path : {"/nonexistent/libvexo10.so", "/nonexistent"}) {
    auto inProcess = IVexo::NewWithPath(path);
    std::atomic<int> told = 0;
    auto hosted = IVexo::NewWithPath(path, hostedIn([&](const HostEnd&) { ++told; }));
    ASSERT_FALSE(inProcess);
    ASSERT_FALSE(hosted);
    EXPECT_EQ(hosted.error().text(), inProcess.error().text());
    EXPECT_EQ(told, 0) << "a host that could not load the library failed its creation: no end of a running one";
  }
  auto partial = IVexo::NewWithPath(OVRA_EMULATOR_PARTIAL, hostedIn());
  ASSERT_TRUE(partial) << partial.error().text();
  auto answer = (*partial)->ServiceCall("{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Can`t find method \"libvexo_service_call\" in library");
  EXPECT_EQ(statusText((*partial)->UpdateFnmKeys()), "14 Can`t find method \"libvexo_update_fnm_keys\" in library");
}

TEST(Hosted, AHostProgramThatDoesNotRunIsACreationError) {
  Hosting hosting = hostedIn();
  hosting.program = "/nonexistent/ovra-driver-host";
  auto vexo = IVexo::NewWithPath(OVRA_EMULATOR, hosting);
  ASSERT_FALSE(vexo);
  EXPECT_THAT(vexo.error().text(), HasSubstr("can't start the driver process \"/nonexistent/ovra-driver-host\""));
}

TEST(Hosted, DestroyEndsTheHostProcess) {
  auto vexo = newInstance(hostedIn());
  ASSERT_TRUE(vexo);
  const pid_t pid = vexo->HostPid();
  EXPECT_FALSE(processGone(pid));
  vexo->Destroy();
  EXPECT_TRUE(processGone(pid)) << "the host is reaped by the time Destroy returns";
  EXPECT_EQ(statusText(vexo->Beep()), "15 Driver instance is destroyed");
}

struct Crash {
  const char* kind;
  const char* end;
  int signal;
};

void PrintTo(const Crash& crash, std::ostream* out) { *out << crash.kind; }

class HostCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(HostCrash, FailsTheCallInsideAndEveryLaterOneAndNoOtherInstance) {
  std::vector<HostEnd> told;
  auto crashing = newInstance(hostedIn([&](const HostEnd& end) { told.push_back(end); }));
  auto other = newInstance(hostedIn());
  ASSERT_TRUE(crashing && other);
  ASSERT_TRUE(crashing->SetSettings(fmt::format(R"({{"Emulator":{{"Crash":{{"libvexo_beep":"{}"}}}}}})", GetParam().kind)));
  ASSERT_TRUE(crashing->Open());
  ASSERT_TRUE(other->Open());

  const std::string end = fmt::format("driver process ended: {} in libvexo_beep", GetParam().end);
  EXPECT_EQ(statusText(crashing->Beep()), "15 " + end);
  EXPECT_EQ(statusText(crashing->Open()), "15 " + end);
  EXPECT_EQ(crashing->IsOpened(), false);
  EXPECT_EQ(crashing->ErrorCode(), 15);
  EXPECT_EQ(crashing->ErrorDescription(), end);
  auto answer = crashing->ServiceCall("{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), end);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].error.ErrorDescription, end);
  EXPECT_EQ(told[0].signal, GetParam().signal);
  EXPECT_FALSE(told[0].killed);

  EXPECT_EQ(statusText(other->Beep()), "ok");
  crashing->Destroy();
  EXPECT_EQ(statusText(crashing->Beep()), "15 Driver instance is destroyed");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostCrash,
                         ::testing::Values(Crash{"segv", "signal 11 (Segmentation fault)", SIGSEGV},
                                           Crash{"abort", "signal 6 (Aborted)", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST(Hosted, AHangingCallIsLetGoWhenItsOwnerHasGone) {
  std::vector<HostEnd> told;
  // A slow listener (a log on a full disk): the calls fail only once it has heard.
  auto vexo = newInstance(hostedIn([&](const HostEnd& end) {
    std::this_thread::sleep_for(50ms);
    told.push_back(end);
  }));
  ASSERT_TRUE(vexo);
  // Both hang, whichever gets inside first: the other then waits for the instance's lock.
  ASSERT_TRUE(vexo->SetSettings(R"({"Emulator":{"Crash":{"libvexo_beep":"hang","libvexo_cut":"hang"}}})"));
  ASSERT_TRUE(vexo->Open());

  Status beep;
  std::thread caller([&] { beep = vexo->Beep(); });
  // A second call beside it, as a connection test runs beside a driver method.
  Status cut;
  std::thread beside([&] { cut = vexo->Cut(); });
  const auto start = std::chrono::steady_clock::now();
  vexo->EndWithin(300ms);
  caller.join();
  beside.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The end names the last entry point called, whichever of the two that was.
  EXPECT_THAT(statusText(beep), ::testing::StartsWith("15 driver process ended: signal 9 (Killed) in libvexo_"));
  EXPECT_EQ(statusText(cut), statusText(beep));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].killed) << "the service killed it, the driver did not crash";
  vexo->Destroy();  // does not wait for the dead host
}

// More calls at once than an instance has channels: the others wait for a channel, as they would
// wait for the library in this process, and every one is answered.
TEST(Hosted, CallsBeyondTheChannelsWaitForOne) {
  auto vexo = newInstance(hostedIn());
  ASSERT_TRUE(vexo);
  ASSERT_TRUE(vexo->SetSettings(R"({"Emulator":{"Delay":{"libvexo_beep":20}}})"));
  ASSERT_TRUE(vexo->Open());
  std::vector<Status> results(24);
  std::vector<std::thread> callers;
  for (auto& result : results) callers.emplace_back([&] { result = vexo->Beep(); });
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) EXPECT_EQ(statusText(result), "ok");
}

// The owner leaves while its instance is still being created: the creation is let go too.
TEST(Hosted, ACreationThatHangsIsLetGoWhenItsOwnerHasGone) {
  auto ending = std::make_shared<Ending>();
  std::atomic<bool> reaped = false;
  Hosting hosting{.program = OVRA_STUB_HOST, .environment = EnvironmentWith({})};
  hosting.ending = ending;
  hosting.place = std::shared_ptr<void>(nullptr, [&](void*) { reaped = true; });
  std::optional<Expected<std::unique_ptr<IVexo>>> created;
  std::thread creating([&created, hosting, hang = stub::ModeFile("hang")] { created = IVexo::NewWithPath(hang, hosting); });
  hosting.place.reset();  // the host holds its own copy until it is reaped
  ending->Within(200ms);
  creating.join();
  ASSERT_TRUE(created && !*created);
  // Let go in its creator's call, or, had the owner gone sooner, before it greeted.
  EXPECT_THAT(created->error().text(),
              ::testing::AnyOf(::testing::StartsWith("driver process ended: signal 9 (Killed) in libvexo_create"),
                               HasSubstr("its owner left before it greeted")));
  EXPECT_TRUE(reaped);
}

// A failing call's error comes with its answer: the host reads it right after the call, so the
// error costs no round trips of its own (this host leaves when asked for it apart).
TEST(Hosted, AFailureComesWithItsErrorInOneRoundTrip) {
  auto vexo = IVexo::NewWithPath(stub::ModeFile("fails"), {.program = OVRA_STUB_HOST, .environment = EnvironmentWith({})});
  ASSERT_TRUE(vexo) << vexo.error().text();
  EXPECT_EQ(statusText((*vexo)->Beep()), "3 Нет бумаги");
  EXPECT_EQ(statusText((*vexo)->Cut()), "3 Нет бумаги") << "the host is still there";
}

TEST(Hosted, TheHostGetsTheEnvironmentItIsGiven) {
  // The emulator reads its log configuration from the environment as an instance is created.
  const std::string dir = ::testing::TempDir() + "hosted_env_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string config = dir + "/log.properties";
  std::ofstream(config) << "log4cpp.appender.file.fileName=" << dir << "/vexo10.log\n";
  Hosting hosting = hostedIn();
  hosting.environment = EnvironmentWith({"ZDM10_LOG_CONFIG_FILE=" + config});
  auto vexo = newInstance(hosting, "4242");
  ASSERT_TRUE(vexo);
  vexo->Destroy();
  EXPECT_TRUE(std::filesystem::exists(dir + "/vexo10-4242.log"));
  std::filesystem::remove_all(dir);
}

// A sanitizer's shadow memory reserves terabytes of address space at start, so in those builds
// any address-space limit leaves a host no room at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

Hosting hostedWith(std::string_view setting) {
  Hosting hosting = hostedIn();
  hosting.environment = EnvironmentWith({std::string(setting)});
  return hosting;
}

// The emulator's "Attempt" control makes each libvexo_beep try the call first, as a hostile driver would.
std::string beepAttempting(IVexo& vexo, std::string_view call, uint64_t number) {
  const auto set =
      vexo.SetSettings(fmt::format(R"({{"Emulator":{{"Attempt":{{"libvexo_beep":{{"{}":{}}}}}}}}})", call, number));
  return set ? statusText(vexo.Beep()) : "settings refused: " + statusText(set);
}

TEST(HostSandbox, ADriverCannotReachTheServiceOrItsOwnMemoryThroughTheKernel) {
  auto vexo = newInstance(hostedIn());
  ASSERT_TRUE(vexo);
  ASSERT_TRUE(vexo->Open());
  const pid_t service = ::getpid();
  const pid_t host = vexo->HostPid();
  struct Case {
    const char* call;
    pid_t target;
    std::string refused;
  };
  const Case cases[] = {
      {"ptrace", service, fmt::format("ptrace(PTRACE_SEIZE, {})", service)},
      {"process_vm_readv", service, fmt::format("process_vm_readv({})", service)},
      // Its own memory: allowed to any unconfined process whatever the kernel's ptrace policy,
      // so only the filter can refuse it.
      {"process_vm_readv", host, fmt::format("process_vm_readv({})", host)},
  };
  for (const auto& [call, target, refused] : cases) {
    if (std::string_view(call) == "ptrace" && !kHostRefusesPtrace) continue;  // see kHostRefusesPtrace
    EXPECT_EQ(beepAttempting(*vexo, call, target), "999 " + refused + ": Operation not permitted");
  }
  ASSERT_TRUE(vexo->SetSettings("{}"));
  EXPECT_EQ(statusText(vexo->Beep()), "ok") << "a refused call leaves the host working";
}

TEST(HostSandbox, TheMemoryLimitRefusesABigAllocationInTheDriverOnly) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory leaves no room under any address-space limit";
  struct Case {
    const char* setting;
    uint64_t mebibytes;
    const char* result;
  };
  // An idle host has some 15 MB of address space, and a thread's stack and malloc arena on top.
  const Case cases[] = {
      {"256M", 512, "999 malloc(512 MiB): Cannot allocate memory"},
      {"256M", 16, "ok"},
      {"268435456", 512, "999 malloc(512 MiB): Cannot allocate memory"},
      {"262144K", 512, "999 malloc(512 MiB): Cannot allocate memory"},
      {"1G", 512, "ok"},
      {"1G", 2048, "999 malloc(2048 MiB): Cannot allocate memory"},
      {"", 512, "ok"},
      {"0", 512, "ok"},
  };
  for (const auto& [setting, mebibytes, result] : cases) {
    auto vexo = newInstance(hostedWith(fmt::format("{}={}", kHostMemorySetting, setting)));
    ASSERT_TRUE(vexo) << setting;
    ASSERT_TRUE(vexo->Open());
    EXPECT_EQ(beepAttempting(*vexo, "allocate", mebibytes), result) << setting << ", " << mebibytes << " MiB";
  }
}

TEST(HostSandbox, AMalformedMemoryLimitIsACreationErrorNamingTheSetting) {
  for (const char* setting : {"12X", "-1", "1.5G", "G", "64m", " 64M", "64MB", "18446744073709551615G",
                              "99999999999999999999"}) {
    auto vexo = IVexo::NewWithPath(OVRA_EMULATOR, hostedWith(fmt::format("{}={}", kHostMemorySetting, setting)));
    ASSERT_FALSE(vexo) << setting;
    EXPECT_EQ(vexo.error().text(), fmt::format("{}=\"{}\" is not a size in bytes (a whole number, optionally with "
                                               "K, M or G)", kHostMemorySetting, setting));
  }
}

TEST(Hosted, AHostOutlivesStopSignalsAndEndsWithItsInstance) {
  auto vexo = newInstance(hostedIn());
  ASSERT_TRUE(vexo);
  ASSERT_TRUE(vexo->Open());
  const pid_t pid = vexo->HostPid();
  // A fatal signal ends its target as it is sent, so a host that did not ignore it fails the next call.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::kill(pid, signal), 0);
    EXPECT_EQ(statusText(vexo->Beep()), "ok") << ::strsignal(signal);
  }
  vexo->Destroy();
  EXPECT_TRUE(processGone(pid));
}

}  // namespace
}  // namespace vexo10
