#pragma once
// What the standard health service (grpc.health.v1.Health) answers on every gRPC server of the
// process: the server as a whole (the empty name) and its service's full name are SERVING while
// it listens; "register/<serial number>" is SERVING while a session of that register is
// connected, on every server alike, so that a point-of-sale program or the terminal can ask
// whether a register is reachable before they use it. From the start of a stop every name is
// NOT_SERVING for good. Thread-safe.

#include <grpcpp/grpcpp.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_bridge_server {

// The health name of a register.
std::string RegisterHealthName(std::string_view serialNumber);

class HealthBoard {
 public:
  // A server has started listening: it answers SERVING for "" and `serviceName` and follows the
  // registers from now on (NOT_SERVING at once when the board has been shut down).
  void Attach(grpc::Server& server, const std::string& serviceName);
  // The server stops (its own names go NOT_SERVING) and no longer follows the registers.
  // Call before the server is destroyed.
  void Detach(grpc::Server& server);
  void SetRegister(const std::string& serialNumber, bool connected);
  // A stop of the whole service begins: every name on every server NOT_SERVING, for good.
  void Shutdown();

 private:
  std::mutex mu_;
  std::vector<grpc::HealthCheckServiceInterface*> services_;
  std::map<std::string, bool> registers_;  // every serial number seen: connected now or not
  bool shutdown_ = false;
};

}  // namespace vexo_bridge_server
