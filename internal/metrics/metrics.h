#pragma once
// The service's figures for Prometheus: counters and histograms the front ends feed as calls
// and frames pass, gauges read from the live state when scraped, all in one registry and
// written out in Prometheus's text format by prometheus-cpp.
//
// Labels stay bounded: an RPC, a bridge task, an entry point, a code, a signal name or a
// register's serial number; never a client's address or a free text. A method or task the
// service does not know is counted as "unknown".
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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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
  // A driver call that returned an error.
  void DriverError(std::string_view entryPoint, int64_t code);
  void DriverHostStarted();
  // A driver host that died of a signal (0: it exited) under its caller.
  void DriverHostCrashed(int signal);
  // A driver host this service killed: its call outlived the grace, or it did not exit when told.
  void DriverHostKilled();
  // The driver logs of an ended session were sorted, or sorting them failed.
  void DriverLogsSorted(bool ok);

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
};

// The name of a signal for a label: "SIGSEGV"; "exit" for 0; "SIG<n>" for one without a name.
std::string SignalLabel(int signal);

// A gauge family made from values read now, for a Collectable's Collect.
prometheus::MetricFamily GaugeFamily(std::string name, std::string help);
void AddGauge(prometheus::MetricFamily& family, double value,
              std::vector<prometheus::ClientMetric::Label> labels = {});
prometheus::MetricFamily CounterFamily(std::string name, std::string help, double value);

// The standard process figures of this process, read from /proc at each scrape: resident
// memory, open files, threads, CPU time and the start time.
std::shared_ptr<prometheus::Collectable> ProcessFigures();

}  // namespace metrics
