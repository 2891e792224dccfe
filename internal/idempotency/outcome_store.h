#pragma once
// The outcomes of calls that carry an idempotency key, so that a retried call gets the first
// call's answer instead of running again (a receipt recorded twice needs an accountant to undo).
// Kept in an LMDB file of their own beside the log sorter's store: they outlive a restart, and a
// call that was inside the driver when the process ended is known as one whose outcome is unknown.
//
// A key is claimed once per scope (the register, see the service): the first claim runs the call
// and records how it ended; later claims get that record, wait for a call of this process that
// is still running, or learn that a call of an earlier process never finished.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/vexo/error.h"

struct MDB_env;

namespace idempotency {

// How a call ended: a gRPC status and, when it succeeded, the response message's bytes.
struct Outcome {
  int code = 0;
  std::string message;
  std::string response;
  bool operator==(const Outcome&) const = default;
};

// What a claim found.
struct Claim {
  enum class Kind {
    First,     // nobody had the key: run the call, then Finish it
    Done,      // `outcome` is the first call's
    Running,   // the first call runs in this process: Wait for it
    Unknown,   // a call of an earlier process claimed it and never finished
    Conflict,  // the key was first used with another method or request (`method`: which)
  };
  Kind kind = Kind::First;
  Outcome outcome;
  std::string method;
};

class OutcomeStore {
 public:
  static constexpr std::chrono::hours kDefaultKeep{24};
  static constexpr size_t kMaxKey = 128;  // bytes

  // Opens the store at `path`, creating it. Records older than `keep` count as absent and are
  // removed by Sweep.
  static vexo10::Expected<std::unique_ptr<OutcomeStore>> Open(const std::string& path,
                                                               std::chrono::seconds keep = kDefaultKeep);
  ~OutcomeStore();
  OutcomeStore(const OutcomeStore&) = delete;
  OutcomeStore& operator=(const OutcomeStore&) = delete;

  // Claims `key` in `scope` for a call of `method` with the request bytes `request`. The error
  // when the store cannot be read or written (full, for one): the call must not run then.
  vexo10::Expected<Claim> Begin(std::string_view scope, std::string_view key, std::string_view method,
                                std::string_view request);
  // Records how a call that got First ended, and wakes those that wait for it.
  vexo10::Status Finish(std::string_view scope, std::string_view key, const Outcome& outcome);
  // Waits until the running call of `key` has finished, or `deadline`: Done with its outcome,
  // Running still at the deadline, or Unknown when it ended without a record.
  Claim Wait(std::string_view scope, std::string_view key, std::chrono::system_clock::time_point deadline);
  // Removes the expired records; how many. Also run by Begin once a minute.
  vexo10::Expected<size_t> Sweep();

  // Every record's age is counted from this clock; tests move it.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void UseClock(Clock clock);

 private:
  OutcomeStore(MDB_env* env, unsigned dbi, std::chrono::seconds keep);
  vexo10::Expected<size_t> sweep(std::chrono::system_clock::time_point now);

  MDB_env* env_;
  const unsigned dbi_;
  const std::chrono::seconds keep_;
  const uint64_t run_;  // this process's mark on the records it starts

  std::mutex mu_;  // guards what follows, and makes a claim one step with its read
  std::condition_variable finished_;
  std::set<std::string, std::less<>> running_;  // records of calls that run now in this process
  Clock clock_;
  std::chrono::system_clock::time_point lastSweep_{};
};

}  // namespace idempotency
