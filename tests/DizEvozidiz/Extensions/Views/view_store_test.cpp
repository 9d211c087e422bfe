// A view registered in a real store: creation and population, upkeep inside every write, commit
// and rollback, other connections, reopening, version changes, and stored chains checked on load.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "tests/DizEvozidiz/Extensions/Views/view_store_test_support.h"

namespace {

using namespace viewtest;
using diztest::LogCapture;

// Checks that a sorted, grouped view registered in an on-disk store stays equal to a plain sort of
// the stored rows. This holds after registration, after each write, commit and rollback, on other
// connections, across reopening, version changes, upgrades of older layouts and damaged stored
// pages. The ViewStore fixture keeps a writer connection and an optional second connection, and it
// mirrors every committed row in `rows`. `expectedGroups(rows)` rebuilds the wanted grouping from
// that mirror. Parameterized tests run once with a persistent view and once with an in-memory one.
// Tests that reach into SQLite use the connection's raw handle to count, damage or forge tables.
class ViewStore : public diztest::StoreFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Each test starts with the fixture's store open and one writer connection already made from it.
  void SetUp() override {
    StoreFixture::SetUp();
    connection = database->newConnection();
  }
  // Both connections are dropped before the base teardown so that no connection still holds the
  // database when it closes.
  void TearDown() override {
    connection.reset();
    other.reset();
    StoreFixture::TearDown();
  }
  // Only valid under TEST_P; the TEST_F tests below build their views with an explicit persistence
  // flag instead.
  bool persistent() const { return GetParam(); }

  // Writes all values in one transaction and copies them into `rows` only after it commits, so the
  // mirror never holds uncommitted data.
  void putRows(const std::map<std::string, std::int64_t>& values) {
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (const auto& [k, v] : values) t.setObject(platform::Value(v), k, "things");
    }));
    for (const auto& [k, v] : values) rows[k] = v;
  }
  // Registers on the writer connection, so the population runs inside that connection's write.
  bool registerView(const DizEvozidizViewPtr& view, const std::string& name = "order") {
    return database->registerExtension(view, name, connection);
  }
  // Reads the view's groups through the given connection, so a second connection can be checked
  // against the writer's result.
  Groups groupsOn(const DizEvozidizConnection::Ptr& c, const std::string& name = "order") {
    Groups g;
    c->readWithBlock([&](DizEvozidizReadTransaction& t) { g = readGroups(t, name); });
    return g;
  }
  // Simulates a new process: every connection is released, the store is closed and a fresh
  // instance is opened on the same file, which forces views to load from their tables.
  void reopen() {
    connection.reset();
    other.reset();
    closeDatabase(database);
    database = DizEvozidiz::create(path);
    ASSERT_TRUE(database);
    connection = database->newConnection();
  }
  // Returns -1 when the statement cannot be prepared or yields no row, so a missing table shows up
  // as a mismatch instead of a crash.
  std::int64_t countRows(const std::string& table) {
    std::int64_t n = -1;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      // The table name is quoted, so names containing quotes (see the injection test) still count
      // the right table.
      const std::string sql = "SELECT count(*) FROM " + DizEvozidiz::quotedIdentifier(table) + ";";
      if (sqlite3_prepare_v2(DizInternal(*t.connection()).db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    });
    return n;
  }

  // Shared with each view built by makeView, which counts grouping and sorting calls in it; tests
  // reset and read these counts.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  DizEvozidizConnection::Ptr connection;
  DizEvozidizConnection::Ptr other;
  std::map<std::string, std::int64_t> rows;
};

// Each TEST_P runs twice, named Persistent and InMemory after the bool passed to makeView.
INSTANTIATE_TEST_SUITE_P(PersistentAndInMemory, ViewStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Persistent" : "InMemory"; });

TEST_P(ViewStore, RegistrationPopulatesFromStoredRowsAndWritesKeepItSorted) {
  std::map<std::string, std::int64_t> initial;
  // Multiplying by 7919 and taking the remainder by 1000 scatters values out of key order, e.g. k1
  // → 919 and k2 → 838, so population has to sort rather than just append.
  for (int i = 0; i < 300; ++i) initial["k" + std::to_string(i)] = (i * 7919) % 1000;
  putRows(initial);
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  expectSameGroups(groupsOn(connection), expectedGroups(rows), "after registration");

  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(platform::Value(1), "new", "things");                 // inserted first of g1
    t.setObject(platform::Value(3), "k1", "things");                  // moves to g0
    t.removeObjectForKey("k2", "things");                             // leaves
    t.replaceObject(platform::Value(10), "k3", "things");             // leaves the view (multiple of 5)
    // "missing" is not stored; the batch must skip it and still remove the other three.
    t.removeObjectsForKeys({"k4", "k5", "missing", "k6"}, "things");  // a batch
    t.setObject(platform::Value(4), "elsewhere", "other");            // not grouped
  }));
  // The mirror is updated only after the commit, with the same edits; "elsewhere" is left out
  // because it lives in another collection.
  rows["new"] = 1;
  rows["k1"] = 3;
  rows["k3"] = 10;
  for (const char* k : {"k2", "k4", "k5", "k6"}) rows.erase(k);
  expectSameGroups(groupsOn(connection), expectedGroups(rows), "writer");
  other = database->newConnection();
  // A connection made after the commit must load the same groups the writer kept in memory.
  expectSameGroups(groupsOn(other), expectedGroups(rows), "other connection");
}

