// A secondary index registered in a real store: its setup rules, its table kept in step with every
// write kind, queries, counts and aggregates checked against the same SQL run directly on a scratch
// table, the query cache, and the failures it reports instead of answering wrongly.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndex.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"
#include "tests/DizEvozidiz/row_index_statement_checks.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"
#include "tests/support/index_query_checks.h"

namespace {

using diztest::LogCapture;
using platform::Value;
using platform::ValueArray;

// Objects of "events" are dictionaries {state, name, score}; the handler indexes them all.
DizEvozidizSecondaryIndexPtr makeIndex(std::optional<std::string> tag = std::nullopt,
                                       std::shared_ptr<std::atomic<int>> calls = nullptr) {
  // Builds the index used by every test: three typed columns, a handler that copies only the keys
  // present in a dictionary object, and an allow list holding just "events". The optional counter
  // is shared between index objects, so a test can see whether registering ran the handler over
  // stored objects again.
  DizEvozidizSecondaryIndexSetup setup;
  EXPECT_TRUE(setup.addColumn("state", DizSecondaryIndexTypeInteger));
  EXPECT_TRUE(setup.addColumn("name", DizSecondaryIndexTypeText));
  EXPECT_TRUE(setup.addColumn("score", DizSecondaryIndexTypeReal));
  auto handler = DizEvozidizSecondaryIndexHandler::withObjectBlock(
      [calls](DizEvozidizReadTransaction&, DizSecondaryIndexValues& values, const std::string&, const std::string&,
              const Value& object) {
        // The counter is bumped before the dictionary check, so non-dictionary objects are counted
        // too.
        if (calls) ++*calls;
        // Returning leaves values empty; the tests expect such an object to have no row in the
        // index table.
        if (!object.isDictionary()) return;
        for (const char* column : {"state", "name", "score"})
          if (object[column]) values[column] = object[column];
      });
  DizEvozidizSecondaryIndexOptions options;
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({"events"});
  return DizEvozidizSecondaryIndex::make(setup, handler, std::move(tag), options);
}

// Builds an event from its state, name and score, so one call stands for one indexed row.
Value event(std::int64_t state, const std::string& name, double score) {
  return Value::dictionary({{"state", state}, {"name", name}, {"score", score}});
}

// Adds raw-table and query helpers on top of the shared connection fixture; each helper opens its
// own read transaction unless given one.
class SecondaryIndex : public diztest::ConnectionFixture {
 protected:
  // Yields null if no extension is registered under that name in this transaction, or if it is of
  // another kind, because dynamic_pointer_cast returns null on a type mismatch.
  DizEvozidizSecondaryIndexTransaction::Ptr indexIn(DizEvozidizReadTransaction& t,
                                                    const std::string& name = "events_index") {
    return std::dynamic_pointer_cast<DizEvozidizSecondaryIndexTransaction>(t.ext(name));
  }
  // Collects the keys the index itself returns for the query, through the shared helper, on the
  // fixture's connection.
  std::set<std::string> keysMatching(const DizEvozidizQueryPtr& query) {
    return zorvel::test::keysMatchingInIndex<DizEvozidizSecondaryIndexTransaction>(connection, "events_index", query);
  }
  // Counts rows straight from the SQL table, bypassing the extension. If the table is missing,
  // prepare fails, the step does not return a row, and n stays -1, so that case cannot pass as an
  // empty table.
  std::int64_t indexRows() {
    std::int64_t n = -1;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      // The table is named "secondaryIndex_" followed by the registered name. The test on two
      // indexes checks the same naming.
      sqlite3_prepare_v2(DizInternal(*t.connection()).db, "SELECT count(*) FROM \"secondaryIndex_events_index\";", -1,
                         &s, nullptr);
      if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    });
    return n;
  }
};

