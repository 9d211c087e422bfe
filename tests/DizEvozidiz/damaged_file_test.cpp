// A store file whose main table has damaged pages, or a stored value whose bytes no longer read:
// the file still opens (its schema is whole), but reads cannot give back rows it holds. A reader can
// tell such an answer from a missing row, the file is copied aside as it is the moment the damage is
// met, the damage is recorded beside the file, and the next opening checks the file and applies the
// corrupt action.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "platform/services/notification_center.h"
#include "platform/system/crypto.h"
#include "tests/DizEvozidiz/page_damage_test_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace {

namespace fs = std::filesystem;
using diztest::LogCapture;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// 300 rows in "things", released again.
void makeStore(const std::string& path) {
  auto database = DizEvozidiz::create(path);
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  ASSERT_TRUE(connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    for (int i = 0; i < 300; ++i)
      t.setObject(platform::Value(std::string(40, 'x') + std::to_string(i)), "k" + std::to_string(i), "things");
  }));
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
}

// The header of every page of the main table (not its index): keys are found, rows are not.
void damageMainTable(const std::string& path) {
  const diztest::PageMap map = diztest::pagesOf(path, {"database2"});
  ASSERT_GT(map.pageSize, 0);
  ASSERT_FALSE(map.pages.empty());
  diztest::flipBytes(path, map.pageSize, map.pages, 0, 8);
}

// Every byte of the leaf page in the middle of the main table inverted: that page and the rowids it held.
std::pair<std::int64_t, std::vector<std::int64_t>> damageMiddleLeaf(const std::string& path,
                                                                    const diztest::RowPlaces& places) {
  const auto leaf = std::next(places.leaves.begin(), std::ptrdiff_t(places.leaves.size() / 2));
  diztest::flipBytes(path, places.pageSize, {leaf->first}, 0, places.pageSize);
  return *leaf;
}

DizEvozidizOptions withAction(std::int64_t action) {
  DizEvozidizOptions options;
  options.corruptAction = action;
  return options;
}

TEST(DizDamagedFile, ReadsTellDamageFromAMissingRowAndTheNextOpeningActs) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  const std::string marker = path + ".damage-found";
  makeStore(path);
  damageMainTable(path);

  {
    LogCapture log;
    auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionFail));
    ASSERT_TRUE(database) << "the schema is whole: the damage shows only when rows are read";
    auto connection = database->newConnection();
    connection->readWithBlock([](DizEvozidizReadTransaction& t) {
      EXPECT_FALSE(t.hasMetCorruption());
      EXPECT_TRUE(t.objectForKey("k1", "things").isNil());
      EXPECT_TRUE(t.hasMetCorruption()) << "the nil is damage, not a missing row";
    });
    connection->readWithBlock([](DizEvozidizReadTransaction& t) {
      EXPECT_FALSE(t.hasMetCorruption()) << "each transaction answers for itself";
      std::vector<std::string> keys;
      t.enumerateKeysAndObjectsInCollection(
          "things", [&](const std::string& key, const platform::Value&, bool&) { keys.push_back(key); });
      EXPECT_TRUE(t.hasMetCorruption()) << "an enumeration that ended early";
    });
    EXPECT_TRUE(log->contains("damaged"));
    EXPECT_TRUE(fs::exists(marker)) << "the damage is recorded beside the file";
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
  }

  // With "fail", the next opening refuses the file and leaves it (and the record) as they are.
  const std::string damaged = fileBytes(path);
  {
    auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionFail));
    EXPECT_FALSE(database);
    diztest::StoreFixture::drainMainQueue();
  }
  EXPECT_TRUE(fileBytes(path) == damaged);
  EXPECT_TRUE(fs::exists(marker));

  // With "rename", it is moved aside and a new store made in its place.
  auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  EXPECT_TRUE(fileBytes(path + ".0.corrupt") == damaged);
  EXPECT_FALSE(fs::exists(marker));
  auto connection = database->newConnection();
  diztest::StoreFixture::put(connection, "fresh", platform::Value("row"));
  connection->readWithBlock([](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(t.numberOfKeysInCollection("things"), 1u);
    EXPECT_TRUE(t.objectForKey("missing", "things").isNil());
    EXPECT_FALSE(t.hasMetCorruption()) << "a missing row in a whole file is only missing";
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
}

// A file recorded as damaged is checked when opened: what the check finds decides, never the
// record alone.
TEST(DizDamagedFile, TheRecordLeadsToACheckOfTheFile) {
  struct Case {
    const char* label;
    bool damaged;
    std::int64_t action;
    bool opens;
    bool rowsKept;
    bool movedAside;
  } cases[] = {
      {"whole file: opens with its rows", false, DizEvozidizCorruptActionDelete, true, true, false},
      {"damaged, fail: refused", true, DizEvozidizCorruptActionFail, false, false, false},
      {"damaged, rename: moved aside", true, DizEvozidizCorruptActionRename, true, false, true},
      {"damaged, delete: made anew", true, DizEvozidizCorruptActionDelete, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    if (c.damaged) damageMainTable(path);
    // Recorded as an earlier version did, under the name it gave the record: it is honoured all
    // the same, and goes on under this version's name.
    std::ofstream(path + "-damaged").close();

    auto database = DizEvozidiz::create(path, withAction(c.action));
    EXPECT_EQ(database != nullptr, c.opens);
    EXPECT_EQ(fs::exists(path + ".damage-found"), !c.opens) << "the record goes once the file is whole";
    EXPECT_FALSE(fs::exists(path + "-damaged")) << "the record stays under the earlier name";
    EXPECT_EQ(fs::exists(path + ".0.corrupt"), c.movedAside);
    if (database) {
      auto connection = database->newConnection();
      connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
        EXPECT_EQ(t.numberOfKeysInCollection("things"), c.rowsKept ? 300u : 0u);
        EXPECT_EQ(t.objectForKey("k7", "things").isNil(), !c.rowsKept);
        EXPECT_FALSE(t.hasMetCorruption());
      });
      connection.reset();
      diztest::StoreFixture::closeDatabase(database);
    }
    diztest::StoreFixture::drainMainQueue();
  }
}

