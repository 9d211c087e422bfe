#pragma once

// DizEvozidizCloudKitTransaction: the cloud sync extension's part of one transaction.
//
// Set-up (createIfNeeded, in the registering transaction): creates the three tables on first
// registration ("classVersion" 3 and "versionTag" stored under the registered name) and offers every
// allowed row to the record handler; at every later start restores the master change queue from
// the queue table (change records stored without their values are rebuilt through the record
// handler), and offers every row again when the version tag changed. A stored class version other
// than 1 or 3, a broken queue chain or a table that cannot be made refuses the registration.
//
// Row hooks: every committed change of a row of an allowed collection asks the record handler for
// the row's record, when the handler's invoke options ask for that kind of change; the differences
// go into the connection's dirty dictionaries (mapping rowid -> record hash, record hash -> owner
// count and system fields). Removals release the row's record whatever its collection.
//
// Flush (before the commit): the dirty rows are written to the mapping and record tables and each
// dirty record becomes a change of the pending change queue: inserted, modified, merged, deleted,
// detached or remote-deleted record; the changed and new change sets are written to the queue table
// in the same transaction, and the pending queue is merged into the master.
//
// Upload outcomes (in transactions of the extension's completion connection): the saved records'
// new system fields are stored, later change sets take them, and the uploaded change set (or, after
// a partial failure, the items that succeeded) leaves the queue.
// A change set the server refused for good is set aside the same way: moved whole into the
// set-aside table (made at every start when missing), and out of the queue.
//
// A failing write of the cloud tables fails the whole read-write transaction (nothing of it is
// kept), so the tables, the queue and the rows never disagree. The transaction keeps the schema,
// the row hooks, the record mapping and the merging; the rows of its tables are read and written
// by the DizEvozidizCloudKitTables it owns.
//
// Threads: only on the store connection's queue, inside its transaction.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitConnection.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTables.h"
#include "platform/runtime/error.h"

