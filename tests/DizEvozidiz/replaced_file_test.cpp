// Another file put in place of the database file while the store has it open (a file-sync tool's
// "cp copy dir/.tmp && mv dir/.tmp file"): nothing is committed to the file no path names any more.
// The store keeps what it held beside the new file, says where, and goes on with the new file, the
// connections' caches too; the commit that found the replacement is refused and commits when run
// again. A file taken away, or one that is no database, gets the store's own file back.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "transaction_test_support.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> keysOf(const DizEvozidizConnection::Ptr& connection) {
  std::set<std::string> keys;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    for (const std::string& key : t.allKeysInCollection("rows")) keys.insert(key);
  });
  return keys;
}

// The rows of the store file at `path` and whether SQLite finds it whole, read with SQLite alone.
struct Content {
  std::set<std::string> keys;
  std::string integrity;
};
Content contentOf(const fs::path& path) {
  Content content;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key FROM database2 WHERE collection = 'rows';", -1, &statement, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      content.keys.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      content.integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string("\n");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return content;
}

std::set<std::string> rowKeys(const std::string& prefix, int from, int to) {
  std::set<std::string> keys;
  for (int i = from; i < to; ++i) keys.insert(prefix + std::to_string(i));
  return keys;
}

// The way file-sync tools put a file in place: written beside it, then renamed over it.
void putInPlace(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.parent_path() / ".sync-tmp";
  std::ofstream(temporary, std::ios::binary) << bytes;
  fs::rename(temporary, path);
}

// A commit of the row "typed" held open while `replace` puts another copy at the path: whether it
// went through (its refusal in `refusal`).
bool commitWhile(const std::shared_ptr<DizEvozidizConnection>& writer, const std::function<void()>& replace,
                 platform::ErrorPtr* refusal) {
  platform::DispatchSemaphore holding;
  platform::DispatchSemaphore replaced;
  bool committed = true;
  std::thread commit([&] {
    committed = writer->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) {
          t.setObject(platform::Value("v"), "typed", "rows");
          holding.signal();
          static_cast<void>(replaced.wait(30));
        },
        refusal);
  });
  static_cast<void>(holding.wait(30));
  replace();
  replaced.signal();
  commit.join();
  return committed;
}

// The notifications of replacement the store posted (main queue).
class ReplacedNotifications {
 public:
  ReplacedNotifications() {
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizFileReplacedNotification), nullptr, nullptr,
        [this](const platform::NotificationPtr& notification) {
          kept_.push_back(notification->userInfo()["keptCopyPath"].asString());
        });
  }
  ~ReplacedNotifications() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  // Waits (running the main loop) until `count` were posted.
  const std::vector<std::string>& waitFor(std::size_t count) {
    platform::runMainLoopUntil([&] { return kept_.size() >= count; }, 30);
    return kept_;
  }

 private:
  platform::NotificationCenter::ObserverToken token_;
  std::vector<std::string> kept_;
};

}  // namespace

