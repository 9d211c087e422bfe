// A WAL is opened only with the file its generation began over. A run that does not end (a power
// cut, a kill) leaves its last commits in the WAL; an older copy of the file put back beside that
// WAL (from a backup) must not be read through it, which mixes the two into a file whose tables and
// indexes disagree: both go aside as they were and the file is used alone, with or without a record
// of the WAL's base beside them (a WAL an earlier version left, a record deleted: the file is then
// checked as the WAL would leave it). The WAL of every other road is used as SQLite uses it: the
// file the run left, the file the generation began over, the generation before with its own file, a
// WAL whose record is gone; and a file damaged since beside its WAL goes aside with it, as any
// damaged file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/system/crypto.h"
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
    return fs::is_regular_file(path) ? std::optional<std::string>(readFileText(path)) : std::nullopt;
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

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

void appendBe(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += char(std::uint8_t(value >> shift));
}

// The record an earlier version wrote of the WAL's generation (its salts, and its checkpoint sequence
// moved by `sequenceDelta`) over `file` (`pages` pages, each digested by the first 8 bytes of its
// SHA-1, `digestOf` giving a page's bytes), with its FNV-1a checksum.
std::string earlierVersionRecord(const std::string& walHeader, std::uint64_t fileBytes, std::uint64_t pages,
                                 const std::function<std::string(std::uint64_t page)>& pageBytes,
                                 std::uint32_t sequenceDelta = 0) {
  std::string record = "DizEvozidizWalBase 1\n";
  appendBe(record, 1, 4);
  appendBe(record, be32(walHeader, 16), 4);
  appendBe(record, be32(walHeader, 20), 4);
  appendBe(record, be32(walHeader, 12) + sequenceDelta, 4);
  appendBe(record, be32(walHeader, 8), 4);
  appendBe(record, fileBytes, 8);
  appendBe(record, pages, 8);
  std::string previous;
  platform::Sha1Digest digest{};
  for (std::uint64_t page = 0; page < pages; ++page) {
    std::string bytes = pageBytes(page);
    if (page == 0 || bytes != previous) digest = platform::sha1(std::string_view(bytes));  // pages of zeros repeat
    previous = std::move(bytes);
    for (int i = 0; i < 8; ++i) record += char(digest[std::size_t(i)]);
  }
  std::uint64_t checksum = 0xcbf29ce484222325ull;
  for (const char byte : record) checksum = (checksum ^ std::uint8_t(byte)) * 0x100000001b3ull;
  appendBe(record, checksum, 8);
  return record;
}

