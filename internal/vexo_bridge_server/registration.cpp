// The registration stream, which a session lives exactly as long as, and the session's state.
#include <grpcpp/alarm.h>

#include <ctime>
#include <thread>

#include "internal/version/version.h"
#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

namespace {

constexpr std::string_view kRegisterRpc = "VexoServiceRegister";

// Calendar date and wall-clock time of a moment in the service's local time zone.
vexo::DateTime toDateTime(std::chrono::system_clock::time_point moment) {
  const std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  localtime_r(&t, &local);
  vexo::DateTime out;
  out.set_year(local.tm_year + 1900);
  out.set_month(local.tm_mon + 1);
  out.set_day(local.tm_mday);
  out.set_hour(local.tm_hour);
  out.set_minute(local.tm_min);
  out.set_second(local.tm_sec);
  return out;
}

}  // namespace

// One client's registration stream. It files a new session, acknowledges after 50 ms, reads
// and ignores messages until the client leaves, then has the session cleaned up on the server's
// worker queue and finishes. The clean-up starts only once both the read loop and the
// acknowledgement are over, so no operation of the stream is pending when it finishes. Messages
// arrive raw so that one the service cannot read is told apart from the client's close.
// Deletes itself once it has finished and gRPC has reported the call done.
class VexoBridgeServer::RegisterCall final {
 public:
  static void Await(VexoBridgeServer& server, int index, grpc::ServerCompletionQueue& queue) {
    auto* call = new RegisterCall(server, index, queue);
    call->context_.AsyncNotifyWhenDone(concurrency::Handed(&call->doneStep_));
    server.requestBidi(index, &call->context_, &call->stream_, queue, &call->startStep_);
  }

 private:
  RegisterCall(VexoBridgeServer& server, int index, grpc::ServerCompletionQueue& queue)
      : live_(server), server_(server), index_(index), queue_(queue) {}

  void onStart(bool ok) {
    if (!ok) {  // the server stops; no call came, and gRPC will report nothing more of it
      delete this;
      return;
    }
    Await(server_, index_, queue_);
    if (auto refused = server_.Refused(context_)) {  // no session for a peer outside the allow list
      std::lock_guard lock(mu_);
      if (auto* figures = server_.Figures(index_)) figures->Done(refused->error_code(), std::nullopt);
      stream_.Finish(*refused, concurrency::Handed(&finishStep_));
      return;
    }
    address_ = vexo_manager::AddressFromPeer(context_.peer()).value_or("");
    auto& log = server_.VbsLog();
    log.Info().Msgf("[{}{}] {}", kServicePath, kRegisterRpc, address_);  // the stream's call record
    log.Info().Msgf("Подключился новый клиент: {}", address_);
    client_ = server_.manager_.CreateClient();
    server_.clients_.RegisterClientVexo(address_, client_);
    server_.manager_.LogClients();
    client_->BridgeType = grpc_serving::IntFromMetadata(context_, "bridge-type", 0);

    vexo::Result ack;
    ack.set_result(0);
    bool own = false;
    (void)grpc::SerializationTraits<vexo::Result>::Serialize(ack, &ack_, &own);
    std::lock_guard lock(mu_);
    alarm_.Set(&queue_, std::chrono::system_clock::now() + server_.ackDelay_, concurrency::Handed(&ackDueStep_));
    alarmSet_ = true;
    if (cancelled_) alarm_.Cancel();  // gRPC reported the call over while this step ran
    stream_.Read(&incoming_, concurrency::Handed(&readStep_));
  }

  void onAckDue(bool due) {
    if (!due) {  // cancelled with the call before it was due
      onWrite(false);
      return;
    }
    std::lock_guard lock(mu_);
    stream_.Write(ack_, concurrency::Handed(&writeStep_));
  }