// An earlier version that ran after this one recorded damage under its name while this version's
// record is there too: the records of both stand. (The earlier one says the caller found damage
// SQLite's check does not see: the file is set aside without the check, which it would pass.)
TEST(DizDamagedFile, AnEarlierVersionsRecordBesideThisVersionsOneIsHonouredToo) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  std::ofstream(path + ".damage-found").close();
  std::ofstream(path + "-damaged") << "found\t" << platform::hexEncode(platform::bytesOf(std::string("rows missing")));

  auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->damagedFileSalvage()) << "the earlier version's record was not read";
  EXPECT_TRUE(fs::exists(path + ".0.corrupt"));
  EXPECT_FALSE(fs::exists(path + ".damage-found"));
  EXPECT_FALSE(fs::exists(path + "-damaged"));
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// Every other leaf page of the main table damaged: the opening that finds it sets the file aside and
// carries every row that can still be read by its rowid from the copy into the new file, and no other.
TEST(DizDamagedFile, TheRowsTheCopyStillGivesBackAreCarriedIntoTheNewFile) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  const diztest::PageMap map = diztest::pagesOf(path, {"database2"});
  std::vector<std::int64_t> leaves;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'database2' AND pagetype = 'leaf';", -1,
                                 &s, nullptr),
              SQLITE_OK);
    for (int i = 0; sqlite3_step(s) == SQLITE_ROW; ++i)
      if (i % 2) leaves.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  ASSERT_GE(leaves.size(), 2u);
  diztest::flipBytes(path, map.pageSize, leaves, 0, map.pageSize);
  std::ofstream(path + "-damaged").close();

  auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  const std::string copy = path + ".0.corrupt";
  ASSERT_TRUE(database->damagedFileSalvage());
  EXPECT_EQ(database->damagedFileSalvage()->copyPath, copy);
  EXPECT_TRUE(database->damagedFileSalvage()->copyReadable);
  EXPECT_GE(database->damagedFileSalvage()->unreadableStretches, leaves.size());
  // The copy's WAL held no frame (the last run ended cleanly): none is kept beside it, and nothing
  // the salvage's reading made either.
  EXPECT_FALSE(fs::exists(copy + "-wal")) << "an empty WAL is kept beside the copy";
  EXPECT_FALSE(fs::exists(copy + "-shm")) << "shared memory is left beside the copy";
  std::set<std::string> carried;
  auto connection = database->newConnection();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    for (const std::string& key : t.allKeysInCollection("things")) {
      EXPECT_EQ(t.objectForKey(key, "things").asString().substr(0, 40), std::string(40, 'x'));
      carried.insert(key);
    }
    EXPECT_FALSE(t.hasMetCorruption());
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();

  // What the copy gives back, asked one rowid at a time (on a copy of the copy: reading it through
  // SQLite may change its WAL).
  const std::string scratch = (dir / "scratch.sqlite").string();
  fs::copy_file(copy, scratch);
  if (fs::exists(copy + "-wal")) fs::copy_file(copy + "-wal", scratch + "-wal");
  std::set<std::string> readable;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key, length(hex(data)) FROM database2 WHERE rowid = ?1;", -1, &s, nullptr),
            SQLITE_OK);
  for (int rowid = 1; rowid <= 400; ++rowid) {
    sqlite3_reset(s);
    sqlite3_bind_int(s, 1, rowid);
    if (sqlite3_step(s) == SQLITE_ROW) readable.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_EQ(carried, readable);
  EXPECT_GT(carried.size(), 100u);
  EXPECT_LT(carried.size(), 300u);
}

// Overwrites the stored object of `key` in "things" with bytes that are no archive, in a closed
// store's file (a blob SQLite reads as it is: no check of the file sees it).
void garbleValue(const std::string& path, const std::string& key) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE database2 SET data = x'00112233445566778899' WHERE key = '" + key + "';";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

