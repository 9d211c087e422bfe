#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud_test_support.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/dispatch/run_loop.h"
#include "platform/runtime/thread.h"
#include "platform/system/locks.h"

namespace platform {
namespace {

using namespace cloudtest;

constexpr double kLong = 20.0;

void subscribe(const CloudDatabasePtr& database, const std::string& zone) {
  CloudRecordZoneSubscription subscription(CloudZoneID(zone), zone);
  subscription.notificationInfo.shouldSendContentAvailable = true;
  auto op = CloudModifySubscriptionsOperation::make({subscription}, {});
  ErrorPtr error;
  op->setModifySubscriptionsCompletionBlock([&](auto&, auto&, const ErrorPtr& e) { error = e; });
  run(database, op);
  ASSERT_EQ(error, nullptr) << error->description();
}

struct Pushes {
  std::vector<CloudPushNotification> received;  // main thread only
  bool allOnMain = true;
  CloudContainer::PushHandler handler() {
    return [this](const CloudPushNotification& push) {
      allOnMain = allOnMain && isMainThread();
      received.push_back(push);
    };
  }
};

// Starts `device` listening into `pushes`, waits for the one delivery of each of its
// `subscriptions` that tells it may have missed pushes, and forgets those deliveries.
void listenAndCatchUp(const CloudContainerPtr& device, Pushes& pushes, std::size_t subscriptions) {
  device->setPushHandler(pushes.handler());
  EXPECT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong));
  EXPECT_TRUE(runMainLoopUntil([&] { return pushes.received.size() >= subscriptions; }, kLong));
  RunLoop::main().runFor(0.2);
  EXPECT_EQ(pushes.received.size(), subscriptions) << "one catch-up per subscription";
  pushes.received.clear();
}

// Zone "Events" with a subscription, written through `writer`, and another container of the same
// user listening for pushes into `pushes`.
CloudContainerPtr listeningDevice(const User& user, const CloudDatabasePtr& writer, Pushes& pushes) {
  makeZone(writer, "Events");
  subscribe(writer, "Events");
  auto device = containerFor(user);
  listenAndCatchUp(device, pushes, 1);
  return device;
}

TEST(CloudPush, ASaveOnOneDevicePushesToAnotherOnTheMainThread) {
  REQUIRE_TEST_CLUSTER(cluster);
  User user = createUser(cluster);
  auto writer = containerFor(user)->privateCloudDatabase();
  makeZone(writer, "Quiet");
  Pushes pushes;
  auto device = listeningDevice(user, writer, pushes);

  auto quiet = newRecord("q", "Quiet");
  quiet->setObject(Value(1), "n");
  ASSERT_EQ(modify(writer, {quiet}).error, nullptr);  // no subscription: no push
  auto record = newRecord("r");
  record->setObject(Value(1), "n");
  ASSERT_EQ(modify(writer, {record}).error, nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return !pushes.received.empty(); }, kLong));
  RunLoop::main().runFor(0.2);
  ASSERT_EQ(pushes.received.size(), 1u);
  EXPECT_TRUE(pushes.allOnMain);
  EXPECT_EQ(pushes.received[0].subscriptionID, "Events");
  EXPECT_EQ(pushes.received[0].zoneID.zoneName, "Events");
  EXPECT_EQ(pushes.received[0].containerIdentifier, "test.container");

  // A subscription made through this container afterwards is followed at once (after the one
  // delivery that tells it was not listened to before).
  subscribe(device->privateCloudDatabase(), "Quiet");
  ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong));
  ASSERT_TRUE(runMainLoopUntil([&] { return pushes.received.size() == 2; }, kLong));
  EXPECT_EQ(pushes.received[1].subscriptionID, "Quiet");
  ASSERT_EQ(modify(writer, {}, {quiet->recordID()}).error, nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return pushes.received.size() == 3; }, kLong));
  EXPECT_EQ(pushes.received[2].subscriptionID, "Quiet");

  device->setPushHandler(nullptr);
  EXPECT_FALSE(device->isListeningForPushes());
  RunLoop::main().runFor(0.1);
}

