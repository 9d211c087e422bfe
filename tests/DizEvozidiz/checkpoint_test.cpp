#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/system/date.h"
#include "support/close_database.h"
#include "support/temp_dir.h"
#include "transaction_test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs until every checkpoint pass queued so far, and the truncation it may queue, has finished.
void drainCheckpoints(const DizEvozidiz::Ptr& database) {
  database->snapshot();  // start-up done: its own checkpoint pass is queued
  DizInternal(*database).checkpointQueue()->sync([] {});
  DizInternal(*database).writeQueue()->sync([] {});
  DizInternal(*database).snapshotQueue()->sync([] {});
}

TEST(DizEvozidizCheckpoint, TruncatesTheWalOnlyAtOrAboveTheThreshold) {
  struct Case {
    std::uint64_t threshold;
    bool truncated;
  };
  for (Case c : {Case{64 * 1024, true}, Case{64 * 1024 * 1024, false}}) {
    SCOPED_TRACE(c.threshold);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "wal.sqlite";
    DizEvozidizOptions options;
    options.aggressiveWALTruncationSize = c.threshold;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    drainCheckpoints(database);

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA wal_autocheckpoint = 0; CREATE TABLE bulk (b);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
                           " INSERT INTO bulk SELECT randomblob(3000) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);  // not the last handle: the WAL stays as it is
    const auto walBefore = fs::file_size(database->databasePath_wal());
    ASSERT_GT(walBefore, 64u * 1024u);

    DizInternal(*database).asyncCheckpoint(0);
    drainCheckpoints(database);
    const auto walAfter = fs::file_size(database->databasePath_wal());
    if (c.truncated)
      EXPECT_EQ(walAfter, 0u);
    else
      EXPECT_EQ(walAfter, walBefore);

    // Whatever happened to the WAL, the data reached the main file.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*) FROM bulk", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 60);
    sqlite3_finalize(statement);
    sqlite3_close(reader);
    zorvel::test::closeDatabase(database);
  }
}

class FakeConnection : public DizEvozidizConnectionHooks {
 public:
  void maybeResetLongLivedReadTransaction() override { ++resets; }
  std::atomic<int> resets{0};
};

TEST(DizEvozidizCheckpoint, NudgesOnlyLongLivedReadersAtTheLatestSnapshot) {
  zorvel::test::TempDir dir;
  auto database = DizEvozidiz::create((dir / "nudge.sqlite").string());
  ASSERT_TRUE(database);
  drainCheckpoints(database);

  auto current = std::make_shared<FakeConnection>();
  auto behind = std::make_shared<FakeConnection>();
  auto shortLived = std::make_shared<FakeConnection>();
  auto gone = std::make_shared<FakeConnection>();
  auto makeState = [&](const std::shared_ptr<FakeConnection>& c, bool longLived, std::uint64_t last) {
    auto state = std::make_shared<DizEvozidizConnectionState>(c);
    state->longLivedReadTransaction = longLived;
    state->lastTransactionSnapshot = last;
    DizInternal(*database).addConnectionState(state);
  };
  DizInternal(*database).snapshotQueue()->sync([&] { DizInternal(*database).setSnapshotOnSnapshotQueue(5); });
  makeState(current, true, 5);
  makeState(behind, true, 4);
  makeState(shortLived, false, 5);
  makeState(gone, true, 5);
  const DizEvozidizConnectionHooks* goneIdentity = gone.get();
  gone.reset();  // a released connection is skipped

  DizInternal(*database).asyncCheckpoint(5);
  drainCheckpoints(database);
  EXPECT_EQ(current->resets.load(), 1);
  EXPECT_EQ(behind->resets.load(), 0);
  EXPECT_EQ(shortLived->resets.load(), 0);

  DizInternal(*database).removeConnectionState(current.get());
  DizInternal(*database).removeConnectionState(goneIdentity);
  std::size_t remaining = 0;
  DizInternal(*database).snapshotQueue()->sync(
      [&] { remaining = DizInternal(*database).connectionStatesOnSnapshotQueue().size(); });
  EXPECT_EQ(remaining, 2u);
  DizInternal(*database).asyncCheckpoint(5);
  drainCheckpoints(database);
  EXPECT_EQ(current->resets.load(), 1);
  zorvel::test::closeDatabase(database);
}

