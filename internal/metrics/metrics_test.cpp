/*
 * Feeds events to the metrics code and compares what it gives out with series worked out by hand.
 * The counter tests build a fresh Metrics, drive it through ForRpc, DriverError or KeyedCall and
 * then read Exposition(); seriesOf cuts one family out of that text so that its series can be
 * counted and summed. The RegisterSeries tests pass their own time points to Update, so ten
 * minutes go by without waiting. Update remembers what earlier calls gave it, so the order of the
 * calls within a test matters.
 */
#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include "api/grpc/vexo/vexo.grpc.pb.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A label comes only from the process's own contracts: a path a client made up is "unknown".
TEST(Metrics, RpcLabelsAreTheContractsOwnOrUnknown) {
  ASSERT_NE(vexo::Result::descriptor(), nullptr);  // the contract, as the service links it
  Metrics metrics;
  // The first path is one the contract has; the other four must fold into a single unknown pair,
  // which is why that series reads 4 below. The empty path and the one with no slash check that a
  // path without the usual parts is still counted.
  const std::pair<const char*, const char*> cases[] = {
      {"/vexo.VexoService/Beep", R"(service="vexo.VexoService",method="Beep")"},
      {"/vexo.VexoService/NoSuchMethod", R"(service="unknown",method="unknown")"},
      {"/client.Made.Up/Beep", R"(service="unknown",method="unknown")"},
      {"no slash", R"(service="unknown",method="unknown")"},
      {"", R"(service="unknown",method="unknown")"},
  };
  for (const auto& [path, labels] : cases) metrics.ForRpc(path).Done(grpc::StatusCode::UNAVAILABLE, std::nullopt);
  // The same method again, with another code and a time of 3 ms: it gets a code series of its own,
  // and 0.003 s falls in the 0.005 bucket.
  metrics.ForRpc("/vexo.VexoService/Beep").Done(grpc::StatusCode::OK, std::chrono::milliseconds(3));
  const auto text = metrics.Exposition();
  EXPECT_THAT(text, HasSubstr(R"(ovra_rpc_total{code="UNAVAILABLE",method="Beep",service="vexo.VexoService"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(ovra_rpc_total{code="UNAVAILABLE",method="unknown",service="unknown"} 4)"));
  EXPECT_THAT(text, HasSubstr(R"(ovra_rpc_total{code="OK",method="Beep",service="vexo.VexoService"} 1)"));
  // Only the unary call with a time is in the histogram.
  EXPECT_THAT(text, HasSubstr(R"(ovra_rpc_duration_seconds_count{method="Beep",service="vexo.VexoService"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(ovra_rpc_duration_seconds_bucket{method="Beep",service="vexo.VexoService",le="0.005"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(ovra_rpc_duration_seconds_count{method="unknown",service="unknown"} 0)"));
}

// The series of one family in an exposition, and the sum of their values.
struct Series {
  std::size_t count = 0;
  double sum = 0;
  std::set<std::string> lines;
};
Series seriesOf(const std::string& exposition, const std::string& name) {
  Series out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // The name must be followed by a brace or a space, so a longer name that begins the same way
    // is not taken in. The # HELP and # TYPE lines fail at their first character.
    if (line.rfind(name + "{", 0) != 0 && line.rfind(name + " ", 0) != 0) continue;
    ++out.count;
    out.sum += std::stod(line.substr(line.rfind(' ') + 1));
    out.lines.insert(line);
  }
  return out;
}

