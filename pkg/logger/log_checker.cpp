#include "pkg/logger/log_checker.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/console.h"
#include "pkg/logger/fileutil.h"
#include "pkg/logger/lmdb_txn.h"

namespace logger {

namespace {

constexpr mode_t kStoreMode = 0600;
// Sorted driver logs, like the service's own, are for the log folder's group only.
constexpr mode_t kSortedDirMode = 0750;  // before the file-creation mask
constexpr mode_t kCopyMode = 0640;       // before the file-creation mask
constexpr const char* kBucket = "Sockets";
// The records live only as long as a session, so the store stays tiny; this is ample.
constexpr size_t kMapSize = size_t{64} << 20;  // bytes

using lmdb::InTxn;

vexo10::Err LmdbErr(int rc) { return vexo10::Err(mdb_strerror(rc)); }

MDB_val Val(std::string& text) { return MDB_val{text.size(), text.data()}; }

std::string SocketKey(int socket) { return fmt::format("{}", socket); }

// A key that is not a decimal number counts as socket 0.
int SocketOfKey(std::string_view key) {
  int socket = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), socket);
  return ec == std::errc() && end == key.data() + key.size() ? socket : 0;
}

// The lines of the sorting go to standard output at once, one call per line.
template <class... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// The driver's per-instance log names for a socket, in the order they are compared.
std::array<std::string, 4> PerSocketNames(int socket) {
  return {fmt::format("vexo10-{}.log", socket), fmt::format("ofd-{}.log", socket),
          fmt::format("vexo1C-{}.log", socket), fmt::format("device_debug-{}.log", socket)};
}

// The sorted name: the first "-<socket>" replaced by "-<stamp>".
std::string TargetName(std::string name, int socket, const std::string& stamp) {
  const std::string marker = fmt::format("-{}", socket);
  if (const auto at = name.find(marker); at != std::string::npos) name.replace(at, marker.size(), "-" + stamp);
  return name;
}

// The serial number names one folder under vexo_logs; it comes from the register, so it may
// not lead anywhere else.
bool IsPlainFolderName(std::string_view name) {
  return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Which of `names` are entries of dir that are not folders, sorted. Each name is looked up
// alone: the folder keeps every connection's logs, so reading it whole would cost time and
// memory that grow with every session the service has had.
vexo10::Expected<std::vector<std::string>> PresentFiles(const std::string& dir, std::vector<std::string> names) {
  // The folder must be readable, as when it was listed, and a folder of its own, not a link.
  const int handle = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return vexo10::fail(SysError("open", dir));
  ::close(handle);
  std::sort(names.begin(), names.end());
  std::erase_if(names, [&](const std::string& name) {
    struct stat st {};
    return ::lstat(JoinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode);
  });
  return names;
}

// Makes parent/name (0750 before the mask) with its missing parents. Neither parent nor the
// made folder may be a symbolic link: the copies land where the service put them, nowhere else.
vexo10::Status MakeOwnFolders(const std::string& parent, const std::string& name) {
  const std::string path = JoinPath(parent, name);
  if (auto made = MakeDirs(path, kSortedDirMode); !made) return made;
  for (const std::string& folder : {parent, path}) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return vexo10::fail(SysError("stat", folder));
    if (!S_ISDIR(st.st_mode)) return vexo10::fail(fmt::format("{}: not a folder of its own (a symbolic link)", folder));
  }
  return {};
}

// LMDB's answers for a file that is no store of ours: not LMDB at all, another version,
// damaged, or an LMDB store whose "Sockets" is something else. A fresh store cures these.
bool NotAStore(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND ||
         rc == MDB_INCOMPATIBLE;
}

struct OpenStore {
  MDB_env* env;
  MDB_dbi dbi;
};

struct OpenFailure {
  vexo10::Err error;
  bool notAStore;
};

std::expected<MDB_env*, OpenFailure> OpenEnv(const std::string& path) {
  MDB_env* env = nullptr;
  if (const int rc = mdb_env_create(&env); rc != 0) return std::unexpected(OpenFailure{LmdbErr(rc), false});
  int rc = mdb_env_set_maxdbs(env, 1);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  // NOTLS: a read transaction belongs to its call, not to the thread that runs it.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, kStoreMode);
  if (rc != 0) {
    mdb_env_close(env);
    return std::unexpected(
        OpenFailure{vexo10::Err(fmt::format("open store {}: {}", path, mdb_strerror(rc))), NotAStore(rc)});
  }
  int stale = 0;
  mdb_reader_check(env, &stale);  // frees reader slots of processes that died
  return env;
}

