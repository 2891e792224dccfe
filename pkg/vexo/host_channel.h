#pragma once
// The socket work shared by both ends of a driver host: whole frames over a stream socket, and
// a channel's fd handed over the control socket.

#include <utility>
#include <vector>

#include "pkg/vexo/error.h"

namespace vexo10 {

// Owns an fd; closes it unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of it; a peer that has gone gives an error, not SIGPIPE.
Status WriteAll(int fd, const std::vector<char>& bytes);
// One frame's bytes, without its length; the peer's close is an error too.
Expected<std::vector<char>> ReadFrame(int fd);

// Hands `fd` to the peer of `control`: 0, or the errno of the failure (EPIPE: the peer has gone).
int SendFd(int control, int fd);
// The next fd handed over, close-on-exec; -1 once the peer has closed.
int ReceiveFd(int control);

}  // namespace vexo10
