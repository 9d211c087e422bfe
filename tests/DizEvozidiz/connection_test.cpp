/*
 * Tests of a store connection, all on the shared StoreFixture's database and its put and get
 * helpers, which by default use the collection "things". The tests cover pinned views of
 * long-lived read transactions and the commit counter behind them, then the modified notifications
 * and the changesets they carry. They go on to rollback, commits and begins made to fail (through
 * the VFS shim's fault hook or a raw BEGIN), connections that could not open, the pool of released
 * handles, vacuum and backup, and readers running beside a writer. Most tests commit on one
 * connection and check what a second one sees or evicts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizVfsShimInternal.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/notification_center.h"
#include "support/temp_dir.h"
#include "transaction_test_support.h"

namespace {

using platform::Value;

using diztest::StoreFixture;

// ---------------------------------------------------------------------------------------------

using DizConnectionSnapshots = StoreFixture;

// A row removed by itself is told apart from one changed, from another collection's and from a
// whole collection cleared (what a reader needs to tell a deletion from a row it cannot read now).
TEST_F(DizConnectionSnapshots, DidRemoveKeyTellsOnlyARowTheCommitRemovedByItself) {
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  for (const char* key : {"a", "b", "c"}) put(writer, key, Value("one"));
  // Pins the reader before the two commits, so its next begin returns exactly their two
  // notifications, in commit order.
  reader->beginLongLivedReadTransaction();
  // First commit: a removed, b changed, c removed then set again, and a removed in "others", where
  // no row a was ever put.
  ASSERT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.removeObjectForKey("a", "things");
    t.setObject(Value("two"), "b", "things");
    t.removeObjectForKey("c", "things");
    t.setObject(Value("again"), "c", "things");
    t.removeObjectForKey("a", "others");
  }));
  // Second commit: clearing the whole collection is reported by notifications[1] alone.
  ASSERT_TRUE(
      writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInCollection("things"); }));
  const auto notifications = reader->beginLongLivedReadTransaction();
  ASSERT_EQ(notifications.size(), 2u);
  const struct {
    const char* label;
    const char* key;
    const char* collection;
    std::vector<platform::NotificationPtr> notifications;
    bool removed;
  } cases[] = {
      {"removed", "a", "things", {notifications[0]}, true},
      {"changed", "b", "things", {notifications[0]}, false},
      {"removed and set again", "c", "things", {notifications[0]}, true},
      {"removed in another collection only", "b", "others", {notifications[0]}, false},
      {"its collection cleared", "b", "things", {notifications[1]}, false},
      {"in one of several commits", "a", "things", notifications, true},
      {"never there", "z", "things", notifications, false},
  };
  // Removing then setting c still counts as a removal, while a cleared collection does not count
  // as its keys removed one by one. Over both notifications, a is true because the first commit
  // removed it.
  for (const auto& c : cases)
    EXPECT_EQ(DizEvozidizConnection::didRemoveKey(c.key, c.collection, c.notifications), c.removed) << c.label;
}

TEST_F(DizConnectionSnapshots, LongLivedReaderKeepsItsSnapshotWhileOthersCommit) {
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  put(writer, "a", Value("one"));

  // The first pin has no commits behind it, so the list is empty.
  EXPECT_TRUE(reader->beginLongLivedReadTransaction().empty());
  EXPECT_EQ(get(reader, "a"), Value("one"));

  // These commits land after the pin, so the reader keeps seeing "one" and no b until it moves
  // forward.
  put(writer, "a", Value("two"));
  put(writer, "b", Value("three"));
  EXPECT_EQ(get(reader, "a"), Value("one"));
  EXPECT_TRUE(get(reader, "b").isNil());

  // Moving the pin forward returns one notification per commit since the last pin, here two, with
  // rising snapshot numbers.
  auto notifications = reader->beginLongLivedReadTransaction();
  ASSERT_EQ(notifications.size(), 2u);
  EXPECT_LT(notifications[0]->userInfo()["snapshot"].asUInt64(), notifications[1]->userInfo()["snapshot"].asUInt64());
  // The first notification covers only the commit that changed a.
  EXPECT_TRUE(DizEvozidizConnection::hasChangeForKey("a", "things", {notifications[0]}));
  EXPECT_FALSE(DizEvozidizConnection::hasChangeForKey("b", "things", {notifications[0]}));
  EXPECT_EQ(get(reader, "a"), Value("two"));
  EXPECT_EQ(get(reader, "b"), Value("three"));

  put(writer, "c", Value("four"));
  // Ending returns the notifications since the last pin (one, for c); a second end, with no pin
  // held, returns nothing.
  auto ended = reader->endLongLivedReadTransaction();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->size(), 1u);
  EXPECT_FALSE(reader->isInLongLivedReadTransaction());
  EXPECT_FALSE(reader->endLongLivedReadTransaction().has_value());
  EXPECT_EQ(get(reader, "c"), Value("four"));
}

TEST_F(DizConnectionSnapshots, ReadWriteOnPinnedConnectionRaisesWhenEnabledAndEndsItOtherwise) {
  auto connection = database->newConnection();
  connection->beginLongLivedReadTransaction();
  connection->enableExceptionsForImplicitlyEndingLongLivedReadTransaction();
  // With exceptions enabled, a write on a pinned connection throws before the block commits
  // anything.
  try {
    put(connection, "a", Value(1));
    FAIL() << "expected an exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "DizEvozidizException");
    EXPECT_NE(e.reason().find("had long-lived read transaction implicitly ended by executing a read-write "
                              "transaction."),
              std::string::npos);
    EXPECT_EQ(e.reason().rfind("Database <DizEvozidizConnection: ", 0), 0u);
  }
  // After the exception the pin is still held and a was never written.
  EXPECT_TRUE(connection->isInLongLivedReadTransaction());
  EXPECT_TRUE(get(connection, "a").isNil());

  // With exceptions disabled the write ends the pin instead, logging a line that names both
  // descriptions, and goes through.
  connection->disableExceptionsForImplicitlyEndingLongLivedReadTransaction();
  diztest::LogCapture log;
  put(connection, "a", Value(1));
  EXPECT_FALSE(connection->isInLongLivedReadTransaction());
  EXPECT_TRUE(log->contains(platform::format(
      "DizEvozidizConnection: Implicitly ending long-lived read transaction on connection %@, database %@",
      connection->description(), database->description())));
  EXPECT_TRUE(log->contains("on connection <DizEvozidizConnection: 0x"));
  EXPECT_TRUE(log->contains(", database <DizEvozidiz: 0x"));
  EXPECT_EQ(get(connection, "a"), Value(1));
}

// The counter moves by one per commit that changed rows, and the stored counter matches the
// connection's and the database's.
TEST_F(DizConnectionSnapshots, CommitCounterAdvancesOnlyForChangesAndIsStored) {
  auto connection = database->newConnection();
  const std::uint64_t start = connection->snapshot();
  for (int i = 0; i < 3; ++i) put(connection, "k" + std::to_string(i), Value(i));
  EXPECT_EQ(connection->snapshot(), start + 3);
  EXPECT_EQ(database->snapshot(), start + 3);
  EXPECT_EQ(storedCounter(), start + 3);

  // An empty read-write transaction commits nothing, so neither the counter nor the stored value
  // moves.
  EXPECT_TRUE(connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction&) {}));
  EXPECT_EQ(connection->snapshot(), start + 3);
  EXPECT_EQ(storedCounter(), start + 3);
}

TEST_F(DizConnectionSnapshots, ResetOfACurrentLongLivedReaderKeepsItsViewAndReleasesTheWriteQueue) {
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  put(writer, "a", Value(1));
  reader->beginLongLivedReadTransaction();
  // The reader is already at the latest snapshot. The flush that follows waits until the reset has
  // run on its queue.
  DizInternal(*reader).maybeResetLongLivedReadTransaction();
  bool flushed = false;
  reader->flushTransactionsWithCompletionQueue(nullptr, [&] { flushed = true; });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return flushed; }, 5));
  EXPECT_TRUE(reader->isInLongLivedReadTransaction());
  EXPECT_EQ(get(reader, "a"), Value(1));

  // An asynchronous write must complete, which fails if the reset left the write queue suspended.
  bool written = false;
  writer->asyncReadWriteWithBlock([](DizEvozidizReadWriteTransaction& t) { t.setObject(Value(2), "a", "things"); },
                                  [&] { written = true; });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return written; }, 5)) << "the write queue stayed suspended";
  // The reader keeps its pinned value until it begins again, which brings one notification and the
  // new value.
  EXPECT_EQ(get(reader, "a"), Value(1));
  EXPECT_EQ(reader->beginLongLivedReadTransaction().size(), 1u);
  EXPECT_EQ(get(reader, "a"), Value(2));
}

TEST_F(DizConnectionSnapshots, KeyCacheLimitFollowsTheEnabledCaches) {
  struct Case {
    bool objects;
    std::uint64_t objectLimit;
    bool metadata;
    std::uint64_t metadataLimit;
    std::uint64_t keyLimit;
  };
  // The cases trace one rule. The key cache limit is 0 when an enabled cache's limit is 0.
  // Otherwise it is the larger of 500 and the enabled caches' limits: with none enabled it is 500,
  // with 400 enabled it is 500, with 1000 and 200 enabled it is 1000.
  for (const Case& c :
       {Case{false, 250, false, 250, 500}, Case{true, 0, false, 250, 0}, Case{true, 1000, true, 200, 1000},
        Case{true, 400, false, 0, 500}, Case{true, 100, true, 0, 0}}) {
    database->setDefaultObjectCacheEnabled(c.objects);
    database->setDefaultObjectCacheLimit(c.objectLimit);
    database->setDefaultMetadataCacheEnabled(c.metadata);
    database->setDefaultMetadataCacheLimit(c.metadataLimit);
    auto connection = database->newConnection();
    EXPECT_EQ(connection->keyCacheLimit(), c.keyLimit) << c.objects << " " << c.objectLimit << " " << c.metadata;
  }
  auto connection = database->newConnection();
  // The raw value 3 reads back as DizEvozidizPolicyContainment.
  connection->setObjectPolicy(3);
  EXPECT_EQ(connection->objectPolicy(), DizEvozidizPolicyContainment);
}

// ---------------------------------------------------------------------------------------------

struct PolicyCase {
  // Used as the generated test's name suffix.
  const char* name;
  std::int64_t policy;
  // Whether the reader's object cache should hold the new value after the writer's changeset
  // arrives.
  bool expectCached;
};

class DizConnectionChangesetPolicy : public StoreFixture, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(DizConnectionChangesetPolicy, OtherConnectionsCacheFollowsItsPolicy) {
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  // The writer's policy decides what its changeset carries, the reader's what it does with it.
  writer->setObjectPolicy(GetParam().policy);
  reader->setObjectPolicy(GetParam().policy);
  put(writer, "a", Value("old"));
  // Reading a through the reader puts it in the reader's object cache before the second write.
  EXPECT_EQ(get(reader, "a"), Value("old"));  // now cached by the reader

  put(writer, "a", Value("new"));
  reader->readWithBlock([&](DizEvozidizReadTransaction&) {
    auto key = DizCollectionKey::make("things", "a");
    // Looks straight into the reader's object cache inside a read transaction, by which point the
    // writer's changeset has been applied.
    Value* cached = DizInternal(*reader).objectCache->objectForKey(key);
    // Share and Copy leave the new value in the cache; Containment leaves no entry, so the value
    // must be read again.
    if (GetParam().expectCached) {
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(*cached, Value("new"));
    } else {
      EXPECT_EQ(cached, nullptr);
    }
  });
  EXPECT_EQ(get(reader, "a"), Value("new"));
}

INSTANTIATE_TEST_SUITE_P(Policies, DizConnectionChangesetPolicy,
                         ::testing::Values(PolicyCase{"Containment", DizEvozidizPolicyContainment, false},
                                           PolicyCase{"Share", DizEvozidizPolicyShare, true},
                                           PolicyCase{"Copy", DizEvozidizPolicyCopy, true}),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

using DizConnectionChangesets = StoreFixture;

TEST_F(DizConnectionChangesets, RemovalsEvictFromOtherConnectionsCaches) {
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  put(writer, "a", Value(1));
  put(writer, "b", Value(2), "other");
  EXPECT_EQ(get(reader, "a"), Value(1));
  EXPECT_EQ(get(reader, "b", "other"), Value(2));

  // Clearing "things" evicts the reader's cached a but leaves b in "other" cached.
  EXPECT_TRUE(
      writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInCollection("things"); }));
  EXPECT_TRUE(get(reader, "a").isNil());
  EXPECT_EQ(get(reader, "b", "other"), Value(2));
}

TEST_F(DizConnectionChangesets, NotificationArrivesOnMainQueueWithChangesAndCustomObject) {
  auto writer = database->newConnection();
  std::vector<platform::NotificationPtr> received;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), nullptr, nullptr,
      [&](const platform::NotificationPtr& n) { received.push_back(n); });

  EXPECT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value("x"), "a", "things");
    t.setDizEvozidizModifiedNotificationCustomObject(Value("tag"));
  }));
  EXPECT_TRUE(
      writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) { t.removeObjectForKey("a", "things"); }));
  // The empty commit and the rolled-back one must add nothing, so exactly two notifications are
  // expected.
  EXPECT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction&) {}));  // changes nothing: no notification
  EXPECT_FALSE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value("y"), "b", "things");
    t.rollback();  // rolled back: no notification
  }));

  // After the two arrive, the loop runs a moment longer so that any third, unexpected notification
  // would show up in the count.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return received.size() >= 2; }, 5));
  platform::runMainLoopUntil([] { return false; }, 0.05);
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  ASSERT_EQ(received.size(), 2u);

  const Value& first = received[0]->userInfo();
  // The custom object set inside the transaction appears under "custom" in the first
  // notification's user info.
  EXPECT_EQ(first["custom"], Value("tag"));
  EXPECT_EQ(first["connection"].as<DizEvozidizConnection>(), writer);
  EXPECT_TRUE(DizEvozidizConnection::hasObjectChangeForKey("a", "things", {received[0]}));
  EXPECT_FALSE(DizEvozidizConnection::hasChangeForCollection("elsewhere", {received[0]}));
  EXPECT_TRUE(DizEvozidizConnection::hasChangeForKey("a", "things", {received[1]}));
  // A removal counts as a change whichever kinds are asked for.
  EXPECT_TRUE(DizEvozidizConnection::hasMetadataChangeForKey("a", "things", {received[1]}));
  // Neither commit cleared the collection, and the changed keys over both notifications are just
  // a.
  EXPECT_FALSE(DizEvozidizConnection::didClearCollection("things", received));
  std::vector<std::string> keys;
  DizEvozidizConnection::enumerateChangedKeysInCollection("things", received,
                                                          [&](const std::string& k, bool&) { keys.push_back(k); });
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

// The key-set queries tell object changes from metadata changes, in the collection asked about.
TEST_F(DizConnectionChangesets, AnyKeysQueriesTellObjectFromMetadataChanges) {
  auto writer = database->newConnection();
  put(writer, "a", Value(1));
  put(writer, "b", Value(1));
  // Drains the notifications of the setup puts so the observer sees only the commit below.
  drainMainQueue();
  platform::NotificationPtr received;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), database, nullptr,
      [&](const platform::NotificationPtr& n) { received = n; });
  // One row gets a new object only and the other gets new metadata only, so the two query kinds
  // can be told apart.
  ASSERT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.replaceObject(Value(2), "a", "things");
    t.replaceMetadata(Value("meta"), "b", "things");
  }));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return received != nullptr; }, 5));
  platform::NotificationCenter::defaultCenter()->removeObserver(token);

  using Query = bool (*)(const std::unordered_set<std::string>&, const std::string&,
                         const std::vector<platform::NotificationPtr>&);
  struct Case {
    const char* label;
    Query query;
    std::unordered_set<std::string> keys;
    const char* collection;
    bool expected;
  };
  // The static queries share one signature, so the table can hold either one as a plain function
  // pointer.
  const Query objects = &DizEvozidizConnection::hasObjectChangeForAnyKeys;
  const Query metadata = &DizEvozidizConnection::hasMetadataChangeForAnyKeys;
  const std::vector<Case> cases = {
      {"object of a changed object", objects, {"a"}, "things", true},
      {"object of a changed metadata", objects, {"b"}, "things", false},
      {"metadata of a changed metadata", metadata, {"b"}, "things", true},
      {"metadata of a changed object", metadata, {"a"}, "things", false},
      {"one of several keys", metadata, {"x", "b", "y"}, "things", true},
      {"no key changed", objects, {"x", "y"}, "things", false},
      {"another collection", objects, {"a"}, "elsewhere", false},
      {"an empty key set", objects, {}, "things", false},
  };
  // An empty key set and a key in another collection both answer false.
  for (const auto& c : cases) EXPECT_EQ(c.query(c.keys, c.collection, {received}), c.expected) << c.label;
  // The combined query is true when either kind of change touches any key asked for.
  EXPECT_TRUE(DizEvozidizConnection::hasChangeForAnyKeys({"a", "b"}, "things", {received}));
}

// The notification tells which rows and collections changed, as DizSet facades over the commit's
// records, and never carries the values.
TEST_F(DizConnectionChangesets, ExternalChangesetCarriesSetsOfChangedRows) {
  auto writer = database->newConnection();
  put(writer, "b", Value(1));
  put(writer, "c", Value(1));
  put(writer, "x", Value(1), "gone");
  // Drains the setup puts' notifications so the observer receives only the four-part commit.
  drainMainQueue();
  platform::NotificationPtr received;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), database, nullptr,
      [&](const platform::NotificationPtr& n) { received = n; });
  EXPECT_TRUE(writer->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value("new"), "a", "things");
    t.replaceMetadata(Value("meta"), "b", "things");
    t.removeObjectForKey("c", "things");
    t.removeAllObjectsInCollection("gone");
  }));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return received != nullptr; }, 5));
  platform::NotificationCenter::defaultCenter()->removeObserver(token);

  const Value& info = received->userInfo();
  // Members of the row sets are collection keys in "things", wrapped in a Value.
  auto key = [](const char* k) { return Value(DizCollectionKey::make("things", k)); };
  struct Expected {
    const char* name;
    std::vector<Value> members;
  };
  // Setting an object also replaces the row's metadata.
  for (const Expected& e : {Expected{"objectChanges", {key("a")}}, Expected{"metadataChanges", {key("a"), key("b")}},
                            Expected{"removedKeys", {key("c")}}, Expected{"removedCollections", {Value("gone")}}}) {
    SCOPED_TRACE(e.name);
    // Each entry must be a DizSet whose count matches and which holds every expected member.
    auto set = info[e.name].as<DizSet>();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->count(), e.members.size());
    for (const Value& member : e.members) EXPECT_TRUE(set->containsObject(member));
    // Enumerating the set also checks that it holds no member beyond those expected.
    set->enumerateObjectsUsingBlock([&](const Value& member, bool&) {
      EXPECT_NE(std::find(e.members.begin(), e.members.end(), member), e.members.end());
    });
  }
  // The value written, "new", is never a member of the set.
  EXPECT_FALSE(info["objectChanges"].as<DizSet>()->containsObject(Value("new"))) << "never the values";
}

// ---------------------------------------------------------------------------------------------

using DizConnectionRollback = StoreFixture;

TEST_F(DizConnectionRollback, DropsKeyCacheEntriesSoReusedRowidsReadTheRightRow) {
  auto connection = database->newConnection();
  auto other = database->newConnection();
  const std::uint64_t before = connection->snapshot();
  // A rolled-back transaction returns false and leaves the snapshot counter where it was.
  EXPECT_FALSE(connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value("ghost"), "ghost", "things");
    t.rollback();
  }));
  EXPECT_EQ(connection->snapshot(), before);
  // SQLite hands the rolled-back row's rowid to the next insert, here by another connection.
  put(other, "real", Value("real"));
  std::int64_t rowid = 0;
  // Rowid of the row the other connection inserted.
  other->readWithBlock([&](DizEvozidizReadTransaction& t) { ASSERT_TRUE(t.getRowid(&rowid, "real", "things")); });
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    // The rolling-back connection must map that rowid to "real", so no key-cache entry of the
    // ghost row remains.
    auto key = t.collectionKeyForRowid(rowid);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key(), "real");
    // The ghost row has no rowid at all after the rollback.
    EXPECT_FALSE(t.getRowid(nullptr, "ghost", "things"));
  });
}

TEST_F(DizConnectionRollback, BlockThatThrowsRollsBack) {
  auto connection = database->newConnection();
  // The block's exception propagates out of the call, and the write it made is discarded.
  EXPECT_THROW((void)connection->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(1), "a", "things");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_TRUE(get(connection, "a").isNil());
  // The connection still commits normally afterwards.
  put(connection, "a", Value(2));
  EXPECT_EQ(get(connection, "a"), Value(2));
}

// ---------------------------------------------------------------------------------------------

struct FaultState {
  // Atomic because the test thread sets it while the hook reads it from whichever thread does the
  // store's I/O.
  std::atomic<bool> failSync{false};
};

// Fault hook for the VFS shim. It returns SQLITE_IOERR for every sync and write while the flag is
// set, and SQLITE_OK for any other operation and at any other time.
int failSyncs(void* context, diz_file*, diz_io_op op) {
  auto* state = static_cast<FaultState*>(context);
  return (op == diz_io_op::sync || op == diz_io_op::write) && state->failSync ? SQLITE_IOERR : SQLITE_OK;
}

using DizConnectionFailures = StoreFixture;

TEST_F(DizConnectionFailures, FailedCommitPublishesNothingAndKeepsTheCounter) {
  auto writer = database->newConnection();
  auto reader = database->newConnection();
  put(writer, "a", Value("before"));
  EXPECT_EQ(get(reader, "a"), Value("before"));
  const std::uint64_t counter = writer->snapshot();
  // Drains the setup commit's notification so the counter below sees only the failing commit.
  drainMainQueue();

  std::atomic<int> notifications{0};
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), nullptr, nullptr,
      [&](const platform::NotificationPtr&) { ++notifications; });

  FaultState faults;
  diztest::LogCapture log;
  // The hook goes in before the flag is raised, and the flag is lowered before the hook is
  // removed.
  diz_vfs_shim_set_fault_hook(DizInternal(*database).vfsShim(), &failSyncs, &faults);
  faults.failSync = true;
  platform::ErrorPtr error;
  // With writes and syncs failing, the commit fails and reports DizEvozidizErrorCommitFailed
  // through the error argument.
  EXPECT_FALSE(writer->readWriteWithBlock(
      [](DizEvozidizReadWriteTransaction& t) { t.setObject(Value("after"), "a", "things"); }, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), DizEvozidizErrorCommitFailed);
  faults.failSync = false;
  diz_vfs_shim_set_fault_hook(DizInternal(*database).vfsShim(), nullptr, nullptr);

  // Gives any notification of the failed commit a tenth of a second on the main loop to arrive.
  platform::runMainLoopUntil([] { return false; }, 0.1);
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  EXPECT_EQ(notifications.load(), 0);
  // 10 is SQLITE_IOERR, the code the hook returned.
  EXPECT_TRUE(log->contains("DizEvozidizTransaction: Couldn't commit transaction: 10 "));
  EXPECT_EQ(writer->snapshot(), counter);
  EXPECT_EQ(database->snapshot(), counter);
  // Neither connection may have kept "after" in its cache from the failed commit.
  EXPECT_EQ(get(writer, "a"), Value("before"));  // not served from a stale cache
  EXPECT_EQ(get(reader, "a"), Value("before"));

  // The next commit succeeds and moves the counter by exactly one from where the failure left it.
  put(writer, "a", Value("later"));
  EXPECT_EQ(writer->snapshot(), counter + 1);
  EXPECT_EQ(get(reader, "a"), Value("later"));
}

TEST_F(DizConnectionFailures, FailedBeginIsReportedAndRunsNoBlock) {
  auto connection = database->newConnection();
  put(connection, "a", Value(1));
  const std::uint64_t counter = connection->snapshot();
  // An open SQL transaction on the handle makes the next BEGIN fail.
  // (The connection is idle, so the test thread may use its handle.)
  ASSERT_EQ(sqlite3_exec(DizInternal(*connection).db, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
  bool ran = false;
  platform::ErrorPtr error;
  diztest::LogCapture log;
  // The failed BEGIN means the block never runs and the call returns false.
  EXPECT_FALSE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction&) { ran = true; }, &error));
  EXPECT_FALSE(ran);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), DizEvozidizErrorDomain);
  EXPECT_EQ(error->code(), DizEvozidizErrorBeginFailed);
  // The SQLite code of the failed BEGIN is SQLITE_ERROR, the same 1 as in the logged line.
  EXPECT_EQ(error->userInfo()[DizEvozidizSQLiteResultCodeKey].asInt64(), SQLITE_ERROR);
  EXPECT_TRUE(log->contains("DizEvozidizTransaction: Couldn't begin immediate transaction: 1 "));
  EXPECT_EQ(connection->snapshot(), counter);
  // Ends the raw transaction so the connection can begin its own again.
  sqlite3_exec(DizInternal(*connection).db, "ROLLBACK;", nullptr, nullptr, nullptr);
  put(connection, "a", Value(2));
  EXPECT_EQ(get(connection, "a"), Value(2));
}

TEST_F(DizConnectionFailures, ConnectionWhoseOpenFailedRefusesTransactionsAndIsNeverPooled) {
  // Put a directory where the file was: the database keeps its open handle, new opens fail.
  std::filesystem::rename(path, path + ".moved");
  std::filesystem::create_directory(path);
  {
    // This connection opens its own handle after the swap, so that open fails.
    auto connection = database->newConnection();
    EXPECT_FALSE(connection->isUsable());
    // A read on the unusable connection throws, and a read-write call returns false with
    // DizEvozidizErrorConnectionUnusable without running the block.
    EXPECT_THROW(get(connection, "a"), platform::Exception);
    platform::ErrorPtr error;
    bool ran = false;
    EXPECT_FALSE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction&) { ran = true; }, &error));
    EXPECT_FALSE(ran);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), DizEvozidizErrorConnectionUnusable);
  }
  // The failed connection's release puts nothing into the pool.
  EXPECT_EQ(database->connectionPoolCount(), 0u);
  // Puts the file back so the fixture finds it where it was.
  std::filesystem::remove(path);
  std::filesystem::rename(path + ".moved", path);
}

// ---------------------------------------------------------------------------------------------

using DizConnectionPool = StoreFixture;

TEST_F(DizConnectionPool, ReleasedHandlesAreReusedAndTheMaximumIsKept) {
  database->setConnectionPoolLifetime(0);
  {
    std::vector<DizEvozidizConnection::Ptr> connections;
    // Each of the six connections commits once, so each has an open handle before the scope
    // releases them all.
    for (int i = 0; i < 6; ++i) {
      connections.push_back(database->newConnection());
      put(connections.back(), "k" + std::to_string(i), Value(i));
    }
  }
  drainMainQueue();
  EXPECT_EQ(database->connectionPoolCount(), 5u);  // the sixth was refused and closed
  {
    // A new connection takes a handle from the pool (5 down to 4) and sees every earlier commit.
    auto reused = database->newConnection();
    EXPECT_EQ(database->connectionPoolCount(), 4u);
    EXPECT_EQ(get(reused, "k5"), Value(5));
    put(reused, "k6", Value(6));
  }
  drainMainQueue();
  // After the reused handle returns the pool holds 5 again, and lowering the maximum trims it to 2
  // at once.
  database->setMaxConnectionPoolCount(2);
  EXPECT_EQ(database->connectionPoolCount(), 2u);
}

TEST_F(DizConnectionPool, ExpiredHandlesAreClosed) {
  // Long enough to find the handle pooled on a loaded machine under the thread sanitizer (half a
  // second was not), short enough to see it expire.
  database->setConnectionPoolLifetime(2.0);
  { auto connection = database->newConnection(); }
  // A block still queued for the connection may hold it a moment longer than this scope.
  bool pooled = false;
  // Polls each millisecond, up to about a second, for the released handle to reach the pool.
  for (int i = 0; i < 1000 && !(pooled = database->connectionPoolCount() == 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(pooled);
  // Polls for up to about ten seconds until the two-second lifetime closes the pooled handle.
  for (int i = 0; i < 1000 && database->connectionPoolCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(database->connectionPoolCount(), 0u);
}

// ---------------------------------------------------------------------------------------------

using DizConnectionMaintenance = StoreFixture;

TEST_F(DizConnectionMaintenance, VacuumAndBackupRunAndOthersSeeTheNewSnapshot) {
  auto writer = database->newConnection();
  auto other = database->newConnection();
  put(writer, "a", Value("kept"));
  const std::uint64_t before = writer->snapshot();
  // Vacuum counts as a commit: the counter moves by one, and the other connection reads the same
  // row at that new snapshot.
  EXPECT_TRUE(writer->vacuum());
  EXPECT_EQ(writer->snapshot(), before + 1);
  EXPECT_EQ(get(other, "a"), Value("kept"));
  EXPECT_EQ(other->snapshot(), before + 1);

  const std::string copy = (dir / "copy.sqlite").string();
  // A null error means the backup succeeded.
  EXPECT_EQ(writer->backupToPath(copy), nullptr);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // The copy is opened raw, and its database2 table must hold the row a.
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM database2 WHERE key = 'a';", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

// ---------------------------------------------------------------------------------------------

using DizConnectionConcurrency = StoreFixture;

// Readers on several connections always see both halves of each commit.
TEST_F(DizConnectionConcurrency, ReadersSeeConsistentSnapshotsWhileOneWrites) {
  auto writer = database->newConnection();
  // Both rows start equal, and every later commit sets them to the same n, so any read seeing them
  // differ saw half a commit.
  put(writer, "left", Value(0));
  put(writer, "right", Value(0));
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  std::vector<DizEvozidizConnection::Ptr> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(database->newConnection());
  for (int i = 0; i < 3; ++i) {
    // Each thread holds its own reader connection by value, so no two threads share one
    // connection.
    threads.emplace_back([&, reader = readers[static_cast<std::size_t>(i)]] {
      while (!done) {
        reader->readWithBlock([&](DizEvozidizReadTransaction& t) {
          // Both rows are read inside one read transaction, that is, from one snapshot.
          if (t.objectForKey("left", "things") != t.objectForKey("right", "things")) ++inconsistent;
        });
        ++reads;
      }
    });
  }
  for (int n = 1; n <= 100; ++n) {
    EXPECT_TRUE(writer->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      t.setObject(Value(n), "left", "things");
      t.setObject(Value(n), "right", "things");
    }));
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
  // At least one read must have run, or the zero count above would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // Once the writer is done, every reader sees the last commit's value.
  for (auto& reader : readers) EXPECT_EQ(get(reader, "left"), Value(100));
}

}  // namespace
