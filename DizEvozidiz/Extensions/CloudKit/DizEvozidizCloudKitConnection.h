#pragma once

// DizEvozidizCloudKitConnection: the cloud sync extension's part of one database connection. It
// keeps the clean caches of mapping-table and record-table rows (100 each; a null entry is a row
// known to be absent), the dirty rows of the read-write transaction under way, the changes that a
// commit tells the other connections of, the marks of an upload-completion transaction, and the
// prepared statements on the three cloud tables (made on first use).
//
// Internal changeset of a commit (other connections update the entries they already cache):
//   "deletedRowids"     array of rowids whose mapping rows were removed
//   "deletedHashes"     array of record hashes whose record rows were removed
//   "mappingTableInfo"  dictionary rowid (decimal text) -> record hash
//   "recordTableInfo"   dictionary record hash -> {"databaseIdentifier", "ownerCount", "record"}
//   "reset"             true when the transaction emptied the tables
//
// After a commit: an upload completion drops the in-flight change set and starts the next upload; a
// partial completion resets the in-flight mark; any other commit that changed the cloud tables
// starts the next upload. After a rollback: the queue merges of the transaction are taken back, and
// a partial completion that did not commit resets the in-flight mark too.
//
// Threads: only on the database connection's queue (no locks of its own); calls into the master
// change queue take its lock.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "DizEvozidiz/DizCache.h"
#include "DizEvozidiz/DizCollectionKey.h"
#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/DizEvozidizStatementCache.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKit.h"

class DizEvozidizCloudKitTransaction;

// The statements on the extension's tables ({mapping}, {record}, {queue}: their quoted names).
#define DIZ_CLOUDKIT_STATEMENTS(STATEMENT)                                                                            \
  STATEMENT(kMappingTableInsert, "mappingTable_insertStatement",                                                      \
            "INSERT OR REPLACE INTO {mapping} (\"rowid\", \"recordTable_hash\") VALUES (?, ?);")                      \
  STATEMENT(kMappingTableUpdateForRowid, "mappingTable_updateForRowidStatement",                                      \
            "UPDATE {mapping} SET \"recordTable_hash\" = ? WHERE \"rowid\" = ?;")                                     \
  STATEMENT(kMappingTableGetInfoForRowid, "mappingTable_getInfoForRowidStatement",                                    \
            "SELECT \"recordTable_hash\" FROM {mapping} WHERE \"rowid\" = ?;")                                        \
  STATEMENT(kMappingTableEnumerateForHash, "mappingTable_enumerateForHashStatement",                                  \
            "SELECT \"rowid\" FROM {mapping} WHERE \"recordTable_hash\" = ?;")                                        \
  STATEMENT(kMappingTableRemoveForRowid, "mappingTable_removeForRowidStatement",                                      \
            "DELETE FROM {mapping} WHERE \"rowid\" = ?;")                                                             \
  STATEMENT(kMappingTableRemoveAll, "mappingTable_removeAllStatement", "DELETE FROM {mapping};")                      \
  STATEMENT(kRecordTableInsert, "recordTable_insertStatement",                                                        \
            "INSERT OR REPLACE INTO {record} (\"hash\", \"databaseIdentifier\", \"ownerCount\", \"record\") VALUES "  \
            "(?, ?, ?, ?);")                                                                                          \
  STATEMENT(kRecordTableUpdateOwnerCount, "recordTable_updateOwnerCountStatement",                                    \
            "UPDATE {record} SET \"ownerCount\" = ? WHERE \"hash\" = ?;")                                             \
  STATEMENT(kRecordTableUpdateRecord, "recordTable_updateRecordStatement",                                            \
            "UPDATE {record} SET \"record\" = ? WHERE \"hash\" = ?;")                                                 \
  STATEMENT(kRecordTableGetInfoForHash, "recordTable_getInfoForHashStatement",                                        \
            "SELECT \"databaseIdentifier\", \"ownerCount\", \"record\" FROM {record} WHERE \"hash\" = ?;")            \
  STATEMENT(kRecordTableGetOwnerCountForHash, "recordTable_getOwnerCountForHashStatement",                            \
            "SELECT \"ownerCount\" FROM {record} WHERE \"hash\" = ?;")                                                \
  STATEMENT(kRecordTableGetCountForHash, "recordTable_getCountForHashStatement",                                      \
            "SELECT COUNT(*) AS NumberOfRows FROM {record} WHERE \"hash\" = ?;")                                      \
  STATEMENT(kRecordTableRemoveForHash, "recordTable_removeForHashStatement",                                          \
            "DELETE FROM {record} WHERE \"hash\" = ?;")                                                               \
  STATEMENT(kRecordTableRemoveAll, "recordTable_removeAllStatement", "DELETE FROM {record};")                         \
  STATEMENT(kQueueTableInsert, "queueTable_insertStatement",                                                          \
            "INSERT INTO {queue} (\"uuid\", \"prev\", \"databaseIdentifier\", \"deletedRecordIDs\", "                 \
            "\"modifiedRecords\") VALUES (?, ?, ?, ?, ?);")                                                           \
  STATEMENT(kQueueTableUpdateDeletedRecordIDs, "queueTable_updateDeletedRecordIDsStatement",                          \
            "UPDATE {queue} SET \"deletedRecordIDs\" = ? WHERE \"uuid\" = ?;")                                        \
  STATEMENT(kQueueTableUpdateModifiedRecords, "queueTable_updateModifiedRecordsStatement",                            \
            "UPDATE {queue} SET \"modifiedRecords\" = ? WHERE \"uuid\" = ?;")                                         \
  STATEMENT(kQueueTableUpdateBoth, "queueTable_updateBothStatement",                                                  \
            "UPDATE {queue} SET \"deletedRecordIDs\" = ?, \"modifiedRecords\" = ? WHERE \"uuid\" = ?;")               \
  STATEMENT(kQueueTableRemoveForUuid, "queueTable_removeForUuidStatement", "DELETE FROM {queue} WHERE \"uuid\" = ?;") \
  STATEMENT(kQueueTableRemoveAll, "queueTable_removeAllStatement", "DELETE FROM {queue};")
