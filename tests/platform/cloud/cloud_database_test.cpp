#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud_test_support.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/locks.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using namespace cloudtest;

class CloudServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testCluster();
    if (!found) GTEST_SKIP() << "no test cluster (run these tests through ctest)";
    cluster_ = *found;
    user_ = createUser(cluster_);
    container_ = containerFor(user_);
    database_ = container_->privateCloudDatabase();
    makeZone(database_, "Events");
  }

  // A record saved once, as the server returned it.
  CloudRecordPtr savedRecord(const std::string& name, Value value = Value("first")) {
    auto record = newRecord(name);
    record->setObject(value, "name");
    record->setObject(Value(std::int64_t{7}), "count");
    auto result = modify(database_, {record});
    EXPECT_EQ(result.error, nullptr) << (result.error ? result.error->description() : "");
    EXPECT_EQ(result.saved.size(), 1u);
    return result.saved.empty() ? nullptr : result.saved[0];
  }

  Cluster cluster_;
  User user_;
  CloudContainerPtr container_;
  CloudDatabasePtr database_;
};

// Also on a German desktop, whose numbers have a decimal comma.
TEST_F(CloudServer, SavedRecordGetsSystemFieldsAndReadsBackWithEveryValueKind) {
  zorvel::test::TempDir dir;
  const GermanLocale german(dir.path() / "locale");
  ASSERT_EQ(german.failure(), "");
  for (const char* language : {"C", GermanLocale::kName}) {
    SCOPED_TRACE(language);
    const ProcessLocale desktop(language);
    ASSERT_TRUE(desktop.isSet());
    auto record = newRecord(std::string("kinds-") + (language[0] == 'C' ? "c" : "de"));
    Bytes bytes{0, 1, 2, 255};
    ValueDictionary values{{"s", Value("text ünïcode")},
                           {"i", Value(std::int64_t{-5})},
                           {"u", Value(std::numeric_limits<std::uint64_t>::max())},
                           {"d", Value(0.1)},
                           {"nan", Value(std::numeric_limits<double>::quiet_NaN())},
                           {"b", Value(true)},
                           {"t", Value(Date(812345.25))},
                           {"x", Value(bytes)},
                           {"a", Value(Value::array({Value(1), Value("two")}))}};
    for (const auto& [key, value] : values) record->setObject(value, key);
    const Date before = Date::now();
    auto result = modify(database_, {record});
    ASSERT_EQ(result.error, nullptr) << result.error->description();
    ASSERT_EQ(result.saved.size(), 1u);
    const CloudRecordPtr& saved = result.saved[0];
    EXPECT_FALSE(saved->recordChangeTag().empty());
    EXPECT_TRUE(saved->changedKeys().empty());
    EXPECT_TRUE(saved->creationDate() && saved->modificationDate());
    EXPECT_EQ(saved->creatorUserName(), user_.name);
    EXPECT_TRUE(record->recordChangeTag().empty()) << "the record given stays as it was";

    std::vector<CloudRecordPtr> fetched;
    ErrorPtr error;
    auto op = CloudFetchRecordsOperation::make({record->recordID()});
    op->setFetchRecordsCompletionBlock([&](auto& records, const ErrorPtr& e) {
      fetched = records;
      error = e;
    });
    run(database_, op);
    ASSERT_EQ(error, nullptr) << error->description();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]->recordChangeTag(), saved->recordChangeTag());
    for (const auto& [key, value] : values) EXPECT_EQ(fetched[0]->objectForKey(key), value) << key;
    EXPECT_EQ(fetched[0]->objectForKey("u").type(), Value::Type::UInt);
    EXPECT_TRUE(fetched[0]->changedKeys().empty());
    // The server's time, which it writes with a decimal point.
    ASSERT_TRUE(fetched[0]->modificationDate());
    EXPECT_NEAR(fetched[0]->modificationDate()->timeIntervalSinceReferenceDate(),
                before.timeIntervalSinceReferenceDate(), 60);
    EXPECT_EQ(fetched[0]->modificationDate(), saved->modificationDate());
  }
}

TEST_F(CloudServer, ConditionalSavesFailPerItemWithTheirCodes) {
  auto stale = savedRecord("stale");
  auto current = stale->copyRecord();
  current->setObject(Value("second"), "name");
  ASSERT_EQ(modify(database_, {current}).error, nullptr);

  savedRecord("existing");
  auto deleted = savedRecord("deleted");
  ASSERT_EQ(modify(database_, {}, {deleted->recordID()}).error, nullptr);

  struct Case {
    const char* what;
    CloudRecordPtr record;
    CloudErrorCode code;
  } cases[] = {
      {"a save based on an older version", stale, CloudErrorCode::ServerRecordChanged},
      {"a new record over an existing one", newRecord("existing"), CloudErrorCode::ServerRecordChanged},
      {"a save to a deleted record", deleted, CloudErrorCode::UnknownItem},
      {"a save to a missing zone", newRecord("lost", "NoSuchZone"), CloudErrorCode::ZoneNotFound},
  };
  for (const Case& c : cases) {
    c.record->setObject(Value("changed"), "name");
    auto result = modify(database_, {c.record});
    ASSERT_TRUE(result.error) << c.what;
    EXPECT_TRUE(isCloudError(*result.error, CloudErrorCode::PartialFailure)) << c.what;
    EXPECT_TRUE(result.saved.empty()) << c.what;
    auto items = cloudPartialErrors(*result.error);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_TRUE(items[0].itemID.as<CloudRecordID>()->isEqual(*c.record->recordID())) << c.what;
    EXPECT_EQ(items[0].error->code(), static_cast<std::int64_t>(c.code)) << c.what;
    // Callers find the record's name in the description.
    EXPECT_NE(items[0].error->userInfo()[kCloudErrorDescriptionKey].asString().find(c.record->recordID()->recordName()),
              std::string::npos)
        << c.what;
  }

  // A new record under the name of a deleted one is created anew (re-uploading after a remote delete).
  auto again = newRecord("deleted");
  again->setObject(Value("back"), "name");
  EXPECT_EQ(modify(database_, {again}).error, nullptr);
}

