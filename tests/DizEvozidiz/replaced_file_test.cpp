// Another file put in place of the database file while the store has it open (a file-sync tool's
// "cp copy dir/.tmp && mv dir/.tmp file"): nothing is committed to the file no path names any more.
// The store keeps what it held beside the new file, says where, and goes on with the new file, the
// connections' caches too; the commit that found the replacement is refused and commits when run
// again. A file taken away, or one that is no database, gets the store's own file back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "platform/system/this_thread.h"
#include "support/database_closing.h"
#include "support/file_text.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"
#include "tests/DizEvozidiz/page_damage_test_support.h"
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

// What `got` lacks of `want`, and holds beyond it.
std::string keysApart(const std::set<std::string>& got, const std::set<std::string>& want) {
  std::string text = "missing:";
  for (const std::string& key : want)
    if (!got.contains(key)) text += " " + key;
  text += "; beyond:";
  for (const std::string& key : got)
    if (!want.contains(key)) text += " " + key;
  return text;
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
          const platform::Value& over = notification->userInfo()["rewrittenInPlace"];
          writtenOver_.push_back(over.isBool() && over.asBool());
        });
  }
  ~ReplacedNotifications() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  // Waits (running the main loop) until `count` were posted.
  const std::vector<std::string>& waitFor(std::size_t count) {
    platform::runMainLoopUntil([&] { return kept_.size() >= count; }, 30);
    return kept_;
  }
  // Waits (running the main loop) until `count` were posted or `instead` holds; whether either did.
  bool waitFor(std::size_t count, const std::function<bool()>& instead) {
    return platform::runMainLoopUntil([&] { return kept_.size() >= count || instead(); }, 30);
  }
  std::size_t count() const { return kept_.size(); }
  // Whether each one told a copy written over the file in place.
  const std::vector<bool>& writtenOver() const { return writtenOver_; }

 private:
  platform::NotificationCenter::ObserverToken token_;
  std::vector<std::string> kept_;
  std::vector<bool> writtenOver_;
};

}  // namespace

TEST(DizReplacedFile, WhatTheStoreHeldIsKeptAndTheNewFileIsUsed) {
  const struct {
    const char* label;
    bool commitUnderWay;  // the replacement happens while a commit holds the writers
    // Beside other processes, with every frame in the file (a checkpoint under the reader): the older
    // copy lacks what the frames put there, which is no page of the store's file.
    bool multiProcess;
  } cases[] = {
      {"heard by the watch on the folder", false, false},
      {"found by a commit under way", true, false},
      {"with other processes, every frame in the file, heard by the watch", false, true},
      {"with other processes, every frame in the file, found by a commit under way", true, true},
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
    if (c.multiProcess) EXPECT_FALSE(database->checkpointAndEmptyWal(0.5)) << "the reader keeps the WAL";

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
    auto reopened = DizEvozidiz::create(path.string(), options);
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

// Saves rows a0..a149 and checkpoints them, takes the file then as an older copy, and saves and
// checkpoints a150..a199 after it: the older copy's bytes, none where a checkpoint failed.
std::optional<std::string> saveAfterAnOlderCopy(const DizEvozidizConnection::Ptr& writer, DizEvozidiz& database,
                                                const fs::path& path) {
  for (int i = 0; i < 150; ++i)
    diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
  if (!database.checkpointAndEmptyWal(5)) return std::nullopt;
  std::string olderCopy = zorvel::test::readFileText(path);
  for (int i = 150; i < 200; ++i)
    diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
  if (!database.checkpointAndEmptyWal(5)) return std::nullopt;
  return olderCopy;
}

// Releases `database` on another thread while its write queue waits on `writing`, which is let go
// once the store is gone; true once the store's file has closed.
bool releaseWhileTheWriteQueueWaits(DizEvozidiz::Ptr& database, platform::DispatchSemaphore& writing) {
  const std::string closing = database->databasePath();
  std::thread releasing;
  const bool closed = zorvel::test::releaseUntilClosed(
      closing,
      [&] {
        const std::weak_ptr<DizEvozidiz> released = database;
        releasing = std::thread([&] { database.reset(); });
        platform::runMainLoopUntil([&] { return released.expired(); }, 30);
        writing.signal();
      },
      30);
  releasing.join();
  return closed;
}

}  // namespace

// A copy written over the file in place (the same file, emptied and written again) while the store
// has it open: nothing of the store's WAL goes into it, neither a commit nor a checkpoint. The store
// goes on with the copy, and the rows only its WAL holds (saved since its last checkpoint, which the
// copy lacks) are carried into it; a row the copy holds in another version keeps the copy's, and
// the WAL is kept aside for it. The file as found, byte for byte the copy, is not kept. Found at the
// release, nothing is carried: the file as found and the WAL are kept aside as they are.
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
    // Nothing goes into the file between the checkpoints asked for: the WAL holds every commit since.
    options.aggressiveWALTruncationSize = 64ull * 1024 * 1024;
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
      ASSERT_TRUE(database->checkpointAndEmptyWal(5));
      for (int i = 200; i < 250; ++i)
        diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
      diztest::StoreFixture::put(writer, "a11", platform::Value("newer"), "rows");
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
      EXPECT_TRUE(releaseWhileTheWriteQueueWaits(database, *writing)) << "the database stayed open";
      typed = false;
    }
    // The rows saved since the last checkpoint that the copy lacks come over from the WAL; the
    // rows the copy holds keep its version. What went into the file before (a150 to a199, and a10's
    // newer version) is in neither the copy nor the WAL, but for the rows on a page the WAL holds
    // again (those beside a200).
    std::set<std::string> expected = rowKeys("a", 0, 150);
    if (!c.sameSize && typed)
      for (const std::string& key : rowKeys("a", 200, 250)) expected.insert(key);
    // The rows the file holds: those expected, and, beside them, only rows of the WAL's pages.
    auto withoutWalPagesRows = [&](std::set<std::string> keys) {
      if (!c.sameSize && typed)
        for (const std::string& key : rowKeys("a", 150, 200)) keys.erase(key);
      return keys;
    };
    if (typed) {
      expected.insert("typed");
      const std::set<std::string> inView = withoutWalPagesRows(keysOf(writer));
      EXPECT_TRUE(inView == expected) << keysApart(inView, expected);
      EXPECT_EQ(diztest::StoreFixture::get(writer, "a10", "rows").asString(), "older");
      EXPECT_EQ(diztest::StoreFixture::get(writer, "a11", "rows").asString(), "v");
    }
    writer.reset();
    if (database) diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();

    // The copy is in use alone and whole, with what was typed since.
    EXPECT_FALSE(fs::exists(path.string() + "-wal") && fs::file_size(path.string() + "-wal") > 0);
    const Content now = contentOf(path);
    EXPECT_EQ(withoutWalPagesRows(now.keys), expected);
    EXPECT_EQ(now.integrity, "ok\n");
    const std::string kept = path.string() + ".0.corrupt";
    const std::string keptWal = DizEvozidiz::unmatchedWalPath(kept);
    EXPECT_FALSE(fs::exists(kept + "-wal")) << "the WAL is kept under the name SQLite reads with the copy";
    EXPECT_FALSE(fs::exists(path.string() + ".1.corrupt"));
    // The WAL holds a version of a row the copy holds otherwise: it is kept, under a name no SQLite
    // program reads with any file.
    EXPECT_TRUE(fs::exists(keptWal)) << "the store's WAL was not kept";
    if (c.road != Road::Close) {
      // The file as found is the copy in use: it is not kept.
      EXPECT_FALSE(fs::exists(kept)) << "the file as found, byte for byte the copy in use, was kept";
      const std::vector<std::string>& told = replaced.waitFor(1);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], keptWal);
    } else {
      EXPECT_EQ(replaced.waitFor(0).size(), 0u) << "the watch's check ran before the release";
      // At the release the file as found and the WAL are kept as they are.
      ASSERT_TRUE(fs::exists(kept)) << "nothing was kept aside";
      EXPECT_TRUE(zorvel::test::readFileText(kept) == olderCopy) << "the file kept is not the one found";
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
    // The next opening uses the copy as it is.
    auto reopened = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->unmatchedWalCopyPath(), "");
    EXPECT_FALSE(reopened->damagedFileSalvage());
    EXPECT_EQ(withoutWalPagesRows(keysOf(reopened->newConnection())), expected);
    diztest::StoreFixture::closeDatabase(reopened);
  }
}

