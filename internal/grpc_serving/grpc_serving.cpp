#include "internal/grpc_serving/grpc_serving.h"

#include "internal/vexo_manager/vexo_manager.h"
#include "pkg/logger/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <cstdint>

namespace grpc_serving {

std::optional<network::Ip> PeerIp(const grpc::ServerContextBase& context) {
  const auto address = vexo_manager::AddressFromPeer(context.peer());
  return address ? network::ParseIp(*address) : std::nullopt;
}

std::optional<grpc::Status> Refusal(network::PeerGate* gate, const grpc::ServerContextBase& context) {
  if (gate == nullptr || gate->AllowsAll()) return std::nullopt;
  const auto ip = PeerIp(context);
  if (gate->Admits(ip, "gRPC call")) return std::nullopt;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      fmt::format("calls from {} are not allowed: the address is outside {}",
                                  ip ? network::IpText(*ip) : std::string("this address"), network::kAllowFromSetting));
}

void GrpcServing::UseListenAddresses(std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  addresses_ = std::move(addresses);
}

void GrpcServing::UseGate(std::shared_ptr<network::PeerGate> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void GrpcServing::SharePolling(std::shared_ptr<concurrency::Polling> polling) {
  std::lock_guard lock(mu_);
  polling_ = std::move(polling);
}

void GrpcServing::UseThreads(concurrency::ThreadStart start, std::shared_ptr<concurrency::BurstLog> refusals,
                             std::chrono::milliseconds idleLimit) {
  std::lock_guard lock(mu_);
  start_ = std::move(start);
  refusals_ = std::move(refusals);
  idleLimit_ = idleLimit;
}

void GrpcServing::UsePeerLimits(const PeerLimits& limits) {
  std::lock_guard lock(mu_);
  peers_ = limits;
}

void GrpcServing::UseHealth(std::shared_ptr<HealthBoard> board) {
  std::lock_guard lock(mu_);
  board_ = std::move(board);
}

namespace {

int milliseconds(std::chrono::milliseconds ms) { return static_cast<int>(ms.count()); }

void usePeerLimits(grpc::ServerBuilder& builder, const PeerLimits& peers) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds(peers.keepaliveTime));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds(peers.keepaliveTimeout));
  // A terminal between events has no data on the wire: it is pinged all the same, as often as
  // the keep-alive time says.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, milliseconds(peers.keepaliveTime));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, PeerLimits::kMaxStreams);
  // Closed once no call has been in progress for that long; a subscription is a call in progress.
  if (peers.maxIdle.count() > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, milliseconds(peers.maxIdle));
  if (peers.maxThreads > 0) {
    grpc::ResourceQuota quota;
    quota.SetMaxThreads(static_cast<int>(std::min<std::size_t>(peers.maxThreads, INT32_MAX)));
    builder.SetResourceQuota(quota);
  }
}

}  // namespace

void GrpcServing::UseMetrics(std::shared_ptr<metrics::Metrics> metrics) {
  std::lock_guard lock(mu_);
  metrics_ = std::move(metrics);
}

vexo10::Status GrpcServing::Run(int port, const std::string& serviceName, const Configure& configure,
                                const std::function<void(int)>& onListening, AsyncService* async) {
  PeerLimits peers;
  std::shared_ptr<metrics::Metrics> metrics;
  std::vector<std::string> addresses;
  std::shared_ptr<network::PeerGate> gate;
  {
    std::lock_guard lock(mu_);
    peers = peers_;
    gate = gate_;
    metrics = metrics_;
    addresses = addresses_;
  }
  // The door listens and admits; gRPC gets only the connections it hands over.
  auto door = Door::Open(addresses, port,
                         {.gate = gate, .maxPerAddress = peers.maxConnectionsPerAddress, .log = [](const std::string& line) {
                            logger::ConsoleLog(line);
                          }});
  if (!door) return std::unexpected(door.error());
  // A process-wide setting that every builder reads; setting it again changes nothing.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  usePeerLimits(builder, peers);
  // A completion-queue service counts its calls itself, sparing every call the interceptor's hops.
  Interceptors interceptors;
  if (metrics && async) async->CountCalls(*metrics);
  if (metrics && !async) interceptors = metrics->RpcInterceptors();
  configure(builder, interceptors);
  if (!interceptors.empty()) builder.experimental().SetInterceptorCreators(std::move(interceptors));
  auto queue = builder.AddCompletionQueue();
  std::shared_ptr<concurrency::Polling> polling;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    health_ = board_->NewService(serviceName);
    if (gate_) health_->UseGate([gate = gate_](const grpc::ServerContextBase& context) { return Refusal(gate.get(), context); });
    builder.RegisterService(health_.get());
    queue_ = std::move(queue);
    polling = polling_;
    server_ = builder.BuildAndStart();
    if (!server_) return vexo10::fail(fmt::format("gRPC server on port {} did not start", door.value()->Port()));
    if (auto serving = door.value()->Serve(*acceptor, start_); !serving) {
      server_->Shutdown();
      server_.reset();
      return serving;
    }
    door_ = std::move(*door);
    acceptor_ = std::move(acceptor);
    health_->Listening(true);
    // Before a Stop can shut the queue down.
    if (async) {
      async_ = async;
      async->AwaitCalls(*queue_);
      polling->LoopBegins();
    }
  }
  if (onListening) onListening(door_->Port());
  if (async) {
    concurrency::CompletionLoop(*queue_, start_, refusals_, idleLimit_).Run();
    polling->LoopEnds();
  } else {
    polling->Cover(*queue_);
  }
  server_->Wait();
  return {};
}

void GrpcServing::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  if (!server_) return;
  if (!stopper_.joinable() && !shutDown_) {
    // Health watchers learn of the stop first.
    health_->Listening(false);
    auto stopper = start_([this] { shutDown(); });
    if (!stopper) {
      if (refusals_) refusals_->Refused(stopper.error().text());
      lock.unlock();
      shutDown();  // unbounded, but the stop still happens
      return;
    }
    stopper_ = std::move(*stopper);
  }
  shutDownDone_.wait_for(lock, kGrace + kStopSlack, [this] { return shutDown_; });
}

void GrpcServing::AwaitStop() {
  std::unique_lock lock(mu_);
  shutDownDone_.wait(lock, [this] { return shutDown_ || !server_; });
}

void GrpcServing::shutDown() {
  // No connection is handed over any more: a server that has shut down would neither serve nor
  // close it.
  door_->Close();
  // Streams, which never end by themselves, get a moment before they are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + kGrace);
  if (async_) async_->WaitForCalls();
  queue_->Shutdown();  // nothing adds to it any more
  polling_->Release();
  std::lock_guard lock(mu_);
  shutDown_ = true;
  shutDownDone_.notify_all();
}

GrpcServing::~GrpcServing() {
  if (stopper_.joinable()) stopper_.join();
}

}  // namespace grpc_serving
