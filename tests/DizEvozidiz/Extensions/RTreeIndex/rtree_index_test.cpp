// An R-tree index registered in a real store: its setup rules, the virtual table it makes, range
// queries and counts checked against a brute-force scan of 10,000 random boxes, the rows that lose
// their box, and the mutation and stop rules of its enumerations.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndex.h"
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.h"
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexTransaction.h"
#include "tests/DizEvozidiz/row_index_statement_checks.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"
#include "tests/support/index_query_checks.h"

namespace {

using diztest::LogCapture;
using platform::Value;

const std::vector<std::string> kColumns = {"minX", "maxX", "minY", "maxY"};

// Objects of "shapes" are dictionaries of the four coordinates; the handler copies those present.
DizEvozidizRTreeIndexPtr makeIndex(std::optional<std::string> tag = std::nullopt) {
  // setColumns is checked with EXPECT_TRUE, so if the column list were refused the failure shows
  // here and make would be handed a setup without columns.
  DizEvozidizRTreeIndexSetup setup;
  EXPECT_TRUE(setup.setColumns(kColumns));
  // An object that is not a dictionary sets nothing, and a missing coordinate is simply absent
  // from values, so the handler can hand the index an empty or partial set of columns; the
  // row-update test depends on exactly that.
  auto handler =
      DizEvozidizRTreeIndexHandler::withObjectBlock([](DizEvozidizReadTransaction&, DizRTreeIndexValues& values,
                                                       const std::string&, const std::string&, const Value& object) {
        if (!object.isDictionary()) return;
        for (const auto& column : kColumns)
          if (object[column]) values[column] = object[column];
      });
  DizEvozidizRTreeIndexOptions options;
  // Only rows in "shapes" reach the handler; the scan test writes one box to "elsewhere" and still
  // expects a count of exactly 10,000.
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({"shapes"});
  return DizEvozidizRTreeIndex::make(setup, handler, std::move(tag), options);
}

// Field order matches kColumns, so boxValue and the SQL placeholders line up column by column.
struct Box {
  double minX, maxX, minY, maxY;
};

Value boxValue(const Box& b) {
  return Value::dictionary({{"minX", b.minX}, {"maxX", b.maxX}, {"minY", b.minY}, {"maxY", b.maxY}});
}

// Every helper goes through the extension registered as "geo", so each test registers makeIndex
// under that name before it calls them.
class RTreeIndex : public diztest::ConnectionFixture {
 protected:
  DizEvozidizRTreeIndexTransaction::Ptr indexIn(DizEvozidizReadTransaction& t) {
    // dynamic_pointer_cast gives null when "geo" is not an R-tree transaction, and callers
    // dereference the result without checking, so registration must come first.
    return std::dynamic_pointer_cast<DizEvozidizRTreeIndexTransaction>(t.ext("geo"));
  }
  std::set<std::string> keysMatching(const DizEvozidizQueryPtr& query) {
    // Keys come back as a set, so the comparisons ignore the order in which the index returns
    // rows.
    return zorvel::test::keysMatchingInIndex<DizEvozidizRTreeIndexTransaction>(connection, "geo", query);
  }
  std::uint64_t countMatching(const DizEvozidizQueryPtr& query) {
    // n stays 0 if getNumberOfRows fails, so a failed count shows up both as an EXPECT failure and
    // as a zero.
    std::uint64_t n = 0;
    connection->readWithBlock(
        [&](DizEvozidizReadTransaction& t) { EXPECT_TRUE(indexIn(t)->getNumberOfRows(&n, query)); });
    return n;
  }
  // Reads back the stored CREATE statement for "rTreeIndex_geo", the table name the index uses for
  // "geo"; returns an empty string when no such table exists.
  std::string schemaSql() {
    std::string sql;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(DizInternal(*t.connection()).db,
                         "SELECT sql FROM sqlite_master WHERE name = 'rTreeIndex_geo';", -1, &s, nullptr);
      if (sqlite3_step(s) == SQLITE_ROW) sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    });
    return sql;
  }
};

