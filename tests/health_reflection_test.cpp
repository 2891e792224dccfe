// Both gRPC services in process, wired to one health board as the start-up wires them, asked by
// the generic clients that operators' tools use: the standard health service and server
// reflection.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "api/grpc/health/v1/health.grpc.pb.h"
#include "api/grpc/lorq/lorq.grpc.pb.h"
#include "internal/grpc_serving/health_watch.h"
#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/vexo_bridge_server/server_fixture.h"

namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using vexo_bridge_server::testing::eventually;
using vexo_bridge_server::testing::PosClient;
namespace pb = google::protobuf;

std::shared_ptr<grpc::Channel> channelTo(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<grpc::ClientContext> withDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return context;
}

// The status of a name by Check; NOT_FOUND and other failures as a status code.
struct Checked {
  grpc::StatusCode code;
  HealthCheckResponse::ServingStatus status;
  bool operator==(const Checked&) const = default;
};

Checked check(int port, const std::string& name) {
  auto stub = Health::NewStub(channelTo(port));
  HealthCheckRequest request;
  request.set_service(name);
  HealthCheckResponse response;
  auto context = withDeadline();
  auto status = stub->Check(context.get(), request, &response);
  return {status.error_code(), status.ok() ? response.status() : HealthCheckResponse::UNKNOWN};
}

constexpr Checked kServing{grpc::StatusCode::OK, HealthCheckResponse::SERVING};
constexpr Checked kNotServing{grpc::StatusCode::OK, HealthCheckResponse::NOT_SERVING};
constexpr Checked kUnknownName{grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN};

// A Watch of `name` on the server at `port`.
struct Watch : grpc_serving::testing::HealthWatch {
  Watch(int port, const std::string& name) : HealthWatch(Health::NewStub(channelTo(port)), name) {}
};

// Server reflection spoken through the generic stub, with the reflection messages built from the
// descriptors that gRPC's reflection library registers: no copy of the contract in the test.
class ReflectionClient {
 public:
  explicit ReflectionClient(int port) : stub_(channelTo(port)) {}

  // One request on a stream of its own, given in text form (`list_services: ""`); the answer.
  std::unique_ptr<pb::Message> ask(const std::string& requestText) {
    auto request = newMessage("grpc.reflection.v1alpha.ServerReflectionRequest");
    EXPECT_TRUE(pb::TextFormat::ParseFromString(requestText, request.get())) << requestText;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::CompletionQueue queue;
    auto call = stub_.PrepareCall(&context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &queue);
    call->StartCall(nullptr);
    EXPECT_TRUE(done(queue));
    const std::string bytes = request->SerializeAsString();
    grpc::Slice slice(bytes);
    call->Write(grpc::ByteBuffer(&slice, 1), nullptr);
    EXPECT_TRUE(done(queue));
    grpc::ByteBuffer answer;
    call->Read(&answer, nullptr);
    auto response = newMessage("grpc.reflection.v1alpha.ServerReflectionResponse");
    if (done(queue)) {
      std::vector<grpc::Slice> slices;
      (void)answer.Dump(&slices);
      std::string received;
      for (auto& s : slices) received.append(reinterpret_cast<const char*>(s.begin()), s.size());
      EXPECT_TRUE(response->ParseFromString(received));
    } else {
      ADD_FAILURE() << "no reflection answer";
    }
    call->WritesDone(nullptr);
    (void)done(queue);
    grpc::Status status;
    call->Finish(&status, nullptr);
    (void)done(queue);
    EXPECT_TRUE(status.ok()) << status.error_message();
    queue.Shutdown();
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
    return response;
  }

  // The service names the server lists.
  std::set<std::string> services() {
    auto response = ask(R"(list_services: "")");
    std::set<std::string> names;
    const auto* list = response->GetDescriptor()->FindFieldByName("list_services_response");
    const auto& listed = response->GetReflection()->GetMessage(*response, list);
    const auto* service = listed.GetDescriptor()->FindFieldByName("service");
    for (int i = 0; i < listed.GetReflection()->FieldSize(listed, service); ++i) {
      const auto& entry = listed.GetReflection()->GetRepeatedMessage(listed, service, i);
      names.insert(entry.GetReflection()->GetString(entry, entry.GetDescriptor()->FindFieldByName("name")));
    }
    return names;
  }

  // The files the server sends for a symbol, by file name.
  std::map<std::string, pb::FileDescriptorProto> filesOf(const std::string& symbol) {
    auto response = ask("file_containing_symbol: \"" + symbol + "\"");
    std::map<std::string, pb::FileDescriptorProto> files;
    const auto* field = response->GetDescriptor()->FindFieldByName("file_descriptor_response");
    const auto& found = response->GetReflection()->GetMessage(*response, field);
    const auto* bytes = found.GetDescriptor()->FindFieldByName("file_descriptor_proto");
    for (int i = 0; i < found.GetReflection()->FieldSize(found, bytes); ++i) {
      pb::FileDescriptorProto file;
      EXPECT_TRUE(file.ParseFromString(found.GetReflection()->GetRepeatedString(found, bytes, i)));
      files[file.name()] = file;
    }
    return files;
  }

