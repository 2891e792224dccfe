// A soak of the built service: a shop played against it for a given time, with one fault a
// minute, and checks at the end that nothing was lost, answered wrongly, leaked or slowed.
// Every client role runs in a process of its own (this executable again, with the role's name).
// See kUsage, and bench/soak/ for the roles, the faults and the checks.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/soak/checks.h"
#include "bench/soak/faults.h"
#include "bench/soak/ledger.h"
#include "bench/soak/roles.h"
#include "bench/soak/service.h"
#include "bench/soak/shop.h"
#include "tests/child_process.h"

namespace {

using namespace std::chrono_literals;
using namespace soak;
namespace fs = std::filesystem;

// This text is itself a fmt format string: usage() fills its single {} with the fault list, so any
// other brace added to the text has to be doubled.
constexpr const char* kUsage = R"(usage: shop_soak --minutes N [--full-shop]

Plays a shop against the built service (ovra-grpc-service beside this program, drivers hosted,
the register emulator) for N minutes, one fault a minute, and checks how it came through.

The shop, each client a process of its own:
  - cashiers at the register access port: register, create, open, then receipts (a marked item in
    every fourth, every fifth one VexoCallMethod with an idempotency key, an X report after every
    fifteenth), 2 to 4 s apart;
  - cashiers at the TCP bridge doing the same through "callMethod" JSON tasks;
  - goods-information terminals bound to some of the registers, with all nine subscriptions,
    every event checked against what their register did;
  - a health Watch of every register, and an idle probe timing one Beep every 200 ms.
Runs of 30 minutes and more (and any run with --full-shop) have the full shop: 50 cashiers, 10
at the bridge, 5 terminals. Runs of 10 to 29 minutes have 20, 5 and 3; shorter ones 8, 3 and 2,
which a loaded two-core machine serves in a test suite.

Faults, from 0:30 on, one a minute, in this order and round again:
{}
The disk-full fault mounts a tmpfs on the log folder, which needs root; without it, it is skipped.
The registers outlive their driver hosts (VEXO_EMULATOR_STATE, a folder beside the logs): each
keeps its documents and a paper tape there.

At the end it prints the faults and the checks, and exits 1 when a check fails (2 on a wrong
command line): terminal events lost or unexpected, receipts answered wrongly or not counted by
the emulator, a receipt a till was told not on its register's paper tape once as that document
(or a sale on it twice, or a keyed sale left unknown), service log lines that are not JSON,
driver logs not sorted, the service's memory or threads grown by more than 5 % from the first
quarter to the last, the probe's Beep latency drifted, registers not serving, faults the
service did not come through, and its stop.
)";

// Set by the signal handlers, and by runDay() when the service ends early; both threads of the run
// poll it. The handlers do nothing but set this flag, so a run cut short still goes through
// finish() and the checks.
std::atomic<bool> interrupted = false;

// Builds the fault lines from the same Faults() table that runDay() injects from, so the help
// lists the faults in the order they are played.
std::string usage() {
  std::string faults;
  for (const auto& fault : Faults()) faults += fmt::format("  - {}: {};\n", fault.name, fault.what);
  return fmt::format(kUsage, faults);
}

