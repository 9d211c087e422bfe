/*
 * Tests TLYTallyController, TLYTimer, TLYApplication and the Tally facade against a TallyWorld
 * fixture that supplies a folder, a notification center, a host and settings. The controller
 * writes each event as a line to a current log on its event queue. Lifecycle notifications and the
 * size limit close that log, which is then packaged as a multipartmime file in the folder, where
 * the helpers below read it back. Every test settles the queue before inspecting files, since
 * writing, rotation and packaging run there. Each line is tab-separated, with the time in the
 * first field and the event name in the second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "TallyKit/TLYActivity.h"
#include "TallyKit/TLYApplication.h"
#include "TallyKit/TLYTallyController.h"
#include "TallyKit/TLYTimer.h"
#include "TallyKit/Tally.h"
#include "platform/runtime/methods.h"
#include "support/scoped_environment.h"
#include "support/system_services.h"
#include "tally_fixture.h"

using namespace platform;
using namespace zorvel::test;

namespace {

void settle(const std::shared_ptr<TLYTallyController>& controller) {
  // Blocks until every queued operation has run; without it, file checks would race the queue.
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
}

// The lines of every package in the folder, oldest log first (by the time of its first line).
std::vector<std::vector<std::string>> packagedLogs(const TallyWorld& world) {
  std::vector<std::vector<std::string>> logs;
  for (const auto& package : world.files("multipartmime")) {
    // Each package file is named after its MIME boundary, which uploadedLines needs to split the
    // parts back into lines.
    std::string boundary = package.stem().string();
    logs.push_back(uploadedLines(readText(package), boundary));
  }
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    auto time = [](const std::vector<std::string>& lines) {
      // An empty log counts as time 0, so it sorts first.
      return lines.empty() ? 0ull : std::stoull(split(lines[0], '\t')[0]);
    };
    // Logs that start at the same time are ordered by line count, so the shorter one comes first
    // and the order does not vary between runs.
    return time(a) < time(b) || (time(a) == time(b) && a.size() < b.size());
  });
  return logs;
}

std::vector<std::string> names(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  // The event name is the second tab-separated field of each line.
  for (const auto& line : lines) result.push_back(split(line, '\t')[1]);
  return result;
}

}  // namespace

TEST(TLYTallyController, TheFirstLaunchSendsTheInstallationInALogOfItsOwn) {
  TallyWorld world(true);
  // The fixture built with true is a first install, as this check confirms.
  ASSERT_TRUE(world.host->isFirstInstall());
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  settle(controller);
  auto logs = packagedLogs(world);
  ASSERT_EQ(logs.size(), 1u);
  // The installation goes into a package of its own, holding only metadata and app_installed.
  EXPECT_EQ(names(logs[0]), (std::vector<std::string>{"metadata", "app_installed"}));
  // "app_launched" opened the log being written now.
  auto current = lines(readText(controller->currentLogURL()));
  EXPECT_EQ(names(current), (std::vector<std::string>{"metadata", "app_launched"}));
  // Compression leaves no .gz file behind once the package is made.
  EXPECT_TRUE(world.files("gz").empty());
}

TEST(TLYTallyController, EachActivationBoundaryStartsANewLog) {
  TallyWorld world;
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  auto first = controller->currentLogURL();
  controller->logEvent(TLYCustomEvent::make("a", Value()));
  // Resign-active closes the log holding the launch, "a" and the inactive event. Become-active
  // closes the next log. The terminate event stays in the current log, which is not packaged.
  world.center->post(std::string(kTLYApplicationWillResignActiveNotification));
  controller->logEvent(TLYCustomEvent::make("b", Value()));
  world.center->post(std::string(kTLYApplicationDidBecomeActiveNotification));
  world.center->post(std::string(kTLYApplicationWillTerminateNotification));
  settle(controller);
  EXPECT_NE(controller->currentLogURL(), first);
  auto logs = packagedLogs(world);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(names(logs[0]), (std::vector<std::string>{"metadata", "app_launched", "custom", "app_became_inactive"}));
  EXPECT_EQ(names(logs[1]), (std::vector<std::string>{"metadata", "custom", "app_became_active"}));
  EXPECT_EQ(names(lines(readText(controller->currentLogURL()))),
            (std::vector<std::string>{"metadata", "app_terminated"}));
  // The file of a rotated log is gone once it has been packaged.
  EXPECT_FALSE(std::filesystem::exists(first));
}

TEST(TLYTallyController, ALogPastTheSizeLimitIsRotatedBeforeTheNextEvent) {
  TallyWorld world;
  world.writeSettings(R"({"analytics":{"max_byte_size_per_file":700}})");
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  // Events spaced as an application sends them: each finds the lines before it written.
  for (int i = 0; i < 6; ++i) {
    controller->logEvent(TLYCustomEvent::make("event " + std::to_string(i), Value()));
    // Settling after every event lets each one see the size of the lines written before it.
    settle(controller);
  }
  auto logs = packagedLogs(world);
  ASSERT_FALSE(logs.empty());
  // The event that found the log too large is its last line: measured before it was written.
  std::size_t total = 0;
  for (const auto& log : logs) {
    std::string text;
    for (const auto& line : log) text += line + "\n";
    // Each log minus its last line and that line's newline is still over 700 bytes, so the log was
    // already past the limit before the last event was written.
    EXPECT_GT(text.size() - log.back().size() - 1, 700u);
    // The metadata line of each log is not an event.
    total += log.size() - 1;
  }
  auto current = lines(readText(controller->currentLogURL()));
  if (!current.empty()) total += current.size() - 1;
  EXPECT_EQ(total, 7u);  // launch and six events, each in exactly one log
}

TEST(TLYTallyController, SettingsThatDisableTheKitEmptyTheFolderAndDropLaterEvents) {
  TallyWorld world;
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  world.center->post(std::string(kTLYApplicationDidBecomeActiveNotification));
  settle(controller);
  ASSERT_FALSE(world.files("multipartmime").empty());
  world.writeSettings(R"({"features":{"collect_analytics":false}})");
  // This notification makes the controller reread its settings; collect_analytics false then
  // empties the folder.
  world.postSettingsAvailable();
  settle(controller);
  controller->logEvent(TLYCustomEvent::make("dropped", Value()));
  world.center->post(std::string(kTLYApplicationDidBecomeActiveNotification));
  settle(controller);
  // Neither the dropped event nor the second activation wrote anything.
  EXPECT_TRUE(std::filesystem::is_empty(world.events()));
  EXPECT_FALSE(controller->settings().shouldCollectAnalytics());
}

TEST(TLYTallyController, ACrashTravelsAloneWithThePreviousRunsMetadata) {
  TallyWorld world;
  std::string previousSession = world.host->executionIdentifier();
  {
    auto previous = TLYTallyController::make(std::nullopt, world.environment());
    settle(previous);
  }
  // A new host gives this run a different execution identifier, as the next line checks.
  world.host = world.makeHost();  // the next run
  ASSERT_NE(world.host->executionIdentifier(), previousSession);
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  Date crashed = Date::fromTimeIntervalSince1970(1700000000);
  // The crash date is given in seconds since 1970; the line's time field is in milliseconds, so
  // 1700000000 is written as "1700000000000".
  controller->logCrashEvent(platform::make<TLYCrashEvent>(crashed, TLYCrashEvent::kCrashStateForeground));
  settle(controller);
  auto logs = packagedLogs(world);
  // The previous run's log (taken up at start), this run's log before the crash, the crash's own.
  std::vector<std::string> crash;
  std::vector<std::string> launched;
  for (const auto& log : logs) {
    auto n = names(log);
    if (std::find(n.begin(), n.end(), "app_crashed") != n.end()) crash = log;
    // The log whose metadata carries this run's session id is this run's launch log.
    if (!log.empty() && payloadOf(log[0])["session_id"].asString() == world.host->executionIdentifier()) launched = log;
  }
  ASSERT_EQ(names(crash), (std::vector<std::string>{"metadata", "app_crashed"}));
  // The crash belongs to the previous run, so its log's metadata carries that run's session id,
  // not the current one.
  EXPECT_EQ(payloadOf(crash[0])["session_id"].asString(), previousSession);
  EXPECT_EQ(split(crash[1], '\t')[0], "1700000000000");
  EXPECT_EQ(payloadOf(crash[1])["crash_state"].asString(), "foreground");
  EXPECT_EQ(names(launched), (std::vector<std::string>{"metadata", "app_launched"}));
}

TEST(TLYTallyController, EventsAreForwardedOnlyWhenTheSettingsAskForIt) {
  // Kept in statics because the method added to the class is registered only once, in the
  // initializer below, and must reach the same list in every case without capturing locals.
  static std::vector<std::string>* forwarded = new std::vector<std::string>;
  static const Class* recorder = [] {
    const Class* cls = Class::allocateClass("TallyControllerTestBeacon", Object::staticClass());
    cls->addClassMethod(std::string(TLYBeaconAnalyticsBridge::kLogSelector),
                        [](const Class&, const std::vector<Value>& args) {
                          forwarded->push_back(args[1].asString());
                          return Value();
                        });
    return cls;
  }();
  struct Case {
    const char* label;
    const char* settings;
    std::vector<std::string> expected;
  };
  // Custom events and search are forwarded once asked; purchases only with the extra flag; the
  // crash is never forwarded.
  const Case cases[] = {
      {"not asked", R"({"analytics":{}})", {}},
      {"asked, without purchases", R"({"analytics":{"forward_to_beacon_analytics":true}})", {"Custom", "search"}},
      {"asked, with purchases",
       R"({"analytics":{"forward_to_beacon_analytics":true,"include_purchase_events_in_forwarded_events":true}})",
       {"Custom", "ecommerce_purchase", "search"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    forwarded->clear();
    TallyWorld world;
    world.writeSettings(c.settings);
    auto environment = world.environment();
    // Giving the recorder class directly replaces the lookup by name.
    environment.beaconAnalyticsClass = recorder;
    auto controller = TLYTallyController::make(std::nullopt, environment);
    controller->logEvent(TLYCustomEvent::make("Custom", Value()));
    controller->logEvent(
        TLYPredefinedEvent::purchaseEvent(TLYDecimal::fromString("1"), "EUR", Value(true), "i", "t", "d", Value()));
    controller->logEvent(TLYPredefinedEvent::searchEvent("q", Value()));
    controller->logCrashEvent(platform::make<TLYCrashEvent>(Date::now(), 1));
    settle(controller);
    EXPECT_EQ(*forwarded, c.expected);
  }
}

TEST(TLYTallyController, AFlushIntervalStartsTheTimer) {
  TallyWorld world;
  // Only the world given flush_interval_secs gets a timer; default settings create none.
  world.writeSettings(R"({"analytics":{"flush_interval_secs":600}})");
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  EXPECT_TRUE(controller->hasFlushTimer());
  TallyWorld other;
  auto without = TLYTallyController::make(std::nullopt, other.environment());
  EXPECT_FALSE(without->hasFlushTimer());
}

TEST(TLYTallyController, RecordingAnEventHoldsAnActivityUntilItsWorkIsDone) {
  TallyWorld world;
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  settle(controller);
  std::int64_t before = TLYActivity::activeCount();
  // Suspending the queue keeps the write pending, so the activity it holds can be seen before the
  // work runs.
  controller->eventQueue()->setSuspended(true);
  controller->logEvent(TLYCustomEvent::make("held", Value()));
  // logEvent takes the activity in the calling thread, before the queue runs.
  EXPECT_EQ(TLYActivity::activeCount(), before + 1);
  controller->eventQueue()->setSuspended(false);
  settle(controller);
  EXPECT_EQ(TLYActivity::activeCount(), before);
}

// Rotating and sending a log keeps the system from sleeping or shutting down (a logind inhibitor
// lock, released when the work is done); recording one event takes no lock.
TEST(TLYTallyController, RotatingALogHoldsAnInhibitorLockUntilItsWorkIsDone) {
  // A private system bus with a recording logind service receives the lock requests, so none reach
  // the running system.
  PrivateSystemBus bus;
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ownsName());
  TallyWorld world;
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  settle(controller);
  controller->logEvent(TLYCustomEvent::make("before the rotation", Value()));
  settle(controller);
  EXPECT_TRUE(logind.calls().empty()) << "an event alone takes no lock";
  world.center->post(std::string(kTLYApplicationWillResignActiveNotification));
  settle(controller);
  const auto calls = logind.calls();
  ASSERT_FALSE(calls.empty());
  // Every request carries the rotation's reason and blocks both sleep and shutdown.
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const StandInLogind::Inhibit& call) {
    return call.why == "org.zorvel.sdk.tally.RotateAndSubmit" && call.what == "sleep:shutdown";
  }));
  // The lock's descriptor is closed when the rotation's work is done; the copy the bus connection
  // received it in may outlive the call for a moment on the connection's own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to five seconds until the service sees no held lock.
  while (logind.heldLocks() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(logind.heldLocks(), 0u) << "released once the rotation's work is done";
}

TEST(TLYTimer, FiresOntoItsQueueAndStopsWhenReleased) {
  auto queue = OperationQueue::create("timer test");
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{true};
  // Fires every 0.05 seconds; the callback records whether it ran on the given queue.
  auto timer = TLYTimer::make(0.05, queue, "test", [&] {
    if (OperationQueue::currentQueue() != queue) onQueue = false;
    ++fired;
  });
  // The tolerance here is 0.005, a tenth of the 0.05-second interval.
  EXPECT_DOUBLE_EQ(timer->tolerance(), 0.005);
  // The activity identifier ends with the name given to the timer.
  EXPECT_EQ(timer->activityIdentifier(), "org.zorvel.sdk.tally.TimerActivity.test");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fired < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(fired.load(), 3);
  EXPECT_TRUE(onQueue);
  // Releasing the timer stops it. The waits let any firing already queued finish before counting,
  // so only later firings would change the total.
  timer.reset();
  queue->waitUntilAllOperationsAreFinished();
  int after = fired;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(fired.load(), after);
}

// Only a dictionary entry whose NSExtensionPointIdentifier is a string makes the application an
// extension. Malformed entries never change the bundle identifier.
TEST(TLYApplication, AMalformedExtensionEntryIsNoExtension) {
  struct Case {
    const char* label;
    Value extension;
    bool isExtension;
  };
  const Case cases[] = {
      {"no entry", Value(), false},
      {"entry is a string", Value("share"), false},
      {"identifier is a number", Value::dictionary({{"NSExtensionPointIdentifier", Value(3)}}), false},
      {"proper entry", Value::dictionary({{"NSExtensionPointIdentifier", Value("com.share")}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ValueDictionary info;
    info.set("CFBundleIdentifier", Value("org.zorvel.x"));
    // The no-entry case leaves NSExtension unset rather than storing a nil value.
    if (!c.extension.isNil()) info.set("NSExtension", c.extension);
    TLYApplication application{Value(info)};
    EXPECT_EQ(application.isExtension(), c.isExtension);
    EXPECT_EQ(application.bundleIdentifier(), "org.zorvel.x");
  }
}

// --- The facade -----------------------------------------------------------------------------------

TEST(Tally, StartsOnceKeepingTheFirstTokenAndController) {
  TallyWorld world;
  auto tally = Tally::make();
  // With no controller yet, the event is lost; it never appears in the log checked below.
  tally->recordEvent(TLYCustomEvent::make("before start", Value()));  // lost
  EXPECT_EQ(tally->tallyController(), nullptr);
  tally->startInstanceWithBetaToken(std::string("2:first"), world.environment());
  auto controller = tally->tallyController();
  ASSERT_NE(controller, nullptr);
  // A second start is ignored: the controller stays the same and the first token stays in force.
  tally->startInstanceWithBetaToken(std::string("2:second"), world.environment());
  EXPECT_EQ(tally->tallyController(), controller);
  tally->recordEvent(TLYCustomEvent::make("after start", Value()));
  // A null crash event writes nothing.
  tally->recordCrashEvent(nullptr);
  settle(controller);
  auto written = lines(readText(controller->currentLogURL()));
  // The token "2:first" appears in the metadata as "first".
  EXPECT_EQ(payloadOf(written[0])["beta_tester_token"].asString(), "first");
  EXPECT_EQ(names(written), (std::vector<std::string>{"metadata", "app_launched", "custom"}));
  EXPECT_EQ(payloadOf(written[2])["custom_type"].asString(), "after start");
  EXPECT_EQ(Tally::kitDisplayVersion(), "1.3.6");
  EXPECT_EQ(Tally::kitBuildVersion(), "29");
}

TEST(Tally, InitializingStartsTheCrashKitWhenThereIsOne) {
  HBRKitRegistry registry;
  int crashKitStarts = 0;
  // Registers a crash kit whose start function counts how often it is called.
  registry.registerKit({"Blackbox", "org.zorvel.sdk.blackbox", "3.0", std::nullopt, [&] { ++crashKitStarts; }});
  Tally::registerKit(&registry);
  auto kit = registry.kitNamed("Tally");
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->bundleIdentifier, Tally::bundleIdentifier());
  EXPECT_EQ(kit->kitDisplayVersion, "1.3.6");
  // With a crash kit present, initializing starts that kit and leaves Tally's own controller
  // unstarted.
  kit->initializeIfNeeded();
  EXPECT_EQ(crashKitStarts, 1);
  EXPECT_EQ(Tally::sharedInstance()->tallyController(), nullptr);
}

TEST(Tally, ClassMethodsReachTheSharedKitOnceStarted) {
  TempDir dir{"zorvel-tally-shared"};
  // The cache and data folders point into the temporary directory, and the settings endpoint is
  // unset, so the shared kit writes only there.
  ScopedEnvironment caches("XDG_CACHE_HOME", (dir / "cache").c_str());
  ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnvironment endpoint("SettingsEndpoint", nullptr);
  TallyMainBundle bundle(dir / "bundle");

  // Before the start: lost.
  Tally::logCustomEventWithName("lost", Value());
  // A missing crash date before the start is lost like the event above it.
  Tally::logPreviousSessionCrashedOnDate(std::nullopt);
  EXPECT_EQ(Tally::sharedInstance()->tallyController(), nullptr);

  // Without a crash kit the kit starts itself, with no beta token.
  HBRKitRegistry registry;
  // No crash kit is registered here, so initializing starts the shared controller itself, without
  // a beta token.
  Tally::initializeIfNeeded(&registry);
  auto controller = Tally::sharedInstance()->tallyController();
  ASSERT_NE(controller, nullptr);
  // The log root lies under XDG_CACHE_HOME, then a folder for the bundle's identifier, then
  // analytics/v2.
  EXPECT_EQ(controller->rootDirectory(),
            dir / "cache" / "org.zorvel.sdk" / "org.zorvel.TallyTest" / "analytics" / "v2");

  ValueDictionary attributes;
  attributes.set("skin", Value("Aurora"));
  attributes.set("collection", Value("Sky"));
  Tally::logCustomEventWithName("Skin selected", Value(std::move(attributes)));
  Tally::logContentViewWithName("AppStore Version", "Main Window", "App Did Opened", Value(ValueDictionary{}));
  Tally::logPreviousSessionCrashedOnDate(std::nullopt);
  settle(controller);
  auto written = lines(readText(controller->currentLogURL()));
  // The missing crash date adds no line; the content view is written as a predefined event.
  ASSERT_EQ(names(written), (std::vector<std::string>{"metadata", "app_launched", "custom", "predefined"}));
  EXPECT_FALSE(payloadOf(written[0]).asDictionary().contains("beta_tester_token"));
  EXPECT_EQ(payloadOf(written[2])["custom_attributes"]["collection"].asString(), "Sky");
  EXPECT_EQ(payloadOf(written[3])["predefined_type"].asString(), "content_view");
  // The content view's third argument is stored as content_id.
  EXPECT_EQ(payloadOf(written[3])["predefined_attributes"]["content_id"].asString(), "App Did Opened");
}

TEST(TLYTallyController, ALogWhoseCompressionFailsIsKeptForTheNextRun) {
  TallyWorld world;
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  controller->logEvent(TLYCustomEvent::make("kept", Value()));
  auto log = controller->currentLogURL();
  // Something that is not a gzip file stands where the compressed log would go.
  std::filesystem::create_directories(std::filesystem::path(log).replace_extension(".gz") / "blocker");
  world.center->post(std::string(kTLYApplicationWillResignActiveNotification));
  settle(controller);
  // The failed log stays on disk with all its lines, including the inactive event, and no package
  // is made.
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_TRUE(world.files("multipartmime").empty());
  EXPECT_EQ(names(lines(readText(log))),
            (std::vector<std::string>{"metadata", "app_launched", "custom", "app_became_inactive"}));
}