class DizEvozidizCloudKitTransaction
    : public DizEvozidizExtensionPart<DizEvozidizCloudKitTransaction, DizEvozidizExtensionTransaction,
                                      DizEvozidizCloudKitConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizCloudKitTransaction, DizEvozidizExtensionTransaction)

 public:
  static constexpr std::int32_t kClassVersion = 3;

  // Processing flags.
  enum : std::uint64_t {
    kFlagSkipUploadRecord = 1,
    kFlagSkipUploadDeletion = 2,
    kFlagRemoteDeletion = 4,
  };

  const DizEvozidizCloudKitConnection::Ptr& cloudKitConnection() const { return owner(); }
  DizEvozidizCloudKit& cloudKit() const { return *owner()->cloudKit(); }

  // The record hash: 28 characters of Base64 (see DizEvozidizCloudKit.h).
  static std::string hashRecordID(const platform::CloudRecordID& recordID,
                                  const DZCKDatabaseIdentifier& databaseIdentifier);

  // ---- Lifecycle (store calls) ----
  bool createIfNeeded() override;
  bool prepareIfNeeded() override { return true; }
  // The master queue's lock is held from its pending queue's making to its merge, inside each.
  void flushPendingChangesToExtensionTables() ZORVEL_NO_THREAD_SAFETY_ANALYSIS override;
  void didCommitTransaction() override;
  void didRollbackTransaction() override;

  // ---- Row hooks ----
  DIZ_ROW_DID_HOOKS(DIZ_OVERRIDE_ROW_HOOK)

  // ---- Upload outcomes (read-write transactions of the completion connection) ----
  void handleCompletedOperationWithChangeSet(
      const DZCKChangeSetPtr& changeSet, const std::vector<platform::CloudRecordPtr>& savedRecords,
      const std::vector<platform::CloudRecordIDPtr>& deletedRecordIDs) ZORVEL_NO_THREAD_SAFETY_ANALYSIS;
  void handlePartiallyCompletedOperationWithChangeSet(
      const DZCKChangeSetPtr& changeSet, const std::vector<platform::CloudRecordPtr>& savedRecords,
      const std::vector<platform::CloudRecordIDPtr>& deletedRecordIDs) ZORVEL_NO_THREAD_SAFETY_ANALYSIS;

  // Stores the change set (the master queue's first, claimed as in flight by the caller) in the
  // set-aside table with the reason, every change record whole, and deletes its queue row; after the
  // commit it leaves the master queue. A failing write fails the transaction.
  void setAsideChangeSet(const DZCKChangeSetPtr& changeSet, const std::string& reason);

  // ---- Application interface ----
  // Each of the read-write operations raises platform::Exception "DizEvozidizCloudKit" when the store
  // transaction is read-only. An empty collection is the default collection; a nullopt key or a
  // null record is no key or record.

  // Links the row to the record; when the row does not exist yet, the link is made when the row is
  // inserted later in this transaction (instead of asking the record handler). Without
  // shouldUploadRecord only the record's system fields are kept and nothing is uploaded for it.
  // False for a null record or key, or a row already linked to another record.
  [[nodiscard]] bool attachRecord(const platform::CloudRecordPtr& record,
                                  const DZCKDatabaseIdentifier& databaseIdentifier,
                                  const std::optional<std::string_view>& key, std::string_view collection,
                                  bool shouldUploadRecord);
  // Unlinks the row from its record (or drops a waiting attach for a row that does not exist).
  // When the row was the record's last owner, the flush queues a remote deletion, a detach or a
  // deletion to upload, in that order of precedence.
  void detachRecordForKey(std::string_view key, std::string_view collection, bool wasRemoteDeletion,
                          bool shouldUploadDeletion);
  // Hands a downloaded record to the merge closure, once per linked row (or once with no row when
  // only queued local changes concern it); the closure's writes to those rows ask no record handler.
  void mergeRecord(const platform::CloudRecordPtr& remoteRecord, const DZCKDatabaseIdentifier& databaseIdentifier);
  // Copies the record's changed values into its entry, to be uploaded; false when no row owns it.
  [[nodiscard]] bool saveRecord(const platform::CloudRecordPtr& record,
                                const DZCKDatabaseIdentifier& databaseIdentifier);

  // Read operations (any transaction).
  platform::CloudRecordPtr recordForKey(std::string_view key, std::string_view collection);
  platform::CloudRecordPtr recordForRecordID(const platform::CloudRecordIDPtr& recordID,
                                             const DZCKDatabaseIdentifier& databaseIdentifier);
  // Nullopt (not an empty list) when no row is linked or the record ID is null.
  std::optional<std::vector<DizCollectionKeyPtr>> collectionKeysForRecordID(
      const platform::CloudRecordIDPtr& recordID, const DZCKDatabaseIdentifier& databaseIdentifier);
  bool getKey(std::string* key, std::string* collection, const platform::CloudRecordIDPtr& recordID,
              const DZCKDatabaseIdentifier& databaseIdentifier);
  bool containsRecordID(const platform::CloudRecordIDPtr& recordID, const DZCKDatabaseIdentifier& databaseIdentifier);
  // Any out-argument may be null; the tag is empty when the record is unknown.
  void getRecordChangeTag(std::string* recordChangeTag, bool* hasPendingModifications, bool* hasPendingDelete,
                          const platform::CloudRecordIDPtr& recordID, const DZCKDatabaseIdentifier& databaseIdentifier);
  // The exception the read-write operations raise, for a method name.
  static platform::Exception requiresReadWriteTransactionException(std::string_view selector);

  // ---- Record processing and lookups (also for tests) ----
  void processRecord(platform::CloudRecordPtr record, const DZCKRecordInfo* recordInfo,
                     const std::optional<std::string>& preCalculatedHash, std::int64_t rowid,
                     const DZCKMappingTableInfoPtr& prevMappingTableInfo,
                     const DZCKRecordTableInfoPtr& prevRecordTableInfo, std::uint64_t flags);
  DZCKMappingTableInfoPtr mappingTableInfoForRowid(std::int64_t rowid, bool cacheResult);
  DZCKRecordTableInfoPtr recordTableInfoForHash(const std::optional<std::string>& hash, bool cacheResult);
  // Any number of ids (read in statements of at most kDZCKMaxParametersPerStatement parameters).
  std::map<std::int64_t, DZCKMappingTableInfoPtr> mappingTableInfoForRowids(const std::vector<std::int64_t>& rowids);
  std::map<std::string, DZCKRecordTableInfoPtr> recordTableInfoForHashes(const std::vector<std::string>& hashes);
  // The rows mapped to the hash as this transaction sees them.
  std::set<std::int64_t> mappingTableRowidsForRecordTableHash(const std::string& hash);
  // The record ID and database of the row's record; false when the row has none.
  bool getRecordID(platform::CloudRecordIDPtr* recordID, DZCKDatabaseIdentifier* databaseIdentifier,
                   std::string_view key, std::string_view collection);

 protected:
  DizEvozidizCloudKitTransaction(DizEvozidizCloudKitConnection::Ptr connection,
                                 DizEvozidizReadTransaction* transaction);

 private:
  bool createTables();
  bool createSetAsideTable();
  bool restoreMasterChangeQueue();
  bool populateTables();
  bool repopulateTables();
  bool isAllowed(const std::string& collection) const;
  void handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, const platform::Value& object,
                    const platform::Value& metadata, bool isInsert);
  // A hook that knows only part of the row: reads what the handler needs.
  void handleChangeFetching(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, const platform::Value* object,
                            const platform::Value* metadata);
  void callHandler(platform::CloudRecordPtr& record, DZCKRecordInfo& info, const std::string& collection,
                   const std::string& key, const platform::Value& object, const platform::Value& metadata);
  std::shared_ptr<DZCKDirtyRecordTableInfo> dirtyRecordEntry(const std::string& hash,
                                                             const DZCKRecordTableInfoPtr& entry);
  void applyOutcomes(DZCKPendingChangeQueue& pending) ZORVEL_NO_THREAD_SAFETY_ANALYSIS;
  void writeQueueRows(DZCKPendingChangeQueue& pending, bool includeCurrentCommit);
  void storeSavedRecords(const DZCKChangeSet& changeSet, const std::vector<platform::CloudRecordPtr>& savedRecords,
                         bool cacheDiskEntries);

  void noteFailure(const std::string& step);

  std::optional<std::set<std::int64_t>> rowidsInMidMerge_;
  // The reads and writes of the extension's tables.
  DizEvozidizCloudKitTables tables_;
};
