// libvexo_process_json: parameter 65645 carries a JSON text in and the JSON answer out. The text
// is either a task ({"type":"sell", ...}) or a method call in the service's form
// ({"methodName":"libvexo_open_shift","params":[{"id":..,"type":..,"value":".."}]}), which sets
// the parameters, runs that driver method and answers its output parameters.

#include <algorithm>
#include <utility>

#include "emulator/entry_names.h"
#include "emulator/instance.h"

namespace emulator {
namespace {

using nlohmann::json;
using Task = Expected<json> (*)(Instance&, const json&);

// Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place of
// invalid UTF-8; the default handler would throw, and a command that had already worked would then
// be answered with an error.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A task text; a client that sends its tasks in Base64 is understood too.
Expected<json> readTask(const std::string& text) {
  // Plain JSON is tried first and Base64 only when that fails. The two cannot be confused for a
  // task, because "{" is not in the Base64 alphabet.
  json task = readJson(text);
  if (task.is_discarded())
    if (auto decoded = fromBase64(text))
      task = readJson(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  // Valid JSON that is not an object, such as 12 or [1], is refused as well, since everything
  // after this looks up keys by name.
  if (task.is_discarded() || !task.is_object()) return fail(Code::BadJson);
  return task;
}

// Tasks may name the cashier: {"operator":{"name":"...","vatin":"..."}}.
Outcome loginIfNamed(Instance& i, const json& task) {
  // Without an "operator" the task succeeds here and logs nobody in. A missing name or vatin is
  // passed on as an empty string, while one of the wrong JSON type throws and ends up as BadJson
  // in processJson.
  if (!task.contains("operator")) return {};
  const json& op = task.at("operator");
  return i.reg.login({op.value("name", ""), op.value("vatin", "")});
}

// The answer shared by shift and receipt tasks. The fiscal storage and registration numbers come
// from the settings, the rest from the document.
json fiscalParams(const Instance& i, const FiscalDocument& doc) {
  json out = {{"fiscalDocumentNumber", doc.number},
              {"fiscalDocumentDateTime", formatDateTime(doc.time)},
              {"shiftNumber", doc.shiftNumber},
              {"fnNumber", i.settings.identity.serialNumberFn},
              {"registrationNumber", i.settings.identity.regNumber}};
  // A receipt number of 0 marks a document that is not a receipt, so opening a shift answers five
  // fields and a sale eight. putDocument in methods.cpp goes by the same rule.
  if (doc.receiptNumber != 0) {
    out["receiptNumber"] = doc.receiptNumber;
    out["total"] = toRubles(doc.total);
    out["change"] = toRubles(doc.change);
  }
  return {{"fiscalParams", out}};
}

// Opening and closing a shift differ only in the Register method passed in. The login comes first,
// so a refused operator leaves the shift as it was; if the shift operation itself fails, the login
// is not undone.
Expected<json> shiftTask(Instance& i, const json& task, Expected<FiscalDocument> (Register::*operation)()) {
  EMULATOR_TRY(loginIfNamed(i, task));
  auto doc = (i.reg.*operation)();
  EMULATOR_TRY(doc);
  return fiscalParams(i, *doc);
}

Expected<json> openShiftTask(Instance& i, const json& task) { return shiftTask(i, task, &Register::openShift); }
Expected<json> closeShiftTask(Instance& i, const json& task) { return shiftTask(i, task, &Register::closeShift); }

Expected<json> reportXTask(Instance& i, const json& task) {
  EMULATOR_TRY(loginIfNamed(i, task));
  EMULATOR_TRY(i.reg.printReport());
  // A null answer means success with nothing to report: runTask turns it into an empty string and
  // processJson then sets no output.
  return json();
}

// A receipt read in full from the JSON, with amounts already converted to Money, so that nothing
// can throw on a malformed field once the receipt is open.
struct ReceiptTask {
  ReceiptType type;
  std::vector<Item> items;
  std::vector<std::pair<PaymentType, Money>> payments;
};

// The whole receipt is read before the register is touched, so a malformed task leaves no
// receipt open. Items of other types than "position" (text lines and the like) print nothing here.
Expected<ReceiptTask> readReceipt(const json& task) {
  const std::string typeName = task.at("type").get<std::string>();
  auto type = receiptTypeOf(typeName);
  // findTask has already matched this name in kTasks, but receiptTypeOf must know it too: a
  // receipt type added to only one of them still answers UnknownTask.
  if (!type) return fail(Code::UnknownTask, "Неизвестный тип задания: " + typeName);
  ReceiptTask r{*type, {}, {}};
  for (const json& item : task.value("items", json::array())) {
    if (item.value("type", "position") != "position") continue;
    const std::string code = item.contains("imcParams") ? item.at("imcParams").value("imc", "") : "";
    // Name and price are required, and at() throws without them. Quantity defaults to 1, and an
    // item without "imcParams" gets an empty code. A price given as a string throws too, as
    // get<double> takes only JSON numbers.
    r.items.push_back({item.at("name").get<std::string>(), toMoney(item.at("price").get<double>()),
                       item.value("quantity", 1.0), code});
  }
  for (const json& payment : task.value("payments", json::array())) {
    // A payment without a "type" counts as cash, but its "sum" is required.
    auto type = paymentTypeOf(payment.value("type", "cash"));
    if (!type) return fail(Code::BadJson, "Неизвестный тип оплаты: " + payment.value("type", ""));
    r.payments.emplace_back(*type, toMoney(payment.at("sum").get<double>()));
  }
  return r;
}

// Items go in before payments, and the receipt is closed last. The first refusal ends the sequence
// and leaves the receipt open, so the caller has to cancel it.
Expected<FiscalDocument> fillAndClose(Register& reg, const ReceiptTask& r) {
  for (const Item& item : r.items) EMULATOR_TRY(reg.addItem(item));
  for (const auto& [type, sum] : r.payments) EMULATOR_TRY(reg.pay(type, sum));
  return reg.closeReceipt();
}

// Reading, login and opening come before the part that is rolled back. If openReceipt refuses, the
// task returns without cancelling, so a receipt that was already open through the driver methods
// is not thrown away.
Expected<json> receiptTask(Instance& i, const json& task) {
  auto receipt = readReceipt(task);
  EMULATOR_TRY(receipt);
  EMULATOR_TRY(loginIfNamed(i, task));
  EMULATOR_TRY(i.reg.openReceipt(receipt->type));
  auto doc = fillAndClose(i.reg, *receipt);
  if (!doc) {
    (void)i.reg.cancelReceipt();  // a task is all or nothing
    // The client gets the error of the step that failed; the result of the cancellation is dropped
    // so that it cannot hide it.
    return std::unexpected(doc.error());
  }
  return fiscalParams(i, *doc);
}

// The names stand in the numeric order of ShiftState, which is used as the index: 0 gives
// "closed", 2 gives "expired". A new state needs a name here, or the lookup reads past the array.
std::string_view shiftName(ShiftState state) {
  constexpr std::string_view kNames[] = {"closed", "opened", "expired"};
  return kNames[static_cast<unsigned>(state)];
}

Expected<json> deviceStatusTask(Instance& i, const json&) {
  EMULATOR_TRY(i.reg.requireConnection());
  return json{{"deviceStatus",
               {{"shift", std::string(shiftName(i.reg.shiftState()))},
                {"shiftNumber", i.reg.shiftNumber()},
                {"receiptOpened", i.reg.receiptOpened()},
                {"currentDateTime", formatDateTime(i.reg.now())},
                {"ofdUnsentDocuments", i.reg.unsentDocuments()}}}};
}

Expected<json> deviceInfoTask(Instance& i, const json&) {
  // The data below comes from the settings and could be answered offline; the check makes the task
  // fail without a connection, as a device query would.
  EMULATOR_TRY(i.reg.requireConnection());
  const Identity& id = i.settings.identity;
  return json{{"deviceInfo",
               {{"modelName", id.modelName},
                {"serialNumber", id.serialNumber},
                {"firmwareVersion", id.firmware},
                {"fnSerialNumber", id.serialNumberFn},
                {"registrationNumber", id.regNumber},
                {"vatin", id.vatin},
                {"driverVersion", kDriverVersion}}}};
}

Expected<json> beginCheckTask(Instance& i, const json& task) {
  // A missing "params" or "imc" throws and becomes BadJson. The result answered here is only that
  // of the format check; the online one is fetched by checkStatusTask.
  auto check = i.reg.beginCheck(task.at("params").at("imc").get<std::string>());
  EMULATOR_TRY(check);
  return json{{"offlineValidation", {{"imc", check->code}, {"checkResult", check->formatValid}}}};
}

Expected<json> checkStatusTask(Instance& i, const json&) {
  auto check = i.reg.checkStatus();
  EMULATOR_TRY(check);
  return json{{"ready", true}, {"onlineValidation", {{"imc", check->code}, {"checkResult", *check->onlineValid}}}};
}

// The Register method is a template argument rather than a parameter, so each instantiation is a
// plain function with the Task signature and can stand in kTasks.
template <Outcome (Register::*Operation)()>
Expected<json> checkDecisionTask(Instance& i, const json&) {
  EMULATOR_TRY((i.reg.*Operation)());
  return json();
}

// Names are matched exactly, including case. The eight receipt types share one handler, which
// reads the type from the task again.
constexpr std::pair<std::string_view, Task> kTasks[] = {
    {"openShift", openShiftTask},
    {"closeShift", closeShiftTask},
    {"reportX", reportXTask},
    {"sell", receiptTask},
    {"sellReturn", receiptTask},
    {"sellCorrection", receiptTask},
    {"sellReturnCorrection", receiptTask},
    {"buy", receiptTask},
    {"buyReturn", receiptTask},
    {"buyCorrection", receiptTask},
    {"buyReturnCorrection", receiptTask},
    {"getDeviceStatus", deviceStatusTask},
    {"getDeviceInfo", deviceInfoTask},
    {"beginMarkingCodeValidation", beginCheckTask},
    {"getMarkingCodeValidationStatus", checkStatusTask},
    {"acceptMarkingCode", checkDecisionTask<&Register::acceptCode>},
    {"declineMarkingCode", checkDecisionTask<&Register::declineCode>},
    {"cancelMarkingCodeValidation", checkDecisionTask<&Register::cancelCheck>},
};

Expected<Task> findTask(const json& task) {
  // A task without "type" searches for an empty name, matches no entry and answers UnknownTask. A
  // "type" that is not a string throws instead and becomes BadJson.
  const std::string type = task.value("type", "");
  auto it = std::ranges::find(kTasks, type, &std::pair<std::string_view, Task>::first);
  if (it == std::end(kTasks)) return fail(Code::UnknownTask, "Неизвестный тип задания: " + type);
  return it->second;
}

// A value of a method call's parameter, by the kind numbers of ParamValue.
Expected<ParamValue> readParamValue(int id, int kind, const std::string& text) {
  // With exceptions off, text that is not JSON gives a discarded value, for which the number tests
  // below are false. So "abc" or "-1" as kind 0 breaks out of the switch to badParam, while "5" as
  // kind 3 is accepted as 5.0. Kinds outside 0 to 5 end there too.
  const json number = json::parse(text, nullptr, false);
  switch (kind) {
    case 0:
      if (number.is_number_unsigned()) return ParamValue(number.get<unsigned>());
      break;
    case 1: return ParamValue(text);
    case 2:
      if (text == "true" || text == "false") return ParamValue(text == "true");
      break;
    case 3:
      if (number.is_number()) return ParamValue(number.get<double>());
      break;
    case 4:
      if (auto dt = parseDateTime(text)) return ParamValue(*dt);
      break;
    case 5:
      if (auto bytes = fromBase64(text)) return ParamValue(std::move(*bytes));
      break;
  }
  return badParam(id);
}

// The type is the index of the alternative held in ParamValue, so the order of the alternatives
// must match the cases of readParamValue: bytes, for example, are 5 in both directions and travel
// as Base64.
json paramEntry(int id, const ParamValue& value) {
  const auto* bytes = std::get_if<Bytes>(&value);
  return {{"id", id}, {"type", value.index()}, {"value", bytes ? toBase64(*bytes) : asText(value)}};
}

// A method's answer: the JSON answer it left in 65645, else its other outputs, else nothing.
std::string methodAnswer(const ParamStore& params) {
  // The JSON answer is passed on as it is, without the "params" wrapper, so a nested
  // libvexo_process_json call answers the same text as a direct one.
  if (auto it = params.outputs().find(param::JsonData); it != params.outputs().end()) return asText(it->second);
  if (params.outputs().empty()) return "";
  json list = json::array();
  for (const auto& [id, value] : params.outputs()) list.push_back(paramEntry(id, value));
  return dumpJson({{"params", list}});
}

Expected<std::string> runMethodCall(Instance& i, const json& call) {
  const std::string method = call.at("methodName").get<std::string>();
  // Checked before any parameter is set, so an unknown method leaves the inputs alone.
  if (!isDriverMethod(method)) return fail(Code::UnknownMethod, "Неизвестный метод: " + method);
  for (const json& p : call.value("params", json::array())) {
    const auto id = intOf(p.at("id"));
    // A parameter without a type is taken as text, kind 1. The contains() test has to come first,
    // because operator[] on a const json must not be given a missing key.
    const auto kind = p.contains("type") ? intOf(p["type"]) : std::optional<int>(1);
    if (!id || !kind) return fail(Code::BadJson, "Параметр метода: id и type должны быть целыми числами");
    // The value must be a JSON string even for numbers and flags: "5", not 5, which would throw.
    auto value = readParamValue(*id, *kind, p.at("value").get<std::string>());
    EMULATOR_TRY(value);
    i.params.setInput(*id, std::move(*value));
  }
  // The delay and crash controls go by entry point, so those set for this method apply when it is
  // reached through JSON as well.
  i.pause(method);
  EMULATOR_TRY(i.runMethod(method));
  return methodAnswer(i.params);
}

Expected<std::string> runTask(Instance& i, const json& task) {
  auto handler = findTask(task);
  EMULATOR_TRY(handler);
  auto answer = (*handler)(i, task);
  EMULATOR_TRY(answer);
  return answer->is_null() ? std::string() : dumpJson(*answer);
}

// The task text, taken out of the inputs so that a nested libvexo_process_json call without a
// 65645 of its own cannot run the same text again.
Expected<json> takeTask(Instance& i) {
  auto text = i.params.text(param::JsonData);
  EMULATOR_TRY(text);
  i.params.eraseInput(param::JsonData);
  return readTask(*text);
}

}  // namespace

// The catch covers the handlers too, which is why they use at() and get() without checks: a
// missing field or wrong type becomes BadJson with the library's message. Nothing done before the
// throw is undone, so handlers should read their input before changing the register.
Outcome processJson(Instance& i) try {
  auto task = takeTask(i);
  EMULATOR_TRY(task);
  // "methodName" decides: a text that also has a "type" is still run as a method call.
  auto answer = task->contains("methodName") ? runMethodCall(i, *task) : runTask(i, *task);
  EMULATOR_TRY(answer);
  if (!answer->empty()) i.params.setOutput(param::JsonData, *answer);
  return {};
} catch (const json::exception& e) {
  return fail(Code::BadJson, std::string(failure(Code::BadJson).description) + ": " + e.what());
}

// Checks only that the text parses and that its method or task type is known.
// {"type":"sell","items":[{}]} passes here, though processJson refuses it for the missing name.
// The text is taken out of the inputs here too.
Outcome validateJson(Instance& i) try {
  auto task = takeTask(i);
  EMULATOR_TRY(task);
  if (task->contains("methodName")) {
    const std::string method = task->at("methodName").get<std::string>();
    if (!isDriverMethod(method)) return fail(Code::UnknownMethod, "Неизвестный метод: " + method);
    return {};
  }
  EMULATOR_TRY(findTask(*task));
  return {};
} catch (const json::exception& e) {
  return fail(Code::BadJson, std::string(failure(Code::BadJson).description) + ": " + e.what());
}

}  // namespace emulator
