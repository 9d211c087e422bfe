/*
 * Keeps a row index's table in step with the store. The row hooks turn inserts, updates, replaces,
 * touches and removals into writes through the connection's cached statements, and those writes
 * mark the mutation stack so open query enumerations notice. createIfNeeded compares the stored
 * class version and version tag with the index's. On a difference it drops, recreates and
 * repopulates the table from every allowed row. Values for one row pass through clearValues,
 * fillValues and bindValues, and failed writes are logged in the subclass's unit and, in a
 * read-write transaction, noted on it.
 */
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexTransaction.h"

#include <algorithm>
#include <optional>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizRowEnumeration.h"
#include "DizEvozidiz/DizEvozidizStatementInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

using platform::Value;

namespace {

// Messages name the subclass's unit.
#define DIZ_ROW_INDEX_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, description_.logFile, __VA_ARGS__)

}  // namespace

DizEvozidizRowIndexTransaction::DizEvozidizRowIndexTransaction(DizEvozidizRowIndexConnectionPtr connection,
                                                               DizEvozidizReadTransaction* transaction,
                                                               Description description)
    : DizEvozidizExtensionTransaction(connection, transaction),
      connection_(std::move(connection)),
      description_(description) {}

sqlite3* DizEvozidizRowIndexTransaction::databaseHandle() const {
  assertOnConnectionQueue();
  return DizInternal(*databaseTransaction()->connection()).db;
}

void DizEvozidizRowIndexTransaction::noteFailure(const std::string& step) {
  // A read transaction has no write to fail, so nothing is noted there. The note reads kind,
  // registered name, then the failing step.
  if (auto* rw = databaseReadWriteTransaction())
    rw->noteFailedWrite(std::string(description_.kind) + " " + registeredName() + ": " + step);
}

void DizEvozidizRowIndexTransaction::markMutated() {
  // No stack means no read-write transaction has run on this connection, so there is nothing to
  // mark.
  if (const auto& stack = connection_->mutationStack()) stack->markAsMutated();
}

bool DizEvozidizRowIndexTransaction::isAllowed(const std::string& collection) const {
  const DizWhitelistBlacklist* allowed = rowIndex().allowedCollections();
  // A null filter allows every collection.
  return !allowed || allowed->isAllowed(collection);
}

// ---- Creating ----

bool DizEvozidizRowIndexTransaction::executeSql(const std::string& sql, const char* caller, std::string_view failure,
                                                const std::string& subject) {
  sqlite3* db = databaseHandle();
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status == SQLITE_OK) return true;
  // With a caller, the format takes caller, subject, code and message; without one, it takes only
  // subject, code and message. The failure format must match whichever form is used.
  if (caller)
    DIZ_ROW_INDEX_LOG_ERROR(failure, caller, subject, status, sqlite3_errmsg(db));
  else
    DIZ_ROW_INDEX_LOG_ERROR(failure, subject, status, sqlite3_errmsg(db));
  return false;
}

bool DizEvozidizRowIndexTransaction::dropTable() {
  // The log names the whole statement instead of the table only when the description's
  // dropFailureNamesSql is set.
  const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(tableName()) + ";";
  return executeSql(sql, "dropTable", description_.dropFailure, description_.dropFailureNamesSql ? sql : tableName());
}

bool DizEvozidizRowIndexTransaction::createIfNeeded() {
  assertOnConnectionQueue();
  const std::string& tag = rowIndex().versionTag();
  const int currentClassVersion = rowIndex().storedClassVersion();
  std::int32_t classVersion = 0;
  // A missing classVersion means no table record exists, so rebuild skips the drop and only
  // creates and populates.
  const bool hasClassVersion = getIntValue(&classVersion, "classVersion", true);
  auto rebuild = [&] {
    if (hasClassVersion && !dropTable()) return false;
    return createTable() && populate();
  };
  // Example: a stored class version of 1 against a current 2 drops, creates and populates, then
  // stores 2 and the tag. The tag comparison below is skipped because the tag was just written.
  if (!hasClassVersion || classVersion != currentClassVersion) {
    if (!rebuild()) return false;
    setIntValue(currentClassVersion, "classVersion", true);
    setStringValue(tag, "versionTag", true);
    return true;
  }
  // The class version matches, so the tag is compared. A store that kept only an integer "version"
  // has it read as text, so 3 becomes "3" for the comparison.
  std::optional<std::string> stored = stringValueForExtensionKey("versionTag", true);
  bool fromOldVersion = false;
  std::int32_t oldVersion = 0;
  if (!stored && getIntValue(&oldVersion, "version", true)) {
    stored = std::to_string(oldVersion);
    fromOldVersion = true;
  }
  // A differing tag rebuilds, and in every case an old integer "version" gives way to
  // "versionTag". A failed rebuild changes neither key, so a later call compares the same values
  // again.
  if (stored != tag) {
    if (!rebuild()) return false;
    setStringValue(tag, "versionTag", true);
    if (fromOldVersion) removeValueForExtensionKey("version", true);
  } else if (fromOldVersion) {
    removeValueForExtensionKey("version", true);
    setStringValue(tag, "versionTag", true);
  }
  return true;
}