// A connection that has read nothing yet places rows by comparing with rows it reads from the
// store (key and object at once when it does not know the rowid), with its object cache on or off,
// and sees the values written earlier in the same transaction.
TEST_P(ViewStore, PlacementOnAFreshConnectionReadsTheRowsItComparesWith) {
  struct Case {
    const char* label;
    bool objectCache;
  };
  // Both cases share one registered view; each builds a fresh second connection so it has read
  // nothing before placing rows.
  const std::vector<Case> cases = {{"object cache on", true}, {"object cache off", false}};
  std::map<std::string, std::int64_t> initial;
  for (int i = 0; i < 400; ++i) initial["k" + std::to_string(i)] = (i * 7919) % 1000;
  putRows(initial);
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  int round = 0;
  for (const auto& c : cases) {
    other = database->newConnection();
    other->setObjectCacheEnabled(c.objectCache);
    ++round;
    ASSERT_TRUE(other->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      // Rows the placements below compare with get new values first.
      for (int i = 0; i < 400; i += 40)
        t.replaceObject(platform::Value(1000 + i + round), "k" + std::to_string(i), "things");
      // Values like (3·337+1) % 1100 = 1012 overlap the rewritten range, so new rows sort among
      // the changed ones.
      for (int i = 0; i < 30; ++i)
        t.setObject(platform::Value((i * 337 + round) % 1100), "n" + std::to_string(round) + "-" + std::to_string(i),
                    "things");
    }));
    for (int i = 0; i < 400; i += 40) rows["k" + std::to_string(i)] = 1000 + i + round;
    for (int i = 0; i < 30; ++i) rows["n" + std::to_string(round) + "-" + std::to_string(i)] = (i * 337 + round) % 1100;
    expectSameGroups(groupsOn(other), expectedGroups(rows), c.label);
    // The writer connection did not make these writes; it must catch up to the second connection's
    // commit.
    expectSameGroups(groupsOn(connection), expectedGroups(rows), std::string(c.label) + ", first connection");
  }
}

TEST_P(ViewStore, EqualRowsKeepTheirArrivalOrder) {
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Odd keys get 7 and even keys get 4, alternating, so equal values arrive interleaved with the
    // other value.
    for (int i = 0; i < 120; ++i) t.setObject(platform::Value(i % 2 ? 7 : 4), "k" + std::to_string(i), "things");
  }));
  auto groups = groupsOn(connection);
  std::vector<std::string> expected7, expected4;
  for (int i = 0; i < 120; ++i) (i % 2 ? expected7 : expected4).push_back("k" + std::to_string(i));
  // Expected g1 lists every 4 in insertion order (k0, k2, …) followed by every 7 (k1, k3, …); ties
  // must not be reordered by key.
  std::vector<std::string> g1, g1Expected = expected4;  // 4 % 3 == 1, 7 % 3 == 1
  g1Expected.insert(g1Expected.end(), expected7.begin(), expected7.end());
  for (const auto& [k, v] : groups["g1"]) g1.push_back(k);
  EXPECT_EQ(g1, g1Expected);
}

TEST_P(ViewStore, RollbackLeavesTheViewAsCommitted) {
  putRows({{"a", 1}, {"b", 2}, {"c", 4}});
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  const auto before = groupsOn(connection);
  // readWriteWithBlock reports false when the block rolls back, so EXPECT_FALSE confirms the
  // rollback took effect.
  EXPECT_FALSE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    for (int i = 0; i < 200; ++i) t.setObject(platform::Value(i), "r" + std::to_string(i), "things");
    t.removeObjectForKey("a", "things");
    t.rollback();
  }));
  // Exact equality with the snapshot taken before: none of the 200 inserts or the removal of "a"
  // may leak into the view's memory.
  EXPECT_EQ(groupsOn(connection), before);
  // A commit after the rollback proves the view's cached state was restored, not just hidden.
  putRows({{"d", 7}});
  expectSameGroups(groupsOn(connection), expectedGroups(rows), "after the next commit");
  other = database->newConnection();
  expectSameGroups(groupsOn(other), expectedGroups(rows), "other connection");
}

