#pragma once
// A point-of-sale client for tests: its own connection to the register access service, the
// registration stream, and typed helpers for parameters.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/grpc/vexo/vexo.grpc.pb.h"

namespace vexo_bridge_server::testing {

class PosClient {
 public:
  // Every PosClient has a connection of its own (no subchannel sharing between channels).
  explicit PosClient(int port, const std::string& host = "127.0.0.1") {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    stub = vexo::VexoService::NewStub(channel);
  }
  ~PosClient() { Unregister(); }

  // Opens the registration stream and waits for the acknowledgement; its result, or -1.
  int Register(std::map<std::string, std::string> metadata = {}) {
    registerContext = std::make_unique<grpc::ClientContext>();
    for (auto& [k, v] : metadata) registerContext->AddMetadata(k, v);
    stream = stub->VexoServiceRegister(registerContext.get());
    vexo::Result ack;
    if (!stream->Read(&ack)) return -1;
    return ack.result();
  }

  // Closes the registration stream the way a client that is done does.
  void Unregister() {
    if (!stream) return;
    stream->WritesDone();
    vexo::Result ignored;
    while (stream->Read(&ignored)) {
    }
    (void)stream->Finish();
    stream.reset();
  }

  // Cancels the registration stream, as a client that goes away abruptly.
  void Cancel() {
    if (registerContext) registerContext->TryCancel();
  }

  std::unique_ptr<grpc::ClientContext> context(std::map<std::string, std::string> metadata = {}) const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    for (auto& [k, v] : metadata) ctx->AddMetadata(k, v);
    return ctx;
  }

  // A unary call with a fresh context; the status and the response.
  template <class Request, class Response>
  grpc::Status call(grpc::Status (vexo::VexoService::Stub::*rpc)(grpc::ClientContext*, const Request&, Response*),
                    const Request& request, Response* response, std::map<std::string, std::string> metadata = {}) {
    auto ctx = context(std::move(metadata));
    return (stub.get()->*rpc)(ctx.get(), request, response);
  }

  // A driver-method RPC (Empty in, Result out); the result, or -1000 - status code on a status.
  int method(grpc::Status (vexo::VexoService::Stub::*rpc)(grpc::ClientContext*, const google::protobuf::Empty&,
                                                          vexo::Result*)) {
    vexo::Result r;
    auto st = call(rpc, google::protobuf::Empty(), &r);
    return st.ok() ? r.result() : -1000 - st.error_code();
  }

  int create(std::optional<std::string> id = "", std::optional<std::string> path = std::nullopt) {
    vexo::LibraryInfo info;
    if (id) info.set_id(*id);
    if (path) info.set_dll_fullpath(*path);
    vexo::Result r;
    auto st = call(&vexo::VexoService::Stub::Create, info, &r);
    return st.ok() ? r.result() : -1000 - st.error_code();
  }

  grpc::Status setNumber(int id, uint64_t value) {
    return set(id, vexo::TNumber, [&](vexo::ParamValue& v) { v.set_number_value(value); });
  }
  grpc::Status setString(int id, const std::string& value) {
    return set(id, vexo::TString, [&](vexo::ParamValue& v) { v.set_string_value(value); });
  }
  grpc::Status setDouble(int id, double value) {
    return set(id, vexo::TDouble, [&](vexo::ParamValue& v) { v.set_double_value(value); });
  }
  template <class Fill>
  grpc::Status set(int id, vexo::Type type, Fill&& fill) {
    vexo::ParamIn in;
    in.mutable_id()->set_id(id);
    in.mutable_id()->set_type(type);
    fill(*in.mutable_value());
    google::protobuf::Empty out;
    return call(&vexo::VexoService::Stub::SetParam, in, &out);
  }
  vexo::ParamValue get(int id, vexo::Type type) {
    vexo::ParamId in;
    in.set_id(id);
    in.set_type(type);
    vexo::ParamOut out;
    auto st = call(&vexo::VexoService::Stub::GetParam, in, &out);
    return st.ok() ? out.param() : vexo::ParamValue();
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<vexo::VexoService::Stub> stub;
  std::unique_ptr<grpc::ClientContext> registerContext;
  std::unique_ptr<grpc::ClientReaderWriter<google::protobuf::Empty, vexo::Result>> stream;
};

}  // namespace vexo_bridge_server::testing
