#include "internal/metrics/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildHistogram;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// From a millisecond to a minute: unary calls, fiscal operations included.
const prometheus::Histogram::BucketBoundaries kRpcBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,    0.25,  0.5,    1,     2.5,  5,    10,  30, 60};

// "/vexo.VexoService/Beep" -> {"vexo.VexoService", "Beep"} when the process's protobuf contracts
// have that service and method; else both "unknown", so that a client cannot mint labels.
std::pair<std::string, std::string> rpcLabels(std::string_view path) {
  static constexpr std::pair<const char*, const char*> kUnknown{"unknown", "unknown"};
  if (path.size() < 3 || path[0] != '/') return kUnknown;
  const auto slash = path.find('/', 1);
  if (slash == std::string_view::npos) return kUnknown;
  const std::string service(path.substr(1, slash - 1));
  const std::string method(path.substr(slash + 1));
  const auto* found = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
  if (found == nullptr || found->FindMethodByName(method) == nullptr) return kUnknown;
  return {service, method};
}

std::string codeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  const auto index = static_cast<std::size_t>(code);
  return index < std::size(kNames) ? kNames[index] : "UNKNOWN";
}

// Counts one call of a server: its status as it goes out, and a unary call's time till then.
class RpcInterceptor final : public grpc::experimental::Interceptor {
 public:
  RpcInterceptor(grpc::experimental::ServerRpcInfo* info, Metrics& metrics)
      : figures_(metrics.ForRpc(info->method() != nullptr ? info->method() : "")),
        unary_(info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      std::optional<std::chrono::duration<double>> took;
      if (unary_) took = std::chrono::steady_clock::now() - start_;
      figures_.Done(methods->GetSendStatus().error_code(), took);
    }
    methods->Proceed();
  }

 private:
  RpcFigures& figures_;
  const bool unary_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class RpcInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RpcInterceptorFactory(Metrics& metrics) : metrics_(metrics) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new RpcInterceptor(info, metrics_);
  }

 private:
  Metrics& metrics_;
};

// The fields of /proc/self/stat after the command name: state is field 3.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::size_t openFiles() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count > 0 ? count - 1 : 0;  // less the one that reads the folder
}

class ProcessCollectable final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    const auto fields = statFields();
    // Fields counted from state (index 0): utime 11, stime 12, num_threads 17, starttime 19, rss 21.
    if (fields.size() < 22) return {};
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    auto number = [&](std::size_t i) { return std::strtod(fields[i].c_str(), nullptr); };
    std::vector<MetricFamily> out;
    out.push_back(CounterFamily("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                                (number(11) + number(12)) / ticks));
    auto gauge = [&](const char* name, const char* help, double value) {
      out.push_back(GaugeFamily(name, help));
      AddGauge(out.back(), value);
    };
    gauge("process_resident_memory_bytes", "Resident memory size in bytes.", number(21) * page);
    gauge("process_threads", "Number of OS threads in the process.", number(17));
    gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(openFiles()));
    gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          boot_ + number(19) / ticks);
    return out;
  }

 private:
  const double boot_ = bootTime();
};

}  // namespace

Metrics::Metrics()
    : rpcs_(BuildCounter().Name("ovra_rpc_total").Help("gRPC calls answered, by service, method and status code.").Register(*registry_)),
      rpcSeconds_(BuildHistogram()
                      .Name("ovra_rpc_duration_seconds")
                      .Help("Time from a unary gRPC call's arrival to its status, by service and method.")
                      .Register(*registry_)),
      bridgeFrames_(BuildCounter()
                        .Name("ovra_bridge_frames_total")
                        .Help("Bridge requests answered, by task and answer code.")
                        .Register(*registry_)),
      driverErrors_(BuildCounter()
                        .Name("ovra_driver_errors_total")
                        .Help("Driver calls that returned an error, by entry point and code.")
                        .Register(*registry_)),
      hostsStarted_(BuildCounter()
                        .Name("ovra_driver_hosts_started_total")
                        .Help("Driver host processes started.")
                        .Register(*registry_)
                        .Add({})),
      hostsCrashed_(BuildCounter()
                        .Name("ovra_driver_hosts_crashed_total")
                        .Help("Driver host processes that died under their caller, by signal (\"exit\": exited).")
                        .Register(*registry_)),
      hostsKilled_(BuildCounter()
                       .Name("ovra_driver_hosts_killed_total")
                       .Help("Driver host processes killed by the service: a call outlived its session's grace, "
                             "or the host did not exit when stopped.")
                       .Register(*registry_)
                       .Add({})),
      logsSorted_(BuildCounter()
                      .Name("ovra_driver_logs_sorted_total")
                      .Help("Ended sessions whose driver logs were sorted.")
                      .Register(*registry_)
                      .Add({})),
      logsSortFailed_(BuildCounter()
                          .Name("ovra_driver_logs_sort_failed_total")
                          .Help("Ended sessions whose driver logs could not be sorted.")
                          .Register(*registry_)
                          .Add({})) {}

