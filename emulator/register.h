#pragma once
// The emulated register: connection, clock, cashier, shift, receipt, fiscal documents, their
// delivery to the OFD and marking-code checks. It knows nothing of parameters or driver JSON;
// the driver methods and the JSON tasks are two front ends over it. Everything but the
// connection can be saved and restored (state()/restore()), so that the register outlives an
// instance (see shared_register.h). Not thread-safe: the owning instance serialises its use.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/errors.h"
#include "emulator/params.h"

namespace emulator {

using Money = std::int64_t;  // kopecks, so that sums compare exactly
Money toMoney(double rubles);
double toRubles(Money money);

enum class ReceiptType : unsigned {
  Sell = 1,
  SellReturn,
  SellCorrection,
  SellReturnCorrection,
  Buy,
  BuyReturn,
  BuyCorrection,
  BuyReturnCorrection,
};
std::optional<ReceiptType> receiptTypeOf(unsigned number);
std::optional<ReceiptType> receiptTypeOf(std::string_view name);  // "sell", "sellReturn", ...

enum class PaymentType : unsigned { Cash = 0, Electronically, Prepaid, Credit, Other };
std::optional<PaymentType> paymentTypeOf(unsigned number);
std::optional<PaymentType> paymentTypeOf(std::string_view name);  // "cash", "electronically", ...

enum class ShiftState : unsigned { Closed = 0, Opened = 1, Expired = 2 };

struct Cashier {
  std::string name;
  std::string vatin;
};

struct Item {
  std::string name;
  Money price = 0;
  double quantity = 1;
  std::string markingCode;  // empty for unmarked goods
};

struct FiscalDocument {
  unsigned number = 0;
  unsigned shiftNumber = 0;
  unsigned receiptNumber = 0;  // 0 for shift documents
  DateTime time;
  Money total = 0;
  Money change = 0;
};

struct PaymentState {
  Money remainder = 0;
  Money change = 0;
};

struct MarkingCheck {
  enum class Decision { Pending, Accepted, Declined, Cancelled };
  std::string code;
  bool formatValid = false;          // the fiscal storage's own check
  DateTime checkedAt;
  std::optional<bool> onlineValid;   // the marking server's answer, once asked for
  Decision decision = Decision::Pending;
};

struct ReceiptRecord {
  unsigned number = 0;
  unsigned documentNumber = 0;
  std::vector<std::string> markingCodes;
};

using Payment = std::pair<PaymentType, Money>;

// A fiscal document as the register prints it on its paper tape.
struct Printout {
  std::string title;  // "ОТКРЫТИЕ СМЕНЫ", "КАССОВЫЙ ЧЕК" ...
  std::optional<ReceiptType> receiptType;
  FiscalDocument document;
  Cashier cashier;
  std::vector<Item> items;
  std::vector<Payment> payments;
};

class Register {
 public:
  // Receives one line per document delivered to the OFD.
  using OfdSink = std::function<void(const std::string&)>;
  void setOfdSink(OfdSink sink) { ofdSink_ = std::move(sink); }

  Outcome open(bool reachable);
  void close() { connected_ = false; }
  bool isOpened() const { return connected_; }
  Outcome requireConnection() const;

  DateTime now() const;
  Outcome setClock(const DateTime& now);

  Outcome login(Cashier cashier);
  const Cashier& cashier() const { return cashier_; }

  ShiftState shiftState() const;
  unsigned shiftNumber() const { return shiftNumber_; }
  Expected<FiscalDocument> openShift();
  Expected<FiscalDocument> closeShift();
  Outcome printReport() const;  // any report but the shift-closing one

  Outcome openReceipt(ReceiptType type);
  Outcome addItem(Item item);
  Expected<PaymentState> pay(PaymentType type, Money sum);
  Expected<FiscalDocument> closeReceipt();
  Outcome cancelReceipt();
  Expected<Money> receiptTotal() const;
  bool receiptOpened() const { return receipt_.has_value(); }
  Outcome moveCash(Money sum) const;  // cash income or outcome

  Expected<MarkingCheck> beginCheck(std::string code);
  Expected<MarkingCheck> checkStatus();
  Outcome acceptCode();
  Outcome declineCode();
  Outcome cancelCheck();
  const std::optional<MarkingCheck>& lastCheck() const { return check_; }
  void setImcPermission(bool allowed, std::string reason);

  void setOfdChannel(bool enabled);
  unsigned lastDocumentNumber() const { return lastDocument_; }
  unsigned unsentDocuments() const { return lastDocument_ - lastSent_; }
  const std::optional<ReceiptRecord>& lastReceipt() const { return lastReceipt_; }
  bool delivered(const ReceiptRecord& receipt) const { return receipt.documentNumber <= lastSent_; }

  // The documents issued since the last call, for the paper tape.
  std::vector<Printout> takePrintouts() { return std::exchange(printouts_, {}); }

  // Everything the device keeps, the connection aside; restore() fails with Internal on a state
  // it cannot read and then leaves the register as it was.
  nlohmann::json state() const;
  Outcome restore(const nlohmann::json& state);

 private:
  struct OpenReceipt {
    ReceiptType type;
    std::vector<Item> items;
    std::vector<Payment> payments;
    Money paid = 0;
    Money total() const;
  };

  std::time_t clock() const;
  Outcome requireOpenShift() const;
  Outcome requireNoReceipt() const;
  Expected<OpenReceipt*> requireReceipt();
  Outcome requireImcPermission() const;
  Expected<MarkingCheck*> pendingCheck();
  FiscalDocument issueDocument();
  void deliverToOfd();

  bool connected_ = false;
  std::time_t clockOffset_ = 0;  // seconds the register's clock is ahead of the system's
  Cashier cashier_;
  unsigned shiftNumber_ = 0;
  std::optional<std::time_t> shiftOpenedAt_;
  unsigned receiptNumber_ = 0;  // within the shift
  std::optional<OpenReceipt> receipt_;
  std::optional<ReceiptRecord> lastReceipt_;
  unsigned lastDocument_ = 1;  // document 1 is the registration report
  unsigned lastSent_ = 1;
  bool ofdChannel_ = true;
  OfdSink ofdSink_;
  std::optional<MarkingCheck> check_;
  std::set<std::string> acceptedCodes_;  // checked and accepted, not yet sold
  bool imcAllowed_ = true;
  std::string imcReason_;
  std::vector<Printout> printouts_;  // not part of the state: the tape has them once taken
};

}  // namespace emulator
