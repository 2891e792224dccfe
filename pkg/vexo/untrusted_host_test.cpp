// A driver host runs closed code that may corrupt its own memory: whatever it sends, the caller
// gets the host's end (code 15) in bounded time and memory, its buffers untouched, and every
// later call fails the same way.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>

#include "pkg/vexo/driver_host.h"
#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/testlibs/stub_modes.h"

namespace vexo10 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t residentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

Expected<std::unique_ptr<DriverHost>> stub(const std::string& mode) {
  return DriverHost::Start({.program = OVRA_STUB_HOST, .environment = EnvironmentWith({})}, stub::ModeFile(mode));
}

int beep(DriverHost& host) {
  auto result = host.Invoke<&functionPointers::libvexo_beep>();
  return result ? *result : -static_cast<int>(result.error().record() ? result.error().record()->ErrorCode : 1);
}

TEST(UntrustedHost, EveryBrokenAnswerIsTheHostsEnd) {
  struct Case {
    const char* mode;
    int goodCalls;    // calls answered well before the broken one
    bool wideCall;    // the broken call reads a wide text into a buffer
    const char* why;  // in the end's text
  } cases[] = {
      {"promises-more", 0, false, "signal 9"},
      {"huge", 0, false, "209715200 bytes, where at most"},
      {"one-too-many", 1, false, "one answer too many"},
      {"stale", 0, false, "where call 1 was made"},
      {"over-capacity", 0, true, "where at most 78 can come"},
      {"trailing", 0, true, "its size or a count is wrong"},
      {"descriptor", 0, false, "a descriptor came with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto host = stub(c.mode);
    ASSERT_TRUE(host) << host.error().text();
    // A call that hangs halfway is let go by the end's deadline, as a hung driver is.
    (*host)->EndWithin(500ms);
    for (int i = 0; i < c.goodCalls; ++i) ASSERT_EQ(beep(**host), 0);
    const auto before = residentKb();
    std::wstring buffer(16, L'x');
    const int code = c.wideCall ? [&] {
      auto r = (*host)->Invoke<&functionPointers::libvexo_error_description>(buffer.data(), static_cast<int>(buffer.size()));
      return r ? *r : -static_cast<int>(r.error().record()->ErrorCode);
    }()
                                : beep(**host);
    EXPECT_EQ(code, -15);
    EXPECT_EQ(buffer, std::wstring(16, L'x')) << "nothing of a broken answer reaches the caller";
    EXPECT_LT(residentKb(), before + 8 * 1024) << "a promised size is not allocated before it comes";
    const auto end = (*host)->Ended();
    ASSERT_TRUE(end);
    EXPECT_THAT(end->ErrorDescription, HasSubstr(c.why));
    EXPECT_EQ(beep(**host), -15) << "the next call fails with the host's end";
  }
}

// A size the caller could never answer with is the host's end, before anything is allocated for
// it: no second call asks the host for the whole of it.
TEST(UntrustedHost, AValueLargerThanAnyAnswerIsTheHostsEnd) {
  auto vexo = IVexo::NewWithPath(stub::ModeFile("oversized-value"), {.program = OVRA_STUB_HOST, .environment = EnvironmentWith({})});
  ASSERT_TRUE(vexo) << vexo.error().text();
  const auto before = residentKb();
  EXPECT_EQ((*vexo)->GetParamString(65645), "");
  EXPECT_LT(residentKb(), before + 8 * 1024);
  EXPECT_EQ((*vexo)->ErrorCode(), 15);
  EXPECT_THAT((*vexo)->ErrorDescription(),
              HasSubstr("malformed answer to libvexo_get_param_str: it reports a value of 16777216 units"));
}

// Whether nobody holds a lock on the file any more.
bool unlocked(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// A driver whose helper outlives it and holds its channel: the host's crash is still seen, a
// hang is still let go, and the helper dies with the host.
TEST(UntrustedHost, AHelperTheDriverStartedDiesWithItsHost) {
  for (const char* mode : {"fork-crash", "fork-hang"}) {
    SCOPED_TRACE(mode);
    char dir[] = "/tmp/ovra-stub-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/child";
    auto host = DriverHost::Start({.program = OVRA_STUB_HOST, .environment = EnvironmentWith({"STUB_CHILD_FILE=" + file})},
                                  stub::ModeFile(mode));
    ASSERT_TRUE(host) << host.error().text();
    if (std::string_view(mode) == "fork-hang") (*host)->EndWithin(300ms);  // a crash needs no deadline
    EXPECT_EQ(beep(**host), -15);
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!unlocked(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(unlocked(file)) << "the helper is gone";
    std::filesystem::remove_all(dir);
  }
}

TEST(UntrustedHost, AHostThatDoesNotGreetOrSpeaksAnotherProtocolIsRefused) {
  auto silent = stub("no-greeting");
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error().text(), HasSubstr("its greeting failed (the peer closed the channel)"));
  auto other = stub("other-protocol");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), HasSubstr("speaks another protocol"));
  EXPECT_THAT(other.error().text(), HasSubstr("of different builds"));
}

}  // namespace
}  // namespace vexo10
