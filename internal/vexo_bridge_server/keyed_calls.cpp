// Calls with an idempotency key: a retry after a lost answer gets the first call's outcome
// instead of recording a second receipt, and a retry of a call whose outcome became unknown is
// settled with the register where it can be (see reconcile.h).
//
// Keys go with VexoCallMethod only: its request holds the whole task and its answer the whole
// result, so a retry can be compared with the first call and given back everything. Every other
// RPC reads its inputs from earlier SetParam calls and leaves its outputs for later GetParam
// calls, which a replay could neither check nor restore.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/idempotency/key.h"
#include "internal/vexo_bridge_server/server_impl.h"

namespace vexo_bridge_server {

namespace {

using idempotency::Claim;

constexpr std::string_view kKeyHeader = "idempotency-key";
// Retries from other sessions that may wait for one key's running call at once; a client that
// retries more often than that is refused rather than let hold the service's blocking places.
constexpr std::size_t kMaxWaitersPerKey = 4;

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

grpc::Status OutcomeUnknown(std::string_view reason) {
  return {grpc::StatusCode::ABORTED,
          fmt::format("the outcome of the first call with this idempotency key is unknown: {}; the register's last "
                      "document (FnQueryData) tells whether it was recorded",
                      reason)};
}

// Still unknown after the register was asked: the evidence instead of the advice to ask it.
grpc::Status OutcomeUnknown(std::string_view reason, std::string_view evidence) {
  return {grpc::StatusCode::ABORTED,
          fmt::format("the outcome of the first call with this idempotency key is unknown: {}; {}; the register's "
                      "journal (FnQueryData) tells whether it was recorded",
                      reason, evidence)};
}

// A keyed call the register recorded although its answer was lost: its outcome from then on.
constexpr std::string_view kRecordedAs = "the call with this idempotency key was recorded by the register as fiscal document ";

std::string RecordedText(uint32_t document) { return fmt::format("{}{}", kRecordedAs, document); }

std::optional<uint32_t> RecordedDocument(const idempotency::Outcome& outcome) {
  const std::string_view text = outcome.message;
  if (outcome.code != grpc::StatusCode::ALREADY_EXISTS || !text.starts_with(kRecordedAs)) return std::nullopt;
  uint32_t document = 0;
  const auto digits = text.substr(kRecordedAs.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), document);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return document;
}

// The register as it is now, from the same "ecrInfo" service call that identifies it, without
// touching what the session knows of it.
vexo10::Expected<vexo_manager::EcrInfo> AskRegister(vexo_manager::ClientVexo& client) {
  auto answer = client.ServiceCall("ecrInfo");
  if (answer.error) return std::unexpected(*answer.error);
  vexo_manager::EcrInfo info;
  if (!answer.result) return vexo10::fail("the register did not describe itself");
  if (auto read = vexo_manager::ReadEcrInfo(*answer.result, info); !read) return std::unexpected(read.error());
  return info;
}

void AddRecordedMetadata(grpc::ServerContext& context, uint32_t document) {
  context.AddTrailingMetadata("idempotent-outcome", "recorded");
  context.AddTrailingMetadata("fiscal-document-number", std::to_string(document));
}

}  // namespace

IdempotencyKey FindIdempotencyKey(const grpc::ServerContextBase& context, std::string_view rpc) {
  const auto& metadata = context.client_metadata();
  const auto [first, last] = metadata.equal_range(grpc::string_ref(kKeyHeader.data(), kKeyHeader.size()));
  if (first == last) return {};
  if (std::next(first) != last)
    return {std::nullopt, {grpc::StatusCode::INVALID_ARGUMENT, "more than one idempotency-key"}};
  const std::string_view key(first->second.data(), first->second.size());
  if (!idempotency::IsValidKey(key)) return {std::nullopt, {grpc::StatusCode::INVALID_ARGUMENT, std::string(idempotency::kKeyRule)}};
  if (rpc != kKeyedRpc)
    return {std::nullopt,
            {grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("idempotency keys go with {} only: {} takes its input from earlier calls and leaves its "
                         "output to later ones, which a retry could neither check nor give back",
                         kKeyedRpc, rpc)}};
  return {std::string(key), grpc::Status::OK};
}

