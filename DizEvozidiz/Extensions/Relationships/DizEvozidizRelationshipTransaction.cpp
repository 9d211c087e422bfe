// The transaction's table (create, migrate, populate), row hooks, commit and rollback.

#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"

#include <limits>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransactionInternal.h"

using platform::Value;
using Edge = DizEvozidizRelationshipEdge;

void DizEvozidizRelationshipTransaction::noteFailure(const std::string& step) {
  // Records the failed step on the read-write transaction, prefixed with the registered name. In a
  // read-only transaction nothing is recorded.
  if (auto* rw = databaseReadWriteTransaction()) rw->noteFailedWrite("relationship " + registeredName() + ": " + step);
}

// ---- Table ----

bool DizEvozidizRelationshipTransaction::createIfNeeded() {
  // The stored class version decides whether the table is rebuilt or migrated. The version tag
  // then decides whether declared edges are populated again.
  assertOnConnectionQueue();
  const std::string& tag = relationship().versionTag();
  std::int32_t classVersion = 0;
  const bool hasClassVersion = getIntValue(&classVersion, "classVersion", true);
  // Example: if no classVersion is stored, the table is created and populated without a drop. If
  // the stored version is neither the current one nor 3, the old table is dropped first.
  if (!hasClassVersion || (classVersion != DizEvozidizRelationship::kClassVersion && classVersion != 3)) {
    if (hasClassVersion && !dropTable()) return false;
    if (!createTable()) return false;
    if (!populateTable()) return false;
    setIntValue(DizEvozidizRelationship::kClassVersion, "classVersion", true);
    setStringValue(tag, "versionTag", true);
    return true;
  }
  if (classVersion == 3) {
    (void)migrateTable_3_4();  // a row that cannot be migrated is logged and left as it was
    setIntValue(DizEvozidizRelationship::kClassVersion, "classVersion", true);
  }
  std::optional<std::string> stored = stringValueForExtensionKey("versionTag", true);
  bool hasOldVersion = false;
  std::int32_t oldVersion = 0;
  // A tag stored under the older integer key "version" is read as its decimal string, so 2 becomes
  // "2". When it matches it is moved to "versionTag".
  if (!stored && getIntValue(&oldVersion, "version", true)) {
    stored = std::to_string(oldVersion);
    hasOldVersion = true;
  }
  if (stored && *stored == tag) {
    if (hasOldVersion) {
      removeValueForExtensionKey("version", true);
      setStringValue(tag, "versionTag", true);
    }
    return true;
  }
  // Population replaces only the declared edges: manual edges survive a new tag.
  if (!populateTable()) return false;
  setStringValue(tag, "versionTag", true);
  // Either way the old integer key is removed once "versionTag" has been written.
  if (hasOldVersion) removeValueForExtensionKey("version", true);
  return true;
}

bool DizEvozidizRelationshipTransaction::dropTable() {
  // The connection supplies the table name already quoted.
  const std::string sql = "DROP TABLE IF EXISTS " + relationshipConnection()->quotedTableName() + ";";
  const int status = sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) {
    DIZ_REL_LOG_ERROR("%@: %@ - Failed dropping relationship table (%@): %d %s", "dropTable", sql, status,
                      sqlite3_errmsg(db()));
    return false;
  }
  return true;
}

