/*
 * Handles the cloud sync extension's work inside one database transaction: it turns row hooks and
 * application calls into changes of the rowid-to-record mapping and of record entries, then writes
 * them to the extension's tables and upload queue. Row hooks and the attach, detach, merge and
 * save calls run the record handler or the caller's record through processRecord, which keeps
 * dirty mapping and record entries in the connection's dictionaries and drops the same keys from
 * its clean caches. Lookups consult those dirty dictionaries first, then the clean caches, then
 * the tables. flushPendingChangesToExtensionTables writes the dirty entries and turns their
 * outcomes into queue rows. Upload completions update stored records and the queue directly and
 * set a flag that makes the flush do nothing. At set-up the master change queue is rebuilt from
 * its table.
 */
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizRowEnumeration.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/runtime/error.h"
#include "platform/system/crypto.h"

using platform::CloudRecordID;
using platform::CloudRecordIDPtr;
using platform::CloudRecordPtr;
using platform::Value;

namespace {

constexpr const char* kTransactionLogFile = "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.cpp";
// Every error this file logs goes through this macro under kTransactionLogFile; warnings call
// DIZ_LOG_IN with the same file name directly.
#define DZCK_TXN_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kTransactionLogFile, __VA_ARGS__)

}  // namespace

// The tables object fails the read-write transaction when SQLite refuses a write, heading its
// notes with the same "cloud sync <name>: " prefix that noteFailure uses. In a read transaction it
// is given a null transaction to fail.
DizEvozidizCloudKitTransaction::DizEvozidizCloudKitTransaction(DizEvozidizCloudKitConnection::Ptr connection,
                                                               DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionPart(std::move(connection), transaction),
      tables_(*owner(), databaseReadWriteTransaction(), "cloud sync " + registeredName() + ": ") {}

// ---- Record hash ----

std::string DizEvozidizCloudKitTransaction::hashRecordID(const CloudRecordID& recordID,
                                                         const DZCKDatabaseIdentifier& databaseIdentifier) {
  // The hash input is the record name, zone name and owner name back to back, then "_" and the
  // database identifier when there is one. For name "n1", zone "z", owner "o" and identifier "db"
  // the bytes are "n1zo_db" (7 bytes); without an identifier they are "n1zo". The result is the
  // base64 text of the SHA-1 digest of those bytes, so it depends only on these four strings.
  const std::string& name = recordID.recordName();
  const std::string& zone = recordID.zoneID().zoneName;
  const std::string& owner = recordID.zoneID().ownerName;
  const std::size_t length =
      name.size() + zone.size() + owner.size() + (databaseIdentifier ? 1 + databaseIdentifier->size() : 0);
  // One scratch buffer for the whole input: on the stack unless a long component needs more.
  constexpr std::size_t kStackBuffer = 2048;
  std::uint8_t stack[kStackBuffer];
  std::vector<std::uint8_t> heap;
  std::uint8_t* buffer = stack;
  // Only input longer than 2048 bytes takes a heap buffer of exactly that length; shorter input
  // fills the stack array and allocates nothing.
  if (length > kStackBuffer) {
    heap.resize(length);
    buffer = heap.data();
  }
  std::size_t at = 0;
  auto put = [&](std::string_view text) {
    // An empty component copies nothing and leaves the offset where it was.
    if (!text.empty()) std::memcpy(buffer + at, text.data(), text.size());
    at += text.size();
  };
  put(name);
  put(zone);
  put(owner);
  if (databaseIdentifier) {
    put("_");
    put(*databaseIdentifier);
  }
  // Only the `at` bytes written are hashed. This equals `length`, because both count the same
  // components in the same way.
  const platform::Sha1Digest digest = platform::sha1(platform::ByteSpan(buffer, at));
  return platform::base64Encode(platform::ByteSpan(digest.data(), digest.size()));
}

// ---- Set-up ----

bool DizEvozidizCloudKitTransaction::createIfNeeded() {
  // No stored classVersion means the extension was never set up in this database. The tables are
  // created, a fresh master queue is made, every synced row is run through the record handler, and
  // then the version and version tag are stored. The queue is made before populating because the
  // flush of these new entries writes their change sets through it.
  std::int32_t classVersion = 0;
  if (!getIntValue(&classVersion, "classVersion", true)) {
    if (!createTables()) return false;
    cloudKit().createNewMasterChangeQueue();
    if (!populateTables()) return false;
    setIntValue(kClassVersion, "classVersion", true);
    setStringValue(cloudKit().versionTag(), "versionTag", true);
    return true;
  }
  // A stored version is accepted only when setting its bit of value 2 gives kClassVersion; any
  // other version refuses the set-up.
  if ((classVersion | 2) != kClassVersion) return false;
  // Stores made before the set-aside table existed gain it here; the other tables keep their shape.
  if (!createSetAsideTable()) return false;
  // The queue is restored whatever the tag says. When the stored version tag matches the current
  // one, set-up returns the restore's result alone.
  const std::optional<std::string> storedTag = stringValueForExtensionKey("versionTag", true);
  const bool restored = restoreMasterChangeQueue();
  if (storedTag && *storedTag == cloudKit().versionTag()) return restored;
  // A changed version tag reruns the record handler over every synced row once the queue is back.
  // The new tag is stored only after that succeeds.
  if (!restored) return false;
  if (!repopulateTables()) return false;
  setStringValue(cloudKit().versionTag(), "versionTag", true);
  return true;
}

bool DizEvozidizCloudKitTransaction::createTables() {
  sqlite3* db = cloudKitConnection()->db();
  const std::string mapping = DizEvozidiz::quotedIdentifier(cloudKit().mappingTableName());
  const std::string record = DizEvozidiz::quotedIdentifier(cloudKit().recordTableName());
  const std::string queue = DizEvozidiz::quotedIdentifier(cloudKit().queueTableName());
  struct Step {
    std::string sql;
    const char* message;
    std::string table;
  };
  // Every statement uses IF NOT EXISTS, so on a store that already has some tables only the
  // missing ones are added. The mapping table's INTEGER PRIMARY KEY "rowid" is SQLite's rowid
  // alias, and the index serves finding rows by record hash. The record table is keyed by hash,
  // and the queue by change set uuid, with "prev" naming the set before it.
  const Step steps[] = {
      {"CREATE TABLE IF NOT EXISTS " + mapping +
           "(\"rowid\" INTEGER PRIMARY KEY, \"recordTable_hash\" TEXT NOT NULL );",
       "%@: %@ - Failed creating table (%@): %d %s", cloudKit().mappingTableName()},
      {"CREATE INDEX IF NOT EXISTS \"recordTable_hash\" ON " + mapping + " (\"recordTable_hash\");",
       "%@: %@ - Failed creating index on table (%@): %d %s", cloudKit().mappingTableName()},
      {"CREATE TABLE IF NOT EXISTS " + record +
           " (\"hash\" TEXT PRIMARY KEY NOT NULL,  \"databaseIdentifier\" TEXT,  \"ownerCount\" INTEGER,  \"record\" "
           "BLOB );",
       "%@: %@ - Failed creating table (%@): %d %s", cloudKit().recordTableName()},
      {"CREATE TABLE IF NOT EXISTS " + queue +
           " (\"uuid\" TEXT PRIMARY KEY NOT NULL,  \"prev\" TEXT,  \"databaseIdentifier\" TEXT,  \"deletedRecordIDs\" "
           "BLOB,  \"modifiedRecords\" BLOB );",
       "%@: %@ - Failed creating table (%@): %d %s", cloudKit().queueTableName()},
  };
  // The first statement SQLite refuses is logged with its table's name and ends set-up with false;
  // the later statements do not run.
  for (const Step& step : steps) {
    const int status = sqlite3_exec(db, step.sql.c_str(), nullptr, nullptr, nullptr);
    if (status != SQLITE_OK) {
      DZCK_TXN_LOG_ERROR(step.message, "createTables", step.table, status, sqlite3_errmsg(db));
      return false;
    }
  }
  // The set-aside table is created last, by the same method createIfNeeded calls on stores that
  // already exist.
  return createSetAsideTable();
}

bool DizEvozidizCloudKitTransaction::createSetAsideTable() {
  sqlite3* db = cloudKitConnection()->db();
  // The set-aside table has the queue's columns plus the reason and the time, stored as REAL, at
  // which a set was put aside.
  const std::string sql = "CREATE TABLE IF NOT EXISTS " +
                          DizEvozidiz::quotedIdentifier(cloudKit().setAsideTableName()) +
                          " (\"uuid\" TEXT PRIMARY KEY NOT NULL,  \"prev\" TEXT,  \"databaseIdentifier\" TEXT,  "
                          "\"deletedRecordIDs\" BLOB,  \"modifiedRecords\" BLOB,  \"reason\" TEXT,  \"setAsideAt\" "
                          "REAL );";
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status == SQLITE_OK) return true;
  DZCK_TXN_LOG_ERROR("%@: %@ - Failed creating table (%@): %d %s", "createTables", cloudKit().setAsideTableName(),
                     status, sqlite3_errmsg(db));
  return false;
}

