// The registration stream, which a session lives exactly as long as, and the session's state.
#include <grpcpp/alarm.h>

#include <thread>

#include "internal/version/version.h"
#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

namespace {
constexpr auto kAckDelay = std::chrono::milliseconds(50);
constexpr std::string_view kRegisterRpc = "VexoServiceRegister";
}  // namespace

// One client's registration stream. It files a new session, acknowledges after 50 ms, reads
// and ignores messages until the client leaves, then has the session cleaned up on a worker
// thread and finishes. The clean-up starts only once both the read loop and the acknowledgement
// are over, so no operation of the stream is pending when it finishes. Deletes itself in OnDone.
class VexoBridgeServer::RegisterReactor final : public grpc::ServerBidiReactor<Empty, vexo::Result> {
 public:
  RegisterReactor(VexoBridgeServer& server, grpc::CallbackServerContext* context)
      : server_(server), context_(context), address_(vexo_manager::AddressFromPeer(context->peer()).value_or("")) {
    auto& log = server_.VbsLog();
    log.Info().Msgf("[{}{}] {}", kServicePath, kRegisterRpc, address_);  // the stream's call record
    log.Info().Msgf("Подключился новый клиент: {}", address_);
    client_ = server_.manager_.CreateClient();
    server_.clients_.RegisterClientVexo(address_, client_);
    server_.manager_.LogClients();
    client_->BridgeType = IntFromMetadata(*context, "bridge-type", 0);

    ack_.set_result(0);
    alarm_.Set(std::chrono::system_clock::now() + kAckDelay, [this](bool) { StartWrite(&ack_); });
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&incoming_);  // messages from the client are read and ignored
      return;
    }
    // The client closed its side or cancelled; a broken connection reads the same way here.
    server_.VbsLog().Info().Msgf("Клиент {} завершил поток\n", address_);
    finishStep(readEnded_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      ackError_ = "rpc error: code = Canceled desc = context canceled";
      server_.VbsLog().Error().Msgf("Ошибка подтверждения VexoServiceRegister: {}", ackError_);
      context_->TryCancel();  // end the read loop too, so the session is cleaned up
    }
    finishStep(ackDone_);
  }

  void OnDone() override { delete this; }

 private:
  void finishStep(bool& step) {
    {
      std::lock_guard lock(mu_);
      step = true;
      if (!readEnded_ || !ackDone_) return;
    }
    std::thread([this] {
      server_.endSession(client_, address_);
      if (!ackError_.empty()) {
        server_.VbsLog().Info().Msgf("Запрос клиент {} обработан с ошибкой: {}", address_, ackError_);
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
      } else {
        Finish(grpc::Status::OK);
      }
    }).detach();
  }

  VexoBridgeServer& server_;
  grpc::CallbackServerContext* context_;
  const std::string address_;
  ClientPtr client_;
  Empty incoming_;
  vexo::Result ack_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  bool readEnded_ = false;
  bool ackDone_ = false;
  std::string ackError_;
};

grpc::ServerBidiReactor<Empty, vexo::Result>* VexoBridgeServer::VexoServiceRegister(
    grpc::CallbackServerContext* context) {
  return new RegisterReactor(*this, context);
}

// Destroys the stream's own session's driver the way Destroy does.
void VexoBridgeServer::destroyOnStreamEnd(const ClientPtr& client) {
  if (!client->IsVexoCreated()) {
    vbsLog_->Info().Msgf("Ошибка деструктора драйвера ККТ {}\n", StatusText(kNotCreated));
    return;
  }
  consoleLine("    Destroy lock");
  {
    std::lock_guard lock(client->Mu);  // waits for a driver call still running
    client->DestroyVexo();
    consoleLine("    Destroy unlock");
  }
  vbsLog_->Info().Msg("Драйвер успешно удалён\n");
}

void VexoBridgeServer::endSession(const ClientPtr& client, const std::string& address) {
  destroyOnStreamEnd(client);

  if (auto checker = manager_.LogCheckerShared()) {
    const int socket = static_cast<int>(client->UserSocket.load());
    std::thread([checker, socket] { (void)checker->DeleteEntry(socket); }).detach();
  }

  if (auto errors = client->StreamError()) {
    dkkt_tspiot::Error notice;
    notice.set_code(2);
    notice.set_message("Касса была переключена на другой экземпляр ДККТ");
    notice.set_module("agent");
    (void)errors->Send(notice);
  }

  manager_.UnRegisterClientVexo(client);
  // A second stream on the same connection may have filed its own session here since.
  if (clients_.GetClientVexoByAddress(address) == client) clients_.UnRegisterClientVexo(address);
  vbsLog_->Info().Msgf("Клиент {} отключился\n", address);
  manager_.LogClients();
}

vexo::SessionInfo VexoBridgeServer::GetSessionInfo(vexo_manager::ClientVexo& client) const {
  vexo::SessionInfo info;
  *info.mutable_start() = ToDateTime(client.DateTime);
  info.set_is_successfully(true);
  auto vexo = client.Vexo();
  info.set_is_vexo_created(vexo != nullptr);
  info.set_is_vexo_connected(client.IsVexoConnected());
  const auto ecr = client.Info();
  info.set_serial_number(ecr.SerialNumber);
  info.set_vatin(ecr.Vatin);
  info.set_error_message("Ok");
  info.set_service_version(version::Version);
  info.set_driver_version(vexo ? ValidUtf8(vexo->Version()) : "");
  info.set_arch("amd64");
  return info;
}

grpc::Status VexoBridgeServer::VexoServiceState(grpc::ServerContext* c, const Empty* q, vexo::SessionInfo* r) {
  return withVexo(c, "VexoServiceState", *q, r, [&](vexo_manager::ClientVexo& client, vexo10::IVexo&) {
    *r = GetSessionInfo(client);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::SetVexoServiceSettings(grpc::ServerContext* c, const vexo::VexoServiceSettings* q,
                                                      vexo::Result* r) {
  return loggingUnaryInterceptor(c, "SetVexoServiceSettings", *q, r, [&]() -> grpc::Status {
    auto [client, status] = preCheck(*c);
    if (!status.ok()) return status;
    if (q->mute_esm()) {
      // Waits for a call running on the session (an encryption task, say) before muting.
      std::lock_guard lock(client->Mu);
      client->IsCryptoTasksAvailable = false;
    } else {
      client->IsCryptoTasksAvailable = true;
    }
    r->set_result(0);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::GetVexoServiceSettings(grpc::ServerContext* c, const Empty* q,
                                                      vexo::VexoServiceSettings* r) {
  return loggingUnaryInterceptor(c, "GetVexoServiceSettings", *q, r, [&]() -> grpc::Status {
    auto [client, status] = preCheck(*c);
    if (!status.ok()) return status;
    r->set_mute_esm(!client->IsCryptoTasksAvailable);
    return grpc::Status::OK;
  });
}

}  // namespace vexo_bridge_server
