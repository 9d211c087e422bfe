// The edge table on disk: registration and its single-instance rule, the table's SQL and values,
// population from stored objects, version tags, migration of an older layout, and rebuilding an
// unknown one.

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "tests/DizEvozidiz/Extensions/Relationships/relationship_test_support.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"

namespace {

using namespace reltest;

// Adds helpers that read or change the database file directly, beside the store's API.
class RelationshipTable : public reltest::RelationshipFixture {
 protected:
  // Runs SQL on the file with a handle of its own (the store is closed or idle).
  void exec(const std::string& sql) {
    // Opens a second handle of its own on the same file, so it bypasses the store's connection and
    // caches.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Waits up to ten seconds for a lock held by the store instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  // Returns the CREATE statement stored in sqlite_master for a table or index. The result is empty
  // when no such object exists.
  std::string sqlOf(const std::string& name) {
    std::string sql;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      sqlite3_stmt* s = nullptr;
      // Runs on the connection's own handle inside a read transaction, so it sees that
      // connection's view of the schema.
      sqlite3_prepare_v2(DizInternal(*t.connection()).db, "SELECT sql FROM sqlite_master WHERE name = ?;", -1, &s,
                         nullptr);
      sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    });
    return sql;
  }
  // Reads one of the extension's values from diz2 under the name "rel". Returns nullopt when the
  // row is absent.
  std::optional<std::string> value(const std::string& key) {
    std::optional<std::string> v;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      // Numbers as their decimal text, strings as they are.
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(DizInternal(*t.connection()).db,
                         "SELECT CAST(data AS TEXT) FROM diz2 WHERE extension = 'rel' AND key = ?;", -1, &s, nullptr);
      sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    });
    return v;
  }
  // Adds a manual edge named "m" between two rows of "nodes" in its own transaction.
  void addManual(const std::string& from, const std::string& to, std::uint16_t rules = 0) {
    ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
      rel(t)->addEdge(Edge::manualEdgeWithName("m", from, "nodes", to, "nodes", rules));
    }));
  }
};

TEST_F(RelationshipTable, ANewDatabaseGetsTheTableItsIndexesAndValues) {
  EXPECT_EQ(sqlOf("relationship_rel"),
            "CREATE TABLE \"relationship_rel\" (\"rowid\" INTEGER PRIMARY KEY,  \"name\" CHAR NOT NULL,  \"src\" "
            "INTEGER NOT NULL,  \"dst\" BLOB NOT NULL,  \"rules\" INTEGER,  \"manual\" INTEGER )");
  EXPECT_EQ(sqlOf("src_name"), "CREATE INDEX \"src_name\" ON \"relationship_rel\" (\"src\", \"name\")");
  EXPECT_EQ(sqlOf("dst_name"), "CREATE INDEX \"dst_name\" ON \"relationship_rel\" (\"dst\", \"name\")");
  // A fresh database records class version 4 and an empty version tag.
  EXPECT_EQ(value("classVersion"), "4");
  EXPECT_EQ(value("versionTag"), "");
  EXPECT_EQ(relationship->tableName(), "relationship_rel");
}

// A second relationship instance is refused with a log message, and the first stays registered
// under "rel".
TEST_F(RelationshipTable, OnlyOneRelationshipExtensionPerDatabase) {
  LogCapture log;
  auto second = DizEvozidizRelationship::make("2");
  EXPECT_FALSE(database->registerExtension(second, "rel2", connection));
  EXPECT_TRUE(log->contains("Only 1 DizEvozidizRelationship instance is supported at a time"));
  EXPECT_EQ(database->registeredExtension("rel"), relationship);
  EXPECT_EQ(database->registeredExtension("rel2"), nullptr);
}

