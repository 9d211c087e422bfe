/*
 * Reads and writes the rows of the cloud extension's mapping, record, queue and set-aside tables
 * through one connection. Single-key and fixed statements come from the connection's statement
 * cache. Multi-key lookups and the queue-restore, relink and set-aside statements are prepared
 * here on each call. Every write goes through stepWrite, which logs a failed run and calls
 * noteFailure. When the object was given a failing transaction, noteFailure records the failure
 * there and also flags the tables as damaged when SQLite reports a missing table. Reads log their
 * errors and report them as nullopt, false or rows not found, while a row that is not there
 * becomes a null entry.
 */
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTables.h"

#include <algorithm>
#include <string_view>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/system/date.h"

using platform::Bytes;
using platform::CloudRecordPtr;
using platform::Value;

namespace {

// The tables are the transaction's part: their messages name it, as they always have.
constexpr const char* kTablesLogFile = "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.cpp";
#define DZCK_TABLES_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kTablesLogFile, __VA_ARGS__)

// The tables have always kept an empty archive as NULL, which reads back as no archive. Bound
// without a copy: the archive stays until the statement is reset.
void bindArchive(DizEvozidizStatementHandle& s, int index, const Bytes& archive) {
  if (archive.empty())
    s.bindNull(index);
  else
    s.bindBlob(index, archive);
}
// No archive at all is bound as NULL too, so an absent archive and an empty one read back the
// same.
void bindArchive(DizEvozidizStatementHandle& s, int index, const std::optional<Bytes>& archive) {
  if (archive)
    bindArchive(s, index, *archive);
  else
    s.bindNull(index);
}

std::optional<std::string> columnText(const DizEvozidizStatementHandle& s, int column) {
  // NULL is kept apart from empty text here; callers such as cleanMappingInfo then decide how to
  // treat each.
  if (s.columnType(column) == SQLITE_NULL) return std::nullopt;
  return std::string(s.columnText(column));
}

std::optional<Bytes> columnBlob(const DizEvozidizStatementHandle& s, int column) {
  if (s.columnType(column) == SQLITE_NULL) return std::nullopt;
  const auto bytes = s.columnBytes(column);
  // Copied, since the column's bytes are valid only until the statement steps again or is reset.
  return Bytes(bytes.begin(), bytes.end());
}

// A record-table row: a clean entry, or null when its record does not decode.
std::shared_ptr<DZCKCleanRecordTableInfo> cleanRecordInfo(const DizEvozidizStatementHandle& s, int first) {
  DZCKDatabaseIdentifier database = columnText(s, first);
  // An empty identifier is read as no identifier, matching a NULL column.
  if (database && database->empty()) database.reset();
  const std::int64_t owners = s.columnInt64(first + 1);
  const auto blob = s.columnBytes(first + 2);
  // A blob with no data yields no record, and the row is then returned as null, the same as a blob
  // that does not decode.
  CloudRecordPtr record =
      blob.data() ? DZCKRecord::deserializeRecord(platform::ByteSpan(blob.data(), blob.size())) : nullptr;
  if (!record) return nullptr;
  return std::make_shared<DZCKCleanRecordTableInfo>(std::move(database), owners, std::move(record));
}

// A mapping-table hash column: the clean entry, or null for none.
std::shared_ptr<DZCKCleanMappingTableInfo> cleanMappingInfo(const DizEvozidizStatementHandle& s, int column) {
  auto hash = columnText(s, column);
  // A NULL hash and an empty hash both mean the rowid maps to no record.
  if (!hash || hash->empty()) return nullptr;
  return std::make_shared<DZCKCleanMappingTableInfo>(*hash);
}

// These overloads let readOne and readMany bind rowid keys and hash keys through one template.
void bindKey(DizEvozidizStatementHandle& s, int index, std::int64_t rowid) { s.bindInt64(index, rowid); }
void bindKey(DizEvozidizStatementHandle& s, int index, const std::string& hash) { s.bindText(index, hash); }

// The one row of statement `which` for `key`, made into an entry by `read`: a null entry when
// there is no row, nullopt when the read failed.
template <class Key, class Read>
auto readOne(DizEvozidizCloudKitConnection& c, DizCloudKitStatement which, const Key& key, const char* method,
             const Read& read) -> std::optional<decltype(read(std::declval<const DizEvozidizStatementHandle&>()))> {
  auto s = c.statement(which);
  // The statement could not be prepared (already logged), so the read counts as failed.
  if (!s) return std::nullopt;
  bindKey(s, 1, key);
  const DizStepResult step = s.step();
  if (step.isRow()) return read(s);
  // Done on the first step means no row. The result is a value-initialized entry, a null
  // shared_ptr, which marks the key as known to have none.
  if (step.isDone()) return decltype(read(s))();
  DZCK_TABLES_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", method, step.code, step.message.c_str());
  return std::nullopt;
}

// The rows of `keys`, read with `head` + "?, ?, ...);" in statements of at most
// kDZCKMaxParametersPerStatement keys, each row to `readRow`. A statement that fails is logged and
// the next one still runs.
template <class Key, class ReadRow>
void readMany(sqlite3* db, const std::vector<Key>& keys, const std::string& head, const char* method,
              const ReadRow& readRow) {
  // Keys are split into batches within the per-statement parameter limit. For example, with a
  // limit of 500, 1200 keys run as statements of 500, 500 and 200 placeholders.
  for (std::size_t first = 0; first < keys.size(); first += kDZCKMaxParametersPerStatement) {
    const std::size_t count = std::min(kDZCKMaxParametersPerStatement, keys.size() - first);
    std::string sql = head;
    // Three characters per placeholder (", ?") plus the closing ");". For 3 keys, "?, ?, ?);" is 9
    // characters against the 11 reserved.
    sql.reserve(head.size() + 3 * count + 2);
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ");";
    // Prepared fresh for each batch, because the placeholder count changes with the batch size and
    // cannot come from the statement cache.
    auto s = DizEvozidizStatementHandle::prepare(db, sql, nullptr, method);  // logged below
    if (!s) {
      DZCK_TABLES_LOG_ERROR("%@: %@ - Error creating statement: %d %s", method, sqlite3_extended_errcode(db),
                            sqlite3_errmsg(db));
      // A batch that fails to prepare loses only its own keys; the later batches still run.
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) bindKey(s, static_cast<int>(i + 1), keys[first + i]);
    DizStepResult step = s.step();
    // Rows reach readRow in whatever order SQLite returns them, and keys with no row produce
    // nothing.
    for (; step.isRow(); step = s.step()) readRow(s);
    if (step.isError())
      DZCK_TABLES_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", method, step.code, step.message.c_str());
  }
}

}  // namespace

