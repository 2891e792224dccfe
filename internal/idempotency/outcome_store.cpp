#include "internal/idempotency/outcome_store.h"

#include <fmt/core.h>
#include <lmdb.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "pkg/logger/lmdb_txn.h"

namespace idempotency {

namespace {

using lmdb::InTxn;
using Kind = Claim::Kind;

constexpr unsigned kStoreMode = 0600;
constexpr const char* kBucket = "Outcomes";
// The sweep's index: 8-byte big-endian creation wall time (ms) + the record's key, no value. It
// finds the candidates without reading live records; each one's age is confirmed on its record.
constexpr const char* kByTime = "ByTime";
constexpr const char* kSeen = "Seen";
constexpr size_t kRequestHead = size_t{64} << 10;  // bytes of a request that format 2 kept as they are
constexpr const char* kRegisterEpochs = "RegisterEpochs";  // serial number -> 8-byte epoch
constexpr size_t kBatch = 256;                     // records removed per write transaction
// Candidates the index offers that the boot clock says are not expired yet (after a wall-clock
// step forward): visited at most this many per transaction and per sweep, the next sweep going on
// where this one stopped, so a step over a full store costs each sweep a bounded time.
constexpr size_t kSkipsPerTxn = 1024;
constexpr size_t kSkipsPerSweep = 4096;
constexpr auto kWaitSlice = std::chrono::milliseconds(200);  // how often a waiter asks `cancelled`

vexo10::Err LmdbErr(std::string_view what, int rc) { return vexo10::Err(fmt::format("{}: {}", what, mdb_strerror(rc))); }

uint64_t Fnv(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}
// What format 1 kept of a request instead of its bytes.
uint64_t LegacyDigest(std::string_view bytes) { return Fnv(bytes) ^ (bytes.size() * 0x9E3779B97F4A7C15ull); }

// What format 3 keeps of a request: 32 bytes that no client can make two requests share.
std::string Sha256(std::string_view bytes) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(),
                 nullptr) != 1)
    return {};  // matches no record: a retry is refused as another request, never replayed wrongly
  digest.resize(size);
  return digest;
}

}  // namespace

enum class State : uint8_t { Running = 0, Done = 1, Unknown = 2 };

// One record: who claimed the key for what, when, and how it ended once it has.
struct Record {
  State state = State::Running;
  int64_t wallMs = 0;  // creation, ms since the epoch
  int64_t bootMs = 0;  // creation, CLOCK_BOOTTIME ms of boot `bootId`
  uint64_t run = 0;
  std::string bootId;
  std::string method;
  // The request: its length and SHA-256 digest. Records of earlier formats kept other things,
  // compared as they were: format 2 its first 64 KiB and, beyond, a 64-bit digest; format 1 only that.
  uint64_t requestSize = 0;
  std::string requestSha256;
  std::optional<std::string> legacyHead;  // format 2
  uint64_t legacyFnv = 0;                 // format 2, of a request over 64 KiB
  std::optional<uint64_t> legacyDigest;   // format 1
  Outcome outcome;
  std::string reason;  // of an Unknown state
  std::optional<RegisterNote> note;  // an optional last field: see register_note.h
};

namespace {

bool SameRequest(const Record& r, std::string_view method, std::string_view request) {
  if (r.method != method) return false;
  if (r.legacyDigest) return *r.legacyDigest == LegacyDigest(request);
  if (r.legacyHead)
    return r.requestSize == request.size() && *r.legacyHead == request.substr(0, kRequestHead) &&
           (request.size() <= kRequestHead || r.legacyFnv == Fnv(request));
  return r.requestSize == request.size() && !r.requestSha256.empty() && r.requestSha256 == Sha256(request);
}

// A record whose outcome nobody knows: it is kept whatever its age, for someone to reconcile.
bool Unsettled(const Record& r, bool running) { return r.state == State::Unknown || (r.state == State::Running && !running); }

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutText(std::string& out, std::string_view text) {
  PutU64(out, text.size());
  out.append(text);
}
uint64_t U64(std::string_view bytes) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return v;
}

// Format 3: the version byte, then fields, each a tag byte, a 64-bit little-endian length and
// that many bytes (numbers as 8 bytes little-endian). A reader skips the tags it does not know,
// so a later version adds a field beside these without a new format; numbers are never reused.
enum class Field : uint8_t {
  State = 1,
  WallMs = 2,
  BootMs = 3,
  Run = 4,
  BootId = 5,
  Method = 6,
  RequestSize = 7,
  RequestSha256 = 8,
  Code = 9,
  Message = 10,
  Response = 11,
  Reason = 12,
  RegisterNote = 13,  // the register's last fiscal document before the call (register_note.h)
};
constexpr char kFormat = 3;

void PutField(std::string& out, Field tag, std::string_view bytes) {
  out.push_back(static_cast<char>(tag));
  PutText(out, bytes);
}
void PutField(std::string& out, Field tag, uint64_t v) {
  std::string bytes;
  PutU64(bytes, v);
  PutField(out, tag, bytes);
}