// A reader that keeps its read transaction open holds WAL frames that no truncation can reset. The
// writer goes on committing (its write queue is what a truncation holds) and the WAL is truncated
// once the reader lets go. A truncation that waited for such a reader would hold the write queue,
// and every commit behind it, for its whole busy time-out (two seconds): none may wait it out.
TEST(DizEvozidizCheckpoint, AReaderHoldingItsSnapshotNeverStallsTheWriter) {
  zorvel::test::TempDir dir;
  DizEvozidizOptions options;
  options.pragmaSynchronous = 0;               // the disk is not under test
  options.aggressiveWALTruncationSize = 4096;  // every pass finds the WAL large
  auto database = DizEvozidiz::create((dir / "pinned.sqlite").string(), options);
  ASSERT_TRUE(database);
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  auto commit = [&](int i) {
    EXPECT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(platform::Value(std::string(2000, 'x') + std::to_string(i)), "k" + std::to_string(i % 7), "c");
    }));
  };
  auto timedOut = [&] { return DizInternal(*database).truncationWaitsTimedOut(); };
  commit(0);
  drainCheckpoints(database);

  // The reader moves its snapshot now and then, as a display does after each change; in between it
  // stays behind the writer, and every pass finds a large WAL that it pins.
  reader->beginLongLivedReadTransaction();
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 4; ++i) {
      commit(round * 4 + i + 1);
      DizInternal(*database).asyncCheckpoint(0);  // as a reader's end or another process would ask
    }
    if (round % 3 == 1) reader->beginLongLivedReadTransaction();
  }
  drainCheckpoints(database);
  EXPECT_EQ(timedOut(), 0u);
  EXPECT_GT(fs::file_size(database->databasePath_wal()), 0u);

  // Moved to the latest commit, the reader is nudged onto the checkpointed file, and the truncation
  // goes through while its long-lived read transaction stays open.
  reader->beginLongLivedReadTransaction();
  DizInternal(*database).asyncCheckpoint(0);
  drainCheckpoints(database);
  EXPECT_EQ(fs::file_size(database->databasePath_wal()), 0u);
  EXPECT_TRUE(reader->isInLongLivedReadTransaction());

  // Left behind again, it pins the WAL until it lets go; then the next pass truncates.
  for (int i = 0; i < 4; ++i) {
    commit(100 + i);
    DizInternal(*database).asyncCheckpoint(0);
  }
  drainCheckpoints(database);
  EXPECT_EQ(timedOut(), 0u);
  EXPECT_GT(fs::file_size(database->databasePath_wal()), 0u);
  reader->endLongLivedReadTransaction();
  DizInternal(*database).asyncCheckpoint(0);
  drainCheckpoints(database);
  EXPECT_EQ(fs::file_size(database->databasePath_wal()), 0u);
  EXPECT_EQ(timedOut(), 0u);
  writer.reset();
  reader.reset();
  zorvel::test::closeDatabase(database);
}

