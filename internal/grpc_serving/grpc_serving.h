#pragma once
// The life of one gRPC server, shared by both gRPC front ends: bound on its addresses (every
// interface unless told otherwise) without SO_REUSEPORT (another process on the port is an error,
// not a silent share), served until Stop. Its Door listens and admits each connection before gRPC
// sees it.
// A server with completion-queue services runs them on a CompletionLoop; one with synchronous
// services only has a queue nobody uses, so that gRPC gives its threads queues that do not poll,
// and waits on it only while the process has no loop running (see Polling).
// A stop is bounded in time: a handler stuck in a driver call holds up only the server's end.
// Every server also answers the standard health service (see HealthBoard) and server reflection,
// so that generic tools can list and call its RPCs without the .proto files.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/concurrency/completion_loop.h"
#include "internal/grpc_serving/async_service.h"
#include "internal/grpc_serving/door.h"
#include "internal/grpc_serving/health.h"
#include "internal/metrics/metrics.h"
#include "internal/network/allow_list.h"
#include "internal/network/listen_addresses.h"
#include "pkg/vexo/error.h"

namespace grpc_serving {

// The IP address of a call's peer; none for a peer that is not on IP.
std::optional<network::Ip> PeerIp(const grpc::ServerContextBase& context);

// The answer to a call from a peer outside the allow list (none when the call may go on): every
// handler asks first, since gRPC has no way to refuse a call before it reaches one.
std::optional<grpc::Status> Refusal(network::PeerGate* gate, const grpc::ServerContextBase& context);

// What a server does about peers: it pings a connection that has been quiet for keepaliveTime,
// also with no call open, and closes it when the answer takes longer than keepaliveTimeout, so a
// vanished peer's calls end within about their sum; it closes a connection that has had no call in
// progress for maxIdle (0: never). maxThreads caps gRPC's threads for the synchronous calls
// (subscriptions, health watches, the TS PIoT unary calls; 0: no cap): the call that would need
// one more is answered RESOURCE_EXHAUSTED, and the open ones go on. maxConnectionsPerAddress caps
// the connections of one peer address (127.0.0.1 and ::1 aside; 0: no cap): the next one is
// closed at once (see Door).
// A connection may carry at most kMaxStreams calls at once (a terminal needs 9 subscriptions and
// a few calls); further calls wait in the client for a place.
struct PeerLimits {
  static constexpr int kMaxStreams = 100;
  std::chrono::milliseconds keepaliveTime{60000};
  std::chrono::milliseconds keepaliveTimeout{20000};
  // Long enough for a terminal between its Connect and its subscriptions: its binding lasts as
  // long as its connection.
  std::chrono::milliseconds maxIdle{60000};
  std::size_t maxThreads = 640;  // 64 terminals x 9 subscriptions, and 64 for unary calls and pollers
  std::size_t maxConnectionsPerAddress = 64;
};

class GrpcServing {
 public:
  using Interceptors = std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;
  // Registers the service on the builder; the server's own interceptors go into the list, after
  // the metrics' (the builder takes one list only).
  using Configure = std::function<void(grpc::ServerBuilder&, Interceptors&)>;

  // The board the server reports its health on, shared with the other servers; call before
  // Run. Without one the server has a board of its own, without registers.
  void UseHealth(std::shared_ptr<HealthBoard> board);
  // The process's record of who waits on gRPC's queues, shared by its servers; call before Run.
  void SharePolling(std::shared_ptr<concurrency::Polling> polling);
  // Keep-alive and the cap on threads; call before Run.
  void UsePeerLimits(const PeerLimits& limits);
  // Where every call's status and time is counted (none: not counted); call before Run.
  void UseMetrics(std::shared_ptr<metrics::Metrics> metrics);
  // The addresses to listen on (IP texts; by default every interface); call before Run.
  void UseListenAddresses(std::vector<std::string> addresses);
  // Who may connect: the door closes any other peer's connection at once. Call before Run.
  void UseGate(std::shared_ptr<network::PeerGate> gate);

  // Builds the server (`configure` registers the service `serviceName` and its options), tells
  // onListening the bound port (useful with port 0) and serves until Stop; `async` is the
  // registered service on the completion-queue API, if any. The error when the port cannot be
  // bound; none when stopped, also when Stop came first. Thread-safe.
  vexo10::Status Run(int port, const std::string& serviceName, const Configure& configure,
                     const std::function<void(int)>& onListening, AsyncService* async = nullptr);
  // Threads for the loop's take-overs and the stop; `refusals` logs a thread the system refused;
  // a take-over thread idle for `idleLimit` ends. Call before Run.
  void UseThreads(concurrency::ThreadStart start, std::shared_ptr<concurrency::BurstLog> refusals,
                  std::chrono::milliseconds idleLimit = concurrency::WorkerPool::kDefaultIdleLimit);
  // Gives open calls kGrace, then cancels them; returns within kGrace + kStopSlack whatever a
  // handler does. Run returns once every call is done, which a handler inside a driver call that
  // never returns may hold up for ever: the object must outlive that (its destructor waits).
  void Stop();
  // Waits, without bound, until the stop has let every call go (nothing once Run never served).
  void AwaitStop();
  ~GrpcServing();

  static constexpr std::chrono::seconds kGrace{2};
  static constexpr std::chrono::seconds kStopSlack{3};

 private:
  // The stop's waiting part, on a thread of its own: the server's shutdown waits for every
  // handler, and the queue may go only after the last call object.
  void shutDown();

  std::mutex mu_;
  std::condition_variable shutDownDone_;
  bool shutDown_ = false;
  std::thread stopper_;
  concurrency::ThreadStart start_ = concurrency::SystemThreads();
  std::shared_ptr<concurrency::BurstLog> refusals_;
  std::chrono::milliseconds idleLimit_ = concurrency::WorkerPool::kDefaultIdleLimit;
  // Destroyed in the reverse order: the server before its queue and its health service.
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  // Destroyed before the acceptor it hands connections to.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<Door> door_;
  AsyncService* async_ = nullptr;
  std::shared_ptr<concurrency::Polling> polling_ = std::make_shared<concurrency::Polling>();
  std::shared_ptr<HealthBoard> board_ = std::make_shared<HealthBoard>();
  bool stopped_ = false;
  PeerLimits peers_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::vector<std::string> addresses_{std::string(network::kEveryInterface)};
  std::shared_ptr<network::PeerGate> gate_;
};

}  // namespace grpc_serving
