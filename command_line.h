#pragma once
// The command table of the executable: install, uninstall, start, stop, or none to run as the service.

#include <string>
#include <vector>

#include "pkg/vexo/error.h"
#include "service_manager.h"

class Program;

// Carries out the command named by the first argument (the others are ignored) and returns the
// exit status. `manager` is the service manager interface, or why it could not be made.
int RunCommandLine(const std::vector<std::string>& args, const vexo10::Expected<ServiceManager>& manager,
                   Program& program);