DizEvozidizCloudKitTables::DizEvozidizCloudKitTables(DizEvozidizCloudKitConnection& connection,
                                                     DizEvozidizReadWriteTransaction* failing,
                                                     std::string failurePrefix)
    : connection_(connection), failing_(failing), failurePrefix_(std::move(failurePrefix)) {}

sqlite3* DizEvozidizCloudKitTables::db() const { return connection_.db(); }

void DizEvozidizCloudKitTables::noteFailure(const std::string& step) {
  // Without a failing transaction, a failed write is only logged by the caller.
  if (!failing_) return;
  // The file holds none of this extension's tables (another file put in place, made where the
  // extension was never registered): the connection builds them from the rows once this
  // transaction has ended, so that the next write finds them.
  sqlite3* database = db();
  const char* message = database ? sqlite3_errmsg(database) : nullptr;
  // Only the primary result code is compared (the low byte of the error code), and only the
  // message prefix tells a missing table apart from other SQLITE_ERROR cases.
  if (database && (sqlite3_errcode(database) & 0xFF) == SQLITE_ERROR && message &&
      std::string_view(message).starts_with("no such table")) {
    const DizEvozidizCloudKit& cloudKit = *connection_.cloudKit();
    // All four table names are passed, the set-aside table among them.
    DizInternal(*failing_->connection())
        .noteDamagedExtensionTables(cloudKit.registeredName(),
                                    {cloudKit.mappingTableName(), cloudKit.recordTableName(), cloudKit.queueTableName(),
                                     cloudKit.setAsideTableName()});
  }
  // The transaction hears of every failure that reaches this line, under failurePrefix_ followed
  // by the step name.
  failing_->noteFailedWrite(failurePrefix_ + step);
}

