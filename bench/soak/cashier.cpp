// A cashier at one till: opens the shift, then sells receipt after receipt (now and then one with
// marked goods, now and then an X report between them) with a pause for the next customer, and
// carries out the faults the parent asks of it. Every receipt's answer is checked against what
// the register must have done, and each driver instance's receipts against the emulator's own
// count of fiscal documents when the instance ends.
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
constexpr auto kReopenPatience = std::chrono::seconds(10);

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
        if (command->starts_with("drop ")) drop(std::chrono::seconds(std::stoi(command->substr(5))));
        continue;
      }
      comeBackIfDue();
      sellOne();
      if (receipts_ % kXReportEvery == 0) xReport();
    }
    if (dropped_) comeBack();
    endInstance();
    emit({{"k", report::kDone}});
    while (!exiting) exiting = commands_.next(std::chrono::seconds(1)) == "exit";
    return 0;  // the till leaves its session as it goes
  }

 private:
  // The driver instance in use: what it answered, and what its register's documents must show.
  struct Instance {
    int64_t answered = 0;
    int64_t shiftDocuments = 0;
    int64_t lastDocument = 0;
    int64_t lastReceipt = 0;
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

  Done beginInstance() {
    instance_ = {};
    if (auto st = till_.openShift(cashierName()); !st) return st;
    instance_.shiftDocuments = 1;
    auto last = till_.lastDocument();
    if (!last) return std::unexpected(last.error());
    instance_.lastDocument = *last;
    return {};
  }

  // Receipts of the instance by the emulator's count: every document but the registration report
  // and the shift's opening is a receipt.
  void endInstance() {
    auto last = till_.lastDocument();
    if (!last) return emitProblem("the emulator's document count: " + last.error().text);
    emit({{"k", report::kInstance},
          {"answered", instance_.answered},
          {"emulator", *last - 1 - instance_.shiftDocuments}});
  }

  // What is wrong with a receipt's answer, if anything.
  std::optional<std::string> judge(const Sale& sale, const Fiscal& fiscal) const {
    if (fiscal.document != instance_.lastDocument + 1)
      return fmt::format("document {} after {}", fiscal.document, instance_.lastDocument);
    if (fiscal.receiptNumber != instance_.lastReceipt + 1)
      return fmt::format("receipt {} after {}", fiscal.receiptNumber, instance_.lastReceipt);
    if (fiscal.total != sale.total()) return fmt::format("total {} kopecks, sold {}", fiscal.total, sale.total());
    if (fiscal.change != sale.cash - sale.total())
      return fmt::format("change {} kopecks, due {}", fiscal.change, sale.cash - sale.total());
    return std::nullopt;
  }

  void sellOne() {
    ++receipts_;
    const Sale sale = nextSale();
    auto fiscal = till_.sell(sale);
    Json line = {{"k", report::kReceipt}, {"ok", fiscal.has_value()}};
    if (!fiscal) {
      line["code"] = fiscal.error().code;
      line["why"] = fiscal.error().text;
    } else {
      ++instance_.answered;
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
