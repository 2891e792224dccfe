#pragma once
// Test support: a health Watch read on a thread of its own, as a monitoring client keeps it.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/grpc/health/v1/health.grpc.pb.h"

namespace grpc_serving::testing {

// Every status the watch is told, in order, and how its call ended.
class HealthWatch {
 public:
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthWatch(std::unique_ptr<grpc::health::v1::Health::Stub> stub, const std::string& name) : stub_(std::move(stub)) {
    grpc::health::v1::HealthCheckRequest request;
    request.set_service(name);
    reader_ = stub_->Watch(&context_, request);
    thread_ = std::thread([this] {
      grpc::health::v1::HealthCheckResponse response;
      while (reader_->Read(&response)) {
        std::lock_guard lock(mu_);
        seen_.push_back(response.status());
      }
      auto status = reader_->Finish();
      std::lock_guard lock(mu_);
      ended_ = status.error_code();
    });
  }
  ~HealthWatch() {
    context_.TryCancel();
    thread_.join();
  }
  void cancel() { context_.TryCancel(); }
  std::vector<Status> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool sawLast(Status status) {
    auto all = seen();
    return !all.empty() && all.back() == status;
  }
  // How the call ended, once it has.
  std::optional<grpc::StatusCode> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<grpc::health::v1::HealthCheckResponse>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Status> seen_;
  std::optional<grpc::StatusCode> ended_;
};

}  // namespace grpc_serving::testing
