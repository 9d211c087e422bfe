// The connection's utilities: pragma values, asynchronous vacuum, and online backup with progress
// and cancellation.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "platform/system/progress.h"
#include "transaction_test_support.h"

namespace {

using platform::Value;
using RW = DizEvozidizReadWriteTransaction;

class ConnectionUtilities : public diztest::ConnectionFixture {
 protected:
  // Enough rows for a backup of several steps (1500 pages each).
  void fillWithPages(int rows) {
    // Each row is an 8000-byte value filled with the low byte of its index, so 2000 rows come to
    // about 16 MB, which is well over one 1500-page step at 4096-byte pages.
    ASSERT_TRUE(connection->readWriteWithBlock([&](RW& t) {
      for (int i = 0; i < rows; ++i)
        t.setObject(Value(platform::Bytes(8000, static_cast<std::uint8_t>(i))), "k" + std::to_string(i), "big");
    }));
  }
  platform::ErrorPtr backupAndWait(const std::string& target,
                                   const std::function<void(platform::Progress&)>& tune = {}) {
    // Both are captured by reference. The completion sets them and the main loop polls done.
    platform::ErrorPtr result;
    bool done = false;
    // The backup waits behind a read until `tune` has seen its progress.
    platform::DispatchSemaphore tuned;
    // This read blocks until tuned is signalled, which keeps the backup from starting before tune
    // has set its handlers.
    connection->asyncReadWithBlock([&](DizEvozidizReadTransaction&) { tuned.wait(); });
    // The progress is returned at once, while the copy still waits. The completion stores the
    // error, which is null on success.
    auto progress = connection->asyncBackupToPath(target, [&](const platform::ErrorPtr& error) {
      result = error;
      done = true;
    });
    // tune runs while the backup is still held, so a handler it installs sees every step from the
    // first.
    if (tune) tune(*progress);
    tuned.signal();
    // Allows up to 60 seconds of main-loop time. If that runs out, this expectation fails rather
    // than the test hanging.
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return done; }, 60));
    // Kept so tests can inspect unit counts and finished state after the call returns.
    lastProgress = progress;
    return result;
  }

  // Null until the first backupAndWait call, so tests read it only after calling that.
  std::shared_ptr<platform::Progress> lastProgress;
};

// The first four checks are the fixture database's defaults. The second database shows that
// options change the reported values.
TEST_F(ConnectionUtilities, PragmasAnswerByNameAndAnUnreadablePragmaIsUnknown) {
  EXPECT_EQ(connection->pragmaSynchronous(), "FULL");
  EXPECT_EQ(connection->pragmaAutoVacuum(), "FULL");
  EXPECT_EQ(connection->pragmaPageSize(), 4096);
  EXPECT_EQ(connection->pragmaMMapSize(), 0);

  zorvel::test::TempDir otherDir;
  DizEvozidizOptions options;
  // The numeric value 1 is reported by name, as "NORMAL", by the check below.
  options.pragmaSynchronous = 1;
  options.pragmaMMapSize = 1 << 20;
  auto other = DizEvozidiz::create((otherDir / "o.sqlite").string(), options);
  ASSERT_TRUE(other);
  auto normal = other->newConnection();
  EXPECT_EQ(normal->pragmaSynchronous(), "NORMAL");
  EXPECT_EQ(normal->pragmaMMapSize(), 1 << 20);
  // The name mapping is also exposed directly, and 3 falls outside the names it knows.
  EXPECT_EQ(DizEvozidiz::pragmaValueForSynchronous(3), "UNKNOWN");

  // A connection without a handle cannot read any pragma: never "OFF" or "NONE".
  std::filesystem::rename(path, path + ".moved");
  // Putting a directory where the database file was stops the new connection from opening it.
  std::filesystem::create_directory(path);
  {
    // Scoped so the unusable connection is destroyed before the file is moved back.
    auto unusable = database->newConnection();
    ASSERT_FALSE(unusable->isUsable());
    EXPECT_EQ(unusable->pragmaSynchronous(), "UNKNOWN");
    EXPECT_EQ(unusable->pragmaAutoVacuum(), "UNKNOWN");
    EXPECT_EQ(unusable->pragmaPageSize(), -1);
    EXPECT_EQ(unusable->pragmaMMapSize(), -1);
  }
  // The empty directory must go before the file can be renamed back into its place.
  std::filesystem::remove(path);
  std::filesystem::rename(path + ".moved", path);
  // The connection is released before its database is closed.
  normal.reset();
  closeDatabase(other);
}

TEST_F(ConnectionUtilities, AsyncVacuumCompletesOnTheMainQueue) {
  put(connection, "k", Value("v"));
  std::optional<platform::ErrorPtr> outcome;
  bool onMain = false;
  // The completion compares the label of the queue it runs on with the main queue's label.
  connection->asyncVacuum([&](const platform::ErrorPtr& error) {
    outcome = error;
    onMain = platform::DispatchQueue::currentQueueLabel() == platform::DispatchQueue::main()->label();
  });
  // outcome is optional so that a null error, meaning success, can be told apart from no answer
  // yet.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return outcome.has_value(); }, 10));
  EXPECT_EQ(*outcome, nullptr);
  EXPECT_TRUE(onMain);
}