// The watch's word that another program wrote the file is a check asked for, which one check
// takes. A check made beside the checkpoints (a commit's, which holds no lock of the own handle)
// used to take it: a checkpoint of the own handle right after it found nothing asked for, compared
// nothing (beside other processes only a check asked for compares the file), and wrote the WAL's
// pages into the copy written over the file, which then mixed two copies (under load, a backup
// copied over the data file a moment after a save came out with one event fewer and failed its
// check). The check asked for stays for the checkpoint's own check: the copy is kept as written.
TEST(DizReplacedFile, ACheckBesideTheCheckpointsLeavesTheWatchsWordForThem) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = true;
  // Nothing goes into the file between the checkpoints asked for: the WAL holds every commit since.
  options.aggressiveWALTruncationSize = 64ull * 1024 * 1024;
  auto database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  auto writer = database->newConnection();
  const std::optional<std::string> saved = saveAfterAnOlderCopy(writer, *database, path);
  ASSERT_TRUE(saved) << "a checkpoint failed";
  const std::string& olderCopy = *saved;
  for (int i = 200; i < 250; ++i)
    diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");

  // The watch's own check waits behind a writer; the check beside the checkpoints comes first, and
  // the release's checkpoint (under the own handle's mutex, as every checkpoint) right after it.
  auto writing = std::make_shared<platform::DispatchSemaphore>();
  DizInternal(*database).writeQueue()->async([writing] { static_cast<void>(writing->wait(30)); });
  writeOverInPlace(path, olderCopy);
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return DizInternal(*database).fileCheckDue() == DizEvozidizInternal::kFileCheckEveryPage; }, 30))
      << "the watch did not hear the file written";
  EXPECT_TRUE(DizInternal(*database).fileRewrittenUnder(false)) << "the check did not find the copy";
  EXPECT_EQ(DizInternal(*database).fileCheckDue(), DizEvozidizInternal::kFileCheckEveryPage)
      << "the check took the watch's word from the checkpoints";
  writer.reset();
  EXPECT_TRUE(releaseWhileTheWriteQueueWaits(database, *writing)) << "the database stayed open";
  diztest::StoreFixture::drainMainQueue();

  // Nothing of the WAL went into the copy: it stays at the path as written, and is kept aside as
  // found, with the WAL under a name no SQLite program reads with it.
  EXPECT_TRUE(zorvel::test::readFileText(path) == olderCopy) << "the checkpoint wrote into the copy";
  const std::string kept = path.string() + ".0.corrupt";
  ASSERT_TRUE(fs::exists(kept)) << "the copy was not found at the release";
  EXPECT_TRUE(zorvel::test::readFileText(kept) == olderCopy) << "the file kept is not the one found";
  EXPECT_TRUE(fs::exists(DizEvozidiz::unmatchedWalPath(kept))) << "the store's WAL was not kept";
  const Content now = contentOf(path);
  EXPECT_EQ(now.integrity, "ok\n");
  EXPECT_EQ(now.keys, rowKeys("a", 0, 150));
}

// A connection's handle opening the file is the store's own: the watch asks no check of the file
// for it (every new connection used to wake the watch and then the write queue, which compared the
// file's identity, size and times of change). Another program's opening is still heard. The write
// queue waits meanwhile, so that a check asked for stays asked for until the test reads it.
TEST(DizReplacedFile, TheStoresOwnHandlesOpeningTheFileAskNoCheck) {
  for (const bool multiProcess : {false, true}) {
    SCOPED_TRACE(multiProcess ? "with other processes" : "alone on the file");
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    diztest::StoreFixture::put(writer, "a0", platform::Value("v"), "rows");
    DizInternal(*database).checkpointQueue()->sync([] {});
    DizInternal(*database).writeQueue()->sync([] {});
    DizInternal(*database).drainWatch();
    ASSERT_EQ(DizInternal(*database).fileCheckDue(), DizEvozidizInternal::kFileCheckNone);

    auto writing = std::make_shared<platform::DispatchSemaphore>();
    DizInternal(*database).writeQueue()->async([writing] { static_cast<void>(writing->wait(30)); });
    for (int i = 0; i < 3; ++i) {
      auto reader = database->newConnection();
      EXPECT_EQ(diztest::StoreFixture::get(reader, "a0", "rows").asString(), "v");
    }
    DizInternal(*database).drainWatch();
    EXPECT_EQ(DizInternal(*database).fileCheckDue(), DizEvozidizInternal::kFileCheckNone)
        << "a connection's own handle was taken for another program opening the file";

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    DizInternal(*database).drainWatch();
    EXPECT_EQ(DizInternal(*database).fileCheckDue(), DizEvozidizInternal::kFileCheckOpened)
        << "another program opening the file was not heard";

    writer.reset();
    EXPECT_TRUE(releaseWhileTheWriteQueueWaits(database, *writing)) << "the database stayed open";
    diztest::StoreFixture::drainMainQueue();
    EXPECT_FALSE(fs::exists(path.string() + ".0.corrupt")) << "an open was taken for a copy written over";
  }
}

// The file's folder renamed while the store has the file open: no file was put in place (the file
// is the store's own, wherever the folder went), so nothing is kept aside or followed; the watch
// hears the folder move, every commit is refused as the folder's (it used to be refused as if
// another file had been put in place, after a failed try at keeping a copy beside the path), and
// commits go through again, into the same file, once the folder is back. Another folder made at
// the path meanwhile, with another store's file in it (another program's, maybe another running
// Zorvel's), is not the store's folder: its file used to be followed as a file put in place, which
// put two programs on it; commits stay refused until the store's own folder is back.
TEST(DizReplacedFile, AFolderMovedAwayRefusesCommitsUntilItIsBack) {
  for (const auto& [multiProcess, otherFolder] :
       {std::pair(false, false), std::pair(true, false), std::pair(false, true), std::pair(true, true)}) {
    SCOPED_TRACE(std::string(multiProcess ? "with other processes" : "alone") +
                 (otherFolder ? ", another folder made at the path meanwhile" : ""));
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
    const fs::path otherAway = dir / "other";
    std::string otherBytes;
    if (otherFolder) {
      fs::create_directories(folder);
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE other (x); INSERT INTO other VALUES (1);", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(other);
      otherBytes = zorvel::test::readFileText(path);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      platform::ErrorPtr refusal;
      EXPECT_FALSE(writer->readWriteWithBlock(
          [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "typed", "rows"); }, &refusal));
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->domain(), DizEvozidizErrorDomain);
      EXPECT_EQ(refusal->code(), DizEvozidizErrorFolderMoved) << refusal->description();
    }
    EXPECT_EQ(fs::exists(folder), otherFolder) << "something was made at the folder's path";
    for (const fs::path& looked : {away, folder})
      if (fs::exists(looked))
        for (const auto& entry : fs::directory_iterator(looked))
          EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << "set aside: " << entry.path();
    if (otherFolder) {
      EXPECT_EQ(zorvel::test::readFileText(path), otherBytes) << "the other folder's file was written";
      EXPECT_FALSE(fs::exists(path.string() + "-wal")) << "the other folder's file was opened";
      fs::rename(folder, otherAway);
    }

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

// Beside other processes, a checkpoint (another process's) skips a page whose latest frame lies
// past what a reader still reads from the WAL: the file keeps an older version of that page, which
// is no copy written over it.
TEST(DizReplacedFile, APageACheckpointLeavesToTheWalIsNotTakenForACopyWrittenOver) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  ReplacedNotifications replaced;
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = true;
  auto database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  auto writer = database->newConnection();
  diztest::StoreFixture::put(writer, "first", platform::Value("v"), "rows");
  ASSERT_TRUE(database->checkpointAndEmptyWal(5));
  // Each commit grows the file: the first page (which holds its size) is in both.
  diztest::StoreFixture::put(writer, "a", platform::Value(std::string(20000, 'a')), "rows");
  sqlite3* reader = nullptr;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
  diztest::StoreFixture::put(writer, "b", platform::Value(std::string(20000, 'b')), "rows");
  // A handle opens the WAL at its first read.
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
  int walFrames = 0;
  int checkpointed = 0;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, "main", SQLITE_CHECKPOINT_PASSIVE, &walFrames, &checkpointed), SQLITE_OK);
  EXPECT_GT(checkpointed, 0);
  EXPECT_LT(checkpointed, walFrames) << "the reader holds the frames of the second commit in the WAL";

  EXPECT_FALSE(DizInternal(*database).fileRewrittenUnder(true));
  diztest::StoreFixture::put(writer, "c", platform::Value("v"), "rows");
  EXPECT_EQ(keysOf(writer), (std::set<std::string>{"a", "b", "c", "first"}));
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  sqlite3_close(other);
  writer.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
  EXPECT_EQ(replaced.waitFor(0).size(), 0u);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".corrupt") << entry.path();
}

