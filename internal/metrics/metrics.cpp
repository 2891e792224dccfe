/*
 * Counts events as they happen and renders them as text on request. For gRPC, a factory makes one
 * interceptor per call, which finds its path's cached figures through ForRpc and feeds them
 * through Done as the status goes out. Other events go straight to counters in the registry, some
 * created up front and some at first use of a label. Values that are only worth reading at a
 * scrape come from Collectable sources, and Exposition joins both kinds into one document. The
 * register series also remember the previous update, so that a register which disappears can still
 * be shown for a while.
 */
#include "internal/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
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

constexpr const char* kKeyedOutcomes[] = {"first",         "replayed",         "waited",    "unknown", "conflict",
                                          "refused",       "settled-rerun",    "settled-recorded", "unsettled"};

// From a millisecond to a minute: unary calls, fiscal operations included.
const prometheus::Histogram::BucketBoundaries kRpcBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,    0.25,  0.5,    1,     2.5,  5,    10,  30, 60};

// "/vexo.VexoService/Beep" -> {"vexo.VexoService", "Beep"} when the process's protobuf contracts
// have that service and method; else both "unknown", so that a client cannot mint labels.
std::pair<std::string, std::string> rpcLabels(std::string_view path) {
  // The path is split at its second slash. In "/vexo.VexoService/Beep" that slash is at index 17,
  // so the service is the 16 characters from index 1 and the method is what follows. A path with
  // no second slash, or a method missing from the service's descriptor, gives the unknown pair.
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
  // Indexed by the numeric value of the status code, so the order must follow gRPC's numbering: 0
  // is OK, 5 is NOT_FOUND, 16 is UNAUTHENTICATED.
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
// The interceptor lives as long as its call (gRPC owns it with the call's context), so its life
// is the call's: counted in progress from its making to its end.
class RpcInterceptor final : public grpc::experimental::Interceptor {
 public:
  // A missing method name becomes an empty path, which ForRpc files under the unknown labels. The
  // reference kept in figures_ stays good because Metrics holds each entry by unique_ptr and does
  // not erase it.
  RpcInterceptor(grpc::experimental::ServerRpcInfo* info, Metrics& metrics, std::atomic<std::size_t>& inProgress)
      : figures_(metrics.ForRpc(info->method() != nullptr ? info->method() : "")),
        unary_(info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY),
        inProgress_(inProgress) {
    inProgress_.fetch_add(1, std::memory_order_relaxed);
  }
  ~RpcInterceptor() override { inProgress_.fetch_sub(1, std::memory_order_relaxed); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The hook runs for several stages of a call; only the one before the status is sent has a
    // final code to count. For streaming calls took stays empty, so they are counted but do not
    // enter the duration histogram.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      std::optional<std::chrono::duration<double>> took;
      if (unary_) took = std::chrono::steady_clock::now() - start_;
      figures_.Done(methods->GetSendStatus().error_code(), took);
    }
    // Needed at every stage, not just the counted one: gRPC holds the batch until the interceptor
    // lets it go on, so a path that skipped this would leave the call hanging.
    methods->Proceed();
  }

 private:
  RpcFigures& figures_;
  const bool unary_;
  std::atomic<std::size_t>& inProgress_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class RpcInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  RpcInterceptorFactory(Metrics& metrics, std::atomic<std::size_t>& inProgress)
      : metrics_(metrics), inProgress_(inProgress) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // The raw pointer passes to gRPC, which deletes the interceptor when the call ends; that
    // deletion is what lowers the in-progress count.
    return new RpcInterceptor(info, metrics_, inProgress_);
  }

 private:
  Metrics& metrics_;
  std::atomic<std::size_t>& inProgress_;
};

// The fields of /proc/self/stat after the command name: state is field 3.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the split starts from the last one. In "7 (a) b) S 1" the fields begin at S. An unreadable
  // file leaves the line empty and the result too.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Gives the system's boot time in Unix seconds, from the btime line of /proc/stat, or 0 when that
// line is not found.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Drops the rest of the line, so that the next read yields a line's first word and not one of
    // its numbers. The bound is generous because some lines of this table are very long.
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

// The soft limit, which is the one that refuses the next open.
double maxFiles() {
  rlimit limit{};
  // Returns -1 both when the limit cannot be read and when there is none, so a reader of the gauge
  // must not take it for a count.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<double>(limit.rlim_cur);
}