std::expected<OpenStore, OpenFailure> OpenStoreAt(const std::string& path) {
  auto env = OpenEnv(path);
  if (!env) return std::unexpected(env.error());
  MDB_dbi dbi = 0;
  int bucketRc = 0;
  auto created = InTxn(*env, 0, [&](MDB_txn* txn) -> vexo10::Status {
    bucketRc = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi);
    if (bucketRc != 0) return std::unexpected(LmdbErr(bucketRc));
    return {};
  });
  if (!created) {
    mdb_env_close(*env);
    return std::unexpected(OpenFailure{created.error().wrap("create bucket: "), NotAStore(bucketRc)});
  }
  return OpenStore{*env, dbi};
}

// Opens and locks the store file, waiting while another process holds it. LMDB lets several
// processes share a store; this one is meant for one service at a time. When the process
// waited for set its file aside, the file now at the path is locked instead.
vexo10::Expected<int> LockStoreFile(const std::string& path) {
  for (;;) {
    const auto opened = OpenRegularFile(path, O_RDWR | O_CREAT, kStoreMode);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const auto error = SysError("flock", path);
      ::close(fd);
      return vexo10::fail(error);
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        (held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
      ::close(fd);
      continue;
    }
    return fd;
  }
}

// LMDB opens its lock file "<store>-lock" by name, following links and waiting on a FIFO. It is
// made (or found) here first as a regular file of its own; anything else at its place holds
// nothing (the lock's state lives in the file LMDB makes) and is removed, with a notice line.
vexo10::Status PrepareLockFile(const std::string& storePath, const StoreNotice& notice) {
  const std::string path = storePath + "-lock";
  auto opened = OpenRegularFile(path, O_RDWR | O_CREAT, kStoreMode);
  if (!opened) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::unexpected(opened.error());
    if (::unlink(path.c_str()) != 0) return vexo10::fail(fmt::format("{}; {}", opened.error().text(), SysError("unlink", path)));
    if (notice) notice(fmt::format("Файл блокировки хранилища сортировки логов драйвера не обычный файл ({}), удалён", opened.error().text()));
    opened = OpenRegularFile(path, O_RDWR | O_CREAT, kStoreMode);
    if (!opened) return std::unexpected(opened.error());
  }
  ::close(*opened);
  return {};
}

// A free name "_db.corrupt-20240305_090705" (then "-1", "-2"...) beside the store.
std::string AsideName(const std::string& path) {
  const std::string base = fmt::format("{}.corrupt-{}", path, FileStamp(LocalNow()));
  std::string name = base;
  struct stat st {};
  for (int n = 1; ::lstat(name.c_str(), &st) == 0; ++n) name = fmt::format("{}-{}", base, n);
  return name;
}

// Every record with its socket, in the store's key order.
std::vector<std::pair<int, std::string>> RecordsInStore(MDB_env* env, MDB_dbi dbi) {
  std::vector<std::pair<int, std::string>> records;
  (void)InTxn(env, MDB_RDONLY, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_cursor* cursor = nullptr;
    if (const int rc = mdb_cursor_open(txn, dbi, &cursor); rc != 0) return std::unexpected(LmdbErr(rc));
    MDB_val key{}, value{};
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      records.emplace_back(SocketOfKey({static_cast<const char*>(key.mv_data), key.mv_size}),
                           std::string(static_cast<const char*>(value.mv_data), value.mv_size));
    }
    mdb_cursor_close(cursor);
    return {};
  });
  return records;
}

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  const nlohmann::ordered_json json = {{"Serial", entry.Serial}, {"Time", FormatRfc3339Nano(entry.Time)}};
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

vexo10::Expected<Entry> DecodeEntry(std::string_view text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return vexo10::fail(e.what());
  }
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto it = json.is_object() ? json.find(key) : json.end();
    return it != json.end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* serial = field("Serial");
  const nlohmann::json* time = field("Time");
  if (serial == nullptr || time == nullptr) {
    return vexo10::fail("cannot decode entry: want an object with the texts \"Serial\" and \"Time\"");
  }
  auto parsed = ParseRfc3339(time->get<std::string>());
  if (!parsed) return std::unexpected(parsed.error());
  return Entry{serial->get<std::string>(), *parsed};
}

