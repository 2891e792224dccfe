// Texts taken from gRPC calls: a status as clients read it, text fit for a string field, and a
// message as the call log's JSON.
#include "internal/grpc_serving/grpc_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace grpc_serving
