#pragma once
// The outcomes of calls that carry an idempotency key, so that a retried call gets the first
// call's answer instead of running again (a receipt recorded twice needs an accountant to undo).
// Kept in an LMDB file of their own beside the log sorter's store: they outlive a restart, and a
// call that was inside the driver when the process ended is known as one whose outcome is unknown.
//
// A key is claimed once per scope (the register, see the service): the first claim runs the call
// and records how it ended; later claims get that record, wait for a call of this process that
// is still running, or learn why its outcome is unknown. Records expire after `keep`, counted on
// the boot clock: from their creation within one boot, and from the moment this boot first looked
// at them for those of an earlier boot, so that no wall-clock step expires anything. A record whose
// outcome is unknown (or cannot be read) never expires: it stays, counted, for someone to reconcile.
// A sweeper thread removes expired records in small batches, off the call path. New claims are
// refused once the map is 80 % full, so that finishing the calls already running and sweeping
// always have room, and once their scope holds its share of the map, so that one register cannot
// take the room of the others.
//
// A record keeps the SHA-256 digest and the length of its request, not the request: a retry is
// compared by them, and a padded request costs no more room than a short one.
//
// Every method may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/idempotency/register_note.h"
#include "pkg/vexo/error.h"

struct MDB_env;
struct MDB_txn;

namespace idempotency {

// How a call ended: a gRPC status and, when it succeeded, the response message's bytes.
struct Outcome {
  int code = 0;
  std::string message;
  std::string response;
  bool operator==(const Outcome&) const = default;
};

// Why an outcome is unknown or a claim refused (Claim::reason).
inline constexpr std::string_view kServiceEnded = "the service ended while it ran";
inline constexpr std::string_view kNotRecorded = "its outcome could not be recorded";
inline constexpr std::string_view kDriverEnded = "the driver process ended while it ran";  // for MarkUnknown
inline constexpr std::string_view kUnreadable = "the recorded outcome cannot be read";
inline constexpr std::string_view kTooManyWaiters = "too many retries wait for this idempotency key";

// What a claim found.
struct Claim {
  enum class Kind {
    First,     // nobody had the key: run the call, then Finish (or MarkUnknown) it
    Done,      // `outcome` is the first call's
    Running,   // the first call runs in this process: Wait for it
    Unknown,   // the first call's outcome is unknown (`reason`: why); never run it again
    Conflict,  // the key was first used with another method or request (`method`: which)
    Refused,   // no record can be kept now (`reason`: the store is full, too many waiters)
    ScopeFull,  // the scope's records take its whole share of the store (`reason`: how much)
  };
  Kind kind = Kind::First;
  Outcome outcome;
  std::string method;
  std::string reason;
  std::optional<RegisterNote> note = std::nullopt;  // of an Unknown or First claim whose call noted its register
};

struct Record;  // one key's record, as the .cpp keeps it

class OutcomeStore {
 public:
  static constexpr std::chrono::hours kDefaultKeep{24};
  static constexpr size_t kMaxKey = 128;  // bytes
  static constexpr unsigned kDefaultSharePerScope = 10;  // percent

  struct Options {
    std::chrono::seconds keep = kDefaultKeep;  // records older than this count as absent
    size_t mapSize = size_t{256} << 20;         // bytes; the file never grows beyond it
    unsigned sharePerScope = kDefaultSharePerScope;  // percent of mapSize one scope's records may take
  };

  // Opens the store at `path`, creating it. (Two overloads: g++ 12 rejects `Options options = {}`
  // for a nested struct with member initializers.)
  static vexo10::Expected<std::unique_ptr<OutcomeStore>> Open(const std::string& path, Options options);
  static vexo10::Expected<std::unique_ptr<OutcomeStore>> Open(const std::string& path) {
    return Open(path, Options{});
  }
  // Stops the sweeper (its wait at once, a sweep after its current batch) and closes the file.
  ~OutcomeStore();
  OutcomeStore(const OutcomeStore&) = delete;
  OutcomeStore& operator=(const OutcomeStore&) = delete;

  // Claims `key` in `scope` for a call of `method` with the request bytes `request`. Refused when
  // the key is new and the store is 80 % full, ScopeFull when the scope's records with the new one
  // would take more than its share; the error when the store cannot be read or written. The call
  // must run only when the answer is First.
  vexo10::Expected<Claim> Begin(std::string_view scope, std::string_view key, std::string_view method,
                                std::string_view request);
  // Records how a call that got First ended, and wakes those that wait for it. When it fails,
  // later claims learn that the outcome could not be recorded.
  vexo10::Status Finish(std::string_view scope, std::string_view key, const Outcome& outcome);
  // Records that the outcome of a call that got First is unknown, and why: every waiter and every
  // later claim, also after a restart, gets Unknown with `reason`.
  vexo10::Status MarkUnknown(std::string_view scope, std::string_view key, std::string_view reason);
  // Gives back the claim of a call that got First and then could not run at all (its driver
  // process had ended): the record goes, and the next claim of the key is First again.
  vexo10::Status Release(std::string_view scope, std::string_view key);
  // Waits until the running call of `key` has ended: Done with its outcome, or Unknown with the
  // reason. Running at `deadline` or as soon as `cancelled()` says so (asked every 200 ms, without
  // the store's lock; may be empty); Refused at once when `maxWaiters` already wait for this key.
  Claim Wait(std::string_view scope, std::string_view key, std::chrono::system_clock::time_point deadline,
             size_t maxWaiters, const std::function<bool()>& cancelled);

