// The cloud manager against the test cluster: the launch flow and its suspensions, two instances
// of the application (two data folders, one account) keeping the same events through pushes,
// changes made offline, accounts configured late (and the reachability of their servers), and
// failed uploads repaired.

#include <optional>
#include <stdexcept>

#include "app/cloud/cloud_sync_support.h"

namespace zorvel::test {
namespace {

using platform::cloudtest::createUser;

class CloudSync : public CloudInstancesTest {
 protected:
  static ZRVCloudKitManagerOptions quick() { return retryDelays(0.1, 0.5); }
};

// Needs no cluster: the manager refuses before it reaches its container.
TEST(CloudManager, RefusesToBeMadeWithoutItsDatabaseOrReachabilityManager) {
  TempDir dir;
  ZRVDatabaseManagerSetup setup;
  setup.directory = dir.path() / "data";
  setup.cloudKitExtension = &ZRVCloudKitManager::extension;
  platform::ErrorPtr error;
  ZRVDatabaseManager::Ptr database = ZRVDatabaseManager::create(std::move(setup), &error);
  ASSERT_TRUE(database) << (error ? error->description() : "");
  TestMonitor monitor;
  auto reachability = ZRVReachabilityManager::create("example.com", monitor.get());
  auto container = platform::CloudContainer::createWithConfigurationSource(
      "test.container", [] { return platform::CloudConfiguration{unreachableConnectionString()}; });
  struct Case {
    const char* label;
    bool withDatabase;
    bool withReachability;
  };
  for (const Case& c : {Case{"no database manager", false, true}, Case{"no reachability manager", true, false}}) {
    EXPECT_THROW(platform::make<ZRVCloudKitManager>(c.withDatabase ? database : nullptr,
                                                    c.withReachability ? reachability : nullptr, container),
                 std::invalid_argument)
        << c.label;
  }
  EXPECT_EQ(database->cloudKitExtension()->suspendCount(), 3u) << "the refused managers released nothing";
  DizEvozidiz::Ptr store = database->database();
  database.reset();
  closeDatabase(store);
}

TEST_F(CloudSync, FirstLaunchReleasesOneSuspensionPerSetUpStepAndALaterLaunchOnlyFetches) {
  {
    Instance first(folder("first"), user.connectionString);
    EXPECT_EQ(first.manager->cloudKitExtension()->suspendCount(), 3u);
    ASSERT_TRUE(first.startConfigured());
    EXPECT_EQ(first.manager->stepHistory(),
              (std::vector<std::string>{"zone missing=3", "subscription missing=3", "create zone=2",
                                        "create subscription=1", "fetch after launch=0"}));
  }
  Instance later(folder("later"), user.connectionString);
  ASSERT_TRUE(later.startConfigured());
  EXPECT_EQ(later.manager->stepHistory(),
            (std::vector<std::string>{"zone exists=2", "subscription exists=1", "fetch after launch=0"}));
}

TEST_F(CloudSync, UploadsStartOnlyAfterTheFetchAfterLaunch) {
  Instance a(folder("a"), user.connectionString);
  const std::string remote = startWithUploadedEvent(a, "from the server");
  ASSERT_FALSE(remote.empty());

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
  ASSERT_TRUE(b.startConfigured());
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
  Instance a(folder("a"), user.connectionString);
  Instance b(folder("b"), user.connectionString);
  ASSERT_TRUE(a.startConfigured());
  ASSERT_TRUE(b.startConfigured());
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

TEST_F(CloudSync, QuickSuccessiveEditsAreNeverRevertedByTheEchoOfTheirOwnUploads) {
  Instance a(folder("a"), user.connectionString);
  Instance b(folder("b"), user.connectionString);
  ASSERT_TRUE(startBothConfigured(a, b));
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

// The server takes a value of A's queued edits (as when an upload of A has reached it but its
// outcome is not recorded yet) or a change made elsewhere, and A downloads it while edits are still
// queued, in several orders. Uploads are held back (the extension suspended) until the last step,
// and A hears of the server only through the fetches of the steps.
TEST_F(CloudSync, ADownloadedValueOfOurOwnQueuedEditsNeverUndoesANewerEdit) {
  Instance a(folder("a"), user.connectionString, quick());
  ASSERT_TRUE(a.startConfigured());
  a.container->setPushHandler(nullptr);

  enum class Step { Edit, ServerTakes, Fetch };
  struct Case {
    const char* label;
    std::vector<std::pair<Step, std::string>> steps;
    std::string localAfterSteps;  // before the held-back uploads go
    std::string final;            // on A and on the server once everything is uploaded
  };
  using enum Step;
  const Case cases[] = {
      {"the first of two queued edits comes back",
       {{Edit, "edit 1"}, {Edit, "edit 2"}, {ServerTakes, "edit 1"}, {Fetch, ""}},
       "edit 2",
       "edit 2"},
      {"the first edit comes back before the second is made",
       {{Edit, "edit 1"}, {ServerTakes, "edit 1"}, {Fetch, ""}, {Edit, "edit 2"}},
       "edit 2",
       "edit 2"},
      {"both queued edits come back",
       {{Edit, "edit 1"}, {Edit, "edit 2"}, {ServerTakes, "edit 1"}, {ServerTakes, "edit 2"}, {Fetch, ""}},
       "edit 2",
       "edit 2"},
      {"the middle one of three queued edits comes back",
       {{Edit, "edit 1"},
        {Edit, "edit 2"},
        {Edit, "edit 3"},
        {ServerTakes, "edit 1"},
        {ServerTakes, "edit 2"},
        {Fetch, ""}},
       "edit 3",
       "edit 3"},
      {"an upload whose outcome was lost, not fetched before it is sent again",
       {{Edit, "edit 1"}, {ServerTakes, "edit 1"}},
       "edit 1",
       "edit 1"},
      {"the server still holds the value before both edits",
       {{Edit, "edit 1"}, {Edit, "edit 2"}, {Fetch, ""}},
       "edit 2",
       "edit 2"},
      {"a change made elsewhere between the queued edits wins",
       {{Edit, "edit 1"}, {Edit, "edit 2"}, {ServerTakes, "made elsewhere"}, {Fetch, ""}},
       "made elsewhere",
       "made elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string uuid = addActiveEvent(a, "edit 0");
    ASSERT_TRUE(waitUploaded(a, uuid));
    ASSERT_TRUE(a.fetch());
    a.manager->cloudKitExtension()->suspend();
    for (const auto& [step, name] : c.steps) {
      switch (step) {
        case Edit:
          ASSERT_TRUE(a.edit(uuid, [&, &name = name](ZRVEvent& e) { e.setName(name); }));
          break;
        case ServerTakes:
          setServerName(user.connectionString, uuid, name);
          break;
        case Fetch:
          ASSERT_TRUE(a.fetch());
          break;
      }
    }
    EXPECT_EQ(a.event(uuid)->name(), std::optional<std::string>(c.localAfterSteps));
    a.manager->cloudKitExtension()->resume();
    EXPECT_TRUE(waitUntil([&] {
      auto record = serverRecord(user.connectionString, uuid);
      return a.uploadsDrained() && record && record->objectForKey("name") == platform::Value(c.final);
    })) << "A holds "
        << a.event(uuid)->name().value_or("-") << "; pending "
        << a.manager->cloudKitExtension()->numberOfPendingChangeSets();
    EXPECT_EQ(a.event(uuid)->name(), std::optional<std::string>(c.final));
  }
}

// The record service's connections all go at once (as when its server restarts) while A uploads:
// first while an upload waits inside the server, then between quick adds and edits. Once the
// connections are back, the server, A and B hold every edit.
TEST_F(CloudSync, ConnectionsLostMidUploadLoseNoEdit) {
  Instance a(folder("a"), user.connectionString, quick());
  Instance b(folder("b"), user.connectionString, quick());
  ASSERT_TRUE(startBothConfigured(a, b));
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));

  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  const std::string ofUser = " FROM pg_stat_activity WHERE usename = '" + user.name + "'";
  auto cutConnections = [&] { EXPECT_NE(admin.run("SELECT count(pg_terminate_backend(pid))" + ofUser), ""); };

  std::map<std::string, std::string> expected;
  const std::string held = addActiveEvent(a, "held");
  ASSERT_TRUE(waitUntil([&] { return a.uploadsDrained() && b.event(held) != nullptr; }));
  {
    // The record is locked, so that the upload of its edit waits inside the server when its
    // connection goes.
    platform::cloudtest::RawConnection locker(cluster.adminConnectionString());
    ASSERT_EQ(locker.run("BEGIN"), "");
    ASSERT_EQ(locker.run("SELECT 1 FROM zorvel_cloud.records WHERE record_name = '" + held + "' FOR UPDATE"), "1");
    ASSERT_TRUE(a.edit(held, [](ZRVEvent& e) { e.setName(std::string("held, edited")); }));
    ASSERT_TRUE(waitUntil([&] {
      return admin.run("SELECT count(*)" + ofUser + " AND wait_event_type = 'Lock'") == "1";
    })) << "the upload never reached the server";
    cutConnections();
    ASSERT_EQ(locker.run("ROLLBACK"), "");
  }
  expected[held] = "held, edited";

  for (int i = 0; i < 6; ++i) {
    const std::string uuid = addActiveEvent(a, "burst " + std::to_string(i));
    if (i % 2 == 0) cutConnections();
    const std::string name = "burst " + std::to_string(i) + ", edited";
    ASSERT_TRUE(a.edit(uuid, [&](ZRVEvent& e) { e.setName(name); }));
    if (i % 2 == 1) cutConnections();
    expected[uuid] = name;
  }

  std::string missing;
  auto everywhere = [&] {
    if (!a.uploadsDrained()) return (missing = "A's uploads", false);
    for (const auto& [uuid, name] : expected) {
      auto record = serverRecord(user.connectionString, uuid);
      if (!record || record->objectForKey("name") != platform::Value(name))
        return (missing = name + " on the server", false);
      auto onB = b.event(uuid);
      if (!onB || onB->name() != std::optional<std::string>(name))
        return (missing = name + " on B, which holds " + (onB ? onB->name().value_or("-") : "nothing"), false);
      if (a.event(uuid)->name() != std::optional<std::string>(name)) return (missing = name + " on A", false);
    }
    return true;
  };
  EXPECT_TRUE(waitUntil(everywhere, 30)) << "missing: " << missing << "; B listening "
                                         << b.container->isListeningForPushes() << " B events " << b.events().size()
                                         << " fetch on B " << b.fetch() << " then " << everywhere();
}

// The account's zone removed on the server (as the account may: modify_zones with the zone to
// delete) while two machines run, in step and quiet. Each follows the zone made again within
// seconds: what one adds afterwards reaches the other, each time both ways, and the server, A and B
// hold every event once. Also when B is slow to look (its store busy), so that A has made the zone
// and its subscription again, on a channel of their own, before B looks.
TEST_F(CloudSync, AZoneRemovedOnTheServerIsFollowedByEveryRunningMachineWithinSeconds) {
  const struct {
    const char* label;
    bool bSlow;
  } rows[] = {{"both look at once", false}, {"B looks only after A made the zone again", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const platform::cloudtest::User owner = createUser(cluster);
    const std::string name = "row" + std::to_string(n++);
    Instance a(folder(name + "a"), owner.connectionString, quick());
    Instance b(folder(name + "b"), owner.connectionString, quick());
    ASSERT_TRUE(startBothConfigured(a, b));
    ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes() && b.container->isListeningForPushes(); }));
    std::vector<std::string> uuids = {addActiveEvent(a, "on A before"), addActiveEvent(b, "on B before")};
    ASSERT_TRUE(waitUntil([&] { return a.events().size() == 2 && b.events().size() == 2; }));
    // In step and quiet: the pushes of those uploads have been fetched on both.
    const auto quiet = [&] {
      return a.uploadsDrained() && b.uploadsDrained() && a.manager->fetchQueueOperations().empty() &&
             b.manager->fetchQueueOperations().empty();
    };
    ASSERT_TRUE(waitUntil(quiet));
    platform::runMainLoopUntil([] { return false; }, 0.5);
    ASSERT_TRUE(waitUntil(quiet));

    platform::cloudtest::RawConnection asTheAccount(owner.connectionString);
    const std::string channel =
        asTheAccount.run("SELECT o_channel FROM zorvel_cloud.fetch_subscriptions('test.container', ARRAY['Events'])");
    {
      std::optional<HeldConnection> busy;
      if (row.bSlow) busy.emplace(b.database->backgroundDatabaseConnection());
      ASSERT_EQ(asTheAccount.run("SELECT count(*) FROM zorvel_cloud.modify_zones('test.container', NULL, "
                                 "ARRAY['Events'])"),
                "1");
      if (row.bSlow) {
        // A has made the zone and subscription again and sent its events there.
        EXPECT_TRUE(waitUntil([&] {
          const std::string now = asTheAccount.run(
              "SELECT o_channel FROM zorvel_cloud.fetch_subscriptions('test.container', ARRAY['Events'])");
          return !now.empty() && now != channel && a.uploadsDrained() &&
                 serverRecord(owner.connectionString, uuids[0]) && serverRecord(owner.connectionString, uuids[1]);
        }));
      }
    }
    uuids.push_back(addActiveEvent(a, "on A after the zone went"));
    EXPECT_TRUE(waitUntil([&] { return b.event(uuids.back()) != nullptr; })) << "B did not follow the zone";
    uuids.push_back(addActiveEvent(b, "on B after the zone went"));
    EXPECT_TRUE(waitUntil([&] { return a.event(uuids.back()) != nullptr; })) << "A did not hear of B's event";
    uuids.push_back(addActiveEvent(a, "on A once more"));
    EXPECT_TRUE(waitUntil([&] { return b.event(uuids.back()) != nullptr; })) << "B did not hear of A's event";

    // Everything once, everywhere.
    std::string missing;
    const auto everywhere = [&] {
      if (!a.uploadsDrained() || !b.uploadsDrained()) return (missing = "uploads pending", false);
      auto zone = platform::cloudtest::fetchChanges(
          platform::CloudContainer::createWithConnectionString("test.container", owner.connectionString)
              ->privateCloudDatabase(),
          "Events", nullptr);
      if (zone.error || zone.changed.size() != uuids.size())
        return (missing = "the server holds " + std::to_string(zone.changed.size()), false);
      for (Instance* instance : {&a, &b}) {
        if (instance->events().size() != uuids.size())
          return (missing = "a machine holds " + std::to_string(instance->events().size()), false);
        for (const std::string& uuid : uuids)
          if (!instance->event(uuid)) return (missing = uuid + " on a machine", false);
      }
      return true;
    };
    EXPECT_TRUE(waitUntil(everywhere, 20)) << missing;
  }
}

TEST_F(CloudSync, AnEditMadeOfflineIsSentOnceReachableAndMergesWithTheOtherSide) {
  const auto slow = retryDelays(30, 30);  // only reachability can bring B back within the test
  Instance a(folder("a"), user.connectionString);
  Instance b(folder("b"), user.connectionString, slow);
  ASSERT_TRUE(startBothConfigured(a, b));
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
  Instance a(folder("a"), "", quick());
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

// On a network where the fixed internet host does not resolve, reachability watches the server of
// the account as it is configured now: an account configured after the start, or moved to another
// server while the first one is down (the flow waits for the network then), gets synced.
TEST_F(CloudSync, ReachabilityFollowsTheAccountsServerConfiguredOrMovedLater) {
  std::string named = user.connectionString;
  const std::string address = "host=" + cluster.host;
  ASSERT_EQ(named.rfind(address, 0), 0u) << named;
  named.replace(0, address.size(), "host=sync.zorvel.test hostaddr=" + cluster.host);
  struct Case {
    const char* label;
    std::string first;  // the account at the start
    std::string later;
    std::string watched;  // the host watched in the end
  };
  const Case cases[] = {
      {"an account configured after the start", "", user.connectionString, cluster.host},
      {"a server down at first, then the account moved to another name", unreachableConnectionString(), named,
       "sync.zorvel.test"},
  };
  ZRVCloudKitManagerOptions quick;
  quick.firstRetryDelay = 0.1;
  quick.maxRetryDelay = 0.5;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Instance a(folder("a" + std::to_string(n++)), c.first, quick, false);
    a.monitor.setUnresolvable({"example.com"});
    a.monitor.change(true);
    ASSERT_TRUE(waitUntil([&] { return a.monitor.askedHosts().size() >= 2; }, 10));
    EXPECT_EQ(a.reachability->state(), 0u);
    a.manager->start();
    const std::string uuid = addActiveEvent(a, "Reunion");
    platform::runMainLoopUntil([] { return false; }, 1);
    EXPECT_FALSE(a.manager->flags().configured());

    a.account->set(c.later);
    ASSERT_TRUE(a.waitConfigured()) << "sync did not start; watching " << a.reachability->host() << ", state "
                                    << a.reachability->state();
    EXPECT_EQ(a.reachability->host(), c.watched);
    EXPECT_TRUE(waitUntil([&] { return a.reachability->state() == 1; }, 10));
    EXPECT_TRUE(waitUntil([&] { return serverRecord(user.connectionString, uuid) != nullptr; }));
  }
}

// A setting libpq cannot read is logged with libpq's reason, without the setting's text (it may
// hold the password), and no host is watched for it (the instance's reachability starts on a
// public host, as a manager made without one would).
TEST_F(CloudSync, AnUnreadableSettingIsLoggedWithLibpqsReasonAndNoHostIsWatchedForIt) {
  CaughtCloudKitLog log;
  Instance a(folder("a"), withoutPassword(user.connectionString, " password"), quick());
  ASSERT_EQ(a.reachability->host(), "example.com");
  a.manager->start();
  EXPECT_TRUE(log.waitFor("not valid: not a connection string or URI that libpq can read", 10)) << "logged instead:\n"
                                                                                                << log.text();
  EXPECT_TRUE(waitUntil([&] { return a.reachability->host().empty(); }, 5)) << a.reachability->host();
  EXPECT_EQ(a.reachability->reachability(), nullptr);
  // Nothing asks after the public host any more, whatever the network does.
  const std::size_t asked = a.monitor.askedHosts().size();
  a.monitor.change(true);
  platform::runMainLoopUntil([] { return false; }, 0.5);
  EXPECT_EQ(a.monitor.askedHosts().size(), asked);
}

// What the server says as it ends the sessions (a restart, an administrator) is in the log.
TEST_F(CloudSync, WhatTheServerSaysOutsideItsAnswersIsLogged) {
  CaughtCloudKitLog log;
  Instance a(folder("a"), user.connectionString, quick());
  ASSERT_TRUE(a.startConfigured());
  ASSERT_TRUE(waitUntil([&] { return a.container->isListeningForPushes(); }));
  platform::cloudtest::RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  ASSERT_NE(admin.run("SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = '" +
                      user.name + "'"),
            "0");
  EXPECT_TRUE(log.waitFor("FATAL:  terminating connection due to administrator command", 10));
  // And sync goes on.
  const std::string uuid = addActiveEvent(a, "After the server's word");
  EXPECT_TRUE(waitUploaded(a, uuid));
}

TEST_F(CloudSync, ASecondAccountNeverSeesTheFirstOnesEvents) {
  auto second = createUser(cluster);
  Instance a(folder("a"), user.connectionString);
  const std::string uuid = startWithUploadedEvent(a, "Private");
  ASSERT_FALSE(uuid.empty());

  Instance c(folder("c"), second.connectionString);
  ASSERT_TRUE(c.startConfigured());
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(serverRecord(second.connectionString, uuid), nullptr);
}

TEST_F(CloudSync, AnEditOfARecordDeletedOnTheServerIsUploadedAsANewRecord) {
  Instance a(folder("a"), user.connectionString, quick());
  const std::string uuid = startWithUploadedEvent(a, "Kept");
  ASSERT_FALSE(uuid.empty());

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
  Instance a(folder("a"), user.connectionString);
  EXPECT_EQ(a.manager->databaseForIdentifier("private"), a.manager->privateCloudDatabase());
  auto other = a.manager->databaseForIdentifier("public");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, a.manager->privateCloudDatabase());
  EXPECT_FALSE(other->container()->configuration().isConfigured()) << "another database must reach no account";
}

}  // namespace
}  // namespace zorvel::test
