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
#include "DizEvozidiz/DizEvozidizStatementCache.h"
#include "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationship.h"

class DizEvozidizRelationshipTransaction;
// The statements on the edge table ({table} its quoted name; {max} the largest 64-bit integer, above
// which "dst" holds a file's path rather than a rowid).
#define DIZ_RELATIONSHIP_STATEMENTS(STATEMENT)                                                                         \
  STATEMENT(FindEdgesWithNode, "findEdgesWithNodeStatement",                                                           \
            "SELECT \"rowid\" FROM {table} WHERE \"src\" = ? OR \"dst\" = ?;")                                         \
  STATEMENT(FindManualEdgeWithDst, "findManualEdgeWithDstStatement",                                                   \
            "SELECT \"rowid\", \"rules\" FROM {table}  WHERE \"src\" = ? AND \"dst\" = ? AND \"name\" = ? AND "        \
            "\"manual\" = 1 LIMIT 1;")                                                                                 \
  STATEMENT(FindManualEdgeWithDstFileURL, "findManualEdgeWithDstFileURLStatement",                                     \
            "SELECT \"rowid\", \"dst\", \"rules\" FROM {table}  WHERE \"src\" = ? AND \"name\" = ? AND \"dst\" > "     \
            "{max} AND \"manual\" = 1;")                                                                               \
  STATEMENT(InsertEdge, "insertEdgeStatement",                                                                         \
            "INSERT INTO {table} (\"name\", \"src\", \"dst\", \"rules\", \"manual\") VALUES (?, ?, ?, ?, ?);")         \
  STATEMENT(UpdateEdge, "updateEdgeStatement", "UPDATE {table} SET \"rules\" = ? WHERE \"rowid\" = ?;")                \
  STATEMENT(DeleteEdge, "deleteEdgeStatement", "DELETE FROM {table} WHERE \"rowid\" = ?;")                             \
  STATEMENT(DeleteEdgesWithNode, "deleteEdgesWithNodeStatement",                                                       \
            "DELETE FROM {table} WHERE \"src\" = ? OR \"dst\" = ?;")                                                   \
  STATEMENT(EnumerateDstFileURLWithSrc, "enumerateDstFileURLWithSrcStatement:",                                        \
            "SELECT \"rowid\", \"name\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" > {max} AND "       \
            "\"src\" = ?;")                                                                                            \
  STATEMENT(EnumerateDstFileURLWithSrcName, "enumerateDstFileURLWithSrcNameStatement:",                                \
            "SELECT \"rowid\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" > {max} AND \"src\" = ? AND " \
            "\"name\" = ?;")                                                                                           \
  STATEMENT(EnumerateDstFileURLWithName, "enumerateDstFileURLWithNameStatement:",                                      \
            "SELECT \"rowid\", \"src\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" > {max} AND "        \
            "\"name\" = ?;")                                                                                           \
  STATEMENT(EnumerateDstFileURLWithNameExcludingSrc, "enumerateDstFileURLWithNameExcludingSrcStatement:",              \
            "SELECT \"rowid\", \"src\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" > {max} AND "        \
            "\"src\" != ? AND \"name\" = ?;")                                                                          \
  STATEMENT(EnumerateAllDstFileURL, "enumerateAllDstFileURLStatement:",                                                \
            "SELECT \"rowid\", \"name\", \"src\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" > {max};") \
  STATEMENT(EnumerateForSrc, "enumerateForSrcStatement:",                                                              \
            "SELECT \"rowid\", \"name\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"src\" = ?;")              \
  STATEMENT(EnumerateForDst, "enumerateForDstStatement:",                                                              \
            "SELECT \"rowid\", \"name\", \"src\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" = ?;")              \
  STATEMENT(EnumerateForSrcName, "enumerateForSrcNameStatement:",                                                      \
            "SELECT \"rowid\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"src\" = ? AND \"name\" = ?;")       \
  STATEMENT(EnumerateForDstName, "enumerateForDstNameStatement:",                                                      \
            "SELECT \"rowid\", \"src\", \"rules\", \"manual\" FROM {table} WHERE \"dst\" = ? AND \"name\" = ?;")       \
  STATEMENT(EnumerateForName, "enumerateForNameStatement:",                                                            \
            "SELECT \"rowid\", \"src\", \"dst\", \"rules\", \"manual\" FROM {table} WHERE \"name\" = ?;")              \
  STATEMENT(EnumerateForSrcDst, "enumerateForSrcDstStatement:",                                                        \
            "SELECT \"rowid\", \"name\", \"rules\", \"manual\" FROM {table} WHERE \"src\" = ? AND \"dst\" = ?;")       \
  STATEMENT(                                                                                                           \
      EnumerateForSrcDstName, "enumerateForSrcDstNameStatement:",                                                      \
      "SELECT \"rowid\", \"rules\", \"manual\" FROM {table} WHERE \"src\" = ? AND \"dst\" = ? AND \"name\" = ?;")      \
  STATEMENT(CountForSrcNameExcludingDst, "countForSrcNameExcludingDstStatement",                                       \
            "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"src\" = ? AND \"dst\" != ? AND \"name\" = ?;")       \
  STATEMENT(CountForDstNameExcludingSrc, "countForDstNameExcludingSrcStatement",                                       \
            "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"dst\" = ? AND \"src\" != ? AND \"name\" = ?;")       \
  STATEMENT(CountForSrc, "countForSrcStatement", "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"src\" = ?;")    \
  STATEMENT(CountForDst, "countForDstStatement", "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"dst\" = ?;")    \
  STATEMENT(CountForSrcName, "countForSrcNameStatement",                                                               \
            "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"src\" = ? AND \"name\" = ?;")                        \
  STATEMENT(CountForDstName, "countForDstNameStatement",                                                               \
            "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"dst\" = ? AND \"name\" = ?;")                        \
  STATEMENT(CountForName, "countForNameStatement", "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"name\" = ?;") \
  STATEMENT(CountForSrcDst, "countForSrcDstStatement",                                                                 \
            "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"src\" = ? AND \"dst\" = ?;")                         \
  STATEMENT(CountForSrcDstName, "countForSrcDstNameStatement",                                                         \
            "SELECT COUNT(*) AS NumberOfRows FROM {table} WHERE \"src\" = ? AND \"dst\" = ? AND \"name\" = ?;")        \
  STATEMENT(RemoveAll, "removeAllStatement", "DELETE FROM {table};")                                                   \
  STATEMENT(RemoveAllProtocol, "removeAllProtocolStatement", "DELETE FROM {table} WHERE \"manual\" = 0;")
DIZ_STATEMENT_LIST(DizRelationshipStatement, DIZ_RELATIONSHIP_STATEMENTS)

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
  // One use of a statement, prepared on first use and kept until the connection flushes its
  // statements; empty (logged) when preparing failed. A statement asked for while an enumeration
  // still steps it (a block that reads edges again) is a fresh one for that use.
  DizEvozidizStatementHandle statement(DizRelationshipStatement which) { return statements().use(which); }
  // The SQL text of a statement.
  std::string statementSql(DizRelationshipStatement which) { return statements().sql(which); }

 protected:
  using DizEvozidizExtensionConnectionWith::DizEvozidizExtensionConnectionWith;

 private:
  DizEvozidizStatementCache<DizRelationshipStatement>& statements();

  EdgeCache edgeCache_{kEdgeCacheLimit};
  DizRelationshipPendingChanges pending_;
  std::string quotedTableName_;
  // Made on first use (the connection takes its base's constructors).
  std::unique_ptr<DizEvozidizStatementCache<DizRelationshipStatement>> statements_;
};
