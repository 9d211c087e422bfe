#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

namespace {
constexpr const char* kConnectionLogFile = "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.cpp";
}  // namespace

DizEvozidizRowIndexConnection::DizEvozidizRowIndexConnection(DizEvozidizRowIndexPtr index,
                                                             DizEvozidizConnection* connection,
                                                             std::size_t statementCount)
    : DizEvozidizExtensionConnection(index, connection), index_(std::move(index)), statements_(statementCount) {}

DizEvozidizRowIndexConnection::~DizEvozidizRowIndexConnection() { flushStatements(); }

const std::string& DizEvozidizRowIndexConnection::quotedTableName() {
  if (quotedTableName_.empty()) quotedTableName_ = DizEvozidiz::quotedIdentifier(index_->tableName());
  return quotedTableName_;
}

DizEvozidizExtensionTransactionPtr DizEvozidizRowIndexConnection::newReadTransaction(
    DizEvozidizReadTransaction& transaction) {
  return makeTransaction(transaction);
}

DizEvozidizExtensionTransactionPtr DizEvozidizRowIndexConnection::newReadWriteTransaction(
    DizEvozidizReadWriteTransaction& transaction) {
  prepareForReadWriteTransaction();
  return makeTransaction(transaction);
}

void DizEvozidizRowIndexConnection::_flushMemoryWithFlags(unsigned flags) {
  if (flags & DizFlushMemoryStatements) flushStatements();
}

void DizEvozidizRowIndexConnection::prepareForReadWriteTransaction() {
  if (!mutationStack_) mutationStack_ = std::make_shared<DizMutationStack_Bool>();
}

void DizEvozidizRowIndexConnection::postCommitCleanup() {
  if (mutationStack_) mutationStack_->clear();
}

void DizEvozidizRowIndexConnection::postRollbackCleanup() {
  if (mutationStack_) mutationStack_->clear();
}

// ---- Statements ----

sqlite3_stmt* DizEvozidizRowIndexConnection::prepareStatement(const std::string& sql, const char* caller) {
  assertOnConnectionQueue();
  sqlite3* db = DizInternal(*databaseConnection()).db;
  sqlite3_stmt* s = nullptr;
  const int status = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &s, nullptr);
  if (status != SQLITE_OK) {
    DIZ_LOG_IN(kDizLogFlagError, kConnectionLogFile, "%@: %@: Error creating prepared statement: %d %s", caller, status,
               sqlite3_errmsg(db));
    sqlite3_finalize(s);
    return nullptr;
  }
  return s;
}

std::string DizEvozidizRowIndexConnection::writeSql(WriteStatement which) const {
  const std::string table = DizEvozidiz::quotedIdentifier(index_->tableName());
  switch (which) {
    case kInsertStatement:
    case kReplaceStatement: {
      const auto& columns = index_->columnNames();
      std::string sql;
      sql.reserve(100);
      sql += which == kInsertStatement ? "INSERT INTO " : "INSERT OR REPLACE INTO ";
      sql += table + " (\"rowid\"";
      for (const auto& c : columns) sql += ", " + DizEvozidiz::quotedIdentifier(c);
      sql += ") VALUES (?";
      for (std::size_t i = 0; i < columns.size(); ++i) sql += ", ?";
      sql += ");";
      return sql;
    }
    case kRemoveStatement:
      return "DELETE FROM " + table + " WHERE \"rowid\" = ?;";
    case kRemoveAllStatement:
    case kWriteStatementCount:
      break;
  }
  return "DELETE FROM " + table + ";";
}

sqlite3_stmt* DizEvozidizRowIndexConnection::writeStatement(WriteStatement which) {
  static constexpr const char* kCallers[kWriteStatementCount] = {"insertStatement", "updateStatement",
                                                                 "removeStatement", "removeAllStatement"};
  return statementAt(
      which, [&] { return writeSql(which); }, kCallers[which]);
}

void DizEvozidizRowIndexConnection::flushStatements() {
  for (auto& s : statements_) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
}
