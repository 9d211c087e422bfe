#pragma once

// DizEvozidizQueryIndexConnection: the connection part of a row index queried with DizEvozidizQuery
// (the secondary and R-tree indexes): the row index's statements (DizEvozidizRowIndexConnection.h)
// under their names here, and a cache of prepared query statements keyed by what their SQL is made
// of (on by default, 10 entries), and the dictionary of values handed to the handler.
//
// Failure: a query statement that cannot be prepared is null (logged).
//
// Threads: everything runs on the database connection's queue, except the four query-cache
// accessors, which may be called from any thread (getters wait for the queue, setters are queued
// when called elsewhere; both run in place on the queue).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "DizEvozidiz/DizCache.h"
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndexConnection.h"

class DizEvozidizStatement;  // DizEvozidizStatementInternal.h

class DizEvozidizQueryIndexConnection : public DizEvozidizRowIndexConnection {
  DIZ_EXTENSION_CLASS(DizEvozidizQueryIndexConnection, DizEvozidizRowIndexConnection)

 public:
  static constexpr std::uint64_t kDefaultQueryCacheLimit = 10;

  ~DizEvozidizQueryIndexConnection() override;

  // ---- Query cache (any thread) ----
  bool queryCacheEnabled();
  // Enabling makes an empty cache; disabling drops every cached statement.
  void setQueryCacheEnabled(bool enabled);
  std::uint64_t queryCacheLimit();
  void setQueryCacheLimit(std::uint64_t limit);

  // ---- Store calls ----
  // 1: empty the query cache; 2: finalize the write statements and the cached query statements.
  void _flushMemoryWithFlags(unsigned flags) override;

  // ---- What the transaction works on (connection queue) ----
  // The values the handler fills for one row (column name -> value).
  std::unordered_map<std::string, platform::Value>& blockDict() { return blockDict_; }

  // A query's SQL: "SELECT <columns> FROM <table> <text>;".
  std::string querySql(std::string_view columns, std::string_view text);
  // A statement for querySql(columns, text): the cached one when it is idle, else a new one (cached
  // when the cache is on and holds none for the two). Null when preparing failed, which the caller
  // logs (with the query) and SQLite's handle still describes.
  std::shared_ptr<DizEvozidizStatement> queryStatement(std::string_view columns, std::string_view text);

 protected:
  // `logFile`: the subclass connection's source unit (see DizEvozidizRowIndexConnection).
  DizEvozidizQueryIndexConnection(DizEvozidizRowIndexPtr index, DizEvozidizConnection* connection, const char* logFile);

 private:
  template <class F>
  auto onQueueSync(F&& f);

  // The query cache's key: the table is the same for every query of the index, so the selected
  // columns and the query's text name the SQL, and a lookup needs neither the SQL nor a copy.
  struct QueryKey {
    std::string columns;
    std::string text;
  };
  struct QueryKeyView {
    std::string_view columns;
    std::string_view text;
  };
  struct QueryKeyHash {
    using is_transparent = void;
    std::size_t operator()(const QueryKeyView& key) const noexcept;
    std::size_t operator()(const QueryKey& key) const noexcept { return (*this)(QueryKeyView{key.columns, key.text}); }
  };
  struct QueryKeyEqual {
    using is_transparent = void;
    bool operator()(const QueryKey& a, const QueryKeyView& b) const noexcept {
      return a.columns == b.columns && a.text == b.text;
    }
    bool operator()(const QueryKey& a, const QueryKey& b) const noexcept {
      return (*this)(a, QueryKeyView{b.columns, b.text});
    }
  };
  using QueryCache = DizCache<QueryKey, std::shared_ptr<DizEvozidizStatement>, QueryKeyHash, QueryKeyEqual>;

  std::unordered_map<std::string, platform::Value> blockDict_;
  std::unique_ptr<QueryCache> queryCache_;
  std::uint64_t queryCacheLimit_ = kDefaultQueryCacheLimit;
};
