/*
 * Turns a socket descriptor into byte reads and writes that report failures as values naming both
 * ends. Reads pass through a small read-ahead buffer shared by the sources made from one
 * connection, so bytes fetched by one source are there for the next. Writes share a lock and a
 * leftover string, which goes out before newer bytes so that frames stay whole. A separate lock
 * covers the descriptor in closing and shutdown, so neither waits for a writer.
 */
#include "internal/tcp_bridge/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace tcp_bridge {

std::string HostText(const void* address) {
  const auto* sa = static_cast<const sockaddr*>(address);
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(address)->sin_addr, ip, sizeof ip);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &static_cast<const sockaddr_in6*>(address)->sin6_addr, ip, sizeof ip);
  else return "?";
  return ip;
}

std::string AddressText(const void* address) {
  const auto* sa = static_cast<const sockaddr*>(address);
  if (sa->sa_family == AF_INET)
    return fmt::format("{}:{}", HostText(address), ntohs(static_cast<const sockaddr_in*>(address)->sin_port));
  // The brackets keep the port apart from the address's own colons, as in "[::1]:80".
  if (sa->sa_family == AF_INET6)
    return fmt::format("[{}]:{}", HostText(address), ntohs(static_cast<const sockaddr_in6*>(address)->sin6_port));
  return "?";
}

namespace {

// How long a read may still wait for its byte; none: no limit.
std::optional<std::chrono::milliseconds> waitUntil(const std::optional<Deadline>& deadline) {
  using std::chrono::milliseconds;
  if (!deadline) return std::nullopt;
  // Rounding up turns 0.3 ms left into 1 ms, so the poll does not give up early. A moment already
  // past becomes 0, because poll takes a negative timeout as no limit.
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline->at - std::chrono::steady_clock::now()));
}

std::string socketName(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (get(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
  return AddressText(&address);
}

}  // namespace

// Both names are looked up once here, so later errors can still name a peer that has disconnected;
// a failed lookup leaves "?".
Connection::Connection(int fd)
    : fd_(fd), remote_(socketName(fd, getpeername)), local_(socketName(fd, getsockname)) {}

Connection::~Connection() { Close(); }

std::string Connection::opError(std::string_view op, int err) const {
  return fmt::format("{} tcp {}->{}: {}", op, local_, remote_, std::strerror(err));
}

ReadSome Connection::Reader(std::optional<Deadline> deadline) {
  // The source holds a plain pointer to the connection, which must outlive it, and its own copy of
  // the deadline.
  return [this, deadline = std::move(deadline)](char* buffer, size_t size) { return readSome(buffer, size, deadline); };
}

ssize_t Connection::receive(char* buffer, size_t size, std::optional<std::chrono::milliseconds> wait,
                            bool& timedOut) {
  timedOut = false;
  if (!wait) return recv(fd_, buffer, size, 0);
  // The bytes are usually there already: poll only when they are not.
  const ssize_t got = recv(fd_, buffer, size, MSG_DONTWAIT);
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
  pollfd ready{fd_, POLLIN, 0};
  const int polled = poll(&ready, 1, static_cast<int>(wait->count()));
  if (polled == 0) {
    timedOut = true;
    return -1;
  }
  // An interrupted poll also lands here with errno set to EINTR, which readSome answers with
  // another round.
  if (polled < 0) return -1;
  return recv(fd_, buffer, size, MSG_DONTWAIT);
}

vexo10::Expected<size_t> Connection::readSome(char* buffer, size_t size, const std::optional<Deadline>& deadline) {
  // The socket is asked only once the read-ahead is used up, which keeps the bytes in order.
  if (aheadPos_ == aheadEnd_) {
    // Large reads go straight into the caller's buffer.
    const bool direct = size >= ahead_.size();
    // The wait is worked out anew each round from the fixed deadline, so interruptions and false
    // wake-ups cannot extend it.
    for (;;) {
      const auto wait = waitUntil(deadline);
      bool timedOut = false;
      const ssize_t got = direct ? receive(buffer, size, wait, timedOut)
                                 : receive(ahead_.data(), ahead_.size(), wait, timedOut);
      if (timedOut) return vexo10::fail(fmt::format("read tcp {}->{}: i/o timeout: {}", local_, remote_, deadline->late));
      if (got >= 0) {
        if (direct) return static_cast<size_t>(got);
        aheadPos_ = 0;
        aheadEnd_ = static_cast<size_t>(got);
        break;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return vexo10::fail(opError("read", errno));
    }
    // End of stream leaves both positions at 0, so a later call asks the socket again.
    if (aheadEnd_ == 0) return 0;
  }
  // May hand out less than asked: with 10 bytes buffered, a read of 4 moves the position to 4 and
  // a following read of 50 gets the remaining 6.
  const size_t n = std::min(size, aheadEnd_ - aheadPos_);
  std::memcpy(buffer, ahead_.data() + aheadPos_, n);
  aheadPos_ += n;
  return n;
}

vexo10::Status Connection::Write(std::string_view bytes) {
  std::lock_guard lock(writeMu_);
  auto writeAll = [this](std::string_view rest) -> vexo10::Status {
    while (!rest.empty()) {
      // MSG_NOSIGNAL: a peer that has gone is an error value, not SIGPIPE.
      const ssize_t sent = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return vexo10::fail(opError("write", errno));
      }
      rest.remove_prefix(static_cast<size_t>(sent));
    }
    return {};
  };
  if (!unsent_.empty()) {
    const std::string rest = std::move(unsent_);
    // A moved-from string has unspecified content, so it is emptied explicitly; otherwise old
    // bytes could be sent again.
    unsent_.clear();
    if (auto st = writeAll(rest); !st) return st;
  }
  return writeAll(bytes);
}

vexo10::Expected<size_t> Connection::sendNow(std::string_view bytes) {
  for (;;) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent);
    // A full socket buffer counts as 0 bytes sent, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return vexo10::fail(opError("write", errno));
  }
}

vexo10::Expected<bool> Connection::TryWrite(std::string_view bytes) {
  std::lock_guard lock(writeMu_);
  // The tail of the earlier frame must leave first, or the new bytes would land in the middle of
  // it. If some of it still remains, none of the new bytes are sent.
  if (!unsent_.empty()) {
    auto sent = sendNow(unsent_);
    if (!sent) return std::unexpected(sent.error());
    unsent_.erase(0, *sent);
    if (!unsent_.empty()) return false;
  }
  auto sent = sendNow(bytes);
  if (!sent) return std::unexpected(sent.error());
  if (*sent == 0) return false;
  // Once a part is out, the frame has to be completed: if 5 of 12 bytes went, the last 7 are kept
  // and the call still answers true.
  unsent_.assign(bytes.substr(*sent));
  return true;
}

bool Connection::Close() {
  std::lock_guard lock(fdMu_);
  if (fd_ < 0) return false;
  ::close(fd_);
  // The -1 makes a second Close or a later Shutdown do nothing, so neither touches a descriptor
  // number the system has since given to something else.
  fd_ = -1;
  return true;
}

void Connection::Shutdown() {
  std::lock_guard lock(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tcp_bridge
