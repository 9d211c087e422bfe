#pragma once

// Makes a store connection's SQLite handle refuse one kind of statement on one table, through
// SQLite's own authorizer, for as long as the object lives: the statement then fails with
// SQLITE_AUTH (23, "not authorized") as a real refusal would. Set it up and tear it down while the
// connection runs no transaction.

#include <sqlite3.h>

#include <string>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"

namespace diztest {

class RefuseSql {
 public:
  // `action`: an authorizer action code (SQLITE_CREATE_VTABLE, SQLITE_DROP_VTABLE,
  // SQLITE_CREATE_INDEX, ...); `name`: the table or index it names first.
  RefuseSql(DizEvozidizConnection& connection, int action, std::string name)
      : db_(settledHandle(connection)), action_(action), name_(std::move(name)) {
    sqlite3_set_authorizer(db_, &RefuseSql::authorize, this);
  }
  ~RefuseSql() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  RefuseSql(const RefuseSql&) = delete;
  RefuseSql& operator=(const RefuseSql&) = delete;

 private:
  // A new connection reads its handle first, on its own queue: from off the queue, that goes by
  // before the handle is used here.
  static sqlite3* settledHandle(DizEvozidizConnection& connection) {
    if (!DizInternal(connection).isOnConnectionQueue()) DizInternal(connection).connectionQueue()->sync([] {});
    return DizInternal(connection).db;
  }
  static int authorize(void* self, int action, const char* first, const char*, const char*, const char*) {
    const auto& refusal = *static_cast<RefuseSql*>(self);
    return action == refusal.action_ && first && refusal.name_ == first ? SQLITE_DENY : SQLITE_OK;
  }

  sqlite3* const db_;
  const int action_;
  const std::string name_;
};

}  // namespace diztest
