// What reading a bridge frame's JSON really costs, against what the bridge charges for it; run by
// hand: build/bridge_json_cost_bench [length, default 4194304]
// For payloads of many shapes (the requests clients send, and the densest texts an attacker
// can make) it counts the heap bytes alive at the peak of DecodeObject, with every operator new
// counted by its malloc chunk, and prints them per byte of the payload beside ParseCost and
// the allowance of a frame of that length. A line marked "UNDER" is a shape whose cost the
// scan underestimates; the last line says whether there was any.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "internal/tcp_bridge/bridge_json.h"
#include "internal/tcp_bridge/memory_budget.h"

namespace {

std::atomic<size_t> live{0}, peak{0};

void* counted(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  // The chunk the allocation takes: what it can use and malloc's header.
  const size_t now = live += malloc_usable_size(p) + 16;
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  live -= malloc_usable_size(p) + 16;
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

// `unit` repeated inside `open` ... `close`, separated by commas, to about `length` bytes.
std::string repeated(const std::string& open, const std::string& unit, const std::string& close, size_t length) {
  std::string text = open;
  while (text.size() + unit.size() + 1 + close.size() <= length) {
    if (text.size() > open.size()) text += ',';
    text += unit;
  }
  return text + close;
}

// One more than the largest power of two that leaves room in `length` for a few more bytes:
// a buffer grown to hold that many has just doubled.
size_t pastPower(size_t length) {
  size_t power = 1;
  while (power * 2 + 32 < length) power *= 2;
  return power + 1;
}

// Object members with distinct keys.
std::string members(size_t length) {
  std::string text = "{";
  for (size_t i = 0; text.size() + 24 < length; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

// A callMethod sale of `positions` positions, its record as one JSON text, the way clients send it.
std::string sale(size_t length) {
  std::string record = R"({"type":"sell","items":[)";
  for (size_t i = 0; record.size() + 200 < length; ++i)
    record += std::string(i ? "," : "") + R"({"type":"position","name":"Хлеб белый нарезной","price":45.5,"quantity":1,"tax":{"type":"vat20"}})";
  record += R"(],"payments":[{"type":"cash","sum":100}]})";
  std::string escaped;
  for (char c : record) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  return R"({"task":"callMethod","uuid":"5","json":")" + escaped + R"("})";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t length = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : size_t{4} << 20;
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
  };
  const std::vector<Shape> shapes = {
      {"state request", [](size_t) { return std::string(R"({"task":"state","uuid":17})"); }},
      {"callMethod sale", sale},
      {"one long string", [](size_t n) { return R"({"task":"ping","pad":")" + std::string(n - 26, 'x') + "\"}"; }},
      {"long string, 2^k+1", [](size_t n) { return R"({"task":"ping","pad":")" + std::string(pastPower(n), 'x') + "\"}"; }},
      {"unterminated string", [](size_t n) { return "{\"a\":\"" + std::string(n - 6, 'x'); }},
      {"unterminated, 2^k+1", [](size_t n) { return "{\"a\":\"" + std::string(pastPower(n), 'x'); }},
      {"string with a control char", [](size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\x01\"}"; }},
      {"control char, 2^k+1", [](size_t n) { return "{\"a\":\"" + std::string(pastPower(n), 'x') + "\x01\"}"; }},
      {"long number", [](size_t n) { return "{\"a\":" + std::string(n - 6, '1') + "}"; }},
      {"long number, 2^k+1", [](size_t n) { return "{\"a\":" + std::string(pastPower(n), '1') + "}"; }},
      {"bad literal, 2^k+1", [](size_t n) { return "{\"a\":" + std::string(pastPower(n), 't') + "}"; }},
      {"[{},{},...]", [](size_t n) { return repeated("[", "{}", "]", n); }},
      {"[[],[],...]", [](size_t n) { return repeated("[", "[]", "]", n); }},
      {"[0,0,...]", [](size_t n) { return repeated("[", "0", "]", n); }},
      {"[\"\",\"\",...]", [](size_t n) { return repeated("[", "\"\"", "]", n); }},
      {"[16-byte strings]", [](size_t n) { return repeated("[", "\"" + std::string(16, 's') + "\"", "]", n); }},
      {"[[0],[0],...]", [](size_t n) { return repeated("[", "[0]", "]", n); }},
      {"[{\"a\":0},...]", [](size_t n) { return repeated("[", R"({"a":0})", "]", n); }},
      {"{\"0\":0,\"1\":0,...}", members},
      {"[{},...,{} then garbage", [](size_t n) { return repeated("[", "{}", "", n - 2) + ",x"; }},
  };
  bool under = false;
  std::printf("%-28s %10s %12s %12s %10s %10s\n", "payload", "bytes", "peak", "ParseCost", "peak/byte",
              "cost/byte");
  for (const auto& shape : shapes) {
    const std::string text = shape.make(length);
    const size_t before = live.load();
    peak = before;
    { auto decoded = tcp_bridge::DecodeObject(text); }
    const size_t used = peak.load() - before;
    const uint64_t cost = tcp_bridge::ParseCost(text);
    const bool fits = cost <= tcp_bridge::ParseAllowance(static_cast<uint32_t>(text.size()));
    under |= cost < used;
    std::printf("%-28s %10zu %12zu %12llu %10.1f %10.1f %s%s\n", shape.name, text.size(), used,
                static_cast<unsigned long long>(cost), double(used) / double(text.size()),
                double(cost) / double(text.size()), fits ? "read" : "refused", cost < used ? " UNDER" : "");
  }
  std::printf("%s\n", under ? "ParseCost underestimates some shape" : "ParseCost bounds every shape");
  return under ? 1 : 0;
}
