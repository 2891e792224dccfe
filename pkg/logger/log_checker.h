#pragma once
// Sorting of the driver's per-connection log files. A driver instance made for a client
// session logs into the temp folder under names carrying the session's socket number
// ("vexo10-53712.log"). A small LMDB store maps each socket number to the register's serial
// number and the time of the record; when the session ends, the files are copied to
// vexo_logs/<serial>/ with the record's time stamp in place of the socket number.
// Records left over by a stopped service are sorted at the next start.
//
// The driver writes the temp folder and may put anything there: every file of the sorting and
// of the store is opened without following links and without waiting (OpenRegularFile), only
// regular files are used, and a driver log is copied as far as its size at the open.
//
// All reports of the sorting are plain lines on standard output.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/logger/console.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/times.h"
#include "pkg/vexo/error.h"

struct MDB_env;

namespace logger {

// The record kept for one socket. JSON: {"Serial":"0123456789","Time":"2024-03-05T09:07:05+03:00"}.
struct Entry {
  std::string Serial;
  ZonedTime Time;

  bool operator==(const Entry&) const = default;
};

std::string EncodeEntry(const Entry& entry);
vexo10::Expected<Entry> DecodeEntry(std::string_view json);

// Copies source to target (created 0640 before the file-creation mask, or truncated) and
// flushes the target to stable storage. Both must be regular files (no links followed); the
// source is copied up to the size it had when opened.
vexo10::Status copyFile(const std::string& source, const std::string& target);

// Receives the one line that tells of a store set aside.
using StoreNotice = std::function<void(const std::string& text)>;

// Owns the open store for its whole life; the store file is locked against other processes
// as long as the LogChecker lives (so only one may exist per store and process at a time).
// Thread-safe: LMDB serialises write transactions and lets reads run beside them.
class LogChecker {
 public:
  ~LogChecker();
  LogChecker(const LogChecker&) = delete;
  LogChecker& operator=(const LogChecker&) = delete;

  // Records {serial, at} for the socket, replacing an earlier record.
  vexo10::Status AddEntry(int socket, std::string_view serial, ZonedTime at = LocalNow());
  // Sorts the socket's logs, then removes its record (an absent record is no error). The
  // record is removed only while it is still the one sorted: a session that took the socket
  // number meanwhile keeps its own.
  vexo10::Status DeleteEntry(int socket);

  // The socket's record; the error "not found" when there is none.
  vexo10::Expected<Entry> getEntry(int socket);
  // Copies the socket's log files to their sorted place; reports only by printing.
  void logChecker(int socket);

  // Sorts and removes the records the store held when it was opened, in key order; a record
  // that a session of this run has replaced meanwhile is that session's and is left alone.
  // The first call does the work, later ones nothing.
  void SortLeftovers();

 private:
  friend vexo10::Expected<std::shared_ptr<LogChecker>> OpenLogStore(const std::string& logDir,
                                                                     const StoreNotice& notice);
  LogChecker(std::string logDir, int lockFd, MDB_env* env, unsigned dbi,
             std::vector<std::pair<int, std::string>> leftovers);

  // The socket's record as stored; the error "not found" when there is none.
  vexo10::Expected<std::string> readRecord(int socket);
  // The sorting step; returns the stored record it sorted (or found undecodable), if any.
  std::optional<std::string> sortLogs(int socket);
  void sortRecord(int socket, const std::string& record);
  vexo10::Status deleteIfStill(int socket, const std::string& record);
  void copyLogs(int socket, const Entry& entry);

  const std::string logDir_;
  const int lockFd_;  // holds the store's lock until the LogChecker is destroyed
  MDB_env* const env_;
  const unsigned dbi_;  // the "Sockets" database
  std::mutex leftoversMu_;
  std::vector<std::pair<int, std::string>> leftovers_;  // guarded by leftoversMu_
};

// Opens (creating it if needed) the store logDir/_db, waiting while another process holds
// it; its records are left for SortLeftovers. A _db that is not a store (damaged, another
// program's, or no regular file at all) is renamed to "_db.corrupt-<local time stamp>", a fresh
// store takes its place and notice gets one line saying so; so does a lock file "_db-lock"
// that is no regular file, which is removed. An error value when even a fresh store cannot be
// opened; the service can run on without log sorting.
vexo10::Expected<std::shared_ptr<LogChecker>> OpenLogStore(const std::string& logDir = DefaultPath(),
                                                           const StoreNotice& notice = ConsoleLog);

// OpenLogStore, then SortLeftovers before it returns.
vexo10::Expected<std::shared_ptr<LogChecker>> NewLogChecker(const std::string& logDir = DefaultPath(),
                                                            const StoreNotice& notice = ConsoleLog);

// OpenLogStore for start-up, which sorts the leftovers once the front ends listen: a store set
// aside is told on the console and in both logs, a store that cannot be opened too
// ("Сортировка логов драйвера отключена: ..."), and then the result is null: the service runs
// on without log sorting.
std::shared_ptr<LogChecker> OpenLogChecker(Logger& vexoLog, Logger& lorqLog, const std::string& logDir = DefaultPath());

}  // namespace logger
