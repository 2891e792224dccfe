#pragma once
// The call log of the TS PIoT service: a server interceptor, so that every call of the service
// (implemented, refused or not provided) passes it and no handler can skip it.
//
// Every line goes to the TS PIoT log at info level with the field "address":
//   "[<full method>] <address>" when the call arrives;
//   unary calls: "< <request>" and "> <response>" ("<nil>" when the call failed), in their
//   one-line text form (at most grpc_serving::kLoggedHead bytes of each, with its full length),
//   once the handler is done;
//   "Запрос клиент <address> обработан с ошибкой: <error>" when the call ends with an error.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>

#include "pkg/logger/logger.h"

namespace lorq_bridge_server {

class CallLogFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallLogFactory(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

 private:
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace lorq_bridge_server