TEST_P(ViewStore, RemoveAllEmptiesTheView) {
  putRows({{"a", 1}, {"b", 2}, {"c", 4}});
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInAllCollections(); }));
  EXPECT_TRUE(groupsOn(connection).empty());
  putRows({{"d", 7}});
  other = database->newConnection();
  // Only "d" (7) remains, which lands in g1; a second connection sees no trace of a, b or c.
  EXPECT_EQ(groupsOn(other), (Groups{{"g1", {{"d", 7}}}}));
}

TEST_P(ViewStore, CommitNotificationCarriesTheChangeLog) {
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  // Draining first keeps the registration's commit notification out of the list below, so exactly
  // one notification is expected.
  drainMainQueue();  // the registration's own notification
  std::vector<platform::NotificationPtr> notifications;
  auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
      "DizEvozidizModifiedNotification", nullptr, nullptr,
      [&](const platform::NotificationPtr& n) { notifications.push_back(n); });
  putRows({{"a", 1}, {"b", 2}});
  // Pumps the main loop until the commit notification arrives or the limit of 5 is reached.
  platform::runMainLoopUntil([&] { return !notifications.empty(); }, 5);
  platform::NotificationCenter::defaultCenter()->removeObserver(observer);
  ASSERT_EQ(notifications.size(), 1u);
  auto viewConnection = std::dynamic_pointer_cast<DizEvozidizViewConnection>(connection->ext("order"));
  ASSERT_TRUE(viewConnection);
  EXPECT_TRUE(viewConnection->hasChangesForNotifications(notifications));
  // a (1) goes to g1 and b (2) to g2: each adds a new section and a row, giving 4.
  EXPECT_EQ(viewConnection->numberOfRawChangesForNotifications(notifications), 4u);  // 2 section + 2 row inserts
  EXPECT_TRUE(viewConnection->hasChangesForGroup("g2", notifications));
  EXPECT_FALSE(viewConnection->hasChangesForGroup("g0", notifications));
  // nullopt asks about rows outside every group; none of these writes touched such rows.
  EXPECT_FALSE(viewConnection->hasChangesForGroup(std::nullopt, notifications));
}

// A persistent view survives the process: same groups, no closure run to get them.
TEST(ViewStoreReopen, PersistentViewReopensWithoutRepopulating) {
  zorvel::test::TempDir dir;
  const std::string path = (dir / "store.sqlite").string();
  auto calls = std::make_shared<Calls>();
  Groups before;
  {
    auto database = DizEvozidiz::create(path);
    auto connection = database->newConnection();
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int i = 0; i < 500; ++i) t.setObject(platform::Value((i * 37) % 211), "k" + std::to_string(i), "things");
    }));
    ASSERT_TRUE(database->registerExtension(makeView(calls, true, "v1"), "order", connection));
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) { before = readGroups(t, "order"); });
    ASSERT_FALSE(before.empty());
    connection.reset();
    diztest::StoreFixture::closeDatabase(database);
  }
  diztest::StoreFixture::drainMainQueue();
  // Another process, in effect: the registration and the connections start from the file.
  auto database = DizEvozidiz::create(path);
  auto connection = database->newConnection();
  // Counters are zeroed after the first session so any grouping or sorting during re-registration
  // would show up.
  calls->grouping = 0;
  calls->sorting = 0;
  const std::uint64_t opened = database->snapshot();
  ASSERT_TRUE(database->registerExtension(makeView(calls, true, "v1"), "order", connection));
  // snapshot() counts commits; an unchanged value means registering with the stored tag did not
  // write.
  EXPECT_EQ(database->snapshot(), opened) << "the same tag writes nothing, so nothing is committed";
  Groups after;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) { after = readGroups(t, "order"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(calls->grouping, 0);
  EXPECT_EQ(calls->sorting, 0);
  auto second = database->newConnection();
  Groups seen;
  second->readWithBlock([&](DizEvozidizReadTransaction& t) { seen = readGroups(t, "order"); });
  EXPECT_EQ(seen, before);

  // A new tag rebuilds it from the rows.
  second.reset();
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  database = DizEvozidiz::create(path);
  connection = database->newConnection();
  const std::uint64_t reopened = database->snapshot();
  ASSERT_TRUE(database->registerExtension(makeView(calls, true, "v2"), "order", connection));
  // A different tag drops and repopulates the tables, which costs exactly one commit.
  EXPECT_EQ(database->snapshot(), reopened + 1);
  EXPECT_GT(calls->grouping, 0);
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(readGroups(t, "order"), before);
    EXPECT_EQ(t.stringValueForKey("versionTag", "order"), "v2");
    std::int32_t v = 0;
    EXPECT_TRUE(t.getIntValue(&v, "classVersion", "order"));
    // The store records the current layout version 3 alongside the new tag.
    EXPECT_EQ(v, 3);
  });
  connection.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

