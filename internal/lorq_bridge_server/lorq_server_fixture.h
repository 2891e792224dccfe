/*
 * Test fixture that runs a LorqBridgeServer on top of the base fixture's manager. SetUp starts the
 * server on its own thread and waits for its port, terminals made by boundTerminal dial that port,
 * and TearDown unwinds in reverse order. Timeout and peer limits are fixed at construction because
 * SetUp consumes them.
 */
#pragma once
// Both services in process on free ports, sharing one manager, with their logs in a temp folder.

#include <future>

#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/lorq_bridge_server/pos_tasks.h"
#include "internal/lorq_bridge_server/terminal_client.h"
#include "internal/vexo_bridge_server/server_fixture.h"

namespace lorq_bridge_server::testing {

using vexo_bridge_server::testing::eventually;
using vexo_bridge_server::testing::PosClient;

class LorqFixture : public vexo_bridge_server::testing::ServerFixture {
 protected:
  explicit LorqFixture(std::chrono::milliseconds sendTimeout = std::chrono::milliseconds(5000),
                       grpc_serving::PeerLimits lorqPeers = {})
      : sendTimeout_(sendTimeout), lorqPeers_(lorqPeers) {}

  void SetUp() override {
    ServerFixture::SetUp();
    lorq_ = std::make_unique<LorqBridgeServer>(*manager_, lbs_, sendTimeout_);
    lorq_->UsePeerLimits(lorqPeers_);
    std::promise<int> bound;
    auto port = bound.get_future();
    lorqServing_ = std::thread([this, &bound] {
      auto st = lorq_->RunBlocked(0, [&](int p) { bound.set_value(p); });
      // A failed start must still fulfil the promise, or get() below would wait forever; -1 then
      // fails the port assertion.
      if (!st) bound.set_value(-1);
    });
    lorqPort_ = port.get();
    ASSERT_GT(lorqPort_, 0);
  }
  void TearDown() override {
    lorq_->Stop();
    // RunBlocked occupies this thread, so Stop has to come before the join, and the join before
    // the server is destroyed.
    lorqServing_.join();
    lorq_.reset();
    ServerFixture::TearDown();
  }

  static constexpr const char* kSerial = "0123456789";
  // The serial is pasted in unescaped, so it must hold no quotes or backslashes; "42" gives
  // {"Emulator":{"SerialNumber":"42"}}.
  static std::string serialSettings(const std::string& serial = kSerial) {
    return R"({"Emulator":{"SerialNumber":")" + serial + R"("}})";
  }

  // A terminal bound to the register kSerial.
  std::unique_ptr<Terminal> boundTerminal(const std::string& serial = kSerial) {
    auto terminal = std::make_unique<Terminal>(lorqPort_);
    auto st = terminal->connect(serial);
    // A refused connect marks the test failed but still returns the terminal.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return terminal;
  }

  std::chrono::milliseconds sendTimeout_;
  grpc_serving::PeerLimits lorqPeers_;
  std::unique_ptr<LorqBridgeServer> lorq_;
  std::thread lorqServing_;
  int lorqPort_ = 0;
};

}  // namespace lorq_bridge_server::testing
