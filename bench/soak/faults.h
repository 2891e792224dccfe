#pragma once
// The faults the soak injects, one a minute, in the order of the table. Each fault picks its
// target in turn among the registers it can hit (those with a terminal first), tells the ledger
// which register's session is its own and for how long, and says whether the service came
// through it as it should.

#include <string>
#include <vector>

#include "bench/soak/ledger.h"
#include "bench/soak/service.h"
#include "bench/soak/shop.h"

namespace soak {

enum class Verdict { Passed, Failed, Skipped };

struct FaultOutcome {
  Verdict verdict = Verdict::Passed;
  std::string target;  // the register or role it hit
  std::string detail;
};

struct FaultContext {
  Shop& shop;
  Service& service;
  Ledger& ledger;
  int round = 0;  // how many times this fault came before in this run
};

struct Fault {
  const char* name;
  const char* what;
  FaultOutcome (*inject)(FaultContext& context);
};

const std::vector<Fault>& Faults();

const char* VerdictName(Verdict verdict);

}  // namespace soak
