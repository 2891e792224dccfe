// Texts taken from gRPC calls: a status as clients read it, text fit for a string field, and a
// message as the call log's JSON.
#include "internal/grpc_serving/grpc_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/grpc/vexo/vexo.pb.h"

namespace grpc_serving {
namespace {

TEST(GrpcText, StatusAndMetadata) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")), "rpc error: code = Unavailable desc = x");
  EXPECT_EQ(ValidUtf8("ok \xff ок"), "ok \xEF\xBF\xBD ок");
  vexo::ParamValue v;
  v.set_number_value(0);
  v.set_array_value("\x01");
  EXPECT_EQ(MessageJson(v), R"({"number_value":"0","array_value":"AQ=="})");
  EXPECT_EQ(MessageJson(vexo::Result()), "{}");
}

// A call log line carries a bounded head of a large message and its full length, never half a
// character; a small message is logged as it is.
TEST(GrpcText, LogsAHeadOfALargeMessage) {
  EXPECT_EQ(LoggedHead("short"), "short");
  std::string big = "a";  // then two-byte characters, the cut falling inside one
  while (big.size() < 2 * kLoggedHead) big += "ж";
  const auto head = LoggedHead(big);
  const auto cut = head.find("... (");
  EXPECT_EQ(cut, kLoggedHead - 1) << "cut inside a character";
  EXPECT_EQ(head.substr(cut), fmt::format("... ({} bytes)", big.size()));

  vexo::ParamValue v;
  v.set_array_value(std::string(kLoggedHead, '\x01'));  // longer than that as Base64
  const auto json = LoggedJson(v);
  EXPECT_LE(json.size(), 2 * kLoggedHead);
  const auto logged = nlohmann::json::parse(json);  // still JSON, now a string
  ASSERT_TRUE(logged.is_string());
  EXPECT_TRUE(logged.get<std::string>().starts_with(R"({"array_value":"AQEB)"));
  EXPECT_TRUE(logged.get<std::string>().ends_with(fmt::format("... ({} bytes)", MessageJson(v).size())));
}

}  // namespace
}  // namespace grpc_serving