TEST(DizReplacedFile, WhatTheStoreHeldIsKeptAndTheNewFileIsUsed) {
  const struct {
    const char* label;
    bool commitUnderWay;  // the replacement happens while a commit holds the writers
  } cases[] = {
      {"heard by the watch on the folder", false},
      {"found by a commit under way", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    auto database = DizEvozidiz::create(path.string());
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    auto reader = database->newConnection();
    for (int i = 0; i < 150; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
    diztest::StoreFixture::put(writer, "a10", platform::Value("older"), "rows");
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    const std::string olderCopy = zorvel::test::readFileText(path);  // the file alone holds every row
    for (int i = 150; i < 200; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
    diztest::StoreFixture::put(writer, "a10", platform::Value("newer"), "rows");
    // A reader that has the newer value cached, and one that holds its snapshot.
    EXPECT_EQ(diztest::StoreFixture::get(reader, "a10", "rows").asString(), "newer");
    auto holder = database->newConnection();
    holder->beginLongLivedReadTransaction();

    if (c.commitUnderWay) {
      platform::ErrorPtr refusal;
      EXPECT_FALSE(commitWhile(
          writer, [&] { putInPlace(path, olderCopy); }, &refusal))
          << "a commit went to the file no path names";
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->code(), DizEvozidizErrorFileReplaced);
    } else {
      putInPlace(path, olderCopy);
      replaced.waitFor(1);
    }
    // Run again (or the first time): it goes to the file now in place.
    diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    const std::vector<std::string>& kept = replaced.waitFor(1);
    ASSERT_EQ(kept.size(), 1u) << "the replacement was not told once";
    EXPECT_EQ(kept[0], path.string() + ".0.corrupt");

    std::set<std::string> expected = rowKeys("a", 0, 150);
    expected.insert("typed");
    EXPECT_EQ(keysOf(writer), expected);
    EXPECT_EQ(diztest::StoreFixture::get(reader, "a10", "rows").asString(), "older") << "a cache kept the old file's";
    // The long-lived reader reads what it read until it moves.
    EXPECT_EQ(keysOf(holder).size(), 200u);
    holder->endLongLivedReadTransaction();
    EXPECT_EQ(keysOf(holder), expected);

    holder.reset();
    reader.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    // The file in use holds the new file's rows and what was typed since, alone and whole.
    EXPECT_FALSE(fs::exists(path.string() + "-wal") && fs::file_size(path.string() + "-wal") > 0);
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
    // What the store held is kept whole beside it: every row, nothing typed after the replacement.
    const Content held = contentOf(kept[0]);
    EXPECT_EQ(held.keys, rowKeys("a", 0, 200));
    EXPECT_EQ(held.integrity, "ok\n");
    // The next opening finds nothing to set aside.
    auto reopened = DizEvozidiz::create(path.string());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->unmatchedWalCopyPath(), "");
    EXPECT_FALSE(reopened->damagedFileSalvage());
    EXPECT_EQ(keysOf(reopened->newConnection()), expected);
    diztest::StoreFixture::closeDatabase(reopened);
  }
}

// A path that names no file any more, or a file the store cannot open, gets the store's own file
// back: nothing it held is lost.
TEST(DizReplacedFile, TheStoresOwnFileComesBackWhereNoneItCanUseIsInPlace) {
  const struct {
    const char* label;
    std::optional<std::string> putThere;  // none: the file is taken away
  } cases[] = {
      {"the file taken away", std::nullopt},
      {"a file that is no database put in place", std::string(8192, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    auto database = DizEvozidiz::create(path.string());
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    for (int i = 0; i < 20; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
    if (c.putThere)
      putInPlace(path, *c.putThere);
    else
      fs::remove(path);
    // The commit that finds it (or comes after the watch's turn) keeps every row.
    platform::ErrorPtr refusal;
    if (!writer->readWriteWithBlock(
            [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "typed", "rows"); },
            &refusal)) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->code(), DizEvozidizErrorFileReplaced);
      diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    }
    std::set<std::string> expected = rowKeys("a", 0, 20);
    expected.insert("typed");
    EXPECT_EQ(keysOf(writer), expected);
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
    if (c.putThere) {
      bool keptAsItWas = false;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        if (entry.path().extension() == ".corrupt" && zorvel::test::readFileText(entry.path()) == *c.putThere)
          keptAsItWas = true;
      EXPECT_TRUE(keptAsItWas) << "the file put in place was not kept as it was";
    }
  }
}

namespace {

// The way a backup is copied back with cp: the same file, emptied and written again.
void writeOverInPlace(const fs::path& path, const std::string& bytes) {
  struct stat before = {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  struct stat after = {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino) << "the file was replaced, not written over";
}

}  // namespace

// A copy written over the file in place (the same file, emptied and written again) while the store
// has it open: nothing of the store's WAL goes into it, neither a commit nor a checkpoint. The file
// as found and the store's WAL are kept aside as they are, and the store goes on with the copy.
TEST(DizReplacedFile, ACopyWrittenOverTheFileInPlaceIsUsedAloneAndWhatTheStoreHeldKept) {
  enum class Road { Watch, CommitUnderWay, Close };
  const struct {
    const char* label;
    Road road;
    bool sameSize;      // the copy has the size the file has (only a page in the middle differs)
    bool multiProcess;  // other processes may use the file (their checkpoints are not heard)
  } cases[] = {
      {"heard by the watch", Road::Watch, false, false},
      {"a copy of the same size, heard by the watch", Road::Watch, true, false},
      {"found by a commit under way", Road::CommitUnderWay, false, false},
      {"found when the store closes", Road::Close, false, false},
      {"with other processes, heard by the watch", Road::Watch, false, true},
      {"with other processes, found by a commit under way", Road::CommitUnderWay, false, true},
      {"with other processes, found when the store closes", Road::Close, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    for (int i = 0; i < 150; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
    diztest::StoreFixture::put(writer, "a10", platform::Value("older"), "rows");
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    const std::string olderCopy = zorvel::test::readFileText(path);  // the file alone holds every row
    if (c.sameSize) {
      diztest::StoreFixture::put(writer, "a10", platform::Value("newer"), "rows");
      ASSERT_TRUE(database->checkpointAndEmptyWal(5));
      ASSERT_EQ(fs::file_size(path), olderCopy.size());
      diztest::StoreFixture::put(writer, "a11", platform::Value("newer"), "rows");
    } else {
      for (int i = 150; i < 200; ++i)
        diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
      diztest::StoreFixture::put(writer, "a10", platform::Value("newer"), "rows");
    }

    bool typed = true;
    if (c.road == Road::CommitUnderWay) {
      platform::ErrorPtr refusal;
      EXPECT_FALSE(commitWhile(
          writer, [&] { writeOverInPlace(path, olderCopy); }, &refusal))
          << "a commit went into the file written over";
      EXPECT_TRUE(refusal);
      if (refusal) EXPECT_EQ(refusal->code(), DizEvozidizErrorFileReplaced);
      diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    } else if (c.road == Road::Watch) {
      writeOverInPlace(path, olderCopy);
      EXPECT_EQ(replaced.waitFor(1).size(), 1u) << "the watch did not hear it";
      diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    } else {
      // The watch's check waits behind a writer until the store is released: the release finds the
      // file written over itself.
      auto writing = std::make_shared<platform::DispatchSemaphore>();
      DizInternal(*database).writeQueue()->async([writing] { static_cast<void>(writing->wait(30)); });
      writeOverInPlace(path, olderCopy);
      EXPECT_TRUE(platform::runMainLoopUntil([&] { return DizInternal(*database).fileCheckDue() == 2; }, 30))
          << "the watch did not hear the file written";
      writer.reset();
      const std::weak_ptr<DizEvozidiz> released = database;
      std::thread releasing([&] { database.reset(); });
      platform::runMainLoopUntil([&] { return released.expired(); }, 30);
      writing->signal();
      releasing.join();
      typed = false;
    }
    std::set<std::string> expected = rowKeys("a", 0, 150);
    if (typed) {
      expected.insert("typed");
      EXPECT_EQ(keysOf(writer), expected);
      EXPECT_EQ(diztest::StoreFixture::get(writer, "a10", "rows").asString(), "older");
    }
    writer.reset();
    if (database) diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();

    // The copy is in use alone and whole, with what was typed since.
    EXPECT_FALSE(fs::exists(path.string() + "-wal") && fs::file_size(path.string() + "-wal") > 0);
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
    // The file as found is kept, byte for byte, with the store's WAL beside it under a name no
    // SQLite program reads with it.
    const std::string kept = path.string() + ".0.corrupt";
    const std::string keptWal = DizEvozidiz::unmatchedWalPath(kept);
    ASSERT_TRUE(fs::exists(kept)) << "nothing was kept aside";
    EXPECT_TRUE(zorvel::test::readFileText(kept) == olderCopy) << "the file kept is not the one found";
    EXPECT_TRUE(fs::exists(keptWal)) << "the store's WAL was not kept";
    EXPECT_FALSE(fs::exists(kept + "-wal")) << "the WAL is kept under the name SQLite reads with the copy";
    EXPECT_FALSE(fs::exists(path.string() + ".1.corrupt"));
    if (c.road != Road::Close) {
      const std::vector<std::string>& told = replaced.waitFor(1);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], kept);
    } else {
      EXPECT_EQ(replaced.waitFor(0).size(), 0u) << "the watch's check ran before the release";
    }
    // The next opening uses the copy as it is.
    auto reopened = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->unmatchedWalCopyPath(), "");
    EXPECT_FALSE(reopened->damagedFileSalvage());
    EXPECT_EQ(keysOf(reopened->newConnection()), expected);
    diztest::StoreFixture::closeDatabase(reopened);
    // What the store held stays as it was kept: opened by SQLite (as the sqlite3 shell opens it) or
    // by the store, the copy is the file as found, never read with the WAL kept beside it.
    const std::string walKept = zorvel::test::readFileText(keptWal);
    const Content keptContent = contentOf(kept);
    EXPECT_EQ(keptContent.integrity, "ok\n") << "SQLite read the copy kept with the store's WAL";
    EXPECT_EQ(keptContent.keys, rowKeys("a", 0, 150));
    auto keptOpened = DizEvozidiz::create(kept, options);
    ASSERT_TRUE(keptOpened);
    EXPECT_EQ(keptOpened->unmatchedWalCopyPath(), "");
    EXPECT_EQ(keysOf(keptOpened->newConnection()), rowKeys("a", 0, 150));
    diztest::StoreFixture::closeDatabase(keptOpened);
    EXPECT_TRUE(zorvel::test::readFileText(keptWal) == walKept) << "opening the copy changed the WAL kept beside it";
  }
}

// The file's folder renamed while the store has the file open: no file was put in place (the file
// is the store's own, wherever the folder went), so nothing is kept aside or followed; the watch
// hears the folder move, every commit is refused as the folder's (it used to be refused as if
// another file had been put in place, after a failed try at keeping a copy beside the path), and
// commits go through again, into the same file, once the folder is back.
TEST(DizReplacedFile, AFolderMovedAwayRefusesCommitsUntilItIsBack) {
  for (const bool multiProcess : {false, true}) {
    SCOPED_TRACE(multiProcess ? "with other processes" : "alone");
    zorvel::test::TempDir dir;
    const fs::path folder = dir / "folder";
    const fs::path away = dir / "away";
    fs::create_directories(folder);
    const fs::path path = folder / "store.sqlite";
    ReplacedNotifications replaced;
    diztest::LogCapture log;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    for (int i = 0; i < 20; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");

    fs::rename(folder, away);
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return log->contains("is no longer at its path"); }, 30))
        << "the watch did not hear the folder move";
    for (int attempt = 0; attempt < 2; ++attempt) {
      platform::ErrorPtr refusal;
      EXPECT_FALSE(writer->readWriteWithBlock(
          [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "typed", "rows"); }, &refusal));
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->domain(), DizEvozidizErrorDomain);
      EXPECT_EQ(refusal->code(), DizEvozidizErrorFolderMoved) << refusal->description();
    }
    EXPECT_FALSE(fs::exists(folder)) << "something was made at the folder's path";
    for (const auto& entry : fs::directory_iterator(away))
      EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << "set aside: " << entry.path();

    fs::rename(away, folder);
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return log->contains("is back at its path"); }, 30))
        << "the watch did not hear the folder come back";
    diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    std::set<std::string> expected = rowKeys("a", 0, 20);
    expected.insert("typed");
    EXPECT_EQ(keysOf(writer), expected);
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    EXPECT_TRUE(replaced.waitFor(0).empty()) << "the folder's move was taken for another file put in place";
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
  }
}