bool DizEvozidizCloudKitTables::stepWrite(DizEvozidizStatementHandle& s, const char* step) {
  // Run to completion; anything but done counts as a failed write.
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DZCK_TABLES_LOG_ERROR("%@: %@ - Error executing statement: %d %s", step, result.code, result.message.c_str());
    noteFailure(step);
  }
  // Reset whether or not the run succeeded, so the cached statement can be bound again and the
  // archives bound without a copy are released.
  s.reset();
  return result.isDone();
}

// ---- Mapping table ----

std::optional<std::shared_ptr<DZCKCleanMappingTableInfo>> DizEvozidizCloudKitTables::readMapping(std::int64_t rowid,
                                                                                                 const char* method) {
  return readOne(connection_, DizCloudKitStatement::kMappingTableGetInfoForRowid, rowid, method,
                 [](const DizEvozidizStatementHandle& s) { return cleanMappingInfo(s, 0); });
}

void DizEvozidizCloudKitTables::readMappings(const std::vector<std::int64_t>& rowids,
                                             std::map<std::int64_t, DZCKMappingTableInfoPtr>& found) {
  const std::string head = "SELECT \"rowid\", \"recordTable_hash\" FROM " +
                           DizEvozidiz::quotedIdentifier(connection_.cloudKit()->mappingTableName()) +
                           " WHERE \"rowid\" IN (";
  readMany(db(), rowids, head, "mappingTableInfoForRowids:", [&](const DizEvozidizStatementHandle& s) {
    // Column 0 is the rowid and column 1 the hash. A rowid whose hash is NULL or empty is left out
    // of found, not stored as null.
    if (auto info = cleanMappingInfo(s, 1)) found[s.columnInt64(0)] = std::move(info);
  });
}

std::set<std::int64_t> DizEvozidizCloudKitTables::readRowidsForHash(const std::string& hash) {
  std::set<std::int64_t> rowids;
  auto s = connection_.statement(DizCloudKitStatement::kMappingTableEnumerateForHash);
  if (!s) return rowids;
  s.bindText(1, hash);
  DizStepResult step = s.step();
  for (; step.isRow(); step = s.step()) rowids.insert(s.columnInt64(0));
  if (step.isError())
    DZCK_TABLES_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "mappingTableRowidsForRecordTableHash:", step.code,
                          step.message.c_str());
  return rowids;
}

// stored picks an UPDATE for a row known to exist and INSERT OR REPLACE otherwise. The two
// statements take rowid and hash in opposite parameter order, hence the two binding branches. A
// nullopt hash is bound through bindOptionalText.
bool DizEvozidizCloudKitTables::writeMapping(std::int64_t rowid, const std::optional<std::string>& hash, bool stored) {
  auto s = connection_.statement(stored ? DizCloudKitStatement::kMappingTableUpdateForRowid
                                        : DizCloudKitStatement::kMappingTableInsert);
  if (!s) {
    noteFailure("mappingTable statement");
    return false;
  }
  if (stored) {
    s.bindOptionalText(1, hash);
    s.bindInt64(2, rowid);
  } else {
    s.bindInt64(1, rowid);
    s.bindOptionalText(2, hash);
  }
  return stepWrite(s, "insertOrUpdateMappingTableRowWithRowid:info:");
}

bool DizEvozidizCloudKitTables::removeMapping(std::int64_t rowid) {
  auto s = connection_.statement(DizCloudKitStatement::kMappingTableRemoveForRowid);
  if (!s) {
    noteFailure("mappingTable_removeForRowidStatement");
    return false;
  }
  s.bindInt64(1, rowid);
  return stepWrite(s, "removeMappingTableRowWithRowid:");
}

// ---- Record table ----

std::optional<std::shared_ptr<DZCKCleanRecordTableInfo>> DizEvozidizCloudKitTables::readRecord(const std::string& hash,
                                                                                               const char* method) {
  return readOne(connection_, DizCloudKitStatement::kRecordTableGetInfoForHash, hash, method,
                 [](const DizEvozidizStatementHandle& s) { return cleanRecordInfo(s, 0); });
}

