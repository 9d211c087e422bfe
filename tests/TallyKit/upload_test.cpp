/*
 * Exercises the analytics upload path against a local ReportService. It covers the back-off
 * timer's arithmetic and alarms, the rotation of event logs into posted multipart packages, and
 * which responses delete or keep a package. It also covers retries, delivery on a later launch,
 * and duplicate, unreadable and invalid upload requests. Each test builds its own TallyWorld,
 * whose manual clock carries every back-off wait. RetryDriver advances that clock while serving
 * the main queue, so retries happen at once and their waits are recorded; settle drains the event
 * queue before files are counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "TallyKit/TLYTallyController.h"
#include "TallyKit/TLYUploader.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/locks.h"
#include "platform/system/this_thread.h"
#include "sdkhost/HBRNetworkResponseHandler.h"
#include "support/report_service.h"
#include "tally_fixture.h"

using namespace platform;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;

namespace {

// Polls every 20 ms without serving the main loop, and checks once more after the deadline so a
// condition met during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Minimal settings: an activated app and the analytics url the uploads go to, such as the
// service's base URL plus /spi/v2/events.
std::string settingsFor(const std::string& eventsURL) {
  return R"({"app":{"status":"activated"},"analytics":{"url":")" + eventsURL + R"("}})";
}

// Moves the clock on to each back-off wait as soon as it is set, recording how long the wait was,
// and serves the main queue, where the retries run. Main thread only.
struct RetryDriver {
  // Must share TallyWorld's clock, since the environment hands that same clock to the uploader for
  // its back-off alarms.
  explicit RetryDriver(std::shared_ptr<ManualClock> clock) : clock(std::move(clock)) {}
  // Until `done` holds (true) or the seconds pass (false).
  bool runUntil(const std::function<bool()>& done, double seconds = 20) {
    return runMainLoopUntil(
        [&] {
          // On every pass of the main loop, each pending alarm is recorded as its distance from
          // the current time and then fired by moving the clock to it. For an alarm 2 s ahead, 2.0
          // is recorded and the clock jumps 2 s. Later alarms in the same pass are measured from
          // the time the previous one moved the clock to.
          for (const Date date : clock->pendingAlarmDates()) {
            waits.push_back(date.timeIntervalSince(clock->now()));
            clock->advanceTo(date);
          }
          return done();
        },
        seconds);
  }
  // Goes on driving for the seconds.
  void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
  }
  const std::vector<double>& recorded() const { return waits; }

  std::shared_ptr<ManualClock> clock;
  std::vector<double> waits;
};

// The events sent in one uploaded body, by the boundary its Content-Type names.
std::vector<std::string> eventLinesOf(const RecordedRequest& request) {
  // A missing header gives an empty string, which fails the prefix check and yields no lines.
  std::string contentType = request.header("Content-Type").value_or("");
  std::string prefix = "multipart/form-data; boundary=";
  if (contentType.rfind(prefix, 0) != 0) return {};
  return uploadedLines(request.body, contentType.substr(prefix.size()));
}

std::vector<std::string> customNames(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  // A line counts only when it has four tab-separated fields and its kind, the second field, is
  // custom. The name is taken from custom_type in its JSON payload.
  for (const auto& line : lines)
    if (split(line, '\t').size() == 4 && split(line, '\t')[1] == "custom")
      names.push_back(payloadOf(line)["custom_type"].asString());
  return names;
}

void settle(const std::shared_ptr<TLYTallyController>& controller) {
  // Waits until the event queue has no operations left, without serving the main loop, so
  // rotations already queued are done before files are counted.
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
}

}  // namespace

// In the table, the base is the Retry-After value, raised to 2 when below 2, and the wait is
// base^count, with count 0 counted as 1. So 30³ = 27000, while 30⁴ = 810000 is cut to
// kMaximumDelay and 2¹¹ = 2048 stays under it. A draw of 0.5 leaves the wait as it is; 0 lowers it
// by the jitter coefficient and a draw near 1 raises it by the same.
TEST(TLYBackoffTimer, WaitsGrowAsPowersOfTheRetryValueUpToADay) {
  struct Case {
    const char* label;
    double initial;
    std::uint64_t count;
    double draw;
    double seconds;
  };
  const Case cases[] = {
      {"no Retry-After, first", 0, 1, 0.5, 2},
      {"no Retry-After, second", 0, 2, 0.5, 4},
      {"no Retry-After, third", 0, 3, 0.5, 8},
      {"Retry-After 1 counts as 2", 1, 3, 0.5, 8},
      {"count 0 counts as 1", 0, 0, 0.5, 2},
      {"Retry-After 30, first", 30, 1, 0.5, 30},
      {"Retry-After 30, second", 30, 2, 0.5, 900},
      {"Retry-After 30, third", 30, 3, 0.5, 27000},
      {"Retry-After 30, fourth is capped", 30, 4, 0.5, TLYBackoffTimer::kMaximumDelay},
      {"base 2, eleventh is capped below a day", 0, 11, 0.5, 2048},
      {"lowest jitter", 0, 1, 0, 2 * (1 - TLYBackoffTimer::kDefaultJitterCoefficient)},
      {"highest jitter", 0, 1, 0.999999, 2 * (1 + TLYBackoffTimer::kDefaultJitterCoefficient)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(TLYBackoffTimer::delay(c.initial, c.count, TLYBackoffTimer::kDefaultJitterCoefficient, c.draw),
                c.seconds, c.seconds * 1e-5);
  }
  // A coefficient outside [0, 1) counts as the default.
  EXPECT_NEAR(TLYBackoffTimer::delay(0, 1, 2.5, 0), 2 * (1 - TLYBackoffTimer::kDefaultJitterCoefficient), 1e-6);
  // The default coefficient is the float 0.1 widened to double, not the double 0.1.
  EXPECT_EQ(TLYBackoffTimer::kDefaultJitterCoefficient, 0.10000000149011612);

  // Each wait runs on the clock, and the block then on the main queue.
  auto clock = std::make_shared<ManualClock>(Date());
  std::vector<double> waits;
  // With Retry-After 30 and a middle draw, the three waits expected are 30, 900 and 27000 seconds.
  TLYBackoffTimer timer(30, TLYBackoffTimer::kDefaultJitterCoefficient, clock, [] { return 0.5; });
  int ran = 0;
  bool onMain = true;
  for (int i = 0; i < 3; ++i) {
    const double seconds = timer.executeBlockAfterNextInterval([&] {
      onMain = onMain && isMainThread();
      ++ran;
    });
    // Each call sets exactly one alarm on the clock, and the block is meant to wait for it.
    ASSERT_EQ(clock->pendingAlarms(), 1u);
    const Date due = clock->pendingAlarmDates()[0];
    waits.push_back(due.timeIntervalSince(clock->now()));
    EXPECT_EQ(waits.back(), seconds);
    // One second short of the alarm, the block must not have run, even while the main loop is
    // served.
    clock->advanceTo(due.addingTimeInterval(-1));
    EXPECT_FALSE(runMainLoopUntil([&] { return ran > i; }, 0.02)) << "not before its time";
    clock->advanceTo(due);
    // At the due date the alarm fires, and the block is expected on the main queue, which
    // runMainLoopUntil serves.
    ASSERT_TRUE(runMainLoopUntil([&] { return ran > i; }, 10));
  }
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(onMain);
  // retryCount is expected to be 3, one for each interval started here.
  EXPECT_EQ(timer.retryCount(), 3u);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_NEAR(waits[2], 27000, 0.1);
}

// Two custom events followed by the resign-active notification: the log is rotated, packaged and
// posted. The body is expected to begin with the metadata line carrying the host's installation
// identifier and to end with an app_became_inactive event.
TEST(TLYUploadController, RotatedLogsReachTheServiceWithTheKitsHeaders) {
  TallyWorld world;
  ReportService service(world.dir / "service");
  world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  controller->logEvent(TLYCustomEvent::make("first", Value()));
  controller->logEvent(TLYCustomEvent::make("second", Value()));
  world.center->post(std::string(kTLYApplicationWillResignActiveNotification));
  ASSERT_TRUE(service.waitFor(Endpoint::EventUpload, 1, 20));
  auto request = service.requests(Endpoint::EventUpload).at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("User-Agent"), "Tally Mac SDK/1.3.6");
  EXPECT_EQ(request.header("X-BLACKBOX-API-KEY"), "tally-api-key");
  EXPECT_EQ(request.header("X-BLACKBOX-API-CLIENT-TYPE"), "Tally Mac SDK");
  EXPECT_EQ(request.header("X-BLACKBOX-API-CLIENT-VERSION"), "29");
  EXPECT_EQ(request.header("X-BLACKBOX-API-CLIENT-DISPLAY-VERSION"), "1.3.6");
  // Only the token's length, 40 characters, is checked here.
  EXPECT_EQ(request.header("X-BLACKBOX-DEVELOPER-TOKEN")->size(), 40u);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_TRUE(request.header("X-Blackbox-Api-Client-Packaged-Timestamp"));
  auto lines = eventLinesOf(request);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(split(lines[0], '\t')[1], "metadata");
  EXPECT_EQ(payloadOf(lines[0])["install_id"].asString(), world.host->installID());
  EXPECT_EQ(customNames(lines), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(split(lines.back(), '\t')[1], "app_became_inactive");
  // Once the service has it, the package goes; nothing else is left but the new log's absence.
  EXPECT_TRUE(eventually([&] { return world.files("multipartmime").empty(); }));
  // After the package is gone, settling the queue is expected to leave no compressed or plain log
  // behind.
  settle(controller);
  EXPECT_TRUE(world.files("gz").empty());
  EXPECT_TRUE(world.files("log").empty());
}

TEST(TLYUploadController, AServerErrorIsRetriedAfterTheBackOffAndSentOnce) {
  TallyWorld world;
  ReportService service(world.dir / "service");
  // A 500 then a 202: one back-off wait falls between the attempts, and the second request resends
  // the first body byte for byte.
  service.enqueue(Endpoint::EventUpload, ScriptedResponse::text(500, "{}", "application/json"));
  service.enqueue(Endpoint::EventUpload, ScriptedResponse::text(202, "{}", "application/json"));
  world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
  RetryDriver waits(world.clock);
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  controller->logEvent(TLYCustomEvent::make("only", Value()));
  world.center->post(std::string(kTLYApplicationDidBecomeActiveNotification));
  ASSERT_TRUE(waits.runUntil([&] { return service.count(Endpoint::EventUpload) >= 2; }));
  EXPECT_TRUE(waits.runUntil([&] { return world.files("multipartmime").empty(); }));
  settle(controller);
  auto requests = service.requests(Endpoint::EventUpload);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(customNames(eventLinesOf(requests[1])), (std::vector<std::string>{"only"}));
  ASSERT_EQ(waits.recorded().size(), 1u);
  EXPECT_NEAR(waits.recorded()[0], 2.0, 1e-6);  // no Retry-After: base 2, jitter drawn at the middle
}

// Twelve 503s are the first attempt plus eleven retries, after which the package stays on disk.
// The 202, 400 and 413 answers remove it, while the 302, 405 and 409 answers keep it.
TEST(TLYUploadController, PackagesGoOnlyWhenTheServiceTookThemOrRefusedThemForGood) {
  struct Case {
    const char* label;
    std::vector<ScriptedResponse> answers;
    std::size_t requests;
    bool kept;
  };
  std::vector<ScriptedResponse> errors(12, ScriptedResponse::text(503, "{}", "application/json"));
  const Case cases[] = {
      {"accepted", {ScriptedResponse::text(202, "{}", "application/json")}, 1, false},
      {"refused as a bad request", {ScriptedResponse::text(400, "{}", "application/json")}, 1, false},
      {"server errors outlast the retries", errors, 12, true},
      {"a redirect that leads nowhere", {ScriptedResponse::text(302, "", "text/html")}, 1, true},
      {"method not allowed", {ScriptedResponse::text(405, "{}", "application/json")}, 1, true},
      {"conflict", {ScriptedResponse::text(409, "{}", "application/json")}, 1, true},
      {"refused as too large", {ScriptedResponse::text(413, "{}", "application/json")}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TallyWorld world;
    ReportService service(world.dir / "service");
    for (const auto& answer : c.answers) service.enqueue(Endpoint::EventUpload, answer);
    world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
    RetryDriver waits(world.clock);
    auto controller = TLYTallyController::make(std::nullopt, world.environment());
    controller->logEvent(TLYCustomEvent::make("event", Value()));
    world.center->post(std::string(kTLYApplicationDidBecomeActiveNotification));
    ASSERT_TRUE(waits.runUntil([&] { return service.count(Endpoint::EventUpload) >= c.requests; }, 30));
    // The outcome is settled when the uploader's last word has run on the queue.
    waits.runFor(0.3);
    settle(controller);
    EXPECT_EQ(service.count(Endpoint::EventUpload), c.requests);
    EXPECT_EQ(world.files("multipartmime").size(), c.kept ? 1u : 0u);
  }
}

// The first controller posts to the address of a service already destroyed, so each attempt fails;
// after eleven retries the package is kept, and an event logged afterwards waits. A second
// controller with a reachable service is expected to send both, in two requests.
TEST(TLYUploadController, AnOfflineRunKeepsEveryEventUntilTheServiceIsBack) {
  TallyWorld world;
  std::string deadURL;
  {
    ReportService gone(world.dir / "gone");
    deadURL = gone.baseURL() + "/spi/v2/events";
  }  // nothing listens there any more
  world.writeSettings(settingsFor(deadURL));
  RetryDriver waits(world.clock);
  {
    auto offline = TLYTallyController::make(std::nullopt, world.environment());
    for (int i = 0; i < 5; ++i) offline->logEvent(TLYCustomEvent::make("offline " + std::to_string(i), Value()));
    world.center->post(std::string(kTLYApplicationWillResignActiveNotification));
    // Every attempt fails to connect; after the eleventh retry the uploader gives up.
    ASSERT_TRUE(waits.runUntil([&] { return waits.recorded().size() >= 11; }, 30));
    waits.runFor(0.3);
    settle(offline);
    EXPECT_EQ(waits.recorded().size(), 11u);
    EXPECT_EQ(world.files("multipartmime").size(), 1u);
    offline->logEvent(TLYCustomEvent::make("unsent", Value()));
    settle(offline);
  }
  // The next launch finds the service.
  ReportService service(world.dir / "service");
  world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
  auto online = TLYTallyController::make(std::nullopt, world.environment());
  ASSERT_TRUE(service.waitFor(Endpoint::EventUpload, 2, 20));
  EXPECT_TRUE(eventually([&] { return world.files("multipartmime").empty(); }));
  settle(online);
  std::vector<std::string> delivered;
  for (const auto& request : service.requests(Endpoint::EventUpload))
    for (const auto& name : customNames(eventLinesOf(request))) delivered.push_back(name);
  // Sorted because the test fixes neither the order of the two requests nor the order of the names
  // within them.
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"offline 0", "offline 1", "offline 2", "offline 3", "offline 4", "unsent"}));
}

// No settings were written, so the settings stay invalid: becoming active still rotates the log
// into one package but posts nothing. Once settings are written and announced, that same package
// is sent and removed.
TEST(TLYUploadController, BeforeSettingsArriveLogsRotateButNothingIsSent) {
  TallyWorld world;
  ReportService service(world.dir / "service");
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  controller->logEvent(TLYCustomEvent::make("early", Value()));
  world.center->post(std::string(kTLYApplicationDidBecomeActiveNotification));
  settle(controller);
  EXPECT_FALSE(controller->settings().valid());
  EXPECT_EQ(world.files("multipartmime").size(), 1u);
  EXPECT_EQ(service.count(Endpoint::EventUpload), 0u);

  world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
  world.postSettingsAvailable();
  ASSERT_TRUE(service.waitFor(Endpoint::EventUpload, 1, 20));
  EXPECT_EQ(customNames(eventLinesOf(service.requests(Endpoint::EventUpload)[0])), (std::vector<std::string>{"early"}));
  EXPECT_TRUE(eventually([&] { return world.files("multipartmime").empty(); }));
}

// The settings arrive while a crash waits on the queue: the crash is recorded under the invalid
// settings, but its package is complete only after the settings' scan of the folder. It is sent
// all the same, in this run.
TEST(TLYUploadController, ACrashRecordedJustBeforeTheSettingsArriveIsSentInThisRun) {
  TallyWorld world;
  ReportService service(world.dir / "service");
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  settle(controller);
  ASSERT_FALSE(controller->settings().valid());
  // Suspending the event queue lines up the crash ahead of the settings notification, which is the
  // order under test.
  controller->eventQueue()->setSuspended(true);
  // The crash is dated 1700000000 seconds; the first field of the sent line is expected to be that
  // time in milliseconds.
  controller->logCrashEvent(platform::make<TLYCrashEvent>(Date::fromTimeIntervalSince1970(1700000000), 1));
  world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
  world.postSettingsAvailable();  // queued behind the crash
  controller->eventQueue()->setSuspended(false);
  std::optional<std::string> crash;
  // Scans the first, second and later uploaded bodies in turn until one holds an app_crashed line.
  // It stops when the next upload does not arrive within 20 seconds.
  for (std::size_t count = 1; !crash && service.waitFor(Endpoint::EventUpload, count, 20); ++count)
    for (const auto& line : eventLinesOf(service.requests(Endpoint::EventUpload)[count - 1]))
      if (line.find("\tapp_crashed\t") != std::string::npos) crash = line;
  ASSERT_TRUE(crash) << "the crash was never sent";
  EXPECT_EQ(split(*crash, '\t')[0], "1700000000000");
  EXPECT_TRUE(eventually([&] { return world.files("multipartmime").empty(); }));
  settle(controller);
}

// Each answer is delayed 1 second, so the second operation for B0 starts while the first is still
// in flight; only one request may reach the service.
TEST(TLYUploader, TwoUploadsOfOnePackageSendItOnce) {
  TallyWorld world;
  ReportService service(world.dir / "service");
  service.setDefaultResponse(Endpoint::EventUpload, ScriptedResponse::text(202, "{}", "application/json").after(1));
  world.writeSettings(settingsFor(service.baseURL() + "/spi/v2/events"));
  auto controller = TLYTallyController::make(std::nullopt, world.environment());
  settle(controller);
  // A package whose body is just the MIME header and the closing boundary, written straight into
  // the events folder under the unique name B0.
  writeText(world.events() / "B0.multipartmime", "MIME-Version: 1.0\r\n--B0--\r\n");
  for (int i = 0; i < 2; ++i)
    controller->eventQueue()->addOperation(
        platform::make<TLYUploadOperation>(controller->uploader(), service.baseURL() + "/spi/v2/events",
                                           std::string("key"), world.events() / "B0.multipartmime", "B0"));
  EXPECT_TRUE(eventually([&] { return world.files("multipartmime").empty(); }));
  settle(controller);
  EXPECT_EQ(service.count(Endpoint::EventUpload), 1u);
}

TEST(TLYUploader, APackageGoneBeforeItsUploadEndsAtOnceAsUnreadable) {
  // Names map to paths unchanged, finish reports are collected under the mutex, and each completed
  // request is passed back to its completion with false and its error.
  struct Recorder final : TLYUploaderDelegate {
    platform::Mutex mutex;
    std::vector<std::pair<std::string, ErrorPtr>> finished;
    std::filesystem::path uploaderFilePathForUniqueName(TLYUploader&, const std::string& name) override { return name; }
    void uploaderDidFinishUpload(TLYUploader&, const std::string& name, const ErrorPtr& error) override {
      platform::MutexLock lock(mutex);
      finished.emplace_back(name, error);
    }
    void uploaderCompletedRequest(TLYUploader&, const URLRequest&, const URLResponsePtr&, const std::string&,
                                  const ErrorPtr& error, RetryCompletion completion) override {
      completion(false, error);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  auto queue = OperationQueue::create("upload test");
  // One operation at a time; the checks below expect the two reports in the order the requests
  // were started.
  queue->setMaxConcurrentOperationCount(1);
  auto uploader = TLYUploader::make(queue, recorder);
  // The file does not exist, so this upload ends as unreadable with B in the error's userInfo. The
  // next call has no request at all and ends as invalid in the network error domain.
  uploader->startUploadRequest(URLRequest("https://127.0.0.1:1/spi/v2/events"), "/nonexistent/B.multipartmime", "B");
  uploader->startUploadRequest(std::nullopt, "/tmp/x", "C");
  queue->waitUntilAllOperationsAreFinished();
  ASSERT_EQ(recorder->finished.size(), 2u);
  EXPECT_EQ(recorder->finished[0].second->code(), kTLYUploaderErrorUnreadableFile);
  EXPECT_EQ(recorder->finished[0].second->userInfo()["TLYUploaderUniqueName"].asString(), "B");
  EXPECT_EQ(recorder->finished[1].second->code(), kTLYUploaderErrorInvalidRequest);
  EXPECT_EQ(recorder->finished[1].second->domain(), kHBRNetworkErrorDomain);
}

// Thermal pressure alone switches the session: the resource timeout goes from 21600 to 3600
// seconds and cellular access is turned off.
TEST(TLYUploader, ThermalPressureSwitchesTheNextSessionToTheLowPowerTimeout) {
  auto queue = OperationQueue::create("thermal test");
  auto uploader = TLYUploader::make(queue, std::weak_ptr<TLYUploaderDelegate>());
  uploader->setDefaultUploadTimeout(21600);
  uploader->setLowPowerUploadTimeout(3600);
  EXPECT_EQ(uploader->sessionConfiguration().timeoutIntervalForResource, 21600);
  EXPECT_TRUE(uploader->sessionConfiguration().allowsCellularAccess);
  uploader->thermalStateDidChange(true);
  EXPECT_TRUE(uploader->lowPowerMode());
  EXPECT_EQ(uploader->sessionConfiguration().timeoutIntervalForResource, 3600);
  EXPECT_FALSE(uploader->sessionConfiguration().allowsCellularAccess);
}
