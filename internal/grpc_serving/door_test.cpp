// The door of a real gRPC server on a free port, reached by health clients from several loopback
// addresses, each playing a peer of its own.
#include "internal/grpc_serving/door.h"

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/grpc/health/v1/health.grpc.pb.h"
#include "internal/grpc_serving/grpc_serving.h"
#include "tests/child_process.h"

namespace grpc_serving {
namespace {

using grpc::health::v1::Health;
using testing_support::eventually;

// A health client on a connection of its own from `source`.
struct Client {
  Client(const char* source, int port) {
    const int fd = testing_support::ConnectFrom(source, port);
    if (fd >= 0) stub = Health::NewStub(grpc::CreateInsecureChannelFromFd("127.0.0.1", fd));
  }
  grpc::StatusCode Check() {
    if (!stub) return grpc::StatusCode::INTERNAL;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::health::v1::HealthCheckResponse response;
    return stub->Check(&context, {}, &response).error_code();
  }
  std::unique_ptr<Health::Stub> stub;
};

// Health alone, served until the test ends.
class Served {
 public:
  explicit Served(const PeerLimits& limits, std::shared_ptr<network::PeerGate> gate = nullptr) {
    serving_.UsePeerLimits(limits);
    if (gate) serving_.UseGate(std::move(gate));
    std::promise<int> port;
    running_ = std::thread([&] {
      auto ran = serving_.Run(0, "door.Test", [](grpc::ServerBuilder&, GrpcServing::Interceptors&) {},
                              [&](int bound) { port.set_value(bound); });
      if (!ran) port.set_value(-1);
    });
    port_ = port.get_future().get();
  }
  ~Served() { Stop(); }
  void Stop() {
    serving_.Stop();
    if (running_.joinable()) running_.join();
  }
  int Port() const { return port_; }

 private:
  GrpcServing serving_;
  std::thread running_;
  int port_ = -1;
};

// One address holds at most its share of connections; the next is closed unserved, other
// addresses and 127.0.0.1 go on, and a place comes free once one of its connections closes.
TEST(Door, AnAddressHoldsItsShareOfConnections) {
  Served served({.maxConnectionsPerAddress = 3});
  ASSERT_GT(served.Port(), 0);
  std::vector<std::unique_ptr<Client>> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(std::make_unique<Client>("127.0.0.2", served.Port()));
    ASSERT_EQ(admitted.back()->Check(), grpc::StatusCode::OK) << i;
  }
  EXPECT_EQ(Client("127.0.0.2", served.Port()).Check(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Client("127.0.0.3", served.Port()).Check(), grpc::StatusCode::OK);
  std::vector<std::unique_ptr<Client>> local;
  for (int i = 0; i < 5; ++i) {
    local.push_back(std::make_unique<Client>("127.0.0.1", served.Port()));
    EXPECT_EQ(local.back()->Check(), grpc::StatusCode::OK) << "127.0.0.1 is not counted";
  }
  admitted.pop_back();  // its connection closes, and the server closes its end
  EXPECT_TRUE(eventually([&] { return Client("127.0.0.2", served.Port()).Check() == grpc::StatusCode::OK; }));
}

// A peer outside the allow list hears nothing: no call of any service reaches the server.
TEST(Door, ClosesAPeerOutsideTheAllowList) {
  std::vector<std::string> lines;
  auto gate = std::make_shared<network::PeerGate>(*network::AllowList::Parse("127.0.0.3/32"),
                                                  [&](const std::string& line) { lines.push_back(line); });
  Served served({}, gate);
  ASSERT_GT(served.Port(), 0);
  EXPECT_EQ(Client("127.0.0.2", served.Port()).Check(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Client("127.0.0.2", served.Port()).Check(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Client("127.0.0.3", served.Port()).Check(), grpc::StatusCode::OK);
  EXPECT_EQ(Client("127.0.0.1", served.Port()).Check(), grpc::StatusCode::OK);
  served.Stop();  // the door's lines are all written
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gRPC connection refused: 127.0.0.2 is outside OVRA_ALLOW_FROM"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace grpc_serving
