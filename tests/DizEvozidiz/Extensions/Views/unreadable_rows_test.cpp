// A run that met rows that do not read (a leaf page of the main table damaged under it) goes on
// writing to the file in use: SQLite refuses every write of a transaction once a read of it met a
// damaged page, so the store reads those rows no more, and a sorted view passes over them as the
// next opening, which does not carry them, does. What the run writes afterwards stays out of the
// copy made at the damage and is carried by the next opening.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "tests/DizEvozidiz/Extensions/Views/view_store_test_support.h"
#include "tests/DizEvozidiz/page_damage_test_support.h"

namespace {

using namespace viewtest;
namespace fs = std::filesystem;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Row i: key "k<i>", value 10 i + 1 (never a multiple of 5: every row is in the view), so values
// rise with the rowids and the rows of one leaf page hold a run of values in each group.
std::int64_t valueOf(std::int64_t i) { return 10 * i + 1; }

struct Row {
  const char* label;
  // What the read-write transaction does after (or, `metByTheWrite`, before anything else met
  // the damage); `middle` is the value to write (see `placed`), `below` the key of a readable row
  // below the damaged page's rows.
  std::function<void(DizEvozidizReadWriteTransaction&, std::int64_t middle, const std::string& below)> write;
  bool metByTheWrite = false;
  // The write moved the readable row `below` among them (else it added "added").
  bool moves = false;
  // The value written, from the one in the middle of the damaged page's rows (by default that one).
  std::int64_t (*placed)(std::int64_t middle) = nullptr;
};

// Values of the damaged page's group far before and far after its rows: a search for their place
// that meets the rows that do not read must still place them in order among those that read.
std::int64_t nearTheStart(std::int64_t middle) {
  std::int64_t value = 2;
  while (value % 3 != middle % 3 || value % 5 == 0) ++value;
  return value;
}
std::int64_t nearTheEnd(std::int64_t middle) {
  std::int64_t value = valueOf(290);
  while (value % 3 != middle % 3 || value % 5 == 0) --value;
  return value;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// The new row "added", valued in the middle of the rows that do not read.
void addAmongThem(DizEvozidizReadWriteTransaction& t, std::int64_t middle, const std::string&) {
  t.setObject(platform::Value(middle), "added", "things");
}

constexpr int kRows = 300;

// A closed store of kRows rows "k<i>" (valueOf(i)) under the view "order", whose leaf page holding
// the middle row is then written over whole, so that a search for a place in a group meets its rows
// first: the rowids of that page (rowid r is row r - 1).
void makeDamagedStore(const std::string& path, const std::shared_ptr<Calls>& calls,
                      std::vector<std::int64_t>* damaged) {
  {
    auto database = DizEvozidiz::create(path);
    ASSERT_TRUE(database);
    auto connection = database->newConnection();
    ASSERT_TRUE(database->registerExtension(makeView(calls, true), "order", connection));
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < kRows; ++i) t.setObject(platform::Value(valueOf(i)), "k" + std::to_string(i), "things");
    }));
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
  }
  const diztest::RowPlaces places = diztest::rowPlacesOf(path);
  ASSERT_GT(places.leaves.size(), 4u);
  const auto holdsMiddleRow = [](const auto& leaf) {
    return std::find(leaf.second.begin(), leaf.second.end(), kRows / 2 + 1) != leaf.second.end();
  };
  const auto leaf = std::find_if(places.leaves.begin(), places.leaves.end(), holdsMiddleRow);
  ASSERT_NE(leaf, places.leaves.end());
  ASSERT_GT(leaf->second.size(), 6u);
  ASSERT_NE(leaf, places.leaves.begin());
  ASSERT_NE(std::next(leaf), places.leaves.end());
  diztest::flipBytes(path, places.pageSize, {leaf->first}, 0, places.pageSize);
  *damaged = leaf->second;
}

class UnreadableRows : public ::testing::TestWithParam<Row> {};

