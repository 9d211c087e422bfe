// The cloud manager against the test cluster: the launch flow and its suspensions, two instances
// of the application (two data folders, one account) keeping the same events through pushes,
// changes made offline, accounts configured late, and failed uploads repaired.

#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {
namespace {

using platform::cloudtest::createUser;

class CloudSync : public ::testing::Test {
 protected:
  std::filesystem::path folder(const std::string& name) { return dir.path() / name; }
  TempDir dir;
};

TEST_F(CloudSync, FirstLaunchReleasesOneSuspensionPerSetUpStepAndALaterLaunchOnlyFetches) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  {
    Instance first(folder("first"), user.connectionString);
    EXPECT_EQ(first.manager->cloudKitExtension()->suspendCount(), 3u);
    first.manager->start();
    ASSERT_TRUE(first.waitConfigured());
    EXPECT_EQ(first.manager->stepHistory(),
              (std::vector<std::string>{"zone missing=3", "subscription missing=3", "create zone=2",
                                        "create subscription=1", "fetch after launch=0"}));
  }
  Instance later(folder("later"), user.connectionString);
  later.manager->start();
  ASSERT_TRUE(later.waitConfigured());
  EXPECT_EQ(later.manager->stepHistory(),
            (std::vector<std::string>{"zone exists=2", "subscription exists=1", "fetch after launch=0"}));
}

TEST_F(CloudSync, UploadsStartOnlyAfterTheFetchAfterLaunch) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  Instance a(folder("a"), user.connectionString);
  a.manager->start();
  ASSERT_TRUE(a.waitConfigured());
  const std::string remote = addActiveEvent(a, "from the server");
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && serverRecord(user.connectionString, remote); }));

  Instance b(folder("b"), user.connectionString);
  const std::string local = addActiveEvent(b, "written before start");
  // Whenever the extension's count reaches 0, the launch fetch has already brought the server's event.
  std::vector<std::pair<std::uint64_t, bool>> seen;
  auto extension = b.manager->cloudKitExtension();
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DZCKSuspendCountChangedNotification), extension, nullptr, [&](const platform::NotificationPtr&) {
        seen.emplace_back(extension->suspendCount(), b.event(remote) != nullptr);
      });
  platform::runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_EQ(serverRecord(user.connectionString, local), nullptr) << "uploaded before start";
  b.manager->start();
  ASSERT_TRUE(b.waitConfigured());
  ASSERT_TRUE(waitUntil([&] { return serverRecord(user.connectionString, local) != nullptr; }));
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  ASSERT_FALSE(seen.empty());
  for (const auto& [count, hadRemote] : seen) {
    if (count == 0) {
      EXPECT_TRUE(hadRemote) << "uploads were let go before the launch fetch";
    }
  }
}

TEST_F(CloudSync, TwoInstancesKeepTheSameEventThroughPushes) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  Instance a(folder("a"), user.connectionString);
  Instance b(folder("b"), user.connectionString);
  a.manager->start();
  ASSERT_TRUE(a.waitConfigured());
  b.manager->start();
  ASSERT_TRUE(b.waitConfigured());
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));

  // Added on A: appears on B through the push alone.
  const std::string uuid = addActiveEvent(a, "Trip");
  ASSERT_TRUE(waitUntil([&] { return b.event(uuid) != nullptr; })) << "B never heard of the new event";
  EXPECT_EQ(b.event(uuid)->name(), std::optional<std::string>("Trip"));
  EXPECT_EQ(b.event(uuid)->state(), ZRVEventStateActive);

  // Edited on B: changes on A.
  ASSERT_TRUE(b.edit(uuid, [](ZRVEvent& e) { e.setName(std::string("Trip to the sea")); }));
  ASSERT_TRUE(waitUntil([&] { return a.event(uuid)->name() == std::optional<std::string>("Trip to the sea"); }));

  // Archived on A: archived on B.
  ASSERT_TRUE(a.database->setState(ZRVEventStateArchived, *a.event(uuid)));
  ASSERT_TRUE(waitUntil([&] { return b.event(uuid)->state() == ZRVEventStateArchived; }));
  EXPECT_EQ(b.event(uuid)->name(), std::optional<std::string>("Trip to the sea"));

  // Deleted on B: gone on A and on the server.
  ASSERT_TRUE(b.database->deleteEvent(*b.event(uuid)));
  ASSERT_TRUE(waitUntil([&] { return a.event(uuid) == nullptr; })) << "the deletion did not reach A";
  EXPECT_EQ(serverRecord(user.connectionString, uuid), nullptr);
}