TEST(RTreeIndexSetup, RefusesBadColumnListsAndKeepsThePreviousOne) {
  LogCapture log;
  DizEvozidizRTreeIndexSetup setup;
  ASSERT_TRUE(setup.setColumns({"a", "b"}));
  // Each refused list must log its message and leave the earlier {"a", "b"} in place. Counts of 0,
  // 1, 3 and 11 are odd or too few, and 12 is over the limit of 10. Reserved names are matched
  // without regard to case (ROWID, Oid, _ROWID_), and so are duplicates: minX followed by MINX is
  // refused.
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* message;
  } refused[] = {
      {"empty", {}, "2 to 10 columns, and be even"},
      {"one", {"x"}, "2 to 10 columns, and be even"},
      {"three", {"x", "y", "z"}, "2 to 10 columns, and be even"},
      {"eleven", std::vector<std::string>(11, "n"), "2 to 10 columns, and be even"},
      {"twelve", std::vector<std::string>(12, "n"), "2 to 10 columns, and be even"},
      {"ROWID", {"ROWID", "x"}, "columnName is reserved"},
      {"Oid", {"x", "Oid"}, "columnName is reserved"},
      {"_ROWID_", {"_ROWID_", "x"}, "columnName is reserved"},
      {"minX then MINX", {"minX", "MINX"}, "columnName already exists"},
      {"empty name", {"", "x"}, "columnName must be a non-empty string"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(setup.setColumns(c.names)) << c.label;
    EXPECT_TRUE(log->contains(c.message)) << c.label;
    EXPECT_EQ(setup.columnNames(), (std::vector<std::string>{"a", "b"})) << c.label;
  }
  // Ten names, the upper limit, are accepted.
  const std::vector<std::string> ten = {"a0", "a1", "b0", "b1", "c0", "c1", "d0", "d1", "e0", "e1"};
  EXPECT_TRUE(setup.setColumns(ten));
  EXPECT_EQ(setup.count(), 10u);
  EXPECT_TRUE(setup.setColumns(kColumns));
  // Affinity is compared without regard to case ("real" matches REAL), and the leading rowid
  // INTEGER entry is part of the expected list; a TEXT column does not match.
  EXPECT_TRUE(setup.matchesExistingColumnNamesAndAffinity(
      {{"rowid", "INTEGER"}, {"minX", "real"}, {"maxX", "REAL"}, {"minY", "REAL"}, {"maxY", "REAL"}}));
  EXPECT_FALSE(setup.matchesExistingColumnNamesAndAffinity(
      {{"rowid", "INTEGER"}, {"minX", "TEXT"}, {"maxX", "REAL"}, {"minY", "REAL"}, {"maxY", "REAL"}}));

  auto keyBlock = [](DizEvozidizReadTransaction&, DizRTreeIndexValues&, const std::string&, const std::string&) {};
  // A default setup has no columns, so make refuses it even with a valid handler.
  EXPECT_EQ(
      DizEvozidizRTreeIndex::make(DizEvozidizRTreeIndexSetup(), DizEvozidizRTreeIndexHandler::withKeyBlock(keyBlock)),
      nullptr);
  EXPECT_EQ(DizEvozidizRTreeIndex::make(setup, nullptr), nullptr);
  // A null block yields no handler at all, and make with a null handler returns null as well.
  EXPECT_EQ(DizEvozidizRTreeIndexHandler::withKeyBlock(nullptr), nullptr);
  auto index = DizEvozidizRTreeIndex::make(setup, DizEvozidizRTreeIndexHandler::withKeyBlock(keyBlock));
  ASSERT_NE(index, nullptr);
  // With no tag passed, the version tag reads back as an empty string.
  EXPECT_EQ(index->versionTag(), "");
  EXPECT_EQ(DizEvozidizRTreeIndex::tableNameForRegisteredName("geo"), "rTreeIndex_geo");
}

