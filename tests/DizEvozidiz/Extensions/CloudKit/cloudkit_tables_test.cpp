// The cloud sync extension's tables as stored in the file: their creation statements, the class
// version and version tag it keeps, the refill of the tables when the version tag changes, and the
// change queue restored from the queue table in the order of its "prev" chain.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.h"
#include "tests/DizEvozidiz/Extensions/CloudKit/cloudkit_support.h"
#include "tests/DizEvozidiz/sql_refusal_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace {

using platform::Value;

constexpr const char* kName = "cloud_kit";

DizEvozidizCloudKitPtr makeCloud(std::shared_ptr<dzcktest::HandlerCalls> calls, const std::string& versionTag) {
  DizEvozidizCloudKitOptions options;
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({"Events"});
  auto cloud = DizEvozidizCloudKit::make(
      dzcktest::dictionaryHandler(std::move(calls)), {},
      [](const DZCKDatabaseIdentifier&, const platform::ErrorPtr&) {}, {}, versionTag, Value(), options);
  cloud->suspend();
  return cloud;
}

Value event(const std::string& title) { return Value::dictionary({{"title", title}}); }

// SQL run straight on the closed store's file; false when any statement fails.
bool runOnFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::string textOf(const DizEvozidizConnection::Ptr& connection, const std::string& sql) {
  std::string text = "<none>";
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(DizInternal(*t.connection()).db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  });
  return text;
}

class CloudKitTables : public diztest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    calls = std::make_shared<dzcktest::HandlerCalls>();
  }
  bool open(const std::string& versionTag) {
    if (!database) database = DizEvozidiz::create(path);
    if (!database) return false;
    connection = database->newConnection();
    cloud = makeCloud(calls, versionTag);
    return database->registerExtension(cloud, kName);
  }
  void close() {
    connection.reset();
    cloud.reset();
    closeDatabase(database);
  }
  void write(const std::function<void(DizEvozidizReadWriteTransaction&)>& block) {
    ASSERT_TRUE(connection->readWriteWithBlock(block));
  }
  void TearDown() override {
    connection.reset();
    StoreFixture::TearDown();
  }

  std::shared_ptr<dzcktest::HandlerCalls> calls;
  DizEvozidizConnection::Ptr connection;
  DizEvozidizCloudKitPtr cloud;
};

TEST_F(CloudKitTables, AreCreatedWithTheirDocumentedColumns) {
  ASSERT_TRUE(open("1"));
  struct Case {
    const char* label;
    std::string name;
    std::string expectedSql;
  };
  const Case cases[] = {
      {"mapping table", "cloudKit_mapping_cloud_kit",
       R"(CREATE TABLE "cloudKit_mapping_cloud_kit"("rowid" INTEGER PRIMARY KEY, "recordTable_hash" TEXT NOT NULL ))"},
      {"index of the mapping table", "recordTable_hash",
       R"(CREATE INDEX "recordTable_hash" ON "cloudKit_mapping_cloud_kit" ("recordTable_hash"))"},
      {"record table", "cloudKit_record_cloud_kit",
       R"(CREATE TABLE "cloudKit_record_cloud_kit" ("hash" TEXT PRIMARY KEY NOT NULL,  "databaseIdentifier" TEXT,  )"
       R"("ownerCount" INTEGER,  "record" BLOB ))"},
      {"queue table", "cloudKit_queue_cloud_kit",
       R"(CREATE TABLE "cloudKit_queue_cloud_kit" ("uuid" TEXT PRIMARY KEY NOT NULL,  "prev" TEXT,  )"
       R"("databaseIdentifier" TEXT,  "deletedRecordIDs" BLOB,  "modifiedRecords" BLOB ))"},
      {"set-aside table", "cloudKit_setaside_cloud_kit",
       R"(CREATE TABLE "cloudKit_setaside_cloud_kit" ("uuid" TEXT PRIMARY KEY NOT NULL,  "prev" TEXT,  )"
       R"("databaseIdentifier" TEXT,  "deletedRecordIDs" BLOB,  "modifiedRecords" BLOB,  "reason" TEXT,  )"
       R"("setAsideAt" REAL ))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(textOf(connection, "SELECT sql FROM sqlite_master WHERE name = '" + c.name + "';"), c.expectedSql)
        << c.label;
  EXPECT_EQ(textOf(connection, "SELECT data FROM diz2 WHERE extension = 'cloud_kit' AND key = 'classVersion';"), "3");
  EXPECT_EQ(textOf(connection, "SELECT data FROM diz2 WHERE extension = 'cloud_kit' AND key = 'versionTag';"), "1");
  close();
}

// A statement on the tables that cannot be prepared is logged in the unit of the extension's
// connection with the statement's getter, and the write fails.
TEST_F(CloudKitTables, AStatementThatCannotBePreparedNamesTheConnectionAndTheStatement) {
  ASSERT_TRUE(open("1"));
  diztest::LogCapture log;
  {
    diztest::RefuseSql refuse(*connection, SQLITE_INSERT,
                              DizEvozidizCloudKit::mappingTableNameForRegisteredName(kName));
    EXPECT_FALSE(connection->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.setObject(event("Refused"), "e1", "Events"); }));
  }
  EXPECT_TRUE(
      log->contains("DizEvozidizCloudKitConnection: mappingTable_insertStatement: Error creating prepared "
                    "statement: 23 not authorized"))
      << (log->messages().empty() ? std::string("nothing logged") : log->messages().front());
}