// Another program's reader (a backup tool, a sqlite3 shell) holds a read transaction begun before
// the store's commits, so the WAL passes the truncation size and no checkpoint can empty it. The
// store cannot move that reader nor hear it leave: a truncation that it blocks gives up at once and
// is not tried again until the reader has moved, and no commit waits for one. 500 single-row
// commits take about half a second; a truncation that waited for the reader would hold the write
// queue for its whole busy time-out (two seconds) after every commit past the size. Once the reader
// ends, the next pass truncates the WAL.
TEST(DizEvozidizCheckpoint, AnotherProgramsReaderNeverStallsTheCommits) {
  const struct {
    const char* label;
    bool multiProcess;
  } cases[] = {
      {"without multi-process support", false},
      {"with multi-process support", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "read-elsewhere.sqlite";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < 1500; ++i)
        t.setObject(platform::Value(std::string(24, 'z') + std::to_string(i)), "k" + std::to_string(i), "c");
    }));
    ASSERT_TRUE(database->checkpointAndEmptyWal(30));
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);

    // A generous bound for a loaded machine, which the commits never near unless they wait.
    constexpr std::uint64_t kBound = 60ull * 1000 * 1000 * 1000;
    const std::uint64_t start = platform::monotonicNanoseconds();
    int committed = 0;
    while (committed < 500 && platform::monotonicNanoseconds() - start < kBound) {
      ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value(std::string(24, 'w') + std::to_string(committed)), "w" + std::to_string(committed),
                    "c");
      }));
      ++committed;
    }
    EXPECT_EQ(committed, 500) << "the commits waited for truncations";
    drainCheckpoints(database);
    EXPECT_GT(fs::file_size(database->databasePath_wal()), options.aggressiveWALTruncationSize);
    EXPECT_EQ(DizInternal(*database).truncationWaitsTimedOut(), 0u);

    // The reader lets go: the next commit's pass truncates the WAL.
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    ASSERT_TRUE(writer->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("after"), "after", "c"); }));
    drainCheckpoints(database);
    EXPECT_EQ(fs::file_size(database->databasePath_wal()), 0u);
    std::size_t count = 0;
    writer->readWithBlock([&](DizEvozidizReadTransaction& t) { count = t.numberOfKeysInCollection("c"); });
    EXPECT_EQ(count, 1500u + std::size_t(committed) + 1);
    writer.reset();
    zorvel::test::closeDatabase(database);
  }
}

// Another program's reader (a shell left in a transaction) keeps the WAL from being emptied while
// the store commits. Once that reader ends, the WAL is given back without any commit, close or
// request of the store's: nothing tells the store that the reader went, so it asks again now and
// then while one blocks its truncation.
TEST(DizEvozidizCheckpoint, TheWalIsGivenBackOnceAnotherProgramsReaderEndsWithoutACommit) {
  const struct {
    const char* label;
    bool multiProcess;
  } cases[] = {
      {"without multi-process support", false},
      {"with multi-process support", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "read-elsewhere.sqlite";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    options.pragmaSynchronous = 0;  // the disk is not under test
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    ASSERT_TRUE(writer->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("first"), "first", "c"); }));
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value(std::string(3000, 'w') + std::to_string(i)), "w" + std::to_string(i), "c");
      }));
    drainCheckpoints(database);
    ASSERT_GT(fs::file_size(database->databasePath_wal()), options.aggressiveWALTruncationSize)
        << "the reader did not keep the WAL";

    // The reader ends; the store commits nothing more.
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    // Polled for a generous while: the store asks again within seconds.
    const std::uint64_t until = platform::monotonicNanoseconds() + 60ull * 1000 * 1000 * 1000;
    while (fs::file_size(database->databasePath_wal()) != 0 && platform::monotonicNanoseconds() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fs::file_size(database->databasePath_wal()), 0u)
        << "the WAL was not given back after the reader ended, with no commit after it";
    std::size_t count = 0;
    writer->readWithBlock([&](DizEvozidizReadTransaction& t) { count = t.numberOfKeysInCollection("c"); });
    EXPECT_EQ(count, 401u);
    writer.reset();
    zorvel::test::closeDatabase(database);
  }
}