// A stored value that reads as nil is damage only when the options say its bytes are damaged; then
// it is told and recorded like a damaged page, the next opening reads it again and, when it still
// does not decode, sets the file aside and carries every other row, but not that one.
TEST(DizDamagedFile, AValueThatDoesNotDecodeIsDamageWhenTheOptionsSaySo) {
  enum class Rule { None, AnotherVersionsValue, Damaged };
  struct Case {
    const char* label;
    Rule rule;
    bool writtenAgain;  // before the next opening
    bool damage;
    bool setAside;
  } cases[] = {
      {"no rule: a value read as nil is only nil", Rule::None, false, false, false},
      {"the rule takes it for a value of another version", Rule::AnotherVersionsValue, false, false, false},
      {"damaged: told, recorded, set aside next time, not carried", Rule::Damaged, false, true, true},
      {"damaged but written again before the next opening: the file stays", Rule::Damaged, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    garbleValue(path, "k5");
    DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
    std::atomic<int> asked{0};
    if (c.rule != Rule::None)
      options.valueIsDamaged = [&asked, damaged = c.rule == Rule::Damaged](const std::string& collection,
                                                                           std::span<const std::uint8_t> bytes) {
        ++asked;
        EXPECT_EQ(collection, "things");
        EXPECT_EQ(bytes.size(), 10u);
        return damaged;
      };

    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    int told = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizDamagedFileNotification), database, nullptr,
        [&](const platform::NotificationPtr&) { ++told; });
    auto connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_TRUE(t.objectForKey("k5", "things").isNil());
      EXPECT_EQ(t.hasMetCorruption(), c.damage);
      EXPECT_FALSE(t.objectForKey("k6", "things").isNil());
    });
    EXPECT_EQ(asked.load(), c.rule == Rule::None ? 0 : 1);
    EXPECT_EQ(database->hasMetDamage(), c.damage);
    diztest::StoreFixture::drainMainQueue();
    EXPECT_EQ(told, c.damage ? 1 : 0);
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_EQ(fs::exists(path + ".damage-found"), c.damage);
    EXPECT_EQ(fs::exists(path + ".0.corrupt"), c.damage) << "the copy made at the damage";
    if (c.writtenAgain) diztest::StoreFixture::put(connection, "k5", platform::Value("written again"));
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);

    database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->damagedFileSalvage().has_value(), c.setAside);
    EXPECT_FALSE(fs::exists(path + ".damage-found"));
    if (c.setAside) {
      const DizEvozidizDamagedFileSalvage& salvage = *database->damagedFileSalvage();
      EXPECT_EQ(salvage.copyPath, path + ".0.corrupt") << "the copy made when the damage was met";
      EXPECT_EQ(salvage.lastRunPath, "") << "the run wrote nothing after it: the file is kept once";
      EXPECT_FALSE(fs::exists(path + ".1.corrupt"));
      EXPECT_EQ(salvage.rowsInCollection("things"), 299u);
      EXPECT_EQ(salvage.rowsKnownInCollection("things"), std::optional<std::uint64_t>(300));
    }
    connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      const platform::Value value = t.objectForKey("k5", "things");
      if (c.writtenAgain)
        EXPECT_EQ(value.asString(), "written again");
      else
        EXPECT_TRUE(value.isNil());
      EXPECT_EQ(t.numberOfKeysInCollection("things"), c.setAside ? 299u : 300u);
      std::size_t read = 0;
      t.enumerateKeysAndObjectsInCollection(
          "things", [&](const std::string&, const platform::Value& object, bool&) { read += !object.isNil(); });
      EXPECT_EQ(read, c.setAside || c.writtenAgain ? std::size_t(t.numberOfKeysInCollection("things")) : 299u);
      EXPECT_EQ(t.hasMetCorruption(), !c.setAside && !c.writtenAgain && c.damage);
    });
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }
}

// A connection that reads in the background for its caller (setNotesDamage(false)) leaves the
// damage it meets to the reads in use: its transaction says it met some and the row reads as
// nothing, but nothing is recorded, copied aside or announced, the row is not marked as one that
// does not read, and the next ordinary read that meets it does all that as before.
TEST(DizDamagedFile, AConnectionThatNotesNoDamageLeavesItToTheReadsInUse) {
  enum class Damage { UnreadablePages, UndecodableValue };
  const struct {
    const char* label;
    Damage damage;
    const char* key;  // a row the damage holds
  } cases[] = {{"pages SQLite cannot read", Damage::UnreadablePages, "k1"},
               {"a value the options take for damaged", Damage::UndecodableValue, "k5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
    if (c.damage == Damage::UnreadablePages) {
      damageMainTable(path);
    } else {
      garbleValue(path, c.key);
      options.valueIsDamaged = [](const std::string&, std::span<const std::uint8_t>) { return true; };
    }
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    int told = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizDamagedFileNotification), database, nullptr,
        [&](const platform::NotificationPtr&) { ++told; });
    auto quiet = database->newConnection();
    EXPECT_TRUE(quiet->notesDamage()) << "a connection notes damage unless told otherwise";
    quiet->setNotesDamage(false);
    quiet->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_TRUE(t.objectForKey(c.key, "things").isNil());
      EXPECT_TRUE(t.hasMetCorruption()) << "the nil is damage, not a missing row";
    });
    diztest::StoreFixture::drainMainQueue();
    EXPECT_FALSE(database->hasMetDamage());
    EXPECT_EQ(told, 0);
    EXPECT_FALSE(fs::exists(path + ".damage-found")) << "recorded";
    EXPECT_FALSE(fs::exists(path + ".0.corrupt")) << "copied aside";

    auto inUse = database->newConnection();
    inUse->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_TRUE(t.objectForKey(c.key, "things").isNil());
      EXPECT_TRUE(t.hasMetCorruption());
    });
    diztest::StoreFixture::drainMainQueue();
    EXPECT_TRUE(database->hasMetDamage()) << "the read in use did not meet the damage";
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(fs::exists(path + ".damage-found"));
    EXPECT_TRUE(fs::exists(path + ".0.corrupt"));
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    quiet.reset();
    inUse.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }
}