namespace {

// The stored change sets in upload order: every set after the one it names ("prev"), a set named by
// several after it in the order they were stored; the sets that name none that is stored, and those
// of a loop, one after the other in the order they were stored. A whole chain comes out as it is.
std::vector<DZCKChangeSetPtr> relinkedQueue(const std::map<std::string, DZCKChangeSetPtr>& byUUID,
                                            const std::vector<std::string>& readOrder) {
  // next maps a set's uuid to the sets naming it as prev, in stored order. A prev naming a set
  // that is not stored, or naming the set itself, adds no link, so such a set becomes a chain
  // head.
  std::map<std::string, std::vector<std::string>> next;  // by prev, in the order stored
  for (const std::string& uuid : readOrder) {
    const std::optional<std::string>& prev = byUUID.at(uuid)->prev();
    if (prev && byUUID.contains(*prev) && *prev != uuid) next[*prev].push_back(uuid);
  }
  std::vector<DZCKChangeSetPtr> ordered;
  std::set<std::string> placed;
  // placeFrom walks depth first with an explicit stack. Children are pushed in reverse so the
  // first one stored comes out first. `placed` puts each set in one place only, which also stops a
  // walk going round a loop.
  auto placeFrom = [&](const std::string& head) {
    std::vector<std::string> pending{head};
    while (!pending.empty()) {
      const std::string uuid = pending.back();
      pending.pop_back();
      if (!placed.insert(uuid).second) continue;
      ordered.push_back(byUUID.at(uuid));
      const auto it = next.find(uuid);
      if (it == next.end()) continue;
      for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) pending.push_back(*child);
    }
  };
  // Heads are placed in stored order. Example: stored A, B (prev A), C (prev A), D (prev X, not
  // stored). Then next[A] = [B, C], and the heads A and D give A, B, C, then D.
  for (const std::string& uuid : readOrder) {
    const std::optional<std::string>& prev = byUUID.at(uuid)->prev();
    if (!prev || !byUUID.contains(*prev) || *prev == uuid) placeFrom(uuid);
  }
  // Sets in a loop have no head. E (prev F) and F (prev E), stored in that order, come out E, F,
  // because placeFrom(E) reaches F through next[E]. Sets already placed are skipped at once.
  for (const std::string& uuid : readOrder) placeFrom(uuid);  // a loop: from its set stored first
  return ordered;
}

}  // namespace

bool DizEvozidizCloudKitTransaction::restoreMasterChangeQueue() {
  std::map<std::string, DZCKChangeSetPtr> byUUID;
  std::vector<std::string> readOrder;
  // A queue that cannot be read fails set-up before anything is changed.
  if (!tables_.readQueue(&byUUID, &readOrder)) return false;

  // One chain: every set after the first names the one before it (the first may name a set already
  // uploaded and removed).
  std::vector<DZCKChangeSetPtr> ordered = relinkedQueue(byUUID, readOrder);
  std::size_t broken = 0;
  // A link is broken wherever a set's prev is not the set placed just before it. For the order A,
  // B, C, D above, C names A and D names X, so broken is 2.
  for (std::size_t i = 1; i < ordered.size(); ++i) broken += ordered[i]->prev() != ordered[i - 1]->uuid() ? 1 : 0;
  if (broken > 0) {
    DIZ_LOG_IN(kDizLogFlagError, kTransactionLogFile,
               "%@: Error restoring masterChangeQueue: Reverse-linked-list corruption ! (B)");
    // A queue whose chain broke (another copy of the file put in place under a running queue, which
    // went on from its own last set) still holds every change waiting for upload: refusing it would
    // stop the sync for good, at every start. Its sets are linked anew as ordered, none dropped.
    for (std::size_t i = 1; i < ordered.size(); ++i) {
      // Each broken set is made to name its predecessor in the order, and its row is rewritten. A
      // refused write ends the restore with false; the tables object has already failed the
      // transaction.
      if (ordered[i]->prev() == ordered[i - 1]->uuid()) continue;
      ordered[i]->setPrev(ordered[i - 1]->uuid());
      if (!tables_.relinkQueueRow(*ordered[i])) return false;
    }
    DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile,
               "%@: The change queue's %@ sets were linked anew in the order they were stored (%@ links mended); "
               "every change waiting for upload stays queued",
               std::to_string(ordered.size()), std::to_string(broken));
  }

  // One info serves every missing record. Its database identifier follows the change set being
  // walked, and keysToRestore takes each record's changed keys.
  DZCKRecordInfo info;
  for (const auto& changeSet : ordered) {
    info.databaseIdentifier = changeSet->databaseIdentifier();
    // For change records that lack their record, the callback rebuilds it. It starts from the
    // record entry's current record through safeCopy, or null when there is no entry. It then runs
    // the record handler once for each row mapped to the hash, fetching that row's object,
    // metadata or both as the handler's block type asks.
    changeSet->enumerateMissingRecordsWithBlock(
        [&](const CloudRecordIDPtr& recordID, const std::vector<std::string>& changedKeys) -> CloudRecordPtr {
          if (!recordID) return nullptr;
          const std::string hash = hashRecordID(*recordID, changeSet->databaseIdentifier());
          const std::set<std::int64_t> rowids = mappingTableRowidsForRecordTableHash(hash);
          DZCKRecordTableInfoPtr entry = recordTableInfoForHash(hash, true);
          CloudRecordPtr record = entry ? DZCKRecord::safeCopy(entry->currentRecord()) : nullptr;
          info.keysToRestore = changedKeys;
          DizEvozidizReadTransaction& t = *databaseTransaction();
          for (std::int64_t rowid : rowids) {
            DizCollectionKeyPtr ck;
            Value object, metadata;
            bool found = false;
            switch (cloudKit().recordHandler()->blockType()) {
              case DizBlockTypeObject:
                found = t.getCollectionKeyObject(&ck, &object, rowid);
                break;
              case DizBlockTypeMetadata:
                found = t.getCollectionKeyMetadata(&ck, &metadata, rowid);
                break;
              case DizBlockTypeRow:
                found = t.getCollectionKey(&ck, &object, &metadata, rowid);
                break;
              // Any other block type takes the row's collection key alone and leaves object and
              // metadata empty.
              default:
                ck = t.collectionKeyForRowid(rowid);
                found = ck != nullptr;
                break;
            }
            if (!found || !ck) continue;
            // Rows that no longer resolve to a collection key were skipped above. In a read
            // transaction callHandler does nothing, so the record comes back as it was read from
            // the record table.
            callHandler(record, info, ck->collection(), ck->key(), object, metadata);
          }
          return record;
        });
  }
  // A registration run again (its first transaction was not committed) starts from the table too.
  cloudKit().createNewMasterChangeQueue();
  // The master queue takes the ordered sets, then a next upload may be dispatched. Once the queue
  // has been read and any relinks written, the restore returns true.
  cloudKit().masterQueue().restoreOldChangeSets(ordered);
  cloudKit().asyncMaybeDispatchNextOperation(false);
  return true;
}

namespace {

// Every row of the collections the sync covers, in the shape its record handler takes, with one
// record info set for the current version.
template <class Block>
void enumerateSyncedRows(DizEvozidizCloudKitTransaction& t, const Block& block) {
  // One info is shared by every row, so callers clear the fields the handler may have set for the
  // previous row before each call.
  DZCKRecordInfo info;
  info.versionInfo = t.cloudKit().versionInfo();
  DizEnumerateRowsForBlockType(
      *t.databaseTransaction(), t.cloudKit().recordHandler()->blockType(),
      t.cloudKit().options().allowedCollections.get(), nullptr,
      [&](std::int64_t rowid, const std::string& collection, const std::string& key, const Value& object,
          const Value& metadata) { block(info, rowid, collection, key, object, metadata); });
}

}  // namespace

bool DizEvozidizCloudKitTransaction::populateTables() {
  enumerateSyncedRows(*this, [&](DZCKRecordInfo& info, std::int64_t rowid, const std::string& collection,
                                 const std::string& key, const Value& object, const Value& metadata) {
    // The shared info still holds what the handler set for the previous row, so the database
    // identifier and original values are cleared first.
    info.databaseIdentifier.reset();
    info.originalValues = Value();
    CloudRecordPtr record;
    callHandler(record, info, collection, key, object, metadata);
    // A row for which the handler gives no record, or gives a record without an ID, gets no
    // mapping.
    if (!record || !record->recordID()) return;
    const std::string hash = hashRecordID(*record->recordID(), info.databaseIdentifier);
    cloudKitConnection()->cleanMappingTableInfoCache.removeObjectForKey(rowid);
    // The mapping entry has no clean hash, so the flush writes it as an insert.
    cloudKitConnection()->dirtyMappingTableInfoDict[rowid] =
        std::make_shared<DZCKDirtyMappingTableInfo>(std::nullopt, std::optional<std::string>(hash));
    auto& dirty = cloudKitConnection()->dirtyRecordTableInfoDict;
    auto it = dirty.find(hash);
    std::shared_ptr<DZCKDirtyRecordTableInfo> entry;
    // Rows whose records hash alike share one entry: a later row merges its record's changed
    // values with the entry's record through DZCKMergeChangedValues. Two rows that yield the same
    // record ID end with one entry whose owner count is 2.
    if (it != dirty.end()) {
      entry = it->second;
      if (entry->dirtyRecord()) DZCKMergeChangedValues(*record, *entry->dirtyRecord());
    } else {
      // A new entry starts at owner count 0 and gets its first owner just below, in the same way a
      // shared entry gains one.
      entry = std::make_shared<DZCKDirtyRecordTableInfo>(info.databaseIdentifier, record->recordID(), 0);
      entry->setDirtyRecord(record);
      cloudKitConnection()->cleanRecordTableInfoCache.removeObjectForKey(hash);
      dirty[hash] = entry;
    }
    entry->incrementOwnerCount();
    entry->mergeOriginalValues(info.originalValues);
  });
  // Always true: handler results are only staged here, and the table writes happen at flush.
  return true;
}