// While another program's reader keeps the WAL from being emptied, the WAL grows with every commit
// without bound (SQLite's rule). Its passing a size worth noting (32 times the truncation size) is
// logged once, naming the reader as the cause; not before, and not again while the reader stays.
TEST(DizEvozidizCheckpoint, AWalGrownBesideAnotherProgramsReaderIsToldOnce) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "grown.sqlite";
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = true;
  options.pragmaSynchronous = 0;
  options.aggressiveWALTruncationSize = 64 * 1024;  // worth noting from 2 MB on
  constexpr std::uintmax_t kWorthNoting = 32 * 64 * 1024;
  diztest::LogCapture log;
  auto database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  auto writer = database->newConnection();
  ASSERT_TRUE(writer->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("first"), "first", "c"); }));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto told = [&] {
    std::size_t lines = 0;
    for (const std::string& message : log->messages())
      if (message.find("The WAL has grown") != std::string::npos &&
          message.find("another process holds a read transaction") != std::string::npos)
        ++lines;
    return lines;
  };
  int n = 0;
  auto commitUntil = [&](std::uintmax_t walSize) {
    while (fs::file_size(database->databasePath_wal()) < walSize && n < 20000) {
      ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value(std::string(3000, 'w') + std::to_string(n)), "w" + std::to_string(n), "c");
      }));
      ++n;
    }
    drainCheckpoints(database);
  };
  const struct {
    const char* label;
    std::uintmax_t walSize;
    std::size_t toldLines;
  } steps[] = {
      {"below the size worth noting", kWorthNoting / 2, 0},
      {"past it", kWorthNoting + kWorthNoting / 4, 1},
      {"twice past it", 2 * kWorthNoting + kWorthNoting / 4, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_NO_FATAL_FAILURE(commitUntil(step.walSize));
    ASSERT_GE(fs::file_size(database->databasePath_wal()), step.walSize) << "the WAL did not grow";
    EXPECT_EQ(told(), step.toldLines) << "lines telling the WAL's growth beside the reader";
  }
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  writer.reset();
  zorvel::test::closeDatabase(database);
}

// Small commits one after the other: the WAL is written again from its beginning long before it
// reaches the truncation size, so its file never grows much past a quarter of that size.
TEST(DizEvozidizCheckpoint, SmallCommitsKeepRewritingTheStartOfTheWal) {
  zorvel::test::TempDir dir;
  DizEvozidizOptions options;
  options.pragmaSynchronous = 0;  // the disk is not under test
  auto database = DizEvozidiz::create((dir / "small.sqlite").string(), options);
  ASSERT_TRUE(database);
  auto writer = database->newConnection();
  const std::uintmax_t limit = options.aggressiveWALTruncationSize / 4 + 64 * 1024;
  std::uintmax_t largest = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(platform::Value(std::string(300, 'x') + std::to_string(i)), "k" + std::to_string(i % 50), "c");
    }));
    largest = std::max(largest, fs::file_size(database->databasePath_wal()));
  }
  // 600 commits write several megabytes of frames in all.
  EXPECT_LT(largest, limit);
  drainCheckpoints(database);
  std::size_t count = 0;
  writer->readWithBlock([&](DizEvozidizReadTransaction& t) { count = t.numberOfKeysInCollection("c"); });
  EXPECT_EQ(count, 50u);
  writer.reset();
  zorvel::test::closeDatabase(database);
}

// Whether the main file alone (copied without its WAL) holds the key in collection "c".
bool mainFileHoldsKey(const fs::path& path, const fs::path& copy, const std::string& key) {
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM database2 WHERE collection = 'c' AND key = ?", -1, &statement, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(statement) == SQLITE_ROW;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  fs::remove(copy.string() + "-wal");
  fs::remove(copy.string() + "-shm");
  return found;
}

// A commit that leaves the WAL from a quarter of the truncation size up to it is copied back into
// the main file by its own writer before the call returns; one that leaves it smaller stays in the
// WAL. (Nothing is drained here: a pass queued elsewhere could not have run yet for certain.)
TEST(DizEvozidizCheckpoint, AWriterCheckpointsAQuarterFullWalBeforeItReturns) {
  struct Case {
    const char* label;
    std::size_t valueBytes;
    bool inMainFile;
  };
  for (Case c : {Case{"quarter full", 400 * 1024, true}, Case{"small", 100, false}}) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "quarter.sqlite";
    DizEvozidizOptions options;
    options.pragmaSynchronous = 0;  // the disk is not under test
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    drainCheckpoints(database);
    auto writer = database->newConnection();
    ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(platform::Value(std::string(c.valueBytes, 'q')), "k", "c");
    }));
    EXPECT_EQ(mainFileHoldsKey(path, dir / "copy.sqlite", "k"), c.inMainFile);
    writer.reset();
    zorvel::test::closeDatabase(database);
  }
}

