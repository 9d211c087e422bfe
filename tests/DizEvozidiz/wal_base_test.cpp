// A WAL is opened only with the file its generation began over. A run that does not end (a power
// cut, a kill) leaves its last commits in the WAL; an older copy of the file put back beside that
// WAL (from a backup) must not be read through it, which mixes the two into a file whose tables and
// indexes disagree: both go aside as they were and the file is used alone. The WAL of every other
// road is used as SQLite uses it: the file the run left, the file the generation began over, the
// generation before with its own file, a WAL whose record is gone; and a file damaged since beside
// its WAL goes aside with it, as any damaged file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "tests/DizEvozidiz/page_damage_test_support.h"
#include "transaction_test_support.h"

namespace {

namespace fs = std::filesystem;
using zorvel::test::readFileText;

// The file, its WAL and the record of the WAL's base, as they were at one moment (none: missing).
struct Files {
  std::optional<std::string> file, wal, record;

  static std::optional<std::string> read(const fs::path& path) {
    return fs::exists(path) ? std::optional<std::string>(readFileText(path)) : std::nullopt;
  }
  // The WAL first: a checkpoint that runs meanwhile copies frames the WAL still holds into the file.
  static Files take(const fs::path& path) {
    Files files;
    files.wal = read(path.string() + "-wal");
    files.file = read(path);
    files.record = read(path.string() + "-walbase");
    return files;
  }
  // Puts them at `path` as they were, without the shared memory.
  void putBack(const fs::path& path) const {
    for (const char* suffix : {"", "-wal", "-shm", "-walbase"}) fs::remove(path.string() + suffix);
    auto write = [](const fs::path& at, const std::optional<std::string>& bytes) {
      if (bytes) std::ofstream(at, std::ios::binary) << *bytes;
    };
    write(path, file);
    write(path.string() + "-wal", wal);
    write(path.string() + "-walbase", record);
  }
};

// The salts of the WAL's current generation.
std::string walSalts(const fs::path& path) { return readFileText(path.string() + "-wal").substr(16, 8); }

void put(const std::shared_ptr<DizEvozidizConnection>& connection, const std::string& key, std::size_t size) {
  diztest::StoreFixture::put(connection, key, platform::Value(std::string(size, key[0])), "rows");
}

std::set<std::string> keysIn(const fs::path& path) {
  auto database = DizEvozidiz::create(path.string());
  EXPECT_TRUE(database);
  std::set<std::string> keys;
  if (!database) return keys;
  auto connection = database->newConnection();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    for (const std::string& key : t.allKeysInCollection("rows")) keys.insert(key);
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  return keys;
}

std::string integrityOf(const fs::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string("\n");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

TEST(DizWalBase, AWalIsOpenedOnlyWithTheFileItsGenerationBeganOver) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  std::set<std::string> older, beforeCut, all;
  Files backup, previousGeneration, beganOver, cut;
  {
    // A run that ends: the file alone holds its rows, as a backup takes it.
    auto database = DizEvozidiz::create(path.string());
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    for (int i = 0; i < 40; ++i) put(connection, "a" + std::to_string(i), 300);
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    backup = Files::take(path);
    older = keysIn(path);
  }
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));
  // Commits that fill a quarter of the truncation size are checkpointed by their writer: the next
  // commit begins the WAL again from its start, over the file as the checkpoint left it (the older
  // generation's frames stay behind the new ones until written over).
  DizEvozidizOptions options;
  options.aggressiveWALTruncationSize = 64 * 1024;
  auto database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  // Rows long enough for pages of their own, which no later commit writes again.
  put(connection, "b0", 5000);
  const std::string firstSalts = walSalts(path);
  for (int i = 1; i < 6; ++i) put(connection, "b" + std::to_string(i), 5000);
  previousGeneration = Files::take(path);
  const std::string previousSalts = walSalts(path);
  // The file a new generation begins over: the last one wholly checkpointed into it (by the last
  // writer, or by a pass of the store's own that ran since).
  DizInternal(*database).checkpointQueue()->sync([] {});
  beganOver.file = Files::read(path);
  put(connection, "c0", 100);
  ASSERT_NE(walSalts(path), firstSalts) << "the WAL did not begin again";
  ASSERT_NE(walSalts(path), previousSalts) << "the last commit did not begin the WAL again";
  // A reader keeps the last commits out of the file, as a run cut off leaves them.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i < 5; ++i) put(connection, "c" + std::to_string(i), 100);
  cut = Files::take(path);
  ASSERT_TRUE(cut.wal && cut.record) << "the WAL or the record of its base is missing";
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  sqlite3_close(reader);
  for (int i = 0; i < 40; ++i) all.insert("a" + std::to_string(i));
  for (int i = 0; i < 6; ++i) all.insert("b" + std::to_string(i));
  beforeCut = all;
  for (int i = 0; i < 5; ++i) all.insert("c" + std::to_string(i));
  beganOver.wal = cut.wal;
  beganOver.record = cut.record;
  previousGeneration.record = cut.record;

  // A page of the file the WAL does not hold, damaged since: the file no longer holds what the
  // generation began over, but it is the same file, and goes aside with its WAL as damaged.
  Files damaged = cut;
  {
    const fs::path scratch = dir / "scratch.sqlite";
    Files{cut.file, cut.wal, std::nullopt}.putBack(scratch);
    const diztest::PageMap map = diztest::pagesOf(scratch.string(), {"database2"});
    ASSERT_GT(map.pageSize, 0);
    std::set<std::int64_t> inWal;
    const std::string& wal = *cut.wal;
    for (std::size_t at = 32; at + 24 + std::size_t(map.pageSize) <= wal.size(); at += 24 + std::size_t(map.pageSize))
      inWal.insert((std::int64_t(std::uint8_t(wal[at])) << 24) | (std::uint8_t(wal[at + 1]) << 16) |
                   (std::uint8_t(wal[at + 2]) << 8) | std::uint8_t(wal[at + 3]));
    std::int64_t page = 0;
    for (std::int64_t candidate : map.pages)
      if (candidate > 2 && !inWal.contains(candidate) && (page == 0 || candidate < page)) page = candidate;
    ASSERT_GT(page, 0) << "the WAL holds every page of the table";
    for (std::size_t i = 0; i < std::size_t(map.pageSize); ++i) {
      char& byte = (*damaged.file)[std::size_t(page - 1) * std::size_t(map.pageSize) + i];
      byte = char(~byte);
    }
  }

  struct Case {
    const char* label;
    Files files;
    bool setAside;
    std::set<std::string> keys;
    bool damaged = false;
  };
  const Case cases[] = {
      {"the run cut off, started again", cut, false, all},
      {"an older copy of the file put back beside the WAL", {backup.file, cut.wal, cut.record}, true, older},
      {"the file the WAL's generation began over put back beside it", beganOver, false, all},
      {"the generation before, beside its own file", previousGeneration, false, beforeCut},
      {"the run cut off, the record of the WAL's base lost", {cut.file, cut.wal, std::nullopt}, false, all},
      {"the run cut off, a page of the file the WAL does not hold damaged since", damaged, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.files.putBack(path);
    const std::string copy = path.string() + ".0.corrupt";
    for (const std::string& aside : {copy, path.string() + ".1.corrupt"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(aside + suffix);
    {
      auto opened = DizEvozidiz::create(path.string());
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->damagedFileSalvage().has_value(), c.damaged);
      EXPECT_EQ(opened->unmatchedWalCopyPath(), c.setAside ? copy : "");
      diztest::StoreFixture::closeDatabase(opened);
    }
    if (c.setAside || c.damaged) {
      // Both as they were found, the file's bytes copied, the WAL moved beside the copy.
      EXPECT_TRUE(fs::exists(copy) && readFileText(copy) == *c.files.file) << "the copy is not the file as it was";
      EXPECT_TRUE(fs::exists(copy + "-wal") && readFileText(copy + "-wal") == *c.files.wal)
          << "the WAL set aside is not the one found";
    } else {
      EXPECT_FALSE(fs::exists(copy)) << "something was set aside";
    }
    const std::set<std::string> keys = keysIn(path);
    if (c.damaged) {
      // The WAL's rows come back (with what the file's intact pages hold).
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(keys.contains("c" + std::to_string(i))) << i;
      EXPECT_TRUE(std::includes(all.begin(), all.end(), keys.begin(), keys.end()));
    } else {
      EXPECT_EQ(keys, c.keys);
    }
    EXPECT_EQ(integrityOf(path), "ok\n");
  }
  diztest::StoreFixture::drainMainQueue();
}

}  // namespace
