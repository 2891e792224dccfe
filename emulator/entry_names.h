#pragma once
// Entry-point names, from the one list of entry points, for the controls that name methods.

#include <algorithm>
#include <string_view>

#include "pkg/vexo/libvexo.h"

namespace emulator {

inline constexpr std::string_view kEntryPoints[] = {
#define VEXO_ENTRY(slot, entry_point, type) #entry_point,
#include "pkg/vexo/entry_points.def"
};

// libvexo_apply_single_settings and the driver methods: the handle alone, an int result.
inline constexpr std::string_view kDriverMethods[] = {
#define VEXO_SIMPLE(Method, entry_point) #entry_point,
#include "pkg/vexo/entry_points.def"
};

inline bool isEntryPoint(std::string_view name) { return std::ranges::find(kEntryPoints, name) != std::end(kEntryPoints); }
inline bool isDriverMethod(std::string_view name) {
  return std::ranges::find(kDriverMethods, name) != std::end(kDriverMethods);
}

// Entry points whose int result reports an error, so a forced failure can stand in for it.
// libvexo_set_settings is left out: it is how a test takes a forced failure back.
inline bool canFail(std::string_view name) {
  constexpr std::string_view kOthers[] = {"libvexo_change_label", "libvexo_log_write_ex", "libvexo_show_properties",
                                          "libvexo_service_call"};
  return isDriverMethod(name) || std::ranges::find(kOthers, name) != std::end(kOthers);
}

}  // namespace emulator