// The same over the bytes of a file at hand.
std::string earlierVersionRecord(const std::string& wal, const std::string& file, std::uint32_t sequenceDelta = 0) {
  const std::size_t pageSize = be32(wal, 8);
  return earlierVersionRecord(
      wal, file.size(), (file.size() + pageSize - 1) / pageSize,
      [&](std::uint64_t page) { return file.substr(std::size_t(page) * pageSize, pageSize); }, sequenceDelta);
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

// The keys of "rows" that SQLite alone reads from the file at `path`, opened as any SQLite program
// opens it (with "<path>-wal" where there is one).
std::set<std::string> keysSQLiteReads(const fs::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::set<std::string> keys;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key FROM database2 WHERE collection = 'rows';", -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW)
    keys.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return keys;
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
    const std::optional<std::string> staleRecord = Files::read(path.string() + "-walbase");
    ASSERT_TRUE(staleRecord) << "the WAL's generation has no record";
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    // With the WAL gone, the record says what the file holds at rest (it vouches for no WAL), and
    // that the file is as the run left it.
    EXPECT_TRUE(DizEvozidizInternal::fileAtRestUnchanged(path.string())) << "the file at rest is not recorded";
    backup = Files::take(path);
    // An earlier version left the record beside the file once the WAL was gone, and a backup
    // taken while the program was closed holds it.
    backup.record = staleRecord;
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

  // The rows the file the run left holds without its WAL.
  std::set<std::string> cutFileAlone;
  {
    const fs::path scratch = dir / "alone" / "store.sqlite";
    fs::create_directories(scratch.parent_path());
    Files{cut.file, std::nullopt, std::nullopt}.putBack(scratch);
    cutFileAlone = keysIn(scratch);
    ASSERT_LT(cutFileAlone.size(), all.size()) << "the WAL holds no row the file lacks";
  }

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
      {"a backup put back with its record beside the WAL of the run cut off",
       {backup.file, cut.wal, backup.record},
       true,
       older},
      {"the file the WAL's generation began over put back beside it", beganOver, false, all},
      {"the generation before, beside its own file", previousGeneration, false, beforeCut},
      {"the run cut off, the record of the WAL's base lost", {cut.file, cut.wal, std::nullopt}, false, all},
      {"an older copy of the file put back beside the WAL of the run cut off, no record beside them",
       {backup.file, cut.wal, std::nullopt},
       true,
       older},
      {"the run cut off beside an earlier version's record of the WAL's generation",
       {cut.file, cut.wal, earlierVersionRecord(*cut.wal, *cut.file)},
       false,
       all},
      {"an earlier version's record of the WAL's salts at another checkpoint",
       {cut.file, cut.wal, earlierVersionRecord(*cut.wal, *cut.file, 1)},
       true,
       cutFileAlone},
      {"the run cut off, a page of the file the WAL does not hold damaged since", damaged, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.files.putBack(path);
    const std::string copy = path.string() + ".0.corrupt";
    for (const std::string& aside : {copy, path.string() + ".1.corrupt"})
      for (const char* suffix : {"", "-wal", "-shm", ".wal-of-another-copy"}) fs::remove(aside + suffix);
    {
      diztest::LogCapture log;
      auto opened = DizEvozidiz::create(path.string());
      ASSERT_TRUE(opened);
      // The file is checked as the WAL leaves it only where no record vouches for the WAL.
      EXPECT_EQ(log->contains("No record vouches for the WAL"), !c.files.record.has_value());
      EXPECT_EQ(opened->damagedFileSalvage().has_value(), c.damaged);
      EXPECT_EQ(opened->unmatchedWalCopyPath(), c.setAside ? copy : "");
      diztest::StoreFixture::closeDatabase(opened);
    }
    if (c.setAside) {
      // Both as they were found, the file's bytes copied, the WAL moved beside the copy under a name
      // SQLite does not read with it: any SQLite program opens the copy as the file it is, never
      // mixed with the pages of the WAL of another copy.
      const std::string wal = DizEvozidiz::unmatchedWalPath(copy);
      EXPECT_EQ(wal, copy + ".wal-of-another-copy");
      EXPECT_TRUE(fs::exists(copy) && readFileText(copy) == *c.files.file) << "the copy is not the file as it was";
      EXPECT_TRUE(fs::exists(wal) && readFileText(wal) == *c.files.wal) << "the WAL set aside is not the one found";
      EXPECT_FALSE(fs::exists(copy + "-wal")) << "the WAL is kept under the name SQLite reads with the copy";
      EXPECT_FALSE(fs::exists(copy + "-shm"));
      EXPECT_EQ(integrityOf(copy), "ok\n");
      EXPECT_EQ(keysSQLiteReads(copy), c.keys) << "SQLite read the copy with the WAL of another copy";
      EXPECT_TRUE(readFileText(wal) == *c.files.wal) << "opening the copy changed the WAL kept beside it";
    } else if (c.damaged) {
      // A damaged file goes aside with its own WAL, as SQLite pairs them.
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

namespace {

// The file, its WAL and the record as a run cut off at this moment leaves them: taken while nothing
// of the store writes (every queue drained), the WAL first.
Files takeBetweenCommits(const DizEvozidiz::Ptr& database, const fs::path& path) {
  DizInternal(*database).checkpointQueue()->sync([] {});
  DizInternal(*database).writeQueue()->sync([] {});
  DizInternal(*database).checkpointQueue()->sync([] {});
  return Files::take(path);
}

// A run killed while a reader held the WAL (nothing checkpointed its last saves), then an older
// copy of the file written over it before the next start: the WAL goes aside, and the rows only it
// holds are carried into the copy, as they are when the copy lands while the store runs. A row both
// hold in other versions keeps the WAL's where the caller says it is the later, else the copy's.
// Nothing kept aside is the file in use byte for byte, and the WAL stays only where a row is left
// only in it.
TEST(DizWalBase, TheRowsOnlyTheWalOfAKilledRunHoldsAreCarriedIntoAnOlderCopyPutBack) {
  enum class Later { NotAsked, Wal, File };
  struct Case {
    const char* label;
    bool savedAgain;  // a row the older copy holds was saved again too
    Later later;      // what the caller says of the two versions of that row (NotAsked: no closure)
  };
  const Case cases[] = {
      {"only new rows saved", false, Later::NotAsked},
      {"new rows, and a row the copy holds saved again", true, Later::NotAsked},
      {"a row saved again, the WAL's version the later", true, Later::Wal},
      {"a row saved again, the copy's version not older", true, Later::File},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Which rows the caller was asked about, and the two versions' lengths it was given.
    std::vector<std::string> asked;
    std::optional<DizEvozidizOptions> options;
    if (c.later != Later::NotAsked) {
      options.emplace();
      options->walVersionIsLater = [&asked, wal = c.later == Later::Wal](const std::string& collection,
                                                                         const std::string& key,
                                                                         std::span<const std::uint8_t> walBytes,
                                                                         std::span<const std::uint8_t> fileBytes) {
        asked.push_back(collection + "/" + key + (walBytes.size() > fileBytes.size() ? " larger" : " smaller"));
        return wal;
      };
    }
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    Files older;
    Files cut;
    std::set<std::string> all;
    {
      auto database = DizEvozidiz::create(path.string());
      ASSERT_TRUE(database);
      auto connection = database->newConnection();
      for (int i = 0; i < 30; ++i) put(connection, "a" + std::to_string(i), 300);
      connection.reset();
      diztest::StoreFixture::closeDatabase(database);
      // The older copy put back later: a backup taken here.
      older = Files::take(path);
      database = DizEvozidiz::create(path.string());
      ASSERT_TRUE(database);
      connection = database->newConnection();
      for (int i = 30; i < 40; ++i) put(connection, "a" + std::to_string(i), 300);
      connection.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    {
      auto database = DizEvozidiz::create(path.string());
      ASSERT_TRUE(database);
      // Another program's read, begun before the saves: no checkpoint copies them into the file.
      sqlite3* reader = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      int off = 0;
      sqlite3_db_config(reader, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
      ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM \"database2\";", nullptr, nullptr, nullptr),
                SQLITE_OK);
      auto connection = database->newConnection();
      for (int i = 0; i < 5; ++i) put(connection, "b" + std::to_string(i), 300);
      if (c.savedAgain) put(connection, "a0", 400);
      connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
        for (const std::string& key : t.allKeysInCollection("rows")) all.insert(key);
      });
      // What the kill leaves on disk: the file, the WAL holding every save since the start, the record.
      cut = takeBetweenCommits(database, path);
      sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(reader);
      connection.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    ASSERT_EQ(all.size(), 45u);
    // What must be there after the start: the copy's rows and the saves only the WAL holds.
    std::set<std::string> expected;
    for (int i = 0; i < 30; ++i) expected.insert("a" + std::to_string(i));
    for (int i = 0; i < 5; ++i) expected.insert("b" + std::to_string(i));
    ASSERT_TRUE(cut.wal && cut.wal->size() > 32) << "the WAL holds no frame";
    const fs::path started = dir / "started.sqlite";
    Files{older.file, cut.wal, cut.record}.putBack(started);
    const std::string copy = started.string() + ".0.corrupt";
    {
      auto database = DizEvozidiz::create(started.string(), options);
      ASSERT_TRUE(database);
      ASSERT_EQ(database->unmatchedWalCopyPath(), copy) << "the WAL was used with the older copy";
      const std::optional<DizEvozidizUnmatchedWalCarry> carry = database->carryUnmatchedWalRows();
      ASSERT_TRUE(carry) << "nothing was carried";
      EXPECT_FALSE(database->carryUnmatchedWalRows()) << "carried twice";
      auto count = [](const std::map<std::string, std::uint64_t>& rows) {
        const auto it = rows.find("rows");
        return it == rows.end() ? std::uint64_t(0) : it->second;
      };
      // The pages the WAL holds may hold rows saved before the backup's making, beside the new ones.
      EXPECT_GE(count(carry->carriedRowsByCollection), 5u) << "the saves only the WAL holds are not counted";
      // Asked once, of the row saved again alone, with the WAL's version (the larger) first.
      EXPECT_EQ(asked,
                c.later == Later::NotAsked ? std::vector<std::string>{} : std::vector<std::string>{"rows/a0 larger"});
      const bool walKept = c.later == Later::Wal;
      const bool leftInWal = c.savedAgain && !walKept;
      EXPECT_EQ(count(carry->heldOtherwiseRowsByCollection), leftInWal ? 1u : 0u);
      EXPECT_EQ(count(carry->keptFromWalRowsByCollection), walKept ? 1u : 0u)
          << "the WAL's later version is not counted as written over the file's";
      const std::string journal = DizEvozidiz::unmatchedWalPath(copy);
      EXPECT_EQ(carry->keptWalPath, leftInWal ? journal : "");
      EXPECT_EQ(fs::exists(journal), leftInWal) << "the WAL is kept though the file holds all of it, or gone "
                                                   "though a version is left only in it";
      EXPECT_FALSE(fs::exists(copy)) << "the file as found, the file in use, is kept aside too";
      auto connection = database->newConnection();
      std::set<std::string> keys;
      std::size_t savedAgain = 0;
      connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
        for (const std::string& key : t.allKeysInCollection("rows")) keys.insert(key);
        const platform::Value a0 = t.objectForKey("a0", "rows");
        if (a0.isString()) savedAgain = a0.asString().size();
      });
      EXPECT_EQ(savedAgain, walKept ? 400u : 300u) << "the row saved again is not in the version kept";
      // Every row of the copy and every save only the WAL holds; rows saved between the backup's
      // making and the run killed, where the WAL's pages hold them too.
      for (const std::string& key : expected) EXPECT_TRUE(keys.contains(key)) << key << " is lost";
      EXPECT_TRUE(std::includes(all.begin(), all.end(), keys.begin(), keys.end())) << "rows nobody saved";
      connection.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    const std::set<std::string> after = keysIn(started);
    for (const std::string& key : expected) EXPECT_TRUE(after.contains(key)) << key << " did not stay in the file";
    EXPECT_EQ(integrityOf(started), "ok\n");
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path() != started && entry.path().filename().string().starts_with("started.sqlite.") &&
          entry.is_regular_file())
        EXPECT_FALSE(readFileText(entry.path()) == readFileText(started))
            << entry.path() << " is kept aside and is byte for byte the file in use";
  }
  diztest::StoreFixture::drainMainQueue();
}

// The pages the frames of a WAL hold (of any generation).
std::set<std::uint32_t> walPages(const std::string& wal) {
  std::set<std::uint32_t> pages;
  const std::size_t pageSize = be32(wal, 8);
  for (std::size_t at = 32; at + 24 + pageSize <= wal.size(); at += 24 + pageSize) pages.insert(be32(wal, at));
  return pages;
}

// How the WAL a run cut off left at `path` would be judged, taken to a scratch place.
DizEvozidizInternal::WalBase judged(const Files& files, const fs::path& scratch) {
  files.putBack(scratch);
  return DizEvozidizInternal::walBaseOf(scratch.string());
}

}  // namespace

// The record is kept from one generation to the next without reading the file again: what the
// checkpoints write to the file (pages written over, the file growing and, with its rows removed,
// shrinking) keeps its pages known. At every moment a run could be cut off, the WAL is judged the
// file's, and an older copy of the file beside it is not.
TEST(DizWalBase, TheRecordFollowsTheFileFromGenerationToGeneration) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  const fs::path scratch = dir / "scratch" / "store.sqlite";
  fs::create_directories(scratch.parent_path());
  DizEvozidizOptions options;
  options.aggressiveWALTruncationSize = 64 * 1024;  // a new generation every few commits
  options.pragmaSynchronous = 0;                    // the disk is not under test
  auto database = DizEvozidiz::create(path.string(), options);
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  std::set<std::string> generations;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "k" + std::to_string(next() % 40);
    if (round % 3 == 2) {
      // Rows removed: auto-vacuum hands their pages back and the checkpoint makes the file shorter.
      ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        for (int i = 0; i < 8; ++i) t.removeObjectForKey("k" + std::to_string(next() % 40), "rows");
      }));
    } else {
      put(connection, key, 50 + next() % 9000);  // some rows on overflow pages of their own
    }
    if (round == 60) ASSERT_TRUE(database->checkpointAndEmptyWal(5));
    const Files now = takeBetweenCommits(database, path);
    if (!now.wal || now.wal->size() <= 32) {
      // Beside an empty WAL the record says what the file holds at rest, page by page.
      ASSERT_TRUE(now.record) << "no record of the file at rest";
      now.putBack(scratch);
      const std::optional<DizEvozidizInternal::FileAtRest> rest = DizEvozidizInternal::fileAtRest(scratch.string());
      ASSERT_TRUE(rest);
      ASSERT_EQ(rest->fileBytes, now.file->size());
      for (std::size_t page = 0; page < rest->digests.size(); ++page) {
        const std::string bytes = now.file->substr(page * rest->pageSize, rest->pageSize);
        EXPECT_EQ(rest->digests[page],
                  DizEvozidizInternal::pageDigest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            << "page " << page + 1;
      }
      continue;
    }
    generations.insert(now.wal->substr(16, 8));
    EXPECT_EQ(judged(now, scratch), DizEvozidizInternal::WalBase::Matches);
    // A page the WAL does not hold, another copy's: the last one of the file.
    const std::size_t pageSize = be32(*now.wal, 8);
    const std::set<std::uint32_t> inWal = walPages(*now.wal);
    Files other = now;
    for (std::size_t page = other.file->size() / pageSize; page >= 1; --page) {
      if (inWal.contains(std::uint32_t(page))) continue;
      (*other.file)[(page - 1) * pageSize + pageSize / 2] ^= 0x5a;
      EXPECT_EQ(judged(other, scratch), DizEvozidizInternal::WalBase::Differs) << "page " << page;
      break;
    }
  }
  EXPECT_GT(generations.size(), 10u) << "too few generations began";
  EXPECT_EQ(DizInternal(*database).walBaseFileReads(), 1u) << "generations read the file again";
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// A run that ended cleanly left a record that ends with the file at rest; where the file is still
// as it says, the next run takes that record on as it is: the opening neither removes nor rewrites
// it (a record written anew is another file, with a link count of its own), the run's first
// generation adds its block after the record's last one, and the run leaves a record the start
// after it trusts again. A file changed while no store had it open has its record written anew.
TEST(DizWalBase, ARecordOfTheFileAtRestIsGoneOnFromByTheNextRun) {
  const struct {
    const char* label;
    bool multiProcess;
    bool fileChangedWhileClosed;
  } cases[] = {
      {"alone on the file", false, false},
      {"with other processes", true, false},
      {"with other processes, the file's times moved while closed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    const fs::path record = path.string() + "-walbase";
    const fs::path asLeft = dir / "record-as-left";
    DizEvozidizOptions options;
    options.enableMultiProcessSupport = c.multiProcess;
    options.pragmaSynchronous = 0;
    {
      auto database = DizEvozidiz::create(path.string(), options);
      ASSERT_TRUE(database);
      auto connection = database->newConnection();
      for (int i = 0; i < 20; ++i) put(connection, "k" + std::to_string(i), 3000);
      connection.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    ASSERT_TRUE(DizEvozidizInternal::fileAtRestUnchanged(path.string()))
        << "the run left no record of the file at rest";
    if (c.fileChangedWhileClosed) fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(5));
    const std::string left = readFileText(record);
    // A second name for the record the last run left: the record at the path is still that file
    // while both name the same one.
    fs::create_hard_link(record, asLeft);
    auto sameRecord = [&] {
      std::error_code error;
      return fs::equivalent(record, asLeft, error);
    };
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    // Once a read went through, the start-up has run.
    std::uint64_t rows = 0;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) { rows = t.numberOfKeysInCollection("rows"); });
    ASSERT_EQ(rows, 20u);
    if (c.fileChangedWhileClosed) {
      EXPECT_FALSE(sameRecord()) << "a record of the file as it no longer is was kept";
      EXPECT_TRUE(DizEvozidizInternal::fileAtRestUnchanged(path.string())) << "the file at rest is not recorded";
    } else {
      EXPECT_TRUE(sameRecord()) << "the opening removed or rewrote the record it trusted";
      EXPECT_TRUE(readFileText(record) == left) << "the opening changed the record it trusted";
      put(connection, "after", 100);
      EXPECT_TRUE(sameRecord()) << "the first generation wrote the record anew";
      const std::string now = readFileText(record);
      EXPECT_GT(now.size(), left.size()) << "the first generation added no block";
      EXPECT_TRUE(now.compare(0, left.size(), left) == 0) << "the first generation changed the record's earlier blocks";
    }
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    EXPECT_TRUE(DizEvozidizInternal::fileAtRestUnchanged(path.string())) << "the run left no record the next trusts";
  }
  diztest::StoreFixture::drainMainQueue();
}