TEST(SecondaryIndexSetup, RefusesReservedExistingAndUnknownColumns) {
  LogCapture log;
  DizEvozidizSecondaryIndexSetup setup;
  EXPECT_TRUE(setup.addColumn("state", DizSecondaryIndexTypeInteger));
  // Each case is a column that addColumn must refuse, with the log message it must leave. "OID",
  // "_RowId_" and "State" show that reserved and duplicate names are matched without regard to
  // case.
  struct Case {
    std::string name;
    std::int64_t type;
    const char* message;
  } refused[] = {
      {"rowid", 0, "columnName is reserved"},
      {"OID", 0, "columnName is reserved"},
      {"_RowId_", 3, "columnName is reserved"},
      {"State", 1, "columnName already exists"},
      {"other", 5, "Invalid type"},
      {"other", -1, "Invalid type"},
      {"", 0, "Invalid columnName: nil"},
  };
  // A refusal returns false and logs its reason; the later checks show the setup is left
  // unchanged.
  for (const auto& c : refused) {
    EXPECT_FALSE(setup.addColumn(c.name, c.type)) << c.name;
    EXPECT_TRUE(log->contains(c.message)) << c.message;
  }
  // Only the one accepted column remains after all seven refusals.
  EXPECT_EQ(setup.columnNames(), std::vector<std::string>{"state"});
  EXPECT_EQ(setup.columnAtIndex(0)->description(), "<DizEvozidizSecondaryIndexColumn: name(state), type(INTEGER)>");
  // An index past the last column gives nullptr rather than failing.
  EXPECT_EQ(setup.columnAtIndex(1), nullptr);
  // Affinities are compared without regard to case, since "integer" matches the INTEGER column,
  // while a differing affinity fails the match.
  EXPECT_TRUE(setup.matchesExistingColumnNamesAndAffinity({{"rowid", "INTEGER"}, {"state", "integer"}}));
  EXPECT_FALSE(setup.matchesExistingColumnNamesAndAffinity({{"rowid", "INTEGER"}, {"state", "TEXT"}}));
  // make returns nothing for a setup with no columns, and nothing for a null handler.
  EXPECT_FALSE(DizEvozidizSecondaryIndex::make(
      DizEvozidizSecondaryIndexSetup(),
      DizEvozidizSecondaryIndexHandler::withKeyBlock(
          [](DizEvozidizReadTransaction&, DizSecondaryIndexValues&, const std::string&, const std::string&) {})));
  EXPECT_FALSE(DizEvozidizSecondaryIndex::make(setup, nullptr));
  // Wrapping a null block yields no handler at all.
  EXPECT_EQ(DizEvozidizSecondaryIndexHandler::withKeyBlock(nullptr), nullptr);
  EXPECT_EQ(DizEvozidizSecondaryIndexHandler::withRowBlock([](auto&, auto&, auto&, auto&, auto&, auto&) {
            })->blockInvokeOptions(),
            15u);
}

TEST_F(SecondaryIndex, RegistrationFillsTheTableAndEveryWriteKindKeepsItInStep) {
  // These objects exist before registration, so only registration's fill can index them.
  put(connection, "a", event(1, "alpha", 1.5), "events");
  put(connection, "b", event(2, "beta", 2.5), "events");
  put(connection, "x", event(1, "other", 0), "elsewhere");  // not an allowed collection
  // Registering fills the table from stored objects in allowed collections only: two rows, with
  // "x" left out.
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  EXPECT_EQ(indexRows(), 2);
  // Builds a parameterised equality query on state for the checks below.
  auto stateIs = [](int s) { return DizEvozidizQuery::queryWithFormat("WHERE state = ?", s); };
  EXPECT_EQ(keysMatching(stateIs(1)), (std::set<std::string>{"a"}));

  // One transaction mixes an insert, an update, a replace and a non-dictionary write. Afterwards a
  // has state 2, b and c have state 1, and d has no row, so the table holds 3 rows.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(event(1, "gamma", 3), "c", "events");       // insert
    t.setObject(event(2, "alpha2", 1), "a", "events");      // update
    t.replaceObject(event(1, "beta", 2.5), "b", "events");  // replace object
    t.setObject(Value("not a dictionary"), "d", "events");  // nothing to index
  }));
  EXPECT_EQ(keysMatching(stateIs(1)), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(keysMatching(stateIs(2)), (std::set<std::string>{"a"}));
  EXPECT_EQ(indexRows(), 3);

  // Overwriting c with a non-dictionary and removing a leave b as the only row.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value("gone"), "c", "events");  // no longer qualifies: its entry goes
    t.removeObjectForKey("a", "events");
  }));
  EXPECT_EQ(keysMatching(DizEvozidizQuery::queryMatchingAll()), (std::set<std::string>{"b"}));
  // e is both added and removed in the same transaction, so only f survives, along with b leaving
  // through the batch remove.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(event(3, "e", 1), "e", "events");
    t.setObject(event(3, "f", 1), "f", "events");
    t.removeObjectsForKeys({"b", "e"}, "events");
  }));
  EXPECT_EQ(keysMatching(DizEvozidizQuery::queryMatchingAll()), (std::set<std::string>{"f"}));
  // Removing everything in every collection must also empty the index table.
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
  EXPECT_EQ(indexRows(), 0);
}