  void onRead(bool ok) {
    if (ok && readable()) {
      std::lock_guard lock(mu_);
      stream_.Read(&incoming_, concurrency::Handed(&readStep_));  // messages from the client are read and ignored
      return;
    }
    if (ok) {  // the client is not heard any more; the stream ends with this status
      ending_ = grpc::Status(grpc::StatusCode::INTERNAL,
                             "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format data");
    } else if (auto cause = server_.endCause(context_); !cause.ok()) {
      ending_ = cause;
    }
    if (ending_.ok())
      server_.VbsLog().Info().Msgf("Клиент {} завершил поток\n", address_);
    else
      server_.VbsLog().Info().Msgf("Ошибка в потоке: {}", grpc_serving::StatusText(ending_));
    finishStep(readEnded_);
  }

  void onWrite(bool ok) {
    if (!ok) {
      ackError_ = server_.endCause(context_);
      if (ackError_.ok()) ackError_ = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      server_.VbsLog().Error().Msgf("Ошибка подтверждения VexoServiceRegister: {}", grpc_serving::StatusText(ackError_));
      context_.TryCancel();  // end the read loop too, so the session is cleaned up
    }
    finishStep(ackDone_);
  }

  // The call is over: finished, or cancelled, in which case an acknowledgement not yet sent can
  // never arrive and fails now rather than when it is due.
  void onDone(bool) {
    {
      std::lock_guard lock(mu_);
      doneReported_ = true;
      if (!finished_) {
        cancelled_ = context_.IsCancelled();
        if (cancelled_ && alarmSet_) alarm_.Cancel();
        return;
      }
    }
    delete this;
  }

  void onFinish(bool) {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      if (!doneReported_) return;
    }
    delete this;
  }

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
    client_->Leaving = true;
    // A hosted driver call that outlives its client by the grace is ended with its host, so
    // the session's Mu is let go and the clean-up below can run; a Create too, its host
    // still starting.
    client_->Ending->Within(server_.limits_.driverGrace);
    runSoon(server_.endings_, [this] { end(); });
  }

  // Cleans the session up once its Mu is free; until then no worker waits for it: the call that
  // holds Mu brings the end back to the queue as it lets go.
  void end() {
    if (!client_->Mu.TryLockOrCallBack([this] { runSoon(server_.endings_, [this] { end(); }); })) return;
    server_.endSession(client_, address_, std::unique_lock(client_->Mu, std::adopt_lock));
    grpc::Status status = ending_.ok() ? grpc::Status::OK : ending_;
    if (!ackError_.ok()) {
      server_.VbsLog().Info().Msgf("Запрос клиент {} обработан с ошибкой: {}", address_, grpc_serving::StatusText(ackError_));
      status = ackError_;
    }
    std::lock_guard lock(mu_);
    if (auto* figures = server_.Figures(index_)) figures->Done(status.error_code(), std::nullopt);
    stream_.Finish(status, concurrency::Handed(&finishStep_));
  }

  grpc_serving::LiveCall live_;
  VexoBridgeServer& server_;
  const int index_;
  grpc::ServerCompletionQueue& queue_;
  grpc::ServerContext context_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_{&context_};
  std::string address_;
  ClientPtr client_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer ack_;
  grpc::Alarm alarm_;
  grpc_serving::Step<RegisterCall> startStep_{this, &RegisterCall::onStart};
  grpc_serving::Step<RegisterCall> ackDueStep_{this, &RegisterCall::onAckDue};
  grpc_serving::Step<RegisterCall> readStep_{this, &RegisterCall::onRead};
  grpc_serving::Step<RegisterCall> writeStep_{this, &RegisterCall::onWrite};
  grpc_serving::Step<RegisterCall> doneStep_{this, &RegisterCall::onDone};
  grpc_serving::Step<RegisterCall> finishStep_{this, &RegisterCall::onFinish};
  std::mutex mu_;  // the stream's operations may be started from two threads at once
  bool readEnded_ = false;
  bool ackDone_ = false;
  bool finished_ = false;       // the Finish operation is over
  bool doneReported_ = false;   // gRPC has reported the call done
  bool cancelled_ = false;      // ... and cancelled
  bool alarmSet_ = false;       // the acknowledgement is due some time
  grpc::Status ending_;    // why the read loop ended, when not by the client's close or cancel
  grpc::Status ackError_;  // why the acknowledgement did not go out
};