// Runs with the session's Mu held and its instance checked, so that a call refused before the
// driver could run leaves no record and its retry runs.
grpc::Status VexoBridgeServer::keyedCall(grpc::ServerContext& context, std::string_view rpc,
                                         const google::protobuf::Message& request, google::protobuf::Message* response,
                                         vexo_manager::ClientVexo& client, const vexo10::IVexo* vexo,
                                         const std::string& key, const std::function<grpc::Status()>& run) {
  if (!outcomes_) return countKeyed("refused", Unrecorded("no store"));
  // Keys belong to the register, so that a client that comes back on a new session is known.
  // Without its serial number a key could be claimed twice, once per session.
  if (client.Info().SerialNumber.empty()) {
    const auto learned = client.InitEcrInfo();
    if (client.Info().SerialNumber.empty())
      return countKeyed("refused",
                        {grpc::StatusCode::FAILED_PRECONDITION,
                         fmt::format("the register is not identified yet: {}",
                                     learned ? "it did not tell its serial number" : learned.error().text())});
  }
  const std::string scope = "register " + client.Info().SerialNumber;
  auto claim = outcomes_->Begin(scope, key, rpc, Bytes(request));
  if (!claim) {
    vbsLog_->Error().Msgf("Не удалось записать вызов {} с ключом идемпотентности: {}", rpc, claim.error().text());
    return countKeyed("refused", Unrecorded(claim.error().text()));
  }
  if (claim->kind == Claim::Kind::First) {
    storeFull_->Recovered();
    return firstKeyedCall(rpc, *response, client, vexo, scope, key, "first", run);
  }
  if (claim->kind == Claim::Kind::Unknown && claim->note && claim->reason != idempotency::kUnreadable)
    return settleUnknown(context, rpc, response, client, vexo, scope, key, *claim, run);
  return answerClaim(context, rpc, response, scope, key, std::move(*claim));
}

grpc::Status VexoBridgeServer::firstKeyedCall(std::string_view rpc, const google::protobuf::Message& response,
                                              vexo_manager::ClientVexo& client, const vexo10::IVexo* vexo,
                                              const std::string& scope, const std::string& key,
                                              std::string_view counted, const std::function<grpc::Status()>& run) {
  // An instance whose process had ended answers with that end without reaching the driver:
  // no outcome to keep, and the key stays free for a call that runs.
  if (vexo != nullptr && vexo->HostEnded()) {
    if (auto st = outcomes_->Release(scope, key); !st)
      vbsLog_->Error().Msgf("Не удалось освободить ключ идемпотентности вызова {}: {}", rpc, st.error().text());
    return countKeyed("refused", run());
  }
  // The register as it is before the call, so that a retry can settle an unknown outcome with it.
  const std::string serial = client.Info().SerialNumber;
  const std::string storeKey = scope + '\0' + key;
  passes_->Unsettled(serial, storeKey);
  const auto inFlight = passes_->Pass(serial);
  // Asked after the pass, so that every document of a call that passed before is in its answer.
  const auto asked = AskRegister(client);
  if (!asked) {
    vbsLog_->Warn().Msgf("Вызов {} с ключом идемпотентности {}: ККТ не сообщила последний документ ({}), исход "
                         "не удастся сверить с ККТ",
                         rpc, key, asked.error().text());
  } else if (auto st = outcomes_->Note(scope, key, passes_->Note(inFlight, *asked)); !st) {
    vbsLog_->Error().Msgf("Не удалось записать последний документ ККТ для вызова {}: {}", rpc, st.error().text());
  }
  grpc::Status status = run();
  // A driver process that ended under the call leaves the register's state unknown: the
  // receipt may well be in the fiscal storage, so a retry must not be told the call failed.
  if (vexo != nullptr && vexo->HostEnded()) {
    if (auto st = outcomes_->MarkUnknown(scope, key, idempotency::kDriverEnded); !st)
      vbsLog_->Error().Msgf("Не удалось записать исход вызова {} с ключом идемпотентности: {}", rpc, st.error().text());
    return countKeyed("unknown", status);
  }
  const idempotency::Outcome outcome{static_cast<int>(status.error_code()), status.error_message(),
                                     status.ok() ? Bytes(response) : ""};
  if (auto st = outcomes_->Finish(scope, key, outcome); !st)
    vbsLog_->Error().Msgf("Не удалось записать исход вызова {} с ключом идемпотентности: {}", rpc, st.error().text());
  else
    passes_->Settled(serial, storeKey);
  return countKeyed(counted, status);
}

