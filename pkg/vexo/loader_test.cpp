/*
 * Loads small shared objects, named by the VEXO_FAKE_ macros, through loadLibrary and checks the
 * table of entry points that comes back. Where the folder layout matters, a test builds it in a
 * TempDir and copies the objects in; otherwise it loads them where they stand. fileOf turns a
 * resolved address back into the file it came from, and slotsOf turns a table into names and
 * addresses that can be compared with dlsym. The last test loads nothing: it holds the names in
 * entry_points.def to one spelling rule.
 */
#include "pkg/vexo/loader.h"

#include <dlfcn.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo10 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vexo_loader_XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer. It
    // returns that same pointer, and path_ copies the text before pattern goes out of scope.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file a resolved entry point lives in. A library is loaded by a name through its open
// folder, /proc/self/fd/<n>/<file>, which stays open: resolved, it names the file.
std::string fileOf(const void* address) {
  Dl_info info{};
  // An address outside any loaded object gives an empty string, which then fails the caller's
  // comparison.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  const auto file = fs::canonical(info.dli_fname, ec);
  // If the path cannot be resolved, the raw loader name is returned, so a failed comparison still
  // shows it.
  return ec ? info.dli_fname : file.string();
}

TEST(LoadLibrary, FolderOpensTheLibvexo10SoItHolds) {
  TempDir dir;
  fs::copy_file(VEXO_FAKE_PATH, dir.path() / "libvexo10.so");
  auto table = loadLibrary(dir.path().string());
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_NE(table->libvexo_open, nullptr);
  EXPECT_EQ(fileOf(reinterpret_cast<void*>(table->libvexo_open)), (dir.path() / "libvexo10.so").string());
}

// Drivers often bring libraries of their own and find them through $ORIGIN: loaded from its
// open file alone, a driver's $ORIGIN would be /proc/self/fd and they would not be found.
TEST(LoadLibrary, ADriverFindsTheLibrariesBesideIt) {
  TempDir dir;
  fs::copy_file(VEXO_FAKE_ORIGIN_PATH, dir.path() / "libvexo10.so");
  // The helper keeps its own file name, because the dynamic loader looks for a dependency by name.
  fs::copy_file(VEXO_FAKE_HELPER_PATH, dir.path() / fs::path(VEXO_FAKE_HELPER_PATH).filename());
  auto table = loadLibrary(dir.path().string());
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_NE(table->libvexo_get_version_string, nullptr);
  EXPECT_STREQ(table->libvexo_get_version_string(nullptr), "helped");
  EXPECT_EQ(fileOf(reinterpret_cast<void*>(table->libvexo_open)), (dir.path() / "libvexo10.so").string());
}

TEST(LoadLibrary, FilePathOpensThatFileWhateverItsName) {
  auto table = loadLibrary(VEXO_FAKE_PATH);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(fileOf(reinterpret_cast<void*>(table->libvexo_create)), VEXO_FAKE_PATH);
}

// Every slot of a table, with the name of the entry point it holds.
std::vector<std::pair<std::string_view, void*>> slotsOf(const functionPointers& table) {
  // Including the .def file expands each VEXO_ENTRY line to one pair, so an entry point added
  // there is checked by the tests below without an edit here.
  return {
#define VEXO_ENTRY(slot, entry_point, type) {#entry_point, reinterpret_cast<void*>(table.slot)},
#include "pkg/vexo/entry_points.def"
  };
}

TEST(LoadLibrary, EverySlotHoldsTheEntryPointOfItsName) {
  auto table = loadLibrary(VEXO_FAKE_PATH);
  ASSERT_TRUE(table);
  // Opening a file that is already loaded yields the same mapping, so these addresses can be
  // compared with those in the table.
  void* library = dlopen(VEXO_FAKE_PATH, RTLD_LAZY);
  ASSERT_NE(library, nullptr);
  for (auto [name, address] : slotsOf(*table)) {
    EXPECT_NE(address, nullptr) << name;
    EXPECT_EQ(address, dlsym(library, std::string(name).c_str())) << name;
  }
}

TEST(LoadLibrary, MissingEntryPointsLeaveTheirSlotsEmpty) {
  const std::set<std::string_view> hidden = {
      "libvexo_update_fnm_keys", "libvexo_apply_single_settings", "libvexo_service_call",
      "libvexo_log_write_ex",    "libvexo_change_label",          "libvexo_show_properties",
      "libvexo_set_settings",    "libvexo_get_settings",          "libvexo_set_user_param_int",
      "libvexo_get_param_bytearray", "libvexo_is_opened",         "libvexo_error_code"};
  auto table = loadLibrary(VEXO_FAKE_SPARSE_PATH);
  ASSERT_TRUE(table) << table.error().text();
  // The equality checks both directions: a hidden name must have a null slot, and a name not in
  // the set must have a filled one.
  for (auto [name, address] : slotsOf(*table)) EXPECT_EQ(address == nullptr, hidden.contains(name)) << name;
}

struct LoadFailure {
  std::string_view name;
  std::function<std::string(const fs::path& dir)> path;  // prepares the case in dir
  std::function<std::string(const std::string& path)> expected;
};

TEST(LoadLibrary, FailuresNameThePathAndTheReason) {
  const LoadFailure cases[] = {
      {"missing path, no fallback to the system's search",
       [](const fs::path& dir) { return (dir / "nowhere" / "libvexo10.so").string(); },
       [](const std::string& path) {
         return "can't load library \"" + path + "\" - No such file or directory";
       }},
      {"folder without the library",
       [](const fs::path& dir) { return dir.string(); },
       [](const std::string& path) {
         // The caller passes the folder, but the message names the file looked for inside it, and
         // the reason starts with that file again.
         std::string file = path + "/libvexo10.so";
         return "can't load library \"" + file + "\" - " + file;
       }},
      {"file that is no library",
       [](const fs::path& dir) {
         // The temporary stream closes at the end of this statement, so the text is on disk before
         // loadLibrary opens the file.
         std::ofstream(dir / "libvexo10.so") << "not a library";
         return (dir / "libvexo10.so").string();
       },
       [](const std::string& path) { return "can't load library \"" + path + "\" - " + path + ": "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps the file written by one case from being found by another.
    TempDir dir;
    std::string path = c.path(dir.path());
    auto table = loadLibrary(path);
    ASSERT_FALSE(table);
    // Only the beginning is compared, as the rest of the reason can be the system loader's own
    // wording.
    EXPECT_THAT(table.error().text(), StartsWith(c.expected(path)));
    EXPECT_FALSE(table.error().record().has_value());
  }
}

TEST(EntryPoints, SimpleMethodsCallTheSnakeCaseOfTheirName) {
  auto snake = [](std::string_view method) {
    std::string name = "libvexo";
    for (char c : method) {
      // The underscore goes before each capital, the first included, which also separates the
      // prefix: CloseReceipt becomes libvexo_close_receipt.
      if (c >= 'A' && c <= 'Z') name += '_';
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
  };
#define VEXO_SIMPLE(Method, entry_point) EXPECT_EQ(snake(#Method), #entry_point);
#include "pkg/vexo/entry_points.def"
}

}  // namespace
}  // namespace vexo10
