#include "internal/tcp_bridge/tcp_bridge.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <future>

#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/connection.h"
#include "pkg/logger/console.h"

namespace tcp_bridge {

using nlohmann::json;

namespace {

const json kPing = {{"task", "ping"}};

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
  const ReadSome source = conn.Reader();
  for (;;) {
    FrameRead frame = ReadFrame(source);
    if (frame.kind == FrameRead::Kind::End) return;
    if (frame.kind == FrameRead::Kind::Failed) {
      log_(frame.error);
      return;
    }
    json request = json::object();
    if (!frame.payload.empty()) {
      auto decoded = DecodeObject(frame.payload);
      if (!decoded) {
        log_("invalid JSON: " + decoded.error().text());
        continue;  // not answered; the connection stays
      }
      if (!decoded->is_null()) request = std::move(*decoded);
    }
    log_(fmt::format("Received from {}: {}\n", conn.RemoteAddr(), PlusV(request)));
    serveRequest(conn, request);
  }
}

void TcpBridgeClient::serveRequest(Connection& conn, const json& request) {
  // The task owns the promise: the hand-over stays valid until the task has let go of it.
  auto result = std::make_shared<std::promise<json>>();
  auto answer = result->get_future();
  auto running = pool_.Run([this, &request, result] {
    json out;
    try {
      out = execute(request);
    } catch (const std::exception& e) {
      out = json{{"error", 705}, {"description", fmt::format("Внутренняя ошибка Tcp Bridge: {}", e.what())}};
    }
    if (auto uuid = request.find("uuid"); uuid != request.end()) out["uuid"] = *uuid;
    result->set_value(std::move(out));  // `request` is not touched after this
  });
  if (!running) {
    json out{{"error", 705}, {"description", fmt::format("Внутренняя ошибка Tcp Bridge: {}", running.error().text())}};
    if (auto uuid = request.find("uuid"); uuid != request.end()) out["uuid"] = *uuid;
    result->set_value(std::move(out));
  }
  // Pings while the request runs: one interval after it started and every interval after that.
  const auto started = std::chrono::steady_clock::now();
  for (int k = 1; answer.wait_until(started + k * pingInterval_) == std::future_status::timeout; ++k) {
    log_("PING\n");
    sendResponse(conn, &kPing);
  }
  const json out = answer.get();
  log_(fmt::format("Send to {}: {}\n", conn.RemoteAddr(), PlusV(out)));
  sendResponse(conn, &out);
}

void TcpBridgeClient::sendResponse(Connection& conn, const json* object) {
  std::string payload;
  if (object) {
    auto encoded = EncodeAnswer(*object);
    if (!encoded) {
      log_("json marshal error: " + encoded.error().text());
      return;
    }
    payload = std::move(*encoded);
  }
  if (auto st = conn.Write(EncodeFrame(payload)); !st) log_("write error: " + st.error().text());
}

void TcpBridgeClient::Close(Connection& conn) {
  if (conn.Close()) log_(fmt::format("TCP connection closed {}\n", conn.RemoteAddr()));
  if (closeGrpc()) log_("gRPC connection closed");
}

// ---- the listener ----

TcpBridge::TcpBridge(uint32_t grpcUserPort, std::chrono::milliseconds pingInterval, LogFn log,
                     vexo_manager::ThreadStart threads)
    : GrpcUserPort(grpcUserPort), pingInterval_(pingInterval),
      log_(log ? std::move(log) : LogFn([](std::string_view line) { logger::ConsoleLog(line); })),
      threads_(threads),
      refusals_([this](const std::string& what) { log_(fmt::format("connection closed: {}\n", what)); }),
      pool_(WorkerPool::kDefaultIdleLimit, std::move(threads)) {}

TcpBridge::~TcpBridge() {
  Stop();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

vexo10::Expected<int> TcpBridge::Listen(int port) {
  const std::string address = fmt::format("0.0.0.0:{}", port);
  auto failure = [&](std::string_view op, int err) {
    return vexo10::fail(fmt::format("failed to listen: listen tcp {}: {}: {}", address, op, std::strerror(err)));
  };
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  // Lets a restarted service bind while old connections linger in TIME_WAIT; a live listener
  // on the port still refuses the bind.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("bind", err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("listen", err);
  }
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);

  std::lock_guard lock(mu_);
  if (stopped_ || listenFd_ >= 0) {
    ::close(fd);
    return vexo10::fail(fmt::format("failed to listen: listen tcp {}: the bridge is {}", address,
                                    stopped_ ? "stopped" : "listening already"));
  }
  listenFd_ = fd;
  return ntohs(addr.sin_port);
}

vexo10::Status TcpBridge::StartServer(int port, std::function<void(int)> onListening) {
  auto bound = Listen(port);
  if (!bound) return std::unexpected(bound.error());
  log_(fmt::format("TCP server listening on 0.0.0.0:{}", *bound));
  if (onListening) onListening(*bound);
  Serve();
  return {};
}

void TcpBridge::Serve() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = listenFd_;
  }
  while (fd >= 0) {
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      accepted(conn);
      continue;
    }
    const int err = errno;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
    }
    if (err == EINTR || err == ECONNABORTED) continue;
    log_(fmt::format("accept error: accept tcp 0.0.0.0: {}", std::strerror(err)));
    if (outOfResources(err)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::map<uint64_t, Worker> left;
  {
    std::lock_guard lock(mu_);
    left.swap(workers_);
  }
  for (auto& [id, worker] : left) worker.thread.join();
}

void TcpBridge::accepted(int fd) {
  // Small frames must not wait for Nagle's algorithm.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::lock_guard lock(mu_);
  if (stopped_) {
    ::close(fd);
    return;
  }
  reapDone();
  const uint64_t id = nextId_++;
  Worker& worker = workers_[id];
  worker.conn = std::make_shared<Connection>(fd);
  worker.client = std::make_shared<TcpBridgeClient>(GrpcUserPort, log_, pool_, pingInterval_);
  auto started = threads_([this, id, conn = worker.conn, client = worker.client] {
    client->handleClient(*conn);
    std::lock_guard done(mu_);
    if (auto it = workers_.find(id); it != workers_.end()) it->second.done = true;
  });
  if (!started) {
    refusals_.Refused(started.error().text());
    workers_.erase(id);  // closes the connection
    return;
  }
  refusals_.Recovered();
  worker.thread = std::move(*started);
}

void TcpBridge::reapDone() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->second.done) {
      ++it;
      continue;
    }
    it->second.thread.join();
    it = workers_.erase(it);
  }
}

void TcpBridge::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (auto& [id, worker] : workers_) {
    worker.conn->Shutdown();
    worker.client->Cancel();
  }
}

}  // namespace tcp_bridge
