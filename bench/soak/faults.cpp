/*
 * Provokes the soak's faults one at a time and judges whether the service recovers. A fault
 * usually picks a register by the round, notes the moment, kills a role or sends it a command, and
 * then waits for the ledger or the service's metrics to show the recovery. The moment has to be
 * noted before the action, because the waits look only at reports from then on. Faults that
 * disturb a register's session also write an excuse into the shared ledger, so that the final
 * checks leave that time out. Faults() lists them with their texts.
 */
#include "bench/soak/faults.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace soak {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sent to the cashier as part of the command and told in the result. It has to stay below the 60 s
// that dropRegister waits for the register to come back.
constexpr int kDropSeconds = 10;
// The texts in Faults() write out these 20 s, 32 calls and 3 s by hand, so change them together.
constexpr auto kDiskFullFor = 20s;
constexpr int kFloodCalls = 32;
constexpr auto kFloodFor = 3s;

double secondsSince(int64_t ns) { return static_cast<double>(nowNs() - ns) / 1e9; }

FaultOutcome passed(std::string target, std::string detail) { return {Verdict::Passed, std::move(target), std::move(detail)}; }
FaultOutcome failed(std::string target, std::string detail) { return {Verdict::Failed, std::move(target), std::move(detail)}; }

// The registers a fault can hit, those with a terminal first, taken in turn.
std::string inTurn(const FaultContext& c, RoleKind kind) {
  auto serials = c.shop.plan().serials(kind);
  const auto watched = c.shop.plan().watched();
  // A stable partition keeps the plan's order within both groups, so the same round picks the same
  // register in every run of the same plan. Of A, B, C and D with only C watched, the order
  // becomes C, A, B, D; round 0 takes C and round 5 takes A.
  std::stable_partition(serials.begin(), serials.end(), [&](const std::string& s) {
    return std::find(watched.begin(), watched.end(), s) != watched.end();
  });
  // The plan must have at least one register of this kind, or the remainder would divide by zero.
  return serials[static_cast<size_t>(c.round) % serials.size()];
}

// Excuses the register from the checks from `from` until the end of the scope (and a margin
// after it, for a terminal to follow its register to the new session): the fault's own session.
class OwnSession {
 public:
  OwnSession(Ledger& ledger, std::string serial, int64_t from) : ledger_(ledger), serial_(std::move(serial)), from_(from) {}
  // Writing the excuse in the destructor covers every return, early failures included, and the
  // time a replacement takes to start. For a fault from 100 s to 130 s the ledger gets 99 s to 133
  // s, and the checks add a second of their own at both ends.
  ~OwnSession() { ledger_.excuse(serial_, {from_ - kSecondNs, nowNs() + 3 * kSecondNs}); }
  // A copy would write a second excuse with its own end, so the object stays with the scope that
  // made it.
  OwnSession(const OwnSession&) = delete;
  OwnSession& operator=(const OwnSession&) = delete;

 private:
  Ledger& ledger_;
  const std::string serial_;
  const int64_t from_;
};

// The register's health Watch says NOT_SERVING since `since`.
bool notServingSince(Ledger& ledger, const std::string& serial, int64_t since) {
  // The moment matters because a register may be hit again in a later round, and its earlier
  // NOT_SERVING must not pass for the new one.
  return ledger.read([&](const Records& r) {
    auto it = r.health.find(serial);
    if (it == r.health.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const auto& change) { return change.first >= since && change.second == "NOT_SERVING"; });
  });
}