// The state is a string, the name a number and the score a date. The first two are stored as NULL,
// each with a log line. The date goes into the REAL column as its numeric value.
TEST_F(SecondaryIndex, ValuesOfTheWrongKindStoreNullAndTheRowIsStillWritten) {
  LogCapture log;
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  put(connection, "a", Value::dictionary({{"state", "three"}, {"name", 4}, {"score", Value(platform::Date(10.0))}}),
      "events");
  // Each column yields exactly one value, which shows the row was written even though two of its
  // values were refused.
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    std::vector<Value> states, names, scores;
    auto all = DizEvozidizQuery::queryMatchingAll();
    auto index = indexIn(t);
    EXPECT_TRUE(
        index->enumerateIndexedValuesInColumn("state", all, [&](const Value& v, bool&) { states.push_back(v); }));
    EXPECT_TRUE(index->enumerateIndexedValuesInColumn("name", all, [&](const Value& v, bool&) { names.push_back(v); }));
    EXPECT_TRUE(
        index->enumerateIndexedValuesInColumn("score", all, [&](const Value& v, bool&) { scores.push_back(v); }));
    EXPECT_EQ(states, std::vector<Value>{Value()});
    EXPECT_EQ(names, std::vector<Value>{Value()});
    EXPECT_EQ(scores, std::vector<Value>{Value(10.0)});  // seconds since 2001
  });
  EXPECT_TRUE(log->contains("Column requires NSNumber or NSDate"));
  EXPECT_TRUE(log->contains("Column requires NSString"));
}