TEST(CloudPush, AnotherUsersChangesNeverReachUs) {
  REQUIRE_TEST_CLUSTER(cluster);
  User alice = createUser(cluster), bob = createUser(cluster);
  auto aliceDatabase = containerFor(alice)->privateCloudDatabase();
  auto bobContainer = containerFor(bob);
  for (auto& database : {aliceDatabase, bobContainer->privateCloudDatabase()}) {
    makeZone(database, "Events");
    subscribe(database, "Events");
  }
  Pushes bobPushes;
  listenAndCatchUp(bobContainer, bobPushes, 1);
  auto record = newRecord("alice-only");
  record->setObject(Value(1), "n");
  ASSERT_EQ(modify(aliceDatabase, {record}).error, nullptr);
  RunLoop::main().runFor(0.5);
  EXPECT_TRUE(bobPushes.received.empty());
  // Bob cannot learn Alice's channel: he sees only his own subscription.
  RawConnection raw(bob.connectionString);
  EXPECT_EQ(raw.run("SELECT count(*) FROM zorvel_cloud.fetch_subscriptions('test.container', NULL)"), "1");
  EXPECT_EQ(raw.run("SELECT count(*) FROM zorvel_cloud.subscriptions"), "ERROR 42501");
  bobContainer->setPushHandler(nullptr);
  RunLoop::main().runFor(0.1);
}

TEST(CloudPush, AfterTheConnectionBreaksEverySubscriptionTellsOnceAndPushesFlowAgain) {
  REQUIRE_TEST_CLUSTER(cluster);
  User user = createUser(cluster);
  auto writer = containerFor(user)->privateCloudDatabase();
  Pushes pushes;
  auto device = listeningDevice(user, writer, pushes);

  RawConnection admin(cluster.adminConnectionString());
  EXPECT_EQ(admin.run("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '" + user.name +
                      "' AND query LIKE 'LISTEN%'"),
            "1");
  ASSERT_TRUE(runMainLoopUntil([&] { return pushes.received.size() == 1; }, kLong)) << "the missed-push catch-up";
  ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong));
  auto record = newRecord("after");
  record->setObject(Value(1), "n");
  ASSERT_EQ(modify(writer, {record}).error, nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return pushes.received.size() == 2; }, kLong));
  device->setPushHandler(nullptr);
  RunLoop::main().runFor(0.1);
}

// A change saved while the device did not listen yet to its subscription (the device starts
// listening later, or learns of a subscription made elsewhere later) reaches the device as one
// delivery of that subscription once it listens.
TEST(CloudPush, AChangeMadeBeforeTheDeviceListenedToItsSubscriptionIsToldOnce) {
  REQUIRE_TEST_CLUSTER(cluster);
  struct Case {
    const char* label;
    bool listeningBeforeTheSubscription;  // else the device starts listening after the change
  };
  for (const Case& c : {Case{"the device starts listening after the change", false},
                        Case{"the device learns of the subscription after the change", true}}) {
    SCOPED_TRACE(c.label);
    User user = createUser(cluster);
    auto writer = containerFor(user)->privateCloudDatabase();
    auto device = containerFor(user);
    Pushes pushes;
    if (c.listeningBeforeTheSubscription) {
      device->setPushHandler(pushes.handler());
      ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong));
    }
    makeZone(writer, "Events");
    subscribe(writer, "Events");
    auto record = newRecord("before");
    record->setObject(Value(1), "n");
    ASSERT_EQ(modify(writer, {record}).error, nullptr);
    RunLoop::main().runFor(0.3);
    ASSERT_TRUE(pushes.received.empty()) << "heard a push without listening";

    if (c.listeningBeforeTheSubscription) {
      auto fetch = CloudFetchSubscriptionsOperation::fetchAllSubscriptionsOperation();
      ErrorPtr error;
      fetch->setFetchSubscriptionCompletionBlock([&](const auto&, const ErrorPtr& e) { error = e; });
      run(device->privateCloudDatabase(), fetch);
      ASSERT_EQ(error, nullptr) << error->description();
    } else {
      device->setPushHandler(pushes.handler());
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return !pushes.received.empty(); }, kLong)) << "the change was never told";
    RunLoop::main().runFor(0.3);
    ASSERT_EQ(pushes.received.size(), 1u);
    EXPECT_EQ(pushes.received[0].subscriptionID, "Events");
    EXPECT_TRUE(device->isListeningForPushes());
    device->setPushHandler(nullptr);
    RunLoop::main().runFor(0.1);
  }
}

