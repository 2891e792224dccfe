#pragma once
// The TS PIoT service: the goods-information terminal lists the connected registers, binds its
// connection to one of them by serial number, subscribes to that register's events, answers the
// driver's requests for marking-code permission and has data encrypted by the register.
//
// Threads: every RPC uses gRPC's callback API. A unary handler is plain blocking code under the
// session's Mu, run where CallDispatch puts it. The nine subscriptions are reactors, so an open
// one holds no thread; their start checks, which call the driver, run on the server's small
// worker pool.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/grpc/lorq/lorq.grpc.pb.h"
#include "internal/vexo_bridge_server/call_dispatch.h"
#include "internal/vexo_bridge_server/grpc_serving.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "internal/vexo_manager/work_queue.h"
#include "pkg/logger/logger.h"

namespace lorq_bridge_server {

using vexo_manager::ClientPtr;
using Empty = google::protobuf::Empty;
using Svc = dkkt_tspiot::TSPIOTService;

// The caller's session, or the status that refuses the call.
struct Bound {
  ClientPtr client;
  grpc::Status status;
};

class LorqBridgeServer final : public Svc::CallbackService {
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
  // The dispatcher of unary handlers shared with the process's other servers; call before RunBlocked.
  void ShareCalls(std::shared_ptr<vexo_bridge_server::CallDispatch> calls) { calls_ = std::move(calls); }
  // Who else waits on the process's gRPC queues; call before RunBlocked.
  void SharePolling(std::shared_ptr<vexo_bridge_server::Polling> polling) { serving_.SharePolling(std::move(polling)); }

  vexo_manager::ClientMap& Clients() { return clients_; }

  // Moves the caller to the live session of its register once its bound session has lost its
  // driver: streams and permission are copied, the binding follows.
  Bound reconnectMigration(const grpc::ServerContextBase& context, const ClientPtr& old);

  // The unary RPCs; each runs its handler (below) through the dispatcher.
  grpc::ServerUnaryReactor* GetConnectedEcrList(grpc::CallbackServerContext*, const Empty*,
                                                dkkt_tspiot::EcrList*) override;
  grpc::ServerUnaryReactor* Connect(grpc::CallbackServerContext*, const dkkt_tspiot::EcrInfo*,
                                    dkkt_tspiot::Error*) override;
  grpc::ServerUnaryReactor* GetEcrInfo(grpc::CallbackServerContext*, const Empty*, dkkt_tspiot::EcrInfo*) override;
  grpc::ServerUnaryReactor* SetImcPermission(grpc::CallbackServerContext*, const dkkt_tspiot::ImcPermission*,
                                             Empty*) override;
  grpc::ServerUnaryReactor* EncryptData(grpc::CallbackServerContext*, const dkkt_tspiot::EncryptedData*,
                                        dkkt_tspiot::EncryptedData*) override;
  grpc::ServerUnaryReactor* DecryptData(grpc::CallbackServerContext*, const dkkt_tspiot::EncryptedData*,
                                        dkkt_tspiot::EncryptedData*) override;

#define LORQ_SUBSCRIPTION(rpc, Message, field) \
  grpc::ServerWriteReactor<Message>* rpc(grpc::CallbackServerContext* context, const Empty*) override;
#include "internal/lorq_bridge_server/subscriptions.def"

  // Not provided by this service.
  grpc::ServerWriteReactor<Empty>* SubscribeToReceiptOpenEvents(grpc::CallbackServerContext*, const Empty*) override;
  grpc::ServerWriteReactor<Empty>* SubscribeToReceiptCloseEvents(grpc::CallbackServerContext*, const Empty*) override;
  grpc::ServerUnaryReactor* ControlledChannelStatus(grpc::CallbackServerContext*, const dkkt_tspiot::Error*,
                                                    Empty*) override;
  grpc::ServerUnaryReactor* UpdateSettings(grpc::CallbackServerContext*, const dkkt_tspiot::OismCheckSettings*,
                                           Empty*) override;
  grpc::ServerWriteReactor<dkkt_tspiot::ImcCheckSettings>* SubscribeToSettings(grpc::CallbackServerContext*,
                                                                             const Empty*) override;

  logger::Logger& LbsLog() const { return *lbsLog_; }

 private:
  // The caller's bound session with a connected driver, migrating it when needed.
  Bound boundSession(const grpc::ServerContextBase& context);
  template <class Request, class Response>
  using Handler = grpc::Status (LorqBridgeServer::*)(grpc::CallbackServerContext*, const Request&, Response*);
  // Runs `handler` through the dispatcher and finishes the call with its status.
  template <class Request, class Response>
  grpc::ServerUnaryReactor* serve(grpc::CallbackServerContext* context, const Request* request, Response* response,
                                  Handler<Request, Response> handler);

  grpc::Status listConnected(grpc::CallbackServerContext*, const Empty&, dkkt_tspiot::EcrList*);
  grpc::Status bind(grpc::CallbackServerContext*, const dkkt_tspiot::EcrInfo&, dkkt_tspiot::Error*);
  grpc::Status ecrInfo(grpc::CallbackServerContext*, const Empty&, dkkt_tspiot::EcrInfo*);
  grpc::Status setPermission(grpc::CallbackServerContext*, const dkkt_tspiot::ImcPermission&, Empty*);
  grpc::Status encrypt(grpc::CallbackServerContext*, const dkkt_tspiot::EncryptedData&, dkkt_tspiot::EncryptedData*);
  grpc::Status decrypt(grpc::CallbackServerContext*, const dkkt_tspiot::EncryptedData&, dkkt_tspiot::EncryptedData*);
  // EncryptData and DecryptData; mode is "encrypt" or "decrypt".
  grpc::Status CryptoData(grpc::CallbackServerContext* context, const dkkt_tspiot::EncryptedData& request,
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
  std::shared_ptr<vexo_bridge_server::CallDispatch> calls_ = std::make_shared<vexo_bridge_server::CallDispatch>();
};

}  // namespace lorq_bridge_server
