#pragma once
// The soak's verdict: each check's figures and whether they are right, from what the roles
// reported and what was read off the service at the end.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/soak/faults.h"
#include "bench/soak/ledger.h"
#include "bench/soak/service.h"

namespace soak {

struct Sample {
  int64_t t = 0;
  ProcessFigures figures;
};

// What the soak read off the service, during the run and after it.
struct Ending {
  Window run;                    // from the shop's opening to the last fault's end
  std::vector<Sample> samples;   // the service's memory and threads, every 10 s of the run
  std::expected<Metrics, std::string> metrics = std::unexpected("not read");  // once every session had ended
  std::map<std::string, int64_t> sortedLogs;    // driver logs in vexo_logs/, by register
  std::map<std::string, int64_t> unsortedLogs;  // copies into vexo_logs/ that the service said failed
  LogLines logs;
  std::optional<int> exitStatus;  // after SIGTERM
  std::vector<FaultOutcome> faults;
  std::vector<std::string> trouble;  // what went wrong while the shop opened or closed
  std::string registersDir;          // the emulated registers' state and paper tapes (VEXO_EMULATOR_STATE)
};

struct Check {
  std::string name, figures;
  bool ok = false;
};

std::vector<Check> Evaluate(const Records& records, const Ending& ending);

}  // namespace soak