template <class Condition>
bool within(std::chrono::milliseconds deadline, Condition condition) {
  const auto until = Clock::now() + deadline;
  // The condition is tried before the clock is looked at, so it runs at least once. Since it is
  // polled every 100 ms, the times the faults report can be late by about that much.
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The probe's Beeps between two moments: answered and all.
std::pair<int64_t, int64_t> probeServed(Ledger& ledger, int64_t from, int64_t to) {
  return ledger.read([&](const Records& r) {
    int64_t served = 0, all = 0;
    for (const auto& beep : r.beeps) {
      // Both ends belong to the span. If no Beep fell into it the result is 0 of 0, which by
      // itself says nothing about the service.
      if (beep.t < from || beep.t > to) continue;
      ++all;
      served += beep.code == 0;
    }
    return std::pair{served, all};
  });
}

FaultOutcome killCashier(FaultContext& c) {
  const std::string serial = inTurn(c, RoleKind::Pos);
  const Role cashier = c.shop.cashierAt(serial);
  // Waits for a receipt opened from now on, so that the kill lands in the middle of one. This
  // return comes before OwnSession exists, so nothing is excused when no fault happened.
  if (!c.ledger.waitFor(cashier, report::kReceiptOpen, nowNs(), 60s)) return failed(serial, "no receipt opened within 60 s");
  const int64_t at = nowNs();
  OwnSession own(c.ledger, serial, at);
  c.shop.kill(cashier);
  // The old session must be seen to end before the next cashier starts; otherwise the time until
  // its end would not be measured on its own.
  if (!within(60s, [&] { return notServingSince(c.ledger, serial, at); }))
    return failed(serial, "killed mid-receipt; the register still served 60 s later");
  const double ended = secondsSince(at);
  auto next = c.shop.replaceCashier(serial);
  if (!next) return failed(serial, "killed mid-receipt; no cashier after it: " + next.error());
  return passed(serial, fmt::format("killed mid-receipt; its session ended within {:.1f} s, the next cashier sold {:.1f} s after",
                                    ended, secondsSince(at)));
}

FaultOutcome dropRegister(FaultContext& c) {
  const auto pos = inTurn(c, RoleKind::Pos), bridge = inTurn(c, RoleKind::Bridge);
  const std::string serial = c.round % 2 == 0 ? pos : bridge;  // both front ends in turn
  const Role cashier = c.shop.cashierAt(serial);
  const int64_t at = nowNs();
  // Made before the command is sent, so the whole drop and the return of the register fall into
  // the excuse.
  OwnSession own(c.ledger, serial, at);
  if (!c.shop.send(cashier, fmt::format("drop {}", kDropSeconds))) return failed(serial, "the cashier has gone");
  // Both waits start from the same moment and tell the two reports apart by "down" and "up", so an
  // early "up" is not missed. A report without an "ok" reads as a failure.
  auto down = c.ledger.waitFor(cashier, report::kFault, at, 60s, "drop", "down");
  if (!down || !down->value("ok", false)) return failed(serial, "the register did not drop: " + (down ? down->value("why", "") : "no word"));
  auto up = c.ledger.waitFor(cashier, report::kFault, at, 60s, "drop", "up");
  if (!up || !up->value("ok", false)) return failed(serial, "the register did not come back: " + (up ? up->value("why", "") : "no word"));
  return passed(serial, fmt::format("unreachable for {} s, opened again by the same session", kDropSeconds));
}

// Writes no excuse, because the register's own session goes on: its refusals and health changes
// still count during this fault. Only its terminal is replaced.
FaultOutcome killTerminal(FaultContext& c) {
  const auto watched = c.shop.plan().watched();
  const std::string serial = watched[static_cast<size_t>(c.round) % watched.size()];
  const int64_t at = nowNs();
  c.shop.kill(c.shop.terminalAt(serial));
  // Waits for the old subscriptions to end before the new terminal opens its own, so that the
  // released time measures the dead client alone.
  if (auto gone = c.shop.waitSubscriptions(60s); !gone)
    return failed(serial, "the killed terminal's subscriptions stay open: " + gone.error());
  const double released = secondsSince(at);
  auto next = c.shop.replaceTerminal(serial);
  if (!next) return failed(serial, "no terminal after it: " + next.error());
  return passed(serial, fmt::format("its 9 subscriptions ended within {:.1f} s; a new terminal watched {:.1f} s after", released,
                                    secondsSince(at)));
}

FaultOutcome vanishBridge(FaultContext& c) {
  const auto serials = c.shop.plan().serials(RoleKind::Bridge);
  const std::string serial = serials[static_cast<size_t>(c.round + 1) % serials.size()];  // the watched one last
  const Role cashier = c.shop.cashierAt(serial);
  const int64_t at = nowNs();
  // The excuse lasts until this function returns, so it also covers the wait of up to 150 s for
  // the old connection.
  OwnSession own(c.ledger, serial, at);
  if (!c.shop.send(cashier, "vanish")) return failed(serial, "the cashier has gone");
  auto vanished = c.ledger.waitFor(cashier, report::kFault, at, 60s, "vanish");
  (void)c.shop.waitExit(cashier, 30s);
  // The new cashier starts before the outcome is looked at, so the register is staffed again even
  // when the vanishing failed or was skipped.
  auto next = c.shop.replaceCashier(serial);
  if (!vanished) return failed(serial, "no word of the vanishing");
  // A client that could not vanish gives no evidence about the service, so the fault is skipped
  // with the client's reason and not failed.
  if (!vanished->value("ok", false)) return {Verdict::Skipped, serial, vanished->value("why", "")};
  if (!next) return failed(serial, "no cashier after it: " + next.error());
  // The service notices the peer is gone (its answer meets a reset, or keep-alive gives up) and
  // ends the connection: the bridge is back to the shop's number of connections.
  const double wanted = c.shop.plan().bridgeCashiers;
  // The replacement must be connected first. With 4 bridge cashiers the dead connection and the
  // new one make 5, and only the end of the dead one brings back 4; looked at before the
  // replacement, the metric could show 4 with the dead one still counted. A metric that cannot be
  // read gives -1 and is tried again.
  if (!within(150s, [&] { return c.service.metric("ovra_bridge_connections").value_or(-1) == wanted; }))
    return failed(serial, "the vanished connection is still open 150 s later");
  return passed(serial, fmt::format("vanished during a sale; the service ended its connection within {:.1f} s", secondsSince(at)));
}

// Fills the log folder's disk with a file of its own until the system says there is no room.
std::expected<int64_t, std::string> fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  const std::string chunk(1 << 20, 'x');
  int64_t written = 0;
  // A write may take less than a whole chunk when little room is left, so the loop goes on until
  // one fails. With 2.5 MiB free it writes 1, 1 and 0.5 MiB, and the next write reports the full
  // disk.
  for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) written += n;
  // Kept before close, which may change errno.
  const int error = errno;
  ::close(fd);
  // Any other error means the disk was not filled, so the fault did not take place as intended.
  if (error != ENOSPC) return std::unexpected(fmt::format("filling stopped by: {}", std::strerror(error)));
  return written;
}