TEST_F(CloudKitTables, AChangedVersionTagOffersEveryRowAgain) {
  ASSERT_TRUE(open("1"));
  write([](DizEvozidizReadWriteTransaction& t) {
    t.setObject(event("a"), "a", "Events");
    t.setObject(event("b"), "b", "Events");
  });
  ASSERT_EQ(calls->calls.load(), 2);
  close();

  // Every start rebuilds the queued records (stored without their values) through the handler;
  // only the calls beyond those are offers of rows.
  const auto offers = [&] { return calls->calls.load() - calls->restores.load(); };
  ASSERT_TRUE(open("1"));
  EXPECT_EQ(calls->restores.load(), 2);
  EXPECT_EQ(offers(), 2) << "the same tag offers nothing again";
  close();

  ASSERT_TRUE(open("2"));
  EXPECT_EQ(calls->restores.load(), 4) << "the queue is restored first";
  EXPECT_EQ(offers(), 4) << "every row is offered once more";
  EXPECT_EQ(textOf(connection, "SELECT data FROM diz2 WHERE extension = 'cloud_kit' AND key = 'versionTag';"), "2");
  EXPECT_EQ(dzcktest::rowsOf(connection, "cloudKit_mapping_cloud_kit"), 2);
  EXPECT_EQ(dzcktest::rowsOf(connection, "cloudKit_record_cloud_kit"), 2);
  // The handler sets the values again on the stored system fields: the differences are queued.
  EXPECT_EQ(cloud->numberOfPendingChangeSets(), 2u);
  close();

  ASSERT_TRUE(open("2"));
  EXPECT_EQ(offers(), 4) << "the new tag was stored";
  close();
}

TEST_F(CloudKitTables, AStoredClassVersionOtherThanOneOrThreeRefusesTheSetUp) {
  ASSERT_TRUE(open("1"));
  close();
  struct Case {
    int classVersion;
    bool registers;
  };
  for (const Case c : {Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}}) {
    ASSERT_TRUE(runOnFile(path, "UPDATE diz2 SET data = " + std::to_string(c.classVersion) +
                                    " WHERE extension = 'cloud_kit' AND key = 'classVersion';"));
    EXPECT_EQ(open("1"), c.registers) << "class version " << c.classVersion;
    close();
  }
}

