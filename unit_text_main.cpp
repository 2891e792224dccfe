// Prints the systemd unit of the service for an executable installed at the given path: the
// package build takes its unit from here, so that it is the very text `install` writes.
#include <cstdio>

#include "service_manager.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fputs("usage: ovra-unit-text /absolute/path/of/ovra-grpc-service\n", stderr);
    return 2;
  }
  auto manager = ServiceManager::New(ServiceRegistration{}, ServiceManagerConfig{.executable = argv[1]});
  if (!manager) return 1;
  std::fputs(manager->unitText().c_str(), stdout);
  return 0;
}
