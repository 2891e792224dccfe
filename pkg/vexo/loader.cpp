#include "pkg/vexo/loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vexo10 {

static_assert(sizeof(functionPointers) == 154 * sizeof(void*), "entry_points.def must list 154 slots");

namespace {

constexpr std::string_view kOpenFiles = "/proc/self/fd/";

Expected<std::filesystem::path> executableFolder() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return executable.parent_path();
}

// The library loaded here before from the same file, or null: a file loaded again costs no
// descriptor more.
void* loadedBefore(const struct stat& file) {
  struct Search {
    const struct stat& file;
    std::string name;
  } search{file, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& search = *static_cast<Search*>(data);
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        struct stat held {};
        if (!name.starts_with(kOpenFiles) || ::stat(info->dlpi_name, &held) != 0) return 0;
        if (held.st_dev != search.file.st_dev || held.st_ino != search.file.st_ino) return 0;
        search.name = name;
        return 1;
      },
      &search);
  return search.name.empty() ? nullptr : ::dlopen(search.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

// Every library is loaded by the name /proc/self/fd/<n>/<file>, <n> its folder held open: the
// entry is the very file that was checked (nobody else may replace it in a folder that passed),
// and the library's $ORIGIN is its own folder, so the libraries it brings along are found.
// <n> stays open for good, as the library is never closed: the loader knows a library by the
// name it was loaded by, and would hand back the first one for a later folder that got that <n>.
Expected<void*> loadFrom(OpenedLibrary library) {
  struct stat file {};
  if (::fstat(library.file.get(), &file) != 0) return CantLoad(library.path, std::generic_category().message(errno));
  if (void* loaded = loadedBefore(file)) return loaded;
  std::error_code ec;
  const auto resolved = std::filesystem::read_symlink(fmt::format("{}{}", kOpenFiles, library.file.get()), ec);
  if (ec || !resolved.is_absolute()) return CantLoad(library.path, "its place cannot be told");
  UniqueFd folder(::open(resolved.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat entry {};
  if (folder.get() < 0 || ::fstatat(folder.get(), resolved.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry.st_dev != file.st_dev || entry.st_ino != file.st_ino)
    return CantLoad(library.path, "the file was replaced while it was loaded");
  const std::string name = fmt::format("{}{}/{}", kOpenFiles, folder.get(), resolved.filename().string());
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    std::string reason = error != nullptr ? error : "unknown error";
    // The loader's text names the file as it was opened; the operator knows it by its path.
    for (auto at = reason.find(name); at != std::string::npos; at = reason.find(name, at + library.path.size()))
      reason.replace(at, name.size(), library.path);
    return CantLoad(library.path, reason);
  }
  (void)folder.release();
  return handle;
}

}  // namespace

Error missingEntryPoint(std::string_view entryPoint) {
  return {kMissingEntryPointCode, fmt::format("Can`t find method \"{}\" in library", entryPoint)};
}

void* getProcAddress(void* library, const char* name) { return ::dlsym(library, name); }

std::string DefaultLibraryPlace() {
  if (auto folder = executableFolder()) {
    std::error_code ec;
    const auto beside = *folder / kLibraryFileName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return std::string(kLibraryFileName);
}

Expected<functionPointers> loadLibrary(std::string_view path) {
  std::filesystem::path beside;
  if (path.empty()) {
    auto folder = executableFolder();
    if (!folder) return std::unexpected(folder.error());
    beside = std::move(*folder);
  }
  auto library = OpenLibrary(path, beside);
  if (!library) return std::unexpected(library.error());
  return loadOpenedLibrary(std::move(*library));
}

Expected<functionPointers> loadOpenedLibrary(OpenedLibrary opened) {
  auto library = loadFrom(std::move(opened));
  if (!library) return std::unexpected(library.error());

  functionPointers table;
#define VEXO_ENTRY(slot, entry_point, type) \
  table.slot = reinterpret_cast<type>(getProcAddress(*library, #entry_point));
#include "pkg/vexo/entry_points.def"
  return table;
}

}  // namespace vexo10
