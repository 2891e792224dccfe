/*
 * Runs the client roles as child processes of the soak's own executable and keeps track of which
 * one is at which register. What a role prints goes from its reader thread into the ledger, where
 * the shop looks to learn that a role is ready or done; commands travel the other way through
 * send. mu_ guards the maps and is not held while a method waits for a role to report or exit, so
 * other threads can still look roles up. open comes first and close last, since close relies on
 * the probe and watcher that open recorded; kills and replacements belong in between.
 */
#include "bench/soak/shop.h"

#include <fmt/format.h>
#include <signal.h>

#include <thread>

#include "tests/child_process.h"

namespace soak {

namespace {

using namespace std::chrono_literals;

// waitSubscriptions looks for an exact multiple of this, so it has to change together with the
// number of subscriptions a terminal opens.
constexpr int kSubscriptionsPerTerminal = 9;
constexpr auto kStartPatience = 120s;  // a role's start on a loaded machine, with fifty starting at once
// A terminal's subscriptions are open when the service counts them; what the register does
// within this margin of it is not held against the terminal.
constexpr int64_t kWatchMarginNs = 500'000'000;

// This is the first argument the started executable gets for a cashier; a kind other than Bridge
// counts as "pos".
const char* kindName(RoleKind kind) { return kind == RoleKind::Bridge ? "bridge" : "pos"; }

}  // namespace

// The struct's defaults are the full shop, and the shorter runs lower only the three head counts.
// A run of 15 minutes gets 20 cashiers, 5 at the bridge and 3 terminals; with fullShop it keeps
// 50, 10 and 5.
Plan Plan::For(int minutes, bool fullShop) {
  Plan plan;
  plan.minutes = minutes;
  if (fullShop || minutes >= 30) return plan;
  if (minutes >= 10) {
    plan.cashiers = 20;
    plan.bridgeCashiers = 5;
    plan.terminals = 3;
  } else {
    plan.cashiers = 8;
    plan.bridgeCashiers = 3;
    plan.terminals = 2;
  }
  return plan;
}

// Serials count from 1 and are padded to seven digits, so three bridge cashiers give BRG0000001 to
// BRG0000003. A kind other than Bridge gets the POS ones.
std::vector<std::string> Plan::serials(RoleKind kind) const {
  std::vector<std::string> serials;
  const int count = kind == RoleKind::Bridge ? bridgeCashiers : cashiers;
  for (int i = 1; i <= count; ++i) serials.push_back(fmt::format("{}{:07}", kind == RoleKind::Bridge ? "BRG" : "POS", i));
  return serials;
}

// Three terminals watch POS0000001, POS0000002 and BRG0000001. The plan must have at least one
// terminal and one bridge cashier, and at least terminals - 1 cashiers: with 0 terminals the size
// would wrap round to a huge number, and with too few cashiers resize would add empty serials.
std::vector<std::string> Plan::watched() const {
  auto serials = this->serials(RoleKind::Pos);
  serials.resize(static_cast<size_t>(terminals - 1));
  serials.push_back(this->serials(RoleKind::Bridge).front());
  return serials;
}

Shop::Shop(Plan plan, Service& service, Ledger& ledger, std::string workDir)
    : plan_(std::move(plan)), service_(service), ledger_(ledger), workDir_(std::move(workDir)), self_(testing_support::SelfPath()) {}

// Destroying a Process kills it if it still runs. The ledger must outlive this, because the reader
// threads record into it.
Shop::~Shop() {
  std::lock_guard lock(mu_);
  processes_.clear();
}

std::expected<Role, std::string> Shop::start(Role role, std::vector<std::string> argv) {
  argv.insert(argv.begin(), self_);
  // The callback holds its own copy of the role, as it runs on the reader thread after start has
  // returned. Lines may reach the ledger even before the process is in processes_.
  auto process = Process::Start({.argv = std::move(argv),
                                 .env = {},
                                 .errPath = workDir_ + "/roles.err",
                                 .outPath = "",
                                 .onLine = [this, role](const std::string& line) { ledger_.record(role, line); }});
  if (!process) return std::unexpected(process.error());
  std::lock_guard lock(mu_);
  // Storing under a name already in the map destroys the earlier Process, and with it the child if
  // that still runs.
  processes_[role.name()] = std::move(*process);
  return role;
}

// The pointer is used after the lock is released, so that a long wait does not block the other
// threads. It stays valid because entries are not erased when a role ends; only a start under the
// same name or the destructor destroys one.
Process* Shop::process(const Role& role) {
  std::lock_guard lock(mu_);
  auto it = processes_.find(role.name());
  return it == processes_.end() ? nullptr : it->second.get();
}

std::expected<Role, std::string> Shop::startCashier(RoleKind kind, const std::string& serial, int incarnation) {
  const int port = kind == RoleKind::Bridge ? service_.bridgePort() : service_.vexoPort();
  auto role = start({kind, serial, incarnation},
                    {kindName(kind), std::to_string(port), serial, std::to_string(incarnation),
                     std::to_string(plan_.thinkMin.count()), std::to_string(plan_.thinkMax.count())});
  if (role) {
    std::lock_guard lock(mu_);
    // The newest cashier takes over the register's entry as soon as its process exists, before it
    // has reported ready.
    cashiers_[serial] = *role;
  }
  return role;
}

Status Shop::waitReady(const Role& role, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto* p = process(role);
  for (;;) {
    // Waiting in slices of a second lets the loop notice a role that died instead of sitting out
    // the deadline. The ledger is asked before the process, so a role that reported ready and then
    // ended still counts as started.
    if (ledger_.waitFor(role, report::kReady, 0, 1s)) return {};
    if (!p || !p->running() || Clock::now() >= until) break;
  }
  auto problem = ledger_.last(role, report::kProblem);
  return std::unexpected(fmt::format("{} did not start: {}", role.name(), problem ? problem->value("what", "") : "no word"));
}

std::expected<Role, std::string> Shop::startTerminal(const std::string& serial, int incarnation) {
  auto role = start({RoleKind::Terminal, serial, incarnation}, {"terminal", std::to_string(service_.lorqPort()), serial});
  if (!role) return role;
  {
    std::lock_guard lock(mu_);
    // The terminal must be entered before waitSubscriptions runs, which works out the number it
    // expects from the live terminals.
    terminals_[serial] = *role;
  }
  if (auto ready = waitReady(*role, kStartPatience); !ready) return std::unexpected(ready.error());
  if (auto open = waitSubscriptions(60s); !open) return std::unexpected(open.error());
  std::lock_guard lock(mu_);
  // The watch counts from half a second after the subscriptions were seen open, and kill ends it
  // half a second early. Open at 10.0 s and killed at 20.0 s, the terminal answers for 10.5 to
  // 19.5 s.
  watchedSince_[serial] = nowNs() + kWatchMarginNs;
  return role;
}

std::expected<void, std::string> Shop::waitSubscriptions(std::chrono::milliseconds deadline) {
  // The target is fixed on entry: three live terminals make 27. A terminal started or killed by
  // another thread during the wait would leave it out of date.
  const double wanted = static_cast<double>(kSubscriptionsPerTerminal * live(RoleKind::Terminal).size());
  double open = -1;
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    // The count must be equal, not merely reached, so subscriptions left over from a killed
    // terminal keep the wait going as well. A failed scrape is just tried again; if none succeeds,
    // the message shows -1.
    if (auto now = service_.metric("ovra_subscriptions_open"); now && (open = *now) == wanted) return {};
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected(fmt::format("the service has {} subscriptions open, the terminals {}", open, wanted));
}

// Live means entered in the maps, not checked to be running: a killed terminal is taken out, while
// a killed cashier stays until it is replaced. The kind is compared because cashiers_ holds both
// the POS and the bridge ones.
std::vector<Role> Shop::live(RoleKind kind) const {
  std::lock_guard lock(mu_);
  std::vector<Role> roles;
  for (const auto& [serial, role] : kind == RoleKind::Terminal ? terminals_ : cashiers_)
    if (role.kind == kind) roles.push_back(role);
  return roles;
}

Status Shop::open() {
  // All cashiers are started before the first is waited for, so they come up side by side and the
  // waits mostly overlap.
  for (RoleKind kind : {RoleKind::Pos, RoleKind::Bridge})
    for (const auto& serial : plan_.serials(kind))
      if (auto role = startCashier(kind, serial, 0); !role) return std::unexpected(role.error());
  auto probe = start({RoleKind::Probe, "PROBE00001", 0},
                     {"probe", std::to_string(service_.vexoPort()), "PROBE00001", std::to_string(plan_.probeInterval.count())});
  if (!probe) return std::unexpected(probe.error());
  for (RoleKind kind : {RoleKind::Pos, RoleKind::Bridge})
    for (const auto& role : live(kind))
      if (auto ready = waitReady(role, kStartPatience); !ready) return ready;
  if (auto ready = waitReady(*probe, kStartPatience); !ready) return ready;

  std::vector<std::string> watcherArgs = {"watcher", std::to_string(service_.vexoPort())};
  for (RoleKind kind : {RoleKind::Pos, RoleKind::Bridge})
    for (const auto& serial : plan_.serials(kind)) watcherArgs.push_back(serial);
  auto watcher = start({RoleKind::Watcher, "", 0}, watcherArgs);
  if (!watcher) return std::unexpected(watcher.error());
  if (auto ready = waitReady(*watcher, kStartPatience); !ready) return ready;
  {
    std::lock_guard lock(mu_);
    // close picks these two by position, so the probe has to stay first and the watcher second.
    others_ = {*probe, *watcher};
  }
  // One at a time, so that each one's subscriptions are known open before the next comes.
  for (const auto& serial : plan_.watched())
    if (auto terminal = startTerminal(serial, 0); !terminal) return std::unexpected(terminal.error());
  return {};
}

Role Shop::cashierAt(const std::string& serial) const {
  std::lock_guard lock(mu_);
  return cashiers_.at(serial);
}

Role Shop::terminalAt(const std::string& serial) const {
  std::lock_guard lock(mu_);
  // This throws std::out_of_range between a terminal's kill and its replacement, since kill
  // removes the entry.
  return terminals_.at(serial);
}

bool Shop::send(const Role& role, const std::string& command) {
  auto* p = process(role);
  return p && p->send(command);
}

void Shop::kill(const Role& role) {
  // The time is taken before the signal, so the watch cannot be credited with moments when the
  // terminal was already dying.
  const int64_t at = nowNs();
  if (auto* p = process(role)) {
    p->signal(SIGKILL);
    (void)p->wait(60s);
  }
  // The lock is taken only after the wait, which may last a minute. The role's entry in processes_
  // stays, and replaceTerminal counts on that.
  std::lock_guard lock(mu_);
  if (role.kind == RoleKind::Terminal && terminals_.contains(role.serial)) {
    ledger_.cover(role.serial, {watchedSince_[role.serial], at - kWatchMarginNs});
    terminals_.erase(role.serial);
  }
}

// Nothing comes back both for a role that was never started and for one still running at the
// deadline.
std::optional<int> Shop::waitExit(const Role& role, std::chrono::milliseconds deadline) {
  auto* p = process(role);
  return p ? p->wait(deadline) : std::nullopt;
}

std::expected<Role, std::string> Shop::replaceCashier(const std::string& serial) {
  // The old cashier is not ended here; the caller has to have seen to that. Its entry supplies the
  // kind, and so the port, and the incarnation to count on from.
  const Role gone = cashierAt(serial);
  auto role = startCashier(gone.kind, serial, gone.incarnation + 1);
  if (!role) return role;
  if (auto ready = waitReady(*role, kStartPatience); !ready) return std::unexpected(ready.error());
  return role;
}

std::expected<Role, std::string> Shop::replaceTerminal(const std::string& serial) {
  int incarnation = 0;
  {
    std::lock_guard lock(mu_);
    // Killed terminals keep their entries, so the number of names found is the next incarnation:
    // with 0 and 1 in the map, the new one is 2.
    for (const auto& [name, process] : processes_)
      if (name.starts_with("terminal " + serial)) ++incarnation;
  }
  return startTerminal(serial, incarnation);
}

// Every flooder has incarnation 0, so a second one at the same register replaces the first in
// processes_ and ends it.
std::expected<Role, std::string> Shop::startFlooder(const std::string& serial, int concurrent, std::chrono::seconds length) {
  auto role = start({RoleKind::Flooder, serial, 0}, {"flooder", std::to_string(service_.vexoPort()), serial,
                                                     std::to_string(concurrent), std::to_string(length.count())});
  if (!role) return role;
  if (auto ready = waitReady(*role, kStartPatience); !ready) return std::unexpected(ready.error());
  return role;
}

Status Shop::waitDone(const std::vector<Role>& roles, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (const auto& role : roles) {
    // All roles share one deadline: if the first takes 100 of 120 seconds, 20 are left for the
    // rest. Past it the time left is held at 0, so a role that is already done still passes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (!ledger_.waitFor(role, report::kDone, 0, std::max(left, std::chrono::milliseconds(0))))
      return std::unexpected(role.name() + " did not finish its work");
  }
  return {};
}

// The terminals have what the cashiers did once nothing more arrives for a while.
void Shop::waitForQuietTerminals() {
  auto receivedSoFar = [&] {
    return ledger_.read([](const Records& r) {
      size_t n = 0;
      for (const auto& [serial, events] : r.received) n += events.size();
      return n;
    });
  };
  size_t seen = receivedSoFar();
  auto quietSince = Clock::now();
  const auto until = Clock::now() + 30s;
  // Each new event restarts the three quiet seconds, and 30 seconds in all is the limit, so a
  // steady trickle cannot hold up the closing.
  while (Clock::now() - quietSince < 3s && Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    if (const size_t now = receivedSoFar(); now != seen) {
      seen = now;
      quietSince = Clock::now();
    }
  }
}

Status Shop::close() {
  std::vector<Role> workers = live(RoleKind::Pos), bridge = live(RoleKind::Bridge), terminals = live(RoleKind::Terminal);
  workers.insert(workers.end(), bridge.begin(), bridge.end());
  std::vector<Role> others;
  {
    std::lock_guard lock(mu_);
    others = others_;
  }
  const Role probe = others.at(0), watcher = others.at(1);
  workers.push_back(probe);
  // The "stop" only ends the work; the processes stay, with their sessions, until the "exit"
  // further down.
  for (const auto& role : workers) send(role, "stop");
  Status done = waitDone(workers, 120s);

  waitForQuietTerminals();
  const int64_t end = nowNs();
  {
    std::lock_guard lock(mu_);
    // No margin is taken off here, unlike in kill: the cashiers have been told to stop and the
    // terminals given time to catch up, so the watch may run right up to the end.
    for (const auto& [serial, role] : terminals_) ledger_.cover(serial, {watchedSince_[serial], end});
  }
  terminals.push_back(watcher);
  for (const auto& role : terminals) send(role, "stop");
  // A failure does not cut the closing short; the remaining steps still run and the first problem
  // is the one returned.
  if (auto st = waitDone(terminals, 60s); !st && done) done = st;

  // Every session leaves now; the service ends them and sorts their drivers' logs.
  for (const auto& role : workers) send(role, "exit");
  // Any exit status counts as having left; only a role still there after its 60 seconds is a
  // failure.
  for (const auto& role : workers)
    if (!waitExit(role, 60s) && done) done = std::unexpected(role.name() + " did not leave");
  return done;
}

}  // namespace soak