// The push channel of one of the user's subscriptions, as the user reads it.
std::string channelOf(const User& user, const std::string& subscriptionID) {
  RawConnection raw(user.connectionString);
  return raw.run("SELECT o_channel FROM zorvel_cloud.fetch_subscriptions('test.container', '{" + subscriptionID +
                 "}')");
}

// A setting that can be changed while a container uses it.
struct MutableSetting {
  Mutex mutex;
  std::string connectionString ZORVEL_GUARDED_BY(mutex);
  void set(std::string value) {
    MutexLock lock(mutex);
    connectionString = std::move(value);
  }
  CloudConfiguration read() {
    MutexLock lock(mutex);
    return {connectionString};
  }
};

// Has `device` listen into `pushes` with the options, the work of each push ending as it is
// delivered.
void listenInto(const CloudContainerPtr& device, Pushes& pushes, CloudPushSessionOptions options) {
  device->setPushHandlerWithCompletion(
      [handler = pushes.handler()](const CloudPushNotification& push, const CloudContainer::PushCompletion& done) {
        handler(push);
        done();
      },
      std::move(options));
}

// A new user with the zone "Events" and its subscription.
User subscribedUser(const Cluster& cluster) {
  User user = createUser(cluster);
  auto writer = containerFor(user)->privateCloudDatabase();
  makeZone(writer, "Events");
  subscribe(writer, "Events");
  return user;
}

// A container whose configuration is the setting as it is at each read.
CloudContainerPtr deviceOf(const std::shared_ptr<MutableSetting>& setting) {
  return CloudContainer::createWithConfigurationSource("test.container", [setting] { return setting->read(); });
}

// Nothing listens here.
const char* const kUnreachable = "host=127.0.0.1 port=1 dbname=postgres user=nobody password=none connect_timeout=2";

// A subscription removed on the server, with its zone or alone, is told once to a device that
// listens, as a push of its own; and so it is to one whose connection was down at the time, once it
// is made again. The device listens to the channel no more, and follows the zone and subscription
// made anew (on a channel of their own) once it fetches them.
TEST(CloudPush, ARemovedSubscriptionIsToldOnceAndOneMadeAnewIsFollowed) {
  REQUIRE_TEST_CLUSTER(cluster);
  RawConnection admin(cluster.adminConnectionString());
  ASSERT_TRUE(admin.ok());
  enum class Removed { WithItsZone, Alone };
  const struct {
    const char* label;
    Removed removed;
    bool whileDown;  // the device's connection is down while the subscription goes
  } rows[] = {{"the zone removed", Removed::WithItsZone, false},
              {"the subscription deleted alone", Removed::Alone, false},
              {"the zone removed while the device's connection was down", Removed::WithItsZone, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    User user = createUser(cluster);
    auto writer = containerFor(user)->privateCloudDatabase();
    makeZone(writer, "Events");
    subscribe(writer, "Events");
    const std::string before = channelOf(user, "Events");
    auto setting = std::make_shared<MutableSetting>();
    setting->set(user.connectionString);
    auto device = deviceOf(setting);
    Pushes pushes;
    CloudPushSessionOptions options;
    options.firstRetryDelay = 0.1;
    options.maxRetryDelay = 0.3;
    listenInto(device, pushes, options);
    ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes() && pushes.received.size() == 1; }, kLong));
    pushes.received.clear();

    if (row.whileDown) {
      setting->set(kUnreachable);
      ASSERT_EQ(admin.run("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '" +
                          user.name + "' AND query LIKE 'LISTEN%'"),
                "1");
      ASSERT_TRUE(runMainLoopUntil([&] { return !device->isListeningForPushes(); }, kLong));
    }
    if (row.removed == Removed::WithItsZone) {
      auto op = CloudModifyRecordZonesOperation::make({}, {CloudZoneID("Events")});
      ErrorPtr error;
      op->setModifyRecordZonesCompletionBlock([&](auto&, auto&, const ErrorPtr& e) { error = e; });
      run(writer, op);
      ASSERT_EQ(error, nullptr) << error->description();
    } else {
      auto op = CloudModifySubscriptionsOperation::make({}, {"Events"});
      ErrorPtr error;
      op->setModifySubscriptionsCompletionBlock([&](auto&, auto&, const ErrorPtr& e) { error = e; });
      run(writer, op);
      ASSERT_EQ(error, nullptr) << error->description();
    }
    if (row.whileDown) setting->set(user.connectionString);
    ASSERT_TRUE(runMainLoopUntil([&] { return !pushes.received.empty(); }, kLong)) << "the removal was not told";
    RunLoop::main().runFor(0.3);
    ASSERT_EQ(pushes.received.size(), 1u);
    EXPECT_TRUE(pushes.received[0].subscriptionRemoved);
    EXPECT_EQ(pushes.received[0].subscriptionID, "Events");
    EXPECT_TRUE(pushes.allOnMain);
    ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong));

    // Made anew elsewhere: on a channel of its own, which the device follows once it has fetched it.
    if (row.removed == Removed::WithItsZone) makeZone(writer, "Events");
    subscribe(writer, "Events");
    ASSERT_NE(channelOf(user, "Events"), before);
    auto fetch = CloudFetchSubscriptionsOperation::fetchAllSubscriptionsOperation();
    fetch->setFetchSubscriptionCompletionBlock([](const auto&, const ErrorPtr& e) { ASSERT_EQ(e, nullptr); });
    run(device->privateCloudDatabase(), fetch);
    ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes() && pushes.received.size() == 2; }, kLong))
        << "the subscription made anew was not listened to";
    EXPECT_FALSE(pushes.received[1].subscriptionRemoved);
    auto record = newRecord("after");
    record->setObject(Value(1), "n");
    ASSERT_EQ(modify(writer, {record}).error, nullptr);
    ASSERT_TRUE(runMainLoopUntil([&] { return pushes.received.size() == 3; }, kLong)) << "no push on the new channel";
    EXPECT_FALSE(pushes.received[2].subscriptionRemoved);
    // A word on the channel that went is heard no more.
    ASSERT_EQ(admin.run("NOTIFY \"" + before + "\""), "");
    RunLoop::main().runFor(0.3);
    EXPECT_EQ(pushes.received.size(), 3u);
    device->setPushHandler(nullptr);
    RunLoop::main().runFor(0.1);
  }
}

