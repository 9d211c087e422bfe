#pragma once

// Makes a computer's store refuse the writes of the connection its fetches store through, as a data
// file that cannot be written (or a full disk) does. Needs the store's internals
// (zorvel_internal_access(... store)).

#include <sqlite3.h>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {

// Whether that connection answers every write with SQLite's read-only refusal from now on
// (`refused`) or takes writes again; true once set. Not on the connection's queue.
inline bool setWritesRefused(Instance& instance, bool refused) {
  const auto& connection = instance.database->backgroundDatabaseConnection();
  int result = SQLITE_ERROR;
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    result = sqlite3_exec(DizInternal(*connection).db, refused ? "PRAGMA query_only = 1;" : "PRAGMA query_only = 0;",
                          nullptr, nullptr, nullptr);
  });
  return result == SQLITE_OK;
}

}  // namespace zorvel::test
