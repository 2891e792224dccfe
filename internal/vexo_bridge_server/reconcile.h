#pragma once
// Settling a keyed call whose outcome became unknown (its driver process or the service ended
// under it) with the register's own word. Before the call runs, its claim notes the register's
// fiscal storage and last fiscal document; a retry that finds the outcome unknown asks the
// register again:
//   - the same storage and the same last document: nothing was recorded, the call runs now;
//   - the same storage, exactly one document more, and no other call that may make a document
//     passed to this register since the claim: that document is the call's;
//   - anything else: still unknown, for a person with the register's journal.
// "Passed" is counted here, per register: within the service process that noted the call, by a
// counter; across a restart, by the register's pass epoch in the outcome store, which every
// process raises before its first such call to the register and while a keyed call on it is
// unsettled.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <string_view>
#include <utility>

#include "internal/idempotency/outcome_store.h"
#include "internal/vexo_manager/ecr_info.h"

namespace vexo_bridge_server {

class RegisterPasses {
 public:
  // Registers counted one by one; beyond, a pass counts for every register.
  static constexpr std::size_t kMaxRegisters = 4096;
  // Unsettled keyed calls kept per register; beyond, the register raises its epoch at every pass
  // for the rest of the process.
  static constexpr std::size_t kMaxUnsettled = 1024;

  explicit RegisterPasses(std::shared_ptr<idempotency::OutcomeStore> store);

  // A call that may make a document, from before it passes to the register until it is back;
  // what was so as it passed.
  class InFlight {
   public:
    InFlight(RegisterPasses* passes, std::string serial) : passes_(passes), serial_(std::move(serial)) {}
    InFlight(InFlight&& other) noexcept
        : passes_(std::exchange(other.passes_, nullptr)), serial_(std::move(other.serial_)), passes(other.passes),
          crowded(other.crowded), epoch(other.epoch) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight();

   private:
    friend class RegisterPasses;
    RegisterPasses* passes_;
    std::string serial_;
    uint64_t passes = 0;      // the register's passes, this one included
    bool crowded = true;      // another call was in flight to the register, or the register is not counted alone
    uint64_t epoch = UINT64_MAX;  // the epoch this pass raised the register's to; UINT64_MAX: none
  };

  // Whether an RPC may make a fiscal document: the fiscal operations, JSON tasks and raw commands.
  static bool MayMakeDocument(std::string_view rpc);
  // Before a call that may make a document passes to the register `serial` (empty: a register
  // not identified, counted for every register); keep what it answers while the call runs.
  [[nodiscard]] InFlight Pass(const std::string& serial);
  // A keyed call (`key`, as the store names it) on `serial` is about to run (Unsettled, before
  // its Pass, so that its pass raises the register's epoch) or has ended with a known outcome
  // (Settled). While any is unsettled, every pass to the register raises its epoch.
  void Unsettled(const std::string& serial, const std::string& key);
  void Settled(const std::string& serial, const std::string& key);
  // What a keyed call notes: the register as `info` (asked after `mine` passed) describes it,
  // and the counts as they were when `mine` passed. A call that passed beside another in flight
  // is never settled as recorded.
  idempotency::RegisterNote Note(const InFlight& mine, const vexo_manager::EcrInfo& info) const;
  // Whether no call that may make a document passed to the note's register since the note,
  // the noted call aside.
  bool NothingPassedSince(const idempotency::RegisterNote& note);

 private:
  struct Register {
    uint64_t passes = 0;
    uint64_t inFlight = 0;
    std::set<std::string, std::less<>> unsettled;
    bool epochRaised = false;  // by this process
    bool epochLost = false;    // a raise failed: passes of this process are not known across a restart
    bool alwaysRaise = false;  // more unsettled calls than kept
  };
  // The register's entry, or none when the table is full; under mu_.
  Register* find(const std::string& serial, bool add);
  uint64_t passesOf(const std::string& serial);
  void landed(const std::string& serial);

  const std::shared_ptr<idempotency::OutcomeStore> store_;
  const uint64_t run_;
  std::mutex mu_;
  std::map<std::string, Register, std::less<>> registers_;
  uint64_t everyRegister_ = 0;  // passes counted for every register
  uint64_t everyInFlight_ = 0;
  bool everyEpochLost_ = false;
};

enum class Settlement { NothingRecorded, Recorded, Unsettled };

struct Verdict {
  Settlement settlement;
  uint32_t document = 0;  // Recorded: the call's document
  std::string evidence;   // Unsettled: the noted and the current documents, and why they do not settle it
};

Verdict Settle(const idempotency::RegisterNote& noted, const vexo_manager::EcrInfo& now, bool nothingPassed);

}  // namespace vexo_bridge_server
