#pragma once
// What the standard health service (grpc.health.v1.Health) answers on every gRPC server of the
// process: the server as a whole (the empty name) and its service's full name are SERVING while
// it listens; "register/<serial number>" is SERVING while a session of that register is
// connected, on every server alike, so that a point-of-sale program or the terminal can ask
// whether a register is reachable before they use it. From the start of a stop every name is
// NOT_SERVING for good.
//
// Our own implementation on the synchronous API: gRPC's built-in one is callback-based, and the
// callback API starts polling threads of its own that slow every other call of the process. So
// a server using this must not call grpc::EnableDefaultHealthCheckService(true) as well.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/grpc/health/v1/health.grpc.pb.h"

namespace grpc_serving {

// The health name of a register.
std::string RegisterHealthName(std::string_view serialNumber);

struct HealthState;  // what every server's health service shares (health.cpp)
class HealthService;

// The health of the whole process, shared by its servers. Thread-safe.
class HealthBoard {
 public:
  HealthBoard();
  ~HealthBoard();
  HealthBoard(const HealthBoard&) = delete;
  HealthBoard& operator=(const HealthBoard&) = delete;

  // The health service of a server whose own names are "" and `serviceName`; register it with
  // the server's builder. Its own names are NOT_SERVING until Listening(true). It may outlive
  // the board.
  std::unique_ptr<HealthService> NewService(const std::string& serviceName);
  void SetRegister(const std::string& serialNumber, bool connected);
  // A stop of the whole service begins: every name on every server NOT_SERVING, for good.
  void Shutdown();

 private:
  std::shared_ptr<HealthState> state_;
};

// One server's grpc.health.v1.Health. Thread-safe; destroy it only after its server.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  ~HealthService() override;

  // The server listens / stops. A server that does not listen answers NOT_SERVING for every
  // name it knows, so that its watchers learn of a stop before their calls are cancelled.
  void Listening(bool listening);
  // Who may ask: a refusal answers the call instead (none: everyone). Call before the server starts.
  using Gate = std::function<std::optional<grpc::Status>(const grpc::ServerContextBase&)>;
  void UseGate(Gate gate) { gate_ = std::move(gate); }

  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  // The status now (SERVICE_UNKNOWN for a name not known yet), then one message per change,
  // until the call is cancelled or the server shuts down.
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  friend class HealthBoard;
  HealthService(std::shared_ptr<HealthState> state, std::string serviceName);

  // The status of `name` on this server; none for a name it does not know. Call under state_->mu.
  std::optional<grpc::health::v1::HealthCheckResponse::ServingStatus> statusLocked(const std::string& name) const;

  const std::shared_ptr<HealthState> state_;
  const std::string serviceName_;
  bool listening_ = false;  // guarded by state_->mu
  Gate gate_;
};

}  // namespace grpc_serving
