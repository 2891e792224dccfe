#pragma once
// The register access service: point-of-sale clients register over a long-lived stream, create
// their own driver instance and run driver operations on it over gRPC.
//
// Threads: every RPC is served on gRPC's completion-queue API by the server's CompletionLoop. A
// unary handler is plain blocking code under the session's Mu, run on the thread that took the
// call from the queue (another thread takes over the queue when it blocks). The registration
// stream is a state machine of queue events, so an open stream holds no thread. The clean-up at
// the end of a stream can block on the driver and runs on a worker thread of its own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/grpc/vexo/vexo.grpc.pb.h"
#include "internal/concurrency/memory_return.h"
#include "internal/concurrency/work_queue.h"
#include "internal/grpc_serving/async_service.h"
#include "internal/grpc_serving/grpc_serving.h"
#include "internal/idempotency/outcome_store.h"
#include "internal/metrics/metrics.h"
#include "internal/vexo_bridge_server/reconcile.h"
#include "internal/vexo_bridge_server/spare_host.h"
#include "internal/vexo_manager/bridge_secret.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "pkg/logger/logger.h"

namespace vexo_bridge_server {

using vexo_manager::ClientPtr;
using Empty = google::protobuf::Empty;

// The caller's session, or the status that refuses the call (with the session when it exists).
struct Identified {
  ClientPtr client;
  grpc::Status status;
};

// What bounds the threads that calls may hold; the defaults are those of the service's settings
// (see the README). A call over a bound is answered RESOURCE_EXHAUSTED at once.
struct CallLimits {
  std::size_t sessionWaiting = 16;  // calls of one session that may wait for its Mu at once
  std::size_t blocking = 256;       // handlers that may block at once, across the service
  concurrency::ThreadStart threads = concurrency::SystemThreads();  // tests refuse threads here
  // How long a thread that took over the waiting on the queue stays idle for reuse.
  std::chrono::milliseconds threadIdle = concurrency::WorkerPool::kDefaultIdleLimit;
  // How long a call inside a hosted driver may go on once its session's client has gone; then
  // the host is killed, so the call returns and the session is cleaned up.
  std::chrono::milliseconds driverGrace = std::chrono::seconds(5);
  std::size_t driverHosts = 1024;  // driver host processes alive at once, in hosted mode
  bool spareHost = true;  // a host started ahead for the next Create (spare_host.h)
};

class VexoBridgeServer final : public grpc_serving::AsyncService {
 public:
  // ackDelay: how long a new registration stream waits before its acknowledgement.
  VexoBridgeServer(vexo_manager::VexoManager& manager, std::shared_ptr<logger::Logger> vbsLog,
                   std::chrono::milliseconds ackDelay = std::chrono::milliseconds(50), CallLimits limits = {});
  ~VexoBridgeServer() override;

  // Listens on port at the addresses given to UseListenAddresses (every interface by default)
  // and serves until Stop; the error that ended it, if any. onListening gets the bound port
  // (useful with port 0).
  vexo10::Status RunBlocked(int port, std::function<void(int)> onListening = {});
  // Stops serving: open calls are cancelled, RunBlocked returns.
  void Stop();
  // The health board shared by the service's servers; call before RunBlocked.
  void UseHealth(std::shared_ptr<grpc_serving::HealthBoard> board) { serving_.UseHealth(std::move(board)); }
  // The cap on gRPC's threads for synchronous calls (the health Watch) and on connections per
  // address; call before RunBlocked. Keep-alive stays this port's own: a ping after 20 s of
  // silence, and 20 s for its answer; a connection with no call in progress for 5 s is closed.
  void UsePeerLimits(grpc_serving::PeerLimits limits) {
    limits.keepaliveTime = limits.keepaliveTimeout = std::chrono::seconds(20);
    limits.maxIdle = std::chrono::seconds(5);
    serving_.UsePeerLimits(limits);
  }
  // Who else waits on the process's gRPC queues; call before RunBlocked.
  void SharePolling(std::shared_ptr<concurrency::Polling> polling) { serving_.SharePolling(std::move(polling)); }
  // Where it listens (IP texts; every interface by default); call before RunBlocked.
  void UseListenAddresses(std::vector<std::string> addresses) { serving_.UseListenAddresses(std::move(addresses)); }
  // Who may connect: others are closed at the door; call before RunBlocked.
  void UseGate(std::shared_ptr<network::PeerGate> gate) {
    grpc_serving::AsyncService::UseGate([gate](const grpc::ServerContextBase& context) { return grpc_serving::Refusal(gate.get(), context); });
    serving_.UseGate(std::move(gate));
  }

