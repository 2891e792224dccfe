#include "internal/vexo_bridge_server/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

namespace vexo_bridge_server {

namespace {

// The RPCs that may leave a fiscal document in the register; every other one only reads, prints
// without a document, or sets something up.
constexpr std::array<std::string_view, 14> kDocumentRpcs = {
    "OpenShift",      "CloseReceipt",         "Report",     "FnOperation",     "FnWriteAttributes",
    "RunCommand",     "RunFnCommand",         "ProcessJson", "VexoCallMethod", "CallScript",
    "ExecDriverScript", "ExecDriverScriptById", "InitDevice", "WriteSalesNotice",
};

uint64_t NewRunId() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device() ^
         static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

RegisterPasses::RegisterPasses(std::shared_ptr<idempotency::OutcomeStore> store)
    : store_(std::move(store)), run_(NewRunId()) {}

RegisterPasses::InFlight::~InFlight() {
  if (passes_) passes_->landed(serial_);
}

void RegisterPasses::landed(const std::string& serial) {
  std::lock_guard lock(mu_);
  if (Register* r = find(serial, false); r && r->inFlight > 0)
    --r->inFlight;
  else if (everyInFlight_ > 0)
    --everyInFlight_;
}

bool RegisterPasses::MayMakeDocument(std::string_view rpc) {
  return std::find(kDocumentRpcs.begin(), kDocumentRpcs.end(), rpc) != kDocumentRpcs.end();
}

RegisterPasses::Register* RegisterPasses::find(const std::string& serial, bool add) {
  if (serial.empty()) return nullptr;
  auto it = registers_.find(serial);
  if (it != registers_.end()) return &it->second;
  if (!add || registers_.size() >= kMaxRegisters) return nullptr;
  return &registers_[serial];
}

RegisterPasses::InFlight RegisterPasses::Pass(const std::string& serial) {
  InFlight inFlight(this, serial);
  bool raise = false;
  {
    std::lock_guard lock(mu_);
    Register* r = find(serial, true);
    if (r == nullptr) {
      // Unknown which register: it counts for all, and no epoch can say so across a restart.
      ++everyRegister_;
      ++everyInFlight_;
      everyEpochLost_ = true;
      return InFlight(this, "");
    }
    ++r->passes;
    ++r->inFlight;
    inFlight.passes = everyRegister_ + r->passes;
    inFlight.crowded = everyInFlight_ + r->inFlight > 1;
    raise = !r->epochRaised || !r->unsettled.empty() || r->alwaysRaise;
  }
  if (!raise) return inFlight;
  // Written before the call passes on: a later process must see it even if this one dies in it.
  const auto raised = store_->BumpRegisterEpoch(serial);
  std::lock_guard lock(mu_);
  if (Register* r = find(serial, false)) (raised ? r->epochRaised : r->epochLost) = true;
  if (raised) inFlight.epoch = *raised;
  return inFlight;
}

void RegisterPasses::Unsettled(const std::string& serial, const std::string& key) {
  std::lock_guard lock(mu_);
  Register* r = find(serial, true);
  if (r == nullptr || r->unsettled.contains(key)) return;
  if (r->unsettled.size() < kMaxUnsettled)
    r->unsettled.insert(key);
  else
    r->alwaysRaise = true;
}

void RegisterPasses::Settled(const std::string& serial, const std::string& key) {
  std::lock_guard lock(mu_);
  if (Register* r = find(serial, false)) r->unsettled.erase(key);
}

uint64_t RegisterPasses::passesOf(const std::string& serial) {
  const Register* r = find(serial, false);
  return everyRegister_ + (r ? r->passes : 0);
}

idempotency::RegisterNote RegisterPasses::Note(const InFlight& mine, const vexo_manager::EcrInfo& info) const {
  // UINT64_MAX in both counts: a note that settles nothing as recorded (see NothingPassedSince).
  if (mine.crowded || mine.serial_.empty())
    return {mine.serial_, info.SerialNumberFn, info.FnFiscalDocumentNumber, run_, UINT64_MAX, UINT64_MAX};
  return {mine.serial_, info.SerialNumberFn, info.FnFiscalDocumentNumber, run_, mine.passes, mine.epoch};
}

bool RegisterPasses::NothingPassedSince(const idempotency::RegisterNote& note) {
  std::lock_guard lock(mu_);
  if (note.passes == UINT64_MAX) return false;  // noted beside another call in flight
  const uint64_t passes = passesOf(note.serialNumber);
  if (note.run == run_) return passes == note.passes;
  // Noted by an earlier process: this one passed nothing to the register, and no process raised
  // its epoch since (which the noting one does for every pass while the call is unsettled).
  const Register* r = find(note.serialNumber, false);
  if (passes != 0 || note.epoch == UINT64_MAX || everyEpochLost_ || (r && r->epochLost)) return false;
  const auto epoch = store_->RegisterEpoch(note.serialNumber);
  return epoch && *epoch == note.epoch;
}

Verdict Settle(const idempotency::RegisterNote& noted, const vexo_manager::EcrInfo& now, bool nothingPassed) {
  const auto unsettled = [&](std::string_view why) {
    return Verdict{Settlement::Unsettled, 0,
                   fmt::format("the register's last fiscal document was {} before the call and is {} now: {}",
                               noted.lastDocument, now.FnFiscalDocumentNumber, why)};
  };
  if (now.SerialNumber != noted.serialNumber) return unsettled("it is another register");
  if (now.SerialNumberFn != noted.fnSerial)
    return unsettled(fmt::format("its fiscal storage {} is another than {}", now.SerialNumberFn, noted.fnSerial));
  if (now.FnFiscalDocumentNumber == noted.lastDocument) return {Settlement::NothingRecorded, 0, {}};
  if (now.FnFiscalDocumentNumber < noted.lastDocument) return unsettled("it has fewer documents than before the call");
  if (now.FnFiscalDocumentNumber != noted.lastDocument + 1) return unsettled("more than one document since");
  if (!nothingPassed) return unsettled("another call that may make a document reached the register since");
  return {Settlement::Recorded, now.FnFiscalDocumentNumber, {}};
}

}  // namespace vexo_bridge_server
