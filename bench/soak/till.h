#pragma once
// A cashier's till: one register reached through one of the service's front ends. The cashier's
// loop (cashier.cpp) is the same for every till; a till knows its front end's calls and which
// terminal events each of them raises, and reports those as expected (report::kExpect).

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace soak {

using Kopecks = int64_t;  // money in whole kopecks, so that sums compare exactly
inline Kopecks kopecks(double rubles) { return std::llround(rubles * 100); }
inline double rubles(Kopecks k) { return static_cast<double>(k) / 100; }

// The register's fiscal document number, as a driver parameter.
inline constexpr int kDocumentNumber = 65554;

struct Item {
  std::string name;
  Kopecks price = 0;
  int quantity = 1;
  std::string markingCode;  // empty for unmarked goods
};

struct Sale {
  std::string cashier;
  std::vector<Item> items;
  Kopecks cash = 0;  // handed over in cash, at least the total
  Kopecks total() const;
  std::vector<std::string> markingCodes() const;
};

// The register's answer to "shift already open": a register that outlives its driver keeps it.
inline constexpr int kShiftAlreadyOpen = 41;

// What the register answered for a closed receipt.
struct Fiscal {
  int64_t document = 0;
  int64_t receiptNumber = 0;
  Kopecks total = 0;
  Kopecks change = 0;
};

// The refusal code of a keyed call whose outcome is not known yet (ABORTED, or no answer).
inline constexpr int kOutcomeUnknown = -2;

// A call that did not succeed: the register's error code (or -1000 - a gRPC status code, or
// -1 for a broken answer) and what was said.
struct Refusal {
  int code = 0;
  std::string text;
};

// How a keyed sale ended: its document, and whether the register settled an unknown outcome
// (ALREADY_EXISTS with `fiscal-document-number`) rather than the call itself answering.
struct KeyedOutcome {
  int64_t document = 0;
  bool settledByRegister = false;
};

template <class T>
using Answer = std::expected<T, Refusal>;
using Done = Answer<void>;

// A driver-method result code as an Answer.
inline Done okIf(int code, const std::string& what) {
  if (code == 0) return {};
  return std::unexpected(Refusal{code, what + " answered " + std::to_string(code)});
}

class Till {
 public:
  virtual ~Till() = default;
  // A session with a driver instance and the register opened (reports kSession and kRegister).
  virtual Done start() = 0;
  virtual Done openShift(const std::string& cashier) = 0;
  // A whole receipt; the till cancels the receipt itself when a step of it fails.
  virtual Answer<Fiscal> sell(const Sale& sale) = 0;
  virtual Done xReport() = 0;
  // Cancels a receipt left open on the register (by a till before it); refused when none is.
  virtual Done cancelReceipt() = 0;
  // A whole receipt in one call with an idempotency key; `crash` names the emulator's "Crash"
  // control for this call (empty for none). A refusal whose code is kOutcomeUnknown is one to
  // retry with the same key.
  virtual Answer<KeyedOutcome> keyedSale(const Sale& sale, const std::string& key, const std::string& crash) = 0;
  // A new driver instance with the register opened, after its host died.
  virtual Done recreate() = 0;
  // The number of the register's last fiscal document, as the emulator keeps it.
  virtual Answer<int64_t> lastDocument() = 0;
  // The emulator's "Connect" control: an unreachable register drops its connection at once.
  virtual Done setReachable(bool reachable) = 0;
  // Opens the register again (after it was unreachable).
  virtual Done reopen() = 0;
  // A driver that crashes in a call, then a new driver instance with the register opened.
  virtual Done crashDriver() = 0;
  // Sends the sale and vanishes from the network at once, without a close.
  virtual Done vanish(const Sale& sale) = 0;
};

}  // namespace soak
