#pragma once
// glibc gives threads malloc arenas of their own, up to eight per core, and an arena keeps the
// memory it once held. A service whose hundred threads come and go (calls, subscriptions, bridge
// connections) then grows by an arena's peak at each burst, for hours. The bound is set before
// the first thread starts (OVRA_MALLOC_ARENAS); a few arenas serve two cores without contention.

#include "pkg/vexo/error.h"

inline constexpr int kDefaultMallocArenas = 2;

// The bound named by the setting's text: absent or empty gives the default, 0 glibc's own choice.
vexo10::Expected<int> MallocArenasFrom(const char* text);

// Applies the bound (0 leaves glibc's own).
vexo10::Status BoundMallocArenas(int arenas);