// The rows of a damaged leaf page met by a read, by a read inside a read-write transaction, and by a
// read while another connection commits and checkpoints without pause: the file and its WAL are
// copied aside at once, as they were, and stay so whatever the run writes afterwards; the next
// opening names that copy and carries what the run wrote after the damage.
TEST(DizDamagedFile, TheFileIsCopiedAsideWhenTheDamageIsMetAndTheRunsLaterWritesAreCarried) {
  enum class Met { ByARead, InsideAWrite, BesideAWriter };
  const struct {
    const char* label;
    Met met;
  } cases[] = {
      {"a read", Met::ByARead},
      {"a read inside a read-write transaction", Met::InsideAWrite},
      {"a read while another connection commits and checkpoints", Met::BesideAWriter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    const diztest::RowPlaces places = diztest::rowPlacesOf(path);
    ASSERT_GT(places.leaves.size(), 4u);
    const std::int64_t page = damageMiddleLeaf(path, places).first;
    const std::string damaged = fileBytes(path);
    const std::string damagedPage =
        damaged.substr(std::size_t((page - 1) * places.pageSize), std::size_t(places.pageSize));

    DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
    options.aggressiveWALTruncationSize = 16 * 1024;  // checkpoints and truncations all the time
    LogCapture log;
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    auto writer = database->newConnection();
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::thread writing;
    if (c.met == Met::BesideAWriter) {
      writing = std::thread([&] {
        for (int i = 0; !stop && i < 100000; ++i) {
          if (!writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
                t.setObject(platform::Value(std::string(300, 'w')), "w" + std::to_string(i), "writes");
              }))
            break;
          committed = i + 1;
        }
      });
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return committed >= 20; }, 10));
    }
    auto readAll = [&](DizEvozidizReadTransaction& t) {
      t.enumerateKeysAndObjectsInCollection("things", [](const std::string&, const platform::Value&, bool&) {});
      EXPECT_TRUE(t.hasMetCorruption());
    };
    if (c.met == Met::InsideAWrite)
      // Whether that write commits is the transaction's business; the copy is made before it ends.
      static_cast<void>(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        readAll(t);
        t.setObject(platform::Value("after"), "in the write that met it", "later");
      }));
    else
      connection->readWithBlock(readAll);
    stop = true;
    if (writing.joinable()) writing.join();
    const std::string copy = path + ".0.corrupt";
    ASSERT_TRUE(fs::exists(copy)) << "no copy when the damage was met";
    const std::string copied = fileBytes(copy);
    EXPECT_TRUE(copied.substr(std::size_t((page - 1) * places.pageSize), std::size_t(places.pageSize)) == damagedPage);
    if (c.met != Met::BesideAWriter) EXPECT_TRUE(copied == damaged) << "nothing was written to the file before";
    EXPECT_FALSE(log->contains("while a writer may still commit")) << "the copy did not hold the writers back";

    // The run goes on: rows written and deleted, the WAL checkpointed into the file as it ends.
    diztest::StoreFixture::put(connection, "later", platform::Value("written after the damage"), "later");
    EXPECT_TRUE(connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
      t.removeObjectForKey("k1", "things");
      for (int i = 0; i < 200; ++i) t.setObject(platform::Value(std::string(500, 'z')), std::to_string(i), "bulk");
    }));
    connection.reset();
    writer.reset();
    diztest::StoreFixture::closeDatabase(database);
    EXPECT_TRUE(fileBytes(copy) == copied) << "the copy changed after it was made";
    EXPECT_FALSE(fileBytes(path) == damaged) << "the run wrote nothing to the file";

    if (c.met == Met::BesideAWriter) {
      // The copy is the file at one moment: the writer's rows in it are its first commits, whole.
      const std::string scratch = (dir / "scratch.sqlite").string();
      fs::copy_file(copy, scratch);
      if (fs::exists(copy + "-wal")) fs::copy_file(copy + "-wal", scratch + "-wal");
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key, length(data) FROM database2 WHERE collection = 'writes';", -1, &s,
                                   nullptr),
                SQLITE_OK);
      std::set<int> writes;
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        writes.insert(std::stoi(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) + 1));
        EXPECT_GT(sqlite3_column_int(s, 1), 300);
      }
      EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_finalize(s);
      sqlite3_close(db);
      EXPECT_GE(writes.size(), 20u);
      EXPECT_LE(writes.size(), std::size_t(committed.load()));
      EXPECT_TRUE(writes.empty() || (*writes.begin() == 0 && *writes.rbegin() == int(writes.size()) - 1))
          << "the writer's commits in the copy have gaps";
    }

    database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->damagedFileSalvage());
    EXPECT_EQ(database->damagedFileSalvage()->copyPath, copy);
    EXPECT_EQ(database->damagedFileSalvage()->lastRunPath, path + ".1.corrupt");
    connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_EQ(t.objectForKey("later", "later").asString(), "written after the damage");
      EXPECT_EQ(t.numberOfKeysInCollection("bulk"), 200u);
      EXPECT_TRUE(t.objectForKey("k1", "things").isNil()) << "a row deleted after the damage came back";
      EXPECT_GT(t.numberOfKeysInCollection("things"), 200u);
    });
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }
}