TEST_F(ConnectionUtilities, MaintenanceEndsALongLivedReadOrRaisesWhenAskedTo) {
  put(connection, "k", Value("v"));
  connection->beginLongLivedReadTransaction();
  // With exceptions not enabled, vacuum ends the long-lived read itself and still succeeds.
  EXPECT_TRUE(connection->vacuum());
  EXPECT_FALSE(connection->isInLongLivedReadTransaction()) << "ended, with a warning";

  // From here on, vacuum and backup throw instead. They neither end the read nor create the target
  // file.
  connection->enableExceptionsForImplicitlyEndingLongLivedReadTransaction();
  connection->beginLongLivedReadTransaction();
  EXPECT_THROW((void)connection->vacuum(), platform::Exception);
  EXPECT_THROW((void)connection->backupToPath((dir / "never.sqlite").string()), platform::Exception);
  EXPECT_TRUE(connection->isInLongLivedReadTransaction()) << "left as it was";
  EXPECT_FALSE(std::filesystem::exists(dir / "never.sqlite"));
  connection->endLongLivedReadTransaction();
}

TEST_F(ConnectionUtilities, ABackupIsACompleteDatabaseWithEveryRow) {
  fillWithPages(2000);
  put(connection, "small", Value("v"), "things");
  const std::string target = (dir / "copy.sqlite").string();
  EXPECT_EQ(backupAndWait(target), nullptr);
  // A total above 1500 shows the copy needed more than one 1500-page step.
  EXPECT_GT(lastProgress->totalUnitCount(), 1500) << "several steps";
  EXPECT_TRUE(lastProgress->isFinished());

  auto copy = DizEvozidiz::create(target);
  ASSERT_TRUE(copy);
  auto reader = copy->newConnection();
  reader->readWithBlock([](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(t.numberOfKeysInCollection("big"), 2000u);
    // 1999 cast to uint8_t is 207, the same truncation fillWithPages used when writing the row.
    EXPECT_EQ(t.objectForKey("k1999", "big").asData(), platform::Bytes(8000, static_cast<std::uint8_t>(1999)));
    EXPECT_EQ(t.objectForKey("small", "things"), Value("v"));
  });
  // The synchronous form too.
  EXPECT_EQ(connection->backupToPath((dir / "copy2.sqlite").string()), nullptr);
  // The reader is released before the copy's database is closed.
  reader.reset();
  closeDatabase(copy);
}

TEST_F(ConnectionUtilities, ACancelledBackupLeavesNothingThatLooksComplete) {
  fillWithPages(2000);
  const std::string target = (dir / "cancelled.sqlite").string();
  // Cancelled after its first step.
  platform::ErrorPtr error = backupAndWait(target, [](platform::Progress& progress) {
    // The handler fires on the first completed-unit update and cancels, so the copy stops after
    // one step. It captures the progress that backupAndWait keeps alive.
    progress.setCompletedUnitCountHandler([&progress](const platform::Progress&) { progress.cancel(); });
  });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), DizEvozidizStoreErrorDomain);
  // A cancel is reported as a store-domain error with code 0 and no SQLite error beneath it.
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->localizedDescription(), "Operation cancelled");
  EXPECT_EQ(error->underlyingError(), nullptr) << "SQLite did not fail";
  EXPECT_GT(lastProgress->completedUnitCount(), 0) << "it had begun";
  // Some units done but fewer than the total shows it stopped partway through.
  EXPECT_LT(lastProgress->completedUnitCount(), lastProgress->totalUnitCount());
  EXPECT_FALSE(std::filesystem::exists(target)) << "a file that was not there before is not left behind";

  // An existing target is left as it was.
  const std::string existing = (dir / "existing.sqlite").string();
  {
    // A raw SQLite handle writes a marker table, so the target already exists with known content.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(existing.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE marker (x); INSERT INTO marker VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  error = backupAndWait(existing, [](platform::Progress& progress) {
    progress.setCompletedUnitCountHandler([&progress](const platform::Progress&) { progress.cancel(); });
  });
  ASSERT_NE(error, nullptr);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(existing.c_str(), &raw), SQLITE_OK);
  // The marker survives and the checked table is absent, so the cancelled copy wrote nothing over
  // it.
  EXPECT_TRUE(DizEvozidizInternal::tableExists("marker", raw));
  EXPECT_FALSE(DizEvozidizInternal::tableExists("database2", raw));
  sqlite3_close(raw);
}