TEST_P(UnreadableRows, AReadWriteTransactionPassesOverThemAndCommits) {
  const Row& row = GetParam();
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  auto calls = std::make_shared<Calls>();
  std::vector<std::int64_t> rowids;
  ASSERT_NO_FATAL_FAILURE(makeDamagedStore(path, calls, &rowids));
  const std::int64_t between = valueOf(rowids[rowids.size() / 2] - 1) + 3;  // between two of them, in their group
  const std::int64_t middle = row.placed ? row.placed(between) : between;
  const std::string below = "k" + std::to_string(rowids.front() - 3);

  diztest::LogCapture log;
  DizEvozidizOptions options;
  options.corruptAction = DizEvozidizCorruptActionRename;
  auto database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database) << "the schema is whole: the file opens";
  auto connection = database->newConnection();
  ASSERT_TRUE(database->registerExtension(makeView(calls, true), "order", connection));
  if (!row.metByTheWrite) {
    // The run meets the damage as a list does: its reads of the view's rows.
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      readGroups(t, "order");
      EXPECT_TRUE(t.hasMetCorruption());
    });
    ASSERT_TRUE(database->hasMetDamage());
  }
  const std::string copy = path + ".0.corrupt";
  auto write = [&] {
    return connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) { row.write(t, middle, below); });
  };
  if (row.metByTheWrite) {
    // The transaction that first met it: SQLite refuses its writes. The damage is told, and the
    // copy made, before it ends.
    EXPECT_FALSE(write()) << "SQLite let a transaction that met damaged pages write";
    ASSERT_TRUE(database->hasMetDamage());
  }
  ASSERT_TRUE(fs::exists(copy)) << "no copy when the damage was met";
  const std::string copied = fileBytes(copy);
  EXPECT_TRUE(write()) << "a later write was refused";

  // What was written is there, and the view holds it in order among the rows that read.
  const std::string written = row.moves ? below : "added";
  std::int64_t addedValue = -1;
  Groups groups;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    const platform::Value added = t.objectForKey(written, "things");
    addedValue = added.isInteger() ? added.asInt64() : -1;
    groups = readGroups(t, "order");
  });
  EXPECT_EQ(addedValue, middle);
  const std::string group = *groupForValue(middle);
  std::vector<std::pair<std::string, std::int64_t>> readable;
  bool listed = false;
  for (const auto& entry : groups[group]) {
    if (entry.second == 0) continue;  // a row that does not read (no value is 0)
    readable.push_back(entry);
    listed = listed || entry.first == written;
  }
  EXPECT_TRUE(listed) << "the view does not list the row written";
  std::size_t rowsListed = 0;
  for (const auto& [name, entries] : groups) rowsListed += entries.size();
  EXPECT_EQ(rowsListed, std::size_t(kRows) + (row.moves ? 0 : 1)) << "the view lost rows";
  EXPECT_TRUE(std::is_sorted(readable.begin(), readable.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  })) << "the view placed it out of order";

  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  EXPECT_TRUE(fileBytes(copy) == copied) << "the copy made at the damage changed";
  if (!row.moves)
    EXPECT_EQ(copied.find("added"), std::string::npos) << "the copy holds what was written after the damage";

  // The next opening sets the file aside and carries what the run wrote.
  database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->damagedFileSalvage());
  connection = database->newConnection();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    const platform::Value added = t.objectForKey(written, "things");
    EXPECT_TRUE(added.isInteger() && added.asInt64() == middle) << "the next opening lost what the run wrote";
    EXPECT_FALSE(t.hasMetCorruption());
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Writes, UnreadableRows, ::testing::Values(
    Row{"a new row placed among them", addAmongThem},
    Row{"after reading every row by key",
        [](DizEvozidizReadWriteTransaction& t, std::int64_t middle, const std::string& below) {
          for (int i = 0; i < 300; ++i) static_cast<void>(t.objectForKey("k" + std::to_string(i), "things"));
          addAmongThem(t, middle, below);
        }},
    Row{"after walking the view's groups",
        [](DizEvozidizReadWriteTransaction& t, std::int64_t middle, const std::string& below) {
          readGroups(t, "order");
          addAmongThem(t, middle, below);
        }},
    Row{"a readable row moved among them",
        [](DizEvozidizReadWriteTransaction& t, std::int64_t middle, const std::string& below) {
          ASSERT_TRUE(t.objectForKey(below, "things").isInteger());
          t.setObject(platform::Value(middle), below, "things");
        },
        false, true},
    Row{"when the transaction itself met them first", addAmongThem, true},
    Row{"a new row placed before them", addAmongThem, false, false, nearTheStart},
    Row{"a new row placed after them", addAmongThem, false, false, nearTheEnd},
    Row{"a readable row moved before them",
        [](DizEvozidizReadWriteTransaction& t, std::int64_t value, const std::string& below) {
          ASSERT_TRUE(t.objectForKey(below, "things").isInteger());
          t.setObject(platform::Value(value), below, "things");
        },
        false, true, nearTheStart}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name;
      for (const char* c = info.param.label; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });
// clang-format on

// A write to a row that does not read (one of the damaged page's) is refused alone: SQLite would
// answer it with SQLITE_CORRUPT and then refuse every later write of the transaction, so everything
// else the transaction wrote was lost with it, at every try (a sync carrying a change of such a row
// failed until the next start). The transaction commits the rest and tells which writes it refused;
// the row stays as it was, and the view keeps it where it was.
struct RefusedWrite {
  const char* label;
  std::function<void(DizEvozidizReadWriteTransaction&, const std::string& unreadable)> write;
  // Whether the write removes a readable row besides ("k0").
  bool removesFirstRow = false;
};

