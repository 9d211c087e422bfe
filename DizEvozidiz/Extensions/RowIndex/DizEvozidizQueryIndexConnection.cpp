/*
 * Prepares query statements from a column list and query text joined around the quoted table name,
 * and keeps them in a count-limited cache keyed by those two strings; a cached statement is handed
 * out only while idle. The cache accessors run in place on the connection queue; elsewhere,
 * getters wait on it synchronously and setters are queued. Memory flushes empty the cache before
 * the base class finalizes its own statements.
 */
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexConnection.h"

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizStatementInternal.h"

// The cache exists from construction, sized by the default limit, so queries are cached unless it
// is disabled.
DizEvozidizQueryIndexConnection::DizEvozidizQueryIndexConnection(DizEvozidizRowIndexPtr index,
                                                                 DizEvozidizConnection* connection, const char* logFile)
    : DizEvozidizRowIndexConnection(std::move(index), connection, logFile),
      queryCache_(std::make_unique<QueryCache>(kDefaultQueryCacheLimit)) {}

DizEvozidizQueryIndexConnection::~DizEvozidizQueryIndexConnection() {
  // The cached statements go before the base finalizes the write statements.
  queryCache_.reset();
}

// ---- Query cache ----

template <class F>
auto DizEvozidizQueryIndexConnection::onQueueSync(F&& f) {
  // On the queue the call runs inline; otherwise a synchronous dispatch copies the result out, so
  // the result type must be default-constructible.
  DizEvozidizConnection* c = databaseConnection();
  if (DizInternal(*c).isOnConnectionQueue()) return f();
  decltype(f()) result{};
  DizInternal(*c).connectionQueue()->sync([&] { result = f(); });
  return result;
}

bool DizEvozidizQueryIndexConnection::queryCacheEnabled() {
  return onQueueSync([this] { return queryCache_ != nullptr; });
}

std::uint64_t DizEvozidizQueryIndexConnection::queryCacheLimit() {
  return onQueueSync([this] { return queryCacheLimit_; });
}

void DizEvozidizQueryIndexConnection::setQueryCacheEnabled(bool enabled) {
  // A cache is created only when none exists, so enabling an enabled cache keeps its statements; a
  // new one takes the current stored limit.
  auto apply = [](DizEvozidizQueryIndexConnection& self, bool on) {
    if (on && !self.queryCache_)
      self.queryCache_ = std::make_unique<QueryCache>(self.queryCacheLimit_);
    else if (!on)
      self.queryCache_.reset();
  };
  DizEvozidizConnection* c = databaseConnection();
  if (DizInternal(*c).isOnConnectionQueue()) return apply(*this, enabled);
  // Off the queue the call returns before the change applies; the shared pointer keeps this
  // connection alive until the queued block runs.
  auto self = std::static_pointer_cast<DizEvozidizQueryIndexConnection>(shared_from_this());
  DizInternal(*c).connectionQueue()->async([self, enabled, apply] { apply(*self, enabled); });
}

void DizEvozidizQueryIndexConnection::setQueryCacheLimit(std::uint64_t limit) {
  auto apply = [](DizEvozidizQueryIndexConnection& self, std::uint64_t n) {
    // The limit is stored even while the cache is off, so a later enable uses it.
    self.queryCacheLimit_ = n;
    if (self.queryCache_) self.queryCache_->setCountLimit(n);
  };
  DizEvozidizConnection* c = databaseConnection();
  if (DizInternal(*c).isOnConnectionQueue()) return apply(*this, limit);
  auto self = std::static_pointer_cast<DizEvozidizQueryIndexConnection>(shared_from_this());
  DizInternal(*c).connectionQueue()->async([self, limit, apply] { apply(*self, limit); });
}

std::size_t DizEvozidizQueryIndexConnection::QueryKeyHash::operator()(const QueryKeyView& key) const noexcept {
  const std::size_t columns = std::hash<std::string_view>()(key.columns);
  // Combines the column hash with the text hash asymmetrically, so swapping columns and text
  // generally gives a different hash.
  return columns ^ (std::hash<std::string_view>()(key.text) + 0x9E3779B97F4A7C15ULL + (columns << 6) + (columns >> 2));
}

std::string DizEvozidizQueryIndexConnection::querySql(std::string_view columns, std::string_view text) {
  // Built in one buffer: it is made for every statement prepared and for every failure logged.
  constexpr std::string_view kSelect = "SELECT ", kFrom = " FROM ", kSpace = " ", kEnd = ";";
  const std::string& table = quotedTableName();
  std::string sql;
  sql.reserve(kSelect.size() + columns.size() + kFrom.size() + table.size() + kSpace.size() + text.size() +
              kEnd.size());
  // For example columns "rowid" and text "WHERE x > ?" give "SELECT rowid FROM <table> WHERE x >
  // ?;".
  sql.append(kSelect).append(columns).append(kFrom).append(table).append(kSpace).append(text).append(kEnd);
  return sql;
}

std::shared_ptr<DizEvozidizStatement> DizEvozidizQueryIndexConnection::queryStatement(std::string_view columns,
                                                                                      std::string_view text) {
  assertOnConnectionQueue();
  if (queryCache_) {
    if (auto* cached = queryCache_->objectForKey(QueryKeyView{columns, text})) {
      // An enumeration may still be stepping the cached one (its block queried again): reusing it
      // would reset the outer enumeration under it.
      if (!sqlite3_stmt_busy((*cached)->stmt())) return *cached;
      // The busy statement stays cached; this fresh one is returned uncached and lives only as
      // long as the caller holds it.
      return DizEvozidizStatement::prepare(DizInternal(*databaseConnection()).db, querySql(columns, text), nullptr,
                                           "prepareQueryString:");
    }
  }
  // Reached on a cache miss or with the cache off.
  auto statement = DizEvozidizStatement::prepare(DizInternal(*databaseConnection()).db, querySql(columns, text),
                                                 nullptr, "prepareQueryString:");
  // A failed prepare is never cached, so the next call tries again.
  if (!statement) return nullptr;
  if (queryCache_) queryCache_->setObject(statement, QueryKey{std::string(columns), std::string(text)});
  return statement;
}

// ---- Store calls ----

void DizEvozidizQueryIndexConnection::_flushMemoryWithFlags(unsigned flags) {
  // The cached query statements are statements too: a handle with live ones can be neither closed
  // nor pooled.
  if ((flags & (DizFlushMemoryCaches | DizFlushMemoryStatements)) && queryCache_) queryCache_->removeAllObjects();
  // Other flag combinations leave cached statements in place; the flags reach the base unchanged.
  DizEvozidizRowIndexConnection::_flushMemoryWithFlags(flags);
}
