// The action manager registered in a real store, on a clock the test moves by hand: items due at
// registration run at once, later ones when the clock reaches them (through one alarm on the
// manager's timer queue); retries; items held back while the network is down; run state kept across
// rewrites of the same items; removed rows; the refusal of a second manager; the view's cache; and
// the database closing although a manager is registered.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "DizEvozidiz/Extensions/ActionManager/DizEvozidizActionManager.h"
#include "app/reachability/test_network_monitor.h"
#include "logging/log.h"
#include "tests/DizEvozidiz/Extensions/ActionManager/action_manager_support.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

namespace {

using actiontest::ItemSpec;
using actiontest::job;
using platform::Date;
using platform::Value;

class ActionManager : public actiontest::ActionManagerFixture {};

TEST_F(ActionManager, DueItemsRunAtRegistrationAndLaterOnesWhenTheClockReachesThem) {
  // Stored before the manager exists: the view is filled from the stored rows at registration.
  ASSERT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(job({{"past", kStart - 10}, {"soon", kStart + 10}}), "early", "jobs", Value("meta-early"));
    t.setObject(Value("no items"), "plain", "jobs");
  }));
  registerManager();
  EXPECT_EQ(runs.count("past"), 1);
  EXPECT_EQ(runs.count("soon"), 0);
  // One alarm, for the next date, on the manager's own timer queue.
  EXPECT_EQ(clock->pendingAlarmDates(), std::vector<Date>{at(10)});
  for (const auto& label : clock->alarmQueueLabels()) EXPECT_EQ(label, "DatabaseActionManager-timer");

  advanceBy(9.9);
  EXPECT_EQ(runs.count("soon"), 0);
  advanceBy(0.1);
  EXPECT_EQ(runs.count("soon"), 1);
  // Nothing left with a future date or a retry: no alarm.
  EXPECT_TRUE(clock->pendingAlarmDates().empty());

  // The closures got the row as the check read it, on the item's queue.
  auto all = runs.all();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& run : all) {
    EXPECT_EQ(run.collection, "jobs");
    EXPECT_EQ(run.key, "early");
    ASSERT_TRUE(run.object.as<actiontest::Job>());
    EXPECT_EQ(run.object.as<actiontest::Job>()->specs.size(), 2u);
    EXPECT_EQ(run.metadata, Value("meta-early"));
    EXPECT_EQ(run.queueLabel, "test-items");
  }
}

TEST_F(ActionManager, ItemsWrittenLaterRunByTheirDatesInOrder) {
  registerManager();
  put("a", {{"a-later", kStart + 20}});
  put("b", {{"b-first", kStart + 5}, {"b-second", kStart + 30}});
  put("c", {{"c-now", kStart - 1}});
  EXPECT_EQ(runs.count("c-now"), 1);
  EXPECT_EQ(clock->pendingAlarmDates(), std::vector<Date>{at(5)});

  struct Step {
    double advance;
    std::vector<std::string> ranSoFar;  // in order
    std::vector<Date> alarm;
  } steps[] = {
      {5, {"c-now", "b-first"}, {at(20)}},
      {15, {"c-now", "b-first", "a-later"}, {at(30)}},
      {10, {"c-now", "b-first", "a-later", "b-second"}, {}},
  };
  for (const auto& step : steps) {
    advanceBy(step.advance);
    std::vector<std::string> ran;
    for (const auto& run : runs.all()) ran.push_back(run.identifier);
    EXPECT_EQ(ran, step.ranSoFar) << "after " << step.advance;
    EXPECT_EQ(clock->pendingAlarmDates(), step.alarm) << "after " << step.advance;
  }
}