TEST(DizEvozidizCheckpoint, PassRequestedBeforeReleaseDoesNothingAfterIt) {
  zorvel::test::TempDir dir;
  auto database = DizEvozidiz::create((dir / "late.sqlite").string());
  ASSERT_TRUE(database);
  auto queue = DizInternal(*database).checkpointQueue();
  std::weak_ptr<DizEvozidiz> weak = database;
  // Hold the checkpoint queue so the pass is still queued when the database goes away.
  std::atomic<bool> release{false};
  database->snapshot();
  queue->async([&] {
    while (!release.load()) std::this_thread::yield();
  });
  DizInternal(*database).asyncCheckpoint(0);
  database.reset();
  release = true;
  queue->sync([] {});
  EXPECT_TRUE(weak.expired());
}

}  // namespace

namespace {

// The frames beside the file: the WAL's size (0 when there is none).
std::uintmax_t walBytes(const fs::path& path) {
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(path.string() + "-wal", missing);
  return missing ? 0 : size;
}

// A database at `path` that does not wait for the disk (the disk is not under test).
DizEvozidiz::Ptr openUnsynced(const fs::path& path) {
  DizEvozidizOptions options;
  options.pragmaSynchronous = 0;
  return DizEvozidiz::create(path.string(), options);
}

// Commits `count` values of 300 bytes, one each, under the keys k0, k1, ...
[[nodiscard]] ::testing::AssertionResult commitKeys(DizEvozidizConnection& writer, int count) {
  for (int i = 0; i < count; ++i)
    if (!writer.readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
          t.setObject(platform::Value(std::string(300, 'e')), "k" + std::to_string(i), "c");
        }))
      return ::testing::AssertionFailure() << "the commit of k" << i << " failed";
  return ::testing::AssertionSuccess();
}

// Commits the key "after", as a program goes on after the WAL was emptied or not.
[[nodiscard]] bool commitAfter(DizEvozidizConnection& writer) {
  return writer.readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value(std::string("after")), "after", "c"); });
}

}  // namespace

// A program about to end with the database open: every commit goes into the file and the WAL is
// emptied, so that the file holds them alone (an older copy put back beside an empty WAL is only
// older). A reader that holds its snapshot (of this process or another) keeps the WAL: after the
// wait the call gives up, saying so, and leaves every commit where it was.
TEST(DizEvozidizCheckpoint, EmptyingTheWalPutsEveryCommitInTheFile) {
  enum class Reader { None, LongLived, OtherProgram };
  const struct {
    const char* label;
    Reader reader;
  } cases[] = {
      {"no reader", Reader::None},
      {"a long-lived read transaction", Reader::LongLived},
      {"another program's read transaction", Reader::OtherProgram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "end.sqlite";
    auto database = openUnsynced(path);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    auto reader = database->newConnection();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The first commits stay in the WAL: a read transaction elsewhere holds the frames.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(commitKeys(*writer, 20));
    // The long-lived reader begins while no checkpoint can copy a frame (the other program's read
    // holds them all), so that it reads them from the WAL: a checkpoint that ran first (the one the
    // start-up queues, late on a busy machine) would have it read the file alone, and the WAL would
    // rightly be emptied under it. A commit then leaves it behind the latest snapshot: a reader on
    // the latest one is moved on once its frames are in the file, and the WAL rightly emptied.
    if (c.reader == Reader::LongLived) {
      reader->beginLongLivedReadTransaction();
      ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value(std::string("newer")), "newer", "c");
      }));
    }
    if (c.reader != Reader::OtherProgram)
      ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    drainCheckpoints(database);
    ASSERT_GT(walBytes(path), 32u);

    const bool emptied = database->checkpointAndEmptyWal(0.5);
    EXPECT_EQ(emptied, c.reader == Reader::None);
    if (emptied) {
      EXPECT_EQ(walBytes(path), 0u) << "frames are left beside the file";
      for (const char* key : {"k0", "k19"}) EXPECT_TRUE(mainFileHoldsKey(path, dir / "copy.sqlite", key)) << key;
    } else {
      EXPECT_GT(walBytes(path), 32u) << "the WAL was emptied under a reader";
    }
    // Commits go on either way; once the reader lets go, the WAL is emptied.
    ASSERT_TRUE(commitAfter(*writer));
    if (c.reader == Reader::LongLived) reader->endLongLivedReadTransaction();
    sqlite3_close(other);
    EXPECT_TRUE(database->checkpointAndEmptyWal(0.5));
    EXPECT_EQ(walBytes(path), 0u);
    EXPECT_TRUE(mainFileHoldsKey(path, dir / "copy.sqlite", "after"));
    reader.reset();
    writer.reset();
    zorvel::test::closeDatabase(database);
  }
}