// A queue whose chain broke (another copy of the file put in place under a running queue, which
// went on from its own last set) used to refuse the registration, at every start: the sync stopped
// for good. Its sets are linked anew in the order they were stored, none dropped, and the mend is
// stored: the next start finds one chain.
TEST_F(CloudKitTables, TheQueueIsRestoredInTheOrderOfItsChain) {
  struct Case {
    const char* label;
    std::string change;  // SQL run on the file before the restart; A, B, C are the queued sets, oldest first
    bool newestFirst;    // the rows stored newest first (else in the order the sets were made)
    std::vector<std::string> restored;
    bool relinked;  // the chain was broken, and is linked anew
  };
  const std::vector<std::string> all = {"A", "B", "C"};
  const Case cases[] = {
      {"rows stored newest first", "", true, all, false},
      {"the oldest names a set already uploaded", "UPDATE q SET prev = 'uploaded' WHERE uuid = 'A';", true, all, false},
      {"two sets without a predecessor", "UPDATE q SET prev = NULL WHERE uuid = 'C';", false, all, true},
      {"a set naming a missing predecessor", "UPDATE q SET prev = 'missing' WHERE uuid = 'C';", false, all, true},
      {"a set named by two", "UPDATE q SET prev = 'A' WHERE uuid = 'C';", false, all, true},
      {"another copy's queue, lacking the set its last names",
       "DELETE FROM q WHERE uuid = 'B';",
       false,
       {"A", "C"},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (n++ > 0) {
      path = (dir / ("restore" + std::to_string(n) + ".sqlite")).string();
      calls = std::make_shared<dzcktest::HandlerCalls>();
    }
    ASSERT_TRUE(open("1"));
    for (const char* key : {"a", "b", "c"})
      write([&](DizEvozidizReadWriteTransaction& t) { t.setObject(event(key), key, "Events"); });
    std::vector<std::string> uuids;
    for (const auto& set : cloud->pendingChangeSets()) uuids.push_back(set->uuid().value_or(""));
    ASSERT_EQ(uuids.size(), 3u);
    close();

    // The sets are renamed A, B, C and stored as the row says.
    const std::string table = "\"cloudKit_queue_cloud_kit\"";
    std::string sql = "CREATE TEMP TABLE q AS SELECT * FROM " + table + ";";
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      sql += "UPDATE q SET uuid = '" + std::string(names[i]) + "' WHERE uuid = '" + uuids[i] + "';";
      sql += "UPDATE q SET prev = '" + std::string(names[i]) + "' WHERE prev = '" + uuids[i] + "';";
    }
    sql += c.change;
    sql += "DELETE FROM " + table + ";";
    for (int k = 0; k < 3; ++k) {
      const int i = c.newestFirst ? 2 - k : k;
      sql += "INSERT INTO " + table + " SELECT * FROM q WHERE uuid = '" + std::string(names[i]) + "';";
    }
    ASSERT_TRUE(runOnFile(path, sql));

    const std::string titles[] = {"a", "b", "c"};
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "the start after" : "the start after that");
      diztest::LogCapture log;
      ASSERT_TRUE(open("1")) << "the queue refused the registration";
      std::vector<std::string> restored;
      std::vector<std::string> expectedTitles;
      std::vector<std::string> restoredTitles;
      for (const auto& set : cloud->pendingChangeSets()) {
        restored.push_back(set->uuid().value_or(""));
        for (const auto& record : set->recordsToSave_noCopy())
          restoredTitles.push_back(record->objectForKey("title").asString());
      }
      for (const std::string& uuid : c.restored) expectedTitles.push_back(titles[uuid[0] - 'A']);
      EXPECT_EQ(restored, c.restored);
      EXPECT_EQ(restoredTitles, expectedTitles) << "each set keeps its own records";
      // Stored as restored: each set names the one before it.
      for (std::size_t i = 1; i < restored.size(); ++i)
        EXPECT_EQ(textOf(connection, "SELECT prev FROM " + table + " WHERE uuid = '" + restored[i] + "';"),
                  restored[i - 1])
            << restored[i];
      bool toldBroken = false;
      for (const std::string& message : log->messages())
        toldBroken |= message.find("Reverse-linked-list corruption") != std::string::npos;
      EXPECT_EQ(toldBroken, c.relinked && start == 0);
      close();
    }
  }
}

// The change sets stored in the set-aside table: uuid -> the titles of their records (empty for a
// record stored without its values).
std::map<std::string, std::vector<std::string>> setAside(const DizEvozidizConnection::Ptr& connection) {
  std::map<std::string, std::vector<std::string>> found;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(DizInternal(*t.connection()).db,
                           "SELECT uuid, modifiedRecords, reason FROM \"cloudKit_setaside_cloud_kit\";", -1, &s,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string uuid = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      EXPECT_EQ(sqlite3_column_type(s, 2), SQLITE_TEXT) << "no reason kept";
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
      auto set = DZCKChangeSet::fromRow(uuid, std::nullopt, std::nullopt, std::nullopt,
                                        platform::Bytes(bytes, bytes + sqlite3_column_bytes(s, 1)));
      std::vector<std::string>& titles = found[uuid];
      for (const auto& record : set->recordsToSave_noCopy()) {
        const Value title = record ? record->objectForKey("title") : Value();
        titles.push_back(title.isString() ? title.asString() : "");
      }
    }
    sqlite3_finalize(s);
  });
  return found;
}

