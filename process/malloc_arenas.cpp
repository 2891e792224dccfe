/*
 * Parses the arena setting and applies it through mallopt in separate steps, so the caller decides
 * what follows a refused text.
 */
#include "process/malloc_arenas.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

vexo10::Expected<int> MallocArenasFrom(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultMallocArenas;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // For "2x" strtol stops at the x, so end is not at the terminator; a number too large for long
  // sets errno.
  if (*end != '\0' || errno != 0 || value < 0 || value > 1024)
    return vexo10::fail(fmt::format("OVRA_MALLOC_ARENAS=\"{}\": a whole number from 0 to 1024 is needed; {} taken", text,
                                    kDefaultMallocArenas));
  return static_cast<int>(value);
}

vexo10::Status BoundMallocArenas(int arenas) {
  if (arenas == 0) return {};
  if (mallopt(M_ARENA_MAX, arenas) != 1) return vexo10::fail(fmt::format("can't bound malloc arenas to {}", arenas));
  return {};
}
