/*
 * Turns what the roles recorded during the soak, and what was read off the service at its end,
 * into a list of named checks with figures and a pass or fail. Evaluate runs the checks one after
 * another; they only read the two inputs, so none depends on another's result. Most compare two
 * independent accounts of the same thing, such as events raised against events received, or
 * receipts told to tills against paper tapes. What falls into a fault's own session on a register
 * is left out through the excuse windows. Several checks also demand that something was seen, so
 * an idle run cannot pass them.
 */
#include "bench/soak/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace soak {

namespace {

// How far a moment may lie outside a fault's own session and still belong to it: a report is
// stamped a little after the call it tells of, and events arrive a little after they are sent.
constexpr int64_t kExcuseMarginNs = kSecondNs;

// The margin widens the window at both ends before the test: a fault from 10 s to 14 s excuses
// what happened from 9 s to 15 s. A register without windows is never excused.
bool excused(const Records& r, const std::string& serial, int64_t t) {
  auto it = r.excused.find(serial);
  if (it == r.excused.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Window& w) {
    return Window{w.from - kExcuseMarginNs, w.to + kExcuseMarginNs}.contains(t);
  });
}

// No margin here, unlike excused: a moment just before the terminal began to watch stays
// uncounted. A register without windows is never covered, so none of its events count.
bool covered(const Records& r, const std::string& serial, int64_t t) {
  auto it = r.covered.find(serial);
  if (it == r.covered.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Window& w) { return w.contains(t); });
}

// Events a terminal should have had: while it watched, outside the faults' own sessions.
bool counted(const Records& r, const std::string& serial, int64_t t) { return covered(r, serial, t) && !excused(r, serial, t); }

// A kind left out here is compared by number only, and only if it stands in the list at the end of
// tallyRegister. A new kind of event has to go into one of the two places, or its loss goes
// unnoticed.
bool identified(const std::string& kind) {
  return kind == event::kCashier || kind == event::kReceipt || kind == event::kImcLocal || kind == event::kImcOnline;
}

// One tally runs through all watched registers, so the examples are the first three of the whole
// check, not three for each register.
struct EventTally {
  int64_t expected = 0, received = 0, lost = 0, unexpected = 0, permissions = 0;
  std::vector<std::string> examples;
  void example(const std::string& text) {
    if (examples.size() < 3) examples.push_back(text);
  }
};

// One register's events. Those that name something (a cashier, a receipt's codes, a marking
// code) are matched one by one; shift events and errors, which name nothing, are counted.
void tallyRegister(const Records& r, const std::string& serial, EventTally& tally) {
  // The counted maps hold events inside the counted time, the All maps those of any time. Each
  // side's counted events are matched against all of the other's, so one raised just inside the
  // edge and received just outside is neither lost nor unexpected. If two are raised in time and
  // only one of them arrives in time, the other later, then 2 - 2 gives no loss.
  std::map<std::pair<std::string, std::string>, int64_t> expectedCounted, expectedAll, receivedAll, receivedCounted;
  std::map<std::string, int64_t> plainExpected, plainReceived;
  auto expected = r.expected.find(serial);
  for (const auto& e : expected == r.expected.end() ? std::vector<Event>{} : expected->second) {
    const bool in = counted(r, serial, e.t);
    if (identified(e.kind)) {
      ++expectedAll[{e.kind, e.id}];
      if (in) ++expectedCounted[{e.kind, e.id}];
    } else if (in) {
      ++plainExpected[e.kind];
    }
    // Adds 1 or 0. The received figure below has no such filter, so the two totals may differ
    // although nothing was lost.
    tally.expected += in;
  }
  auto received = r.received.find(serial);
  for (const auto& e : received == r.received.end() ? std::vector<Event>{} : received->second) {
    const bool in = counted(r, serial, e.t);
    if (e.kind == event::kPermission) {
      ++tally.permissions;  // asked of a terminal that has not yet allowed marking-code work: its own business
      continue;
    }
    ++tally.received;
    if (identified(e.kind)) {
      ++receivedAll[{e.kind, e.id}];
      if (in) ++receivedCounted[{e.kind, e.id}];
    } else if (in) {
      ++plainReceived[e.kind];
    }
  }
  for (const auto& [key, n] : expectedCounted) {
    // A key never received is created here with 0, so the whole expected number is missing. A
    // negative result means more arrived than were counted, which the next loop judges against all
    // that was raised.
    const int64_t missing = n - receivedAll[key];
    if (missing <= 0) continue;
    tally.lost += missing;
    tally.example(fmt::format("{} lost {} \"{}\"", serial, key.first, key.second));
  }
  for (const auto& [key, n] : receivedCounted) {
    const int64_t extra = n - expectedAll[key];
    if (extra <= 0) continue;
    tally.unexpected += extra;
    tally.example(fmt::format("{} got {} \"{}\" {} time(s) more than raised", serial, key.first, key.second, extra));
  }
  // Without a name only the numbers can be compared, for each kind and register. With 5 raised and
  // 3 received the difference is -2, and subtracting it adds 2 to lost.
  for (const char* kind : {event::kShiftOpened, event::kShiftClosed, event::kError, event::kIsmNotice}) {
    const int64_t difference = plainReceived[kind] - plainExpected[kind];
    if (difference < 0) tally.lost -= difference;
    if (difference > 0) tally.unexpected += difference;
    if (difference != 0)
      tally.example(fmt::format("{} {}: {} raised, {} received", serial, kind, plainExpected[kind], plainReceived[kind]));
  }
}

