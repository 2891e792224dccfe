#pragma once
// The TS PIoT service: the goods-information terminal lists the connected registers, binds its
// connection to one of them by serial number, subscribes to that register's events, answers the
// driver's requests for marking-code permission and has data encrypted by the register.
//
// Threads: every RPC uses gRPC's synchronous API, so each handler is plain blocking code run on
// one of gRPC's threads, under the session's Mu where it needs the driver. A subscription's
// handler thread stays with it while it is open (see subscription.h).

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/grpc/lorq/lorq.grpc.pb.h"
#include "internal/grpc_serving/grpc_serving.h"
#include "internal/metrics/metrics.h"
#include "internal/vexo_manager/vexo_manager.h"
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

class LorqBridgeServer final : public Svc::Service {
 public:
  // sendTimeout bounds how long a send on a subscription may wait for the terminal;
  // sessionWaiting, how many calls may wait for one session's Mu at once (the register access
  // service's calls of that session count too).
  LorqBridgeServer(vexo_manager::VexoManager& manager, std::shared_ptr<logger::Logger> lbsLog,
                   std::chrono::milliseconds sendTimeout = std::chrono::milliseconds(5000),
                   std::size_t sessionWaiting = 16);
  ~LorqBridgeServer() override;

  // Listens on port at the addresses given to UseListenAddresses (every interface by default)
  // and serves until Stop; the error that ended it, if any. onListening gets the bound port
  // (useful with port 0).
  vexo10::Status RunBlocked(int port, std::function<void(int)> onListening = {});
  // Stops serving: open subscriptions are cancelled, RunBlocked returns once every call is done.
  void Stop();
  // The health board shared by the service's servers; call before RunBlocked.
  void UseHealth(std::shared_ptr<grpc_serving::HealthBoard> board) { serving_.UseHealth(std::move(board)); }
  // Keep-alive pings and the cap on gRPC's threads for synchronous calls; call before RunBlocked.
  void UsePeerLimits(const grpc_serving::PeerLimits& limits) { serving_.UsePeerLimits(limits); }
  // Where every call's status and time is counted; call before RunBlocked.
  void UseMetrics(std::shared_ptr<metrics::Metrics> metrics) { serving_.UseMetrics(std::move(metrics)); }
  // Who else waits on the process's gRPC queues; call before RunBlocked.
  void SharePolling(std::shared_ptr<concurrency::Polling> polling) { serving_.SharePolling(std::move(polling)); }
  // Where it listens (IP texts; every interface by default); call before RunBlocked.
  void UseListenAddresses(std::vector<std::string> addresses) { serving_.UseListenAddresses(std::move(addresses)); }
  // Who may connect: others are closed at the door; call before RunBlocked.
  void UseGate(std::shared_ptr<network::PeerGate> gate) {
    gate_ = gate;
    serving_.UseGate(std::move(gate));
  }

  vexo_manager::ClientMap& Clients() { return clients_; }

  // A terminal as the status page shows it: its address, the register it is bound to, and how
  // many of its subscriptions are open.
  struct TerminalView {
    std::string address;
    std::string serial;
    std::size_t subscriptions = 0;
  };
  std::vector<TerminalView> Terminals() const;
  std::size_t SubscriptionsOpen() const;

  // Moves the caller to the live session of its register once its bound session has lost its
  // driver: streams and permission are copied, the binding follows. Only while the caller is
  // still bound to `old`: a call that saw the old session after another call had moved the
  // binding leaves the newer session's streams as they are.
  Bound reconnectMigration(const grpc::ServerContextBase& context, const ClientPtr& old);
  // The same for a caller known by its address text (none: this one call only, nothing moved).
  Bound reconnectMigration(const std::optional<std::string>& address, const ClientPtr& old);