FaultOutcome fillDisk(FaultContext& c) {
  const std::string target = "log folder";
  // Fills only a disk that belongs to the service's logs; without one the fault is skipped, so the
  // machine's own disk is never filled.
  if (!c.service.ownDisk()) return {Verdict::Skipped, target, c.service.diskUnavailable()};
  const std::string filler = c.service.logDir() + "filler";
  // The output keeps messages from earlier rounds, so only the increase over this count belongs to
  // the present fault.
  const int64_t toldBefore = c.service.countInOutput("No space left on device", true);
  auto written = fill(filler);
  // Taken once the disk is full, so the Beeps served while it was still filling do not count as
  // served without room.
  const int64_t at = nowNs();
  if (!written) {
    ::unlink(filler.c_str());
    return failed(target, written.error());
  }
  std::this_thread::sleep_for(kDiskFullFor);
  const int64_t told = c.service.countInOutput("No space left on device", true) - toldBefore;
  const auto [served, beeps] = probeServed(c.ledger, at, nowNs());
  const std::string log = c.service.logDir() + "qgs_vexo.log";
  std::error_code ec;
  // Read before the filler is removed, so that any later change in size shows the log being
  // written again.
  const auto sizeWhenFull = fs::file_size(log, ec);
  ::unlink(filler.c_str());
  const int64_t freed = nowNs();
  // The writer tries again a moment after its last failure: the log grows (or rotates) again.
  const bool resumed = within(30s, [&] {
    std::error_code e;
    // Tests for a different size, not a larger one, since after a rotation the new file may be
    // smaller.
    return fs::file_size(log, e) != sizeWhenFull;
  });
  // The shift turns bytes into whole MiB and drops the rest: 5.5 MiB is told as 5.
  const std::string figures = fmt::format("{} MiB filled; \"No space left on device\" told {} times; the probe served {}/{}",
                                          *written >> 20, told, served, beeps);
  // Without a message the service never tried to write while there was no room, so good Beeps
  // would prove nothing.
  if (told == 0) return failed(target, figures + "; the service never met the full disk");
  // Every Beep must have been answered, and there must have been at least one.
  if (served != beeps || beeps == 0) return failed(target, figures);
  if (!resumed) return failed(target, figures + "; logging did not resume within 30 s of room again");
  return passed(target, fmt::format("{}; logging resumed {:.1f} s after room", figures, secondsSince(freed)));
}