TEST_F(CloudServer, BatchWithOneFailingItemSavesTheOthers) {
  auto stale = savedRecord("b-stale");
  auto newer = stale->copyRecord();
  newer->setObject(Value("newer"), "name");
  ASSERT_EQ(modify(database_, {newer}).error, nullptr);
  stale->setObject(Value("lost"), "name");
  auto one = newRecord("b-one"), two = newRecord("b-two");
  one->setObject(Value(1), "n");
  two->setObject(Value(2), "n");
  auto doomed = savedRecord("b-doomed");

  auto result = modify(database_, {one, stale, two}, {doomed->recordID()});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(itemCodes(result.error), (std::map<std::string, std::int64_t>{{"b-stale", 14}}));
  ASSERT_EQ(result.saved.size(), 2u);
  EXPECT_EQ(result.saved[0]->recordID()->recordName(), "b-one");
  EXPECT_EQ(result.saved[1]->recordID()->recordName(), "b-two");
  ASSERT_EQ(result.deleted.size(), 1u);
  EXPECT_TRUE(result.deleted[0]->isEqual(*doomed->recordID()));
}

TEST_F(CloudServer, SaveMergesOnlyTheChangedKeysIntoTheServerRecord) {
  auto base = savedRecord("merge");
  // Another device changes "count"...
  auto other = base->copyRecord();
  other->setObject(Value(std::int64_t{8}), "count");
  other->setObject(Value("extra"), "note");
  auto afterOther = modify(database_, {other});
  ASSERT_EQ(afterOther.error, nullptr);
  // ...then this one, from the version the other saved, changes "name" and removes "note".
  auto mine = afterOther.saved[0]->copyWithSystemFieldsOnly();
  mine->setObject(Value("renamed"), "name");
  mine->setObject(Value(), "note");
  ASSERT_EQ(modify(database_, {mine}).error, nullptr);

  auto changes = fetchChanges(database_, "Events", nullptr);
  ASSERT_EQ(changes.error, nullptr);
  ASSERT_EQ(changes.changed.size(), 1u);
  const CloudRecordPtr& server = changes.changed[0];
  EXPECT_EQ(server->objectForKey("name"), Value("renamed"));
  EXPECT_EQ(server->objectForKey("count"), Value(8));
  EXPECT_TRUE(server->objectForKey("note").isNil());
}

TEST_F(CloudServer, ChangesSinceATokenIncludeDeletionsAndComeInPages) {
  auto first = fetchChanges(database_, "Events", nullptr);
  ASSERT_EQ(first.error, nullptr);
  EXPECT_TRUE(first.changed.empty());
  ASSERT_TRUE(first.token);

  std::vector<CloudRecordPtr> saved;
  for (int i = 0; i < 7; ++i) saved.push_back(savedRecord("page-" + std::to_string(i)));
  ASSERT_EQ(modify(database_, {}, {saved[1]->recordID(), saved[3]->recordID()}).error, nullptr);
  auto updated = saved[0]->copyWithSystemFieldsOnly();
  updated->setObject(Value("later"), "name");
  ASSERT_EQ(modify(database_, {updated}).error, nullptr);

  // Pages of three from the first token: each record once, in the order of its latest change.
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> deletions;
  CloudServerChangeTokenPtr token = first.token;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    auto page = fetchChanges(database_, "Events", token, 3);
    ASSERT_EQ(page.error, nullptr);
    ASSERT_LE(page.changed.size() + page.deleted.size(), 3u);
    for (auto& r : page.changed) order.push_back(r->recordID()->recordName());
    for (auto& d : page.deleted) deletions.push_back(d);
    more = page.moreComing;
    token = page.token;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"page-2", "page-4", "page-5", "page-6", "page-0"}));
  EXPECT_EQ(deletions, (std::vector<std::pair<std::string, std::string>>{{"page-1", "Events"}, {"page-3", "Events"}}));

  // Nothing new: the same token back, nothing more.
  auto nothing = fetchChanges(database_, "Events", token);
  ASSERT_EQ(nothing.error, nullptr);
  EXPECT_TRUE(nothing.changed.empty() && nothing.deleted.empty());
  EXPECT_FALSE(nothing.moreComing);
  EXPECT_TRUE(nothing.token->isEqual(*token));

  // From the beginning: live records only, no deletion markers.
  auto all = fetchChanges(database_, "Events", nullptr);
  EXPECT_EQ(all.changed.size(), 5u);
  EXPECT_TRUE(all.deleted.empty());
}

TEST_F(CloudServer, TokensExpirePastThePurgeHorizonOrWithTheZone) {
  auto start = fetchChanges(database_, "Events", nullptr).token;
  auto doomed = savedRecord("purged");
  ASSERT_EQ(modify(database_, {}, {doomed->recordID()}).error, nullptr);
  auto afterDelete = fetchChanges(database_, "Events", start).token;
  RawConnection raw(user_.connectionString);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.run("SELECT zorvel_cloud.purge_deletion_markers('0')"), "1");

  struct Case {
    const char* what;
    CloudServerChangeTokenPtr token;
    bool expired;
  } cases[] = {
      {"a token from before the purged deletion", start, true},
      {"a token from after it", afterDelete, false},
      {"a token of another shape", CloudServerChangeToken::make("garbage"), true},
  };
  for (const Case& c : cases) {
    auto result = fetchChanges(database_, "Events", c.token);
    if (c.expired) {
      ASSERT_TRUE(result.error) << c.what;
      EXPECT_EQ(result.error->code(), 21) << c.what;
      EXPECT_FALSE(isCloudZoneMadeAnew(*result.error)) << c.what << ": the zone is the same";
      EXPECT_FALSE(result.token) << c.what;
    } else {
      EXPECT_EQ(result.error, nullptr) << c.what;
    }
  }

  // A zone deleted and made again is another incarnation: old tokens expire, not silently restart.
  auto drop = CloudModifyRecordZonesOperation::make({}, {CloudZoneID("Events")});
  run(database_, drop);
  auto missing = fetchChanges(database_, "Events", afterDelete);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code(), 26);
  makeZone(database_, "Events");
  auto reborn = fetchChanges(database_, "Events", afterDelete);
  ASSERT_TRUE(reborn.error);
  EXPECT_EQ(reborn.error->code(), 21);
  EXPECT_TRUE(isCloudZoneMadeAnew(*reborn.error)) << reborn.error->description();
  // Purged past in the zone made anew, a token of it is only expired.
  auto rebornStart = fetchChanges(database_, "Events", nullptr).token;
  auto doomedAgain = savedRecord("purged again");
  ASSERT_EQ(modify(database_, {}, {doomedAgain->recordID()}).error, nullptr);
  EXPECT_EQ(raw.run("SELECT zorvel_cloud.purge_deletion_markers('0')"), "1");
  auto purgedAgain = fetchChanges(database_, "Events", rebornStart);
  ASSERT_TRUE(purgedAgain.error);
  EXPECT_EQ(purgedAgain.error->code(), 21);
  EXPECT_FALSE(isCloudZoneMadeAnew(*purgedAgain.error));
}