bool DizEvozidizRowIndexTransaction::populate() {
  // Empties the table first, so each row written here is new to it.
  removeAllRowids();
  DizEvozidizReadTransaction& t = *databaseTransaction();
  auto indexRow = [&](std::int64_t rowid, const std::string& c, const std::string& k, const Value& o, const Value& m) {
    clearValues();
    // clearValues runs before and after each row so that no value of one row reaches the next.
    // Rows for which fillValues returns false are left out.
    if (fillValues(c, k, o, m)) addRowid(rowid, true);
    clearValues();
  };
  DizEnumerateRowsForBlockType(t, rowIndex().handlerKind().blockType(), rowIndex().allowedCollections(), nullptr,
                               indexRow);
  // Always true: failed writes are noted per row by addRowid, not returned.
  return true;
}

void DizEvozidizRowIndexTransaction::didCommitTransaction() { connection_->postCommitCleanup(); }
void DizEvozidizRowIndexTransaction::didRollbackTransaction() { connection_->postRollbackCleanup(); }

// ---- Table writers ----

void DizEvozidizRowIndexTransaction::addRowid(std::int64_t rowid, bool isNew) {
  // A new row is inserted unless the description always replaces. Any other write uses INSERT OR
  // REPLACE, which also creates an entry for a row that had none.
  const bool insert = isNew && !description_.alwaysReplaces;
  const DizRowIndexStatement which = insert ? DizRowIndexStatement::kInsert : DizRowIndexStatement::kReplace;
  const char* name = connection_->writeStatementName(which);
  auto s = connection_->writeStatement(which);
  if (!s) return noteFailure(name);
  // The rowid is parameter 1; bindValues then binds the handler's values.
  s.bindInt64(1, rowid);
  if (!bindValues(s)) return;
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_ROW_INDEX_LOG_ERROR("%@: Error executing '%s': %d %s", name, result.code, result.message.c_str());
    noteFailure(name);
  }
  // Reset so the cached statement can be used again; the mutation is marked even when the step
  // failed.
  s.reset();
  markMutated();
}

void DizEvozidizRowIndexTransaction::removeRowid(std::int64_t rowid) {
  const char* name = connection_->writeStatementName(DizRowIndexStatement::kRemove);
  auto s = connection_->writeStatement(DizRowIndexStatement::kRemove);
  if (!s) return noteFailure(name);
  s.bindInt64(1, rowid);
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_ROW_INDEX_LOG_ERROR("%@: Error executing '%s': %d %s", name, result.code, result.message.c_str());
    noteFailure(name);
  }
  s.reset();
  markMutated();
}

void DizEvozidizRowIndexTransaction::removeRowids(const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  // A single rowid goes through the cached remove statement instead of building one.
  if (rowids.size() == 1) return removeRowid(rowids.front());
  sqlite3* db = databaseHandle();
  // The store cuts its removals to the host-parameter limit; cut here too, so that no caller can
  // make a statement SQLite refuses.
  const std::size_t stepped = DizEvozidizRunForRowids(
      db, "DELETE FROM " + connection_->quotedTableName(), rowids, {},
      [&](bool preparing, int status, const std::string&) {
        DIZ_ROW_INDEX_LOG_ERROR("%@: Error %s 'removeRowids' statement: %d %s", preparing ? "creating" : "executing",
                                status, sqlite3_errmsg(db));
        noteFailure("removeRowids");
      });
  // Marked only when at least one delete statement was stepped.
  if (stepped > 0) markMutated();
}

void DizEvozidizRowIndexTransaction::removeAllRowids() {
  const char* name = connection_->writeStatementName(DizRowIndexStatement::kRemoveAll);
  auto s = connection_->writeStatement(DizRowIndexStatement::kRemoveAll);
  if (!s) return noteFailure(name);
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_ROW_INDEX_LOG_ERROR("%@: %@ (%@): Error in %s: %d %s", "removeAllRowids", registeredName(), name, result.code,
                            result.message.c_str());
    noteFailure(name);
  }
  s.reset();
  markMutated();
}

