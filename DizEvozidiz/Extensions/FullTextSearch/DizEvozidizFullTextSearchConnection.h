#pragma once

// DizEvozidizFullTextSearchConnection: a full-text search extension's part of one database
// connection: its eight prepared statements (made on first use, kept until the connection flushes
// its statements or goes), the dictionary handed to the handler (made once, emptied after every
// use) and the mutation stack that query enumerations watch.
//
// Statements, with T the quoted table name and c1..cn the quoted column names in creation order:
//   insertRowidStatement        INSERT INTO T ("rowid", c1, ..., cn) VALUES (?, ?, ..., ?);
//   setRowidStatement           INSERT OR REPLACE INTO T ("rowid", c1, ..., cn) VALUES (?, ?, ..., ?);
//   removeRowidStatement        DELETE FROM T WHERE "rowid" = ?;
//   removeAllStatement          DELETE FROM T;
//   queryStatement              SELECT "rowid" FROM T WHERE T MATCH ?;
//   querySnippetStatement       SELECT "rowid", snippet(T, ?, ?, ?, ?, ?) FROM T WHERE T MATCH ?;
//   rowidQueryStatement         SELECT "rowid" FROM T WHERE "rowid" = ? AND T MATCH ?;
//   rowidQuerySnippetStatement  SELECT "rowid", snippet(T, ?, ?, ?, ?, ?) FROM T WHERE "rowid" = ? AND T MATCH ?;
// Parameters: 1 the rowid, then the columns; the snippet's are start text, end text, ellipses,
// column index (-1: all columns), number of tokens, then the rowid (rowid forms) and last the query.
//
// Threads: everything runs on the database connection's queue.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Utilities/DizMutationStack.h"

class DizEvozidizFullTextSearchConnection;
using DizEvozidizFullTextSearchConnectionPtr = std::shared_ptr<DizEvozidizFullTextSearchConnection>;

class DizEvozidizFullTextSearchConnection : public DizEvozidizExtensionConnection {
  DIZ_EXTENSION_CLASS(DizEvozidizFullTextSearchConnection, DizEvozidizExtensionConnection)

 public:
  static DizEvozidizFullTextSearchConnectionPtr make(DizEvozidizFullTextSearchPtr fullTextSearch,
                                                     DizEvozidizConnection* connection);
  ~DizEvozidizFullTextSearchConnection() override;

  const DizEvozidizFullTextSearchPtr& fullTextSearch() const { return fullTextSearch_; }

  // ---- Store calls ----
  DizEvozidizExtensionTransactionPtr newReadTransaction(DizEvozidizReadTransaction& transaction) override;
  DizEvozidizExtensionTransactionPtr newReadWriteTransaction(DizEvozidizReadWriteTransaction& transaction) override;
  // 2: finalize the statements; other bits do nothing here.
  void _flushMemoryWithFlags(unsigned flags) override;

  // ---- What the transaction works on (connection queue) ----
  void prepareForReadWriteTransaction();
  void postCommitCleanup();
  void postRollbackCleanup();
  DizFullTextSearchValues& blockDict() { return blockDict_; }
  // Null on a connection that has not run a read-write transaction yet.
  const std::shared_ptr<DizMutationStack_Bool>& mutationStack() const { return mutationStack_; }

  // The statements (see the banner); null (logged) when preparing failed.
  sqlite3_stmt* insertRowidStatement();
  sqlite3_stmt* setRowidStatement();
  sqlite3_stmt* removeRowidStatement();
  sqlite3_stmt* removeAllStatement();
  sqlite3_stmt* queryStatement();
  sqlite3_stmt* querySnippetStatement();
  sqlite3_stmt* rowidQueryStatement();
  sqlite3_stmt* rowidQuerySnippetStatement();
  // Prepares `sql` on the connection's handle; null (logged with `caller`) on failure.
  sqlite3_stmt* prepareStatement(const std::string& sql, const char* caller);

  // The SQL text of a statement (made whether or not it was prepared).
  enum Statement {
    kInsertRowid,
    kSetRowid,
    kRemoveRowid,
    kRemoveAll,
    kQuery,
    kQuerySnippet,
    kRowidQuery,
    kRowidQuerySnippet,
    kStatementCount
  };
  std::string sqlForStatement(Statement which) const;

 protected:
  DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch, DizEvozidizConnection* connection);

 private:
  sqlite3_stmt* statement(Statement which);
  void flushStatements();

  const DizEvozidizFullTextSearchPtr fullTextSearch_;
  DizFullTextSearchValues blockDict_;
  std::shared_ptr<DizMutationStack_Bool> mutationStack_;
  sqlite3_stmt* statements_[kStatementCount] = {};
};