// Turns the kernel's figures into Prometheus's units at each Collect. When the stat line is
// missing or short, it reports no process figures at all rather than partial ones.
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
    // CPU times are in clock ticks: with 100 ticks a second, 250 of user time and 50 of system
    // time give 3 seconds.
    out.push_back(CounterFamily("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                                (number(11) + number(12)) / ticks));
    auto gauge = [&](const char* name, const char* help, double value) {
      out.push_back(GaugeFamily(name, help));
      AddGauge(out.back(), value);
    };
    gauge("process_resident_memory_bytes", "Resident memory size in bytes.", number(21) * page);
    gauge("process_threads", "Number of OS threads in the process.", number(17));
    gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(openFiles()));
    gauge("process_max_fds", "Maximum number of open file descriptors.", maxFiles());
    // The kernel gives the start in ticks since boot, so the boot time is added: booted at 1000
    // and started 500 ticks later, at 100 ticks a second, gives 1005.
    gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          boot_ + number(19) / ticks);
    return out;
  }

 private:
  // Read once when the object is made, so the reported start time does not move between scrapes.
  const double boot_ = bootTime();
};

}  // namespace

// The registry is declared before the family references, so it exists by the time they register.
// The families without labels get their one counter here through Add({}) and therefore show 0
// before the first event; the labelled ones, keyed calls apart, gain a series only when a label
// first occurs.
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
                          .Add({})),
      keyedCalls_(BuildCounter()
                      .Name("ovra_keyed_calls_total")
                      .Help("Calls with an idempotency key, by outcome: first, replayed, waited, unknown, conflict, "
                            "refused.")
                      .Register(*registry_)) {
  // Every outcome is there from the start, at 0, so that a rate over it never misses its first.
  for (const char* outcome : kKeyedOutcomes) keyedCalls_.Add({{"outcome", outcome}});
}

void RpcFigures::Done(grpc::StatusCode code, std::optional<std::chrono::duration<double>> took) {
  const auto index = std::min(static_cast<std::size_t>(code), kCodes - 1);
  // Lock-free path for calls of a code already seen. The acquire pairs with the release store
  // below, so a thread that sees the pointer also sees a fully built counter. A NOT_FOUND, for
  // instance, uses slot 5 and builds its labels just the first time.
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
  // Held from the first lookup to the insertion, so two simultaneous first calls of an RPC cannot
  // build two entries. The counting itself, in Done, happens outside this lock.
  std::lock_guard lock(rpcsMu_);
  // The map's transparent comparison lets a string_view be looked up without making a string, so a
  // known path costs no allocation here.
  if (auto found = byPath_.find(path); found != byPath_.end()) return *found->second;
  // Paths that are no RPC of the contracts share one entry, so a client cannot grow the map.
  auto [service, method] = rpcLabels(path);
  // The empty key is the shared entry. The first unrecognised path creates it; later ones miss
  // under their own text above, then find it in the lookup below.
  const std::string key = service == "unknown" ? std::string() : std::string(path);
  if (auto found = byPath_.find(key); found != byPath_.end()) return *found->second;
  auto& seconds = rpcSeconds_.Add({{"service", service}, {"method", method}}, kRpcBuckets);
  // The constructor is private and open to Metrics as a friend, which make_unique could not use;
  // hence the plain new.
  auto figures = std::unique_ptr<RpcFigures>(new RpcFigures(rpcs_, seconds, service, method));
  return *byPath_.emplace(key, std::move(figures)).first->second;
}

// Both arguments become label values as they are, so callers must draw the task from a bounded
// set. Family::Add returns the existing counter when the label pair has been seen before.
void Metrics::BridgeFrame(std::string_view task, int64_t code) {
  bridgeFrames_.Add({{"task", std::string(task)}, {"code", std::to_string(code)}}).Increment();
}

void Metrics::DriverError(std::string_view entryPoint, int64_t code) {
  prometheus::Counter* counter = nullptr;
  {
    // Guards just the choice of counter. The pointer stays valid after the lock is released, as
    // counters are not removed from the family, and the increment is atomic by itself.
    std::lock_guard lock(driverErrorsMu_);
    auto entry = driverErrorCounters_.find(entryPoint);
    if (entry == driverErrorCounters_.end()) entry = driverErrorCounters_.emplace(std::string(entryPoint), EntryPointErrors{}).first;
    auto& errors = entry->second;
    // A code already kept is found before the bound is looked at, so it goes on counting under its
    // own label once the table is full. With 64 codes kept, a 65th distinct one falls through to
    // "other", while the first 64 are unaffected.
    if (auto found = errors.byCode.find(code); found != errors.byCode.end()) {
      counter = found->second;
    } else if (errors.byCode.size() < kDriverCodesKept) {
      counter = &driverErrors_.Add({{"entry_point", entry->first}, {"code", std::to_string(code)}});
      errors.byCode.emplace(code, counter);
    } else {
      // Made on first need, so an entry point that stays within the bound shows no "other" series.
      if (errors.other == nullptr) errors.other = &driverErrors_.Add({{"entry_point", entry->first}, {"code", "other"}});
      counter = errors.other;
    }
  }
  counter->Increment();
}

