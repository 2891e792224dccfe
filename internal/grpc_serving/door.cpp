#include "internal/grpc_serving/door.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/network/listen_addresses.h"

namespace grpc_serving {

namespace {

bool everyInterface(const std::string& address) { return address == network::kEveryInterface || address == "::"; }

std::unexpected<vexo10::Err> failed(const std::string& address, int port, std::string_view op, int err) {
  return vexo10::fail(fmt::format("listen tcp {}: {}: {}", network::WithPort(address, port), op, std::strerror(err)));
}

// A listening socket on address:port, or the system's reason why not (also in `err`).
vexo10::Expected<int> listenOn(const std::string& address, int port, const network::SocketAddress& at, int& err) {
  const int fd = ::socket(at.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(address, port, "socket", err = errno);
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Every interface takes IPv4 peers on the IPv6 socket too, as gRPC's own listener did.
  if (at.storage.ss_family == AF_INET6 && everyInterface(address))
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at.storage), at.size) == 0;
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return failed(address, port, bound ? "listen" : "bind", err);
  }
  return fd;
}

// Every interface is first tried as one IPv6 socket that takes IPv4 too, then as IPv4 alone
// where the system has no IPv6.
vexo10::Expected<int> listenOn(const std::string& address, int port) {
  int err = 0;
  if (everyInterface(address)) {
    auto both = listenOn(address, port, *network::SocketAddressOf("::", port), err);
    if (both || (err != EAFNOSUPPORT && err != EADDRNOTAVAIL)) return both;
    return listenOn(address, port, *network::SocketAddressOf(std::string(network::kEveryInterface), port), err);
  }
  const auto at = network::SocketAddressOf(address, port);
  if (!at) return vexo10::fail(fmt::format("listen tcp {}: bad address", network::WithPort(address, port)));
  return listenOn(address, port, *at, err);
}

int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return network::PortOf(address);
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr int kStarvedPause = 100;  // ms between accepts while the process has no descriptor to spare

}  // namespace

// The connections handed to gRPC, by peer address. gRPC closes them without telling anyone, so a
// connection counts as gone once its descriptor is closed or names another socket. Only the
// accepting thread uses it.
class Door::Handed {
 public:
  // The connections of `ip` still open; the gone ones are forgotten.
  std::size_t LiveFrom(const network::Ip& ip) {
    const auto from = byPeer_.find(ip);
    if (from == byPeer_.end()) return 0;
    prune(from->second);
    const auto live = from->second.size();
    if (live == 0) byPeer_.erase(from);
    return live;
  }
  // Before the hand-over: gRPC may close the descriptor, and the system reuse its number, at once.
  static std::optional<std::pair<dev_t, ino_t>> IdOf(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  }
  void Add(const network::Ip& ip, int fd, std::pair<dev_t, ino_t> id) {
    byPeer_[ip].push_back({fd, id});
    // The addresses that never came back are swept now and then, so the notes stay in
    // proportion to the connections open.
    if (++entries_ > sweepAt_) sweep();
  }

 private:
  struct Socket {
    int fd;
    std::pair<dev_t, ino_t> id;
    bool Gone() const { return IdOf(fd) != id; }
  };
  void prune(std::vector<Socket>& sockets) {
    entries_ -= std::erase_if(sockets, [](const Socket& s) { return s.Gone(); });
  }
  void sweep() {
    for (auto from = byPeer_.begin(); from != byPeer_.end();) {
      prune(from->second);
      from = from->second.empty() ? byPeer_.erase(from) : std::next(from);
    }
    sweepAt_ = std::max(kFirstSweep, 2 * entries_);
  }

  static constexpr std::size_t kFirstSweep = 1024;
  std::map<network::Ip, std::vector<Socket>> byPeer_;
  std::size_t entries_ = 0;
  std::size_t sweepAt_ = kFirstSweep;
};

