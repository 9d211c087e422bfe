#pragma once

// DizEvozidizRowIndexConnection: a row index's part of one database connection (see
// DizEvozidizRowIndex.h): its prepared statements (made on first use, kept until the connection
// flushes its statements or goes), the mutation stack that query enumerations watch, and the
// index's quoted table name.
//
// The write statements of every row index (DIZ_ROW_INDEX_STATEMENTS), with {table} the quoted table
// name, {columns} the quoted column names in creation order, each after ", ", and {parameters} one
// ", ?" per column:
//   kInsert       INSERT INTO T ("rowid", c1, ..., cn) VALUES (?, ?, ..., ?);
//   kReplace      INSERT OR REPLACE INTO T ("rowid", c1, ..., cn) VALUES (?, ?, ..., ?);
//   kRemove       DELETE FROM T WHERE "rowid" = ?;
//   kRemoveAll    DELETE FROM T;
// A subclass with statements of its own keeps them in a cache of its own, with the same {table}.
//
// Names: the subclass's connection gives the source unit its statements' failures are logged in,
// and getters of its own where its design names the write statements otherwise than the list does
// (the secondary and R-tree indexes keep the list's; full-text search has its own). The transaction
// names a failed write with the same getter (writeStatementName).
//
// Failure: a statement that cannot be prepared is an empty handle (logged with its unit and getter).
//
// Threads: everything runs on the database connection's queue.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizStatementCache.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndex.h"
#include "DizEvozidiz/Utilities/DizMutationStack.h"

#define DIZ_ROW_INDEX_STATEMENTS(STATEMENT)                                                                 \
  STATEMENT(kInsert, "insertStatement", "INSERT INTO {table} (\"rowid\"{columns}) VALUES (?{parameters});") \
  STATEMENT(kReplace, "updateStatement",                                                                    \
            "INSERT OR REPLACE INTO {table} (\"rowid\"{columns}) VALUES (?{parameters});")                  \
  STATEMENT(kRemove, "removeStatement", "DELETE FROM {table} WHERE \"rowid\" = ?;")                         \
  STATEMENT(kRemoveAll, "removeAllStatement", "DELETE FROM {table};")
DIZ_STATEMENT_LIST(DizRowIndexStatement, DIZ_ROW_INDEX_STATEMENTS)
using DizRowIndexStatementCache = DizEvozidizStatementCache<DizRowIndexStatement>;

class DizEvozidizRowIndexConnection;
using DizEvozidizRowIndexConnectionPtr = std::shared_ptr<DizEvozidizRowIndexConnection>;

class DizEvozidizRowIndexConnection : public DizEvozidizExtensionConnection {
  DIZ_EXTENSION_CLASS(DizEvozidizRowIndexConnection, DizEvozidizExtensionConnection)

 public:
  ~DizEvozidizRowIndexConnection() override;

  const DizEvozidizRowIndexPtr& rowIndex() const { return index_; }
  // The index table's name quoted as an SQL identifier (made once).
  const std::string& quotedTableName();

  // ---- Store calls ----
  DizEvozidizExtensionTransactionPtr newReadTransaction(DizEvozidizReadTransaction& transaction) override;
  // Makes the mutation stack first (prepareForReadWriteTransaction).
  DizEvozidizExtensionTransactionPtr newReadWriteTransaction(DizEvozidizReadWriteTransaction& transaction) override;
  // 2: finalize the statements; other bits do nothing here.
  void _flushMemoryWithFlags(unsigned flags) override;

  // ---- What the transaction works on (connection queue) ----
  void prepareForReadWriteTransaction();
  void postCommitCleanup();
  void postRollbackCleanup();
  // Null on a connection that has not run a read-write transaction yet.
  const std::shared_ptr<DizMutationStack_Bool>& mutationStack() const { return mutationStack_; }
  // One use of a write statement (see the banner); empty (logged) when preparing failed.
  DizEvozidizStatementHandle writeStatement(DizRowIndexStatement which) { return statements_.use(which); }
  // The SQL text of a write statement (made whether or not it was prepared).
  std::string writeSql(DizRowIndexStatement which) const { return statements_.sql(which); }
  // The getter a write statement is named by in failures.
  const char* writeStatementName(DizRowIndexStatement which) const { return statements_.getter(which); }

 protected:
  // `logFile`: the subclass connection's source unit (a literal); `getters`: the write statements'
  // getters when the subclass names them otherwise than the list (a static array).
  DizEvozidizRowIndexConnection(DizEvozidizRowIndexPtr index, DizEvozidizConnection* connection, const char* logFile,
                                const DizRowIndexStatementCache::Getters* getters = nullptr);

  // The subclass's transaction object for `transaction`.
  virtual DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) = 0;

 private:
  const DizEvozidizRowIndexPtr index_;
  std::string quotedTableName_;
  std::shared_ptr<DizMutationStack_Bool> mutationStack_;
  DizRowIndexStatementCache statements_;
};
