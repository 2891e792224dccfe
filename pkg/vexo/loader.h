#pragma once
// Opening the driver library and resolving its entry points into a typed table.
// Used by IVexo only; every instance loads and keeps its own table.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/vexo/error.h"
#include "pkg/vexo/libvexo.h"
#include "pkg/vexo/trusted_library.h"

namespace vexo10 {

// One typed slot per entry point, in the order of entry_points.def. A slot is null when the
// library lacks that entry point; the binding never calls a null slot. Never changes once built.
struct functionPointers {
#define VEXO_ENTRY(slot, entry_point, type) type slot = nullptr;
#include "pkg/vexo/entry_points.def"
};

// The slots by number, in table order: the number a slot crosses to a driver host as.
enum class SlotIndex : uint16_t {
#define VEXO_ENTRY(slot, entry_point, type) slot,
#include "pkg/vexo/entry_points.def"
  count
};
inline constexpr std::size_t kSlotCount = static_cast<std::size_t>(SlotIndex::count);

// The entry-point name a slot holds, for error texts: SlotInfo<&functionPointers::libvexo_open>::name.
template <auto Slot>
struct SlotInfo;
#define VEXO_ENTRY(slot, entry_point, type)                    \
  template <>                                                  \
  struct SlotInfo<&functionPointers::slot> {                   \
    static constexpr std::string_view name = #entry_point;     \
    static constexpr SlotIndex index = SlotIndex::slot;        \
  };
#include "pkg/vexo/entry_points.def"

// Entry-point names by slot number.
inline constexpr std::string_view kEntryPointNames[] = {
#define VEXO_ENTRY(slot, entry_point, type) #entry_point,
#include "pkg/vexo/entry_points.def"
};

// The function-pointer type of a slot: SlotType<&functionPointers::libvexo_open>.
template <class Member>
struct MemberType;
template <class T, class Owner>
struct MemberType<T Owner::*> {
  using type = T;
};
template <auto Slot>
using SlotType = typename MemberType<decltype(Slot)>::type;

// Code 14: the binding's answer for an entry point the loaded library lacks.
inline constexpr int64_t kMissingEntryPointCode = 14;
Error missingEntryPoint(std::string_view entryPoint);

// Opens and checks the library as OpenLibrary finds it (an empty path: beside this executable,
// then the system's search; see trusted_library.h), loads it and builds a new table. The
// library is never closed.
Expected<functionPointers> loadLibrary(std::string_view path);
// Where loadLibrary("") finds the library, for the operator: the file in the executable's
// folder when there is one, else kLibraryFileName for the system's search.
std::string DefaultLibraryPlace();

// Loads a library opened and checked already, from its open file, and builds a new table; the
// file is held open for good (see loader.cpp). Errors read "can't load library \"<path>\" -
// <reason>", naming library.path.
Expected<functionPointers> loadOpenedLibrary(OpenedLibrary library);

// The address of the named entry point in an opened library, or null.
void* getProcAddress(void* library, const char* name);

}  // namespace vexo10
