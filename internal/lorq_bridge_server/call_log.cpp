#include "internal/lorq_bridge_server/call_log.h"

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "internal/grpc_serving/grpc_text.h"
#include "internal/vexo_manager/message_text.h"
#include "internal/vexo_manager/vexo_manager.h"

namespace lorq_bridge_server {

namespace {

using Hook = grpc::experimental::InterceptionHookPoints;

// The records of one call; gRPC makes one per call and runs its hooks one batch at a time.
class CallLog final : public grpc::experimental::Interceptor {
 public:
  CallLog(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<logger::Logger> log)
      : log_(std::move(log)),
        info_(info),
        method_(info->method()),
        unary_(info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* batch) override {
    if (batch->QueryInterceptionHookPoint(Hook::POST_RECV_INITIAL_METADATA)) {
      // The peer is known once the call has arrived, not yet when the interceptor is made.
      address_ = vexo_manager::AddressFromPeer(info_->server_context()->peer()).value_or("");
      line().Msgf("[{}] {}", method_, address_);
    }
    if (unary_ && batch->QueryInterceptionHookPoint(Hook::POST_RECV_MESSAGE)) {
      // The message's concrete type derives from Message, which sits at its start.
      const auto* request = static_cast<const google::protobuf::Message*>(batch->GetRecvMessage());
      if (request) request_ = grpc_serving::LoggedHead(vexo_manager::MessageText(*request));
    }
    if (unary_ && batch->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE)) {
      const auto* response = static_cast<const google::protobuf::Message*>(batch->GetSendMessage());
      if (response) response_ = grpc_serving::LoggedHead(vexo_manager::MessageText(*response));
    }
    if (batch->QueryInterceptionHookPoint(Hook::PRE_SEND_STATUS)) finished(batch->GetSendStatus());
    batch->Proceed();
  }

 private:
  logger::Event line() { return std::move(log_->Info().Str("address", address_)); }

  void finished(const grpc::Status& status) {
    if (unary_) {
      line().Msgf("< {}", request_);
      line().Msgf("> {}", status.ok() ? response_ : "<nil>");
    }
    if (!status.ok())
      line().Msgf("Запрос клиент {} обработан с ошибкой: {}", address_, grpc_serving::StatusText(status));
  }

  std::shared_ptr<logger::Logger> log_;
  grpc::experimental::ServerRpcInfo* info_;
  const std::string method_;
  std::string address_;
  const bool unary_;
  std::string request_ = "<nil>";
  std::string response_ = "<nil>";
};

}  // namespace

grpc::experimental::Interceptor* CallLogFactory::CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) {
  // Health checks and reflection are the operators' tools, not calls of the service; the health
  // service's messages are raw bytes, not protobuf messages, and must never be read as such.
  const std::string_view method = info->method() ? info->method() : "";
  if (method.starts_with("/grpc.health.v1.Health/") || method.starts_with("/grpc.reflection.")) return nullptr;
  return new CallLog(info, log_);
}

}  // namespace lorq_bridge_server