void Metrics::DriverHostStarted() { hostsStarted_.Increment(); }
void Metrics::DriverHostCrashed(int signal) { hostsCrashed_.Add({{"signal", SignalLabel(signal)}}).Increment(); }
void Metrics::DriverHostKilled() { hostsKilled_.Increment(); }
void Metrics::DriverLogsSorted(bool ok) { (ok ? logsSorted_ : logsSortFailed_).Increment(); }

void Metrics::KeyedCall(std::string_view outcome) {
  const bool known = std::find(std::begin(kKeyedOutcomes), std::end(kKeyedOutcomes), outcome) != std::end(kKeyedOutcomes);
  // A word outside the list is counted as "refused", which holds the label to the nine values
  // registered at the start. A new outcome must therefore be added to the list before it shows
  // under its own name.
  keyedCalls_.Add({{"outcome", known ? std::string(outcome) : "refused"}}).Increment();
}

void Metrics::Add(std::shared_ptr<prometheus::Collectable> source) {
  std::lock_guard lock(sourcesMu_);
  // Sources are kept for as long as the Metrics object; whatever a source reads must remain valid
  // for that long as well.
  sources_.push_back(std::move(source));
}

std::string Metrics::Exposition() const {
  auto families = registry_->Collect();
  {
    // Held while each source collects. A source must not call Add or Exposition on the same object
    // from its Collect, since the mutex is not recursive and the thread would wait for itself.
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
  // The factory keeps references to this object and its in-progress counter, so the Metrics must
  // outlive the server the interceptors are given to.
  factories.push_back(std::make_unique<RpcInterceptorFactory>(*this, callsInProgress_));
  return factories;
}

std::string SignalLabel(int signal) {
  if (signal == 0) return "exit";
  // The system's abbreviation lacks the prefix: signal 11 gives SEGV, so the label is SIGSEGV. A
  // number without an abbreviation, such as 40, becomes SIG40.
  if (const char* abbrev = ::sigabbrev_np(signal)) return fmt::format("SIG{}", abbrev);
  return fmt::format("SIG{}", signal);
}

namespace {
// Adapts a plain function to the Collectable interface. The function runs anew at each Collect, on
// the collecting thread, so it must do its own locking of the state it reads.
class FunctionCollectable final : public prometheus::Collectable {
 public:
  explicit FunctionCollectable(std::function<std::vector<MetricFamily>()> read) : read_(std::move(read)) {}
  std::vector<MetricFamily> Collect() const override { return read_(); }

 private:
  std::function<std::vector<MetricFamily>()> read_;
};
}  // namespace

std::shared_ptr<prometheus::Collectable> ReadAtScrape(std::function<std::vector<MetricFamily>()> read) {
  return std::make_shared<FunctionCollectable>(std::move(read));
}

// Starts with no samples; AddGauge appends one for each label set, so one family can carry many
// series.
MetricFamily GaugeFamily(std::string name, std::string help) {
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {}};
}

void AddGauge(MetricFamily& family, double value, std::vector<ClientMetric::Label> labels) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  family.metric.push_back(std::move(metric));
}

// Unlike the gauge helper, this gives a finished family with a single unlabelled sample. The value
// must be a running total, since Prometheus takes a drop in a counter for a restart.
MetricFamily CounterFamily(std::string name, std::string help, double value) {
  ClientMetric metric;
  metric.counter.value = value;
  return MetricFamily{std::move(name), std::move(help), MetricType::Counter, {std::move(metric)}};
}

std::shared_ptr<prometheus::Collectable> ProcessFigures() { return std::make_shared<ProcessCollectable>(); }