// A login of the push connection that the server refuses is reported as a request's failure (the
// account's problem, of the setting in force), once per try; the next try comes after the pause
// given, or at once when asked (the setting mended), and a connection made is reported too.
TEST(CloudPush, ARefusedLoginOfThePushConnectionIsReportedAndTriedAgainWhenAsked) {
  REQUIRE_TEST_CLUSTER(cluster);
  const User user = subscribedUser(cluster);
  auto setting = std::make_shared<MutableSetting>();
  setting->set(user.connectionString.substr(0, user.connectionString.find(" password=")) + " password=wrong");
  auto device = deviceOf(setting);
  std::vector<ErrorPtr> reports;  // main thread only
  bool allOnMain = true;
  CloudPushSessionOptions options;
  options.firstRetryDelay = 60;  // no try of its own within the test
  options.maxRetryDelay = 60;
  options.sessionHandler = [&](const ErrorPtr& error) {
    allOnMain = allOnMain && isMainThread();
    reports.push_back(error);
  };
  Pushes pushes;
  listenInto(device, pushes, options);
  ASSERT_TRUE(runMainLoopUntil([&] { return !reports.empty(); }, kLong));
  RunLoop::main().runFor(0.5);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_NE(reports[0], nullptr);
  EXPECT_TRUE(isCloudError(*reports[0], CloudErrorCode::NotAuthenticated)) << reports[0]->description();
  EXPECT_EQ(cloudAccountProblem(*reports[0]), CloudAccountProblem::Refused);
  EXPECT_TRUE(device->isOfCurrentSetting(*reports[0]));
  EXPECT_FALSE(device->isListeningForPushes());

  setting->set(user.connectionString);
  EXPECT_FALSE(device->isOfCurrentSetting(*reports[0])) << "a failure of the setting before";
  device->retryPushConnectionNow();
  ASSERT_TRUE(runMainLoopUntil([&] { return reports.size() == 2 && device->isListeningForPushes(); }, kLong))
      << "not tried at once";
  EXPECT_EQ(reports[1], nullptr);
  EXPECT_TRUE(allOnMain);
  ASSERT_TRUE(runMainLoopUntil([&] { return pushes.received.size() == 1; }, kLong)) << "the catch-up";
  device->retryPushConnectionNow();  // up: nothing to do
  RunLoop::main().runFor(0.3);
  EXPECT_EQ(reports.size(), 2u);
  device->setPushHandler(nullptr);
  RunLoop::main().runFor(0.1);
}

