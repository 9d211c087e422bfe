/*
 * Wraps a prepared statement in a shared DizEvozidizStatement, and runs a statement prefix over a
 * list of rowids as a series of "WHERE rowid IN (?, ...)" statements, each with no more parameters
 * than the connection allows.
 */
#include <algorithm>

#include "DizEvozidiz/DizEvozidizStatementCache.h"
#include "DizEvozidiz/DizEvozidizStatementInternal.h"

std::shared_ptr<DizEvozidizStatement> DizEvozidizStatement::prepare(sqlite3* db, std::string_view sql,
                                                                    const char* logFile, std::string_view name) {
  // detach() hands over the owned statement already reset, and leaves the handle empty, so the
  // handle's destructor finalizes nothing.
  sqlite3_stmt* statement = DizEvozidizStatementHandle::prepare(db, sql, logFile, name).detach();
  return statement ? std::make_shared<DizEvozidizStatement>(statement) : nullptr;
}

std::size_t DizEvozidizRunForRowids(
    sqlite3* db, const std::string& statementPrefix, const std::vector<std::int64_t>& rowids,
    const std::function<void(sqlite3_stmt*)>& onRow,
    const std::function<void(bool preparing, int status, const std::string& statement)>& onError) {
  // With -1, sqlite3_limit only reads the limit. max(1, ...) keeps the stride above zero so the
  // loop advances. For example, a limit of 999 and 2500 rowids give batches of 999, 999 and 502.
  // No rowids prepares nothing and returns 0.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  std::size_t stepped = 0;
  for (std::size_t start = 0; start < rowids.size(); start += limit) {
    const std::size_t n = std::min(limit, rowids.size() - start);
    std::string sql;
    sql.reserve(statementPrefix.size() + n * 3 + 24);
    sql = statementPrefix + " WHERE \"rowid\" IN (?";
    for (std::size_t i = 1; i < n; ++i) sql += ", ?";
    sql += ");";
    sqlite3_stmt* s = nullptr;
    // The length counts the terminating NUL of the string.
    int status = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &s, nullptr);
    if (status != SQLITE_OK) {
      sqlite3_finalize(s);
      onError(true, status, sql);
      // A batch that cannot be prepared ends the run: later batches are skipped, and the count
      // covers only the batches before it.
      return stepped;
    }
    for (std::size_t i = 0; i < n; ++i) sqlite3_bind_int64(s, static_cast<int>(i + 1), rowids[start + i]);
    while ((status = sqlite3_step(s)) == SQLITE_ROW)
      if (onRow) onRow(s);
    // A failed step is reported, but the batch still counts and the next batch still runs.
    if (status != SQLITE_DONE) onError(false, status, sql);
    sqlite3_finalize(s);
    ++stepped;
  }
  return stepped;
}