Check eventsCheck(const Records& r) {
  EventTally tally;
  for (const auto& serial : r.watched) tallyRegister(r, serial, tally);
  std::string figures = fmt::format("{} registers watched: {} events raised while watched, {} received in all; {} lost, {} "
                                    "unexpected (beyond the faults' own sessions); {} permission requests",
                                    r.watched.size(), tally.expected, tally.received, tally.lost, tally.unexpected,
                                    tally.permissions);
  if (!tally.examples.empty()) figures += fmt::format("; e.g. {}", fmt::join(tally.examples, "; "));
  // At least one event must have been expected; otherwise a run in which the terminals watched
  // nothing would pass with no losses.
  return {"terminal events", figures, tally.lost == 0 && tally.unexpected == 0 && tally.expected > 0};
}

Check receiptsCheck(const Records& r) {
  int64_t confirmedAnswers = 0, unconfirmed = 0;
  // Goes through the roles that answered, and one without a confirmation counts 0. A role with 12
  // answers and 12 confirmed adds nothing to unconfirmed; a killed one with 8 answers and no entry
  // adds 8.
  for (const auto& [role, answered] : r.answeredBy) {
    const auto it = r.confirmedBy.find(role);
    const int64_t confirmed = it == r.confirmedBy.end() ? 0 : it->second;
    confirmedAnswers += confirmed;
    unconfirmed += answered - confirmed;
  }
  // Refusals inside a fault's session are expected and only show in the total; those outside fail
  // the check.
  std::vector<std::string> refusedOutside;
  for (const auto& refusal : r.refused)
    if (!excused(r, refusal.serial, refusal.t))
      refusedOutside.push_back(fmt::format("{}: {} {}", refusal.serial, refusal.code, refusal.why));
  const int64_t wrong = static_cast<int64_t>(r.wrong.size() + r.countMismatches.size());
  std::string figures = fmt::format(
      "{} requested, {} answered, {} refused ({} beyond the faults' own sessions); the emulator counts {} for {} answered "
      "(the other {} died with their killed or vanished sessions); {} answered wrongly",
      r.receipts, r.answered, r.refused.size(), refusedOutside.size(), r.emulatorCount, confirmedAnswers, unconfirmed, wrong);
  for (const auto& list : {r.wrong, r.countMismatches, refusedOutside})
    if (!list.empty()) figures += "; e.g. " + list.front();
  // The emulator's count must equal the confirmed answers exactly. The unconfirmed ones are told
  // in the figures but do not fail the check by themselves.
  return {"receipts", figures, wrong == 0 && refusedOutside.empty() && r.answered > 0 && r.emulatorCount == confirmedAnswers};
}

// The receipts on a register's paper tape (emulator/tape.cpp: documents between lines of "=",
// a receipt with its "ИТОГ"), by the cashier printed on each: their fiscal document numbers.
using Tape = std::map<std::string, std::vector<int64_t>>;

