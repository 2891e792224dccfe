/*
 * Moves length-prefixed frames over a stream socket and passes file descriptors over a control
 * socket, retrying calls that a signal interrupts. WriteAll sends its buffer as given, so a frame
 * meant for ReadFrame must already begin with its four-byte length, in the machine's own byte
 * order. The stream functions report failures as Err texts, while SendFd and ReceiveFd use plain
 * ints.
 */
#include "pkg/vexo/host_channel.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "pkg/vexo/host_wire.h"

namespace vexo10 {

namespace {

std::unexpected<Err> socketError(std::string_view what, int error) {
  return fail(fmt::format("{}: {}", what, ::strerrordesc_np(error)));
}

Status readExactly(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, into, size);
    if (got == 0) return fail("the peer closed the channel");
    if (got < 0) {
      if (errno == EINTR) continue;
      return socketError("read", errno);
    }
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status WriteAll(int fd, const std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return socketError("send", errno);
    }
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

Expected<std::vector<char>> ReadFrame(int fd) {
  // A usual frame comes whole in the first read: one system call. The peer sends nothing after
  // a frame until it has its answer, so the read takes no bytes of the next.
  char first[4096];
  std::size_t have = 0;
  // A stream may deliver even the length in pieces, so read on until its four bytes are there.
  while (have < sizeof(uint32_t)) {
    const ssize_t got = ::read(fd, first + have, sizeof first - have);
    if (got == 0) return fail("the peer closed the channel");
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return socketError("read", errno);
    have += static_cast<std::size_t>(got);
  }
  uint32_t length = 0;
  std::memcpy(&length, first, sizeof length);
  // Checked before the allocation, so a corrupt length can't demand a huge buffer. For length 10,
  // `have` may be at most 14.
  if (length > wire::kMaxFrame || have > sizeof length + length) return fail(fmt::format("a frame of {} bytes", length));
  std::vector<char> bytes(length);
  // For a 100-byte frame whose first read gave 60 bytes, 56 are copied here and readExactly
  // fetches the other 44.
  const std::size_t came = have - sizeof length;
  if (came > 0) std::memcpy(bytes.data(), first + sizeof length, came);
  if (auto read = readExactly(fd, bytes.data() + came, bytes.size() - came); !read) return std::unexpected(read.error());
  return bytes;
}

int SendFd(int control, int fd) {
  // On a stream socket the descriptor must travel with at least one byte of real data; its value
  // is never looked at.
  char byte = 'c';
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    const ssize_t sent = ::sendmsg(control, &message, MSG_NOSIGNAL);
    if (sent == 1) return 0;
    if (sent < 0 && errno == EINTR) continue;
    // Nothing sent without an error still has to be nonzero, as 0 means success to the caller.
    return sent < 0 ? errno : EPIPE;
  }
}

int ReceiveFd(int control) {
  for (;;) {
    // Set up afresh each round, because recvmsg overwrites the message's control length.
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    // Close-on-exec is set as the descriptor arrives, leaving no gap in which another thread's
    // fork and exec could inherit it.
    const ssize_t got = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) continue;  // a byte without an fd
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
  }
}

}  // namespace vexo10