// Damage met while the file is in use copies it aside at once; the next opening sets the file aside
// as the run left it. Where the run committed nothing since the copy, the two are the same database
// (a checkpoint that copied the commits its WAL held into the file changes none of it): only the
// copy made at the damage is kept, and the rows come from it. Where the run wrote a row, both are
// kept and named.
TEST(DizDamagedFile, TheFileIsKeptOnceWhereNothingChangedItSinceTheCopyMadeAtTheDamage) {
  enum class After { Nothing, ARowWritten, ACheckpoint };
  const struct {
    const char* label;
    After after;
  } cases[] = {
      {"nothing written after the damage: one copy", After::Nothing},
      {"a row written after it: both kept", After::ARowWritten},
      {"commits made before it checkpointed into the file after it: one copy", After::ACheckpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    const diztest::RowPlaces places = diztest::rowPlacesOf(path);
    ASSERT_GT(places.leaves.size(), 4u);
    const auto leaf = damageMiddleLeaf(path, places);

    const DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    if (c.after == After::ACheckpoint)
      diztest::StoreFixture::put(connection, "before", platform::Value("in the WAL"), "later");
    connection->readWithBlock([](DizEvozidizReadTransaction& t) {
      t.enumerateKeysAndObjectsInCollection("things", [](const std::string&, const platform::Value&, bool&) {});
      EXPECT_TRUE(t.hasMetCorruption());
    });
    const std::string copy = path + ".0.corrupt";
    ASSERT_TRUE(fs::exists(copy)) << "no copy when the damage was met";
    const std::string copied = fileBytes(copy);
    const std::string copiedWal = fileBytes(copy + "-wal");
    if (c.after == After::ACheckpoint) EXPECT_FALSE(copiedWal.empty()) << "the commit is in the copy's WAL";
    if (c.after == After::ARowWritten)
      diztest::StoreFixture::put(connection, "after", platform::Value("written after the damage"), "later");
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);  // checkpoints what the WAL holds

    database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->damagedFileSalvage());
    const DizEvozidizDamagedFileSalvage salvage = *database->damagedFileSalvage();
    EXPECT_EQ(salvage.copyPath, copy) << "the copy made at the damage is named";
    EXPECT_TRUE(fileBytes(copy) == copied) << "and stays as it was made";
    EXPECT_TRUE(fileBytes(copy + "-wal") == copiedWal);
    const bool both = c.after == After::ARowWritten;
    EXPECT_EQ(salvage.lastRunPath, both ? path + ".1.corrupt" : "");
    EXPECT_EQ(fs::exists(path + ".1.corrupt"), both);
    EXPECT_FALSE(fs::exists(path + ".2.corrupt"));
    EXPECT_EQ(salvage.rowsInCollection("things"), 300u - leaf.second.size()) << "the intact rows come back";
    connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_EQ(t.objectForKey("before", "later").isNil(), c.after != After::ACheckpoint);
      EXPECT_EQ(t.objectForKey("after", "later").isNil(), c.after != After::ARowWritten);
    });
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }
}

