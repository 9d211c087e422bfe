// Another file put in place of the database file while the store has it open (a file-sync tool's
// "cp copy dir/.tmp && mv dir/.tmp file"): nothing is committed to the file no path names any more.
// The store keeps what it held beside the new file, says where, and goes on with the new file, the
// connections' caches too; the commit that found the replacement is refused and commits when run
// again. A file taken away, or one that is no database, gets the store's own file back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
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
      platform::DispatchSemaphore holding;
      platform::DispatchSemaphore replacedNow;
      platform::ErrorPtr refusal;
      bool committed = true;
      std::thread commit([&] {
        committed = writer->readWriteWithBlock(
            [&](DizEvozidizReadWriteTransaction& t) {
              t.setObject(platform::Value("v"), "typed", "rows");
              holding.signal();
              static_cast<void>(replacedNow.wait(30));
            },
            &refusal);
      });
      static_cast<void>(holding.wait(30));
      putInPlace(path, olderCopy);
      replacedNow.signal();
      commit.join();
      EXPECT_FALSE(committed) << "a commit went to the file no path names";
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