TEST_F(ViewStore, OlderLayoutsAndTagsAreUpgraded) {
  putRows({{"a", 1}, {"b", 2}});
  struct Case {
    const char* name;
    std::optional<int> classVersion;
    std::optional<int> oldVersion;  // the integer "version" of old layouts
    std::string tag;
    bool repopulates;
  } cases[] = {
      {"v2layout", 2, std::nullopt, "", true},
      {"v1layout", 1, std::nullopt, "", true},
      {"oldVersionKey", 3, 7, "7", false},
      {"oldVersionKeyChanged", 3, 7, "8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forges the stored layout directly: the metadata keys and empty tables under the names an
    // older layout used.
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      if (c.classVersion) t.setIntValue(*c.classVersion, "classVersion", c.name);
      if (c.oldVersion) t.setIntValue(*c.oldVersion, "version", c.name);
      // Tables of the stored layout, with a page that would hide rows if it were kept.
      sqlite3_exec(DizInternal(*t.connection()).db,
                   (std::string("CREATE TABLE \"view_") + c.name + "_key\" (x); CREATE TABLE \"view_" + c.name +
                    "_map\" (\"rowid\" INTEGER PRIMARY KEY, \"pageKey\" CHAR NOT NULL); CREATE TABLE \"view_" + c.name +
                    "_page\" (\"pageKey\" CHAR NOT NULL PRIMARY KEY, \"group\" CHAR NOT NULL, \"prevPageKey\" CHAR, "
                    "\"count\" INTEGER, \"data\" BLOB);")
                       .c_str(),
                   nullptr, nullptr, nullptr);
    }));
    calls->grouping = 0;
    const std::uint64_t before = database->snapshot();
    ASSERT_TRUE(registerView(makeView(calls, true, c.tag), c.name));
    // Compares whether the grouping ran with whether the case expects a rebuild; "7" matches the
    // stored version 7 and keeps the rows.
    EXPECT_EQ(calls->grouping > 0, c.repopulates);
    // Even a case that keeps its rows rewrites metadata, so every case commits once.
    EXPECT_EQ(database->snapshot(), before + 1) << "an upgrade writes, so it commits";
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      std::int32_t v = 0;
      EXPECT_TRUE(t.getIntValue(&v, "classVersion", c.name));
      EXPECT_EQ(v, 3);
      EXPECT_EQ(t.stringValueForKey("versionTag", c.name), c.tag);
      // With a null out-pointer, getIntValue only reports presence; the old "version" key must be
      // gone.
      EXPECT_FALSE(t.getIntValue(nullptr, "version", c.name));
      // The _key table is expected to survive each case except the version 1 layout.
      EXPECT_EQ(
          DizEvozidizInternal::tableExists(std::string("view_") + c.name + "_key", DizInternal(*t.connection()).db),
          c.classVersion != 1);
    });
    // Only rebuilt views are compared; the kept one's tables were forged empty, so its groups
    // would not match.
    if (c.repopulates) expectSameGroups(groupsOn(connection, c.name), expectedGroups(rows), c.name);
  }
}

TEST_F(ViewStore, PreviousVersionTagReadsEveryOlderForm) {
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Each name stores a different older form: a string tag, an integer version, or a class entry
    // with its own "tag" key.
    t.setStringValue("tag1", "versionTag", "a");
    t.setIntValue(2, "version", "b");
    t.setStringValue("DizEvozidizFilteredView", "class", "c");
    t.setStringValue("filtered", "tag", "c");
  }));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(DizEvozidizView::previousVersionTagForRegisteredViewName("a", t), "tag1");
    // The integer version 2 is returned as the string "2".
    EXPECT_EQ(DizEvozidizView::previousVersionTagForRegisteredViewName("b", t), "2");
    EXPECT_EQ(DizEvozidizView::previousVersionTagForRegisteredViewName("c", t), "filtered");
    // A name with no stored metadata yields nullopt rather than an empty tag.
    EXPECT_EQ(DizEvozidizView::previousVersionTagForRegisteredViewName("d", t), std::nullopt);
  });
}