// Closes and reopens without the extension, so the objects below exist before registration.
TEST_F(RelationshipTable, RegistrationFillsTheTableFromAThousandStoredObjects) {
  connection.reset();
  relationship.reset();
  zorvel::test::closeDatabase(database);
  registerOnOpen = false;
  open();
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    for (int i = 0; i < 1000; ++i) {
      const std::string key = "n" + std::to_string(i);
      // Each node points to the next, and n999 points back to n0, closing a ring of 1000 edges.
      const std::string next = "n" + std::to_string((i + 1) % 1000);
      t.setObject(Value(Node::make(key, {EdgeSpec{"next", next, "nodes", DizDeleteDestinationIfSourceDeleted}})), key,
                  "nodes");
    }
    // A value that is not a node has no edges and must be skipped by population.
    t.setObject(Value("plain"), "plain", "nodes");
  }));
  // Registering now has to fill the table from the 1000 stored objects.
  registerExtension();
  const Strings edges = storedEdges();
  ASSERT_EQ(edges.size(), 1000u);
  // Sorted text puts "n0->" first, since "n0-" precedes "n10".
  EXPECT_EQ(edges.front(), "next nodes/n0->nodes/n1 8");
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    EXPECT_EQ(rel(t)->edgeCountWithName("next"), 1000u);
    EXPECT_EQ(rel(t)->edgeCountWithName("next", "n999", "nodes"), 1u);
  });
  // The graph is live: removing one node takes the whole ring.
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("n500", "nodes"); }));
  EXPECT_EQ(surviving({"n0", "n499", "n501", "plain"}), Strings{"plain"});
  EXPECT_EQ(storedEdges(), Strings{});
}

// Each case deletes the file, so population starts from an empty store and a fresh table.
TEST_F(RelationshipTable, PopulationRespectsAllowedCollectionsAndTheProtocolSwitch) {
  struct Case {
    const char* label;
    bool disable;
    bool onlyNodes;
    Strings edges;
  } cases[] = {
      {"every collection", false, false, {"e nodes/a->nodes/b 0", "e others/c->nodes/b 0"}},
      {"only \"nodes\"", false, true, {"e nodes/a->nodes/b 0"}},
      {"protocol off", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    connection.reset();
    relationship.reset();
    zorvel::test::closeDatabase(database);
    fs::remove(path);
    registerOnOpen = false;
    open();
    ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(Value(Node::make("b", {})), "b", "nodes");
      t.setObject(Value(Node::make("a", {EdgeSpec{"e", "b", "nodes", 0}})), "a", "nodes");
      t.setObject(Value(Node::make("c", {EdgeSpec{"e", "b", "nodes", 0}})), "c", "others");
    }));
    DizEvozidizRelationshipOptions options;
    options.setDisableDizEvozidizRelationshipNodeProtocol(c.disable);
    // With "nodes" whitelisted, c in "others" is not scanned as a source, though its destination b
    // is in "nodes".
    if (c.onlyNodes) options.setAllowedCollections(DizWhitelistBlacklist::withWhitelist({"nodes"}));
    registerExtension(options);
    EXPECT_EQ(storedEdges(), c.edges);
    // Writes follow the same rules as population.
    putNode("c", {EdgeSpec{"f", "b", "nodes", 0}}, "others");
    const Strings after = storedEdges();
    const bool hasF = std::find(after.begin(), after.end(), "f others/c->nodes/b 0") != after.end();
    EXPECT_EQ(hasF, !c.disable && !c.onlyNodes);
  }
}

TEST_F(RelationshipTable, ANewVersionTagRepopulatesDeclaredEdgesAndKeepsManualOnes) {
  putNode("b", {});
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}});
  addManual("b", "a", DizNotifyIfSourceDeleted);
  // An edge the objects no longer declare (a stale row) goes at the next population.
  exec("INSERT INTO relationship_rel (name, src, dst, rules, manual) VALUES ('stale', 1, 2, 0, 0);");
  ASSERT_EQ(storedEdges().size(), 3u);
  // A new tag repopulates: declared edges come back, the stale row goes, and the manual edge is
  // kept.
  reopen(std::nullopt, "v2");
  EXPECT_EQ(storedEdges(), (Strings{"e nodes/a->nodes/b 0", "m nodes/b->nodes/a 1 manual"}));
  EXPECT_EQ(value("versionTag"), "v2");
  // The same tag again: nothing is rebuilt.
  exec("INSERT INTO relationship_rel (name, src, dst, rules, manual) VALUES ('stale', 1, 2, 0, 0);");
  reopen(std::nullopt, "v2");
  EXPECT_EQ(storedEdges().size(), 3u);
}

