#pragma once
// What a keyed call notes of its register before it runs, kept in the call's record: enough to
// tell afterwards, from the register's own last document, whether a call whose outcome became
// unknown was recorded (see internal/vexo_bridge_server/reconcile.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace idempotency {

struct RegisterNote {
  std::string serialNumber;
  std::string fnSerial;       // the fiscal storage's serial number (SerialNumberFn)
  uint32_t lastDocument = 0;  // FnFiscalDocumentNumber before the call
  uint64_t run = 0;           // the service process that ran the call
  uint64_t passes = 0;        // calls that may make a document, passed to the register by `run`, this one included
  uint64_t epoch = 0;         // the register's pass epoch (OutcomeStore::RegisterEpoch) when the call ran
  bool operator==(const RegisterNote&) const = default;
};

std::string EncodeRegisterNote(const RegisterNote& note);
// Nothing for bytes EncodeRegisterNote did not write.
std::optional<RegisterNote> DecodeRegisterNote(std::string_view bytes);

}  // namespace idempotency
