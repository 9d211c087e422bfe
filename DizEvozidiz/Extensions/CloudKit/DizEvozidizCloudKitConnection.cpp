/*
 * Carries one connection's cloud sync state through a read-write transaction. The transaction
 * fills the dirty dictionaries and the changeset_ sets. At commit, getInternalChangeset turns the
 * changeset_ sets into a dictionary, and other connections apply it through processChangeset.
 * postCommitCleanup or postRollbackCleanup then reports the outcome to the extension's master
 * change queue, and clearTransactionState empties every per-transaction member for the next
 * transaction. processChangeset only refreshes or evicts keys the clean caches already hold.
 * Prepared statements are made on first use in statement and dropped by _flushMemoryWithFlags.
 */
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.h"

using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// Updates the entries a cache already holds from a commit's changes; adds none.
template <class Cache, class Key, class Info>
void applyToCache(Cache& cache, bool reset, const std::set<Key>& deleted, const std::map<Key, Info>& info) {
  // A reset with no new rows makes every cached entry stale, so the cache is emptied outright
  // instead of walked key by key.
  if (reset && info.empty()) {
    cache.removeAllObjects();
    return;
  }
  // Nothing changed and no reset: the walk would touch nothing, so it is skipped.
  if (!reset && deleted.empty() && info.empty()) return;
  std::vector<Key> keys;
  // Keys are collected before any change, so setObject and removeObjectForKey never run inside the
  // enumeration.
  cache.enumerateKeysWithBlock([&](const Key& key, bool&) { keys.push_back(key); });
  // For each key, a new value wins, otherwise a reset or an explicit deletion evicts it, and
  // anything else stays. For example, cache {1,2,3}, deleted {2} and info {3:h,4:k} keep 1, drop 2
  // and set 3 to h; 4 is not added.
  for (const Key& key : keys) {
    auto it = info.find(key);
    if (it != info.end())
      cache.setObject(it->second, key);
    else if (reset || deleted.count(key))
      cache.removeObjectForKey(key);
  }
}

}  // namespace

DizEvozidizCloudKitConnection::~DizEvozidizCloudKitConnection() = default;

sqlite3* DizEvozidizCloudKitConnection::db() const { return DizInternal(*databaseConnection()).db; }

void DizEvozidizCloudKitConnection::prepareForReadWriteTransaction() {
  // The dirty dictionaries are members; they are empty between transactions.
}

// The two flags act independently. Dropped cache entries are simply reread from the tables on a
// later lookup.
void DizEvozidizCloudKitConnection::_flushMemoryWithFlags(unsigned flags) {
  if (flags & DizFlushMemoryCaches) {
    cleanMappingTableInfoCache.removeAllObjects();
    cleanRecordTableInfoCache.removeAllObjects();
  }
  if ((flags & DizFlushMemoryStatements) && statements_) statements_->clear();
}

bool DizEvozidizCloudKitConnection::hasChangesetEntries() const {
  return !changeset_deletedRowids.empty() || !changeset_deletedHashes.empty() || !changeset_mappingTableInfo.empty() ||
         !changeset_recordTableInfo.empty();
}

void DizEvozidizCloudKitConnection::getInternalChangeset(Value& internal, Value& external, bool& hasDiskChanges) {
  // Nothing is sent outward; only the internal changeset reaches the other connections.
  external = Value();
  // No cache changes and no reset: internal stays null. An upload-completion or partial-completion
  // transaction still reports disk changes.
  if (!hasChangesetEntries() && !reset) {
    internal = Value();
    hasDiskChanges = isOperationCompletionTransaction || isOperationPartialCompletionTransaction;
    return;
  }
  ValueDictionary changeset;
  if (!changeset_deletedRowids.empty()) {
    ValueArray rowids;
    for (std::int64_t rowid : changeset_deletedRowids) rowids.emplace_back(rowid);
    changeset.set("deletedRowids", Value(std::move(rowids)));
  }
  if (!changeset_deletedHashes.empty()) {
    ValueArray hashes;
    for (const std::string& hash : changeset_deletedHashes) hashes.emplace_back(hash);
    changeset.set("deletedHashes", Value(std::move(hashes)));
  }
  if (!changeset_mappingTableInfo.empty()) {
    ValueDictionary mapping;
    for (const auto& [rowid, info] : changeset_mappingTableInfo)
      mapping.set(std::to_string(rowid), Value(info->recordTableHash()));
    changeset.set("mappingTableInfo", Value(std::move(mapping)));
  }
  if (!changeset_recordTableInfo.empty()) {
    ValueDictionary records;
    for (const auto& [hash, info] : changeset_recordTableInfo) {
      ValueDictionary row;
      // A missing identifier or record is left out of the row, not stored as null. The reader then
      // sees no string and keeps an empty identifier.
      if (info->databaseIdentifier()) row.set("databaseIdentifier", Value(*info->databaseIdentifier()));
      row.set("ownerCount", Value(info->ownerCount()));
      if (info->record()) row.set("record", Value(info->record()));
      records.set(hash, Value(std::move(row)));
    }
    changeset.set("recordTableInfo", Value(std::move(records)));
  }
  // Reset is sent even when no other entry exists, so that receivers empty their caches through
  // applyToCache's first case.
  if (reset) changeset.set("reset", Value(true));
  internal = Value(std::move(changeset));
  hasDiskChanges = true;
}

