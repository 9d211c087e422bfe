// The cloud manager's repairs against the test cluster: what each kind of failed upload leads to,
// steps never queued twice, refetches that merge what the server still has, fetches queued in
// order, an expired change token, and downloads of events whose rows a damaged data file no longer
// reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "app/cloud/cloud_desktop_notifications.h"
#include "app/cloud/cloud_sync_support.h"
#include "app/cloud/store_refusal_support.h"
#include "app/database/damaged_file_support.h"
#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"
#include "platform/system/locks.h"

namespace zorvel::test {
namespace {

using platform::CloudErrorCode;

class CloudRepair : public CloudInstancesTest {
 protected:
  static ZRVCloudKitManagerOptions quick() { return retryDelays(0.1, 0.3); }
};

// Runs the main loop for a while whatever happens.
void idle(double seconds) {
  platform::runMainLoopUntil([] { return false; }, seconds);
}

TEST_F(CloudRepair, EachFailedUploadKindLeadsToItsAction) {
  Instance a(folder("a"), user.connectionString, quick());
  ASSERT_TRUE(a.startConfigured());
  const std::string uuid = addActiveEvent(a, "Repaired");
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }));
  auto extension = a.manager->cloudKitExtension();

  auto unknownItem = [&] {
    return platform::makeCloudPartialFailure(
        {{platform::Value(platform::CloudRecordID::make(uuid, platform::CloudZoneID("Events"))),
          platform::makeCloudError(CloudErrorCode::UnknownItem, "Record " + uuid + " not found in zone Events")}},
        "partial");
  };
  enum Outcome { kResumes, kWaitsForTheNetwork };
  struct Row {
    const char* label;
    std::function<platform::ErrorPtr()> error;
    bool reachable;
    Outcome outcome;
  };
  const std::vector<Row> rows = {
      {"network unavailable, reachable: resumed after a pause",
       [] { return platform::makeCloudError(CloudErrorCode::NetworkUnavailable, "down"); }, true, kResumes},
      {"network failure, not reachable: waits for the network",
       [] { return platform::makeCloudError(CloudErrorCode::NetworkFailure, "broken"); }, false, kWaitsForTheNetwork},
      {"not authenticated, no account problem named: tried again after a pause",
       [] { return platform::makeCloudError(CloudErrorCode::NotAuthenticated, "no account"); }, true, kResumes},
      {"not authenticated, the account refused: tried again after a pause",
       [] {
         platform::ValueDictionary extra;
         extra.set(std::string(platform::kCloudAccountProblemKey),
                   platform::Value(static_cast<std::int64_t>(platform::CloudAccountProblem::Refused)));
         return platform::makeCloudError(CloudErrorCode::NotAuthenticated, "refused", std::move(extra));
       },
       true, kResumes},
      {"service unavailable (6): tried again after a pause",
       [] { return platform::makeCloudError(CloudErrorCode::ServiceUnavailable, "busy"); }, true, kResumes},
      {"code 7, which the service does not send: tried again after a pause",
       [] { return platform::makeCloudError(static_cast<CloudErrorCode>(7), "slow down"); }, true, kResumes},
      {"unlisted code: tried again after a pause",
       [] { return platform::makeCloudError(CloudErrorCode::InternalError, "odd"); }, true, kResumes},
      {"another domain's error (the store's): tried again after a pause",
       [] { return platform::Error::make("elsewhere", 3); }, true, kResumes},
      {"server rejected: tried again after a pause",
       [] { return platform::makeCloudError(CloudErrorCode::ServerRejectedRequest, "no"); }, true, kResumes},
      {"partial failure, unknown item: reconnected and resumed without a refetch", unknownItem, true, kResumes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (!row.reachable) a.setReachable(false);
    // The extension suspends itself before it reports a failed upload.
    extension->suspend();
    a.manager->handleOperationError(std::string("private"), row.error());
    if (row.outcome == kResumes) {
      EXPECT_TRUE(waitUntil([&] { return extension->suspendCount() == 0; }, 10)) << "left suspended";
    } else {
      idle(1);
      EXPECT_EQ(extension->suspendCount(), 1u) << "resumed without the network";
      EXPECT_TRUE(a.manager->flags().needsResume);
      a.setReachable(true);
      EXPECT_TRUE(waitUntil([&] { return extension->suspendCount() == 0; }, 10)) << "not resumed when reachable";
    }
    EXPECT_FALSE(a.manager->flags().needsResume);
    EXPECT_FALSE(a.manager->flags().needsRefetchMissedRecordIDs);
    ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }, 10));
  }
  // The reconnect sent the event as a whole new record.
  auto record = serverRecord(user.connectionString, uuid);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->objectForKey("name"), platform::Value("Repaired"));
  EXPECT_EQ(extension->suspendCount(), 0u);
}

TEST_F(CloudRepair, RepeatedFlowCallsQueueEachStepOnceAndReleaseEachSuspensionOnce) {
  Instance a(folder("a"), user.connectionString);
  a.manager->start();
  for (int i = 0; i < 10; ++i) {
    a.manager->continueCloudKitFlow();
    a.manager->configureCloudKit();
    a.manager->checkCloudKitConfiguration();
  }
  ASSERT_TRUE(a.waitConfigured());
  idle(0.5);
  EXPECT_EQ(a.manager->stepHistory(),
            (std::vector<std::string>{"zone missing=3", "subscription missing=3", "create zone=2",
                                      "create subscription=1", "fetch after launch=0"}));
}

// A pass of the set-up that finds nothing left to make or fetch moves the flow on: a resume that
// waited for the set-up (here after an upload the server could not serve, whose retry is far off)
// is made. So it is when the checks after a subscription's removal find the zone and subscription
// there once a fetch has already ended: no step's result is left to move the flow on.
TEST_F(CloudRepair, ASetUpWithNothingLeftToMakeMovesTheFlowOn) {
  Instance a(folder("a"), user.connectionString, retryDelays(600, 600));
  ASSERT_TRUE(a.startConfigured());
  auto extension = a.manager->cloudKitExtension();
  extension->suspend();  // as the extension does before it reports a failed upload
  a.manager->handleOperationError(std::string("private"),
                                  platform::makeCloudError(CloudErrorCode::ServiceUnavailable, "busy"));
  ASSERT_TRUE(waitUntil([&] { return a.manager->flags().needsResume; }));
  EXPECT_EQ(extension->suspendCount(), 1u);
  a.manager->configureCloudKit();
  EXPECT_TRUE(waitUntil([&] { return extension->suspendCount() == 0; }, 10)) << "left suspended";
  EXPECT_FALSE(a.manager->flags().needsResume);
}

// A check that has finished while the flow is still busy with the other check's result (here the
// zone's, which finds the zone missing and queues the store's events for it on the store's
// connection) is not queued again when the flow moves on: each step runs and is noted once.
TEST_F(CloudRepair, ACheckWhoseResultIsStillOnItsWayIsNotQueuedAgain) {
  Instance a(folder("a"), user.connectionString);
  // The requests the checks make on the account's database, counted as they read the setting.
  const platform::OperationQueuePtr requests = a.manager->privateCloudDatabase()->operationQueue();
  auto requestsMade = std::make_shared<std::atomic<int>>(0);
  a.account->setReadHook([requests, requestsMade] {
    if (platform::OperationQueue::currentQueue() == requests) ++*requestsMade;
  });
  {
    HeldConnection held(a.database->backgroundDatabaseConnection());
    a.manager->start();
    // The subscription check, the second request, has been made and answered while the flow
    // waits for the store with the zone check's result.
    ASSERT_TRUE(waitUntil([&] { return *requestsMade >= 2 && requests->operationCount() == 0; }));
    EXPECT_EQ(*requestsMade, 2) << "a step after the checks was queued before their results were taken";
  }
  ASSERT_TRUE(a.waitConfigured());
  idle(0.5);
  // Either check's result may be taken first; each step once, with the suspensions it leaves.
  std::vector<std::string> steps = a.manager->stepHistory();
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"create subscription=1", "create zone=2", "fetch after launch=0",
                                             "subscription missing=3", "zone missing=3"}));
}

TEST_F(CloudRepair, ARefetchMergesWhatTheServerHasAndTakesAGoneRecordAsDeletedThere) {
  Instance a(folder("a"), user.connectionString);
  ASSERT_TRUE(a.startConfigured());
  a.container->setPushHandler(nullptr);  // the server changes below reach A only through the refetch
  const std::string kept = addActiveEvent(a, "Kept");
  const std::string gone = addActiveEvent(a, "Gone");
  ASSERT_TRUE(waitUploaded(a, gone));

  auto database = platform::CloudContainer::createWithConnectionString("test.container", user.connectionString)
                      ->privateCloudDatabase();
  auto changed = serverRecord(user.connectionString, kept);
  ASSERT_NE(changed, nullptr);
  changed->setObject(platform::Value("Kept, renamed elsewhere"), "name");
  auto goneID = platform::CloudRecordID::make(gone, platform::CloudZoneID("Events"));
  auto result = platform::cloudtest::modify(database, {changed}, {goneID});
  ASSERT_EQ(result.error, nullptr);

  std::atomic<bool> done{false};
  platform::ErrorPtr error;
  a.manager->refetchMissedRecordIDs({platform::CloudRecordID::make(kept, platform::CloudZoneID("Events")), goneID},
                                    [&](const platform::ErrorPtr& e) {
                                      error = e;
                                      done = true;
                                    });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  EXPECT_EQ(error, nullptr) << error->description();
  EXPECT_EQ(a.event(kept)->name(), std::optional<std::string>("Kept, renamed elsewhere"));
  EXPECT_EQ(a.event(gone), nullptr) << "a record deleted on the server stays in the store";
  idle(0.3);
  EXPECT_TRUE(a.uploadsDrained()) << "the remote deletion was sent back";
}