void PrintTo(const RefusedWrite& row, std::ostream* os) { *os << row.label; }

class RefusedWrites : public ::testing::TestWithParam<RefusedWrite> {};

TEST_P(RefusedWrites, AWriteToARowThatDoesNotReadIsRefusedAloneAndTheRestCommits) {
  const RefusedWrite& row = GetParam();
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  auto calls = std::make_shared<Calls>();
  std::vector<std::int64_t> rowids;
  ASSERT_NO_FATAL_FAILURE(makeDamagedStore(path, calls, &rowids));
  const std::string unreadable = "k" + std::to_string(rowids[rowids.size() / 2] - 1);

  diztest::LogCapture log;
  DizEvozidizOptions options;
  options.corruptAction = DizEvozidizCorruptActionRename;
  auto database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database);
  auto connection = database->newConnection();
  ASSERT_TRUE(database->registerExtension(makeView(calls, true), "order", connection));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { readGroups(t, "order"); });
  ASSERT_TRUE(database->hasMetDamage());

  std::vector<DizCollectionKeyPtr> refused;
  platform::ErrorPtr refusal;
  platform::ErrorPtr error;
  EXPECT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) {
        t.setObject(platform::Value(std::int64_t(1)), "before", "elsewhere");
        row.write(t, unreadable);
        t.setObject(platform::Value(std::int64_t(2)), "after", "elsewhere");
        refused = t.refusedWrites();
        refusal = t.refusedWritesError();
      },
      &error))
      << "the transaction was lost: " << (error ? error->localizedDescription() : "");
  bool named = false;
  for (const auto& ck : refused) named = named || (ck->collection() == "things" && ck->key() == unreadable);
  EXPECT_TRUE(named) << "the caller is not told which write was refused";
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->domain(), DizEvozidizErrorDomain);
  EXPECT_EQ(refusal->code(), DizEvozidizErrorRowsUnreadable);
  EXPECT_EQ(refusal->userInfo()[DizEvozidizSQLiteResultCodeKey].asInt64(), SQLITE_CORRUPT);

  // The rest is there; the row is as it was (it still does not read), and so is the view.
  std::size_t listed = 0;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_TRUE(t.objectForKey("before", "elsewhere").isInteger()) << "a write before the refusal was lost";
    EXPECT_TRUE(t.objectForKey("after", "elsewhere").isInteger()) << "a write after the refusal was lost";
    EXPECT_TRUE(t.objectForKey(unreadable, "things").isNil());
    EXPECT_TRUE(t.hasMetCorruption());
    EXPECT_EQ(t.objectForKey("k0", "things").isNil(), row.removesFirstRow);
    for (const auto& [group, entries] : readGroups(t, "order")) listed += entries.size();
  });
  EXPECT_EQ(listed, std::size_t(kRows) - (row.removesFirstRow ? 1 : 0))
      << "the view does not hold what the table holds";

  // The next opening carries what was committed.
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  database = DizEvozidiz::create(path, options);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->damagedFileSalvage());
  connection = database->newConnection();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_TRUE(t.objectForKey("before", "elsewhere").isInteger());
    EXPECT_TRUE(t.objectForKey("after", "elsewhere").isInteger());
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Writes, RefusedWrites, ::testing::Values(
    RefusedWrite{"set over it",
        [](DizEvozidizReadWriteTransaction& t, const std::string& key) {
          t.setObject(platform::Value(std::int64_t(7)), key, "things");
        }},
    RefusedWrite{"its object replaced",
        [](DizEvozidizReadWriteTransaction& t, const std::string& key) {
          t.replaceObject(platform::Value(std::int64_t(7)), key, "things");
        }},
    RefusedWrite{"its metadata replaced",
        [](DizEvozidizReadWriteTransaction& t, const std::string& key) {
          t.replaceMetadata(platform::Value(std::int64_t(7)), key, "things");
        }},
    RefusedWrite{"touched",
        [](DizEvozidizReadWriteTransaction& t, const std::string& key) { t.touchObjectForKey(key, "things"); }},
    RefusedWrite{"removed",
        [](DizEvozidizReadWriteTransaction& t, const std::string& key) { t.removeObjectForKey(key, "things"); }},
    RefusedWrite{"removed with a readable row",
        [](DizEvozidizReadWriteTransaction& t, const std::string& key) {
          t.removeObjectsForKeys({key, "k0"}, "things");
        },
        true}),
    [](const ::testing::TestParamInfo<RefusedWrite>& info) {
      std::string name;
      for (const char* c = info.param.label; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });
// clang-format on

}  // namespace
