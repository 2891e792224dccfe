#include "internal/vexo_bridge_server/health.h"

#include <algorithm>

#include "api/grpc/health/v1/health.pb.h"

namespace vexo_bridge_server {

std::string RegisterHealthName(std::string_view serialNumber) { return "register/" + std::string(serialNumber); }

void HealthBoard::Attach(grpc::Server& server, const std::string& serviceName) {
  // The health messages' descriptors are linked in with this line, so that reflection can
  // describe the health service to tools as it does our own services.
  (void)grpc::health::v1::HealthCheckRequest::descriptor();
  auto* health = server.GetHealthCheckService();
  if (!health) return;
  std::lock_guard lock(mu_);
  if (shutdown_) {
    health->Shutdown();
    return;
  }
  health->SetServingStatus("", true);
  health->SetServingStatus(serviceName, true);
  for (const auto& [serial, connected] : registers_) health->SetServingStatus(RegisterHealthName(serial), connected);
  services_.push_back(health);
}

void HealthBoard::Detach(grpc::Server& server) {
  auto* health = server.GetHealthCheckService();
  if (!health) return;
  std::lock_guard lock(mu_);
  health->Shutdown();
  services_.erase(std::remove(services_.begin(), services_.end(), health), services_.end());
}

void HealthBoard::SetRegister(const std::string& serialNumber, bool connected) {
  std::lock_guard lock(mu_);
  registers_[serialNumber] = connected;
  // A shut-down health service ignores the change by itself.
  for (auto* health : services_) health->SetServingStatus(RegisterHealthName(serialNumber), connected);
}

void HealthBoard::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (auto* health : services_) health->Shutdown();
}

}  // namespace vexo_bridge_server
