#pragma once
// The operator's view of the running service, gathered on demand from the live objects: the
// service itself, one row per session, the terminals and the last error records of the service
// logs. The same view feeds the status page, /status.json and the gauges of /metrics.
//
// Read-only, and nothing in it waits for a driver: the session rows come from what the
// sessions noted as their calls passed. No key material and no receipt contents are shown.
//
// Thread-safe.

#include <nlohmann/json.hpp>
#include <prometheus/collectable.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/lorq_bridge_server/lorq_bridge_server.h"
#include "internal/metrics/metrics.h"
#include "internal/tcp_bridge/tcp_bridge.h"
#include "internal/vexo_bridge_server/vexo_bridge_server.h"
#include "internal/vexo_manager/vexo_manager.h"
#include "pkg/logger/logger.h"

namespace status {

// What the board reads; each part may be missing (a test's partial service).
struct Sources {
  std::shared_ptr<vexo_bridge_server::VexoBridgeServer> registers;
  std::shared_ptr<lorq_bridge_server::LorqBridgeServer> terminals;
  std::shared_ptr<tcp_bridge::TcpBridge> bridge;
  // The service logs by file name, whose error records and lost lines are shown.
  std::vector<std::pair<std::string, std::shared_ptr<logger::Logger>>> logs;
  std::string driverPath;
  std::string driverMode;  // "hosted" or "inline"
  std::string stateDir;      // where the call outcomes are kept
  std::string stateWarning;  // why they may not be (a folder a reboot empties, a store not open); empty: none
  bool outcomesOpen = false;     // the store of keyed calls' outcomes is open: keyed calls can run
  // Records of keyed calls whose outcome is unknown, kept until reconciled; empty: no store.
  std::function<std::size_t()> unknownOutcomes;
  std::size_t terminalThreads = 0;  // the cap on gRPC's synchronous threads per port (0: none)
};

struct PortView {
  std::string name;     // "registers", "terminals", "bridge", "status"
  std::string address;  // "0.0.0.0:4041"
  std::string state;    // "starting", "listening", "off", or why it is not listening
};

struct SessionView {
  std::string address;
  std::string serial;
  std::string model;
  bool connected = false;
  std::string shift;  // "open", "closed", "expired" or "unknown"
  std::string cashier;
  vexo_manager::SessionNotes::Seen seen;
  std::size_t waiting = 0;  // calls waiting for the session's Mu now
  pid_t hostPid = 0;        // its driver host process; 0 in the service's process or with no instance
};

struct ErrorRecord {
  std::string time;
  std::string log;
  std::string msg;
};

struct View {
  std::string version;
  std::chrono::system_clock::time_point started;
  std::chrono::seconds uptime{0};
  std::vector<PortView> ports;
  std::string driverPath;
  std::string driverMode;
  std::string stateDir;
  std::string stateWarning;
  std::size_t unknownOutcomes = 0;
  std::vector<SessionView> sessions;
  std::vector<lorq_bridge_server::LorqBridgeServer::TerminalView> terminals;
  std::vector<ErrorRecord> errors;  // newest first, at most kShownErrors
};

inline constexpr std::size_t kShownErrors = 20;

class StatusBoard {
 public:
  explicit StatusBoard(Sources sources);

  // A port's state as the start-up sequence learns it; a new name adds a row.
  void SetPort(const std::string& name, const std::string& address, const std::string& state);

  View Read() const;
  std::vector<PortView> Ports() const;
  // The parts of a view the gauges need, without the error records' parsing.
  std::vector<SessionView> Sessions() const;
  const Sources& sources() const { return sources_; }

 private:
  std::vector<ErrorRecord> errors() const;

  const Sources sources_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point startedSteady_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;  // guards ports_
  std::vector<PortView> ports_;
};

// The live gauges of /metrics, read from the board at each scrape: the build and readiness,
// sessions, each register (kept a while at 0 once it has gone, see metrics::RegisterSeries),
// terminals, subscriptions, bridge connections, driver hosts, each bound beside its limit, lost
// log lines and the sorter's backlog. `metrics` tells the synchronous calls in progress (the
// terminal threads' use); held weakly, as the metrics hold these gauges.
std::shared_ptr<prometheus::Collectable> Gauges(std::shared_ptr<const StatusBoard> board,
                                                std::weak_ptr<const metrics::Metrics> metrics = {});

// /status.json's text of a view.
nlohmann::json ToJson(const View& view);
// The status page: one self-refreshing HTML document, no script, no outside files.
std::string ToHtml(const View& view);

}  // namespace status
