// Registration streams: how a session begins and ends, and the races around its end.
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "internal/vexo_bridge_server/server_fixture.h"
#include "pkg/logger/env.h"

namespace vexo_bridge_server {
namespace {

using testing::eventually;
using testing::PosClient;
using vexo_manager::test_support::memoryStream;
using Stub = vexo::VexoService::Stub;
using Registration = testing::ServerFixture;
using Streams = vexo_manager::ClientVexo::Streams;
using Empty = google::protobuf::Empty;

long countOf(const std::vector<std::string>& log, std::string_view text) {
  return std::count(log.begin(), log.end(), text);
}

long countEndingWith(const std::vector<std::string>& log, std::string_view suffix) {
  return std::count_if(log.begin(), log.end(), [&](const std::string& m) { return m.ends_with(suffix); });
}

long countStartingWith(const std::vector<std::string>& log, std::string_view prefix) {
  return std::count_if(log.begin(), log.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

// Every call object is gone once its call is: sessions that leave each way (a clean close, a
// cancel, a dropped channel, a call's client gone before its answer) leave only the objects that
// wait for the next call of each method.
TEST_F(Registration, CallObjectsEndWithTheirCalls) {
  const int waiting = server_->Methods();
  for (int i = 0; i < 3; ++i) {
    PosClient closing(port_), cancelling(port_);
    auto dropping = std::make_unique<PosClient>(port_);
    for (auto* client : {&closing, &cancelling, dropping.get()}) {
      ASSERT_EQ(client->Register(), 0);
      ASSERT_EQ(client->create("id"), 0);
      EXPECT_GE(client->method(&Stub::Beep), 0);  // answered (the register is not open)
    }
    closing.Unregister();
    cancelling.Cancel();
    dropping->stream.reset();
    dropping.reset();
  }
  EXPECT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  EXPECT_TRUE(eventually([&] { return server_->LiveCalls() == waiting; })) << server_->LiveCalls() << " of " << waiting;
}

// A second stream on a connection files its own session there; the end of the first stream
// removes only its own session and leaves the second one reachable.
TEST_F(Registration, TwoStreamsOnOneConnection) {
  PosClient client(port_);
  ASSERT_EQ(client.Register(), 0);
  auto first = onlySession();
  grpc::ClientContext secondContext;
  auto second = client.stub->VexoServiceRegister(&secondContext);
  vexo::Result ack;
  ASSERT_TRUE(second->Read(&ack));
  ASSERT_EQ(manager_->Clients().size(), 2u);
  auto secondSession = manager_->Clients().back();
  ASSERT_EQ(client.create(), 0);
  EXPECT_TRUE(secondSession->IsVexoCreated()) << "calls on the connection reach the newer session";

  client.Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().size() == 1; }));
  EXPECT_EQ(manager_->Clients().front(), secondSession);
  vexo::State state;
  EXPECT_TRUE(client.call(&Stub::IsOpened, Empty(), &state).ok()) << "the second session is still filed under the address";

  second->WritesDone();
  EXPECT_TRUE(second->Finish().ok());
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  EXPECT_EQ(client.call(&Stub::IsOpened, Empty(), &state).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(first->IsVexoCreated());
  EXPECT_FALSE(secondSession->IsVexoCreated());
}

TEST_F(Registration, TheEndOfAStreamTellsTheTerminal) {
  auto client = openedClient();
  auto errors = memoryStream<dkkt_tspiot::Error>();
  onlySession()->SetStream(&Streams::Error, vexo_manager::StreamHandle<dkkt_tspiot::Error>(errors));
  client->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  ASSERT_EQ(errors->sent().size(), 1u);
  EXPECT_EQ(errors->sent()[0].code(), 2u);
  EXPECT_EQ(errors->sent()[0].message(), "Касса была переключена на другой экземпляр ДККТ");
  EXPECT_EQ(errors->sent()[0].module(), "agent");
}

// A message the service cannot read is a failure of the stream, not the client's close.
TEST_F(Registration, AnUnreadableMessageIsAStreamError) {
  PosClient client(port_);
  grpc::GenericStub generic(client.channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  auto call = generic.PrepareCall(&context, "/vexo.VexoService/VexoServiceRegister", &cq);
  auto next = [&](intptr_t expected) {
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok))
      if (reinterpret_cast<intptr_t>(tag) == expected) return ok;
    return false;
  };
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(next(1));
  grpc::Slice garbage(std::string("\xff"));
  grpc::ByteBuffer message(&garbage, 1);
  call->Write(message, reinterpret_cast<void*>(2));
  ASSERT_TRUE(next(2));

