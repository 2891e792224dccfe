// Calls with an idempotency key: a retry gets the first call's outcome and the register records
// the sale once.
#include <gtest/gtest.h>

#include <algorithm>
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

  static grpc::Status task(PosClient& client, const json& task, const std::string& key = "",
                           std::chrono::milliseconds deadline = std::chrono::seconds(60), vexo::StringOut* out = nullptr) {
    vexo::StringIn in;
    in.set_string_value(task.dump());
    vexo::StringOut ignored;
    auto ctx = client.context(key.empty() ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"idempotency-key", key}});
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    return client.stub->VexoCallMethod(ctx.get(), in, out ? out : &ignored);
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
// waits for that call and gets its answer, and a later one gets it from the record.
TEST_F(KeyedCalls, ARetryAfterItsDeadlineGetsTheSaleRecordedOnce) {
  auto client = shop("0149000000011", 1500);
  const int before = lastDocument("0149000000011");
  EXPECT_EQ(task(*client, kSale, "sale-1", std::chrono::milliseconds(300)).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  vexo::StringOut first, again;
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &first).ok());
  EXPECT_EQ(first.result().result(), 0) << first.string_value();
  EXPECT_NE(json::parse(first.string_value())["fiscalParams"]["fiscalDocumentNumber"], nullptr) << first.string_value();
  ASSERT_TRUE(task(*client, kSale, "sale-1", std::chrono::seconds(30), &again).ok());
  EXPECT_EQ(again.string_value(), first.string_value());
  EXPECT_EQ(lastDocument("0149000000011"), before + 1);
  EXPECT_EQ(replays(), 2u);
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

// A key is bound to the call it was first used with; other uses are refused and nothing runs.
TEST_F(KeyedCalls, AKeyReusedForAnotherCallIsRefused) {
  auto client = shop("0149000000013", 0);
  ASSERT_TRUE(task(*client, kSale, "sale-1").ok());
  const int before = lastDocument("0149000000013");
  json other = kSale;
  other["payments"][0]["sum"] = 200.0;
  auto st = task(*client, other, "sale-1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "the idempotency key was first used with another request");
  vexo::Result r;
  st = client->call(&Stub::CloseReceipt, google::protobuf::Empty(), &r, {{"idempotency-key", "sale-1"}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "the idempotency key was first used with VexoCallMethod");
  st = client->call(&Stub::Beep, google::protobuf::Empty(), &r, {{"idempotency-key", std::string(129, 'k')}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(lastDocument("0149000000013"), before);
  // Without a key, calls go on as ever.
  EXPECT_TRUE(task(*client, kSale).ok());
  EXPECT_EQ(lastDocument("0149000000013"), before + 1);
}

}  // namespace
}  // namespace vexo_bridge_server