// Disabled: it shows a fault not mended yet. Every few dozen quick edits, the download of the
// store's own previous version (fetched for its own push) is merged over the newer local edit, which
// is then lost: the merge reads the oldest queued original value while the earlier change set is
// still queued. Run it with --gtest_also_run_disabled_tests.
TEST_F(CloudSync, DISABLED_QuickSuccessiveEditsAreNeverRevertedByTheEchoOfTheirOwnUploads) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  Instance a(folder("a"), user.connectionString);
  Instance b(folder("b"), user.connectionString);
  a.manager->start();
  b.manager->start();
  ASSERT_TRUE(a.waitConfigured());
  ASSERT_TRUE(b.waitConfigured());
  const std::string uuid = addActiveEvent(a, "edit 0");
  ASSERT_TRUE(waitUntil([&] { return b.event(uuid) != nullptr; }));
  // Each edit follows the moment the previous one reached B, while A's own push for it is still
  // being fetched: the download of A's previous version must not undo the newer edit.
  for (int i = 1; i <= 60; ++i) {
    const std::string name = "edit " + std::to_string(i);
    ASSERT_TRUE(a.edit(uuid, [&](ZRVEvent& e) { e.setName(name); }));
    ASSERT_TRUE(waitUntil([&] { return b.event(uuid)->name() == std::optional<std::string>(name); }, 10))
        << name << " never reached B; A holds " << a.event(uuid)->name().value_or("-");
  }
  EXPECT_EQ(a.event(uuid)->name(), std::optional<std::string>("edit 60"));
}

TEST_F(CloudSync, AnEditMadeOfflineIsSentOnceReachableAndMergesWithTheOtherSide) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  ZRVCloudKitManagerOptions slow;
  slow.firstRetryDelay = 30;  // only reachability can bring B back within the test
  slow.maxRetryDelay = 30;
  Instance a(folder("a"), user.connectionString);
  Instance b(folder("b"), user.connectionString, slow);
  a.manager->start();
  b.manager->start();
  ASSERT_TRUE(a.waitConfigured());
  ASSERT_TRUE(b.waitConfigured());
  const std::string uuid = addActiveEvent(a, "Concert");
  ASSERT_TRUE(waitUntil([&] { return b.event(uuid) != nullptr; }));

  // B goes offline and changes the link; A changes the name meanwhile.
  b.setReachable(false);
  b.account->set(unreachableConnectionString());
  ASSERT_TRUE(b.edit(uuid, [](ZRVEvent& e) { e.setLink(std::string("https://example.org/concert")); }));
  ASSERT_TRUE(waitUntil([&] { return b.manager->flags().needsResume; }))
      << "the failed upload was not reported; suspended " << b.manager->cloudKitExtension()->suspendCount()
      << " pending " << b.manager->cloudKitExtension()->numberOfPendingChangeSets() << " link "
      << b.event(uuid)->link().value_or("-");
  ASSERT_TRUE(a.edit(uuid, [](ZRVEvent& e) { e.setName(std::string("Concert in the park")); }));
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained(); }));
  platform::runMainLoopUntil([] { return false; }, 0.5);
  EXPECT_FALSE(b.uploadsDrained()) << "sent while offline";

  // Back online: B's link is sent and A's name is kept on both.
  b.account->set(user.connectionString);
  b.setReachable(true);
  auto same = [&] {
    auto ea = a.event(uuid);
    auto eb = b.event(uuid);
    return ea && eb && ea->link() == std::optional<std::string>("https://example.org/concert") &&
           eb->name() == std::optional<std::string>("Concert in the park") && ea->name() == eb->name() &&
           ea->link() == eb->link();
  };
  ASSERT_TRUE(waitUntil(same, 30)) << "A: " << a.event(uuid)->description() << "\nB: " << b.event(uuid)->description()
                                   << "\nB suspended " << b.manager->cloudKitExtension()->suspendCount() << " pending "
                                   << b.manager->cloudKitExtension()->numberOfPendingChangeSets() << " resume "
                                   << b.manager->flags().needsResume << " refetch "
                                   << b.manager->flags().needsRefetchMissedRecordIDs;
  EXPECT_TRUE(waitUntil([&] { return b.uploadsDrained(); }));
}