std::string Encode(const Record& r) {
  std::string out;
  out.reserve(160 + r.bootId.size() + r.method.size() + r.outcome.message.size() + r.outcome.response.size() +
              r.reason.size());
  out.push_back(kFormat);
  PutField(out, Field::State, static_cast<uint64_t>(r.state));
  PutField(out, Field::WallMs, static_cast<uint64_t>(r.wallMs));
  PutField(out, Field::BootMs, static_cast<uint64_t>(r.bootMs));
  PutField(out, Field::Run, r.run);
  PutField(out, Field::BootId, r.bootId);
  PutField(out, Field::Method, r.method);
  PutField(out, Field::RequestSize, r.requestSize);
  PutField(out, Field::RequestSha256, r.requestSha256);
  PutField(out, Field::Code, static_cast<uint64_t>(static_cast<int64_t>(r.outcome.code)));
  PutField(out, Field::Message, r.outcome.message);
  PutField(out, Field::Response, r.outcome.response);
  PutField(out, Field::Reason, r.reason);
  if (r.note) PutField(out, Field::RegisterNote, EncodeRegisterNote(*r.note));
  return out;
}

class Reader {
 public:
  Reader(std::string_view in, size_t pos) : in_(in), pos_(pos) {}
  bool u64(uint64_t& v) {
    if (in_.size() - pos_ < 8) return false;
    v = U64(in_.substr(pos_));
    pos_ += 8;
    return true;
  }
  bool bytes(std::string_view& t) {
    uint64_t n = 0;
    if (!u64(n) || in_.size() - pos_ < n) return false;
    t = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool text(std::string& t) {
    std::string_view view;
    if (!bytes(view)) return false;
    t.assign(view);
    return true;
  }
  bool tag(uint8_t& t) {
    if (pos_ == in_.size()) return false;
    t = static_cast<uint8_t>(in_[pos_++]);
    return true;
  }
  bool atEnd() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_;
};

// Format 3's fields into `r`; false when they do not make a record.
bool DecodeFields(Reader& read, Record& r) {
  constexpr unsigned kRequired = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 6 | 1u << 7 | 1u << 8;
  unsigned seen = 0;
  while (!read.atEnd()) {
    uint8_t tag = 0;
    std::string_view v;
    if (!read.tag(tag) || !read.bytes(v)) return false;
    const auto number = [&](uint64_t& out) {
      if (v.size() != 8) return false;
      out = U64(v);
      return true;
    };
    uint64_t n = 0;
    bool ok = true;
    switch (static_cast<Field>(tag)) {
      case Field::State:
        ok = number(n) && n <= static_cast<uint64_t>(State::Unknown);
        r.state = static_cast<State>(n);
        break;
      case Field::WallMs: ok = number(n), r.wallMs = static_cast<int64_t>(n); break;
      case Field::BootMs: ok = number(n), r.bootMs = static_cast<int64_t>(n); break;
      case Field::Run: ok = number(r.run); break;
      case Field::BootId: r.bootId.assign(v); break;
      case Field::Method: r.method.assign(v); break;
      case Field::RequestSize: ok = number(r.requestSize); break;
      case Field::RequestSha256: r.requestSha256.assign(v); break;
      case Field::Code: ok = number(n), r.outcome.code = static_cast<int>(static_cast<int64_t>(n)); break;
      case Field::Message: r.outcome.message.assign(v); break;
      case Field::Response: r.outcome.response.assign(v); break;
      case Field::Reason: r.reason.assign(v); break;
      case Field::RegisterNote:
        r.note = DecodeRegisterNote(v);
        ok = r.note.has_value();
        break;
      default: break;  // a field of a later version
    }
    if (!ok) return false;
    if (tag < 32) seen |= 1u << tag;
  }
  return (seen & kRequired) == kRequired;
}

// Reads what Encode wrote, and formats 1 and 2 as before (so a retry across the upgrade still
// replays); nothing for any other bytes.
std::optional<Record> Decode(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  Record r;
  if (in[0] == kFormat) {
    Reader read(in, 1);
    if (!DecodeFields(read, r)) return std::nullopt;
    return r;
  }
  Reader read(in, 2);
  uint64_t wall = 0, boot = 0, code = 0;
  if (in[0] == 1) {
    uint64_t digest = 0;
    if (!read.u64(wall) || !read.u64(r.run) || !read.u64(digest) || !read.u64(code) || !read.text(r.method) ||
        !read.text(r.outcome.message) || !read.text(r.outcome.response) || !read.atEnd())
      return std::nullopt;
    r.state = in[1] != 0 ? State::Done : State::Running;
    r.legacyDigest = digest;
  } else if (in[0] == 2) {
    if (static_cast<uint8_t>(in[1]) > static_cast<uint8_t>(State::Unknown)) return std::nullopt;
    r.state = static_cast<State>(in[1]);
    std::string head;
    if (!read.u64(wall) || !read.u64(boot) || !read.u64(r.run) || !read.u64(r.requestSize) ||
        !read.u64(r.legacyFnv) || !read.u64(code) || !read.text(r.bootId) || !read.text(r.method) ||
        !read.text(head) || !read.text(r.outcome.message) || !read.text(r.outcome.response) ||
        !read.text(r.reason) || !read.atEnd())
      return std::nullopt;
    r.legacyHead = std::move(head);
  } else {
    return std::nullopt;
  }
  r.wallMs = static_cast<int64_t>(wall);
  r.bootMs = static_cast<int64_t>(boot);
  r.outcome.code = static_cast<int>(static_cast<int64_t>(code));
  return r;
}

int64_t Ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::milliseconds BootTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(ts.tv_sec) +
                                                               std::chrono::nanoseconds(ts.tv_nsec));
}

