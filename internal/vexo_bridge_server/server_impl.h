#pragma once
// Templates shared by the handler files of VexoBridgeServer.

#include <cstdio>
#include <string>

#include "internal/vexo_bridge_server/grpc_text.h"
#include "internal/vexo_bridge_server/vexo_bridge_server.h"

namespace vexo_bridge_server {

inline constexpr std::string_view kServicePath = "/vexo.VexoService/";

inline const grpc::Status kClientNotFound(grpc::StatusCode::NOT_FOUND, "Client is not found");
inline const grpc::Status kNotCreated(grpc::StatusCode::UNAVAILABLE, "Vexo instanse is not created");

// A console trace line, written at once so it interleaves truthfully with other threads' lines.
inline void consoleLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

template <class Request, class Response, class Handler>
grpc::Status VexoBridgeServer::loggingUnaryInterceptor(grpc::ServerContext* context, std::string_view rpc,
                                                       const Request& request, Response* response,
                                                       Handler&& handler) {
  const auto address = vexo_manager::AddressFromPeer(context->peer()).value_or("");
  vbsLog_->Info().Msgf("[{}{}] {}", kServicePath, rpc, address);
  grpc::Status status = handler();
  vbsLog_->Info().RawJson("msg_json <", MessageJson(request)).Send();
  vbsLog_->Info().RawJson("msg_json >", status.ok() ? MessageJson(*response) : "null").Send();
  if (!status.ok()) vbsLog_->Info().Msgf("Запрос клиент {} обработан с ошибкой: {}", address, StatusText(status));
  return status;
}

template <class Request, class Response, class Body>
grpc::Status VexoBridgeServer::withVexo(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                                        Response* response, Body&& body) {
  return loggingUnaryInterceptor(context, rpc, request, response, [&]() -> grpc::Status {
    auto [client, status] = preCheck(*context);
    if (!status.ok()) return status;
    std::lock_guard lock(client->Mu);
    auto vexo = client->Vexo();
    if (!vexo) return kNotCreated;  // destroyed by a call that held Mu before us
    return body(*client, *vexo);
  });
}

}  // namespace vexo_bridge_server
