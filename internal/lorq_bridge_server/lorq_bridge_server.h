#pragma once
// The TS PIoT service: the goods-information terminal lists the connected registers, binds its
// connection to one of them by serial number, subscribes to that register's events, answers the
// driver's requests for marking-code permission and has data encrypted by the register.
//
// Threads: unary RPCs use the synchronous API (a blocking driver call is plain code under the
// session's Mu). The nine subscriptions are callback reactors, so an open one holds no thread;
// their start checks, which call the driver, run on the server's small worker pool.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/grpc/lorq/lorq.grpc.pb.h"
#include "internal/vexo_bridge_server/grpc_serving.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "internal/vexo_manager/work_queue.h"
#include "pkg/logger/logger.h"

namespace lorq_bridge_server {

using vexo_manager::ClientPtr;
using Empty = google::protobuf::Empty;
using Svc = dkkt_tspiot::TSPIOTService;

// The service with the nine subscriptions as callback methods, everything else synchronous.
using LorqServiceBase = Svc::WithCallbackMethod_SubscribeToEcrErrors<
    Svc::WithCallbackMethod_SubscribeToShiftOpeningEvents<Svc::WithCallbackMethod_SubscribeToShiftClosingEvents<
        Svc::WithCallbackMethod_SubscribeToImcPermissionRequests<
            Svc::WithCallbackMethod_SubscribeToImcLocalMethodsEvents<
                Svc::WithCallbackMethod_SubscribeToImcOnlineMethodsEvents<
                    Svc::WithCallbackMethod_SubscribeToReceiptData<
                        Svc::WithCallbackMethod_SubscribeToCashierRegistrationEvents<
                            Svc::WithCallbackMethod_SubscribeToIsmNoticeEvents<Svc::Service>>>>>>>>>;

// The caller's session, or the status that refuses the call.
struct Bound {
  ClientPtr client;
  grpc::Status status;
};

class LorqBridgeServer final : public LorqServiceBase {
 public:
  // sendTimeout bounds how long a send on a subscription may wait for the terminal.
  LorqBridgeServer(vexo_manager::VexoManager& manager, std::shared_ptr<logger::Logger> lbsLog,
                   std::chrono::milliseconds sendTimeout = std::chrono::milliseconds(5000));
  ~LorqBridgeServer() override;

  // Listens on 0.0.0.0:port and serves until Stop; the error that ended it, if any.
  // onListening gets the bound port (useful with port 0).
  vexo10::Status RunBlocked(int port, std::function<void(int)> onListening = {});
  // Stops serving: open subscriptions are cancelled, RunBlocked returns, the workers drain.
  void Stop();
  // The health board shared by the service's servers; call before RunBlocked.
  void UseHealth(std::shared_ptr<vexo_bridge_server::HealthBoard> board) { serving_.UseHealth(std::move(board)); }

  vexo_manager::ClientMap& Clients() { return clients_; }

  // Moves the caller to the live session of its register once its bound session has lost its
  // driver: streams and permission are copied, the binding follows.
  Bound reconnectMigration(const grpc::ServerContextBase& context, const ClientPtr& old);

  grpc::Status GetConnectedEcrList(grpc::ServerContext*, const Empty*, dkkt_tspiot::EcrList*) override;
  grpc::Status Connect(grpc::ServerContext*, const dkkt_tspiot::EcrInfo*, dkkt_tspiot::Error*) override;
  grpc::Status GetEcrInfo(grpc::ServerContext*, const Empty*, dkkt_tspiot::EcrInfo*) override;
  grpc::Status SetImcPermission(grpc::ServerContext*, const dkkt_tspiot::ImcPermission*, Empty*) override;
  grpc::Status EncryptData(grpc::ServerContext*, const dkkt_tspiot::EncryptedData*,
                           dkkt_tspiot::EncryptedData*) override;
  grpc::Status DecryptData(grpc::ServerContext*, const dkkt_tspiot::EncryptedData*,
                           dkkt_tspiot::EncryptedData*) override;

#define LORQ_SUBSCRIPTION(rpc, Message, field) \
  grpc::ServerWriteReactor<Message>* rpc(grpc::CallbackServerContext* context, const Empty*) override;
#include "internal/lorq_bridge_server/subscriptions.def"

  // Not provided by this service.
  grpc::Status SubscribeToReceiptOpenEvents(grpc::ServerContext*, const Empty*, grpc::ServerWriter<Empty>*) override;
  grpc::Status SubscribeToReceiptCloseEvents(grpc::ServerContext*, const Empty*, grpc::ServerWriter<Empty>*) override;
  grpc::Status ControlledChannelStatus(grpc::ServerContext*, const dkkt_tspiot::Error*, Empty*) override;
  grpc::Status UpdateSettings(grpc::ServerContext*, const dkkt_tspiot::OismCheckSettings*, Empty*) override;
  grpc::Status SubscribeToSettings(grpc::ServerContext*, const Empty*,
                                   grpc::ServerWriter<dkkt_tspiot::ImcCheckSettings>*) override;

  logger::Logger& LbsLog() const { return *lbsLog_; }

 private:
  // The caller's bound session with a connected driver, migrating it when needed.
  Bound boundSession(const grpc::ServerContextBase& context);
  // EncryptData and DecryptData; mode is "encrypt" or "decrypt".
  grpc::Status CryptoData(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData& request,
                          dkkt_tspiot::EncryptedData* response, std::string_view mode);

  template <class M>
  grpc::ServerWriteReactor<M>* subscribe(grpc::CallbackServerContext* context, std::string_view rpc,
                                         vexo_manager::StreamHandle<M> vexo_manager::ClientVexo::Streams::*field);

  vexo_manager::VexoManager& manager_;
  std::shared_ptr<logger::Logger> lbsLog_;
  const std::chrono::milliseconds sendTimeout_;
  vexo_manager::ClientMap clients_;
  vexo_manager::WorkQueue workers_;

  vexo_bridge_server::GrpcServing serving_;
};

}  // namespace lorq_bridge_server
