#pragma once
// One LMDB transaction around a body, for the service's stores (the log sorter's and the call
// outcomes'): a write transaction is committed when the body succeeds, every other outcome
// aborts it.

#include <lmdb.h>

#include <memory>

#include "pkg/vexo/error.h"

namespace lmdb {

template <class Body>
vexo10::Status InTxn(MDB_env* env, unsigned flags, Body&& body) {
  MDB_txn* raw = nullptr;
  if (const int rc = mdb_txn_begin(env, nullptr, flags, &raw); rc != 0)
    return std::unexpected(vexo10::Err(mdb_strerror(rc)));
  std::unique_ptr<MDB_txn, decltype(&mdb_txn_abort)> txn(raw, &mdb_txn_abort);
  vexo10::Status result = body(txn.get());
  if (!result || (flags & MDB_RDONLY) != 0) return result;
  if (const int rc = mdb_txn_commit(txn.release()); rc != 0) return std::unexpected(vexo10::Err(mdb_strerror(rc)));
  return {};
}

}  // namespace lmdb
