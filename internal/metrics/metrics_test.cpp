#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "api/grpc/vexo/vexo.grpc.pb.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;

// A label comes only from the process's own contracts: a path a client made up is "unknown".
TEST(Metrics, RpcLabelsAreTheContractsOwnOrUnknown) {
  ASSERT_NE(vexo::Result::descriptor(), nullptr);  // the contract, as the service links it
  Metrics metrics;
  const std::pair<const char*, const char*> cases[] = {
      {"/vexo.VexoService/Beep", R"(service="vexo.VexoService",method="Beep")"},
      {"/vexo.VexoService/NoSuchMethod", R"(service="unknown",method="unknown")"},
      {"/client.Made.Up/Beep", R"(service="unknown",method="unknown")"},
      {"no slash", R"(service="unknown",method="unknown")"},
      {"", R"(service="unknown",method="unknown")"},
  };
  for (const auto& [path, labels] : cases) metrics.ForRpc(path).Done(grpc::StatusCode::UNAVAILABLE, std::nullopt);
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

TEST(Metrics, SignalLabels) {
  EXPECT_EQ(SignalLabel(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(SignalLabel(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalLabel(0), "exit");
  EXPECT_EQ(SignalLabel(200), "SIG200");
}

TEST(Metrics, ProcessFiguresAreThisProcesss) {
  auto families = ProcessFigures()->Collect();
  std::map<std::string, double> values;
  for (const auto& family : families)
    values[family.name] = family.type == prometheus::MetricType::Counter ? family.metric.at(0).counter.value
                                                                         : family.metric.at(0).gauge.value;
  EXPECT_GT(values.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(values.at("process_threads"), 1);
  EXPECT_GE(values.at("process_open_fds"), 3) << "at least the three standard ones";
  EXPECT_GE(values.at("process_cpu_seconds_total"), 0) << "a fresh process may not have a tick yet";
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(values.at("process_start_time_seconds"), now, 3600);
}

}  // namespace
}  // namespace metrics