TEST_F(ViewStore, ViewConfigurationDefaults) {
  // Without options a view is persistent with an empty tag; null blocks are enough to check
  // configuration.
  auto view = DizEvozidizView::make(nullptr, nullptr);
  EXPECT_EQ(view->versionTag(), "");
  EXPECT_TRUE(view->isPersistent());
  DizEvozidizViewOptions options;
  options.isPersistent = false;
  auto memoryView = DizEvozidizView::make(nullptr, nullptr, "t", options);
  // Changed after make, yet the view stays in memory: make took the options by value.
  options.isPersistent = true;  // the view keeps its own copy
  EXPECT_FALSE(memoryView->isPersistent());
  // Table names embed the registered name, which is empty until registration, hence the double
  // underscore.
  EXPECT_EQ(memoryView->mapTableName(), "view__map");  // not registered: empty name
  EXPECT_EQ(DizEvozidizView::pageMetadataTableNameForRegisteredName("x"), "view_x_pageMetadata");
  // getState fails until the view has seen a commit.
  EXPECT_FALSE(memoryView->getState(nullptr, 0));  // no commit heard of yet
}

// Registered names are quoted as identifiers wherever they reach SQL.
TEST_F(ViewStore, AnyRegisteredNameWorksAndNoneInjectsSql) {
  // The name contains a double quote, semicolon and SQL comment marker; any unquoted use would end
  // the identifier and run the rest as a statement.
  const std::string name = "evil\"; DROP TABLE database2; --";
  putRows({{"a", 1}, {"b", 2}});
  ASSERT_TRUE(registerView(makeView(calls, true), name));
  putRows({{"c", 4}});
  expectSameGroups(groupsOn(connection, name), expectedGroups(rows), "quoted name");
  // One map row per grouped row: a, b and c.
  EXPECT_EQ(countRows("view_" + name + "_map"), 3);
  database->unregisterExtensionWithName(name, connection);
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_FALSE(DizEvozidizInternal::tableExists("view_" + name + "_map", DizInternal(*t.connection()).db));
    // The rows collection still holds its three rows, so unregistering dropped only the view's
    // table.
    EXPECT_EQ(t.numberOfKeysInCollection("things"), 3u);
  });
}

TEST_F(ViewStore, OnlyChangedPagesAndMapRowsAreWritten) {
  // 120 rows of g1: stored as pages of 50, 20 and 50 rows in sorted order.
  std::vector<std::int64_t> values;
  // Starting at 1 and stepping by 3 keeps every value at remainder 1 mod 3, and skipping multiples
  // of 5 (10, 25, …) keeps each in the view, so all 120 share g1.
  for (std::int64_t v = 1; values.size() < 120; v += 3)
    if (v % 5 != 0) values.push_back(v);
  std::map<std::string, std::int64_t> initial;
  for (std::size_t i = 0; i < values.size(); ++i) initial["k" + std::to_string(i)] = values[i];
  putRows(initial);
  ASSERT_TRUE(registerView(makeView(calls, true)));
  // Three page rows confirm the 50/20/50 split before counting writes.
  EXPECT_EQ(countRows("view_order_page"), 3);
  struct Counts {
    int page = 0, map = 0, other = 0;
  } counts;
  // SQLite's update hook fires once per changed row; writes to database2 and diz2 are ignored so
  // only view tables other than page and map land in `other`.
  auto hook = [](void* p, int, const char*, const char* table, sqlite3_int64) {
    auto* c = static_cast<Counts*>(p);
    const std::string t = table;
    if (t == "view_order_page")
      ++c->page;
    else if (t == "view_order_map")
      ++c->map;
    else if (t != "database2" && t != "diz2")
      ++c->other;
  };
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // Installed inside the transaction so that only this transaction's row changes are counted.
    sqlite3_update_hook(DizInternal(*t.connection()).db, hook, &counts);
    t.setObject(platform::Value(2), "alone", "things");         // a new group g2: its page and map row
    // Index 55 lies in the middle page (indices 50–69); a tie is placed after its equal row, so
    // only that page changes.
    t.setObject(platform::Value(values[55]), "tie", "things");  // after the equal row 55: the middle page
  }));
  // The hook is removed in a separate transaction before `counts` goes out of scope, so later
  // writes do not touch it.
  EXPECT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    sqlite3_update_hook(DizInternal(*t.connection()).db, nullptr, nullptr);
  }));
  // Two map rows (one per new row) and two page rows (g2's new page and the middle page) show that
  // the other pages were left alone.
  EXPECT_EQ(counts.map, 2);
  EXPECT_EQ(counts.page, 2);
  EXPECT_EQ(counts.other, 0);
  rows["alone"] = 2;
  rows["tie"] = values[55];
  expectSameGroups(groupsOn(connection), expectedGroups(rows), "after the writes");
}

