#include "internal/grpc_serving/health.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace grpc_serving {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace {

constexpr std::string_view kRegisterPrefix = "register/";

// A synchronous handler is not told of a cancel: a watcher looks at its call this often.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

}  // namespace

struct HealthState {
  std::mutex mu;
  // Told of every change of any name on any server; watchers check their own name.
  std::condition_variable changed;
  std::map<std::string, bool, std::less<>> registers;  // every serial number seen: connected now or not
  bool shutdown = false;
};

std::string RegisterHealthName(std::string_view serialNumber) {
  return std::string(kRegisterPrefix) + std::string(serialNumber);
}

HealthBoard::HealthBoard() : state_(std::make_shared<HealthState>()) {}
HealthBoard::~HealthBoard() = default;

std::unique_ptr<HealthService> HealthBoard::NewService(const std::string& serviceName) {
  return std::unique_ptr<HealthService>(new HealthService(state_, serviceName));
}

void HealthBoard::SetRegister(const std::string& serialNumber, bool connected) {
  std::lock_guard lock(state_->mu);
  state_->registers[serialNumber] = connected;
  state_->changed.notify_all();
}

void HealthBoard::Shutdown() {
  std::lock_guard lock(state_->mu);
  state_->shutdown = true;
  state_->changed.notify_all();
}

HealthService::HealthService(std::shared_ptr<HealthState> state, std::string serviceName)
    : state_(std::move(state)), serviceName_(std::move(serviceName)) {}

HealthService::~HealthService() = default;

void HealthService::Listening(bool listening) {
  std::lock_guard lock(state_->mu);
  listening_ = listening;
  state_->changed.notify_all();
}

std::optional<HealthCheckResponse::ServingStatus> HealthService::statusLocked(const std::string& name) const {
  bool serving = false;
  if (name.empty() || name == serviceName_) {
    serving = true;
  } else if (std::string_view(name).starts_with(kRegisterPrefix)) {
    auto found = state_->registers.find(std::string_view(name).substr(kRegisterPrefix.size()));
    if (found == state_->registers.end()) return std::nullopt;
    serving = found->second;
  } else {
    return std::nullopt;
  }
  return serving && listening_ && !state_->shutdown ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

grpc::Status HealthService::Check(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  if (gate_)
    if (auto refused = gate_(*context)) return *refused;
  std::optional<HealthCheckResponse::ServingStatus> status;
  {
    std::lock_guard lock(state_->mu);
    status = statusLocked(request->service());
  }
  // The answer of gRPC's own health service, which clients may compare with.
  if (!status) return grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown");
  response->set_status(*status);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  if (gate_)
    if (auto refused = gate_(*context)) return *refused;
  std::optional<HealthCheckResponse::ServingStatus> sent;
  std::unique_lock lock(state_->mu);
  while (!context->IsCancelled()) {
    const auto now = statusLocked(request->service()).value_or(HealthCheckResponse::SERVICE_UNKNOWN);
    if (now == sent) {
      state_->changed.wait_for(lock, kCancelPoll);
      continue;
    }
    // A write can wait for a slow reader: never with the lock held. A change during the write
    // is seen when the loop looks again.
    lock.unlock();
    HealthCheckResponse response;
    response.set_status(now);
    const bool written = writer->Write(response);
    lock.lock();
    if (!written) break;  // the call has ended
    sent = now;
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "watch ended");
}

}  // namespace grpc_serving