// Random writes, then each query through the index and the same SQL on a scratch table.
TEST_F(SecondaryIndex, QueriesCountsAndAggregatesMatchTheSameSqlOnAScratchTable) {
  // The index is registered before any writes, so the table is kept in step only by the write
  // hooks, not by a fill.
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  // A fixed seed makes the write sequence the same on every run.
  std::mt19937 random(20261210);
  // Mirrors what the events collection should hold once all the writes are done.
  std::map<std::string, Value> rows;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      // 1200 writes over 400 keys hit the same keys repeatedly. Actions 0 to 5 set a value.
      // Actions 6 and 7 replace only an existing key; otherwise they fall through to a remove, as
      // 8 and 9 always do. The run therefore also removes keys that are absent.
      for (int i = 0; i < 150; ++i) {
        const std::string key = "k" + std::to_string(random() % 400);
        const int action = static_cast<int>(random() % 10);
        if (action < 6) {
          Value v = event(random() % 5, "n" + std::to_string(random() % 7), (random() % 1000) / 10.0);
          t.setObject(v, key, "events");
          rows[key] = v;
        } else if (action < 8 && rows.count(key)) {
          Value v = event(random() % 5, "r", 1.0);
          t.replaceObject(v, key, "events");
          rows[key] = v;
        } else {
          // Erasing an absent key from the map does nothing, matching a remove in the store that
          // finds nothing.
          t.removeObjectForKey(key, "events");
          rows.erase(key);
        }
      }
    }));
  }

  // An in-memory database whose columns have the same names and affinities as the index, so each
  // query string runs on it unchanged.
  sqlite3* scratch = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &scratch), SQLITE_OK);
  sqlite3_exec(scratch, "CREATE TABLE t (key TEXT, state INTEGER, name TEXT, score REAL);", nullptr, nullptr, nullptr);
  // Copies the expected final rows into the scratch table, one insert statement per row.
  for (const auto& [key, v] : rows) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(scratch, "INSERT INTO t VALUES (?, ?, ?, ?);", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, v["state"].asInt64());
    sqlite3_bind_text(s, 3, v["name"].asString().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 4, v["score"].asDouble());
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  // Runs the select with the query's own WHERE text and parameters on the scratch table, calling
  // row for each result. Doubles are checked before other numbers, so 40.0 binds as REAL and is
  // not cut to an integer. Parameters of any other kind stay unbound, which SQLite treats as NULL.
  auto direct = [&](const std::string& select, const DizEvozidizQuery& q, auto&& row) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(scratch, (select + " FROM t " + q.queryString() + ";").c_str(), -1, &s, nullptr),
              SQLITE_OK);
    for (std::size_t i = 0; i < q.queryParameters().size(); ++i) {
      const Value& p = q.queryParameters()[i];
      if (p.isString())
        sqlite3_bind_text(s, int(i + 1), p.asString().c_str(), -1, SQLITE_TRANSIENT);
      else if (p.isDouble())
        sqlite3_bind_double(s, int(i + 1), p.asDouble());
      else if (p.isNumber())
        sqlite3_bind_int64(s, int(i + 1), p.asInt64());
    }
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  };

  // Covers all rows, equality, IN with a list and with an empty list, text with a real comparison,
  // two INs, and BETWEEN with an integer and a real bound plus ORDER BY.
  const std::vector<DizEvozidizQueryPtr> queries = {
      DizEvozidizQuery::queryMatchingAll(),
      DizEvozidizQuery::queryWithFormat("WHERE state = ?", 2),
      DizEvozidizQuery::queryWithFormat("WHERE state IN (?)", Value::array({0, 3, 4})),
      DizEvozidizQuery::queryWithFormat("WHERE state IN (?)", Value(ValueArray{})),
      DizEvozidizQuery::queryWithFormat("WHERE name = ? AND score > ?", "n3", 40.0),
      DizEvozidizQuery::queryWithFormat("WHERE state IN (?) AND name IN (?)", Value::array({1, 2}),
                                        Value::array({"n1", "r"})),
      DizEvozidizQuery::queryWithFormat("WHERE score BETWEEN ? AND ? ORDER BY score", 10, 50.5),
  };
  for (const auto& q : queries) {
    // A query builder returns null when it cannot build the query, and the checks below need a
    // query.
    ASSERT_TRUE(q);
    std::set<std::string> expectedKeys;
    direct("SELECT key", *q,
           [&](sqlite3_stmt* s) { expectedKeys.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
    EXPECT_EQ(keysMatching(q), expectedKeys) << q->queryString();
    // Starts at -1 so a direct query that returns no row cannot match a real count.
    std::int64_t expectedCount = -1;
    direct("SELECT COUNT(*)", *q, [&](sqlite3_stmt* s) { expectedCount = sqlite3_column_int64(s, 0); });
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      // Starts at 99 so the count must actually be written, including when it is zero.
      std::uint64_t count = 99;
      EXPECT_TRUE(indexIn(t)->getNumberOfRows(&count, q));
      EXPECT_EQ(static_cast<std::int64_t>(count), expectedCount) << q->queryString();
      // One aggregate per column affinity. Where nothing matches, SQL gives COUNT as 0 and SUM,
      // MAX and MIN as NULL, and the index must give the same.
      for (const char* aggregate : {"COUNT(state)", "SUM(state)", "MAX(score)", "MIN(name)"}) {
        // Reuses the same WHERE text and parameters, so only the selected expression differs from
        // the key query.
        auto a = DizEvozidizQuery::queryWithAggregateFunctionString(aggregate, q->queryString(), q->queryParameters());
        Value expected;
        direct(std::string("SELECT ") + aggregate, *q, [&](sqlite3_stmt* s) {
          // Maps SQLite's result type to a Value so the comparison also checks the kind. For
          // example, SUM(state) is INTEGER, MAX(score) is FLOAT and MIN(name) is TEXT, and any
          // other type becomes null.
          switch (sqlite3_column_type(s, 0)) {
            case SQLITE_INTEGER:
              expected = Value(std::int64_t(sqlite3_column_int64(s, 0)));
              break;
            case SQLITE_FLOAT:
              expected = Value(sqlite3_column_double(s, 0));
              break;
            case SQLITE_TEXT:
              expected = Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
              break;
            default:
              expected = Value::null();
          }
        });
        EXPECT_EQ(indexIn(t)->performAggregateQuery(a), expected) << aggregate << " " << q->queryString();
      }
    });
  }
  sqlite3_close(scratch);
}