bool DizEvozidizRelationshipTransaction::createTable() {
  const std::string& table = relationshipConnection()->quotedTableName();
  struct Step {
    std::string sql;
    const char* message;
  } steps[] = {
      {"CREATE TABLE IF NOT EXISTS " + table +
           " (\"rowid\" INTEGER PRIMARY KEY,  \"name\" CHAR NOT NULL,  \"src\" INTEGER NOT NULL,  \"dst\" BLOB NOT "
           "NULL,  \"rules\" INTEGER,  \"manual\" INTEGER );",
       "%@: %@ - Failed creating table (%@): %d %s"},
      {"CREATE INDEX IF NOT EXISTS \"src_name\" ON " + table + " (\"src\", \"name\");",
       "%@: %@ - Failed creating src_name index (%@): %d %s"},
      {"CREATE INDEX IF NOT EXISTS \"dst_name\" ON " + table + " (\"dst\", \"name\");",
       "%@: %@ - Failed creating dst_name index (%@): %d %s"},
  };
  // Steps run in order and stop at the first failure. The IF NOT EXISTS clauses let a later run
  // pass over what already exists.
  for (const Step& step : steps) {
    const int status = sqlite3_exec(db(), step.sql.c_str(), nullptr, nullptr, nullptr);
    if (status != SQLITE_OK) {
      DIZ_REL_LOG_ERROR(step.message, "createTable", step.sql, status, sqlite3_errmsg(db()));
      return false;
    }
  }
  return true;
}

bool DizEvozidizRelationshipTransaction::migrateTable_3_4() {
  const auto& options = relationship().internalOptions();
  // SQLite orders text and blob values after every number, so this selects the rows whose dst is
  // not an integer, which are the file destinations of the version 3 layout.
  const std::string select = "SELECT \"rowid\", \"name\", \"src\", \"dst\", \"rules\", \"manual\" FROM " +
                             relationshipConnection()->quotedTableName() + " WHERE \"dst\" > " +
                             std::to_string(std::numeric_limits<std::int64_t>::max()) + ";";
  std::vector<EdgePtr> edges;
  {
    // Rows are collected first, and the select handle goes out of scope before the update is
    // prepared.
    auto s = DizEvozidizStatementHandle::prepare(db(), select, kDizRelationshipTransactionLogFile, "migrateTable_3_4");
    if (!s) return false;
    DizStepResult result = s.step();
    for (; result.isRow(); result = s.step()) {
      const std::int64_t rowid = s.columnInt64(0);
      const std::int64_t src = s.columnInt64(2);
      std::optional<std::string> path;
      std::optional<platform::Bytes> data;
      if (s.columnType(3) == SQLITE_BLOB) {
        const auto bytes = s.columnBytes(3);
        data = platform::Bytes(bytes.begin(), bytes.end());
      } else if (s.columnType(3) == SQLITE_TEXT) {
        path = std::string(s.columnText(3));
      }
      auto edge = Edge::edgeWithEdgeRowid(rowid, std::string(s.columnText(1)), src, 0, std::nullopt,
                                          static_cast<std::int32_t>(s.columnInt64(4)),
                                          static_cast<std::int32_t>(s.columnInt64(5)) != 0);
      // Each row becomes a file edge whose path comes from the migration option, given the old
      // text path or bytes.
      edge->addState(Edge::DestinationFileURL | Edge::HasDestinationFileURL);
      edge->setDestinationFileURL(options.migration()(path, data));
      edges.push_back(std::move(edge));
    }
    if (result.isError())
      DIZ_REL_LOG_ERROR("%@: %@ - Error executing enum statement: %d %s", "migrateTable_3_4", result.code,
                        result.message.c_str());
  }
  if (edges.empty()) return true;

  const std::string update =
      "UPDATE " + relationshipConnection()->quotedTableName() + " SET \"dst\" = ? WHERE \"rowid\" = ?;";
  auto s = DizEvozidizStatementHandle::prepare(db(), update, kDizRelationshipTransactionLogFile, "migrateTable_3_4");
  if (!s) return false;
  for (const EdgePtr& edge : edges) {
    // An empty path is bound as NULL. Otherwise the path is serialized again, and a serializer
    // that returns nothing also gives NULL.
    const std::optional<platform::Bytes> data =
        edge->destinationFileURL().empty() ? std::nullopt : options.fileURLSerializer()(*edge);
    if (data)
      s.bindBlob(1, *data);
    else
      s.bindNull(1);
    s.bindInt64(2, edge->edgeRowid());
    const DizStepResult result = s.run();
    // A row that fails is logged and the loop goes on, so the method still returns true.
    if (!result.isDone())
      DIZ_REL_LOG_ERROR("%@: %@ - Error executing modify statement: %d %s", "migrateTable_3_4", result.code,
                        result.message.c_str());
    s.reset();
  }
  return true;
}

