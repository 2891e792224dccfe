#pragma once
// Which driver libraries this service loads, and from where.
//
// The service runs as root, and a point-of-sale client may name the library its Create loads; so
// a library is loaded only from a file that nobody but root and the service's own user can have
// put there or changed: a regular file owned by one of them and writable by nobody else, in
// folders up to / likewise. A sticky folder (/tmp) may be open to others, as they cannot remove
// or replace an entry of root's in it. OVRA_DRIVER_PATHS lists folders whose files are trusted as
// they are, for a driver installed where the rule refuses it.
//
// The file is checked as it is opened and loaded through its open folder, as the very file that
// was checked (see loader.cpp), so it cannot be swapped between the check and the load. It is
// opened O_PATH: never for reading, so naming a device or a FIFO neither opens it nor blocks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"
#include "pkg/vexo/host_channel.h"

namespace vexo10 {

inline constexpr std::string_view kLibraryFileName = "libvexo10.so";
inline constexpr std::string_view kDriverPathsSetting = "OVRA_DRIVER_PATHS";

// A library file held open once it passed the checks; `path` names it in texts.
struct OpenedLibrary {
  UniqueFd file;  // O_PATH
  std::string path;
};

// "can't load library \"<path>\" - <reason>": every failure to find, check or load a library.
std::unexpected<Err> CantLoad(std::string_view path, std::string_view reason);

// Opens the library at one place, a file or a folder holding libvexo10.so, symbolic links
// followed, and checks it by the rule above.
Expected<OpenedLibrary> OpenTrustedLibrary(std::string_view path);

// Opens the library as a load finds it: a non-empty path is the only place tried; an empty one
// tries `besideFolder` (the executable's), then the system's library search, whose outcome then
// stands (unless it finds no file and the one beside was there but refused: that refusal is told).
Expected<OpenedLibrary> OpenLibrary(std::string_view path, const std::filesystem::path& besideFolder);

// The file the dynamic loader would find for the bare file name `name`, looking where it does,
// in its order: this program's RPATH, LD_LIBRARY_PATH, this program's RUNPATH, the folders of
// /etc/ld.so.conf and its includes (what ld.so.cache holds), the default folders (/lib, /usr/lib
// and their multiarch folders). The first that exists wins; none when there is none.
std::optional<std::string> FindInLibrarySearch(std::string_view name);

}  // namespace vexo10