// Whatever a client or a driver sends, a family's series stay few and every event is counted.
TEST(Metrics, LabelsStayBoundedAndNothingIsLost) {
  struct Case {
    const char* name;
    std::function<void(Metrics&, int)> feed;  // the i-th of 1000 events, each with a label never seen
    const char* family;
    std::size_t maxSeries;
    const char* overflow;  // a series that takes the rest; none: all share one
  };
  // The overflow is the events less the codes kept. One entry point: 1000 events with 936 in
  // "other" leave 64 codes with series of their own. Four entry points: i % 4 gives each of them
  // 250 events, and 250 - 64 = 186, so the bound is counted per entry point. Unknown outcomes are
  // not dropped but counted as refused, all 1000 of them.
  const Case cases[] = {
      {"driver codes of one entry point", [](Metrics& m, int i) { m.DriverError("libvexo_beep", 1000 + i); },
       "ovra_driver_errors_total", Metrics::kDriverCodesKept + 1,
       R"(ovra_driver_errors_total{code="other",entry_point="libvexo_beep"} 936)"},
      {"driver codes spread over four entry points",
       [](Metrics& m, int i) { m.DriverError(std::array{"libvexo_open", "libvexo_close", "libvexo_beep", "libvexo_cut"}[i % 4], i); },
       "ovra_driver_errors_total", 4 * (Metrics::kDriverCodesKept + 1),
       R"(ovra_driver_errors_total{code="other",entry_point="libvexo_cut"} 186)"},
      {"paths no contract has", [](Metrics& m, int i) { m.ForRpc("/made.Up/M" + std::to_string(i)).Done(grpc::StatusCode::OK, std::nullopt); },
       "ovra_rpc_total", 1, nullptr},
      {"keyed outcomes the service does not know", [](Metrics& m, int i) { m.KeyedCall("outcome-" + std::to_string(i)); },
       "ovra_keyed_calls_total", 9, R"(ovra_keyed_calls_total{outcome="refused"} 1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics metrics;
    for (int i = 0; i < 1000; ++i) c.feed(metrics, i);
    const auto series = seriesOf(metrics.Exposition(), c.family);
    EXPECT_LE(series.count, c.maxSeries);
    // Folding labels must not drop events: the kept series and the overflow add up to what was
    // fed. Series standing at 0 do not disturb the sum.
    EXPECT_EQ(series.sum, 1000);
    if (c.overflow) {
      EXPECT_TRUE(series.lines.contains(c.overflow)) << ::testing::PrintToString(series.lines);
    }
  }
}

// A code seen before the bound filled keeps its own series after it.
TEST(Metrics, DriverCodesKeptBeforeTheBoundStayTheirOwn) {
  Metrics metrics;
  for (int code = 0; code < 100; ++code) metrics.DriverError("libvexo_open", code);
  // Codes 0 to 63 took the 64 series kept, and 64 to 99 went to "other", 36 events. Code 2 now
  // goes to 2 in its own series, while 99 came too late for one and makes "other" 37.
  metrics.DriverError("libvexo_open", 2);
  metrics.DriverError("libvexo_open", 99);
  const auto text = metrics.Exposition();
  EXPECT_THAT(text, HasSubstr(R"(ovra_driver_errors_total{code="2",entry_point="libvexo_open"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(ovra_driver_errors_total{code="other",entry_point="libvexo_open"} 37)"));
}

TEST(Metrics, SignalLabels) {
  EXPECT_EQ(SignalLabel(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(SignalLabel(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalLabel(0), "exit");
  EXPECT_EQ(SignalLabel(200), "SIG200");
}

TEST(Metrics, ProcessFiguresAreThisProcesss) {
  auto families = ProcessFigures()->Collect();
  std::map<std::string, double> values;
  // Takes each family's first metric; the type decides which member holds the value. A name that
  // is missing makes at() throw below, which fails the test.
  for (const auto& family : families)
    values[family.name] = family.type == prometheus::MetricType::Counter ? family.metric.at(0).counter.value
                                                                         : family.metric.at(0).gauge.value;
  EXPECT_GT(values.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(values.at("process_threads"), 1);
  EXPECT_GE(values.at("process_open_fds"), 3) << "at least the three standard ones";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(values.at("process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_GE(values.at("process_cpu_seconds_total"), 0) << "a fresh process may not have a tick yet";
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An hour either way is enough to tell Unix seconds from seconds since boot, provided the test
  // process started within the last hour.
  EXPECT_NEAR(values.at("process_start_time_seconds"), now, 3600);
}

// A register no session knows any more: its series at 0 for ten minutes, then gone.
TEST(RegisterSeries, AGoneRegisterShowsZeroForTenMinutes) {
  struct Step {
    int minute;
    std::vector<std::string> live;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, std::size_t> shown;  // serial -> sessions shown after the last step
  };
  // The ten minutes start with the first update that lacks the register, not with the last that
  // had it: gone at minute 1, A is still shown at 10 (9 minutes) and dropped at 11. Coming back
  // clears this: gone at 1, back at 5 and gone again at 6, A is still shown at 15, again after 9
  // minutes.
  const Case cases[] = {
      {"live", {{0, {"A"}}}, {{"A", 1}}},
      {"gone", {{0, {"A"}}, {1, {}}}, {{"A", 0}}},
      {"gone just under ten minutes", {{0, {"A"}}, {1, {}}, {10, {}}}, {{"A", 0}}},
      {"gone ten minutes", {{0, {"A"}}, {1, {}}, {11, {}}}, {}},
      {"back, then gone again: its ten minutes start again", {{0, {"A"}}, {1, {}}, {5, {"A"}}, {6, {}}, {15, {}}}, {{"A", 0}}},
      {"one gone, the other kept live", {{0, {"A", "B"}}, {1, {"B"}}, {12, {"B"}}}, {{"B", 1}}},
  };
  const auto start = RegisterSeries::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterSeries series;
    std::map<std::string, RegisterFigures> shown;
    for (const auto& step : c.steps) {
      std::map<std::string, RegisterFigures> live;
      for (const auto& serial : step.live)
        live[serial] = {.sessions = 1, .linkUp = true, .lastSuccessSeconds = 100, .shift = 1, .shiftOpenedSeconds = 50};
      shown = series.Update(live, start + std::chrono::minutes(step.minute));
    }
    std::map<std::string, std::size_t> sessions;
    for (const auto& [serial, figures] : shown) sessions[serial] = figures.sessions;
    EXPECT_EQ(sessions, c.shown);
  }
}

// The first Update makes A known and the second leaves it out, so A is gone by then. Its sessions,
// link and both shift states read 0 and its last success stays at 100, but its shift opening time
// has no line at all. B brings only sessions and a shift of 0, which reads as closed.
TEST(RegisterSeries, AGoneRegistersSeriesReadZeroButItsLastSuccess) {
  RegisterSeries series;
  const auto now = RegisterSeries::Clock::now();
  series.Update({{"A", {.sessions = 2, .linkUp = true, .lastSuccessSeconds = 100, .shift = 1, .shiftOpenedSeconds = 50}}}, now);
  const auto shown = series.Update({{"B", {.sessions = 1, .shift = 0}}}, now + std::chrono::seconds(30));
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, RegisterSeries::Families(shown));
  for (const char* line : {R"(ovra_register_sessions{serial="A"} 0)", R"(ovra_register_link_up{serial="A"} 0)",
                           R"(ovra_register_last_success_timestamp_seconds{serial="A"} 100)",
                           R"(ovra_register_shift_state{serial="A",state="open"} 0)",
                           R"(ovra_register_shift_state{serial="A",state="closed"} 0)",
                           R"(ovra_register_sessions{serial="B"} 1)",
                           R"(ovra_register_shift_state{serial="B",state="closed"} 1)"})
    EXPECT_THAT(text.str(), HasSubstr(line));
  EXPECT_THAT(text.str(), Not(HasSubstr(R"(ovra_register_shift_opened_timestamp_seconds{serial="A"})")));
  EXPECT_THAT(text.str(), Not(HasSubstr(R"(ovra_register_link_up{serial="B"})"))) << "no driver result yet";
}

// Registers coming and going without end keep at most kGoneMax of them, the last gone.
TEST(RegisterSeries, TheGoneAreBoundedLongestGoneFirstOut) {
  RegisterSeries series;
  const auto now = RegisterSeries::Clock::now();
  std::map<std::string, RegisterFigures> all;
  const std::size_t total = RegisterSeries::kGoneMax + 100;
  // Zero-padded, so that the map's text order is the numeric order: unpadded, "10" would come
  // before "2" and begin() would not show which ones were dropped.
  for (std::size_t i = 0; i < total; ++i) all[fmt::format("{:06}", i)] = {.sessions = 1};
  series.Update(all, now);
  auto later = all;
  // The first hundred disappear a second before the rest, which makes them the longest gone when
  // the last Update has kGoneMax + 100 gone registers to hold.
  for (std::size_t i = 0; i < 100; ++i) later.erase(fmt::format("{:06}", i));
  series.Update(later, now + std::chrono::seconds(1));
  const auto shown = series.Update({}, now + std::chrono::seconds(2));
  ASSERT_EQ(shown.size(), RegisterSeries::kGoneMax);
  EXPECT_EQ(shown.begin()->first, "000100") << "the first hundred went first";
}

}  // namespace
}  // namespace metrics
