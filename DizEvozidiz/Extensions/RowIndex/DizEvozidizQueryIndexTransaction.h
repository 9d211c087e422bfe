#pragma once

// DizEvozidizQueryIndexTransaction: the transaction part of a row index queried with
// DizEvozidizQuery (the secondary and R-tree indexes): keeps the table as every row index does
// (DizEvozidizRowIndexTransaction.h) and answers queries whose text follows "FROM <table>".
//
// The enumerations return true only when they ran to the end (false for a refused query, a failure,
// or a block that set stop). An empty block stops at the first match. A block that writes to the
// database during an enumeration must set stop; otherwise the enumeration ends after that row and
// throws "DizEvozidizException" (the index was mutated). A query whose parameters do not match its
// placeholders, a failing step of a count, and a query that cannot be prepared are failures (false),
// each logged. The enumerations refuse an aggregate query; the count ignores its expression.
//
// Threads: only on the store connection's queue, inside its transaction.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexConnection.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexTransaction.h"
#include "DizEvozidiz/Utilities/DizEvozidizQuery.h"

class DizEvozidizQueryIndexTransaction : public DizEvozidizRowIndexTransaction {
  DIZ_EXTENSION_CLASS(DizEvozidizQueryIndexTransaction, DizEvozidizRowIndexTransaction)

 public:
  // ---- Queries ----
  using KeyBlock = std::function<void(const std::string& collection, const std::string& key, bool& stop)>;
  using ValueBlock = std::function<void(const std::string& collection, const std::string& key,
                                        const platform::Value& value, bool& stop)>;
  using RowBlock = std::function<void(const std::string& collection, const std::string& key,
                                      const platform::Value& object, const platform::Value& metadata, bool& stop)>;
  using RowidBlock = std::function<void(std::int64_t rowid, bool& stop)>;

  [[nodiscard]] bool enumerateKeysMatchingQuery(const DizEvozidizQueryPtr& query, const KeyBlock& block);
  [[nodiscard]] bool enumerateKeysAndMetadataMatchingQuery(const DizEvozidizQueryPtr& query, const ValueBlock& block);
  [[nodiscard]] bool enumerateKeysAndObjectsMatchingQuery(const DizEvozidizQueryPtr& query, const ValueBlock& block);
  [[nodiscard]] bool enumerateRowsMatchingQuery(const DizEvozidizQueryPtr& query, const RowBlock& block);
  [[nodiscard]] bool enumerateRowidsMatchingQuery(const DizEvozidizQueryPtr& query, const RowidBlock& block);
  // Rows matching the query's WHERE part (an aggregate query's expression is not used).
  [[nodiscard]] bool getNumberOfRows(std::uint64_t* count, const DizEvozidizQueryPtr& query);

  // key -> rowid for the keys of `collection` that have a row.
  std::unordered_map<std::string, std::int64_t> rowidsForKeys(const std::vector<std::string>& keys,
                                                              const std::string& collection);

 protected:
  // `readsMatchesFirst`: in a read-write transaction the matching rowids are read before any block
  // runs (for tables SQLite will not write while one of their cursors is open).
  DizEvozidizQueryIndexTransaction(std::shared_ptr<DizEvozidizQueryIndexConnection> connection,
                                   DizEvozidizReadTransaction* transaction, Description description,
                                   bool readsMatchesFirst);

  // The name of a value's kind in logs ("NSString", "NSNumber", ...).
  static const char* valueKindName(const platform::Value& value);
  // Numbers of a floating kind are bound as doubles, every other number as a 64-bit integer.
  static void bindNumber(DizEvozidizStatementHandle& statement, int index, const platform::Value& value);

  // Prepares and binds the SQL that selects `columns` for `query`; runs `body` with the statement,
  // then resets it (also when the body throws). False when no statement could be made or the parameters do not fit.
  [[nodiscard]] bool withQueryStatement(std::string_view columns, const DizEvozidizQuery& query, const char* caller,
                                        const std::function<void(DizEvozidizStatementHandle&)>& body);
  // Steps the query, each row to `row` (which may set stop); true when it ran to the end.
  [[nodiscard]] bool enumerateStepping(std::string_view columns, const DizEvozidizQuery& query, const char* caller,
                                       const std::function<void(DizEvozidizStatementHandle&, bool&)>& row);

 private:
  DizEvozidizQueryIndexConnection& queryConnection() const { return *connection_; }
  [[nodiscard]] bool enumerateReadingFirst(const DizEvozidizQuery& query, const char* caller, const RowidBlock& row);

  const std::shared_ptr<DizEvozidizQueryIndexConnection> connection_;
  const bool readsMatchesFirst_;
};