// A refetch whose records this computer's store refuses to take fails as a fetch the store
// refused (told so, and tried again), not with the store's bare error, which no notice tells; the
// records stay as they were.
TEST_F(CloudRepair, ARefetchTheStoreRefusesFailsAsChangesNotStored) {
  Instance a(folder("a"), user.connectionString);
  ASSERT_TRUE(a.startConfigured());
  a.container->setPushHandler(nullptr);  // the server change below reaches A only through the refetch
  const std::string kept = addActiveEvent(a, "Kept");
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(waitUploaded(a, kept));
  auto database = platform::CloudContainer::createWithConnectionString("test.container", user.connectionString)
                      ->privateCloudDatabase();
  auto changed = serverRecord(user.connectionString, kept);
  ASSERT_NE(changed, nullptr);
  changed->setObject(platform::Value("Kept, renamed elsewhere"), "name");
  ASSERT_EQ(platform::cloudtest::modify(database, {changed}, {}).error, nullptr);

  ASSERT_TRUE(setWritesRefused(a, true));
  std::atomic<bool> done{false};
  platform::ErrorPtr error;
  a.manager->refetchMissedRecordIDs({platform::CloudRecordID::make(kept, platform::CloudZoneID("Events"))},
                                    [&](const platform::ErrorPtr& e) {
                                      error = e;
                                      done = true;
                                    });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  ASSERT_TRUE(setWritesRefused(a, false));
  ASSERT_NE(error, nullptr) << "a refetch the store refused was reported as stored";
  EXPECT_TRUE(ZRVCloudKitManager::isNotStoredError(error)) << error->description();
  EXPECT_EQ(a.event(kept)->name(), std::optional<std::string>("Kept"));
}

// The local value queued for a record, in the oldest change set that holds one; none when nothing
// of the record is queued.
std::optional<platform::Value> queuedValue(Instance& instance, const std::string& uuid, const std::string& field) {
  for (const auto& changeSet : instance.manager->cloudKitExtension()->pendingChangeSets()) {
    if (!changeSet->modifiedRecords()) continue;
    for (const auto& [key, changeRecord] : *changeSet->modifiedRecords()) {
      const auto& record = changeRecord->record();
      if (record && record->recordID()->recordName() == uuid) {
        const auto& keys = changeRecord->changedKeys();
        if (std::find(keys.begin(), keys.end(), field) != keys.end()) return record->objectForKey(field);
      }
    }
  }
  return std::nullopt;
}

// An event edited and then deleted while the uploads wait: the edit is still queued for the record,
// whose row went away. A download of the record (changed elsewhere) leaves the edit queued, on the
// downloaded record's system fields, instead of dropping it.
TEST_F(CloudRepair, AQueuedEditOfARecordWhoseRowWentAwayStaysQueuedWhenTheRecordIsDownloaded) {
  Instance a(folder("a"), user.connectionString, quick());
  const std::string uuid = startWithUploadedEvent(a, "Uploaded");
  ASSERT_FALSE(uuid.empty());
  a.container->setPushHandler(nullptr);
  auto extension = a.manager->cloudKitExtension();
  extension->suspend();
  ASSERT_TRUE(a.edit(uuid, [](ZRVEvent& event) { event.setName("Edited here"); }));
  ASSERT_TRUE(a.database->deleteEvent(*a.event(uuid)));
  ASSERT_EQ(queuedValue(a, uuid, "name"), platform::Value("Edited here"));

  ASSERT_NO_FATAL_FAILURE(setServerName(user.connectionString, uuid, "Renamed elsewhere"));
  const std::string serverTag = serverRecord(user.connectionString, uuid)->recordChangeTag();
  ASSERT_TRUE(a.fetch());
  EXPECT_EQ(a.event(uuid), nullptr) << "the download brought the deleted event back";
  EXPECT_EQ(queuedValue(a, uuid, "name"), platform::Value("Edited here")) << "the queued edit was dropped";
  std::string queuedTag;
  for (const auto& changeSet : extension->pendingChangeSets())
    if (changeSet->modifiedRecords())
      for (const auto& [key, changeRecord] : *changeSet->modifiedRecords())
        if (changeRecord->record() && changeRecord->record()->recordID()->recordName() == uuid)
          queuedTag = changeRecord->record()->recordChangeTag();
  EXPECT_EQ(queuedTag, serverTag) << "the queued edit is not based on the downloaded record";

  // Uploaded in order: the edit, then the deletion.
  extension->resume();
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }));
  EXPECT_EQ(serverRecord(user.connectionString, uuid), nullptr);
}

// Uploads go on while a fetch runs: a download made before a deletion of ours reached the server,
// applied after the deletion's outcome was recorded, must not bring the deleted event back.
TEST_F(CloudRepair, ADownloadOlderThanAnUploadedDeletionDoesNotBringTheEventBack) {
  Instance a(folder("a"), user.connectionString, quick());
  const std::string uuid = startWithUploadedEvent(a, "Deleted here");
  ASSERT_FALSE(uuid.empty());
  a.container->setPushHandler(nullptr);
  const std::uint64_t before = a.manager->cloudKitExtension()->uploadOutcomeCount();
  const platform::CloudRecordPtr downloaded = serverRecord(user.connectionString, uuid);
  ASSERT_TRUE(downloaded);
  ASSERT_TRUE(a.database->deleteEvent(*a.event(uuid)));
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && !serverRecord(user.connectionString, uuid); }));

  // Applied as the fetch applies a pass's downloads.
  ASSERT_TRUE(a.database->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    ZRVCloudKitManagerFetchRecordChangesOperation::updateChangedRecords({downloaded}, t, before);
  }));
  EXPECT_EQ(a.event(uuid), nullptr) << "the deleted event came back";
  idle(0.3);
  EXPECT_TRUE(a.uploadsDrained());
  EXPECT_EQ(serverRecord(user.connectionString, uuid), nullptr);
}

// A data file with a damaged leaf page, met while running: the rows on it do not read. A fetch that
// brought a deletion of one of those events whose key the connection knew failed as a whole (the store's write to the
// row answered SQLITE_CORRUPT, which fails every other write of the transaction), at every try until a restart: the
// other changes never came in. Now only that write is refused: the rest of the pass commits, and the fetch goes on.
TEST_F(CloudRepair, AFetchCarryingChangesOfRowsThatDoNotReadAppliesTheRest) {
  std::vector<std::string> uuids;
  std::filesystem::path file;
  {
    Instance a(folder("a"), user.connectionString, quick());
    ASSERT_TRUE(a.startConfigured());
    for (int i = 0; i < 60; ++i) {
      auto event = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval((10.0 + i) * 86400),
                             "Event " + std::to_string(i));
      if (i % 10 == 4) event->setLink("https://example.org/" + std::string(6000, 'l'));
      ASSERT_TRUE(a.database->saveEvent(event));
      uuids.push_back(*event->uuid());
    }
    ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }, 60));
    ASSERT_TRUE(serverRecord(user.connectionString, uuids.back()));
    file = a.database->database()->databasePath();
  }
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GT(leaves.pages.size(), 6u);
  scramble(file, (leaves.pages[leaves.pages.size() / 2] - 1) * leaves.pageSize, leaves.pageSize);

  // The damage is left for the run to meet, as in a file too large to be checked whole at the start.
  DizEvozidizOptions meetDamageLater = ZRVDatabaseManager::storeOptions();
  meetDamageLater.setAsideFileDamagedWhileClosed = false;
  Instance a(folder("a"), user.connectionString, quick(), true, meetDamageLater);
  ASSERT_TRUE(a.startConfigured());
  a.container->setPushHandler(nullptr);
  // The run meets the damage: the events of the damaged page do not read.
  const auto& connection = a.database->backgroundDatabaseConnection();
  std::vector<std::string> unreadable;
  std::vector<std::string> readable;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    for (const std::string& uuid : uuids)
      (t.objectForKey(uuid, ZRVEventsCollection).as<ZRVEvent>() ? readable : unreadable).push_back(uuid);
  });
  ASSERT_TRUE(a.database->database()->hasMetDamage());
  ASSERT_GE(unreadable.size(), 2u);
  ASSERT_FALSE(readable.empty());

  // Elsewhere: one of them deleted, another renamed, and a readable one renamed.
  auto database = platform::CloudContainer::createWithConnectionString("test.container", user.connectionString)
                      ->privateCloudDatabase();
  auto renamed = serverRecord(user.connectionString, unreadable[1]);
  auto kept = serverRecord(user.connectionString, readable.front());
  ASSERT_TRUE(renamed && kept);
  renamed->setObject(platform::Value("Renamed elsewhere"), "name");
  kept->setObject(platform::Value("Also renamed elsewhere"), "name");
  auto deleted = platform::CloudRecordID::make(unreadable[0], platform::CloudZoneID("Events"));
  auto result = platform::cloudtest::modify(database, {renamed, kept}, {deleted});
  ASSERT_EQ(result.error, nullptr) << result.error->description();

  // Applied as the fetch applies a pass.
  const std::vector<platform::CloudRecordPtr> downloaded = {serverRecord(user.connectionString, unreadable[1]),
                                                            serverRecord(user.connectionString, readable.front())};
  ASSERT_TRUE(downloaded[0] && downloaded[1]);
  std::vector<DizCollectionKeyPtr> refused;
  platform::ErrorPtr error;
  EXPECT_TRUE(connection->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) {
        // The connection knows the rows' keys (a lookup of each event by key learns its rowid from
        // the index, whole where the table's page is damaged), as after the sync's own lookups.
        for (const std::string& uuid : uuids) static_cast<void>(t.objectForKey(uuid, ZRVEventsCollection));
        ZRVCloudKitManagerFetchRecordChangesOperation::removeDeletedRecords({deleted}, t);
        ZRVCloudKitManagerFetchRecordChangesOperation::updateChangedRecords(downloaded, t, std::nullopt);
        refused = t.refusedWrites();
      },
      &error))
      << "the pass was lost: " << (error ? error->localizedDescription() : "");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->key(), unreadable[0]);
  std::shared_ptr<ZRVEvent> event;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    event = t.objectForKey(readable.front(), ZRVEventsCollection).as<ZRVEvent>();
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name(), std::optional<std::string>("Also renamed elsewhere")) << "the other changes were lost";

  // The fetch itself goes through, and so does the next.
  EXPECT_TRUE(a.fetch()) << "the fetch failed";
  EXPECT_TRUE(a.fetch()) << "the next fetch failed";
}