// An older layout stored an integer "version". A tag whose text equals that number is treated as
// the same version.
TEST_F(RelationshipTable, AnOlderIntegerVersionEqualToTheTagCountsAsTheSame) {
  putNode("b", {});
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}});
  connection.reset();
  relationship.reset();
  zorvel::test::closeDatabase(database);
  // Removes the tag and writes the old integer key, plus a stale row that would vanish if
  // population ran.
  exec(
      "DELETE FROM diz2 WHERE extension = 'rel' AND key = 'versionTag';"
      "INSERT INTO diz2 (extension, key, data) VALUES ('rel', 'version', 7);"
      "INSERT INTO relationship_rel (name, src, dst, rules, manual) VALUES ('stale', 1, 2, 0, 0);");
  open(std::nullopt, "7");
  EXPECT_EQ(value("versionTag"), "7");
  // Opening replaces the old "version" key with "versionTag".
  EXPECT_EQ(value("version"), std::nullopt);
  EXPECT_EQ(storedEdges().size(), 2u) << "an equal old version must not repopulate";
}

TEST_F(RelationshipTable, ClassVersionThreeFilePathsBecomeStoredFiles) {
  const std::string file = makeFile("old.txt");
  putNode("a", {});
  connection.reset();
  relationship.reset();
  zorvel::test::closeDatabase(database);
  // Version 3 kept a file as its path (text); a row whose file cannot be migrated stays as it was.
  exec(
      "UPDATE diz2 SET data = 3 WHERE extension = 'rel' AND key = 'classVersion';"
      "INSERT INTO relationship_rel (name, src, dst, rules, manual) VALUES ('f', 1, '" +
      file +
      "', 8, 1);"
      "INSERT INTO relationship_rel (name, src, dst, rules, manual) VALUES ('g', 1, x'00ff', 8, 1);");
  LogCapture log;
  open();
  EXPECT_EQ(value("classVersion"), "4");
  const Strings edges = storedEdges();
  ASSERT_EQ(edges.size(), 2u);
  // After migration, f's destination reads as a stored file at the same path.
  EXPECT_EQ(edges[0], "f nodes/a->file:" + file + " 8 manual");
  EXPECT_TRUE(log->contains("Error executing modify statement")) << "the row without a file is not NOT NULL-safe";
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("a", "nodes"); }));
  // Rule 8 on the file edge deletes the file once a is removed, after the queued file work has
  // run.
  drainFileQueue();
  EXPECT_FALSE(fs::exists(file));
}

// Class version 2 is not one the extension migrates, so the table is rebuilt from objects alone.
TEST_F(RelationshipTable, AnUnknownClassVersionRebuildsTheTable) {
  putNode("b", {});
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}});
  addManual("b", "a");
  connection.reset();
  relationship.reset();
  zorvel::test::closeDatabase(database);
  exec("UPDATE diz2 SET data = 2 WHERE extension = 'rel' AND key = 'classVersion';");
  open();
  EXPECT_EQ(storedEdges(), Strings{"e nodes/a->nodes/b 0"}) << "manual edges go with a rebuilt table";
  EXPECT_EQ(value("classVersion"), "4");
}

TEST_F(RelationshipTable, AFailedEdgeWriteFailsTheWholeTransaction) {
  LogCapture log;
  putNode("b", {});
  // The trigger aborts every insert into the edge table until it is dropped.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON relationship_rel BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  // The row and its edge are one change: neither is kept when the edge cannot be written.
  EXPECT_FALSE(write([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(Node::make("a", {EdgeSpec{"e", "b", "nodes", 0}})), "a", "nodes");
  }));
  // The failed edge insert rolls back the object write too.
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(storedEdges(), Strings{});
  EXPECT_TRUE(log->contains("no room"));
  exec("DROP TRIGGER refuse;");
  // With the trigger gone the same write succeeds, so the earlier failure came only from the
  // trigger.
  putNode("a", {EdgeSpec{"e", "b", "nodes", 0}});
  EXPECT_EQ(storedEdges(), Strings{"e nodes/a->nodes/b 0"});
}