  // Removes the expired records, at most 256 per write transaction and with the lock let go
  // between them; how many. A bounded part of the not yet expired candidates is visited per call
  // (see the .cpp); a record whose call runs in this process, or whose outcome is unknown, is
  // never removed.
  vexo10::Expected<size_t> Sweep();
  // Starts the one thread that sweeps every `every` until the store is destroyed; its failures
  // go to `onError` (on that thread). Later calls do nothing.
  void StartSweeper(std::chrono::milliseconds every, std::function<void(const vexo10::Err&)> onError);

  // --- Settling unknown outcomes with the register (see register_note.h) ---
  // Keeps `note` with the running claim of this process, for a retry that finds it unknown.
  vexo10::Status Note(std::string_view scope, std::string_view key, const RegisterNote& note);
  // Claims again a key whose outcome is unknown, so that one retry settles it (Finish) or leaves
  // it unknown (MarkUnknown): First with the record's note; any other claim when the key is not
  // unknown (any more), as Begin would answer it.
  vexo10::Expected<Claim> Reclaim(std::string_view scope, std::string_view key);
  // A register's pass epoch: raised (Bump) by every service process before it first passes a
  // call that may make a document to the register, and while a keyed call on it is unsettled.
  vexo10::Expected<uint64_t> RegisterEpoch(std::string_view serial);
  vexo10::Expected<uint64_t> BumpRegisterEpoch(std::string_view serial);

  // For metrics and the status page: the bytes of the pages in use (free pages not counted), the
  // map's size, and the records kept because their outcome is unknown.
  struct Usage {
    size_t used;
    size_t limit;
    size_t unknown;
  };
  Usage GetUsage() const;

  // The clocks that ages are counted on; tests move them. A function left empty is the real one.
  struct Clocks {
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<std::chrono::milliseconds()> boot;  // CLOCK_BOOTTIME
    std::string bootId;  // empty: unknown, so only this process's own records count as this boot's
  };
  // Also forgets when the records of earlier boots were first seen: they are seen anew.
  void UseClocks(Clocks clocks);

 private:
  struct Now {
    int64_t wallMs;
    int64_t bootMs;
  };
  struct Pass;
  struct Dbs {
    unsigned records;  // by scope and key
    unsigned byTime;   // the index the sweep walks: creation wall time, then the record's key
    unsigned seen;     // an earlier boot's id, then when this boot first looked at its records
    unsigned epochs;   // registers' pass epochs, by serial number
  };

  OutcomeStore(MDB_env* env, Dbs dbs, const Options& options, std::string bootId);
  // Counts what the records hold (per scope, unknown) and forgets the notes of boots whose records
  // are all gone; once, at Open.
  vexo10::Status load();
  Now now() const;
  // How old `r` is, on the boot clock; under mu_, with the write transaction that notes when an
  // earlier boot's records were first seen.
  int64_t ageMs(MDB_txn* txn, const Record& r, const Now& t);
  int64_t firstSeenMs(MDB_txn* txn, const std::string& bootId, int64_t bootNow);
  void chargeScope(std::string_view storeKey, size_t added, size_t removed);
  Usage usage(bool exact) const;
  vexo10::Status settle(const std::string& storeKey, bool done, const Outcome& outcome, std::string_view reason);
  // Ends the running claim of this process under `storeKey` with `change` (txn, key, record; gives
  // the record's new bytes, 0 once removed) in one write, and wakes its waiters; an error when the
  // key is not claimed by a running call.
  template <class Change>
  vexo10::Status endRunning(const std::string& storeKey, Change&& change);
  Claim recorded(const std::string& storeKey);
  vexo10::Status sweepBatch(Pass& pass);

  MDB_env* env_;
  const unsigned dbi_;     // the records, by scope and key
  const unsigned byTime_;  // the index the sweep walks: creation wall time, then the record's key
  const unsigned seenDbi_;  // an earlier boot's id: when this boot first looked at its records
  const unsigned epochs_;  // registers' pass epochs, by serial number
  const std::chrono::seconds keep_;
  const size_t maxScopeBytes_;
  const uint64_t run_;  // this process's mark on the records it starts
  std::atomic<size_t> unknown_{0};  // records whose outcome is unknown or unreadable; written under mu_

  std::mutex mu_;  // guards what follows, and makes a claim one step with its read
  std::condition_variable finished_;
  std::set<std::string, std::less<>> running_;            // records of calls that run now in this process
  std::map<std::string, size_t, std::less<>> waiters_;  // how many Wait for each running key
  Clocks clocks_;
  std::map<std::string, size_t, std::less<>> scopeBytes_;  // the bytes of each scope's records (key and value)
  std::map<std::string, int64_t, std::less<>> firstSeen_;   // an earlier boot's id: boot ms of its first look
  std::string sweepFrom_;  // where the next sweep goes on when the last one stopped early

  std::mutex sweeperMu_;  // guards the sweeper's start and stop
  std::condition_variable sweeperWake_;
  std::atomic<bool> stopping_{false};
  std::thread sweeper_;
};

}  // namespace idempotency
