#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"

DizEvozidizFullTextSearchConnection::DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch,
                                                                         DizEvozidizConnection* connection)
    : DizEvozidizExtensionPart(std::move(fullTextSearch), connection, kStatementCount) {
  blockDict_.reserve(owner()->columnNames().size());
}

DizEvozidizExtensionTransactionPtr DizEvozidizFullTextSearchConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizFullTextSearchTransaction>(transaction);
}

// ---- Statements ----

std::string DizEvozidizFullTextSearchConnection::sqlForStatement(Statement which) const {
  const std::string table = DizEvozidiz::quotedIdentifier(fullTextSearch()->tableName());
  constexpr const char* kSnippet = "snippet(";
  switch (which) {
    case kInsertRowid:
    case kSetRowid:
    case kRemoveRowid:
    case kRemoveAll:
      return writeSql(static_cast<WriteStatement>(which));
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
  static constexpr const char* kCallers[kStatementCount] = {
      "insertRowidStatement", "setRowidStatement",     "removeRowidStatement", "removeAllStatement",
      "queryStatement",       "querySnippetStatement", "rowidQueryStatement",  "rowidQuerySnippetStatement"};
  return statementAt(
      which, [&] { return sqlForStatement(which); }, kCallers[which]);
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
