#pragma once
// The service's figures for Prometheus: counters and histograms the front ends feed as calls
// and frames pass, gauges read from the live state when scraped, all in one registry and
// written out in Prometheus's text format by prometheus-cpp.
//
// Labels stay bounded: an RPC, a bridge task, an entry point, a code, a signal name or a
// register's serial number; never a client's address or a free text. A method or task the
// service does not know is counted as "unknown", a driver code past an entry point's first 64 as
// "other".
//
// Thread-safe: every member may be called from any thread.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The figures of one RPC, resolved once: counting a call then takes no lookup of its labels.
class RpcFigures {
 public:
  // The call sent its status `code`; a unary call took `took` from its arrival.
  void Done(grpc::StatusCode code, std::optional<std::chrono::duration<double>> took);

 private:
  friend class Metrics;
  RpcFigures(prometheus::Family<prometheus::Counter>& calls, prometheus::Histogram& seconds, std::string service,
             std::string method)
      : calls_(calls), seconds_(seconds), service_(std::move(service)), method_(std::move(method)) {}

  static constexpr std::size_t kCodes = 17;  // grpc::StatusCode's values
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Histogram& seconds_;
  const std::string service_, method_;
  std::array<std::atomic<prometheus::Counter*>, kCodes> byCode_{};  // each made at its first call
};

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The figures of the RPC at that path ("/vexo.VexoService/Beep"), made at its first use; they
  // live as long as this. A call counts into them as it sends its status.
  RpcFigures& ForRpc(std::string_view path);
  // A bridge frame answered: its task ("connect", "callMethod"...) and the answer's code.
  void BridgeFrame(std::string_view task, int64_t code);
  // A driver call that returned an error. The code is the driver's, so any number may come: each
  // entry point keeps the first kDriverCodesKept codes as labels and counts the rest as "other".
  void DriverError(std::string_view entryPoint, int64_t code);
  static constexpr std::size_t kDriverCodesKept = 64;
  void DriverHostStarted();
  // A driver host that died of a signal (0: it exited) under its caller.
  void DriverHostCrashed(int signal);
  // A driver host this service killed: its call outlived the grace, or it did not exit when told.
  void DriverHostKilled();
  // The driver logs of an ended session were sorted, or sorting them failed.
  void DriverLogsSorted(bool ok);
  // A call with an idempotency key, by how it went: "first" (it ran), "replayed" (a retry given
  // the recorded outcome), "waited" (a retry that waited for the running first call), "unknown"
  // (someone must reconcile it with the register), "conflict" (the key was used for another
  // request), "refused" (nothing ran and nothing was recorded); a retry of an unknown one asked
  // the register: "settled-rerun" (nothing was recorded: it ran), "settled-recorded" (the
  // register recorded it), "unsettled" (still unknown).
  void KeyedCall(std::string_view outcome);

  // Calls in progress on the servers counted by RpcInterceptors: the synchronous ones, where each
  // holds one of gRPC's threads while it runs.
  std::size_t CallsInProgress() const { return callsInProgress_.load(std::memory_order_relaxed); }

  // A source of figures read at each scrape (gauges of the live state).
  void Add(std::shared_ptr<prometheus::Collectable> source);
  // Everything, in Prometheus's text exposition format.
  std::string Exposition() const;

  // The interceptors that count every call of a gRPC server, for ServerBuilder.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> RpcInterceptors();

 private:
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  std::mutex rpcsMu_;
  std::map<std::string, std::unique_ptr<RpcFigures>, std::less<>> byPath_;  // by the path as called
  mutable std::mutex sourcesMu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> sources_;
  prometheus::Family<prometheus::Counter>& rpcs_;
  prometheus::Family<prometheus::Histogram>& rpcSeconds_;
  prometheus::Family<prometheus::Counter>& bridgeFrames_;
  prometheus::Family<prometheus::Counter>& driverErrors_;
  prometheus::Counter& hostsStarted_;
  prometheus::Family<prometheus::Counter>& hostsCrashed_;
  prometheus::Counter& hostsKilled_;
  prometheus::Counter& logsSorted_;
  prometheus::Counter& logsSortFailed_;
  prometheus::Family<prometheus::Counter>& keyedCalls_;
  // The driver error counters by entry point, then by code; a code past the bound goes to other.
  struct EntryPointErrors {
    std::map<int64_t, prometheus::Counter*> byCode;
    prometheus::Counter* other = nullptr;
  };
  std::mutex driverErrorsMu_;
  std::map<std::string, EntryPointErrors, std::less<>> driverErrorCounters_;
  std::atomic<std::size_t> callsInProgress_{0};
};

// A register's figures as its live sessions show them, for the per-register series.
struct RegisterFigures {
  std::size_t sessions = 0;                    // live sessions that know the register
  std::optional<bool> linkUp{};                // from its last driver method's result; none before one
  std::optional<double> lastSuccessSeconds{};  // Unix time of its last successful driver method
  // 0 closed, 1 open, 2 expired; none when unknown; kNoShift once the register has gone, when
  // every state's series reads 0.
  std::optional<int> shift{};
  std::optional<double> shiftOpenedSeconds{};  // Unix time the service first saw the shift open
  static constexpr int kNoShift = -1;
};

// The per-register series over time: a register that no live session knows any more keeps its
// series for kGoneKept, at 0 (sessions, link, shift states), so that an alert sees it go rather
// than its series just stop; its last success time stays as it was. At most kGoneMax registers
// are kept that way, the longest gone dropped first.
class RegisterSeries {
 public:
  static constexpr std::chrono::minutes kGoneKept{10};
  static constexpr std::size_t kGoneMax = 1024;
  using Clock = std::chrono::steady_clock;

  // The figures to show now, by serial number: `live` as it is, and the gone ones at 0.
  std::map<std::string, RegisterFigures> Update(std::map<std::string, RegisterFigures> live, Clock::time_point now);
  // The series of those figures: ovra_register_sessions, ovra_register_link_up,
  // ovra_register_last_success_timestamp_seconds, ovra_register_shift_state and
  // ovra_register_shift_opened_timestamp_seconds, each labelled by serial.
  static std::vector<prometheus::MetricFamily> Families(const std::map<std::string, RegisterFigures>& figures);

 private:
  struct Gone {
    RegisterFigures figures;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::map<std::string, RegisterFigures> lastLive_;
  std::map<std::string, Gone> gone_;
};

// Figures read at each scrape from a function (gauges of one piece of live state).
std::shared_ptr<prometheus::Collectable> ReadAtScrape(std::function<std::vector<prometheus::MetricFamily>()> read);

// The name of a signal for a label: "SIGSEGV"; "exit" for 0; "SIG<n>" for one without a name.
std::string SignalLabel(int signal);

// A gauge family made from values read now, for a Collectable's Collect.
prometheus::MetricFamily GaugeFamily(std::string name, std::string help);
void AddGauge(prometheus::MetricFamily& family, double value,
              std::vector<prometheus::ClientMetric::Label> labels = {});
prometheus::MetricFamily CounterFamily(std::string name, std::string help, double value);

// The standard process figures of this process, read from /proc at each scrape: resident
// memory, open files and their limit, threads, CPU time and the start time.
std::shared_ptr<prometheus::Collectable> ProcessFigures();
// The resident memory of a child process of this one, in bytes; 0 when it is no child (any more).
double ChildResidentBytes(pid_t pid);

}  // namespace metrics