// Key, object, metadata and row blocks report types 0 to 3, with default invoke options 0, 5, 10
// and 15; withOptionsObjectBlock keeps the object type but uses the options it is given (4).
TEST(RTreeIndexHandler, BlockTypesAndDefaultInvokeOptions) {
  struct Case {
    const char* label;
    DizEvozidizRTreeIndexHandler::Ptr handler;
    std::uint64_t type, options;
  } cases[] = {
      {"key", DizEvozidizRTreeIndexHandler::withKeyBlock([](auto&, auto&, auto&, auto&) {}), 0, 0},
      {"object", DizEvozidizRTreeIndexHandler::withObjectBlock([](auto&, auto&, auto&, auto&, auto&) {}), 1, 5},
      {"metadata", DizEvozidizRTreeIndexHandler::withMetadataBlock([](auto&, auto&, auto&, auto&, auto&) {}), 2, 10},
      {"row", DizEvozidizRTreeIndexHandler::withRowBlock([](auto&, auto&, auto&, auto&, auto&, auto&) {}), 3, 15},
      {"object, options 4",
       DizEvozidizRTreeIndexHandler::withOptionsObjectBlock(4, [](auto&, auto&, auto&, auto&, auto&) {}), 1, 4},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.handler, nullptr) << c.label;
    EXPECT_EQ(c.handler->blockType(), c.type) << c.label;
    EXPECT_EQ(c.handler->blockInvokeOptions(), c.options) << c.label;
  }
}

// Registering creates an rtree virtual table whose first column is an integer rowid, followed by
// every setup column declared REAL in kColumns order.
TEST_F(RTreeIndex, MakesAnRTreeVirtualTableOfRealColumns) {
  ASSERT_TRUE(database->registerExtension(makeIndex("v1"), "geo", connection));
  const std::string sql = schemaSql();
  EXPECT_NE(sql.find("CREATE VIRTUAL TABLE"), std::string::npos) << sql;
  EXPECT_NE(sql.find("USING rtree(\"rowid\" INTEGER PRIMARY KEY, \"minX\" REAL, \"maxX\" REAL, \"minY\" REAL, "
                     "\"maxY\" REAL)"),
            std::string::npos)
      << sql;
}

// Integer coordinates below 2^24 are exact in the R-tree's 32-bit floats, so its answers must equal
// a scan in doubles exactly.
TEST_F(RTreeIndex, RangeQueriesAndCountsMatchABruteForceScan) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 random(20261211);
  // The largest possible coordinate is 10000 + 300 = 10300, far below 2^24.
  std::uniform_int_distribution<int> coordinate(0, 10000), extent(0, 300);
  std::vector<Box> boxes;
  for (int i = 0; i < 10000; ++i) {
    const double x = coordinate(random), y = coordinate(random);
    // Each extent is non-negative, so every box has min <= max and none is rejected by the index.
    boxes.push_back({x, x + extent(random), y, y + extent(random)});
  }
  // The first half is there before the index (filled at registration), the second half written after.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Keys are the box's position in the vector, so the brute-force sets below use the same
    // strings the index returns.
    for (std::size_t i = 0; i < 5000; ++i) t.setObject(boxValue(boxes[i]), std::to_string(i), "shapes");
    t.setObject(boxValue(boxes[0]), "outside", "elsewhere");  // not an allowed collection
  }));
  // Registration fills the table from the 5,000 rows already stored.
  ASSERT_TRUE(database->registerExtension(makeIndex(), "geo", connection));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    for (std::size_t i = 5000; i < boxes.size(); ++i) t.setObject(boxValue(boxes[i]), std::to_string(i), "shapes");
  }));
  // 5,000 rows indexed at registration plus 5,000 written afterwards; the "elsewhere" row is left
  // out.
  EXPECT_EQ(countMatching(DizEvozidizQuery::queryMatchingAll()), 10000u);

  for (int round = 0; round < 20; ++round) {
    const double x = coordinate(random), y = coordinate(random);
    // Windows span up to 3 * 300 = 900 units, so a window usually overlaps several boxes.
    const Box window{x, x + extent(random) * 3, y, y + extent(random) * 3};
    std::set<std::string> overlapping, inside;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      // The intervals are closed, so boxes that only touch count as overlapping: a box with maxX
      // 100 overlaps a window with minX 100.
      if (b.minX <= window.maxX && b.maxX >= window.minX && b.minY <= window.maxY && b.maxY >= window.minY)
        overlapping.insert(std::to_string(i));
      // A box lies inside when all four of its edges lie within the window, equal edges included.
      if (b.minX >= window.minX && b.maxX <= window.maxX && b.minY >= window.minY && b.maxY <= window.maxY)
        inside.insert(std::to_string(i));
    }
    // Arguments follow the placeholders in order, so each box minimum is compared with the window
    // maximum and each box maximum with the window minimum.
    auto overlapQuery = DizEvozidizQuery::queryWithFormat("WHERE minX <= ? AND maxX >= ? AND minY <= ? AND maxY >= ?",
                                                          window.maxX, window.minX, window.maxY, window.minY);
    auto insideQuery = DizEvozidizQuery::queryWithFormat("WHERE minX >= ? AND maxX <= ? AND minY >= ? AND maxY <= ?",
                                                         window.minX, window.maxX, window.minY, window.maxY);
    EXPECT_EQ(keysMatching(overlapQuery), overlapping) << "round " << round;
    EXPECT_EQ(keysMatching(insideQuery), inside) << "round " << round;
    // Counting runs through a separate index call, so it must agree with the enumeration as well
    // as with the scan.
    EXPECT_EQ(countMatching(overlapQuery), overlapping.size()) << "round " << round;
    EXPECT_EQ(countMatching(insideQuery), inside.size()) << "round " << round;
  }
  // A query matching nothing counts 0 and still succeeds.
  EXPECT_EQ(countMatching(DizEvozidizQuery::queryWithFormat("WHERE minX > ?", 1e9)), 0u);
}

