/*
 * Runs a gRPC server on a TCP port and blocks the calling thread until another thread stops it.
 * Run probes the port, builds the server and waits; Stop shuts the server down, which ends that
 * wait. The mutex guards the server pointer and the stop flag, so a stop takes effect whether it
 * comes before or after the build.
 */
#include "internal/vexo_bridge_server/grpc_serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

namespace vexo_bridge_server {

vexo10::Status ProbeListen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vexo10::fail(fmt::format("listen tcp 0.0.0.0:{}: socket: {}", port, std::strerror(errno)));
  int on = 1;
  // Otherwise connections of an earlier run still in TIME_WAIT could make the bind fail after a
  // restart.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  vexo10::Status result;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    result = vexo10::fail(fmt::format("listen tcp 0.0.0.0:{}: bind: {}", port, std::strerror(errno)));
  close(fd);
  return result;
}

vexo10::Status GrpcServing::Run(int port, const Configure& configure, const std::function<void(int)>& onListening) {
  if (port != 0) {
    if (auto probe = ProbeListen(port); !probe) return probe;
  }
  grpc::ServerBuilder builder;
  int boundPort = 0;  // written by BuildAndStart
  builder.AddListeningPort(fmt::format("0.0.0.0:{}", port), grpc::InsecureServerCredentials(), &boundPort);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  configure(builder);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    server_ = builder.BuildAndStart();
    // Another process can take the port after the probe let it go; boundPort then stays 0.
    if (!server_ || boundPort == 0) {
      server_.reset();
      return vexo10::fail(fmt::format("listen tcp 0.0.0.0:{}: bind: address not available", port));
    }
  }
  if (onListening) onListening(boundPort);
  // Waits without holding the mutex, which Stop needs to reach the server.
  server_->Wait();
  return {};
}

void GrpcServing::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Streams never end by themselves: give calls a moment, then cancel them.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace vexo_bridge_server