  vexo_manager::ClientMap& Clients() { return clients_; }

  // The identification rule of every call but the registration stream and Create: the session
  // of the `serialnumber` metadata, else the one filed under the caller's address; refused when
  // there is none, or when it has no driver instance.
  Identified identify(const grpc::ServerContextBase& context);

  // Session state.
  grpc::Status VexoServiceState(grpc::ServerContext*, const Empty*, vexo::SessionInfo*);
  grpc::Status SetVexoServiceSettings(grpc::ServerContext*, const vexo::VexoServiceSettings*, vexo::Result*);
  grpc::Status GetVexoServiceSettings(grpc::ServerContext*, const Empty*, vexo::VexoServiceSettings*);
  vexo::SessionInfo GetSessionInfo(vexo_manager::ClientVexo& client) const;

  // Instance lifecycle, settings and parameters.
  grpc::Status VexoCallMethod(grpc::ServerContext*, const vexo::StringIn*, vexo::StringOut*);
  grpc::Status Create(grpc::ServerContext*, const vexo::LibraryInfo*, vexo::Result*);
  grpc::Status Destroy(grpc::ServerContext*, const Empty*, Empty*);
  grpc::Status Version(grpc::ServerContext*, const Empty*, vexo::VersionString*);
  grpc::Status SetSettings(grpc::ServerContext*, const vexo::StringIn*, vexo::Result*);
  grpc::Status GetSettings(grpc::ServerContext*, const Empty*, vexo::StringOut*);
  grpc::Status SetSingleSetting(grpc::ServerContext*, const vexo::SettingIn*, Empty*);
  grpc::Status GetSingleSetting(grpc::ServerContext*, const vexo::StringIn*, vexo::StringOut*);
  grpc::Status IsOpened(grpc::ServerContext*, const Empty*, vexo::State*);
  grpc::Status Error(grpc::ServerContext*, const Empty*, vexo::ErrorOut*);
  grpc::Status ErrorRecommendation(grpc::ServerContext*, const Empty*, vexo::StringOut*);
  grpc::Status ResetError(grpc::ServerContext*, const Empty*, Empty*);
  grpc::Status SetParam(grpc::ServerContext*, const vexo::ParamIn*, Empty*);
  grpc::Status GetParam(grpc::ServerContext*, const vexo::ParamId*, vexo::ParamOut*);
  grpc::Status LogWrite(grpc::ServerContext*, const vexo::LogMessage*, vexo::Result*);
  grpc::Status ChangeLabel(grpc::ServerContext*, const vexo::StringIn*, vexo::Result*);
  grpc::Status IsParamAvailable(grpc::ServerContext*, const vexo::ParamId*, vexo::State*);
  grpc::Status ShowProperties(grpc::ServerContext*, const Empty*, vexo::Result*);
  grpc::Status ResetParams(grpc::ServerContext*, const Empty*, vexo::Result*);
  grpc::Status ApplySingleSettings(grpc::ServerContext*, const Empty*, vexo::Result*);

  // The driver-method RPCs, one per line of driver_rpcs.def.
#define VEXO_RPC(rpc, method, followUps) \
  grpc::Status rpc(grpc::ServerContext* c, const Empty* q, vexo::Result* r);
#define VEXO_RPC_RENAMED(rpc, method, followUps) \
  grpc::Status rpc##Rpc(grpc::ServerContext* c, const Empty* q, vexo::Result* r);
#include "internal/vexo_bridge_server/driver_rpcs.def"