// Reads line by line, carrying the cashier and whether a total was seen until the next separator
// resets both. A document number is kept only after a total, so documents of other kinds are
// passed over. A tape that cannot be opened gives nullopt, which the caller tells apart from a
// tape without receipts.
std::optional<Tape> readTape(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Tape tape;
  std::string line, cashier;
  bool receipt = false;
  // The sizes of these prefixes are in bytes, as are the positions that find returns, so the
  // offsets below agree although a Cyrillic letter takes two bytes in UTF-8.
  static const std::string kCashier = "КАССИР ", kDocument = "ФД ";
  while (std::getline(in, line)) {
    if (line.starts_with("=====")) {
      cashier.clear();
      receipt = false;
    } else if (line.starts_with(kCashier)) {
      // The name ends at the first double space, or at the end of the line if there is none. In
      // "КАССИР Anna  1" the prefix takes 13 bytes and the double space is at 17, which leaves 4
      // bytes, "Anna".
      cashier = line.substr(kCashier.size(), line.find("  ") == std::string::npos ? std::string::npos
                                                                                    : line.find("  ") - kCashier.size());
    } else if (line.starts_with("ИТОГ")) {
      receipt = true;
    } else if (const auto at = line.rfind(kDocument); receipt && line.starts_with("ФН ") && at != std::string::npos) {
      // Conversion stops at the first character that is not a digit, so text after the number does
      // no harm. "ФН 99 ФД 45" stores 45.
      tape[cashier].push_back(std::atoll(line.c_str() + at + kDocument.size()));
    }
  }
  return tape;
}

// The tills' ledgers against the registers' own paper tapes: every receipt a till was answered
// (or a keyed sale the register settled) is on its register's tape once, as the document the
// till was told; no sale is on a tape twice; every keyed sale's unknown outcome was settled.
Check registerLedgerCheck(const Records& r, const Ending& e) {
  // Each register's tape is read once, however many sales it has. A missing tape is kept as an
  // empty optional, so every sale on that register is reported.
  std::map<std::string, std::optional<Tape>> tapes;
  for (const auto& sold : r.sold)
    if (!tapes.contains(sold.serial)) tapes[sold.serial] = readTape(e.registersDir + "/" + sold.serial + ".tape.txt");
  std::vector<std::string> wrong;
  int64_t byRegister = 0, keyedByCall = 0;
  for (const auto& sold : r.sold) {
    byRegister += sold.settledByRegister;
    keyedByCall += !sold.key.empty() && !sold.settledByRegister;
    const auto& tape = tapes[sold.serial];
    if (!tape) {
      wrong.push_back(fmt::format("{}: no paper tape", sold.serial));
      continue;
    }
    const auto it = tape->find(sold.cashier);
    // Comparing with a list of exactly one number catches three errors at once. For a till told
    // 45, the tape must give [45]; an empty list, [46] and [45, 45] are all wrong. The cashier's
    // name is the key, so it has to be different for each sale on a register.
    const std::vector<int64_t> printed = it == tape->end() ? std::vector<int64_t>{} : it->second;
    if (printed != std::vector<int64_t>{sold.document})
      wrong.push_back(fmt::format("{} \"{}\"{}: told document {}, the tape holds [{}]", sold.serial, sold.cashier,
                                  sold.key.empty() ? "" : " key " + sold.key, sold.document, fmt::join(printed, ", ")));
  }
  int64_t printed = 0;
  // Goes over the tapes rather than the sales, so it also finds a receipt printed twice that no
  // till was told of.
  for (const auto& [serial, tape] : tapes)
    for (const auto& [cashier, documents] : tape ? *tape : Tape{}) {
      printed += static_cast<int64_t>(documents.size());
      if (documents.size() > 1) wrong.push_back(fmt::format("{} \"{}\" printed {} times", serial, cashier, documents.size()));
    }
  std::string figures = fmt::format(
      "{} receipts told to tills, each checked on its register's tape ({} receipts printed on {} tapes); {} keyed sales: "
      "{} answered by their call or its retry, {} settled by the register as recorded, {} unsettled; {} wrong",
      r.sold.size(), printed, tapes.size(), r.keyedSales, keyedByCall, byRegister, r.unsettled.size(), wrong.size());
  for (const auto& list : {wrong, r.unsettled})
    if (!list.empty()) figures += "; e.g. " + list.front();
  return {"register ledger", figures, !r.sold.empty() && wrong.empty() && r.unsettled.empty()};
}