TEST_F(ConnectionUtilities, ABackupCancelledBeforeItStartsCopiesNothing) {
  // Hold the connection's queue so the backup waits behind it.
  platform::DispatchSemaphore release;
  // Same hold as in backupAndWait, written out here so the cancel lands while the backup is still
  // queued.
  connection->asyncReadWithBlock([&](DizEvozidizReadTransaction&) { release.wait(); });
  const std::string target = (dir / "never.sqlite").string();
  platform::ErrorPtr result;
  bool done = false;
  auto progress = connection->asyncBackupToPath(target, [&](const platform::ErrorPtr& error) {
    result = error;
    done = true;
  });
  // The total is only known once the copy begins.
  EXPECT_EQ(progress->totalUnitCount(), 0) << "not known before the copy starts";
  progress->cancel();
  release.signal();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return done; }, 10));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->localizedDescription(), "Operation cancelled");
  // Nothing was copied and no file was created, because the cancel came before the first step.
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ConnectionUtilities, ABackupIntoATargetThatStaysLockedFailsInsteadOfWaitingForever) {
  put(connection, "k", Value("v"), "things");
  const std::string target = (dir / "locked.sqlite").string();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(target.c_str(), &holder), SQLITE_OK);
  // The open exclusive transaction keeps the target locked, so backup steps get a busy result
  // rather than waiting.
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE marker (x); BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  const platform::ErrorPtr error = connection->backupToPath(target);
  ASSERT_NE(error, nullptr);
  // rfind at position 0 makes this a prefix check, so the message may go on after the function
  // name.
  EXPECT_EQ(error->localizedDescription().rfind("Error from: sqlite3_backup_step()", 0), 0u)
      << error->localizedDescription();
  ASSERT_NE(error->underlyingError(), nullptr);
  EXPECT_EQ(error->underlyingError()->domain(), DizEvozidizSQLiteErrorDomain);
  // Masking with 0xff reduces an extended result code to its primary code, so any busy variant
  // passes.
  EXPECT_EQ(error->underlyingError()->code() & 0xff, SQLITE_BUSY);
  // The underlying description is SQLite's own text for that code.
  EXPECT_EQ(error->underlyingError()->localizedDescription(),
            sqlite3_errstr(static_cast<int>(error->underlyingError()->code())));
  // Committing releases the lock, which the final backup below depends on.
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(DizEvozidizInternal::tableExists("marker", holder)) << "the existing target is left as it was";
  sqlite3_close(holder);
  // Once free, the same target takes the copy.
  EXPECT_EQ(connection->backupToPath(target), nullptr);
}

TEST_F(ConnectionUtilities, ABackupIntoAMissingFolderSaysWhereItFailed) {
  // The parent folders do not exist, so opening the target fails before any step.
  const platform::ErrorPtr error = connection->backupToPath((dir / "no" / "such" / "folder.sqlite").string());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), DizEvozidizStoreErrorDomain);
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->localizedDescription(), "Error from: sqlite3_open_v2()");
  const platform::ErrorPtr sqlite = error->underlyingError();
  ASSERT_NE(sqlite, nullptr);
  EXPECT_EQ(sqlite->domain(), DizEvozidizSQLiteErrorDomain);
  // Compared without a mask, so this must be exactly the primary cannot-open code.
  EXPECT_EQ(sqlite->code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(sqlite->localizedDescription().empty());
}

TEST(DizEvozidizErrors, SQLiteAndStoreErrorsCarryWhatTheyAreGiven) {
  // The two helpers build errors in the "SQLite" and "DizEvozidiz" domains respectively.
  const platform::ErrorPtr withMessage = DizEvozidizConnection::sqliteErrorWithCode(SQLITE_FULL, "disk full");
  EXPECT_EQ(withMessage->domain(), "SQLite");
  EXPECT_EQ(withMessage->code(), SQLITE_FULL);
  EXPECT_EQ(withMessage->localizedDescription(), "disk full");
  const platform::ErrorPtr bare = DizEvozidizConnection::sqliteErrorWithCode(SQLITE_BUSY, nullptr);
  EXPECT_EQ(bare->code(), SQLITE_BUSY);
  // A null message leaves userInfo nil, while a message gives the error its description.
  EXPECT_TRUE(bare->userInfo().isNil()) << "no message, no user info";

  struct Case {
    const char* label;
    std::optional<std::string> description;
    platform::ErrorPtr underlying;
    bool hasUserInfo;
  };
  // The four combinations show that userInfo is nil only when both the description and the
  // underlying error are absent.
  const std::vector<Case> cases = {
      {"both", "Error from: sqlite3_backup_step()", withMessage, true},
      {"description only", "Operation cancelled", nullptr, true},
      {"underlying only", std::nullopt, bare, true},
      {"neither", std::nullopt, nullptr, false},
  };
  for (const auto& c : cases) {
    const platform::ErrorPtr error = DizEvozidizConnection::dizErrorWithDescription(c.description, c.underlying);
    EXPECT_EQ(error->domain(), "DizEvozidiz") << c.label;
    EXPECT_EQ(error->code(), 0) << c.label;
    EXPECT_EQ(error->underlyingError(), c.underlying) << c.label;
    EXPECT_EQ(!error->userInfo().isNil(), c.hasUserInfo) << c.label;
    // The description is checked only when one was given.
    if (c.description) {
      EXPECT_EQ(error->localizedDescription(), *c.description) << c.label;
    }
  }
}

}  // namespace
