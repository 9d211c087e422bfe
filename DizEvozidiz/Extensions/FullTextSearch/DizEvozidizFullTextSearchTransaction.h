#pragma once

// DizEvozidizFullTextSearchTransaction: a full-text search extension's part of one transaction.
// Keeps the FTS table equal to what the handler says of the stored rows (through the row hooks, as
// every row index does: DizEvozidizRowIndexTransaction.h) and answers MATCH queries, for the whole table or for one
// row, with or without snippets.
//
// Queries take a text in FTS4 query syntax. An empty query or an empty block matches nothing. The
// enumerations return true only when they ran to the end: false for an empty query, a query FTS4
// refuses (a syntax error, logged), a failing statement, or a block that set stop. A block that
// writes to the database during an enumeration must set stop; otherwise the enumeration ends after
// that row and throws "DizEvozidizException" (the index was mutated).
//
// Bounds: a query longer than kMaxQueryBytes or with more than kMaxQueryTerms terms is refused
// (logged, "Query refused: ...") before SQLite parses it: FTS4's parser needs time and memory that
// grow much faster than the query, and holds the connection's queue all the while. A whole-table
// enumeration given `shouldInterrupt` asks it every few thousand SQLite instructions while SQLite
// looks for matches; once it answers true, SQLite stops (SQLITE_INTERRUPT) and the enumeration
// returns false without an error logged.
//
// Writes: a failing write of the table (logged) fails the read-write transaction, which then rolls
// back as a whole instead of committing rows the index does not know of.
//
// Threads: only on the store connection's queue, inside its transaction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexTransaction.h"

class DizEvozidizFullTextSearchTransaction
    : public DizEvozidizExtensionPart<DizEvozidizFullTextSearchTransaction, DizEvozidizRowIndexTransaction,
                                      DizEvozidizFullTextSearchConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizFullTextSearchTransaction, DizEvozidizRowIndexTransaction)

 public:
  const DizEvozidizFullTextSearchConnection::Ptr& fullTextSearchConnection() const { return owner(); }

  // ---- Queries ----
  using RowidBlock = std::function<void(std::int64_t rowid, bool& stop)>;
  using KeyBlock = std::function<void(const std::string& collection, const std::string& key, bool& stop)>;
  using ValueBlock = std::function<void(const std::string& collection, const std::string& key,
                                        const platform::Value& value, bool& stop)>;
  using RowBlock = std::function<void(const std::string& collection, const std::string& key,
                                      const platform::Value& object, const platform::Value& metadata, bool& stop)>;
  using SnippetRowidBlock = std::function<void(const std::string& snippet, std::int64_t rowid, bool& stop)>;
  using SnippetKeyBlock = std::function<void(const std::string& snippet, const std::string& collection,
                                             const std::string& key, bool& stop)>;
  using SnippetValueBlock = std::function<void(const std::string& snippet, const std::string& collection,
                                               const std::string& key, const platform::Value& value, bool& stop)>;
  using SnippetRowBlock =
      std::function<void(const std::string& snippet, const std::string& collection, const std::string& key,
                         const platform::Value& object, const platform::Value& metadata, bool& stop)>;

  // Asked while SQLite looks for matches; true stops the enumeration (see the banner).
  using InterruptCheck = std::function<bool()>;

  // The bounds of a query (see the banner). Terms are the runs of letters, digits, "_" and non-ASCII
  // bytes; the operators OR, AND, NOT and NEAR do not count.
  static constexpr std::size_t kMaxQueryBytes = 16384;
  static constexpr std::size_t kMaxQueryTerms = 256;
  // Why the query is out of bounds ("300 terms, more than the 256 allowed"); nullopt when it is within.
  static std::optional<std::string> queryBoundsFailure(std::string_view query);

  [[nodiscard]] bool enumerateRowidsMatching(const std::string& query, const RowidBlock& block,
                                             const InterruptCheck& shouldInterrupt = {});
  [[nodiscard]] bool enumerateKeysMatching(const std::string& query, const KeyBlock& block);
  [[nodiscard]] bool enumerateKeysAndMetadataMatching(const std::string& query, const ValueBlock& block);
  [[nodiscard]] bool enumerateKeysAndObjectsMatching(const std::string& query, const ValueBlock& block);
  [[nodiscard]] bool enumerateRowsMatching(const std::string& query, const RowBlock& block);

  // Snippets as `options` ask (null: the defaults).
  [[nodiscard]] bool enumerateRowidsMatching(const std::string& query,
                                             const DizEvozidizFullTextSearchSnippetOptions* options,
                                             const SnippetRowidBlock& block,
                                             const InterruptCheck& shouldInterrupt = {});
  [[nodiscard]] bool enumerateKeysMatching(const std::string& query,
                                           const DizEvozidizFullTextSearchSnippetOptions* options,
                                           const SnippetKeyBlock& block);
  [[nodiscard]] bool enumerateKeysAndMetadataMatching(const std::string& query,
                                                      const DizEvozidizFullTextSearchSnippetOptions* options,
                                                      const SnippetValueBlock& block);
  [[nodiscard]] bool enumerateKeysAndObjectsMatching(const std::string& query,
                                                     const DizEvozidizFullTextSearchSnippetOptions* options,
                                                     const SnippetValueBlock& block);
  [[nodiscard]] bool enumerateRowsMatching(const std::string& query,
                                           const DizEvozidizFullTextSearchSnippetOptions* options,
                                           const SnippetRowBlock& block);

  // Whether the row matches (false for an empty or refused query or a failure, logged).
  bool rowidMatches(std::int64_t rowid, const std::string& query);
  // The row's snippet when it matches; nullopt otherwise.
  std::optional<std::string> rowidMatches(std::int64_t rowid, const std::string& query,
                                          const DizEvozidizFullTextSearchSnippetOptions* options);

 protected:
  DizEvozidizFullTextSearchTransaction(DizEvozidizFullTextSearchConnection::Ptr connection,
                                       DizEvozidizReadTransaction* transaction);

  // createTable: the table is made by one statement; options that would add a second are refused.
  DIZ_ROW_INDEX_SUPPLIES(DIZ_OVERRIDE_ROW_INDEX_SUPPLY)

 private:
  const DizEvozidizFullTextSearch& fullTextSearch() const { return *owner()->fullTextSearch(); }
  // Binds the snippet parameters 1..5 of a snippet statement.
  void bindSnippetOptions(DizEvozidizStatementHandle& s, const DizEvozidizFullTextSearchSnippetOptions& options);
  // False (logged with `caller`) when the query is empty or out of bounds.
  bool acceptsQuery(const std::string& query, const char* caller);
  // Steps a bound query statement: each row to `row` (rowid and, for snippet statements, the text),
  // then resets it. In a read-write transaction the rows are read before any block runs, so that a
  // block may write (and then stop). `shouldInterrupt` is asked during the steps only.
  bool enumerateStatement(DizEvozidizStatementHandle& s, bool withSnippet, const char* caller,
                          const std::function<void(std::int64_t, const std::string&, bool&)>& row,
                          const InterruptCheck& shouldInterrupt);
};
