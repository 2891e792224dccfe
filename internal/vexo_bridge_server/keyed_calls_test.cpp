// Calls with an idempotency key: a retry gets the first call's outcome and the register records
// the sale once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/vexo_bridge_server/server_fixture.h"

namespace vexo_bridge_server {
namespace {

using testing::eventually;
using testing::PosClient;
using Stub = vexo::VexoService::Stub;
using nlohmann::json;

const json kSale = {{"type", "sell"},
                    {"items", {{{"type", "position"}, {"name", "Молоко"}, {"price", 80.0}, {"quantity", 1.0}}}},
                    {"payments", {{{"type", "cash"}, {"sum", 100.0}}}}};

class KeyedCalls : public testing::ServerFixture {
 protected:
  KeyedCalls() { metrics_ = std::make_shared<metrics::Metrics>(); }

  // A register with its shift open, whose JSON tasks take `delayMs`.
  std::unique_ptr<PosClient> shop(const std::string& serial, int delayMs) {
    auto client = openedClient(R"({"Emulator":{"SerialNumber":")" + serial + "\"}}");
    EXPECT_EQ(task(*client, {{"type", "openShift"}}).error_code(), grpc::StatusCode::OK);
    vexo::StringIn in;
    in.set_string_value(R"({"Emulator":{"Delay":{"libvexo_process_json":)" + std::to_string(delayMs) + "}}}");
    vexo::Result r;
    EXPECT_TRUE(client->call(&Stub::SetSettings, in, &r).ok());
    return client;
  }

  // A JSON task through VexoCallMethod, with `key` when not empty; the answer in `out` and the
  // server's initial metadata in `replayed` (whether it says the answer was replayed).
  static grpc::Status task(PosClient& client, const json& task, const std::string& key = "",
                           std::chrono::milliseconds deadline = std::chrono::seconds(60), vexo::StringOut* out = nullptr,
                           bool* replayed = nullptr) {
    vexo::StringIn in;
    in.set_string_value(task.dump());
    vexo::StringOut ignored;
    auto ctx = client.context(key.empty() ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"idempotency-key", key}});
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    auto status = client.stub->VexoCallMethod(ctx.get(), in, out ? out : &ignored);
    if (replayed) {
      const auto& metadata = ctx->GetServerInitialMetadata();
      const auto found = metadata.find("idempotent-replayed");
      *replayed = found != metadata.end() && found->second == "true";
    }
    return status;
  }

  // The register's last fiscal document, as its driver tells it.
  int lastDocument(const std::string& serial) const {
    for (auto& session : manager_->Clients()) {
      if (session->Info().SerialNumber != serial || !session->Vexo()) continue;
      auto answer = session->ServiceCall("ecrInfo");
      if (answer.result) return (*answer.result)["FnFiscalDocumentNumber"].get<int>();
    }
    return -1;
  }

  size_t replays() const {
    auto log = vbsMessages();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& m) {
      return m.starts_with("Повтор вызова VexoCallMethod с ключом идемпотентности sale-1");
    }));
  }
};

// The client's deadline passes while the driver records the sale; the retry with the same key
// waits for that call and gets its answer, and a later one gets it from the record, marked as
// replayed and counted apart from the calls that ran.
TEST_F(KeyedCalls, ARetryAfterItsDeadlineGetsTheSaleRecordedOnce) {
  auto client = shop("0149000000011", 1500);
  const int before = lastDocument("0149000000011");
  EXPECT_EQ(task(*client, kSale, "sale-1", std::chrono::milliseconds(300)).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  vexo::StringOut first, again;
  bool replayed = false;
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &first, &replayed).ok());
  EXPECT_TRUE(replayed);
  EXPECT_EQ(first.result().result(), 0) << first.string_value();
  EXPECT_NE(json::parse(first.string_value())["fiscalParams"]["fiscalDocumentNumber"], nullptr) << first.string_value();
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &again, &replayed).ok());
  EXPECT_TRUE(replayed);
  EXPECT_EQ(again.string_value(), first.string_value());
  EXPECT_EQ(lastDocument("0149000000011"), before + 1);
  EXPECT_EQ(replays(), 2u);
  ASSERT_TRUE(task(*client, kSale, "sale-2", std::chrono::seconds(30), nullptr, &replayed).ok());
  EXPECT_FALSE(replayed) << "a call that ran is no replay";
  const auto figures = metrics_->Exposition();
  // The retries were on the first call's session, so they waited for its turn, not for the key.
  for (const char* sample : {R"(ovra_keyed_calls_total{outcome="first"} 2)", R"(ovra_keyed_calls_total{outcome="replayed"} 2)",
                             R"(ovra_keyed_calls_total{outcome="waited"} 0)"})
    EXPECT_NE(figures.find(sample), std::string::npos) << sample << "\n" << figures;
}