bool DizEvozidizCloudKitTransaction::repopulateTables() {
  enumerateSyncedRows(*this, [&](DZCKRecordInfo& info, std::int64_t rowid, const std::string& collection,
                                 const std::string& key, const Value& object, const Value& metadata) {
    // Each row is looked up through the dirty, cached and stored entries, caching what is read.
    // The handler therefore sees the record as it stands, and processRecord can move the row to a
    // new hash, drop its record, or record changed keys.
    DZCKMappingTableInfoPtr mapping = mappingTableInfoForRowid(rowid, true);
    DZCKRecordTableInfoPtr entry = mapping ? recordTableInfoForHash(mapping->currentHash(), true) : nullptr;
    info.databaseIdentifier = entry ? entry->databaseIdentifier() : std::nullopt;
    info.originalValues = Value();
    CloudRecordPtr record;
    // A dirty entry's record is handed to the handler itself, so the handler's edits land in the
    // entry. A clean entry's record goes through DZCKRecord::safeCopy first.
    if (entry) record = entry->isDirty() ? entry->currentRecord() : DZCKRecord::safeCopy(entry->currentRecord());
    callHandler(record, info, collection, key, object, metadata);
    processRecord(record, &info, std::nullopt, rowid, mapping, entry, 0);
  });
  return true;
}

// ---- Row hooks ----

bool DizEvozidizCloudKitTransaction::isAllowed(const std::string& collection) const {
  // When the allowedCollections option is not set, every collection is synced.
  const auto& allowed = cloudKit().options().allowedCollections;
  return !allowed || allowed->isAllowed(collection);
}

void DizEvozidizCloudKitTransaction::callHandler(CloudRecordPtr& record, DZCKRecordInfo& info,
                                                 const std::string& collection, const std::string& key,
                                                 const Value& object, const Value& metadata) {
  // In a read transaction the handler is not run, and `record` stays as it was passed.
  DizEvozidizReadWriteTransaction* rw = databaseReadWriteTransaction();
  if (!rw) return;
  cloudKit().recordHandler()->block()(*rw, record, info, collection, key, object, metadata);
}

void DizEvozidizCloudKitTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& collectionKey,
                                                        const Value& metadata, std::int64_t rowid) {
  // An attachRecord made before this row existed is applied now. Its record is processed for the
  // new rowid without running the handler, with skip-upload set when the attach asked for no
  // upload.
  auto& requests = cloudKitConnection()->pendingAttachRequests;
  auto it = requests.find({collectionKey->collection(), collectionKey->key()});
  if (it != requests.end()) {
    DZCKRecordInfo info;
    info.databaseIdentifier = it->second.databaseIdentifier;
    const std::uint64_t flags = it->second.shouldUploadRecord ? std::uint64_t{0} : std::uint64_t{kFlagSkipUploadRecord};
    CloudRecordPtr record = it->second.record;
    // The request is erased before processing, so it is applied once; its record pointer was taken
    // first.
    requests.erase(it);
    processRecord(std::move(record), &info, std::nullopt, rowid, nullptr, nullptr, flags);
    return;
  }
  // Without a request, the insert runs the handler like any other change, with no mapping or entry
  // lookups because isInsert is true.
  handleChange(rowid, collectionKey, object, metadata, true);
}

void DizEvozidizCloudKitTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& collectionKey,
                                                        const Value& metadata, std::int64_t rowid) {
  // Rows written by a running merge closure are not local changes and are skipped. The handler
  // runs only when its invoke options ask for object or metadata changes.
  if (rowidsInMidMerge_ && rowidsInMidMerge_->count(rowid)) return;
  if (!(cloudKit().recordHandler()->blockInvokeOptions() &
        (DizBlockInvokeOnObjectModified | DizBlockInvokeOnMetadataModified)))
    return;
  handleChange(rowid, collectionKey, object, metadata, false);
}

void DizEvozidizCloudKitTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& collectionKey,
                                                         std::int64_t rowid) {
  if (rowidsInMidMerge_ && rowidsInMidMerge_->count(rowid)) return;
  if (!(cloudKit().recordHandler()->blockInvokeOptions() & DizBlockInvokeOnObjectModified)) return;
  // Replacing the object supplies the object only; the metadata is fetched if the handler needs
  // it.
  handleChangeFetching(rowid, collectionKey, &object, nullptr);
}

void DizEvozidizCloudKitTransaction::handleReplaceMetadata(const Value& metadata,
                                                           const DizCollectionKeyPtr& collectionKey,
                                                           std::int64_t rowid) {
  if (rowidsInMidMerge_ && rowidsInMidMerge_->count(rowid)) return;
  if (!(cloudKit().recordHandler()->blockInvokeOptions() & DizBlockInvokeOnMetadataModified)) return;
  handleChangeFetching(rowid, collectionKey, nullptr, &metadata);
}

void DizEvozidizCloudKitTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                       std::int64_t rowid) {
  if (rowidsInMidMerge_ && rowidsInMidMerge_->count(rowid)) return;
  // Touches pass neither value, so both are fetched as the handler needs them.
  if (!(cloudKit().recordHandler()->blockInvokeOptions() & DizBlockInvokeOnObjectTouched)) return;
  handleChangeFetching(rowid, collectionKey, nullptr, nullptr);
}

void DizEvozidizCloudKitTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                         std::int64_t rowid) {
  if (rowidsInMidMerge_ && rowidsInMidMerge_->count(rowid)) return;
  if (!(cloudKit().recordHandler()->blockInvokeOptions() & DizBlockInvokeOnMetadataTouched)) return;
  handleChangeFetching(rowid, collectionKey, nullptr, nullptr);
}

void DizEvozidizCloudKitTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                    std::int64_t rowid) {
  if (rowidsInMidMerge_ && rowidsInMidMerge_->count(rowid)) return;
  if (!(cloudKit().recordHandler()->blockInvokeOptions() &
        (DizBlockInvokeOnObjectTouched | DizBlockInvokeOnMetadataTouched)))
    return;
  handleChangeFetching(rowid, collectionKey, nullptr, nullptr);
}

void DizEvozidizCloudKitTransaction::handleChangeFetching(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                          const Value* object, const Value* metadata) {
  // Only the values the hook did not supply and the handler needs are read from the database; the
  // rest stay empty.
  if (!isAllowed(collectionKey->collection())) return;
  const auto& handler = *cloudKit().recordHandler();
  DizEvozidizReadTransaction& t = *databaseTransaction();
  Value fetchedObject, fetchedMetadata;
  if (!object && handler.needsObject()) fetchedObject = t.objectForCollectionKey(collectionKey, rowid);
  if (!metadata && handler.needsMetadata()) fetchedMetadata = t.metadataForCollectionKey(collectionKey, rowid);
  handleChange(rowid, collectionKey, object ? *object : fetchedObject, metadata ? *metadata : fetchedMetadata, false);
}

void DizEvozidizCloudKitTransaction::handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                  const Value& object, const Value& metadata, bool isInsert) {
  // Rows in collections outside the allowed set never reach the handler.
  if (!isAllowed(collectionKey->collection())) return;
  DZCKMappingTableInfoPtr mapping;
  DZCKRecordTableInfoPtr entry;
  // An insert has no mapping or entry to look up. Otherwise the row's mapping is read and cached,
  // and through its current hash so is its record entry.
  if (!isInsert) {
    mapping = mappingTableInfoForRowid(rowid, true);
    if (mapping) entry = recordTableInfoForHash(mapping->currentHash(), true);
  }
  CloudRecordPtr record;
  if (entry) record = entry->isDirty() ? entry->currentRecord() : DZCKRecord::safeCopy(entry->currentRecord());
  DZCKRecordInfo info;
  // The entry's database identifier is the starting value. The handler may change it, and
  // processRecord hashes with whatever the handler leaves.
  if (entry) info.databaseIdentifier = entry->databaseIdentifier();
  callHandler(record, info, collectionKey->collection(), collectionKey->key(), object, metadata);
  processRecord(std::move(record), &info, std::nullopt, rowid, mapping, entry, 0);
}

void DizEvozidizCloudKitTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr&,
                                                                        std::int64_t rowid) {
  // A removed row's record is passed as null, so processRecord clears the row's mapping and takes
  // one owner from its record.
  DZCKMappingTableInfoPtr mapping = mappingTableInfoForRowid(rowid, true);
  DZCKRecordTableInfoPtr entry = mapping ? recordTableInfoForHash(mapping->currentHash(), true) : nullptr;
  processRecord(nullptr, nullptr, std::nullopt, rowid, mapping, entry, 0);
}

void DizEvozidizCloudKitTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>&, const std::string&,
                                                                const std::vector<std::int64_t>& rowids) {
  // Lookups go in batches: first the mappings of all rowids, then the record entries of their
  // distinct hashes. Rowids 5 and 6 both mapped to hash h ask for h only once.
  const auto mappings = mappingTableInfoForRowids(rowids);
  std::vector<std::string> hashes;
  for (const auto& [rowid, mapping] : mappings)
    if (auto hash = mapping->currentHash()) hashes.push_back(*hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const auto entries = recordTableInfoForHashes(hashes);
  // Rows without a mapping have nothing to detach and are skipped. Each other row goes through
  // processRecord in the order given, with a null entry when its hash has none.
  for (std::int64_t rowid : rowids) {
    auto m = mappings.find(rowid);
    if (m == mappings.end()) continue;
    DZCKRecordTableInfoPtr entry;
    if (auto hash = m->second->currentHash()) {
      auto e = entries.find(*hash);
      if (e != entries.end()) entry = e->second;
    }
    processRecord(nullptr, nullptr, std::nullopt, rowid, m->second, entry, 0);
  }
}

void DizEvozidizCloudKitTransaction::handleRemoveAllObjectsInAllCollections() {
  // The tables are emptied at once, and every clean and dirty entry is dropped so that no lookup
  // returns rows that no longer exist. The connection's reset flag is then set.
  tables_.removeAllMappingsAndRecords();
  cloudKitConnection()->cleanMappingTableInfoCache.removeAllObjects();
  cloudKitConnection()->cleanRecordTableInfoCache.removeAllObjects();
  cloudKitConnection()->dirtyMappingTableInfoDict.clear();
  cloudKitConnection()->dirtyRecordTableInfoDict.clear();
  cloudKitConnection()->reset = true;
}

// ---- Record processing ----

std::shared_ptr<DZCKDirtyRecordTableInfo> DizEvozidizCloudKitTransaction::dirtyRecordEntry(
    const std::string& hash, const DZCKRecordTableInfoPtr& entry) {
  // The dirty dictionary is asked first: an entry looked up before earlier rows of the same batch
  // were processed may be a clean one that this transaction has already replaced.
  auto& dirty = cloudKitConnection()->dirtyRecordTableInfoDict;
  auto it = dirty.find(hash);
  if (it != dirty.end()) return it->second;
  // With no dirty entry, the given entry is taken as a clean one. Its dirty copy replaces it in
  // the dirty dictionary and leaves the clean cache, so later lookups find the copy. The result is
  // null when neither exists.
  if (!entry) return nullptr;
  auto clean = std::static_pointer_cast<DZCKCleanRecordTableInfo>(entry);
  auto copy = clean->dirtyCopy();
  cloudKitConnection()->cleanRecordTableInfoCache.removeObjectForKey(hash);
  dirty[hash] = copy;
  return copy;
}

void DizEvozidizCloudKitTransaction::processRecord(CloudRecordPtr record, const DZCKRecordInfo* recordInfo,
                                                   const std::optional<std::string>& preCalculatedHash,
                                                   std::int64_t rowid, const DZCKMappingTableInfoPtr& prevMapping,
                                                   const DZCKRecordTableInfoPtr& prevRecord, std::uint64_t flags) {
  // A record without an ID counts as none. Without record info, the database is none and there are
  // no original values. The hash is the precomputed one when one is given.
  if (record && !record->recordID()) record.reset();
  static const Value kNoOriginalValues{};
  const Value& originalValues = recordInfo ? recordInfo->originalValues : kNoOriginalValues;
  const DZCKDatabaseIdentifier database = recordInfo ? recordInfo->databaseIdentifier : std::nullopt;
  const std::optional<std::string> prevHash = prevMapping ? prevMapping->currentHash() : std::nullopt;
  std::optional<std::string> newHash;
  if (record) newHash = preCalculatedHash ? *preCalculatedHash : hashRecordID(*record->recordID(), database);
  const bool hasChangedKeys = record && !record->changedKeys().empty();

  // Here the row keeps its record, or had none and still has none, so only changed keys matter. No
  // record and no previous hash leave hasChangedKeys false, so the *newHash below is reached only
  // with a record.
  if ((!record && !prevHash) || (record && newHash == prevHash)) {
    if (!hasChangedKeys) return;
    if (auto entry = dirtyRecordEntry(*newHash, prevRecord)) {
      // A record is not merged with itself: the handler may have been handed the dirty entry's own
      // record.
      if (entry->dirtyRecord() && entry->dirtyRecord() != record)
        DZCKMergeChangedValues(*record, *entry->dirtyRecord());
      else if (!entry->dirtyRecord())
        entry->setDirtyRecord(record);
      entry->mergeOriginalValues(originalValues);
    } else {
      auto created = std::make_shared<DZCKDirtyRecordTableInfo>(database, record->recordID(), 0);
      created->setDirtyRecord(record);
      created->incrementOwnerCount();
      created->mergeOriginalValues(originalValues);
      cloudKitConnection()->cleanRecordTableInfoCache.removeObjectForKey(*newHash);
      cloudKitConnection()->dirtyRecordTableInfoDict[*newHash] = created;
    }
    return;
  }

  // The row's record changes: mapping first.
  if (prevMapping && prevMapping->isDirty()) {
    // The mapping moves to newHash, which is null when the row loses its record. A dirty
    // dictionary entry is preferred over a stale clean prevMapping; otherwise a new dirty entry
    // prevHash → newHash is made.
    std::static_pointer_cast<DZCKDirtyMappingTableInfo>(prevMapping)->setDirtyHash(newHash);
  } else {
    auto it = cloudKitConnection()->dirtyMappingTableInfoDict.find(rowid);
    if (it != cloudKitConnection()->dirtyMappingTableInfoDict.end()) {
      it->second->setDirtyHash(newHash);
    } else {
      cloudKitConnection()->cleanMappingTableInfoCache.removeObjectForKey(rowid);
      cloudKitConnection()->dirtyMappingTableInfoDict[rowid] =
          std::make_shared<DZCKDirtyMappingTableInfo>(prevHash, newHash);
    }
  }

  // The old record loses an owner.
  if (prevHash) {
    // The old record loses this row as an owner, and at 0 owners the flush treats it as gone. The
    // remote-deletion and skip-upload flags tell the flush which queue update to make. Example:
    // row 7 moving from h1 to h2 takes h1's count from 2 to 1 and gives h2 one more owner.
    if (auto old = dirtyRecordEntry(*prevHash, prevRecord)) {
      old->decrementOwnerCount();
      if (flags & kFlagRemoteDeletion) old->remoteDeletion = true;
      if (flags & kFlagSkipUploadDeletion) old->skipUploadDeletion = true;
    }
  }

  // The new record gains one.
  if (!newHash) return;
  // Looked up without caching, because every branch below makes the entry dirty.
  DZCKRecordTableInfoPtr found = recordTableInfoForHash(newHash, false);
  if (found && found->isDirty()) {
    auto entry = std::static_pointer_cast<DZCKDirtyRecordTableInfo>(found);
    if (entry->dirtyRecord() && entry->dirtyRecord() != record)
      DZCKMergeChangedValues(*record, *entry->dirtyRecord());
    else if (!entry->dirtyRecord())
      entry->setDirtyRecord(record);
    entry->incrementOwnerCount();
    entry->mergeOriginalValues(originalValues);
    // A dirty entry marked skip-upload is set to upload again when this change asks for upload and
    // has changed keys.
    if (entry->skipUploadRecord && !(flags & kFlagSkipUploadRecord) && hasChangedKeys) entry->skipUploadRecord = false;
  } else if (found) {
    // A stored record gaining a row: its dirty copy merges the changed values and gains the new
    // owner. When skip-upload is asked, or nothing changed, it is not queued for upload.
    auto entry = std::static_pointer_cast<DZCKCleanRecordTableInfo>(found)->dirtyCopy();
    DZCKMergeChangedValues(*record, *entry->dirtyRecord());
    entry->incrementOwnerCount();
    entry->mergeOriginalValues(originalValues);
    if ((flags & kFlagSkipUploadRecord) || !hasChangedKeys) entry->skipUploadRecord = true;
    cloudKitConnection()->cleanRecordTableInfoCache.removeObjectForKey(*newHash);
    cloudKitConnection()->dirtyRecordTableInfoDict[*newHash] = entry;
  } else {
    // No entry anywhere: a new one is made with this row as its single owner. At flush it is
    // queued as an insert unless skip-upload is asked.
    auto entry = std::make_shared<DZCKDirtyRecordTableInfo>(database, record->recordID(), 0);
    entry->setDirtyRecord(record);
    entry->incrementOwnerCount();
    entry->mergeOriginalValues(originalValues);
    if (flags & kFlagSkipUploadRecord) entry->skipUploadRecord = true;
    cloudKitConnection()->cleanRecordTableInfoCache.removeObjectForKey(*newHash);
    cloudKitConnection()->dirtyRecordTableInfoDict[*newHash] = entry;
  }
}

// ---- Lookups ----

namespace {

// One table's entry for `key`: the dirty one, else the cached clean one, else the clean one `read`
// gets from the table (null when there is no row). A read that completed is cached (a null too)
// when `cacheResult` asks.
template <class Info, class Dirty, class Cache, class Key, class Read>
Info lookupEntry(const Dirty& dirty, Cache& cache, const Key& key, bool cacheResult, const Read& read) {
  // A cached null stands for a row known to be absent and is returned without a read. A failed
  // read returns null and leaves the cache as it was, so the next lookup tries again.
  auto found = dirty.find(key);
  if (found != dirty.end()) return found->second;
  if (auto* cached = cache.objectForKey(key)) return *cached;
  auto stored = read(key);
  if (!stored) return nullptr;
  if (cacheResult) cache.setObject(*stored, key);
  return *stored;
}

// The entries of any number of keys, those of keys without one left out. One key goes to
// `single`; otherwise the dirty and cached entries are taken and `readMissing` adds those of the
// others from the table.
template <class Info, class Key, class Dirty, class Cache, class Single, class ReadMissing>
std::map<Key, Info> lookupEntries(const std::vector<Key>& keys, const Dirty& dirty, Cache& cache, const Single& single,
                                  const ReadMissing& readMissing) {
  std::map<Key, Info> result;
  if (keys.empty()) return result;
  // A single key uses the single lookup, which caches nothing; a null result leaves the key out.
  if (keys.size() == 1) {
    if (Info info = single(keys.front())) result[keys.front()] = std::move(info);
    return result;
  }
  std::vector<Key> missing;
  for (const Key& key : keys) {
    auto found = dirty.find(key);
    if (found != dirty.end()) {
      result[key] = found->second;
    } else if (auto* cached = cache.objectForKey(key)) {
      // A cached null means there is no row, so the key is left out and not read.
      if (*cached) result[key] = *cached;
    } else {
      missing.push_back(key);
    }
  }
  // Only keys that are neither dirty nor cached are read from the table, in one batch. What that
  // batch reads is not cached here.
  if (!missing.empty()) readMissing(missing, result);
  return result;
}

}  // namespace

DZCKMappingTableInfoPtr DizEvozidizCloudKitTransaction::mappingTableInfoForRowid(std::int64_t rowid, bool cacheResult) {
  auto& c = *cloudKitConnection();
  return lookupEntry<DZCKMappingTableInfoPtr>(
      c.dirtyMappingTableInfoDict, c.cleanMappingTableInfoCache, rowid, cacheResult,
      [&](std::int64_t key) { return tables_.readMapping(key, "mappingTableInfoForRowid:cacheResult:"); });
}

DZCKRecordTableInfoPtr DizEvozidizCloudKitTransaction::recordTableInfoForHash(const std::optional<std::string>& hash,
                                                                              bool cacheResult) {
  // A row mapped to no record has no hash, and so no entry.
  if (!hash) return nullptr;
  auto& c = *cloudKitConnection();
  return lookupEntry<DZCKRecordTableInfoPtr>(
      c.dirtyRecordTableInfoDict, c.cleanRecordTableInfoCache, *hash, cacheResult,
      [&](const std::string& key) { return tables_.readRecord(key, "recordTableInfoForHash:cacheResult:"); });
}

std::map<std::int64_t, DZCKMappingTableInfoPtr> DizEvozidizCloudKitTransaction::mappingTableInfoForRowids(
    const std::vector<std::int64_t>& rowids) {
  auto& c = *cloudKitConnection();
  return lookupEntries<DZCKMappingTableInfoPtr>(
      rowids, c.dirtyMappingTableInfoDict, c.cleanMappingTableInfoCache,
      [&](std::int64_t rowid) { return mappingTableInfoForRowid(rowid, false); },
      [&](const std::vector<std::int64_t>& missing, std::map<std::int64_t, DZCKMappingTableInfoPtr>& found) {
        tables_.readMappings(missing, found);
      });
}

std::map<std::string, DZCKRecordTableInfoPtr> DizEvozidizCloudKitTransaction::recordTableInfoForHashes(
    const std::vector<std::string>& hashes) {
  auto& c = *cloudKitConnection();
  return lookupEntries<DZCKRecordTableInfoPtr>(
      hashes, c.dirtyRecordTableInfoDict, c.cleanRecordTableInfoCache,
      [&](const std::string& hash) { return recordTableInfoForHash(hash, false); },
      [&](const std::vector<std::string>& missing, std::map<std::string, DZCKRecordTableInfoPtr>& found) {
        tables_.readRecords(missing, found);
      });
}

std::set<std::int64_t> DizEvozidizCloudKitTransaction::mappingTableRowidsForRecordTableHash(const std::string& hash) {
  // Stored rows are corrected by the pending mappings. A row whose clean hash is this one but
  // whose dirty hash is not is removed, and a row that now points here is added. Stored {3, 4} for
  // h, with row 4 moving to h2 and row 9 moving to h, gives {3, 9}.
  std::set<std::int64_t> rowids = tables_.readRowidsForHash(hash);
  for (const auto& [rowid, info] : cloudKitConnection()->dirtyMappingTableInfoDict) {
    const bool wasHere = info->cleanHash() == hash;
    const bool isHere = info->dirtyHash() == hash;
    if (wasHere && !isHere) rowids.erase(rowid);
    if (!wasHere && isHere) rowids.insert(rowid);
  }
  return rowids;
}

bool DizEvozidizCloudKitTransaction::getRecordID(CloudRecordIDPtr* recordID, DZCKDatabaseIdentifier* databaseIdentifier,
                                                 std::string_view key, std::string_view collection) {
  // The outputs are cleared first, so a false return leaves them empty. The result is false when
  // the key has no row, mapping, entry or record.
  if (recordID) recordID->reset();
  if (databaseIdentifier) databaseIdentifier->reset();
  std::int64_t rowid = 0;
  if (!databaseTransaction()->getRowid(&rowid, key, collection)) return false;
  DZCKMappingTableInfoPtr mapping = mappingTableInfoForRowid(rowid, true);
  DZCKRecordTableInfoPtr entry = mapping ? recordTableInfoForHash(mapping->currentHash(), true) : nullptr;
  if (!entry || !entry->currentRecord()) return false;
  if (recordID) *recordID = entry->currentRecord()->recordID();
  if (databaseIdentifier) *databaseIdentifier = entry->databaseIdentifier();
  return true;
}

// ---- Application interface ----

platform::Exception DizEvozidizCloudKitTransaction::requiresReadWriteTransactionException(std::string_view selector) {
  // The exception's message names the refused method by its selector string.
  return platform::Exception(std::string(DizEvozidizCloudKitExceptionName),
                             platform::format("The method [DizEvozidizCloudKitTransaction %@] can only be used "
                                              "within a readWriteTransaction.",
                                              std::string(selector)));
}

namespace {

[[noreturn]] void raiseRequiresReadWrite(const char* selector) {
  // Every application call that needs a read-write transaction throws through this when run in a
  // read transaction.
  throw DizEvozidizCloudKitTransaction::requiresReadWriteTransactionException(selector);
}

}  // namespace

bool DizEvozidizCloudKitTransaction::attachRecord(const CloudRecordPtr& record,
                                                  const DZCKDatabaseIdentifier& databaseIdentifier,
                                                  const std::optional<std::string_view>& key,
                                                  std::string_view collection, bool shouldUploadRecord) {
  // Only a record with an ID and a key can be attached. Without upload, a sanitized copy is
  // attached instead and marked to skip upload.
  if (!databaseReadWriteTransaction())
    raiseRequiresReadWrite("attachRecord:databaseIdentifier:forKey:inCollection:shouldUploadRecord:");
  if (!record || !record->recordID() || !key) return false;
  CloudRecordPtr used = shouldUploadRecord ? record : DZCKRecord::sanitizedCopy(record);
  std::int64_t rowid = 0;
  if (databaseTransaction()->getRowid(&rowid, *key, collection)) {
    const std::string hash = hashRecordID(*used->recordID(), databaseIdentifier);
    DZCKMappingTableInfoPtr mapping = mappingTableInfoForRowid(rowid, true);
    // A row already mapped to another record keeps that record, and the attach returns false.
    // Mapped to the same hash or to none, the record is processed with the precomputed hash.
    if (mapping && mapping->currentHash() && *mapping->currentHash() != hash) return false;
    DZCKRecordTableInfoPtr entry = recordTableInfoForHash(hash, true);
    DZCKRecordInfo info;
    info.databaseIdentifier = databaseIdentifier;
    processRecord(std::move(used), &info, hash, rowid, mapping, entry,
                  shouldUploadRecord ? std::uint64_t{0} : std::uint64_t{kFlagSkipUploadRecord});
    return true;
  }
  // With no row yet, the attach waits under (collection, key) for handleInsertObject. A second
  // attach for the same key before the insert replaces the first, and the call returns true either
  // way.
  DZCKAttachRequest request;
  request.databaseIdentifier = databaseIdentifier;
  request.record = std::move(used);
  request.shouldUploadRecord = shouldUploadRecord;
  cloudKitConnection()->pendingAttachRequests[{std::string(collection), std::string(*key)}] = std::move(request);
  return true;
}

void DizEvozidizCloudKitTransaction::detachRecordForKey(std::string_view key, std::string_view collection,
                                                        bool wasRemoteDeletion, bool shouldUploadDeletion) {
  if (!databaseReadWriteTransaction())
    raiseRequiresReadWrite("detachRecordForKey:inCollection:wasRemoteDeletion:shouldUploadDeletion:");
  std::int64_t rowid = 0;
  // For a key with no row, a waiting attach is cancelled; when there is none either, only a
  // warning is logged.
  if (!databaseTransaction()->getRowid(&rowid, key, collection)) {
    auto& requests = cloudKitConnection()->pendingAttachRequests;
    auto it = requests.find({std::string(collection), std::string(key)});
    if (it != requests.end()) {
      requests.erase(it);
      return;
    }
    DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile, "%@: %@ - No row in database with given collection/key: %@, %@",
               kTransactionLogFile,
               "detachRecordForKey:inCollection:wasRemoteDeletion:shouldUploadDeletion:", std::string(collection),
               std::string(key));
    return;
  }
  // These lookups are not cached. The row's record is detached as a null record, carrying the
  // flags the caller asked for.
  DZCKMappingTableInfoPtr mapping = mappingTableInfoForRowid(rowid, false);
  DZCKRecordTableInfoPtr entry = mapping ? recordTableInfoForHash(mapping->currentHash(), false) : nullptr;
  std::uint64_t flags = 0;
  if (wasRemoteDeletion) flags |= kFlagRemoteDeletion;
  if (!shouldUploadDeletion) flags |= kFlagSkipUploadDeletion;
  processRecord(nullptr, nullptr, std::nullopt, rowid, mapping, entry, flags);
}

