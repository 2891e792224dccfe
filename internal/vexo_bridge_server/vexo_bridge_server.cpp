/*
 * Sets up the gRPC front of the register service: it binds each unary RPC path to a handler
 * method, runs and stops the port, and decides which session a call belongs to. The constructor
 * registers the methods and the thread bounds, RunBlocked then serves until it is stopped, and the
 * destructor waits for the serving to end. For handlers that go through withSession, identify
 * picks the session before any lock is taken, from the serial number in the metadata or else from
 * the connection.
 */
#include "internal/vexo_bridge_server/vexo_bridge_server.h"

#include <fmt/format.h>

#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

// vbsLog_ has to be initialised before the two burst logs, because their lambdas copy it and the
// parameter has been moved from. They hold the logger itself, not `this`, so a burst log that
// outlives the server can still write.
VexoBridgeServer::VexoBridgeServer(vexo_manager::VexoManager& manager, std::shared_ptr<logger::Logger> vbsLog,
                                   std::chrono::milliseconds ackDelay, CallLimits limits)
    : manager_(manager), vbsLog_(std::move(vbsLog)), ackDelay_(ackDelay), limits_(std::move(limits)),
      threadRefusals_(std::make_shared<concurrency::BurstLog>([log = vbsLog_](const std::string& what) {
        log->Error().Msgf("Не удалось запустить поток, вызов отклонён: {}", what);
      })),
      storeFull_(std::make_shared<concurrency::BurstLog>([log = vbsLog_](const std::string& why) {
        log->Error().Msgf("Вызов с ключом идемпотентности отклонён: {}", why);
      })) {
  addMethods();
  serving_.UseThreads(limits_.threads, threadRefusals_, limits_.threadIdle);
  UsePeerLimits({});  // this port's keep-alive even when nobody sets limits
  // A crowd of sessions that came and went must not stay in the resident size.
  endings_.OnDrained([this] { memoryReturn_.Freed(); });
  sorting_.OnDrained([this] { memoryReturn_.Freed(); });
}

void VexoBridgeServer::addMethods() {
  addRegistrationStream();
  addUnary("VexoServiceState", &VexoBridgeServer::VexoServiceState);
  addUnary("SetVexoServiceSettings", &VexoBridgeServer::SetVexoServiceSettings);
  addUnary("GetVexoServiceSettings", &VexoBridgeServer::GetVexoServiceSettings);
  addUnary("VexoCallMethod", &VexoBridgeServer::VexoCallMethod, /*watchCancel=*/true);
  addUnary("Create", &VexoBridgeServer::Create);
  addUnary("Destroy", &VexoBridgeServer::Destroy);
  addUnary("Version", &VexoBridgeServer::Version);
  addUnary("SetSettings", &VexoBridgeServer::SetSettings);
  addUnary("GetSettings", &VexoBridgeServer::GetSettings);
  addUnary("SetSingleSetting", &VexoBridgeServer::SetSingleSetting);
  addUnary("GetSingleSetting", &VexoBridgeServer::GetSingleSetting);
  addUnary("IsOpened", &VexoBridgeServer::IsOpened);
  addUnary("Error", &VexoBridgeServer::Error);
  addUnary("ErrorRecommendation", &VexoBridgeServer::ErrorRecommendation);
  addUnary("ResetError", &VexoBridgeServer::ResetError);
  addUnary("SetParam", &VexoBridgeServer::SetParam);
  addUnary("GetParam", &VexoBridgeServer::GetParam);
  addUnary("LogWrite", &VexoBridgeServer::LogWrite);
  addUnary("ChangeLabel", &VexoBridgeServer::ChangeLabel);
  addUnary("IsParamAvailable", &VexoBridgeServer::IsParamAvailable);
  addUnary("ShowProperties", &VexoBridgeServer::ShowProperties);
  addUnary("ResetParams", &VexoBridgeServer::ResetParams);
  addUnary("ApplySingleSettings", &VexoBridgeServer::ApplySingleSettings);
// Each entry of the .def file becomes one registration. A renamed entry X keeps the path name X
// but is bound to the method XRpc; the other two macro arguments are unused here.
#define VEXO_RPC(rpc, method, followUps) addUnary(#rpc, &VexoBridgeServer::rpc);
#define VEXO_RPC_RENAMED(rpc, method, followUps) addUnary(#rpc, &VexoBridgeServer::rpc##Rpc);
#include "internal/vexo_bridge_server/driver_rpcs.def"
}

template <class Request, class Response>
void VexoBridgeServer::addUnary(std::string_view rpc, UnaryHandler<Request, Response> handler, bool watchCancel) {
  // The base class must be named: this class's own addUnary hides it. The path is the prefix plus
  // the name, so Create becomes "/vexo.VexoService/Create".
  grpc_serving::AsyncService::addUnary<Request, Response>(
      fmt::format("{}{}", kServicePath, rpc),
      [this, handler](grpc::ServerContext& context, const Request& request, Response& response) {
        return (this->*handler)(&context, &request, &response);
      },
      watchCancel);
}

// Handlers and parked session ends use the members: they must all be gone first, however long
// a driver call holds one of them.
VexoBridgeServer::~VexoBridgeServer() {
  // Also runs after an owner has called Stop itself, so Stop must stay repeatable.
  Stop();
  serving_.AwaitStop();
}

vexo10::Status VexoBridgeServer::RunBlocked(int port, std::function<void(int)> onListening) {
  auto served = serving_.Run(
      port, vexo::VexoService::service_full_name(),
      [this](grpc::ServerBuilder& builder, grpc_serving::GrpcServing::Interceptors&) {
        // The idle close and the pings are the peer limits' (see UsePeerLimits); no maximum
        // connection age.
        builder.RegisterService(this);
      },
      onListening, this);
  if (!served) vbsLog_->Info().Msgf("failed to listen: {}", served.error().text());
  return served;
}

void VexoBridgeServer::Stop() {
  // Set before the serving is told to stop, so that work woken by the stop already finds the flag.
  stopping_ = true;
  serving_.Stop();
}

Identified VexoBridgeServer::identify(const grpc::ServerContextBase& context) {
  ClientPtr client;
  const auto& metadata = context.client_metadata();
  // A header that is absent or sent more than once is ignored, and the connection decides.
  if (metadata.count("serialnumber") == 1) {
    const auto value = metadata.find("serialnumber")->second;
    // gRPC metadata values are not null-terminated, so the length is passed along.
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
  // Mu is not held yet, so the instance may still go away; withSession looks again under the lock.
  // A call that identifies this way is refused here even if its Access sets needsInstance to
  // false.
  if (!client->IsVexoCreated()) {
    vbsLog_->Info().Msg("Данный клиент не создал экземпляр драйвера  ...");
    return {client, kNotCreated};
  }
  vbsLog_->Info().Msg("Клиент зарегистрирован, ККТ найдена ...");
  return {client, grpc::Status::OK};
}

}  // namespace vexo_bridge_server