TEST_F(CloudServer, ZonesAndSubscriptionsReportMissingItems) {
  std::vector<CloudRecordZone> zones;
  ErrorPtr error;
  auto fetchZones = CloudFetchRecordZonesOperation::make({CloudZoneID("Events"), CloudZoneID("Nope")});
  fetchZones->setFetchRecordZonesCompletionBlock([&](auto& z, const ErrorPtr& e) {
    zones = z;
    error = e;
  });
  run(database_, fetchZones);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].zoneID.zoneName, "Events");
  EXPECT_EQ(itemCodes(error), (std::map<std::string, std::int64_t>{{"Nope", 26}}));

  std::vector<CloudRecordZoneSubscription> subscriptions;
  auto fetchSubs = CloudFetchSubscriptionsOperation::make({"Events"});
  fetchSubs->setFetchSubscriptionCompletionBlock([&](auto& s, const ErrorPtr& e) {
    subscriptions = s;
    error = e;
  });
  run(database_, fetchSubs);
  EXPECT_TRUE(subscriptions.empty());
  EXPECT_EQ(itemCodes(error), (std::map<std::string, std::int64_t>{{"Events", 11}}));

  CloudRecordZoneSubscription subscription(CloudZoneID("Events"), "Events");
  subscription.notificationInfo.shouldSendContentAvailable = true;
  CloudRecordZoneSubscription orphan(CloudZoneID("Nope"), "Orphan");
  std::vector<CloudRecordZoneSubscription> saved;
  auto save = CloudModifySubscriptionsOperation::make({subscription, orphan}, {});
  save->setModifySubscriptionsCompletionBlock([&](auto& s, auto&, const ErrorPtr& e) {
    saved = s;
    error = e;
  });
  run(database_, save);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], subscription);
  EXPECT_EQ(itemCodes(error), (std::map<std::string, std::int64_t>{{"Orphan", 26}}));

  auto again = CloudFetchSubscriptionsOperation::fetchAllSubscriptionsOperation();
  again->setFetchSubscriptionCompletionBlock([&](auto& s, const ErrorPtr& e) {
    subscriptions = s;
    error = e;
  });
  run(database_, again);
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0], subscription);
}

TEST_F(CloudServer, FetchingRecordsReportsMissingOnesPerRecord) {
  auto present = savedRecord("here");
  auto gone = savedRecord("gone");
  ASSERT_EQ(modify(database_, {}, {gone->recordID()}).error, nullptr);
  auto never = CloudRecordID::make("never", CloudZoneID("Events"));
  std::vector<std::pair<std::string, std::int64_t>> perRecord;
  std::vector<CloudRecordPtr> records;
  ErrorPtr error;
  auto op = CloudFetchRecordsOperation::make({present->recordID(), gone->recordID(), never});
  op->setPerRecordCompletionBlock([&](const CloudRecordPtr& r, const CloudRecordIDPtr& id, const ErrorPtr& e) {
    perRecord.emplace_back(id->recordName(), e ? e->code() : (r ? 0 : -1));
  });
  op->setFetchRecordsCompletionBlock([&](auto& r, const ErrorPtr& e) {
    records = r;
    error = e;
  });
  run(database_, op);
  EXPECT_EQ(perRecord, (std::vector<std::pair<std::string, std::int64_t>>{{"here", 0}, {"gone", 11}, {"never", 11}}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(itemCodes(error), (std::map<std::string, std::int64_t>{{"gone", 11}, {"never", 11}}));
}

TEST_F(CloudServer, TwoUsersNeverSeeOrTouchEachOthersData) {
  auto mine = savedRecord("private");
  User other = createUser(cluster_);
  auto otherDatabase = containerFor(other)->privateCloudDatabase();

  // The other user's operations find nothing of ours...
  auto changes = fetchChanges(otherDatabase, "Events", nullptr);
  ASSERT_TRUE(changes.error);
  EXPECT_EQ(changes.error->code(), 26);
  makeZone(otherDatabase, "Events");
  EXPECT_TRUE(fetchChanges(otherDatabase, "Events", nullptr).changed.empty());
  // ...and their saves of the same record name land in their own zone.
  auto theirs = newRecord("private");
  theirs->setObject(Value("theirs"), "name");
  ASSERT_EQ(modify(otherDatabase, {theirs}).error, nullptr);
  auto ours = fetchChanges(database_, "Events", nullptr);
  ASSERT_EQ(ours.changed.size(), 1u);
  EXPECT_EQ(ours.changed[0]->objectForKey("name"), Value("first"));

  // Below the client: plain SQL as the other user may not even read or change the tables.
  RawConnection raw(other.connectionString);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.run("SELECT count(*) FROM zorvel_cloud.records WHERE owner = '" + user_.name + "'"), "ERROR 42501");
  EXPECT_EQ(raw.run("SELECT count(*) FROM zorvel_cloud.subscriptions WHERE owner = '" + user_.name + "'"),
            "ERROR 42501");
  EXPECT_EQ(raw.run("UPDATE zorvel_cloud.records SET fields = '{}' WHERE owner = '" + user_.name + "'"), "ERROR 42501");
  EXPECT_EQ(raw.run("INSERT INTO zorvel_cloud.zones (owner, container, zone_name) VALUES ('" + user_.name +
                    "', 'test.container', 'Planted')"),
            "ERROR 42501");
  auto still = fetchChanges(database_, "Events", nullptr);
  ASSERT_EQ(still.changed.size(), 1u);
  EXPECT_EQ(still.changed[0]->objectForKey("name"), Value("first"));
}

// The writers queue on the zone's lock; on a loaded machine the last of twenty can wait longer than
// the account's own lock_timeout, which would end its request as "try later" and say nothing of who
// wins. The test's account waits as long as the test may.
void waitLongForLocks(const Cluster& cluster, const User& user) {
  RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok()) << PQerrorMessage(admin.raw());
  ASSERT_EQ(admin.run("ALTER ROLE \"" + user.name + "\" SET lock_timeout = '120s'"), "");
}