// An empty log fails too, since no lines would mean that nothing was checked.
Check logLinesCheck(const Ending& e) {
  std::string figures = fmt::format("{} lines in qgs_vexo.log, qgs_lorq.log and the rotated copies kept, {} not JSON",
                                    e.logs.lines, e.logs.malformed);
  if (e.logs.malformed > 0) figures += "; first: " + e.logs.firstMalformed;
  return {"service log lines", figures, e.logs.malformed == 0 && e.logs.lines > 0};
}

Check driverLogsCheck(const Records& r, const Ending& e) {
  if (!e.metrics) return {"driver logs", "no metrics: " + e.metrics.error(), false};
  auto metric = [&](const std::string& name) {
    auto it = e.metrics->find(name);
    // A counter absent from the metrics reads as 0; only a failure to read the metrics at all ends
    // the check early.
    return it == e.metrics->end() ? 0.0 : it->second;
  };
  const auto sorted = static_cast<int64_t>(metric("ovra_driver_logs_sorted_total"));
  const auto failed = static_cast<int64_t>(metric("ovra_driver_logs_sort_failed_total"));
  int64_t withRegister = 0, inFolders = 0, lostToFaults = 0, missing = 0;
  std::vector<std::string> examples;
  for (const auto& [serial, sessions] : r.sessionsWithRegister) {
    auto count = [](const std::map<std::string, int64_t>& m, const std::string& key) {
      auto it = m.find(key);
      return it == m.end() ? int64_t{0} : it->second;
    };
    // A copy the service said had failed accounts for its session too. With 10 sessions, 8 logs
    // found and 1 failed, 1 is missing.
    const int64_t found = count(e.sortedLogs, serial), unsorted = count(e.unsortedLogs, serial);
    withRegister += sessions;
    inFolders += found;
    lostToFaults += unsorted;
    if (found + unsorted != sessions) {
      // The absolute value lets a surplus on one register count as an error instead of hiding a
      // shortage on another.
      missing += std::abs(sessions - found - unsorted);
      if (examples.size() < 3) examples.push_back(fmt::format("{}: {} sessions, {} logs sorted, {} failed", serial, sessions, found, unsorted));
    }
  }
  std::string figures = fmt::format("{} sessions ended, {} sorted by /metrics ({} failed); {} sessions with a register, {} "
                                    "driver logs in vexo_logs/, {} failed to copy (the full disk), {} unaccounted for",
                                    r.sessions, sorted, failed, withRegister, inFolders, lostToFaults, missing);
  if (!examples.empty()) figures += fmt::format("; e.g. {}", fmt::join(examples, "; "));
  return {"driver logs", figures, sorted + failed == r.sessions && failed == 0 && missing == 0};
}

// Takes the values by copy because it sorts them. An empty list gives 0, which the callers treat
// as no data by asking for a first median above 0. For 1, 2, 4 and 9 the result is 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The medians of the first and the last quarter of the run.
template <class T>
std::pair<double, double> quarterMedians(const std::vector<T>& items, const Window& run, const std::function<bool(const T&)>& use,
                                         const std::function<double(const T&)> value) {
  // In a run of 400 s the first quarter is from 0 up to but not including 100 s, the last from
  // just after 300 s up to and including 400 s. Items outside the run fall into neither.
  const int64_t quarter = (run.to - run.from) / 4;
  std::vector<double> first, last;
  for (const auto& item : items) {
    if (!use(item)) continue;
    if (item.t >= run.from && item.t < run.from + quarter) first.push_back(value(item));
    if (item.t > run.to - quarter && item.t <= run.to) last.push_back(value(item));
  }
  return {median(first), median(last)};
}

Check growthCheck(const char* name, const Ending& e, double (*value)(const Sample&), const char* unit) {
  const auto [first, last] = quarterMedians<Sample>(e.samples, e.run, [](const Sample&) { return true; },
                                                    [value](const Sample& s) { return value(s); });
  // Without a first median the ratio is 0, which would meet the limit, so the verdict asks for
  // first > 0 as well. From 1000 kB, 1050 kB at the end still passes.
  const double ratio = first > 0 ? last / first : 0;
  return {name,
          fmt::format("median {:.0f} {} in the first quarter, {:.0f} {} in the last: {:.3f} (at most 1.05; {} samples, every 10 s)",
                      first, unit, last, unit, ratio, e.samples.size()),
          first > 0 && ratio <= 1.05};
}

