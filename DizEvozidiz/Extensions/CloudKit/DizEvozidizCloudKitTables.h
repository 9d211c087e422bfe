#pragma once

// DizEvozidizCloudKitTables: the reads and writes of the cloud sync extension's own tables for one
// transaction (DizEvozidizCloudKit.h describes the tables):
//   mapping   rowid -> record hash
//   record    hash -> database, owner count and the record's system fields
//   queue     the change sets waiting for upload
//   set-aside the change sets the server refused for good
// It knows rows, not the transaction's pending state: the transaction (DizEvozidizCloudKitTransaction)
// looks in its dirty entries and the connection's caches first and asks here for what they lack.
//
// Failure: a read that fails is logged and answers nothing (the single-row reads say so with
// nullopt); a write that SQLite refuses is logged and fails the read-write transaction, so the
// tables, the queue and the rows never disagree.
//
// Threads: only on the store connection's queue, inside the transaction that owns it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitConnection.h"

class DizEvozidizReadWriteTransaction;

// The largest number of parameters one statement of the batch lookups binds (SQLite's default limit
// on older builds; newer ones allow more, but the lookups never need it).
inline constexpr std::size_t kDZCKMaxParametersPerStatement = 999;

class DizEvozidizCloudKitTables {
 public:
  // `connection` keeps the prepared statements and outlives this object; `failing` is the
  // read-write transaction a refused write fails (null in a read transaction), and `failurePrefix`
  // heads its failure notes.
  DizEvozidizCloudKitTables(DizEvozidizCloudKitConnection& connection, DizEvozidizReadWriteTransaction* failing,
                            std::string failurePrefix);
  DizEvozidizCloudKitTables(const DizEvozidizCloudKitTables&) = delete;
  DizEvozidizCloudKitTables& operator=(const DizEvozidizCloudKitTables&) = delete;

  // ---- Mapping table ----
  // The row's entry: a null one when the row has none; nullopt when the read failed. `method` names
  // the caller in the log.
  std::optional<std::shared_ptr<DZCKCleanMappingTableInfo>> readMapping(std::int64_t rowid, const char* method);
  // Adds the entries of the rows that have one, in statements of at most
  // kDZCKMaxParametersPerStatement rowids; a statement that fails is logged and the next still runs.
  void readMappings(const std::vector<std::int64_t>& rowids, std::map<std::int64_t, DZCKMappingTableInfoPtr>& found);
  // The rows stored as mapped to the hash.
  std::set<std::int64_t> readRowidsForHash(const std::string& hash);
  // Writes the row's hash: an update of the stored row when `stored`, else an insert.
  [[nodiscard]] bool writeMapping(std::int64_t rowid, const std::optional<std::string>& hash, bool stored);
  [[nodiscard]] bool removeMapping(std::int64_t rowid);

  // ---- Record table ----
  // As readMapping; a row whose record does not decode reads as none.
  std::optional<std::shared_ptr<DZCKCleanRecordTableInfo>> readRecord(const std::string& hash, const char* method);
  // As readMappings.
  void readRecords(const std::vector<std::string>& hashes, std::map<std::string, DZCKRecordTableInfoPtr>& found);
  // Whether a row exists for the hash (false when the read failed).
  bool hasRecord(const std::string& hash);
  // The stored owner count; false (and 0) when there is no row or the read failed.
  bool readOwnerCount(std::int64_t* count, const std::string& hash);
  // Inserts (or replaces) the row of a dirty entry, its record kept as system fields alone; the
  // record as the archive reads back, or null when the write failed.
  platform::CloudRecordPtr insertRecord(const std::string& hash, const DZCKDirtyRecordTableInfo& info);
  // Replaces the stored record's system fields; the record as the archive reads back, or null when
  // the write failed or no row was there to update.
  platform::CloudRecordPtr updateRecord(const std::string& hash, const platform::CloudRecordPtr& record);
  [[nodiscard]] bool updateOwnerCount(const std::string& hash, std::int64_t ownerCount);
  [[nodiscard]] bool removeRecord(const std::string& hash);
  // Empties the mapping and record tables.
  void removeAllMappingsAndRecords();

  // ---- Queue and set-aside tables ----
  // Every stored change set by its uuid, and their uuids in the order the table holds them (the
  // order they were stored in); false when nothing could be read.
  [[nodiscard]] bool readQueue(std::map<std::string, DZCKChangeSetPtr>* byUUID, std::vector<std::string>* readOrder);
  void insertQueueRow(const DZCKChangeSet& changeSet);
  // Writes the change set's "prev" (the queue linked anew); false when the write failed.
  [[nodiscard]] bool relinkQueueRow(const DZCKChangeSet& changeSet);
  // Writes the parts the change set changed; nothing when it changed none.
  void updateQueueRow(const DZCKChangeSet& changeSet);
  void removeQueueRow(const std::string& uuid);
  // Stores the change set, every change record whole, with the reason and the time.
  [[nodiscard]] bool insertSetAsideRow(const DZCKChangeSet& changeSet, const std::string& reason);

 private:
  sqlite3* db() const;
  void noteFailure(const std::string& step);
  // Steps a write and resets it; false (logged, the transaction failed) when SQLite refused it.
  [[nodiscard]] bool stepWrite(DizEvozidizStatementHandle& statement, const char* step);

  DizEvozidizCloudKitConnection& connection_;
  DizEvozidizReadWriteTransaction* const failing_;
  const std::string failurePrefix_;
};