void RpcFigures::Done(grpc::StatusCode code, std::optional<std::chrono::duration<double>> took) {
  const auto index = std::min(static_cast<std::size_t>(code), kCodes - 1);
  prometheus::Counter* counter = byCode_[index].load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Family::Add gives the same counter for the same labels, so a race here makes one.
    counter = &calls_.Add({{"service", service_}, {"method", method_}, {"code", codeName(code)}});
    byCode_[index].store(counter, std::memory_order_release);
  }
  counter->Increment();
  if (took) seconds_.Observe(took->count());
}

RpcFigures& Metrics::ForRpc(std::string_view path) {
  std::lock_guard lock(rpcsMu_);
  if (auto found = byPath_.find(path); found != byPath_.end()) return *found->second;
  // Paths that are no RPC of the contracts share one entry, so a client cannot grow the map.
  auto [service, method] = rpcLabels(path);
  const std::string key = service == "unknown" ? std::string() : std::string(path);
  if (auto found = byPath_.find(key); found != byPath_.end()) return *found->second;
  auto& seconds = rpcSeconds_.Add({{"service", service}, {"method", method}}, kRpcBuckets);
  auto figures = std::unique_ptr<RpcFigures>(new RpcFigures(rpcs_, seconds, service, method));
  return *byPath_.emplace(key, std::move(figures)).first->second;
}

void Metrics::BridgeFrame(std::string_view task, int64_t code) {
  bridgeFrames_.Add({{"task", std::string(task)}, {"code", std::to_string(code)}}).Increment();
}

void Metrics::DriverError(std::string_view entryPoint, int64_t code) {
  driverErrors_.Add({{"entry_point", std::string(entryPoint)}, {"code", std::to_string(code)}}).Increment();
}

void Metrics::DriverHostStarted() { hostsStarted_.Increment(); }
void Metrics::DriverHostCrashed(int signal) { hostsCrashed_.Add({{"signal", SignalLabel(signal)}}).Increment(); }
void Metrics::DriverHostKilled() { hostsKilled_.Increment(); }
void Metrics::DriverLogsSorted(bool ok) { (ok ? logsSorted_ : logsSortFailed_).Increment(); }

void Metrics::Add(std::shared_ptr<prometheus::Collectable> source) {
  std::lock_guard lock(sourcesMu_);
  sources_.push_back(std::move(source));
}

std::string Metrics::Exposition() const {
  auto families = registry_->Collect();
  {
    std::lock_guard lock(sourcesMu_);
    for (const auto& source : sources_) {
      auto more = source->Collect();
      families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> Metrics::RpcInterceptors() {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<RpcInterceptorFactory>(*this));
  return factories;
}

std::string SignalLabel(int signal) {
  if (signal == 0) return "exit";
  if (const char* abbrev = ::sigabbrev_np(signal)) return fmt::format("SIG{}", abbrev);
  return fmt::format("SIG{}", signal);
}

MetricFamily GaugeFamily(std::string name, std::string help) {
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {}};
}

void AddGauge(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

MetricFamily CounterFamily(std::string name, std::string help, double value) {
  ClientMetric metric;
  metric.counter.value = value;
  return MetricFamily{std::move(name), std::move(help), MetricType::Counter, {std::move(metric)}};
}

std::shared_ptr<prometheus::Collectable> ProcessFigures() { return std::make_shared<ProcessCollectable>(); }

}  // namespace metrics