void VexoBridgeServer::addRegistrationStream() {
  addRawBidi(fmt::format("{}{}", kServicePath, kRegisterRpc),
             [this](grpc_serving::AsyncService&, int index, grpc::ServerCompletionQueue& queue) {
               RegisterCall::Await(*this, index, queue);
             });
}

grpc::Status VexoBridgeServer::endCause(const grpc::ServerContextBase& context) const {
  // gRPC tells a stream only that it was cancelled. A passed deadline and the server's
  // own stop can be told apart; a client's cancel and a lost connection cannot, and both are the
  // client's leaving.
  if (context.deadline() <= std::chrono::system_clock::now())
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
  if (stopping_) return {grpc::StatusCode::UNAVAILABLE, "transport is closing"};
  return grpc::Status::OK;
}

// Destroys the stream's own session's driver the way Destroy does. The session is marked ended
// under Mu, so a Create waiting for Mu finds it ended and stores nothing.
void VexoBridgeServer::destroyOnStreamEnd(const ClientPtr& client, std::unique_lock<concurrency::SessionMutex> lock) {
  if (!client->IsVexoCreated()) {
    client->EndAndDestroyVexo();
    lock.unlock();
    vbsLog_->Info().Msgf("Ошибка деструктора драйвера ККТ {}\n", grpc_serving::StatusText(kNotCreated));
    return;
  }
  consoleLine("    Destroy lock");
  client->EndAndDestroyVexo();
  consoleLine("    Destroy unlock");
  lock.unlock();
  vbsLog_->Info().Msg("Драйвер успешно удалён\n");
}

void VexoBridgeServer::runSoon(concurrency::WorkQueue& queue, std::function<void()> job) {
  if (auto posted = queue.Post(job); !posted) job();
}

void VexoBridgeServer::endSession(const ClientPtr& client, const std::string& address,
                                  std::unique_lock<concurrency::SessionMutex> held) {
  destroyOnStreamEnd(client, std::move(held));

  if (auto checker = manager_.LogCheckerShared()) {
    const int socket = static_cast<int>(client->UserSocket.load());
    runSoon(sorting_, [checker, socket, metrics = metrics_] {
      const bool sorted = checker->DeleteEntry(socket).has_value();
      if (metrics) metrics->DriverLogsSorted(sorted);
    });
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
  *info.mutable_start() = toDateTime(client.Started);
  info.set_is_successfully(true);
  auto vexo = client.Vexo();
  info.set_is_vexo_created(vexo != nullptr);
  info.set_is_vexo_connected(client.IsVexoConnected());
  const auto ecr = client.Info();
  info.set_serial_number(ecr.SerialNumber);
  info.set_vatin(ecr.Vatin);
  info.set_error_message("Ok");
  info.set_service_version(version::Version);
  info.set_driver_version(vexo ? grpc_serving::ValidUtf8(vexo->Version()) : "");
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
  // Muting waits for a call running on the session (an encryption task, say); unmuting does not.
  const Access access{.lockMu = q->mute_esm(), .trace = {}};
  return withSession(c, "SetVexoServiceSettings", *q, r, access, [&](vexo_manager::ClientVexo& client, vexo10::IVexo*) {
    client.IsCryptoTasksAvailable = !q->mute_esm();
    r->set_result(0);
    return grpc::Status::OK;
  });
}

grpc::Status VexoBridgeServer::GetVexoServiceSettings(grpc::ServerContext* c, const Empty* q,
                                                      vexo::VexoServiceSettings* r) {
  const Access access{.lockMu = false, .needsInstance = false, .trace = {}};
  return withSession(c, "GetVexoServiceSettings", *q, r, access, [&](vexo_manager::ClientVexo& client, vexo10::IVexo*) {
    r->set_mute_esm(!client.IsCryptoTasksAvailable);
    return grpc::Status::OK;
  });
}

}  // namespace vexo_bridge_server