  logger::Logger& VbsLog() const { return *vbsLog_; }
  // Where the outcomes of calls with an idempotency key are kept; call before RunBlocked.
  // Without one, a call with a key is refused rather than run unprotected.
  void UseOutcomes(std::shared_ptr<idempotency::OutcomeStore> outcomes) {
    passes_ = outcomes ? std::make_unique<RegisterPasses>(outcomes) : nullptr;
    outcomes_ = std::move(outcomes);
  }
  // The secret of this process's own bridge: a Create names the UEM file of its driver host
  // only when it carries it. None: no Create names one. Call before RunBlocked.
  void UseBridgeSecret(std::shared_ptr<const vexo_manager::BridgeSecret> secret) { bridgeSecret_ = std::move(secret); }
  // Where Create puts each driver instance: in a driver host process of its own, started from
  // this program, or (empty, the default) in this process. Call before RunBlocked.
  // One watcher keeps every host's end and deadline.
  void UseDriverHosts(std::string program);
  // Where calls, driver errors, driver hosts and log sorting are counted; call before RunBlocked.
  void UseMetrics(std::shared_ptr<metrics::Metrics> metrics) {
    serving_.UseMetrics(metrics);
    metrics_ = std::move(metrics);
  }
  // Ended sessions whose driver logs wait to be sorted, or are being sorted.
  std::size_t SortingBacklog() { return sorting_.Backlog(); }
  // Whether a new instance runs in a driver host, and the host program ("" in this process).
  const std::string& DriverHostProgram() const { return driverHost_; }
  // The bounds in force, and how full two of them are now (for the operator's figures).
  const CallLimits& Limits() const { return limits_; }
  std::size_t BlockingCalls() const { return blocking_.load(std::memory_order_relaxed); }
  std::size_t DriverHostsAlive() const {
    std::lock_guard lock(hostPlaces_->mu);
    return hostPlaces_->taken;
  }
  // Whether a spare driver host waits, started and greeted, for the next Create.
  bool SpareHostReady() const { return spare_ && spare_->Ready(); }


 private:
  class RegisterCall;
  friend class RegisterCall;

  template <class Request, class Response>
  using UnaryHandler = grpc::Status (VexoBridgeServer::*)(grpc::ServerContext*, const Request*, Response*);
  // Adds every RPC of the contract to the service, each with its handler.
  void addMethods();
  template <class Request, class Response>
  void addUnary(std::string_view rpc, UnaryHandler<Request, Response> handler, bool watchCancel = false);
  void addRegistrationStream();

  // Writes the call records around one unary handler: the call, the request and response as
  // JSON, and the error when the handler refused the call. Not a gRPC interceptor: port 4041
  // serves on the completion-queue API, and every unary handler reaches it through withSession.
  template <class Request, class Response, class Handler>
  grpc::Status withCallLog(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                           Response* response, Handler&& handler);
  // How a handler reaches its session; see withSession.
  struct Access;
  // The one road of every handler to its session: the call log, identification, the session's
  // Mu, and a second look at the instance once Mu is held (a Destroy or the end of the stream may
  // have run while the handler waited). `body` gets the session and the instance (null only
  // where the access does not need one).
  template <class Request, class Response, class Body>
  grpc::Status withSession(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                           Response* response, const Access& access, Body&& body);
  // The common case: identified by the call rule, under Mu, with an instance.
  template <class Request, class Response, class Body>
  grpc::Status withVexo(grpc::ServerContext* context, std::string_view rpc, const Request& request,
                        Response* response, Body&& body);
  // A call with an idempotency key, with the session's Mu held and its instance (null where the
  // RPC needs none) checked: `run` once for the key, the recorded outcome for a retry.
  grpc::Status keyedCall(grpc::ServerContext& context, std::string_view rpc, const google::protobuf::Message& request,
                         google::protobuf::Message* response, vexo_manager::ClientVexo& client,
                         const vexo10::IVexo* vexo, const std::string& key, const std::function<grpc::Status()>& run);
  // The first run of a keyed call whose claim is First (`counted`: how it is counted when it ran).
  grpc::Status firstKeyedCall(std::string_view rpc, const google::protobuf::Message& response,
                              vexo_manager::ClientVexo& client, const vexo10::IVexo* vexo, const std::string& scope,
                              const std::string& key, std::string_view counted,
                              const std::function<grpc::Status()>& run);
  // The answer to a claim that is not First: a replay, a wait for the running call, a refusal.
  grpc::Status answerClaim(grpc::ServerContext& context, std::string_view rpc, google::protobuf::Message* response,
                           const std::string& scope, const std::string& key, idempotency::Claim claim);
  // A retry that found its key's outcome unknown with a note of the register (see reconcile.h).
  grpc::Status settleUnknown(grpc::ServerContext& context, std::string_view rpc, google::protobuf::Message* response,
                             vexo_manager::ClientVexo& client, const vexo10::IVexo* vexo, const std::string& scope,
                             const std::string& key, const idempotency::Claim& claim,
                             const std::function<grpc::Status()>& run);
  // Counts a keyed call by how it went (see Metrics::KeyedCall) and passes its status on.
  grpc::Status countKeyed(std::string_view outcome, grpc::Status status);
  template <class FollowUps>
  grpc::Status driverMethod(grpc::ServerContext* context, std::string_view rpc, const Empty& request,
                            vexo::Result* response, vexo10::Status (vexo10::IVexo::*method)(),
                            const FollowUps& followUps);