void DizEvozidizCloudKitTransaction::mergeRecord(const CloudRecordPtr& remoteRecord,
                                                 const DZCKDatabaseIdentifier& databaseIdentifier) {
  DizEvozidizReadWriteTransaction* rw = databaseReadWriteTransaction();
  if (!rw) raiseRequiresReadWrite("mergeRecord:databaseIdentifier:");
  // A record without an ID is only logged and not merged.
  if (!remoteRecord || !remoteRecord->recordID()) {
    DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile,
               "%@: %@ - Unable to merge a nil record! Did you mean to detach the recordID?", kTransactionLogFile,
               "mergeRecord:databaseIdentifier:");
    return;
  }
  const CloudRecordID& recordID = *remoteRecord->recordID();
  const std::string hash = hashRecordID(recordID, databaseIdentifier);
  DZCKRecordTableInfoPtr entry = recordTableInfoForHash(hash, true);
  // The record counts as linked when an entry exists that is not a dirty one with no record or no
  // owners. An unlinked record is merged only when the master queue still holds a pending
  // modification for it.
  const bool linked =
      entry &&
      !(entry->isDirty() && std::static_pointer_cast<DZCKDirtyRecordTableInfo>(entry)->hasNilRecordOrZeroOwnerCount());
  DZCKChangeQueue& master = cloudKit().masterQueue();
  if (!linked) {
    bool hasPendingModification = false;
    bool hasPendingDelete = false;
    master.getHasPendingModification(&hasPendingModification, &hasPendingDelete, recordID, databaseIdentifier);
    if (!hasPendingModification) return;
  }

  DZCKMergeInfo mergeInfo;
  mergeInfo.setPendingLocalRecord(DZCKRecord::sanitizedCopy(remoteRecord));
  // The master queue merges its pending changes for the record into mergeInfo and reports whether
  // any remain. For a linked record, a dirty entry adds this transaction's newer values and also
  // counts as pending.
  bool hasPendingChanges = master.mergeChangesForRecordID(recordID, databaseIdentifier, mergeInfo);
  if (linked) {
    auto dirty = cloudKitConnection()->dirtyRecordTableInfoDict.find(hash);
    if (dirty != cloudKitConnection()->dirtyRecordTableInfoDict.end()) {
      mergeInfo.mergeNewerRecord(dirty->second->dirtyRecord(), dirty->second->originalValues());
      hasPendingChanges = true;
    }
  }
  // The download may be an upload of ours whose completion is not recorded yet (the first change
  // set still queued, a newer change behind it): the values it carries are then no remote change.
  if (hasPendingChanges) mergeInfo.rebaseOriginalValuesOnDownloadedRecord(*remoteRecord);
  mergeInfo.setUpdatedPendingLocalRecord(DZCKRecord::sanitizedCopy(remoteRecord));
  // With no pending changes, mergeInfo carries no pending local record.
  if (!hasPendingChanges) mergeInfo.setPendingLocalRecord(nullptr);

  const auto& mergeBlock = cloudKit().mergeBlock();
  if (linked) {
    // The closure's own writes to these rows are the merge itself, not local changes to upload.
    rowidsInMidMerge_ = mappingTableRowidsForRecordTableHash(hash);
    struct ClearMidMerge {
      std::optional<std::set<std::int64_t>>& rowids;
      ~ClearMidMerge() { rowids.reset(); }
    } clearMidMerge{rowidsInMidMerge_};
    // The loop walks a copy, so changes to the member while the closure runs do not disturb it.
    // clearMidMerge resets the member when the scope ends, including when the closure throws. The
    // closure runs once for each row mapped to the hash that still has a collection key.
    const std::set<std::int64_t> rowids = *rowidsInMidMerge_;
    for (std::int64_t rowid : rowids) {
      DizCollectionKeyPtr ck = databaseTransaction()->collectionKeyForRowid(rowid);
      if (!ck || !mergeBlock) continue;
      mergeBlock(*rw, ck->collection(), ck->key(), remoteRecord, mergeInfo);
    }
  } else if (hasPendingChanges && mergeBlock) {
    // An unlinked record with pending changes gets one closure call with no collection or key.
    mergeBlock(*rw, std::nullopt, std::nullopt, remoteRecord, mergeInfo);
  }

  // The entry is looked up again: the closure's writes may have replaced it.
  auto& dirtyDict = cloudKitConnection()->dirtyRecordTableInfoDict;
  std::shared_ptr<DZCKDirtyRecordTableInfo> target;
  auto dirty = dirtyDict.find(hash);
  if (dirty != dirtyDict.end()) {
    target = dirty->second;
  } else if (DZCKRecordTableInfoPtr current = recordTableInfoForHash(hash, true)) {
    target = dirtyRecordEntry(hash, current);
  } else if (hasPendingChanges) {
    // With no entry at all, one is made only when changes remain, at owner count 0, to carry the
    // merged record to the queue.
    target = std::make_shared<DZCKDirtyRecordTableInfo>(databaseIdentifier, remoteRecord->recordID(), 0);
    cloudKitConnection()->cleanRecordTableInfoCache.removeObjectForKey(hash);
    dirtyDict[hash] = target;
  }
  // The target takes the updated pending local record and is marked as a remote merge. That makes
  // the flush write the record's system fields and queue it as a merged record.
  if (!target) return;
  target->setDirtyRecord(mergeInfo.updatedPendingLocalRecord());
  target->remoteMerge = true;
  // The local values that stay queued are now based on the downloaded record: its values are what
  // they replace. A later download of the same version (after a restart, say) must see them as
  // that base, not as a change made elsewhere.
  platform::ValueDictionary base;
  // Example: a kept record with changed key "title" and a download whose title is "B" give the
  // base {title: "B"}. With no kept record the base is empty.
  if (const CloudRecordPtr& kept = mergeInfo.updatedPendingLocalRecord())
    for (const std::string& key : kept->changedKeys()) base.set(key, remoteRecord->objectForKey(key));
  target->remoteMergeBase = Value(std::move(base));
}