TEST_F(ActionManager, RetriesRunAgainUntilTheObjectStopsListingTheItem) {
  registerManager();
  put("k", {{"every30", kStart, 30}, {"once", kStart, 0}});
  EXPECT_EQ(runs.count("every30"), 1);
  EXPECT_EQ(runs.count("once"), 1);
  EXPECT_EQ(clock->pendingAlarmDates(), std::vector<Date>{at(30)});
  advanceBy(29);
  EXPECT_EQ(runs.count("every30"), 1);
  advanceBy(1);
  EXPECT_EQ(runs.count("every30"), 2);
  advanceBy(30);
  EXPECT_EQ(runs.count("every30"), 3);
  EXPECT_EQ(runs.count("once"), 1);  // never again while the program runs

  // The work is done: the object no longer lists it.
  put("k", {{"once", kStart, 0}});
  EXPECT_TRUE(clock->pendingAlarmDates().empty());
  advanceBy(60);
  EXPECT_EQ(runs.count("every30"), 3);
  EXPECT_EQ(runs.count("once"), 1);
}

TEST_F(ActionManager, RewritingTheSameItemsKeepsTheirRunStateAndANewDateMakesANewItem) {
  registerManager();
  put("k", {{"a", kStart - 5}});
  EXPECT_EQ(runs.count("a"), 1);
  // The same identifier and date, the object written again (with another item beside it).
  put("k", {{"a", kStart - 5}, {"b", kStart + 50}});
  EXPECT_EQ(runs.count("a"), 1);
  // The same identifier with another date is a new item: due, it runs.
  put("k", {{"a", kStart - 4}, {"b", kStart + 50}});
  EXPECT_EQ(runs.count("a"), 2);
  // Metadata changes leave the items alone.
  write([](DizEvozidizReadWriteTransaction& t) { t.replaceMetadata(Value("other"), "k", "jobs"); });
  EXPECT_EQ(runs.count("a"), 2);
}

TEST_F(ActionManager, AnItemNeedingTheInternetWaitsWhileOfflineAndRunsWhenReachable) {
  network->setReachable(false);
  registerManager();
  EXPECT_FALSE(manager->hasInternet());
  put("k", {{"online", kStart - 1, 0, true}, {"local", kStart - 1, 0, false}});
  EXPECT_EQ(runs.count("local"), 1);                // the check ran...
  EXPECT_EQ(runs.count("online"), 0);               // ...and held this one back
  EXPECT_TRUE(clock->pendingAlarmDates().empty());  // waiting for the network, not for a date
  advanceBy(3600);
  EXPECT_EQ(runs.count("online"), 0);

  setNetwork(true);
  EXPECT_TRUE(manager->hasInternet());
  EXPECT_EQ(runs.count("online"), 1);
  EXPECT_EQ(runs.count("local"), 1);
  setNetwork(false);
  setNetwork(true);
  EXPECT_EQ(runs.count("online"), 1);  // started: not again
}

TEST_F(ActionManager, ARetryDueWhileOfflineWaitsForTheNetwork) {
  registerManager();
  put("k", {{"sync", kStart, 10, true}});
  EXPECT_EQ(runs.count("sync"), 1);
  setNetwork(false);
  advanceBy(10);
  EXPECT_EQ(runs.count("sync"), 1);
  setNetwork(true);
  EXPECT_EQ(runs.count("sync"), 2);
}

// Without a monitor from the caller the manager watches the system's own network monitor: GIO's
// default one, here a test monitor that GIO is made to choose as the default.
TEST_F(ActionManager, WithoutAMonitorFromTheCallerItWatchesTheSystemsNetworkMonitor) {
  // Before anything in this process asks GIO for its default monitor.
  (void)g_vfs_get_default();  // GIO registers its extension points
  const GType type = zorvel::test::test_network_monitor_get_type();
  ASSERT_NE(g_io_extension_point_implement(G_NETWORK_MONITOR_EXTENSION_POINT_NAME, type, "zorvel-test", 1000), nullptr);
  setenv("GIO_USE_NETWORK_MONITOR", "zorvel-test", 1);
  GNetworkMonitor* system = g_network_monitor_get_default();
  ASSERT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(system, type));
  auto* monitor = reinterpret_cast<zorvel::test::TestNetworkMonitor*>(system);
  auto change = [&](bool available) {
    monitor->available = available;
    g_signal_emit_by_name(system, "network-changed", available ? TRUE : FALSE);
  };
  change(false);

  registerManager(/*withNetwork=*/false);
  EXPECT_NE(manager->reachability(), nullptr) << "the manager made one";
  EXPECT_FALSE(manager->hasInternet());
  put("k", {{"online", kStart - 1, 0, true}, {"local", kStart - 1, 0, false}});
  EXPECT_EQ(runs.count("local"), 1);
  EXPECT_EQ(runs.count("online"), 0);

  change(true);
  EXPECT_TRUE(manager->hasInternet());
  settle();
  EXPECT_EQ(runs.count("online"), 1);
  change(false);
  EXPECT_FALSE(manager->hasInternet());
}

