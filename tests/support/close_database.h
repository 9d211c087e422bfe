#pragma once

// Releases a store database and waits (main thread, up to 10 seconds) until it has closed, so
// that its file can be opened again: work the store still runs on its queues (its start-up among
// it) may hold the database for a moment after the caller lets go of it.

#include <gtest/gtest.h>

#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "support/database_closing.h"

namespace zorvel::test {

inline void closeDatabase(DizEvozidiz::Ptr& database) {
  const std::string closing = database->databasePath();
  EXPECT_TRUE(releaseUntilClosed(
      closing, [&] { database.reset(); }, 10))
      << "the database stayed open";
}

}  // namespace zorvel::test