vexo10::Expected<std::unique_ptr<Door>> Door::Open(const std::vector<std::string>& addresses, int port, Rules rules) {
  std::vector<int> listeners;
  auto closeAll = [&] {
    for (int fd : listeners) ::close(fd);
  };
  bool everyInterfaceOpen = false;
  for (const auto& address : addresses) {
    if (everyInterface(address) && everyInterfaceOpen) continue;  // "0.0.0.0" and "::" are one socket
    auto fd = listenOn(address, port);
    if (!fd) {
      closeAll();
      return std::unexpected(fd.error());
    }
    listeners.push_back(*fd);
    everyInterfaceOpen = everyInterfaceOpen || everyInterface(address);
    port = boundPort(*fd);
  }
  return std::unique_ptr<Door>(new Door(std::move(listeners), port, std::move(rules)));
}

Door::Door(std::vector<int> listeners, int port, Rules rules)
    : listeners_(std::move(listeners)), port_(port), rules_(std::move(rules)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handed_(std::make_unique<Handed>()),
      crowded_([log = rules_.log](const std::string& what) {
        if (log) log(what);
      }),
      starved_([log = rules_.log](const std::string& what) {
        if (log) log(what);
      }) {}

Door::~Door() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

vexo10::Status Door::Serve(grpc::experimental::ExternalConnectionAcceptor& acceptor,
                           const concurrency::ThreadStart& start) {
  if (wake_ < 0) return vexo10::fail(fmt::format("eventfd: {}", std::strerror(errno)));
  std::vector<pollfd> waits;
  for (int fd : listeners_) waits.push_back({fd, POLLIN, 0});
  waits.push_back({wake_, POLLIN, 0});
  auto accepting = start([this, &acceptor, waits = std::move(waits)]() mutable { acceptLoop(acceptor, waits); });
  if (!accepting) return std::unexpected(accepting.error());
  std::lock_guard lock(mu_);
  thread_ = std::move(*accepting);
  return {};
}

void Door::Close() {
  std::thread accepting;
  {
    std::lock_guard lock(mu_);
    if (wake_ >= 0) ::eventfd_write(wake_, 1);
    accepting = std::move(thread_);
  }
  if (accepting.joinable()) accepting.join();
  std::lock_guard lock(mu_);
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
}

void Door::acceptLoop(grpc::experimental::ExternalConnectionAcceptor& acceptor, std::vector<pollfd>& waits) {
  bool starved = false;
  for (;;) {
    // Out of descriptors, the listeners would wake us at once: only the close is waited for.
    const auto watched = starved ? &waits.back() : waits.data();
    const int ready = ::poll(watched, starved ? 1 : waits.size(), starved ? kStarvedPause : -1);
    if (ready < 0 && errno != EINTR) return;
    if (waits.back().revents != 0) return;
    starved = false;
    for (std::size_t i = 0; i + 1 < waits.size(); ++i)
      if (waits[i].revents != 0 && !acceptFrom(waits[i].fd, acceptor)) starved = true;
  }
}

bool Door::acceptFrom(int listener, grpc::experimental::ExternalConnectionAcceptor& acceptor) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (!outOfDescriptors(err)) return true;  // nothing more waits
      starved_.Refused(fmt::format("connection not accepted on port {}: accept: {}", port_, std::strerror(err)));
      return false;
    }
    starved_.Recovered();
    if (!admits(peer)) {
      ::close(fd);
      continue;
    }
    // Small messages must not wait for Nagle's algorithm, as on gRPC's own listener.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto ip = network::IpOf(peer);
    const bool counted = rules_.maxPerAddress > 0 && ip && !network::AlwaysAllowed(*ip);
    const auto id = Handed::IdOf(fd);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters handOver;
    handOver.listener_fd = listener;
    handOver.fd = fd;
    acceptor.HandleNewConnection(&handOver);
    if (counted && id) handed_->Add(*ip, fd, *id);
  }
}

bool Door::admits(const sockaddr_storage& peer) {
  const auto ip = network::IpOf(peer);
  if (rules_.gate && !rules_.gate->Admits(ip, "gRPC connection")) return false;
  if (rules_.maxPerAddress == 0 || !ip || network::AlwaysAllowed(*ip)) return true;
  const auto live = handed_->LiveFrom(*ip);
  if (live < rules_.maxPerAddress) return true;
  crowded_.Refused(fmt::format("connection closed: {} connections are open from {} on port {}, the most allowed from one "
                               "address ({})",
                               live, network::IpText(*ip), port_, kMaxConnectionsPerAddressSetting));
  return false;
}

}  // namespace grpc_serving
