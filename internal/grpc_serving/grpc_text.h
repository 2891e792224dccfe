#pragma once
// Texts and values taken from gRPC calls: status texts as clients and logs show them, request
// metadata, message JSON for the call log, and text fit for a proto string field.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace grpc_serving {

// "rpc error: code = NotFound desc = Client is not found": how a status reads as an error text.
std::string StatusText(const grpc::Status& status);

// The first value of a metadata key as a decimal integer (optional sign), or the default when
// the key is missing or its value is not a number.
int64_t IntFromMetadata(const grpc::ServerContextBase& context, std::string_view key, int64_t byDefault);

// A message as a compact JSON object with the schema's field names, leaving out zero values
// ("null" if it cannot be written).
std::string MessageJson(const google::protobuf::Message& message);

// The most of a message that one call log line carries: a peer must not be able to rotate the
// shop's history out of the log with a few large calls.
inline constexpr std::size_t kLoggedHead = 64 * 1024;

// A text for a log line: as it is up to kLoggedHead bytes; a longer one is cut there (at the
// start of a character) and followed by "... (<its full length> bytes)".
std::string LoggedHead(std::string text);

// MessageJson for the call log: the JSON object, or, past kLoggedHead, a JSON string of its head
// as LoggedHead cuts it.
std::string LoggedJson(const google::protobuf::Message& message);

// Text for a proto string field, which must be valid UTF-8: invalid bytes become U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace grpc_serving
