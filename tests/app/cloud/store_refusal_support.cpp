#include "app/cloud/store_refusal_support.h"

#include <sqlite3.h>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"

namespace zorvel::test {

bool setWritesRefused(Instance& instance, bool refused) {
  const auto& connection = instance.database->backgroundDatabaseConnection();
  // Starts as an error so that a block that never ran reports failure.
  int result = SQLITE_ERROR;
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    result = sqlite3_exec(DizInternal(*connection).db, refused ? "PRAGMA query_only = 1;" : "PRAGMA query_only = 0;",
                          nullptr, nullptr, nullptr);
  });
  return result == SQLITE_OK;
}

}  // namespace zorvel::test