DIZ_STATEMENT_LIST(DizCloudKitStatement, DIZ_CLOUDKIT_STATEMENTS)
class DizEvozidizCloudKitConnection
    : public DizEvozidizExtensionConnectionWith<DizEvozidizCloudKitConnection, DizEvozidizCloudKit,
                                                DizEvozidizCloudKitTransaction> {
  DIZ_EXTENSION_CLASS(DizEvozidizCloudKitConnection, DizEvozidizExtensionConnection)

 public:
  static constexpr std::uint64_t kCleanCacheLimit = 100;

  ~DizEvozidizCloudKitConnection() override;

  const DizEvozidizCloudKitPtr& cloudKit() const { return owner(); }

  // ---- Store calls ----
  // 1: empty both clean caches; 2: finalize every prepared statement.
  void _flushMemoryWithFlags(unsigned flags) override;
  void getInternalChangeset(platform::Value& internal, platform::Value& external, bool& hasDiskChanges) override;
  void processChangeset(const platform::Value& changeset) override;

  void prepareForReadWriteTransaction();
  void postCommitCleanup();
  void postRollbackCleanup();

  // One use of a statement (made on first use, kept until the connection flushes its statements);
  // empty (logged) when it cannot be prepared.
  DizEvozidizStatementHandle statement(DizCloudKitStatement which);
  sqlite3* db() const;

  // ---- State the transactions share (connection queue) ----
  // A null value: the row / hash is known to have none.
  DizCache<std::int64_t, std::shared_ptr<DZCKCleanMappingTableInfo>> cleanMappingTableInfoCache{kCleanCacheLimit};
  DizCache<std::string, std::shared_ptr<DZCKCleanRecordTableInfo>> cleanRecordTableInfoCache{kCleanCacheLimit};
  std::unordered_map<std::int64_t, std::shared_ptr<DZCKDirtyMappingTableInfo>> dirtyMappingTableInfoDict;
  // Ordered, so that the flush visits records the same way every time.
  std::map<std::string, std::shared_ptr<DZCKDirtyRecordTableInfo>> dirtyRecordTableInfoDict;
  bool reset = false;
  bool isOperationCompletionTransaction = false;
  bool isOperationPartialCompletionTransaction = false;
  // The deletions an upload completion records, and their database (told to the extension at
  // commit).
  std::vector<platform::CloudRecordIDPtr> completedDeletions;
  DZCKDatabaseIdentifier completedDeletionsDatabase;
  std::map<std::pair<std::string, std::string>, DZCKAttachRequest> pendingAttachRequests;

  // The queue merges this transaction made, taken back if it rolls back after them.
  std::vector<DZCKChangeQueue::MergeUndo> queueMerges;

  std::set<std::int64_t> changeset_deletedRowids;
  std::set<std::string> changeset_deletedHashes;
  std::map<std::int64_t, std::shared_ptr<DZCKCleanMappingTableInfo>> changeset_mappingTableInfo;
  std::map<std::string, std::shared_ptr<DZCKCleanRecordTableInfo>> changeset_recordTableInfo;

 protected:
  using DizEvozidizExtensionConnectionWith::DizEvozidizExtensionConnectionWith;

 private:
  bool hasChangesetEntries() const;
  void clearTransactionState();

  // Made on first use (the connection takes its base's constructors).
  std::unique_ptr<DizEvozidizStatementCache<DizCloudKitStatement>> statements_;
};