// A record that could not be written when its generation began (the disk full, a folder in the way)
// is no record (the WAL is used as SQLite uses it, never judged another copy's), says why, and is
// written after the next commit of that generation.
TEST(DizWalBase, ARecordThatCouldNotBeWrittenIsWrittenAfterTheNextCommit) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  const fs::path record = path.string() + "-walbase";
  const fs::path scratch = dir / "scratch" / "store.sqlite";
  fs::create_directories(scratch.parent_path());
  auto database = DizEvozidiz::create(path.string());
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  put(connection, "a", 100);
  ASSERT_TRUE(database->checkpointAndEmptyWal(5));
  ASSERT_TRUE(fs::exists(record)) << "no record of the file at rest";

  fs::remove(record);
  fs::create_directory(record);  // nothing can be written there
  {
    diztest::LogCapture log;
    put(connection, "b", 100);  // a new generation begins
    EXPECT_TRUE(log->contains("is not recorded (it could not be written")) << "the log does not say why";
  }
  const Files blocked = takeBetweenCommits(database, path);
  ASSERT_TRUE(blocked.wal);
  EXPECT_EQ(judged(blocked, scratch), DizEvozidizInternal::WalBase::Unknown);
  fs::remove(record);

  put(connection, "c", 100);  // the same generation
  const Files after = takeBetweenCommits(database, path);
  ASSERT_TRUE(after.record) << "the record was not written again";
  EXPECT_EQ(after.wal->substr(16, 8), blocked.wal->substr(16, 8)) << "a new generation began";
  EXPECT_EQ(judged(after, scratch), DizEvozidizInternal::WalBase::Matches);
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// What a record write of an earlier version cut short left beside the file is removed at the next
// opening.
TEST(DizWalBase, WhatACutRecordWriteLeftIsRemovedAtOpening) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  {
    auto database = DizEvozidiz::create(path.string());
    ASSERT_TRUE(database);
    diztest::StoreFixture::closeDatabase(database);
  }
  const fs::path leftover = dir / ".store.sqlite-walbase.tmp-3f9a0c2d5e7b41a8";
  const fs::path unrelated = dir / ".other.sqlite-walbase.tmp-3f9a0c2d5e7b41a8";
  for (const fs::path& file : {leftover, unrelated}) std::ofstream(file) << "DizEvozidizWalBase 1\n";
  auto database = DizEvozidiz::create(path.string());
  ASSERT_TRUE(database);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(unrelated)) << "another file's was removed";
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

