/*
 * Turns the driver's identification answer into an EcrInfo and copies an EcrInfo into the
 * terminal's protobuf message. Reading is driven by a table that ties each JSON key to a struct
 * member: ReadEcrInfo walks it, looks each key up and hands the value to store, which checks kind
 * and range by the member's type. A bad value does not stop the walk. No state is kept between
 * calls.
 */
#include "internal/vexo_manager/ecr_info.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <variant>

#include "internal/vexo_manager/json_text.h"

namespace vexo_manager {

namespace {

using Field = std::variant<std::string EcrInfo::*, uint32_t EcrInfo::*, int32_t EcrInfo::*>;

struct KeyedField {
  const char* key;
  Field field;
};

// Table order, not the order in the answer, decides which error is reported when several values
// are bad. A new EcrInfo field is read only once it has a row here.
const KeyedField kFields[] = {
    {"SerialNumber", &EcrInfo::SerialNumber},
    {"RegNumber", &EcrInfo::RegNumber},
    {"SerialNumberFn", &EcrInfo::SerialNumberFn},
    {"Vatin", &EcrInfo::Vatin},
    {"ModelName", &EcrInfo::ModelName},
    {"DriverVersion", &EcrInfo::DriverVersion},
    {"Developer", &EcrInfo::Developer},
    {"Manufacturer", &EcrInfo::Manufacturer},
    {"FnVersion", &EcrInfo::FnVersion},
    {"FnValidityDate", &EcrInfo::FnValidityDate},
    {"FnFiscalDocumentNumber", &EcrInfo::FnFiscalDocumentNumber},
    {"FnFiscalDocumentCount", &EcrInfo::FnFiscalDocumentCount},
    {"FnFreeMemory", &EcrInfo::FnFreeMemory},
    {"Firmware", &EcrInfo::EcrFwVersion},
    {"ShiftState", &EcrInfo::ShiftState},
    {"DateTime", &EcrInfo::DateTime},
};

template <class Int>
std::optional<Int> integerOf(const nlohmann::ordered_json& value) {
  const auto n = IntegralNumber(value);
  // Compared as 64-bit values before narrowing, so nothing wraps: for uint32_t both -1 and
  // 4294967296 are refused, while 5.0 gives 5.
  if (!n || *n < std::numeric_limits<Int>::min() || *n > std::numeric_limits<Int>::max()) return std::nullopt;
  return static_cast<Int>(*n);
}

// Stores one value; the error text names what could not be read, as a JSON reader would.
std::optional<std::string> store(EcrInfo& info, const KeyedField& keyed, const nlohmann::ordered_json& value) {
  auto mismatch = [&](std::string_view type) {
    std::string what(KindName(value));
    // Only numbers are quoted by value: -1 for FnFreeMemory reads "cannot unmarshal number -1 into
    // field EcrInfo.FnFreeMemory of type uint32".
    if (value.is_number()) what += " " + value.dump();
    return fmt::format("json: cannot unmarshal {} into field EcrInfo.{} of type {}", what, keyed.key, type);
  };
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using T = std::remove_reference_t<decltype(info.*member)>;
        // The member's type picks the branch at compile time. Whatever is not a string is treated
        // as an integer, so another kind of member in Field needs its own branch. On a mismatch
        // the member keeps its old value.
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return mismatch("string");
          info.*member = value.get<std::string>();
        } else {
          auto n = integerOf<T>(value);
          if (!n) return mismatch(std::is_same_v<T, uint32_t> ? "uint32" : "int32");
          info.*member = *n;
        }
        return std::nullopt;
      },
      keyed.field);
}

}  // namespace

vexo10::Status ReadEcrInfo(const nlohmann::ordered_json& result, EcrInfo& info) {
  if (!result.is_object()) {
    if (result.is_null()) return {};
    return vexo10::fail(fmt::format("json: cannot unmarshal {} into value of type EcrInfo", KindName(result)));
  }
  std::optional<std::string> firstError;
  for (const auto& keyed : kFields) {
    const auto* value = FindKey(result, keyed.key);
    if (!value || value->is_null()) continue;
    // store runs before firstError is tested, so later keys are still applied: with "RegNumber":7
    // and "ShiftState":1 the shift state becomes 1 and the error names RegNumber.
    if (auto error = store(info, keyed, *value); error && !firstError) firstError = std::move(error);
  }
  if (firstError) return vexo10::fail(*firstError);
  return {};
}

dkkt_tspiot::EcrInfo ToLorqEcrInfo(const EcrInfo& info) {
  dkkt_tspiot::EcrInfo m;
  m.set_ecr_serial(info.SerialNumber);
  m.set_ecr_reg_number(info.RegNumber);
  m.set_ecr_inn(info.Vatin);
  m.set_fn_serial(info.SerialNumberFn);
  m.set_fn_version(info.FnVersion);
  m.set_fn_validity_date(info.FnValidityDate);
  m.set_fn_fiscal_document_number(info.FnFiscalDocumentNumber);
  m.set_fn_fiscal_document_count(info.FnFiscalDocumentCount);
  m.set_fn_free_memory(info.FnFreeMemory);
  m.set_model_name(info.ModelName);
  m.set_ecr_fw_version(info.EcrFwVersion);
  m.set_dkkt_version(info.DriverVersion);
  m.set_developer(info.Developer);
  m.set_manufacturer(info.Manufacturer);
  // The cast relies on the protobuf enum numbering the states as EcrInfo::ShiftState does.
  m.set_shift_state(static_cast<dkkt_tspiot::ShiftState>(info.ShiftState));
  m.set_ecr_date_time(info.DateTime);
  return m;
}

}  // namespace vexo_manager
