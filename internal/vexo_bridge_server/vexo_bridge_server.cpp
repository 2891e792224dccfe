#include "internal/vexo_bridge_server/vexo_bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

vexo10::Status ProbeListen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vexo10::fail(fmt::format("listen tcp 0.0.0.0:{}: socket: {}", port, std::strerror(errno)));
  int on = 1;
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

VexoBridgeServer::VexoBridgeServer(vexo_manager::VexoManager& manager, std::shared_ptr<logger::Logger> vbsLog,
                                   std::chrono::milliseconds ackDelay)
    : manager_(manager), vbsLog_(std::move(vbsLog)), ackDelay_(ackDelay) {}

VexoBridgeServer::~VexoBridgeServer() { Stop(); }

vexo10::Status VexoBridgeServer::RunBlocked(int port, std::function<void(int)> onListening) {
  auto fail = [&](vexo10::Err error) -> vexo10::Status {
    vbsLog_->Info().Msgf("failed to listen: {}", error.text());
    return std::unexpected(std::move(error));
  };
  if (port != 0) {
    if (auto probe = ProbeListen(port); !probe) return fail(probe.error());
  }

  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort(fmt::format("0.0.0.0:{}", port), grpc::InsecureServerCredentials(), &boundPort);
  // Another process on the same port must be an error, not a silent share of the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Keep-alive: close a connection idle (no call in progress) for 5 s; ping after 20 s of
  // silence and give up when no answer comes within 20 s more; no maximum connection age.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 5000 /*ms*/);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 20000 /*ms*/);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000 /*ms*/);
  builder.RegisterService(this);

  {
    std::lock_guard lock(serverMu_);
    if (stopped_) return {};
    server_ = builder.BuildAndStart();
    if (!server_ || boundPort == 0) {
      server_.reset();
      return fail(vexo10::Err(fmt::format("listen tcp 0.0.0.0:{}: bind: address not available", port)));
    }
  }
  if (onListening) onListening(boundPort);
  server_->Wait();
  return {};
}

void VexoBridgeServer::Stop() {
  std::unique_lock lock(serverMu_);
  stopped_ = true;
  stopping_ = true;
  if (!server_) return;
  // Open registration streams never end by themselves: give calls a moment, then cancel them.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

Identified VexoBridgeServer::preCheck(const grpc::ServerContextBase& context) {
  ClientPtr client;
  const auto& metadata = context.client_metadata();
  if (metadata.count("serialnumber") == 1) {
    const auto value = metadata.find("serialnumber")->second;
    const std::string serial(value.data(), value.size());
    vbsLog_->Info().Msgf("Metadata serialNumber = {}", serial);
    client = clients_.GetClientVexoBySerialNumber(serial);
    if (client)
      vbsLog_->Info().Msgf("ККТ с ЗН {} найдена [+]", serial);
    else
      vbsLog_->Info().Msgf("ККТ с ЗН {} НЕ найдена [-]. Ищем по адресу и сокету ...", serial);
  }
  if (!client) client = clients_.GetClientVexo(context.peer());
  if (!client) {
    vbsLog_->Info().Msg("Данный клиент не зарегистрирован ...");
    return {nullptr, kClientNotFound};
  }
  if (!client->IsVexoCreated()) {
    vbsLog_->Info().Msg("Данный клиент не создал экземпляр драйвера  ...");
    return {client, kNotCreated};
  }
  vbsLog_->Info().Msg("Клиент зарегистрирован, ККТ найдена ...");
  return {client, grpc::Status::OK};
}

}  // namespace vexo_bridge_server
