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
using Statement = DizRelationshipStatement;

namespace {

constexpr const char* kConnectionLogFile = "DizEvozidiz/Extensions/Relationships/DizEvozidizRelationshipConnection.cpp";

struct StatementText {
  const char* getter;
  const char* sql;  // "%1" the table, "%2" the largest 64-bit integer
};

// clang-format off
const StatementText kStatements[] = {
  {"findEdgesWithNodeStatement", "SELECT \"rowid\" FROM %1 WHERE \"src\" = ? OR \"dst\" = ?;"},
  {"findManualEdgeWithDstStatement", "SELECT \"rowid\", \"rules\" FROM %1  WHERE \"src\" = ? AND \"dst\" = ? AND \"name\" = ? AND \"manual\" = 1 LIMIT 1;"},
  {"findManualEdgeWithDstFileURLStatement", "SELECT \"rowid\", \"dst\", \"rules\" FROM %1  WHERE \"src\" = ? AND \"name\" = ? AND \"dst\" > %2 AND \"manual\" = 1;"},
  {"insertEdgeStatement", "INSERT INTO %1 (\"name\", \"src\", \"dst\", \"rules\", \"manual\") VALUES (?, ?, ?, ?, ?);"},
  {"updateEdgeStatement", "UPDATE %1 SET \"rules\" = ? WHERE \"rowid\" = ?;"},
  {"deleteEdgeStatement", "DELETE FROM %1 WHERE \"rowid\" = ?;"},
  {"deleteEdgesWithNodeStatement", "DELETE FROM %1 WHERE \"src\" = ? OR \"dst\" = ?;"},
  {"enumerateDstFileURLWithSrcStatement:", "SELECT \"rowid\", \"name\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" > %2 AND \"src\" = ?;"},
  {"enumerateDstFileURLWithSrcNameStatement:", "SELECT \"rowid\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" > %2 AND \"src\" = ? AND \"name\" = ?;"},
  {"enumerateDstFileURLWithNameStatement:", "SELECT \"rowid\", \"src\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" > %2 AND \"name\" = ?;"},
  {"enumerateDstFileURLWithNameExcludingSrcStatement:", "SELECT \"rowid\", \"src\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" > %2 AND \"src\" != ? AND \"name\" = ?;"},
  {"enumerateAllDstFileURLStatement:", "SELECT \"rowid\", \"name\", \"src\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" > %2;"},
  {"enumerateForSrcStatement:", "SELECT \"rowid\", \"name\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"src\" = ?;"},
  {"enumerateForDstStatement:", "SELECT \"rowid\", \"name\", \"src\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" = ?;"},
  {"enumerateForSrcNameStatement:", "SELECT \"rowid\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"src\" = ? AND \"name\" = ?;"},
  {"enumerateForDstNameStatement:", "SELECT \"rowid\", \"src\", \"rules\", \"manual\" FROM %1 WHERE \"dst\" = ? AND \"name\" = ?;"},
  {"enumerateForNameStatement:", "SELECT \"rowid\", \"src\", \"dst\", \"rules\", \"manual\" FROM %1 WHERE \"name\" = ?;"},
  {"enumerateForSrcDstStatement:", "SELECT \"rowid\", \"name\", \"rules\", \"manual\" FROM %1 WHERE \"src\" = ? AND \"dst\" = ?;"},
  {"enumerateForSrcDstNameStatement:", "SELECT \"rowid\", \"rules\", \"manual\" FROM %1 WHERE \"src\" = ? AND \"dst\" = ? AND \"name\" = ?;"},
  {"countForSrcNameExcludingDstStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"src\" = ? AND \"dst\" != ? AND \"name\" = ?;"},
  {"countForDstNameExcludingSrcStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"dst\" = ? AND \"src\" != ? AND \"name\" = ?;"},
  {"countForSrcStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"src\" = ?;"},
  {"countForDstStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"dst\" = ?;"},
  {"countForSrcNameStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"src\" = ? AND \"name\" = ?;"},
  {"countForDstNameStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"dst\" = ? AND \"name\" = ?;"},
  {"countForNameStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"name\" = ?;"},
  {"countForSrcDstStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"src\" = ? AND \"dst\" = ?;"},
  {"countForSrcDstNameStatement", "SELECT COUNT(*) AS NumberOfRows FROM %1 WHERE \"src\" = ? AND \"dst\" = ? AND \"name\" = ?;"},
  {"removeAllStatement", "DELETE FROM %1;"},
  {"removeAllProtocolStatement", "DELETE FROM %1 WHERE \"manual\" = 0;"},
};
// clang-format on
static_assert(std::size(kStatements) == static_cast<std::size_t>(Statement::Count_));

std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

DizEvozidizRelationshipConnection::~DizEvozidizRelationshipConnection() { flushStatements(); }

sqlite3* DizEvozidizRelationshipConnection::db() const { return DizInternal(*databaseConnection()).db; }

const std::string& DizEvozidizRelationshipConnection::quotedTableName() {
  if (quotedTableName_.empty()) quotedTableName_ = DizEvozidiz::quotedIdentifier(relationship()->tableName());
  return quotedTableName_;
}

// ---- Store calls ----

void DizEvozidizRelationshipConnection::_flushMemoryWithFlags(unsigned flags) {
  if (flags & DizFlushMemoryStatements) flushStatements();
  if (flags & DizFlushMemoryCaches) edgeCache_.removeAllObjects();
}

void DizEvozidizRelationshipConnection::getInternalChangeset(Value& internal, Value& external, bool& hasDiskChanges) {
  external = Value();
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
  if (reset && modified.count() == 0) {
    edgeCache_.removeAllObjects();
    return;
  }
  std::vector<std::int64_t> toRemove;
  std::vector<std::pair<std::int64_t, DizEvozidizRelationshipEdgePtr>> toUpdate;
  edgeCache_.enumerateKeysWithBlock([&](std::int64_t rowid, bool&) {
    const Value rowidValue(rowid);
    if (modified.count()) {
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
  for (auto& [rowid, edge] : toUpdate) edgeCache_.setObject(edge->copyEdge(), rowid);
}

// ---- Transaction lifecycle ----

void DizEvozidizRelationshipConnection::prepareForReadWriteTransaction() {
  // The collections live as long as the connection and are emptied by the cleanups below.
}

void DizEvozidizRelationshipConnection::postCommitCleanup() { pending_ = DizRelationshipPendingChanges(); }

void DizEvozidizRelationshipConnection::postRollbackCleanup() {
  edgeCache_.removeObjectsForKeys(pending_.insertedEdges);
  for (const auto& [rowid, edge] : pending_.modifiedEdges) edgeCache_.removeObjectForKey(rowid);
  pending_ = DizRelationshipPendingChanges();
}

// ---- Statements ----

std::string DizEvozidizRelationshipConnection::statementSql(Statement which) {
  std::string sql = replaceAll(kStatements[static_cast<int>(which)].sql, "%1", quotedTableName());
  return replaceAll(std::move(sql), "%2", std::to_string(std::numeric_limits<std::int64_t>::max()));
}

sqlite3_stmt* DizEvozidizRelationshipConnection::prepare(Statement which) {
  assertOnConnectionQueue();
  const std::string sql = statementSql(which);
  sqlite3* handle = db();
  sqlite3_stmt* s = nullptr;
  const int status = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size() + 1), &s, nullptr);
  if (status != SQLITE_OK) {
    DIZ_LOG_IN(kDizLogFlagError, kConnectionLogFile, "%@: %@: Error creating prepared statement: %d %s",
               kStatements[static_cast<int>(which)].getter, status, sqlite3_errmsg(handle));
    sqlite3_finalize(s);
    return nullptr;
  }
  return s;
}

sqlite3_stmt* DizEvozidizRelationshipConnection::statement(Statement which) {
  sqlite3_stmt*& slot = statements_[static_cast<int>(which)];
  if (!slot) slot = prepare(which);
  return slot;
}

sqlite3_stmt* DizEvozidizRelationshipConnection::sharedStatement(Statement which, bool* needsFinalize) {
  *needsFinalize = false;
  sqlite3_stmt*& slot = statements_[static_cast<int>(which)];
  if (!slot) return slot = prepare(which);
  if (sqlite3_stmt_busy(slot)) {
    sqlite3_stmt* fresh = prepare(which);
    *needsFinalize = fresh != nullptr;
    return fresh;
  }
  return slot;
}

void DizEvozidizRelationshipConnection::flushStatements() {
  for (auto& s : statements_) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
}
