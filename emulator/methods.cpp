// The driver methods: each reads its input parameters, works on the register and leaves its
// results as output parameters. Methods missing from the table are device commands the
// emulator has nothing to model for (beep, cut, pictures, ...): they need the connection and
// succeed.

#include <algorithm>
#include <utility>

#include "emulator/entry_names.h"
#include "emulator/instance.h"

namespace emulator {
namespace {

using Method = Outcome (*)(Instance&);

// Report type 0 is the one that closes the shift and yields a document; types 1 to 3 only print.
constexpr unsigned kCloseShiftReport = 0;
constexpr unsigned kLastReportType = 3;  // 1 X report, 2 settlement state, 3 registration data

// Checks length and digits only, not the control digits. Comparing with '0' and '9' keeps the test
// independent of the locale and valid for negative char values, as in UTF-8 text.
bool isVatin(std::string_view text) {
  return (text.size() == 10 || text.size() == 12) && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

void putDocument(ParamStore& params, const FiscalDocument& doc) {
  params.setOutput(param::DocumentNumber, doc.number);
  params.setOutput(param::ShiftNumber, doc.shiftNumber);
  params.setOutput(param::DateTime, doc.time);
  // Documents with receipt number 0 are not receipts and stop here with three outputs, so a client
  // does not get a zero sum that looks like a real one.
  if (doc.receiptNumber == 0) return;
  params.setOutput(param::ReceiptNumber, doc.receiptNumber);
  params.setOutput(param::ReceiptSum, toRubles(doc.total));
  params.setOutput(param::Change, toRubles(doc.change));
}

// Joins a register operation to its outputs: a failure is passed through with no output set, a
// success is written out by the overload above.
Outcome putDocument(Instance& i, const Expected<FiscalDocument>& doc) {
  EMULATOR_TRY(doc);
  putDocument(i.params, *doc);
  return {};
}

Outcome deviceCommand(Instance& i) { return i.reg.requireConnection(); }
Outcome localCommand(Instance&) { return {}; }

// The connect control from the settings goes to the register, which decides whether the connection
// succeeds.
Outcome open(Instance& i) { return i.reg.open(i.settings.controls.connect); }

Outcome close(Instance& i) {
  i.reg.close();
  return {};
}

Outcome applySingleSettings(Instance& i) { return i.applyPendingSettings(); }

// The name is required, and an empty one counts as missing. The vatin is optional, and an empty
// one is the same as none; anything else must be 10 or 12 digits, so "123" is refused before the
// register is asked.
Outcome operatorLogin(Instance& i) {
  auto name = i.params.text(param::OperatorName);
  EMULATOR_TRY(name);
  if (name->empty()) return missingParam(param::OperatorName);
  std::string vatin = i.params.optionalText(param::OperatorVatin).value_or("");
  if (!vatin.empty() && !isVatin(vatin)) return badParam(param::OperatorVatin);
  return i.reg.login({std::move(*name), std::move(vatin)});
}

Outcome openShift(Instance& i) { return putDocument(i, i.reg.openShift()); }

// The type has no default here, so a call without one cannot close the shift by accident, although
// 0 is the value that does so. Type 4 and above answer badParam.
Outcome report(Instance& i) {
  auto type = i.params.number(param::ReportType);
  EMULATOR_TRY(type);
  if (*type == kCloseShiftReport) return putDocument(i, i.reg.closeShift());
  if (*type > kLastReportType) return badParam(param::ReportType);
  return i.reg.printReport();
}

Outcome openReceipt(Instance& i) {
  auto number = i.params.number(param::ReceiptType);
  EMULATOR_TRY(number);
  // The numeric counterpart of the name lookup in the JSON tasks; a number without a receipt type
  // is refused before the register is touched.
  auto type = receiptTypeOf(*number);
  if (!type) return badParam(param::ReceiptType);
  return i.reg.openReceipt(*type);
}

// Inputs are read in the order name, price, quantity, so the first bad one decides the error.
// Quantity defaults to 1, and without a marking code the item gets an empty one, as in a JSON
// receipt.
Outcome registration(Instance& i) {
  auto name = i.params.text(param::CommodityName);
  EMULATOR_TRY(name);
  auto price = i.params.amount(param::Price);
  EMULATOR_TRY(price);
  auto quantity = i.params.amount(param::Quantity, 1.0);
  EMULATOR_TRY(quantity);
  std::string code = i.params.optionalText(param::MarkingCode).value_or("");
  return i.reg.addItem({std::move(*name), toMoney(*price), *quantity, std::move(code)});
}

// The type defaults to 0, but the sum must be given. The type is checked first, so a call with
// both wrong reports the type.
Outcome payment(Instance& i) {
  auto number = i.params.number(param::PaymentType, 0);
  EMULATOR_TRY(number);
  auto type = paymentTypeOf(*number);
  if (!type) return badParam(param::PaymentType);
  auto sum = i.params.amount(param::Sum);
  EMULATOR_TRY(sum);
  auto state = i.reg.pay(*type, toMoney(*sum));
  EMULATOR_TRY(state);
  // The state after this payment, so a client paying in parts can read from each call what is
  // still due. JSON receipts answer only the final document.
  i.params.setOutput(param::Remainder, toRubles(state->remainder));
  i.params.setOutput(param::Change, toRubles(state->change));
  return {};
}

Outcome closeReceipt(Instance& i) { return putDocument(i, i.reg.closeReceipt()); }
Outcome cancelReceipt(Instance& i) { return i.reg.cancelReceipt(); }

Outcome receiptTotal(Instance& i) {
  auto total = i.reg.receiptTotal();
  EMULATOR_TRY(total);
  i.params.setOutput(param::ReceiptSum, toRubles(*total));
  return {};
}

Outcome checkDocumentClosed(Instance& i) {
  EMULATOR_TRY(i.reg.requireConnection());
  // The output is true when no receipt is open, hence the negation.
  i.params.setOutput(param::DocumentClosed, !i.reg.receiptOpened());
  return {};
}

Outcome cashMovement(Instance& i) {
  auto sum = i.params.amount(param::Sum);
  EMULATOR_TRY(sum);
  return i.reg.moveCash(toMoney(*sum));
}

// Identity comes from the settings, shift and clock from the register. The connection is checked
// first, so a failed call sets none of these outputs.
Outcome queryData(Instance& i) {
  EMULATOR_TRY(i.reg.requireConnection());
  const Identity& id = i.settings.identity;
  i.params.setOutput(param::SerialNumber, id.serialNumber);
  i.params.setOutput(param::ModelName, id.modelName);
  i.params.setOutput(param::Firmware, id.firmware);
  // Given as a number, where the JSON status task gives a name: 0 is "closed", 1 "opened" and 2
  // "expired".
  i.params.setOutput(param::ShiftState, static_cast<unsigned>(i.reg.shiftState()));
  i.params.setOutput(param::ShiftNumber, i.reg.shiftNumber());
  i.params.setOutput(param::DateTime, i.reg.now());
  return {};
}

// Here DocumentNumber is that of the last document, while after a shift or receipt operation the
// same parameter carries the document just made. Free memory is worked out by the instance, not
// read from the register.
Outcome fnQueryData(Instance& i) {
  EMULATOR_TRY(i.reg.requireConnection());
  const Identity& id = i.settings.identity;
  i.params.setOutput(param::RegNumber, id.regNumber);
  i.params.setOutput(param::Vatin, id.vatin);
  i.params.setOutput(param::FnSerialNumber, id.serialNumberFn);
  i.params.setOutput(param::FnVersion, id.fnVersion);
  i.params.setOutput(param::FnValidityDate, id.fnValidityDate);
  i.params.setOutput(param::DocumentNumber, i.reg.lastDocumentNumber());
  i.params.setOutput(param::FnUnsentCount, i.reg.unsentDocuments());
  i.params.setOutput(param::FnFreeMemory, i.fnFreeMemory());
  return {};
}

Outcome writeDateTime(Instance& i) {
  auto now = i.params.dateTime(param::DateTime);
  EMULATOR_TRY(now);
  return i.reg.setClock(*now);
}

Outcome beginMarkingCodeValidation(Instance& i) {
  auto code = i.params.text(param::MarkingCode);
  EMULATOR_TRY(code);
  // An empty code is treated like an absent one, so no check is started for it.
  if (code->empty()) return missingParam(param::MarkingCode);
  auto check = i.reg.beginCheck(std::move(*code));
  EMULATOR_TRY(check);
  // Only the result of the format check; the online result comes later from
  // getMarkingCodeValidationStatus through the same output parameter.
  i.params.setOutput(param::ValidationResult, check->formatValid);
  return {};
}

Outcome getMarkingCodeValidationStatus(Instance& i) {
  auto check = i.reg.checkStatus();
  EMULATOR_TRY(check);
  // Ready is never output as false: when checkStatus fails, its error is returned above and
  // neither output is set.
  i.params.setOutput(param::ValidationReady, true);
  // Without an online answer the result is given as false, so the client always finds a boolean
  // next to the ready flag.
  i.params.setOutput(param::ValidationResult, check->onlineValid.value_or(false));
  return {};
}

Outcome acceptMarkingCode(Instance& i) { return i.reg.acceptCode(); }
Outcome declineMarkingCode(Instance& i) { return i.reg.declineCode(); }
Outcome cancelMarkingCodeValidation(Instance& i) { return i.reg.cancelCheck(); }

Outcome ofdChannel(Instance& i, bool enabled) {
  // setOfdChannel reports no failure of its own here, so the connection has to be checked before
  // the switch.
  EMULATOR_TRY(i.reg.requireConnection());
  i.reg.setOfdChannel(enabled);
  return {};
}
Outcome enableOfdChannel(Instance& i) { return ofdChannel(i, true); }
Outcome disableOfdChannel(Instance& i) { return ofdChannel(i, false); }

// Maps entry points to their code by exact name. A method added here must also be known to
// isDriverMethod, because runMethodCall and validateJson ask that first and would otherwise refuse
// it as unknown.
constexpr std::pair<std::string_view, Method> kMethods[] = {
    {"libvexo_apply_single_settings", applySingleSettings},
    {"libvexo_open", open},
    {"libvexo_close", close},
    {"libvexo_reset_params", localCommand},  // the parameters go with every method anyway
    {"libvexo_operator_login", operatorLogin},
    {"libvexo_open_shift", openShift},
    {"libvexo_report", report},
    {"libvexo_open_receipt", openReceipt},
    {"libvexo_registration", registration},
    {"libvexo_payment", payment},
    {"libvexo_close_receipt", closeReceipt},
    {"libvexo_cancel_receipt", cancelReceipt},
    {"libvexo_receipt_total", receiptTotal},
    {"libvexo_check_document_closed", checkDocumentClosed},
    {"libvexo_cash_income", cashMovement},
    {"libvexo_cash_outcome", cashMovement},
    {"libvexo_query_data", queryData},
    {"libvexo_fn_query_data", fnQueryData},
    {"libvexo_write_date_time", writeDateTime},
    {"libvexo_begin_marking_code_validation", beginMarkingCodeValidation},
    {"libvexo_get_marking_code_validation_status", getMarkingCodeValidationStatus},
    {"libvexo_accept_marking_code", acceptMarkingCode},
    {"libvexo_decline_marking_code", declineMarkingCode},
    {"libvexo_cancel_marking_code_validation", cancelMarkingCodeValidation},
    {"libvexo_enable_ofd_channel", enableOfdChannel},
    {"libvexo_disable_ofd_channel", disableOfdChannel},
    {"libvexo_process_json", processJson},
    {"libvexo_validate_json", validateJson},
    {"libvexo_form_lorq_request", formLorqRequest},
    // Computations in the driver itself, no register needed.
    {"libvexo_util_form_tlv", localCommand},
    {"libvexo_util_form_nomenclature", localCommand},
    {"libvexo_util_mapping", localCommand},
    {"libvexo_util_calc_tax", localCommand},
    {"libvexo_util_tag_info", localCommand},
    {"libvexo_util_container_versions", localCommand},
    {"libvexo_util_convert_tag_value", localCommand},
    {"libvexo_parse_marking_code", localCommand},
};

}  // namespace

// The order matters: the table is searched first, and only a known name without an entry becomes a
// plain device command. Asking isDriverMethod first would send every known method to
// deviceCommand, including those that work without a connection.
Outcome dispatchDriverMethod(Instance& instance, std::string_view entry) {
  auto it = std::ranges::find(kMethods, entry, &std::pair<std::string_view, Method>::first);
  if (it != std::end(kMethods)) return it->second(instance);
  if (isDriverMethod(entry)) return deviceCommand(instance);
  return fail(Code::UnknownMethod, "Неизвестный метод: " + std::string(entry));
}

}  // namespace emulator