bool DizEvozidizRelationshipTransaction::populateTable() {
  // Existing declared edges are cleared first. Then the declared edges of every qualifying object
  // are queued in protocolChanges and written by flush().
  removeAllProtocolEdges();
  const auto& options = relationship().internalOptions();
  // With the node protocol disabled, nothing is queued and the table keeps only what the clear
  // left.
  if (options.disableDizEvozidizRelationshipNodeProtocol()) return true;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  auto& protocolChanges = pending().protocolChanges;
  // record binds each declared edge to the object's key, collection and rowid as a non-manual
  // copy. Null entries are skipped, and an object with no edges leaves no entry.
  auto record = [&](std::int64_t rowid, const std::string& collection, const std::string& key, const Value& object) {
    const DizEvozidizRelationshipNode* node = DizRelationshipNodeOf(object);
    if (!node) return;
    std::vector<EdgePtr> declared = node->dizEvozidizRelationshipEdges();
    std::vector<EdgePtr> bound;
    bound.reserve(declared.size());
    for (const EdgePtr& edge : declared) {
      if (!edge) continue;
      EdgePtr copy = edge->copyWithSource(key, collection, rowid);
      copy->setIsManualEdge(false);
      bound.push_back(std::move(copy));
    }
    if (!bound.empty()) protocolChanges[rowid] = std::move(bound);
  };
  // With an allow list, only allowed collections are scanned. A missing collection list is treated
  // as empty.
  if (const auto& allowed = options.allowedCollections()) {
    const auto collections = t.allCollections();
    for (const std::string& collection : collections.value_or(std::vector<std::string>())) {
      if (!allowed->isAllowed(collection)) continue;
      t._enumerateKeysAndObjectsInCollection(
          collection, [&](std::int64_t rowid, const std::string& key, const Value& object, bool&) {
            record(rowid, collection, key, object);
          });
    }
  } else {
    t._enumerateKeysAndObjectsInAllCollectionsUsingBlock([&](std::int64_t rowid, const std::string& collection,
                                                             const std::string& key, const Value& object,
                                                             bool&) { record(rowid, collection, key, object); });
  }
  flush();
  return true;
}

// ---- Row hooks ----

std::vector<DizEvozidizRelationshipTransaction::EdgePtr> DizEvozidizRelationshipTransaction::declaredEdges(
    const Value& object, const DizCollectionKeyPtr& collectionKey, std::int64_t rowid) {
  // Applies the same binding as populateTable's record to one row for the write hooks. It returns
  // an empty list when the protocol is off, when the collection isn't allowed, or when the object
  // isn't a node.
  const auto& options = relationship().internalOptions();
  if (options.disableDizEvozidizRelationshipNodeProtocol()) return {};
  if (options.allowedCollections() && !options.allowedCollections()->isAllowed(collectionKey->collection())) return {};
  const DizEvozidizRelationshipNode* node = DizRelationshipNodeOf(object);
  if (!node) return {};
  std::vector<EdgePtr> bound;
  for (const EdgePtr& edge : node->dizEvozidizRelationshipEdges()) {
    if (!edge) continue;
    EdgePtr copy = edge->copyWithSource(collectionKey->key(), collectionKey->collection(), rowid);
    copy->setIsManualEdge(false);
    bound.push_back(std::move(copy));
  }
  return bound;
}

void DizEvozidizRelationshipTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                            const Value&, std::int64_t rowid) {
  // A hook that arrives while flush is running is logged and ignored.
  if (isFlushing_) {
    DIZ_REL_LOG_ERROR("%@: Unable to handle insert hook during flush processing");
    return;
  }
  auto& p = pending();
  // A rowid that a row removed earlier in this transaction had: the new row is not that one.
  if (auto it = p.deletedInfo.find(rowid); it != p.deletedInfo.end()) {
    // The old key moves to reusedInfo, so the lookups stop treating this rowid as a removed row.
    p.reusedInfo.emplace(rowid, it->second);
    p.deletedInfo.erase(it);
  }
  std::vector<EdgePtr> edges = declaredEdges(object, ck, rowid);
  // An object with no declared edges records nothing, not even its rowid in inserted.
  if (edges.empty()) return;
  p.protocolChanges[rowid] = std::move(edges);
  p.inserted.insert(rowid);
}

void DizEvozidizRelationshipTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                            const Value&, std::int64_t rowid) {
  if (isFlushing_) {
    DIZ_REL_LOG_ERROR("%@: Unable to handle update hook during flush processing");
    return;
  }
  // Assignment replaces the row's pending declared edges. Unlike on insert, an empty list is
  // stored as well, so an object that stops declaring edges still leaves an entry.
  pending().protocolChanges[rowid] = declaredEdges(object, ck, rowid);
}

void DizEvozidizRelationshipTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                             std::int64_t rowid) {
  // During a flush a replace is dropped silently.
  if (isFlushing_) return;
  pending().protocolChanges[rowid] = declaredEdges(object, ck, rowid);
}

void DizEvozidizRelationshipTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                            std::int64_t rowid) {
  auto& p = pending();
  // deletedOrder keeps the order of removals, and a rowid removed twice appears twice. deletedInfo
  // maps the rowid to its key for the lookups.
  p.deletedOrder.push_back(rowid);
  p.deletedInfo[rowid] = ck;
}

void DizEvozidizRelationshipTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>& keys,
                                                                    const std::string& collection,
                                                                    const std::vector<std::int64_t>& rowids) {
  if (isFlushing_) {
    DIZ_REL_LOG_ERROR("%@: Unable to handle multi-remove hook during flush processing");
    return;
  }
  auto& p = pending();
  // Keys and rowids are paired by index, stopping at the end of the shorter list.
  for (std::size_t i = 0; i < rowids.size() && i < keys.size(); ++i) {
    p.deletedOrder.push_back(rowids[i]);
    p.deletedInfo[rowids[i]] = DizCollectionKey::make(collection, keys[i]);
  }
}

void DizEvozidizRelationshipTransaction::handleRemoveAllObjectsInAllCollections() {
  if (isFlushing_) {
    DIZ_REL_LOG_ERROR("%@: Unable to handle remove-all hook during flush processing");
    return;
  }
  removeAllEdges();
}

// ---- Commit and rollback ----

void DizEvozidizRelationshipTransaction::didCommitTransaction() {
  auto& files = pending().filesToDelete;
  // Files are removed only after commit, off this queue. The path list is copied, so the pending
  // set can be cleared by the cleanup that follows.
  if (!files.empty()) {
    // The task owns its list; it needs nothing else of the extension.
    std::vector<std::filesystem::path> list(files.begin(), files.end());
    relationshipConnection()->relationship()->fileManagerQueue()->async([list = std::move(list)] {
      for (const auto& url : list) {
        std::error_code error;
        const auto removed = std::filesystem::remove_all(url, error);
        // remove_all returns 0 when nothing existed at the path, and that case is reported as a
        // missing file.
        if (error || removed == 0)
          DIZ_REL_LOG_WARN("%@: Error removing file (%@): %@", url.string(),
                           error ? error.message() : std::string("No such file or directory"));
      }
    });
  }
  relationshipConnection()->postCommitCleanup();
}

// Rollback deletes no files. Only the connection's cleanup runs.
void DizEvozidizRelationshipTransaction::didRollbackTransaction() { relationshipConnection()->postRollbackCleanup(); }