TEST_F(CloudServer, OfTwentyConcurrentSavesWithTheSameTagExactlyOneWins) {
  waitLongForLocks(cluster_, user_);
  auto base = savedRecord("contended");
  ASSERT_NE(base, nullptr);
  constexpr int kWriters = 20;
  std::atomic<int> wins{0}, conflicts{0};
  // What each writer that neither won nor lost by the tag was told.
  struct {
    Mutex lock;
    std::vector<std::string> lines ZORVEL_GUARDED_BY(lock);
  } others;
  auto queue = OperationQueue::create("writers");
  queue->setSuspended(true);
  for (int i = 0; i < kWriters; ++i) {
    auto mine = base->copyRecord();
    mine->setObject(Value(i), "writer");
    // A database of its own per writer, so that each holds its own connection.
    auto database = containerFor(user_)->privateCloudDatabase();
    auto op = CloudModifyRecordsOperation::make({mine}, {});
    op->setDatabase(database);
    op->setModifyRecordsCompletionBlock([&](auto& saved, auto&, const ErrorPtr& error) {
      const auto codes = itemCodes(error);
      if (!error && saved.size() == 1) {
        ++wins;
      } else if (codes.size() == 1 && codes.begin()->second == 14) {
        ++conflicts;
      } else {
        MutexLock hold(others.lock);
        others.lines.push_back(error ? error->description()
                                     : "no error and " + std::to_string(saved.size()) + " saved");
      }
    });
    queue->addOperation(op);
  }
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  MutexLock hold(others.lock);
  std::string told;
  for (const std::string& line : others.lines) told += "\n  " + line;
  EXPECT_EQ(wins.load(), 1) << told;
  EXPECT_EQ(conflicts.load(), kWriters - 1) << told;
  EXPECT_TRUE(others.lines.empty()) << "writers told neither a win nor a conflict:" << told;
}

TEST_F(CloudServer, AReaderNeverMissesAChangeThatCommitsLate) {
  // The second writer waits for the first's transaction all the time the test holds it open.
  waitLongForLocks(cluster_, user_);
  auto start = fetchChanges(database_, "Events", nullptr).token;
  // Writer one saves and holds its transaction open.
  RawConnection slow(user_.connectionString);
  ASSERT_TRUE(slow.ok());
  ASSERT_EQ(slow.run("BEGIN"), "");
  ASSERT_EQ(slow.run("SELECT o_code FROM zorvel_cloud.modify_records('test.container', "
                     "'[{\"zone\":\"Events\",\"name\":\"late\",\"type\":\"Events\",\"fields\":{}}]', '[]')"),
            "0");
  // Writer two saves meanwhile (it waits for the zone), and a reader fetches in between.
  ErrorPtr secondError;
  std::thread second([&] {
    auto record = newRecord("early");
    record->setObject(Value(1), "n");
    secondError = modify(containerFor(user_)->privateCloudDatabase(), {record}).error;
  });
  // Whatever fails below, the first writer's transaction ends and the second writer is waited for.
  struct Ending {
    RawConnection& slow;
    std::thread& second;
    ~Ending() {
      if (second.joinable()) {
        slow.run("ROLLBACK");
        second.join();
      }
    }
  } ending{slow, second};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto between = fetchChanges(database_, "Events", start);
  ASSERT_EQ(between.error, nullptr) << between.error->description();
  EXPECT_TRUE(between.changed.empty()) << "neither change has committed yet";
  ASSERT_EQ(slow.run("COMMIT"), "");
  second.join();
  EXPECT_EQ(secondError, nullptr) << secondError->description();
  // From the token the reader got, both changes arrive.
  auto after = fetchChanges(database_, "Events", between.token);
  ASSERT_EQ(after.error, nullptr) << after.error->description();
  std::vector<std::string> names;
  for (auto& r : after.changed) names.push_back(r->recordID()->recordName());
  EXPECT_EQ(names, (std::vector<std::string>{"late", "early"}));
}

