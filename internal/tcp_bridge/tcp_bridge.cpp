/*
 * Accepts TCP connections and runs each one on a detached thread that reads JSON frames, runs the
 * request in each and writes its answer. Listen opens the sockets and must come before Serve,
 * which polls them and hands every new socket to accepted; that records it in live_ and starts a
 * thread for serveConnection, which runs handleClient to its end. The mutex mu_ guards the
 * listening state and the live connections, while running_ separately counts threads so that Serve
 * can wait for the last one. Stop may come from another thread: it sets stopped_, wakes the poll
 * and interrupts the connections, but waits for none of them.
 */
#include "internal/tcp_bridge/tcp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <future>

#include "internal/network/listen_addresses.h"
#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/connection.h"
#include "pkg/logger/console.h"

namespace tcp_bridge {

using nlohmann::json;

namespace {

// Accept failures that mean the process is out of something: retrying at once would only spin.
bool outOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

// ---- the connection loop ----

void TcpBridgeClient::handleClient(Connection& conn) {
  // Close runs on every way out of the loop.
  struct Closer {
    TcpBridgeClient& client;
    Connection& conn;
    ~Closer() { client.Close(conn); }
  } closer{*this, conn};

  log_("Client connected: " + conn.RemoteAddr());
  // The first frame must be whole within firstFrameWait_ of the accept; after it a connection
  // may stay idle between frames. Every frame must be whole within frameWait_ of its first byte.
  const Deadline firstFrame{conn.AcceptedAt() + firstFrameWait_,
                            fmt::format("no complete frame within {} ms of connecting", firstFrameWait_.count())};
  // Two readers, because only the wait for the first frame is bounded: later frames are awaited
  // through one without a deadline, so a connection may idle between them.
  const ReadSome firstSource = conn.Reader(firstFrame);
  const ReadSome source = conn.Reader();
  for (bool first = true;; first = false) {
    const auto inFrame = [&] {
      Deadline whole{std::chrono::steady_clock::now() + frameWait_,
                     fmt::format("frame not complete within {} ms of its first byte", frameWait_.count())};
      // For the first frame the earlier deadline counts. With both waits at 60 s, a first byte 50
      // s after the accept would allow until 110 s, but firstFrame still ends it at 60 s.
      return conn.Reader(first && firstFrame.at < whole.at ? firstFrame : std::move(whole));
    };
    // Declared inside the loop so that every way out of a pass, each `continue` included, gives
    // the reservation back before the next frame is awaited.
    std::optional<MemoryBudget::Reservation> held;  // the frame's memory, until its answer is written
    FrameRead frame = ReadFrame(first ? firstSource : source, inFrame, reserveInto(held));
    if (frame.kind == FrameRead::Kind::End) return;
    if (frame.kind == FrameRead::Kind::Failed) {
      log_(frame.error);
      return;
    }
    // An empty payload or a JSON null leaves this empty object, which execute answers with error
    // 705 because it has no "task".
    json request = json::object();
    if (!frame.payload.empty()) {
      // Reading it must not take more than its frame holds in the budget.
      const auto length = static_cast<uint32_t>(frame.payload.size());
      if (const uint64_t cost = ParseCost(frame.payload); cost > ParseAllowance(length)) {
        log_(fmt::format("frame of {} bytes refused: reading its JSON may take {} bytes of memory, more than the {} "
                         "a frame of its length holds",
                         length, cost, ParseAllowance(length)));
        continue;  // not answered, as an undecodable payload; the connection stays
      }
      auto decoded = DecodeObject(frame.payload);
      if (!decoded) {
        log_(EscapeControls("invalid JSON: " + decoded.error().text()));
        continue;  // not answered; the connection stays
      }
      if (!decoded->is_null()) request = std::move(*decoded);
    }
    log_(EscapeControls(fmt::format("Received from {}: {}\n", conn.RemoteAddr(), PlusV(request))));
    serveRequest(conn, request);
  }
}

// The returned function keeps a reference to `held`, so it must not be used after the loop pass
// that owns `held`. A refused reservation leaves `held` empty and comes back as the failure text.
AdmitFrame TcpBridgeClient::reserveInto(std::optional<MemoryBudget::Reservation>& held) {
  if (!budget_) return {};
  return [this, &held](uint32_t length) -> vexo10::Status {
    auto reserved = budget_->Reserve(FrameCost(length));
    if (!reserved) return vexo10::fail(fmt::format("frame of {} bytes refused: {}", length, reserved.error().text()));
    held = std::move(*reserved);
    return {};
  };
}

void TcpBridgeClient::serveRequest(Connection& conn, const json& request) {
  json out;
  {
    // The inner block ends the watch before the answer is logged and written. The catch lies
    // inside it, so a task that throws is unwatched at the same point.
    const Pinger::Watch pinged = pinger_.Start(conn);
    try {
      out = execute(request);
    } catch (const std::exception& e) {
      // A task that throws a standard exception still gets an answer, and the connection goes on
      // to its next frame.
      out = json{{"error", 705}, {"description", fmt::format("Внутренняя ошибка Tcp Bridge: {}", e.what())}};
    }
  }  // no ping from here on
  if (metrics_) {
    const auto code = out.find("error");
    // -1 stands for an answer whose "error" is missing or not an integer.
    metrics_->BridgeFrame(TaskLabel(request), code != out.end() && code->is_number_integer() ? code->get<int64_t>() : -1);
  }
  // Copied back as it came, whatever its JSON type, and into error answers too, so the client can
  // match the answer to its request.
  if (auto uuid = request.find("uuid"); uuid != request.end()) out["uuid"] = *uuid;
  log_(EscapeControls(fmt::format("Send to {}: {}\n", conn.RemoteAddr(), PlusV(out))));
  sendResponse(conn, &out);
}

void TcpBridgeClient::sendResponse(Connection& conn, const json* object) {
  std::string payload;
  if (object) {
    auto encoded = EncodeAnswer(*object);
    if (!encoded) {
      log_("json marshal error: " + encoded.error().text());
      // Nothing is sent for an answer that cannot be encoded; the connection stays open.
      return;
    }
    payload = std::move(*encoded);
  }
  // A failed write is only logged. The loop in handleClient ends through its next read, not from
  // here.
  if (auto st = conn.Write(EncodeFrame(payload)); !st) log_("write error: " + st.error().text());
}

// The TCP side goes first because closeGrpc may have to wait for the registration reader. Each
// line is logged only if that side reports there was something to close.
void TcpBridgeClient::Close(Connection& conn) {
  if (conn.Close()) log_(fmt::format("TCP connection closed {}\n", conn.RemoteAddr()));
  if (closeGrpc()) log_("gRPC connection closed");
}

// ---- the listener ----

TcpBridge::TcpBridge(uint32_t grpcUserPort, BridgeSettings settings, LogFn log, concurrency::ThreadStart threads)
    : GrpcUserPort(grpcUserPort), settings_(settings),
      // Batched: two lines per request would otherwise cost two system calls each.
      log_(log ? std::move(log) : LogFn(logger::BatchedConsoleLog())),
      threads_(threads),
      refusals_([this](const std::string& what) { log_(fmt::format("connection closed: {}\n", what)); }),
      crowdedAddresses_([this](const std::string& what) { log_(fmt::format("connection closed: {}\n", what)); }),
      budget_(settings_.memory),
      pool_(concurrency::WorkerPool::kDefaultIdleLimit, threads), pinger_(settings_.pingInterval, log_, std::move(threads)) {}

// The listening sockets are closed here and not in Stop, since Serve may still be polling them
// when Stop runs; a descriptor closed then could be reused for something else under the poll.
TcpBridge::~TcpBridge() {
  Stop();
  std::lock_guard lock(mu_);
  for (int fd : listenFds_) ::close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

namespace {

// A listening socket on address:port (port 0: the system's choice); its port is written back.
vexo10::Expected<int> listenOn(const std::string& address, int& port) {
  // Built from the requested port before the bind, so a failure names what was asked for, even
  // port 0.
  const std::string where = network::WithPort(address, port);
  auto failure = [&](std::string_view op, int err) {
    return vexo10::fail(fmt::format("failed to listen: listen tcp {}: {}: {}", where, op, std::strerror(err)));
  };
  auto addr = network::SocketAddressOf(address, port);
  if (!addr) return failure("address", EINVAL);
  const int fd = socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  // Lets a restarted service bind while old connections linger in TIME_WAIT; a live listener
  // on the port still refuses the bind.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // listen is tried only after bind succeeded; the result names the step that failed, or is null
  // when both went through.
  const char* failedOp = bind(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->size) != 0 ? "bind"
                         : listen(fd, SOMAXCONN) != 0                                               ? "listen"
                                                                                                    : nullptr;
  if (failedOp != nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failure(failedOp, err);
  }
  // Needed for port 0, where only the system knows which port the bind got.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr->storage), &addr->size);
  port = network::PortOf(addr->storage);
  return fd;
}

}  // namespace

vexo10::Expected<int> TcpBridge::Listen(int port) {
  std::vector<int> fds;
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (const auto& address : settings_.addresses) {
    // `port` is updated by each call: asked for 0, the first address may get 40001, and the second
    // then asks for 40001. If that one is taken there, the whole Listen fails and the sockets
    // opened so far are closed.
    auto fd = listenOn(address, port);  // every further address on the port the first got
    if (!fd) {
      closeAll();
      return std::unexpected(fd.error());
    }
    fds.push_back(*fd);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard lock(mu_);
  // Checked only now, under the lock, as Stop or another Listen may have run meanwhile. A refusal
  // closes just this call's descriptors and leaves a running listener alone.
  if (stopped_ || !listenFds_.empty() || wake < 0) {
    closeAll();
    if (wake >= 0) ::close(wake);
    return vexo10::fail(fmt::format("failed to listen: listen tcp {}: {}", network::WithPort(settings_.addresses.front(), port),
                                    stopped_ ? "the bridge is stopped" : wake < 0 ? "eventfd" : "the bridge is listening already"));
  }
  listenFds_ = std::move(fds);
  wakeFd_ = wake;
  return port;
}

vexo10::Status TcpBridge::StartServer(int port, std::function<void(int)> onListening) {
  auto bound = Listen(port);
  if (!bound) return std::unexpected(bound.error());
  std::string where;
  for (const auto& address : settings_.addresses) where += (where.empty() ? "" : ", ") + network::WithPort(address, *bound);
  log_(fmt::format("TCP server listening on {}", where));
  // Runs on this thread before Serve, with the sockets already listening: peers that connect
  // during the callback wait in the backlog until it returns.
  if (onListening) onListening(*bound);
  Serve();
  return {};
}

void TcpBridge::Serve() {
  std::vector<pollfd> watched;
  {
    std::lock_guard lock(mu_);
    for (int fd : listenFds_) watched.push_back({fd, POLLIN, 0});
    // The wake descriptor goes last; the accept loop below relies on that place to skip it.
    if (wakeFd_ >= 0) watched.push_back({wakeFd_, POLLIN, 0});
  }
  // Without a successful Listen there is nothing to watch, and Serve falls through to the wait at
  // its end.
  while (watched.size() > 1) {
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
    }
    for (std::size_t i = 0; i + 1 < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      sockaddr_storage peer{};
      socklen_t peerSize = sizeof peer;
      const int conn = accept4(watched[i].fd, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
      if (conn >= 0) {
        accepted(conn, peer);
        continue;
      }
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      log_(fmt::format("accept error: accept tcp 0.0.0.0: {}", std::strerror(err)));
      // The connection that could not be accepted stays queued and keeps the socket readable, so
      // the next poll would return immediately without this pause.
      if (outOfResources(err)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Every connection's thread has ended before Serve returns.
  std::unique_lock lock(running_->mu);
  // The count is raised only in accepted, which runs on this same thread, so it can only fall
  // while waiting here.
  running_->ended.wait(lock, [this] { return running_->count == 0; });
}

// With the defaults a silent peer is probed after 60 s and given up after 3 probes 10 s apart,
// about 90 s in all, which matches the user timeout of 90000 ms. The idle time and interval are
// passed in seconds, the user timeout in milliseconds.
void TcpBridge::setSocketOptions(int fd) {
  auto set = [fd](int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); };
  // Small frames must not wait for Nagle's algorithm.
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  // A peer that vanished without a word must not hold its thread and its session for ever.
  const KeepAlive& k = settings_.keepAlive;
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, k.probes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.userTimeout.count()));
}

bool TcpBridge::roomFor(const std::string& host) {
  // The newcomer is not in live_ yet, hence >=: at a limit of 512, a size of 511 lets it in and
  // 512 refuses it.
  if (live_.size() >= settings_.maxConnections) {
    refusals_.Refused(fmt::format("{} connections are open, the most allowed (OVRA_MAX_BRIDGE_CONNECTIONS)",
                                  settings_.maxConnections));
    return false;
  }
  const auto from = liveFrom_.find(host);
  if (from != liveFrom_.end() && from->second >= settings_.maxConnectionsPerAddress) {
    crowdedAddresses_.Refused(fmt::format(
        "{} connections are open from {}, the most allowed from one address (OVRA_MAX_BRIDGE_CONNECTIONS_PER_ADDRESS)",
        from->second, host));
    return false;
  }
  return true;
}

void TcpBridge::forget(uint64_t id) {
  const auto live = live_.find(id);
  if (live == live_.end()) return;
  const auto from = liveFrom_.find(live->second.host);
  // A host's entry goes with its last connection, so the map does not grow with every address ever
  // seen.
  if (from != liveFrom_.end() && --from->second == 0) liveFrom_.erase(from);
  live_.erase(live);
}

void TcpBridge::accepted(int fd, const sockaddr_storage& peer) {
  if (settings_.admits && !settings_.admits(peer)) {
    ::close(fd);
    return;
  }
  setSocketOptions(fd);
  std::string host = HostText(&peer);
  // Held until the thread has started, so a concurrent Stop either finds this connection in live_
  // or has set stopped_ before the check.
  std::lock_guard lock(mu_);
  if (stopped_ || !roomFor(host)) {
    ::close(fd);
    return;
  }
  const uint64_t id = nextId_++;
  ++liveFrom_[host];
  // From here the Connection owns the descriptor, so later failures must go through forget and not
  // close it directly. `host` is moved from only after it was counted.
  live_[id] = Live{std::make_shared<Connection>(fd),
                   std::make_shared<TcpBridgeClient>(GrpcUserPort, log_, pool_, pinger_, settings_, &budget_),
                   std::move(host)};
  {
    std::lock_guard count(running_->mu);
    ++running_->count;
  }
  // The thread holds its own share of the counter, because Serve may return and the bridge be
  // destroyed as soon as the count reaches 0.
  auto started = threads_([this, id, running = running_] {
    serveConnection(id);
    // The bridge may be gone from here on.
    std::lock_guard count(running->mu);
    --running->count;
    running->ended.notify_all();
  });
  if (!started) {
    {
      std::lock_guard count(running_->mu);
      --running_->count;
    }
    refusals_.Refused(started.error().text());
    forget(id);  // closes the connection
    return;
  }
  started->detach();
  refusals_.Recovered();
}

void TcpBridge::serveConnection(uint64_t id) {
  Live live;
  {
    std::lock_guard lock(mu_);
    // A copy, so that the connection and client outlive their entry in live_. It is declared
    // before the final lock and so destroyed after the unlock, which keeps their teardown from
    // holding up mu_.
    live = live_.at(id);
  }
  live.client->handleClient(*live.conn);
  std::lock_guard lock(mu_);
  forget(id);
  // The connection and its client go with `live`, before the thread tells of its end.
}

// Counts threads, not entries of live_: a connection already forgotten but still being torn down
// is included.
size_t TcpBridge::Connections() {
  std::lock_guard lock(running_->mu);
  return running_->count;
}

void TcpBridge::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Nothing reads the eventfd back, so it stays readable and wakes Serve even if Stop ran before
  // the poll began.
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Entries are left in place for their own threads to remove. Cancel also marks the client, so a
  // gRPC call begun after this is cancelled as well.
  for (auto& [id, live] : live_) {
    live.conn->Shutdown();
    live.client->Cancel();
  }
}

}  // namespace tcp_bridge