TEST_F(CloudRepair, FetchesRunOneAfterAnotherInTheOrderTheyWereMade) {
  Instance a(folder("a"), user.connectionString);
  ASSERT_TRUE(a.startConfigured());
  platform::Mutex mutex;
  std::vector<int> finished;
  for (int i = 0; i < 3; ++i)
    a.manager->fetchRecordChangesWithCompletionHandler([&, i](std::uint64_t result) {
      platform::MutexLock lock(mutex);
      EXPECT_NE(result, ZRVCloudKitFetchResultFailed);
      finished.push_back(i);
    });
  auto queued = a.manager->fetchQueueOperations();
  for (std::size_t i = 1; i < queued.size(); ++i) {
    auto dependencies = queued[i]->dependencies();
    EXPECT_TRUE(dependencies.empty() || dependencies.front() == queued[i - 1]);
  }
  ASSERT_TRUE(waitUntil([&] {
    platform::MutexLock lock(mutex);
    return finished.size() == 3;
  }));
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2}));
}

TEST_F(CloudRepair, AnExpiredChangeTokenIsDroppedAndTheZoneFetchedFromTheBeginning) {
  Instance a(folder("a"), user.connectionString);
  const std::string uuid = startWithUploadedEvent(a, "Refetched");
  ASSERT_FALSE(uuid.empty());

  Instance b(folder("b"), user.connectionString);
  auto bogus = platform::CloudServerChangeToken::make("0123456789abcdef0123456789abcdef:1");
  ASSERT_TRUE(b.manager->storeServerChangeToken(bogus));
  b.manager->start();
  ASSERT_TRUE(b.waitConfigured()) << "the fetch after launch failed on the expired token";
  EXPECT_NE(b.event(uuid), nullptr);
  auto token = b.manager->previousServerChangeToken();
  ASSERT_NE(token, nullptr);
  EXPECT_NE(token->tokenString(), bogus->tokenString());
}

TEST_F(CloudRepair, ARecordTheServerRefusesForGoodIsSetAsideAndTheEventsAfterItStillSync) {
  Instance a(folder("a"), user.connectionString, quick());
  Instance b(folder("b"), user.connectionString, quick());
  ASSERT_TRUE(startBothConfigured(a, b));

  // Over the server's limit of 1 MiB per record.
  const std::string huge = addActiveEvent(a, std::string(std::size_t{1} << 20, 'x'));
  const std::string after = addActiveEvent(a, "After the refused one");
  ASSERT_TRUE(waitUntil([&] { return b.event(after) != nullptr; })) << "the uploads stayed stuck behind it";
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }));
  EXPECT_EQ(setAsideCount(a), 1);
  EXPECT_EQ(serverRecord(user.connectionString, huge), nullptr);
  ASSERT_NE(a.event(huge), nullptr) << "the refused event left the store";
  EXPECT_EQ(a.manager->cloudKitExtension()->suspendCount(), 0u);

  // Once it fits, the event goes up whole, not as a record of its changed field alone.
  ASSERT_TRUE(a.edit(huge, [](ZRVEvent& event) { event.setName("Shortened"); }));
  ASSERT_TRUE(waitUntil([&] { return b.event(huge) != nullptr; }));
  EXPECT_EQ(b.event(huge)->name(), std::optional<std::string>("Shortened"));
  EXPECT_EQ(b.event(huge)->date(), a.event(huge)->date());
  EXPECT_EQ(b.event(huge)->state(), a.event(huge)->state());
  EXPECT_EQ(setAsideCount(a), 1);
}

// The user hears once, in a notification of the desktop's notification service, which event the
// server refused for good and why; the set-aside change set stays aside.
TEST_F(CloudRepair, TheUserIsToldOnceWhichEventDidNotSyncAndWhy) {
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  const auto& transport = desktop.transport;
  {
    Instance a(folder("a"), user.connectionString, quick());
    a.manager->setNotificationTransport(transport);
    ASSERT_TRUE(a.startConfigured());

    // Over the server's limit of 1 MiB per record.
    const std::string huge = addActiveEvent(a, "Holiday photos " + std::string(std::size_t{1} << 20, 'x'));
    const std::string after = addActiveEvent(a, "After the refused one");
    ASSERT_TRUE(waitUploaded(a, after)) << "the uploads stayed stuck behind the refused event";
    ASSERT_TRUE(waitUntil([&] { return !service.notifyCalls().empty(); }, 10)) << "the user was not told";
    ASSERT_TRUE(a.edit(after, [](ZRVEvent& event) { event.setName("Edited after"); }));
    ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }));
    idle(1.5);  // the transport checks once a second: nothing more is shown

    const auto calls = service.notifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "\"Holiday photos " + std::string(45, 'x') + "\u2026\" did not sync");
    EXPECT_NE(calls[0].body.find("larger than the cloud server accepts"), std::string::npos) << calls[0].body;
    EXPECT_NE(calls[0].body.find("will not reach your other"), std::string::npos) << calls[0].body;
    EXPECT_EQ(setAsideCount(a), 1);
    EXPECT_EQ(serverRecord(user.connectionString, huge), nullptr);
  }
}

// The server is full for a while (the account's sessions are all taken): the upload made meanwhile
// fails with "service unavailable" and is sent once the server can serve again, without a restart.
TEST_F(CloudRepair, AnUploadWhileTheServerIsFullIsSentOnceItCanServeAgain) {
  Instance a(folder("a"), user.connectionString, retryDelays(1, 2));
  ASSERT_TRUE(a.startConfigured());
  auto extension = a.manager->cloudKitExtension();
  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  ASSERT_EQ(admin.run("ALTER ROLE \"" + user.name + "\" CONNECTION LIMIT 0"), "");
  // The same account written otherwise: the client lets its idle sessions go and needs a new one.
  a.account->set(user.connectionString + " connect_timeout=5");
  const std::string uuid = addActiveEvent(a, "Sent once the server has room");
  ASSERT_TRUE(waitUntil([&] { return extension->suspendCount() == 1; }, 10)) << "the upload did not fail";
  ASSERT_EQ(admin.run("ALTER ROLE \"" + user.name + "\" CONNECTION LIMIT 32"), "");
  EXPECT_TRUE(waitUploaded(a, uuid)) << "the event never reached the server; suspended " << extension->suspendCount();
  EXPECT_EQ(extension->suspendCount(), 0u);
}

// The connection string with another password.
std::string withPassword(const platform::cloudtest::User& user, const std::string& password) {
  return withoutPassword(user.connectionString, " password=" + password);
}