FaultOutcome crashDriver(FaultContext& c) {
  const std::string serial = inTurn(c, RoleKind::Pos);
  const Role cashier = c.shop.cashierAt(serial);
  const std::string crashes = R"(ovra_driver_hosts_crashed_total{signal="SIGSEGV"})";
  const double before = c.service.metric(crashes).value_or(-1);
  const int64_t at = nowNs();
  OwnSession own(c.ledger, serial, at);
  if (!c.shop.send(cashier, "crash")) return failed(serial, "the cashier has gone");
  auto crashed = c.ledger.waitFor(cashier, report::kFault, at, 90s, "crash");
  if (!crashed) return failed(serial, "no word of the crash");
  if (!crashed->value("ok", false)) return failed(serial, crashed->value("why", ""));
  // Read only after the cashier has reported the crash, so the service has had the time to count
  // it.
  const double after = c.service.metric(crashes).value_or(-1);
  // Exactly one more is asked for: 3 before must become 4. A larger number would mean that another
  // host crashed as well.
  if (after != before + 1) return failed(serial, fmt::format("SIGSEGV crashes counted {} before, {} after", before, after));
  return passed(serial, "Beep answered 15 \"driver process ended: signal 11 (Segmentation fault) in libvexo_beep\"; "
                        "a new driver sold on");
}

// Once the register recorded the sale (its state file says so), the host that hangs before it
// answers is killed with SIGKILL, as an operator or the OOM killer would.
std::expected<std::string, std::string> killHungHost(FaultContext& c, const Role& cashier, int64_t since) {
  const std::string& serial = cashier.serial;
  auto calling = c.ledger.waitFor(cashier, report::kFault, since, 60s, "keyed call");
  if (!calling) return std::unexpected("no word of the keyed sale's call");
  // The last document before the keyed sale, against which the register's progress is measured.
  const int64_t before = calling->value("document", int64_t{0});
  // The kill has to wait until the register's last document passes that number, for example from
  // 41 to 42. Killed sooner, the host might die before the sale was recorded, which is a different
  // case with a different right outcome. A state that cannot be read counts as 0 and is tried
  // again.
  if (!within(30s, [&] { return c.service.registerLastDocument(serial).value_or(0) > before; }))
    return std::unexpected(fmt::format("the register did not record the sale after document {} within 30 s", before));
  const auto host = c.service.hostAt(serial);
  if (!host) return std::unexpected("no driver host of the service holds the register");
  // SIGKILL cannot be caught, so the host gets no chance to answer or clean up.
  if (::kill(*host, SIGKILL) != 0) return std::unexpected(fmt::format("kill {}: {}", *host, std::strerror(errno)));
  return fmt::format("SIGKILL to host {} after it recorded the sale", *host);
}

// The driver host dies in a keyed sale: in turn once the register recorded it (SIGSEGV; killed
// with SIGKILL while it hangs; SIGABRT) and before it worked (SIGSEGV). The cashier's retries with
// the key must end with the register's word: recorded as its document, or run once now.
FaultOutcome killKeyedSale(FaultContext& c) {
  static const char* const kCrashes[] = {"segv-after", "kill", "segv", "abort-after"};
  // Round 0 takes "segv-after", round 1 "kill", round 2 "segv" and round 3 "abort-after"; round 4
  // begins again.
  const std::string crash = kCrashes[static_cast<size_t>(c.round) % std::size(kCrashes)];
  // Only "segv" ends the host before the register did any work. This decides below which way of
  // settling the sale is right.
  const bool recorded = crash != "segv";
  const std::string serial = inTurn(c, RoleKind::Pos);
  const Role cashier = c.shop.cashierAt(serial);
  const int64_t at = nowNs();
  OwnSession own(c.ledger, serial, at);
  // The cashier is never told "kill": it asks for a host that hangs after the sale, and
  // killHungHost ends that host from here.
  if (!c.shop.send(cashier, "keyed " + (crash == "kill" ? std::string("hang-after") : crash)))
    return failed(serial, "the cashier has gone");
  std::string how = fmt::format("\"Crash\": \"{}\"", crash);
  if (crash == "kill") {
    // Must come before the wait for the outcome, since the hung host gives no answer until it is
    // killed.
    auto killed = killHungHost(c, cashier, at);
    if (!killed) return failed(serial, "host killed in a keyed sale: " + killed.error());
    how = *killed;
  }
  auto done = c.ledger.waitFor(cashier, report::kFault, at, 90s, "keyed");
  if (!done) return failed(serial, "no word of the keyed sale");
  const std::string key = done->value("key", ""), settled = done->value("settled", "");
  const int64_t document = done->value("document", int64_t{0});
  const std::string what = fmt::format("host ended in keyed sale {} ({})", key, how);
  if (!done->value("ok", false)) return failed(serial, what + ": " + done->value("why", ""));
  // A recorded sale has to be settled from the register's record, because running it again would
  // sell it twice. One the register never saw has to be settled by the retry's own call.
  if (settled != (recorded ? "register" : "call"))
    return failed(serial, fmt::format("{}: settled \"{}\" (document {}) within 30 s, not by the {}", what, settled, document,
                                      recorded ? "register" : "retry's run"));
  return passed(serial, fmt::format("{}; {}, {:.1f} s after", what,
                                    recorded ? fmt::format("the retry was answered ALREADY_EXISTS, fiscal document {}", document)
                                             : fmt::format("the retry sold it as fiscal document {}", document),
                                    secondsSince(at)));
}