namespace {

// SQLite's WAL checksum with little-endian words, carried on from `sum`.
void walChecksum(const std::string& bytes, std::size_t at, std::size_t length, std::uint32_t sum[2]) {
  auto word = [&](std::size_t p) {
    return std::uint32_t(std::uint8_t(bytes[p])) | (std::uint32_t(std::uint8_t(bytes[p + 1])) << 8) |
           (std::uint32_t(std::uint8_t(bytes[p + 2])) << 16) | (std::uint32_t(std::uint8_t(bytes[p + 3])) << 24);
  };
  for (std::size_t p = at; p < at + length; p += 8) {
    sum[0] += word(p) + sum[1];
    sum[1] += word(p + 4) + sum[0];
  }
}

}  // namespace

// SQLite never reads nor writes the page of a file past 1 GiB that holds its lock bytes: whatever
// that page holds, the WAL beside the file is judged by the pages SQLite does read.
TEST(DizWalBase, ThePageOfSqlitesLockBytesIsNotCompared) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  constexpr std::uint32_t kPageSize = 65536;
  constexpr std::uint64_t kLockBytePage = 0x40000000 / kPageSize + 1;
  constexpr std::uint64_t kPages = kLockBytePage + 1;
  {
    DizEvozidizOptions options;
    options.pragmaPageSize = kPageSize;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    put(database->newConnection(), "a", 100);
    diztest::StoreFixture::closeDatabase(database);
  }
  // The file past 1 GiB (the pages SQLite never wrote read as zeros), and the WAL of a run cut off,
  // one commit of page 1.
  std::string file = readFileText(path);
  ASSERT_GE(file.size(), kPageSize);
  ASSERT_LT(file.size(), kLockBytePage * kPageSize);
  const std::string first = file.substr(0, kPageSize);
  fs::resize_file(path, kPages * kPageSize);
  file.resize((file.size() + kPageSize - 1) / kPageSize * kPageSize, '\0');
  std::string wal;
  appendBe(wal, 0x377f0682, 4);
  appendBe(wal, 3007000, 4);
  appendBe(wal, kPageSize, 4);
  appendBe(wal, 0, 4);
  appendBe(wal, 0x1234, 4);
  appendBe(wal, 0x5678, 4);
  std::uint32_t sum[2] = {0, 0};
  walChecksum(wal, 0, 24, sum);
  appendBe(wal, sum[0], 4);
  appendBe(wal, sum[1], 4);
  std::string frame;
  appendBe(frame, 1, 4);
  appendBe(frame, kPages, 4);
  appendBe(frame, 0x1234, 4);
  appendBe(frame, 0x5678, 4);
  walChecksum(frame, 0, 8, sum);
  walChecksum(first, 0, kPageSize, sum);
  appendBe(frame, sum[0], 4);
  appendBe(frame, sum[1], 4);
  wal += frame + first;
  std::ofstream(path.string() + "-wal", std::ios::binary) << wal;
  const std::string zeros(kPageSize, '\0');
  const std::size_t written = file.size() / kPageSize;
  std::ofstream(path.string() + "-walbase", std::ios::binary)
      << earlierVersionRecord(wal, kPages * kPageSize, kPages, [&](std::uint64_t page) {
           return page < written ? file.substr(std::size_t(page) * kPageSize, kPageSize) : zeros;
         });
  ASSERT_EQ(DizEvozidizInternal::walBaseOf(path.string()), DizEvozidizInternal::WalBase::Matches);

  // Bytes on the lock-byte page, which SQLite never reads: the WAL is the file's all the same.
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff((kLockBytePage - 1) * kPageSize));
    out << std::string(kPageSize, 'x');
  }
  EXPECT_EQ(DizEvozidizInternal::walBaseOf(path.string()), DizEvozidizInternal::WalBase::Matches);
  // On a page SQLite reads: another copy's.
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(kLockBytePage * kPageSize));
    out << std::string(kPageSize, 'x');
  }
  EXPECT_EQ(DizEvozidizInternal::walBaseOf(path.string()), DizEvozidizInternal::WalBase::Differs);
}