// A checkpoint's write that fails (a full disk; here the file size limit, which fails it alike)
// leaves its page in the WAL, which the next checkpoint copies again: it is no copy written over
// the file, and the store goes on with its file as soon as the writes succeed again.
TEST(DizReplacedFile, ACheckpointWhoseWriteFailsIsNoCopyWrittenOver) {
  for (const bool multiProcess : {false, true}) {
    SCOPED_TRACE(multiProcess ? "with multi-process support" : "alone on the file");
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    diztest::StoreFixture::put(writer, "first", platform::Value("v"), "rows");
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    // Rows that the checkpoint writes past the file's end.
    for (int i = 0; i < 20; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value(std::string(3000, 'x')), "rows");
    struct rlimit previous = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit limited = previous;
    limited.rlim_cur = rlim_t(fs::file_size(path));
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool emptied = database->checkpointAndEmptyWal(1);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(emptied) << "the checkpoint wrote past the size limit";

    EXPECT_FALSE(DizInternal(*database).fileRewrittenFound()) << "the failed write was taken for a copy written over";
    diztest::StoreFixture::put(writer, "after", platform::Value("v"), "rows");
    EXPECT_TRUE(database->checkpointAndEmptyWal(5));
    std::set<std::string> expected = rowKeys("a", 0, 20);
    expected.insert({"after", "first"});
    EXPECT_EQ(keysOf(writer), expected);
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    EXPECT_EQ(replaced.waitFor(0).size(), 0u);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".corrupt") << entry.path();
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
  }
}

namespace {

// The way cp writes a file over another in place: opened emptied, then written a stretch at a time.
void copyOverInPlace(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  constexpr std::size_t kStretch = 16 * 1024;
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + at, std::min(kStretch, bytes.size() - at));
    ASSERT_GT(wrote, 0);
    at += std::size_t(wrote);
  }
  ::close(fd);
}

// What SQLite's full check says of what `connection` reads (the store's file and its WAL).
std::string integrityThrough(const DizEvozidizConnection::Ptr& connection) {
  std::string verdict;
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(DizInternal(*connection).db, "PRAGMA integrity_check;", -1, &statement, nullptr) ==
        SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW)
        verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string("\n");
    sqlite3_finalize(statement);
  });
  return verdict;
}

}  // namespace

// Copies written over the file in place, one after the other, while a writer commits all the time
// and checkpoints follow its commits: whenever a copy lands (before a checkpoint, in the middle of
// one, or between a check and what it guards), the store keeps what it held aside and goes on with
// the copy alone; never with a file that mixes the copy's pages with its own.
TEST(DizReplacedFile, CopiesWrittenOverTheFileInPlaceDuringCommitsAndCheckpointsNeverLeaveAMixInUse) {
  for (const bool multiProcess : {false, true}) {
    SCOPED_TRACE(multiProcess ? "with other processes" : "alone");
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    diztest::LogCapture log;
    DizEvozidizOptions options;
    options.aggressiveWALTruncationSize = 32 * 1024;  // a pass or a truncation after nearly every commit
    options.enableMultiProcessSupport = multiProcess;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    // Older copies of the store, each whole on its own.
    std::vector<std::string> copies;
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 60; ++i)
        diztest::StoreFixture::put(writer, "c" + std::to_string(k) + "-" + std::to_string(i),
                                   platform::Value(std::string(std::size_t(50 + (i * 211) % 3000), 'c')), "rows");
      ASSERT_TRUE(database->checkpointAndEmptyWal(5));
      copies.push_back(zorvel::test::readFileText(path));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writing([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = "w" + std::to_string(i % 400);
        const platform::Value value(std::string(std::size_t(100 + (i * 397) % 5000), 'w'));
        platform::ErrorPtr error;
        if (writer->readWriteWithBlock(
                [&](DizEvozidizReadWriteTransaction& t) {
                  t.setObject(value, key, "rows");
                  if (i % 7 == 0) t.removeObjectForKey("w" + std::to_string((i + 200) % 400), "rows");
                },
                &error))
          ++commits;
      }
    });
    auto checker = database->newConnection();
    constexpr int kRounds = 40;
    int rounds = 0;
    bool toldDamaged = false;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int before = commits.load();
      const bool writing = platform::runMainLoopUntil([&] { return commits.load() > before + 3; }, 30);
      EXPECT_TRUE(writing) << "the writer stopped committing";
      if (!writing) break;
      copyOverInPlace(path, copies[std::size_t(round) % copies.size()]);
      ++rounds;
      // A copy that meets a checkpoint's take-back which cannot be completed is told as damage
      // instead (below).
      EXPECT_TRUE(replaced.waitFor(std::size_t(rounds), [&] { return database->hasMetDamage(); }))
          << "the copy was not told";
      // What the store goes on with is whole. Where the other program may have written a page
      // between the store's look at it and its write of that page (which nothing in one process can
      // rule out, unless it saw the file emptied around that write), the copy's page may be lost:
      // the store tells the file as damaged at once, to be set aside at the next start, and never
      // goes on with it untold.
      // (A take-back that could not be completed is told as damage whatever SQLite's check says: a
      // page of another copy of the same shape passes it.)
      const std::string verdict = integrityThrough(checker);
      const bool damageTold = database->hasMetDamage();
      if (verdict != "ok\n" || damageTold) {
        EXPECT_TRUE(damageTold) << "a mixed file is in use: " << verdict.substr(0, 300);
        toldDamaged = true;
        break;
      }
    }
    stop = true;
    writing.join();
    checker.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    // Each copy told once, with what the store held then kept aside: the file as found and its WAL
    // (none where the copy met the WAL just emptied, with no byte in it).
    const std::vector<std::string>& kept = replaced.waitFor(0);
    // (The last copy, where it was told as damage, may not be told as a copy too.)
    if (toldDamaged && kept.size() + 1 == std::size_t(rounds)) --rounds;
    EXPECT_EQ(kept.size(), std::size_t(rounds)) << "a copy was told more than once, or not at all";
    // What is kept of each is the store's WAL, where it holds what the copy lacks still: never the
    // file as found (the copy put in use), never an empty WAL, nor one beside a copy under the name
    // SQLite reads with it.
    for (const std::string& journal : kept) {
      if (journal.empty()) continue;
      // (A copy whose landing left the file damaged is told so, and the damaged file kept as such.)
      if (toldDamaged && &journal == &kept.back() && journal.ends_with(".corrupt")) continue;
      EXPECT_TRUE(journal.ends_with(".wal-of-another-copy")) << journal;
      EXPECT_TRUE(fs::exists(journal)) << journal;
      EXPECT_FALSE(fs::exists(journal) && fs::file_size(journal) == 0) << journal << ": an empty WAL is kept";
    }
    // (A file told as damaged is copied aside as such, with its WAL.)
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(!toldDamaged &&
                   (entry.path().string().ends_with(".corrupt") || entry.path().string().ends_with(".corrupt-wal")))
          << entry.path() << ": the file as found was kept";
    if (toldDamaged) {
      // Set aside at the next start, its rows carried into a new file.
      auto reopened = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(reopened);
      EXPECT_TRUE(reopened->damagedFileSalvage());
      diztest::StoreFixture::closeDatabase(reopened);
    }
    EXPECT_EQ(contentOf(path).integrity, "ok\n");
    // What the store said along the way, where it went wrong.
    if (::testing::Test::HasFailure())
      for (const std::string& message : log->messages()) std::cerr << "log: " << message << "\n";
  }
}

