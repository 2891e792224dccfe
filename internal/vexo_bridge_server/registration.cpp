// The registration stream, which a session lives exactly as long as, and the session's state.
#include <grpcpp/alarm.h>

#include <thread>

#include "internal/version/version.h"
#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

namespace {
constexpr std::string_view kRegisterRpc = "VexoServiceRegister";
}  // namespace

// One client's registration stream. It files a new session, acknowledges after 50 ms, reads
// and ignores messages until the client leaves, then has the session cleaned up on the server's
// worker queue and finishes. The clean-up starts only once both the read loop and the
// acknowledgement are over, so no operation of the stream is pending when it finishes. Messages
// arrive raw so that one the service cannot read is told apart from the client's close.
// Deletes itself in OnDone.
class VexoBridgeServer::RegisterReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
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

    vexo::Result ack;
    ack.set_result(0);
    bool own = false;
    (void)grpc::SerializationTraits<vexo::Result>::Serialize(ack, &ack_, &own);
    alarm_.Set(std::chrono::system_clock::now() + server_.ackDelay_, [this](bool due) {
      if (due)
        StartWrite(&ack_);
      else
        OnWriteDone(false);  // cancelled with the call before it was due
    });
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (ok && readable()) {
      StartRead(&incoming_);  // messages from the client are read and ignored
      return;
    }
    if (ok) {  // the client is not heard any more; the stream ends with this status
      ending_ = grpc::Status(grpc::StatusCode::INTERNAL,
                             "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format data");
    } else if (auto cause = server_.endCause(*context_); !cause.ok()) {
      ending_ = cause;
    }
    if (ending_.ok())
      server_.VbsLog().Info().Msgf("Клиент {} завершил поток\n", address_);
    else
      server_.VbsLog().Info().Msgf("Ошибка в потоке: {}", StatusText(ending_));
    finishStep(readEnded_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      ackError_ = server_.endCause(*context_);
      if (ackError_.ok()) ackError_ = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      server_.VbsLog().Error().Msgf("Ошибка подтверждения VexoServiceRegister: {}", StatusText(ackError_));
      context_->TryCancel();  // end the read loop too, so the session is cleaned up
    }
    finishStep(ackDone_);
  }

  // An acknowledgement not yet sent can never arrive: fail it now rather than when it is due.
  void OnCancel() override { alarm_.Cancel(); }

  void OnDone() override { delete this; }

 private:
  bool readable() {
    Empty message;
    return grpc::SerializationTraits<Empty>::Deserialize(&incoming_, &message).ok();
  }

  void finishStep(bool& step) {
    {
      std::lock_guard lock(mu_);
      step = true;
      if (!readEnded_ || !ackDone_) return;
    }
    server_.endings_.Post([this] {
      server_.endSession(client_, address_);
      if (!ackError_.ok()) {
        server_.VbsLog().Info().Msgf("Запрос клиент {} обработан с ошибкой: {}", address_, StatusText(ackError_));
        Finish(ackError_);
      } else {
        Finish(ending_.ok() ? grpc::Status::OK : ending_);
      }
    });
  }

  VexoBridgeServer& server_;
  grpc::CallbackServerContext* context_;
  const std::string address_;
  ClientPtr client_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer ack_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  bool readEnded_ = false;
  bool ackDone_ = false;
  grpc::Status ending_;    // why the read loop ended, when not by the client's close or cancel
  grpc::Status ackError_;  // why the acknowledgement did not go out
};

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* VexoBridgeServer::VexoServiceRegister(
    grpc::CallbackServerContext* context) {
  return new RegisterReactor(*this, context);
}

grpc::Status VexoBridgeServer::endCause(const grpc::CallbackServerContext& context) const {
  // gRPC tells a callback stream only that it was cancelled. A passed deadline and the server's
  // own stop can be told apart; a client's cancel and a lost connection cannot, and both are the
  // client's leaving.
  if (context.deadline() <= std::chrono::system_clock::now())
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
  if (stopping_) return {grpc::StatusCode::UNAVAILABLE, "transport is closing"};
  return grpc::Status::OK;
}

// Destroys the stream's own session's driver the way Destroy does. The session is marked ended
// under Mu, so a Create waiting for Mu finds it ended and stores nothing.
void VexoBridgeServer::destroyOnStreamEnd(const ClientPtr& client) {
  std::unique_lock lock(client->Mu);  // waits for a driver call still running
  if (!client->IsVexoCreated()) {
    client->EndAndDestroyVexo();
    lock.unlock();
    vbsLog_->Info().Msgf("Ошибка деструктора драйвера ККТ {}\n", StatusText(kNotCreated));
    return;
  }
  consoleLine("    Destroy lock");
  client->EndAndDestroyVexo();
  consoleLine("    Destroy unlock");
  lock.unlock();
  vbsLog_->Info().Msg("Драйвер успешно удалён\n");
}

void VexoBridgeServer::endSession(const ClientPtr& client, const std::string& address) {
  destroyOnStreamEnd(client);

  if (auto checker = manager_.LogCheckerShared()) {
    const int socket = static_cast<int>(client->UserSocket.load());
    sorting_.Post([checker, socket] { (void)checker->DeleteEntry(socket); });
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
  clients_.UnRegisterClientVexo(address, client);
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

grpc::Status VexoBridgeServer::VexoServiceState(grpc::CallbackServerContext* c, const Empty* q, vexo::SessionInfo* r) {
  return withVexo(c, "VexoServiceState", *q, r, [&](vexo_manager::ClientVexo& client, vexo10::IVexo&) {
    *r = GetSessionInfo(client);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::SetVexoServiceSettings(grpc::CallbackServerContext* c, const vexo::VexoServiceSettings* q,
                                                      vexo::Result* r) {
  // Muting waits for a call running on the session (an encryption task, say); unmuting does not.
  const Access access{.lockMu = q->mute_esm(), .trace = {}};
  return withSession(c, "SetVexoServiceSettings", *q, r, access, [&](vexo_manager::ClientVexo& client, vexo10::IVexo*) {
    client.IsCryptoTasksAvailable = !q->mute_esm();
    r->set_result(0);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::GetVexoServiceSettings(grpc::CallbackServerContext* c, const Empty* q,
                                                      vexo::VexoServiceSettings* r) {
  const Access access{.lockMu = false, .needsInstance = false, .trace = {}};
  return withSession(c, "GetVexoServiceSettings", *q, r, access, [&](vexo_manager::ClientVexo& client, vexo10::IVexo*) {
    r->set_mute_esm(!client.IsCryptoTasksAvailable);
    return grpc::Status::OK;
  });
}

}  // namespace vexo_bridge_server