// Whether a process other than this one holds a lock on any of SQLite's lock bytes of the file at
// `path` (the pending byte, the reserved byte and the shared range): asked from a child process,
// which sees this process's locks.
bool lockedForAnotherProcess(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after a fork of a program with threads.
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;
    probe.l_len = 512;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The locks SQLite holds on the file are the process's (POSIX locks): closing any descriptor of
// the file drops all of them, and another process could then take the file for one nobody has
// open (and checkpoint and delete the WAL the store still writes to). Copying the file and its WAL
// aside when the damage is met keeps them: the store's handles still hold the file afterwards.
TEST(DizDamagedFile, CopyingTheFileAsideAtTheDamageKeepsTheLocksTheStoreHolds) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  const diztest::RowPlaces places = diztest::rowPlacesOf(path);
  ASSERT_GT(places.leaves.size(), 4u);
  damageMiddleLeaf(path, places);

  auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  diztest::StoreFixture::put(connection, "before", platform::Value("in the WAL"), "later");
  ASSERT_TRUE(lockedForAnotherProcess(path)) << "the store's handles hold no lock on the file";
  connection->readWithBlock([](DizEvozidizReadTransaction& t) {
    t.enumerateKeysAndObjectsInCollection("things", [](const std::string&, const platform::Value&, bool&) {});
    EXPECT_TRUE(t.hasMetCorruption());
  });
  ASSERT_TRUE(fs::exists(path + ".0.corrupt")) << "no copy when the damage was met";
  ASSERT_TRUE(fs::exists(path + ".0.corrupt-wal")) << "the copy has no WAL";
  EXPECT_TRUE(lockedForAnotherProcess(path)) << "the copy dropped the locks the store holds on the file";
  // And they stay the store's to the end: a write goes on, and it is in the file when it closes.
  diztest::StoreFixture::put(connection, "after", platform::Value("after the copy"), "later");
  EXPECT_TRUE(lockedForAnotherProcess(path));
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// Asking whether another program holds the file, while this process's store has it open and the
// file has just been emptied by another program (a backup tool writing it back): the asking looks
// at the file without SQLite (which would delete the WAL of an empty file), and must not drop the
// store's locks on it either.
TEST(DizDamagedFile, AskingWhetherAnEmptiedFileIsHeldKeepsTheLocksTheStoreHolds) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  // Without the watch on the folder: a watch that hears the file emptied has the store follow it
  // (closing its handles and their locks) at a moment of its own; here the store keeps the file.
  DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
  options.watchFileFolder = false;
  auto database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  diztest::StoreFixture::put(connection, "in the WAL", platform::Value("a row"), "later");
  // The store at rest, and any check of its (on the write queue) held until the asking is looked
  // at: only the asking may touch the locks.
  DizInternal(*database).checkpointQueue()->sync([] {});
  DizInternal(*database).writeQueue()->sync([&] {
    // Emptied by another process: a descriptor of this one would drop the locks too.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::truncate(path.c_str(), 0) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(lockedForAnotherProcess(path)) << "the store's handles hold no lock on the file";
    EXPECT_FALSE(DizEvozidiz::isFileLockedElsewhere(path)) << "only this process has the file open";
    EXPECT_TRUE(lockedForAnotherProcess(path)) << "the asking dropped the locks the store holds on the file";
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// The sqlite3 shell run on a file as another program, its input and output pipes: it answers each
// statement on a line (and "." once the statements before it ran).
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& path) {
    int input[2], output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::close(input[1]);
      ::close(output[0]);
      ::execl("/usr/bin/sqlite3", "sqlite3", "-init", "/dev/null", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~OtherProgram() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Runs `statements` and waits until they ran; what they printed.
  std::string run(const std::string& statements) {
    const std::string text = statements + "\nSELECT '.';\n";
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) return "(not written)";
    std::string answer;
    char buffer[256];
    while (!answer.ends_with(".\n")) {
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return answer + "(ended)";
      answer.append(buffer, std::size_t(got));
    }
    return answer.substr(0, answer.size() - 2);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// A run that did not end (a power cut) leaves commits in the WAL that the file lacks; a page of the
// file the WAL does not hold is damaged meanwhile. Anything that checkpoints the WAL into the file
// (the start's first checkpoint) changes the file: the opening checks the file first and sets it
// aside with its WAL as they were found, byte for byte, and carries the rows of both.
TEST(DizDamagedFile, AFileFoundBesideTheWalOfARunThatDidNotEndGoesAsideAsFound) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  const diztest::RowPlaces places = diztest::rowPlacesOf(path);
  ASSERT_GT(places.leaves.size(), 4u);
  {
    // The run that did not end: its last commits only in the WAL.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    int off = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(sqlite3_exec(db,
                             ("INSERT INTO database2 (collection, key, data) SELECT 'later', 'w" + std::to_string(i) +
                              "', data FROM database2 WHERE key = 'k1';")
                                 .c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_GT(fs::file_size(path + "-wal"), 32u);
  const auto leaf = damageMiddleLeaf(path, places);
  const std::string foundFile = fileBytes(path);
  const std::string foundWal = fileBytes(path + "-wal");

  auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->damagedFileSalvage()) << "the opening did not set the damaged file aside";
  const DizEvozidizDamagedFileSalvage& salvage = *database->damagedFileSalvage();
  EXPECT_EQ(salvage.copyPath, path + ".0.corrupt");
  EXPECT_TRUE(fileBytes(salvage.copyPath) == foundFile) << "the copy is not the file as it was found";
  EXPECT_TRUE(fileBytes(salvage.copyPath + "-wal") == foundWal) << "the copy's WAL is not the one found";
  EXPECT_TRUE(salvage.lastRunPath.empty());
  EXPECT_EQ(salvage.rowsInCollection("things"), 300u - leaf.second.size()) << "the intact rows come back";
  EXPECT_EQ(salvage.rowsInCollection("later"), 5u) << "the WAL's rows come back";
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();

  // The next opening finds a sound file, and sets nothing aside.
  database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  EXPECT_FALSE(database->damagedFileSalvage());
  EXPECT_FALSE(fs::exists(path + ".1.corrupt"));
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// Damage written into the file while no store had it open, after a run that ended (its WAL gone,
// the file at rest recorded): where the options ask for it, the first opening sets it aside and
// carries what reads, as the next one does once a read met the damage; it used to open the file as
// it was, leaving the damage to the reads (a list that shows nothing, a restart asked for).
TEST(DizDamagedFile, DamageWrittenWhileNoStoreHadTheFileIsSetAsideAtTheFirstOpening) {
  struct Case {
    const char* label;
    bool mainTable;  // every page of the main table, else one leaf
  };
  for (const Case c : {Case{"a leaf page written over", false}, Case{"every page of the table written into", true}}) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    ASSERT_FALSE(fs::exists(path + "-wal")) << "the run left its WAL";
    const diztest::RowPlaces places = diztest::rowPlacesOf(path);
    ASSERT_GT(places.leaves.size(), 4u);
    std::size_t lost = 0;
    if (c.mainTable)
      damageMainTable(path);
    else
      lost = damageMiddleLeaf(path, places).second.size();
    const std::string found = fileBytes(path);

    DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
    options.setAsideFileDamagedWhileClosed = true;
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->damagedFileSalvage()) << "the damage is left to the reads, and to a second start";
    const DizEvozidizDamagedFileSalvage& salvage = *database->damagedFileSalvage();
    EXPECT_EQ(salvage.copyPath, path + ".0.corrupt");
    EXPECT_TRUE(fileBytes(salvage.copyPath) == found) << "the copy is not the file as it was found";
    if (!c.mainTable) EXPECT_EQ(salvage.rowsInCollection("things"), 300u - lost) << "the intact rows come back";
    auto connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_EQ(t.numberOfKeysInCollection("things"), salvage.rowsInCollection("things"));
      t.enumerateKeysAndObjectsInCollection("things", [](const std::string&, const platform::Value&, bool&) {});
      EXPECT_FALSE(t.hasMetCorruption()) << "the file in use is the damaged one";
    });
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }
}

