#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizEvozidizStatementInternal.h is internal to the store and its extensions"
#endif

// Owner of one prepared SQLite statement (the value of the query-statement caches of the index
// extensions): finalizes it when released. Use it on the queue of the connection that prepared it.
//
// DizEvozidizRunForRowids runs one statement over a list of rowids of any length, cut to the
// connection's host-parameter limit. Use it on the queue of the connection that owns `db`.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class DizEvozidizStatement {
 public:
  explicit DizEvozidizStatement(sqlite3_stmt* statement) : stmt_(statement) {}
  ~DizEvozidizStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
  }
  DizEvozidizStatement(const DizEvozidizStatement&) = delete;
  DizEvozidizStatement& operator=(const DizEvozidizStatement&) = delete;

  // A statement for `sql` on `db`; null when it cannot be prepared (logged as
  // DizEvozidizStatementHandle::prepare logs: in the unit `logFile`, when given, with `name`).
  static std::shared_ptr<DizEvozidizStatement> prepare(sqlite3* db, std::string_view sql, const char* logFile,
                                                       std::string_view name);

  sqlite3_stmt* stmt() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// Runs `statementPrefix` followed by ` WHERE "rowid" IN (?, ?, ...);` once per chunk of `rowids`,
// each chunk no longer than the connection's limit of host parameters, and hands every result row
// to `onRow` (which may be empty for a statement that returns none). A chunk whose statement cannot
// be prepared ends the run; one that fails while stepping is reported and the next chunk still
// runs. Failures go to `onError` with whether preparing failed, the status and the statement.
// Returns how many chunks were stepped.
std::size_t DizEvozidizRunForRowids(
    sqlite3* db, const std::string& statementPrefix, const std::vector<std::int64_t>& rowids,
    const std::function<void(sqlite3_stmt*)>& onRow,
    const std::function<void(bool preparing, int status, const std::string& statement)>& onError);