bool DizEvozidizCloudKitTransaction::saveRecord(const CloudRecordPtr& record,
                                                const DZCKDatabaseIdentifier& databaseIdentifier) {
  if (!databaseReadWriteTransaction()) raiseRequiresReadWrite("saveRecord:databaseIdentifier:");
  // Saving needs a live entry. It returns false for a record without an ID, for an unknown hash,
  // and for a dirty entry with no record or no owners.
  if (!record || !record->recordID()) return false;
  const std::string hash = hashRecordID(*record->recordID(), databaseIdentifier);
  DZCKRecordTableInfoPtr entry = recordTableInfoForHash(hash, true);
  if (!entry) return false;
  if (entry->isDirty() && std::static_pointer_cast<DZCKDirtyRecordTableInfo>(entry)->hasNilRecordOrZeroOwnerCount())
    return false;
  // Only a record with changed keys makes the entry dirty. Its values are merged with the entry's
  // record, after setting a sanitized copy of this record when the entry has none. With nothing
  // changed, the call returns true and changes nothing.
  if (!record->changedKeys().empty()) {
    auto dirty = dirtyRecordEntry(hash, entry);
    if (!dirty) return false;
    if (!dirty->dirtyRecord()) dirty->setDirtyRecord(DZCKRecord::sanitizedCopy(record));
    DZCKMergeChangedValues(*record, *dirty->dirtyRecord());
  }
  return true;
}