// A damaged file that another program has open (a shell) is that program's while it has it: the
// opening neither sets it aside (the program would go on writing to a file moved away, or deleted
// where nothing changed since the copy made at the damage) nor takes away the record of the damage;
// it opens the file as it is. Once the program has closed it, the next opening sets it aside, and
// keeps the file (the program wrote to it since that copy) with the program's write in it.
TEST(DizDamagedFile, AFileAnotherProgramHasOpenIsSetAsideOnlyOnceItIsClosed) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  const diztest::RowPlaces places = diztest::rowPlacesOf(path);
  ASSERT_GT(places.leaves.size(), 4u);
  damageMiddleLeaf(path, places);
  const DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
  {
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    connection->readWithBlock([](DizEvozidizReadTransaction& t) {
      t.enumerateKeysAndObjectsInCollection("things", [](const std::string&, const platform::Value&, bool&) {});
      EXPECT_TRUE(t.hasMetCorruption());
    });
    ASSERT_TRUE(fs::exists(path + ".0.corrupt")) << "no copy when the damage was met";
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
  }

  {
    OtherProgram other(path);
    ASSERT_EQ(other.run("SELECT count(*) FROM diz2 WHERE extension = '';"), "1\n") << "the shell did not read the file";
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    EXPECT_FALSE(database->damagedFileSalvage()) << "the file another program has open was set aside";
    struct stat after = {};
    EXPECT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file another program has open was moved";
    EXPECT_TRUE(fs::exists(path + ".damage-found")) << "the record of the damage went";
    EXPECT_FALSE(fs::exists(path + ".1.corrupt"));
    // The other program writes on.
    EXPECT_EQ(other.run("INSERT INTO diz2 (extension, key, data) VALUES ('other', 'program', x'00');"), "");
    diztest::StoreFixture::closeDatabase(database);
  }  // the other program ends

  auto database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->damagedFileSalvage());
  EXPECT_EQ(database->damagedFileSalvage()->copyPath, path + ".0.corrupt");
  const std::string kept = database->damagedFileSalvage()->lastRunPath;
  EXPECT_EQ(kept, path + ".1.corrupt") << "the file the other program wrote to is not kept";
  ASSERT_TRUE(fs::exists(kept));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(kept.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM diz2 WHERE extension = 'other';", -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 1) << "the other program's write is lost";
  sqlite3_finalize(statement);
  sqlite3_close(db);
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// A file that holds no database (emptied, or cut off inside the header) reads to SQLite as a new,
// empty file. Where the caller knows that it held rows it is damage: it goes aside as it is, before
// anything is written to it; elsewhere it is made a store, as before. Only such a file is asked
// about.
TEST(DizDamagedFile, AFileThatHoldsNoDatabaseIsDamageWhereTheCallerKnowsItHeldRows) {
  enum class Held { Yes, No, NotAsked };
  struct Case {
    const char* label;
    int keptBytes;  // of a store's file; -1: the whole of it
    Held held;
    bool setAside;
  } cases[] = {
      {"emptied, rows held", 0, Held::Yes, true},    {"cut off inside its header, rows held", 60, Held::Yes, true},
      {"emptied, no rows held", 0, Held::No, false}, {"emptied, the caller not asking", 0, Held::NotAsked, false},
      {"a whole store", -1, Held::Yes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir dir;
    const std::string path = (dir / "store.sqlite").string();
    makeStore(path);
    if (c.keptBytes >= 0) fs::resize_file(path, std::uintmax_t(c.keptBytes));
    const std::string before = fileBytes(path);

    DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
    int asked = 0;
    if (c.held != Held::NotAsked)
      options.fileHeldRows = [&] {
        ++asked;
        return c.held == Held::Yes;
      };
    auto database = DizEvozidiz::create(path, options);
    ASSERT_TRUE(database);
    EXPECT_EQ(asked, c.keptBytes >= 0 && c.held != Held::NotAsked ? 1 : 0)
        << "asked only about a file without a database";
    EXPECT_EQ(database->damagedFileSalvage().has_value(), c.setAside);
    if (c.setAside) {
      const std::string copy = path + ".0.corrupt";
      EXPECT_EQ(database->damagedFileSalvage()->copyPath, copy);
      EXPECT_TRUE(fileBytes(copy) == before) << "the copy is the file as it was";
      EXPECT_TRUE(database->damagedFileSalvage()->rowsByCollection.empty());
    }
    auto connection = database->newConnection();
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      EXPECT_EQ(t.numberOfKeysInCollection("things"), c.keptBytes < 0 ? 300u : 0u);
    });
    EXPECT_TRUE(connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
      t.setObject(platform::Value(std::string("new")), "n", "things");
    })) << "the file in its place takes writes";
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
    diztest::StoreFixture::drainMainQueue();
  }
}