void DizEvozidizCloudKitConnection::processChangeset(const Value& changeset) {
  // Anything but a dictionary is ignored, including the null internal value of a commit with no
  // changes.
  if (!changeset.isDictionary()) return;
  const bool wasReset = changeset["reset"].isBool() && changeset["reset"].asBool();

  std::set<std::int64_t> deletedRowids;
  if (changeset["deletedRowids"].isArray())
    for (const Value& v : changeset["deletedRowids"].asArray()) deletedRowids.insert(v.asInt64());
  std::map<std::int64_t, std::shared_ptr<DZCKCleanMappingTableInfo>> mapping;
  if (changeset["mappingTableInfo"].isDictionary())
    for (const auto& [rowid, hash] : changeset["mappingTableInfo"].asDictionary())
      if (hash.isString()) mapping[std::stoll(rowid)] = std::make_shared<DZCKCleanMappingTableInfo>(hash.asString());
  // The mapping cache is refreshed from mapping and evicted by deletedRowids or reset; the record
  // cache below uses the hash-keyed counterparts.
  applyToCache(cleanMappingTableInfoCache, wasReset, deletedRowids, mapping);

  std::set<std::string> deletedHashes;
  if (changeset["deletedHashes"].isArray())
    for (const Value& v : changeset["deletedHashes"].asArray())
      if (v.isString()) deletedHashes.insert(v.asString());
  std::map<std::string, std::shared_ptr<DZCKCleanRecordTableInfo>> records;
  if (changeset["recordTableInfo"].isDictionary())
    for (const auto& [hash, row] : changeset["recordTableInfo"].asDictionary()) {
      DZCKDatabaseIdentifier database;
      if (row["databaseIdentifier"].isString()) database = row["databaseIdentifier"].asString();
      // Each row is rebuilt as a clean entry from the same three fields getInternalChangeset
      // wrote.
      records[hash] = std::make_shared<DZCKCleanRecordTableInfo>(std::move(database), row["ownerCount"].asInt64(),
                                                                 row["record"].as<platform::CloudRecord>());
    }
  applyToCache(cleanRecordTableInfoCache, wasReset, deletedHashes, records);
}

// Both cleanup paths end here, so the next transaction starts with no dirty rows, marks, merges or
// changeset entries.
void DizEvozidizCloudKitConnection::clearTransactionState() {
  queueMerges.clear();
  dirtyMappingTableInfoDict.clear();
  dirtyRecordTableInfoDict.clear();
  pendingAttachRequests.clear();
  reset = false;
  isOperationCompletionTransaction = false;
  isOperationPartialCompletionTransaction = false;
  completedDeletions.clear();
  completedDeletionsDatabase.reset();
  changeset_deletedRowids.clear();
  changeset_deletedHashes.clear();
  changeset_mappingTableInfo.clear();
  changeset_recordTableInfo.clear();
}

void DizEvozidizCloudKitConnection::postCommitCleanup() {
  // Before the in-flight mark goes: a download waiting for the uploads to settle then knows.
  if (isOperationCompletionTransaction || isOperationPartialCompletionTransaction)
    cloudKit()->noteUploadOutcome(completedDeletions, completedDeletionsDatabase, isOperationCompletionTransaction);
  // The three cases are exclusive and checked in this order. Completion removes the in-flight
  // change set, and partial completion resets it; both pass true to
  // asyncMaybeDispatchNextOperation. Any other commit that touched the tables passes false.
  if (isOperationCompletionTransaction) {
    cloudKit()->masterQueue().removeCompletedInFlightChangeSet();
    cloudKit()->asyncMaybeDispatchNextOperation(true);
  } else if (isOperationPartialCompletionTransaction) {
    cloudKit()->masterQueue().resetFailedInFlightChangeSet();
    cloudKit()->asyncMaybeDispatchNextOperation(true);
  } else if (hasChangesetEntries() || reset) {
    cloudKit()->asyncMaybeDispatchNextOperation(false);
  }
  // Cleared last, because every check above reads these flags and sets.
  clearTransactionState();
}

void DizEvozidizCloudKitConnection::postRollbackCleanup() {
  // A transaction that failed after its flush must not leave its change sets queued: they were
  // never stored, and their rows were never kept.
  for (auto it = queueMerges.rbegin(); it != queueMerges.rend(); ++it) cloudKit()->masterQueue().undoMerge(*it);
  // A partly failed upload whose outcome did not commit: its change set stays first, as it was, and
  // is no longer in flight (the extension suspended itself before, so nothing takes it up until
  // the application resumes). A successful upload's outcome that did not commit is handled by its
  // completion, which suspends before it clears the mark.
  if (isOperationPartialCompletionTransaction) cloudKit()->masterQueue().resetFailedInFlightChangeSet();
  // Emptied so that later reads go back to the tables as the rollback left them.
  cleanMappingTableInfoCache.removeAllObjects();
  cleanRecordTableInfoCache.removeAllObjects();
  clearTransactionState();
}

DizEvozidizStatementHandle DizEvozidizCloudKitConnection::statement(DizCloudKitStatement which) {
  // Built once per connection. The three table names come from the extension's registered name and
  // are quoted into the {mapping}, {record} and {queue} slots of DIZ_CLOUDKIT_STATEMENTS.
  if (!statements_) {
    const std::string name = cloudKit()->registeredName();
    statements_ = std::make_unique<DizEvozidizStatementCache<DizCloudKitStatement>>(
        databaseConnection(), "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitConnection.cpp",
        DizEvozidizStatementCache<DizCloudKitStatement>::Substitutions{
            {"mapping", DizEvozidiz::quotedIdentifier(DizEvozidizCloudKit::mappingTableNameForRegisteredName(name))},
            {"record", DizEvozidiz::quotedIdentifier(DizEvozidizCloudKit::recordTableNameForRegisteredName(name))},
            {"queue", DizEvozidiz::quotedIdentifier(DizEvozidizCloudKit::queueTableNameForRegisteredName(name))}});
  }
  // The handle is empty when preparation failed, and callers check it before binding.
  return statements_->use(which);
}