// The store's own checkpoints (passes beside the writers, truncations, on every thread they run on)
// are never taken for another program writing over the file, alone or beside other processes.
TEST(DizReplacedFile, TheStoresOwnCheckpointsAreNeverTakenForACopyWrittenOver) {
  for (const bool multiProcess : {false, true}) {
    SCOPED_TRACE(multiProcess ? "with other processes" : "alone");
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    DizEvozidizOptions options;
    options.aggressiveWALTruncationSize = 16 * 1024;  // a pass or a truncation after nearly every commit
    options.enableMultiProcessSupport = multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    auto reader = database->newConnection();
    std::atomic<bool> done{false};
    std::thread emptying([&] {
      while (!done.load()) static_cast<void>(database->checkpointAndEmptyWal(1));
    });
    std::thread reading([&] {
      while (!done.load()) static_cast<void>(keysOf(reader));
    });
    std::set<std::string> expected;
    for (int i = 0; i < 100; ++i) {
      const std::string key = "r" + std::to_string(i);
      // Values of every size: the file grows and pages move.
      diztest::StoreFixture::put(writer, key, platform::Value(std::string(std::size_t(100 + (i * 397) % 6000), 'x')),
                                 "rows");
      expected.insert(key);
      if (i % 20 == 19) {
        diztest::StoreFixture::put(writer, "r" + std::to_string(i - 10), platform::Value("short"), "rows");
        EXPECT_FALSE(DizInternal(*database).fileRewrittenUnder(true)) << "after commit " << i;
      }
    }
    done = true;
    emptying.join();
    reading.join();
    EXPECT_FALSE(DizInternal(*database).fileRewrittenUnder(true));
    EXPECT_EQ(keysOf(writer), expected);
    reader.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    EXPECT_EQ(replaced.waitFor(0).size(), 0u) << "the store's own writes were taken for another program's";
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".corrupt") << entry.path();
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
  }
}