// Copies written over the file in place again and again while rows are saved (a backup copied back
// with cp a moment after a save, as a person types on): what was saved since the WAL last went into
// the file is only in the store's WAL when a copy lands. Every acknowledged row comes over into the
// copy the store goes on with, round after round, and nothing is kept that is byte for byte a file
// in use: the file as found is the copy, and the WAL keeps nothing the file lacks once its rows came
// over.
TEST(DizReplacedFile, RowsSavedJustBeforeCopiesAreWrittenOverTheFileComeOverIntoEachCopy) {
  for (const bool multiProcess : {false, true}) {
    SCOPED_TRACE(multiProcess ? "with other processes" : "alone");
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    diztest::LogCapture log;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = multiProcess;
    // No checkpoint meanwhile: the WAL holds every save since the copy was made.
    options.aggressiveWALTruncationSize = 512ull * 1024 * 1024;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    for (int i = 0; i < 40; ++i)
      diztest::StoreFixture::put(writer, "c" + std::to_string(i), platform::Value(std::string(300, 'c')), "rows");
    // Two older copies, each with a row of its own, written over the file in turn: each differs
    // from the file the store has then.
    std::vector<std::string> copies;
    for (const std::string own : {"x1", "x2"}) {
      diztest::StoreFixture::put(writer, own, platform::Value("x"), "rows");
      ASSERT_TRUE(database->checkpointAndEmptyWal(5));
      copies.push_back(zorvel::test::readFileText(path));
      ASSERT_TRUE(writer->readWriteWithBlock(
          [&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey(own, "rows"); }, nullptr));
    }
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    std::set<std::string> saved;  // the writer's, read once it stopped
    std::thread writing([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = "w" + std::to_string(i);
        platform::ErrorPtr error;
        if (writer->readWriteWithBlock(
                [&](DizEvozidizReadWriteTransaction& t) {
                  t.setObject(platform::Value(std::string(std::size_t(200 + (i * 131) % 1500), 'w')), key, "rows");
                },
                &error)) {
          saved.insert(key);
          ++acknowledged;
        }
      }
    });
    constexpr int kRounds = 12;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int before = acknowledged.load();
      const bool writing = platform::runMainLoopUntil([&] { return acknowledged.load() > before + 5; }, 30);
      EXPECT_TRUE(writing) << "the writer stopped committing";
      if (!writing) break;
      copyOverInPlace(path, copies[std::size_t(round) % 2]);
      const bool told = replaced.waitFor(std::size_t(round)).size() == std::size_t(round);
      EXPECT_TRUE(told) << "the copy was not told";
      if (!told) break;
    }
    stop = true;
    writing.join();
    if (::testing::Test::HasFailure())
      for (const std::string& message : log->messages()) std::cerr << "log: " << message << "\n";
    ASSERT_GT(saved.size(), 0u);
    // Every row saved, and the rows of the copy written last (a row of the one before may come over
    // too, from the WAL's pages).
    std::set<std::string> expected = rowKeys("c", 0, 40);
    expected.insert(saved.begin(), saved.end());
    expected.insert(kRounds % 2 == 0 ? "x1" : "x2");
    auto withoutOtherCopysRow = [&](std::set<std::string> keys) {
      keys.erase(kRounds % 2 == 0 ? "x2" : "x1");
      return keys;
    };
    auto reader = database->newConnection();
    EXPECT_EQ(withoutOtherCopysRow(keysOf(reader)), expected) << "acknowledged rows are not in the file in use";
    reader.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    const Content now = contentOf(path);
    EXPECT_EQ(withoutOtherCopysRow(now.keys), expected);
    EXPECT_EQ(now.integrity, "ok\n");
    for (const std::string& kept : replaced.waitFor(0)) EXPECT_EQ(kept, "") << "something was kept";
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << entry.path() << " is kept";
  }
}

// Another copy of the very file renamed over it (a sync tool writing back the bytes it holds): it is
// the store's own file. Nothing is told or set aside, the store goes on with it, and what was
// committed since the last checkpoint (in the WAL) stays in view and reaches the file. So also
// where a checkpoint left pages to the WAL (a reader held its snapshot: a page whose latest frame
// lies past it keeps, in the file, what it held before, even where an earlier frame of it lies
// within what was copied), and where the copy is put in place again with no commit between (the
// shared memory is then made anew from the WAL, and counts no frame as copied into the file).
TEST(DizReplacedFile, AnIdenticalCopyRenamedOverTheFileIsTheStoresOwnAndItsWalStays) {
  // Where a long-lived reader begins: none (the WAL is emptied before the last commits), between
  // commits of the same pages, or after the last commit (every frame is copied, the WAL stays).
  enum class Reader { None, BetweenCommits, AfterTheLast };
  const struct {
    const char* label;
    bool multiProcess;
    Reader reader;
    int renames;
  } cases[] = {
      {"alone, renamed over once", false, Reader::None, 1},
      {"alone, renamed over twice", false, Reader::None, 2},
      {"alone, a checkpoint left pages to the WAL, twice", false, Reader::BetweenCommits, 2},
      {"alone, every frame copied under a reader, twice", false, Reader::AfterTheLast, 2},
      {"with other processes, renamed over once", true, Reader::None, 1},
      {"with other processes, renamed over twice", true, Reader::None, 2},
      {"with other processes, a checkpoint left pages to the WAL", true, Reader::BetweenCommits, 1},
      {"with other processes, a checkpoint left pages to the WAL, twice", true, Reader::BetweenCommits, 2},
      {"with other processes, every frame copied under a reader", true, Reader::AfterTheLast, 1},
      {"with other processes, every frame copied under a reader, twice", true, Reader::AfterTheLast, 2},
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
    auto holder = database->newConnection();
    for (int i = 0; i < 100; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    const bool held = c.reader != Reader::None;
    for (int i = 0; i < 10; ++i)
      diztest::StoreFixture::put(writer, "w" + std::to_string(i), platform::Value("v"), "rows");
    if (c.reader == Reader::BetweenCommits) holder->beginLongLivedReadTransaction();
    // The same pages again (the first page and the table's).
    for (int i = 10; i < 20; ++i)
      diztest::StoreFixture::put(writer, "w" + std::to_string(i), platform::Value("v"), "rows");
    if (c.reader == Reader::AfterTheLast) {
      for (int i = 20; i < 25; ++i)
        diztest::StoreFixture::put(writer, "w" + std::to_string(i), platform::Value("v"), "rows");
      holder->beginLongLivedReadTransaction();
    }
    // Copies what it may into the file; beside the reader the WAL stays.
    EXPECT_NE(database->checkpointAndEmptyWal(held ? 0.5 : 5), held);
    if (c.reader != Reader::AfterTheLast)
      for (int i = 20; i < 25; ++i)
        diztest::StoreFixture::put(writer, "w" + std::to_string(i), platform::Value("v"), "rows");
    for (int round = 1; round <= c.renames; ++round) {
      SCOPED_TRACE("rename " + std::to_string(round));
      const std::uint64_t generation = DizInternal(*database).fileGeneration();
      putInPlace(path, zorvel::test::readFileText(path));
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return DizInternal(*database).fileGeneration() != generation; }, 30))
          << "the store did not go on with the file put in place";
      // The generation moves as the switch begins: the next copy comes once the store has opened
      // this one (a copy put in place before that is the one it opens, and nothing is left to hear).
      DizInternal(*database).writeQueue()->sync([] {});
      EXPECT_EQ(DizInternal(*database).fileGeneration(), generation + 1) << "the copy was told as another file";
    }
    if (held) {
      EXPECT_EQ(keysOf(holder).size(), c.reader == Reader::AfterTheLast ? 125u : 110u) << "the reader's snapshot moved";
      holder->endLongLivedReadTransaction();
    }
    diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    std::set<std::string> expected = rowKeys("a", 0, 100);
    for (const std::string& key : rowKeys("w", 0, 25)) expected.insert(key);
    expected.insert("typed");
    EXPECT_EQ(keysOf(writer), expected) << "the WAL's commits left the view";
    EXPECT_EQ(keysOf(holder), expected);
    holder.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    EXPECT_EQ(replaced.waitFor(0).size(), 0u) << "the store's own file was told as another";
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << entry.path();
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
  }
}