FaultOutcome floodSession(FaultContext& c) {
  // Each round has a register of its own, FLOOD00001 in round 0, so no working cashier is
  // disturbed and no excuse is needed.
  const std::string serial = fmt::format("FLOOD{:05}", c.round + 1);
  auto flooder = c.shop.startFlooder(serial, kFloodCalls, kFloodFor);
  if (!flooder) return failed(serial, flooder.error());
  const int64_t at = nowNs();
  // Looks from time 0 because the flood may be reported before the moment noted above. The serial
  // is new in each round, so no older report can match.
  auto flood = c.ledger.waitFor(*flooder, report::kFlood, 0, 90s);
  (void)c.shop.waitExit(*flooder, 30s);
  if (!flood) return failed(serial, "no word of the flood");
  const auto [probed, beeps] = probeServed(c.ledger, at, nowNs());
  // These three are read without a default, so the flooder's report must carry them.
  const int64_t served = (*flood)["served"], refused = (*flood)["refused"], other = (*flood)["other"];
  const std::string figures = fmt::format("{} calls at once for {} s: {} served, {} refused at once (RESOURCE_EXHAUSTED), {} "
                                          "otherwise; the probe served {}/{} meanwhile",
                                          kFloodCalls, kFloodFor.count(), served, refused, other, probed, beeps);
  if (other != 0) return failed(serial, figures + "; first: " + flood->value("firstOther", ""));
  // Some calls must be served and some refused: none served would mean the session was choked,
  // none refused that the limit was never reached. The probe's Beeps must all have been answered
  // too, as one busy session may not hold up another client.
  if (served == 0 || refused == 0 || probed != beeps) return failed(serial, figures);
  return passed(serial, figures);
}

}  // namespace

// The list is built on the first call and kept until the program ends, so references to its
// entries stay valid.
const std::vector<Fault>& Faults() {
  static const std::vector<Fault> kFaults = {
      {"keyed host ended", "a driver host ending in a sale with an idempotency key, after the register recorded it "
                           "(the emulator's \"Crash\": \"segv-after\"; SIGKILL while \"hang-after\"; \"abort-after\") or before "
                           "(\"segv\"), in turn; retried with the key until the register settles it", killKeyedSale},
      {"cashier killed", "a point-of-sale client killed in the middle of a receipt", killCashier},
      {"register dropped", "a register unreachable for a while (the emulator's \"Connect\" off), then back", dropRegister},
      {"terminal killed", "a terminal killed with its nine subscriptions open, then started again", killTerminal},
      {"bridge vanished", "a bridge client gone from the network during a sale, without a close (TCP_REPAIR)", vanishBridge},
      {"disk full", "the log folder's disk full for 20 s", fillDisk},
      {"driver crashed", "a hosted driver crashing in a call (the emulator's \"Crash\": SIGSEGV)", crashDriver},
      {"session flooded", "one session, its register 20 ms over each Beep, flooded with 32 concurrent calls for 3 s", floodSession},
  };
  return kFaults;
}

// The switch has no default, so a compiler can warn when a new verdict lacks a name. The return
// after it serves values outside the enumeration.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Passed: return "passed";
    case Verdict::Failed: return "FAILED";
    case Verdict::Skipped: return "skipped";
  }
  return "";
}

}  // namespace soak