CloudRecordPtr DizEvozidizCloudKitTransaction::recordForKey(std::string_view key, std::string_view collection) {
  std::int64_t rowid = 0;
  // The record is returned through DZCKRecord::safeCopy, or null when the key has no row, mapping
  // or entry.
  if (!databaseTransaction()->getRowid(&rowid, key, collection)) return nullptr;
  DZCKMappingTableInfoPtr mapping = mappingTableInfoForRowid(rowid, true);
  DZCKRecordTableInfoPtr entry = mapping ? recordTableInfoForHash(mapping->currentHash(), true) : nullptr;
  return entry ? DZCKRecord::safeCopy(entry->currentRecord()) : nullptr;
}

CloudRecordPtr DizEvozidizCloudKitTransaction::recordForRecordID(const CloudRecordIDPtr& recordID,
                                                                 const DZCKDatabaseIdentifier& databaseIdentifier) {
  if (!recordID) return nullptr;
  DZCKRecordTableInfoPtr entry = recordTableInfoForHash(hashRecordID(*recordID, databaseIdentifier), true);
  return entry ? DZCKRecord::safeCopy(entry->currentRecord()) : nullptr;
}

std::optional<std::vector<DizCollectionKeyPtr>> DizEvozidizCloudKitTransaction::collectionKeysForRecordID(
    const CloudRecordIDPtr& recordID, const DZCKDatabaseIdentifier& databaseIdentifier) {
  if (!recordID) return std::nullopt;
  std::vector<DizCollectionKeyPtr> keys;
  // Collects each row mapped to the record, counting this transaction's pending mappings, that
  // still resolves to a collection key. The result is nullopt rather than an empty list when none
  // does.
  for (std::int64_t rowid : mappingTableRowidsForRecordTableHash(hashRecordID(*recordID, databaseIdentifier)))
    if (DizCollectionKeyPtr ck = databaseTransaction()->collectionKeyForRowid(rowid)) keys.push_back(std::move(ck));
  if (keys.empty()) return std::nullopt;
  return keys;
}

bool DizEvozidizCloudKitTransaction::getKey(std::string* key, std::string* collection, const CloudRecordIDPtr& recordID,
                                            const DZCKDatabaseIdentifier& databaseIdentifier) {
  if (key) key->clear();
  if (collection) collection->clear();
  if (!recordID) return false;
  // The rows come from a std::set, so when several rows share the record, the lowest rowid that
  // resolves to a collection key wins.
  for (std::int64_t rowid : mappingTableRowidsForRecordTableHash(hashRecordID(*recordID, databaseIdentifier))) {
    DizCollectionKeyPtr ck = databaseTransaction()->collectionKeyForRowid(rowid);
    if (!ck) continue;
    if (key) *key = ck->key();
    if (collection) *collection = ck->collection();
    return true;
  }
  return false;
}

bool DizEvozidizCloudKitTransaction::containsRecordID(const CloudRecordIDPtr& recordID,
                                                      const DZCKDatabaseIdentifier& databaseIdentifier) {
  if (!recordID) return false;
  const std::string hash = hashRecordID(*recordID, databaseIdentifier);
  // A dirty entry answers by whether it still has a record and owners, and a cached entry by being
  // non-null. Only otherwise is the table read.
  auto dirty = cloudKitConnection()->dirtyRecordTableInfoDict.find(hash);
  if (dirty != cloudKitConnection()->dirtyRecordTableInfoDict.end())
    return !dirty->second->hasNilRecordOrZeroOwnerCount();
  if (auto* cached = cloudKitConnection()->cleanRecordTableInfoCache.objectForKey(hash)) return *cached != nullptr;
  return tables_.hasRecord(hash);
}

void DizEvozidizCloudKitTransaction::getRecordChangeTag(std::string* recordChangeTag, bool* hasPendingModifications,
                                                        bool* hasPendingDelete, const CloudRecordIDPtr& recordID,
                                                        const DZCKDatabaseIdentifier& databaseIdentifier) {
  if (recordChangeTag) recordChangeTag->clear();
  if (hasPendingModifications) *hasPendingModifications = false;
  if (hasPendingDelete) *hasPendingDelete = false;
  if (!recordID) return;
  // The change tag comes from the entry's current record, and the pending flags come from the
  // master queue. Each is fetched only when its output is asked for, and all outputs start
  // cleared.
  if (recordChangeTag) {
    DZCKRecordTableInfoPtr entry = recordTableInfoForHash(hashRecordID(*recordID, databaseIdentifier), true);
    if (entry && entry->currentRecord()) *recordChangeTag = entry->currentRecord()->recordChangeTag();
  }
  if (hasPendingModifications || hasPendingDelete) {
    bool modification = false;
    bool deletion = false;
    cloudKit().masterQueue().getHasPendingModification(&modification, &deletion, *recordID, databaseIdentifier);
    if (hasPendingModifications) *hasPendingModifications = modification;
    if (hasPendingDelete) *hasPendingDelete = deletion;
  }
}

// ---- Table writes ----

void DizEvozidizCloudKitTransaction::noteFailure(const std::string& step) {
  // Only a read-write transaction is failed, with the same prefix the tables object uses; in a
  // read transaction nothing happens.
  if (auto* rw = databaseReadWriteTransaction()) rw->noteFailedWrite("cloud sync " + registeredName() + ": " + step);
}

// ---- Flush ----