double ChildResidentBytes(pid_t pid) {
  // Refuses pids that name no single process. For a process that has ended, the stat file cannot
  // be opened, the line stays empty and the result is 0.
  if (pid <= 0) return 0;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // Fields from state (index 0): ppid 1, rss 21 (pages). A reaped host's number may be another
  // process's by now: only a child of this one counts.
  if (fields.size() < 22 || std::strtol(fields[1].c_str(), nullptr, 10) != ::getpid()) return 0;
  // The kernel counts resident memory in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  return std::strtod(fields[21].c_str(), nullptr) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::map<std::string, RegisterFigures> RegisterSeries::Update(std::map<std::string, RegisterFigures> live,
                                                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Finds the registers that were live at the previous update and are not now. Their time of
  // leaving is that of this update, not the moment the session ended, so it is as exact as the
  // updates are frequent.
  for (const auto& [serial, figures] : lastLive_) {
    if (live.contains(serial)) continue;
    // Starts from the defaults, so sessions is 0 and the shift's opening time is unset, which ends
    // that one series at once.
    RegisterFigures left;
    left.linkUp = false;
    left.lastSuccessSeconds = figures.lastSuccessSeconds;  // still the time it last worked
    // Set only if a shift state was known before; otherwise the register would suddenly gain shift
    // series as it leaves.
    if (figures.shift) left.shift = RegisterFigures::kNoShift;
    gone_.insert_or_assign(serial, Gone{left, now});
  }
  // A register that came back is live again: its zeros go, and a later departure starts a new ten
  // minutes.
  for (const auto& [serial, figures] : live) gone_.erase(serial);
  // An entry made at second 60 is still shown at second 659 and dropped by an update at second 660
  // or later.
  std::erase_if(gone_, [&](const auto& entry) { return now - entry.second.since >= kGoneKept; });
  while (gone_.size() > kGoneMax) {
    gone_.erase(std::min_element(gone_.begin(), gone_.end(),
                                 [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
  }
  // Must come before the gone registers are added below. Were they remembered as live, the next
  // update would see them leave again and renew their time, and they would never expire.
  lastLive_ = live;
  for (const auto& [serial, gone] : gone_) live.emplace(serial, gone.figures);
  return live;
}

// Builds one sample per register in each family. An optional figure without a value adds no
// sample, so an unknown state shows as a missing series and not as 0.
std::vector<MetricFamily> RegisterSeries::Families(const std::map<std::string, RegisterFigures>& figures) {
  static constexpr const char* kShiftStates[] = {"closed", "open", "expired"};  // by the driver's number
  auto sessions = GaugeFamily("ovra_register_sessions",
                              "Live sessions that know the register, by its serial number; 0 for ten minutes after "
                              "the last one ended.");
  auto link = GaugeFamily("ovra_register_link_up",
                          "1 while the register's last driver method reached it; 0 after one found no connection or "
                          "lost its driver process, and for ten minutes after the register's last session ended.");
  auto success = GaugeFamily("ovra_register_last_success_timestamp_seconds",
                             "Unix time of the register's last successful driver method.");
  auto shift = GaugeFamily("ovra_register_shift_state",
                           "The register's shift as the service last saw it: 1 for its state (closed, open, expired), "
                           "0 for the others; all 0 once the register has gone.");
  auto opened = GaugeFamily("ovra_register_shift_opened_timestamp_seconds",
                            "Unix time the service first saw the register's shift open: the shift's age is time() "
                            "minus this, or less when the shift was opened before the session began.");
  for (const auto& [serial, f] : figures) {
    AddGauge(sessions, static_cast<double>(f.sessions), {{"serial", serial}});
    if (f.linkUp) AddGauge(link, *f.linkUp ? 1 : 0, {{"serial", serial}});
    if (f.lastSuccessSeconds) AddGauge(success, *f.lastSuccessSeconds, {{"serial", serial}});
    if (f.shift) {
      // Writes all three states each time, so that a change sets the old one back to 0. Shift 1
      // gives closed 0, open 1, expired 0; kNoShift is -1, matches no index and leaves all three
      // at 0.
      for (int state = 0; state < static_cast<int>(std::size(kShiftStates)); ++state)
        AddGauge(shift, *f.shift == state ? 1 : 0, {{"serial", serial}, {"state", kShiftStates[state]}});
    }
    if (f.shiftOpenedSeconds) AddGauge(opened, *f.shiftOpenedSeconds, {{"serial", serial}});
  }
  std::vector<MetricFamily> out;
  // Goes through pointers because the elements of a braced list are const: listing the families
  // themselves would copy them with all their samples instead of moving them.
  for (auto* family : {&sessions, &link, &success, &shift, &opened}) out.push_back(std::move(*family));
  return out;
}

}  // namespace metrics