std::string ReadBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The record's key: the scope, a zero byte, the client's key.
std::string StoreKey(std::string_view scope, std::string_view key) {
  std::string k(scope);
  k.push_back('\0');
  k.append(key);
  return k;
}
std::string_view ScopeOf(std::string_view storeKey) { return storeKey.substr(0, storeKey.find('\0')); }

// A key of the Seen table: never empty, as LMDB wants, whatever the boot's id.
std::string SeenKey(std::string_view bootId) { return "boot " + std::string(bootId); }

std::string IndexKey(int64_t wallMs, std::string_view storeKey) {
  const auto t = static_cast<uint64_t>(std::max<int64_t>(wallMs, 0));
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(t >> (8 * (7 - i)));
  k.append(storeKey);
  return k;
}

int64_t IndexTime(std::string_view indexKey) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | static_cast<unsigned char>(indexKey[i]);
  return static_cast<int64_t>(t);
}

MDB_val Val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// What is under a key: nothing, a record, or bytes that are no record (present, no record); and
// what it costs its scope (key and value).
struct Found {
  bool present = false;
  std::optional<Record> record;
  size_t bytes = 0;
};

vexo10::Expected<Found> Get(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = Val(key), v{};
  const int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return Found{};
  if (rc != 0) return std::unexpected(LmdbErr("read", rc));
  return Found{true, Decode(View(v)), key.size() + v.mv_size};
}

int Put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
  MDB_val k = Val(key), v = Val(value);
  return mdb_put(txn, dbi, &k, &v, 0);
}

// Pages that LMDB hands out again before it grows the file. The high-water mark alone would keep
// a store that once filled up refusing claims after every sweep.
size_t FreePages(MDB_env* env) {
  size_t pages = 0;
  (void)InTxn(env, MDB_RDONLY, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, 0 /* LMDB's free list */, &cursor) != 0) return {};
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      size_t count = 0;  // an entry is a count, then that many page numbers
      if (v.mv_size >= sizeof count) std::memcpy(&count, v.mv_data, sizeof count);
      pages += count;
    }
    mdb_cursor_close(cursor);
    return {};
  });
  return pages;
}

// At 80 % the last fifth stays for what must not fail: finishing the calls already claimed, and
// the copies of pages that a sweep's deletions write.
bool Full(size_t used, size_t limit) { return used * 5 >= limit * 4; }

Claim Refused(std::string reason, Kind kind = Kind::Refused) { return {kind, {}, {}, std::move(reason)}; }
Claim UnknownBecause(std::string_view reason) { return {Kind::Unknown, {}, {}, std::string(reason)}; }

// The answer a record gives once its request matched. `ours`: claimed by this process;
// `running`: its call runs now.
Claim Settled(const Record& r, bool ours, bool running) {
  if (r.state == State::Done) return {Kind::Done, r.outcome, {}, {}};
  if (running) return {Kind::Running, {}, {}, {}};
  Claim unknown = UnknownBecause(r.state == State::Unknown ? std::string_view(r.reason)
                                                           : ours ? kNotRecorded : kServiceEnded);
  unknown.note = r.note;
  return unknown;
}

// Records written before the index existed (format 1), so the sweep finds them: at their creation
// time, or at the upgrade when they cannot be read.
vexo10::Status IndexAll(MDB_txn* txn, MDB_dbi records, MDB_dbi byTime) {
  MDB_cursor* cursor = nullptr;
  if (const int rc = mdb_cursor_open(txn, records, &cursor); rc != 0) return std::unexpected(LmdbErr("cursor", rc));
  const int64_t now = Ms(std::chrono::system_clock::now());
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    const auto record = Decode(View(v));
    const std::string indexKey = IndexKey(record ? record->wallMs : now, View(k));
    if (const int put = Put(txn, byTime, indexKey, ""); put != 0) {
      mdb_cursor_close(cursor);
      return std::unexpected(LmdbErr("index", put));
    }
  }
  mdb_cursor_close(cursor);
  if (rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("read", rc));
  return {};
}