// The account stops working while Zorvel runs, after sync has started: its password is changed on
// the server (the README's step) and the sessions opened with the old one end (idle, a server
// restart), or the setting is changed to a wrong one. What needs a new session then fails: an
// upload, the refetch that follows an upload that failed in part, or the fetch a push starts. The
// user is told once, as at the start, naming the setting, and not that sync has stopped until the
// next start; once the setting is mended, or the old password works again, what waited goes up
// and comes down without a restart, once, and nothing more is said.
TEST_F(CloudRepair, AnAccountThatStopsWorkingWhileRunningIsToldAndSyncResumesOnceMended) {
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  using Source = platform::CloudConfigurationSource;
  enum class Breaks { ServerPassword, Setting };
  enum class Fails { Upload, Refetch, PushFetch };
  enum class Mend { Setting, OldPasswordBack };
  struct Row {
    const char* label;
    Source source;
    Breaks breaks;
    Fails fails;
    Mend mend;
    std::vector<std::string> told;  // in the notification's body
  };
  const std::vector<Row> rows = {
      {"a new password on the server, an upload, the file mended",
       Source::File,
       Breaks::ServerPassword,
       Fails::Upload,
       Mend::Setting,
       {"did not accept the account in the file ", "cloud-database.conf", "Check the user name and password there"}},
      {"a new password on the server, an upload, the old password put back on the server",
       Source::Environment,
       Breaks::ServerPassword,
       Fails::Upload,
       Mend::OldPasswordBack,
       {"did not accept the account in the variable ZORVEL_CLOUD_DATABASE"}},
      {"a wrong password in the variable, an upload, the variable mended",
       Source::Environment,
       Breaks::Setting,
       Fails::Upload,
       Mend::Setting,
       {"did not accept the account in the variable ZORVEL_CLOUD_DATABASE"}},
      {"a new password on the server, a refetch, the variable mended",
       Source::Environment,
       Breaks::ServerPassword,
       Fails::Refetch,
       Mend::Setting,
       {"did not accept the account in the variable ZORVEL_CLOUD_DATABASE"}},
      {"a new password on the server, the fetch a push starts, the file mended",
       Source::File,
       Breaks::ServerPassword,
       Fails::PushFetch,
       Mend::Setting,
       {"did not accept the account in the file ", "cloud-database.conf"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const platform::cloudtest::User owner = platform::cloudtest::createUser(cluster);
    const std::string newPassword = "renewed" + owner.password;
    auto serverPassword = [&](const std::string& password) {
      ASSERT_EQ(platform::cloudtest::setPassword(admin, owner.name, password), "");
    };
    const std::string folderName = "row" + std::to_string(n++);
    Instance a(folder(folderName + "a"), owner.connectionString, quick());
    a.account->setSource(row.source);
    a.manager->setNotificationTransport(desktop.transport);
    const std::string first = startWithUploadedEvent(a, "Synced before");
    ASSERT_FALSE(first.empty());
    if (row.fails != Fails::PushFetch) {
      // Only the path of the row meets the account: no fetch a push starts runs meanwhile.
      a.container->setPushHandler(nullptr);
      ASSERT_TRUE(waitUntil([&] { return a.manager->fetchQueueOperations().empty(); }, 10));
    }
    const std::size_t before = service.notifyCalls().size();

    if (row.breaks == Breaks::ServerPassword) {
      serverPassword(newPassword);
      ASSERT_NE(admin.run("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = '" +
                          owner.name + "'"),
                "");
    } else {
      a.account->set(withPassword(owner, "wrong"));
    }
    // The setting that works now, and the one that works once mended.
    const std::string worksNow =
        row.breaks == Breaks::ServerPassword ? withPassword(owner, newPassword) : owner.connectionString;
    const std::string working = row.mend == Mend::OldPasswordBack ? owner.connectionString : worksNow;
    std::string waiting;  // what must reach the other side once mended
    if (row.fails == Fails::Upload) {
      waiting = addActiveEvent(a, "Saved while the account did not work");
      ASSERT_TRUE(a.edit(first, [](ZRVEvent& event) { event.setName("Renamed while the account did not work"); }));
    } else if (row.fails == Fails::Refetch) {
      // The extension suspends itself before it reports a failed upload; a record changed on the
      // server has the records refetched before the upload is sent again.
      a.manager->cloudKitExtension()->suspend();
      waiting = addActiveEvent(a, "Refetched while the account did not work");
      a.manager->handleOperationError(
          std::string("private"),
          platform::makeCloudPartialFailure(
              {{platform::Value(platform::CloudRecordID::make(waiting, platform::CloudZoneID("Events"))),
                platform::makeCloudError(CloudErrorCode::ServerRecordChanged, "changed")}},
              "partial"));
    } else {
      // Another machine's new event; what A hears of it is a push (its listener's session ended).
      auto made = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(86400), "Made elsewhere");
      waiting = *made->uuid();
      Instance b(folder(folderName + "b"), worksNow, quick());
      ASSERT_TRUE(b.startConfigured());
      ASSERT_TRUE(b.database->saveEvent(made));
      ASSERT_TRUE(waitUploaded(b, waiting));
      a.manager->fetchChangesAfterPush(nullptr);
    }

    EXPECT_TRUE(waitUntil([&] { return service.notifyCalls().size() > before; }, 10)) << "not told";
    idle(1);  // the retries come every 0.1 to 0.3 s meanwhile
    auto calls = service.notifyCalls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().summary, "Your events are not syncing");
    for (const std::string& part : row.told)
      EXPECT_NE(calls.back().body.find(part), std::string::npos) << calls.back().body;
    if (row.fails != Fails::PushFetch)
      EXPECT_EQ(serverRecord(worksNow, waiting), nullptr);
    else
      EXPECT_EQ(a.event(waiting), nullptr);

    if (row.mend == Mend::Setting)
      a.account->set(working);
    else
      serverPassword(owner.password);
    if (row.fails != Fails::PushFetch) {
      EXPECT_TRUE(waitUploaded(a, waiting, 10)) << "the event saved meanwhile did not go up once mended";
      auto renamed = serverRecord(working, first);
      ASSERT_NE(renamed, nullptr);
      if (row.fails == Fails::Upload)
        EXPECT_EQ(renamed->objectForKey("name"), platform::Value("Renamed while the account did not work"));
    } else {
      EXPECT_TRUE(waitUntil([&] { return a.event(waiting) != nullptr; }, 10))
          << "the other machine's event did not come down once mended";
    }
    EXPECT_EQ(a.manager->cloudKitExtension()->suspendCount(), 0u);
    idle(1);
    EXPECT_EQ(service.notifyCalls().size(), before + 1) << "more was said:" << saidSince(service, before);
    // Nothing doubled: the server holds the two events, and a machine started now lists them.
    auto zone = platform::cloudtest::fetchChanges(
        platform::CloudContainer::createWithConnectionString("test.container", working)->privateCloudDatabase(),
        "Events", nullptr);
    EXPECT_EQ(zone.error, nullptr);
    EXPECT_EQ(zone.changed.size(), 2u);
    Instance c(folder(folderName + "c"), working, quick());
    ASSERT_TRUE(c.startConfigured());
    EXPECT_EQ(c.events().size(), 2u);
    EXPECT_NE(c.event(waiting), nullptr);
    EXPECT_EQ(a.events().size(), 2u);
  }
}

// A setting that does not work is told once in a start, naming the setting, however often the flow
// tries it again; a server that does not answer, or no account, is not told. Once the setting is
// mended, sync starts and nothing more is said.
TEST_F(CloudRepair, AnAccountThatDoesNotWorkIsToldOncePerStartAndBeingOfflineIsNot) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  using Source = platform::CloudConfigurationSource;
  const char* unknownHost = "zorvel-sync.invalid";
  struct Row {
    const char* label;
    std::string setting;
    Source source;
    bool transportLater;            // given after the failure, as the application gives it after the start
    std::vector<std::string> told;  // in the notification's body; none: nothing is told
    std::string secret;             // in neither the notification nor the log, when not empty
  };
  std::vector<Row> rows = {
      {"a wrong password, in the file",
       withPassword(user, "wrong"),
       Source::File,
       false,
       {"did not accept the account in the file ", "cloud-database.conf", "Check the user name and password there"},
       ""},
      {"a password without its \"=\", in the variable, told before the transport is given",
       withoutPassword(user.connectionString, " password"),
       Source::Environment,
       true,
       {"cannot read the cloud account in the variable ZORVEL_CLOUD_DATABASE",
        "(not a connection string or URI that libpq can read)"},
       ""},
      {"a URI whose password holds an \"@\" as written, in the file",
       "postgresql://" + user.name + ":pa@Tr0ub4dor@" + cluster.host + ":" + cluster.port + "/postgres",
       Source::File,
       false,
       {"cannot read the cloud account in the file ", "cloud-database.conf", "%40"},
       "Tr0ub4dor"},
      {"a server that does not answer", unreachableConnectionString(), Source::Environment, false, {}, ""},
      {"no account", "", Source::File, false, {}, ""},
  };
  if (platform::cloudtest::resolverKnowsUnknownNames(unknownHost))
    rows.push_back({"a server name that is not known",
                    std::string("host=") + unknownHost + " dbname=postgres user=" + user.name + " password=x",
                    Source::File,
                    false,
                    {std::string("The cloud server \"") + unknownHost + "\" in the file ", "is not known"},
                    ""});
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Instance a(folder("row" + std::to_string(n++)), row.setting, quick());
    a.account->setSource(row.source);
    if (!row.transportLater) a.manager->setNotificationTransport(desktop.transport);
    const std::size_t before = service.notifyCalls().size();
    a.manager->start();
    const std::string uuid = addActiveEvent(a, "Waits for a working account");
    idle(1.5);  // the checks are tried again every 0.1 to 0.3 s meanwhile
    if (row.transportLater) a.manager->setNotificationTransport(desktop.transport);
    const std::size_t told = row.told.empty() ? 0 : 1;
    if (told) EXPECT_TRUE(waitUntil([&] { return service.notifyCalls().size() > before; }, 10)) << "not told";
    idle(1);
    auto calls = service.notifyCalls();
    ASSERT_EQ(calls.size(), before + told) << saidSince(service, before);
    if (told) {
      const auto& call = calls.back();
      EXPECT_EQ(call.summary, "Your events are not syncing");
      for (const std::string& part : row.told) EXPECT_NE(call.body.find(part), std::string::npos) << call.body;
      EXPECT_NE(call.body.find("your events stay on this computer"), std::string::npos) << call.body;
      if (!row.secret.empty()) {
        EXPECT_EQ(call.body.find(row.secret), std::string::npos) << call.body;
        EXPECT_EQ(log.text().find(row.secret), std::string::npos) << log.text();
      }
    }
    EXPECT_FALSE(a.manager->flags().configured());

    a.account->set(user.connectionString);
    EXPECT_TRUE(a.waitConfigured(10)) << "sync did not start once the setting was mended";
    EXPECT_TRUE(waitUploaded(a, uuid, 10));
    idle(0.5);
    EXPECT_EQ(service.notifyCalls().size(), before + told) << "more was said:" << saidSince(service, before);
  }
}