TEST_F(SecondaryIndex, EnumerationsStopEarlyAndAWriteWithoutStopThrows) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Five rows, all with state 1, so every query below either matches all five or none.
    for (int i = 0; i < 5; ++i) t.setObject(event(1, "n", i), "k" + std::to_string(i), "events");
  }));
  auto all = DizEvozidizQuery::queryMatchingAll();
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    int seen = 0;
    // Stop is set when the second row is seen. The enumeration then returns false and makes no
    // further calls, so seen stays at 2.
    EXPECT_FALSE(indexIn(t)->enumerateRowsMatchingQuery(
        all, [&](auto&, auto&, auto&, auto&, bool& stop) { stop = ++seen == 2; }));
    EXPECT_EQ(seen, 2);
    // No matching rows is still a success: the call returns true and never calls the block.
    EXPECT_TRUE(indexIn(t)->enumerateKeysMatchingQuery(DizEvozidizQuery::queryWithFormat("WHERE state = ?", 9),
                                                       [](auto&, auto&, bool&) {}));
    // Starts at 7 to prove a count with no matches is written as zero.
    std::uint64_t count = 7;
    EXPECT_TRUE(indexIn(t)->getNumberOfRows(&count, DizEvozidizQuery::queryWithFormat("WHERE state = ?", 9)));
    EXPECT_EQ(count, 0u);
  });
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    auto index = indexIn(t);
    // Writing inside the block and then stopping ends the enumeration cleanly, with false and no
    // exception.
    EXPECT_FALSE(index->enumerateKeysMatchingQuery(all, [&](auto&, const std::string& k, bool& stop) {
      t.setObject(event(2, "m", 0), k, "events");
      stop = true;
    }));
    // Writing without stopping makes the enumeration go on after the mutation, and it throws an
    // exception naming the registered index.
    try {
      [[maybe_unused]] bool ran = index->enumerateKeysMatchingQuery(
          all, [&](auto&, const std::string& k, bool&) { t.setObject(event(3, "m", 0), k, "events"); });
      // Reached only if the enumeration finished without throwing.
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "DizEvozidizException");
      EXPECT_STREQ(e.what(), "SecondaryIndex <RegisteredName=events_index> was mutated while being enumerated.");
    }
  }));
}

TEST_F(SecondaryIndex, VersionTagChangeRebuildsAndSameTagLeavesTheTable) {
  // Shared by both index objects so calls add up across registrations.
  auto calls = std::make_shared<std::atomic<int>>(0);
  put(connection, "a", event(1, "a", 1), "events");
  // Registering over one stored object runs the handler once.
  ASSERT_TRUE(database->registerExtension(makeIndex("1", calls), "events_index", connection));
  EXPECT_EQ(calls->load(), 1);
  // The connection is released before the database is closed, and the same file is then reopened.
  connection.reset();
  closeDatabase(database);
  database = DizEvozidiz::create(path);
  connection = database->newConnection();
  // Recorded so the test can show that re-registering with the same tag commits nothing.
  const std::uint64_t opened = database->snapshot();
  ASSERT_TRUE(database->registerExtension(makeIndex("1", calls), "events_index", connection));
  EXPECT_EQ(calls->load(), 1);  // same tag: not refilled
  EXPECT_EQ(database->snapshot(), opened) << "nothing written, nothing committed";
  database->unregisterExtensionWithName("events_index", connection);
  // A new tag makes registration run the handler over the stored object again (calls reaches 2),
  // and the object is still found.
  ASSERT_TRUE(database->registerExtension(makeIndex("2", calls), "events_index", connection));
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(keysMatching(DizEvozidizQuery::queryMatchingAll()), (std::set<std::string>{"a"}));
}

