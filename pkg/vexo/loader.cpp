#include "pkg/vexo/loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vexo10 {

static_assert(sizeof(functionPointers) == 154 * sizeof(void*), "entry_points.def must list 154 slots");

namespace {

std::unexpected<Err> cantLoad(std::string_view path, std::string_view reason) {
  return fail(fmt::format("can't load library \"{}\" - {}", path, reason));
}

Expected<std::filesystem::path> executableFolder() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  return executable.parent_path();
}

}  // namespace

Error missingEntryPoint(std::string_view entryPoint) {
  return {kMissingEntryPointCode, fmt::format("Can`t find method \"{}\" in library", entryPoint)};
}

Expected<void*> doLoadLibrary(std::string_view path) {
  std::string file(path.empty() ? kLibraryFileName : path);
  if (file != kLibraryFileName) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return cantLoad(file, std::generic_category().message(errno));
    if (S_ISDIR(info.st_mode)) file = (std::filesystem::path(file) / kLibraryFileName).string();
  }
  void* library = ::dlopen(file.c_str(), RTLD_LAZY);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return cantLoad(file, reason != nullptr ? reason : "unknown error");
  }
  return library;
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
  Expected<void*> library;
  if (!path.empty()) {
    library = doLoadLibrary(path);
  } else {
    auto folder = executableFolder();
    if (!folder) return std::unexpected(folder.error());
    library = doLoadLibrary(folder->string());
    if (!library) library = doLoadLibrary("");
  }
  if (!library) return std::unexpected(library.error());

  functionPointers table;
#define VEXO_ENTRY(slot, entry_point, type) \
  table.slot = reinterpret_cast<type>(getProcAddress(*library, #entry_point));
#include "pkg/vexo/entry_points.def"
  return table;
}

}  // namespace vexo10
