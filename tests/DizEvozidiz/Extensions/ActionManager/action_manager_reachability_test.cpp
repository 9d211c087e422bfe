// The action manager gated by the application's reachability manager, as the application wires it:
// the network's state comes from ZRVReachabilityManager over a network monitor the test switches,
// heard through its "reachabilityStateChanged" notification. An item that needs the internet waits
// while the monitor says the network is down and runs once it comes up; the real system clock runs
// the manager's alarm.

#include <gtest/gtest.h>

#include "DizEvozidiz/Extensions/ActionManager/DizEvozidizActionManager.h"
#include "app/reachability/ZRVReachabilityManager.h"
#include "app/reachability/test_network_monitor.h"
#include "tests/DizEvozidiz/Extensions/ActionManager/action_manager_support.h"

namespace {

using actiontest::job;
using platform::Date;

class ActionManagerReachability : public ::testing::Test {
 protected:
  void SetUp() override {
    actiontest::Job::runs = &runs;
    actiontest::Job::queue = nullptr;  // the default global queue
    database = DizEvozidiz::create(dir.file("actions.sqlite"), actiontest::jobClosures());
    ASSERT_TRUE(database);
    connection = database->newConnection();
  }
  void TearDown() override {
    manager.reset();
    connection.reset();
    zorvel::test::closeDatabase(database);
    actiontest::Job::runs = nullptr;
  }

  zorvel::test::TestMonitor monitor;
  zorvel::test::TempDir dir;
  DizEvozidiz::Ptr database;
  DizEvozidizConnection::Ptr connection;
  DizEvozidizActionManagerPtr manager;
  actiontest::Runs runs;
};

TEST_F(ActionManagerReachability, AnItemNeedingTheInternetRunsWhenTheApplicationSeesTheNetworkComeUp) {
  auto reachability = ZRVReachabilityManager::create("example.com", monitor.get());
  ASSERT_EQ(reachability->state(), 0u);
  manager = DizEvozidizActionManager::make();
  manager->setReachability(
      DizActionManagerReachability::observingNotification(std::string(ZRVReachabilityStateChangedNotification), nullptr,
                                                          [reachability] { return reachability->state() == 1; }));
  ASSERT_TRUE(database->registerExtension(manager, "actions", connection));
  EXPECT_FALSE(manager->hasInternet());

  const double now = Date::now().timeIntervalSinceReferenceDate();
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(job({{"upload", now - 1, 0, true}, {"local", now - 1, 0, false}, {"timed", now + 0.3, 0, false}}), "k",
                "jobs");
  }));
  // The item without a network need runs; the one that needs it waits.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return runs.count("local") == 1; }, 10));
  // The system clock's alarm runs the item dated a moment later.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return runs.count("timed") == 1; }, 10));
  EXPECT_EQ(runs.count("upload"), 0);

  monitor.change(true);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return runs.count("upload") == 1; }, 10));
  EXPECT_TRUE(manager->hasInternet());
  for (const auto& run : runs.all()) {
    EXPECT_EQ(run.key, "k");
    EXPECT_EQ(run.queueLabel, "com.apple.root.default-priority");
  }

  monitor.change(false);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !manager->hasInternet(); }, 10));
  EXPECT_EQ(runs.count("upload"), 1);
}

}  // namespace