namespace {

// A read-write transaction of another thread that holds the write queue until it is let go.
class HeldWriteQueue {
 public:
  explicit HeldWriteQueue(const DizEvozidiz::Ptr& database) : connection_(database->newConnection()) {
    thread_ = std::thread([this] {
      static_cast<void>(connection_->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value(std::string("held")), "held", "c");
        holding_.signal();
        // A backstop far beyond any wait under test, so that a test that fails still ends.
        static_cast<void>(letGo_.wait(60));
      }));
    });
    static_cast<void>(holding_.wait(60));
  }
  ~HeldWriteQueue() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    letGo_.signal();
    thread_.join();
    connection_.reset();
  }

 private:
  DizEvozidizConnection::Ptr connection_;
  platform::DispatchSemaphore holding_;
  platform::DispatchSemaphore letGo_;
  std::thread thread_;
};

}  // namespace

// A program about to end waits at most the time it gives for the writers before it: a writer that
// outlasts it leaves the WAL as it is (the call says so at the end of that time, not when the writer
// ends), and one that finishes within it lets the WAL be emptied.
TEST(DizEvozidizCheckpoint, EmptyingTheWalWaitsAtMostTheTimeItIsGiven) {
  const struct {
    const char* label;
    double wait;
    bool writerEndsFirst;
  } cases[] = {
      {"the writer outlasts the wait", 0.3, false},
      {"the writer ends within the wait", 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "end.sqlite";
    auto database = openUnsynced(path);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    ASSERT_TRUE(commitKeys(*writer, 5));
    drainCheckpoints(database);
    ASSERT_GT(walBytes(path), 32u);

    HeldWriteQueue held(database);
    std::thread releaser;
    if (c.writerEndsFirst) releaser = std::thread([&] { held.release(); });
    const std::uint64_t start = platform::monotonicNanoseconds();
    const bool emptied = database->checkpointAndEmptyWal(c.wait);
    const double took = double(platform::monotonicNanoseconds() - start) / 1e9;
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(emptied, c.writerEndsFirst);
    if (c.writerEndsFirst) {
      EXPECT_EQ(walBytes(path), 0u) << "frames are left beside the file";
      EXPECT_TRUE(mainFileHoldsKey(path, dir / "copy.sqlite", "held"));
    } else {
      // Far below the writer's backstop, and generous for a loaded machine.
      EXPECT_LT(took, c.wait + 2.5) << "the call waited for the writer past its time";
      held.release();
      EXPECT_GT(walBytes(path), 32u) << "the WAL was emptied after the call gave up";
    }
    // Commits go on, and the next request empties the WAL.
    ASSERT_TRUE(commitAfter(*writer));
    EXPECT_TRUE(database->checkpointAndEmptyWal(5));
    EXPECT_EQ(walBytes(path), 0u);
    writer.reset();
    zorvel::test::closeDatabase(database);
  }
}