// Another program on the file (a shell, a second store) copies the store's WAL into the file itself
// now and then, which the store does not hear. Its checkpoints are the store's own commits: the
// file is never taken for another copy written over it (nothing is set aside, no notice), and the
// record of every later generation still vouches for the WAL beside the file: whether the file grew
// (a quick check finds it changed), its pages were written over in place (it does not), or the
// store's own checkpoint followed the other program's before the WAL began again.
TEST(DizWalBase, AnotherProgramsCheckpointsLeaveTheFileAndItsRecordTheStores) {
  enum class Then { Begin, OwnCheckpointFirst };
  const struct {
    const char* label;
    bool inPlace;  // the rows written over with as many bytes, so the file keeps its size
    Then then;
  } cases[] = {
      {"rows added, then the WAL begins again", false, Then::Begin},
      {"rows written over in place, then the WAL begins again", true, Then::Begin},
      {"rows written over in place, then the store's own checkpoint", true, Then::OwnCheckpointFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    const fs::path scratch = dir / "scratch" / "store.sqlite";
    fs::create_directories(scratch.parent_path());
    DizEvozidizOptions options;
    options.pragmaSynchronous = 0;  // the disk is not under test
    diztest::LogCapture log;
    auto database = DizEvozidiz::create(path.string(), options);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    std::set<std::string> keys;
    for (const std::string& key : {"a", "b"}) {
      put(connection, key, 6000);  // rows on pages of their own
      keys.insert(key);
    }
    takeBetweenCommits(database, path);
    auto otherProgram = [&](const char* sql) {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    };
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      if (c.inPlace) {
        ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
          for (const std::string& key : {"a", "b"})
            t.setObject(platform::Value(std::string(6000, char('m' + round))), key, "rows");
        }));
      } else {
        for (const std::string& key : {"n" + std::to_string(round), "o" + std::to_string(round)}) {
          put(connection, key, 6000);
          keys.insert(key);
        }
      }
      const std::string salts = walSalts(path);
      if (c.then == Then::OwnCheckpointFirst) {
        // A reader of the other program's, at the last commit, keeps the WAL from beginning again
        // meanwhile.
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
        otherProgram("PRAGMA wal_checkpoint(PASSIVE);");
        put(connection, "p" + std::to_string(round), 100);
        keys.insert("p" + std::to_string(round));
        DizInternal(*database).asyncCheckpoint(0);
        takeBetweenCommits(database, path);
        ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(reader);
        DizInternal(*database).asyncCheckpoint(0);
        takeBetweenCommits(database, path);
      } else {
        otherProgram("PRAGMA wal_checkpoint(PASSIVE);");
      }
      // The next commit begins the WAL again, over the file as the checkpoints left it.
      put(connection, "q" + std::to_string(round), 100);
      keys.insert("q" + std::to_string(round));
      ASSERT_NE(walSalts(path), salts) << "the WAL did not begin again";
      const Files now = takeBetweenCommits(database, path);
      ASSERT_TRUE(now.wal && now.record);
      EXPECT_EQ(judged(now, scratch), DizEvozidizInternal::WalBase::Matches);
    }
    EXPECT_FALSE(log->contains("wrote over the database file")) << "the file was taken for another copy";
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt"), std::string::npos) << entry.path();
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    EXPECT_EQ(keysIn(path), keys);
  }
  diztest::StoreFixture::drainMainQueue();
}

