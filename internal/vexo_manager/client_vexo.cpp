/*
 * Holds what one session shares between threads and runs its driver calls. Connection tests,
 * service tasks and destroys take the instance pointer under vexoMu_ and call the driver after
 * releasing it, so a slow driver does not block the small accessors. InitEcrInfo is the main path:
 * it tests the connection, sends the "ecrInfo" task through ServiceCall, merges the answer into a
 * copy of the held identification and publishes that with SetInfo, which informs Notes and the
 * manager. Ending a session is one-way: once ended_ is set, SetVexo refuses new instances.
 */
#include "internal/vexo_manager/client_vexo.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

#include "internal/vexo_manager/json_text.h"
#include "internal/vexo_manager/vexo_manager.h"

namespace vexo_manager {

namespace {

// Error codes of the fiscal storage; fixed for the life of the process.
constexpr std::array<int64_t, 24> kFnErrors = {113, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 133,
                                               134, 135, 136, 137, 139, 140, 141, 142, 159, 162, 166, 178};

constexpr std::string_view kNoError = "Ошибок нет";

// Why the identification cannot be read.
const vexo10::Error kNoDriverForClient{2, "Нет связи: не создан драйвер для данного клиента"};
const vexo10::Error kNotConnected{2, "Нет связи: связь с ККТ не установлена"};

}  // namespace

bool IsFnError(int64_t code) { return std::find(kFnErrors.begin(), kFnErrors.end(), code) != kFnErrors.end(); }

vexo10::Err JoinErrors(const std::vector<vexo10::Err>& errors) {
  std::string text;
  std::optional<vexo10::Error> record;
  for (const auto& e : errors) {
    // The line break depends on the text so far, so leading errors with empty text add no blank
    // line. Texts "a", "b", "c" with records none, 2 and 5 give "a\nb\nc" and record 2.
    if (!text.empty()) text += "\n";
    text += e.text();
    if (!record) record = e.record();
  }
  return vexo10::Err(std::move(text), std::move(record));
}

ClientVexo::ClientVexo(std::string guid, VexoManager* manager)
    : Guid(std::move(guid)), Started(Clock::now()), Manager(manager) {}

std::shared_ptr<vexo10::IVexo> ClientVexo::Vexo() const {
  std::lock_guard lock(vexoMu_);
  return vexo_;
}

bool ClientVexo::SetVexo(std::shared_ptr<vexo10::IVexo> vexo) {
  std::lock_guard lock(vexoMu_);
  // Tested under the same lock as the store: either the instance is stored before the session ends
  // and the ending destroys it, or it is refused here.
  if (ended_) return false;
  vexo_ = std::move(vexo);
  connected_ = false;  // a new instance starts closed; the earlier one's state is not its own
  return true;
}

bool ClientVexo::HasEnded() const {
  std::lock_guard lock(vexoMu_);
  return ended_;
}

bool ClientVexo::HostEnded() const {
  std::lock_guard lock(vexoMu_);
  return vexo_ && vexo_->HostEnded();
}

std::shared_ptr<vexo10::IVexo> ClientVexo::TakeVexo() {
  std::lock_guard lock(vexoMu_);
  // Swapping in null under the lock gives the pointer to one caller only, so two concurrent
  // destroys cannot both act on the same stored instance.
  return std::exchange(vexo_, nullptr);
}

bool ClientVexo::DestroyVexo() {
  auto vexo = TakeVexo();
  if (!vexo) return false;
  vexo->Destroy();  // outside vexoMu_: it waits for calls inside the driver
  return true;
}

bool ClientVexo::EndAndDestroyVexo() {
  {
    std::lock_guard lock(vexoMu_);
    // Set before the instance is taken: a SetVexo that slips in between the two locks is then
    // refused instead of leaving an instance behind. The inner block must release vexoMu_ first,
    // because TakeVexo locks it again and the mutex is not recursive.
    ended_ = true;
  }
  return DestroyVexo();
}

EcrInfo ClientVexo::Info() const {
  std::lock_guard lock(fieldsMu_);
  return info_;
}

void ClientVexo::SetInfo(const EcrInfo& info) {
  bool serialChanged = false;
  {
    std::lock_guard lock(fieldsMu_);
    // Compared before the assignment overwrites the old serial, and under the same lock, so
    // concurrent calls each compare with the value they really replace.
    serialChanged = info_.SerialNumber != info.SerialNumber;
    info_ = info;
  }
  Notes->Shift(info.ShiftState);
  // Outside fieldsMu_: the manager reads every session's Info to recount its registers.
  if (serialChanged && Manager) Manager->registersChanged();
}

ClientVexo::Streams ClientVexo::AllStreams() const {
  std::lock_guard lock(fieldsMu_);
  return streams_;
}

void ClientVexo::SetStreams(const Streams& streams) {
  std::lock_guard lock(fieldsMu_);
  streams_ = streams;
}

bool ClientVexo::IsImcPermit() const {
  std::lock_guard lock(fieldsMu_);
  return isImcPermit_;
}

std::string ClientVexo::ImcPermissionReason() const {
  std::lock_guard lock(fieldsMu_);
  return imcPermissionReason_;
}

void ClientVexo::SetImcPermit(bool allowed, std::string reason) {
  std::lock_guard lock(fieldsMu_);
  isImcPermit_ = allowed;
  imcPermissionReason_ = std::move(reason);
}

bool ClientVexo::IsVexoCreated() const { return Vexo() != nullptr; }

bool ClientVexo::IsVexoConnected() const {
  // May run beside a handler that holds Mu. A destroy meanwhile waits for the test to leave the
  // driver, and a test after it answers false.
  auto vexo = Vexo();
  if (!vexo) {
    Manager->VbsLogger().Error().Msg("При попытке IsVexoConnected - драйвер не создан");
    return false;
  }
  // Under a terminal's bound, a driver that still owes an earlier test, or that does not answer
  // this one in time, is taken as last known.
  const auto* bound = vexo10::AnswerBound::Current();
  if (bound != nullptr && vexo->AnswerLate()) return KnownConnected();
  const bool opened = vexo->IsOpened();
  // An answer that outlasted the bound is not written to connected_, so running out of time never
  // changes the state last learned. Without a bound the test waits as long as the driver takes.
  if (bound != nullptr && bound->Expired()) return KnownConnected();
  connected_ = opened;
  return opened;
}

bool ClientVexo::IsVexoConnectedUnlessBusy() {
  std::unique_lock lock(Mu, std::try_to_lock);
  // connected_ keeps its value when the instance is taken out or destroyed, so it counts only
  // while an instance exists.
  if (!lock) return IsVexoCreated() && KnownConnected();
  TerminalWait wait;
  return IsVexoConnected();
}

vexo10::Status ClientVexo::InitEcrInfo() {
  if (!IsVexoCreated()) return vexo10::fail(kNoDriverForClient);
  if (!IsVexoConnected()) return vexo10::fail(kNotConnected);
  auto answer = ServiceCall("ecrInfo");
  // Leaves before SetInfo, so a call that ran out of time keeps the earlier identification
  // untouched.
  if (const auto* bound = vexo10::AnswerBound::Current(); bound != nullptr && bound->Expired()) return HeldEcrInfo();
  // Starts from the held values because ReadEcrInfo skips absent keys; a partial answer updates
  // only what it names.
  EcrInfo info = Info();
  vexo10::Status read = answer.result ? ReadEcrInfo(*answer.result, info) : vexo10::Status{};
  // Published before either error is returned: if the serial number is readable but another field
  // is not, the serial is kept and the call still fails. A read error takes precedence over the
  // driver's own error.
  SetInfo(info);
  if (!read) return read;
  if (answer.error) return std::unexpected(*answer.error);
  recordLogEntry();
  return {};
}

vexo10::Status ClientVexo::HeldEcrInfo() const {
  if (!IsVexoCreated()) return vexo10::fail(kNoDriverForClient);
  if (!KnownConnected()) return vexo10::fail(kNotConnected);
  return {};
}

// Once the register is known, remember which register this connection's driver logs belong
// to, so they are sorted under its serial number when the session ends.
void ClientVexo::recordLogEntry() {
  auto* checker = Manager->LogChecker();
  const auto serial = Info().SerialNumber;
  const auto socket = UserSocket.load();
  // All three are needed to tie a socket to a register. A failed entry is only logged, so
  // InitEcrInfo still succeeds.
  if (!checker || serial.empty() || socket == 0) return;
  if (auto st = checker->AddEntry(static_cast<int>(socket), serial); !st)
    Manager->VbsLogger().Error().Msgf("Не удалось записать сокет {} в базу логов: {}", socket, st.error().text());
}

vexo10::Error ClientVexo::ToVexoError(const vexo10::Status& outcome) {
  if (outcome) return {0, std::string(kNoError)};
  const auto& err = outcome.error();
  if (!err.record()) return {15, err.text()};
  const auto& record = *err.record();
  if (record.ErrorCode != 0) (void)SendError(record);
  return record;
}

ServiceAnswer ClientVexo::ServiceCall(const std::string& task, const nlohmann::json& params) {
  std::lock_guard serviceLock(MuServiceCall);
  ServiceAnswer answer;
  // Each use comes before answer.result is filled, so these failures carry no result, unlike an
  // error reported by the driver at the end.
  auto fail = [&](vexo10::Err e) {
    answer.error = std::move(e);
    return answer;
  };

  // With the default params, "ecrInfo" is sent as
  // {"params":null,"service":"grpc","task":"ecrInfo"}.
  const nlohmann::json request = {{"params", params}, {"service", "grpc"}, {"task", task}};
  std::string requestText;
  try {
    requestText = WriteJson(request);
  } catch (const std::exception& e) {
    return fail(vexo10::Err(e.what()).wrap("marshal error: "));
  }

  // Fetched after the wait for MuServiceCall, so an instance removed meanwhile is noticed. The
  // copy keeps the object alive if the session drops its reference during the call.
  auto vexo = Vexo();
  if (!vexo) return fail(vexo10::Err(kNoDriverForClient));
  auto reply = vexo->ServiceCall(requestText);
  if (!reply) return fail(reply.error().wrap("service call error: "));

  if (NestedDeeperThan(*reply)) return fail(vexo10::Err("exceeded max depth").wrap("unmarshal error: "));
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(*reply);
  } catch (const std::exception& e) {
    return fail(vexo10::Err(e.what()).wrap("unmarshal error: "));
  }
  if (!parsed.is_object()) return fail(vexo10::Err("answer is not a JSON object").wrap("unmarshal error: "));