void DizEvozidizCloudKitTables::readRecords(const std::vector<std::string>& hashes,
                                            std::map<std::string, DZCKRecordTableInfoPtr>& found) {
  const std::string head = "SELECT \"hash\", \"databaseIdentifier\", \"ownerCount\", \"record\" FROM " +
                           DizEvozidiz::quotedIdentifier(connection_.cloudKit()->recordTableName()) +
                           " WHERE \"hash\" IN (";
  readMany(db(), hashes, head, "recordTableInfoForHashes:", [&](const DizEvozidizStatementHandle& s) {
    auto hash = columnText(s, 0);
    // A row whose hash column is NULL cannot be keyed and is skipped.
    if (!hash) return;
    if (auto info = cleanRecordInfo(s, 1)) found[*hash] = std::move(info);
  });
}

bool DizEvozidizCloudKitTables::hasRecord(const std::string& hash) {
  auto s = connection_.statement(DizCloudKitStatement::kRecordTableGetCountForHash);
  if (!s) return false;
  s.bindText(1, hash);
  std::int64_t count = 0;
  const DizStepResult step = s.step();
  // A failed step is logged and leaves count at 0, so an error reads as no such record.
  if (step.isRow())
    count = s.columnInt64(0);
  else
    DZCK_TABLES_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "containsRecordID:databaseIdentifier:", step.code,
                          step.message.c_str());
  return count > 0;
}

bool DizEvozidizCloudKitTables::readOwnerCount(std::int64_t* count, const std::string& hash) {
  *count = 0;
  auto s = connection_.statement(DizCloudKitStatement::kRecordTableGetOwnerCountForHash);
  if (!s) return false;
  s.bindText(1, hash);
  const DizStepResult step = s.step();
  if (step.isRow()) *count = s.columnInt64(0);
  if (step.isError())
    DZCK_TABLES_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "getOwnerCount:fromDiskForHash:", step.code,
                          step.message.c_str());
  // Returns true only when a row was found. No row and an error both leave *count at 0 and return
  // false, and only the log tells them apart.
  return step.isRow();
}

CloudRecordPtr DizEvozidizCloudKitTables::insertRecord(const std::string& hash, const DZCKDirtyRecordTableInfo& info) {
  auto s = connection_.statement(DizCloudKitStatement::kRecordTableInsert);
  if (!s) {
    noteFailure("recordTable_insertStatement");
    return nullptr;
  }
  // What the archive reads back as: the system fields alone (made directly, without decoding). The
  // archive is made of that same copy, which nothing changes once it is made.
  CloudRecordPtr sanitized = DZCKRecord::sanitizedCopy(info.dirtyRecord());
  // No sanitized copy gives an empty archive, which bindArchive stores as NULL.
  const Bytes archive = sanitized ? platform::KeyedArchiver::archivedData(Value(sanitized)) : Bytes();
  s.bindText(1, hash);
  s.bindOptionalText(2, info.databaseIdentifier());
  s.bindInt64(3, info.dirtyOwnerCount());
  bindArchive(s, 4, archive);
  // The sanitized record is handed back only once the row is written; a failed write returns
  // nullptr.
  if (!stepWrite(s, "insertRecordTableRowWithHash:info:outSanitizedRecord:")) return nullptr;
  return sanitized;
}

CloudRecordPtr DizEvozidizCloudKitTables::updateRecord(const std::string& hash, const CloudRecordPtr& record) {
  auto s = connection_.statement(DizCloudKitStatement::kRecordTableUpdateRecord);
  if (!s) {
    noteFailure("recordTable_updateRecordStatement");
    return nullptr;
  }
  // The archive is bound without a copy, so it must outlive the run. stepWrite resets the
  // statement before this function returns.
  const Bytes archive = DZCKRecord::serializeRecord(record);
  bindArchive(s, 1, archive);
  s.bindText(2, hash);
  if (!stepWrite(s, "updateRecordTableRowWithHash:record:outSanitizedRecord:")) return nullptr;
  // A row that is no longer there (its last owner went while the upload ran) has nothing to update.
  if (sqlite3_changes(db()) == 0) return nullptr;
  // The result is decoded from the archive just written, so it matches what a later read of the
  // row returns.
  return DZCKRecord::deserializeRecord(archive);
}