// A copy written over the file in place between commits, where nothing of the WAL lies over the
// file (the WAL just emptied, or the store just opened): the watch hears it, the store tells it as
// a copy written over the file at once (keeping nothing: the WAL holds nothing, and the file as
// found is the copy) and reads the copy's rows,
// and the next commit goes into the copy (it used to read the copy's pages beside the ones it held
// in memory, and take the mix for damage).
TEST(DizReplacedFile, ACopyWrittenOverTheFileBetweenCommitsIsToldWhenTheWatchHearsIt) {
  const struct {
    const char* label;
    bool multiProcess;
    bool reopened;  // the store closed and opened again before the copy is written
  } cases[] = {
      {"alone, the WAL emptied", false, false},
      {"alone, just opened", false, true},
      {"with other processes, the WAL emptied", true, false},
      {"with other processes, just opened", true, true},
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
    const std::optional<std::string> saved = saveAfterAnOlderCopy(writer, *database, path);
    ASSERT_TRUE(saved) << "a checkpoint failed";
    const std::string& olderCopy = *saved;
    if (c.reopened) {
      writer.reset();
      diztest::StoreFixture::closeDatabase(database);
      database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      writer = database->newConnection();
    }
    auto reader = database->newConnection();
    EXPECT_EQ(keysOf(reader).size(), 200u);

    writeOverInPlace(path, olderCopy);
    ASSERT_EQ(replaced.waitFor(1).size(), 1u) << "the copy written over the file was not told";
    EXPECT_TRUE(replaced.writtenOver()[0]);
    EXPECT_EQ(keysOf(reader), rowKeys("a", 0, 150)) << "the store does not read the copy";
    platform::ErrorPtr error;
    EXPECT_TRUE(writer->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "typed", "rows"); }, &error))
        << (error ? error->description() : "");
    std::set<std::string> expected = rowKeys("a", 0, 150);
    expected.insert("typed");
    EXPECT_EQ(keysOf(reader), expected);
    EXPECT_FALSE(database->hasMetDamage()) << "the copy was taken for damage";
    reader.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
    // The WAL held nothing, and the file as found is the copy now in use: nothing is kept.
    EXPECT_FALSE(fs::exists(path.string() + ".0.corrupt")) << "the file as found, the copy in use, was kept";
    EXPECT_FALSE(fs::exists(DizEvozidiz::unmatchedWalPath(path.string() + ".0.corrupt")));
    ASSERT_EQ(replaced.waitFor(0).size(), 1u) << "told more than once";
    EXPECT_EQ(replaced.waitFor(0)[0], "");
  }
}

// What the store keeps aside where its WAL holds nothing (emptied into the file, nothing committed
// since, or left empty beside a file the opening finds no database): the file alone, never an empty
// file beside it under a WAL's name, which holds nothing to read with the copy and which a person
// takes for a WAL of it.
TEST(DizReplacedFile, NoEmptyWalIsKeptBesideACopySetAside) {
  enum class Road { DamageFound, RenamedOver, WrittenOver, NoDatabaseAtOpening };
  const struct {
    const char* label;
    Road road;
    bool multiProcess;
  } cases[] = {
      {"alone, damage found", Road::DamageFound, false},
      {"alone, another copy renamed over the file", Road::RenamedOver, false},
      {"alone, another copy written over the file in place", Road::WrittenOver, false},
      {"alone, no database found at the opening", Road::NoDatabaseAtOpening, false},
      {"with other processes, damage found", Road::DamageFound, true},
      {"with other processes, another copy renamed over the file", Road::RenamedOver, true},
      {"with other processes, another copy written over the file in place", Road::WrittenOver, true},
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
    const std::optional<std::string> saved = saveAfterAnOlderCopy(writer, *database, path);
    ASSERT_TRUE(saved) << "a checkpoint failed";
    const std::string& olderCopy = *saved;
    const fs::path wal = path.string() + "-wal";
    ASSERT_FALSE(fs::exists(wal) && fs::file_size(wal) > 0) << "the WAL holds frames still";

    switch (c.road) {
      case Road::DamageFound:
        database->noteDamageFoundByCaller("rows counted are missing");
        break;
      case Road::RenamedOver:
        putInPlace(path, olderCopy);
        ASSERT_EQ(replaced.waitFor(1).size(), 1u);
        break;
      case Road::WrittenOver:
        writeOverInPlace(path, olderCopy);
        ASSERT_EQ(replaced.waitFor(1).size(), 1u);
        break;
      case Road::NoDatabaseAtOpening:  // set aside as found by the next opening
        writer.reset();
        diztest::StoreFixture::closeDatabase(database);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
        std::ofstream(wal, std::ios::binary | std::ios::trunc).flush();
        database = DizEvozidiz::create(path.string(), options);
        ASSERT_TRUE(database);
        break;
    }
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    const fs::path kept = path.string() + ".0.corrupt";
    // A copy written over the file in place is the file in use, and the WAL held nothing.
    if (c.road == Road::WrittenOver) {
      for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().starts_with(kept.string())) << entry.path() << " is kept";
      continue;
    }
    ASSERT_TRUE(fs::exists(kept)) << "nothing was kept";
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
      if (entry.path().string().starts_with(kept.string()))
        EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path() << " is kept empty";
    // The copy kept reads whole alone: what the store held, or the file as it was found.
    if (c.road == Road::NoDatabaseAtOpening) {
      EXPECT_TRUE(zorvel::test::readFileText(kept) == std::string(8192, 'x'));
    } else {
      const Content held = contentOf(kept);
      EXPECT_EQ(held.keys, rowKeys("a", 0, 200));
      EXPECT_EQ(held.integrity, "ok\n");
    }
  }
}

// Without the watch on the folder (the options say so, the folder cannot be watched, or the watch
// ended), a copy of the same size written over the file in place, whose first page is the store's
// too, is found all the same: the check compares every page once the file's times moved. That the
// file is not watched is said once.
TEST(DizReplacedFile, WithoutTheWatchACopyOfTheSameSizeWrittenOverTheFileIsFound) {
  const struct {
    const char* label;
    bool multiProcess;
    bool watchEnds;  // watched at first, and the watch ends (its wait failed)
  } cases[] = {
      {"alone, not watched", false, false},
      {"alone, the watch ended", false, true},
      {"with other processes, not watched", true, false},
      {"with other processes, the watch ended", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    diztest::LogCapture log;
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    ReplacedNotifications replaced;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    options.watchFileFolder = c.watchEnds;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    EXPECT_EQ(DizInternal(*database).isWatchRunning(), c.watchEnds);
    if (c.watchEnds) DizInternal(*database).noteWatchEnded(EIO);
    EXPECT_FALSE(DizInternal(*database).isWatchRunning());
    auto writer = database->newConnection();
    for (int i = 0; i < 150; ++i)
      diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value("v"), "rows");
    diztest::StoreFixture::put(writer, "a10", platform::Value("older"), "rows");
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    const std::string olderCopy = zorvel::test::readFileText(path);
    diztest::StoreFixture::put(writer, "a10", platform::Value("newer"), "rows");
    ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    ASSERT_EQ(fs::file_size(path), olderCopy.size());
    ASSERT_TRUE(zorvel::test::readFileText(path).substr(0, 4096) == olderCopy.substr(0, 4096))
        << "the first pages differ: the test needs a copy only the whole file tells";
    diztest::StoreFixture::put(writer, "a11", platform::Value("newer"), "rows");

    writeOverInPlace(path, olderCopy);
    // The next commit finds it, keeps what the store held aside and is refused; made again, it goes
    // into the copy.
    platform::ErrorPtr refusal;
    EXPECT_FALSE(writer->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "typed", "rows"); }, &refusal))
        << "a commit went over the copy written over the file";
    if (refusal) EXPECT_EQ(refusal->code(), DizEvozidizErrorFileReplaced);
    diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    EXPECT_EQ(diztest::StoreFixture::get(writer, "a10", "rows").asString(), "older");
    std::set<std::string> expected = rowKeys("a", 0, 150);
    expected.insert("typed");
    EXPECT_EQ(keysOf(writer), expected);
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
    ASSERT_EQ(replaced.waitFor(1).size(), 1u);
    const Content now = contentOf(path);
    EXPECT_EQ(now.keys, expected);
    EXPECT_EQ(now.integrity, "ok\n");
    std::size_t said = 0;
    for (const std::string& message : log->messages())
      said += message.find("is not watched") != std::string::npos || message.find(
                                                                         "watch on the data file's folder "
                                                                         "ended") != std::string::npos;
    EXPECT_EQ(said, 1u) << "that the file is not watched is not said once";
  }
}

