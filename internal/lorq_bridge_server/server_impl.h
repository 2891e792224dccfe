#pragma once
// Statuses and helpers shared by the handler files of LorqBridgeServer.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

namespace lorq_bridge_server {

inline const grpc::Status kClientNotFound(grpc::StatusCode::NOT_FOUND, "Client is not found");
inline const grpc::Status kVexoNotCreated(grpc::StatusCode::UNAVAILABLE, "Vexo not created");
inline const grpc::Status kVexoNotConnected(grpc::StatusCode::UNAVAILABLE, "Vexo not connected");
inline const grpc::Status kSessionCrowded(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls wait for this session");

// A plain line on standard output, written at once so it interleaves truthfully with other
// threads' lines.
inline void printLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace lorq_bridge_server