// Latency of one idle client, early against late in the run: a drift a leak or a backlog would
// cause, with room for a loaded machine's noise (never a speed target).
Check latencyCheck(const Records& r, const Ending& e) {
  // Failed Beeps are kept out of the medians, where a quick error would look like a fast answer.
  // They are counted separately below, and a single one fails the check.
  const auto [first, last] = quarterMedians<Beep>(r.beeps, e.run, [](const Beep& b) { return b.code == 0; },
                                                  [](const Beep& b) { return b.us; });
  // A first median of 400 us allows 1800 us. The fixed part keeps a very small first median from
  // making the bound too tight.
  const double bound = 2 * first + 1000;
  int64_t failed = 0;
  for (const auto& beep : r.beeps) failed += beep.code != 0;
  return {"probe Beep latency",
          fmt::format("median {:.0f} us in the first quarter, {:.0f} us in the last (at most {:.0f}: twice the first and 1 ms); "
                      "{} of {} Beeps failed",
                      first, last, bound, failed, r.beeps.size()),
          first > 0 && last <= bound && failed == 0};
}

Check healthCheck(const Records& r, const Ending& e) {
  int64_t serving = 0, registers = 0, outside = 0;
  std::string example;
  for (const auto& [serial, changes] : r.health) {
    ++registers;
    std::string last;
    for (const auto& [t, status] : changes) {
      // Relies on the changes being in order of time. Whatever comes after the run's end has no
      // say in the register's last status.
      if (t > e.run.to) break;
      last = status;
      // The counter stands last in the condition, so it grows only for changes that are not
      // excused, and the first of these becomes the example.
      if (status != "SERVING" && !excused(r, serial, t) && outside++ == 0) example = fmt::format("{} {}", serial, status);
    }
    // A register with no change before the end has an empty last status and so counts as not
    // serving.
    serving += last == "SERVING";
  }
  std::string figures = fmt::format("{} of {} registers SERVING at the end of the run; {} changes away from SERVING beyond the "
                                    "faults' own sessions",
                                    serving, registers, outside);
  if (!example.empty()) figures += "; e.g. " + example;
  return {"register health", figures, registers > 0 && serving == registers && outside == 0};
}

// A skipped fault does not fail the check; it only shows in the figures.
Check faultsCheck(const Ending& e) {
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& f : e.faults) {
    passed += f.verdict == Verdict::Passed;
    failed += f.verdict == Verdict::Failed;
    skipped += f.verdict == Verdict::Skipped;
  }
  return {"faults", fmt::format("{} injected: {} passed, {} failed, {} skipped", e.faults.size(), passed, failed, skipped),
          failed == 0};
}

Check problemsCheck(const Records& r, const Ending& e) {
  std::vector<std::string> told = e.trouble;
  for (const auto& p : r.problems) told.push_back(fmt::format("{}: {}", p.role, p.what));
  std::string figures = fmt::format("{} problems told by the roles or met by the shop", told.size());
  // The minimum keeps the end of the range inside the list when fewer than three problems were
  // told.
  if (!told.empty()) figures += fmt::format("; {}", fmt::join(told.begin(), told.begin() + std::min<size_t>(told.size(), 3), "; "));
  return {"roles", figures, told.empty()};
}

// An empty exit status, from a service still running, does not compare equal to 0, so it fails
// just as a nonzero status does.
Check stopCheck(const Ending& e) {
  return {"service stop", e.exitStatus ? fmt::format("SIGTERM: exit status {}", *e.exitStatus) : "SIGTERM: still running a minute later",
          e.exitStatus == 0};
}

}  // namespace

std::vector<Check> Evaluate(const Records& records, const Ending& ending) {
  return {
      eventsCheck(records),
      receiptsCheck(records),
      registerLedgerCheck(records, ending),
      logLinesCheck(ending),
      driverLogsCheck(records, ending),
      growthCheck("service memory", ending, [](const Sample& s) { return static_cast<double>(s.figures.rssKb); }, "kB"),
      growthCheck("service threads", ending, [](const Sample& s) { return static_cast<double>(s.figures.threads); }, "threads"),
      latencyCheck(records, ending),
      healthCheck(records, ending),
      faultsCheck(ending),
      problemsCheck(records, ending),
      stopCheck(ending),
  };
}

}  // namespace soak