bool DizEvozidizCloudKitTables::updateOwnerCount(const std::string& hash, std::int64_t ownerCount) {
  auto s = connection_.statement(DizCloudKitStatement::kRecordTableUpdateOwnerCount);
  if (!s) {
    noteFailure("recordTable_updateOwnerCountStatement");
    return false;
  }
  s.bindInt64(1, ownerCount);
  s.bindText(2, hash);
  return stepWrite(s, "maybeUpdateRecordTableRowWithHash:info:");
}

bool DizEvozidizCloudKitTables::removeRecord(const std::string& hash) {
  auto s = connection_.statement(DizCloudKitStatement::kRecordTableRemoveForHash);
  if (!s) {
    noteFailure("recordTable_removeForHashStatement");
    return false;
  }
  s.bindText(1, hash);
  return stepWrite(s, "removeRecordTableRowWithHash:");
}

void DizEvozidizCloudKitTables::removeAllMappingsAndRecords() {
  for (auto which : {DizCloudKitStatement::kMappingTableRemoveAll, DizCloudKitStatement::kRecordTableRemoveAll}) {
    auto s = connection_.statement(which);
    if (!s) {
      noteFailure("removeAll");
      continue;
    }
    // A refusal fails the transaction; the other table is still emptied.
    static_cast<void>(stepWrite(s, "removeAll"));
  }
}

// ---- Queue and set-aside tables ----