// The setting read again after it changed makes the push connection anew with it, though the one
// of the setting before still listened: a refused login of the new one is reported, and its next
// try comes after a pause lengthened by the share its jitter draws (here nearly half). Mended and
// read again, it listens again; read again unchanged, nothing is made anew.
TEST(CloudPush, AChangedSettingReadAgainMakesThePushConnectionAnewWithIt) {
  REQUIRE_TEST_CLUSTER(cluster);
  const User user = subscribedUser(cluster);
  auto setting = std::make_shared<MutableSetting>();
  setting->set(user.connectionString);
  auto device = deviceOf(setting);
  std::vector<std::pair<ErrorPtr, std::chrono::steady_clock::time_point>> reports;  // main thread only
  CloudPushSessionOptions options;
  options.firstRetryDelay = 0.5;
  options.maxRetryDelay = 0.5;
  options.jitter = [] { return 0.999; };
  options.sessionHandler = [&](const ErrorPtr& error) {
    reports.emplace_back(error, std::chrono::steady_clock::now());
  };
  Pushes pushes;
  listenInto(device, pushes, options);
  ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(device->reloadConfiguration()) << "unchanged";
  RunLoop::main().runFor(0.3);
  EXPECT_EQ(reports.size(), 1u) << "made anew though unchanged";

  setting->set(user.connectionString.substr(0, user.connectionString.find(" password=")) + " password=wrong");
  EXPECT_TRUE(device->reloadConfiguration());
  ASSERT_TRUE(runMainLoopUntil([&] { return reports.size() >= 3; }, kLong)) << "not made anew";
  for (std::size_t i = 1; i < 3; ++i) {
    ASSERT_NE(reports[i].first, nullptr) << i;
    EXPECT_EQ(cloudAccountProblem(*reports[i].first), CloudAccountProblem::Refused) << reports[i].first->description();
    EXPECT_TRUE(device->isOfCurrentSetting(*reports[i].first));
  }
  EXPECT_FALSE(device->isListeningForPushes());
  EXPECT_GE(std::chrono::duration<double>(reports[2].second - reports[1].second).count(), 0.74) << "not spread";

  setting->set(user.connectionString);
  EXPECT_TRUE(device->reloadConfiguration());
  EXPECT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes(); }, kLong)) << "not made again";
  device->setPushHandler(nullptr);
  RunLoop::main().runFor(0.1);
}

// The share of the spread a retry's pause is lengthened by is drawn evenly from [0, 1).
TEST(CloudPush, TheShareOfARetrysSpreadIsDrawnEvenly) {
  double least = 1, most = 0, sum = 0;
  constexpr int kDraws = 1000;
  for (int i = 0; i < kDraws; ++i) {
    const double share = cloudRetryJitter();
    ASSERT_GE(share, 0);
    ASSERT_LT(share, 1);
    least = std::min(least, share);
    most = std::max(most, share);
    sum += share;
  }
  EXPECT_LT(least, 0.05);
  EXPECT_GT(most, 0.95);
  EXPECT_NEAR(sum / kDraws, 0.5, 0.05);
}

// Sends `count` pushes on the channel as `sender` (anyone may NOTIFY a channel whose name they
// know): most in one transaction with distinct payloads, the rest one transaction each.
void flood(RawConnection& sender, const std::string& channel, int count) {
  int together = count - count / 10;
  ASSERT_EQ(sender.run("SELECT count(pg_notify('" + channel + "', g::text)) FROM generate_series(1, " +
                       std::to_string(together) + ") g"),
            std::to_string(together));
  for (int i = together; i < count; ++i) ASSERT_EQ(sender.run("NOTIFY \"" + channel + "\", 'x'"), "");
}

constexpr int kFlood = 550;

// A subscription "Events" flooded by a stranger, and a quiet subscription "Other" whose push,
// sent after the flood, tells that the whole flood has been read.
struct FloodSetup {
  User user;
  User stranger;
  std::string events, other;
};

FloodSetup floodSetup(const Cluster& cluster) {
  FloodSetup setup{createUser(cluster), createUser(cluster), {}, {}};
  auto writer = containerFor(setup.user)->privateCloudDatabase();
  for (const char* zone : {"Events", "Other"}) {
    makeZone(writer, zone);
    subscribe(writer, zone);
  }
  setup.events = channelOf(setup.user, "Events");
  setup.other = channelOf(setup.user, "Other");
  return setup;
}

