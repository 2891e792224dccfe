// A cashier at one till: opens the shift, then sells receipt after receipt (now and then one with
// marked goods, now and then an X report between them) with a pause for the next customer, and
// carries out the faults the parent asks of it. Every receipt's answer is checked against what
// the register must have done, and each driver instance's receipts against the emulator's own
// count of fiscal documents when the instance ends. The register outlives its driver instances
// (and cashiers): a new instance finds its shift open, and perhaps a receipt left open.
#include <fmt/format.h>

#include <functional>
#include <random>
#include <thread>

#include "bench/soak/bridge_till.h"
#include "bench/soak/grpc_till.h"
#include "bench/soak/roles.h"

namespace soak {

Kopecks Sale::total() const {
  Kopecks sum = 0;
  for (const auto& item : items) sum += item.price * item.quantity;
  return sum;
}

std::vector<std::string> Sale::markingCodes() const {
  std::vector<std::string> codes;
  for (const auto& item : items)
    if (!item.markingCode.empty()) codes.push_back(item.markingCode);
  return codes;
}

namespace {

constexpr int kMarkedEvery = 4;   // every fourth receipt sells a marked item
constexpr int kXReportEvery = 15;  // an X report after every fifteenth receipt
// Every fifth receipt at the register access port is one call with an idempotency key, the first
// one among them, so that the service's store of keyed outcomes is in use before its memory is
// first sampled.
constexpr int kKeyedEvery = 5;
constexpr auto kReopenPatience = std::chrono::seconds(10);
constexpr auto kSettlePatience = std::chrono::seconds(30);  // for a keyed sale's unknown outcome in a fault

const char* const kGoods[] = {"Хлеб", "Молоко 3,2%", "Сыр", "Яблоки", "Кофе", "Вода", "Шоколад", "Чай"};

class Cashier {
 public:
  Cashier(Till& till, CashierOptions options)
      : till_(till), options_(std::move(options)), random_(std::hash<std::string>{}(fmt::format("{}/{}", options_.serial, options_.incarnation))) {}

  int run() {
    if (auto st = till_.start(); !st) return quit("start: " + st.error().text);
    if (auto st = beginInstance(); !st) return quit("the first shift: " + st.error().text);
    emit({{"k", report::kReady}});
    bool exiting = false;
    for (;;) {
      if (auto command = commands_.next(pause())) {
        exiting = *command == "exit";
        if (*command == "stop" || exiting) break;
        if (*command == "vanish") return vanish();
        if (*command == "crash" && !crash()) return 1;
        if (command->starts_with("keyed ") && !keyedCrash(command->substr(6))) return 1;
        if (command->starts_with("drop ")) drop(std::chrono::seconds(std::stoi(command->substr(5))));
        continue;
      }
      comeBackIfDue();
      settlePending();
      sellOne();
      if (receipts_ % kXReportEvery == 0) xReport();
    }
    if (dropped_) comeBack();
    settlePending(Clock::now() + kSettlePatience);
    for (const auto& sale : pending_) reportKeyed(sale, std::nullopt);
    endInstance();
    emit({{"k", report::kDone}});
    while (!exiting) exiting = commands_.next(std::chrono::seconds(1)) == "exit";
    return 0;  // the till leaves its session as it goes
  }

 private:
  // The driver instance in use: what it answered, and what its register's documents must show.
  struct Instance {
    int64_t answered = 0;
    int64_t firstDocument = 0;
    int64_t shiftDocuments = 0;  // documents of the instance that are no receipts: its shift's opening
    int64_t lastDocument = 0;
    int64_t lastReceipt = -1;  // -1: not known (the shift was open before)
  };

  // A sale with an idempotency key whose outcome is not settled yet.
  struct KeyedSale {
    std::string key;
    Sale sale;
  };

  int quit(const std::string& why) {
    emitProblem(why);
    return 1;
  }

  std::chrono::milliseconds pause() {
    std::uniform_int_distribution<int> ms(static_cast<int>(options_.thinkMin.count()), static_cast<int>(options_.thinkMax.count()));
    return std::chrono::milliseconds(ms(random_));
  }

  std::string cashierName() { return fmt::format("Кассир {}/{}/{}", options_.serial, options_.incarnation, receipts_); }