TEST_F(CloudSync, WithoutAnAccountTheStoreWorksAndSyncStartsOnceOneIsConfigured) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  ZRVCloudKitManagerOptions quick;
  quick.firstRetryDelay = 0.1;
  quick.maxRetryDelay = 0.5;
  Instance a(folder("a"), "", quick);
  a.manager->start();
  const std::string uuid = addActiveEvent(a, "Local only");
  platform::runMainLoopUntil([] { return false; }, 1);
  EXPECT_NE(a.event(uuid), nullptr);
  EXPECT_FALSE(a.manager->flags().configured());
  EXPECT_EQ(a.manager->cloudKitExtension()->suspendCount(), 3u);

  a.account->set(user.connectionString);
  ASSERT_TRUE(a.waitConfigured()) << "sync did not start once the account was configured";
  ASSERT_TRUE(waitUntil([&] { return serverRecord(user.connectionString, uuid) != nullptr; }));
}

TEST_F(CloudSync, ASecondAccountNeverSeesTheFirstOnesEvents) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto first = createUser(cluster);
  auto second = createUser(cluster);
  Instance a(folder("a"), first.connectionString);
  a.manager->start();
  ASSERT_TRUE(a.waitConfigured());
  const std::string uuid = addActiveEvent(a, "Private");
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && serverRecord(first.connectionString, uuid); }));

  Instance c(folder("c"), second.connectionString);
  c.manager->start();
  ASSERT_TRUE(c.waitConfigured());
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(serverRecord(second.connectionString, uuid), nullptr);
}

TEST_F(CloudSync, AnEditOfARecordDeletedOnTheServerIsUploadedAsANewRecord) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  ZRVCloudKitManagerOptions quick;
  quick.firstRetryDelay = 0.1;
  quick.maxRetryDelay = 0.5;
  Instance a(folder("a"), user.connectionString, quick);
  a.manager->start();
  ASSERT_TRUE(a.waitConfigured());
  const std::string uuid = addActiveEvent(a, "Kept");
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && serverRecord(user.connectionString, uuid); }));

  // The record goes from the server behind the application's back (no push reaches A: it stops
  // listening first).
  a.container->setPushHandler(nullptr);
  auto database = platform::CloudContainer::createWithConnectionString("test.container", user.connectionString)
                      ->privateCloudDatabase();
  auto result =
      platform::cloudtest::modify(database, {}, {platform::CloudRecordID::make(uuid, platform::CloudZoneID("Events"))});
  ASSERT_EQ(result.error, nullptr);
  ASSERT_EQ(serverRecord(user.connectionString, uuid), nullptr);

  ASSERT_TRUE(a.edit(uuid, [](ZRVEvent& e) { e.setName(std::string("Kept after all")); }));
  ASSERT_TRUE(waitUntil([&] {
    auto record = serverRecord(user.connectionString, uuid);
    return record && record->objectForKey("name") == platform::Value("Kept after all");
  })) << "the edit never reached the server again; suspended "
      << a.manager->cloudKitExtension()->suspendCount() << " pending "
      << a.manager->cloudKitExtension()->numberOfPendingChangeSets() << " resume " << a.manager->flags().needsResume
      << " refetch " << a.manager->flags().needsRefetchMissedRecordIDs;
  auto record = serverRecord(user.connectionString, uuid);
  EXPECT_EQ(record->objectForKey("state"), a.event(uuid)->cloudValueForCloudKey("state")) << "not a whole record";
  EXPECT_TRUE(waitUntil([&] { return a.uploadsDrained(); }));
  EXPECT_EQ(a.manager->cloudKitExtension()->suspendCount(), 0u);
}

TEST_F(CloudSync, RecordsOfAnotherDatabaseIdentifierAreNeverSentToTheAccount) {
  REQUIRE_TEST_CLUSTER(cluster);
  auto user = createUser(cluster);
  Instance a(folder("a"), user.connectionString);
  EXPECT_EQ(a.manager->databaseForIdentifier("private"), a.manager->privateCloudDatabase());
  auto other = a.manager->databaseForIdentifier("public");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, a.manager->privateCloudDatabase());
  EXPECT_FALSE(other->container()->configuration().isConfigured()) << "another database must reach no account";
}

}  // namespace
}  // namespace zorvel::test