namespace {

// The file at `path` (a store's, closed) with `pages` (numbers from 1) taken from `other`: the
// pages of two copies mixed, as a copy written over the file while a checkpoint wrote it leaves
// them.
void mixPages(const fs::path& path, const std::string& other, const std::vector<std::int64_t>& pages,
              std::int64_t pageSize) {
  std::string bytes = zorvel::test::readFileText(path);
  for (const std::int64_t page : pages)
    bytes.replace(std::size_t((page - 1) * pageSize), std::size_t(pageSize), other, std::size_t((page - 1) * pageSize),
                  std::size_t(pageSize));
  std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
  stream.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string checkOf(const fs::path& path, const char* pragma) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string verdict;
  if (sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return verdict;
}

// The damage notices the store posted (main queue), from any store.
class DamageNotifications {
 public:
  DamageNotifications() {
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizDamagedFileNotification), nullptr, nullptr,
        [this](const platform::NotificationPtr&) { ++count_; });
  }
  ~DamageNotifications() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  // Waits (running the main loop) until `count` were posted; how many were.
  std::size_t waitFor(std::size_t count) {
    platform::runMainLoopUntil([&] { return count_ >= count; }, 120);
    return count_;
  }
  // How many were posted, once those already on the main queue are delivered.
  std::size_t posted() {
    diztest::StoreFixture::drainMainQueue();
    return count_;
  }

 private:
  platform::NotificationCenter::ObserverToken token_;
  std::size_t count_ = 0;
};

// The files set aside beside `path` ("<name>.<n>.corrupt").
std::set<std::string> setAsideBeside(const fs::path& path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(path.filename().string() + ".") && name.ends_with(".corrupt")) names.insert(name);
  }
  return names;
}

}  // namespace

// The start's backstop: a file that mixes two copies' pages (the index of one over the rows of the
// other, every page whole: no read meets it as damage, rows just go missing from the index) is found
// at the start that follows a run that did not end, or a change of the file since the last run, and
// is treated as damage: set aside at that start with its rows carried into a new file, and told
// once (as a file set aside, never also as damage still in use), with the options the application
// opens its store with too. A large file is checked only after the start, while it is in use: the
// mix is told at once, what is written meanwhile is kept, and the next start sets it aside. The start
// after the one that set it aside tells and sets aside nothing again; a file the last run left as it
// is is not checked again.
TEST(DizReplacedFile, AFileThatMixesTwoCopiesIsFoundAtTheStart) {
  const struct {
    const char* label;
    bool besideRunThatDidNotEnd;  // the WAL of a run that did not end lies beside it
    bool multiProcess;            // the application's setting
    bool large;                   // over the size the start checks whole before the store is in use
  } cases[] = {
      {"changed since a run that ended", false, false, false},
      {"changed since a run that ended, with multi-process support", false, true, false},
      {"beside the WAL of a run that did not end", true, false, false},
      {"beside the WAL of a run that did not end, with multi-process support", true, true, false},
      {"a large file changed since a run that ended, with multi-process support", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    {
      auto database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      auto writer = database->newConnection();
      ASSERT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
        for (int i = 100; i < 400; ++i)
          t.setObject(platform::Value(std::string(200, 'v')), "a" + std::to_string(i), "rows");
      }));
      if (c.large)
        ASSERT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
          for (int i = 0; i < 36; ++i)
            t.setObject(platform::Value(std::string(1024 * 1024, 'x')), "bulk" + std::to_string(i), "bulk");
        }));
      writer.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    {
      // Opened and closed again: the file is as the last run left it, and is not checked.
      diztest::LogCapture log;
      auto database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      diztest::StoreFixture::closeDatabase(database);
      EXPECT_FALSE(log->contains("disagree")) << "a file as the last run left it was checked";
      EXPECT_FALSE(log->contains("checked in the background")) << "a file as the last run left it was checked";
    }
    if (c.large) ASSERT_GT(fs::file_size(path), 32u * 1024 * 1024) << "not over the size checked whole at the start";
    const std::string older = zorvel::test::readFileText(path);
    const diztest::PageMap index = diztest::pagesOf(path.string(), {"true_primary_key"});
    ASSERT_FALSE(index.pages.empty());
    {
      // The same rows under other keys of the same length: the same pages, other bytes.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "UPDATE database2 SET key = 'b' || substr(key, 2) WHERE collection = 'rows';", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    // The older copy's index over the newer rows.
    mixPages(path, older, index.pages, index.pageSize);
    ASSERT_EQ(checkOf(path, "PRAGMA quick_check;"), "ok") << "the mix damaged pages";
    ASSERT_NE(checkOf(path, "PRAGMA integrity_check;"), "ok") << "the pages did not mix";
    if (c.besideRunThatDidNotEnd) {
      // A run that commits and is cut off: its WAL holds a commit the file lacks.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      int off = 0;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
      EXPECT_EQ(sqlite3_exec(db, "INSERT INTO diz2 (extension, key, data) VALUES ('', 'cut off', x'00');", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
      ASSERT_GT(fs::file_size(path.string() + "-wal"), 32u);
    }

    DamageNotifications damage;
    std::set<std::string> expected = rowKeys("b", 100, 400);
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    if (c.large) {
      // In use while it is checked: the mix is told once it is found, and a save made after it is
      // kept.
      EXPECT_FALSE(database->damagedFileSalvage()) << "a large file was checked before the store was in use";
      EXPECT_EQ(damage.waitFor(1), 1u) << "the mix found after the start was not told";
      EXPECT_TRUE(database->hasMetDamage());
      auto writer = database->newConnection();
      diztest::StoreFixture::put(writer, "b150", platform::Value("saved after the notice"), "rows");
      diztest::StoreFixture::put(writer, "typed", platform::Value("saved after the notice"), "rows");
      expected.insert("typed");
      writer.reset();
      diztest::StoreFixture::closeDatabase(database);
      EXPECT_EQ(damage.posted(), 1u) << "the mix was told more than once";
      database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
    }
    const std::optional<DizEvozidizDamagedFileSalvage> salvage = database->damagedFileSalvage();
    ASSERT_TRUE(salvage) << "the mixed file was not set aside at the start that found it";
    EXPECT_TRUE(fs::exists(salvage->copyPath));
    // Nothing the salvage's reading made is left beside the copy: no empty WAL, no shared memory.
    for (const char* suffix : {"-wal", "-shm"})
      EXPECT_FALSE(fs::exists(salvage->copyPath + suffix)) << salvage->copyPath + suffix;
    // Told as a file set aside with its rows carried over, not also as damage still in use.
    EXPECT_FALSE(database->hasMetDamage());
    // Every row the file holds comes over, under the keys its rows hold.
    EXPECT_EQ(salvage->rowsInCollection("rows"), expected.size());
    auto reader = database->newConnection();
    EXPECT_EQ(keysOf(reader), expected);
    if (c.large) {
      EXPECT_EQ(diztest::StoreFixture::get(reader, "b150", "rows").asString(), "saved after the notice");
      EXPECT_EQ(salvage->rowsInCollection("bulk"), 36u);
    }
    reader.reset();
    diztest::StoreFixture::closeDatabase(database);
    EXPECT_EQ(damage.posted(), c.large ? 1u : 0u) << "the file set aside was told as damage too";
    EXPECT_EQ(contentOf(path).integrity, "ok\n");

    // The next start finds the file the salvage made as it was left: nothing told or set aside again.
    const std::set<std::string> keptAside = setAsideBeside(path);
    database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    EXPECT_FALSE(database->damagedFileSalvage()) << "the file was set aside a second time";
    EXPECT_FALSE(database->hasMetDamage());
    reader = database->newConnection();
    EXPECT_EQ(keysOf(reader), expected);
    reader.reset();
    diztest::StoreFixture::closeDatabase(database);
    EXPECT_EQ(damage.posted(), c.large ? 1u : 0u) << "the damage was told again at the next start";
    EXPECT_EQ(setAsideBeside(path), keptAside);
  }
}

// Another program's bytes written into the file in place (dd conv=notrunc over a few of its pages)
// while the store has it open: damage, not a copy. It is told as damage, never as another copy put
// in place; the WAL stays with the file (what was committed since its last checkpoint stays in view
// and in use), the two are kept aside together as they were, and commits go on. The next start sets
// the file aside with its WAL and carries what reads of both into a new file.
TEST(DizReplacedFile, DamageWrittenIntoTheFileInPlaceIsToldAsDamageWithItsWal) {
  const struct {
    const char* label;
    bool multiProcess;
    bool watched;  // heard by the watch; else found by the next commit's check
  } cases[] = {
      {"alone, heard by the watch", false, true},
      {"alone, found by a commit", false, false},
      {"with other processes, heard by the watch", true, true},
      {"with other processes, found by a commit", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    options.watchFileFolder = c.watched;
    {
      auto database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      auto writer = database->newConnection();
      for (int i = 0; i < 150; ++i)
        diztest::StoreFixture::put(writer, "a" + std::to_string(i), platform::Value(std::string(300, 'a')), "rows");
      writer.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    // Two leaves of rows in the middle of the table, and the rows they hold.
    const diztest::RowPlaces places = diztest::rowPlacesOf(path.string());
    ASSERT_GE(places.leaves.size(), 4u);
    std::vector<std::int64_t> damagedPages;
    std::set<std::int64_t> damagedRowids;
    for (auto it = std::next(places.leaves.begin()); damagedPages.size() < 2; ++it) {
      damagedPages.push_back(it->first);
      damagedRowids.insert(it->second.begin(), it->second.end());
    }
    ReplacedNotifications replaced;
    DamageNotifications damage;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    // Saved since the WAL last went into the file: only the WAL holds them.
    for (int i = 0; i < 30; ++i)
      diztest::StoreFixture::put(writer, "b" + std::to_string(i), platform::Value(std::string(300, 'b')), "rows");
    ASSERT_TRUE(fs::exists(path.string() + "-wal") && fs::file_size(path.string() + "-wal") > 0);

    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // not emptied: written in place
      ASSERT_GE(fd, 0);
      std::string noise(std::size_t(places.pageSize), '\0');
      for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251);
      for (const std::int64_t page : damagedPages)
        ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), off_t((page - 1) * places.pageSize)), ssize_t(noise.size()));
      ::close(fd);
    }
    if (c.watched) {
      EXPECT_EQ(damage.waitFor(1), 1u) << "the damage was not told";
    } else {
      // The commit that finds the file changed is refused; made again, it goes into the file.
      platform::ErrorPtr error;
      bool committed = false;
      for (int attempt = 0; attempt < 2 && !committed; ++attempt)
        committed = writer->readWriteWithBlock(
            [](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("v"), "found", "rows"); }, &error);
      EXPECT_TRUE(committed) << (error ? error->description() : "");
      EXPECT_EQ(damage.waitFor(1), 1u) << "the damage was not told";
    }
    diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    EXPECT_EQ(replaced.waitFor(0).size(), 0u) << "the damage was told as another copy put in place";
    EXPECT_TRUE(database->hasMetDamage());
    // The rows only the WAL holds stay in view: the WAL was not set aside.
    std::set<std::string> inView = keysOf(writer);
    for (const std::string& key : rowKeys("b", 0, 30)) EXPECT_TRUE(inView.contains(key)) << key;
    EXPECT_TRUE(inView.contains("typed"));
    // Kept as it was: the file with its own WAL beside it, nothing under a name for another copy's.
    const std::string kept = path.string() + ".0.corrupt";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(kept + "-wal")) << "the WAL was not kept with the damaged file";
    EXPECT_FALSE(fs::exists(DizEvozidiz::unmatchedWalPath(kept))) << "the WAL was kept as another copy's";
    EXPECT_FALSE(fs::exists(path.string() + ".1.corrupt"));
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();

    // The next start sets the damaged file aside and carries its rows, those of its WAL too.
    auto reopened = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->damagedFileSalvage()) << "the damaged file is in use still";
    const std::set<std::string> carried = keysOf(reopened->newConnection());
    for (const std::string& key : rowKeys("b", 0, 30)) EXPECT_TRUE(carried.contains(key)) << key;
    EXPECT_TRUE(carried.contains("typed"));
    EXPECT_GE(carried.size(), 150u + 31u - damagedRowids.size());
    diztest::StoreFixture::closeDatabase(reopened);
  }
}

