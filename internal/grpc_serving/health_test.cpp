// The health services of two servers on one board, each a real synchronous gRPC server on a
// free port, asked by the standard health client.
#include "internal/grpc_serving/health.h"
#include "internal/grpc_serving/health_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/child_process.h"

namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using grpc_serving::HealthBoard;
using grpc_serving::HealthService;
using grpc_serving::RegisterHealthName;
using testing_support::eventually;
using Statuses = std::vector<HealthCheckResponse::ServingStatus>;

constexpr auto kDeadline = std::chrono::seconds(20);

std::unique_ptr<Health::Stub> stubOf(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return Health::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

// The answer to a Check: the status, or the failure's code and message.
struct Checked {
  grpc::StatusCode code = grpc::StatusCode::OK;
  HealthCheckResponse::ServingStatus status = HealthCheckResponse::UNKNOWN;
  std::string message;
  bool operator==(const Checked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Checked& c) {
  return out << "{code " << c.code << ", " << HealthCheckResponse::ServingStatus_Name(c.status) << ", \""
             << c.message << "\"}";
}

const Checked kServing{grpc::StatusCode::OK, HealthCheckResponse::SERVING, ""};
const Checked kNotServing{grpc::StatusCode::OK, HealthCheckResponse::NOT_SERVING, ""};
const Checked kUnknownName{grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN, "service name unknown"};

Checked check(int port, const std::string& name) {
  HealthCheckRequest request;
  request.set_service(name);
  HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kDeadline);
  auto status = stubOf(port)->Check(&context, request, &response);
  if (!status.ok()) return {status.error_code(), HealthCheckResponse::UNKNOWN, status.error_message()};
  return {grpc::StatusCode::OK, response.status(), ""};
}

// A Watch of `name` on the server at `port`.
struct Watch : grpc_serving::testing::HealthWatch {
  Watch(int port, const std::string& name) : HealthWatch(stubOf(port), name) {}
};

// Shuts the server down, giving open calls `grace`. A handler that waits on without looking at
// its call would hold the Shutdown for ever: that ends the test run with a message, not a hang.
void shutDown(grpc::Server& server, std::chrono::milliseconds grace) {
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopping([&] {
    server.Shutdown(std::chrono::system_clock::now() + grace);
    stopped.set_value();
  });
  if (done.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the server's Shutdown waits for a health handler that does not end";
    std::abort();  // the stopping thread cannot be joined
  }
  stopping.join();
}

// One server with nothing but its health service, as a front end registers it.
struct Served {
  Served(HealthBoard& board, const std::string& serviceName) : health(board.NewService(serviceName)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(health.get());
    server = builder.BuildAndStart();
  }
  ~Served() {
    if (server) shutDown(*server, std::chrono::milliseconds(0));
  }

  std::unique_ptr<HealthService> health;  // outlives the server, as it must
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// Two listening servers on one board, as the service has them.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vexo_.server && vexo_.port > 0);
    ASSERT_TRUE(lorq_.server && lorq_.port > 0);
    vexo_.health->Listening(true);
    lorq_.health->Listening(true);
  }

  HealthBoard board_;
  Served vexo_{board_, "vexo.VexoService"};
  Served lorq_{board_, "dkkt_tspiot.TSPIOTService"};
};

