#pragma once
// A register access service on a free port, in process, with its logs in a temp folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/vexo_bridge_server/pos_client.h"
#include "internal/vexo_bridge_server/vexo_bridge_server.h"
#include "internal/vexo_manager/test_support.h"

namespace vexo_bridge_server::testing {

// Polls `condition` until it holds or the deadline passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ServerFixture : public vexo_manager::test_support::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    server_ = std::make_unique<VexoBridgeServer>(*manager_, vbs_, ackDelay(), limits());
    server_->UsePeerLimits(peerLimits());
    auto outcomes = idempotency::OutcomeStore::Open(dir_ + "_outcomes", outcomeOptions());
    ASSERT_TRUE(outcomes.has_value()) << outcomes.error().text();
    server_->UseOutcomes(std::move(*outcomes));
    server_->UseDriverHosts(driverHost());
    server_->UseBridgeSecret(bridgeSecret_);
    if (metrics_) server_->UseMetrics(metrics_);
    std::promise<int> bound;
    auto port = bound.get_future();
    serving_ = std::thread([this, &bound] {
      auto st = server_->RunBlocked(0, [&](int p) { bound.set_value(p); });
      if (!st) bound.set_value(-1);
    });
    port_ = port.get();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
    server_.reset();
    ManagerFixture::TearDown();
  }

  // What the server counts into, if anything; set before SetUp.
  std::shared_ptr<metrics::Metrics> metrics_;
  // What proves a bridge of this process to the server.
  const std::shared_ptr<const vexo_manager::BridgeSecret> bridgeSecret_ =
      std::make_shared<const vexo_manager::BridgeSecret>(vexo_manager::BridgeSecret::Make().value());

  virtual std::chrono::milliseconds ackDelay() const { return std::chrono::milliseconds(50); }
  virtual CallLimits limits() const { return {}; }
  virtual idempotency::OutcomeStore::Options outcomeOptions() const { return {}; }
  virtual grpc_serving::PeerLimits peerLimits() const { return {}; }
  // The driver host program; empty: instances in this process. By OVRA_DRIVER_MODE unless a
  // test needs one mode.
  virtual std::string driverHost() const { return testing_support::DriverHostProgram(); }

  // True while some call holds the session's Mu.
  static bool busy(const vexo_manager::ClientPtr& session) {
    if (!session->Mu.try_lock()) return true;
    session->Mu.unlock();
    return false;
  }

  // A client that has registered and created its driver (the emulator) and opened the register.
  std::unique_ptr<PosClient> openedClient(const std::string& settings = "") {
    auto client = std::make_unique<PosClient>(port_);
    EXPECT_EQ(client->Register(), 0);
    EXPECT_EQ(client->create(), 0);
    if (!settings.empty()) {
      vexo::StringIn in;
      in.set_string_value(settings);
      vexo::Result r;
      EXPECT_TRUE(client->call(&vexo::VexoService::Stub::SetSettings, in, &r).ok());
      EXPECT_EQ(r.result(), 0);
    }
    EXPECT_EQ(client->method(&vexo::VexoService::Stub::Open), 0);
    return client;
  }

  // The only live session.
  vexo_manager::ClientPtr onlySession() const {
    auto clients = manager_->Clients();
    EXPECT_EQ(clients.size(), 1u);
    return clients.empty() ? nullptr : clients.front();
  }

  std::unique_ptr<VexoBridgeServer> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace vexo_bridge_server::testing