uint64_t NewRun() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(Ms(std::chrono::system_clock::now()));
}

}  // namespace

struct OutcomeStore::Pass {
  size_t removed = 0;
  size_t skipped = 0;
  bool done = false;
};

vexo10::Expected<std::unique_ptr<OutcomeStore>> OutcomeStore::Open(const std::string& path, Options options) {
  MDB_env* env = nullptr;
  if (const int rc = mdb_env_create(&env); rc != 0) return std::unexpected(LmdbErr("open store " + path, rc));
  int rc = mdb_env_set_maxdbs(env, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(env, options.mapSize);
  // NOTLS: a read transaction belongs to its call, not to the thread that runs it.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, kStoreMode);
  if (rc != 0) {
    mdb_env_close(env);
    return std::unexpected(LmdbErr("open store " + path, rc));
  }
  MDB_dbi dbi = 0, byTime = 0, seen = 0, epochs = 0;
  auto opened = InTxn(env, 0, [&](MDB_txn* txn) -> vexo10::Status {
    if (const int r = mdb_dbi_open(txn, kBucket, MDB_CREATE, &dbi); r != 0) return std::unexpected(LmdbErr("bucket", r));
    if (const int r = mdb_dbi_open(txn, kSeen, MDB_CREATE, &seen); r != 0) return std::unexpected(LmdbErr("bucket", r));
    if (const int r = mdb_dbi_open(txn, kRegisterEpochs, MDB_CREATE, &epochs); r != 0)
      return std::unexpected(LmdbErr("register epochs", r));
    const int had = mdb_dbi_open(txn, kByTime, 0, &byTime);
    if (had == 0) return {};
    if (had != MDB_NOTFOUND) return std::unexpected(LmdbErr("index", had));
    if (const int r = mdb_dbi_open(txn, kByTime, MDB_CREATE, &byTime); r != 0) return std::unexpected(LmdbErr("index", r));
    return IndexAll(txn, dbi, byTime);
  });
  if (!opened) {
    mdb_env_close(env);
    return std::unexpected(opened.error().wrap(fmt::format("open store {}: ", path)));
  }
  int stale = 0;
  mdb_reader_check(env, &stale);  // frees reader slots of processes that died
  std::unique_ptr<OutcomeStore> store(new OutcomeStore(env, {dbi, byTime, seen, epochs}, options, ReadBootId()));
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error().wrap(fmt::format("open store {}: ", path)));
  return store;
}

OutcomeStore::OutcomeStore(MDB_env* env, Dbs dbs, const Options& options, std::string bootId)
    : env_(env),
      dbi_(dbs.records),
      byTime_(dbs.byTime),
      seenDbi_(dbs.seen),
      epochs_(dbs.epochs),
      keep_(options.keep),
      maxScopeBytes_(options.mapSize / 100 * std::min(options.sharePerScope, 100u)),
      run_(NewRun()),
      clocks_{[] { return std::chrono::system_clock::now(); }, BootTime, std::move(bootId)} {}

vexo10::Status OutcomeStore::load() {
  std::lock_guard lock(mu_);
  std::set<std::string, std::less<>> boots;  // of the readable records
  return InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_cursor* raw = nullptr;
    if (const int rc = mdb_cursor_open(txn, dbi_, &raw); rc != 0) return std::unexpected(LmdbErr("cursor", rc));
    std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> cursor(raw, &mdb_cursor_close);
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(raw, &k, &v, MDB_FIRST);
    for (; rc == 0; rc = mdb_cursor_get(raw, &k, &v, MDB_NEXT)) {
      chargeScope(View(k), k.mv_size + v.mv_size, 0);
      const auto record = Decode(View(v));
      if (!record || Unsettled(*record, false)) ++unknown_;
      if (record) boots.insert(record->bootId);
    }
    if (rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("read", rc));
    // The notes of boots none of whose records is left go, so that the table stays small.
    if (rc = mdb_cursor_open(txn, seenDbi_, &raw); rc != 0) return std::unexpected(LmdbErr("cursor", rc));
    cursor.reset(raw);
    for (rc = mdb_cursor_get(raw, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(raw, &k, &v, MDB_NEXT)) {
      const std::string_view key = View(k);
      if (std::none_of(boots.begin(), boots.end(), [&](const std::string& id) { return key == SeenKey(id); }))
        if (const int del = mdb_cursor_del(raw, 0); del != 0) return std::unexpected(LmdbErr("remove", del));
    }
    if (rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("read", rc));
    return {};
  });
}

void OutcomeStore::chargeScope(std::string_view storeKey, size_t added, size_t removed) {
  const std::string_view scope = ScopeOf(storeKey);
  auto it = scopeBytes_.find(scope);
  if (it == scopeBytes_.end()) it = scopeBytes_.emplace(std::string(scope), 0).first;
  it->second = it->second + added - std::min(removed, it->second + added);
  if (it->second == 0) scopeBytes_.erase(it);
}

