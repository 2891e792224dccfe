#pragma once

namespace version {

// The service's version: logged at start-up and reported in every session report.
extern const char* const Version;

}  // namespace version
