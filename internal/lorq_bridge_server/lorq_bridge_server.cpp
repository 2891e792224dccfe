/*
 * Answers terminals' calls about the connected registers: the RPC methods here ask refused() first
 * and then hand over to a private handler or answer UNIMPLEMENTED. A terminal is known by its peer
 * address in clients_, which bind fills, reconnectMigration redirects when a register comes back
 * under a new session, and forgetGoneTerminals clears of closed connections. Connect therefore has
 * to come before GetEcrInfo or SetImcPermission, while GetConnectedEcrList needs no binding. A
 * session's Mu guards its driver: setPermission queues for it through lockFor, whereas
 * listConnected, ecrInfo and reconnectMigration only try it and otherwise use what the session
 * already holds.
 */
#include "internal/lorq_bridge_server/lorq_bridge_server.h"

#include <fmt/format.h>

#include "internal/lorq_bridge_server/call_log.h"
#include "internal/lorq_bridge_server/server_impl.h"
#include "internal/lorq_bridge_server/subscription.h"
#include "internal/lorq_bridge_server/terminal_connections.h"
#include "internal/vexo_manager/message_text.h"
#include "pkg/logger/console.h"

namespace lorq_bridge_server {

namespace {

grpc::Status unimplemented(std::string_view rpc) {
  return {grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", rpc)};
}

}  // namespace

// manager is kept by reference and must outlive the server. lbsLog is dereferenced without a
// check, so it must not be null.
LorqBridgeServer::LorqBridgeServer(vexo_manager::VexoManager& manager, std::shared_ptr<logger::Logger> lbsLog,
                                   std::chrono::milliseconds sendTimeout, std::size_t sessionWaiting)
    : manager_(manager), lbsLog_(std::move(lbsLog)), sendTimeout_(sendTimeout), sessionWaiting_(sessionWaiting) {}

// Stopping comes before the members are destroyed, because running handlers use them. RunBlocked
// still reads lbsLog_ after serving_.Run returns, so its thread must have left it before the
// object goes.
LorqBridgeServer::~LorqBridgeServer() { Stop(); }

vexo10::Status LorqBridgeServer::RunBlocked(int port, std::function<void(int)> onListening) {
  auto served = serving_.Run(
      port, dkkt_tspiot::TSPIOTService::service_full_name(),
      [this](grpc::ServerBuilder& builder, grpc_serving::GrpcServing::Interceptors& interceptors) {
        interceptors.push_back(std::make_unique<CallLogFactory>(lbsLog_));
        // gRPC keeps only the raw pointer and takes no ownership, so this object has to outlive
        // the serving.
        builder.RegisterService(this);
      },
      [&](int port) {
        // The bound port, not the requested one: asked for 0, the system may give 41970, and
        // forgetGoneTerminals has to look for connections on 41970. It is stored before
        // onListening runs, so whoever is told the port finds port_ already set.
        port_ = port;
        // The default argument is an empty std::function, and calling one throws.
        if (onListening) onListening(port);
      });
  if (!served) {
    lbsLog_->Info().Msgf("Ошибка при запуске LorqBridgeServer: {}", served.error().text());
    logger::ConsoleLog(fmt::format("failed to listen: {}", served.error().text()));
  }
  return served;
}

void LorqBridgeServer::Stop() { serving_.Stop(); }

grpc::Status LorqBridgeServer::GetConnectedEcrList(grpc::ServerContext* context, const Empty* request,
                                                   dkkt_tspiot::EcrList* response) {
  // The gate is asked before any session or binding is touched, so a refused caller changes
  // nothing.
  if (auto denied = refused(*context)) return *denied;
  return listConnected(context, *request, response);
}

grpc::Status LorqBridgeServer::Connect(grpc::ServerContext* context, const dkkt_tspiot::EcrInfo* request,
                                       dkkt_tspiot::Error* response) {
  if (auto denied = refused(*context)) return *denied;
  return bind(context, *request, response);
}

grpc::Status LorqBridgeServer::GetEcrInfo(grpc::ServerContext* context, const Empty* request,
                                          dkkt_tspiot::EcrInfo* response) {
  if (auto denied = refused(*context)) return *denied;
  return ecrInfo(context, *request, response);
}

grpc::Status LorqBridgeServer::SetImcPermission(grpc::ServerContext* context, const dkkt_tspiot::ImcPermission* request,
                                                Empty* response) {
  if (auto denied = refused(*context)) return *denied;
  return setPermission(context, *request, response);
}

grpc::Status LorqBridgeServer::EncryptData(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData* request,
                                           dkkt_tspiot::EncryptedData* response) {
  if (auto denied = refused(*context)) return *denied;
  return encrypt(context, *request, response);
}

grpc::Status LorqBridgeServer::DecryptData(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData* request,
                                           dkkt_tspiot::EncryptedData* response) {
  if (auto denied = refused(*context)) return *denied;
  return decrypt(context, *request, response);
}

Bound LorqBridgeServer::reconnectMigration(const grpc::ServerContextBase& context, const ClientPtr& old) {
  return reconnectMigration(vexo_manager::AddressFromPeer(context.peer()), old);
}

// Finds the register's present session by the old one's serial number. A null client comes with an
// error status. An OK result promises a session with a driver, not a connected one, so
// boundSession tests the connection again.
Bound LorqBridgeServer::reconnectMigration(const std::optional<std::string>& address, const ClientPtr& old) {
  const auto serial = old->Info().SerialNumber;
  auto found = manager_.FindClientBySerialNumber(serial);
  if (!found) return {nullptr, kClientNotFound};
  if (!found->IsVexoCreated()) return {nullptr, kVexoNotCreated};
  if (!address) return {found, grpc::Status::OK};  // this one call only: nothing copied or bound

  // Read before the rebinding because both values are used twice: inside the step for the new
  // session's record, and after it for the new driver.
  const bool permit = old->IsImcPermit();
  const auto reason = old->ImcPermissionReason();
  // The copy and the rebinding are one step, and only from the old session: a concurrent call
  // that moved the caller first (and a subscription that then stored its handle in the new
  // session) is not undone by a copy of the old session's handles.
  const bool moved = clients_.Rebind(*address, old, found, [&] {
    found->SetStreams(old->AllStreams());  // absent streams too: the new session gets the terminal's set
    found->SetImcPermit(permit, reason);   // copied even when the new driver refuses it below
  });
  // Another call has already moved this terminal. The present call still goes on with the live
  // session, but neither announces the move nor sends the permission a second time.
  if (!moved) return {found, grpc::Status::OK};
  const auto line = fmt::format("Клиент {} восстановил подключение к ЗН {}\n", *address, serial);
  logger::ConsoleLog(line);
  lbsLog_->Info().Msg(line);
  // The driver serves one call at a time: the point-of-sale client's calls hold Mu. While one
  // runs, the call that holds Mu passes the permission on, and the terminal goes on at once.
  if (std::unique_lock<concurrency::SessionMutex> lock(found->Mu, std::try_to_lock); lock)
    (void)found->SetImcPermission(permit, reason);
  else
    found->MarkPermissionUnsent();
  // The terminal has moved whether or not the driver took the permission, so the result is OK
  // either way. One marked unsent is passed on later, for instance by lockFor.
  return {found, grpc::Status::OK};
}

// Returns the same snapshot it swept by, so that bind can take the new connection's number from it
// without a second reading.
std::optional<Connections> LorqBridgeServer::forgetGoneTerminals() {
  auto open = EstablishedConnections(port_);
  if (!open) return open;  // nothing known: keep every binding
  clients_.RemoveIf([&](const std::string& address, std::uint64_t connection) {
    const auto it = open->find(address);
    return it == open->end() || (connection != 0 && it->second != connection);
  });
  return open;
}

// On OK the caller's lock owns Mu; on any other status it owns nothing and the driver must not be
// used.
grpc::Status LorqBridgeServer::lockFor(const grpc::ServerContext& context, vexo_manager::ClientVexo& client,
                                       std::unique_lock<concurrency::SessionMutex>& lock) {
  if (!client.Mu.LockUnlessCrowded(sessionWaiting_)) return kSessionCrowded;
  // LockUnlessCrowded has already locked Mu. Without adopt_lock the constructor would lock it
  // again from the thread that holds it.
  lock = std::unique_lock(client.Mu, std::adopt_lock);
  // Checked after the wait, since that is when callers give up: with a driver call of 1500 ms and
  // a deadline of 300 ms, the handler gets Mu long after its caller has gone.
  if (context.IsCancelled()) {
    lock.unlock();
    return ContextError(context);
  }
  // A permission left over from a migration goes out before the caller's own driver work. In
  // setPermission the newer decision thus reaches the driver last and stands.
  if (client.Vexo()) client.PassUnsentPermission();
  return grpc::Status::OK;
}

// Mu is not held on return; a caller that needs the driver takes it with lockFor.
Bound LorqBridgeServer::boundSession(const grpc::ServerContextBase& context) {
  auto client = clients_.GetClientVexo(context.peer());
  if (!client) return {nullptr, kClientNotFound};
  if (!client->IsVexoCreated() || !client->IsVexoConnectedUnlessBusy()) {
    auto moved = reconnectMigration(context, client);
    if (!moved.status.ok()) return moved;
    client = moved.client;
  }
  // Needed after a migration too, which only makes sure that the new session has a driver.
  if (!client->IsVexoConnectedUnlessBusy()) return {nullptr, kVexoNotConnected};
  return {client, grpc::Status::OK};
}

grpc::Status LorqBridgeServer::listConnected(grpc::ServerContext*, const Empty&, dkkt_tspiot::EcrList* response) {
  // With one idle, one busy and one closed register that is also busy, the list has two entries:
  // the idle one freshly read, the busy one as last known. The lock lives for one turn of the
  // loop, so no two registers are held together.
  for (const auto& client : manager_.Clients()) {
    // A register whose driver call runs (Mu held) is listed as last known, at once: no terminal
    // waits for one register's long call, nor for ever for a hung one.
    std::unique_lock<concurrency::SessionMutex> lock(client->Mu, std::try_to_lock);
    if (lock) {
      // Acts by being alive, so it must be declared before the driver calls it covers.
      vexo_manager::ClientVexo::TerminalWait wait;
      if (!client->IsVexoConnected()) continue;
      (void)client->InitEcrInfo();  // lists whatever identification the session holds
    } else if (!client->HeldEcrInfo()) {
      continue;
    }
    *response->add_list() = vexo_manager::ToLorqEcrInfo(client->Info());
  }
  lbsLog_->Info().Msgf("Запрошен список подключенных ККТ: {}\n", vexo_manager::MessageText(*response));
  return grpc::Status::OK;
}

grpc::Status LorqBridgeServer::bind(grpc::ServerContext* context, const dkkt_tspiot::EcrInfo& request,
                                    dkkt_tspiot::Error*) {
  const auto& serial = request.ecr_serial();
  auto client = manager_.FindClientBySerialNumber(serial);
  if (!client) return {grpc::StatusCode::NOT_FOUND, fmt::format("Не найден заводской номер {}", serial)};
  // A peer without an address text cannot be found again later, so nothing is stored for it.
  if (const auto address = vexo_manager::AddressFromPeer(context->peer())) {
    // Sweeping first drops what an earlier connection from the same address left behind.
    const auto open = forgetGoneTerminals();
    // 0 stands for unknown, either because the table could not be read or because this address is
    // not in it.
    const auto connection = open && open->contains(*address) ? open->at(*address) : 0;
    // The parentheses matter: braces would give the two characters U (code 85) and =.
    const std::string rule(85, '=');
    const auto line = fmt::format("Подключился новый клиент: {} (ЗН {})\n", *address, serial);
    logger::ConsoleLog(rule);
    logger::ConsoleLog(rule);
    logger::ConsoleLog(line);
    lbsLog_->Info().Msg(line);
    clients_.RegisterClientVexo(*address, client, connection);
  }
  return grpc::Status::OK;
}

grpc::Status LorqBridgeServer::ecrInfo(grpc::ServerContext* context, const Empty&,
                                       dkkt_tspiot::EcrInfo* response) {
  // Must precede the lookup: a new connection that reuses a closed one's address would otherwise
  // find the old binding instead of getting NOT_FOUND.
  forgetGoneTerminals();
  clients_.PrintMap();
  auto client = clients_.GetClientVexo(context->peer());
  if (!client) return kClientNotFound;
  if (!client->IsVexoCreated() || !client->IsVexoConnectedUnlessBusy()) {
    auto moved = reconnectMigration(*context, client);
    if (!moved.status.ok()) return moved.status;
    client = moved.client;
  }
  // The identification is a service call to the register: while the client's driver call runs,
  // the identification last read answers instead of a wait for it.
  std::unique_lock<concurrency::SessionMutex> lock(client->Mu, std::try_to_lock);
  vexo_manager::ClientVexo::TerminalWait wait;
  // InitEcrInfo goes to the driver and so runs only when the lock was obtained.
  if (auto read = lock ? client->InitEcrInfo() : client->HeldEcrInfo(); !read) {
    // A failed identification is an answer, not a failed call: driver code 113 arrives as
    // error.code 113 with status OK and no serial number.
    const auto record = client->ToVexoError(read);
    response->mutable_error()->set_code(static_cast<uint32_t>(record.ErrorCode));
    response->mutable_error()->set_message(record.ErrorDescription);
    return grpc::Status::OK;
  }
  *response = vexo_manager::ToLorqEcrInfo(client->Info());
  return grpc::Status::OK;
}

grpc::Status LorqBridgeServer::setPermission(grpc::ServerContext* context,
                                             const dkkt_tspiot::ImcPermission& request, Empty*) {
  auto [client, status] = boundSession(*context);
  if (!status.ok()) return status;
  // Declared after client, so it is destroyed first: Mu is unlocked while the pointer still keeps
  // the session alive.
  std::unique_lock<concurrency::SessionMutex> lock;
  if (auto locked = lockFor(*context, *client, lock); !locked.ok()) return locked;
  // When the driver refuses, its text goes back as UNKNOWN and the session keeps its earlier
  // permission.
  if (auto set = client->SetImcPermission(request.success(), request.reason()); !set)
    return {grpc::StatusCode::UNKNOWN, set.error().text()};
  return grpc::Status::OK;
}

// The writer is left untouched, so the stream ends with the status and no message. A caller
// outside the gate gets the gate's answer instead.
grpc::Status LorqBridgeServer::SubscribeToReceiptOpenEvents(grpc::ServerContext* context, const Empty*,
                                                            grpc::ServerWriter<Empty>*) {
  if (auto denied = refused(*context)) return *denied;
  return unimplemented("SubscribeToReceiptOpenEvents");
}

grpc::Status LorqBridgeServer::SubscribeToReceiptCloseEvents(grpc::ServerContext* context, const Empty*,
                                                             grpc::ServerWriter<Empty>*) {
  if (auto denied = refused(*context)) return *denied;
  return unimplemented("SubscribeToReceiptCloseEvents");
}

grpc::Status LorqBridgeServer::ControlledChannelStatus(grpc::ServerContext* context, const dkkt_tspiot::Error*, Empty*) {
  if (auto denied = refused(*context)) return *denied;
  return unimplemented("ControlledChannelStatus");
}

grpc::Status LorqBridgeServer::UpdateSettings(grpc::ServerContext* context, const dkkt_tspiot::OismCheckSettings*, Empty*) {
  if (auto denied = refused(*context)) return *denied;
  return unimplemented("UpdateSettings");
}

grpc::Status LorqBridgeServer::SubscribeToSettings(grpc::ServerContext* context, const Empty*,
                                                   grpc::ServerWriter<dkkt_tspiot::ImcCheckSettings>*) {
  if (auto denied = refused(*context)) return *denied;
  return unimplemented("SubscribeToSettings");
}

}  // namespace lorq_bridge_server