TEST_F(ActionManager, RemovedRowsRunNothing) {
  registerManager();
  struct Case {
    const char* label;
    std::function<void(DizEvozidizReadWriteTransaction&)> remove;
  } cases[] = {
      {"one key", [](auto& t) { t.removeObjectForKey("gone", "jobs"); }},
      {"several keys",
       [](auto& t) {
         t.removeObjectsForKeys({"gone", "other"}, "jobs");
       }},
      {"the collection", [](auto& t) { t.removeAllObjectsInCollection("jobs"); }},
      {"everything", [](auto& t) { t.removeAllObjectsInAllCollections(); }},
      {"the object replaced by one without items", [](auto& t) { t.setObject(Value("plain"), "gone", "jobs"); }},
  };
  for (const auto& c : cases) {
    put("gone", {{"due-later", clock->now().timeIntervalSinceReferenceDate() + 10}});
    put("other", {{"other", clock->now().timeIntervalSinceReferenceDate() + 1000}});
    write(c.remove);
    advanceBy(10);
    EXPECT_EQ(runs.count("due-later"), 0) << c.label;
  }
}

TEST_F(ActionManager, ASecondManagerIsRefusedAndTheFirstKeepsRunning) {
  registerManager();
  diztest::LogCapture logs;
  auto second = DizEvozidizActionManager::make(std::nullopt, clock);
  EXPECT_FALSE(database->registerExtension(second, "moreActions", connection));
  bool warned = false;
  for (const auto& m : logs->messages())
    warned |= m == "DizEvozidizActionManager: Only 1 DizEvozidizActionManager instance is supported at a time";
  EXPECT_TRUE(warned);
  EXPECT_FALSE(database->registeredExtension("moreActions"));

  put("k", {{"still", kStart}});
  EXPECT_EQ(runs.count("still"), 1);
}

TEST_F(ActionManager, ReplacingTheGroupingAndSortingRaises) {
  registerManager();
  bool raised = false;
  EXPECT_TRUE(connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    auto ext = std::dynamic_pointer_cast<DizEvozidizActionManagerTransaction>(t.ext("actions"));
    ASSERT_TRUE(ext);
    try {
      ext->setGroupingSortingVersionTag(nullptr, nullptr, "2");
    } catch (const platform::Exception& e) {
      raised = true;
      EXPECT_EQ(e.name(), "DizEvozidizException");
      EXPECT_EQ(e.reason(), "This method is not available for DizEvozidizActionManager.");
      EXPECT_EQ(e.userInfo()[std::string(platform::kLocalizedRecoverySuggestionErrorKey)],
                Value("DizEvozidizActionManager manages its own grouping & sorting."));
    }
  }));
  EXPECT_TRUE(raised);
}

