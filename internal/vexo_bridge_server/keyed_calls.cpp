// Calls with an idempotency key: a retry after a lost answer gets the first call's outcome
// instead of recording a second receipt.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>

#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

namespace {

using idempotency::Claim;
using idempotency::OutcomeStore;

constexpr std::string_view kKeyHeader = "idempotency-key";
// A call without a deadline has one at the end of time; its waiting is cut into slices.
constexpr auto kWaitSlice = std::chrono::seconds(60);

// The same message gives the same bytes, whatever order its map fields were filled in.
std::string Bytes(const google::protobuf::Message& message) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&out);
  }
  return bytes;
}

grpc::Status Unrecorded(std::string_view why) {
  return {grpc::StatusCode::UNAVAILABLE, fmt::format("call outcomes cannot be recorded: {}", why)};
}

const grpc::Status kOutcomeUnknown(grpc::StatusCode::ABORTED,
                                   "the outcome of the first call with this idempotency key is unknown: the service "
                                   "ended while it ran; the register's last document (FnQueryData) tells whether it "
                                   "was recorded");

// Keys belong to the register, so that a client that comes back on a new session is known;
// before the register is known, to the session.
std::string Scope(const vexo_manager::ClientVexo& client) {
  const auto serial = client.Info().SerialNumber;
  return serial.empty() ? "session " + client.Guid : "register " + serial;
}

}  // namespace

IdempotencyKey FindIdempotencyKey(const grpc::ServerContextBase& context) {
  const auto& metadata = context.client_metadata();
  const auto [first, last] = metadata.equal_range(grpc::string_ref(kKeyHeader.data(), kKeyHeader.size()));
  if (first == last) return {};
  if (std::next(first) != last)
    return {std::nullopt, {grpc::StatusCode::INVALID_ARGUMENT, "more than one idempotency-key"}};
  if (first->second.size() > OutcomeStore::kMaxKey)
    return {std::nullopt, {grpc::StatusCode::INVALID_ARGUMENT,
                           fmt::format("idempotency-key is longer than {} bytes", OutcomeStore::kMaxKey)}};
  return {std::string(first->second.data(), first->second.size()), grpc::Status::OK};
}

grpc::Status VexoBridgeServer::keyedCall(const grpc::ServerContext& context, std::string_view rpc,
                                         const google::protobuf::Message& request,
                                         google::protobuf::Message* response, const vexo_manager::ClientVexo& client,
                                         const std::string& key, const std::function<grpc::Status()>& run) {
  if (!outcomes_) return Unrecorded("no store");
  const std::string scope = Scope(client);
  auto claim = outcomes_->Begin(scope, key, rpc, Bytes(request));
  if (!claim) {
    vbsLog_->Error().Msgf("Не удалось записать вызов {} с ключом идемпотентности: {}", rpc, claim.error().text());
    return Unrecorded(claim.error().text());
  }
  if (claim->kind == Claim::Kind::First) {
    grpc::Status status = run();
    const idempotency::Outcome outcome{static_cast<int>(status.error_code()), status.error_message(),
                                       status.ok() ? Bytes(*response) : ""};
    if (auto st = outcomes_->Finish(scope, key, outcome); !st)
      vbsLog_->Error().Msgf("Не удалось записать исход вызова {} с ключом идемпотентности: {}", rpc, st.error().text());
    return status;
  }
  if (claim->kind == Claim::Kind::Running) {
    auto waited = awaitOutcome(context, scope, key);
    if (!waited) return {grpc::StatusCode::DEADLINE_EXCEEDED, "the first call with this idempotency key still runs"};
    *claim = std::move(*waited);
  }
  switch (claim->kind) {
    case Claim::Kind::Done:
      vbsLog_->Info().Msgf("Повтор вызова {} с ключом идемпотентности {}: отдан исход первого вызова", rpc, key);
      if (claim->outcome.code == grpc::StatusCode::OK && !response->ParseFromString(claim->outcome.response))
        return {grpc::StatusCode::INTERNAL, "the recorded answer cannot be read"};
      return {static_cast<grpc::StatusCode>(claim->outcome.code), claim->outcome.message};
    case Claim::Kind::Conflict:
      return {grpc::StatusCode::FAILED_PRECONDITION,
              claim->method == rpc ? "the idempotency key was first used with another request"
                                   : fmt::format("the idempotency key was first used with {}", claim->method)};
    default:
      return kOutcomeUnknown;
  }
}

std::optional<Claim> VexoBridgeServer::awaitOutcome(const grpc::ServerContext& context, const std::string& scope,
                                                    const std::string& key) {
  const auto deadline = context.deadline();
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return std::nullopt;
    auto claim = outcomes_->Wait(scope, key, std::min(deadline, now + kWaitSlice));
    if (claim.kind != Claim::Kind::Running) return claim;
  }
}

}  // namespace vexo_bridge_server
