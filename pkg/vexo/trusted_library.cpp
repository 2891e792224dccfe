#include "pkg/vexo/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vexo10 {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
// ld.so.conf files including each other in a loop would recurse for good.
constexpr int kMaxIncludeDepth = 8;

std::string errnoText(int error) { return std::generic_category().message(error); }

std::unexpected<Err> untrusted(std::string_view path, std::string_view why) {
  return CantLoad(path, fmt::format("not a trusted library: {} (a driver must be a regular file owned by root or the "
                                    "service's user, writable by no one else, in folders likewise; {} lists folders "
                                    "trusted as they are)",
                                    why, kDriverPathsSetting));
}

bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// The path the kernel holds for an open file: absolute, every symbolic link followed.
std::optional<fs::path> resolvedPathOf(int fd) {
  std::error_code ec;
  auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  return path;
}

// Whether the file's own folder is one OVRA_DRIVER_PATHS lists (by resolved path).
bool inListedFolder(const fs::path& resolved) {
  const char* setting = std::getenv(std::string(kDriverPathsSetting).c_str());
  if (setting == nullptr) return false;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const auto end = std::min(rest.find(':'), rest.size());
    const fs::path listed(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!listed.is_absolute()) continue;
    std::error_code ec;
    const auto folder = fs::canonical(listed, ec);
    if (!ec && folder == resolved.parent_path()) return true;
  }
  return false;
}

// Why someone other than root and this service's user could have put or changed the file; empty
// when nobody could. The folders are looked at by path: each is fixed in place by the one above
// it, which nobody else may change either.
std::string untrustedBecause(const struct stat& file, const fs::path& resolved) {
  if (!trustedOwner(file.st_uid)) return fmt::format("{:?} is owned by user {}", resolved.string(), file.st_uid);
  if ((file.st_mode & kWritableByOthers) != 0) return fmt::format("{:?} is writable by group or others", resolved.string());
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fmt::format("folder {:?}: {}", folder.string(), errnoText(errno));
    if (!S_ISDIR(info.st_mode)) return fmt::format("{:?} is no longer a folder", folder.string());
    if (!trustedOwner(info.st_uid)) return fmt::format("folder {:?} is owned by user {}", folder.string(), info.st_uid);
    // Open to others, a sticky folder still keeps them from removing or renaming the entry below
    // it, which is root's or this user's (checked just before).
    if ((info.st_mode & kWritableByOthers) != 0 && (info.st_mode & S_ISVTX) == 0)
      return fmt::format("folder {:?} is writable by group or others", folder.string());
    if (folder == folder.root_path()) return {};
  }
}

// Checks the open file; the library to load when it passes.
Expected<OpenedLibrary> checked(UniqueFd file, std::string path) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return CantLoad(path, errnoText(errno));
  const auto resolved = resolvedPathOf(file.get());
  if (!resolved) return untrusted(path, "its place cannot be told");
  if (!S_ISREG(info.st_mode)) return untrusted(path, fmt::format("{:?} is not a regular file", resolved->string()));
  if (!inListedFolder(*resolved)) {
    if (auto why = untrustedBecause(info, *resolved); !why.empty()) return untrusted(path, why);
  }
  return OpenedLibrary{std::move(file), std::move(path)};
}

// The folders the loader itself lists for this program: RPATH, LD_LIBRARY_PATH, RUNPATH, then
// its default folders. It leaves out ld.so.cache, which it reads before the defaults.
std::vector<std::string> loaderFolders() {
  void* program = ::dlopen(nullptr, RTLD_LAZY);  // this program's own handle: loads nothing
  if (program == nullptr) return {};
  std::vector<std::string> folders;
  Dl_serinfo size{};
  if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
    std::unique_ptr<Dl_serinfo, void (*)(void*)> info(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), std::free);
    if (info) {
      info->dls_size = size.dls_size;
      info->dls_cnt = size.dls_cnt;
      if (::dlinfo(program, RTLD_DI_SERINFO, info.get()) == 0)
        for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    }
  }
  ::dlclose(program);
  return folders;
}

