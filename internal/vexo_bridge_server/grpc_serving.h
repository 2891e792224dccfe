#pragma once
// The life of one gRPC server, shared by both gRPC front ends: bound on 0.0.0.0:port without
// SO_REUSEPORT (another process on the port is an error, not a silent share), served until Stop.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>

#include "pkg/vexo/error.h"

namespace vexo_bridge_server {

// Binds 0.0.0.0:port once and lets it go: gRPC reports a failed bind without its reason, so a
// server tries the bind first to have the system's text ("listen tcp 0.0.0.0:4041: bind: ...").
vexo10::Status ProbeListen(int port);

class GrpcServing {
 public:
  using Configure = std::function<void(grpc::ServerBuilder&)>;

  // Builds the server (`configure` registers the service and its options), tells onListening
  // the bound port (useful with port 0) and serves until Stop. The error when the port cannot
  // be bound; none when stopped, also when Stop came first. Thread-safe.
  vexo10::Status Run(int port, const Configure& configure, const std::function<void(int)>& onListening);
  // Gives open calls 2 s, then cancels them; Run returns once every call is done.
  void Stop();

 private:
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
};

}  // namespace vexo_bridge_server