// The key belongs to the register: a client that comes back on a new session and retries gets
// the first answer.
TEST_F(KeyedCalls, ANewSessionOfTheSameRegisterIsKnown) {
  vexo::StringOut first, again;
  {
    auto client = shop("0149000000012", 0);
    ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &first).ok());
  }
  ASSERT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
  auto back = openedClient(R"({"Emulator":{"SerialNumber":"0149000000012"}})");
  const int before = lastDocument("0149000000012");
  ASSERT_TRUE(task(*back, kSale, "sale-1", std::chrono::seconds(30), &again).ok());
  EXPECT_EQ(again.string_value(), first.string_value());
  EXPECT_EQ(lastDocument("0149000000012"), before);
}

// A key is bound to the call it was first used with, and goes with VexoCallMethod only, whose
// request and answer hold everything; other uses are refused and nothing runs.
TEST_F(KeyedCalls, AKeyReusedForAnotherCallOrOnAnotherRpcIsRefused) {
  auto client = shop("0149000000013", 0);
  ASSERT_TRUE(task(*client, kSale, "sale-1").ok());
  const int before = lastDocument("0149000000013");
  json other = kSale;
  other["payments"][0]["sum"] = 200.0;
  auto st = task(*client, other, "sale-1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "the idempotency key was first used with another request");
  vexo::Result r;
  for (const std::string key : {"sale-1", "sale-9"}) {
    st = client->call(&Stub::CloseReceipt, google::protobuf::Empty(), &r, {{"idempotency-key", key}});
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << key;
    EXPECT_NE(st.error_message().find("idempotency keys go with VexoCallMethod only"), std::string::npos)
        << st.error_message();
  }
  // What gRPC lets a client send but no key may be: empty, a space, too long.
  // Sent as metadata directly: task() takes an empty key for none.
  vexo::StringIn sale;
  sale.set_string_value(kSale.dump());
  for (const std::string& key : {std::string(), std::string("sale 1"), std::string(129, 'k')}) {
    vexo::StringOut out;
    st = client->call(&Stub::VexoCallMethod, sale, &out, {{"idempotency-key", key}});
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << "[" << key << "]";
    EXPECT_NE(st.error_message().find("1 to 128 printable ASCII"), std::string::npos) << st.error_message();
  }
  EXPECT_EQ(lastDocument("0149000000013"), before);
  // Without a key, calls go on as ever.
  EXPECT_TRUE(task(*client, kSale).ok());
  EXPECT_EQ(lastDocument("0149000000013"), before + 1);
}

// A key belongs to its register: while the register is not identified, a keyed sale is refused
// and nothing runs; once it is, the sale runs once.
TEST_F(KeyedCalls, ASaleOnARegisterNotYetIdentifiedIsRefusedThenRunsOnce) {
  auto client = std::make_unique<PosClient>(port_);
  ASSERT_EQ(client->Register(), 0);
  ASSERT_EQ(client->create(), 0);
  auto settings = [&](const std::string& text) {
    vexo::StringIn in;
    in.set_string_value(text);
    vexo::Result r;
    return client->call(&Stub::SetSettings, in, &r).ok() && r.result() == 0;
  };
  ASSERT_TRUE(settings(R"({"Emulator":{"SerialNumber":"0149000000014","Fail":{"libvexo_service_call":{"code":5}}}})"));
  EXPECT_EQ(client->method(&Stub::Open), 5) << "open, but the register could not tell who it is";
  ASSERT_EQ(task(*client, {{"type", "openShift"}}).error_code(), grpc::StatusCode::OK);
  auto session = onlySession();
  ASSERT_TRUE(session->Info().SerialNumber.empty());
  auto st = task(*client, kSale, "sale-1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(st.error_message().starts_with("the register is not identified yet: ")) << st.error_message();

  // The failure is taken back: the next keyed call learns the serial number first, then runs.
  ASSERT_TRUE(settings(R"({"Emulator":{"SerialNumber":"0149000000014"}})"));
  auto documents = [&] {
    auto answer = session->ServiceCall("ecrInfo");
    return answer.result ? (*answer.result)["FnFiscalDocumentNumber"].get<int>() : -1;
  };
  const int before = documents();
  vexo::StringOut first, again;
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &first).ok());
  EXPECT_EQ(first.result().result(), 0) << first.string_value();
  EXPECT_EQ(session->Info().SerialNumber, "0149000000014");
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &again).ok());
  EXPECT_EQ(again.string_value(), first.string_value());
  EXPECT_EQ(documents(), before + 1) << "one document for the key";
}

