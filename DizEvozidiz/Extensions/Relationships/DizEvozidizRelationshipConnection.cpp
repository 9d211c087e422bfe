/*
 * Carries the relationship extension's per-connection state through each transaction. Read-write
 * work gathers in pending_, and a commit turns it into an internal changeset of edge rowids and
 * edge objects. Other connections apply that changeset to their edge caches, and the cleanups
 * reset pending_ after a commit or a rollback. The quoted table name and the statement cache are
 * made lazily, and flushing memory can drop the statements and empty the cache.
 */
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipConnection.h"

#include <limits>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipTransaction.h"
#include "platform/runtime/format.h"

using platform::Value;

DizEvozidizRelationshipConnection::~DizEvozidizRelationshipConnection() = default;

// The owning database connection's SQLite handle, read through its internal view on each call.
sqlite3* DizEvozidizRelationshipConnection::db() const { return DizInternal(*databaseConnection()).db; }

const std::string& DizEvozidizRelationshipConnection::quotedTableName() {
  // Computed once and kept; an empty cached string is read as not yet computed.
  if (quotedTableName_.empty()) quotedTableName_ = DizEvozidiz::quotedIdentifier(relationship()->tableName());
  return quotedTableName_;
}

// ---- Store calls ----

void DizEvozidizRelationshipConnection::_flushMemoryWithFlags(unsigned flags) {
  // The flags are separate bit tests, so one call can do both, and the statements are cleared only
  // if the cache was ever made.
  if ((flags & DizFlushMemoryStatements) && statements_) statements_->clear();
  if (flags & DizFlushMemoryCaches) edgeCache_.removeAllObjects();
}

void DizEvozidizRelationshipConnection::getInternalChangeset(Value& internal, Value& external, bool& hasDiskChanges) {
  // Nothing is ever published externally.
  external = Value();
  // With no pending edge change and no reset, the commit yields no changeset and reports no disk
  // change.
  if (pending_.deletedEdges.empty() && pending_.modifiedEdges.empty() && pending_.insertedEdges.empty() &&
      !pending_.reset) {
    internal = Value();
    hasDiskChanges = false;
    return;
  }
  platform::ValueDictionary changeset;
  if (!pending_.deletedEdges.empty()) {
    platform::ValueSet deleted;
    for (std::int64_t rowid : pending_.deletedEdges) deleted.insert(Value(rowid));
    changeset.set("deletedEdges", Value(std::move(deleted)));
  }
  if (!pending_.modifiedEdges.empty()) {
    platform::ValueDictionary modified;
    // Rowids become decimal text keys, matching the std::to_string lookup in processChangeset.
    // Example: the edge with rowid 42 is stored under "42".
    for (const auto& [rowid, edge] : pending_.modifiedEdges) modified.set(std::to_string(rowid), Value(edge));
    changeset.set("modifiedEdges", Value(std::move(modified)));
  }
  if (!pending_.insertedEdges.empty()) {
    platform::ValueSet inserted;
    for (std::int64_t rowid : pending_.insertedEdges) inserted.insert(Value(rowid));
    changeset.set("insertedEdges", Value(std::move(inserted)));
  }
  if (pending_.reset) changeset.set("reset", Value(true));
  internal = Value(std::move(changeset));
  hasDiskChanges = true;
}

void DizEvozidizRelationshipConnection::processChangeset(const Value& changeset) {
  const Value& deleted = changeset["deletedEdges"];
  const Value& modified = changeset["modifiedEdges"];
  const Value& inserted = changeset["insertedEdges"];
  const bool reset = changeset["reset"].asBool();
  // A reset with no updated edges empties the whole cache. With updated edges, those are refreshed
  // below and every other cached edge is dropped.
  if (reset && modified.count() == 0) {
    edgeCache_.removeAllObjects();
    return;
  }
  std::vector<std::int64_t> toRemove;
  std::vector<std::pair<std::int64_t, DizEvozidizRelationshipEdgePtr>> toUpdate;
  // Rowids are gathered first, and the cache is changed only after the enumeration ends.
  edgeCache_.enumerateKeysWithBlock([&](std::int64_t rowid, bool&) {
    const Value rowidValue(rowid);
    if (modified.count()) {
      // An updated record for a rowid takes precedence over the deleted, inserted and reset checks
      // for that rowid.
      if (const Value* edge = modified.asDictionary().find(std::to_string(rowid))) {
        if (auto e = edge->as<DizEvozidizRelationshipEdge>()) {
          toUpdate.emplace_back(rowid, e);
          return;
        }
      }
    }
    if (reset || (deleted.isSet() && deleted.asSet().contains(rowidValue)) ||
        (inserted.isSet() && inserted.asSet().contains(rowidValue)))
      toRemove.push_back(rowid);
  });
  edgeCache_.removeObjectsForKeys(toRemove);
  // The cache stores the result of copyEdge, not the changeset's own edge object.
  for (auto& [rowid, edge] : toUpdate) edgeCache_.setObject(edge->copyEdge(), rowid);
}

// ---- Transaction lifecycle ----

void DizEvozidizRelationshipConnection::prepareForReadWriteTransaction() {
  // The collections live as long as the connection and are emptied by the cleanups below.
}

// Assigning a fresh struct empties every collection, including the files to delete, and clears
// reset in one step.
void DizEvozidizRelationshipConnection::postCommitCleanup() { pending_ = DizRelationshipPendingChanges(); }

void DizEvozidizRelationshipConnection::postRollbackCleanup() {
  // Cached records of edges this transaction inserted or updated are dropped, since the
  // rolled-back table no longer holds those rows in that form.
  edgeCache_.removeObjectsForKeys(pending_.insertedEdges);
  for (const auto& [rowid, edge] : pending_.modifiedEdges) edgeCache_.removeObjectForKey(rowid);
  pending_ = DizRelationshipPendingChanges();
}

// ---- Statements ----

DizEvozidizStatementCache<DizRelationshipStatement>& DizEvozidizRelationshipConnection::statements() {
  // The substitutions fill {table} with the quoted name, made here if it is not yet cached, and
  // {max} with 9223372036854775807, the largest int64 value.
  if (!statements_)
    statements_ = std::make_unique<DizEvozidizStatementCache<DizRelationshipStatement>>(
        databaseConnection(), "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipConnection.cpp",
        DizEvozidizStatementCache<DizRelationshipStatement>::Substitutions{
            {"table", quotedTableName()}, {"max", std::to_string(std::numeric_limits<std::int64_t>::max())}});
  return *statements_;
}