// A statement that cannot be prepared is logged in the unit of the extension's connection with the
// statement's getter (a shared getter's name ends in its argument's colon).
TEST_F(RelationshipTable, AStatementThatCannotBePreparedNamesTheConnectionAndTheStatement) {
  putNode("b", {});
  // Each case refuses one kind of access to the edge table and lists the statement getters that
  // must appear in the log.
  const struct {
    const char* label;
    int refused;
    std::function<void(DizEvozidizReadWriteTransaction&)> write;
    std::vector<std::string> getters;
  } cases[] = {
      {"a new edge",
       SQLITE_INSERT,
       [](DizEvozidizReadWriteTransaction& t) {
         t.setObject(Value(Node::make("a", {EdgeSpec{"e", "b", "nodes", 0}})), "a", "nodes");
       },
       {"insertEdgeStatement"}},
      {"the edges of a removed node",
       SQLITE_READ,
       [](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("b", "nodes"); },
       {"enumerateForSrcStatement:", "findEdgesWithNodeStatement"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    {
      // Refusal is scoped: it ends when `refuse` leaves this block, before the log is checked.
      diztest::RefuseSql refuse(*connection, c.refused, "relationship_rel");
      EXPECT_FALSE(write(c.write));
    }
    for (const std::string& getter : c.getters)
      EXPECT_TRUE(
          log->contains("DizEvozidizRelationshipConnection: " + getter + ": Error creating prepared statement: 23 "))
          << getter << "; " << (log->messages().empty() ? std::string("nothing logged") : log->messages().front());
  }
}

TEST_F(RelationshipTable, ARolledBackFlushLeavesNoUpdatedEdgeInTheCache) {
  putNode("b", {});
  putNode("c", {});
  ASSERT_TRUE(write([&](DizEvozidizReadWriteTransaction& t) {
    rel(t)->addEdge(Edge::manualEdgeWithName("m", "c", "nodes", "b", "nodes", 1));
  }));
  auto rulesSeen = [&] {
    std::vector<int> rules;
    connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
      rel(t)->enumerateEdgesWithName(
          "m", [&](const DizEvozidizRelationshipEdgePtr& e, bool&) { rules.push_back(e->nodeDeleteRules()); });
    });
    return rules;
  };
  // The first enumeration loads the manual edge, with rules 1, into the connection's cache.
  ASSERT_EQ(rulesSeen(), std::vector<int>{1});  // cached now
  exec("CREATE TRIGGER refuse BEFORE INSERT ON relationship_rel BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  // The flush updates the manual edge's rules, then fails on the new edge: everything rolls back.
  EXPECT_FALSE(write([&](DizEvozidizReadWriteTransaction& t) {
    // Re-adding the same manual edge with rules 2 updates it. The next line's edge insert then
    // hits the trigger, and the transaction rolls back.
    rel(t)->addEdge(Edge::manualEdgeWithName("m", "c", "nodes", "b", "nodes", 2));
    t.setObject(Value(Node::make("a", {EdgeSpec{"e", "b", "nodes", 0}})), "a", "nodes");
  }));
  // After the rollback, the cache must still report the committed rules of 1.
  EXPECT_EQ(rulesSeen(), std::vector<int>{1}) << "the cache kept rules the file never had";
  exec("DROP TRIGGER refuse;");
}

TEST_F(RelationshipTable, UnregisteringDropsTheTable) {
  database->unregisterExtensionWithName("rel", connection);
  // An empty result means sqlite_master no longer lists the table.
  EXPECT_EQ(sqlOf("relationship_rel"), "");
}

}  // namespace