  const auto* code = FindKey(parsed, "error");
  const auto* description = FindKey(parsed, "errorDescription");
  const auto* result = FindKey(parsed, "result");
  auto wrongKind = [](std::string_view key, const nlohmann::ordered_json& value, std::string_view type) {
    return vexo10::Err(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(value), key, type))
        .wrap("unmarshal error: ");
  };
  std::optional<int64_t> errorCode = 0;
  // Assigns inside the condition: a missing or null "error" leaves 0, 5.0 becomes 5, and 1.5 or a
  // string fails here, so errorCode surely holds a value below.
  if (code && !code->is_null() && !(errorCode = IntegralNumber(*code))) return fail(wrongKind("error", *code, "int"));
  if (description && !description->is_null() && !description->is_string())
    return fail(wrongKind("errorDescription", *description, "string"));
  if (result && !result->is_null() && !result->is_object()) return fail(wrongKind("result", *result, "object"));

  // Result and error are filled independently: {"error":2.0,"result":{"ShiftState":1}} yields the
  // object together with an error of code 2 and empty text.
  if (result && result->is_object()) answer.result = *result;
  if (*errorCode != 0) {
    std::string text = description && description->is_string() ? description->get<std::string>() : "";
    answer.error = vexo10::Err(vexo10::Error{*errorCode, text});
  }
  return answer;
}

std::string ClientVexo::Describe() const {
  // Each accessor locks on its own, so the line may mix values from slightly different moments.
  auto info = Info();
  return fmt::format("{{Guid:{} Vexo:{} SerialNumber:{} Vatin:{} UserSocket:{} BridgeType:{} IsImcPermit:{} "
                     "IsCryptoTasksAvailable:{}}}",
                     Guid, IsVexoCreated() ? "created" : "none", info.SerialNumber, info.Vatin, UserSocket.load(),
                     BridgeType.load(), IsImcPermit(), IsCryptoTasksAvailable.load());
}

}  // namespace vexo_manager
