// A bridge connection's byte stream: frames read from any bytes, arriving in parts of any size,
// each payload decoded as a request and run by `execute` against a stand-in for the register
// access service on a loopback port, and its answer encoded as the connection would send it.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/grpc/vexo/vexo.grpc.pb.h"
#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/frame.h"
#include "internal/tcp_bridge/tcp_bridge.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using nlohmann::json;

// The gRPC side: registers every client, and answers a method call with the text it was sent,
// so the answer reader sees what the fuzzer wrote. A text starting with "!" fails the call
// with the status code of its next byte.
class FakeVexoService final : public vexo::VexoService::Service {
  grpc::Status VexoServiceRegister(grpc::ServerContext*,
                                   grpc::ServerReaderWriter<vexo::Result, google::protobuf::Empty>* stream) override {
    stream->Write(vexo::Result());
    google::protobuf::Empty ignored;
    while (stream->Read(&ignored)) {
    }
    return grpc::Status::OK;
  }
  grpc::Status Create(grpc::ServerContext*, const vexo::LibraryInfo*, vexo::Result*) override {
    return grpc::Status::OK;
  }
  grpc::Status VexoServiceState(grpc::ServerContext*, const google::protobuf::Empty*, vexo::SessionInfo* info) override {
    info->set_arch("amd64");
    info->set_serial_number("00106304241645");
    info->set_is_successfully(true);
    return grpc::Status::OK;
  }
  grpc::Status VexoCallMethod(grpc::ServerContext*, const vexo::StringIn* in, vexo::StringOut* out) override {
    const std::string& text = in->string_value();
    if (text.size() >= 2 && text[0] == '!')
      return grpc::Status(static_cast<grpc::StatusCode>(static_cast<unsigned char>(text[1]) % 17), "refused");
    out->set_string_value(text);
    return grpc::Status::OK;
  }
};

struct Service {
  Service() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    FUZZ_CHECK(server && port > 0);
  }
  FakeVexoService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  concurrency::WorkerPool pool;
  tcp_bridge::Pinger pinger{tcp_bridge::kPingInterval, [](std::string_view) {}, concurrency::SystemThreads()};
};

// Bytes handed out in parts of `step` bytes, as a socket may deliver them.
tcp_bridge::ReadSome chunked(std::string_view& rest, size_t step) {
  return [&rest, step](char* buffer, size_t size) -> vexo10::Expected<size_t> {
    const size_t n = std::min({size, step, rest.size()});
    std::copy_n(rest.data(), n, buffer);
    rest.remove_prefix(n);
    return n;
  };
}

// What serveRequest does with one request, without the connection.
void serve(tcp_bridge::TcpBridgeClient& client, const json& request) {
  json out;
  try {
    out = client.execute(request);
  } catch (const std::exception&) {
    out = json{{"error", 705}};
  }
  FUZZ_CHECK(out.is_object() && out.contains("error") && out.contains("description"));
  if (auto uuid = request.find("uuid"); uuid != request.end()) out["uuid"] = *uuid;
  (void)tcp_bridge::PlusV(request);
  (void)tcp_bridge::PlusV(out);
  const auto encoded = tcp_bridge::EncodeAnswer(out);
  if (!encoded) return;
  // What the client receives reads back as one frame holding the same bytes.
  const std::string frame = tcp_bridge::EncodeFrame(*encoded);
  std::string_view rest = frame;
  const auto again = tcp_bridge::ReadFrame(chunked(rest, frame.size()));
  FUZZ_CHECK(again.kind == tcp_bridge::FrameRead::Kind::Frame && again.payload == *encoded && rest.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service& service = *new Service;  // lives for the whole run
  if (size == 0) return 0;
  const size_t step = data[0] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  tcp_bridge::TcpBridgeClient client(static_cast<uint32_t>(service.port), [](std::string_view) {}, service.pool,
                                     service.pinger);
  const tcp_bridge::ReadSome source = chunked(rest, step);
  for (;;) {
    const size_t before = rest.size();
    tcp_bridge::FrameRead frame = tcp_bridge::ReadFrame(source);
    if (frame.kind == tcp_bridge::FrameRead::Kind::End) {
      FUZZ_CHECK(before == 0);
      break;
    }
    if (frame.kind == tcp_bridge::FrameRead::Kind::Failed) {
      FUZZ_CHECK(!frame.error.empty());
      break;
    }
    FUZZ_CHECK(before - rest.size() == tcp_bridge::kHeaderSize + frame.payload.size());
    json request = json::object();
    if (!frame.payload.empty()) {
      auto decoded = tcp_bridge::DecodeObject(frame.payload);
      if (!decoded) continue;
      if (!decoded->is_null()) request = std::move(*decoded);
    }
    serve(client, request);
  }
  return 0;
}