  grpc::ByteBuffer ack;
  call->Read(&ack, reinterpret_cast<void*>(3));  // the status comes after the acknowledgement
  ASSERT_TRUE(next(3));
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  ASSERT_TRUE(next(3));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  cq.Shutdown();
  while (next(-1)) {
  }
  auto log = vbsMessages();
  EXPECT_EQ(countStartingWith(log, "Ошибка в потоке: rpc error: code = Internal desc = grpc: failed to unmarshal"), 1);
  EXPECT_EQ(countEndingWith(log, " завершил поток\n"), 0);
}

// Create waits for Mu while the stream ends. Whichever of the two gets Mu first, no instance
// outlives the session: either the clean-up destroys the new instance, or Create finds the
// session ended and answers NOT_FOUND.
TEST_F(Registration, CreateRacingTheEndOfTheStream) {
  for (int round = 1; round <= 5; ++round) {
    PosClient client(port_);
    ASSERT_EQ(client.Register(), 0);
    auto session = onlySession();
    std::unique_lock hold(session->Mu);
    std::future<int> created = std::async(std::launch::async, [&] { return client.create(""); });
    ASSERT_TRUE(eventually([&] { return countStartingWith(vbsMessages(), "[/vexo.VexoService/Create]") == round; }));
    client.Cancel();
    ASSERT_TRUE(eventually([&] { return countEndingWith(vbsMessages(), " завершил поток\n") == round; }));
    // A clean-up that does not wait for Mu finishes now; one that waits does not.
    (void)eventually([&] { return manager_->Clients().empty(); }, std::chrono::milliseconds(300));
    hold.unlock();
    const int result = created.get();
    ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
    EXPECT_FALSE(session->IsVexoCreated()) << "round " << round;
    auto log = vbsMessages();
    const long createdCount = countOf(log, "Драйвер успешно создан\n");
    const long destroyedCount = countOf(log, "Драйвер успешно удалён\n");
    EXPECT_EQ(createdCount, destroyedCount) << "round " << round;
    if (result != 0) {
      EXPECT_EQ(result, -1000 - grpc::StatusCode::NOT_FOUND) << "round " << round;
    }
  }
}

// A call that waited for Mu behind a Destroy finds no instance, whatever order the lock gave.
TEST_F(Registration, CallsWaitingBehindADestroyFindNoInstance) {
  auto client = openedClient(R"({"Emulator":{"Delay":{"libvexo_beep":200}}})");
  auto session = onlySession();
  for (int round = 1; round <= 5; ++round) {
    std::thread beep([&] { EXPECT_EQ(client->method(&Stub::Beep), 0); });
    ASSERT_TRUE(eventually([&] { return !session->Mu.try_lock() || (session->Mu.unlock(), false); }));
    std::thread destroy([&] {
      Empty out;
      (void)client->call(&Stub::Destroy, Empty(), &out);
    });
    ASSERT_TRUE(eventually([&] { return countStartingWith(vbsMessages(), "[/vexo.VexoService/Destroy]") == round; }));
    vexo::StringIn in;
    in.set_string_value(R"({"methodName":"libvexo_beep"})");
    vexo::StringOut out;
    auto status = client->call(&Stub::VexoCallMethod, in, &out);
    if (status.ok()) {
      EXPECT_EQ(out.result().result(), 0) << out.string_value();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(status.error_message(), "Vexo instanse is not created");
    }
    beep.join();
    destroy.join();
    ASSERT_EQ(client->create(), 0);
    vexo::StringIn settings;
    settings.set_string_value(R"({"Emulator":{"Delay":{"libvexo_beep":200}}})");
    vexo::Result r;
    ASSERT_TRUE(client->call(&Stub::SetSettings, settings, &r).ok());
    ASSERT_EQ(client->method(&Stub::Open), 0);
  }
}

TEST_F(Registration, SessionCallsWithoutADriverAnswerUnavailable) {
  PosClient client(port_);
  ASSERT_EQ(client.Register(), 0);
  vexo::SessionInfo info;
  vexo::VexoServiceSettings settings;
  vexo::Result r;
  std::vector<grpc::Status> answers = {client.call(&Stub::VexoServiceState, Empty(), &info),
                                       client.call(&Stub::GetVexoServiceSettings, Empty(), &settings)};
  for (bool mute : {true, false}) {
    settings.set_mute_esm(mute);
    answers.push_back(client.call(&Stub::SetVexoServiceSettings, settings, &r));
  }
  for (const auto& status : answers) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Vexo instanse is not created");
  }
}