 private:
  std::unique_ptr<pb::Message> newMessage(const std::string& name) {
    const auto* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (!type) throw std::runtime_error("no descriptor for " + name);
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(type)->New());
  }
  // One operation at a time is outstanding: waits for it.
  static bool done(grpc::CompletionQueue& queue) {
    void* tag;
    bool ok = false;
    const auto status = queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(30));
    return status == grpc::CompletionQueue::GOT_EVENT && ok;
  }

  grpc::GenericStub stub_;
  pb::DynamicMessageFactory factory_;
};

// Both services on free ports, one manager, one health board, as the running service has them.
class Operated : public vexo_bridge_server::testing::ServerFixture {
 protected:
  // The register access service of the base fixture starts at once; this one starts with a board.
  void SetUp() override {
    vexo_manager::test_support::ManagerFixture::SetUp();
    board_ = std::make_shared<grpc_serving::HealthBoard>();
    manager_->OnRegisterPresence(
        [board = board_](const std::string& serial, bool present) { board->SetRegister(serial, present); });
    server_ = std::make_unique<vexo_bridge_server::VexoBridgeServer>(*manager_, vbs_);
    server_->UseHealth(board_);
    lorq_ = std::make_unique<lorq_bridge_server::LorqBridgeServer>(*manager_, lbs_);
    lorq_->UseHealth(board_);
    auto polling = std::make_shared<concurrency::Polling>();
    server_->SharePolling(polling);
    lorq_->SharePolling(polling);
    port_ = start(serving_, [this](auto onListening) { return server_->RunBlocked(0, onListening); });
    lorqPort_ = start(lorqServing_, [this](auto onListening) { return lorq_->RunBlocked(0, onListening); });
    ASSERT_GT(port_, 0);
    ASSERT_GT(lorqPort_, 0);
  }
  void TearDown() override {
    lorq_->Stop();
    lorqServing_.join();
    lorq_.reset();
    ServerFixture::TearDown();
  }

  template <class Run>
  static int start(std::thread& thread, Run run) {
    std::promise<int> bound;
    auto port = bound.get_future();
    thread = std::thread([&bound, run] {
      if (!run([&](int p) { bound.set_value(p); })) bound.set_value(-1);
    });
    return port.get();
  }

  std::shared_ptr<grpc_serving::HealthBoard> board_;
  std::unique_ptr<lorq_bridge_server::LorqBridgeServer> lorq_;
  std::thread lorqServing_;
  int lorqPort_ = 0;
};

// A call of a method no service knows, as a tool with a wrong contract makes it: its status.
grpc::StatusCode callUnknownMethod(int port) {
  grpc::GenericStub stub(channelTo(port));
  auto context = withDeadline();
  grpc::CompletionQueue queue;
  grpc::Slice empty("");
  auto call = stub.PrepareUnaryCall(context.get(), "/nobody.Knows/This", grpc::ByteBuffer(&empty, 1), &queue);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, nullptr);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  return status.error_code();
}

// gRPC answers such a call from a synchronous thread or through a server's queue, whichever
// takes it; on the terminal's port that queue has no thread waiting on it while the register
// access server's loop runs, and must still be looked at.
TEST_F(Operated, MethodsNobodyKnowsAreAnsweredUnimplementedOnBothPorts) {
  for (int port : {port_, lorqPort_})
    for (int i = 0; i < 6; ++i) EXPECT_EQ(callUnknownMethod(port), grpc::StatusCode::UNIMPLEMENTED) << port;
}

TEST_F(Operated, EachServerAnswersHealthForItselfAndItsService) {
  struct Case {
    int port;
    std::string name;
    Checked expected;
  };
  const std::vector<Case> cases = {
      {port_, "", kServing},
      {port_, "vexo.VexoService", kServing},
      {port_, "dkkt_tspiot.TSPIOTService", kUnknownName},
      {lorqPort_, "", kServing},
      {lorqPort_, "dkkt_tspiot.TSPIOTService", kServing},
      {lorqPort_, "vexo.VexoService", kUnknownName},
      {port_, "register/0123456789", kUnknownName},  // no such register ever came
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.port, c.name), c.expected) << c.name << " on " << c.port;
}