grpc::Status VexoBridgeServer::settleUnknown(grpc::ServerContext& context, std::string_view rpc,
                                             google::protobuf::Message* response, vexo_manager::ClientVexo& client,
                                             const vexo10::IVexo* vexo, const std::string& scope,
                                             const std::string& key, const Claim& claim,
                                             const std::function<grpc::Status()>& run) {
  const auto unsettled = [&](std::string_view evidence) {
    vbsLog_->Warn().Msgf("Повтор вызова {} с ключом идемпотентности {}: исход не удалось сверить с ККТ: {}", rpc, key,
                            evidence);
    return countKeyed("unsettled", OutcomeUnknown(claim.reason, evidence));
  };
  if (vexo == nullptr || vexo->HostEnded()) return unsettled("the register cannot be asked: its driver process has ended");
  const auto now = AskRegister(client);
  if (!now) return unsettled(fmt::format("the register cannot be asked: {}", now.error().text()));
  const Verdict verdict = Settle(*claim.note, *now, passes_->NothingPassedSince(*claim.note));
  if (verdict.settlement == Settlement::Unsettled) return unsettled(verdict.evidence);
  // One retry settles the key; a retry beside it waits for that one or gets what it left.
  auto again = outcomes_->Reclaim(scope, key);
  if (!again) return countKeyed("refused", Unrecorded(again.error().text()));
  if (again->kind != Claim::Kind::First) return answerClaim(context, rpc, response, scope, key, std::move(*again));
  if (verdict.settlement == Settlement::NothingRecorded) {
    vbsLog_->Info().Msgf("Повтор вызова {} с ключом идемпотентности {}: ККТ не записала первый вызов, вызов выполняется",
                         rpc, key);
    return firstKeyedCall(rpc, *response, client, vexo, scope, key, "settled-rerun", run);
  }
  vbsLog_->Info().Msgf("Повтор вызова {} с ключом идемпотентности {}: ККТ записала первый вызов как фискальный документ {}",
                       rpc, key, verdict.document);
  const idempotency::Outcome recorded{grpc::StatusCode::ALREADY_EXISTS, RecordedText(verdict.document), ""};
  if (auto st = outcomes_->Finish(scope, key, recorded); !st)
    vbsLog_->Error().Msgf("Не удалось записать исход вызова {} с ключом идемпотентности: {}", rpc, st.error().text());
  else
    passes_->Settled(client.Info().SerialNumber, scope + '\0' + key);
  AddRecordedMetadata(context, verdict.document);
  return countKeyed("settled-recorded", {grpc::StatusCode::ALREADY_EXISTS, recorded.message});
}

grpc::Status VexoBridgeServer::answerClaim(grpc::ServerContext& context, std::string_view rpc,
                                           google::protobuf::Message* response, const std::string& scope,
                                           const std::string& key, Claim claim) {
  bool waited = false;
  if (claim.kind == Claim::Kind::Running) {
    claim = outcomes_->Wait(scope, key, context.deadline(), kMaxWaitersPerKey, [&] { return context.IsCancelled(); });
    waited = true;
  }
  switch (claim.kind) {
    case Claim::Kind::Done:
      vbsLog_->Info().Msgf("Повтор вызова {} с ключом идемпотентности {}: отдан исход первого вызова", rpc, key);
      if (claim.outcome.code == grpc::StatusCode::OK && !response->ParseFromString(claim.outcome.response))
        return countKeyed("unknown", OutcomeUnknown(idempotency::kUnreadable));
      context.AddInitialMetadata("idempotent-replayed", "true");
      if (auto document = RecordedDocument(claim.outcome)) AddRecordedMetadata(context, *document);
      grpc_serving::CallNote::MarkReplayed();
      return countKeyed(waited ? "waited" : "replayed",
                        {static_cast<grpc::StatusCode>(claim.outcome.code), claim.outcome.message});
    case Claim::Kind::Conflict:
      return countKeyed("conflict",
                        {grpc::StatusCode::FAILED_PRECONDITION,
                         claim.method == rpc ? "the idempotency key was first used with another request"
                                             : fmt::format("the idempotency key was first used with {}", claim.method)});
    case Claim::Kind::Unknown:
      return countKeyed("unknown", OutcomeUnknown(claim.reason));
    case Claim::Kind::Running:
      return countKeyed("refused", context.IsCancelled()
                                       ? grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled")
                                       : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                                      "the first call with this idempotency key still runs"));
    case Claim::Kind::ScopeFull:
      return countKeyed("refused", {grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    fmt::format("call outcomes cannot be recorded: {}, its share of the store "
                                                "(OVRA_OUTCOME_SHARE_PER_REGISTER)",
                                                claim.reason)});
    case Claim::Kind::Refused:
      if (claim.reason == idempotency::kTooManyWaiters)
        return countKeyed("refused", {grpc::StatusCode::RESOURCE_EXHAUSTED, claim.reason});
      storeFull_->Refused(claim.reason);
      return countKeyed("refused", Unrecorded(claim.reason));
    case Claim::Kind::First:
      break;
  }
  return countKeyed("refused", Unrecorded("unexpected claim"));
}

grpc::Status VexoBridgeServer::countKeyed(std::string_view outcome, grpc::Status status) {
  if (metrics_) metrics_->KeyedCall(outcome);
  return status;
}

}  // namespace vexo_bridge_server
