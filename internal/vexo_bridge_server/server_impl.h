#pragma once
// Templates shared by the handler files of VexoBridgeServer.

#include <cstdio>
#include <fmt/format.h>
#include <mutex>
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

struct VexoBridgeServer::Access {
  enum class Identify { CallRule, Address };
  Identify identify = Identify::CallRule;  // Address: Create, which finds the session by its connection
  bool lockMu = true;                      // hold the session's Mu around the body
  bool needsInstance = true;               // refuse with UNAVAILABLE when there is none under Mu
  std::string_view trace;                  // prints "    <trace> lock" and "unlock" around Mu
};

template <class Request, class Response, class Body>
grpc::Status VexoBridgeServer::withSession(grpc::ServerContext* context, std::string_view rpc,
                                           const Request& request, Response* response, const Access& access,
                                           Body&& body) {
  return loggingUnaryInterceptor(context, rpc, request, response, [&]() -> grpc::Status {
    ClientPtr client;
    if (access.identify == Access::Identify::Address) {
      client = clients_.GetClientVexo(context->peer());
      if (!client) return kClientNotFound;
    } else {
      auto identified = preCheck(*context);
      if (!identified.status.ok()) return identified.status;
      client = std::move(identified.client);
    }
    std::unique_lock<std::mutex> lock(client->Mu, std::defer_lock);
    if (access.lockMu) {
      if (!access.trace.empty()) consoleLine(fmt::format("    {} lock", access.trace));
      lock.lock();
    }
    auto vexo = client->Vexo();  // settled while Mu is held
    grpc::Status status = access.needsInstance && !vexo ? kNotCreated : body(*client, vexo.get());
    if (access.lockMu && !access.trace.empty()) consoleLine(fmt::format("    {} unlock", access.trace));
    return status;
  });
}

template <class Request, class Response, class Body>
grpc::Status VexoBridgeServer::withVexo(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                                        Response* response, Body&& body) {
  return withSession(context, rpc, request, response, Access{},
                     [&](vexo_manager::ClientVexo& client, vexo10::IVexo* vexo) { return body(client, *vexo); });
}

}  // namespace vexo_bridge_server