TEST(CloudPush, AFloodOfPushesWhileTheHandlerRunsIsDeliveredOnceMore) {
  REQUIRE_TEST_CLUSTER(cluster);
  FloodSetup setup = floodSetup(cluster);
  ASSERT_EQ(setup.events.rfind("zc_", 0), 0u) << setup.events;
  RawConnection stranger(setup.stranger.connectionString);
  ASSERT_TRUE(stranger.ok());

  int events = 0, others = 0, catchUps = 0;  // main thread only
  bool armed = false;                        // once the catch-ups of both subscriptions came
  auto device = containerFor(setup.user);
  device->setPushHandler([&](const CloudPushNotification& push) {
    if (!armed) {
      ++catchUps;
      return;
    }
    if (push.subscriptionID != "Events") {
      ++others;
      return;
    }
    if (++events > 1) return;
    // The first delivery's work takes a while, and meanwhile the flood and then the quiet
    // subscription's push arrive.
    flood(stranger, setup.events, kFlood);
    EXPECT_EQ(stranger.run("NOTIFY \"" + setup.other + "\""), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes() && catchUps == 2; }, kLong));
  RunLoop::main().runFor(0.2);
  armed = true;
  ASSERT_EQ(stranger.run("NOTIFY \"" + setup.events + "\""), "");
  ASSERT_TRUE(runMainLoopUntil([&] { return others == 1; }, kLong));
  RunLoop::main().runFor(0.3);
  EXPECT_GE(events, 2) << "the pushes that came during the first delivery are delivered";
  EXPECT_LE(events, 3) << "of " << kFlood + 1 << " pushes";
  device->setPushHandler(nullptr);
  RunLoop::main().runFor(0.1);
}

TEST(CloudPush, PushesWhileTheWorkOfOneRunsBecomeOneDeliveryWhenItEnds) {
  REQUIRE_TEST_CLUSTER(cluster);
  FloodSetup setup = floodSetup(cluster);
  RawConnection stranger(setup.stranger.connectionString);
  ASSERT_TRUE(stranger.ok());

  // main thread only
  int events = 0, others = 0, catchUps = 0;
  bool armed = false;                                   // once the catch-ups of both subscriptions came
  std::vector<CloudContainer::PushCompletion> running;  // the Events deliveries' unfinished work
  auto device = containerFor(setup.user);
  device->setPushHandlerWithCompletion([&](const CloudPushNotification& push, CloudContainer::PushCompletion finished) {
    if (!armed) {
      ++catchUps;
      finished();
    } else if (push.subscriptionID == "Events") {
      ++events;
      running.push_back(std::move(finished));
    } else {
      ++others;
      finished();
    }
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return device->isListeningForPushes() && catchUps == 2; }, kLong));
  RunLoop::main().runFor(0.2);
  armed = true;

  ASSERT_EQ(stranger.run("NOTIFY \"" + setup.events + "\""), "");
  ASSERT_TRUE(runMainLoopUntil([&] { return events == 1; }, kLong));
  flood(stranger, setup.events, kFlood);
  ASSERT_EQ(stranger.run("NOTIFY \"" + setup.other + "\""), "");
  ASSERT_TRUE(runMainLoopUntil([&] { return others == 1; }, kLong)) << "the quiet subscription is not held up";
  RunLoop::main().runFor(0.3);
  EXPECT_EQ(events, 1) << "nothing more while the first delivery's work runs";

  running[0]();  // the work (a fetch, say) ends: the flood becomes one delivery
  ASSERT_TRUE(runMainLoopUntil([&] { return events == 2; }, kLong));
  RunLoop::main().runFor(0.3);
  EXPECT_EQ(events, 2) << "of " << kFlood + 1 << " pushes";

  // Work whose completion is dropped uncalled has ended too: the next push is delivered.
  running.clear();
  RunLoop::main().runFor(0.1);
  ASSERT_EQ(stranger.run("NOTIFY \"" + setup.events + "\""), "");
  ASSERT_TRUE(runMainLoopUntil([&] { return events == 3; }, kLong));
  device->setPushHandler(nullptr);
  RunLoop::main().runFor(0.1);
}

}  // namespace
}  // namespace platform