// Something on a port of the loopback that takes every session a client starts and holds it
// until let go, then refuses it as a server's access rules refuse a database ("pg_hba.conf rejects
// connection ... database \"zorvelx\""). Each session on a thread of its own.
class HeldRefusals {
 public:
  HeldRefusals() {
    listener_ = platform::cloudtest::listenOnLoopback(8, port_);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~HeldRefusals() {
    letGo();
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::vector<std::thread> sessions;
    {
      platform::MutexLock lock(mutex_);
      sessions.swap(sessions_);
    }
    for (std::thread& session : sessions) session.join();
  }
  HeldRefusals(const HeldRefusals&) = delete;
  HeldRefusals& operator=(const HeldRefusals&) = delete;

  int port() const { return port_; }
  // How many sessions have been started (their start-up packet read).
  std::size_t started() {
    platform::MutexLock lock(mutex_);
    return started_;
  }
  // Refuses the sessions held, and every later one at once.
  void letGo() {
    platform::MutexLock lock(mutex_);
    letGo_ = true;
    changed_.notifyAll();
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
  void accept() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      platform::MutexLock lock(mutex_);
      sessions_.emplace_back([this, fd] {
        serve(fd);
        close(fd);
      });
    }
  }
  void serve(int fd) {
    for (;;) {
      std::uint32_t length = 0;
      if (!readAll(fd, &length, 4) || ntohl(length) < 8 || ntohl(length) > 10000) return;
      std::string body(ntohl(length) - 4, '\0');
      if (!readAll(fd, body.data(), body.size())) return;
      std::uint32_t code = 0;
      std::memcpy(&code, body.data(), 4);
      if (ntohl(code) == 80877103 || ntohl(code) == 80877104) {  // TLS or GSS encryption asked: no
        if (write(fd, "N", 1) != 1) return;
        continue;
      }
      break;
    }
    {
      platform::MutexLock lock(mutex_);
      ++started_;
      while (!letGo_) changed_.wait(mutex_);
    }
    std::string fields;
    for (const char* field : {"SFATAL", "VFATAL", "C28000",
                              "Mpg_hba.conf rejects connection for host \"127.0.0.1\", user \"alice\", database "
                              "\"zorvelx\", SSL encryption"})
      fields += std::string(field) + '\0';
    fields += '\0';
    const std::uint32_t length = htonl(std::uint32_t(fields.size() + 4));
    std::string message = "E";
    message.append(reinterpret_cast<const char*>(&length), 4);
    message += fields;
    if (write(fd, message.data(), message.size()) != ssize_t(message.size())) return;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  platform::Mutex mutex_;
  platform::ConditionVariable changed_;  // letGo_
  bool letGo_ ZORVEL_GUARDED_BY(mutex_) = false;
  std::size_t started_ ZORVEL_GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> sessions_ ZORVEL_GUARDED_BY(mutex_);
};

// A step under way while the user mends the setting fails for the setting it started with: that
// tells nothing of the mended one, and is not told (it would name the mended setting's database
// as the one refused), nor does it hold sync up.
TEST_F(CloudRepair, AFailureOfASettingMendedMeanwhileIsNotTold) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  HeldRefusals server;
  ASSERT_NE(server.port(), 0);
  Instance a(folder("a"),
             "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=zorvelx user=alice password=held-secret",
             quick());
  a.account->setSource(platform::CloudConfigurationSource::File);
  a.manager->setNotificationTransport(desktop.transport);
  a.manager->start();
  const std::string uuid = addActiveEvent(a, "Saved while the setting was mended");
  // The start's check and the push connection, both held.
  ASSERT_TRUE(waitUntil([&] { return server.started() >= 2; }, 10));
  a.account->set(user.connectionString);
  server.letGo();
  EXPECT_TRUE(log.waitFor("a failure of a setting changed since is left", 10)) << log.text();
  EXPECT_TRUE(a.waitConfigured(10)) << "sync did not start with the mended setting";
  EXPECT_TRUE(waitUploaded(a, uuid, 10));
  idle(0.5);
  EXPECT_EQ(desktop.service.notifyCalls().size(), 0u) << saidSince(desktop.service, 0);
  EXPECT_EQ(log.text().find("the configured account does not work"), std::string::npos)
      << "told, if only for a moment:\n"
      << log.text();
}

// Retries far apart: a mended setting is still tried within seconds, not at the next retry.
TEST_F(CloudRepair, AMendedSettingSyncsWithinSecondsWithoutWaitingForTheNextRetry) {
  Instance a(folder("a"), withPassword(user, "wrong"), retryDelays(60, 60));
  a.manager->start();
  const std::string uuid = addActiveEvent(a, "Waits for the mended setting");
  idle(1.5);
  EXPECT_FALSE(a.manager->flags().configured());
  a.account->set(user.connectionString);
  EXPECT_TRUE(a.waitConfigured(10)) << "not within 10 s";
  EXPECT_TRUE(waitUploaded(a, uuid, 10));
}

TEST_F(CloudRepair, AnUploadRefusedForGoodIsSetAsideAndOneTheServerCannotServeNowRetried) {
  Instance a(folder("a"), user.connectionString, quick());
  ASSERT_TRUE(a.startConfigured());
  auto extension = a.manager->cloudKitExtension();

  using MakeError = std::function<platform::ErrorPtr(const std::string& uuid)>;
  const auto itemOf = [](CloudErrorCode code, std::optional<std::string> other = std::nullopt) -> MakeError {
    return [code, other](const std::string& uuid) {
      const std::string name = other.value_or(uuid);
      return platform::makeCloudPartialFailure(
          {{platform::Value(platform::CloudRecordID::make(name, platform::CloudZoneID("Events"))),
            platform::makeCloudError(code, "Record " + name + " refused")}},
          "partial");
    };
  };
  const auto whole = [](CloudErrorCode code) -> MakeError {
    return [code](const std::string&) { return platform::makeCloudError(code, "refused"); };
  };
  struct Row {
    const char* label;
    MakeError error;
    bool setAside;
  };
  const std::vector<Row> rows = {
      {"a record too large (27)", itemOf(CloudErrorCode::LimitExceeded), true},
      {"a record invalid (12)", itemOf(CloudErrorCode::InvalidArguments), true},
      {"the whole request invalid (12)", whole(CloudErrorCode::InvalidArguments), true},
      {"service unavailable (6)", whole(CloudErrorCode::ServiceUnavailable), false},
      {"a refused record of another change set",
       itemOf(CloudErrorCode::LimitExceeded, "0f0e0d0c-0b0a-4908-8706-050403020100"), false},
  };
  int setAside = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // As after a failed upload: suspended, the change set first in the queue.
    extension->suspend();
    const std::string uuid = addActiveEvent(a, row.label);
    ASSERT_EQ(extension->numberOfPendingChangeSets(), 1u);
    a.manager->handleOperationError(std::string("private"), row.error(uuid));
    ASSERT_TRUE(waitUntil([&] { return extension->suspendCount() == 0 && a.uploadsDrained(); }, 10))
        << "the uploads did not go on";
    if (row.setAside) ++setAside;
    EXPECT_EQ(setAsideCount(a), setAside);
    EXPECT_EQ(serverRecord(user.connectionString, uuid) != nullptr, !row.setAside);
  }
}

// A failure of the account after one that was mended is told again, and each notification is
// taken off the desktop once sync works again: a wrong password in the setting at the start,
// mended; then the password changed on the server as the README changes it (psql's \password, the
// sessions opened before ending), mended again.
TEST_F(CloudRepair, AFailureAfterAMendIsToldAgainAndEachNoticeIsWithdrawnOnceSyncResumes) {
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const auto closed = [&](std::uint32_t id) {
    const auto calls = service.closeCalls();
    return std::find(calls.begin(), calls.end(), id) != calls.end();
  };
  Instance a(folder("a"), withPassword(user, "wrong"), quick());
  a.account->setSource(platform::CloudConfigurationSource::File);
  a.manager->setNotificationTransport(desktop.transport);
  a.manager->start();
  const std::string first = addActiveEvent(a, "Saved while the password was wrong");
  ASSERT_TRUE(waitUntil([&] { return service.notifyCalls().size() == 1; }, 10)) << "the wrong password was not told";
  const std::uint32_t toldFirst = service.notifyCalls()[0].id;
  a.account->set(user.connectionString);
  EXPECT_TRUE(waitUploaded(a, first, 10)) << "sync did not resume once mended";
  EXPECT_TRUE(waitUntil([&] { return closed(toldFirst); }, 10)) << "the notification stayed once sync resumed";

  const std::string renewed = "renewed" + user.password;
  ASSERT_EQ(platform::cloudtest::setPassword(admin, user.name, renewed), "");
  ASSERT_NE(admin.run("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = '" +
                      user.name + "'"),
            "");
  const std::string second = addActiveEvent(a, "Saved after the password changed on the server");
  ASSERT_TRUE(waitUntil([&] { return service.notifyCalls().size() == 2; }, 10))
      << "the password changed on the server was not told";
  const auto told = service.notifyCalls()[1];
  EXPECT_EQ(told.summary, "Your events are not syncing");
  EXPECT_NE(told.body.find("did not accept the account in the file "), std::string::npos) << told.body;
  idle(1);  // the retries come every 0.1 to 0.3 s meanwhile
  EXPECT_EQ(service.notifyCalls().size(), 2u) << "told more than once:" << saidSince(service, 0);
  EXPECT_EQ(serverRecord(withPassword(user, renewed), second), nullptr);

  a.account->set(withPassword(user, renewed));
  EXPECT_TRUE(waitUploaded(a, second, 10)) << "sync did not resume once mended again";
  EXPECT_TRUE(waitUntil([&] { return closed(told.id); }, 10)) << "the second notification stayed once sync resumed";
  EXPECT_TRUE(service.openIds().empty());
  idle(1);
  EXPECT_EQ(service.notifyCalls().size(), 2u) << "more was said:" << saidSince(service, 0);
}