// Within one boot the boot clock counts, which no wall-clock step moves. The records of an
// earlier boot (or of another process, when the boot cannot be told) count from the moment this
// boot first looked at them: the wall clock they were made on may have been wrong, or be now.
int64_t OutcomeStore::ageMs(MDB_txn* txn, const Record& r, const Now& t) {
  const bool thisBoot = r.bootId == clocks_.bootId && (!r.bootId.empty() || r.run == run_);
  const int64_t from = thisBoot ? r.bootMs : firstSeenMs(txn, r.bootId, t.bootMs);
  return std::max<int64_t>(t.bootMs - from, 0);
}

// When this boot first looked at the records of boot `bootId`: noted in the store, so that a
// restart within this boot goes on counting from it. Without this boot's id, in memory only: a
// restart then counts afresh, which keeps records longer, never shorter.
int64_t OutcomeStore::firstSeenMs(MDB_txn* txn, const std::string& bootId, int64_t bootNow) {
  if (auto it = firstSeen_.find(bootId); it != firstSeen_.end()) return it->second;
  int64_t at = bootNow;
  if (!clocks_.bootId.empty()) {
    const std::string key = SeenKey(bootId);
    MDB_val k = Val(key), v{};
    // A note: the boot ms of the first look, then the id of the boot that looked.
    if (mdb_get(txn, seenDbi_, &k, &v) == 0 && v.mv_size >= 8 && View(v).substr(8) == clocks_.bootId) {
      at = static_cast<int64_t>(U64(View(v)));
    } else {
      std::string note;
      PutU64(note, static_cast<uint64_t>(bootNow));
      note.append(clocks_.bootId);
      (void)Put(txn, seenDbi_, key, note);  // unwritten, the transaction fails and nothing was decided on it
    }
  }
  firstSeen_.emplace(bootId, at);
  return at;
}

OutcomeStore::~OutcomeStore() {
  {
    std::lock_guard lock(sweeperMu_);
    stopping_ = true;
  }
  sweeperWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  mdb_env_close(env_);
}

void OutcomeStore::UseClocks(Clocks clocks) {
  if (!clocks.wall) clocks.wall = [] { return std::chrono::system_clock::now(); };
  if (!clocks.boot) clocks.boot = BootTime;
  std::lock_guard lock(mu_);
  clocks_ = std::move(clocks);
  firstSeen_.clear();
}

OutcomeStore::Now OutcomeStore::now() const { return {Ms(clocks_.wall()), clocks_.boot().count()}; }

OutcomeStore::Usage OutcomeStore::GetUsage() const {
  Usage use = usage(true);
  use.unknown = unknown_.load();
  return use;
}

OutcomeStore::Usage OutcomeStore::usage(bool exact) const {
  MDB_envinfo info{};
  MDB_stat stat{};
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &stat);
  size_t pages = info.me_last_pgno + 1;
  // Below the bound the high-water mark answers a claim without reading the free list.
  if (exact || Full(pages * stat.ms_psize, info.me_mapsize)) pages -= std::min(pages, FreePages(env_));
  return {pages * stat.ms_psize, info.me_mapsize, 0};
}