vexo10::Status copyFile(const std::string& source, const std::string& target) {
  struct stat st {};
  const auto in = OpenRegularFile(source, O_RDONLY, 0, &st);
  if (!in) return std::unexpected(in.error());
  const auto out = OpenRegularFile(target, O_RDWR | O_CREAT | O_TRUNC, kCopyMode);
  if (!out) {
    ::close(*in);
    return std::unexpected(out.error());
  }
  // The driver may still be writing: what was there at the open is copied, and no more, so a
  // log that keeps growing cannot hold the sorting.
  auto left = static_cast<uint64_t>(st.st_size);
  vexo10::Status result;
  std::array<char, 64 * 1024> buffer;
  while (left > 0) {
    const ssize_t n = ::read(*in, buffer.data(), std::min<uint64_t>(buffer.size(), left));
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    result = n < 0 ? vexo10::fail(SysError("read", source))
                   : WriteAll(*out, std::string_view(buffer.data(), static_cast<size_t>(n)), target);
    if (!result) break;
    left -= static_cast<uint64_t>(n);
  }
  if (result && ::fsync(*out) != 0) result = vexo10::fail(SysError("fsync", target));
  ::close(*out);
  ::close(*in);
  return result;
}

LogChecker::LogChecker(std::string logDir, int lockFd, MDB_env* env, unsigned dbi,
                       std::vector<std::pair<int, std::string>> leftovers)
    : logDir_(std::move(logDir)), lockFd_(lockFd), env_(env), dbi_(dbi), leftovers_(std::move(leftovers)) {}

LogChecker::~LogChecker() {
  mdb_env_close(env_);
  ::close(lockFd_);
}

vexo10::Status LogChecker::AddEntry(int socket, std::string_view serial, ZonedTime at) {
  std::string key = SocketKey(socket);
  std::string value = EncodeEntry({std::string(serial), at});
  return InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_val k = Val(key), v = Val(value);
    if (const int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) return std::unexpected(LmdbErr(rc));
    return {};
  });
}

vexo10::Status LogChecker::DeleteEntry(int socket) {
  const auto sorted = sortLogs(socket);
  if (!sorted) return {};
  return deleteIfStill(socket, *sorted);
}

void LogChecker::SortLeftovers() {
  std::vector<std::pair<int, std::string>> leftovers;
  {
    std::lock_guard lock(leftoversMu_);
    leftovers.swap(leftovers_);
  }
  for (const auto& [socket, record] : leftovers) {
    // A session of this run that took the socket number meanwhile owns the key and the files.
    if (readRecord(socket) != record) continue;
    sortRecord(socket, record);
    (void)deleteIfStill(socket, record);
  }
}

// Compare and delete in one write transaction: a session that reused the socket number after
// the sorting read the record has put its own record there, which is not ours to drop.
vexo10::Status LogChecker::deleteIfStill(int socket, const std::string& record) {
  std::string key = SocketKey(socket);
  return InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_val k = Val(key), v{};
    const int rc = mdb_get(txn, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return std::unexpected(LmdbErr(rc));
    if (std::string_view(static_cast<const char*>(v.mv_data), v.mv_size) != record) return {};
    if (const int del = mdb_del(txn, dbi_, &k, nullptr); del != 0) return std::unexpected(LmdbErr(del));
    return {};
  });
}