TEST_F(HealthTest, CheckAnswersTheServersOwnNamesAndNotFoundForOthers) {
  struct Case {
    int port;
    std::string name;
    Checked expected;
  };
  const std::vector<Case> cases = {
      {vexo_.port, "", kServing},
      {vexo_.port, "vexo.VexoService", kServing},
      {vexo_.port, "dkkt_tspiot.TSPIOTService", kUnknownName},
      {lorq_.port, "", kServing},
      {lorq_.port, "dkkt_tspiot.TSPIOTService", kServing},
      {lorq_.port, "vexo.VexoService", kUnknownName},
      {vexo_.port, "register/0123456789", kUnknownName},  // no such register ever came
      {vexo_.port, "register/", kUnknownName},
      {vexo_.port, "vexo.VexoService ", kUnknownName},  // names are compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.port, c.name), c.expected) << "'" << c.name << "' on " << c.port;
}

// Before it listens and once it stops, a server answers NOT_SERVING for what it knows (its own
// names and the registers); the other server is not affected.
TEST_F(HealthTest, ServerIsServingOnlyWhileItListens) {
  board_.SetRegister("42", true);
  Served late(board_, "vexo.VexoService");
  ASSERT_TRUE(late.server);
  for (const std::string name : {"", "vexo.VexoService", "register/42"}) EXPECT_EQ(check(late.port, name), kNotServing) << name;
  EXPECT_EQ(check(late.port, "register/43"), kUnknownName);

  late.health->Listening(true);
  for (const std::string name : {"", "vexo.VexoService", "register/42"}) EXPECT_EQ(check(late.port, name), kServing) << name;

  vexo_.health->Listening(false);
  for (const std::string name : {"", "vexo.VexoService", "register/42"}) {
    EXPECT_EQ(check(vexo_.port, name), kNotServing) << name;
    EXPECT_EQ(check(late.port, name), kServing) << name;
  }
  EXPECT_EQ(check(lorq_.port, "dkkt_tspiot.TSPIOTService"), kServing);
}

TEST_F(HealthTest, RegisterIsServingOnEveryServerWhileConnected) {
  const std::string name = RegisterHealthName("0123456789");
  EXPECT_EQ(name, "register/0123456789");

  board_.SetRegister("0123456789", true);
  EXPECT_EQ(check(vexo_.port, name), kServing);
  EXPECT_EQ(check(lorq_.port, name), kServing);
  EXPECT_EQ(check(vexo_.port, "register/012345678"), kUnknownName);  // another serial

  board_.SetRegister("0123456789", false);  // a name once seen stays known
  EXPECT_EQ(check(vexo_.port, name), kNotServing);
  EXPECT_EQ(check(lorq_.port, name), kNotServing);

  board_.SetRegister("0123456789", true);  // and comes back
  EXPECT_EQ(check(lorq_.port, name), kServing);
  EXPECT_EQ(check(vexo_.port, ""), kServing);  // registers do not touch the servers' own names
}

TEST_F(HealthTest, ShutdownTurnsEveryNameNotServingForGood) {
  board_.SetRegister("1", true);
  board_.SetRegister("2", false);
  board_.Shutdown();
  // Nothing after the stop began brings a name back.
  board_.SetRegister("2", true);
  board_.SetRegister("3", true);  // a register first seen after the stop
  vexo_.health->Listening(true);

  for (int port : {vexo_.port, lorq_.port}) {
    for (const std::string name : {"", "register/1", "register/2", "register/3"})
      EXPECT_EQ(check(port, name), kNotServing) << name << " on " << port;
    EXPECT_EQ(check(port, "register/4"), kUnknownName);
  }
  EXPECT_EQ(check(vexo_.port, "vexo.VexoService"), kNotServing);
  EXPECT_EQ(check(lorq_.port, "dkkt_tspiot.TSPIOTService"), kNotServing);
}

// The first message is the status at once; then one per change of that name, none for changes
// of other names.
TEST_F(HealthTest, WatchTellsTheStatusThenEachChangeOfItsName) {
  Watch watch(vexo_.port, "");
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::SERVING); }));
  board_.SetRegister("7", true);
  lorq_.health->Listening(false);
  vexo_.health->Listening(false);
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::NOT_SERVING); }));
  vexo_.health->Listening(true);
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::SERVING); }));
  EXPECT_EQ(watch.seen(), (Statuses{HealthCheckResponse::SERVING, HealthCheckResponse::NOT_SERVING,
                                    HealthCheckResponse::SERVING}));
  EXPECT_FALSE(watch.ended().has_value());
}

// A register not seen yet is SERVICE_UNKNOWN to a watcher, who keeps watching and sees it come
// and go, on either server.
TEST_F(HealthTest, WatchOfAnUnknownNameSeesItComeLater) {
  Watch onVexo(vexo_.port, "register/77");
  Watch onLorq(lorq_.port, "register/77");
  for (auto* w : {&onVexo, &onLorq})
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::SERVICE_UNKNOWN); }));
  board_.SetRegister("77", true);
  for (auto* w : {&onVexo, &onLorq})
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::SERVING); }));
  board_.SetRegister("77", false);
  for (auto* w : {&onVexo, &onLorq}) {
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::NOT_SERVING); }));
    EXPECT_EQ(w->seen(), (Statuses{HealthCheckResponse::SERVICE_UNKNOWN, HealthCheckResponse::SERVING,
                                   HealthCheckResponse::NOT_SERVING}));
  }
}

TEST_F(HealthTest, ShutdownTellsEveryWatcher) {
  board_.SetRegister("555", true);
  Watch whole(vexo_.port, "");
  Watch service(lorq_.port, "dkkt_tspiot.TSPIOTService");
  Watch register_(vexo_.port, "register/555");
  for (auto* w : {&whole, &service, &register_})
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::SERVING); }));
  board_.Shutdown();
  for (auto* w : {&whole, &service, &register_}) {
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::NOT_SERVING); }));
    EXPECT_EQ(w->seen(), (Statuses{HealthCheckResponse::SERVING, HealthCheckResponse::NOT_SERVING}));
  }
}

// A watch cancelled by its client ends while the server goes on; one still open ends when the
// server stops (see shutDown for a handler that does not).
TEST_F(HealthTest, WatchHandlersEndWithTheirCall) {
  Watch cancelled(vexo_.port, "");
  Watch open(vexo_.port, "vexo.VexoService");
  for (auto* w : {&cancelled, &open})
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::SERVING); }));
  cancelled.cancel();
  ASSERT_TRUE(eventually([&] { return cancelled.ended().has_value(); }));
  EXPECT_EQ(cancelled.ended(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(check(vexo_.port, ""), kServing);  // the server goes on

  shutDown(*vexo_.server, std::chrono::milliseconds(100));
  EXPECT_TRUE(eventually([&] { return open.ended().has_value(); }));
}

}  // namespace
