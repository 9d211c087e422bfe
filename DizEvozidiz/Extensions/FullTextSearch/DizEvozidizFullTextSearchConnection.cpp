#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"

namespace {
constexpr const char* kConnectionLogFile =
    "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.cpp";
}  // namespace

DizEvozidizFullTextSearchConnection::DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch,
                                                                         DizEvozidizConnection* connection)
    : DizEvozidizExtensionConnection(fullTextSearch, connection), fullTextSearch_(std::move(fullTextSearch)) {}

DizEvozidizFullTextSearchConnectionPtr DizEvozidizFullTextSearchConnection::make(
    DizEvozidizFullTextSearchPtr fullTextSearch, DizEvozidizConnection* connection) {
  return platform::make<DizEvozidizFullTextSearchConnection>(std::move(fullTextSearch), connection);
}

DizEvozidizFullTextSearchConnection::~DizEvozidizFullTextSearchConnection() { flushStatements(); }

// ---- Store calls ----

DizEvozidizExtensionTransactionPtr DizEvozidizFullTextSearchConnection::newReadTransaction(
    DizEvozidizReadTransaction& transaction) {
  return DizEvozidizFullTextSearchTransaction::make(
      std::static_pointer_cast<DizEvozidizFullTextSearchConnection>(shared_from_this()), &transaction);
}

DizEvozidizExtensionTransactionPtr DizEvozidizFullTextSearchConnection::newReadWriteTransaction(
    DizEvozidizReadWriteTransaction& transaction) {
  prepareForReadWriteTransaction();
  return DizEvozidizFullTextSearchTransaction::make(
      std::static_pointer_cast<DizEvozidizFullTextSearchConnection>(shared_from_this()), &transaction);
}

void DizEvozidizFullTextSearchConnection::_flushMemoryWithFlags(unsigned flags) {
  if (flags & 2) flushStatements();
}

void DizEvozidizFullTextSearchConnection::prepareForReadWriteTransaction() {
  if (!mutationStack_) {
    mutationStack_ = std::make_shared<DizMutationStack_Bool>();
    blockDict_.reserve(fullTextSearch_->columnNames().size());
  }
}

void DizEvozidizFullTextSearchConnection::postCommitCleanup() {
  if (mutationStack_) mutationStack_->clear();
}

void DizEvozidizFullTextSearchConnection::postRollbackCleanup() {
  if (mutationStack_) mutationStack_->clear();
}

// ---- Statements ----

sqlite3_stmt* DizEvozidizFullTextSearchConnection::prepareStatement(const std::string& sql, const char* caller) {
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

std::string DizEvozidizFullTextSearchConnection::sqlForStatement(Statement which) const {
  const std::string table = DizEvozidiz::quotedIdentifier(fullTextSearch_->tableName());
  const auto& columns = fullTextSearch_->columnNames();
  constexpr const char* kSnippet = "snippet(";
  switch (which) {
    case kInsertRowid:
    case kSetRowid: {
      std::string sql;
      sql.reserve(100);
      sql += which == kInsertRowid ? "INSERT INTO " : "INSERT OR REPLACE INTO ";
      sql += table + " (\"rowid\"";
      for (const auto& c : columns) sql += ", " + DizEvozidiz::quotedIdentifier(c);
      sql += ") VALUES (?";
      for (std::size_t i = 0; i < columns.size(); ++i) sql += ", ?";
      sql += ");";
      return sql;
    }
    case kRemoveRowid:
      return "DELETE FROM " + table + " WHERE \"rowid\" = ?;";
    case kRemoveAll:
      return "DELETE FROM " + table + ";";
    case kQuery:
      return "SELECT \"rowid\" FROM " + table + " WHERE " + table + " MATCH ?;";
    case kQuerySnippet:
      return "SELECT \"rowid\", " + std::string(kSnippet) + table + ", ?, ?, ?, ?, ?) FROM " + table + " WHERE " +
             table + " MATCH ?;";
    case kRowidQuery:
      return "SELECT \"rowid\" FROM " + table + " WHERE \"rowid\" = ? AND " + table + " MATCH ?;";
    case kRowidQuerySnippet:
    case kStatementCount:
      break;
  }
  return "SELECT \"rowid\", " + std::string(kSnippet) + table + ", ?, ?, ?, ?, ?) FROM " + table +
         " WHERE \"rowid\" = ? AND " + table + " MATCH ?;";
}

sqlite3_stmt* DizEvozidizFullTextSearchConnection::statement(Statement which) {
  if (statements_[which]) return statements_[which];
  static constexpr const char* kCallers[kStatementCount] = {
      "insertRowidStatement", "setRowidStatement",     "removeRowidStatement", "removeAllStatement",
      "queryStatement",       "querySnippetStatement", "rowidQueryStatement",  "rowidQuerySnippetStatement"};
  return statements_[which] = prepareStatement(sqlForStatement(which), kCallers[which]);
}

sqlite3_stmt* DizEvozidizFullTextSearchConnection::insertRowidStatement() { return statement(kInsertRowid); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::setRowidStatement() { return statement(kSetRowid); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::removeRowidStatement() { return statement(kRemoveRowid); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::removeAllStatement() { return statement(kRemoveAll); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::queryStatement() { return statement(kQuery); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::querySnippetStatement() { return statement(kQuerySnippet); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::rowidQueryStatement() { return statement(kRowidQuery); }
sqlite3_stmt* DizEvozidizFullTextSearchConnection::rowidQuerySnippetStatement() {
  return statement(kRowidQuerySnippet);
}

void DizEvozidizFullTextSearchConnection::flushStatements() {
  for (auto& s : statements_) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
}