// A computer that only listens (a second one left open) while the password is changed on the
// server as the README changes it and the server restarts (its sessions end): its push connection's
// logins are refused. It is told once, as a refused request is, naming the setting; once the
// setting is mended it hears again of what the other computer sent, and the notice goes.
TEST_F(CloudRepair, APasswordChangedOnTheServerIsToldToAComputerThatOnlyListens) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  Instance a(folder("a"), user.connectionString, quick());
  Instance b(folder("b"), user.connectionString, quick());
  b.account->setSource(platform::CloudConfigurationSource::File);
  b.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(startBothConfigured(a, b));
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));
  const std::string first = addActiveEvent(a, "Before the password changed");
  ASSERT_TRUE(waitUntil([&] { return b.event(first) != nullptr; }));
  // Quiet: B has fetched what the pushes of that upload told, and makes no request of its own.
  const auto quiet = [&] { return a.uploadsDrained() && b.manager->fetchQueueOperations().empty(); };
  ASSERT_TRUE(waitUntil(quiet, 10));
  idle(0.5);
  ASSERT_TRUE(waitUntil(quiet, 10));

  const std::string renewed = "renewed" + user.password;
  ASSERT_EQ(platform::cloudtest::setPassword(admin, user.name, renewed), "");
  a.account->set(withPassword(user, renewed));
  // Every session ends, as at a restart.
  ASSERT_NE(admin.run("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = '" +
                      user.name + "'"),
            "0");
  EXPECT_TRUE(waitUntil([&] { return !service.notifyCalls().empty(); }, 20)) << "B was not told";
  idle(1.5);  // B's push connection is tried again every 0.1 to 0.3 s meanwhile
  auto calls = service.notifyCalls();
  ASSERT_EQ(calls.size(), 1u) << saidSince(service, 0);
  EXPECT_EQ(calls[0].summary, "Your events are not syncing");
  EXPECT_NE(calls[0].body.find("did not accept the account in the file "), std::string::npos) << calls[0].body;
  EXPECT_TRUE(log.waitFor("the configured account does not work", 1)) << log.text();
  EXPECT_FALSE(b.container->isListeningForPushes());

  // Meanwhile A adds an event; B hears of it once mended.
  const std::string second = addActiveEvent(a, "After the password changed");
  ASSERT_TRUE(waitUploaded(a, second));
  b.account->set(withPassword(user, renewed));
  EXPECT_TRUE(waitUntil([&] { return b.event(second) != nullptr; }, 20)) << "B did not hear of A's event once mended";
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(calls[0].id); }, 20)) << "the notice stayed once mended";
  idle(0.5);
  EXPECT_EQ(service.notifyCalls().size(), 1u) << saidSince(service, 0);
  EXPECT_EQ(b.events().size(), 2u);
}

// While a failure is told, the setting is read once: the read that finds the failure to be of the
// setting in force is the one the notice names, even when the setting changes right after it (here
// the file's setting moves to the variable as the manager tells the failure).
TEST_F(CloudRepair, AFailureIsToldOfTheSettingThatFailedWhileTheSettingChanges) {
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  ZRVCloudKitManagerOptions slow = retryDelays(60, 60);  // nothing else reads the setting meanwhile
  slow.settingCheckInterval = 60;
  Instance a(folder("a"), user.connectionString, slow);
  a.account->setSource(platform::CloudConfigurationSource::File);
  a.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(a.startConfigured());
  a.container->setPushHandler(nullptr);
  ASSERT_TRUE(waitUntil([&] { return a.manager->fetchQueueOperations().empty(); }, 20));

  // A request refused with the setting in force, as an upload's is.
  a.account->set(withPassword(user, "wrong"));
  auto request = platform::CloudFetchRecordZonesOperation::make({platform::CloudZoneID("Events")});
  platform::ErrorPtr refused;
  request->setFetchRecordZonesCompletionBlock([&](const auto&, const platform::ErrorPtr& error) { refused = error; });
  a.manager->privateCloudDatabase()->addOperation(request);
  request->waitUntilFinished();
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(platform::cloudAccountProblem(*refused), platform::CloudAccountProblem::Refused);

  // From the second read on the manager's flow, the setting is the variable's.
  auto flowReads = std::make_shared<std::atomic<int>>(0);
  Account* account = a.account.get();
  a.account->setReadHook([flowReads, account] {
    if (platform::DispatchQueue::currentQueueLabel() != "ZRVCloudKitManager flow") return;
    if (++*flowReads == 2) account->setSource(platform::CloudConfigurationSource::Environment);
  });
  a.manager->handleOperationError(std::string("private"), refused);
  ASSERT_TRUE(waitUntil([&] { return !service.notifyCalls().empty(); }, 20)) << "not told";
  a.account->setReadHook(nullptr);
  const auto told = service.notifyCalls()[0];
  EXPECT_NE(told.body.find("did not accept the account in the file "), std::string::npos) << told.body;
  EXPECT_EQ(told.body.find("ZORVEL_CLOUD_DATABASE"), std::string::npos) << told.body;
}

// A setting changed into one that does not work is told within seconds, though nothing is saved
// and the sessions of the setting before would go on (the push connection listening): they serve
// no more once the setting changes. Set back, the notice is withdrawn and sync goes on.
TEST_F(CloudRepair, ASettingChangedIntoOneThatDoesNotWorkIsToldWhileItsOldSessionsWouldGoOn) {
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  const struct {
    const char* label;
    std::string setting;
    const char* told;
  } rows[] = {
      {"a wrong password", withPassword(user, "wrong"), "Check the user name and password there"},
      {"TLS turned off", user.connectionString + " sslmode=disable channel_binding=require",
       "Set sslmode=require there"},
  };
  Instance a(folder("a"), user.connectionString, quick());
  a.manager->setNotificationTransport(desktop.transport);
  ASSERT_TRUE(a.startConfigured());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes(); }));
    const std::size_t before = service.notifyCalls().size();
    a.account->set(row.setting);
    ASSERT_TRUE(waitUntil([&] { return service.notifyCalls().size() > before; }, 15)) << "not told";
    const auto told = service.notifyCalls().back();
    EXPECT_NE(told.body.find(row.told), std::string::npos) << told.body;
    a.account->set(user.connectionString);
    EXPECT_TRUE(waitUntil([&] { return desktop.closed(told.id); }, 15)) << "the notice stays";
    const std::string uuid = addActiveEvent(a, std::string("Saved after ") + row.label + " was mended");
    EXPECT_TRUE(waitUploaded(a, uuid));
    EXPECT_EQ(service.notifyCalls().size(), before + 1) << saidSince(service, before);
  }
}

// A notice of an account that does not work is withdrawn once the setting is removed: with no
// account, there is nothing to mend, and the store works on alone.
TEST_F(CloudRepair, TheAccountNoticeIsWithdrawnOnceTheSettingIsRemoved) {
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  ZRVCloudKitManagerOptions options = quick();
  options.settingCheckInterval = 0.2;
  Instance a(folder("a"), withPassword(user, "wrong"), options);
  a.account->setSource(platform::CloudConfigurationSource::File);
  a.manager->setNotificationTransport(desktop.transport);
  a.manager->start();
  ASSERT_TRUE(waitUntil([&] { return service.notifyCalls().size() == 1; }, 20)) << "the wrong password was not told";
  const std::uint32_t told = service.notifyCalls()[0].id;
  a.account->set("");
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(told); }, 20)) << "the notice stayed once the setting went";
  const std::string uuid = addActiveEvent(a, "Kept without an account");
  idle(1);
  EXPECT_EQ(service.notifyCalls().size(), 1u) << saidSince(service, 0);
  EXPECT_NE(a.event(uuid), nullptr);
}

// The zone removed on the server, which then does not let the account make it again (here its
// sessions are read-only, as on a server that has become a standby): this machine cannot follow.
// That is logged and told once, however often it is tried again, and the notice withdrawn once the
// zone can be made, when the events go up to it.
TEST_F(CloudRepair, AZoneThatCannotBeMadeAgainIsToldOnceAndWithdrawnOnceMade) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  Instance a(folder("a"), user.connectionString, quick());
  a.manager->setNotificationTransport(desktop.transport);
  const std::string kept = startWithUploadedEvent(a, "Kept");
  ASSERT_FALSE(kept.empty());

  platform::cloudtest::RawConnection asTheAccount(user.connectionString);
  ASSERT_TRUE(asTheAccount.ok());
  const std::string mine = asTheAccount.run("SELECT pg_backend_pid()");
  ASSERT_EQ(admin.run("ALTER ROLE \"" + user.name + "\" SET default_transaction_read_only = on"), "");
  const auto cutOthers = [&] {
    ASSERT_NE(admin.run("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = '" +
                        user.name + "' AND pid <> " + mine),
              "");
  };
  cutOthers();
  ASSERT_EQ(asTheAccount.run("SELECT count(*) FROM zorvel_cloud.modify_zones('test.container', NULL, "
                             "ARRAY['Events'])"),
            "1");
  EXPECT_TRUE(waitUntil([&] { return !service.notifyCalls().empty(); }, 20)) << "not told:\n" << log.text();
  idle(1.5);  // tried again every 0.1 to 0.3 s meanwhile
  auto calls = service.notifyCalls();
  ASSERT_EQ(calls.size(), 1u) << saidSince(service, 0);
  EXPECT_EQ(calls[0].summary, "Your events are not syncing");
  EXPECT_NE(calls[0].body.find("did not let Zorvel make the place where your events are kept"), std::string::npos)
      << calls[0].body;
  EXPECT_NE(calls[0].body.find("read-only transaction"), std::string::npos) << calls[0].body;
  EXPECT_TRUE(log.waitFor("cannot be made on the server", 1)) << log.text();

  ASSERT_EQ(admin.run("ALTER ROLE \"" + user.name + "\" RESET default_transaction_read_only"), "");
  cutOthers();
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(calls[0].id); }, 20)) << "the notice stayed once the zone was made";
  EXPECT_TRUE(waitUploaded(a, kept)) << "the event did not reach the zone made again";
  idle(0.5);
  EXPECT_EQ(service.notifyCalls().size(), 1u) << saidSince(service, 0);
}

