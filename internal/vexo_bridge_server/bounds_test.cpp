// What bounds the threads that calls hold, and what a register whose driver call takes long
// may hold up: only itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include "internal/grpc_serving/health_watch.h"
#include "internal/vexo_bridge_server/server_fixture.h"

namespace vexo_bridge_server {
namespace {

using testing::eventually;
using testing::PosClient;
using Stub = vexo::VexoService::Stub;

constexpr int kResourceExhausted = -1000 - grpc::StatusCode::RESOURCE_EXHAUSTED;

std::string slowBeep(int ms) { return R"({"Emulator":{"Delay":{"libvexo_beep":)" + std::to_string(ms) + "}}}"; }

// A thread start that the test can refuse, as the system does at its task limit.
struct Refusable {
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  concurrency::ThreadStart start() const {
    return [refuse = refuse, system = concurrency::SystemThreads()](std::function<void()> body)
               -> vexo10::Expected<std::thread> {
      if (*refuse) return vexo10::fail("can't start a thread: Resource temporarily unavailable");
      return system(std::move(body));
    };
  }
};

class Bounds : public testing::ServerFixture {
 protected:
  CallLimits limits() const override {
    CallLimits limits;
    limits.sessionWaiting = 2;
    limits.blocking = 4;
    limits.threads = threads_.start();
    // Spare threads left by earlier calls go soon, so that a refused start is what a call meets
    // while the long call is still on.
    limits.threadIdle = std::chrono::milliseconds(100);
    return limits;
  }
  Refusable threads_;
};

// A quick call under the session's Mu; 0, or -1000 - the status code.
int waitAndCall(PosClient& client) {
  vexo::State state;
  auto st = client.call(&Stub::IsOpened, google::protobuf::Empty(), &state);
  return st.ok() ? 0 : -1000 - st.error_code();
}

// One client floods its own session while it is inside a long call: two calls wait, the rest are
// refused at once instead of each holding a thread until the driver is done.
TEST_F(Bounds, CallsWaitingForOneSessionAreBounded) {
  auto client = openedClient(slowBeep(4000));
  auto session = onlySession();
  auto beep = std::async(std::launch::async, [&] { return client->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));
  std::vector<std::future<int>> flood;
  for (int i = 0; i < 5; ++i) flood.push_back(std::async(std::launch::async, [&] { return waitAndCall(*client); }));
  std::vector<int> results;
  for (auto& f : flood) results.push_back(f.get());
  EXPECT_EQ(std::count(results.begin(), results.end(), kResourceExhausted), 3);
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 2);
  EXPECT_EQ(beep.get(), 0);
  EXPECT_EQ(waitAndCall(*client), 0);  // once the crowd is gone, calls are served again
}

// Across the service, handlers that may block are bounded too: with four registers in long
// calls, a fifth register's call is refused, and served once they are done.
TEST_F(Bounds, BlockingCallsAcrossTheServiceAreBounded) {
  std::vector<std::unique_ptr<PosClient>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(openedClient(slowBeep(3000)));
  auto other = openedClient();
  std::vector<std::future<int>> beeps;
  for (auto& client : slow) beeps.push_back(std::async(std::launch::async, [&] { return client->method(&Stub::Beep); }));
  auto sessions = manager_->Clients();
  ASSERT_TRUE(eventually([&] { return std::count_if(sessions.begin(), sessions.end(), busy) == 4; }));
  EXPECT_EQ(other->method(&Stub::Beep), kResourceExhausted);
  for (auto& beep : beeps) EXPECT_EQ(beep.get(), 0);
  EXPECT_EQ(other->method(&Stub::Beep), 0);
}

// The system refuses a thread: the one call that needed it is refused, it is logged, and the
// service goes on, the long call included.
TEST_F(Bounds, ARefusedThreadRefusesOneCallAndTheServiceGoesOn) {
  auto slow = openedClient(slowBeep(10000));
  auto other = openedClient();
  auto session = manager_->Clients().front();
  auto beep = std::async(std::launch::async, [&] { return slow->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));
  *threads_.refuse = true;
  // The thread that stood ready has taken over from the long call; none is left to stand ready.
  EXPECT_TRUE(eventually([&] { return other->method(&Stub::Beep) == kResourceExhausted; }));
  EXPECT_EQ(other->method(&Stub::Beep), kResourceExhausted);
  ASSERT_EQ(beep.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the long call ended too soon";
  *threads_.refuse = false;
  EXPECT_EQ(other->method(&Stub::Beep), 0);
  EXPECT_EQ(beep.get(), 0);
  // Every refused call has its call record; the refusal itself is logged once for the burst.
  auto log = vbsMessages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) {
                            return m.starts_with("Не удалось запустить поток") &&
                                   m.find("can't start a thread") != std::string::npos;
                          }),
            1)
      << "once per burst";
}

