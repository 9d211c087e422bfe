#pragma once

// DizEvozidizRelationshipConnection: the relationship extension's part of one database connection:
// the cache of edge records read from the table (500 edges), the collections in which a read-write
// transaction gathers its pending changes (declared edges, manual edits, inserted and removed rows,
// files to delete), the changeset a commit hands to the other connections, and the SQL statements,
// prepared on first use.
//
// Changeset (internal; nothing is published externally), a dictionary with at most:
//   "deletedEdges"  set of edge rowids deleted by the commit
//   "modifiedEdges" dictionary edge rowid (decimal text) -> edge object, the rows updated
//   "insertedEdges" set of edge rowids inserted (a rowid the table reuses must not find an old
//                   record of that rowid in another connection's cache)
//   "reset"         true when every edge was removed
//
// Threads: used only on the database connection's queue; nothing here is locked.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DizEvozidiz/DizCache.h"
#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationship.h"

class DizEvozidizRelationshipTransaction;
// The statements on the edge table ("%@" the quoted table name; "%lld" the largest 64-bit integer).
enum class DizRelationshipStatement {
  FindEdgesWithNode,
  FindManualEdgeWithDst,
  FindManualEdgeWithDstFileURL,
  InsertEdge,
  UpdateEdge,
  DeleteEdge,
  DeleteEdgesWithNode,
  EnumerateDstFileURLWithSrc,
  EnumerateDstFileURLWithSrcName,
  EnumerateDstFileURLWithName,
  EnumerateDstFileURLWithNameExcludingSrc,
  EnumerateAllDstFileURL,
  EnumerateForSrc,
  EnumerateForDst,
  EnumerateForSrcName,
  EnumerateForDstName,
  EnumerateForName,
  EnumerateForSrcDst,
  EnumerateForSrcDstName,
  CountForSrcNameExcludingDst,
  CountForDstNameExcludingSrc,
  CountForSrc,
  CountForDst,
  CountForSrcName,
  CountForDstName,
  CountForName,
  CountForSrcDst,
  CountForSrcDstName,
  RemoveAll,
  RemoveAllProtocol,
  Count_
};

// A read-write transaction's pending work (filled by the hooks and the edge API, used by the flush).
struct DizRelationshipPendingChanges {
  // Source rowid -> the edges the object at that row now declares.
  std::unordered_map<std::int64_t, std::vector<DizEvozidizRelationshipEdgePtr>> protocolChanges;
  // Edge name -> pending manual edges.
  std::unordered_map<std::string, std::vector<DizEvozidizRelationshipEdgePtr>> manualChanges;
  // Rows inserted in this transaction that declared edges.
  std::unordered_set<std::int64_t> inserted;
  // Rows removed, in order (repeats allowed), and each one's collection key.
  std::vector<std::int64_t> deletedOrder;
  std::unordered_map<std::int64_t, DizCollectionKeyPtr> deletedInfo;
  // Rows removed and then given to a new row in the same transaction: the removed row's key. Their
  // stored edges are settled before the new row's edges are written.
  std::map<std::int64_t, DizCollectionKeyPtr> reusedInfo;
  bool reset = false;
  // For the changeset.
  std::set<std::int64_t> deletedEdges;
  std::set<std::int64_t> insertedEdges;
  std::map<std::int64_t, DizEvozidizRelationshipEdgePtr> modifiedEdges;
  // Deleted after the commit.
  std::set<std::filesystem::path> filesToDelete;

  bool hasEdgeWork() const {
    return !protocolChanges.empty() || !manualChanges.empty() || !deletedInfo.empty() || !deletedOrder.empty() ||
           !reusedInfo.empty();
  }
};

class DizEvozidizRelationshipConnection
    : public DizEvozidizExtensionConnectionWith<DizEvozidizRelationshipConnection, DizEvozidizRelationship,
                                                DizEvozidizRelationshipTransaction> {
  DIZ_EXTENSION_CLASS(DizEvozidizRelationshipConnection, DizEvozidizExtensionConnection)

 public:
  static constexpr std::uint64_t kEdgeCacheLimit = 500;
  using EdgeCache = DizCache<std::int64_t, DizEvozidizRelationshipEdgePtr>;

  ~DizEvozidizRelationshipConnection() override;

  const DizEvozidizRelationshipPtr& relationship() const { return owner(); }
  EdgeCache& edgeCache() { return edgeCache_; }
  DizRelationshipPendingChanges& pending() { return pending_; }
  sqlite3* db() const;
  // The quoted table name.
  const std::string& quotedTableName();

  // ---- Store calls ----
  // 1: empty the edge cache; 2: finalize the statements.
  void _flushMemoryWithFlags(unsigned flags) override;
  // Nil and false when the commit changed no edge.
  void getInternalChangeset(platform::Value& internal, platform::Value& external, bool& hasDiskChanges) override;
  // Brings the edge cache up to another connection's commit.
  void processChangeset(const platform::Value& changeset) override;

  // ---- Transaction lifecycle ----
  void prepareForReadWriteTransaction();
  // Empties the pending work; the files are the caller's (taken before).
  void postCommitCleanup();
  // Empties the pending work and forgets the files; the edge records this transaction wrote or
  // updated are dropped from the cache (their rows are gone with the rollback).
  void postRollbackCleanup();

  // ---- Statements ----
  // The kept statement, prepared on first use; null (logged) when preparing failed. Callers clear
  // its bindings and reset it after use.
  sqlite3_stmt* statement(DizRelationshipStatement which);
  // For enumerations, which may be re-entered while their statement steps: the kept statement, or a
  // fresh one when it is busy (then *needsFinalize is true and the caller finalizes it).
  sqlite3_stmt* sharedStatement(DizRelationshipStatement which, bool* needsFinalize);
  // The SQL text of a statement.
  std::string statementSql(DizRelationshipStatement which);
  void flushStatements();

 protected:
  using DizEvozidizExtensionConnectionWith::DizEvozidizExtensionConnectionWith;

 private:
  sqlite3_stmt* prepare(DizRelationshipStatement which);

  EdgeCache edgeCache_{kEdgeCacheLimit};
  DizRelationshipPendingChanges pending_;
  std::string quotedTableName_;
  sqlite3_stmt* statements_[static_cast<int>(DizRelationshipStatement::Count_)] = {};
};