// Damage SQLite cannot see (rows the caller counted are missing): told as damage met at run time,
// and the next opening sets the file aside without the check, which the file would pass, carrying
// every row it holds.
TEST(DizDamagedFile, DamageTheCallerFoundSetsTheFileAsideAtTheNextOpening) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  {
    LogCapture log;
    auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
    ASSERT_TRUE(database);
    int announced = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(DizEvozidizDamagedFileNotification), database, nullptr,
        [&](const platform::NotificationPtr&) { ++announced; });
    EXPECT_FALSE(database->hasMetDamage());
    database->noteDamageFoundByCaller("7 rows counted are missing");
    database->noteDamageFoundByCaller("7 rows counted are missing");
    EXPECT_TRUE(database->hasMetDamage());
    diztest::StoreFixture::drainMainQueue();
    EXPECT_EQ(announced, 1) << "announced once";
    EXPECT_TRUE(log->contains("7 rows counted are missing"));
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    diztest::StoreFixture::closeDatabase(database);
  }
  const std::string held = fileBytes(path);

  auto database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->damagedFileSalvage()) << "set aside though SQLite reads it whole";
  // The copy made when the damage was found is named as the damaged file; the file as the run
  // left it is that copy still (the run wrote nothing after it), and is kept once.
  const DizEvozidizDamagedFileSalvage& salvage = *database->damagedFileSalvage();
  EXPECT_EQ(salvage.copyPath, path + ".0.corrupt");
  EXPECT_TRUE(fileBytes(salvage.copyPath) == held);
  EXPECT_TRUE(salvage.lastRunPath.empty());
  EXPECT_FALSE(fs::exists(path + ".1.corrupt"));
  EXPECT_EQ(database->damagedFileSalvage()->rowsInCollection("things"), 300u);
  EXPECT_FALSE(fs::exists(path + ".damage-found"));
  auto connection = database->newConnection();
  connection->readWithBlock(
      [&](DizEvozidizReadTransaction& t) { EXPECT_EQ(t.numberOfKeysInCollection("things"), 300u); });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);

  // The new file is sound.
  database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
  ASSERT_TRUE(database);
  EXPECT_FALSE(database->damagedFileSalvage());
  diztest::StoreFixture::closeDatabase(database);
}

// Another program (the sqlite3 shell here) has the store open while its file is emptied: the WAL it
// uses holds commits the file no longer has. Opening the store must not cost that WAL (SQLite
// deletes the WAL of an empty file when a handle first reads it, whoever else has it open): the
// opening leaves the file and its WAL as they are, whether it then fails or waits.
// A file emptied while another program holds it open without any lock (a copy or sync tool
// reading it, as `sleep 100000 < file` does): it may be written back, so it is waited for as a file
// another program has locked: the lock check says so, and the opening fails as for a lock held too
// long, setting nothing aside. It used to be set aside as damage at once, every row "lost".
TEST(DizDamagedFile, AnEmptiedFileAnotherProgramHoldsOpenWithoutALockIsWaitedFor) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  makeStore(path);
  fs::resize_file(path, 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 0);
    ::execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(holder, 0);
  // Until the holder has the file open.
  const auto holds = [&] {
    const std::string fd0 = "/proc/" + std::to_string(holder) + "/fd/0";
    struct stat a = {}, b = {};
    return ::stat(fd0.c_str(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino;
  };
  for (int i = 0; i < 200 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(holds());

  DizEvozidizOptions options = withAction(DizEvozidizCorruptActionRename);
  options.fileHeldRows = [] { return true; };
  EXPECT_TRUE(DizEvozidiz::isFileLockedElsewhere(path)) << "the program holding the file open is not waited for";
  platform::ErrorPtr error;
  auto refused = DizEvozidiz::create(path, DizEvozidizClosures{}, options, &error);
  EXPECT_FALSE(refused) << "opened while another program holds the file open";
  EXPECT_FALSE(fs::exists(path + ".0.corrupt")) << "set aside while another program holds it open";
  if (refused) diztest::StoreFixture::closeDatabase(refused);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(DizEvozidiz::isFileLockedElsewhere(path));
  auto database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->damagedFileSalvage()) << "once nobody holds it, the emptied file is damage";
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

TEST(DizDamagedFile, AnEmptiedFileAnotherProgramHasOpenKeepsItsWal) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  const std::string wal = path + "-wal";
  makeStore(path);
  {
    // A commit left in the WAL.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    int off = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO database2 (collection, key, data) VALUES ('c', 'in the wal', x'00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_GT(fs::file_size(wal), 32u);

  // The other program: the shell, its input a pipe, the store read once and held open.
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::close(input[1]);
    ::close(output[0]);
    ::execl("/usr/bin/sqlite3", "sqlite3", "-init", "/dev/null", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  const std::string ask = "SELECT count(*) FROM database2;\n";
  ASSERT_EQ(::write(input[1], ask.data(), ask.size()), ssize_t(ask.size()));
  char answer[64] = {};
  ASSERT_GT(::read(output[0], answer, sizeof answer - 1), 0) << "the shell did not read the store";
  EXPECT_EQ(std::string(answer), "301\n");

  fs::resize_file(path, 0);
  const std::string walBytes = fileBytes(wal);

  std::atomic<bool> opened{false};
  DizEvozidiz::Ptr database;
  std::thread opening([&] {
    database = DizEvozidiz::create(path, withAction(DizEvozidizCorruptActionRename));
    opened = true;
  });
  for (int i = 0; i < 30 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool walKept = fs::exists(wal) && fileBytes(wal) == walBytes;
  const bool walAside = fs::exists(path + ".0.corrupt-wal") && fileBytes(path + ".0.corrupt-wal") == walBytes;
  EXPECT_TRUE(walKept || walAside) << "the WAL another program uses was removed by the opening ("
                                   << (opened ? "it returned" : "it is still waiting") << ")";
  // It fails at once, as for a lock held too long, and sets nothing aside.
  EXPECT_TRUE(opened && !database) << "the opening did not fail at once";
  EXPECT_EQ(fs::file_size(path), 0u) << "the file was changed";
  EXPECT_FALSE(fs::exists(path + ".0.corrupt")) << "the file another program has open was set aside";

  ::close(input[1]);
  ::close(output[0]);
  ::waitpid(shell, nullptr, 0);
  opening.join();
  if (database) diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

}  // namespace