// ---- Row hooks ----

void DizEvozidizRowIndexTransaction::handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                  const Value& object, const Value& metadata, bool isInsert) {
  // Rows of collections the index does not cover are ignored.
  if (!isAllowed(collectionKey->collection())) return;
  clearValues();
  if (fillValues(collectionKey->collection(), collectionKey->key(), object, metadata)) {
    // For an insert, addRowid chooses INSERT (unless the description always replaces); for any
    // other change it chooses INSERT OR REPLACE.
    addRowid(rowid, isInsert);
  } else if (!isInsert) {
    // The row no longer gives the index anything: its old entry must not answer queries any more.
    removeRowid(rowid);
  }
  clearValues();
}

void DizEvozidizRowIndexTransaction::handleChangeFetching(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                          std::uint64_t invokeMask, const Value* object,
                                                          const Value* metadata) {
  const DizEvozidizRowHandlerKind& handler = rowIndex().handlerKind();
  // Skipped when the handler's invoke options share no bit with this change. For example, a
  // metadata touch does nothing for a handler that runs only on object changes.
  if (!(handler.blockInvokeOptions() & invokeMask)) return;
  if (!isAllowed(collectionKey->collection())) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // A value the caller gave is used as is. Otherwise it is fetched only when the handler needs it,
  // and left empty if not.
  const Value o = object ? *object : handler.needsObject() ? t.objectForCollectionKey(collectionKey, rowid) : Value();
  const Value m = metadata                  ? *metadata
                  : handler.needsMetadata() ? t.metadataForCollectionKey(collectionKey, rowid)
                                            : Value();
  // Always handled as a change to an existing row, so a row that no longer fills values loses its
  // entry.
  handleChange(rowid, collectionKey, o, m, false);
}

void DizEvozidizRowIndexTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                        const Value& metadata, std::int64_t rowid) {
  handleChange(rowid, ck, object, metadata, true);
}

void DizEvozidizRowIndexTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                        const Value& metadata, std::int64_t rowid) {
  // An update can change both object and metadata, so it runs when the handler asks for either.
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectModified | DizBlockInvokeOnMetadataModified, &object,
                       &metadata);
}

void DizEvozidizRowIndexTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                         std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectModified, &object, nullptr);
}

void DizEvozidizRowIndexTransaction::handleReplaceMetadata(const Value& metadata, const DizCollectionKeyPtr& ck,
                                                           std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnMetadataModified, nullptr, &metadata);
}

void DizEvozidizRowIndexTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                       std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectTouched, nullptr, nullptr);
}

void DizEvozidizRowIndexTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                         std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnMetadataTouched, nullptr, nullptr);
}

void DizEvozidizRowIndexTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck, std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectTouched | DizBlockInvokeOnMetadataTouched, nullptr, nullptr);
}

void DizEvozidizRowIndexTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                        std::int64_t rowid) {
  // Removal ignores the handler's invoke options: any row of an allowed collection has its entry
  // removed.
  if (isAllowed(ck->collection())) removeRowid(rowid);
}

void DizEvozidizRowIndexTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>&,
                                                                const std::string& collection,
                                                                const std::vector<std::int64_t>& rowids) {
  if (isAllowed(collection)) removeRowids(rowids);
}

// No collection filter applies here: removing everything empties the whole table.
void DizEvozidizRowIndexTransaction::handleRemoveAllObjectsInAllCollections() { removeAllRowids(); }

// ---- Queries ----

platform::Exception DizEvozidizRowIndexTransaction::mutationDuringEnumerationException() const {
  // The reason names the subclass's class name and the registered name. The user info carries the
  // recovery suggestion under the localized recovery key.
  std::string reason = platform::format("%@ <RegisteredName=%@> was mutated while being enumerated.",
                                        std::string(description_.className), registeredName());
  Value userInfo = Value::dictionary(
      {{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
        "In general, you cannot modify the database while enumerating it. This is similar in concept to an "
        "NSMutableArray. If you only need to make a single modification, you may do so but you MUST set the 'stop' "
        "parameter of the enumeration block to YES (*stop = YES;) immediately after making the modification."}});
  return platform::Exception(std::string(DizEvozidizExceptionName), std::move(reason), std::move(userInfo));
}
