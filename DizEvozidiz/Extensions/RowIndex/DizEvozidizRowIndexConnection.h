#pragma once

// DizEvozidizRowIndexConnection: a row index's part of one database connection (see
// DizEvozidizRowIndex.h): its prepared statements (made on first use, kept until the connection
// flushes its statements or goes), the mutation stack that query enumerations watch, and the
// index's quoted table name.
//
// Statements are numbered by the subclass; the first four of every row index are the write
// statements, with T the quoted table name and c1..cn the quoted column names in creation order:
//   kInsertStatement      INSERT INTO T ("rowid", c1, ..., cn) VALUES (?, ?, ..., ?);
//   kReplaceStatement     INSERT OR REPLACE INTO T ("rowid", c1, ..., cn) VALUES (?, ?, ..., ?);
//   kRemoveStatement      DELETE FROM T WHERE "rowid" = ?;
//   kRemoveAllStatement   DELETE FROM T;
//
// Failure: a statement that cannot be prepared is null (logged with its caller's name).
//
// Threads: everything runs on the database connection's queue.

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndex.h"
#include "DizEvozidiz/Utilities/DizMutationStack.h"

class DizEvozidizRowIndexConnection;
using DizEvozidizRowIndexConnectionPtr = std::shared_ptr<DizEvozidizRowIndexConnection>;

class DizEvozidizRowIndexConnection : public DizEvozidizExtensionConnection {
  DIZ_EXTENSION_CLASS(DizEvozidizRowIndexConnection, DizEvozidizExtensionConnection)

 public:
  enum WriteStatement : unsigned {
    kInsertStatement,
    kReplaceStatement,
    kRemoveStatement,
    kRemoveAllStatement,
    kWriteStatementCount
  };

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
  // Null (logged) when preparing failed.
  sqlite3_stmt* writeStatement(WriteStatement which);
  // The SQL text of a write statement (see the banner).
  std::string writeSql(WriteStatement which) const;
  // Prepares `sql` on the connection's handle; null (logged with `caller`) on failure.
  sqlite3_stmt* prepareStatement(const std::string& sql, const char* caller);

 protected:
  // `statementCount` numbers the subclass's statements, the write statements first.
  DizEvozidizRowIndexConnection(DizEvozidizRowIndexPtr index, DizEvozidizConnection* connection,
                                std::size_t statementCount = kWriteStatementCount);

  // The subclass's transaction object for `transaction`.
  virtual DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) = 0;

  // The statement numbered `which`, prepared on first use from the SQL `makeSql()` answers; null
  // (logged) when preparing failed.
  template <class MakeSql>
  sqlite3_stmt* statementAt(unsigned which, MakeSql&& makeSql, const char* caller) {
    if (!statements_[which]) statements_[which] = prepareStatement(makeSql(), caller);
    return statements_[which];
  }
  void flushStatements();

 private:
  const DizEvozidizRowIndexPtr index_;
  std::string quotedTableName_;
  std::shared_ptr<DizMutationStack_Bool> mutationStack_;
  std::vector<sqlite3_stmt*> statements_;
};
