// libvexo_service_call: the service's own JSON tasks. Request {"params":..,"service":..,"task":..};
// answer {"error":<code>,"errorDescription":<text>,"result":<object, when there is one>}.
// A service call leaves the instance's error state alone: its outcome travels in the answer.

#include "emulator/instance.h"

namespace emulator {
namespace {

using nlohmann::json;

Expected<json> ecrInfo(Instance& i) {
  EMULATOR_TRY(i.reg.requireConnection());
  const Identity& id = i.settings.identity;
  return json{
      {"SerialNumber", id.serialNumber},
      {"RegNumber", id.regNumber},
      {"SerialNumberFn", id.serialNumberFn},
      {"Vatin", id.vatin},
      {"ModelName", id.modelName},
      {"DriverVersion", kDriverVersion},
      {"Developer", id.developer},
      {"Manufacturer", id.manufacturer},
      {"FnVersion", id.fnVersion},
      {"FnValidityDate", id.fnValidityDate},
      {"FnFiscalDocumentNumber", i.reg.lastDocumentNumber()},
      {"FnFiscalDocumentCount", i.reg.unsentDocuments()},
      {"FnFreeMemory", i.fnFreeMemory()},
      {"Firmware", id.firmware},
      {"ShiftState", static_cast<unsigned>(i.reg.shiftState())},
      {"DateTime", formatDateTime(i.reg.now())},
  };
}

std::string_view decisionName(MarkingCheck::Decision decision) {
  constexpr std::string_view kNames[] = {"pending", "accepted", "declined", "cancelled"};
  // The enumerator's number is the index, so the names must stay in the enum's order and a new
  // decision needs a name here.
  return kNames[static_cast<int>(decision)];
}

// The last marking-code check as the fiscal storage saw it; no result before the first check.
json imcOffline(const Instance& i) {
  const auto& check = i.reg.lastCheck();
  // A null json stands for "no result": serviceCall then leaves the "result" key out, while the
  // error code stays that of success.
  if (!check) return json();
  return {{"imc", check->code}, {"checkResult", check->formatValid}, {"checkTime", formatDateTime(check->checkedAt)}};
}

// The marking server's answer to the last check; no result until its status was asked for.
json imcOnline(const Instance& i) {
  const auto& check = i.reg.lastCheck();
  // Two cases give null: no check yet, and a check whose onlineValid is still empty. Past this
  // point both can be dereferenced.
  if (!check || !check->onlineValid) return json();
  return {{"imc", check->code},
          {"checkResult", *check->onlineValid},
          {"decision", std::string(decisionName(check->decision))}};
}

// The marking codes of the last closed receipt; ofdStatus 1 once the OFD confirmed the receipt, else 0.
json lastReceipt(const Instance& i) {
  const auto& receipt = i.reg.lastReceipt();
  json codes = json::array();
  // Unlike the two check tasks, this one answers a full object even before the first receipt, with
  // an empty array and zeros.
  if (!receipt) return {{"receiptImcArray", codes}, {"receiptNumber", 0}, {"receiptOfdStatus", 0}};
  const int status = i.reg.delivered(*receipt) ? 1 : 0;
  // Delivery is known per receipt, so every code repeats the receipt's status, here as text: a
  // delivered receipt gives "1" for each code and the number 1 in receiptOfdStatus.
  for (const auto& code : receipt->markingCodes) codes.push_back({{"ki", code}, {"ofdStatus", std::to_string(status)}});
  return {{"receiptImcArray", codes}, {"receiptNumber", receipt->number}, {"receiptOfdStatus", status}};
}

Expected<json> getLorqData(Instance& i, const json& params) {
  if (!params.is_object() || !params.contains("param")) return fail(Code::MissingParam, "Не задан параметр \"param\"");
  // A "param" that is not a string makes get throw, and runServiceTask turns that into BadJson,
  // not BadParam.
  const std::string which = params.at("param").get<std::string>();
  if (which == "cashierInfo") return json{{"operatorName", i.reg.cashier().name}, {"operatorVatin", i.reg.cashier().vatin}};
  if (which == "imcOffline") return imcOffline(i);
  if (which == "imcOnline") return imcOnline(i);
  if (which == "receipt") return lastReceipt(i);
  return fail(Code::BadParam, "Неизвестный параметр getLorqData: " + which);
}

Expected<json> setLorqData(Instance& i, const json& params) {
  // is_object has to be tested first: value() throws on null, which is what params is when the
  // request has none, and the answer would then be BadJson instead of BadParam.
  if (!params.is_object() || params.value("param", "") != "imcPermission")
    return fail(Code::BadParam, "setLorqData: ожидается \"param\":\"imcPermission\"");
  if (!params.contains("isImcAllowed") || !params.at("isImcAllowed").is_boolean())
    return fail(Code::MissingParam, "Не задан параметр \"isImcAllowed\"");
  i.reg.setImcPermission(params.at("isImcAllowed").get<bool>(), params.value("reason", ""));
  return json();
}

// The function-level try covers the task handlers too, so they may read JSON with throwing calls
// and leave type errors to the one catch below.
Expected<json> runServiceTask(Instance& i, std::string_view text) try {
  const json request = readJson(text);
  if (request.is_discarded() || !request.is_object()) return fail(Code::BadJson);
  const std::string task = request.value("task", "");
  const json params = request.value("params", json());
  if (task == "ecrInfo") return ecrInfo(i);
  if (task == "getLorqData") return getLorqData(i, params);
  if (task == "setLorqData") return setLorqData(i, params);
  return fail(Code::UnknownTask, "Неизвестный тип задания: " + task);
} catch (const json::exception& e) {
  return fail(Code::BadJson, std::string(failure(Code::BadJson).description) + ": " + e.what());
}

}  // namespace

std::string serviceCall(Instance& i, std::string_view request) {
  // Carries the task's json out of the nested callbacks, since an Outcome holds no value. It
  // enters the answer only if the whole run succeeded, so a failure after the task still drops it.
  json result;
  const Outcome outcome = i.run("libvexo_service_call", [&]() -> Outcome {
    return i.onRegister([&]() -> Outcome {
      auto r = runServiceTask(i, request);
      EMULATOR_TRY(r);
      result = std::move(*r);
      return {};
    });
  });
  const Failure state = outcome ? failure(Code::Ok) : outcome.error();
  json answer = {{"error", state.code}, {"errorDescription", state.description}};
  if (outcome && !result.is_null()) answer["result"] = std::move(result);
  if (!outcome) i.logLine("ERROR", "libvexo_service_call: ошибка " + std::to_string(state.code) + " (" + state.description + ")");
  // Text that is not valid UTF-8 would make a plain dump throw, and nothing here catches that;
  // replace puts U+FFFD there instead. Cyrillic stays as UTF-8 because ASCII escaping is off.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace emulator