// Failures of the table's SQL say what failed on which table or column, in the words of the class
// that failed.
TEST_F(SecondaryIndex, TableFailuresNameTheClassAndWhatFailed) {
  const std::string table = DizEvozidizSecondaryIndex::tableNameForRegisteredName("events_index");
  // Each case refuses one SQL action on one named object. The message carries SQLite's
  // authorization error code, 23.
  const struct {
    const char* label;
    int action;
    std::string name;
    std::string message;
  } cases[] = {
      {"the table", SQLITE_CREATE_TABLE, table,
       "DizEvozidizSecondaryIndexTransaction: createTable - Failed creating secondary index table (" + table +
           "): 23 not authorized"},
      {"a column's index", SQLITE_CREATE_INDEX, DizEvozidizSecondaryIndex::indexNameForColumn(table, "name"),
       "DizEvozidizSecondaryIndexTransaction: Failed creating index on 'name': 23 not authorized"},
  };
  // The log capture is made fresh for each case so one case's messages cannot satisfy another. The
  // registration after the loop succeeds, so each refusal lasts only for its own iteration.
  for (const auto& c : cases) {
    LogCapture log;
    diztest::RefuseSql refuse(*connection, c.action, c.name);
    EXPECT_FALSE(database->registerExtension(makeIndex(), "events_index", connection)) << c.label;
    EXPECT_TRUE(log->contains(c.message)) << c.label;
  }
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  LogCapture log;
  // Unregistering returns nothing, so a refused drop shows up only in the log.
  diztest::RefuseSql refuse(*connection, SQLITE_DROP_TABLE, table);
  database->unregisterExtensionWithName("events_index", connection);
  EXPECT_TRUE(
      log->contains("DizEvozidizSecondaryIndex: dropTablesForRegisteredName:withTransaction:wasPersistent: - "
                    "Failed dropping table (" +
                    table + "): 23 not authorized"));
}

TEST_F(SecondaryIndex, WriteStatementFailuresNameTheIndexsUnitsAndStatements) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  // The shared helper makes the insert, update and remove statements fail in turn and checks each
  // log names these classes and statements.
  diztest::expectRowIndexWriteFailuresNamed(
      connection, DizEvozidizSecondaryIndex::tableNameForRegisteredName("events_index"), "events", event(1, "a", 1),
      {"DizEvozidizSecondaryIndexConnection", "DizEvozidizSecondaryIndexTransaction", "insertStatement",
       "updateStatement", "removeStatement"});
}

// ---- What would otherwise go wrong ----

TEST_F(SecondaryIndex, TwoIndexesWithTheSameColumnNameEachGetTheirSqlIndex) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  ASSERT_TRUE(database->registerExtension(makeIndex(), "second", connection));
  // A multiset, so two indexes on the same table would show up as a duplicate entry.
  std::multiset<std::string> tablesOfStateIndexes;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    sqlite3_stmt* s = nullptr;
    // SQLite index names are unique across the whole database, so each table's index on "state"
    // needs a name of its own. Finding both table names here shows that both indexes were created.
    sqlite3_prepare_v2(DizInternal(*t.connection()).db,
                       "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND sql LIKE '%(\"state\")%';", -1, &s,
                       nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
      tablesOfStateIndexes.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  });
  EXPECT_EQ(tablesOfStateIndexes, (std::multiset<std::string>{"secondaryIndex_events_index", "secondaryIndex_second"}));
}

TEST_F(SecondaryIndex, ANestedRunOfTheSameQueryDoesNotResetTheOuterOne) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // state is i % 2, so k1, k3 and k5 have state 1.
    for (int i = 0; i < 6; ++i) t.setObject(event(i % 2, "n", i), "k" + std::to_string(i), "events");
  }));
  auto q = DizEvozidizQuery::queryWithFormat("WHERE state = ?", 1);
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto index = indexIn(t);
    std::vector<std::string> outer;
    // Inside each outer step, the same query runs again in full and finds all 3 rows. The outer
    // run still yields all three keys in order, which shows the nested run did not disturb it.
    EXPECT_TRUE(index->enumerateKeysMatchingQuery(q, [&](auto&, const std::string& k, bool&) {
      outer.push_back(k);
      int inner = 0;
      EXPECT_TRUE(index->enumerateKeysMatchingQuery(q, [&](auto&, auto&, bool&) { ++inner; }));
      EXPECT_EQ(inner, 3);
    }));
    EXPECT_EQ(outer, (std::vector<std::string>{"k1", "k3", "k5"}));
  });
}