TEST_F(RTreeIndex, RowsThatLoseTheirBoxLeaveTheIndexAndPartialBoxesKeepTheOldOne) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "geo", connection));
  // at5 finds boxes whose X range contains 5, and at50 those whose X range contains 50; the reset
  // box 0..10 matches only at5.
  auto at5 = DizEvozidizQuery::queryWithFormat("WHERE minX <= ? AND maxX >= ?", 5, 5);
  auto at50 = DizEvozidizQuery::queryWithFormat("WHERE minX <= ? AND maxX >= ?", 50, 50);
  // keepsOldBox false means the update carries no coordinate at all and the row leaves the index;
  // true means the update carries some coordinates but no valid box, and the old box stays.
  struct Case {
    const char* label;
    Value update;
    bool keepsOldBox;
  } cases[] = {
      {"not a dictionary", Value("text"), false},
      {"dictionary without coordinates", Value::dictionary({{"name", "n"}}), false},
      {"every coordinate null",
       Value::dictionary(
           {{"minX", Value::null()}, {"maxX", Value::null()}, {"minY", Value::null()}, {"maxY", Value::null()}}),
       false},
      {"only some coordinates", Value::dictionary({{"minX", 40.0}, {"maxX", 60.0}}), true},
      {"a coordinate that is not a number",
       Value::dictionary({{"minX", 40.0}, {"maxX", "sixty"}, {"minY", 0.0}, {"maxY", 1.0}}), true},
      {"a minimum above its maximum", boxValue({60, 40, 0, 1}), true},
      {"a coordinate that is NaN", boxValue({40, 60, 0, std::nan("")}), true},
  };
  for (const auto& c : cases) {
    // Every case starts again from the box 0..10, so each outcome depends only on its own update.
    put(connection, "k", boxValue({0, 10, 0, 10}), "shapes");
    ASSERT_EQ(keysMatching(at5), std::set<std::string>{"k"}) << c.label;
    put(connection, "k", c.update, "shapes");
    EXPECT_EQ(keysMatching(at5), c.keepsOldBox ? std::set<std::string>{"k"} : std::set<std::string>{}) << c.label;
    // None of the rejected coordinates (40..60) reach the table, so at50 stays empty in every
    // case.
    EXPECT_TRUE(keysMatching(at50).empty()) << c.label;
  }
  // A new box replaces the old one.
  put(connection, "k", boxValue({45, 55, 0, 1}), "shapes");
  EXPECT_TRUE(keysMatching(at5).empty());
  EXPECT_EQ(keysMatching(at50), std::set<std::string>{"k"});
}

TEST_F(RTreeIndex, RemovalsAndRebuildsKeepTheTableInStep) {
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Six boxes [i, i+0.5] are written before the index exists and are picked up at registration.
    for (int i = 0; i < 6; ++i) t.setObject(boxValue({double(i), i + 0.5, 0, 1}), std::to_string(i), "shapes");
  }));
  ASSERT_TRUE(database->registerExtension(makeIndex("1"), "geo", connection));
  auto all = DizEvozidizQuery::queryMatchingAll();
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.removeObjectForKey("0", "shapes");
    // Both the single-key removal and the batch removal must delete their rows from the table.
    t.removeObjectsForKeys({"1", "2", "3"}, "shapes");
  }));
  EXPECT_EQ(keysMatching(all), (std::set<std::string>{"4", "5"}));
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
  EXPECT_EQ(countMatching(all), 0u);

  // A new tag rebuilds from the stored rows.
  put(connection, "a", boxValue({1, 2, 1, 2}), "shapes");
  // Unregistering without a connection leaves the table behind; registering again with tag "2",
  // different from the stored "1", rebuilds it, and only "a" remains to be indexed.
  database->unregisterExtensionWithName("geo");
  ASSERT_TRUE(database->registerExtension(makeIndex("2"), "geo", connection));
  EXPECT_EQ(keysMatching(all), (std::set<std::string>{"a"}));
}

