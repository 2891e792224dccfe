// The relay of register events to the terminal's subscriptions, and the terminal's marking-code
// permission passed on to the driver.
#include <fmt/format.h>

#include "internal/vexo_manager/client_vexo.h"
#include "internal/vexo_manager/json_text.h"
#include "internal/vexo_manager/message_text.h"
#include "internal/vexo_manager/vexo_manager.h"

namespace vexo_manager {

namespace {

// Carries just the error over; a result is dropped here, so a caller that needs it tests
// answer.result itself.
vexo10::Status answerError(const ServiceAnswer& answer) {
  if (answer.error) return std::unexpected(*answer.error);
  return {};
}

// The receipt data of a "getLorqData" "receipt" answer.
vexo10::Expected<dkkt_tspiot::ReceiptImcData> readReceipt(const nlohmann::ordered_json& result) {
  auto kindError = [](std::string_view field, std::string_view type) {
    return vexo10::fail(fmt::format("json: cannot unmarshal into field ReceiptData.{} of type {}", field, type));
  };
  dkkt_tspiot::ReceiptImcData message;
  // A missing or null array reads as no codes, which SendReceiptImcData then treats as nothing to
  // send.
  if (const auto* array = FindKey(result, "receiptImcArray"); array && !array->is_null()) {
    if (!array->is_array()) return kindError("receiptImcArray", "[]ReceiptImc");
    for (const auto& item : *array) {
      // A null element still adds an empty entry, so the entries keep the count and positions of
      // the driver's array: [null] yields one imc and the receipt is sent.
      if (item.is_null()) {
        message.add_imc();
        continue;
      }
      if (!item.is_object()) return kindError("receiptImcArray", "ReceiptImc");
      auto* imc = message.add_imc();
      const auto* ki = FindKey(item, "ki");
      const auto* ofdStatus = FindKey(item, "ofdStatus");
      // A missing or null "ki" leaves cis unset, while a value of another kind fails the whole
      // receipt; "ofdStatus" follows the same rule.
      if (ki && !ki->is_null()) {
        if (!ki->is_string()) return kindError("receiptImcArray.ki", "string");
        imc->set_cis(ki->get<std::string>());
      }
      if (ofdStatus && !ofdStatus->is_null()) {
        if (!ofdStatus->is_string()) return kindError("receiptImcArray.ofdStatus", "string");
        imc->set_ofd_status(ofdStatus->get<std::string>());
      }
    }
  }
  // Leaves out untouched when the key is missing or null, so the zeros set below stand as
  // defaults. A value that IntegralNumber can't turn into an integer is reported as a kind error.
  auto integer = [&](std::string_view key, int64_t& out) -> vexo10::Status {
    const auto* v = FindKey(result, key);
    if (!v || v->is_null()) return {};
    const auto n = IntegralNumber(*v);
    if (!n) return kindError(key, "int");
    out = *n;
    return {};
  };
  int64_t receiptNumber = 0, receiptOfdStatus = 0;
  if (auto st = integer("receiptNumber", receiptNumber); !st) return std::unexpected(st.error());
  if (auto st = integer("receiptOfdStatus", receiptOfdStatus); !st) return std::unexpected(st.error());
  // The cast keeps the low 32 bits: 4294967301 is 2^32 + 5, so the message carries 5.
  message.set_receipt_id(static_cast<uint32_t>(receiptNumber));
  // With no "receiptOfdStatus" in the answer this sends the text "0", not an unset field.
  message.set_ofd_status(std::to_string(receiptOfdStatus));
  return message;
}

// More lenient than readReceipt: a missing key or a value that isn't a string gives an empty text
// instead of an error.
std::string textOf(const nlohmann::ordered_json& result, std::string_view key) {
  const auto* v = FindKey(result, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// The event is logged before it is sent, so a failed send leaves two lines: the event itself, then
// the error. The senders below hand over a stream they have already found to be present.
template <class M>
vexo10::Status ClientVexo::relay(const StreamHandle<M>& stream, const M& message, std::string_view logLine) {
  if constexpr (std::is_same_v<M, google::protobuf::Empty>) {
    Manager->LbsLogger().Info().Msg(logLine);
  } else {
    Manager->LbsLogger().Info().Msgf("{}: {}", logLine, MessageText(message));
  }
  // The register has done the operation by now: a terminal that has gone or stalled must not
  // turn it into a failure, which the point-of-sale program would report and may repeat. The
  // operator finds the lost event in the TS PIoT log.
  if (auto sent = stream->Send(message); !sent)
    Manager->LbsLogger().Error().Msgf("{} не доставлено в ТС ПИоТ: {}", logLine, sent.error().text());
  return {};
}

// Without a subscription this returns before anything is logged. The module is chosen by the code
// alone: 113 is marked "fn", 114 is marked "ecr".
vexo10::Status ClientVexo::SendError(const vexo10::Error& error) {
  auto stream = StreamError();
  if (!stream) return {};
  dkkt_tspiot::Error message;
  message.set_code(static_cast<uint32_t>(error.ErrorCode));
  message.set_message(error.ErrorDescription);
  message.set_module(IsFnError(error.ErrorCode) ? "fn" : "ecr");
  return relay(stream, message, "SendError");
}

// The driver is told first and the session's own decision is changed after it agrees, so the two
// don't part when the driver refuses.
vexo10::Status ClientVexo::SetImcPermission(bool allowed, const std::string& reason) {
  permissionUnsent_ = false;  // this decision supersedes one still waiting for the driver
  Manager->LbsLogger().Info().Msgf("ТС ПИоТ установил флаг imcPermission: {} ({})", allowed, reason);
  auto answer =
      ServiceCall("setLorqData", {{"isImcAllowed", allowed}, {"param", "imcPermission"}, {"reason", reason}});
  // Leaving here skips SetImcPermit, which keeps the previous permission and its reason in force.
  if (answer.error) return std::unexpected(*answer.error);
  SetImcPermit(allowed, reason);
  return {};
}

// The exchange reads and clears the flag in one step, so of two threads arriving together one
// passes the permission on and the other returns. What is passed on is the decision the session
// holds at that moment; the resulting Status is discarded.
void ClientVexo::PassUnsentPermission() {
  if (!permissionUnsent_.exchange(false)) return;
  (void)SetImcPermission(IsImcPermit(), ImcPermissionReason());
}

// The subscription is tested before the driver is asked, so an event without a listener costs no
// service call. A successful answer without a result still sends an empty CashierInfo, but leaves
// the noted cashier as it was.
vexo10::Status ClientVexo::SendCashierRegistration() {
  auto stream = StreamCashierRegistration();
  if (!stream) return {};
  auto answer = ServiceCall("getLorqData", {{"param", "cashierInfo"}});
  if (answer.error) return answerError(answer);
  dkkt_tspiot::CashierInfo message;
  if (answer.result) {
    message.set_operator_name(textOf(*answer.result, "operatorName"));
    message.set_operator_vatin(textOf(*answer.result, "operatorVatin"));
    Notes->Cashier(message.operator_name());
  }
  return relay(stream, message, "SendCashierRegistration");
}

// The shift is noted before the subscription is tested, so the notes follow the register even when
// no terminal listens for the event.
vexo10::Status ClientVexo::SendOpenShiftData() {
  Notes->Shift(1);
  auto stream = StreamOpenShift();
  if (!stream) return {};
  return relay(stream, google::protobuf::Empty(), "SendOpenShiftData");
}

// Noting state 0 also clears the time the shift was first seen open, so the next opening starts a
// new age.
vexo10::Status ClientVexo::SendCloseShiftData() {
  Notes->Shift(0);
  auto stream = StreamCloseShift();
  if (!stream) return {};
  return relay(stream, google::protobuf::Empty(), "SendCloseShiftData");
}

// The common path of the two marking-code events, which differ in the stream, the driver's
// parameter, the logged name and the handling of an answer without a result.
vexo10::Status ClientVexo::sendImcData(StreamHandle<dkkt_tspiot::ImcData> stream, const char* param,
                                       const char* name, bool skipWithoutResult) {
  if (!stream) return {};
  auto answer = ServiceCall("getLorqData", {{"param", param}});
  if (answer.error) return answerError(answer);
  if (!answer.result && skipWithoutResult) return {};
  dkkt_tspiot::ImcData message;
  // A missing result becomes the JSON text "null". A present one has its numbers normalized before
  // it is written, so {"z":1.0} goes out as {"z":1}.
  message.set_json_data(answer.result ? WriteJson(NormalizeNumbers(*answer.result)) : "null");
  return relay(stream, message, name);
}

// Passes false, so an answer without a result still reaches the terminal, as "null".
vexo10::Status ClientVexo::SendImcLocalData() {
  return sendImcData(StreamImcLocalData(), "imcOffline", "SendImcLocalData", false);
}

// Passes true, so an answer without a result sends nothing and counts as success.
vexo10::Status ClientVexo::SendImcOnlineData() {
  return sendImcData(StreamImcOnlineData(), "imcOnline", "SendImcOnlineData", true);
}

vexo10::Status ClientVexo::SendReceiptImcData() {
  auto stream = StreamReceiptData();
  if (!stream) return {};
  auto answer = ServiceCall("getLorqData", {{"param", "receipt"}});
  if (answer.error) return answerError(answer);
  // A missing result is read as an empty object, which gives no codes and ends in the quiet return
  // below.
  auto message = readReceipt(answer.result.value_or(nlohmann::ordered_json::object()));
  if (!message) return std::unexpected(message.error());
  // A receipt without codes is not relayed even if it has a number. The numbers have been read by
  // then, so one of the wrong kind is reported as an error first.
  if (message->imc_size() == 0) return {};
  return relay(stream, *message, "SendReceiptImcData");
}

vexo10::Status ClientVexo::SendImcPermissionRequest() {
  auto stream = StreamImcPermissionRequest();
  if (!stream) return {};
  return relay(stream, google::protobuf::Empty(), "SendImcPermissionRequest");
}

}  // namespace vexo_manager