namespace {

// Another program's writing into the file the moment the store's next checkpoint first writes it,
// heard by a watch of the test's own (for a minute at most): `land` writes, and says whether it
// did. Armed on construction; join() waits for it.
class LandingInACheckpoint {
 public:
  LandingInACheckpoint(const fs::path& path, std::function<bool()> land) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_MODIFY), 0);
    thread_ = std::thread([this, land = std::move(land)] {
      pollfd heard = {fd_, POLLIN, 0};
      char events[4096];
      if (::poll(&heard, 1, 60000) != 1 || ::read(fd_, events, sizeof events) <= 0) return;  // its first write
      landed_ = land();
    });
  }
  ~LandingInACheckpoint() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void join() { thread_.join(); }
  bool landed() const { return landed_.load(); }

 private:
  int fd_;
  std::thread thread_;
  std::atomic<bool> landed_{false};
};

// A copy written over the file at `path`: emptied and written again (cp), or written over in place
// without emptying it (dd conv=notrunc), again and again for `forSeconds`, so that the checkpoint's
// take-back waits for it to be done.
std::function<bool()> copyWrittenOver(const fs::path& path, std::string copy, bool emptying, double forSeconds) {
  return [path, copy = std::move(copy), emptying, forSeconds] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(forSeconds);
    do {
      const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (emptying ? O_TRUNC : 0));
      if (out < 0) return false;
      constexpr std::size_t kStretch = 16 * 1024;
      for (std::size_t at = 0; at < copy.size(); at += kStretch)
        if (::pwrite(out, copy.data() + at, std::min(kStretch, copy.size() - at), off_t(at)) <= 0) break;
      ::close(out);
    } while (std::chrono::steady_clock::now() < until);
    return true;
  };
}

// Another program's bytes written into the pages `pages` of the file at `path` in place.
std::function<bool()> damageWrittenInPlace(const fs::path& path, std::vector<std::int64_t> pages,
                                           std::int64_t pageSize) {
  return [path, pages = std::move(pages), pageSize] {
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return false;
    std::string noise(std::size_t(pageSize), '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251);
    bool written = true;
    for (const std::int64_t page : pages)
      written =
          written && ::pwrite(out, noise.data(), noise.size(), off_t((page - 1) * pageSize)) == ssize_t(noise.size());
    ::close(out);
    return written;
  };
}

// A store with rows "a0" to "a99" in its file, an older copy of that file (rows "a0" to "a49"), and
// rows "w0" to "w<rows - 1>" saved since, only in its WAL (nothing checkpoints meanwhile).
struct StoreWithWalRows {
  DizEvozidiz::Ptr database;
  std::string olderCopy;
};
StoreWithWalRows storeWithWalRows(const fs::path& path, int rows, bool multiProcess) {
  StoreWithWalRows made;
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = multiProcess;
  options.aggressiveWALTruncationSize = 1024ull * 1024 * 1024;
  made.database = DizEvozidiz::create(path.string(), options);
  EXPECT_TRUE(made.database);
  if (!made.database) return made;
  auto writer = made.database->newConnection();
  const platform::Value value(std::string(2000, 'v'));
  for (int i = 0; i < 100; ++i) {
    diztest::StoreFixture::put(writer, "a" + std::to_string(i), value, "rows");
    if (i == 49) {
      EXPECT_TRUE(made.database->checkpointAndEmptyWal(5));
      made.olderCopy = zorvel::test::readFileText(path);
    }
  }
  EXPECT_TRUE(made.database->checkpointAndEmptyWal(5));
  for (int i = 0; i < rows; i += 50)
    EXPECT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int j = i; j < i + 50 && j < rows; ++j) t.setObject(value, "w" + std::to_string(j), "rows");
    }));
  return made;
}

constexpr int kRowsInTheWal = 3000;  // about 6 MB: a checkpoint that writes for a while

// Writer side of the kill test below: a checkpoint into which a copy lands (emptied and written
// again), and the report once the take-back's marker is on disk, while the take-back waits for
// the copy to be done. Ends (status 5) where no marker comes.
TEST(DizReplacedFile, ChildWhoseCheckpointIsTakenBack) {
  const char* path = std::getenv("DIZ_TAKE_BACK_TEST_PATH");
  if (!path) GTEST_SKIP() << "only runs as the writer process of the take-back kill test";
  const int fd = std::atoi(std::getenv("DIZ_TAKE_BACK_TEST_FD"));
  StoreWithWalRows store = storeWithWalRows(path, kRowsInTheWal, false);
  if (!store.database) std::_Exit(4);
  std::thread reporting([&] {
    const std::string marker = DizEvozidizInternal::takeBackMarkerPath(path);
    for (int waited = 0; waited < 30000; ++waited) {
      if (::access(marker.c_str(), F_OK) == 0) {
        if (::write(fd, "1\n", 2) != 2) std::_Exit(3);
        platform::sleepFor(30);  // killed meanwhile
      }
      platform::sleepFor(0.001);
    }
    std::_Exit(5);
  });
  LandingInACheckpoint landing(path, copyWrittenOver(path, store.olderCopy, true, 20));
  static_cast<void>(store.database->checkpointAndEmptyWal(30));
  reporting.join();
}

}  // namespace