TEST_F(ViewStore, MemoryViewUnderAFormerlyPersistentNameDropsTheOldTables) {
  putRows({{"a", 1}});
  ASSERT_TRUE(registerView(makeView(calls, true)));
  // Unregistering removes the view's tables; the next step recreates stale ones by hand.
  database->unregisterExtensionWithName("order", connection);
  // An old persistent layout left behind (as after a crash or an older release).
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setIntValue(3, "classVersion", "order");
    sqlite3_exec(DizInternal(*t.connection()).db,
                 "CREATE TABLE \"view_order_map\" (x); CREATE TABLE \"view_order_page\" (x);", nullptr, nullptr,
                 nullptr);
  }));
  // Registering the same name as an in-memory view must remove the leftover persistent tables and
  // their classVersion key.
  ASSERT_TRUE(registerView(makeView(calls, false)));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_FALSE(DizEvozidizInternal::tableExists("view_order_map", DizInternal(*t.connection()).db));
    EXPECT_FALSE(DizEvozidizInternal::tableExists("view_order_page", DizInternal(*t.connection()).db));
    EXPECT_FALSE(t.getIntValue(nullptr, "classVersion", "order"));
  });
  expectSameGroups(groupsOn(connection), expectedGroups(rows), "memory view");
}

TEST_F(ViewStore, BrokenStoredChainsAreRebuiltFromTheRows) {
  std::map<std::string, std::int64_t> initial;
  // Values 0..199 give several groups, each stored as one or more pages.
  for (int i = 0; i < 200; ++i) initial["k" + std::to_string(i)] = i;
  putRows(initial);
  ASSERT_TRUE(registerView(makeView(calls, true)));
  struct Damage {
    const char* name;
    const char* sql;
  } damages[] = {
      {"missing previous page",
       "UPDATE \"view_order_page\" SET \"prevPageKey\" = 'nowhere' WHERE \"prevPageKey\" IS NOT NULL "
       "AND rowid = (SELECT max(rowid) FROM \"view_order_page\" WHERE \"prevPageKey\" IS NOT NULL);"},
      {"count against blob",
       "UPDATE \"view_order_page\" SET \"count\" = \"count\" + 1 WHERE rowid = (SELECT min(rowid) FROM "
       "\"view_order_page\");"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      ASSERT_EQ(sqlite3_exec(DizInternal(*t.connection()).db, d.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }));
    // A new process loads the damaged tables: the view is registered again with the same tag.
    reopen();
    ASSERT_TRUE(registerView(makeView(calls, true)));
    {
      LogCapture log;
      // A read transaction cannot rebuild, so the damaged view is withheld and an error is logged
      // instead.
      connection->readWithBlock(
          [&](DizEvozidizReadTransaction& t) { EXPECT_FALSE(t.ext("order")) << "damaged view served"; });
      EXPECT_TRUE(log->contains("DizEvozidizViewTransaction"));
    }
    // A write transaction gets the view back, rebuilt from the rows, and can extend it.
    ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      ASSERT_TRUE(t.ext("order"));
      t.setObject(platform::Value(1001), "late" + std::string(d.name), "things");
    }));
    rows["late" + std::string(d.name)] = 1001;
    expectSameGroups(groupsOn(connection), expectedGroups(rows), "rebuilt");
    // A second reopen shows that the rebuild was written to the tables, not only kept in memory.
    reopen();
    ASSERT_TRUE(registerView(makeView(calls, true)));
    expectSameGroups(groupsOn(connection), expectedGroups(rows), "loaded after the rebuild");
  }
}