TEST_F(ActionManager, TheViewHoldsRowsWithItemsSortedByTheirEarliestDate) {
  registerManager();
  put("late", {{"x", kStart + 300}, {"y", kStart + 200}});
  put("early", {{"z", kStart + 100}});
  put("none", {});
  write([](DizEvozidizReadWriteTransaction& t) { t.setObject(Value("plain"), "plain", "jobs"); });
  std::vector<std::string> keys;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    auto ext = std::dynamic_pointer_cast<DizEvozidizActionManagerTransaction>(t.ext("actions"));
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->allGroups(), std::vector<std::string>{""});
    ext->enumerateKeysInGroup(
        "", 0, std::nullopt,
        [&](const std::string&, const std::string& key, std::uint64_t, bool&) { keys.push_back(key); });
    // Each row's items come sorted.
    auto items = ext->actionItemsForKey("late", "jobs");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->identifier(), "y");
    EXPECT_TRUE(ext->actionItemsForKey("plain", "jobs").empty());
    EXPECT_TRUE(ext->actionItemsForKey("missing", "jobs").empty());
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"early", "late"}));
}

TEST_F(ActionManager, CachedItemsFollowWritesOfThisAndOtherConnections) {
  registerManager();
  auto reader = database->newConnection();
  auto itemsSeenBy = [](const DizEvozidizConnection::Ptr& c, const std::string& key) {
    std::vector<std::string> identifiers;
    c->readWithBlock([&](DizEvozidizReadTransaction& t) {
      auto ext = std::dynamic_pointer_cast<DizEvozidizActionManagerTransaction>(t.ext("actions"));
      for (const auto& item : ext->actionItemsForKey(key, "jobs")) identifiers.push_back(item->identifier());
    });
    return identifiers;
  };
  // Cached as "no items" on both connections while the row does not exist.
  EXPECT_TRUE(itemsSeenBy(reader, "k").empty());
  EXPECT_TRUE(itemsSeenBy(connection, "k").empty());
  // Inserted through a connection that had cached "no items": it must not keep them.
  put("k", {{"first", kStart + 100}});
  EXPECT_EQ(itemsSeenBy(connection, "k"), std::vector<std::string>{"first"});
  EXPECT_EQ(itemsSeenBy(reader, "k"), std::vector<std::string>{"first"});
  std::uint64_t inView = 0;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    inView = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(t.ext("actions"))->numberOfItemsInGroup("");
  });
  EXPECT_EQ(inView, 1u);

  struct Case {
    const char* label;
    std::function<void(DizEvozidizReadWriteTransaction&)> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"update",
       [](auto& t) {
         t.setObject(job({{"second", kStart + 100}}), "k", "jobs");
       },
       {"second"}},
      {"replace object",
       [](auto& t) {
         t.replaceObject(job({{"third", kStart + 100}}), "k", "jobs");
       },
       {"third"}},
      {"remove", [](auto& t) { t.removeObjectForKey("k", "jobs"); }, {}},
      {"insert again",
       [](auto& t) {
         t.setObject(job({{"fourth", kStart + 100}}), "k", "jobs");
       },
       {"fourth"}},
      {"remove the collection", [](auto& t) { t.removeAllObjectsInCollection("jobs"); }, {}},
  };
  for (const auto& c : cases) {
    write(c.change);
    EXPECT_EQ(itemsSeenBy(connection, "k"), c.expected) << c.label << " (writer)";
    EXPECT_EQ(itemsSeenBy(reader, "k"), c.expected) << c.label << " (other connection)";
  }
  reader.reset();
}

TEST_F(ActionManager, TheDatabaseClosesWhileAManagerIsRegistered) {
  registerManager();
  put("k", {{"later", kStart + 1000, 30}});
  EXPECT_EQ(clock->pendingAlarmDates().size(), 1u);
  // TearDown releases the database and fails when it stays open; the manager must not keep it.
  manager.reset();
  std::weak_ptr<DizEvozidiz> weakDatabase = database;
  connection.reset();
  platform::NotificationCenter::defaultCenter()->removeObserver(committedObserver);
  committedObserver = nullptr;
  zorvel::test::closeDatabase(database);
  EXPECT_TRUE(weakDatabase.expired());
  database = DizEvozidiz::create(dir.file("actions.sqlite"), actiontest::jobClosures());
  ASSERT_TRUE(database);  // the path is free again
}

}  // namespace