class CrowdedKeyedCalls : public KeyedCalls {
 protected:
  CallLimits limits() const override {
    CallLimits limits;
    limits.sessionWaiting = 1;
    return limits;
  }
};

// A keyed sale refused because its session is crowded leaves no record: once the crowd clears,
// the same key runs the sale.
TEST_F(CrowdedKeyedCalls, ARefusedSaleLeavesNoRecordAndItsRetryRuns) {
  auto client = shop("0149000000015", 0);
  const int before = lastDocument("0149000000015");
  vexo::StringIn slow;
  slow.set_string_value(R"({"Emulator":{"SerialNumber":"0149000000015","Delay":{"libvexo_beep":1500}}})");
  vexo::Result r;
  ASSERT_TRUE(client->call(&Stub::SetSettings, slow, &r).ok());
  auto session = onlySession();
  std::thread holder([&] { (void)client->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));
  std::thread waiter([&] { (void)client->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return session->Mu.Waiting() == 1; }));
  const auto st = task(*client, kSale, "sale-1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  holder.join();
  waiter.join();
  vexo::StringOut out;
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &out).ok());
  EXPECT_EQ(out.result().result(), 0) << out.string_value();
  EXPECT_EQ(lastDocument("0149000000015"), before + 1);
}

// Retries from other sessions that wait for one key's running call are capped, and a waiter
// whose client gives up lets its session go at once; other registers are served meanwhile.
TEST_F(KeyedCalls, WaitingRetriesAreCappedAndACancelledOneLetsGo) {
  const std::string serial = "0149000000016";
  std::vector<std::unique_ptr<PosClient>> retriers;
  for (int i = 0; i < 5; ++i) retriers.push_back(openedClient(R"({"Emulator":{"SerialNumber":")" + serial + "\"}}"));
  auto first = shop(serial, 6000);
  std::atomic<bool> firstDone{false};
  std::thread running([&] {
    (void)task(*first, kSale, "sale-1");
    firstDone = true;
  });
  auto busySessions = [&] {
    const auto sessions = manager_->Clients();
    return std::count_if(sessions.begin(), sessions.end(), [](const auto& c) { return busy(c); });
  };
  ASSERT_TRUE(eventually([&] { return busySessions() == 1; }));

  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> waiting;
  std::vector<grpc::Status> results(4);
  std::vector<vexo::StringOut> outs(4);
  vexo::StringIn in;
  in.set_string_value(kSale.dump());
  for (int i = 0; i < 4; ++i) contexts.push_back(retriers[i]->context({{"idempotency-key", "sale-1"}}));
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back([&, i] { results[i] = retriers[i]->stub->VexoCallMethod(contexts[i].get(), in, &outs[i]); });
  }
  ASSERT_TRUE(eventually([&] { return busySessions() == 5; })) << "four retries wait, each holding its session";
  // The fifth retry finds four waiting: refused at once, and nothing is recorded for it.
  grpc::Status fifth;
  ASSERT_TRUE(eventually([&] {
    fifth = task(*retriers[4], kSale, "sale-1", std::chrono::seconds(3));
    return fifth.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  }, std::chrono::seconds(5))) << fifth.error_message();
  auto other = openedClient(R"({"Emulator":{"SerialNumber":"0149000000017"}})");
  EXPECT_EQ(other->method(&Stub::Beep), 0) << "another register is served";

  // One waiter's client gives up: its session is free again while the first call still runs.
  contexts[0]->TryCancel();
  waiting[0].join();
  EXPECT_EQ(results[0].error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(eventually([&] { return busySessions() == 4 || firstDone; }));
  EXPECT_FALSE(firstDone) << "the cancelled waiter let go before the first call ended";
  EXPECT_EQ(retriers[0]->method(&Stub::Beep), 0);

  running.join();
  for (int i = 1; i < 4; ++i) {
    waiting[i].join();
    EXPECT_TRUE(results[i].ok()) << results[i].error_message();
    EXPECT_EQ(outs[i].result().result(), 0) << outs[i].string_value();
  }
}