  // The unary RPCs; each runs its handler (below).
  grpc::Status GetConnectedEcrList(grpc::ServerContext*, const Empty*, dkkt_tspiot::EcrList*) override;
  grpc::Status Connect(grpc::ServerContext*, const dkkt_tspiot::EcrInfo*, dkkt_tspiot::Error*) override;
  grpc::Status GetEcrInfo(grpc::ServerContext*, const Empty*, dkkt_tspiot::EcrInfo*) override;
  grpc::Status SetImcPermission(grpc::ServerContext*, const dkkt_tspiot::ImcPermission*, Empty*) override;
  grpc::Status EncryptData(grpc::ServerContext*, const dkkt_tspiot::EncryptedData*,
                           dkkt_tspiot::EncryptedData*) override;
  grpc::Status DecryptData(grpc::ServerContext*, const dkkt_tspiot::EncryptedData*,
                           dkkt_tspiot::EncryptedData*) override;

#define LORQ_SUBSCRIPTION(rpc, Message, field) \
  grpc::Status rpc(grpc::ServerContext* context, const Empty*, grpc::ServerWriter<Message>* writer) override;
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
  // Forgets the bindings of terminal connections that have closed, or whose address a newer
  // connection now uses; those are the one place that would keep a dead session and its
  // handles alive, and a new connection must not inherit one.
  // Returns the connections it went by (none when the system could not tell).
  std::optional<std::map<std::string, std::uint64_t>> forgetGoneTerminals();
  // Takes the session's Mu for the call into `lock`; refuses the call instead when too many wait
  // for it already, or when its caller has gone by the time it has it (a driver call of the
  // register can take long, and a terminal retries with deadlines): no driver work for nobody.
  grpc::Status lockFor(const grpc::ServerContext& context, vexo_manager::ClientVexo& client,
                       std::unique_lock<concurrency::SessionMutex>& lock);
  // The caller's bound session with a connected driver, migrating it when needed.
  Bound boundSession(const grpc::ServerContextBase& context);
  grpc::Status listConnected(grpc::ServerContext*, const Empty&, dkkt_tspiot::EcrList*);
  grpc::Status bind(grpc::ServerContext*, const dkkt_tspiot::EcrInfo&, dkkt_tspiot::Error*);
  grpc::Status ecrInfo(grpc::ServerContext*, const Empty&, dkkt_tspiot::EcrInfo*);
  grpc::Status setPermission(grpc::ServerContext*, const dkkt_tspiot::ImcPermission&, Empty*);
  grpc::Status encrypt(grpc::ServerContext*, const dkkt_tspiot::EncryptedData&, dkkt_tspiot::EncryptedData*);
  grpc::Status decrypt(grpc::ServerContext*, const dkkt_tspiot::EncryptedData&, dkkt_tspiot::EncryptedData*);
  // EncryptData and DecryptData; mode is "encrypt" or "decrypt".
  grpc::Status CryptoData(grpc::ServerContext* context, const dkkt_tspiot::EncryptedData& request,
                          dkkt_tspiot::EncryptedData* response, std::string_view mode);

  class OpenSubscription;
  // Runs the start checks, then serves the subscription on this handler thread until it ends.
  template <class M>
  grpc::Status subscribe(grpc::ServerContext* context, grpc::ServerWriter<M>* writer, std::string_view rpc,
                         vexo_manager::StreamHandle<M> vexo_manager::ClientVexo::Streams::*field);

  vexo_manager::VexoManager& manager_;
  std::shared_ptr<logger::Logger> lbsLog_;
  const std::chrono::milliseconds sendTimeout_;
  const std::size_t sessionWaiting_;
  vexo_manager::ClientMap clients_;
  std::atomic<int> port_{0};  // the port it serves on, once it listens
  mutable std::mutex subscriptionsMu_;
  std::map<std::string, std::size_t> subscriptionsOpen_;  // by terminal address; none at 0

  grpc_serving::GrpcServing serving_;
  std::shared_ptr<network::PeerGate> gate_;  // who may call; none: everyone
  // The answer to a call from outside the allow list; none when it may go on.
  std::optional<grpc::Status> refused(const grpc::ServerContext& context) const {
    return grpc_serving::Refusal(gate_.get(), context);
  }
};

}  // namespace lorq_bridge_server
