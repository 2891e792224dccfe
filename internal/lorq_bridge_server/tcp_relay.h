#pragma once
// Test support: a TCP relay between a client and the service on 127.0.0.1, so that a test can
// make the network between them fail the ways a real one does. It relays one connection at a
// time. Stall() stops relaying while both sockets stay open (a peer whose network went silent:
// gRPC's pings go unanswered); Reset() closes both ends with a reset, leaving no TIME_WAIT, so
// that a later connection may dial from the same local port (fromPort, 0 for any).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lorq_bridge_server::testing {

class TcpRelay {
 public:
  TcpRelay(int targetPort, int fromPort = 0) : targetPort_(targetPort), fromPort_(fromPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t size = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  void Stall() { stalled_ = true; }
  void Reset() { reset_ = true; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  static void closeWithReset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  }

  int dial() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fromPort_ != 0) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in from = loopback(fromPort_);
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to = loopback(targetPort_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = dial();
      if (server >= 0) relay(client, server);
      closeWithReset(client);
      if (server >= 0) closeWithReset(server);
      reset_ = false;
    }
  }

  // Copies bytes both ways until one side closes, a reset is asked for, or the relay stops.
  void relay(int client, int server) {
    char buffer[16384];
    while (!stop_ && !reset_) {
      if (stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = write(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent));
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  const int targetPort_;
  const int fromPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, stalled_{false}, reset_{false};
  std::thread thread_;
};

}  // namespace lorq_bridge_server::testing