  // The end of a registration stream, with the session's Mu held: destroy the driver, sort its
  // logs, tell the terminal, remove the session. Runs on a worker thread.
  void endSession(const ClientPtr& client, const std::string& address,
                  std::unique_lock<concurrency::SessionMutex> held);
  void destroyOnStreamEnd(const ClientPtr& client, std::unique_lock<concurrency::SessionMutex> held);
  // Runs `job` on `queue`, or here when the queue cannot take it (no thread for it, or closed).
  static void runSoon(concurrency::WorkQueue& queue, std::function<void()> job);
  // Why a registration stream ended, when it was not the client's close or cancel.
  grpc::Status endCause(const grpc::ServerContextBase& context) const;

  vexo_manager::VexoManager& manager_;
  std::shared_ptr<logger::Logger> vbsLog_;
  const std::chrono::milliseconds ackDelay_;
  const CallLimits limits_;
  std::atomic<std::size_t> blocking_{0};  // handlers past identification, which may block
  std::shared_ptr<concurrency::BurstLog> threadRefusals_;
  vexo_manager::ClientMap clients_;
  std::shared_ptr<idempotency::OutcomeStore> outcomes_;
  std::unique_ptr<RegisterPasses> passes_;  // with outcomes_: calls that may make a document, per register
  // Claims refused by a full store: one error record per burst.
  std::shared_ptr<concurrency::BurstLog> storeFull_;
  std::string driverHost_;  // the driver host program; empty: instances in this process
  std::shared_ptr<const vexo_manager::BridgeSecret> bridgeSecret_;
  std::shared_ptr<vexo10::HostWatcher> hostWatcher_;  // none: each host gets its own
  std::shared_ptr<metrics::Metrics> metrics_;  // none: nothing is counted
  // Places under limits_.driverHosts: Create takes one for its host, which holds it until reaped.
  struct HostPlaces {
    std::mutex mu;
    std::size_t taken = 0;
  };
  std::shared_ptr<HostPlaces> hostPlaces_ = std::make_shared<HostPlaces>();
  std::shared_ptr<void> takeHostPlace();
  // A new instance's placement: its host's program and environment, and the log of its end.
  vexo10::Hosting hostingFor(const grpc::ServerContext& context, vexo_manager::ClientVexo& client);
  // Tells the session's notes and the metrics of each failed driver call of its instance.
  vexo10::IVexo::ErrorObserver driverErrorObserver(const vexo_manager::ClientVexo& client) const;

  grpc_serving::GrpcServing serving_;
  std::atomic<bool> stopping_{false};

  concurrency::MemoryReturn memoryReturn_{limits_.threads};  // told when the queues below have nothing left
  // Declared last, so they are drained first: their jobs use the members above, and the ends
  // of streams post sorting jobs.
  concurrency::WorkQueue sorting_{2, limits_.threads};  // driver log sorting of ended sessions
  // Ends of registration streams, in order of arrival; an end whose session is busy in its
  // driver waits for it without holding a worker (see SessionMutex::TryLockOrCallBack).
  concurrency::WorkQueue endings_{4, limits_.threads};
  // Last, so that it goes first: its start thread takes places under the bound above.
  std::unique_ptr<SpareHost> spare_;
};

}  // namespace vexo_bridge_server
