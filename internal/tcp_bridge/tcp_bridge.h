#pragma once
// The framed-JSON bridge: clients that cannot speak gRPC send JSON requests in bridge frames
// over TCP; each connection gets its own gRPC connection to the register access service and so
// its own session there.
//
// Threads: one per connection runs its loop and its requests (reading frames, running each
// request, writing its answer); one thread of the bridge sends the keep-alive pings of requests
// that run long (see Pinger).

#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <future>
#include <thread>

#include "api/grpc/vexo/vexo.grpc.pb.h"
#include "internal/concurrency/worker_pool.h"
#include "internal/metrics/metrics.h"
#include "internal/tcp_bridge/memory_budget.h"
#include "internal/tcp_bridge/pinger.h"
#include "internal/vexo_manager/bridge_secret.h"
#include "pkg/vexo/error.h"

namespace tcp_bridge {


// Where the bridge writes its diagnostics, one line per call (the console log by default).
using LogFn = std::function<void(std::string_view)>;

inline constexpr std::chrono::milliseconds kPingInterval{3000};
inline constexpr std::chrono::milliseconds kRegistrationTimeout{5000};
// Live connections, each holding a thread and a session: the next one is closed at once.
inline constexpr size_t kDefaultMaxConnections = 512;
// Live connections from one peer address (whatever its port): one device cannot take them all.
inline constexpr size_t kDefaultMaxConnectionsPerAddress = 64;
// How long a new connection may take to send its first whole frame: one that never speaks must
// not hold its thread for ever.
inline constexpr std::chrono::milliseconds kFirstFrameWait{60000};
// How long a frame, header and payload, may take from its first byte to its last: one dripped a
// byte at a time must not hold its share of the memory budget for ever. Between frames a
// connection may stay idle for ever.
inline constexpr std::chrono::milliseconds kFrameWait{60000};

// TCP keep-alive and the user timeout of every accepted socket, so that a peer that vanished
// without a FIN (power lost, cable pulled) ends its connection, and its session, within about two
// minutes: unanswered probes end a waiting read, and the user timeout a write that the peer
// never acknowledges (or never opens its window for).
struct KeepAlive {
  std::chrono::seconds idle{60};      // quiet time before the first probe
  std::chrono::seconds interval{10};  // between probes
  int probes = 3;                     // unanswered probes that end the connection
  std::chrono::milliseconds userTimeout{90000};
};

// The bounds and timings of a bridge; the defaults are the service's.
struct BridgeSettings {
  // The IP addresses it listens on, one port for all; by default every IPv4 interface.
  std::vector<std::string> addresses{"0.0.0.0"};
  std::chrono::milliseconds pingInterval = kPingInterval;
  size_t maxConnections = kDefaultMaxConnections;
  size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  // Bytes the frames being read and parsed may hold across all connections (see FrameCost).
  uint64_t memory = kDefaultBridgeMemory;
  std::chrono::milliseconds frameWait = kFrameWait;
  std::chrono::milliseconds firstFrameWait = kFirstFrameWait;
  // Whether a peer may connect at all, asked before anything else; a refused connection is
  // closed at once, and the caller logs it. Empty: every peer is admitted.
  std::function<bool(const sockaddr_storage& peer)> admits;
  KeepAlive keepAlive;
  // Drivers in this process read ZDM10_UEM_FILE from its environment, which "connect" sets; a
  // hosted driver gets the file with its Create, and the environment is left alone.
  bool uemInProcessEnvironment = true;
  // The secret that proves to the register service that a Create naming a UEM file comes from
  // this bridge; none: such a Create goes without it, and the service ignores the file.
  std::shared_ptr<const vexo_manager::BridgeSecret> secret;
  // Where the answered frames are counted; none: not counted.
  std::shared_ptr<metrics::Metrics> metrics;
};

class Connection;

// A request's task for the metrics: one of the tasks the bridge knows, else "unknown".
std::string_view TaskLabel(const nlohmann::json& request);

// One accepted connection's client: the loop over its frames and its own gRPC client of the
// register access service. Used by its connection's thread; only Cancel may be called from
// elsewhere.
class TcpBridgeClient {
 public:
  // The registration wait reads on `pool`; `pinger` pings while a request runs; each frame's
  // cost is reserved in `budget` (none: not counted). All three must outlive the client. Of
  // `settings` the client uses the frame timings, uemInProcessEnvironment and metrics.
  TcpBridgeClient(uint32_t grpcUserPort, LogFn log, concurrency::WorkerPool& pool, Pinger& pinger,
                  const BridgeSettings& settings = {}, MemoryBudget* budget = nullptr);
  ~TcpBridgeClient();
  TcpBridgeClient(const TcpBridgeClient&) = delete;
  TcpBridgeClient& operator=(const TcpBridgeClient&) = delete;

  // The loop of one connection, until the client closes, a read fails or a marker is wrong.
  void handleClient(Connection& conn);
  // One request object's answer object (without "uuid", which the loop adds).
  nlohmann::json execute(const nlohmann::json& request);
  // Frames the object (nothing: an empty payload) and writes it in one write.
  void sendResponse(Connection& conn, const nlohmann::json* object);
  // Ends the TCP connection and the gRPC connection.
  void Close(Connection& conn);

  nlohmann::json connect(const std::string& instanceName, const std::string& uemFile);
  nlohmann::json state();
  nlohmann::json callMethod(const std::string& json);

  // Cancels the gRPC call in flight and the registration wait, so a stopping server need not
  // wait for a slow driver. Thread-safe.
  void Cancel();