// A store of 1 MiB where one register may hold 1 % (about 10 KiB: a dozen sales).
class SmallOutcomeStore : public KeyedCalls {
 protected:
  idempotency::OutcomeStore::Options outcomeOptions() const override {
    return {.mapSize = size_t{1} << 20, .sharePerScope = 1};
  }
};

// A register whose records fill its share: its next keyed sale is refused and runs nothing,
// while its recorded keys still replay and another register's keyed sale runs.
TEST_F(SmallOutcomeStore, ARegisterThatFillsItsShareIsRefusedAndOthersGoOn) {
  auto greedy = shop("0149000000018", 0);
  auto other = shop("0149000000019", 0);
  grpc::Status st;
  int sold = 0;
  for (; sold < 200 && (st = task(*greedy, kSale, "sale-" + std::to_string(sold))).ok(); ++sold) {
  }
  ASSERT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_GE(sold, 3);
  EXPECT_NE(st.error_message().find("OVRA_OUTCOME_SHARE_PER_REGISTER"), std::string::npos) << st.error_message();
  const int before = lastDocument("0149000000018");
  EXPECT_EQ(task(*greedy, kSale, "sale-" + std::to_string(sold)).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(lastDocument("0149000000018"), before) << "a refused sale runs nothing";
  bool replayed = false;
  EXPECT_TRUE(task(*greedy, kSale, "sale-0", std::chrono::seconds(30), nullptr, &replayed).ok());
  EXPECT_TRUE(replayed) << "a recorded key needs no room";

  const int otherBefore = lastDocument("0149000000019");
  vexo::StringOut out;
  ASSERT_TRUE(task(*other, kSale, "sale-0", std::chrono::seconds(30), &out, &replayed).ok());
  EXPECT_FALSE(replayed) << "the same key on another register is its own";
  EXPECT_EQ(out.result().result(), 0) << out.string_value();
  EXPECT_EQ(lastDocument("0149000000019"), otherBefore + 1);
}

// A keyed call that cannot reach the register (asking whether the instance is open, giving the
// driver settings, or settings it refuses) claims no key: padded copies cannot fill the store,
// a retry with its key runs again, and a keyed sale still has its room.
TEST_F(SmallOutcomeStore, ACallThatDoesNotReachTheRegisterTakesNoKey) {
  auto client = shop("0149000000020", 0);
  const std::string pad(30000, 'p');  // over a MiB in all, had they been kept
  const json calls[] = {
      {{"methodName", "libvexo_is_opened"}, {"pad", pad}},
      {{"methodName", "libvexo_set_settings"}, {"settings", R"({"Emulator":{"SerialNumber":"0149000000020"}})"}, {"pad", pad}},
      {{"methodName", "libvexo_set_settings"}, {"settings", 5}, {"pad", pad}},
  };
  for (int i = 0; i < 40; ++i) {
    const json& call = calls[i % 3];
    bool replayed = true;
    const auto st = task(*client, call, "k-" + std::to_string(i % 6), std::chrono::seconds(30), nullptr, &replayed);
    ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
    EXPECT_FALSE(replayed) << i << ": " << call.dump().substr(0, 60);
  }
  EXPECT_NE(metrics_->Exposition().find(R"(ovra_keyed_calls_total{outcome="first"} 0)"), std::string::npos)
      << "no key was claimed";
  const int before = lastDocument("0149000000020");
  ASSERT_TRUE(task(*client, kSale, "k-0").ok()) << "the key of such a call is still free";
  EXPECT_EQ(lastDocument("0149000000020"), before + 1);
}

}  // namespace
}  // namespace vexo_bridge_server