vexo10::Expected<Claim> OutcomeStore::Begin(std::string_view scope, std::string_view key, std::string_view method,
                                           std::string_view request) {
  const std::string storeKey = StoreKey(scope, key);
  std::lock_guard lock(mu_);
  const Now t = now();
  const Usage use = usage(false);
  Claim claim;
  bool mapFull = false;
  size_t added = 0, replaced = 0;  // the scope's bytes, once committed
  auto st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    auto found = Get(txn, dbi_, storeKey);
    if (!found) return std::unexpected(found.error());
    // Bytes that are no record may hide a call that ran: never claimed again, nor swept.
    if (found->present && !found->record) {
      claim = UnknownBecause(kUnreadable);
      return {};
    }
    const bool running = running_.contains(storeKey);
    // A record still running, here or in an ended process, or unknown, never expires.
    if (const auto& r = found->record; r && (Unsettled(*r, false) || ageMs(txn, *r, t) < keep_.count() * 1000)) {
      claim = SameRequest(*r, method, request) ? Settled(*r, r->run == run_, running)
                                               : Claim{Kind::Conflict, {}, r->method, {}};
      return {};
    }
    if (Full(use.used, use.limit)) {
      claim = Refused(fmt::format("the store of call outcomes is full: {} of {} bytes in use", use.used, use.limit));
      return {};
    }
    Record fresh;
    fresh.wallMs = t.wallMs;
    fresh.bootMs = t.bootMs;
    fresh.bootId = clocks_.bootId;
    fresh.run = run_;
    fresh.method = method;
    fresh.requestSize = request.size();
    fresh.requestSha256 = Sha256(request);
    const std::string value = Encode(fresh);
    // An expired record that the new one replaces no longer counts.
    const auto held = scopeBytes_.find(scope);
    const size_t heldBytes = held == scopeBytes_.end() ? 0 : held->second - std::min(found->bytes, held->second);
    if (heldBytes + storeKey.size() + value.size() > maxScopeBytes_) {
      claim = Refused(fmt::format("{} holds {} bytes of call outcomes, and may hold {}", scope, heldBytes, maxScopeBytes_),
                      Kind::ScopeFull);
      return {};
    }
    if (const auto& old = found->record) {  // expired: its index entry goes with it
      const std::string oldIndex = IndexKey(old->wallMs, storeKey);
      MDB_val k = Val(oldIndex);
      const int rc = mdb_del(txn, byTime_, &k, nullptr);
      mapFull = rc == MDB_MAP_FULL;
      if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("remove", rc));
    }
    int rc = Put(txn, dbi_, storeKey, value);
    if (rc == 0) rc = Put(txn, byTime_, IndexKey(fresh.wallMs, storeKey), "");
    mapFull = rc == MDB_MAP_FULL;
    if (rc != 0) return std::unexpected(LmdbErr("write", rc));
    replaced = found->bytes;
    added = storeKey.size() + value.size();
    return {};
  });
  if (!st) {
    // Below the 80 % a large request may still not fit; a failed commit reports it bare.
    if (mapFull || st.error().text() == mdb_strerror(MDB_MAP_FULL))
      return Refused(fmt::format("the store of call outcomes is full: {}", st.error().text()));
    return std::unexpected(st.error());
  }
  if (claim.kind == Kind::First) {
    running_.insert(storeKey);
    chargeScope(storeKey, added, replaced);
  }
  return claim;
}

vexo10::Status OutcomeStore::Finish(std::string_view scope, std::string_view key, const Outcome& outcome) {
  return settle(StoreKey(scope, key), true, outcome, {});
}

vexo10::Status OutcomeStore::MarkUnknown(std::string_view scope, std::string_view key, std::string_view reason) {
  return settle(StoreKey(scope, key), false, {}, reason);
}

vexo10::Status OutcomeStore::Release(std::string_view scope, std::string_view key) {
  return endRunning(StoreKey(scope, key), [&](MDB_txn* txn, const std::string& storeKey, const Record& r) -> vexo10::Expected<size_t> {
    const std::string indexKey = IndexKey(r.wallMs, storeKey);
    MDB_val ik = Val(indexKey), rk = Val(storeKey);
    if (const int rc = mdb_del(txn, byTime_, &ik, nullptr); rc != 0 && rc != MDB_NOTFOUND)
      return std::unexpected(LmdbErr("remove", rc));
    if (const int rc = mdb_del(txn, dbi_, &rk, nullptr); rc != 0) return std::unexpected(LmdbErr("remove", rc));
    return 0;
  });
}

vexo10::Status OutcomeStore::settle(const std::string& storeKey, bool done, const Outcome& outcome,
                                    std::string_view reason) {
  auto st = endRunning(storeKey, [&](MDB_txn* txn, const std::string&, const Record& r) -> vexo10::Expected<size_t> {
    Record record = r;
    if (done) {
      record.state = State::Done;
      record.outcome = outcome;
    } else {
      record.state = State::Unknown;
      record.reason = reason;
    }
    const std::string value = Encode(record);
    if (const int rc = Put(txn, dbi_, storeKey, value); rc != 0) return std::unexpected(LmdbErr("write", rc));
    return storeKey.size() + value.size();
  });
  if (st && !done) ++unknown_;
  return st;
}

template <class Change>
vexo10::Status OutcomeStore::endRunning(const std::string& storeKey, Change&& change) {
  vexo10::Status st;
  {
    std::lock_guard lock(mu_);
    size_t before = 0, after = 0;
    st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
      auto found = Get(txn, dbi_, storeKey);
      if (!found) return std::unexpected(found.error());
      const auto& r = found->record;
      if (!r || r->run != run_ || r->state != State::Running || !running_.contains(storeKey))
        return vexo10::fail("the key is not claimed by a running call");
      auto changed = change(txn, storeKey, *r);
      if (!changed) return std::unexpected(changed.error());
      before = found->bytes;
      after = *changed;
      return {};
    });
    if (st) chargeScope(storeKey, after, before);
    // Waiters read the record: settled, or not recorded when it could not be written, which
    // leaves its outcome unknown.
    if (running_.erase(storeKey) != 0 && !st) ++unknown_;
  }
  finished_.notify_all();
  return st;
}

