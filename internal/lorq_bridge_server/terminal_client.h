#pragma once
// A goods-information terminal for tests and benchmarks: its own connection to the TS PIoT
// service, unary helpers, and subscriptions read on threads of their own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/grpc/lorq/lorq.grpc.pb.h"

namespace lorq_bridge_server::testing {

using Stub = dkkt_tspiot::TSPIOTService::Stub;

// One open subscription. With reading on, every message is collected as it arrives (each with
// the time it arrived); with it off, nothing is read, as a terminal that stops reading.
template <class M>
class Subscribed {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReader<M>>(grpc::ClientContext*)>;

  Subscribed(const Open& open, bool read) {
    reader_ = open(&context_);
    if (read) thread_ = std::thread([this] { readAll(); });
  }
  ~Subscribed() {
    context_.TryCancel();
    startReading();
    thread_.join();
  }

  void cancel() { context_.TryCancel(); }
  // Begins reading a subscription opened without reading (once).
  void startReading() {
    if (!thread_.joinable()) thread_ = std::thread([this] { readAll(); });
  }
  std::vector<M> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // The call's final status once it has ended.
  std::optional<grpc::Status> status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void readAll() {
    M message;
    while (reader_->Read(&message)) {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    auto status = reader_->Finish();
    std::lock_guard lock(mu_);
    status_ = status;
  }

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<M>> reader_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<M> messages_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::optional<grpc::Status> status_;
};

class Terminal {
 public:
  // Every Terminal has a connection of its own (no subchannel sharing between channels).
  explicit Terminal(int port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    stub = dkkt_tspiot::TSPIOTService::NewStub(channel);
  }

  template <class Request, class Response>
  grpc::Status call(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Request&, Response*), const Request& request,
                    Response* response, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    return (stub.get()->*rpc)(&context, request, response);
  }

  grpc::Status connect(const std::string& serial, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    dkkt_tspiot::EcrInfo request;
    request.set_ecr_serial(serial);
    dkkt_tspiot::Error response;
    return call(&Stub::Connect, request, &response, deadline);
  }
  grpc::Status permit(bool allowed, const std::string& reason) {
    dkkt_tspiot::ImcPermission request;
    request.set_success(allowed);
    request.set_reason(reason);
    google::protobuf::Empty response;
    return call(&Stub::SetImcPermission, request, &response);
  }

  template <class M>
  std::unique_ptr<Subscribed<M>> subscribe(std::unique_ptr<grpc::ClientReader<M>> (Stub::*rpc)(
                                               grpc::ClientContext*, const google::protobuf::Empty&),
                                           bool read = true) {
    return std::make_unique<Subscribed<M>>(
        [&](grpc::ClientContext* context) { return (stub.get()->*rpc)(context, google::protobuf::Empty()); }, read);
  }

  // All nine subscriptions at once (or the first `count` of them, in this order).
  struct All {
    std::unique_ptr<Subscribed<dkkt_tspiot::Error>> errors;
    std::unique_ptr<Subscribed<google::protobuf::Empty>> shiftOpened, shiftClosed, permissionRequests;
    std::unique_ptr<Subscribed<dkkt_tspiot::ImcData>> imcLocal, imcOnline;
    std::unique_ptr<Subscribed<dkkt_tspiot::ReceiptImcData>> receipts;
    std::unique_ptr<Subscribed<dkkt_tspiot::CashierInfo>> cashiers;
    std::unique_ptr<Subscribed<dkkt_tspiot::IsmNoticeData>> ismNotices;
  };
  All subscribeAll(bool read = true, int count = 9) {
    All all;
    int n = 0;
    auto open = [&](auto& field, auto rpc) {
      if (n++ < count) field = subscribe(rpc, read);
    };
    open(all.errors, &Stub::SubscribeToEcrErrors);
    open(all.shiftOpened, &Stub::SubscribeToShiftOpeningEvents);
    open(all.shiftClosed, &Stub::SubscribeToShiftClosingEvents);
    open(all.permissionRequests, &Stub::SubscribeToImcPermissionRequests);
    open(all.imcLocal, &Stub::SubscribeToImcLocalMethodsEvents);
    open(all.imcOnline, &Stub::SubscribeToImcOnlineMethodsEvents);
    open(all.receipts, &Stub::SubscribeToReceiptData);
    open(all.cashiers, &Stub::SubscribeToCashierRegistrationEvents);
    open(all.ismNotices, &Stub::SubscribeToIsmNoticeEvents);
    return all;
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
};

}  // namespace lorq_bridge_server::testing
