/*
 * Renders gRPC statuses and protobuf messages as text, reads integers from call metadata and
 * repairs invalid UTF-8. The functions keep no state. A message goes through MessageJson, and
 * LoggedJson passes on short results unchanged but cuts long ones with LoggedHead and quotes them.
 */
#include "internal/grpc_serving/grpc_text.h"

#include <google/protobuf/util/json_util.h>

#include <array>
#include <charconv>
#include <fmt/format.h>

namespace grpc_serving {

namespace {

// Indexed by the numeric status code, so the order must follow gRPC's numbering from 0 (OK) to 16
// (Unauthenticated).
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",          "Canceled",         "Unknown",          "InvalidArgument",    "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",        "OutOfRange",
    "Unimplemented", "Internal",       "Unavailable",      "DataLoss",           "Unauthenticated"};

}  // namespace

std::string StatusText(const grpc::Status& status) {
  const auto code = static_cast<size_t>(status.error_code());
  // A code beyond the table keeps its number: 17 becomes "Code(17)".
  const std::string name = code < kCodeNames.size() ? kCodeNames[code] : fmt::format("Code({})", code);
  return fmt::format("rpc error: code = {} desc = {}", name, status.error_message());
}

int64_t IntFromMetadata(const grpc::ServerContextBase& context, std::string_view key, int64_t byDefault) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
  if (it == metadata.end()) return byDefault;
  std::string_view text(it->second.data(), it->second.size());
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  // from_chars takes no leading plus, hence the strip above. The whole value must be one number
  // that fits 64 bits: "12x" or an empty value yields byDefault.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return byDefault;
  return value;
}

std::string MessageJson(const google::protobuf::Message& message) {
  // Most calls carry an empty request: spare the reflection walk.
  if (message.ByteSizeLong() == 0) return "{}";
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_enums_as_ints = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) return "null";
  return text;
}

std::string LoggedHead(std::string text) {
  if (text.size() <= kLoggedHead) return text;
  const auto length = text.size();
  // Steps back while the first dropped byte continues a UTF-8 character, so none is split; the
  // suffix gives the size before the cut.
  auto cut = kLoggedHead;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // inside a character
  text.resize(cut);
  return text + fmt::format("... ({} bytes)", length);
}

std::string LoggedJson(const google::protobuf::Message& message) {
  auto json = MessageJson(message);
  if (json.size() <= kLoggedHead) return json;
  // Cut JSON no longer parses, so it becomes a JSON string; quotes and escapes can take it past
  // kLoggedHead.
  return nlohmann::json(LoggedHead(std::move(json))).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ValidUtf8(std::string_view text) {
  // The JSON writer replaces invalid sequences; reading its output back gives the clean text.
  const auto quoted =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace grpc_serving
