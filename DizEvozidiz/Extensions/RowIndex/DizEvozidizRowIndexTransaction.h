#pragma once

// DizEvozidizRowIndexTransaction: a row index's part of one transaction (see DizEvozidizRowIndex.h).
// Keeps the index table equal to what the handler says of the stored rows: every row hook runs the
// handler for the row when its invoke options ask for that change (fetching the object or metadata
// the hook does not carry and the handler reads), writes the row's entry when the handler gave
// values and removes it when an update gave none. Registration (createIfNeeded) compares the stored
// "classVersion" and "versionTag" (an older integer "version" is read once and replaced) and drops,
// recreates and refills the table when they differ.
//
// A subclass supplies its table (createTable), runs its handler into its values (fillValues,
// clearValues) and binds them to the write statement (bindValues); it names itself for logs,
// failures and exceptions. Values it cannot bind leave the table as it was: a new row gets no entry,
// an updated one keeps the entry it had.
//
// Failure: a failing write of the table (logged) fails the read-write transaction
// (noteFailedWrite), which then rolls back as a whole instead of committing rows the index does not
// know of. A table that cannot be made fails the registration.
//
// Threads: only on the store connection's queue, inside its transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.h"
#include "platform/runtime/error.h"

// What a row index's transaction supplies, listed once as SUPPLY(result, name, (parameters)) for the
// base to declare and each subclass to override (one line: DIZ_ROW_INDEX_SUPPLIES(DIZ_OVERRIDE_ROW_INDEX_SUPPLY)):
//   createTable   creates the table (IF NOT EXISTS); false (logged) when it could not.
//   fillValues    runs the handler for the row into the connection's values; true when it gave
//                 something to write.
//   clearValues   empties those values.
//   bindValues    binds the values to a write statement, from parameter 2 on (1 is the rowid); false
//                 (logged) when they cannot make an entry, and then nothing is written.
#define DIZ_ROW_INDEX_SUPPLIES(SUPPLY)                                                          \
  SUPPLY(bool, createTable, ())                                                                 \
  SUPPLY(bool, fillValues,                                                                      \
         (const std::string& collection, const std::string& key, const platform::Value& object, \
          const platform::Value& metadata))                                                     \
  SUPPLY(void, clearValues, ())                                                                 \
  SUPPLY(bool, bindValues, (DizEvozidizStatementHandle & statement))

#define DIZ_DECLARE_ROW_INDEX_SUPPLY(result, name, parameters) virtual result name parameters = 0;
#define DIZ_OVERRIDE_ROW_INDEX_SUPPLY(result, name, parameters) result name parameters override;

class DizEvozidizRowIndexTransaction : public DizEvozidizExtensionTransaction {
  DIZ_EXTENSION_CLASS(DizEvozidizRowIndexTransaction, DizEvozidizExtensionTransaction)

 public:
  // The index table's name (unquoted).
  std::string tableName() const { return rowIndex().tableName(); }

  // ---- Lifecycle (store calls) ----
  bool createIfNeeded() override;
  bool prepareIfNeeded() override { return true; }
  void didCommitTransaction() override;
  void didRollbackTransaction() override;

  // ---- Row hooks ----
  DIZ_ROW_DID_HOOKS(DIZ_OVERRIDE_ROW_HOOK)

 protected:
  // How the index names itself, all literals: `kind` in failed writes ("secondary index"),
  // `className` in the mutation exception ("SecondaryIndex"), `logFile` (the subclass's source
  // unit) at the head of every message, and `dropFailure` when its table cannot be dropped (a format
  // taking the unit, the method, the table's name or, with `dropFailureNamesSql`, the statement,
  // then SQLite's code and message). `alwaysReplaces`: rows are written with INSERT OR REPLACE even
  // when new.
  struct Description {
    std::string_view kind;
    std::string_view className;
    const char* logFile;
    std::string_view dropFailure;
    bool dropFailureNamesSql = false;
    bool alwaysReplaces = false;
  };
  DizEvozidizRowIndexTransaction(DizEvozidizRowIndexConnectionPtr connection, DizEvozidizReadTransaction* transaction,
                                 Description description);

  // ---- What the subclass supplies (see DIZ_ROW_INDEX_SUPPLIES above) ----
  DIZ_ROW_INDEX_SUPPLIES(DIZ_DECLARE_ROW_INDEX_SUPPLY)

  // ---- What the subclass works with ----
  const DizEvozidizRowIndex& rowIndex() const { return *connection_->rowIndex(); }
  const DizEvozidizRowIndexConnectionPtr& rowIndexConnection() const { return connection_; }
  sqlite3* databaseHandle() const;
  void removeRowid(std::int64_t rowid);
  void removeRowids(const std::vector<std::int64_t>& rowids);
  void removeAllRowids();
  void markMutated();
  // Fails the read-write transaction: "<kind> <registered name>: <step>".
  void noteFailure(const std::string& step);
  // Runs one statement of SQL; false when it failed, logged with `failure`: a format taking the
  // unit, `caller` (left out when null), `subject`, then SQLite's code and message.
  bool executeSql(const std::string& sql, const char* caller, std::string_view failure, const std::string& subject);
  // The subclass's source unit, for its own messages.
  const char* logFile() const { return description_.logFile; }
  platform::Exception mutationDuringEnumerationException() const;

 private:
  bool dropTable();
  bool populate();
  // Writes the values under the rowid (insert when isNew, else insert or replace).
  void addRowid(std::int64_t rowid, bool isNew);
  bool isAllowed(const std::string& collection) const;
  void handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, const platform::Value& object,
                    const platform::Value& metadata, bool isInsert);
  // A hook that knows only some of the row's values: fetches what the handler reads.
  void handleChangeFetching(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, std::uint64_t invokeMask,
                            const platform::Value* object, const platform::Value* metadata);

  const DizEvozidizRowIndexConnectionPtr connection_;
  const Description description_;
};
