#pragma once

// DizEvozidizFullTextSearchConnection: a full-text search extension's part of one database
// connection: what every row index keeps (DizEvozidizRowIndexConnection.h: the statements, made on
// first use and kept until the connection flushes its statements or goes, and the mutation stack
// that query enumerations watch), four query statements besides the write statements, and the
// dictionary handed to the handler (made once, emptied after every use).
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

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.h"

class DizEvozidizFullTextSearchConnection
    : public DizEvozidizExtensionPart<DizEvozidizFullTextSearchConnection, DizEvozidizRowIndexConnection,
                                      DizEvozidizFullTextSearch> {
  DIZ_EXTENSION_CLASS(DizEvozidizFullTextSearchConnection, DizEvozidizRowIndexConnection)

 public:
  const DizEvozidizFullTextSearchPtr& fullTextSearch() const { return owner(); }

  // ---- What the transaction works on (connection queue) ----
  DizFullTextSearchValues& blockDict() { return blockDict_; }

  // The statements (see the banner); null (logged) when preparing failed.
  sqlite3_stmt* insertRowidStatement();
  sqlite3_stmt* setRowidStatement();
  sqlite3_stmt* removeRowidStatement();
  sqlite3_stmt* removeAllStatement();
  sqlite3_stmt* queryStatement();
  sqlite3_stmt* querySnippetStatement();
  sqlite3_stmt* rowidQueryStatement();
  sqlite3_stmt* rowidQuerySnippetStatement();

  // The SQL text of a statement (made whether or not it was prepared). The write statements come
  // first, as every row index numbers them.
  enum Statement : unsigned {
    kInsertRowid = kInsertStatement,
    kSetRowid = kReplaceStatement,
    kRemoveRowid = kRemoveStatement,
    kRemoveAll = kRemoveAllStatement,
    kQuery,
    kQuerySnippet,
    kRowidQuery,
    kRowidQuerySnippet,
    kStatementCount
  };
  std::string sqlForStatement(Statement which) const;

 protected:
  DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch, DizEvozidizConnection* connection);
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;

 private:
  sqlite3_stmt* statement(Statement which);

  DizFullTextSearchValues blockDict_;
};
