#pragma once
// The door of a gRPC port: its listening sockets are ours, so each connection is judged before
// gRPC reads a byte of it. A peer outside the allow list, or an address that holds its share of
// the port's connections already, is closed at once and holds nothing afterwards; every other
// connection is handed to gRPC through its external connection acceptor, which names the call's
// peer from the socket ("ipv4:10.0.0.7:41994") as its own listeners do.

#include <grpcpp/server_builder.h>
#include <poll.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/concurrency/thread_start.h"
#include "internal/network/allow_list.h"
#include "pkg/vexo/error.h"

namespace grpc_serving {

inline constexpr std::string_view kMaxConnectionsPerAddressSetting = "OVRA_MAX_GRPC_CONNECTIONS_PER_ADDRESS";

class Door {
 public:
  struct Rules {
    std::shared_ptr<network::PeerGate> gate;  // none: every peer is admitted
    // Connections one peer address may hold on the port at once; 0: no cap. 127.0.0.1 and ::1
    // are not counted: the bridge opens one connection per till of its own from there.
    std::size_t maxPerAddress = 64;
    // A line per burst of connections closed over the cap, or refused for want of descriptors.
    std::function<void(const std::string&)> log;
  };

  // Listens on every address at `port` (port 0: the system's choice for the first, the same for
  // the rest). Every interface ("0.0.0.0" or "::") is one socket for IPv6 and IPv4 alike, where
  // the system has IPv6. The error names the address and the system's reason
  // ("listen tcp 0.0.0.0:4041: bind: Address already in use").
  static vexo10::Expected<std::unique_ptr<Door>> Open(const std::vector<std::string>& addresses, int port, Rules rules);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  int Port() const { return port_; }
  // Accepts on a thread of its own and hands each admitted connection to `acceptor` (whose
  // server must be started) until Close.
  vexo10::Status Serve(grpc::experimental::ExternalConnectionAcceptor& acceptor, const concurrency::ThreadStart& start);
  // Stops accepting and returns once nothing more is handed over (before the server shuts down:
  // gRPC neither serves nor closes a connection handed to a server that has). Idempotent.
  void Close();

 private:
  class Handed;
  Door(std::vector<int> listeners, int port, Rules rules);
  // The listeners' waits, then the close's.
  void acceptLoop(grpc::experimental::ExternalConnectionAcceptor& acceptor, std::vector<pollfd>& waits);
  // Accepts what waits on one listener; false when the process is out of descriptors.
  bool acceptFrom(int listener, grpc::experimental::ExternalConnectionAcceptor& acceptor);
  bool admits(const sockaddr_storage& peer);

  std::vector<int> listeners_;
  const int port_;
  Rules rules_;
  int wake_ = -1;  // an eventfd that Close signals
  std::unique_ptr<Handed> handed_;
  concurrency::BurstLog crowded_;
  concurrency::BurstLog starved_;
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace grpc_serving
