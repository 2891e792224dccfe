// JSON method calls: a client drives its register with JSON text. Four method names are carried
// out here; every other text goes to the driver's own JSON processing, after which the method
// name (or the task's type) decides which events the terminal receives.
#include <cstdio>
#include <fmt/format.h>
#include <initializer_list>

#include "internal/vexo_manager/base64.h"
#include "internal/vexo_manager/client_vexo.h"
#include "internal/vexo_manager/json_text.h"

namespace vexo_manager {

namespace {

// Carries the JSON task into the driver and its answer back out.
constexpr int kJsonTaskParam = 65645;
// The one method whose event name is taken from its task's type instead of its own name.
constexpr std::string_view kProcessJson = "libvexo_process_json";

using Json = nlohmann::ordered_json;

// The driver calls of a JSON method need the session's instance; a session without one
// answers as the connection tests do.
const vexo10::Err kNoDriver(vexo10::Error{2, "Нет связи: не создан драйвер для данного клиента"});

// Reads JSON without throwing. Text nested too deeply is refused before the parser sees it, and a
// parse error gives nothing as well, so callers treat both alike.
std::optional<Json> parseJson(const std::string& text) {
  if (NestedDeeperThan(text)) return std::nullopt;
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "methodName" of a request; empty when the text is not a JSON object or the key is not text.
std::string methodNameOf(const std::optional<Json>& request) {
  const auto* name = request ? FindKey(*request, "methodName") : nullptr;
  return name && name->is_string() ? name->get<std::string>() : std::string();
}

// Prints two lines, such as "libvexo_open" and "{0 Ошибок нет}", and flushes them at once.
void trace(std::string_view first, const vexo10::Error& record) {
  std::fputs(fmt::format("{}\n{{{} {}}}\n", first, record.ErrorCode, record.ErrorDescription).c_str(), stdout);
  std::fflush(stdout);
}

// The JSON task text of a "libvexo_process_json" request: the value of its first parameter
// 65645, if the request reads as a method record ({"methodName","params":[{"id","type","value"}],"type"}).
std::optional<std::string> taskTextOf(const Json& request) {
  const auto* params = FindKey(request, "params");
  const auto* type = FindKey(request, "type");
  if (type && !type->is_null() && !type->is_string()) return std::nullopt;
  if (!params || params->is_null()) return std::nullopt;
  if (!params->is_array()) return std::nullopt;
  std::optional<std::string> task;
  for (const auto& param : *params) {
    if (param.is_null()) continue;
    if (!param.is_object()) return std::nullopt;
    const auto* id = FindKey(param, "id");
    const auto* kind = FindKey(param, "type");
    const auto* value = FindKey(param, "value");
    if ((id && !id->is_null() && !id->is_number_integer()) || (kind && !kind->is_null() && !kind->is_number_integer()) ||
        (value && !value->is_null() && !value->is_string()))
      return std::nullopt;  // the whole record does not read
    // The first match wins, but the loop goes on so that a badly typed later parameter still
    // rejects the record. A match without a value gives empty text, not nothing.
    if (!task && id && id->is_number_integer() && id->get<int64_t>() == kJsonTaskParam)
      task = value && value->is_string() ? value->get<std::string>() : std::string();
  }
  return task;
}

enum class Event { Cashier, Receipt, OpenShift, CloseShift, PermissionRequestUnlessPermitted, ImcLocal, ImcOnline };

struct EventRule {
  std::initializer_list<std::string_view> names;
  std::initializer_list<Event> events;
};

// Method names and task types share this table, since both end up as one event name. Events go out
// in the order listed.
const EventRule kEventRules[] = {
    {{"sell", "buy", "sellReturn", "buyReturn", "sellCorrection", "buyCorrection", "sellReturnCorrection",
      "buyReturnCorrection", "libvexo_close_receipt"},
     {Event::Cashier, Event::Receipt}},
    {{"openShift", "libvexo_open_shift"}, {Event::Cashier, Event::OpenShift, Event::PermissionRequestUnlessPermitted}},
    {{"closeShift", "libvexo_report"}, {Event::CloseShift}},
    {{"libvexo_open_receipt"}, {Event::PermissionRequestUnlessPermitted}},
    {{"beginMarkingCodeValidation", "libvexo_begin_marking_code_validation"}, {Event::ImcLocal}},
    {{"getMarkingCodeValidationStatus", "libvexo_get_marking_code_validation_status"}, {Event::ImcOnline}},
};

}  // namespace

// Text that does not parse has an empty name and so takes the last path, where the driver decides
// its error code.
MethodAnswer ClientVexo::CallMethod(const std::string& request) {
  const auto name = methodNameOf(parseJson(request));
  if (name == "libvexo_open") return callOpen();
  if (name == "libvexo_close") return callClose();
  if (name == "libvexo_is_opened") return callIsOpened();
  if (name == "libvexo_set_settings") return callSetSettings(request);
  return callMethodAsJson(request);
}

// Unreadable text counts as reaching the register, because CallMethod hands it to the driver. Keep
// the names here in step with CallMethod.
bool ClientVexo::ReachesRegister(const std::string& request) {
  const auto name = methodNameOf(parseJson(request));
  return name != "libvexo_is_opened" && name != "libvexo_set_settings";
}

// The code goes into both the JSON and the protobuf result. The description is filled only when
// BridgeType is 2; otherwise the field stays present but empty.
MethodAnswer ClientVexo::shapeAnswer(const vexo10::Error& record) const {
  Json answer = {{"result", {{"error", record.ErrorCode},
                             {"description", BridgeType == 2 ? record.ErrorDescription : std::string()}}}};
  MethodAnswer out{WriteJson(answer), {}};
  out.result.set_result(static_cast<int32_t>(record.ErrorCode));
  return out;
}

// The answer comes from Open alone: InitEcrInfo runs afterwards even when Open failed, and its
// result is dropped.
MethodAnswer ClientVexo::callOpen() {
  auto vexo = Vexo();
  auto record = ToVexoError(vexo ? vexo->Open() : vexo10::Status(std::unexpected(kNoDriver)));
  trace("libvexo_open", record);
  auto answer = shapeAnswer(record);
  (void)InitEcrInfo();
  return answer;
}

MethodAnswer ClientVexo::callClose() {
  auto vexo = Vexo();
  auto record = ToVexoError(vexo ? vexo->Close() : vexo10::Status(std::unexpected(kNoDriver)));
  // A failed close leaves the noted connection state as it was.
  if (record.ErrorCode == 0) NoteConnected(false);
  trace("libvexo_close", record);
  return shapeAnswer(record);
}

// Answers error 0 even without a driver; only "isOpened" tells the state, and it is then false.
MethodAnswer ClientVexo::callIsOpened() {
  const vexo10::Error record{0, "Ошибок нет"};
  trace("libvexo_is_opened", record);
  auto vexo = Vexo();
  const bool opened = vexo && vexo->IsOpened();
  if (vexo) NoteConnected(opened);
  Json answer = {{"result", {{"error", 0}, {"description", BridgeType == 2 ? record.ErrorDescription : std::string()}}},
                 {"isOpened", opened}};
  return {WriteJson(answer), {}};
}

// Expects "settings" as a string; a missing or null value reaches the driver as empty text. Other
// kinds end with 501 before the driver is touched and without a trace.
MethodAnswer ClientVexo::callSetSettings(const std::string& request) {
  auto parsed = parseJson(request);
  const auto* settings = parsed ? FindKey(*parsed, "settings") : nullptr;
  if (settings && !settings->is_null() && !settings->is_string()) {
    const auto error = fmt::format("json: cannot unmarshal {} into field Settings.settings of type string",
                                   KindName(*settings));
    MethodAnswer out = shapeAnswer({501, "Ошибка парсинга запроса: " + error});
    return out;
  }
  auto vexo = Vexo();
  const std::string text = settings && settings->is_string() ? settings->get<std::string>() : std::string();
  auto record = ToVexoError(vexo ? vexo->SetSettings(text) : vexo10::Status(std::unexpected(kNoDriver)));
  trace("libvexo_set_settings", record);
  return shapeAnswer(record);
}

// Runs the request through the driver first and works out the events afterwards. They are sent
// whatever code the driver returned.
MethodAnswer ClientVexo::callMethodAsJson(const std::string& request) {
  auto vexo = Vexo();
  vexo10::Status outcome = std::unexpected(kNoDriver);
  std::string driverAnswer;
  if (vexo) {
    // ProcessJson works on the text stored here, so a failed SetParam skips it and its own error
    // is reported.
    outcome = vexo->SetParam(kJsonTaskParam, request);
    if (outcome) outcome = vexo->ProcessJson();
  }
  auto record = ToVexoError(outcome);
  trace(request, record);
  // Copied out before the event senders run, so nothing they do with the driver can change the
  // answer.
  if (vexo) driverAnswer = vexo->GetParamString(kJsonTaskParam);

  auto parsed = parseJson(request);
  std::string eventName = methodNameOf(parsed);
  // If the task cannot be read, the name stays "libvexo_process_json", which matches no rule.
  if (eventName == kProcessJson && parsed) {
    if (auto task = taskTextOf(*parsed)) {
      // BridgeType 1 carries the task in Base64. Text that does not decode leaves no task, hence
      // no event.
      if (BridgeType == 1) {
        auto decoded = Base64Decode(*task);
        task = decoded ? std::optional<std::string>(std::string(decoded->begin(), decoded->end())) : std::nullopt;
      }
      auto taskJson = task ? parseJson(*task) : std::nullopt;
      // The cashier's name is noted before sendEvents, so the Cashier event of the same call can
      // carry it. After a driver error it is not noted.
      if (taskJson && taskJson->is_object()) {
        // A task may name its cashier: {"operator":{"name":"..."}}.
        if (const auto* op = FindKey(*taskJson, "operator"); op && op->is_object() && record.ErrorCode == 0)
          if (const auto* name = FindKey(*op, "name"); name && name->is_string()) Notes->Cashier(name->get<std::string>());
        const auto* type = FindKey(*taskJson, "type");
        if (!type || type->is_null()) eventName.clear();
        else if (type->is_string()) eventName = type->get<std::string>();
      }
    }
  }

  sendEvents(eventName);
  // Independent of the table: a libvexo_open_receipt that fails with 406 can ask twice, once by
  // its rule and once here.
  if (record.ErrorCode == 406) (void)SendImcPermissionRequest();

  // The driver's text is passed on only after success and when it is not empty.
  if (!driverAnswer.empty() && record.ErrorCode == 0) {
    MethodAnswer out{driverAnswer, {}};
    out.result.set_result(0);
    return out;
  }
  return shapeAnswer(record);
}

// A name without a rule, the empty one included, sends nothing. The senders' results are ignored,
// so the next event is still tried after an error result.
void ClientVexo::sendEvents(const std::string& eventName) {
  for (const auto& rule : kEventRules) {
    bool matches = false;
    for (auto n : rule.names) matches = matches || n == eventName;
    if (!matches) continue;
    for (Event e : rule.events) {
      switch (e) {
        case Event::Cashier: (void)SendCashierRegistration(); break;
        case Event::Receipt: (void)SendReceiptImcData(); break;
        case Event::OpenShift: (void)SendOpenShiftData(); break;
        case Event::CloseShift: (void)SendCloseShiftData(); break;
        case Event::PermissionRequestUnlessPermitted:
          if (!IsImcPermit()) (void)SendImcPermissionRequest();
          break;
        case Event::ImcLocal: (void)SendImcLocalData(); break;
        case Event::ImcOnline: (void)SendImcOnlineData(); break;
      }
    }
    // No name stands in two rules, so the search may stop here.
    return;
  }
}

}  // namespace vexo_manager
