// The paper tape: each fiscal document as the register's printer lays it out, 40 columns wide.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "emulator/shared_register.h"

namespace emulator {
namespace {

constexpr std::size_t kTapeWidth = 40;

// Indexed by the receipt type's number; the empty first entry keeps the names aligned with numbers
// that start at 1.
constexpr std::string_view kTapeReceiptKinds[] = {
    "", "ПРИХОД", "ВОЗВРАТ ПРИХОДА", "КОРРЕКЦИЯ ПРИХОДА", "КОРРЕКЦИЯ ВОЗВРАТА ПРИХОДА",
    "РАСХОД", "ВОЗВРАТ РАСХОДА", "КОРРЕКЦИЯ РАСХОДА", "КОРРЕКЦИЯ ВОЗВРАТА РАСХОДА",
};

constexpr std::string_view kTapePaymentKinds[] = {
    "НАЛИЧНЫМИ", "БЕЗНАЛИЧНЫМИ", "ПРЕДВАРИТЕЛЬНАЯ ОПЛАТА", "ПОСЛЕДУЮЩАЯ ОПЛАТА", "ИНАЯ ФОРМА ОПЛАТЫ",
};

// Characters, not bytes, so that Cyrillic lines up too.
std::size_t widthOf(std::string_view utf8) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes, those of the form 10xxxxxx: "ИНН" is six bytes but counts as
  // 3.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// `left` and `right` at the two edges of one line.
std::string tapeLine(std::string_view left, std::string_view right = {}) {
  if (right.empty()) return std::string(left) + "\n";
  const std::size_t used = widthOf(left) + widthOf(right);
  // "ИТОГ" and "=150.00" take 4 and 7 characters, which leaves 29 spaces between them. Texts too
  // long for the line still get one space and run past the width.
  return std::string(left) + std::string(used < kTapeWidth ? kTapeWidth - used : 1, ' ') + std::string(right) + "\n";
}

// Amounts are whole hundredths: -1205 gives "-12.05". The sign is written apart because -5 / 100
// is 0 and would lose it; this way it prints "-0.05".
std::string rublesText(Money money) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", money < 0 ? "-" : "", static_cast<long long>(std::llabs(money) / 100),
                static_cast<long long>(std::llabs(money) % 100));
  return text;
}

std::string quantityText(double q) {
  char text[32];
  // %g drops trailing zeros, so 1.0 prints as "1" and 0.5 as "0.5".
  std::snprintf(text, sizeof text, "%g", q);
  return text;
}

// The fiscal sign stands in for the storage's signature: ten digits drawn from what it signs.
std::string fiscalSign(const Identity& id, const FiscalDocument& doc) {
  std::uint64_t hash = 14695981039346656037ull;
  // The slashes keep neighbouring numbers apart: document 1 with total 23 and document 12 with
  // total 3 would otherwise feed the hash the same digits.
  for (unsigned char c : id.serialNumberFn + "/" + std::to_string(doc.number) + "/" + std::to_string(doc.total))
    hash = (hash ^ c) * 1099511628211ull;
  // The remainder is at most 8999999999, so the sum lies between 1000000000 and 9999999999 and has
  // ten digits without padding.
  return std::to_string(1000000000 + hash % 9000000000);
}

}  // namespace

std::string printOnTape(const Printout& p, const Identity& id) {
  const FiscalDocument& doc = p.document;
  std::string out = std::string(kTapeWidth, '=') + "\n";
  out += tapeLine(id.modelName, "ЗН ККТ " + id.serialNumber);
  out += tapeLine("ИНН " + id.vatin, "РН ККТ " + id.regNumber);
  // A document without a receipt type gets its title alone, and further down no total, payments or
  // change.
  out += tapeLine(p.title, p.receiptType ? std::string(kTapeReceiptKinds[static_cast<unsigned>(*p.receiptType)]) : "");
  out += tapeLine("СМЕНА " + std::to_string(doc.shiftNumber),
              doc.receiptNumber ? "ЧЕК " + std::to_string(doc.receiptNumber) : std::string());
  if (!p.cashier.name.empty())
    out += tapeLine("КАССИР " + p.cashier.name, p.cashier.vatin.empty() ? "" : "ИНН " + p.cashier.vatin);
  for (const Item& item : p.items) {
    out += item.name + "\n";
    // The line total is rounded to a whole hundredth: a price of 9999 times 0.333 is 3329.667,
    // which becomes 3330 and prints as "=33.30".
    out += tapeLine("  " + quantityText(item.quantity) + " x " + rublesText(item.price),
                "=" + rublesText(std::llround(static_cast<double>(item.price) * item.quantity)));
    if (!item.markingCode.empty()) out += "  [М] " + item.markingCode + "\n";
  }
  if (p.receiptType) {
    out += tapeLine("ИТОГ", "=" + rublesText(doc.total));
    for (const auto& [type, sum] : p.payments) out += tapeLine(kTapePaymentKinds[static_cast<unsigned>(type)], "=" + rublesText(sum));
    if (doc.change != 0) out += tapeLine("СДАЧА", "=" + rublesText(doc.change));
  }
  out += tapeLine(formatDateTime(doc.time));
  out += tapeLine("ФН " + id.serialNumberFn, "ФД " + std::to_string(doc.number));
  // An empty left text pushes the sign to the right edge: 13 characters after 27 spaces.
  out += tapeLine("", "ФП " + fiscalSign(id, doc));
  return out;
}

}  // namespace emulator