vexo10::Expected<std::string> LogChecker::readRecord(int socket) {
  std::string key = SocketKey(socket);
  std::string value;
  auto read = InTxn(env_, MDB_RDONLY, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_val k = Val(key), v{};
    const int rc = mdb_get(txn, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return vexo10::fail("not found");
    if (rc != 0) return std::unexpected(LmdbErr(rc));
    value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return value;
}

vexo10::Expected<Entry> LogChecker::getEntry(int socket) {
  auto record = readRecord(socket);
  if (!record) return std::unexpected(record.error());
  return DecodeEntry(*record);
}

void LogChecker::logChecker(int socket) { (void)sortLogs(socket); }

std::optional<std::string> LogChecker::sortLogs(int socket) {
  auto record = readRecord(socket);
  if (!record) {
    Print("Socket {}: запись не найдена в базе: {}\n", socket, record.error().text());
    return std::nullopt;
  }
  sortRecord(socket, *record);
  return std::move(*record);
}

void LogChecker::sortRecord(int socket, const std::string& record) {
  const auto entry = DecodeEntry(record);
  if (!entry) {
    Print("Socket {}: запись не найдена в базе: {}\n", socket, entry.error().text());
    return;
  }
  copyLogs(socket, *entry);
}

void LogChecker::copyLogs(int socket, const Entry& entry) {
  const std::string stamp = FileStamp(entry.Time);
  const std::string targetDir = JoinPath(JoinPath(logDir_, "vexo_logs"), entry.Serial);
  if (!IsPlainFolderName(entry.Serial)) {
    Print("Не удалось создать папку {}: {}\n", targetDir, "invalid serial number");
    return;
  }
  if (auto made = MakeOwnFolders(JoinPath(logDir_, "vexo_logs"), entry.Serial); !made) {
    Print("Не удалось создать папку {}: {}\n", targetDir, made.error().text());
    return;
  }
  const std::string tempDir = JoinPath(logDir_, "temp");
  const auto perSocket = PerSocketNames(socket);
  const auto files = PresentFiles(tempDir, {perSocket.begin(), perSocket.end()});
  if (!files) {
    Print("Не удалось прочитать папку {}: {}\n", tempDir, files.error().text());
    return;
  }
  for (const std::string& name : *files) {
    const std::string source = JoinPath(tempDir, name);
    const std::string target = JoinPath(targetDir, TargetName(name, socket, stamp));
    if (auto copied = copyFile(source, target); !copied) {
      Print("Ошибка при перемещении {} -> {}: {}\n", source, target, copied.error().text());
    } else {
      Print("Файл {} перемещён в {}\n", name, target);
    }
  }
}

namespace {

// Whether something other than a regular file is at the path.
bool OtherThanAFileAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Moves the thing at path aside under a name that says why; the error when it cannot.
vexo10::Expected<std::string> SetAside(const std::string& path) {
  const std::string aside = AsideName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) return vexo10::fail(SysError("rename", path));
  return aside;
}

}  // namespace

vexo10::Expected<std::shared_ptr<LogChecker>> OpenLogStore(const std::string& logDir, const StoreNotice& notice) {
  const std::string path = JoinPath(logDir, "_db");
  auto lockFd = LockStoreFile(path);
  if (!lockFd && OtherThanAFileAt(path)) {
    // A link, a FIFO or a folder at the store's place is never opened: it is set aside like a
    // damaged store, and a fresh store takes its place.
    auto aside = SetAside(path);
    if (!aside) return vexo10::fail(fmt::format("{}; {}", lockFd.error().text(), aside.error().text()));
    if (notice)
      notice(fmt::format("Хранилище сортировки логов драйвера не читается ({}), перенесено в {}; начато новое",
                         lockFd.error().text(), *aside));
    lockFd = LockStoreFile(path);
  }
  if (!lockFd) return std::unexpected(lockFd.error());
  if (auto prepared = PrepareLockFile(path, notice); !prepared) {
    ::close(*lockFd);
    return std::unexpected(prepared.error());
  }
  auto store = OpenStoreAt(path);
  if (!store && store.error().notAStore) {
    // Left as it is, such a file would turn the sorting off at every start: it is kept for
    // a look under a name that says why, and a fresh store takes its place.
    auto aside = SetAside(path);
    if (!aside) {
      ::close(*lockFd);
      return vexo10::fail(fmt::format("{}; {}", store.error().error.text(), aside.error().text()));
    }
    // The fresh file is locked before the old one is let go, so a process waiting on the old
    // one finds the new one taken.
    auto freshFd = LockStoreFile(path);
    ::close(*lockFd);
    if (notice) {
      notice(fmt::format("Хранилище сортировки логов драйвера не читается ({}), перенесено в {}; начато новое",
                         store.error().error.text(), *aside));
    }
    if (!freshFd) return std::unexpected(freshFd.error());
    lockFd = freshFd;
    store = OpenStoreAt(path);
  }
  if (!store) {
    ::close(*lockFd);
    return std::unexpected(store.error().error);
  }
  return std::shared_ptr<LogChecker>(
      new LogChecker(logDir, *lockFd, store->env, store->dbi, RecordsInStore(store->env, store->dbi)));
}

vexo10::Expected<std::shared_ptr<LogChecker>> NewLogChecker(const std::string& logDir, const StoreNotice& notice) {
  auto checker = OpenLogStore(logDir, notice);
  if (checker) (*checker)->SortLeftovers();
  return checker;
}

std::shared_ptr<LogChecker> OpenLogChecker(Logger& vexoLog, Logger& lorqLog, const std::string& logDir) {
  // The console and both logs, register access log first.
  const auto tell = [&](const std::string& text) {
    ConsoleLog(text);
    vexoLog.Error().Msg(text);
    lorqLog.Error().Msg(text);
  };
  auto checker = OpenLogStore(logDir, tell);
  if (checker) return *checker;
  tell(fmt::format("Сортировка логов драйвера отключена: {}", checker.error().text()));
  return nullptr;
}

}  // namespace logger
