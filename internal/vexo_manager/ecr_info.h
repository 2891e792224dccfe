#pragma once
// The identification of a register as the driver reports it in the "ecrInfo" service task.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/grpc/lorq/lorq.pb.h"
#include "pkg/vexo/error.h"

namespace vexo_manager {

struct EcrInfo {
  std::string SerialNumber;
  std::string RegNumber;
  std::string SerialNumberFn;
  std::string Vatin;
  std::string ModelName;
  std::string DriverVersion;
  std::string Developer;
  std::string Manufacturer;
  std::string FnVersion;
  std::string FnValidityDate;
  uint32_t FnFiscalDocumentNumber = 0;
  uint32_t FnFiscalDocumentCount = 0;
  uint32_t FnFreeMemory = 0;
  std::string EcrFwVersion;  // "Firmware" in the driver's answer
  int32_t ShiftState = 0;    // 0 closed, 1 opened, 2 expired
  std::string DateTime;

  bool operator==(const EcrInfo&) const = default;
};

// Applies the "result" object of an "ecrInfo" answer to `info`: keys matched without regard to
// letter case, unknown keys ignored, absent keys (and nulls) leaving their field as it was.
// A value of the wrong kind fails with the reader's text after the other keys were applied.
vexo10::Status ReadEcrInfo(const nlohmann::ordered_json& result, EcrInfo& info);

// The terminal's form of the identification; its `error` stays unset.
dkkt_tspiot::EcrInfo ToLorqEcrInfo(const EcrInfo& info);

}  // namespace vexo_manager