// The loader's default folders, which end its list: /lib and /usr/lib, their 64-bit twins, and
// their multiarch folders (/usr/lib/x86_64-linux-gnu).
bool isDefaultFolder(const fs::path& folder) {
  const auto parent = folder.parent_path();
  const auto name = folder.filename().string();
  if (parent == "/" || parent == "/usr") return name == "lib" || name == "lib64";
  return (parent == "/lib" || parent == "/usr/lib") && name.find("-linux-") != std::string::npos;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The folders an ld.so.conf file lists, as ldconfig reads it: '#' comments, "include <globs>"
// (relative to the including file's folder), "hwcap" lines ignored, "folder=type" of old.
void addConfiguredFolders(const fs::path& file, int depth, std::vector<std::string>& folders) {
  if (depth > kMaxIncludeDepth) return;
  std::ifstream in(file);
  for (std::string text; std::getline(in, text);) {
    auto line = trimmed(std::string_view(text).substr(0, text.find('#')));
    auto startsWithWord = [&](std::string_view word) {
      return line.size() > word.size() && line.starts_with(word) && (line[word.size()] == ' ' || line[word.size()] == '\t');
    };
    if (startsWithWord("hwcap") || line.empty()) continue;
    if (!startsWithWord("include")) {
      auto folder = std::string(trimmed(line.substr(0, line.find('='))));
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      folders.push_back(std::move(folder));
      continue;
    }
    for (auto rest = line.substr(7); !(rest = trimmed(rest)).empty();) {
      const auto end = std::min(rest.find_first_of(" \t"), rest.size());
      const fs::path pattern = file.parent_path() / rest.substr(0, end);  // an absolute pattern stays as it is
      rest.remove_prefix(end);
      glob_t found{};
      if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) addConfiguredFolders(found.gl_pathv[i], depth + 1, folders);
      ::globfree(&found);
    }
  }
}

std::vector<std::string> librarySearchFolders() {
  auto folders = loaderFolders();
  if (folders.empty()) folders = {"/lib", "/usr/lib"};
  auto defaults = folders.end();
  while (defaults != folders.begin() && isDefaultFolder(*std::prev(defaults))) --defaults;
  std::vector<std::string> configured;
  addConfiguredFolders("/etc/ld.so.conf", 0, configured);
  folders.insert(defaults, configured.begin(), configured.end());
  return folders;
}

}  // namespace

std::unexpected<Err> CantLoad(std::string_view path, std::string_view reason) {
  return fail(fmt::format("can't load library \"{}\" - {}", path, reason));
}

Expected<OpenedLibrary> OpenTrustedLibrary(std::string_view path) {
  std::string file(path);
  UniqueFd opened(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (opened.get() < 0) return CantLoad(file, errnoText(errno));
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return CantLoad(file, errnoText(errno));
  if (!S_ISDIR(info.st_mode)) return checked(std::move(opened), std::move(file));
  // A folder: the libvexo10.so in it, found from the folder opened, not by its path again.
  file = (fs::path(file) / kLibraryFileName).string();
  UniqueFd inside(::openat(opened.get(), std::string(kLibraryFileName).c_str(), O_PATH | O_CLOEXEC));
  if (inside.get() < 0) return CantLoad(file, fmt::format("{}: cannot open shared object file: {}", file, errnoText(errno)));
  return checked(std::move(inside), std::move(file));
}

Expected<OpenedLibrary> OpenLibrary(std::string_view path, const fs::path& besideFolder) {
  if (!path.empty()) return OpenTrustedLibrary(path);
  const auto besidePath = besideFolder / kLibraryFileName;
  auto beside = OpenTrustedLibrary(besidePath.string());
  if (beside) return beside;
  if (auto found = FindInLibrarySearch(kLibraryFileName)) return OpenTrustedLibrary(*found);
  struct stat info {};
  if (::stat(besidePath.c_str(), &info) == 0) return beside;
  return CantLoad(kLibraryFileName,
                  fmt::format("{}: cannot open shared object file: {}", kLibraryFileName, errnoText(ENOENT)));
}

std::optional<std::string> FindInLibrarySearch(std::string_view name) {
  for (const auto& folder : librarySearchFolders()) {
    const auto file = fs::path(folder) / name;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return file.string();
  }
  return std::nullopt;
}

}  // namespace vexo10