  Sale nextSale() {
    Sale sale{cashierName(), {}, 0};
    std::uniform_int_distribution<int> count(1, 3), good(0, std::size(kGoods) - 1), quantity(1, 3);
    std::uniform_int_distribution<Kopecks> price(1000, 50000);
    for (int i = count(random_); i > 0; --i) sale.items.push_back({kGoods[good(random_)], price(random_), quantity(random_), ""});
    if (receipts_ % kMarkedEvery == 0)
      sale.items.front() = {"Обувь", price(random_), 1,
                            fmt::format("010460043993125621{}-{}-{}", options_.serial, options_.incarnation, receipts_)};
    sale.cash = (sale.total() / 10000 + 1) * 10000;  // the next hundred roubles up
    return sale;
  }

  // Keyed sales of a lost instance are retried first: any call that may make a document before
  // their retry would leave the register unable to tell whether it recorded them. Then a receipt
  // a cashier before left open is cancelled (a register without one refuses, which is fine), and
  // the shift opened unless the register kept it open.
  Done beginInstance() {
    instance_ = {};
    auto first = till_.lastDocument();
    if (!first) return std::unexpected(first.error());
    instance_.firstDocument = instance_.lastDocument = *first;
    settlePending(Clock::now() + kSettlePatience);
    (void)till_.cancelReceipt();
    if (auto st = till_.openShift(cashierName()); st) {
      instance_.lastReceipt = 0;
      instance_.shiftDocuments = 1;
    } else if (st.error().code != kShiftAlreadyOpen) {
      return st;
    }
    auto last = till_.lastDocument();
    if (!last) return std::unexpected(last.error());
    instance_.lastDocument = *last;
    return {};
  }

  // Receipts of the instance by the emulator's count: every document after the instance began
  // but its shift's opening.
  void endInstance() {
    auto last = till_.lastDocument();
    if (!last) return emitProblem("the emulator's document count: " + last.error().text);
    emit({{"k", report::kInstance},
          {"answered", instance_.answered},
          {"emulator", *last - instance_.firstDocument - instance_.shiftDocuments}});
  }

  // What is wrong with a receipt's answer, if anything.
  std::optional<std::string> judge(const Sale& sale, const Fiscal& fiscal) const {
    if (fiscal.document != instance_.lastDocument + 1)
      return fmt::format("document {} after {}", fiscal.document, instance_.lastDocument);
    if (instance_.lastReceipt >= 0 && fiscal.receiptNumber != instance_.lastReceipt + 1)
      return fmt::format("receipt {} after {}", fiscal.receiptNumber, instance_.lastReceipt);
    if (fiscal.total != sale.total()) return fmt::format("total {} kopecks, sold {}", fiscal.total, sale.total());
    if (fiscal.change != sale.cash - sale.total())
      return fmt::format("change {} kopecks, due {}", fiscal.change, sale.cash - sale.total());
    return std::nullopt;
  }

  void sellOne() {
    ++receipts_;
    if (options_.frontEnd == FrontEnd::Grpc && receipts_ % kKeyedEvery == 1) {
      pending_.push_back(nextKeyedSale());
      return settlePending();
    }
    const Sale sale = nextSale();
    auto fiscal = till_.sell(sale);
    Json line = {{"k", report::kReceipt}, {"ok", fiscal.has_value()}};
    if (!fiscal) {
      line["code"] = fiscal.error().code;
      line["why"] = fiscal.error().text;
    } else {
      ++instance_.answered;
      line["cashier"] = sale.cashier;
      line["document"] = fiscal->document;
      if (auto wrong = judge(sale, *fiscal)) line["wrong"] = *wrong;
      instance_.lastDocument = fiscal->document;
      instance_.lastReceipt = fiscal->receiptNumber;
    }
    emit(line);
  }

  void xReport() {
    // An unreachable register refuses it, as it refuses the receipts meanwhile.
    if (auto st = till_.xReport(); !st && !dropped_) emitProblem("X report: " + st.error().text);
  }

  static Json faultLine(const char* name, const Done& outcome) {
    Json line = {{"k", report::kFault}, {"name", name}, {"ok", outcome.has_value()}};
    if (!outcome) line["why"] = outcome.error().text;
    return line;
  }

  // The register becomes unreachable for a while; the cashier goes on trying meanwhile.
  void drop(std::chrono::seconds length) {
    if (dropped_) return;
    auto st = till_.setReachable(false);
    Json line = faultLine("drop", st);
    line["phase"] = "down";
    emit(line);
    if (st) dropped_ = Clock::now() + length;
  }

  void comeBackIfDue() {
    if (dropped_ && Clock::now() >= *dropped_) comeBack();
  }