// Random inserts, updates that move rows between groups, replaces, touches, single and batch
// removals over many transactions (some rolled back): after every commit, the writer and a second
// connection must both show a plain sort of the stored rows. ZORVEL_VIEW_ORACLE_ROUNDS and
// ZORVEL_VIEW_ORACLE_SEED run it longer or differently.
TEST_P(ViewStore, OracleMatchesPlainSortAfterEveryCommit) {
  const char* roundsText = std::getenv("ZORVEL_VIEW_ORACLE_ROUNDS");
  const char* seedText = std::getenv("ZORVEL_VIEW_ORACLE_SEED");
  // Defaults to 60 rounds with seed 1210; the seed is in each trace so a failing round can be
  // replayed.
  const int rounds = roundsText ? std::atoi(roundsText) : 60;
  const unsigned seed = seedText ? static_cast<unsigned>(std::atoi(seedText)) : 1210u;
  std::mt19937 rng(seed);
  // Draws in [0, n) by remainder; callers never pass 0, since randomKey is only used when `next`
  // is non-empty.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  ASSERT_TRUE(registerView(makeView(calls, persistent())));
  other = database->newConnection();
  int nextKey = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    // Edits go to a copy that becomes `rows` only if the transaction commits, so a rollback leaves
    // the mirror untouched.
    auto next = rows;
    const bool rollBack = pick(10) == 0;
    // Rounds 5, 25, 45, … write 900 operations to exercise page splits; other rounds write 1 to
    // 40.
    const int ops = round % 20 == 5 ? 900 : 1 + pick(40);
    const bool committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      auto randomKey = [&]() {
        auto it = next.begin();
        std::advance(it, pick(static_cast<int>(next.size())));
        return it->first;
      };
      for (int op = 0; op < ops; ++op) {
        // An empty mirror forces an insert, because the other kinds need an existing key.
        // Otherwise the odds are 45 new keys, 20 sets, 10 replaces, 5 touches, 12 removals, 7
        // batches and 1 full clear in 100.
        const int kind = next.empty() ? 0 : pick(100);
        const std::int64_t value = pick(300);
        if (kind < 45) {
          const std::string key = "k" + std::to_string(nextKey++);
          t.setObject(platform::Value(value), key, "things");
          next[key] = value;
        } else if (kind < 65) {
          const std::string key = randomKey();
          t.setObject(platform::Value(value), key, "things");
          next[key] = value;
        } else if (kind < 75) {
          const std::string key = randomKey();
          t.replaceObject(platform::Value(value), key, "things");
          next[key] = value;
        } else if (kind < 80) {
          t.touchObjectForKey(randomKey(), "things");
        } else if (kind < 92) {
          const std::string key = randomKey();
          t.removeObjectForKey(key, "things");
          next.erase(key);
        } else if (kind < 99) {
          std::vector<std::string> keys;
          // Roughly one key in four is a name never stored, so batches also cover absent keys;
          // erasing them from the mirror is a no-op.
          for (int i = 0; i < 5; ++i) keys.push_back(pick(4) == 0 ? "absent" + std::to_string(i) : randomKey());
          t.removeObjectsForKeys(keys, "things");
          for (const auto& k : keys) next.erase(k);
        } else {
          t.removeAllObjectsInCollection("things");
          next.clear();
        }
      }
      if (rollBack) t.rollback();
    });
    ASSERT_EQ(committed, !rollBack);
    if (committed) rows = std::move(next);
    expectSameGroups(groupsOn(connection), expectedGroups(rows), "writer");
    expectSameGroups(groupsOn(other), expectedGroups(rows), "reader");
    // Stops at the first failing round so later rounds do not bury it under follow-on failures.
    if (HasFailure()) return;
  }
}

}  // namespace

namespace {

// Readers on their own connections, each reading the stored rows and the view in one transaction,
// while a writer commits: every snapshot a reader sees must show the view of exactly its rows.
TEST(ViewStoreConcurrency, ReadersSeeTheViewOfTheirSnapshotWhileAWriterCommits) {
  zorvel::test::TempDir dir;
  auto database = DizEvozidiz::create((dir / "store.sqlite").string());
  auto writer = database->newConnection();
  auto calls = std::make_shared<Calls>();
  // Two views, persistent and in memory, are checked together against the same snapshot.
  for (bool persistent : {true, false}) {
    const std::string name = persistent ? "order" : "memoryOrder";
    ASSERT_TRUE(database->registerExtension(makeView(calls, persistent), name, writer));
  }
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      auto connection = database->newConnection();
      while (!done) {
        connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
          std::map<std::string, std::int64_t> rows;
          // The rows and the groups are read in one transaction, so the expected groups come from
          // exactly the snapshot the views show.
          t.enumerateKeysAndObjectsInCollection(
              "things", [&](const std::string& k, const platform::Value& v, bool&) { rows[k] = v.asInt64(); });
          const auto expected = expectedGroups(rows);
          for (const char* name : {"order", "memoryOrder"})
            expectSameGroups(readGroups(t, name), expected, std::string(name) + " reader " + std::to_string(r));
        });
        // Counted once per finished read transaction.
        ++checks;
      }
    });
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      for (int j = 0; j < 5; ++j) {
        // 80 keys and 200 values, with about one write in four a removal, so rows keep moving
        // between groups and leaving.
        const std::string key = "k" + std::to_string(rng() % 80);
        if (rng() % 4 == 0)
          t.removeObjectForKey(key, "things");
        else
          t.setObject(platform::Value(static_cast<std::int64_t>(rng() % 200)), key, "things");
      }
    }));
  }
  // Set only after the writer's last commit; readers finish their current pass and then exit.
  done = true;
  for (auto& t : readers) t.join();
  // At least one reader pass must have completed, or the test checked nothing.
  EXPECT_GT(checks, 0);
  writer.reset();
  diztest::StoreFixture::closeDatabase(database);
  diztest::StoreFixture::drainMainQueue();
}

}  // namespace