TEST_F(SecondaryIndex, BadParameterCountsAndFailedStepsAreFailuresNotZero) {
  LogCapture log;
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  put(connection, "a", event(1, "a", 1), "events");
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto index = indexIn(t);
    // Built without the builder's checks: one parameter for two placeholders.
    auto mismatched =
        std::make_shared<const DizEvozidizQuery>(std::nullopt, "WHERE state = ? AND name = ?", ValueArray{1});
    // Starts at 5 to show that a failed count writes 0 and still returns false, so the failure
    // cannot be mistaken for an empty result.
    std::uint64_t count = 5;
    EXPECT_FALSE(index->getNumberOfRows(&count, mismatched));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(index->enumerateKeysMatchingQuery(mismatched, [](auto&, auto&, bool&) { ADD_FAILURE(); }));
    EXPECT_TRUE(log->contains("placeholders; not run"));
    // The log names the whole statement.
    EXPECT_TRUE(log->contains(
        "SELECT COUNT(*) AS NumberOfRows FROM \"secondaryIndex_events_index\" WHERE state = ? AND name = ?;"));
    EXPECT_TRUE(log->contains("SELECT \"rowid\" FROM \"secondaryIndex_events_index\" WHERE state = ? AND name = ?;"));
    // A query that cannot be prepared is a failure, logged with its statement.
    auto unknownColumn = DizEvozidizQuery::queryWithString("WHERE no_such_column = 1", {});
    EXPECT_FALSE(index->enumerateRowidsMatchingQuery(unknownColumn, [](std::int64_t, bool&) { ADD_FAILURE(); }));
    EXPECT_TRUE(log->contains("Error creating query"));
    EXPECT_TRUE(log->contains("SELECT \"rowid\" FROM \"secondaryIndex_events_index\" WHERE no_such_column = 1;"));
    // A step that fails at run time (integer overflow), not at prepare.
    auto failing = DizEvozidizQuery::queryWithString("WHERE abs(-9223372036854775807 - 1) > state", {});
    EXPECT_FALSE(index->getNumberOfRows(&count, failing));
    auto aggregate = DizEvozidizQuery::queryWithAggregateFunctionString("COUNT(state)", failing->queryString(), {});
    // A failed aggregate gives nil rather than a count.
    EXPECT_TRUE(index->performAggregateQuery(aggregate).isNil());
    EXPECT_TRUE(log->contains("sqlite_step error"));
    // Over no matching rows these aggregates succeed, giving NULL for MAX and 0 for COUNT, as in
    // plain SQL.
    EXPECT_EQ(
        index->performAggregateQuery(DizEvozidizQuery::queryWithAggregateFunction("MAX(score)", "WHERE state = ?", 7)),
        Value::null());
    EXPECT_EQ(index->performAggregateQuery(
                  DizEvozidizQuery::queryWithAggregateFunction("COUNT(state)", "WHERE state = ?", 7)),
              Value(0));
    // A query with no aggregate function gives nil.
    EXPECT_TRUE(index->performAggregateQuery(DizEvozidizQuery::queryMatchingAll()).isNil());
  });
}

TEST_F(SecondaryIndex, QueryCacheSettingsWorkFromAnyThread) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  // The shared helper changes the cache settings from several threads, using this write and this
  // read.
  zorvel::test::expectQueryCacheSettingsWorkFromAnyThread(
      std::dynamic_pointer_cast<DizEvozidizSecondaryIndexConnection>(connection->ext("events_index")),
      [&] { put(connection, "a", event(1, "a", 1), "events"); },
      [&] { return keysMatching(DizEvozidizQuery::queryMatchingAll()); });
}

TEST_F(SecondaryIndex, ConnectionsWithCachedQueriesCloseTheirHandles) {
  ASSERT_TRUE(database->registerExtension(makeIndex(), "events_index", connection));
  put(connection, "a", event(1, "a", 1), "events");
  LogCapture log;
  std::vector<DizEvozidizConnection::Ptr> readers;
  // Opens three more connections than the pool count, and each caches a prepared count query.
  for (std::size_t i = 0; i < database->maxConnectionPoolCount() + 3; ++i) {
    readers.push_back(database->newConnection());
    readers.back()->readWithBlock([&](DizEvozidizReadTransaction& t) {
      std::uint64_t count = 0;
      EXPECT_TRUE(indexIn(t)->getNumberOfRows(&count, DizEvozidizQuery::queryMatchingAll()));  // cached
    });
  }
  readers.clear();
  connection.reset();
  closeDatabase(database);
  // sqlite3_close fails while prepared statements are still open, so a cached statement left
  // behind would show up as this log line.
  EXPECT_FALSE(log->contains("Error in sqlite_close"));
}

}  // namespace