// A role's process: the soak's executable started with the role's name first.
int runRole(const std::vector<std::string>& a) {
  // Needs at least one argument, which main() checks first. The further arguments are positional
  // and differ by role: a missing one throws from at(), a number that does not parse throws from
  // stoi, and neither is caught here.
  const std::string& role = a[0];
  auto n = [&](size_t i) { return std::stoi(a.at(i)); };
  if (role == "pos" || role == "bridge")
    return runCashier({role == "pos" ? FrontEnd::Grpc : FrontEnd::Bridge, n(1), a.at(2), n(3),
                       std::chrono::milliseconds(n(4)), std::chrono::milliseconds(n(5))});
  if (role == "terminal") return runTerminal(n(1), a.at(2));
  if (role == "watcher") return runWatcher(n(1), {a.begin() + 2, a.end()});
  if (role == "probe") return runProbe(n(1), a.at(2), std::chrono::milliseconds(n(3)));
  if (role == "flooder") return runFlooder(n(1), a.at(2), n(3), std::chrono::seconds(n(4)));
  if (role == "exec") {  // the service, ending with the soak should the soak die first
    dieWithParent();
    std::vector<char*> argv;
    // The pointers lead into the strings of `a`, which stay alive until execv replaces the
    // process. The list has to end with a null pointer.
    for (size_t i = 1; i < a.size(); ++i) argv.push_back(const_cast<char*>(a[i].c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached when execv fails, since on success it does not return. 127 is the shell's status for
    // a command that could not be run.
    std::perror("exec");
    return 127;
  }
  // Not an exit status: main() takes a negative value as "no such role" and goes on to its option
  // parser, which rejects the word and prints the usage.
  return -1;
}

// Minutes and seconds since t0, both in nanoseconds: 95 s after t0 gives "1:35". A time before t0
// is shown as "0:00".
std::string clock(int64_t t, int64_t t0) {
  const int64_t s = std::max<int64_t>(0, (t - t0) / 1'000'000'000);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Flushed line by line because stdout is fully buffered when it goes to a pipe or a file, where
// progress would otherwise show up late.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Soak {
 public:
  explicit Soak(Plan plan) : plan_(std::move(plan)) {}

  // Opens the shop, plays the day, closes and evaluates. Once the service has started, a failure
  // no longer returns early: it is noted in ending.trouble, and the closing steps and checks still
  // run. The result is the exit status, 0 when every check is ok and 1 otherwise.
  int run() {
    char dir[] = "/tmp/shop-soak-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return fail("cannot make a folder in /tmp");
    workDir_ = dir;
    say(fmt::format("shop soak: {} minutes; {} cashiers at the register access port, {} at the bridge, {} terminals; "
                    "one fault a minute; folder {}",
                    plan_.minutes, plan_.cashiers, plan_.bridgeCashiers, plan_.terminals, workDir_));
    auto service = Service::Start(testing_support::BuildDir(), workDir_, needsOwnDisk());
    if (!service) return fail(service.error());
    service_ = std::move(*service);
    // Not fatal: the soak goes on with the logs on the common disk and just says why.
    if (needsOwnDisk() && !service_->ownDisk()) say("the log folder is on the common disk: " + service_->diskUnavailable());

    const auto watched = plan_.watched();
    Ledger ledger({watched.begin(), watched.end()});
    Shop shop(plan_, *service_, ledger, workDir_);
    Ending ending;
    if (auto opened = shop.open(); !opened) {
      ending.trouble.push_back("the shop did not open: " + opened.error());
    } else {
      t0_ = nowNs();
      say(fmt::format("[0:00] the shop is open: registers {} watched by terminals", fmt::join(watched, ", ")));
      ending.faults = runDay(shop, ledger, ending);
    }
    // Taken before finish(), so the time spent closing the shop and settling is not part of the
    // run. If the shop never opened, t0_ is still 0 and the run becomes an empty interval, instead
    // of one reaching back to the clock's zero.
    ending.run.to = nowNs();
    ending.run.from = t0_ ? t0_ : ending.run.to;
    finish(shop, ledger, ending);
    const auto checks = ledger.read([&](const Records& r) { return Evaluate(r, ending); });
    printFaults(ending.faults);
    printTrend(ending.samples);
    say(fmt::format("the log folder holds {:.1f} MiB at the end", static_cast<double>(folderBytes(service_->logDir())) / (1 << 20)));
    const bool ok = printChecks(checks);
    // Has to come before the reset below, because keep() asks service_ for its log folder and
    // copies from it. The work folder is removed on success alone, so a failed run can be looked
    // into.
    if (!ok) keep(ending.samples);
    service_.reset();
    if (ok) fs::remove_all(workDir_);
    say(ok ? "shop soak passed" : fmt::format("shop soak FAILED; the service's output and logs are kept in {}", workDir_));
    return ok ? 0 : 1;
  }

 private:
  // For failures before there is a service to check: prints the reason to stderr and gives run()
  // its exit status.
  int fail(const std::string& why) {
    std::fprintf(stderr, "shop soak: %s\n", why.c_str());
    return 1;
  }

  // Uses the error_code overloads so that a file system error does not throw out of the report. A
  // folder that cannot be opened counts as 0 bytes.
  static uintmax_t folderBytes(const std::string& dir) {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
  }

  // What a failed run leaves for a look: the service's samples, and its logs out of their tmpfs.
  void keep(const std::vector<Sample>& samples) const {
    std::FILE* out = std::fopen((workDir_ + "/samples.csv").c_str(), "w");
    if (out) {
      std::fprintf(out, "seconds,rss_kb,threads\n");
      for (const auto& s : samples)
        std::fprintf(out, "%.1f,%lld,%d\n", static_cast<double>(s.t - t0_) / 1e9, static_cast<long long>(s.figures.rssKb),
                     s.figures.threads);
      std::fclose(out);
    }
    // With a disk of its own the log folder goes away with its mount, so the logs are copied into
    // the work folder, which stays.
    if (service_->ownDisk()) {
      std::error_code ec;
      fs::copy(service_->logDir(), workDir_ + "/logs-kept", fs::copy_options::recursive, ec);
    }
  }

  // Walks the same schedule as runDay(), fault k being entry k modulo the table size, so a run too
  // short to reach "disk full" does not ask for the mount. The name compared here must match the
  // table's, and a change to the order in runDay() has to be made here too.
  bool needsOwnDisk() const {
    const auto& faults = Faults();
    for (int k = 0; k < plan_.minutes; ++k)
      if (std::string(faults[static_cast<size_t>(k) % faults.size()].name) == "disk full") return true;
    return false;
  }

  // Sleeps until `t` (CLOCK_MONOTONIC ns) or an interruption; whether it got there.
  static bool sleepUntil(int64_t t) {
    // Sleeps in slices of at most 200 ms so that an interruption is noticed soon. A time already
    // past returns true at once.
    while (nowNs() < t) {
      if (interrupted) return false;
      std::this_thread::sleep_for(std::min(std::chrono::nanoseconds(t - nowNs()), std::chrono::nanoseconds(200ms)));
    }
    return true;
  }

  // The run: the service sampled every 10 s, and one fault a minute on a thread beside.
  std::vector<FaultOutcome> runDay(Shop& shop, Ledger& ledger, Ending& ending) {
    // Filled by the fault thread and read after its join, as is names_, so neither needs a lock.
    std::vector<FaultOutcome> outcomes;
    std::atomic<bool> faultsDone = false;
    std::thread faults([&] {
      const auto& table = Faults();
      for (int k = 0; k < plan_.minutes && !interrupted && service_->running(); ++k) {
        // Fault k is due at 30 + 60k seconds: 0:30, 1:30, 2:30 and so on. If a fault takes longer
        // than its minute, the next one is already due and starts straight away; it is not
        // skipped.
        if (!sleepUntil(t0_ + (30 + 60 * int64_t{k}) * 1'000'000'000)) break;
        const Fault& fault = table[static_cast<size_t>(k) % table.size()];
        // The last value is the round, counted from 0: it stays 0 through the first pass of the
        // table and becomes 1 when the table starts again.
        FaultContext context{shop, *service_, ledger, k / static_cast<int>(table.size())};
        const int64_t at = nowNs();
        FaultOutcome outcome = fault.inject(context);
        say(fmt::format("[{}] fault {}, {}: {} {} — {}", clock(at, t0_), k + 1, fault.name, outcome.target, VerdictName(outcome.verdict),
                        outcome.detail));
        // Pushed together with its entry in names_, because printFaults() pairs the two lists by
        // index.
        outcomes.push_back(std::move(outcome));
        names_.push_back({fault.name, clock(at, t0_)});
      }
      // Also reached when the loop above breaks off early, so the sampling loop does not wait for
      // faults that will not come.
      faultsDone = true;
    });
    const int64_t end = t0_ + int64_t{plan_.minutes} * 60 * 1'000'000'000;
    for (int64_t next = t0_; !interrupted; next += 10'000'000'000) {
      if (!service_->running()) {
        ending.trouble.push_back("the service ended during the run");
        // Tells the fault thread to stop as well; without it the join below could wait for a fault
        // that is up to a minute away.
        interrupted = true;
        break;
      }
      // Sampling goes on past the planned end while a fault is still being played. With the faults
      // done in time, a 3 minute run takes samples from 0:00 to 3:00, 19 in all, and leaves at
      // 3:10.
      if (next > end && faultsDone) break;
      ending.samples.push_back({nowNs(), service_->figures()});
      sleepUntil(next + 10'000'000'000);
    }
    faults.join();
    return outcomes;
  }

  // After the run: the shop closes, every session ends, and the service is read and stopped.
  void finish(Shop& shop, Ledger& ledger, Ending& ending) {
    // The order matters. The shop closes first so that its sessions can end, settle() waits for
    // that, the metrics are read while the service still runs, and the logs are read after the
    // stop so that they include what it wrote while stopping.
    if (auto closed = shop.close(); !closed) ending.trouble.push_back(closed.error());
    settle(ledger, ending);
    ending.metrics = service_->metrics();
    ending.sortedLogs = service_->sortedDriverLogs();
    ending.unsortedLogs = service_->unsortedDriverLogs();
    ending.exitStatus = service_->stop();
    ending.logs = service_->readLogs();
    ending.registersDir = service_->registersDir();
  }

  // Waits until every session the roles began has ended and its logs were sorted.
  void settle(Ledger& ledger, Ending& ending) {
    const int64_t sessions = ledger.read([](const Records& r) { return r.sessions; });
    const auto until = Clock::now() + 150s;  // a vanished peer's connection may take that long to end
    while (Clock::now() < until && service_->running()) {
      auto m = service_->metrics();
      // No open session is not enough, as the logs also have to be dealt with. Failed sorts count
      // too, or one bad log would use up the whole wait: with 60 sessions, 58 sorted and 2 failed
      // are enough.
      if (m && (*m)["ovra_sessions"] == 0 &&
          (*m)["ovra_driver_logs_sorted_total"] + (*m)["ovra_driver_logs_sort_failed_total"] >= static_cast<double>(sessions))
        return;
      std::this_thread::sleep_for(200ms);
    }
    // Also reached when the service stops running during the wait, not just when the time is up.
    ending.trouble.push_back("sessions were still open, or their logs unsorted, 150 s after the shop closed");
  }

  void printFaults(const std::vector<FaultOutcome>& outcomes) const {
    say("\nfaults");
    say(fmt::format("  {:<3} {:<6} {:<17} {:<11} {:<8} {}", "#", "at", "fault", "target", "outcome", "detail"));
    for (size_t i = 0; i < outcomes.size(); ++i)
      say(fmt::format("  {:<3} {:<6} {:<17} {:<11} {:<8} {}", i + 1, names_[i].second, names_[i].first, outcomes[i].target,
                      VerdictName(outcomes[i].verdict), outcomes[i].detail));
  }

  // The service's memory and threads at the start of each minute, for a look at their course.
  void printTrend(const std::vector<Sample>& samples) const {
    std::string rss, threads;
    for (const auto& s : samples) {
      // Keeps the samples from the first ten seconds of each minute. As they are taken 10 s apart,
      // that is normally one a minute: the sample at 60 s stays, the one at 70 s is dropped.
      if ((s.t - t0_) / 1'000'000'000 % 60 >= 10) continue;
      rss += fmt::format(" {:.1f}", static_cast<double>(s.figures.rssKb) / 1024);
      threads += fmt::format(" {}", s.figures.threads);
    }
    say("\nthe service minute by minute: resident MiB" + rss + "; threads" + threads);
  }

  // Prints every check even after one has failed, so a single run shows all that went wrong.
  static bool printChecks(const std::vector<Check>& checks) {
    say("\nchecks");
    bool ok = true;
    for (const auto& check : checks) {
      say(fmt::format("  {:<19} {:<5} {}", check.name, check.ok ? "ok" : "WRONG", check.figures));
      ok = ok && check.ok;
    }
    return ok;
  }

  const Plan plan_;
  std::string workDir_;
  std::unique_ptr<Service> service_;
  // Zero until the shop is open. It is set before the fault thread starts and not changed
  // afterwards, so both threads read it without a lock.
  int64_t t0_ = 0;
  std::vector<std::pair<std::string, std::string>> names_;  // each injected fault's name and time
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Roles are told from options by the missing "--". This comes before the signal handlers are
  // installed, so the role processes do not get them from here.
  if (!args.empty() && !args[0].starts_with("--")) {
    if (const int status = runRole(args); status >= 0) return status;
  }
  int minutes = 0;
  bool full = false, understood = true;
  for (size_t i = 0; i < args.size() && understood; ++i) {
    if (args[i] == "--minutes" && i + 1 < args.size())
      minutes = std::atoi(args[++i].c_str());
    else if (args[i] == "--full-shop")
      full = true;
    else
      understood = false;
  }
  // Also catches a missing or unreadable number: "--minutes" as the last word matches no branch
  // above, and atoi turns text such as "abc" into 0.
  if (!understood || minutes < 1) {
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, [](int) { interrupted = true; });
  ::signal(SIGTERM, [](int) { interrupted = true; });
  testing_support::RaiseFileLimit();
  return Soak(Plan::For(minutes, full)).run();
}