namespace {

using namespace viewtest;

using ViewStoreMends = diztest::ConnectionFixture;

// The grouping reads the metadata and reruns when it changes; the sorting reads the object and never
// reruns. A metadata change that moves the row to another group must still place it by its object.
TEST_F(ViewStoreMends, RowMovedByItsGroupIsPlacedByTheSortingsValues) {
  // Rows with string metadata go to the group named by it; any other metadata keeps the row out of
  // the view.
  auto grouping = DizEvozidizViewGrouping::withMetadataBlock(
      [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const platform::Value& metadata) {
        return metadata.isString() ? std::optional<std::string>(metadata.asString()) : std::nullopt;
      });
  auto sorting = DizEvozidizViewSorting::withOptionsObjectBlock(
      0, [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const std::string&,
            const platform::Value& o1, const std::string&, const std::string&, const platform::Value& o2) {
        // Orders by the integer objects and returns 0 for equal ones.
        return o1.asInt64() < o2.asInt64() ? -1 : (o1.asInt64() > o2.asInt64() ? 1 : 0);
      });
  ASSERT_TRUE(database->registerExtension(DizEvozidizView::make(grouping, sorting), "order", connection));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    for (int i = 1; i <= 9; ++i)
      t.setObject(platform::Value(i * 10), "b" + std::to_string(i), "things", platform::Value("b"));
    // "mover" starts alone in group a, with a value (55) that falls between b5 (50) and b6 (60).
    t.setObject(platform::Value(55), "mover", "things", platform::Value("a"));
  }));
  ASSERT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.replaceMetadata(platform::Value("b"), "mover", "things"); }));
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext("order"));
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->hasGroup("a"));
    ASSERT_EQ(view->numberOfItemsInGroup("b"), 10u);
    // Group b holds 10, 20, 30, 40, 50 at indices 0–4, so 55 must sit at index 5.
    EXPECT_EQ(view->collectionKeyAtIndex(5, "b")->key(), "mover");  // between 50 and 60
  });
}

// A write of the view's own tables that fails takes the whole transaction with it.
TEST_F(ViewStoreMends, FailedViewWriteRollsTheTransactionBack) {
  auto calls = std::make_shared<Calls>();
  ASSERT_TRUE(database->registerExtension(makeView(calls, true), "order", connection));
  put(connection, "a", platform::Value(1));
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    // The page table is dropped in a committed transaction, leaving the view's statements pointing
    // at a missing table.
    ASSERT_EQ(
        sqlite3_exec(DizInternal(*t.connection()).db, "DROP TABLE \"view_order_page\";", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }));
  connection->flushMemoryWithFlags(2);  // the view's statements are prepared again, and fail
  platform::ErrorPtr error;
  EXPECT_FALSE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value(2), "b", "things"); }, &error));
  EXPECT_TRUE(error);
  // "b" was never stored: the row write was rolled back along with the view write.
  EXPECT_TRUE(get(connection, "b").isNil());
}

// The view's statements are finalized before its connection closes or pools its SQLite handle.
TEST_F(ViewStoreMends, ConnectionsWithViewStatementsCloseTheirHandles) {
  auto calls = std::make_shared<Calls>();
  ASSERT_TRUE(database->registerExtension(makeView(calls, true), "order", connection));
  put(connection, "a", platform::Value(1));
  diztest::LogCapture log;
  // More than the pool keeps: some handles are closed at once, the others when the pool empties.
  std::vector<DizEvozidizConnection::Ptr> readers;
  // Three more connections than the pool keeps, each reading through the view so that it holds a
  // prepared statement.
  for (std::size_t i = 0; i < database->maxConnectionPoolCount() + 3; ++i) {
    readers.push_back(database->newConnection());
    readers.back()->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext("order"));
      ASSERT_TRUE(view);
      EXPECT_EQ(view->groupForKey("a", "things"), "g1");  // prepares the view's map statement
    });
  }
  readers.clear();
  connection.reset();
  closeDatabase(database);
  // Closing a handle with unfinalized statements would log this error; its absence shows the
  // view's statements were finalized first.
  EXPECT_FALSE(log->contains("Error in sqlite_close"));
}

TEST_F(ViewStoreMends, AllowedCollectionsKeepOtherRowsFromTheGrouping) {
  auto calls = std::make_shared<Calls>();
  auto base = makeView(calls, true);
  DizEvozidizViewOptions options;
  // Only the "things" collection reaches the grouping.
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({"things"});
  auto view = DizEvozidizView::make(base->grouping(), base->sorting(), "", options);
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(platform::Value(1), "a", "things");
    t.setObject(platform::Value(2), "a", "other");
  }));
  ASSERT_TRUE(database->registerExtension(view, "order", connection));
  // Population grouped "a" in things only; the row in "other" is skipped before the grouping is
  // called.
  EXPECT_EQ(calls->grouping, 1);
  put(connection, "b", platform::Value(4), "other");
  put(connection, "b", platform::Value(4), "things");
  // The write to "other" adds nothing; the write to "things" adds one grouping call.
  EXPECT_EQ(calls->grouping, 2);
}

}  // namespace
