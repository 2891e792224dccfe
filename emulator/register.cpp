/*
 * Carries out the register's operations as guarded state changes: a method first runs the
 * require... checks it needs and returns their failure before it touches anything. Opening a shift
 * allows a receipt, which collects items and payments until closeReceipt turns it into a fiscal
 * document. Shift and receipt documents take their numbers from issueDocument, which also drives
 * delivery to the OFD, and are queued as printouts. Marking checks run alongside: beginCheck,
 * checkStatus and acceptCode leave a code in acceptedCodes_, and addItem uses it up when the
 * marked item is sold.
 */
#include "emulator/register.h"

#include <algorithm>
#include <cmath>

namespace emulator {
namespace {

// shiftState() compares with a strict greater-than, so a shift aged exactly 86400 seconds is still
// open and one second more expires it.
constexpr std::time_t kShiftLength = 24 * 60 * 60;  // seconds

struct Named {
  unsigned number;
  std::string_view name;
};

// The numbers must equal the enumerator values of ReceiptType, because byNumber and byName cast
// them straight to the enum. The same holds for kPaymentTypes.
constexpr Named kReceiptTypes[] = {
    {1, "sell"}, {2, "sellReturn"}, {3, "sellCorrection"}, {4, "sellReturnCorrection"},
    {5, "buy"},  {6, "buyReturn"},  {7, "buyCorrection"},  {8, "buyReturnCorrection"},
};

constexpr Named kPaymentTypes[] = {
    {0, "cash"}, {1, "electronically"}, {2, "prepaid"}, {3, "credit"}, {4, "other"},
};

template <class Enum, std::size_t N>
std::optional<Enum> byNumber(const Named (&table)[N], unsigned number) {
  auto it = std::ranges::find(table, number, &Named::number);
  return it == std::end(table) ? std::nullopt : std::optional(static_cast<Enum>(number));
}

template <class Enum, std::size_t N>
std::optional<Enum> byName(const Named (&table)[N], std::string_view name) {
  auto it = std::ranges::find(table, name, &Named::name);
  return it == std::end(table) ? std::nullopt : std::optional(static_cast<Enum>(it->number));
}

DateTime toDateTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// A GS1 marking code starts with the application identifier 01 and a 14-digit GTIN, followed
// by the serial part.
bool wellFormedMarkingCode(std::string_view code) {
  // The length test must come first, as it keeps begin() + 16 inside the string. It also demands a
  // serial part: 2 + 14 characters alone are refused, 17 is the minimum.
  return code.size() > 16 && code.starts_with("01") &&
         std::all_of(code.begin() + 2, code.begin() + 16, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Rounding matters because 0.29 * 100 is 28.999999999999996 in binary; truncation would lose a
// kopeck, llround gives 29.
Money toMoney(double rubles) { return std::llround(rubles * 100); }
double toRubles(Money money) { return static_cast<double>(money) / 100; }

std::optional<ReceiptType> receiptTypeOf(unsigned number) { return byNumber<ReceiptType>(kReceiptTypes, number); }
std::optional<ReceiptType> receiptTypeOf(std::string_view name) { return byName<ReceiptType>(kReceiptTypes, name); }
std::optional<PaymentType> paymentTypeOf(unsigned number) { return byNumber<PaymentType>(kPaymentTypes, number); }
std::optional<PaymentType> paymentTypeOf(std::string_view name) { return byName<PaymentType>(kPaymentTypes, name); }

Outcome Register::open(bool reachable) {
  if (!reachable) return fail(Code::NoConnection);
  connected_ = true;
  return {};
}

Outcome Register::requireConnection() const {
  if (!connected_) return fail(Code::NoConnection);
  return {};
}

// Only the offset is stored, so the register's clock keeps running with the system's after it has
// been set.
std::time_t Register::clock() const { return std::time(nullptr) + clockOffset_; }

DateTime Register::now() const { return toDateTime(clock()); }

// Shift age is measured on this clock too: moving it 25 hours ahead makes a freshly opened shift
// expire.
Outcome Register::setClock(const DateTime& now) {
  EMULATOR_TRY(requireConnection());
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime normalises its fields, turning month 13 into January of the next year, so the range
  // checks look at the caller's values and not at tm.
  if (t == -1 || now.month < 1 || now.month > 12 || now.day < 1 || now.day > 31) return badParam(param::DateTime);
  clockOffset_ = t - std::time(nullptr);
  return {};
}

Outcome Register::login(Cashier cashier) {
  EMULATOR_TRY(requireConnection());
  cashier_ = std::move(cashier);
  return {};
}

// Expiry is derived on each call rather than stored, so an open shift becomes Expired simply by
// time passing.
ShiftState Register::shiftState() const {
  if (!shiftOpenedAt_) return ShiftState::Closed;
  return clock() - *shiftOpenedAt_ > kShiftLength ? ShiftState::Expired : ShiftState::Opened;
}

Outcome Register::requireOpenShift() const {
  switch (shiftState()) {
    case ShiftState::Closed: return fail(Code::ShiftClosed);
    case ShiftState::Expired: return fail(Code::ShiftExpired);
    case ShiftState::Opened: return {};
  }
  return {};
}

Outcome Register::requireNoReceipt() const {
  if (receipt_) return fail(Code::ReceiptOpened);
  return {};
}

// An expired shift is refused as well and has to be closed first. The shift number is raised
// before issueDocument(), which copies it into the document.
Expected<FiscalDocument> Register::openShift() {
  EMULATOR_TRY(requireConnection());
  EMULATOR_TRY(requireNoReceipt());
  if (shiftState() != ShiftState::Closed) return fail(Code::ShiftOpened);
  ++shiftNumber_;
  shiftOpenedAt_ = clock();
  receiptNumber_ = 0;
  FiscalDocument doc = issueDocument();
  printouts_.push_back({"ОТЧЁТ ОБ ОТКРЫТИИ СМЕНЫ", std::nullopt, doc, cashier_, {}, {}});
  return doc;
}

Expected<FiscalDocument> Register::closeShift() {
  EMULATOR_TRY(requireConnection());
  EMULATOR_TRY(requireNoReceipt());
  // Unlike a sale, closing accepts an expired shift. shiftNumber_ stays as it is, so the closing
  // document carries the number of the shift it ends.
  if (shiftState() == ShiftState::Closed) return fail(Code::ShiftClosed);
  shiftOpenedAt_.reset();
  FiscalDocument doc = issueDocument();
  printouts_.push_back({"ОТЧЁТ О ЗАКРЫТИИ СМЕНЫ", std::nullopt, doc, cashier_, {}, {}});
  return doc;
}

Outcome Register::printReport() const {
  EMULATOR_TRY(requireConnection());
  return requireNoReceipt();
}

Outcome Register::openReceipt(ReceiptType type) {
  EMULATOR_TRY(requireConnection());
  EMULATOR_TRY(requireNoReceipt());
  EMULATOR_TRY(requireOpenShift());
  receipt_ = OpenReceipt{type, {}, {}, 0};
  return {};
}

// The pointer leads into receipt_ and is valid only until the receipt is reset.
Expected<Register::OpenReceipt*> Register::requireReceipt() {
  EMULATOR_TRY(requireConnection());
  if (!receipt_) return fail(Code::ReceiptClosed);
  return &*receipt_;
}

Outcome Register::requireImcPermission() const {
  if (imcAllowed_) return {};
  Failure f = failure(Code::ImcNotPermitted);
  if (!imcReason_.empty()) f.description += ": " + imcReason_;
  return std::unexpected(std::move(f));
}

Outcome Register::addItem(Item item) {
  auto receipt = requireReceipt();
  EMULATOR_TRY(receipt);
  if (item.name.empty()) return missingParam(param::CommodityName);
  if (item.price < 0) return badParam(param::Price);
  // Written as a negation so that a NaN quantity is refused along with zero and negative ones.
  if (!(item.quantity > 0)) return badParam(param::Quantity);
  if (!item.markingCode.empty()) {
    EMULATOR_TRY(requireImcPermission());
    // Erasing consumes the acceptance, so one accepted code sells one item. It comes after the
    // other checks, so a bad price or quantity does not use the code up.
    if (acceptedCodes_.erase(item.markingCode) == 0) return fail(Code::ImcNotAccepted);
  }
  (*receipt)->items.push_back(std::move(item));
  return {};
}

Money Register::OpenReceipt::total() const {
  Money sum = 0;
  // Each line is rounded to whole kopecks before adding: 333 * 1.5 = 499.5 becomes 500, so two
  // such lines make 1000, not 999.
  for (const auto& item : items) sum += std::llround(static_cast<double>(item.price) * item.quantity);
  return sum;
}

Expected<PaymentState> Register::pay(PaymentType type, Money sum) {
  auto receipt = requireReceipt();
  EMULATOR_TRY(receipt);
  const Money total = (*receipt)->total();
  if (sum <= 0) return badParam(param::Sum);
  // Only cash gives change: a card payment cannot go beyond the receipt's total.
  if (type != PaymentType::Cash && (*receipt)->paid + sum > total)
    return fail(Code::BadParam, "Безналичная оплата превышает сумму чека");
  (*receipt)->paid += sum;
  (*receipt)->payments.emplace_back(type, sum);
  // paid keeps the full amount handed over. With a total of 1000, cash 700 gives remainder 300 and
  // change 0; a further 500 brings paid to 1200, giving remainder 0 and change 200.
  return PaymentState{std::max<Money>(total - (*receipt)->paid, 0), std::max<Money>((*receipt)->paid - total, 0)};
}

Expected<Money> Register::receiptTotal() const {
  EMULATOR_TRY(requireConnection());
  if (!receipt_) return fail(Code::ReceiptClosed);
  return receipt_->total();
}

Expected<FiscalDocument> Register::closeReceipt() {
  auto receipt = requireReceipt();
  EMULATOR_TRY(receipt);
  const OpenReceipt& r = **receipt;
  // Tested separately because an empty receipt has total 0 and would pass the payment test below
  // with nothing paid.
  if (r.items.empty()) return fail(Code::ReceiptEmpty);
  if (r.paid < r.total()) return fail(Code::PaymentShort);
  // Issuing uses up a document number, so everything that can refuse the receipt is checked before
  // this point.
  FiscalDocument doc = issueDocument();
  doc.receiptNumber = ++receiptNumber_;
  doc.total = r.total();
  doc.change = r.paid - doc.total;
  ReceiptRecord record{doc.receiptNumber, doc.number, {}};
  for (const auto& item : r.items)
    if (!item.markingCode.empty()) record.markingCodes.push_back(item.markingCode);
  lastReceipt_ = std::move(record);
  printouts_.push_back({"КАССОВЫЙ ЧЕК", r.type, doc, cashier_, r.items, r.payments});
  // r refers into receipt_, so the record and the printout must be built before this reset.
  receipt_.reset();
  return doc;
}

Outcome Register::cancelReceipt() {
  EMULATOR_TRY(requireReceipt());
  receipt_.reset();
  return {};
}

// Checks whether the movement is allowed and nothing more: no cash balance is kept and no document
// is issued.
Outcome Register::moveCash(Money sum) const {
  EMULATOR_TRY(requireConnection());
  EMULATOR_TRY(requireNoReceipt());
  EMULATOR_TRY(requireOpenShift());
  if (sum <= 0) return badParam(param::Sum);
  return {};
}

Expected<MarkingCheck> Register::beginCheck(std::string code) {
  EMULATOR_TRY(requireConnection());
  EMULATOR_TRY(requireImcPermission());
  if (check_ && check_->decision == MarkingCheck::Decision::Pending) return fail(Code::ImcCheckBusy);
  // Must run before code is moved into the check. A malformed code does not fail here; it is
  // recorded with formatValid false and refused later by acceptCode().
  const bool formatValid = wellFormedMarkingCode(code);
  check_ = MarkingCheck{std::move(code), formatValid, now(), std::nullopt, MarkingCheck::Decision::Pending};
  return *check_;
}

Expected<MarkingCheck*> Register::pendingCheck() {
  EMULATOR_TRY(requireConnection());
  if (!check_ || check_->decision != MarkingCheck::Decision::Pending) return fail(Code::ImcNoCheck);
  return &*check_;
}

// The marking server agrees with the fiscal storage: a well-formed code is a valid one.
Expected<MarkingCheck> Register::checkStatus() {
  auto check = pendingCheck();
  EMULATOR_TRY(check);
  (*check)->onlineValid = (*check)->formatValid;
  return **check;
}

Outcome Register::acceptCode() {
  auto check = pendingCheck();
  EMULATOR_TRY(check);
  // onlineValid has three states: empty until checkStatus() has been called, then true or false.
  // This line tests for an answer, the next one for its value.
  if (!(*check)->onlineValid) return fail(Code::ImcCheckNotReady);
  if (!*(*check)->onlineValid) return fail(Code::ImcRejected);
  (*check)->decision = MarkingCheck::Decision::Accepted;
  acceptedCodes_.insert((*check)->code);
  return {};
}

Outcome Register::declineCode() {
  auto check = pendingCheck();
  EMULATOR_TRY(check);
  (*check)->decision = MarkingCheck::Decision::Declined;
  return {};
}

Outcome Register::cancelCheck() {
  auto check = pendingCheck();
  EMULATOR_TRY(check);
  (*check)->decision = MarkingCheck::Decision::Cancelled;
  return {};
}

void Register::setImcPermission(bool allowed, std::string reason) {
  imcAllowed_ = allowed;
  imcReason_ = std::move(reason);
}

void Register::setOfdChannel(bool enabled) {
  ofdChannel_ = enabled;
  // Turning the channel on sends the backlog at once instead of waiting for the next document.
  if (enabled) deliverToOfd();
}

// Raises the counter before delivery so that the new document is part of it. Receipt number, total
// and change stay 0 here; closeReceipt() fills them in afterwards.
FiscalDocument Register::issueDocument() {
  FiscalDocument doc;
  doc.number = ++lastDocument_;
  doc.shiftNumber = shiftNumber_;
  doc.time = now();
  if (ofdChannel_) deliverToOfd();
  return doc;
}

void Register::deliverToOfd() {
  // With lastSent_ 3 and lastDocument_ 5 this reports documents 4 and 5. The counter advances even
  // when no sink is set, and only after the sink returns, so a document whose sink call throws
  // remains unsent.
  for (; lastSent_ < lastDocument_; ++lastSent_)
    if (ofdSink_) ofdSink_("Документ " + std::to_string(lastSent_ + 1) + " передан в ОФД, квитанция получена");
}

}  // namespace emulator