// An empty "serialnumber" is looked up like any other: it names the sessions whose register has
// not been identified yet.
TEST_F(Registration, AnEmptySerialNumberFindsOnlyAnUnidentifiedSession) {
  auto identified = openedClient(R"({"Emulator":{"SerialNumber":"0123456789"}})");
  PosClient other(port_);
  vexo::State state;
  EXPECT_EQ(other.call(&Stub::IsOpened, Empty(), &state, {{"serialnumber", ""}}).error_code(),
            grpc::StatusCode::NOT_FOUND);
  PosClient fresh(port_);
  ASSERT_EQ(fresh.Register(), 0);
  ASSERT_EQ(fresh.create(), 0);
  ASSERT_TRUE(other.call(&Stub::IsOpened, Empty(), &state, {{"serialnumber", ""}}).ok());
  EXPECT_FALSE(state.state()) << "the fresh session's register is not open";
  auto log = vbsMessages();
  EXPECT_EQ(countOf(log, "Metadata serialNumber = "), 2);
  EXPECT_EQ(countOf(log, "ККТ с ЗН  НЕ найдена [-]. Ищем по адресу и сокету ..."), 1);
  EXPECT_EQ(countOf(log, "ККТ с ЗН  найдена [+]"), 1);
}

// The driver's instance identifier is the client's port when Create carries an id, none
// without one, and "_grpc" for an address that is not host:port (IPv6). The emulator names its
// log file after it.
TEST_F(Registration, InstanceIdentifierFollowsTheIdAndTheAddress) {
  const auto before = logger::GetEnv("ZDM10_LOG_CONFIG_FILE");
  const std::string config = dir_ + "vexo10_log.properties";
  std::ofstream(config) << "log4cpp.appender.file.fileName=" << dir_ << "vexo10.log\n";
  ASSERT_TRUE(logger::SetEnv("ZDM10_LOG_CONFIG_FILE", config));
  auto logFiles = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("vexo10-")) names.insert(e.path().filename().string());
    return names;
  };

  PosClient withoutId(port_);
  ASSERT_EQ(withoutId.Register(), 0);
  ASSERT_EQ(withoutId.create(std::nullopt), 0);
  EXPECT_TRUE(logFiles().empty());
  withoutId.Unregister();

  PosClient withId(port_);
  ASSERT_EQ(withId.Register(), 0);
  ASSERT_EQ(withId.create("ignored text"), 0);
  auto session = manager_->Clients().back();
  EXPECT_EQ(logFiles(), std::set<std::string>{fmt::format("vexo10-{}.log", session->UserSocket.load())});
  withId.Unregister();

  PosClient overIpv6(port_, "[::1]");
  if (overIpv6.Register() == 0) {
    ASSERT_EQ(overIpv6.create(""), 0);
    EXPECT_TRUE(logFiles().count("vexo10-_grpc.log"));
    EXPECT_EQ(manager_->Clients().back()->UserSocket, 0);
  } else {
    ADD_FAILURE() << "no IPv6 loopback on this machine";
  }
  overIpv6.Unregister();
  ASSERT_TRUE(logger::SetEnv("ZDM10_LOG_CONFIG_FILE", before.value_or("")));
}

class SlowAcknowledgement : public testing::ServerFixture {
 protected:
  std::chrono::milliseconds ackDelay() const override { return std::chrono::seconds(30); }
};

// The client leaves before its acknowledgement: the record says why, and the session is cleaned
// up all the same.
TEST_F(SlowAcknowledgement, AFailedAcknowledgementEndsTheSession) {
  PosClient client(port_);
  client.registerContext = std::make_unique<grpc::ClientContext>();
  client.stream = client.stub->VexoServiceRegister(client.registerContext.get());
  ASSERT_TRUE(eventually([&] { return manager_->Clients().size() == 1; }));
  client.Cancel();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  std::vector<nlohmann::json> lines;
  auto find = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const nlohmann::json& l) { return l.value("msg", "").starts_with(prefix); });
  };
  // The log is written in batches: read it until both records have reached the file.
  EXPECT_TRUE(eventually([&] {
    lines = vexo_manager::test_support::readLogLines(dir_ + "qgs_vexo.log");
    return find("Ошибка подтверждения VexoServiceRegister: ") != lines.end() && find("Запрос клиент ") != lines.end();
  }));
  auto ackError = find("Ошибка подтверждения VexoServiceRegister: ");
  ASSERT_NE(ackError, lines.end());
  EXPECT_EQ((*ackError)["level"], "error");
  EXPECT_EQ((*ackError)["msg"], "Ошибка подтверждения VexoServiceRegister: rpc error: code = Canceled desc = context canceled");
  auto refused = find("Запрос клиент ");
  ASSERT_NE(refused, lines.end());
  EXPECT_TRUE((*refused)["msg"].get<std::string>().ends_with("обработан с ошибкой: rpc error: code = Canceled desc = context canceled"));
}

}  // namespace
}  // namespace vexo_bridge_server