bool DizEvozidizCloudKitTables::readQueue(std::map<std::string, DZCKChangeSetPtr>* byUUID,
                                          std::vector<std::string>* readOrder) {
  sqlite3* handle = db();
  const std::string sql =
      "SELECT \"uuid\", \"prev\", \"databaseIdentifier\", \"deletedRecordIDs\", \"modifiedRecords\" FROM " +
      DizEvozidiz::quotedIdentifier(connection_.cloudKit()->queueTableName()) + ";";
  // Prepared on each call rather than cached; the whole queue table is read in one pass.
  auto s = DizEvozidizStatementHandle::prepare(handle, sql, nullptr, "restoreMasterChangeQueue");  // logged below
  if (!s) {
    DZCK_TABLES_LOG_ERROR("%@: %@ - Error preparing statement: %d %s", "restoreMasterChangeQueue",
                          sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
    return false;
  }
  DizStepResult step = s.step();
  for (; step.isRow(); step = s.step()) {
    std::optional<std::string> uuid = columnText(s, 0);
    // A row with a NULL uuid cannot be keyed and is skipped.
    if (!uuid) continue;
    auto changeSet =
        DZCKChangeSet::fromRow(*uuid, columnText(s, 1), columnText(s, 2), columnBlob(s, 3), columnBlob(s, 4));
    // A repeated uuid keeps its first row. readOrder gets each uuid once, in the order SQLite
    // returned the rows.
    if (byUUID->emplace(*uuid, changeSet).second) readOrder->push_back(*uuid);
  }
  if (step.isError())
    DZCK_TABLES_LOG_ERROR("%@: %@ - Error stepping statement: %d %s", "restoreMasterChangeQueue", step.code,
                          step.message.c_str());
  // False only means the statement could not be prepared. A step error partway through still
  // returns true, with the rows read before it kept in byUUID.
  return true;
}

void DizEvozidizCloudKitTables::insertQueueRow(const DZCKChangeSet& changeSet) {
  auto s = connection_.statement(DizCloudKitStatement::kQueueTableInsert);
  if (!s) return noteFailure("queueTable_insertStatement");
  const std::optional<Bytes> deleted = changeSet.serializeDeletedRecordIDs();
  const std::optional<Bytes> modified = changeSet.serializeModifiedRecords();
  s.bindOptionalText(1, changeSet.uuid());
  s.bindOptionalText(2, changeSet.prev());
  s.bindOptionalText(3, changeSet.databaseIdentifier());
  bindArchive(s, 4, deleted);
  bindArchive(s, 5, modified);
  // A refusal fails the transaction, which is all the caller could do about it.
  static_cast<void>(stepWrite(s, "insertQueueTableRowWithChangeSet:"));
}

void DizEvozidizCloudKitTables::updateQueueRow(const DZCKChangeSet& changeSet) {
  const bool deleted = changeSet.hasChangesToDeletedRecordIDs();
  const bool modified = changeSet.hasChangesToModifiedRecords();
  // Neither list changed, so no statement is fetched and nothing is written.
  if (!deleted && !modified) return;
  using S = DizCloudKitStatement;
  // The three update statements differ only in which archive columns they set. For example, a
  // change to modified records alone uses kQueueTableUpdateModifiedRecords, with the archive at
  // parameter 1 and the uuid at parameter 2.
  auto s = connection_.statement(deleted && modified ? S::kQueueTableUpdateBoth
                                 : deleted           ? S::kQueueTableUpdateDeletedRecordIDs
                                                     : S::kQueueTableUpdateModifiedRecords);
  if (!s) return noteFailure("queueTable_updateStatement");
  const std::optional<Bytes> deletedData = deleted ? changeSet.serializeDeletedRecordIDs() : std::nullopt;
  const std::optional<Bytes> modifiedData = modified ? changeSet.serializeModifiedRecords() : std::nullopt;
  // index walks the parameters, so the uuid always binds last, after one or two archives.
  int index = 1;
  if (deleted) bindArchive(s, index++, deletedData);
  if (modified) bindArchive(s, index++, modifiedData);
  s.bindOptionalText(index, changeSet.uuid());
  static_cast<void>(stepWrite(s, "updateQueueTableRowWithChangeSet:"));  // as insertQueueRow
}

bool DizEvozidizCloudKitTables::relinkQueueRow(const DZCKChangeSet& changeSet) {
  const std::string sql = "UPDATE " + DizEvozidiz::quotedIdentifier(connection_.cloudKit()->queueTableName()) +
                          " SET \"prev\" = ? WHERE \"uuid\" = ?;";
  // Prepared on each call with its own log label, unlike the cached queue statements.
  auto s = DizEvozidizStatementHandle::prepare(db(), sql, kTablesLogFile, "queueTable_relinkStatement");
  if (!s) {
    noteFailure("queueTable_relinkStatement");
    return false;
  }
  s.bindOptionalText(1, changeSet.prev());
  s.bindOptionalText(2, changeSet.uuid());
  return stepWrite(s, "relinkQueueTableRowWithChangeSet:");
}

void DizEvozidizCloudKitTables::removeQueueRow(const std::string& uuid) {
  auto s = connection_.statement(DizCloudKitStatement::kQueueTableRemoveForUuid);
  if (!s) return noteFailure("queueTable_removeForUuidStatement");
  s.bindText(1, uuid);
  static_cast<void>(stepWrite(s, "removeQueueTableRowWithUUID:"));  // as insertQueueRow
}

bool DizEvozidizCloudKitTables::insertSetAsideRow(const DZCKChangeSet& changeSet, const std::string& reason) {
  // INSERT OR REPLACE: setting aside a uuid that is already there overwrites its row.
  const std::string sql =
      "INSERT OR REPLACE INTO " + DizEvozidiz::quotedIdentifier(connection_.cloudKit()->setAsideTableName()) +
      " (\"uuid\", \"prev\", \"databaseIdentifier\", \"deletedRecordIDs\", \"modifiedRecords\", \"reason\", "
      "\"setAsideAt\") VALUES (?, ?, ?, ?, ?, ?, ?);";
  auto s = DizEvozidizStatementHandle::prepare(db(), sql, kTablesLogFile, "setAsideTable_insertStatement");
  if (!s) {
    noteFailure("setAsideTable_insertStatement");
    return false;
  }
  const std::optional<Bytes> deleted = changeSet.serializeDeletedRecordIDs();
  const std::optional<Bytes> modified = changeSet.serializeModifiedRecords();
  s.bindOptionalText(1, changeSet.uuid());
  s.bindOptionalText(2, changeSet.prev());
  s.bindOptionalText(3, changeSet.databaseIdentifier());
  bindArchive(s, 4, deleted);
  bindArchive(s, 5, modified);
  s.bindText(6, reason);
  // setAsideAt is stored as floating-point seconds since 1970.
  s.bindDouble(7, platform::Date::now().timeIntervalSince1970());
  return stepWrite(s, "setAsideChangeSet:reason:");
}
