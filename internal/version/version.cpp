/*
 * Holds the single definition of the version string.
 */
#include "internal/version/version.h"

namespace version {

// Linkable elsewhere only through the header's extern; const alone is file-local.
const char* const Version = "0.0.0.35-29c33d92";

}  // namespace version
