#pragma once

// Releases a store database and waits (main thread, up to a minute: a sanitizer tree on two busy
// cores takes seconds to finish the check of a large file) until it has closed, so that its file
// can be opened again: work the store still runs on its queues (its start-up among it) may hold the
// database for a moment after the caller lets go of it.

#include <gtest/gtest.h>

#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "support/database_closing.h"

namespace zorvel::test {

inline void closeDatabase(DizEvozidiz::Ptr& database) {
  const std::string closing = database->databasePath();
  EXPECT_TRUE(releaseUntilClosed(
      closing, [&] { database.reset(); }, 60))
      << "the database stayed open";
}

}  // namespace zorvel::test
