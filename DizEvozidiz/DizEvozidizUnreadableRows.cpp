// Rows that do not read: the rowids of "database2" whose reads met damaged pages, kept by the
// database so that no transaction reads them again. SQLite refuses every write of a transaction
// once one of its reads met a damaged page (until the transaction ends), so a read-write
// transaction that read such a row, or walked a view over it, could write nothing. Nor does a
// transaction write such a row: the write alone is refused (DizEvozidizReadWriteTransaction's
// refusedWrites), and a rowid inserted anew leaves the set.
//
// Threads: the set is shared by every connection of the database (its own mutex); the search runs
// while the write queue is held, before a read-write transaction begins.

#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"

namespace {

// Runs a statement without parameters to its end, handing each row to `row`; the last status.
template <class Row>
int stepAll(sqlite3* db, const char* sql, Row&& row) {
  sqlite3_stmt* statement = nullptr;
  int status = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (status == SQLITE_OK)
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  sqlite3_finalize(statement);
  return status;
}

}  // namespace

bool DizEvozidizInternal::isUnreadableRow(std::int64_t rowid) const {
  if (!knowsUnreadableRows()) return false;
  platform::MutexLock lock(shared_->unreadableRowsMutex);
  return shared_->unreadableRows.contains(rowid);
}

void DizEvozidizInternal::noteUnreadableRow(std::int64_t rowid) {
  platform::MutexLock lock(shared_->unreadableRowsMutex);
  shared_->unreadableRows.insert(rowid);
  shared_->anyUnreadableRows.store(true, std::memory_order_release);
}

void DizEvozidizInternal::forgetUnreadableRow(std::int64_t rowid) {
  if (!knowsUnreadableRows()) return;
  platform::MutexLock lock(shared_->unreadableRowsMutex);
  shared_->unreadableRows.erase(rowid);
}

void DizEvozidizInternal::findUnreadableRows(sqlite3* db) {
  if (!db || !hasMetDamage() || shared_->unreadableRowsSearched.exchange(true, std::memory_order_acq_rel)) return;
  // A read transaction of its own: the damage its reads meet ends with its rollback, and no writer
  // of this process commits meanwhile (the caller holds the write queue).
  if (sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error looking for the rows that do not read: %d %s", sqlite3_extended_errcode(db),
                     sqlite3_errmsg(db));
    return;
  }
  // The index lists every row (its key and rowid), also those on damaged pages of the table.
  std::vector<std::int64_t> rowids;
  const int listed = stepAll(db, "SELECT rowid FROM database2 INDEXED BY true_primary_key;",
                             [&](sqlite3_stmt* s) { rowids.push_back(sqlite3_column_int64(s, 0)); });
  if (listed != SQLITE_DONE)
    DIZ_DB_LOG_ERROR("%@: The rows of the damaged file could not all be listed: %d %s", listed, sqlite3_errmsg(db));
  std::uint64_t unreadable = 0;
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT data, metadata FROM database2 WHERE rowid = ?;", -1, &read, nullptr) ==
      SQLITE_OK) {
    for (std::int64_t rowid : rowids) {
      sqlite3_bind_int64(read, 1, rowid);
      // The step reads the whole row, its overflow pages too.
      const int status = sqlite3_step(read);
      sqlite3_reset(read);
      if (status == SQLITE_ROW || !DizEvozidizConnectionInternal::isCorruptionResult(status)) continue;
      noteUnreadableRow(rowid);
      ++unreadable;
    }
  }
  sqlite3_finalize(read);
  sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
  DIZ_DB_LOG_ERROR("%@: %lu of the %lu rows of the damaged file do not read; reads pass over them",
                   static_cast<unsigned long>(unreadable), static_cast<unsigned long>(rowids.size()));
}

void DizEvozidizInternal::settleAutoVacuum(sqlite3* db) {
  constexpr int kFull = 1;
  constexpr int kIncremental = 2;
  const int wanted = hasMetDamage() ? kIncremental : kFull;
  const int known = shared_->autoVacuumMode.load(std::memory_order_relaxed);
  // A file without the automatic vacuum moves no pages, and never gets it.
  if (!db || known == wanted || known == 0) return;
  const int mode = static_cast<int>(pragma("auto_vacuum", db));
  if (mode == wanted || mode < kFull) {
    shared_->autoVacuumMode.store(mode, std::memory_order_relaxed);
    return;
  }
  // Between FULL and INCREMENTAL only the header's flag changes, in the transaction under way.
  const char* sql = wanted == kIncremental ? "PRAGMA auto_vacuum = INCREMENTAL;" : "PRAGMA auto_vacuum = FULL;";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA auto_vacuum for the %@ file: %d %s",
                     wanted == kIncremental ? "damaged" : "sound", sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    return;
  }
  shared_->autoVacuumMode.store(wanted, std::memory_order_relaxed);
  if (wanted == kIncremental)
    DIZ_DB_LOG_WARN("%@: The commits of the damaged file no longer move its pages (incremental vacuum)");
}

bool DizEvozidizConnectionInternal::skipsUnreadableRow(std::int64_t rowid) {
  if (!isUnreadableRow(rowid)) return false;
  corruptionMetInTransaction = true;
  return true;
}

bool DizEvozidizConnectionInternal::knowsUnreadableRows() const { return database_->knowsUnreadableRows(); }

bool DizEvozidizConnectionInternal::isUnreadableRow(std::int64_t rowid) const {
  return database_->isUnreadableRow(rowid);
}

void DizEvozidizConnectionInternal::noteRowWrittenAnew(std::int64_t rowid) { database_->forgetUnreadableRow(rowid); }

void DizEvozidizConnectionInternal::noteRowReadFailure(std::int64_t rowid, int status) {
  noteStatementFailure(status);
  if (isCorruptionResult(status) && notesDamage()) database_->noteUnreadableRow(rowid);
}