TEST_F(CloudServer, ValuesTheServiceCannotCarryFailTheirRecordOnly) {
  auto bad = newRecord("bad");
  bad->setObject(Value(std::string("nul\0inside", 10)), "name");
  auto good = newRecord("good");
  good->setObject(Value("fine"), "name");
  auto result = modify(database_, {bad, good});
  EXPECT_EQ(itemCodes(result.error), (std::map<std::string, std::int64_t>{{"bad", 12}}));
  ASSERT_EQ(result.saved.size(), 1u);
  EXPECT_EQ(result.saved[0]->recordID()->recordName(), "good");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

using namespace cloudtest;

// The error of one request through a container of its own on the connection string.
ErrorPtr requestError(const std::string& connectionString) {
  auto database =
      CloudContainer::createWithConnectionString("test.container", connectionString)->privateCloudDatabase();
  ErrorPtr error;
  auto op = CloudFetchRecordZonesOperation::make({CloudZoneID("Events")});
  op->setFetchRecordZonesCompletionBlock([&](auto&, const ErrorPtr& e) { error = e; });
  run(database, op);
  return error;
}

// Runs a statement that locks a table every test shares (a trigger made or dropped on the records)
// without holding the other tests up: waiting for its lock, it would queue every later reader and
// writer of the table behind it, and a test that keeps a transaction open while it reads (a reader
// that must see a late commit) would then wait on itself until its lock_timeout. So it waits only
// a moment at a time, and tries again. The administrator's answer ("" when it took it).
std::string runOnASharedTable(RawConnection& admin, const std::string& sql) {
  const std::string briefly = admin.run("SET lock_timeout = '50ms'");
  if (!briefly.empty()) return briefly;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::string answer;
  while ((answer = admin.run(sql)) == "ERROR 55P03" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return answer;
}

// A trial tells, for each modification, whether the server would take it, judging each by itself
// against the same state of the server, and keeps nothing: no record saved or deleted, no change
// numbered. An answer the server refuses a whole request with names its SQLSTATE and words.
TEST_F(CloudServer, ATrialAnswersEachModificationByItselfAndKeepsNothing) {
  RawConnection admin(cluster_.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string refuse = "trial_refuse_" + user_.name;
  for (const std::string& sql :
       {"CREATE FUNCTION public." + refuse +
            "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused by a rule of this server'; "
            "END$$",
        "CREATE TRIGGER " + refuse +
            " BEFORE INSERT OR UPDATE ON zorvel_cloud.records FOR EACH ROW WHEN (NEW.owner = '" + user_.name +
            "' AND NEW.record_name = 'refused') EXECUTE FUNCTION public." + refuse + "()"})
    ASSERT_EQ(runOnASharedTable(admin, sql), "") << sql;
  const CloudRecordPtr kept = savedRecord("kept");
  ASSERT_NE(kept, nullptr);
  const ChangesResult before = fetchChanges(database_, "Events", nullptr);
  ASSERT_EQ(before.error, nullptr);

  const auto fresh = [](const std::string& name) {
    auto record = newRecord(name);
    record->setObject(Value("new"), "name");
    return record;
  };
  auto trial = CloudTrialModifyRecordsOperation::make({{{fresh("refused")}, {}},
                                                       {{fresh("new")}, {}},
                                                       {{fresh("new")}, {}},  // the first "new" is not kept
                                                       {{}, {kept->recordID()}}});
  std::vector<ErrorPtr> answers;
  ErrorPtr failed;
  trial->setTrialCompletionBlock([&](const std::vector<ErrorPtr>& a, const ErrorPtr& e) {
    answers = a;
    failed = e;
  });
  run(database_, trial);
  EXPECT_EQ(failed, nullptr) << failed->description();
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_NE(answers[0], nullptr);
  EXPECT_EQ(cloudServerState(*answers[0]), "P0001") << answers[0]->description();
  EXPECT_EQ(answers[0]->userInfo()[kCloudErrorReasonKey], Value("refused by a rule of this server"));
  for (std::size_t i = 1; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], nullptr) << i << ": " << answers[i]->description();

  const ChangesResult after = fetchChanges(database_, "Events", before.token);
  EXPECT_EQ(after.error, nullptr);
  EXPECT_TRUE(after.changed.empty()) << after.changed.size() << " changes kept";
  EXPECT_TRUE(after.deleted.empty()) << after.deleted.size() << " deletions kept";
  EXPECT_EQ(after.token->tokenString(), before.token->tokenString());
  // The session is lent again, and serves as before.
  EXPECT_EQ(modify(database_, {fresh("after")}).error, nullptr);
  for (const std::string& sql :
       {"DROP TRIGGER " + refuse + " ON zorvel_cloud.records", "DROP FUNCTION public." + refuse + "()"})
    EXPECT_EQ(runOnASharedTable(admin, sql), "") << sql;
}

// Each row is told alike whatever the desktop's language, in which libpq would write its own words
// (those of a server without TLS, of channel binding) and the server's are in English.
TEST(CloudAccount, ASettingThatDoesNotWorkSaysWhyAndBeingOfflineIsNoAccountProblem) {
  REQUIRE_TEST_CLUSTER(cluster);
  zorvel::test::TempDir dir;
  const GermanLocale german(dir.path() / "locale");
  ASSERT_EQ(german.failure(), "");
  const User user = createUser(cluster);
  // Login roles of the server that are no account of the service: one that may log in, one that
  // may not, one whose sessions are used up, and a database the first may not connect to.
  RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string stranger = user.name + "_stranger", shut = user.name + "_shut", full = user.name + "_full";
  const std::string closed = user.name + "_closed";
  ASSERT_EQ(admin.run("CREATE ROLE " + stranger + " LOGIN PASSWORD 'stranger'"), "");
  ASSERT_EQ(admin.run("CREATE ROLE " + shut + " NOLOGIN PASSWORD 'may-not'"), "");
  ASSERT_EQ(admin.run("CREATE ROLE " + full + " LOGIN PASSWORD 'used-up' CONNECTION LIMIT 0"), "");
  ASSERT_EQ(admin.run("CREATE DATABASE " + closed), "");
  ASSERT_EQ(admin.run("REVOKE CONNECT ON DATABASE " + closed + " FROM PUBLIC"), "");
  const std::string server = "host=" + cluster.host + " port=" + cluster.port;
  const std::string account = server + " dbname=postgres user=" + user.name + " password=" + user.password;
  const char* unknownHost = "zorvel-sync.invalid";
  struct Row {
    const char* label;
    std::string connectionString;
    CloudErrorCode code;
    CloudAccountProblem problem;
    std::string reason;  // in the error's reason, when not empty
  };
  std::vector<Row> rows = {
      {"no account", "", CloudErrorCode::NotAuthenticated, CloudAccountProblem::NotConfigured, ""},
      {"a password without its \"=\"", server + " dbname=postgres user=" + user.name + " password",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::Unreadable,
       "not a connection string or URI that libpq can read"},
      {"no connection string at all", "this is = not = a connection string", CloudErrorCode::NotAuthenticated,
       CloudAccountProblem::Unreadable, ""},
      {"a wrong password", server + " dbname=postgres user=" + user.name + " password=wrong",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::Refused, "password authentication failed"},
      {"a user the server does not know", server + " dbname=postgres user=nobody_" + user.name + " password=x",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::Refused, ""},
      {"a role that may not log in", server + " dbname=postgres user=" + shut + " password=may-not",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::LoginDisabled, "is not permitted to log in"},
      {"a role that may not log in, with a wrong password", server + " dbname=postgres user=" + shut + " password=x",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::Refused, "password authentication failed"},
      {"a database the role may not connect to",
       server + " dbname=" + closed + " user=" + stranger + " password=stranger", CloudErrorCode::NotAuthenticated,
       CloudAccountProblem::Refused, "permission denied for database"},
      {"a database the server does not have", server + " dbname=nothing_here user=" + stranger + " password=stranger",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::UnknownDatabase, "\"nothing_here\" does not exist"},
      {"a role that is no account of the service", server + " dbname=postgres user=" + stranger + " password=stranger",
       CloudErrorCode::PermissionFailure, CloudAccountProblem::NotPermitted, ""},
      // The cluster offers no TLS.
      {"TLS the setting requires", account + " sslmode=require", CloudErrorCode::NotAuthenticated,
       CloudAccountProblem::NoTlsOnServer, "server does not support SSL, but SSL was required"},
      {"channel binding the setting requires", account + " channel_binding=require", CloudErrorCode::NotAuthenticated,
       CloudAccountProblem::NoTlsOnServer, "channel binding required, but SSL not in use"},
      {"channel binding, with TLS turned off", account + " sslmode=disable channel_binding=require",
       CloudErrorCode::NotAuthenticated, CloudAccountProblem::TlsTurnedOff, "channel binding required"},
      // Not the account's fault: it frees up as its sessions end.
      {"a role whose sessions are used up", server + " dbname=postgres user=" + full + " password=used-up",
       CloudErrorCode::ServiceUnavailable, CloudAccountProblem::None, ""},
      {"a server that does not answer: offline", "host=127.0.0.1 port=1 connect_timeout=2 user=me password=x",
       CloudErrorCode::NetworkUnavailable, CloudAccountProblem::None, ""},
  };
  if (resolverKnowsUnknownNames(unknownHost))
    rows.push_back({"a server name that is not known", std::string("host=") + unknownHost + " user=me password=x",
                    CloudErrorCode::NotAuthenticated, CloudAccountProblem::UnknownHost, unknownHost});
  for (const char* language : {"C", GermanLocale::kName}) {
    SCOPED_TRACE(language);
    const ProcessLocale desktop(language);
    ASSERT_TRUE(desktop.isSet());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      const ErrorPtr error = requestError(row.connectionString);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), static_cast<std::int64_t>(row.code)) << error->description();
      EXPECT_EQ(cloudAccountProblem(*error), row.problem) << error->description();
      const Value& reason = error->userInfo()[kCloudErrorReasonKey];
      if (!row.reason.empty()) {
        ASSERT_TRUE(reason.isString()) << error->description();
        EXPECT_NE(reason.asString().find(row.reason), std::string::npos) << reason.asString();
        EXPECT_NE(error->localizedDescription().find(reason.asString()), std::string::npos);
      }
      // A connection that failed is told in libpq's words, as libpq tells them.
      if (row.problem != CloudAccountProblem::NotConfigured && row.problem != CloudAccountProblem::Unreadable &&
          row.problem != CloudAccountProblem::NotPermitted) {
        const std::string said = libpqMessage(row.connectionString);
        const std::string told = error->localizedDescription();
        EXPECT_EQ(told.substr(told.size() - std::min(told.size(), said.size())), said);
      }
    }
  }
  EXPECT_EQ(admin.run("DROP DATABASE " + closed), "");
  for (const std::string& role : {stranger, shut, full}) EXPECT_EQ(admin.run("DROP ROLE " + role), "");
}

