// A driver library is loaded only from a file that nobody but root and the service's user could
// have put there or changed, or from a folder OVRA_DRIVER_PATHS lists; in this process and in a
// driver host alike. Run against copies of the register emulator.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/vexo/ivexo.h"
#include "pkg/vexo/loader.h"

namespace vexo10 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scratch folder in /tmp, as mkdtemp makes it: root's (or the tests' user's), closed to
// others, in a sticky folder.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = "/tmp/vexo_trust_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An environment variable set for one case, as it was again after it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A copy of the emulator at `file`, readable and runnable by all, writable by its owner only.
fs::path emulatorAt(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::copy_file(OVRA_EMULATOR, file, fs::copy_options::overwrite_existing);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return file;
}

// A folder anyone may write to, without the sticky bit.
fs::path openFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  return folder;
}

struct TrustCase {
  const char* name;
  std::function<std::string(const fs::path& scratch)> prepare;  // the path to load; "" for the default
  const char* refusal = nullptr;     // what the reason says of the file; none: it loads
  const char* listed = nullptr;      // a folder in the scratch one that OVRA_DRIVER_PATHS lists
  bool chownsToAnotherUser = false;  // needs root
};

const TrustCase kCases[] = {
    {"WorldWritableFolder",
     [](const fs::path& s) { return (emulatorAt(openFolder(s / "open") / "libvexo10.so").parent_path()).string(); },
     "/open\" is writable by group or others"},
    {"RootsFolderInStickyTmp", [](const fs::path& s) { return emulatorAt(s / "libvexo10.so").string(); }},
    {"GroupWritableFile",
     [](const fs::path& s) {
       const auto file = emulatorAt(s / "libvexo10.so");
       fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
       return file.string();
     },
     "/libvexo10.so\" is writable by group or others"},
    {"AnotherUsersFile",
     [](const fs::path& s) {
       const auto file = emulatorAt(s / "libvexo10.so");
       EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       return file.string();
     },
     "/libvexo10.so\" is owned by user 65534", nullptr, true},
    {"LinkToAFileInAWorldWritableFolder",
     [](const fs::path& s) {
       fs::create_symlink(emulatorAt(openFolder(s / "open") / "libvexo10.so"), s / "link.so");
       return (s / "link.so").string();
     },
     "/open\" is writable by group or others"},
    {"LinkToADevice",
     [](const fs::path& s) {
       fs::create_symlink("/dev/zero", s / "libvexo10.so");
       return (s / "libvexo10.so").string();
     },
     "\"/dev/zero\" is not a regular file"},
    {"Fifo",
     [](const fs::path& s) {
       EXPECT_EQ(::mkfifo((s / "libvexo10.so").c_str(), 0600), 0);
       return (s / "libvexo10.so").string();
     },
     "/libvexo10.so\" is not a regular file"},
    {"WorldWritableFolderListedInDriverPaths",
     [](const fs::path& s) { return emulatorAt(openFolder(s / "open") / "libvexo10.so").string(); }, nullptr, "open"},
    {"DefaultBesideTheExecutable", [](const fs::path&) { return std::string(); }},
};

struct Placement {
  const char* name;
  Hosting hosting;
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Placement& p, std::ostream* out) { *out << p.name; }

class TrustedLibrary : public ::testing::TestWithParam<std::tuple<TrustCase, Placement>> {};

TEST_P(TrustedLibrary, LoadsOnlyWhatTheRuleOrTheSettingTrusts) {
  const auto& [trust, placement] = GetParam();
  if (trust.chownsToAnotherUser && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = trust.prepare(scratch.path());
  std::optional<ScopedVariable> listed;
  if (trust.listed) listed.emplace("OVRA_DRIVER_PATHS", "/nonexistent::" + (scratch.path() / trust.listed).string());

  auto vexo = IVexo::NewWithPath(path, placement.hosting);
  if (trust.refusal == nullptr) {
    ASSERT_TRUE(vexo) << vexo.error().text();
    EXPECT_FALSE((*vexo)->Version().empty());
    return;
  }
  ASSERT_FALSE(vexo);
  const auto& text = vexo.error().text();
  EXPECT_THAT(text, StartsWith("can't load library \"" + path));
  EXPECT_THAT(text, HasSubstr("\" - not a trusted library: "));
  EXPECT_THAT(text, HasSubstr(trust.refusal));
  EXPECT_THAT(text, HasSubstr("a driver must be a regular file owned by root or the service's user"));
  EXPECT_THAT(text, HasSubstr("OVRA_DRIVER_PATHS lists folders trusted as they are"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_FALSE(vexo.error().record().has_value()) << "answered as a library that cannot be loaded";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedLibrary,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Placement{"Inline", {}},
                                         Placement{"Hosted", {.program = OVRA_DRIVER_HOST,
                                                              .environment = EnvironmentWith({})}})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

int openDescriptors() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A library is loaded by a name through its open folder, /proc/self/fd/<n>/<file>, which the
// loader knows it by: a later file on a reused <n> must still be a library of its own.
TEST(TrustedLibraryLoad, TwoFilesAreTwoLibrariesAndOneFileLoadedAgainHoldsNothingMore) {
  ScratchFolder scratch;
  const auto first = emulatorAt(scratch.path() / "first.so");
  const auto second = emulatorAt(scratch.path() / "second.so");
  auto once = loadLibrary(first.string());
  ASSERT_TRUE(once) << once.error().text();
  const int held = openDescriptors();
  auto again = loadLibrary(first.string());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->libvexo_create, once->libvexo_create);
  EXPECT_EQ(openDescriptors(), held);
  auto other = loadLibrary(second.string());
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->libvexo_create, once->libvexo_create);
}

}  // namespace
}  // namespace vexo10