 private:
  // Runs one request, pinged while it runs, and writes its answer.
  void serveRequest(Connection& conn, const nlohmann::json& request);
  // Reserves a frame's cost in the budget into `held` once its length is known.
  AdmitFrame reserveInto(std::optional<MemoryBudget::Reservation>& held);
  // The first message of the registration stream, or why there was none within `timeout`.
  vexo10::Expected<vexo::Result> waitForResponseWithTimeout(std::chrono::milliseconds timeout);
  // Ends the registration stream and drops the connection and the stub; false if there was none.
  // After a failed registration the closed connection is kept (KeepClosed::Yes): calls then fail
  // as calls on a closed connection, and Close still reports closing it.
  enum class KeepClosed { No, Yes };
  bool closeGrpc(KeepClosed keep = KeepClosed::No);
  // A fresh context for a unary call, cancellable through Cancel while it is in flight.
  template <class Request, class Response>
  grpc::Status call(grpc::Status (vexo::VexoService::Stub::*rpc)(grpc::ClientContext*, const Request&, Response*),
                    const Request& request, Response* response);

  uint32_t grpcUserPort_;
  LogFn log_;
  concurrency::WorkerPool& pool_;
  Pinger& pinger_;
  std::chrono::milliseconds frameWait_;
  std::chrono::milliseconds firstFrameWait_;
  MemoryBudget* budget_;
  bool uemInProcessEnvironment_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::optional<std::string> uemFile_;  // sent with the Create of "connect", for a hosted driver
  std::shared_ptr<const vexo_manager::BridgeSecret> secret_;  // sent with uemFile_

  std::shared_ptr<grpc::Channel> grpcConn_;
  std::unique_ptr<vexo::VexoService::Stub> grpcClient_;
  std::unique_ptr<grpc::ClientContext> registerContext_;
  std::unique_ptr<grpc::ClientReaderWriter<google::protobuf::Empty, vexo::Result>> registerStream_;
  std::shared_future<bool> registerRead_;  // the registration stream's first read, once started
  bool registerFinished_ = false;
  bool grpcClosed_ = false;  // a closed connection is kept in place of grpcConn_
  std::string idempotencyKey_;  // the running request's, for its gRPC call; empty: none

  std::mutex cancelMu_;  // guards the two pointers Cancel reaches and the flag
  grpc::ClientContext* inFlight_ = nullptr;
  grpc::ClientContext* registering_ = nullptr;
  bool cancelled_ = false;
};

// The listener on 0.0.0.0:<port> and its connections.
class TcpBridge {
 public:
  // grpcUserPort: the port of the register access service on 127.0.0.1 that every connection
  // dials. log: the console log unless given.
  // threads: how connection and request threads start (tests refuse them).
  explicit TcpBridge(uint32_t grpcUserPort, BridgeSettings settings = {}, LogFn log = {},
                     concurrency::ThreadStart threads = concurrency::SystemThreads());
  // Stops; the thread running StartServer or Serve must have returned before destruction.
  ~TcpBridge();
  TcpBridge(const TcpBridge&) = delete;
  TcpBridge& operator=(const TcpBridge&) = delete;

  // Listens on its addresses' port, logs it and serves until Stop; only a listen failure is
  // returned ("failed to listen: listen tcp 0.0.0.0:4043: bind: ..."). onListening gets the bound
  // port.
  vexo10::Status StartServer(int port, std::function<void(int)> onListening = {});
  // The two halves of StartServer: bind and listen (the bound port, useful with port 0), then
  // accept until Stop (connections are closed and their threads joined before it returns).
  vexo10::Expected<int> Listen(int port);
  void Serve();
  // Closes the listener and every connection, and cancels their gRPC calls. Thread-safe.
  void Stop();
  // Connections whose thread has not ended yet.
  size_t Connections();
  // The most connections let in at once (the operator's figures show it beside Connections).
  size_t MaxConnections() const { return settings_.maxConnections; }
  // Bytes reserved now by the frames being read and served, and the most allowed.
  uint64_t MemoryInUse() { return budget_.Reserved(); }
  uint64_t MemoryLimit() const { return budget_.Total(); }

  const uint32_t GrpcUserPort;

 private:
  struct Live {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<TcpBridgeClient> client;
    std::string host;  // the peer's address without its port
  };
  // The count of connection threads, which each thread holds a share of: a thread tells of its
  // end through it after its last use of the bridge, and Serve waits on it. Shared, so that it
  // is still there while the last thread lets go of its lock.
  struct Threads {
    std::mutex mu;
    std::condition_variable ended;
    size_t count = 0;
  };
  void accepted(int fd, const sockaddr_storage& peer);
  // Whether one more connection may come in from `host`; logs a refusal. Under mu_.
  bool roomFor(const std::string& host);
  // Drops a connection from live_, closing it. Under mu_.
  void forget(uint64_t id);
  void setSocketOptions(int fd);
  // The body of a connection's thread.
  void serveConnection(uint64_t id);

  BridgeSettings settings_;
  LogFn log_;
  concurrency::ThreadStart threads_;
  concurrency::BurstLog refusals_;  // connections closed over the cap or for want of a thread
  // Connections closed over the cap of one address. Its bursts end only after a quiet minute: a
  // connection let in from elsewhere says nothing about the crowded address.
  concurrency::BurstLog crowdedAddresses_;
  MemoryBudget budget_;  // before live_: its clients hold reservations
  const std::shared_ptr<Threads> running_ = std::make_shared<Threads>();
  concurrency::WorkerPool pool_;  // after everything its tasks use
  Pinger pinger_;

  std::mutex mu_;  // guards everything below
  std::vector<int> listenFds_;  // one per address
  int wakeFd_ = -1;  // written by Stop, so that Serve's poll returns
  bool stopped_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Live> live_;
  std::map<std::string, size_t, std::less<>> liveFrom_;  // live connections by peer host; none at 0
};

}  // namespace tcp_bridge