  void comeBack() {
    dropped_.reset();
    Done st = till_.setReachable(true);
    const auto until = Clock::now() + kReopenPatience;
    if (st) {
      while (!(st = till_.reopen()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Json line = faultLine("drop", st);
    line["phase"] = "up";
    emit(line);
  }

  // The driver crashes; its instance's receipts are counted first, as the crash takes them along.
  bool crash() {
    endInstance();
    auto st = till_.crashDriver();
    if (st) st = beginInstance();
    emit(faultLine("crash", st));
    return st.has_value();
  }

  // A keyed sale whose driver host dies in it (the emulator's "Crash" control for the call:
  // "segv-after" once the register recorded it, "segv" before; "hang-after" for the parent to
  // kill the host), then a new instance, which retries the sale with its key until it is settled.
  // The instance's receipts are counted first, as the crash takes the instance along.
  bool keyedCrash(const std::string& crash) {
    endInstance();
    ++receipts_;
    const KeyedSale keyed = nextKeyedSale();
    emit({{"k", report::kFault}, {"name", "keyed call"}, {"document", instance_.lastDocument}});
    auto first = till_.keyedSale(keyed.sale, keyed.key, crash);
    Done st;
    if (first || first.error().code != kOutcomeUnknown) {
      st = std::unexpected(Refusal{-1, fmt::format("the keyed sale with \"{}\" was answered: {}", crash,
                                                    first ? "document " + std::to_string(first->document) : first.error().text)});
    } else {
      pending_.push_back(keyed);
      if ((st = till_.recreate())) st = beginInstance();
    }
    Json line = faultLine("keyed", st);
    const bool settled = last_.key == keyed.key;
    line["key"] = keyed.key;
    line["settled"] = settled ? last_.how : "";  // "register", "call", "refused"; empty while unknown
    line["document"] = settled ? last_.document : 0;
    emit(line);
    return st.has_value();
  }

  KeyedSale nextKeyedSale() {
    KeyedSale keyed{fmt::format("{}/{}/{}", options_.serial, options_.incarnation, receipts_), nextSale()};
    for (auto& item : keyed.sale.items) item.markingCode.clear();  // one call: no code checks before it
    return keyed;
  }

  // Retries every keyed sale whose outcome is unknown: once, or until each is settled or `until`.
  void settlePending(std::optional<Clock::time_point> until = std::nullopt) {
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto answer = till_.keyedSale(it->sale, it->key, "");
        if (!answer && answer.error().code == kOutcomeUnknown) {
          ++it;
          continue;
        }
        if (answer && !answer->settledByRegister) {  // run by this retry, in this instance
          ++instance_.answered;
          instance_.lastReceipt = -1;
        }
        if (answer) instance_.lastDocument = std::max(instance_.lastDocument, answer->document);
        reportKeyed(*it, answer);
        it = pending_.erase(it);
      }
      if (pending_.empty() || !until || Clock::now() >= *until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // A keyed sale's end: settled with its document, refused for sure, or still unknown (none).
  void reportKeyed(const KeyedSale& keyed, const std::optional<Answer<KeyedOutcome>>& answer) {
    Json line = {{"k", report::kKeyed}, {"key", keyed.key}, {"cashier", keyed.sale.cashier}};
    if (!answer) {
      line["settled"] = "";
    } else if (*answer) {
      line["settled"] = (*answer)->settledByRegister ? "register" : "call";
      line["document"] = (*answer)->document;
      last_ = {keyed.key, line["settled"], (*answer)->document};
    } else {
      line["settled"] = "refused";
      line["code"] = answer->error().code;
      line["why"] = answer->error().text;
      last_ = {keyed.key, "refused", 0};
    }
    emit(line);
  }

  int vanish() {
    ++receipts_;
    emit(faultLine("vanish", till_.vanish(nextSale())));
    return 0;
  }

  Till& till_;
  const CashierOptions options_;
  Commands commands_;
  std::mt19937_64 random_;
  int receipts_ = 0;
  Instance instance_;
  std::optional<Clock::time_point> dropped_;  // until when the register is unreachable
  std::vector<KeyedSale> pending_;             // keyed sales whose outcome is unknown, retried before each sale
  struct {
    std::string key, how;
    int64_t document = 0;
  } last_;  // the last keyed sale settled
};

}  // namespace

int runCashier(CashierOptions options) {
  std::unique_ptr<Till> till;
  if (options.frontEnd == FrontEnd::Bridge)
    till = std::make_unique<BridgeTill>(options.port, options.serial);
  else
    till = std::make_unique<GrpcTill>(options.port, options.serial);
  return Cashier(*till, std::move(options)).run();
}

}  // namespace soak