// A process that ends (killed) while its checkpoint takes back what it wrote into a copy another
// program was writing over the file: the file then mixes the checkpoint's pages with the copy's,
// and the next start took it for the copy, set the WAL aside as another copy's and checked the file
// alone, which a page of another copy of the same shape passes. The take-back leaves a marker on
// disk before it begins (and keeps readers that begin meanwhile on the WAL); the next start finds it
// and sets the file aside with its WAL as damaged, carrying into a new file every row saved there.
TEST(DizReplacedFile, ATakeBackCutShortLeavesTheFileToBeSetAsideWithItsWal) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  bool readersOnTheWal = false;
  const zorvel::test::KilledWriter writer = zorvel::test::runAndKillWriter(
      "DizReplacedFile.ChildWhoseCheckpointIsTakenBack", {{"DIZ_TAKE_BACK_TEST_PATH", path.string()}},
      "DIZ_TAKE_BACK_TEST_FD", 1, [&](pid_t child) {
        // SQLite's read lock 0 of the shared memory (byte 123), which a reader takes to read the file
        // without the WAL, is the writer's.
        const int shm = ::open((path.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
        struct flock probe = {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 123;
        probe.l_len = 1;
        readersOnTheWal =
            shm >= 0 && ::fcntl(shm, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid == child;
        if (shm >= 0) ::close(shm);
      });
  ASSERT_TRUE(writer.killed) << "no take-back began (the writer ended on its own)";
  EXPECT_TRUE(readersOnTheWal) << "readers that begin during the take-back may read the file it writes";
  EXPECT_TRUE(fs::exists(DizEvozidizInternal::takeBackMarkerPath(path.string())));

  diztest::LogCapture log;
  DamageNotifications damage;
  auto database = DizEvozidiz::create(path.string());
  ASSERT_TRUE(database);
  EXPECT_EQ(database->unmatchedWalCopyPath(), "") << "the WAL was set aside as another copy's";
  const std::optional<DizEvozidizDamagedFileSalvage> salvage = database->damagedFileSalvage();
  ASSERT_TRUE(salvage) << "the file that may mix two copies is in use";
  EXPECT_TRUE(fs::exists(salvage->copyPath + "-wal")) << "the WAL did not go aside with the file";
  EXPECT_FALSE(fs::exists(DizEvozidizInternal::takeBackMarkerPath(path.string())));
  // Every row saved in the WAL comes back.
  const std::set<std::string> keys = keysOf(database->newConnection());
  for (const std::string& key : rowKeys("w", 0, kRowsInTheWal)) EXPECT_TRUE(keys.contains(key)) << key;
  diztest::StoreFixture::closeDatabase(database);
  if (::testing::Test::HasFailure())
    for (const std::string& message : log->messages()) std::cerr << "log: " << message << "\n";
}

// A program that writes the file without emptying it (rsync --inplace, dd conv=notrunc) while a
// checkpoint writes it may have written a page between the store's look at it and its write, and
// the take-back then puts the store's old page over the program's, which nothing tells apart. Such
// a file used to go on as the copy, untold; now it is told as damaged and set aside at the next
// start (its rows carried, those only the WAL held too), never used as if whole.
TEST(DizReplacedFile, ATakeBackAfterAWriterThatDoesNotEmptyTheFileIsToldAsDamage) {
  // The checkpoint and the writer meet by chance of timing: rounds until one takes back.
  bool tookBack = false;
  for (int round = 0; round < 8 && !tookBack; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    diztest::LogCapture log;
    ReplacedNotifications replaced;
    DamageNotifications damage;
    StoreWithWalRows store = storeWithWalRows(path, kRowsInTheWal, true);
    ASSERT_TRUE(store.database);
    {
      LandingInACheckpoint landing(path, copyWrittenOver(path, store.olderCopy, false, 0.3));
      static_cast<void>(store.database->checkpointAndEmptyWal(30));
      landing.join();
    }
    EXPECT_EQ(replaced.waitFor(1).size(), 1u) << "the copy was not told";
    tookBack = log->contains("what the checkpoint wrote is taken back");
    if (!tookBack) {
      diztest::StoreFixture::closeDatabase(store.database);
      continue;
    }
    EXPECT_EQ(damage.waitFor(1), 1u) << "a file that may mix two copies is used untold";
    EXPECT_TRUE(store.database->hasMetDamage());
    diztest::StoreFixture::closeDatabase(store.database);
    diztest::StoreFixture::drainMainQueue();
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = true;
    auto reopened = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->damagedFileSalvage()) << "the file that may mix two copies was not set aside";
    const std::set<std::string> keys = keysOf(reopened->newConnection());
    for (const std::string& key : rowKeys("w", 0, kRowsInTheWal)) EXPECT_TRUE(keys.contains(key)) << key;
    diztest::StoreFixture::closeDatabase(reopened);
    if (::testing::Test::HasFailure())
      for (const std::string& message : log->messages()) std::cerr << "log: " << message << "\n";
  }
  EXPECT_TRUE(tookBack) << "no checkpoint met the writer in eight rounds";
}

// Damage written into the file in place while a checkpoint writes it: what the checkpoint wrote is
// taken back, which leaves the pages it copied out of the file again. SQLite still counted those
// frames as in the file, so readers read the file's older pages instead of the WAL's, and the rows
// saved since the last checkpoint were gone from view and from the next start. The frames now
// count as not copied: every row stays in view, and the next start carries them.
TEST(DizReplacedFile, DamageLandingInACheckpointKeepsEveryRowItsWalHolds) {
  const struct {
    const char* label;
    bool truncating;  // the checkpoint that empties the WAL; else the one a large commit starts
    bool multiProcess;
  } cases[] = {
      {"a large commit's checkpoint, alone", false, false},
      {"a large commit's checkpoint, with other processes", false, true},
      {"the checkpoint that empties the WAL, alone", true, false},
      {"the checkpoint that empties the WAL, with other processes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    diztest::LogCapture log;
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    options.watchFileFolder = false;  // the checks find the damage; the watch plays no part
    options.aggressiveWALTruncationSize = c.truncating ? 1024ull * 1024 * 1024 : 256 * 1024;
    const platform::Value value(std::string(2000, 'v'));
    {
      auto database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      auto writer = database->newConnection();
      for (int i = 0; i < 100; ++i) diztest::StoreFixture::put(writer, "a" + std::to_string(i), value, "rows");
      writer.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    // Two leaves of the rows in the file, which no checkpoint writes again.
    const diztest::RowPlaces places = diztest::rowPlacesOf(path.string());
    ASSERT_GE(places.leaves.size(), 4u);
    std::vector<std::int64_t> damagedPages;
    for (auto it = std::next(places.leaves.begin()); damagedPages.size() < 2; ++it) damagedPages.push_back(it->first);
    DamageNotifications damage;
    ReplacedNotifications replaced;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto writer = database->newConnection();
    bool landed = false;
    {
      LandingInACheckpoint landing(path, damageWrittenInPlace(path, damagedPages, places.pageSize));
      // About 1.2 MB the WAL alone holds, in one commit.
      ASSERT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        for (int i = 0; i < 600; ++i) t.setObject(value, "w" + std::to_string(i), "rows");
      }));
      if (c.truncating) static_cast<void>(database->checkpointAndEmptyWal(30));
      landing.join();
      landed = landing.landed();
    }
    ASSERT_TRUE(landed) << "no checkpoint wrote the file";
    EXPECT_EQ(damage.waitFor(1), 1u) << "the damage was not told";
    diztest::StoreFixture::put(writer, "typed", platform::Value("v"), "rows");
    EXPECT_EQ(replaced.waitFor(0).size(), 0u) << "the damage was told as another copy put in place";
    const std::set<std::string> inView = keysOf(writer);
    for (const std::string& key : rowKeys("w", 0, 600)) EXPECT_TRUE(inView.contains(key)) << key;
    EXPECT_TRUE(inView.contains("typed"));
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();

    auto reopened = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->damagedFileSalvage()) << "the damaged file is in use still";
    const std::set<std::string> carried = keysOf(reopened->newConnection());
    for (const std::string& key : rowKeys("w", 0, 600)) EXPECT_TRUE(carried.contains(key)) << key;
    EXPECT_TRUE(carried.contains("typed"));
    diztest::StoreFixture::closeDatabase(reopened);
    if (::testing::Test::HasFailure())
      for (const std::string& message : log->messages()) std::cerr << "log: " << message << "\n";
  }
}
