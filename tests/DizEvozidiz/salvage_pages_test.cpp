// A damaged store file salvaged from its pages: damage above the leaves (the header page, an interior
// page) or a WAL whose header broke costs nothing that is intact below it; a damaged leaf or overflow
// page costs only its rows. The page reader itself meets hostile bytes without reading past them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"
#include "DizEvozidiz/DizEvozidizSerializers.h"
#include "platform/system/crypto.h"
#include "tests/DizEvozidiz/page_damage_test_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 200;
constexpr const char* kCollection = "things";

// Most rows take a leaf page of 1 KiB of their own; every 40th is longer than a page and overflows.
std::string valueOf(int i) {
  std::string value = "row " + std::to_string(i) + " ";
  value.resize(i % 40 == 7 ? 2500 : 600 + (i * 37) % 300, char('a' + i % 26));
  return value;
}

std::vector<std::uint8_t> bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, std::int64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file);
  file.seekp(offset);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(file.flush());
}

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = std::uint8_t(random());
  return bytes;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

DizEvozidizOptions storeOptions(std::int64_t pageSize) {
  DizEvozidizOptions options;
  options.corruptAction = DizEvozidizCorruptActionRename;
  options.pragmaPageSize = pageSize;
  return options;
}

// kRows rows through the store, in commits of ten; the store is closed again. Answers key -> value.
std::map<std::string, std::string> writeRows(const std::string& path, std::int64_t pageSize) {
  std::map<std::string, std::string> written;
  auto database = DizEvozidiz::create(path, storeOptions(pageSize));
  EXPECT_TRUE(database);
  if (!database) return written;
  auto connection = database->newConnection();
  for (int batch = 0; batch < kRows / 10; ++batch) {
    EXPECT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = batch * 10; i < batch * 10 + 10; ++i) {
        t.setObject(platform::Value(valueOf(i)), "k" + std::to_string(i), kCollection);
        written["k" + std::to_string(i)] = valueOf(i);
      }
    }));
  }
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  return written;
}

// A run that ended before its WAL was checkpointed: more rows (copies of every fifth row under keys
// of their own), in commits of five, left in the WAL.
void addRowsInTheWal(const std::string& path, std::map<std::string, std::string>& written) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int unused = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
  sqlite3_wal_autocheckpoint(db, 0);
  for (int first = 0; first < kRows; first += 25) {
    std::string sql = "BEGIN;";
    for (int i = first; i < first + 25; i += 5) {
      sql +=
          "INSERT INTO database2 (collection, key, data, metadata) SELECT collection, key || '-wal', data, "
          "metadata FROM database2 WHERE collection = 'things' AND key = 'k" +
          std::to_string(i) + "';";
      written["k" + std::to_string(i) + "-wal"] = valueOf(i);
    }
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
}

// The pages the frames of a WAL hold (its header read as sound).
std::set<std::uint32_t> pagesInWal(const fs::path& wal, std::int64_t pageSize) {
  std::set<std::uint32_t> pages;
  const std::vector<std::uint8_t> bytes = bytesOf(wal);
  const std::size_t frameSize = 24 + std::size_t(pageSize);
  for (std::size_t at = 32; bytes.size() >= 32 && at + frameSize <= bytes.size(); at += frameSize)
    pages.insert(be32(bytes.data() + at));
  return pages;
}

