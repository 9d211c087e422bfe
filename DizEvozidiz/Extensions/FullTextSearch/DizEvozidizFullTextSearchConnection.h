#pragma once

// DizEvozidizFullTextSearchConnection: a full-text search extension's part of one database
// connection: what every row index keeps (DizEvozidizRowIndexConnection.h: the statements, made on
// first use and kept until the connection flushes its statements or goes, and the mutation stack
// that query enumerations watch), four query statements besides the write statements, and the
// dictionary handed to the handler (made once, emptied after every use).
//
// Statements: the row index's write statements (DizEvozidizRowIndexConnection.h), named here
// insertRowidStatement, setRowidStatement, removeRowidStatement and removeAllStatement, and the
// queries of DIZ_FULL_TEXT_SEARCH_STATEMENTS, with {table} the quoted table name:
//   kQuery              SELECT "rowid" FROM T WHERE T MATCH ?;
//   kQuerySnippet       SELECT "rowid", snippet(T, ?, ?, ?, ?, ?) FROM T WHERE T MATCH ?;
//   kRowidQuery         SELECT "rowid" FROM T WHERE "rowid" = ? AND T MATCH ?;
//   kRowidQuerySnippet  SELECT "rowid", snippet(T, ?, ?, ?, ?, ?) FROM T WHERE "rowid" = ? AND T MATCH ?;
// Parameters: the snippet's are start text, end text, ellipses, column index (-1: all columns),
// number of tokens, then the rowid (rowid forms) and last the query.
//
// Threads: everything runs on the database connection's queue.

#include <memory>
#include <string>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.h"

#define DIZ_FULL_TEXT_SEARCH_STATEMENTS(STATEMENT)                                                   \
  STATEMENT(kQuery, "queryStatement", "SELECT \"rowid\" FROM {table} WHERE {table} MATCH ?;")        \
  STATEMENT(kQuerySnippet, "querySnippetStatement",                                                  \
            "SELECT \"rowid\", snippet({table}, ?, ?, ?, ?, ?) FROM {table} WHERE {table} MATCH ?;") \
  STATEMENT(kRowidQuery, "rowidQueryStatement",                                                      \
            "SELECT \"rowid\" FROM {table} WHERE \"rowid\" = ? AND {table} MATCH ?;")                \
  STATEMENT(kRowidQuerySnippet, "rowidQuerySnippetStatement",                                        \
            "SELECT \"rowid\", snippet({table}, ?, ?, ?, ?, ?) FROM {table} WHERE \"rowid\" = ? AND {table} MATCH ?;")
DIZ_STATEMENT_LIST(DizFullTextSearchStatement, DIZ_FULL_TEXT_SEARCH_STATEMENTS)

class DizEvozidizFullTextSearchConnection
    : public DizEvozidizExtensionPart<DizEvozidizFullTextSearchConnection, DizEvozidizRowIndexConnection,
                                      DizEvozidizFullTextSearch> {
  DIZ_EXTENSION_CLASS(DizEvozidizFullTextSearchConnection, DizEvozidizRowIndexConnection)

 public:
  const DizEvozidizFullTextSearchPtr& fullTextSearch() const { return owner(); }

  // ---- What the transaction works on (connection queue) ----
  DizFullTextSearchValues& blockDict() { return blockDict_; }

  // One use of a query statement (see the banner), prepared on first use and kept until the
  // connection flushes its statements; empty (logged) when preparing failed.
  DizEvozidizStatementHandle statement(DizFullTextSearchStatement which) { return queries_.use(which); }
  // The SQL text of a query statement (made whether or not it was prepared).
  std::string sql(DizFullTextSearchStatement which) const { return queries_.sql(which); }

  // 2: finalize the statements, the row index's and these.
  void _flushMemoryWithFlags(unsigned flags) override;

 protected:
  DizEvozidizFullTextSearchConnection(DizEvozidizFullTextSearchPtr fullTextSearch, DizEvozidizConnection* connection);
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;

 private:
  DizEvozidizStatementCache<DizFullTextSearchStatement> queries_;
  DizFullTextSearchValues blockDict_;
};
