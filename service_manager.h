#pragma once
// The service manager integration: systemd. The unit folder and the systemctl program are
// settings so that tests never touch the machine's real service manager.

#include <functional>
#include <string>
#include <vector>

#include "pkg/vexo/error.h"

class Program;

struct ServiceRegistration {
  std::string name = "ovra-grpc-service";
  std::string displayName = "OVRA: Vexo grpc service";
  std::string description = "Служба для запуска сервиса ovra-grpc-service";
};

struct ServiceManagerConfig {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";  // looked up on PATH unless it holds a slash
  std::string executable;               // the program the unit starts; empty: this process's own
};

class ServiceManager {
 public:
  // Fails only when the executable to register cannot be located.
  static vexo10::Expected<ServiceManager> New(ServiceRegistration registration, ServiceManagerConfig config = {});

  vexo10::Status Install() const;
  vexo10::Status Uninstall() const;
  vexo10::Status Start() const;
  vexo10::Status Stop() const;

  // Runs the program as the service: Start, wait for SIGTERM or SIGINT, Stop. One sent by the
  // service's own descendants (driver hosts and what they start) is refused (RefusedStop) and
  // the wait goes on. Call before any other thread starts, so that every thread inherits the
  // blocked signals.
  vexo10::Status Run(Program& program) const;

  std::string unitPath() const;
  std::string unitText() const;

 private:
  ServiceManager(ServiceRegistration registration, ServiceManagerConfig config)
      : registration_(std::move(registration)), config_(std::move(config)) {}

  vexo10::Status systemctl(const std::vector<std::string>& args) const;

  ServiceRegistration registration_;
  ServiceManagerConfig config_;
};

// Runs a program with arguments (no shell) and waits; fails with its error output on a
// non-zero exit status.
vexo10::Status RunProgram(const std::vector<std::string>& argv);
