// The till of a point-of-sale client on the register access port: driver methods one by one,
// parameters set before and read after each, as a point-of-sale program drives the register.
#include "bench/soak/grpc_till.h"

#include <fmt/format.h>

#include "bench/soak/wire.h"

namespace soak {

namespace {

using Stub = vexo::VexoService::Stub;
using google::protobuf::Empty;

// Driver parameters (emulator/README.md).
constexpr int kReceiptType = 65545, kReportType = 65546, kCommodityName = 65547, kPrice = 65548, kQuantity = 65549,
              kPaymentType = 65550, kSum = 65551, kChange = 65553, kReceiptNumber = 65555,
              kOperatorName = 65570, kMarkingCode = 65572, kReceiptSum = 65575, kJsonTask = 65645;
constexpr int kSell = 1, kXReport = 1, kCash = 0;
// keyedSale() takes this code as an unknown outcome, since it does not tell whether the register
// made a document before the process ended.
constexpr int kDriverProcessEnded = 15;


// Maps a failed call to a code below -1000, apart from the register's own positive errors:
// UNAVAILABLE, which is 14, becomes -1014.
Refusal statusRefusal(const grpc::Status& st, const std::string& what) {
  return {-1000 - st.error_code(), what + ": " + st.error_message()};
}

}  // namespace

GrpcTill::GrpcTill(int port, std::string serial) : pos_(port), serial_(std::move(serial)) {}

// Writes a report line naming an event the register's terminal should get. It goes out after the
// call that causes the event has answered.
void GrpcTill::expect(const char* kind, const std::string& id) { emit({{"k", report::kExpect}, {"ev", kind}, {"id", id}}); }

// The call itself carries no arguments, so parameters must be set beforehand. A failed gRPC call
// gives a negative code, such as -1008 for RESOURCE_EXHAUSTED, and adds no expected event.
Done GrpcTill::method(MethodRpc rpc, const char* name) {
  const int code = pos_.method(rpc);
  // Every error of the register reaches the terminal's error stream.
  if (code > 0) expect(event::kError, std::to_string(code));
  return okIf(code, name);
}

Done GrpcTill::set(int id, vexo::Type type, const vexo::ParamValue& value) {
  auto st = pos_.set(id, type, [&](vexo::ParamValue& v) { v = value; });
  if (!st.ok()) return std::unexpected(statusRefusal(st, fmt::format("SetParam {}", id)));
  return {};
}

Done GrpcTill::setText(int id, const std::string& text) {
  vexo::ParamValue v;
  v.set_string_value(text);
  return set(id, vexo::TString, v);
}

Done GrpcTill::setNumber(int id, uint64_t number) {
  vexo::ParamValue v;
  v.set_number_value(number);
  return set(id, vexo::TNumber, v);
}

Done GrpcTill::setDouble(int id, double number) {
  vexo::ParamValue v;
  v.set_double_value(number);
  return set(id, vexo::TDouble, v);
}

// The caller must take the field that matches the type it asked for, such as number_value() after
// TNumber.
Answer<vexo::ParamValue> GrpcTill::get(int id, vexo::Type type) {
  vexo::ParamId in;
  in.set_id(id);
  in.set_type(type);
  vexo::ParamOut out;
  auto st = pos_.call(&Stub::GetParam, in, &out);
  if (!st.ok()) return std::unexpected(statusRefusal(st, fmt::format("GetParam {}", id)));
  return out.param();
}

// Ties the driver to the emulated register by serial number. The controls are pasted right after
// the serial, so a non-empty string must begin with a comma: ,"Connect":false gives
// {"Emulator":{"SerialNumber":"...","Connect":false}}.
Done GrpcTill::applySettings(const std::string& controls) {
  vexo::StringIn settings;
  settings.set_string_value(fmt::format(R"({{"Emulator":{{"SerialNumber":"{}"{}}}}})", serial_, controls));
  vexo::Result r;
  auto st = pos_.call(&Stub::SetSettings, settings, &r);
  if (!st.ok()) return std::unexpected(statusRefusal(st, "SetSettings"));
  return okIf(r.result(), "SetSettings");
}

// The settings must go in before Open, since they say which register the new driver instance
// opens.
Done GrpcTill::createAndOpen() {
  if (const int code = pos_.create(); code != 0) return okIf(code, "Create");
  if (auto st = applySettings(); !st) return st;
  if (auto st = method(&Stub::Open, "Open"); !st) return st;
  // A session's driver logs are sorted once, when it ends, however many instances it had.
  if (!registerReported_) emit({{"k", report::kRegister}, {"serial", serial_}});
  registerReported_ = true;
  return {};
}

// The session line goes out before the instance is created, so a session is counted even when
// Create or Open then fails; the register line needs a successful Open.
Done GrpcTill::start() {
  if (const int code = pos_.Register(); code != 0) return okIf(code, "VexoServiceRegister");
  emit({{"k", report::kSession}});
  return createAndOpen();
}

Done GrpcTill::login(const std::string& cashier) {
  if (auto st = setText(kOperatorName, cashier); !st) return st;
  if (auto st = method(&Stub::OperatorLogin, "OperatorLogin"); !st) return st;
  expect(event::kCashier, cashier);
  return {};
}

// Success leaves three expected events: the cashier from login(), the cashier again from
// OpenShift, and the shift opening.
Done GrpcTill::openShift(const std::string& cashier) {
  if (auto st = login(cashier); !st) return st;
  if (auto st = method(&Stub::OpenShift, "OpenShift"); !st) return st;
  expect(event::kCashier, cashier);
  expect(event::kShiftOpened, "");
  return {};
}

// The register's format check and the marking server's answer, then the code accepted.
Done GrpcTill::checkMarkingCode(const std::string& code) {
  if (auto st = setText(kMarkingCode, code); !st) return st;
  if (auto st = method(&Stub::BeginMarkingCodeValidation, "BeginMarkingCodeValidation"); !st) return st;
  expect(event::kImcLocal, code);
  if (auto st = method(&Stub::GetMarkingCodeValidationStatus, "GetMarkingCodeValidationStatus"); !st) return st;
  expect(event::kImcOnline, code);
  return method(&Stub::AcceptMarkingCode, "AcceptMarkingCode");
}

// A marked item has its code checked and accepted before its other parameters are set; the code is
// then set once more for Registration.
Done GrpcTill::registerItem(const Item& item) {
  if (!item.markingCode.empty())
    if (auto st = checkMarkingCode(item.markingCode); !st) return st;
  if (auto st = setText(kCommodityName, item.name); !st) return st;
  if (auto st = setDouble(kPrice, rubles(item.price)); !st) return st;
  if (auto st = setDouble(kQuantity, item.quantity); !st) return st;
  if (!item.markingCode.empty())
    if (auto st = setText(kMarkingCode, item.markingCode); !st) return st;
  return method(&Stub::Registration, "Registration");
}

// Runs after CloseReceipt has succeeded, so the events are expected even if a read below fails.
// Codes A and B give the id A,B; a sale without codes expects no receipt event.
Answer<Fiscal> GrpcTill::readFiscal(const Sale& sale) {
  expect(event::kCashier, sale.cashier);
  if (const auto codes = sale.markingCodes(); !codes.empty()) expect(event::kReceipt, fmt::format("{}", fmt::join(codes, ",")));
  // The outputs of CloseReceipt stay readable until the next method.
  auto document = get(kDocumentNumber, vexo::TNumber);
  auto number = get(kReceiptNumber, vexo::TNumber);
  auto total = get(kReceiptSum, vexo::TDouble);
  auto change = get(kChange, vexo::TDouble);
  for (const auto* read : {&document, &number, &total, &change})
    if (!*read) return std::unexpected(read->error());
  return Fiscal{static_cast<int64_t>(document->number_value()), static_cast<int64_t>(number->number_value()),
                kopecks(total->double_value()), kopecks(change->double_value())};
}

// The steps sit in a lambda so that an early return still reaches the cancel after it, while the
// caller gets the error of the step and not the result of the cancel.
Answer<Fiscal> GrpcTill::sell(const Sale& sale) {
  // A receipt left open would refuse every later one.
  if (receiptLeftOpen_ && method(&Stub::CancelReceipt, "CancelReceipt")) receiptLeftOpen_ = false;
  auto steps = [&]() -> Answer<Fiscal> {
    if (auto st = login(sale.cashier); !st) return std::unexpected(st.error());
    if (auto st = setNumber(kReceiptType, kSell); !st) return std::unexpected(st.error());
    if (auto st = method(&Stub::OpenReceipt, "OpenReceipt"); !st) return std::unexpected(st.error());
    receiptLeftOpen_ = true;
    emit({{"k", report::kReceiptOpen}});
    for (const auto& item : sale.items)
      if (auto st = registerItem(item); !st) return std::unexpected(st.error());
    if (auto st = setNumber(kPaymentType, kCash); !st) return std::unexpected(st.error());
    if (auto st = setDouble(kSum, rubles(sale.cash)); !st) return std::unexpected(st.error());
    if (auto st = method(&Stub::Payment, "Payment"); !st) return std::unexpected(st.error());
    if (auto st = method(&Stub::CloseReceipt, "CloseReceipt"); !st) return std::unexpected(st.error());
    // Cleared before the outputs are read, so that a failed read does not lead to cancelling a
    // receipt that is already closed.
    receiptLeftOpen_ = false;
    return readFiscal(sale);
  };
  auto fiscal = steps();
  // If this cancel fails too, the flag stays set and the next sell() tries again before it opens a
  // receipt.
  if (receiptLeftOpen_ && method(&Stub::CancelReceipt, "CancelReceipt")) receiptLeftOpen_ = false;
  return fiscal;
}

Done GrpcTill::xReport() {
  if (auto st = setNumber(kReportType, kXReport); !st) return st;
  return method(&Stub::Report, "Report");
}

// FnQueryData fills the output first; without it the read would depend on whatever method ran
// before.
Answer<int64_t> GrpcTill::lastDocument() {
  if (auto st = method(&Stub::FnQueryData, "FnQueryData"); !st) return std::unexpected(st.error());
  auto document = get(kDocumentNumber, vexo::TNumber);
  if (!document) return std::unexpected(document.error());
  return static_cast<int64_t>(document->number_value());
}

Done GrpcTill::setReachable(bool reachable) { return applySettings(reachable ? "" : R"(,"Connect":false)"); }

Done GrpcTill::reopen() { return method(&Stub::Open, "Open"); }

// The flag is dropped whatever the register answers, so a later sell() does not cancel by itself.
Done GrpcTill::cancelReceipt() {
  receiptLeftOpen_ = false;
  return method(&Stub::CancelReceipt, "CancelReceipt");
}

// Whatever does not say for sure what the register did is an unknown outcome, to retry with the
// same key: a status (ABORTED while the service cannot tell, UNAVAILABLE, a deadline) or a
// driver process that ended under the call.
Answer<KeyedOutcome> GrpcTill::keyedSale(const Sale& sale, const std::string& key, const std::string& crash) {
  if (!crash.empty())
    if (auto st = applySettings(fmt::format(R"(,"Crash":{{"libvexo_process_json":"{}"}})", crash)); !st)
      return std::unexpected(st.error());
  // The sale travels as JSON inside JSON: this task is dumped to a string, which becomes the value
  // of the kJsonTask parameter.
  Json task = {{"type", "sell"}, {"operator", {{"name", sale.cashier}}}, {"items", Json::array()},
               {"payments", {{{"type", "cash"}, {"sum", rubles(sale.cash)}}}}};
  for (const auto& item : sale.items)
    task["items"].push_back({{"type", "position"}, {"name", item.name}, {"price", rubles(item.price)}, {"quantity", item.quantity}});
  // The method record a point-of-sale program sends, as the bridge's "callMethod" carries it.
  const Json request = {{"methodName", "libvexo_process_json"},
                        {"params", {{{"id", kJsonTask}, {"type", 1}, {"value", task.dump()}}}}};
  vexo::StringIn in;
  in.set_string_value(request.dump());
  vexo::StringOut out;
  auto context = pos_.context({{"idempotency-key", key}});
  // The stub is called directly with a context that outlives the call, because trailing metadata
  // can be read only once the call has finished.
  const grpc::Status st = pos_.stub->VexoCallMethod(context.get(), in, &out);
  const auto& trailing = context->GetServerTrailingMetadata();
  // Tested before the general failure below, which would report a settled sale as unknown. The key
  // already has a document, its number comes in the trailing metadata, and true in the outcome
  // sets it apart from a direct answer.
  if (st.error_code() == grpc::StatusCode::ALREADY_EXISTS) {
    auto number = trailing.find("fiscal-document-number");
    if (number == trailing.end()) return std::unexpected(statusRefusal(st, "VexoCallMethod without fiscal-document-number"));
    return KeyedOutcome{std::stoll(std::string(number->second.data(), number->second.size())), true};
  }
  if (!st.ok()) return std::unexpected(Refusal{kOutcomeUnknown, "VexoCallMethod: " + st.error_message()});
  const int code = out.result().result();
  // Checked before the next line, so that 15 is neither expected on the terminal's error stream
  // nor taken for a firm refusal.
  if (code == kDriverProcessEnded) return std::unexpected(Refusal{kOutcomeUnknown, "VexoCallMethod: the driver process ended"});
  if (code > 0) expect(event::kError, std::to_string(code));
  if (code != 0) return std::unexpected(Refusal{code, fmt::format("VexoCallMethod answered {}", code)});
  expect(event::kCashier, sale.cashier);
  // Malformed text yields a discarded value instead of an exception, then counts as an empty
  // object and ends in the refusal below.
  const auto answer = Json::parse(out.string_value(), nullptr, false);
  const Json fiscal = answer.is_object() ? answer.value("fiscalParams", Json::object()) : Json::object();
  if (!fiscal.contains("fiscalDocumentNumber"))
    return std::unexpected(Refusal{-1, "a keyed sale answered without its document: " + out.string_value()});
  return KeyedOutcome{fiscal["fiscalDocumentNumber"].get<int64_t>(), false};
}

// Replaces the driver instance within the same session: there is no new Register call, so the
// session count does not grow.
Done GrpcTill::recreate() {
  Empty out;
  if (auto destroyed = pos_.call(&Stub::Destroy, Empty(), &out); !destroyed.ok())
    return std::unexpected(statusRefusal(destroyed, "Destroy"));
  return createAndOpen();
}

// Makes Beep kill its driver process and demands the exact code and error text before going on
// with a new instance. Beep is called on pos_ directly because 15 is the wanted answer here, and
// recreate() sends settings without the Crash control.
Done GrpcTill::crashDriver() {
  if (auto st = applySettings(R"(,"Crash":{"libvexo_beep":"segv"})"); !st) return st;
  const int code = pos_.method(&Stub::Beep);
  if (code > 0) expect(event::kError, std::to_string(code));
  vexo::ErrorOut error;
  auto st = pos_.call(&Stub::Error, Empty(), &error);
  const std::string said = st.ok() ? error.error_description() : st.error_message();
  const std::string end = "driver process ended: signal 11 (Segmentation fault) in libvexo_beep";
  if (code != 15 || said != end)
    return std::unexpected(Refusal{code, fmt::format("the crashed Beep answered {} \"{}\", not 15 \"{}\"", code, said, end)});
  return recreate();
}

Done GrpcTill::vanish(const Sale&) {
  return std::unexpected(Refusal{-1, "a point-of-sale client of the gRPC port does not vanish"});
}

}  // namespace soak
