#pragma once
// One accepted TCP connection of the bridge: buffered reads for the frame reader, whole writes,
// and a shutdown that another thread may use to wake a blocked read or write.

#include <array>
#include <chrono>
#include <optional>
#include <sys/types.h>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/tcp_bridge/frame.h"
#include "pkg/vexo/error.h"

namespace tcp_bridge {

// A moment by which a read must have its byte, and what a read still waiting then fails with
// (after "read tcp <local>-><remote>: i/o timeout: ").
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::string late;
};

class Connection {
 public:
  // Takes ownership of the socket.
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "ip:port" of the peer, and of this end.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  // When the connection was accepted (made).
  std::chrono::steady_clock::time_point AcceptedAt() const { return acceptedAt_; }

  // A byte source over the socket, reading ahead into a small buffer so that a frame usually
  // costs one system call. A read still waiting at the deadline, when one is given, fails: the
  // deadline bounds all reads of the source together, however the bytes trickle in.
  // Used by the connection's own thread only.
  ReadSome Reader(std::optional<Deadline> deadline = std::nullopt);
  // Writes all bytes (one write unless the socket takes them in parts), after what is left of
  // an earlier TryWrite. Thread-safe against TryWrite.
  vexo10::Status Write(std::string_view bytes);
  // Writes `bytes` without waiting: false when the socket takes none of them now (nothing is
  // written); a part the socket did not take is kept and goes out first with the next write.
  // Thread-safe.
  vexo10::Expected<bool> TryWrite(std::string_view bytes);
  // Closes the socket; false when it was closed already.
  bool Close();
  // Ends both directions without closing, so a blocked read or write returns. Thread-safe.
  void Shutdown();

 private:
  // Reads what is there, waiting for a byte until the deadline when one is given.
  vexo10::Expected<size_t> readSome(char* buffer, size_t size, const std::optional<Deadline>& deadline);
  // One recv, waiting at most `wait` for data when one is given.
  ssize_t receive(char* buffer, size_t size, std::optional<std::chrono::milliseconds> wait, bool& timedOut);
  std::string opError(std::string_view op, int err) const;

  // Sends what the socket takes now; the count sent, or the error.
  vexo10::Expected<size_t> sendNow(std::string_view bytes);

  std::mutex writeMu_;  // one writer at a time; guards unsent_
  std::string unsent_;  // the rest of a frame TryWrite began
  std::mutex fdMu_;  // Close and Shutdown race only on the descriptor itself
  int fd_;
  std::string remote_, local_;
  const std::chrono::steady_clock::time_point acceptedAt_ = std::chrono::steady_clock::now();
  std::array<char, 4096> ahead_{};
  size_t aheadPos_ = 0, aheadEnd_ = 0;
};

// "ip:port" of an IPv4 or IPv6 socket address.
std::string AddressText(const void* sockaddr);
// The ip alone ("127.0.0.1", "::1"); "?" for another family.
std::string HostText(const void* sockaddr);

}  // namespace tcp_bridge