std::vector<std::string> queuedUUIDs(DizEvozidizCloudKit& cloud) {
  std::vector<std::string> uuids;
  for (const auto& set : cloud.pendingChangeSets()) uuids.push_back(set->uuid().value_or(""));
  return uuids;
}

TEST_F(CloudKitTables, OnlyTheFirstChangeSetNotInFlightIsSetAsideAndItIsKeptWhole) {
  ASSERT_TRUE(open("1"));
  for (const char* key : {"a", "b", "c"})
    write([&](DizEvozidizReadWriteTransaction& t) { t.setObject(event(key), key, "Events"); });
  const std::vector<std::string> uuids = queuedUUIDs(*cloud);
  ASSERT_EQ(uuids.size(), 3u);

  struct Case {
    const char* label;
    std::string uuid;
    bool inFlight;
    bool setsAside;
  };
  const Case cases[] = {
      {"a change set behind the first", uuids[1], false, false},
      {"an identifier not queued", "unknown", false, false},
      {"the first while it is being uploaded", uuids[0], true, false},
      {"the first", uuids[0], false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.inFlight) {
      ASSERT_NE(cloud->masterQueue().makeInFlightChangeSet(), nullptr);
    }
    EXPECT_EQ(cloud->setAsideChangeSet(c.uuid, "refused"), c.setsAside);
    if (c.inFlight) {
      EXPECT_EQ(cloud->numberOfInFlightChangeSets(), 1u) << "the upload under way lost its mark";
      cloud->masterQueue().resetFailedInFlightChangeSet();
    }
    if (!c.setsAside) {
      EXPECT_EQ(queuedUUIDs(*cloud), uuids);
      EXPECT_TRUE(setAside(connection).empty());
    }
  }
  EXPECT_EQ(queuedUUIDs(*cloud), (std::vector<std::string>{uuids[1], uuids[2]}));
  EXPECT_EQ(cloud->numberOfInFlightChangeSets(), 0u);
  EXPECT_EQ(dzcktest::rowsOf(connection, "cloudKit_queue_cloud_kit"), 2);

  // The queue rebuilds its short records from the rows; the set-aside one keeps what was refused.
  write([](DizEvozidizReadWriteTransaction& t) { t.setObject(event("a, changed"), "a", "Events"); });
  const std::map<std::string, std::vector<std::string>> expected = {{uuids[0], {"a"}}};
  EXPECT_EQ(setAside(connection), expected);
  close();

  ASSERT_TRUE(open("1"));
  const std::vector<std::string> restored = queuedUUIDs(*cloud);
  ASSERT_EQ(restored.size(), 3u) << "the queue did not restore after a set-aside change set";
  EXPECT_EQ(std::vector<std::string>(restored.begin(), restored.begin() + 2),
            (std::vector<std::string>{uuids[1], uuids[2]}));
  EXPECT_EQ(setAside(connection), expected);
  close();
}

TEST_F(CloudKitTables, AStoreMadeBeforeTheSetAsideTableGainsItAndKeepsItsQueue) {
  ASSERT_TRUE(open("1"));
  write([](DizEvozidizReadWriteTransaction& t) { t.setObject(event("a"), "a", "Events"); });
  const std::vector<std::string> uuids = queuedUUIDs(*cloud);
  close();
  ASSERT_TRUE(runOnFile(path, "DROP TABLE \"cloudKit_setaside_cloud_kit\";"));

  ASSERT_TRUE(open("1"));
  EXPECT_EQ(queuedUUIDs(*cloud), uuids);
  EXPECT_EQ(dzcktest::rowsOf(connection, "cloudKit_setaside_cloud_kit"), 0);
  ASSERT_TRUE(cloud->setAsideChangeSet(uuids.at(0), "refused"));
  EXPECT_EQ(dzcktest::rowsOf(connection, "cloudKit_setaside_cloud_kit"), 1);
  close();
}

}  // namespace