// The account's zone removed on the server, as the account itself may (modify_zones with its
// name to delete), while Zorvel runs or while it is closed: the zone is made again, with its
// subscription, every event of this machine reaches it again (also those not edited since), every
// item that failed is logged, and another machine syncs with it through pushes as before.
TEST_F(CloudRepair, AZoneRemovedOnTheServerIsMadeAgainAndTheEventsSentThereAgain) {
  enum class Found { ByAnEditWhileRunning, ByTheStartsCheck };
  const struct {
    const char* label;
    Found found;
  } rows[] = {{"while running, found by an edit", Found::ByAnEditWhileRunning},
              {"while closed, found by the start's check", Found::ByTheStartsCheck}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CaughtCloudKitLog log;
    const platform::cloudtest::User owner = platform::cloudtest::createUser(cluster);
    const std::string name = "row" + std::to_string(n++);
    auto a = std::make_unique<Instance>(folder(name + "a"), owner.connectionString, quick());
    const std::string kept = startWithUploadedEvent(*a, "Not edited since");
    ASSERT_FALSE(kept.empty());
    const std::string edited = addActiveEvent(*a, "Edited");
    ASSERT_TRUE(waitUploaded(*a, edited));

    platform::cloudtest::RawConnection asTheAccount(owner.connectionString);
    ASSERT_TRUE(asTheAccount.ok());
    ASSERT_EQ(asTheAccount.run("SELECT count(*) FROM zorvel_cloud.modify_zones('test.container', NULL, "
                               "ARRAY['Events'])"),
              "1");
    ASSERT_EQ(asTheAccount.run("SELECT o_found FROM zorvel_cloud.fetch_zones('test.container', ARRAY['Events'])"), "f");
    if (row.found == Found::ByTheStartsCheck) {
      a.reset();
      a = std::make_unique<Instance>(folder(name + "a"), owner.connectionString, quick());
      a->manager->start();
    }
    ASSERT_TRUE(a->edit(edited, [](ZRVEvent& event) { event.setName("Edited after the zone went"); }));

    EXPECT_TRUE(waitUntil(
        [&] {
          auto record = serverRecord(owner.connectionString, edited);
          return record && record->objectForKey("name") == platform::Value("Edited after the zone went") &&
                 serverRecord(owner.connectionString, kept) != nullptr;
        },
        20))
        << "the events did not reach the zone made again";
    EXPECT_TRUE(
        waitUntil([&] { return a->uploadsDrained() && a->manager->cloudKitExtension()->suspendCount() == 0; }, 10));
    EXPECT_EQ(asTheAccount.run("SELECT count(*) FROM zorvel_cloud.fetch_subscriptions('test.container', "
                               "ARRAY['Events']) WHERE o_found"),
              "1")
        << "its subscription";
    if (row.found == Found::ByAnEditWhileRunning)
      EXPECT_TRUE(log.waitFor("record " + edited + " failed", 1)) << log.text();
    if (row.found == Found::ByAnEditWhileRunning) EXPECT_TRUE(log.waitFor("is gone from the server", 1)) << log.text();
    EXPECT_TRUE(log.waitFor("2 events are sent again", 1)) << log.text();

    // Another machine starts with both, and hears of this one's edits.
    Instance b(folder(name + "b"), owner.connectionString, quick());
    ASSERT_TRUE(b.startConfigured());
    EXPECT_EQ(b.events().size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return a->container->isListeningForPushes() && b.container->isListeningForPushes(); }));
    ASSERT_TRUE(a->edit(kept, [](ZRVEvent& event) { event.setName("Edited once more"); }));
    EXPECT_TRUE(waitUntil([&] { return b.event(kept) && b.event(kept)->name() == "Edited once more"; }))
        << "the other machine did not hear of the edit";
  }
}

// Holds every read of an instance's setting made off the main thread until open(): as each request
// reads the setting first, the instance's requests wait meanwhile, as those of a computer that is
// suspended, while its push session, already connected, goes on listening.
class HeldRequests {
 public:
  explicit HeldRequests(Account& account) : account_(account) {
    account.setReadHook([state = state_, main = std::this_thread::get_id()] {
      if (std::this_thread::get_id() == main) return;
      platform::MutexLock lock(state->mutex);
      while (!state->open) state->changed.wait(state->mutex);
    });
  }
  ~HeldRequests() {
    open();
    account_.setReadHook(nullptr);
  }
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;
  void open() {
    platform::MutexLock lock(state_->mutex);
    state_->open = true;
    state_->changed.notifyAll();
  }

 private:
  struct State {
    platform::Mutex mutex;
    platform::ConditionVariable changed;  // open
    bool open ZORVEL_GUARDED_BY(mutex) = false;
  };
  Account& account_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the server's zone holds against the events expected: empty when it holds each of them once
// and nothing else, else what differs.
std::string serverDifference(const std::string& connectionString, const std::set<std::string>& expected) {
  auto zone = platform::cloudtest::fetchChanges(
      platform::CloudContainer::createWithConnectionString("test.container", connectionString)->privateCloudDatabase(),
      "Events", nullptr);
  if (zone.error) return "the zone does not read: " + zone.error->description();
  std::multiset<std::string> held;
  for (const auto& record : zone.changed) held.insert(record->recordID()->recordName());
  if (held == std::multiset<std::string>(expected.begin(), expected.end())) return {};
  std::string difference = "the server holds " + std::to_string(held.size()) + " of " + std::to_string(expected.size());
  for (const std::string& uuid : expected)
    if (!held.count(uuid)) difference += "; lacks " + uuid;
  return difference;
}

std::set<std::string> eventKeys(Instance& instance) {
  std::set<std::string> keys;
  for (const auto& [uuid, event] : instance.events()) keys.insert(uuid);
  return keys;
}

// The zone removed on the server while A is closed, and made again by A at its next start, with the
// events A had. B, which holds an event A never heard of, learns that the zone it synced with is
// gone and another in its place (its change token is of the zone that went): once it has fetched
// the new zone from its start, it sends there the events the new zone lacks, and merges the ones it
// holds without doubling them. Both when B was closed meanwhile and when it ran with its requests
// held (a computer suspended) while its push session heard of the removal.
TEST_F(CloudRepair, AComputerThatFindsTheZoneMadeAgainByAnotherSendsTheEventsOnlyItHad) {
  enum class B { Closed, Held };
  const struct {
    const char* label;
    B b;
  } rows[] = {{"B closed while A makes the zone again", B::Closed},
              {"B running, its requests held while A makes the zone again", B::Held}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    CaughtCloudKitLog log;
    const platform::cloudtest::User owner = platform::cloudtest::createUser(cluster);
    const std::string name = "row" + std::to_string(n++);
    auto a = std::make_unique<Instance>(folder(name + "a"), owner.connectionString, quick());
    auto b = std::make_unique<Instance>(folder(name + "b"), owner.connectionString, quick());
    ASSERT_TRUE(startBothConfigured(*a, *b));
    std::set<std::string> uuids = {addActiveEvent(*a, "On A"), addActiveEvent(*b, "On B")};
    ASSERT_TRUE(waitUntil([&] { return eventKeys(*a) == uuids && eventKeys(*b) == uuids; }));
    ASSERT_TRUE(waitUntil([&] { return a->uploadsDrained() && b->uploadsDrained(); }));
    a.reset();
    const std::string lonely = addActiveEvent(*b, "Lonely on B");
    uuids.insert(lonely);
    ASSERT_TRUE(waitUploaded(*b, lonely));
    // Quiet: B listens, and the pushes of its upload have been fetched.
    const auto quiet = [&] {
      return b->container->isListeningForPushes() && b->uploadsDrained() && b->manager->fetchQueueOperations().empty();
    };
    ASSERT_TRUE(waitUntil(quiet));
    idle(0.5);
    ASSERT_TRUE(waitUntil(quiet));

    std::optional<HeldRequests> held;
    if (row.b == B::Closed)
      b.reset();
    else
      held.emplace(*b->account);
    platform::cloudtest::RawConnection asTheAccount(owner.connectionString);
    ASSERT_TRUE(asTheAccount.ok());
    ASSERT_EQ(asTheAccount.run("SELECT count(*) FROM zorvel_cloud.modify_zones('test.container', NULL, "
                               "ARRAY['Events'])"),
              "1");
    a = std::make_unique<Instance>(folder(name + "a"), owner.connectionString, quick());
    ASSERT_TRUE(a->startConfigured());
    ASSERT_TRUE(log.waitFor("2 events are sent again", 10)) << log.text();
    std::set<std::string> fromA = uuids;
    fromA.erase(lonely);
    ASSERT_TRUE(waitUntil([&] {
      return a->uploadsDrained() && serverDifference(owner.connectionString, fromA).empty();
    })) << serverDifference(owner.connectionString, fromA);

    if (row.b == B::Closed) {
      b = std::make_unique<Instance>(folder(name + "b"), owner.connectionString, quick());
      b->manager->start();
    } else {
      // Its push session heard of the removal meanwhile; what it does about it waited.
      held->open();
    }
    std::string difference;
    EXPECT_TRUE(waitUntil([&] {
      difference = serverDifference(owner.connectionString, uuids);
      if (difference.empty() && eventKeys(*a) != uuids) difference = "A lacks events";
      if (difference.empty() && eventKeys(*b) != uuids) difference = "B lacks events";
      return difference.empty() && a->uploadsDrained() && b->uploadsDrained();
    })) << difference
        << "\n"
        << log.text();
    EXPECT_TRUE(log.waitFor("1 event is sent again", 1)) << log.text();
    EXPECT_EQ(b->event(lonely) ? b->event(lonely)->name() : std::nullopt, std::optional<std::string>("Lonely on B"));
    EXPECT_EQ(a->event(lonely) ? a->event(lonely)->name() : std::nullopt, std::optional<std::string>("Lonely on B"));
  }
}

// A change token that expired because the server purged the deletion markers past it is no zone
// made anew: the zone fetched from its start lacks an event deleted on another computer meanwhile,
// and that event is not sent back to it.
TEST_F(CloudRepair, ATokenPurgedPastSendsNoEventDeletedElsewhereBack) {
  CaughtCloudKitLog log;
  Instance a(folder("a"), user.connectionString, quick());
  auto b = std::make_unique<Instance>(folder("b"), user.connectionString, quick());
  ASSERT_TRUE(startBothConfigured(a, *b));
  const std::string kept = addActiveEvent(a, "Kept");
  const std::string deleted = addActiveEvent(a, "Deleted on A");
  ASSERT_TRUE(waitUntil([&] { return b->event(kept) && b->event(deleted) && b->uploadsDrained(); }));
  b.reset();
  ASSERT_TRUE(a.database->deleteEvent(*a.event(deleted)));
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && !serverRecord(user.connectionString, deleted); }));
  platform::cloudtest::RawConnection asTheAccount(user.connectionString);
  ASSERT_TRUE(asTheAccount.ok());
  ASSERT_EQ(asTheAccount.run("SELECT zorvel_cloud.purge_deletion_markers('0')"), "1");

  b = std::make_unique<Instance>(folder("b"), user.connectionString, quick());
  ASSERT_TRUE(b->startConfigured());
  EXPECT_TRUE(log.waitFor("Change token expired", 1)) << log.text();
  ASSERT_TRUE(waitUntil([&] { return b->uploadsDrained(); }));
  EXPECT_EQ(serverDifference(user.connectionString, {kept}), "");
  EXPECT_EQ(log.text().find("events are sent again"), std::string::npos) << log.text();
}

