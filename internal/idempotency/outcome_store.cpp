#include "internal/idempotency/outcome_store.h"

#include <fmt/core.h>
#include <lmdb.h>

#include <random>

#include "pkg/logger/lmdb_txn.h"

namespace idempotency {

namespace {

constexpr unsigned kStoreMode = 0600;
constexpr const char* kBucket = "Outcomes";
// A day of a busy shop's keyed calls takes a few MiB; the rest is room for large answers. At the
// bound a keyed call is refused rather than run unrecorded.
constexpr size_t kMapSize = size_t{256} << 20;  // bytes
constexpr auto kSweepEvery = std::chrono::minutes(1);

vexo10::Err LmdbErr(std::string_view what, int rc) { return vexo10::Err(fmt::format("{}: {}", what, mdb_strerror(rc))); }

using lmdb::InTxn;

// What the request was, without keeping it: its method and a digest of its bytes.
uint64_t Digest(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h ^ (bytes.size() * 0x9E3779B97F4A7C15ull);
}

// One record: who claimed the key for what, when, and how it ended once it has.
struct Record {
  bool done = false;
  int64_t createdMs = 0;
  uint64_t run = 0;
  uint64_t digest = 0;
  std::string method;
  Outcome outcome;
};

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutText(std::string& out, std::string_view text) {
  PutU64(out, text.size());
  out.append(text);
}

std::string Encode(const Record& r) {
  std::string out;
  out.push_back(1);  // format version
  out.push_back(r.done ? 1 : 0);
  PutU64(out, static_cast<uint64_t>(r.createdMs));
  PutU64(out, r.run);
  PutU64(out, r.digest);
  PutU64(out, static_cast<uint64_t>(static_cast<int64_t>(r.outcome.code)));
  PutText(out, r.method);
  PutText(out, r.outcome.message);
  PutText(out, r.outcome.response);
  return out;
}

// Reads what Encode wrote; nothing for bytes it did not write.
std::optional<Record> Decode(std::string_view in) {
  size_t pos = 0;
  auto u64 = [&](uint64_t& v) {
    if (in.size() - pos < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(in[pos + i])} << (8 * i);
    pos += 8;
    return true;
  };
  auto text = [&](std::string& t) {
    uint64_t n = 0;
    if (!u64(n) || in.size() - pos < n) return false;
    t.assign(in.substr(pos, n));
    pos += n;
    return true;
  };
  if (in.size() < 2 || in[0] != 1) return std::nullopt;
  Record r;
  r.done = in[1] != 0;
  pos = 2;
  uint64_t created = 0, code = 0;
  if (!u64(created) || !u64(r.run) || !u64(r.digest) || !u64(code) || !text(r.method) || !text(r.outcome.message) ||
      !text(r.outcome.response))
    return std::nullopt;
  r.createdMs = static_cast<int64_t>(created);
  r.outcome.code = static_cast<int>(static_cast<int64_t>(code));
  return r;
}

int64_t Ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The record's key: the scope, a zero byte, the client's key.
std::string StoreKey(std::string_view scope, std::string_view key) {
  std::string k(scope);
  k.push_back('\0');
  k.append(key);
  return k;
}

MDB_val Val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }

// The record under `key`, if any (a record that cannot be read counts as none).
vexo10::Expected<std::optional<Record>> Get(MDB_txn* txn, unsigned dbi, std::string_view key) {
  MDB_val k = Val(key), v{};
  const int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<Record>{};
  if (rc != 0) return std::unexpected(LmdbErr("read", rc));
  return Decode(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
}

vexo10::Status Put(MDB_txn* txn, unsigned dbi, std::string_view key, const Record& record) {
  const std::string bytes = Encode(record);
  MDB_val k = Val(key), v = Val(bytes);
  if (const int rc = mdb_put(txn, dbi, &k, &v, 0); rc != 0) return std::unexpected(LmdbErr("write", rc));
  return {};
}

uint64_t NewRun() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(Ms(std::chrono::system_clock::now()));
}

}  // namespace

vexo10::Expected<std::unique_ptr<OutcomeStore>> OutcomeStore::Open(const std::string& path, std::chrono::seconds keep) {
  MDB_env* env = nullptr;
  if (const int rc = mdb_env_create(&env); rc != 0) return std::unexpected(LmdbErr("open store " + path, rc));
  int rc = mdb_env_set_maxdbs(env, 1);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  // NOTLS: a read transaction belongs to its call, not to the thread that runs it.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, kStoreMode);
  MDB_dbi dbi = 0;
  if (rc == 0) {
    auto opened = InTxn(env, 0, [&](MDB_txn* txn) -> vexo10::Status {
      if (const int r = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi); r != 0) return std::unexpected(LmdbErr("bucket", r));
      return {};
    });
    if (!opened) {
      mdb_env_close(env);
      return std::unexpected(opened.error().wrap(fmt::format("open store {}: ", path)));
    }
  }
  if (rc != 0) {
    mdb_env_close(env);
    return std::unexpected(LmdbErr("open store " + path, rc));
  }
  int stale = 0;
  mdb_reader_check(env, &stale);  // frees reader slots of processes that died
  return std::unique_ptr<OutcomeStore>(new OutcomeStore(env, dbi, keep));
}