vexo10::Status OutcomeStore::Note(std::string_view scope, std::string_view key, const RegisterNote& note) {
  const std::string storeKey = StoreKey(scope, key);
  std::lock_guard lock(mu_);
  return InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    auto found = Get(txn, dbi_, storeKey);
    if (!found) return std::unexpected(found.error());
    if (!found->record || found->record->run != run_ || found->record->state != State::Running ||
        !running_.contains(storeKey))
      return vexo10::fail("the key is not claimed by a running call");
    Record record = *found->record;
    record.note = note;
    const std::string value = Encode(record);
    if (const int rc = Put(txn, dbi_, storeKey, value); rc != 0) return std::unexpected(LmdbErr("write", rc));
    chargeScope(storeKey, storeKey.size() + value.size(), found->bytes);
    return {};
  });
}

vexo10::Expected<Claim> OutcomeStore::Reclaim(std::string_view scope, std::string_view key) {
  const std::string storeKey = StoreKey(scope, key);
  std::lock_guard lock(mu_);
  Claim claim = UnknownBecause(kUnreadable);
  size_t replaced = 0, added = 0;
  auto st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    auto found = Get(txn, dbi_, storeKey);
    if (!found) return std::unexpected(found.error());
    if (!found->present) {
      claim = UnknownBecause(kNotRecorded);
      return {};
    }
    if (!found->record) return {};
    const Record& r = *found->record;
    claim = Settled(r, r.run == run_, running_.contains(storeKey));
    if (claim.kind != Kind::Unknown) return {};
    Record again = r;
    again.state = State::Running;
    again.run = run_;
    again.reason.clear();
    const std::string value = Encode(again);
    if (const int rc = Put(txn, dbi_, storeKey, value); rc != 0) return std::unexpected(LmdbErr("write", rc));
    claim = {Kind::First, {}, {}, {}, r.note};
    replaced = found->bytes;
    added = storeKey.size() + value.size();
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (claim.kind == Kind::First) {
    // Running again, no longer unknown: a retry that leaves it unknown counts it anew.
    running_.insert(storeKey);
    chargeScope(storeKey, added, replaced);
    if (unknown_ > 0) --unknown_;
  }
  return claim;
}