// The line of the log that holds `text`; empty when none does.
std::string logLine(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const std::size_t start = log.rfind('\n', at);
  const std::size_t end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

// After the zone is made again, an event deleted on one computer while another was closed comes
// back on every computer: the word of its deletion went with the old zone, and nothing tells it from
// an event the new zone merely lacks. The lines that report the zone made again say that this may
// happen, and those of the computers that send events again name them.
TEST_F(CloudRepair, AnEventDeletedWhileAComputerWasClosedComesBackWithTheZoneMadeAgainAndTheLogNamesIt) {
  CaughtCloudKitLog log;
  Instance a(folder("a"), user.connectionString, quick());
  auto b = std::make_unique<Instance>(folder("b"), user.connectionString, quick());
  ASSERT_TRUE(startBothConfigured(a, *b));
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes(); }));
  const std::string kept = addActiveEvent(a, "Kept");
  const std::string deleted = addActiveEvent(a, "Deleted on A while B was closed");
  ASSERT_TRUE(
      waitUntil([&] { return b->event(kept) && b->event(deleted) && a.uploadsDrained() && b->uploadsDrained(); }));
  b.reset();
  ASSERT_TRUE(a.database->deleteEvent(*a.event(deleted)));
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && !serverRecord(user.connectionString, deleted); }));

  // The zone removed on the server: A, which listens, makes it again with the events it holds.
  platform::cloudtest::RawConnection asTheAccount(user.connectionString);
  ASSERT_TRUE(asTheAccount.ok());
  ASSERT_EQ(asTheAccount.run("SELECT count(*) FROM zorvel_cloud.modify_zones('test.container', NULL, "
                             "ARRAY['Events'])"),
            "1");
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && serverDifference(user.connectionString, {kept}).empty(); }))
      << serverDifference(user.connectionString, {kept}) << "\n"
      << log.text();
  const std::string resentByA = logLine(log.text(), kept + " \"Kept\"");
  // A heard of the deletion (it made it): its line says what may happen, not that it did.
  EXPECT_NE(resentByA.find("1 event is sent again"), std::string::npos) << log.text();
  EXPECT_NE(resentByA.find("should another computer have deleted it without this one hearing of it, it comes back "
                           "on every computer"),
            std::string::npos)
      << resentByA;

  // B starts with both, finds the zone made anew, and sends there the one it lacks.
  b = std::make_unique<Instance>(folder("b"), user.connectionString, quick());
  ASSERT_TRUE(b->startConfigured());
  EXPECT_TRUE(waitUntil([&] { return a.event(deleted) != nullptr; })) << "accepted as it is: the event comes back";
  EXPECT_TRUE(log.waitFor(deleted + " \"Deleted on A while B was closed\"", 10)) << log.text();
  const std::string resentByB = logLine(log.text(), deleted + " \"Deleted on A while B was closed\"");
  EXPECT_NE(resentByB.find("1 event is sent again to the zone made anew, which lacks it"), std::string::npos)
      << resentByB;
  EXPECT_NE(resentByB.find("should another computer have deleted it without this one hearing of it, it comes back "
                           "on every computer"),
            std::string::npos)
      << resentByB;
  EXPECT_EQ(resentByB.find(kept), std::string::npos) << "the new zone holds it: " << resentByB;
  EXPECT_EQ(log.text().find(" 1 events "), std::string::npos) << log.text();
  const std::string madeAnew = logLine(log.text(), "was made anew on the server");
  EXPECT_NE(madeAnew.find("an event deleted on another computer since this store last fetched comes back"),
            std::string::npos)
      << log.text();
}

// A notice of the sync's state belongs to the run that told it: the next start on the same data
// takes the notices the run before left off the desktop (closing them on the notification service,
// which still shows them), and tells anew only what still holds. Here uploads that failed in a way
// the manager cannot place, told by a run that ended before its retry: at the next start the upload
// goes through, and nothing is told.
TEST_F(CloudRepair, ANoticeOfTheSyncsStateDoesNotOutliveARestart) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  std::filesystem::create_directories(folder("notices"));
  const auto keepingTransport = [&] {
    ZRVUserNotificationTransportFreedesktop::Options options;
    options.connection = desktop.connection;
    options.stateFolder = folder("notices");
    options.sessionTimers = false;
    return ZRVUserNotificationTransportFreedesktop::create(options);
  };
  const auto notice = [](const std::shared_ptr<ZRVUserNotificationTransportFreedesktop>& transport) {
    ZRVUserNotificationPtr found;
    transport->getDeliveredNotificationsWithCompletionHandler([&](const auto& delivered) {
      for (const auto& n : delivered)
        if (n->title() == "Your events are not syncing") found = n;
    });
    return found;
  };
  std::uint32_t told = 0;
  std::string uuid;
  {
    auto transport = keepingTransport();
    ASSERT_TRUE(transport);
    // Its retry would come after the run has ended.
    Instance a(folder("a"), user.connectionString, retryDelays(600, 600));
    a.manager->setNotificationTransport(transport);
    uuid = startWithUploadedEvent(a, "Told of");
    ASSERT_FALSE(uuid.empty());
    // An edit waits while the upload fails (the extension suspends itself before it reports one).
    a.manager->cloudKitExtension()->suspend();
    ASSERT_TRUE(a.edit(uuid, [](ZRVEvent& event) { event.setName("Sent at the next start"); }));
    a.manager->handleOperationError(
        std::string("private"),
        platform::makeCloudError(CloudErrorCode::InternalError,
                                 "The cloud database failed (42883): function valid_name(text) does not exist"));
    ASSERT_TRUE(waitUntil([&] {
      const auto shown = notice(transport);
      return shown && transport->serverIdForNotification(*shown);
    })) << "not told:"
        << saidSince(service, 0);
    told = *transport->serverIdForNotification(*notice(transport));
    idle(2.5);  // more than the look for an upload that went through
    EXPECT_FALSE(desktop.closed(told));
  }
  const std::size_t before = service.notifyCalls().size();
  auto transport = keepingTransport();
  ASSERT_TRUE(transport);
  Instance a(folder("a"), user.connectionString, quick());
  a.manager->setNotificationTransport(transport);
  a.manager->start();
  EXPECT_TRUE(waitUntil([&] { return desktop.closed(told); })) << "the last run's notice stays\n" << log.text();
  EXPECT_TRUE(waitUntil([&] {
    auto record = serverRecord(user.connectionString, uuid);
    return record && record->objectForKey("name") == platform::Value("Sent at the next start");
  }));
  idle(0.5);
  EXPECT_EQ(service.notifyCalls().size(), before) << "told again:" << saidSince(service, before);
  EXPECT_EQ(notice(transport), nullptr);
}

// A settings file that holds the password and that others on the computer may read is logged and
// told once in a run (however often the flow reads the setting), at each start while it stays so,
// as the README says; one of the user's alone is not.
TEST_F(CloudRepair, ASettingsFileOthersMayReadIsToldOnceAndLogged) {
  CaughtCloudKitLog log;
  DesktopNotifications desktop;
  ASSERT_TRUE(desktop.ready());
  NotificationServer& service = desktop.service;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  const std::filesystem::path file = dir.path() / "config" / "zorvel" / "cloud-database.conf";
  std::filesystem::create_directories(file.parent_path());
  const auto told = [&] {
    const auto calls = service.notifyCalls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& call) { return call.summary == "Your cloud password is not private"; });
  };
  const struct {
    const char* label;
    std::filesystem::perms mode;
    bool tells;
  } rows[] = {{"readable by all", std::filesystem::perms(0644), true},
              {"still readable by all, at the next start", std::filesystem::perms(0644), true},
              {"the user's alone", std::filesystem::perms(0600), false}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::ofstream(file) << user.connectionString << "\n";
    std::filesystem::permissions(file, row.mode);
    const auto toldBefore = told();
    Instance a(folder("row" + std::to_string(n++)), user.connectionString, quick());
    a.account->setSource(platform::CloudConfigurationSource::File);
    a.manager->setNotificationTransport(desktop.transport);
    ASSERT_TRUE(a.startConfigured());
    for (int pass = 0; pass < 5; ++pass) a.manager->continueCloudKitFlow();
    idle(1);
    EXPECT_EQ(told() - toldBefore, row.tells ? 1 : 0);
    if (row.tells) {
      const auto calls = service.notifyCalls();
      const auto call = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& c) { return c.summary == "Your cloud password is not private"; });
      ASSERT_NE(call, calls.end());
      EXPECT_NE(call->body.find("zorvel/cloud-database.conf holds the password"), std::string::npos) << call->body;
      EXPECT_NE(call->body.find("chmod 600 "), std::string::npos) << call->body;
      EXPECT_EQ(call->body.find(user.password), std::string::npos) << call->body;
      EXPECT_TRUE(log.waitFor("grants its group or others access", 1)) << log.text();
    }
  }
  if (before)
    setenv("XDG_CONFIG_HOME", before->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zorvel::test
