/*
 * Turns the report lines of the roles into the tallies the final checks read, and lets the parent
 * wait for a line. record() parses a line and passes it to take(), which keeps the latest line per
 * key and updates the records by kind; waitFor() and last() look up those same keys. One mutex
 * guards both the records and the latest lines.
 */
#include "bench/soak/ledger.h"

#include <fmt/format.h>

namespace soak {

// Identifies a role in tallies and lookups: kind Pos, serial A1 and incarnation 2 give pos A1#2,
// so a later incarnation is counted apart from the one before it.
std::string Role::name() const {
  // Indexed by the value of RoleKind, so the order must match the enum.
  static const char* const kNames[] = {"pos", "bridge", "terminal", "watcher", "probe", "flooder"};
  std::string text = kNames[static_cast<int>(kind)];
  if (!serial.empty()) text += " " + serial;
  if (incarnation > 0) text += fmt::format("#{}", incarnation);
  return text;
}

Ledger::Ledger(std::set<std::string> watched) { records_.watched = std::move(watched); }

// Empty parts are left out: a, b and c give a:b:c, while a and b alone give a:b.
std::string Ledger::key(const std::string& kind, const std::string& name, const std::string& phase) {
  std::string k = kind;
  if (!name.empty()) k += ":" + name;
  if (!phase.empty()) k += ":" + phase;
  return k;
}

void Ledger::record(const Role& role, const std::string& line) {
  auto parsed = Json::parse(line, nullptr, false);
  std::lock_guard lock(mu_);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("k") || !parsed.contains("t")) {
    // A role writes only report lines: anything else is a crash message or the like.
    records_.problems.push_back({role.name(), "said: " + line, nowNs()});
  } else {
    try {
      take(role, parsed);
    } catch (const Json::exception& e) {  // a field of another kind than the roles write
      records_.problems.push_back({role.name(), fmt::format("said {}: {}", line, e.what()), nowNs()});
    }
  }
  // Wakes the waiters after every line, since each waiter checks for its own match.
  arrived_.notify_all();
}

// Runs with mu_ held by record(). The line is filed under its kind, then also with its name and
// its phase when present, so a waiter can ask as broadly or as exactly as it needs.
void Ledger::take(const Role& role, const Json& line) {
  const std::string kind = line["k"];
  const int64_t t = line["t"];
  auto& lasts = lastLines_[role.name()];
  lasts[kind] = line;
  if (line.contains("name")) {
    lasts[key(kind, line["name"], "")] = line;
    if (line.contains("phase")) lasts[key(kind, line["name"], line["phase"])] = line;
  }
  Records& r = records_;
  if (kind == report::kSession) {
    ++r.sessions;
  } else if (kind == report::kRegister) {
    ++r.sessionsWithRegister[line.value("serial", "")];
  } else if (kind == report::kExpect) {
    if (r.watched.contains(role.serial)) r.expected[role.serial].push_back({line["ev"], line["id"], t});
  } else if (kind == report::kReceived) {
    r.received[role.serial].push_back({line["ev"], line["id"], t});
  } else if (kind == report::kReceipt) {
    ++r.receipts;
    if (line.value("ok", false)) {
      ++r.answered;
      ++r.answeredBy[role.name()];
      if (line.contains("wrong")) r.wrong.push_back(fmt::format("{}: {}", role.name(), line["wrong"].get<std::string>()));
      r.sold.push_back({role.serial, line["cashier"], line["document"], "", false});
    } else {
      r.refused.push_back({role.serial, t, line.value("code", 0), line.value("why", "")});
    }
  } else if (kind == report::kKeyed) {
    ++r.keyedSales;
    const std::string settled = line["settled"];
    // A sale settled by the register counts as sold but not as answered, because the till learned
    // of it without a normal answer.
    if (settled == "register" || settled == "call") {
      r.sold.push_back({role.serial, line["cashier"], line["document"], line["key"], settled == "register"});
      if (settled == "call") {  // a receipt of its instance like any other
        ++r.receipts;
        ++r.answered;
        ++r.answeredBy[role.name()];
      }
    } else if (settled == "refused") {  // the register said no: nothing sold, as with any refused receipt
      ++r.receipts;
      r.refused.push_back({role.serial, t, line.value("code", 0), line.value("why", "")});
    } else {
      r.unsettled.push_back(fmt::format("{}: {} still unknown", role.name(), line["key"].get<std::string>()));
    }
  } else if (kind == report::kInstance) {
    const int64_t answered = line["answered"], counted = line["emulator"];
    r.confirmedBy[role.name()] += answered;
    r.emulatorCount += counted;
    if (answered != counted)
      r.countMismatches.push_back(fmt::format("{}: {} receipts answered, the emulator counts {}", role.name(), answered, counted));
  } else if (kind == report::kHealth) {
    r.health[line["serial"]].emplace_back(t, line["status"]);
  } else if (kind == report::kBeep) {
    r.beeps.push_back({t, line["us"], line["code"]});
  } else if (kind == report::kProblem) {
    r.problems.push_back({role.name(), line.value("what", ""), t});
  }
}

// The wait releases mu_, so record() can go on meanwhile. The test also runs before the first
// wait, so a line that has already come counts if its stamp is new enough: with since at 500, a
// line at 499 is passed over and one at 500 matches. The result is empty at the deadline.
std::optional<Json> Ledger::waitFor(const Role& role, const std::string& kind, int64_t since,
                                    std::chrono::milliseconds deadline, const std::string& name, const std::string& phase) {
  const std::string k = key(kind, name, phase);
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  arrived_.wait_for(lock, deadline, [&] {
    auto& lasts = lastLines_[role.name()];
    auto it = lasts.find(k);
    if (it == lasts.end() || it->second["t"].get<int64_t>() < since) return false;
    found = it->second;
    return true;
  });
  return found;
}

// Answers at once with the latest line, whatever its age, where waitFor() would demand a recent
// one.
std::optional<Json> Ledger::last(const Role& role, const std::string& kind, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& lasts = lastLines_[role.name()];
  auto it = lasts.find(key(kind, name, ""));
  if (it == lasts.end()) return std::nullopt;
  return it->second;
}

void Ledger::excuse(const std::string& serial, Window window) {
  std::lock_guard lock(mu_);
  records_.excused[serial].push_back(window);
}

void Ledger::cover(const std::string& serial, Window window) {
  std::lock_guard lock(mu_);
  records_.covered[serial].push_back(window);
}

}  // namespace soak
