#pragma once
// Everything the roles report, kept by the parent for the checks at the end: the events each
// register's cashier expects its terminal to get and those the terminal got, every receipt and
// every driver instance's count, health changes, the probe's Beeps, the faults' own sessions
// (windows of time per register that the checks excuse), and problems.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/soak/wire.h"

namespace soak {

enum class RoleKind { Pos, Bridge, Terminal, Watcher, Probe, Flooder };

struct Role {
  RoleKind kind;
  std::string serial;  // the register it works at or watches; empty for the watcher
  int incarnation = 0;
  std::string name() const;
  bool cashier() const { return kind == RoleKind::Pos || kind == RoleKind::Bridge; }
};

struct Event {
  std::string kind, id;
  int64_t t = 0;
};

// A span of CLOCK_MONOTONIC time in nanoseconds.
struct Window {
  int64_t from = 0, to = 0;
  bool contains(int64_t t) const { return t >= from && t <= to; }
};

struct Refused {
  std::string serial;
  int64_t t = 0;
  int code = 0;
  std::string why;
};

struct Problem {
  std::string role, what;
  int64_t t = 0;
};

// A receipt the register made for a till, as the till was told: by its answer, or by the
// register settling a keyed sale's unknown outcome.
struct Sold {
  std::string serial, cashier;  // the cashier's name is the sale's own (cashier.cpp)
  int64_t document = 0;
  std::string key;              // the idempotency key; empty for a sale without one
  bool settledByRegister = false;
};

struct Beep {
  int64_t t = 0;
  double us = 0;
  int code = 0;
};

// What the roles reported, as plain data for the checks.
struct Records {
  std::set<std::string> watched;                       // registers with a terminal
  std::map<std::string, std::vector<Event>> expected;  // by register, of the watched ones
  std::map<std::string, std::vector<Event>> received;  // by register its terminal is bound to
  std::map<std::string, std::vector<Window>> covered;  // when a terminal's nine subscriptions were open
  std::map<std::string, std::vector<Window>> excused;  // the faults' own sessions, by register

  int64_t receipts = 0, answered = 0;
  std::vector<Refused> refused;
  std::vector<std::string> wrong;                     // answers that cannot be right, with why
  std::map<std::string, int64_t> answeredBy;          // by role
  std::map<std::string, int64_t> confirmedBy;         // by role: answered in instances the emulator counted
  int64_t emulatorCount = 0;                          // receipts of all counted instances, by the emulator
  std::vector<std::string> countMismatches;
  std::vector<Sold> sold;                             // every receipt answered with its document, keyed ones included
  int64_t keyedSales = 0;                             // sales with an idempotency key
  std::vector<std::string> unsettled;                 // keyed sales still unknown when their till ended

  int64_t sessions = 0;                               // sessions the roles began at the register access port
  std::map<std::string, int64_t> sessionsWithRegister;  // by register: sessions that opened it

  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> health;  // by register
  std::vector<Beep> beeps;
  std::vector<Problem> problems;
};

class Ledger {
 public:
  explicit Ledger(std::set<std::string> watched);

  // One report line of a role.
  void record(const Role& role, const std::string& line);
  // Waits until the role reports a line of `kind` (with "name" and "phase" when given) stamped
  // at or after `since`; that line.
  std::optional<Json> waitFor(const Role& role, const std::string& kind, int64_t since, std::chrono::milliseconds deadline,
                              const std::string& name = "", const std::string& phase = "");
  // The last line of `kind` the role reported, if any.
  std::optional<Json> last(const Role& role, const std::string& kind, const std::string& name = "");

  void excuse(const std::string& serial, Window window);
  void cover(const std::string& serial, Window window);

  template <class F>
  auto read(F f) const {
    std::lock_guard lock(mu_);
    return f(records_);
  }

 private:
  static std::string key(const std::string& kind, const std::string& name, const std::string& phase);
  void take(const Role& role, const Json& line);

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  Records records_;
  std::map<std::string, std::map<std::string, Json>> lastLines_;  // by role, by key
};

}  // namespace soak