// A page the WAL holds, as the live check finds it in the file beside the WAL: the page the
// generation began over, a version the WAL holds (one a checkpoint copied, or a newer one it is
// copying), or, past the file the generation began over, the zeros SQLite grew the file by where a
// checkpoint passed over it (the database was shorter then). Anything else is another copy's page.
TEST(DizWalBase, APageTheWalHoldsIsJudgedByWhatACheckpointCanLeaveThere) {
  using WalBase = DizEvozidizInternal::WalBase;
  constexpr std::uint32_t kPageSize = 4096;
  auto filled = [](char c) { return std::string(kPageSize, c); };
  auto digest = [](const std::string& page) {
    return diz_detail::walBaseDigest(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
  };
  const std::string zeros(kPageSize, '\0');
  struct Row {
    const char* label;
    std::uint32_t page;        // the page the WAL holds at frames 2 and 9 (the file began with 2)
    std::uint32_t backfilled;  // how far the checkpoints went
    char held;  // what the file holds there: 'b' base, '1' frame 2's, '2' frame 9's, 'z' zeros, 'x' other
    WalBase expected;
  };
  const Row rows[] = {
      {"past the base, passed over by a checkpoint: zeros", 3, 5, 'z', WalBase::Matches},
      {"past the base, the version a checkpoint copied", 3, 5, '1', WalBase::Matches},
      {"past the base, the newer version a checkpoint is copying", 3, 5, '2', WalBase::Matches},
      {"past the base, another copy's bytes", 3, 5, 'x', WalBase::Differs},
      {"past the base, every version copied: only the newest", 3, 9, '2', WalBase::Matches},
      {"past the base, every version copied, zeros", 3, 9, 'z', WalBase::Differs},
      {"in the base, the page it began over", 2, 5, 'b', WalBase::Matches},
      {"in the base, zeros", 2, 5, 'z', WalBase::Differs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string base[] = {filled('a'), filled('b')};
    const std::string first = filled('1');
    const std::string newest = filled('2');
    const std::string held = row.held == 'b'   ? base[row.page - 1]
                             : row.held == '1' ? first
                             : row.held == '2' ? newest
                             : row.held == 'z' ? zeros
                                               : filled('x');
    // The file: the base's pages, the page the WAL holds last.
    const std::string file = row.page == 2 ? base[0] + held : base[0] + base[1] + held;
    diz_detail::WalBaseBeside beside;
    beside.generation.pageSize = kPageSize;
    beside.frames.pages = {row.page};
    beside.frames.pageCount = row.page;
    beside.record.kind = diz_detail::WalBaseJudgement::Kind::Named;
    beside.record.digests = {digest(base[0]), digest(base[1])};
    beside.versions[row.page] = {{2, digest(first)}, {9, digest(newest)}};
    const diz_detail::WalBasePageRead read = [&file](std::uint8_t* into, std::size_t length, std::uint64_t at) {
      if (at + length > file.size()) return false;
      std::memcpy(into, file.data() + at, length);
      return true;
    };
    EXPECT_EQ(diz_detail::walBaseFileBesideWal(beside, row.backfilled, file.size(), read), row.expected);
  }
}

namespace {

// A record of this version holding the file's pages at `pageSize` and then the file at rest (two
// pages, the second written since): what a record left beside the file looks like, its page size
// as given (a record damaged or written by another program may name any).
std::string recordAtRestWithPageSize(std::uint32_t pageSize) {
  std::string record = "DizEvozidizWalBase 2\n";
  std::uint64_t chain = 0;
  auto block = [&](std::uint32_t kind, const std::string& payload) {
    std::string whole;
    appendBe(whole, kind, 4);
    appendBe(whole, payload.size(), 4);
    whole += payload;
    std::string chained;
    appendBe(chained, chain, 8);
    chained += whole;
    chain = diz_detail::walBaseDigest(reinterpret_cast<const std::uint8_t*>(chained.data()), chained.size());
    record += whole;
    appendBe(record, chain, 8);
  };
  std::string pages;
  appendBe(pages, pageSize, 4);
  appendBe(pages, pageSize, 8);  // one page
  appendBe(pages, 1, 8);
  appendBe(pages, 0x1234, 8);
  block(1, pages);
  std::string rest;
  appendBe(rest, 2 * std::uint64_t(pageSize), 8);  // grown by a page of zeros...
  for (const std::uint64_t identity : {7, 8, 9}) appendBe(rest, identity, 8);
  appendBe(rest, 1, 4);  // ...and its first page written again
  appendBe(rest, 0, 4);
  appendBe(rest, 0x5678, 8);
  block(3, rest);
  return record;
}

// Only a page size SQLite can have is read from a record: any other makes the record none (and is
// never read as a page of that many bytes).
TEST(DizWalBase, ARecordNamingAPageSizeSqliteCannotHaveIsNone) {
  zorvel::test::TempDir dir("diz-walbase-page-size");
  const std::string path = dir.file("db.sqlite");
  const struct {
    const char* label;
    std::uint32_t pageSize;
    bool read;
  } rows[] = {
      {"4096 bytes", 4096, true},
      {"65536 bytes, the largest", 65536, true},
      {"512 bytes, the smallest", 512, true},
      {"131072 bytes, past the largest", 131072, false},
      {"1 GiB", 1u << 30, false},
      {"not a power of two", 5000, false},
      {"256 bytes, short of the smallest", 256, false},
      {"none", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    {
      std::ofstream out(path + "-walbase", std::ios::binary | std::ios::trunc);
      out << recordAtRestWithPageSize(row.pageSize);
    }
    const auto rest = DizEvozidizInternal::fileAtRest(path);
    ASSERT_EQ(rest.has_value(), row.read);
    if (!rest) continue;
    EXPECT_EQ(rest->pageSize, row.pageSize);
    EXPECT_EQ(rest->fileBytes, 2 * std::uint64_t(row.pageSize));
    const std::vector<std::uint8_t> zeros(row.pageSize, 0);
    EXPECT_EQ(rest->digests,
              (std::vector<std::uint64_t>{0x5678, diz_detail::walBaseDigest(zeros.data(), zeros.size())}));
  }
}

}  // namespace

// A file that another program empties and writes again while the store reads it (cp writing a copy
// over it as a new generation of the WAL begins) is read again from its new size: the digests are
// those of what it holds then, which the rest of the copy's writing differs from. Only a file that
// cannot be read is unknown.
namespace {

// SQLite's own file, through which each read first lets `beforeRead` act on the file.
struct ReadHookedFile {
  sqlite3_file base{};
  sqlite3_file* real = nullptr;
  std::function<int()> beforeRead;  // SQLITE_OK, or the result the read gives instead

  static ReadHookedFile& of(sqlite3_file* file) { return *reinterpret_cast<ReadHookedFile*>(file); }
  static int fileSize(sqlite3_file* file, sqlite3_int64* size) {
    return of(file).real->pMethods->xFileSize(of(file).real, size);
  }
  static int read(sqlite3_file* file, void* into, int amount, sqlite3_int64 at) {
    ReadHookedFile& self = of(file);
    if (self.beforeRead)
      if (const int result = self.beforeRead(); result != SQLITE_OK) return result;
    return self.real->pMethods->xRead(self.real, into, amount, at);
  }
};

}  // namespace

TEST(DizWalBase, AFileEmptiedWhileItIsReadIsReadAgainFromItsNewSize) {
  zorvel::test::TempDir dir("diz-walbase-read-again");
  const std::string path = dir.file("db.sqlite");
  constexpr std::uint32_t kPage = 4096;
  auto pages = [](std::size_t count, char fill) { return std::string(count * kPage, fill); };
  auto digestsOf = [](const std::string& bytes) {
    std::vector<std::uint64_t> digests;
    for (std::size_t at = 0; at < bytes.size(); at += kPage)
      digests.push_back(diz_detail::walBaseDigest(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                                  std::min<std::size_t>(kPage, bytes.size() - at)));
    return digests;
  };
  const std::string copy = pages(2, 'c');
  // Writes `bytes` over the file in place, as cp does: emptied first.
  auto writeOver = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return SQLITE_OK;
  };
  const struct {
    const char* label;
    std::function<int(int read)> beforeRead;  // by the read's number, from 0
    bool known;
  } rows[] = {
      {"read whole", [](int) { return SQLITE_OK; }, true},
      {"emptied and written again after its size was taken",
       [&](int read) { return read == 1 ? writeOver(copy) : SQLITE_OK; }, true},
      {"emptied after its size was taken, the copy not begun",
       [&](int read) { return read == 1 ? writeOver("") : SQLITE_OK; }, true},
      {"made a page shorter at every read", [&](int read) { return writeOver(pages(std::size_t(99 - read), 'c')); },
       false},
      {"a read that fails", [](int) { return SQLITE_IOERR_READ; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A hundred pages, read in stretches of 256 kB: the second read is the one past the first stretch.
    const std::string before = pages(100, 'b');
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << before; }
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    ASSERT_NE(vfs, nullptr);
    std::vector<char> real(std::size_t(vfs->szOsFile));
    auto* realFile = reinterpret_cast<sqlite3_file*>(real.data());
    int flags = 0;
    ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), realFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &flags), SQLITE_OK);
    sqlite3_io_methods methods = {};
    methods.iVersion = 1;
    methods.xFileSize = &ReadHookedFile::fileSize;
    methods.xRead = &ReadHookedFile::read;
    ReadHookedFile hooked;
    hooked.base.pMethods = &methods;
    hooked.real = realFile;
    int reads = 0;
    hooked.beforeRead = [&] { return row.beforeRead(reads++); };
    DizWalBaseState state;
    const bool read = diz_detail::readAllDigests(&hooked.base, state, kPage);
    realFile->pMethods->xClose(realFile);
    EXPECT_EQ(read, row.known) << (row.known ? "the file was not read again" : "a file never read whole was taken");
    EXPECT_EQ(state.known, row.known);
    if (!row.known) continue;
    const std::string now = readFileText(path);
    EXPECT_EQ(state.fileBytes, now.size());
    EXPECT_EQ(state.digests, digestsOf(now)) << "the digests are not those of the file as it is now";
  }
}