// A register is SERVING on both ports while its point-of-sale client is connected, and goes
// NOT_SERVING when the client goes away; a watcher sees both changes.
TEST_F(Operated, RegisterIsServingWhileItsClientIsConnected) {
  const std::string name = "register/0123456789";
  Watch watch(lorqPort_, name);
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::SERVICE_UNKNOWN); }));

  auto client = openedClient(R"({"Emulator":{"SerialNumber":"0123456789"}})");
  EXPECT_EQ(check(port_, name), kServing);
  EXPECT_EQ(check(lorqPort_, name), kServing);
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::SERVING); }));

  // A second client of the same register leaving changes nothing while the first stays.
  {
    auto second = openedClient(R"({"Emulator":{"SerialNumber":"0123456789"}})");
    second->Cancel();
    ASSERT_TRUE(eventually([&] { return manager_->Clients().size() == 1; }));
  }
  EXPECT_EQ(check(port_, name), kServing);

  client->Cancel();  // goes away without a word
  ASSERT_TRUE(eventually([&] { return check(port_, name) == kNotServing; }));
  EXPECT_EQ(check(lorqPort_, name), kNotServing);
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::NOT_SERVING); }));
  EXPECT_EQ(watch.seen(), (std::vector<HealthCheckResponse::ServingStatus>{
                              HealthCheckResponse::SERVICE_UNKNOWN, HealthCheckResponse::SERVING,
                              HealthCheckResponse::NOT_SERVING}));
  EXPECT_EQ(check(port_, ""), kServing);  // the service itself is still there
}

// A stop of the service turns every name NOT_SERVING before any call is cancelled.
TEST_F(Operated, StopTurnsEveryNameNotServingFirst) {
  auto client = openedClient(R"({"Emulator":{"SerialNumber":"555"}})");
  Watch whole(port_, "");
  Watch service(lorqPort_, "dkkt_tspiot.TSPIOTService");
  Watch register_(port_, "register/555");
  for (auto* w : {&whole, &service, &register_})
    ASSERT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::SERVING); }));

  board_->Shutdown();  // what the service does at the start of a stop
  for (auto* w : {&whole, &service, &register_})
    EXPECT_TRUE(eventually([&] { return w->sawLast(HealthCheckResponse::NOT_SERVING); }));
  EXPECT_EQ(check(port_, ""), kNotServing);
  EXPECT_EQ(check(lorqPort_, "dkkt_tspiot.TSPIOTService"), kNotServing);
  client.reset();
  // A register that leaves after the stop began does not come back as anything else.
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  EXPECT_EQ(check(port_, "register/555"), kNotServing);
}

// One server stopping on its own (its front end ends) tells its watchers before it cancels them.
TEST_F(Operated, ServerStopTellsItsWatchersNotServing) {
  Watch watch(lorqPort_, "");
  ASSERT_TRUE(eventually([&] { return watch.sawLast(HealthCheckResponse::SERVING); }));
  lorq_->Stop();
  EXPECT_TRUE(eventually([&] { return watch.ended(); }));
  EXPECT_EQ(watch.seen().back(), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(check(port_, ""), kServing);  // the other server serves on
}

TEST_F(Operated, ReflectionListsEachPortsServices) {
  const std::set<std::string> common = {"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"};
  auto withService = [&](const std::string& name) {
    auto all = common;
    all.insert(name);
    return all;
  };
  EXPECT_EQ(ReflectionClient(port_).services(), withService("vexo.VexoService"));
  EXPECT_EQ(ReflectionClient(lorqPort_).services(), withService("dkkt_tspiot.TSPIOTService"));
}

// What a tool learns by reflection is the contract the service was built from: the whole file,
// with every method's streaming kind and message types.
TEST_F(Operated, ReflectedDescriptorsAreTheContracts) {
  struct Case {
    int port;
    std::string symbol;
    const pb::FileDescriptor* contract;
  };
  const std::vector<Case> cases = {
      {port_, "vexo.VexoService", vexo::Result::descriptor()->file()},
      {port_, "vexo.VexoService.VexoServiceRegister", vexo::Result::descriptor()->file()},
      {lorqPort_, "dkkt_tspiot.TSPIOTService", dkkt_tspiot::EcrInfo::descriptor()->file()},
      {port_, "grpc.health.v1.Health", HealthCheckRequest::descriptor()->file()},
  };
  for (const auto& c : cases) {
    pb::FileDescriptorProto expected;
    c.contract->CopyTo(&expected);
    auto files = ReflectionClient(c.port).filesOf(c.symbol);
    ASSERT_TRUE(files.contains(expected.name())) << c.symbol;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(files[expected.name()], expected)) << c.symbol;
  }
  // Spelled out for one method, as grpcurl shows it.
  auto file = ReflectionClient(port_).filesOf("vexo.VexoService")["api/grpc/vexo/vexo.proto"];
  const auto& service = file.service(0);
  auto method = std::find_if(service.method().begin(), service.method().end(),
                             [](const auto& m) { return m.name() == "VexoServiceRegister"; });
  ASSERT_NE(method, service.method().end());
  EXPECT_EQ(method->input_type(), ".google.protobuf.Empty");
  EXPECT_EQ(method->output_type(), ".vexo.Result");
  EXPECT_TRUE(method->client_streaming());
  EXPECT_TRUE(method->server_streaming());
}

}  // namespace