void DizEvozidizCloudKitTransaction::flushPendingChangesToExtensionTables() {
  auto& c = *cloudKitConnection();
  // Completion transactions write their outcomes directly, so their flush does nothing; so does a
  // flush with no dirty entries.
  if (c.isOperationCompletionTransaction || c.isOperationPartialCompletionTransaction) return;
  if (c.dirtyMappingTableInfoDict.empty() && c.dirtyRecordTableInfoDict.empty()) return;
  // In rowid order: the mapping table is keyed by rowid, and rows written in its order append to
  // its tree instead of landing all over it.
  std::vector<const std::pair<const std::int64_t, std::shared_ptr<DZCKDirtyMappingTableInfo>>*> mappings;
  mappings.reserve(c.dirtyMappingTableInfoDict.size());
  for (const auto& item : c.dirtyMappingTableInfoDict) mappings.push_back(&item);
  std::sort(mappings.begin(), mappings.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  // A mapping with a hash is written as an update when it had a stored hash, and inserted
  // otherwise. A refused write skips the entry, since the tables object has already failed the
  // transaction. A mapping without a hash removes its row.
  for (const auto* item : mappings) {
    const std::int64_t rowid = item->first;
    const auto& info = item->second;
    if (info->dirtyHash()) {
      if (!tables_.writeMapping(rowid, info->dirtyHash(), info->cleanHash().has_value())) continue;
      auto clean = info->cleanCopy();
      // Each written mapping becomes clean: it is recorded in the connection's change set and put
      // in the clean cache.
      c.changeset_mappingTableInfo[rowid] = clean;
      c.cleanMappingTableInfoCache.setObject(clean, rowid);
    } else if (tables_.removeMapping(rowid)) {
      c.changeset_deletedRowids.insert(rowid);
    }
  }

  // A live record entry that was never stored (clean owner count below 1) is inserted. For a
  // stored entry, the owner count is written only when it changed.
  for (const auto& [hash, info] : c.dirtyRecordTableInfoDict) {
    if (!info->hasNilRecordOrZeroOwnerCount()) {
      CloudRecordPtr stored;
      if (info->cleanOwnerCount() < 1) {
        stored = tables_.insertRecord(hash, *info);
      } else {
        // Local changes leave the system fields as they are; a downloaded record merged in brings
        // the server's (its change tag above all). Those are written, or the next start would
        // read the old ones back: its queued changes would go up against a version the server
        // replaced, and its downloads would be merged once more.
        stored = info->remoteMerge ? tables_.updateRecord(hash, info->dirtyRecord())
                                   : DZCKRecord::sanitizedCopy(info->dirtyRecord());
        // A refused owner-count write drops the stored record, so the entry is not made clean.
        if (stored && info->ownerCountChanged() && !tables_.updateOwnerCount(hash, info->dirtyOwnerCount()))
          stored.reset();
      }
      // A stored result is cached as clean with its sanitized record; otherwise the hash is added
      // to the deleted hashes of the connection's change set.
      if (stored) {
        auto clean = info->cleanCopyWithSanitizedRecord(stored);
        c.changeset_recordTableInfo[hash] = clean;
        c.cleanRecordTableInfoCache.setObject(clean, hash);
      } else {
        c.changeset_deletedHashes.insert(hash);
      }
    } else if (info->cleanOwnerCount() > 0 && tables_.removeRecord(hash)) {
      // A gone entry removes its row only when one was stored; an entry made and emptied within
      // this transaction writes nothing.
      c.changeset_deletedHashes.insert(hash);
    }
  }

  DZCKChangeQueue& master = cloudKit().masterQueue();
  // A new pending queue takes the outcomes, its rows are written in this transaction, and its
  // merge into the master queue is kept in queueMerges.
  auto pending = master.newPendingQueue();
  applyOutcomes(*pending);
  writeQueueRows(*pending, true);
  cloudKitConnection()->queueMerges.push_back(master.mergePendingQueue(*pending));
}

void DizEvozidizCloudKitTransaction::applyOutcomes(DZCKPendingChangeQueue& pending) {
  DZCKChangeQueue& master = cloudKit().masterQueue();
  // Each dirty entry picks one queue update. A live entry: merged record for a remote merge,
  // nothing for skip-upload, insert when never stored, otherwise modify with its original values.
  // A gone entry: merged record if never stored but carrying a merged record; else remote
  // deletion, detach, or deletion, checked in that order.
  for (const auto& [hash, info] : cloudKitConnection()->dirtyRecordTableInfoDict) {
    const bool gone = info->hasNilRecordOrZeroOwnerCount();
    const bool stored = info->cleanOwnerCount() > 0;
    const DZCKDatabaseIdentifier& database = info->databaseIdentifier();
    if (!gone) {
      if (info->remoteMerge)
        master.updatePendingQueueWithMergedRecord(pending, info->dirtyRecord(), database, info->remoteMergeBase);
      else if (info->skipUploadRecord)
        continue;
      else if (!stored)
        master.updatePendingQueueWithInsertedRecord(pending, info->dirtyRecord(), database);
      else
        master.updatePendingQueueWithModifiedRecord(pending, info->dirtyRecord(), database, info->originalValues());
    } else if (!stored && info->dirtyRecord() && info->remoteMerge) {
      master.updatePendingQueueWithMergedRecord(pending, info->dirtyRecord(), database, info->remoteMergeBase);
    } else if (info->remoteDeletion) {
      master.updatePendingQueueWithRemoteDeletedRecordID(pending, info->recordID(), database);
    } else if (info->skipUploadDeletion) {
      master.updatePendingQueueWithDetachedRecordID(pending, info->recordID(), database);
    } else {
      master.updatePendingQueueWithDeletedRecordID(pending, info->recordID(), database);
    }
  }
}

void DizEvozidizCloudKitTransaction::writeQueueRows(DZCKPendingChangeQueue& pending, bool includeCurrentCommit) {
  // Sets from earlier commits that this commit changed are rewritten in place. Sets made by this
  // commit are inserted only when includeCurrentCommit asks; completions pass false.
  for (const auto& changeSet : pending.changeSetsFromPreviousCommits()) tables_.updateQueueRow(*changeSet);
  if (includeCurrentCommit)
    for (const auto& changeSet : pending.changeSetsFromCurrentCommit()) tables_.insertQueueRow(*changeSet);
}

// ---- Upload outcomes ----

void DizEvozidizCloudKitTransaction::storeSavedRecords(const DZCKChangeSet& changeSet,
                                                       const std::vector<CloudRecordPtr>& savedRecords,
                                                       bool cacheDiskEntries) {
  auto& c = *cloudKitConnection();
  // Each saved record's system fields replace the stored ones. When that yields no record, its
  // clean cache entry is dropped and the hash is noted as deleted in the connection's change set.
  for (const auto& record : savedRecords) {
    if (!record || !record->recordID()) continue;
    const std::string hash = hashRecordID(*record->recordID(), changeSet.databaseIdentifier());
    CloudRecordPtr sanitized = tables_.updateRecord(hash, record);
    if (!sanitized) {
      c.cleanRecordTableInfoCache.removeObjectForKey(hash);
      c.changeset_deletedHashes.insert(hash);
      continue;
    }
    std::shared_ptr<DZCKCleanRecordTableInfo> clean;
    auto* cached = c.cleanRecordTableInfoCache.objectForKey(hash);
    // A cached entry keeps its owners and takes the new record. Otherwise the owner count is read
    // from the table, 0 without a row or an answer, and the entry is cached only when
    // cacheDiskEntries asks: full completions do, partial ones do not.
    if (cached && *cached) {
      clean = (*cached)->cleanCopyWithSanitizedRecord(sanitized);
      c.cleanRecordTableInfoCache.setObject(clean, hash);
    } else {
      std::int64_t owners = 0;
      // No row (or no answer) counts as no owners.
      static_cast<void>(tables_.readOwnerCount(&owners, hash));
      clean = std::make_shared<DZCKCleanRecordTableInfo>(changeSet.databaseIdentifier(), owners, sanitized);
      if (cacheDiskEntries)
        c.cleanRecordTableInfoCache.setObject(clean, hash);
      else
        c.cleanRecordTableInfoCache.removeObjectForKey(hash);
    }
    c.changeset_recordTableInfo[hash] = clean;
  }
}

void DizEvozidizCloudKitTransaction::handleCompletedOperationWithChangeSet(
    const DZCKChangeSetPtr& changeSet, const std::vector<CloudRecordPtr>& savedRecords,
    const std::vector<CloudRecordIDPtr>& deletedRecordIDs) {
  if (!databaseReadWriteTransaction())
    raiseRequiresReadWrite("handleCompletedOperationWithChangeSet:savedRecords:deletedRecordIDs:");
  // The flag makes this transaction's flush do nothing. The deletions the upload completed, and
  // their database, are left on the connection.
  cloudKitConnection()->isOperationCompletionTransaction = true;
  cloudKitConnection()->completedDeletions = deletedRecordIDs;
  cloudKitConnection()->completedDeletionsDatabase = changeSet->databaseIdentifier();
  storeSavedRecords(*changeSet, savedRecords, true);
  DZCKChangeQueue& master = cloudKit().masterQueue();
  auto pending = master.newPendingQueue();
  // The saved records update the queue, earlier sets' rows are rewritten, and the completed set's
  // row is removed.
  for (const auto& record : savedRecords)
    master.updatePendingQueueWithSavedRecord(*pending, record, changeSet->databaseIdentifier(), false);
  writeQueueRows(*pending, false);
  if (changeSet->uuid()) tables_.removeQueueRow(*changeSet->uuid());
  cloudKitConnection()->queueMerges.push_back(master.mergePendingQueue(*pending));
}

void DizEvozidizCloudKitTransaction::handlePartiallyCompletedOperationWithChangeSet(
    const DZCKChangeSetPtr& changeSet, const std::vector<CloudRecordPtr>& savedRecords,
    const std::vector<CloudRecordIDPtr>& deletedRecordIDs) {
  if (!databaseReadWriteTransaction())
    raiseRequiresReadWrite("handlePartiallyCompletedOperationWithChangeSet:savedRecords:deletedRecordIDs:");
  cloudKitConnection()->isOperationPartialCompletionTransaction = true;
  cloudKitConnection()->completedDeletions = deletedRecordIDs;
  cloudKitConnection()->completedDeletionsDatabase = changeSet->databaseIdentifier();
  // A partial completion applies both the saved records and the completed deletions to the queue,
  // and leaves the change set's row in place.
  storeSavedRecords(*changeSet, savedRecords, false);
  DZCKChangeQueue& master = cloudKit().masterQueue();
  auto pending = master.newPendingQueue();
  for (const auto& record : savedRecords)
    master.updatePendingQueueWithSavedRecord(*pending, record, changeSet->databaseIdentifier(), true);
  for (const auto& id : deletedRecordIDs)
    master.updatePendingQueueWithSavedDeletedRecordID(*pending, id, changeSet->databaseIdentifier());
  writeQueueRows(*pending, false);
  cloudKitConnection()->queueMerges.push_back(master.mergePendingQueue(*pending));
}

void DizEvozidizCloudKitTransaction::setAsideChangeSet(const DZCKChangeSetPtr& changeSet, const std::string& reason) {
  if (!databaseReadWriteTransaction()) raiseRequiresReadWrite("setAsideChangeSet:reason:");
  // Without a change set or a uuid, the read-write transaction is failed instead.
  if (!changeSet || !changeSet->uuid()) return noteFailure("setAsideChangeSet: no change set");
  // Like an upload's completion: the commit removes the (claimed) first change set from the queue.
  cloudKitConnection()->isOperationCompletionTransaction = true;
  // Every change record whole: the rows its short ones would be rebuilt from change meanwhile.
  DZCKChangeSetPtr whole = changeSet->fullCopy();
  if (whole->modifiedRecords())
    for (auto& [key, changeRecord] : *whole->modifiedRecords()) changeRecord->setNeedsStoreFullRecord(true);
  // The set leaves the queue table only when its set-aside row was written.
  const bool stored = tables_.insertSetAsideRow(*whole, reason);
  if (stored) tables_.removeQueueRow(*whole->uuid());
}

// ---- Commit ----

void DizEvozidizCloudKitTransaction::didCommitTransaction() { cloudKitConnection()->postCommitCleanup(); }

// Commit and rollback each end by handing over to the connection's post-commit or post-rollback
// cleanup.
void DizEvozidizCloudKitTransaction::didRollbackTransaction() { cloudKitConnection()->postRollbackCleanup(); }
