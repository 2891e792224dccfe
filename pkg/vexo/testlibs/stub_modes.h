#pragma once
// The stub host's ways of failing (stub_host.cpp) are files named after them: the service opens
// and checks a library before it starts a host, so the stub is handed one of these as its
// library and reads the mode from its name.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vexo10::stub {

// A scratch folder of this process's under the temporary folder, removed at exit: root's (or
// the tests' user's) and closed to others, so its files pass the service's checks.
class ModeFolder {
 public:
  ModeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo_stub_modes_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ModeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ModeFolder(const ModeFolder&) = delete;
  ModeFolder& operator=(const ModeFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path that tells the stub `mode`: "hang", "fails", "stale" and the others of stub_host.cpp.
inline std::string ModeFile(std::string_view mode) {
  static const ModeFolder folder;
  const auto file = folder.path() / mode;
  std::ofstream{file};
  using std::filesystem::perms;
  std::filesystem::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  return file.string();
}

}  // namespace vexo10::stub