vexo10::Expected<uint64_t> OutcomeStore::RegisterEpoch(std::string_view serial) {
  uint64_t epoch = 0;
  auto st = InTxn(env_, MDB_RDONLY, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_val k = Val(serial), v{};
    const int rc = mdb_get(txn, epochs_, &k, &v);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return std::unexpected(LmdbErr("read", rc));
    if (v.mv_size == sizeof epoch) std::memcpy(&epoch, v.mv_data, sizeof epoch);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return epoch;
}

vexo10::Expected<uint64_t> OutcomeStore::BumpRegisterEpoch(std::string_view serial) {
  uint64_t epoch = 0;
  std::lock_guard lock(mu_);
  auto st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_val k = Val(serial), v{};
    const int rc = mdb_get(txn, epochs_, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("read", rc));
    if (rc == 0 && v.mv_size == sizeof epoch) std::memcpy(&epoch, v.mv_data, sizeof epoch);
    ++epoch;
    MDB_val next{sizeof epoch, &epoch};
    if (const int put = mdb_put(txn, epochs_, &k, &next, 0); put != 0) return std::unexpected(LmdbErr("write", put));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return epoch;
}

Claim OutcomeStore::Wait(std::string_view scope, std::string_view key, std::chrono::system_clock::time_point deadline,
                         size_t maxWaiters, const std::function<bool()>& cancelled) {
  const std::string storeKey = StoreKey(scope, key);
  std::unique_lock lock(mu_);
  if (running_.contains(storeKey)) {
    auto it = waiters_.find(storeKey);
    if ((it == waiters_.end() ? 0 : it->second) >= maxWaiters) return Refused(std::string(kTooManyWaiters));
    if (it == waiters_.end()) it = waiters_.emplace(storeKey, 0).first;
    ++it->second;
    // Counted out on every way back, under the lock. The entry stays while it counts us.
    struct Leave {
      std::unique_lock<std::mutex>& lock;
      decltype(waiters_)& waiters;
      decltype(it) entry;
      ~Leave() {
        if (!lock.owns_lock()) lock.lock();
        if (--entry->second == 0) waiters.erase(entry);
      }
    } leave{lock, waiters_, it};
    while (running_.contains(storeKey)) {
      const auto left = deadline - std::chrono::system_clock::now();
      if (left <= std::chrono::system_clock::duration::zero()) return {Kind::Running, {}, {}, {}};
      finished_.wait_for(lock, std::min<std::chrono::system_clock::duration>(left, kWaitSlice));
      if (!running_.contains(storeKey) || !cancelled) continue;
      lock.unlock();  // the caller's check is not ours to run under the store's lock
      const bool gone = cancelled();
      lock.lock();
      if (gone) return {Kind::Running, {}, {}, {}};
    }
  }
  return recorded(storeKey);
}

// How the call of a key that no longer runs here ended; under mu_.
Claim OutcomeStore::recorded(const std::string& storeKey) {
  Claim claim = UnknownBecause(kUnreadable);
  (void)InTxn(env_, MDB_RDONLY, [&](MDB_txn* txn) -> vexo10::Status {
    auto found = Get(txn, dbi_, storeKey);
    if (found && !found->present) claim = UnknownBecause(kNotRecorded);
    if (found && found->record) claim = Settled(*found->record, found->record->run == run_, false);
    return {};
  });
  return claim;
}

vexo10::Expected<size_t> OutcomeStore::Sweep() {
  Pass pass;
  // The lock is let go between batches, so claims go on while a large sweep runs.
  while (!pass.done && !stopping_) {
    std::lock_guard lock(mu_);
    if (auto st = sweepBatch(pass); !st) return std::unexpected(st.error().wrap("sweep: "));
  }
  return pass.removed;
}

// One write transaction of a sweep, under mu_: walks the index from where the last batch
// stopped while its entries are older than `keep` by the wall clock.
vexo10::Status OutcomeStore::sweepBatch(Pass& pass) {
  const Now t = now();
  const int64_t keepMs = keep_.count() * 1000;
  const int64_t candidates = t.wallMs - keepMs;  // index entries at or before this
  size_t removed = 0, skipped = 0;
  std::vector<std::pair<std::string, size_t>> freed;  // the removed records' keys and bytes
  std::string resume;  // empty: the walk reached the end of the candidates
  auto st = InTxn(env_, 0, [&](MDB_txn* txn) -> vexo10::Status {
    MDB_cursor* raw = nullptr;
    if (const int rc = mdb_cursor_open(txn, byTime_, &raw); rc != 0) return std::unexpected(LmdbErr("cursor", rc));
    std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> cursor(raw, &mdb_cursor_close);
    MDB_val k = Val(sweepFrom_), v{};
    int rc = mdb_cursor_get(raw, &k, &v, sweepFrom_.empty() ? MDB_FIRST : MDB_SET_RANGE);
    for (; rc == 0; rc = mdb_cursor_get(raw, &k, &v, MDB_NEXT)) {
      const std::string_view indexKey = View(k);
      if (indexKey.size() >= 8 && IndexTime(indexKey) > candidates) break;
      if (removed == kBatch || skipped == kSkipsPerTxn) {
        resume = indexKey;
        break;
      }
      const std::string storeKey(indexKey.substr(std::min<size_t>(8, indexKey.size())));
      bool dropIndex = false, dropRecord = false;
      if (indexKey.size() <= 8) {
        dropIndex = true;  // no entry this store wrote
      } else if (!running_.contains(storeKey)) {
        auto found = Get(txn, dbi_, storeKey);
        if (!found) return std::unexpected(found.error());
        if (!found->present) {
          dropIndex = true;  // its record is gone
        } else if (!found->record || Unsettled(*found->record, false)) {
          dropIndex = true;  // kept for good, as nobody knows how its call ended: the sweep need not come back
        } else if (IndexKey(found->record->wallMs, storeKey) != indexKey) {
          dropIndex = true;  // left by a record since replaced
        } else {
          dropIndex = dropRecord = ageMs(txn, *found->record, t) >= keepMs;
        }
        if (dropRecord) freed.emplace_back(storeKey, found->bytes);
      }
      if (dropRecord) {
        MDB_val rk = Val(storeKey);
        if (const int del = mdb_del(txn, dbi_, &rk, nullptr); del != 0) return std::unexpected(LmdbErr("remove", del));
        ++removed;
      }
      if (!dropIndex) {
        ++skipped;
        continue;
      }
      if (const int del = mdb_cursor_del(raw, 0); del != 0) return std::unexpected(LmdbErr("remove", del));
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(LmdbErr("read", rc));
    return {};
  });
  if (!st) return st;
  for (const auto& [storeKey, bytes] : freed) chargeScope(storeKey, 0, bytes);
  pass.removed += removed;
  pass.skipped += skipped;
  sweepFrom_ = std::move(resume);
  pass.done = sweepFrom_.empty() || pass.skipped >= kSkipsPerSweep;
  return {};
}

void OutcomeStore::StartSweeper(std::chrono::milliseconds every, std::function<void(const vexo10::Err&)> onError) {
  std::lock_guard lock(sweeperMu_);
  if (sweeper_.joinable() || stopping_) return;
  try {
    sweeper_ = std::thread([this, every, onError] {
      std::unique_lock wait(sweeperMu_);
      while (!sweeperWake_.wait_for(wait, every, [&] { return stopping_.load(); })) {
        wait.unlock();
        if (auto swept = Sweep(); !swept && onError) onError(swept.error());
        wait.lock();
      }
    });
  } catch (const std::system_error& e) {
    // A thread that cannot start leaves old records a while longer; it never ends the process.
    if (onError) onError(vexo10::Err(fmt::format("the sweeper cannot start: {}", e.what())));
  }
}

}  // namespace idempotency