// Failures of the table's SQL say what failed on which table, in the words of the class that
// failed: the transaction when it makes or rebuilds the table, the extension when it drops it.
TEST_F(RTreeIndex, TableFailuresNameTheClassAndTheTable) {
  // A stored row gives the table something to be filled from when it is built.
  put(connection, "a", boxValue({1, 2, 1, 2}), "shapes");
  // The connection is released before the database closes, and the new database has nothing
  // registered, so "geo" can be registered again with another tag; a new connection also has no
  // SQL refusal installed.
  auto reopen = [&] {
    connection.reset();
    closeDatabase(database);
    database = DizEvozidiz::create(path);
    connection = database->newConnection();
  };
  {
    LogCapture log;
    // For this scope, creating the virtual table named rTreeIndex_geo is refused; 23 in the
    // message is SQLite's SQLITE_AUTH code.
    diztest::RefuseSql refuse(*connection, SQLITE_CREATE_VTABLE, "rTreeIndex_geo");
    EXPECT_FALSE(database->registerExtension(makeIndex("1"), "geo", connection));
    EXPECT_TRUE(
        log->contains("DizEvozidizRTreeIndexTransaction: createTable - Failed creating rtree index table "
                      "(rTreeIndex_geo): 23 not authorized"));
  }
  // Once the refusal's scope ends, the same registration succeeds and stores tag "1".
  ASSERT_TRUE(database->registerExtension(makeIndex("1"), "geo", connection));
  reopen();
  {
    LogCapture log;
    diztest::RefuseSql refuse(*connection, SQLITE_DROP_VTABLE, "rTreeIndex_geo");
    // Tag "2" differs from the stored "1", so the table is dropped before being rebuilt, and a
    // refused drop fails the registration.
    EXPECT_FALSE(database->registerExtension(makeIndex("2"), "geo", connection)) << "a new tag rebuilds the table";
    EXPECT_TRUE(
        log->contains("DizEvozidizRTreeIndexTransaction: dropTable - Failed dropping rtree index table "
                      "(rTreeIndex_geo): 23 not authorized"));
  }
  // Registering again with the stored tag "1" needs no drop, so it succeeds while the refusal is
  // gone.
  ASSERT_TRUE(database->registerExtension(makeIndex("1"), "geo", connection));
  {
    LogCapture log;
    diztest::RefuseSql refuse(*connection, SQLITE_DROP_VTABLE, "rTreeIndex_geo");
    // Unregistering with a connection drops the table, and this time the failure is logged by the
    // extension class rather than the transaction.
    database->unregisterExtensionWithName("geo", connection);
    EXPECT_TRUE(
        log->contains("DizEvozidizRTreeIndex: dropTablesForRegisteredName:withTransaction:wasPersistent: - "
                      "Failed dropping table (rTreeIndex_geo): 23 not authorized"));
  }
}

TEST_F(RTreeIndex, WriteStatementFailuresNameTheIndexsUnitsAndStatements) {
  // The helper is given the table name, the collection, a valid box and the class and statement
  // names it expects to see in the failure logs.
  ASSERT_TRUE(database->registerExtension(makeIndex(), "geo", connection));
  // Every row, a new one too, is written with INSERT OR REPLACE: the update statement.
  diztest::expectRowIndexWriteFailuresNamed(connection, DizEvozidizRTreeIndex::tableNameForRegisteredName("geo"),
                                            "shapes", boxValue({0, 1, 0, 1}),
                                            {"DizEvozidizRTreeIndexConnection", "DizEvozidizRTreeIndexTransaction",
                                             "updateStatement", "updateStatement", "removeStatement"});
}

