/*
 * Drives the abstract database logger through a memory subclass that counts each storage hook and,
 * at every save, records how many accepted entries were pending. Each test sets the logger's
 * options, adds it to the LGLog hub, logs identical entries and checks the counters and batch
 * sizes. Saves and deletes come from the logger's own queue and timers. The tests therefore read
 * state only after a barrier: a getter call, LGLog::flushLog, or waitUntil for timed work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "logging/database_logger.h"
#include "logging/log_test_support.h"
#include "platform/system/locks.h"

using logtest::HubTest;
using logtest::waitUntil;

namespace {

// Keeps accepted texts in memory; records every storage call and what was pending at each save.
class MemoryDatabaseLogger : public LGAbstractDatabaseLogger {
  ZORVEL_CLASS(MemoryDatabaseLogger, LGAbstractDatabaseLogger)

 public:
  // When false, db_log refuses every entry, which is how the tests show that refused entries count
  // toward no threshold and reach no save.
  std::atomic<bool> accept{true};
  // Atomic because the test thread reads them while the hooks run on the logger's queue or timers.
  std::atomic<int> saves{0}, deletes{0}, savesAndDeletes{0};

  // A copy taken under the mutex, holding one size per save or combined save, in the order they
  // happened.
  std::vector<std::size_t> savedBatches() {
    platform::MutexLock lock(mutex_);
    return batches_;
  }
  std::size_t pending() {
    platform::MutexLock lock(mutex_);
    return pending_.size();
  }

 protected:
  // Returns whether the entry was taken; only taken entries are kept as text for the next save.
  bool db_log(const LGLogMessagePtr& message) override {
    if (!accept) return false;
    platform::MutexLock lock(mutex_);
    pending_.push_back(message->message());
    return true;
  }
  // The batch is recorded before the count rises, so a test that waits on saves then finds that
  // batch in savedBatches.
  void db_save() override {
    take();
    ++saves;
  }
  void db_delete() override { ++deletes; }
  // Records its batch the same way db_save does, so combined saves also show up in savedBatches.
  void db_saveAndDelete() override {
    take();
    ++savesAndDeletes;
  }

 private:
  // Each batch is the pending count at that moment; clearing keeps an entry from being counted in
  // two batches.
  void take() {
    platform::MutexLock lock(mutex_);
    batches_.push_back(pending_.size());
    pending_.clear();
  }
  platform::Mutex mutex_;
  std::vector<std::string> pending_;
  std::vector<std::size_t> batches_;
};

class DatabaseLoggerTest : public HubTest {
 protected:
  std::shared_ptr<MemoryDatabaseLogger> logger_ = platform::make<MemoryDatabaseLogger>();
  void add() {
    LGLog::addLogger(logger_);
    logger_->saveThreshold();  // waits until didAddLogger has run
  }
  void log(int count) {
    for (int i = 0; i < count; ++i) LGLog::logMessage(false, "entry", LGLogLevelAll, LGLogFlagInfo, 0, "/f.m", "f", 1);
  }
};

}  // namespace

// The setters are checked through the getters without adding the logger to the hub; negative and
// zero values are stored as given.
TEST_F(DatabaseLoggerTest, DefaultsAndSettersThroughTheQueues) {
  EXPECT_EQ(logger_->saveThreshold(), 500u);
  EXPECT_EQ(logger_->saveInterval(), 60.0);
  EXPECT_EQ(logger_->maxAge(), 604800.0);
  EXPECT_EQ(logger_->deleteInterval(), 300.0);
  EXPECT_FALSE(logger_->deleteOnEverySave());
  logger_->setSaveThreshold(7);
  logger_->setSaveInterval(-1);
  logger_->setMaxAge(10);
  logger_->setDeleteInterval(0);
  logger_->setDeleteOnEverySave(true);
  EXPECT_EQ(logger_->saveThreshold(), 7u);
  EXPECT_EQ(logger_->saveInterval(), -1.0);
  EXPECT_EQ(logger_->maxAge(), 10.0);
  EXPECT_EQ(logger_->deleteInterval(), 0.0);
  EXPECT_TRUE(logger_->deleteOnEverySave());
}

// The 500th entry saves a batch of exactly 500 and the count starts again: 499 more make no save,
// and the next one makes the second.
TEST_F(DatabaseLoggerTest, ThresholdSavesExactlyAtItsCount) {
  add();
  log(499);
  EXPECT_EQ(logger_->saves, 0);
  log(1);
  EXPECT_EQ(logger_->savedBatches(), std::vector<std::size_t>{500});
  log(499);
  EXPECT_EQ(logger_->saves, 1);
  log(1);
  EXPECT_EQ(logger_->savedBatches(), (std::vector<std::size_t>{500, 500}));
}

TEST_F(DatabaseLoggerTest, RefusedEntriesAreNeverCountedOrSaved) {
  logger_->accept = false;
  logger_->setSaveThreshold(1);
  add();
  log(5);
  LGLog::flushLog();
  EXPECT_EQ(logger_->saves, 0);
}

// Threshold 0 turns off saving by count, so all 1200 entries wait for the flush, which saves them
// as one batch.
TEST_F(DatabaseLoggerTest, ThresholdZeroLeavesSavingToFlushes) {
  logger_->setSaveThreshold(0);
  add();
  log(1200);
  EXPECT_EQ(logger_->saves, 0);
  LGLog::flushLog();
  EXPECT_EQ(logger_->savedBatches(), std::vector<std::size_t>{1200});
  LGLog::flushLog();  // nothing pending: no empty save
  EXPECT_EQ(logger_->saves, 1);
}

// Setting 0 with 10 pending saves nothing, setting 10 with 10 pending saves them at once, and
// afterwards 3 entries under a threshold of 4 stay pending.
TEST_F(DatabaseLoggerTest, LoweringTheThresholdBelowThePendingCountSavesAtOnceButZeroDoesNot) {
  add();
  log(10);
  logger_->setSaveThreshold(0);
  EXPECT_EQ(logger_->saveThreshold(), 0u);
  EXPECT_EQ(logger_->saves, 0);
  logger_->setSaveThreshold(10);
  EXPECT_EQ(logger_->saveThreshold(), 10u);
  EXPECT_EQ(logger_->savedBatches(), std::vector<std::size_t>{10});
  log(3);
  logger_->setSaveThreshold(4);
  // Waits until the threshold change has been applied before the count is read.
  logger_->saveThreshold();
  EXPECT_EQ(logger_->saves, 1);  // 3 pending, threshold 4: not reached
}

// With a 50 ms interval, the timer that the first entry starts saves all three entries as one
// batch.
TEST_F(DatabaseLoggerTest, TheSaveTimerSavesTheFirstEntryAfterTheInterval) {
  logger_->setSaveInterval(0.05);
  add();
  log(3);
  ASSERT_TRUE(waitUntil([&] { return logger_->saves == 1; }));
  EXPECT_EQ(logger_->savedBatches(), std::vector<std::size_t>{3});
  // Suspended until the next first entry.
  log(1);
  ASSERT_TRUE(waitUntil([&] { return logger_->saves == 2; }));
  EXPECT_EQ(logger_->savedBatches(), (std::vector<std::size_t>{3, 1}));
}

// Each interval gets its own logger, so the second pass starts with no pending entries and no
// batches.
TEST_F(DatabaseLoggerTest, ANonPositiveIntervalMeansNoTimer) {
  for (double interval : {0.0, -5.0}) {
    auto logger = platform::make<MemoryDatabaseLogger>();
    logger->setSaveInterval(interval);
    logger->setSaveThreshold(3);
    LGLog::addLogger(logger);
    for (int i = 0; i < 4; ++i) LGLog::logMessage(false, "e", LGLogLevelAll, LGLogFlagInfo, 0, "/f.m", "f", 1);
    // Four entries under threshold 3: the count saves the first three, and no timer saves the
    // fourth.
    EXPECT_EQ(logger->savedBatches(), std::vector<std::size_t>{3});
    LGLog::removeLogger(logger);  // saves the last one
    LGLog::flushLog();
    logger->saveThreshold();
    EXPECT_EQ(logger->savedBatches(), (std::vector<std::size_t>{3, 1}));
  }
}

// The first entry is already older than the new one-microsecond interval, so shortening the
// interval saves at once instead of waiting out the hour.
TEST_F(DatabaseLoggerTest, ShorterIntervalWhoseTimeHasPassedSavesAtOnce) {
  logger_->setSaveInterval(3600);
  add();
  log(2);
  EXPECT_EQ(logger_->saves, 0);
  logger_->setSaveInterval(1e-6);
  ASSERT_TRUE(waitUntil([&] { return logger_->saves == 1; }));
}

// Traced from the default of 604800: 86400 is shorter and deletes (1); the same or a longer age, 0
// and -1 delete nothing; 100 switches aging back on (2); 50 is shorter again (3).
TEST_F(DatabaseLoggerTest, MaxAgeChangesDeleteOnlyWhenShorterOrSwitchedOn) {
  add();
  struct Step {
    double maxAge;
    int deletesAfter;
  };
  const Step steps[] = {{86400, 1}, {604800, 1}, {604800, 1}, {0, 1}, {-1, 1}, {100, 2}, {50, 3}};
  for (const Step& step : steps) {
    logger_->setMaxAge(step.maxAge);
    logger_->maxAge();
    EXPECT_EQ(logger_->deletes, step.deletesAfter) << step.maxAge;
  }
}

// The delete timer fires repeatedly at 20 ms while an age is set. Once the age is 0, neither a new
// interval nor an explicit delete request calls db_delete.
TEST_F(DatabaseLoggerTest, TheDeleteTimerRunsEveryIntervalWhileMaxAgeIsSet) {
  logger_->setDeleteInterval(0.02);
  add();
  ASSERT_TRUE(waitUntil([&] { return logger_->deletes >= 3; }));
  logger_->setMaxAge(0);  // stops the timer
  logger_->maxAge();
  int stopped = logger_->deletes;
  logger_->setDeleteInterval(0.01);  // no timer without an age
  logger_->deleteOldLogEntries();    // nor a delete
  logger_->deleteInterval();
  EXPECT_EQ(logger_->deletes, stopped);
}

// Threshold 2 and four entries make two combined saves; the explicit save afterwards finds nothing
// pending and calls no hook.
TEST_F(DatabaseLoggerTest, DeleteOnEverySaveUsesTheCombinedCall) {
  logger_->setDeleteOnEverySave(true);
  logger_->setSaveThreshold(2);
  add();
  log(4);
  logger_->savePendingLogEntries();
  logger_->saveThreshold();
  EXPECT_EQ(logger_->savesAndDeletes, 2);
  EXPECT_EQ(logger_->saves, 0);
}

TEST_F(DatabaseLoggerTest, UnregisteringSavesWhatIsPending) {
  add();
  log(7);
  LGLog::removeLogger(logger_);
  LGLog::flushLog();
  logger_->saveThreshold();
  EXPECT_EQ(logger_->savedBatches(), std::vector<std::size_t>{7});
}

// Setting and saving from inside a block synced onto the logger's own queue take effect there: the
// block finishes, and the new threshold of 3 then saves the next three entries.
TEST_F(DatabaseLoggerTest, SettersFromTheLoggersOwnQueueApplyAtOnce) {
  add();
  std::uint64_t seen = 0;
  logger_->loggerQueue()->sync([&] {
    logger_->setSaveThreshold(3);
    logger_->savePendingLogEntries();
    seen = 1;
  });
  EXPECT_EQ(seen, 1u);
  log(3);
  EXPECT_EQ(logger_->savedBatches(), std::vector<std::size_t>{3});
}
