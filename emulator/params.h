#pragma once
// Driver parameters: typed values by integer id. A caller sets the inputs of the next method,
// the method consumes them (inputs are cleared after every method) and leaves its results as
// outputs, which stay readable until the next method starts.

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "emulator/errors.h"
#include "emulator/text.h"

namespace emulator {

// The parameter ids the emulator understands (README.md lists them with their kinds).
namespace param {
inline constexpr int Text = 65536;              // str in: print_text
inline constexpr int ReceiptType = 65545;       // int in: open_receipt
inline constexpr int ReportType = 65546;        // int in: report; 0 closes the shift
inline constexpr int CommodityName = 65547;     // str in: registration
inline constexpr int Price = 65548;             // double in: registration
inline constexpr int Quantity = 65549;          // double in: registration (1 when unset)
inline constexpr int PaymentType = 65550;       // int in: payment (0 cash when unset)
inline constexpr int Sum = 65551;               // double in: payment, cash_income, cash_outcome
inline constexpr int Remainder = 65552;         // double out: still to pay
inline constexpr int Change = 65553;            // double out: change to hand back
inline constexpr int DocumentNumber = 65554;    // int out: fiscal document number
inline constexpr int ReceiptNumber = 65555;     // int out
inline constexpr int ShiftNumber = 65556;       // int out
inline constexpr int ShiftState = 65557;        // int out: 0 closed, 1 opened, 2 expired
inline constexpr int DateTime = 65558;          // datetime in: write_date_time; out: register clock
inline constexpr int DocumentClosed = 65559;    // bool out: check_document_closed
inline constexpr int SerialNumber = 65560;      // str out: query_data
inline constexpr int ModelName = 65561;         // str out: query_data
inline constexpr int Firmware = 65562;          // str out: query_data
inline constexpr int RegNumber = 65563;         // str out: fn_query_data
inline constexpr int Vatin = 65564;             // str out: fn_query_data
inline constexpr int FnSerialNumber = 65565;    // str out: fn_query_data
inline constexpr int FnVersion = 65566;         // str out: fn_query_data
inline constexpr int FnValidityDate = 65567;    // str out: fn_query_data
inline constexpr int FnUnsentCount = 65568;     // int out: documents the OFD has not confirmed
inline constexpr int FnFreeMemory = 65569;      // int out: fn_query_data
inline constexpr int OperatorName = 65570;      // str in: operator_login
inline constexpr int OperatorVatin = 65571;     // str in: operator_login (optional)
inline constexpr int MarkingCode = 65572;       // str in: registration, begin_marking_code_validation
inline constexpr int ValidationReady = 65573;   // bool out: get_marking_code_validation_status
inline constexpr int ValidationResult = 65574;  // bool out: the check found the code valid
inline constexpr int ReceiptSum = 65575;        // double out: receipt_total, close_receipt
inline constexpr int JsonData = 65645;          // str in/out: process_json task and answer
inline constexpr int LorqResult = 66336;        // bytes out: form_lorq_request
inline constexpr int LorqEncrypt = 66337;       // bytes in: data to encrypt
inline constexpr int LorqDecrypt = 66338;       // bytes in: data to decrypt
inline constexpr int LorqProtocol = 66339;      // int in: 0 controlled, 1 trusted
inline constexpr int LorqExtra = 66340;         // bytes in/out: nonce
}  // namespace param

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const DateTime&) const = default;
};

// The alternatives' order is the kind numbering of JSON method calls: 0 number, 1 text,
// 2 boolean, 3 double, 4 date-time, 5 bytes.
using ParamValue = std::variant<unsigned, std::string, bool, double, DateTime, Bytes>;

// Readings across kinds: numbers, booleans and doubles convert into each other; anything reads
// as text; text reads as its UTF-8 bytes. nullopt where no sensible reading exists.
std::optional<unsigned> asUnsigned(const ParamValue& v);
std::optional<double> asDouble(const ParamValue& v);
std::optional<bool> asBool(const ParamValue& v);
std::string asText(const ParamValue& v);
std::optional<Bytes> asBytes(const ParamValue& v);
std::optional<DateTime> asDateTime(const ParamValue& v);
// "2024-03-05T14:07:09" (a blank in place of the "T" is read too).
std::string formatDateTime(const DateTime& dt);
std::optional<DateTime> parseDateTime(std::string_view text);

class ParamStore {
 public:
  void setInput(int id, ParamValue value) { inputs_[id] = std::move(value); }
  void setOutput(int id, ParamValue value) { outputs_[id] = std::move(value); }
  // What a getter sees: the method's output, else a value set and not yet consumed.
  const ParamValue* find(int id) const;
  const ParamValue* input(int id) const;
  const std::map<int, ParamValue>& outputs() const { return outputs_; }
  void eraseInput(int id) { inputs_.erase(id); }
  void clearInputs() { inputs_.clear(); }
  void clearOutputs() { outputs_.clear(); }

  // Typed input readers for methods: a missing required input or a value of an unreadable
  // kind fails with the parameter's id.
  Expected<std::string> text(int id) const;
  Expected<unsigned> number(int id) const;
  Expected<double> amount(int id) const;
  Expected<DateTime> dateTime(int id) const;
  Expected<Bytes> bytes(int id) const;
  std::optional<std::string> optionalText(int id) const;
  Expected<unsigned> number(int id, unsigned fallback) const;
  Expected<double> amount(int id, double fallback) const;

 private:
  std::map<int, ParamValue> inputs_;
  std::map<int, ParamValue> outputs_;
};

}  // namespace emulator
