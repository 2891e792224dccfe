// The register's state as one JSON object: what a device keeps in its memory and fiscal storage
// while no driver talks to it.

#include "emulator/register.h"

namespace emulator {
namespace {

using nlohmann::json;

// The price is written as whole kopecks, so it comes back exactly.
json itemState(const Item& item) {
  return {{"name", item.name}, {"price", item.price}, {"quantity", item.quantity}, {"markingCode", item.markingCode}};
}

// The values follow the member order of Item. at() throws on a missing key and get() on a wrong
// type; restore() catches both.
Item itemOf(const json& j) {
  return {j.at("name").get<std::string>(), j.at("price").get<Money>(), j.at("quantity").get<double>(),
          j.at("markingCode").get<std::string>()};
}

// A null onlineValid means the server has not been asked yet, which differs from false, a negative
// answer.
json checkState(const MarkingCheck& check) {
  return {{"code", check.code},
          {"formatValid", check.formatValid},
          {"checkedAt", formatDateTime(check.checkedAt)},
          {"onlineValid", check.onlineValid ? json(*check.onlineValid) : json()},
          {"decision", static_cast<int>(check.decision)}};
}

MarkingCheck checkOf(const json& j) {
  MarkingCheck check;
  check.code = j.at("code").get<std::string>();
  check.formatValid = j.at("formatValid").get<bool>();
  // Text that does not parse as a date becomes an all-zero DateTime, whereas a missing key or a
  // value that is not a string throws.
  check.checkedAt = parseDateTime(j.at("checkedAt").get<std::string>()).value_or(DateTime{});
  if (!j.at("onlineValid").is_null()) check.onlineValid = j.at("onlineValid").get<bool>();
  const int decision = j.at("decision").get<int>();
  // The number is checked before the cast, since a value such as 4 would name no Decision and
  // match none of the comparisons made on it.
  if (decision < 0 || decision > static_cast<int>(MarkingCheck::Decision::Cancelled))
    throw std::out_of_range("decision " + std::to_string(decision));
  check.decision = static_cast<MarkingCheck::Decision>(decision);
  return check;
}

// An empty optional becomes JSON null, which restore() reads back as empty.
template <class T, class ToJson>
json optionalState(const std::optional<T>& value, ToJson&& toJson) {
  return value ? toJson(*value) : json();
}

}  // namespace

// The keys here and in restore() must stay in step: restore() reads them with at(), so a key
// missing from the object fails the whole restore.
json Register::state() const {
  // Stays null when no receipt is open.
  json receipt;
  if (receipt_) {
    json items = json::array(), payments = json::array();
    for (const Item& item : receipt_->items) items.push_back(itemState(item));
    // A payment becomes a two-element array of type and kopecks: 5 rubles in cash is [0, 500].
    // restore() reads it by position.
    for (const auto& [type, sum] : receipt_->payments) payments.push_back({static_cast<unsigned>(type), sum});
    receipt = {{"type", static_cast<unsigned>(receipt_->type)}, {"items", items}, {"payments", payments},
               {"paid", receipt_->paid}};
  }
  return {
      {"clockOffset", clockOffset_},
      {"cashier", {{"name", cashier_.name}, {"vatin", cashier_.vatin}}},
      {"shiftNumber", shiftNumber_},
      {"shiftOpenedAt", shiftOpenedAt_ ? json(*shiftOpenedAt_) : json()},
      {"receiptNumber", receiptNumber_},
      {"receipt", receipt},
      {"lastReceipt", optionalState(lastReceipt_,
                                    [](const ReceiptRecord& r) -> json {
                                      return {{"number", r.number},
                                              {"documentNumber", r.documentNumber},
                                              {"markingCodes", r.markingCodes}};
                                    })},
      {"lastDocument", lastDocument_},
      {"lastSent", lastSent_},
      {"ofdChannel", ofdChannel_},
      {"check", optionalState(check_, checkState)},
      {"acceptedCodes", acceptedCodes_},
      {"imcAllowed", imcAllowed_},
      {"imcReason", imcReason_},
  };
}

// The function try block covers the whole body. Values are read into a separate register that
// replaces this one in the last step, so an exception on the way leaves the current state
// untouched.
Outcome Register::restore(const json& s) try {
  Register next;
  // The connection and the sink belong to the running instance and are absent from the JSON, so
  // they are carried over; the assignment at the end would otherwise reset them.
  next.connected_ = connected_;
  next.ofdSink_ = ofdSink_;
  next.clockOffset_ = s.at("clockOffset").get<std::time_t>();
  next.cashier_ = {s.at("cashier").at("name").get<std::string>(), s.at("cashier").at("vatin").get<std::string>()};
  next.shiftNumber_ = s.at("shiftNumber").get<unsigned>();
  if (!s.at("shiftOpenedAt").is_null()) next.shiftOpenedAt_ = s.at("shiftOpenedAt").get<std::time_t>();
  next.receiptNumber_ = s.at("receiptNumber").get<unsigned>();
  if (const json& r = s.at("receipt"); !r.is_null()) {
    // Going through receiptTypeOf() rather than a cast refuses numbers outside the table; payment
    // types below get the same treatment.
    auto type = receiptTypeOf(r.at("type").get<unsigned>());
    if (!type) throw std::out_of_range("receipt type");
    // paid is taken as stored and not recomputed from the payments.
    OpenReceipt open{*type, {}, {}, r.at("paid").get<Money>()};
    for (const json& item : r.at("items")) open.items.push_back(itemOf(item));
    for (const json& payment : r.at("payments")) {
      auto kind = paymentTypeOf(payment.at(0).get<unsigned>());
      if (!kind) throw std::out_of_range("payment type");
      open.payments.emplace_back(*kind, payment.at(1).get<Money>());
    }
    next.receipt_ = std::move(open);
  }
  if (const json& r = s.at("lastReceipt"); !r.is_null())
    next.lastReceipt_ = ReceiptRecord{r.at("number").get<unsigned>(), r.at("documentNumber").get<unsigned>(),
                                      r.at("markingCodes").get<std::vector<std::string>>()};
  // Restoring sends nothing: documents still unsent wait for the next issueDocument() with the
  // channel on, or for setOfdChannel(true).
  next.lastDocument_ = s.at("lastDocument").get<unsigned>();
  next.lastSent_ = s.at("lastSent").get<unsigned>();
  // unsentDocuments() subtracts these unsigned counters, so 3 - 4 would wrap round to 4294967295.
  if (next.lastSent_ > next.lastDocument_) throw std::out_of_range("lastSent beyond lastDocument");
  next.ofdChannel_ = s.at("ofdChannel").get<bool>();
  if (const json& c = s.at("check"); !c.is_null()) next.check_ = checkOf(c);
  next.acceptedCodes_ = s.at("acceptedCodes").get<std::set<std::string>>();
  next.imcAllowed_ = s.at("imcAllowed").get<bool>();
  next.imcReason_ = s.at("imcReason").get<std::string>();
  // Printouts not yet taken are kept. They are moved only after the last read that can throw;
  // moved earlier, they would be lost if a later key failed.
  next.printouts_ = std::move(printouts_);
  *this = std::move(next);
  return {};
} catch (const std::exception& e) {
  return fail(Code::Internal, std::string(failure(Code::Internal).description) + ": состояние ККТ не читается: " + e.what());
}

}  // namespace emulator
