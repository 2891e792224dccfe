#include "startup.h"

#include "program.h"

void RunStartupSequence(Program&) {
  // The front ends are added here as they are built; until then the service only waits for stop.
}