OutcomeStore::OutcomeStore(MDB_env* env, unsigned dbi, std::chrono::seconds keep)
    : env_(env), dbi_(dbi), keep_(keep), run_(NewRun()), clock_([] { return std::chrono::system_clock::now(); }) {}

OutcomeStore::~OutcomeStore() { mdb_env_close(env_); }

void OutcomeStore::UseClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

vexo10::Expected<Claim> OutcomeStore::Begin(std::string_view scope, std::string_view key, std::string_view method,
                                           std::string_view request) {
  const std::string storeKey = StoreKey(scope, key);
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (now - lastSweep_ >= kSweepEvery) {
    lastSweep_ = now;
    (void)sweep(now);  // a failed sweep leaves old records a while longer; the claim goes on
  }
  Claim claim;
  auto st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    auto found = Get(txn, dbi_, storeKey);
    if (!found) return std::unexpected(found.error());
    const auto& record = *found;
    const bool live = record && now - std::chrono::system_clock::time_point(std::chrono::milliseconds(record->createdMs)) < keep_;
    if (live) {
      if (record->method != method || record->digest != Digest(request)) {
        claim = {Claim::Kind::Conflict, {}, record->method};
      } else if (record->done) {
        claim = {Claim::Kind::Done, record->outcome, {}};
      } else {
        // Ours and still running, or left by a process that ended (or by a finish that failed).
        claim.kind = record->run == run_ && running_.contains(storeKey) ? Claim::Kind::Running : Claim::Kind::Unknown;
      }
      return vexo10::Status{};
    }
    Record fresh;
    fresh.createdMs = Ms(now);
    fresh.run = run_;
    fresh.digest = Digest(request);
    fresh.method = method;
    return Put(txn, dbi_, storeKey, fresh);
  });
  if (!st) return std::unexpected(st.error());
  if (claim.kind == Claim::Kind::First) running_.insert(storeKey);
  return claim;
}

vexo10::Status OutcomeStore::Finish(std::string_view scope, std::string_view key, const Outcome& outcome) {
  const std::string storeKey = StoreKey(scope, key);
  vexo10::Status st;
  {
    std::lock_guard lock(mu_);
    st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
      auto found = Get(txn, dbi_, storeKey);
      if (!found) return std::unexpected(found.error());
      if (!*found || (*found)->run != run_ || (*found)->done) return vexo10::fail("the key is not claimed by a running call");
      Record record = **found;
      record.done = true;
      record.outcome = outcome;
      return Put(txn, dbi_, storeKey, record);
    });
    running_.erase(storeKey);  // waiters read the record: done, or unknown when it could not be written
  }
  finished_.notify_all();
  return st;
}

Claim OutcomeStore::Wait(std::string_view scope, std::string_view key, std::chrono::system_clock::time_point deadline) {
  const std::string storeKey = StoreKey(scope, key);
  std::unique_lock lock(mu_);
  if (!finished_.wait_until(lock, deadline, [&] { return !running_.contains(storeKey); }))
    return {Claim::Kind::Running, {}, {}};
  Claim claim{Claim::Kind::Unknown, {}, {}};
  (void)InTxn(env_, MDB_RDONLY, [&](MDB_txn* txn) -> vexo10::Status {
    auto found = Get(txn, dbi_, storeKey);
    if (found && *found && (*found)->done) claim = {Claim::Kind::Done, (*found)->outcome, {}};
    return {};
  });
  return claim;
}

vexo10::Expected<size_t> OutcomeStore::Sweep() {
  std::lock_guard lock(mu_);
  lastSweep_ = clock_();
  return sweep(lastSweep_);
}

vexo10::Expected<size_t> OutcomeStore::sweep(std::chrono::system_clock::time_point now) {
  const int64_t oldest = Ms(now - keep_);
  size_t removed = 0;
  auto st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_cursor* cursor = nullptr;
    if (const int rc = mdb_cursor_open(txn, dbi_, &cursor); rc != 0) return std::unexpected(LmdbErr("cursor", rc));
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      const auto record = Decode(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
      const std::string_view storeKey(static_cast<const char*>(k.mv_data), k.mv_size);
      if (record && (record->createdMs >= oldest || running_.contains(storeKey))) continue;
      if (const int del = mdb_cursor_del(cursor, 0); del != 0) {
        mdb_cursor_close(cursor);
        return std::unexpected(LmdbErr("remove", del));
      }
      ++removed;
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("read", rc));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return removed;
}

}  // namespace idempotency