// rowid -> key of the collection's rows, read through SQLite (WAL included) from a sound file.
std::map<std::int64_t, std::string> keysByRowid(const std::string& path) {
  std::map<std::int64_t, std::string> keys;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int unused = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, key FROM database2 WHERE collection = 'things';", -1, &s, nullptr),
            SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW)
    keys[sqlite3_column_int64(s, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return keys;
}

// The rows of the collection the new file holds, key -> value, read whole; the database is closed.
std::map<std::string, std::string> carriedRows(DizEvozidiz::Ptr& database) {
  std::map<std::string, std::string> carried;
  auto connection = database->newConnection();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    for (const std::string& key : t.allKeysInCollection(kCollection))
      carried[key] = t.objectForKey(key, kCollection).asString();
    EXPECT_FALSE(t.hasMetCorruption());
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  return carried;
}

enum class Damage {
  PageOneZeroed,
  PageOneOverwritten,
  RootPage,
  OtherInteriorPage,
  LeafPage,
  OverflowPage,
  WalMagic,
  WalFrame
};

TEST(DizSalvagePages, EveryRowOnAnIntactLeafPageComesBackAtTheRestart) {
  struct Case {
    const char* label;
    Damage damage;
    std::int64_t pageSize;  // 0: the store's default
    // A WAL beside the file holds commits the file lacks (the damage of the WAL's own rows needs one).
    bool besideWal = false;
  };
  const Case cases[] = {
      {"page 1 zeroed", Damage::PageOneZeroed, 1024},
      {"page 1 zeroed, the default page size", Damage::PageOneZeroed, 0},
      {"page 1 overwritten", Damage::PageOneOverwritten, 1024},
      {"database2's root page", Damage::RootPage, 1024},
      {"another interior page", Damage::OtherInteriorPage, 1024},
      {"a leaf page", Damage::LeafPage, 1024},
      {"an overflow page", Damage::OverflowPage, 1024},
      {"page 1 zeroed, beside a WAL of rows the file lacks", Damage::PageOneZeroed, 1024, true},
      {"page 1 overwritten, beside a WAL of rows the file lacks", Damage::PageOneOverwritten, 1024, true},
      {"database2's root page, beside a WAL of rows the file lacks", Damage::RootPage, 1024, true},
      {"another interior page, beside a WAL of rows the file lacks", Damage::OtherInteriorPage, 1024, true},
      {"a leaf page, beside a WAL of rows the file lacks", Damage::LeafPage, 1024, true},
      {"an overflow page, beside a WAL of rows the file lacks", Damage::OverflowPage, 1024, true},
      {"the WAL's magic", Damage::WalMagic, 1024, true},
      {"a WAL frame", Damage::WalFrame, 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    const std::string wal = path + "-wal";
    std::map<std::string, std::string> written = writeRows(path, c.pageSize);
    ASSERT_EQ(written.size(), std::size_t(kRows));
    const bool inWal = c.besideWal;
    if (inWal) addRowsInTheWal(path, written);
    const diztest::RowPlaces places = diztest::rowPlacesOf(path);
    const std::map<std::int64_t, std::string> keys = keysByRowid(path);
    ASSERT_EQ(keys.size(), written.size());
    ASSERT_GT(places.interior.size(), c.pageSize ? 2u : 0u) << "a tree of three levels";
    ASSERT_TRUE(!c.pageSize || !places.overflow.empty()) << "rows longer than a page";

    // The rows the damage may cost (those on the damaged page); all others must come back.
    std::set<std::int64_t> lost;
    const std::int64_t pageSize = places.pageSize;
    // A page of the file damaged where the WAL holds a newer copy costs nothing: the leaf and
    // overflow pages damaged in the file are the middle one of those the WAL does not hold.
    const std::set<std::uint32_t> walPages = inWal ? pagesInWal(wal, pageSize) : std::set<std::uint32_t>();
    auto middleOf = [&](const auto& pages) {
      std::vector<decltype(pages.begin())> fileOnly;
      for (auto it = pages.begin(); it != pages.end(); ++it)
        if (!walPages.contains(std::uint32_t(it->first))) fileOnly.push_back(it);
      EXPECT_FALSE(fileOnly.empty());
      return fileOnly.empty() ? pages.begin() : fileOnly[fileOnly.size() / 2];
    };
    // Where the WAL holds a newer copy of a page above the leaves, the file's copy is never read:
    // its damage costs nothing and is no reason to set the file aside.
    bool shadowed = false;
    switch (c.damage) {
      case Damage::PageOneZeroed:
        shadowed = walPages.contains(1);
        writeBytes(path, 0, std::vector<std::uint8_t>(std::size_t(pageSize), 0));
        break;
      case Damage::PageOneOverwritten:
        shadowed = walPages.contains(1);
        writeBytes(path, 0, randomBytes(std::size_t(pageSize), 1));
        break;
      case Damage::RootPage:
        shadowed = walPages.contains(std::uint32_t(places.root));
        writeBytes(path, (places.root - 1) * pageSize, randomBytes(std::size_t(pageSize), 2));
        break;
      case Damage::OtherInteriorPage: {
        std::int64_t page = 0;
        for (std::int64_t p : places.interior)
          if (p != places.root && (page == 0 || !walPages.contains(std::uint32_t(p)))) page = p;
        ASSERT_NE(page, 0);
        shadowed = walPages.contains(std::uint32_t(page));
        writeBytes(path, (page - 1) * pageSize, randomBytes(std::size_t(pageSize), 3));
        break;
      }
      case Damage::LeafPage: {
        const auto leaf = middleOf(places.leaves);
        lost.insert(leaf->second.begin(), leaf->second.end());
        writeBytes(path, (leaf->first - 1) * pageSize, randomBytes(std::size_t(pageSize), 4));
        break;
      }
      case Damage::OverflowPage: {
        const auto overflow = middleOf(places.overflow);
        lost.insert(overflow->second);
        writeBytes(path, (overflow->first - 1) * pageSize, randomBytes(std::size_t(pageSize), 5));
        break;
      }
      case Damage::WalMagic:
        writeBytes(path + "-wal", 0, {0xDE, 0xAD, 0xBE, 0xEF});
        break;
      case Damage::WalFrame: {
        // A frame in the middle holding the newest version of a leaf page of the rows.
        const std::vector<std::uint8_t> bytes = bytesOf(wal);
        const std::size_t frameSize = 24 + std::size_t(pageSize);
        const std::size_t frames = (bytes.size() - 32) / frameSize;
        std::size_t chosen = frames;
        for (std::size_t i = frames / 3; i < frames && chosen == frames; ++i) {
          const std::uint32_t page = be32(bytes.data() + 32 + i * frameSize);
          bool newest = true;
          for (std::size_t later = i + 1; later < frames; ++later)
            newest = newest && be32(bytes.data() + 32 + later * frameSize) != page;
          if (newest && places.leaves.contains(page)) chosen = i;
        }
        ASSERT_LT(chosen, frames);
        const std::uint32_t page = be32(bytes.data() + 32 + chosen * frameSize);
        lost.insert(places.leaves.at(page).begin(), places.leaves.at(page).end());
        writeBytes(wal, std::int64_t(32 + chosen * frameSize + 24), randomBytes(std::size_t(pageSize), 6));
        break;
      }
    }
    std::set<std::string> lostKeys;
    for (std::int64_t rowid : lost) lostKeys.insert(keys.at(rowid));
    // Damage above the leaves may pass unnoticed until a read meets it, which records it: the next
    // opening checks the file.
    std::ofstream(path + "-damaged").close();

    auto database = DizEvozidiz::create(path, storeOptions(c.pageSize));
    ASSERT_TRUE(database);
    if (shadowed) {
      EXPECT_FALSE(database->damagedFileSalvage()) << "the WAL's copy of the damaged page is the one read";
      EXPECT_EQ(carriedRows(database), written);
      continue;
    }
    ASSERT_TRUE(database->damagedFileSalvage()) << "the damaged file is set aside";
    const DizEvozidizDamagedFileSalvage salvage = *database->damagedFileSalvage();  // the database goes first
    EXPECT_TRUE(salvage.copyReadable);
    if (inWal) EXPECT_TRUE(fs::exists(salvage.copyPath + "-wal")) << "the copy keeps its WAL";
    const std::map<std::string, std::string> carried = carriedRows(database);

    std::size_t missing = 0;
    for (const auto& [key, value] : written) {
      const auto it = carried.find(key);
      if (it == carried.end()) {
        ++missing;
        EXPECT_TRUE(lostKeys.contains(key)) << key << " lies on an intact leaf page, yet is lost";
        continue;
      }
      EXPECT_EQ(it->second, value) << key;
    }
    for (const auto& [key, value] : carried) EXPECT_TRUE(written.contains(key)) << key << " was never written";
    if (c.damage == Damage::LeafPage || c.damage == Damage::OverflowPage)
      EXPECT_EQ(missing, lost.size()) << "the damaged page's rows cannot come back";
    EXPECT_EQ(salvage.rowsInCollection(kCollection), carried.size());
    EXPECT_EQ(salvage.rowsKnownInCollection(kCollection), std::optional<std::uint64_t>(written.size()))
        << "the rows the file held";
  }
}

// ---- The page reader on hostile bytes ----

// A small file of the store's schema written by SQLite without a WAL: 512-byte pages, 60 rows, a few
// of them longer than a page.
struct SmallFile {
  std::vector<std::uint8_t> bytes;
  diztest::RowPlaces places;
  std::int64_t rows = 0;
};

SmallFile makeSmallFile(const fs::path& folder) {
  SmallFile small;
  const std::string path = (folder / "small.sqlite").string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* sql =
      "PRAGMA page_size = 512;"
      "CREATE TABLE \"database2\" (\"rowid\" INTEGER PRIMARY KEY,  \"collection\" CHAR NOT NULL,  \"key\" CHAR NOT "
      "NULL,  \"data\" BLOB,  \"metadata\" BLOB );"
      "CREATE UNIQUE INDEX \"true_primary_key\" ON \"database2\" ( \"collection\", \"key\" );"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO database2 (collection, key, data, metadata) SELECT 'c' || (i % 3), 'k' || i, "
      "zeroblob(CASE WHEN i % 20 = 5 THEN 1500 ELSE 100 END), CASE WHEN i % 2 THEN x'0102' END FROM n;";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  small.bytes = bytesOf(path);
  small.places = diztest::rowPlacesOf(path);
  small.rows = 60;
  return small;
}

std::set<std::int64_t> rowidsOf(const diz_detail::SalvagedPages& pages) {
  std::set<std::int64_t> rowids;
  for (const auto& row : pages.rows) rowids.insert(row.rowid);
  return rowids;
}

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = std::uint8_t(value >> 8);
  bytes.at(at + 1) = std::uint8_t(value);
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = std::uint8_t(value >> (24 - 8 * i));
}

TEST(DizSalvagePages, HostileBytesCostOnlyTheRowsTheyHold) {
  zorvel::test::TempDir dir;
  const SmallFile small = makeSmallFile(dir.path());
  ASSERT_EQ(small.places.pageSize, 512);
  ASSERT_GE(small.places.overflow.size(), 3u);
  constexpr std::size_t kPage = 512;
  // The first overflow page of the row whose chain is tried, and the leaf in the middle.
  std::int64_t chainRow = 0;
  std::size_t firstOverflow = 0;
  for (const auto& [page, rowid] : small.places.overflow) {
    if (!chainRow) chainRow = rowid;
    if (rowid == chainRow && (!firstOverflow || std::size_t(page) < firstOverflow)) firstOverflow = std::size_t(page);
  }
  auto leaf = small.places.leaves.begin();
  std::advance(leaf, small.places.leaves.size() / 2);
  const std::size_t leafAt = (std::size_t(leaf->first) - 1) * kPage;
  const std::int64_t firstOnLeaf = leaf->second.front();

  struct Case {
    const char* label;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::set<std::int64_t> lost;
  };
  const Case cases[] = {
      {"no damage", [](auto&) {}, {}},
      {"an overflow chain that comes back to its own page",
       [&](auto& b) { put32(b, (firstOverflow - 1) * kPage, std::uint32_t(firstOverflow)); },
       {chainRow}},
      {"an overflow chain that leaves the file",
       [&](auto& b) { put32(b, (firstOverflow - 1) * kPage, 0x7FFFFFFF); },
       {chainRow}},
      {"a cell pointer past the page", [&](auto& b) { put16(b, leafAt + 8, 0xFFF0); }, {firstOnLeaf}},
      {"a varint that runs off the page's end",
       [&](auto& b) {
         put16(b, leafAt + 8, std::uint16_t(kPage - 2));
         b[leafAt + kPage - 2] = 0xFF;
         b[leafAt + kPage - 1] = 0xFF;
       },
       {firstOnLeaf}},
      {"a payload size beyond the file",
       [&](auto& b) {
         const std::size_t cell = leafAt + ((std::size_t(b[leafAt + 8]) << 8) | b[leafAt + 9]);
         b[cell] = 0xFF;  // a payload size of nine bytes' worth
       },
       {firstOnLeaf}},
      {"an interior page whose child is itself",
       [&](auto& b) {
         const std::size_t root = (std::size_t(small.places.root) - 1) * kPage;
         const std::size_t cell = root + ((std::size_t(b[root + 12]) << 8) | b[root + 13]);
         put32(b, cell, std::uint32_t(small.places.root));
       },
       {}},
      {"page 1 zeroed", [&](auto& b) { std::fill(b.begin(), b.begin() + kPage, 0); }, {}},
      {"the file cut in the middle of its last page", [&](auto& b) { b.resize(b.size() - kPage / 2); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> bytes = small.bytes;
    c.damage(bytes);
    // Exactly as large as the bytes: a read past them is the sanitizers' to see.
    const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    const diz_detail::SalvagedPages pages = diz_detail::salvagePages(file, {});
    EXPECT_EQ(pages.pageSize, 512u);
    std::set<std::int64_t> expected;
    for (const auto& [page, rowids] : small.places.leaves) {
      // A leaf page cut off with the file's end takes its rows along.
      if (std::size_t(page) * kPage > file.size()) continue;
      for (std::int64_t rowid : rowids)
        if (!c.lost.contains(rowid)) expected.insert(rowid);
    }
    EXPECT_EQ(rowidsOf(pages), expected);
    for (const auto& row : pages.rows) {
      EXPECT_EQ(row.key, "k" + std::to_string(row.rowid));
      EXPECT_EQ(row.collection, "c" + std::to_string(row.rowid % 3));
      EXPECT_EQ(row.data, std::vector<std::uint8_t>(row.rowid % 20 == 5 ? 1500 : 100, 0));
      EXPECT_EQ(row.metadata.has_value(), row.rowid % 2 == 1);
    }
  }
}

// ---- A WAL whose header broke ----

// A store whose last commits are in its WAL, then the WAL damaged as each case says: opening sets the
// file aside (and carries the WAL's rows) exactly when the WAL holds commits SQLite would drop.
TEST(DizSalvagePages, AWalWithABrokenHeaderIsDamageWhenItHoldsCommitsSqliteWouldDrop) {
  enum class Wal { Sound, MagicBroken, WholeHeaderBroken, StaleWithMagicBroken, TornTailWithMagicBroken };
  struct Case {
    const char* label;
    Wal wal;
    bool damage;
  };
  const Case cases[] = {
      {"a sound WAL", Wal::Sound, false},
      {"its magic broken", Wal::MagicBroken, true},
      {"its whole header broken", Wal::WholeHeaderBroken, true},
      {"checkpointed already, then its magic broken", Wal::StaleWithMagicBroken, false},
      {"its magic broken and the last commit torn", Wal::TornTailWithMagicBroken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    std::map<std::string, std::string> written = writeRows(path, 1024);
    addRowsInTheWal(path, written);
    const std::string wal = path + "-wal";
    if (c.wal == Wal::StaleWithMagicBroken) {
      // Checkpointed into the file, the WAL left as it was (nothing reset it).
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      int unused = 0;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(FULL);", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    const auto walSize = fs::file_size(wal);
    ASSERT_GT(walSize, 32u);
    if (c.wal == Wal::TornTailWithMagicBroken) fs::resize_file(wal, walSize - 300);
    if (c.wal == Wal::MagicBroken || c.wal == Wal::StaleWithMagicBroken || c.wal == Wal::TornTailWithMagicBroken)
      writeBytes(wal, 0, {0, 0, 0, 0});
    if (c.wal == Wal::WholeHeaderBroken) writeBytes(wal, 0, randomBytes(32, 7));
    fs::remove(path + "-shm");

    EXPECT_EQ(DizEvozidizInternal::walHoldsUnreadableCommits(path), c.damage);
    auto database = DizEvozidiz::create(path, storeOptions(1024));
    ASSERT_TRUE(database);
    EXPECT_EQ(database->damagedFileSalvage().has_value(), c.damage);
    std::set<std::string> carried;
    auto connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      for (const std::string& key : t.allKeysInCollection(kCollection)) carried.insert(key);
    });
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    // Every commit the WAL holds whole comes back: all rows but, with the tail torn, the last
    // commit's five. With the whole header broken, the first frame's checksum cannot be checked (it
    // continues the header's): the rows of the first commit only it holds may go.
    std::size_t expected = written.size();
    if (c.wal == Wal::TornTailWithMagicBroken) expected -= 5;
    if (c.wal == Wal::WholeHeaderBroken) {
      EXPECT_GE(carried.size(), expected - 5);
      EXPECT_LE(carried.size(), expected);
    } else {
      EXPECT_EQ(carried.size(), expected);
    }
  }
}

// ---- A file emptied or cut short of its header beside its WAL ----

// The pages the WAL's committed frames of its current generation hold (its header's salts), read
// from a sound WAL.
std::set<std::int64_t> committedWalPages(const std::vector<std::uint8_t>& wal, std::int64_t pageSize) {
  std::set<std::int64_t> pages;
  std::set<std::int64_t> pending;
  const std::size_t frameSize = 24 + std::size_t(pageSize);
  for (std::size_t at = 32; wal.size() >= 32 && at + frameSize <= wal.size(); at += frameSize) {
    if (!std::equal(wal.begin() + std::ptrdiff_t(at + 8), wal.begin() + std::ptrdiff_t(at + 16), wal.begin() + 16))
      break;
    pending.insert(be32(wal.data() + at));
    if (be32(wal.data() + at + 4) != 0) {  // a commit
      pages.insert(pending.begin(), pending.end());
      pending.clear();
    }
  }
  return pages;
}

// SQLite takes a file with no header for a new one: it deletes the WAL of an empty file when it
// opens it, and reads a file cut inside its header through the WAL's pages as far as they go. Such
// a file beside a WAL that holds frames is damage whatever the caller knows: it goes aside with its
// WAL, byte for byte, before anything opens it (the check of another program's lock included), and
// every row whose pages the WAL's committed frames hold (checkpointed or not) comes back, found by
// what its pages hold where page 1 is not among them.
TEST(DizSalvagePages, AFileWithoutItsHeaderBesideItsWalKeepsTheWalAndItsRowsComeBack) {
  struct Case {
    const char* label;
    int keptBytes;
    bool checkpointed;
  };
  const Case cases[] = {
      {"emptied, its last commits only in the WAL", 0, false},
      {"emptied, the WAL checkpointed", 0, true},
      {"cut to 50 bytes, its last commits only in the WAL", 50, false},
      {"cut to 50 bytes, the WAL checkpointed", 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    const std::string wal = path + "-wal";
    std::map<std::string, std::string> written = writeRows(path, 1024);
    addRowsInTheWal(path, written);
    if (c.checkpointed) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      int unused = 0;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE);", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    fs::remove(path + "-shm");
    const diztest::RowPlaces places = diztest::rowPlacesOf(path);
    fs::remove(path + "-shm");
    const std::map<std::int64_t, std::string> keys = keysByRowid(path);
    fs::remove(path + "-shm");
    const std::vector<std::uint8_t> walBytes = bytesOf(wal);
    // The rows whose leaf page and every overflow page the WAL holds.
    const std::set<std::int64_t> inWal = committedWalPages(walBytes, places.pageSize);
    std::set<std::string> expected;
    for (const auto& [leaf, rowids] : places.leaves) {
      if (!inWal.contains(leaf)) continue;
      for (const std::int64_t rowid : rowids) {
        bool whole = true;
        for (const auto& [page, owner] : places.overflow) whole = whole && (owner != rowid || inWal.contains(page));
        if (whole) expected.insert(keys.at(rowid));
      }
    }
    ASSERT_GE(expected.size(), 40u) << "the WAL holds the pages of the rows its commits wrote";
    ASSERT_LT(expected.size(), written.size()) << "and not all of the file";
    fs::resize_file(path, std::uintmax_t(c.keptBytes));
    const std::vector<std::uint8_t> fileBytes = bytesOf(path);

    // The launch asks first whether another program holds the file: that must not open it.
    EXPECT_FALSE(DizEvozidiz::isFileLockedElsewhere(path));
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_TRUE(bytesOf(wal) == walBytes) << "the lock check changed the WAL";
    auto database = DizEvozidiz::create(path, storeOptions(1024));
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->damagedFileSalvage()) << "the file is set aside";
    const DizEvozidizDamagedFileSalvage salvage = *database->damagedFileSalvage();
    EXPECT_EQ(salvage.copyPath, path + ".0.corrupt");
    EXPECT_TRUE(bytesOf(salvage.copyPath) == fileBytes) << "the copy is the file as it was";
    ASSERT_TRUE(fs::exists(salvage.copyPath + "-wal")) << "the copy keeps its WAL";
    EXPECT_TRUE(bytesOf(salvage.copyPath + "-wal") == walBytes) << "the WAL as it was";
    const std::map<std::string, std::string> carried = carriedRows(database);
    std::set<std::string> carriedKeys;
    for (const auto& [key, value] : carried) {
      carriedKeys.insert(key);
      ASSERT_TRUE(written.contains(key)) << key << " was never written";
      EXPECT_EQ(value, written.at(key)) << key;
    }
    EXPECT_EQ(carriedKeys, expected) << carried.size() << " carried, " << expected.size() << " wholly in the WAL";
    EXPECT_EQ(salvage.rowsInCollection(kCollection), carried.size());
    EXPECT_TRUE(bytesOf(salvage.copyPath + "-wal") == walBytes) << "carrying the rows changed the copy's WAL";
  }
}

}  // namespace

// ---- Whether two files beside their WALs are the same database ----

namespace {

// The file and WAL of `path` as they are now.
struct Pair {
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> wal;
};
Pair pairOf(const fs::path& path) { return {bytesOf(path), bytesOf(path.string() + "-wal")}; }

// Runs `sql` on the file at `path` (its WAL included), leaving the WAL as SQLite leaves it at close
// with `keepWal`, else checkpointed into the file and removed.
void runSql(const fs::path& path, const std::string& sql, bool keepWal) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int unused = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keepWal ? 1 : 0, &unused);
  sqlite3_wal_autocheckpoint(db, 0);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace

// A copy of a file and its WAL is the same database as the file and WAL it was copied from when
// nothing was committed since, whatever was checkpointed; a commit since, or a page of the file that
// the WAL does not hold changed, makes another.
TEST(DizSalvagePages, TheSameDatabaseIsWhatSqliteReadsOfTheFileAndItsWal) {
  zorvel::test::TempDir dir;
  const fs::path path = dir / "store.sqlite";
  writeRows(path.string(), 1024);
  std::map<std::string, std::string> written;
  addRowsInTheWal(path.string(), written);
  const Pair found = pairOf(path);
  ASSERT_GT(found.wal.size(), 32u);
  const std::set<std::int64_t> walPages = committedWalPages(found.wal, 1024);

  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;  // on a copy of the file and its WAL
    bool same;
  };
  const Case cases[] = {
      {"the same bytes", [](const fs::path&) {}, true},
      {"its WAL checkpointed into the file and removed", [](const fs::path& at) { runSql(at, "SELECT 1;", false); },
       true},
      {"a commit cut off at the WAL's end",
       [&](const fs::path& at) {
         std::ofstream(at.string() + "-wal", std::ios::app | std::ios::binary) << std::string(24 + 600, '\x5a');
       },
       true},
      {"a commit since", [](const fs::path& at) { runSql(at, "DELETE FROM database2 WHERE key = 'k3';", true); },
       false},
      {"the commit checkpointed too",
       [](const fs::path& at) { runSql(at, "DELETE FROM database2 WHERE key = 'k3';", false); }, false},
      {"a page of the file the WAL does not hold changed",
       [&](const fs::path& at) {
         std::int64_t page = 2;
         while (walPages.contains(page)) ++page;
         writeBytes(at, (page - 1) * 1024 + 500, {0xde, 0xad});
       },
       false},
      {"a page the WAL holds changed in the file only",
       [&](const fs::path& at) {
         writeBytes(at, (*walPages.rbegin() - 1) * 1024 + 500, {0xde, 0xad});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path copy = dir / "copy.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(path, copy);
    fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    c.change(copy);
    const Pair now = pairOf(copy);
    EXPECT_EQ(diz_detail::salvageSameDatabase(found.file, found.wal, now.file, now.wal), c.same);
    EXPECT_EQ(diz_detail::salvageSameDatabase(now.file, now.wal, found.file, found.wal), c.same);
  }
}

// Two rows of one collection and key in a file set aside as damaged (its index lacked the first one
// when a write added the second, or two copies' pages mixed). A rowid tells nothing of which was
// saved later: SQLite hands out one above the highest there is (after the top rows are deleted, a
// later row gets a lower rowid), two copies number their rows each on their own, and an update keeps
// the rowid. The later save stays where the store knows it (a row of a later commit in the WAL);
// where nothing tells, the new file keeps one and the other is left in the copy kept aside, counted
// as not carried, so that the notice tells it.
TEST(DizSalvagePages, OfTwoRowsOfOneKeyTheLaterSaveStaysOrBothAreKept) {
  enum class Later { LowerRowidInTheWal, HigherRowidInTheWal, NotKnown };
  const struct {
    const char* label;
    Later later;
  } cases[] = {
      {"a lower rowid saved later, in the WAL", Later::LowerRowidInTheWal},
      {"a higher rowid saved later, in the WAL", Later::HigherRowidInTheWal},
      {"two copies' rows in the file: which is later is not known", Later::NotKnown},
  };
  const std::string laterValue = "the later save";
  const platform::Bytes laterBytes =
      DizEvozidizSerializers::defaultSerializer()(kCollection, "k150", platform::Value(laterValue));
  const std::string later = "X'" + platform::hexEncode(laterBytes) + "'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    std::map<std::string, std::string> written = writeRows(path, 1024);  // "k<i>" at rowid i + 1
    // An index that lets a key stand twice, as one that lost rows does. (Written without the store:
    // the record it keeps of the file goes.)
    runSql(path, "DROP INDEX true_primary_key; CREATE INDEX true_primary_key ON database2 (collection, key);", false);
    fs::remove(DizEvozidizInternal::walBasePath(path));
    // "k150" at rowid 5 (in place of "k4") and at rowid 151.
    switch (c.later) {
      case Later::LowerRowidInTheWal:
        runSql(path,
               "DELETE FROM database2 WHERE rowid = 5; INSERT INTO database2 (rowid, collection, key, data) VALUES "
               "(5, 'things', 'k150', " +
                   later + ");",
               true);
        break;
      case Later::HigherRowidInTheWal:
        runSql(path,
               "DELETE FROM database2 WHERE rowid = 5; INSERT INTO database2 (rowid, collection, key, data) SELECT 5, "
               "collection, key, data FROM database2 WHERE rowid = 151;",
               false);
        runSql(path, "UPDATE database2 SET data = " + later + " WHERE rowid = 151;", true);
        break;
      case Later::NotKnown:
        runSql(path,
               "DELETE FROM database2 WHERE rowid = 5; INSERT INTO database2 (rowid, collection, key, data) VALUES "
               "(5, 'things', 'k150', " +
                   later + ");",
               false);
        break;
    }
    ASSERT_EQ(fs::exists(path + "-wal") && fs::file_size(path + "-wal") > 0, c.later != Later::NotKnown);
    written.erase("k4");
    // Found damaged by its caller in the run before: set aside at the opening, its rows carried.
    std::ofstream(DizEvozidizInternal::damageMarkerPath(path)) << "found\t" << platform::hexEncode(laterBytes) << "\n";
    auto database = DizEvozidiz::create(path, storeOptions(1024));
    ASSERT_TRUE(database);
    const std::optional<DizEvozidizDamagedFileSalvage> salvage = database->damagedFileSalvage();
    ASSERT_TRUE(salvage) << "the file was not set aside";
    std::map<std::string, std::string> carried = carriedRows(database);
    ASSERT_TRUE(carried.contains("k150"));
    if (c.later == Later::NotKnown) {
      // One of the two stays in the new file, the other in the copy kept aside, told as not carried.
      EXPECT_TRUE(carried["k150"] == laterValue || carried["k150"] == written["k150"]) << carried["k150"];
      EXPECT_EQ(salvage->rowsLeftInCopyByCollection, (std::map<std::string, std::uint64_t>{{kCollection, 1}}));
      EXPECT_EQ(salvage->rowsKnownInCollection(kCollection), salvage->rowsInCollection(kCollection) + 1)
          << "the row left in the copy is counted as carried";
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(salvage->copyPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM database2 WHERE key = 'k150';", -1, &s, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(s, 0), 2) << "the copy kept aside does not hold both";
      sqlite3_finalize(s);
      sqlite3_close(db);
      carried["k150"] = written["k150"];
    } else {
      EXPECT_TRUE(carried["k150"] == laterValue) << "the earlier save was kept";
      EXPECT_TRUE(salvage->rowsLeftInCopyByCollection.empty());
      written["k150"] = laterValue;
    }
    // (Compared key by key: the values are long.)
    for (const auto& [key, value] : written)
      EXPECT_TRUE(carried.contains(key) && carried[key] == value) << key << " did not come over as written";
    for (const auto& [key, value] : carried) EXPECT_TRUE(written.contains(key)) << key << " came over from nowhere";
  }
}