// Registers whose clients left during long driver calls hold up only their own clean-up: a
// register that leaves after them is gone while they are still inside the driver.
TEST_F(Bounds, ASessionEndsWhileOthersEndingsWaitForTheirDriver) {
  constexpr int kSlowMs = 15000;
  std::vector<std::unique_ptr<PosClient>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(openedClient(slowBeep(kSlowMs)));
  auto fifth = openedClient();
  auto sessions = manager_->Clients();
  std::vector<std::future<int>> beeps;
  const auto started = std::chrono::steady_clock::now();
  for (auto& client : slow) beeps.push_back(std::async(std::launch::async, [&client] { return client->method(&Stub::Beep); }));
  ASSERT_TRUE(eventually([&] { return std::count_if(sessions.begin(), sessions.end(), busy) == 4; }));
  for (auto& client : slow) client->Cancel();
  ASSERT_TRUE(eventually([&] {
    auto log = vbsMessages();
    return std::count_if(log.begin(), log.end(), [](const std::string& m) { return m.ends_with("завершил поток\n"); }) >= 4;
  }));
  fifth->Unregister();
  ASSERT_TRUE(eventually([&] { return manager_->Clients().size() == 4; }, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSlowMs))
      << "the fifth session waited for the long calls";
  for (auto& beep : beeps) beep.wait();
  EXPECT_TRUE(eventually([&] { return manager_->Clients().empty(); }));
}

// A register whose old session waits for its driver to finish the clean-up, and that came back
// on a new connection: calls that name it by serial number reach the new session.
TEST_F(Bounds, ALeavingSessionIsPassedByWhenLookingUpItsSerialNumber) {
  constexpr int kSlowMs = 10000;
  auto old = openedClient(R"({"Emulator":{"SerialNumber":"STALE00001","Delay":{"libvexo_beep":10000}}})");
  auto oldSession = onlySession();
  const auto started = std::chrono::steady_clock::now();
  auto beep = std::async(std::launch::async, [&] { return old->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return busy(oldSession); }));
  old->Cancel();
  ASSERT_TRUE(eventually([&] { return oldSession->Leaving.load(); }));
  auto renewed = openedClient(R"({"Emulator":{"SerialNumber":"STALE00001"}})");
  PosClient elsewhere(port_);
  vexo::State state;
  EXPECT_TRUE(elsewhere.call(&Stub::IsOpened, google::protobuf::Empty(), &state, {{"serialnumber", "STALE00001"}}).ok());
  EXPECT_TRUE(state.state());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSlowMs)) << "it waited for the old session";
  beep.wait();
}

// A driver call that does not return holds up neither Stop nor anything but the server's end.
TEST_F(Bounds, StopReturnsWhileADriverCallHangs) {
  constexpr int kHangMs = 12000;
  auto client = openedClient(slowBeep(kHangMs));
  auto session = onlySession();
  const auto started = std::chrono::steady_clock::now();
  auto beep = std::async(std::launch::async, [&] { return client->method(&Stub::Beep); });
  ASSERT_TRUE(eventually([&] { return busy(session); }));
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kHangMs))
      << "Stop waited for the driver";
  EXPECT_TRUE(busy(session));
  beep.wait();  // the fixture's tear-down waits for the server's end, which waits for the call
}

class CappedWatchThreads : public testing::ServerFixture {
 protected:
  grpc_serving::PeerLimits peerLimits() const override { return {.maxThreads = 4}; }
};

// Health watches hold gRPC's threads for synchronous calls: the one over the cap is refused at
// once, the open ones go on, and the service's own calls, which run on its completion queue, are
// not held up by the cap.
TEST_F(CappedWatchThreads, WatchesOverTheCapAreRefusedAndCallsGoOn) {
  std::vector<std::unique_ptr<grpc_serving::testing::HealthWatch>> watches;
  std::optional<grpc::StatusCode> refused;
  for (int i = 0; i < 8 && !refused; ++i) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    watches.push_back(std::make_unique<grpc_serving::testing::HealthWatch>(grpc::health::v1::Health::NewStub(channel), ""));
    auto& watch = *watches.back();
    ASSERT_TRUE(eventually([&] { return !watch.seen().empty() || watch.ended().has_value(); }));
    refused = watch.ended();
  }
  ASSERT_TRUE(refused.has_value()) << "no watch refused";
  EXPECT_EQ(*refused, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_GE(watches.size(), 2u);
  EXPECT_FALSE(watches.front()->ended().has_value()) << "an admitted watch goes on";
  auto client = openedClient();
  EXPECT_EQ(client->method(&Stub::Beep), 0);
}

}  // namespace
}  // namespace vexo_bridge_server