TEST_F(RTreeIndex, EnumerationStopsOnRequestAndRefusesAMutationWithoutStop) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "geo", connection));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Five distinct boxes, so enumerating all of them yields five callbacks unless it is stopped.
    for (int i = 0; i < 5; ++i) t.setObject(boxValue({double(i), i + 0.5, 0, 1}), std::to_string(i), "shapes");
  }));
  auto all = DizEvozidizQuery::queryMatchingAll();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    int seen = 0;
    // stop is set on the second callback, and the call returns false when the enumeration is ended
    // this way.
    EXPECT_FALSE(indexIn(t)->enumerateKeysMatchingQuery(all, [&](auto&, auto&, bool& stop) { stop = ++seen == 2; }));
    EXPECT_EQ(seen, 2);
    // A query that matches no rows still returns true without calling the block.
    EXPECT_TRUE(indexIn(t)->enumerateKeysMatchingQuery(DizEvozidizQuery::queryWithFormat("WHERE minX > ?", 100),
                                                       [&](auto&, auto&, bool&) {}));
  });
  bool threw = false;
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    auto index = std::dynamic_pointer_cast<DizEvozidizRTreeIndexTransaction>(t.ext("geo"));
    try {
      // Writing to "shapes" from inside the block changes the index under the running enumeration;
      // the exception's reason names the registered name.
      [[maybe_unused]] bool ran = index->enumerateKeysMatchingQuery(all, [&](auto&, const std::string& key, bool&) {
        t.setObject(boxValue({100, 101, 0, 1}), key + "-copy", "shapes");
      });
    } catch (const platform::Exception& e) {
      threw = e.name() == "DizEvozidizException" &&
              e.reason() == "RTreeIndex <RegisteredName=geo> was mutated while being enumerated.";
    }
    // With stop set right after the write, the enumeration ends quietly.
    EXPECT_NO_THROW(EXPECT_FALSE(index->enumerateKeysMatchingQuery(all, [&](auto&, const std::string& key, bool& stop) {
      t.setObject(boxValue({200, 201, 0, 1}), key + "-again", "shapes");
      stop = true;
    })));
  }));
  // threw is checked outside the transaction, so it records that the exception was thrown, that it
  // was caught, and that its name and reason match.
  EXPECT_TRUE(threw);
}

}  // namespace

namespace {

TEST_F(RTreeIndex, QueryCacheCanBeTurnedOffAndOnWithItsLimitKept) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "geo", connection));
  // The helper is given the index's connection extension, a block that writes one row and a block
  // that reads the keys back.
  zorvel::test::expectQueryCacheSettingsWorkFromAnyThread(
      std::dynamic_pointer_cast<DizEvozidizRTreeIndexConnection>(connection->ext("geo")),
      [&] {
        put(connection, "a", boxValue({1, 2, 1, 2}), "shapes");
      },
      [&] { return keysMatching(DizEvozidizQuery::queryMatchingAll()); });
}

TEST_F(RTreeIndex, QueryParametersBindByKind) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "geo", connection));
  // The box runs from 1 to 2.5 in X, so each bound below falls on one side of an edge.
  put(connection, "a", boxValue({1, 2.5, 0, 1}), "shapes");
  struct Case {
    const char* label;
    DizEvozidizQueryPtr query;
    bool matches;
  } cases[] = {
      {"float bound as a double", DizEvozidizQuery::queryWithFormat("WHERE maxX >= ?", 2.25), true},
      {"float above the box", DizEvozidizQuery::queryWithFormat("WHERE maxX >= ?", 2.75), false},
      {"integer", DizEvozidizQuery::queryWithFormat("WHERE minX >= ?", 1), true},
      {"date as seconds since 2001", DizEvozidizQuery::queryWithFormat("WHERE maxX >= ?", platform::Date(2.0)), true},
      {"later date", DizEvozidizQuery::queryWithFormat("WHERE maxX >= ?", platform::Date(3.0)), false},
  };
  // 2.25 and 2.75 fall on either side of 2.5, so a double must be bound with its fraction; dates
  // are compared by the seconds they hold: 2.0 matches and 3.0 does not.
  for (const auto& c : cases)
    EXPECT_EQ(keysMatching(c.query), c.matches ? std::set<std::string>{"a"} : std::set<std::string>{}) << c.label;
}

}  // namespace