// Standard error, caught into a file while this lives.
class CaughtStandardError {
 public:
  CaughtStandardError() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  ~CaughtStandardError() { restore(); }
  CaughtStandardError(const CaughtStandardError&) = delete;
  CaughtStandardError& operator=(const CaughtStandardError&) = delete;
  // Puts standard error back and answers what was written to it meanwhile.
  std::string restore() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text_.append(buffer, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// The messages handed to the handler, which this installs while it lives.
class RecordedMessages {
 public:
  RecordedMessages() {
    setCloudMessageHandler([this](const CloudServerMessage& message) {
      MutexLock lock(mutex_);
      messages_.push_back(message);
    });
  }
  ~RecordedMessages() { setCloudMessageHandler(nullptr); }
  RecordedMessages(const RecordedMessages&) = delete;
  RecordedMessages& operator=(const RecordedMessages&) = delete;
  std::string all() {
    MutexLock lock(mutex_);
    std::string out;
    for (auto& m : messages_) out += m.severity + ": " + m.text + "\n";
    return out;
  }
  // How many messages of the severity hold the text.
  std::size_t count(const std::string& severity, const std::string& text) {
    MutexLock lock(mutex_);
    return std::count_if(messages_.begin(), messages_.end(), [&](const CloudServerMessage& message) {
      return message.severity == severity && message.text.find(text) != std::string::npos;
    });
  }

 private:
  Mutex mutex_;
  std::vector<CloudServerMessage> messages_ ZORVEL_GUARDED_BY(mutex_);
};

// A setting the test changes as the user would.
class ChangingSetting {
 public:
  void set(std::string connectionString) {
    MutexLock lock(mutex_);
    connectionString_ = std::move(connectionString);
  }
  std::string get() {
    MutexLock lock(mutex_);
    return connectionString_;
  }

 private:
  Mutex mutex_;
  std::string connectionString_ ZORVEL_GUARDED_BY(mutex_);
};

// An account problem tells of the setting it was met with: once the setting has changed (back to
// an earlier one too) it is no news of the setting in force, which a failure met since is. So for
// a setting that fails as it connects and for one that fails as it asks (a role that is no
// account of the service); an error that is no account problem always is.
TEST(CloudAccount, AFailureOfAnEarlierSettingIsNoNewsOfTheSettingInForce) {
  REQUIRE_TEST_CLUSTER(cluster);
  const User user = createUser(cluster);
  RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string stranger = user.name + "_stranger";
  ASSERT_EQ(admin.run("CREATE ROLE " + stranger + " LOGIN PASSWORD 'stranger'"), "");
  auto setting = std::make_shared<ChangingSetting>();
  auto container = CloudContainer::createWithConfigurationSource(
      "test.container", [setting] { return CloudConfiguration{setting->get()}; });
  const auto request = [&] {
    ErrorPtr error;
    auto op = CloudFetchRecordZonesOperation::make({CloudZoneID("Events")});
    op->setFetchRecordZonesCompletionBlock([&](auto&, const ErrorPtr& e) { error = e; });
    run(container->privateCloudDatabase(), op);
    return error;
  };
  const struct {
    const char* label;
    std::string connectionString;
    CloudAccountProblem problem;
  } rows[] = {
      {"a wrong password", cluster.connectionString(user.name, "wrong"), CloudAccountProblem::Refused},
      {"a role that is no account of the service", cluster.connectionString(stranger, "stranger"),
       CloudAccountProblem::NotPermitted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    setting->set(row.connectionString);
    const ErrorPtr first = request();
    ASSERT_TRUE(first);
    ASSERT_EQ(cloudAccountProblem(*first), row.problem) << first->description();
    EXPECT_TRUE(container->isOfCurrentSetting(*first));
    setting->set(user.connectionString);
    EXPECT_FALSE(container->isOfCurrentSetting(*first)) << "mended, before it is used";
    const ErrorPtr answered = request();
    ASSERT_TRUE(answered);
    EXPECT_EQ(cloudAccountProblem(*answered), CloudAccountProblem::None) << answered->description();
    EXPECT_TRUE(container->isOfCurrentSetting(*answered));
    EXPECT_FALSE(container->isOfCurrentSetting(*first)) << "mended and used";
    setting->set(row.connectionString);
    EXPECT_FALSE(container->isOfCurrentSetting(*first)) << "the setting back, before it is used";
    const ErrorPtr again = request();
    ASSERT_TRUE(again);
    EXPECT_TRUE(container->isOfCurrentSetting(*again));
    EXPECT_FALSE(container->isOfCurrentSetting(*first)) << "the setting back and used";
  }
  EXPECT_EQ(admin.run("DROP ROLE " + stranger), "");
}

// What the server says outside its answers (as it ends the sessions of a pooled connection and of
// the push connection) and libpq's own warnings reach the handler, not standard error.
TEST(CloudServerMessages, GoToTheHandlerAndNeverToStandardError) {
  REQUIRE_TEST_CLUSTER(cluster);
  const User user = createUser(cluster);
  const char* ended = "terminating connection due to administrator command";
  zorvel::test::TempDir dir;
  const std::string passwordFile = (dir.path() / "pgpass").string();
  std::ofstream(passwordFile) << "*:*:*:*:x\n";
  std::filesystem::permissions(passwordFile, std::filesystem::perms(0644));
  std::string caught;
  {
    RecordedMessages messages;
    CaughtStandardError standardError;
    auto container = containerFor(user);
    auto database = container->privateCloudDatabase();
    makeZone(database, "Events");  // its connection stays in the pool
    container->setPushHandler([](const CloudPushNotification&) {});
    ASSERT_TRUE(runMainLoopUntil([&] { return container->isListeningForPushes(); }, 20));

    RawConnection admin(cluster.adminConnectionString());
    ASSERT_TRUE(admin.ok());
    ASSERT_NE(admin.run("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = '" +
                        user.name + "'"),
              "0");
    // The push connection reads it at once; the pooled one when it is taken again.
    EXPECT_TRUE(runMainLoopUntil([&] { return messages.count("FATAL", ended) >= 1; }, 20));
    makeZone(database, "Events");
    EXPECT_EQ(messages.count("FATAL", ended), 2u) << messages.all();

    const ErrorPtr error = requestError(user.connectionString.substr(0, user.connectionString.find(" password=")) +
                                        " passfile=" + passwordFile);
    EXPECT_TRUE(error && cloudAccountProblem(*error) == CloudAccountProblem::Refused);
    EXPECT_EQ(messages.count("WARNING", "password file \"" + passwordFile + "\" has group or world access"), 1u);
    container->setPushHandler(nullptr);
    RunLoop::main().runFor(0.1);
    caught = standardError.restore();
  }
  EXPECT_EQ(caught.find(ended), std::string::npos) << caught;
  EXPECT_EQ(caught.find("password file"), std::string::npos) << caught;
}

// A setting libpq cannot read is told in its words, which must not carry the password.
TEST(CloudAccount, AnUnreadableSettingNeverShowsItsPassword) {
  const std::string secret = "Tr0ub4dor";
  const struct {
    const char* label;
    std::string connectionString;
  } rows[] = {
      {"a URI with an unclosed IPv6 bracket", "postgresql://alice:" + secret + "@[sync.example.org/zorvel"},
      {"a URI whose password holds a bare %", "postgresql://alice:" + secret + "%zz@sync.example.org/zorvel"},
      {"a password with a space, unquoted", "host=sync.example.org dbname=zorvel user=alice password=x " + secret},
      // libpq reads these as the password "pa" and a host or database name that holds the rest.
      {"a URI whose password holds an \"@\" as written",
       "postgresql://alice:pa@" + secret + "@sync.example.org/zorvel"},
      {"a URI whose password holds a \"/\" as written", "postgresql://alice:pa/" + secret + "@sync.example.org/zorvel"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ErrorPtr error = requestError(row.connectionString);
    ASSERT_TRUE(error);
    ASSERT_EQ(cloudAccountProblem(*error), CloudAccountProblem::Unreadable) << error->description();
    EXPECT_EQ(error->description().find(secret), std::string::npos) << error->description();
    EXPECT_EQ(error->localizedDescription().find(secret), std::string::npos) << error->localizedDescription();
    const Value& reason = error->userInfo()[kCloudErrorReasonKey];
    if (reason.isString()) EXPECT_EQ(reason.asString().find(secret), std::string::npos) << reason.asString();
    // Nor what else is told of the setting: the host watched, the database named.
    const CloudConfiguration configuration{row.connectionString};
    EXPECT_EQ(configuration.reachabilityHost().find(secret), std::string::npos) << configuration.reachabilityHost();
    EXPECT_EQ(configuration.databaseName().find(secret), std::string::npos) << configuration.databaseName();
  }
}

// A setting libpq reads but cannot connect with is told in libpq's words, which quote its values:
// one run together with the password ("port=5432password=...") must not show the password.
TEST(CloudAccount, AFailedConnectionNeverShowsThePassword) {
  REQUIRE_TEST_CLUSTER(cluster);
  const std::string secret = "Tr0ub4dor";
  const std::string server = "host=" + cluster.host + " port=" + cluster.port + " dbname=postgres";
  const struct {
    const char* label;
    std::string connectionString;
    std::string said;  // in the description: the reason is still told
  } rows[] = {
      {"the port run together with the password",
       "host=" + cluster.host + " port=" + cluster.port + "password=" + secret + " dbname=postgres user=alice",
       "for connection option \"port\""},
      {"the connect timeout run together with the password", server + " user=alice connect_timeout=5password=" + secret,
       "for connection option \"connect_timeout\""},
      {"the TLS mode run together with the password", server + " user=alice sslmode=requirepassword=" + secret,
       "invalid sslmode value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const ErrorPtr error = requestError(row.connectionString);
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find(row.said), std::string::npos) << error->description();
    EXPECT_EQ(error->description().find(secret), std::string::npos) << error->description();
    EXPECT_EQ(error->localizedDescription().find(secret), std::string::npos) << error->localizedDescription();
    const Value& reason = error->userInfo()[kCloudErrorReasonKey];
    if (reason.isString()) EXPECT_EQ(reason.asString().find(secret), std::string::npos) << reason.asString();
  }
}

// A listening socket on loopback that never answers: either it takes connections and says nothing,
// or its queue of connections is full, so that a new one is never made.
class SilentServer {
 public:
  explicit SilentServer(bool takesConnections) {
    int port = 0;
    listener_ = listenOnLoopback(takesConnections ? 8 : 0, port);
    if (port == 0) return;
    if (!takesConnections) {  // one connection waiting to be accepted fills a queue of none
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      filler_ = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    }
    port_ = port;
  }
  ~SilentServer() {
    if (filler_ >= 0) close(filler_);
    close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A server that does not answer is left after the connect timeout (2 s at least), which applies to
// each address tried, and is no account problem; the next address is then tried.
TEST(CloudAccount, AServerThatDoesNotAnswerIsLeftAfterTheConnectTimeoutOfEachAddress) {
  REQUIRE_TEST_CLUSTER(cluster);
  const User user = createUser(cluster);
  SilentServer quiet(true);
  SilentServer full(false);
  ASSERT_NE(quiet.port(), "0");
  ASSERT_NE(full.port(), "0");
  const std::string account = " dbname=postgres user=" + user.name + " password=" + user.password;
  const struct {
    const char* label;
    std::string connectionString;
    bool made;
    double seconds;  // at least
  } rows[] = {
      {"a server that takes the connection and says nothing, a timeout of 1 taken as 2",
       "host=127.0.0.1 port=" + quiet.port() + account + " connect_timeout=1", false, 2},
      {"a server whose connection is never made", "host=127.0.0.1 port=" + full.port() + account + " connect_timeout=2",
       false, 2},
      {"a first host that does not answer, then the server",
       "host=127.0.0.1," + cluster.host + " port=" + full.port() + "," + cluster.port + account + " connect_timeout=3",
       true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto start = std::chrono::steady_clock::now();
    const ErrorPtr error = requestError(row.connectionString);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (row.made) {  // the server answered: there is no such zone
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), static_cast<std::int64_t>(CloudErrorCode::PartialFailure)) << error->description();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), static_cast<std::int64_t>(CloudErrorCode::NetworkUnavailable)) << error->description();
      EXPECT_EQ(cloudAccountProblem(*error), CloudAccountProblem::None) << error->description();
    }
    EXPECT_GE(seconds, row.seconds - 0.1);
    EXPECT_LT(seconds, row.seconds + 5);
  }
}

// A warning the server gives as the session starts (a database whose collation version no longer
// matches the system's, as after an upgrade of the server's system) reaches the handler, not
// standard error.
TEST(CloudServerMessages, AWarningAsTheSessionStartsGoesToTheHandler) {
  REQUIRE_TEST_CLUSTER(cluster);
  RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string name = "zorvel_mismatch_" + std::to_string(getpid());
  const std::string made =
      admin.run("CREATE DATABASE " + name + " TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en' LOCALE 'C.UTF-8'");
  if (!made.empty()) GTEST_SKIP() << "no ICU in the server: " << made;
  EXPECT_EQ(admin.run("UPDATE pg_database SET datcollversion = '0.0' WHERE datname = '" + name + "'"), "");
  const char* warning = "has a collation version mismatch";
  std::string caught;
  std::string told;
  {
    RecordedMessages messages;
    CaughtStandardError standardError;
    // The administrator is no account of the service: the request fails after the session started.
    static_cast<void>(requestError(cluster.adminConnectionString() + " dbname=" + name));
    caught = standardError.restore();
    told = messages.all();
  }
  EXPECT_EQ(admin.run("DROP DATABASE " + name), "");
  EXPECT_EQ(caught.find(warning), std::string::npos) << caught;
  EXPECT_NE(told.find(warning), std::string::npos) << told;
}

// A stand-in server on loopback that declines TLS and asks for the password in clear text, as a
// host on the way, or one the server's name was made to point at, can; what it was sent.
class ClearTextServer {
 public:
  ClearTextServer() {
    listener_ = listenOnLoopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClearTextServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  ClearTextServer(const ClearTextServer&) = delete;
  ClearTextServer& operator=(const ClearTextServer&) = delete;
  int port() const { return port_; }
  std::string received() {
    MutexLock lock(mutex_);
    return received_;
  }

 private:
  static bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = read(fd, bytes, size);
      if (n <= 0) return false;
      bytes += n;
      size -= std::size_t(n);
    }
    return true;
  }
  // One message without a type byte (a start-up packet); its body.
  static std::optional<std::string> readPacket(int fd) {
    std::uint32_t length = 0;
    if (!readAll(fd, &length, 4) || ntohl(length) < 4 || ntohl(length) > 10000) return std::nullopt;
    std::string body(ntohl(length) - 4, '\0');
    if (!readAll(fd, body.data(), body.size())) return std::nullopt;
    return body;
  }
  void serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      for (;;) {
        auto packet = readPacket(fd);
        if (!packet || packet->size() < 4) break;
        std::uint32_t code = 0;
        std::memcpy(&code, packet->data(), 4);
        if (ntohl(code) == 80877103 || ntohl(code) == 80877104) {  // TLS or GSS encryption asked: no
          if (write(fd, "N", 1) != 1) break;
          continue;
        }
        const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};  // the password, in clear text
        if (write(fd, ask, sizeof ask) != sizeof ask) break;
        char type = 0;
        if (!readAll(fd, &type, 1)) break;
        if (auto answer = readPacket(fd)) {
          MutexLock lock(mutex_);
          received_ += std::string(1, type) + *answer;
        }
        break;
      }
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  Mutex mutex_;
  std::string received_ ZORVEL_GUARDED_BY(mutex_);
};

// The README's setting for a computer, on the server it names or anything that answers in its
// place: its password goes to no server that will not talk TLS.
TEST(CloudAccount, TheReadmesSettingGivesItsPasswordToNoServerWithoutTls) {
  std::ifstream file(ZORVEL_README_FILE);
  std::stringstream text;
  text << file.rdbuf();
  std::smatch found;
  const std::string readme = text.str();
  ASSERT_TRUE(
      std::regex_search(readme, found, std::regex(R"(<!-- zorvel-server: setting [^>]*-->\n```[a-z]*\n([^\n]*)\n)")));
  const std::string setting = found[1];
  std::smatch password;
  ASSERT_TRUE(std::regex_search(setting, password, std::regex(R"(password=(\S+))"))) << setting;
  ClearTextServer server;
  ASSERT_NE(server.port(), 0);
  const std::string elsewhere =
      std::regex_replace(setting, std::regex(R"(host=\S+)"), "host=127.0.0.1 port=" + std::to_string(server.port()));
  const ErrorPtr error = requestError(elsewhere + " connect_timeout=5");
  EXPECT_TRUE(error);
  EXPECT_EQ(server.received().find(password[1].str()), std::string::npos) << "sent: " << server.received();
}

}  // namespace
}  // namespace platform
