/*
 * Drives BBXCrashReportingController over a run folder set up by hand in the active stage: a
 * metadata record and, for a crash, a signal record, then processExistingReportPaths. Facade
 * stands in for the host side of the controller, giving fixed answers and counting how often it is
 * told of a report and asked about one. The first test checks, per case, whether the folder left
 * active before the call returned, what the delegate heard, and whether anything stays in
 * processing or prepared. The second uploads to a local ReportService scripted to refuse once and
 * steps a ManualClock through the resubmission delay. The third, built only with thread
 * assertions, expects a start away from the main thread to die.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crashreporting/BBXCrashReportingController.h"
#include "platform/services/bundle.h"
#include "sdkhost/Harbor.h"
#include "support/manual_clock.h"
#include "support/report_service.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"

using namespace platform;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
namespace fs = std::filesystem;

namespace {

// The metadata record as one JSON line; its session_id and api_key match the RUN-1 folder name and
// the key Facade hands out.
constexpr char kMetadata[] = R"({"identity":{"session_id":"RUN-1","api_key":"KEY-1","started_at":1700000000}})"
                             "\n";
// A signal record; writing it into the run folder is what makes a case count as crashed in the
// first test.
constexpr char kSignal[] = R"({"signal":{"number":11,"name":"SIGSEGV","time":1700000001}})"
                           "\n";

// The facade's part: answers with a fixed decision and counts what it was told.
class Facade : public BBXCrashReportingControllerDelegate {
 public:
  // decides is what reportingControllerMustInformDelegateOfReports answers; submit is passed to
  // the completion only when decides is true.
  Facade(bool decides, bool submit) : decides_(decides), submit_(submit) {}
  // Atomic so the test thread can read counts written from the controller's queue.
  std::atomic<int> noticed{0};
  std::atomic<int> asked{0};
  // Set only by the upload test, to settings read from the swapped main bundle that carries the
  // reports endpoint.
  std::optional<BBXSettings> settings;  // nullopt: the defaults

  // Matches the api_key in kMetadata.
  std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController&) override {
    return "KEY-1";
  }
  std::string installIDForCrashReportingController(BBXCrashReportingController&) override { return "install"; }
  bool isFirstInstallForCrashReportingController(BBXCrashReportingController&) override { return false; }
  BBXSettings settingsForCrashReportingController(BBXCrashReportingController&) override {
    return settings.value_or(BBXSettings());
  }
  bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController&) override { return false; }
  bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController&) override { return decides_; }
  void reportingControllerInternalDidDetectReportForLastExecution(BBXCrashReportingController&,
                                                                  const BBXInternalReportPtr&) override {
    ++noticed;
  }
  void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController&, const BBXInternalReportPtr&,
                                                          std::function<void(bool)> completion) override {
    ++asked;
    // A delegate that does not decide always lets the report through; one that decides passes
    // submit, so the "declines" case (decides true, submit false) answers false and its report is
    // deleted.
    completion(decides_ ? submit_ : true);
  }

 private:
  const bool decides_;
  const bool submit_;
};

}  // namespace

// How a report of an earlier run is disposed of, by its records, the delegate's answer and urgency.
TEST(BBXCrashReportingController, EarlierReportsFollowTheDelegateAndUrgency) {
  struct Case {
    const char* name;
    bool crashed;  // a signal record, so the report needs sending
    bool decides;
    bool submit;
    bool urgent;
    // Expected counts of the two delegate callbacks once the queue has drained.
    int noticed, asked;
    bool leftActiveAtOnce;  // processed on the calling thread
    bool deleted;           // nothing of it remains anywhere
  };
  // Only the case with urgency and no deciding delegate expects the folder out of active before
  // the call returns; a report without a signal record is deleted without the delegate hearing of
  // it.
  const Case cases[] = {
      {"nothing to send", false, false, true, false, 0, 0, false, true},
      {"the delegate declines", true, true, false, false, 1, 1, false, true},
      {"the delegate agrees", true, true, true, false, 1, 1, false, false},
      {"urgent, but the delegate decides", true, true, true, true, 1, 1, false, false},
      {"urgent, nobody decides", true, false, true, true, 1, 0, true, false},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so no file from one case is seen by the next.
    TempDir dir("bbx-controller");
    auto files = BBXFileManager::make(dir / "caches", "org.zorvel.controller-test");
    // Creates the stage folders; the run folder below is made inside activePath and needs it to
    // exist.
    ASSERT_TRUE(files->prepareForNewLaunch());
    const fs::path folder = fs::path(files->activePath()) / "RUN-1";
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.bbxrecord") << kMetadata;
    if (c.crashed) std::ofstream(folder / "signal.bbxrecord") << kSignal;

    auto facade = std::make_shared<Facade>(c.decides, c.submit);
    BBXCrashReportingEnvironment environment;
    environment.host = Harbor::make();
    auto controller = BBXCrashReportingController::make(files, facade, environment);
    // Held while the call returns (where nothing is processed at once), so that what the queue
    // does later cannot pass for work done on the calling thread.
    if (!c.leftActiveAtOnce) controller->operationQueue()->setSuspended(true);
    // With the queue suspended, anything done before this returns was done on the calling thread.
    controller->processExistingReportPaths({folder.string()}, c.urgent);
    // Checked before the queue resumes: the folder is gone already only in the case processed at
    // once.
    EXPECT_EQ(!fs::exists(folder), c.leftActiveAtOnce) << c.name;
    controller->operationQueue()->setSuspended(false);
    controller->operationQueue()->waitUntilAllOperationsAreFinished();
    // The second wait also covers operations enqueued while the first one ran.
    controller->operationQueue()->waitUntilAllOperationsAreFinished();

    EXPECT_EQ(facade->noticed, c.noticed) << c.name;
    EXPECT_EQ(facade->asked, c.asked) << c.name;
    // Whatever the case, by the end the folder has left active.
    EXPECT_FALSE(fs::exists(folder)) << c.name << ": the folder left active";
    // Anything in processing or prepared means the report was kept for sending; both empty means
    // it was deleted.
    const bool anything = !files->processingPathContents().empty() || !files->preparedPathContents().empty();
    EXPECT_EQ(anything, !c.deleted) << c.name;
  }
}

// A package the service refuses for good stays in prepared and is sent again 600 seconds later, on
// the controller's retry clock.
TEST(BBXCrashReportingController, ARefusedPackageIsSentAgainSixHundredSecondsLater) {
  TempDir dir("bbx-controller");
  ReportService service(dir / "service");
  // The first upload gets a 400, the second a 202 with a JSON body, in this order.
  service.enqueue(Endpoint::ReportUpload, ScriptedResponse::text(400, "refused"));
  service.enqueue(Endpoint::ReportUpload, ScriptedResponse::text(202, "{}", "application/json; charset=utf-8"));
  // An info dictionary whose Blackbox entry points ReportsEndpoint at the local service.
  const Value info =
      Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.test")},
                         {"Blackbox", Value::dictionary({{"ReportsEndpoint", Value(service.baseURL())}})}});
  // The main bundle is process-wide, so it is saved here and put back at the end of the test.
  const BundlePtr previous = Bundle::main();
  Bundle::setMain(Bundle::bundleWithInfoDictionary(dir / "bundle", info));
  auto files = BBXFileManager::make(dir / "caches", "org.zorvel.controller-test");
  ASSERT_TRUE(files->prepareForNewLaunch());
  const fs::path folder = fs::path(files->activePath()) / "RUN-1";
  fs::create_directories(folder);
  std::ofstream(folder / "metadata.bbxrecord") << kMetadata;
  std::ofstream(folder / "signal.bbxrecord") << kSignal;

  auto facade = std::make_shared<Facade>(false, true);
  // Settings built from the swapped bundle, so the controller sends to the local service.
  facade->settings = BBXSettings(Value(), Bundle::main());
  // The clock starts at Date(), so an alarm set kResubmissionDelay later reads as
  // Date(kResubmissionDelay).
  auto clock = std::make_shared<ManualClock>(Date());
  BBXCrashReportingEnvironment environment;
  environment.host = Harbor::make();
  environment.pinnedCertificates = TestCertificates::sharedRootPins();
  // Retries are timed by this clock, which moves only when the test advances it.
  environment.retryClock = clock;
  auto controller = BBXCrashReportingController::make(files, facade, environment);
  controller->processExistingReportPaths({folder.string()}, false);

  // The refusal shows as one pending alarm; this waits for it, with 20 as the limit passed to the
  // wait.
  ASSERT_TRUE(clock->waitForPendingAlarms(1, 20));
  EXPECT_EQ(clock->pendingAlarmDates(), std::vector<Date>{Date(BBXCrashReportingController::kResubmissionDelay)});
  const std::vector<std::string> prepared = files->preparedPathContents();
  ASSERT_EQ(prepared.size(), 1u) << "kept after the refusal";
  // One second short of the 600-second delay: the second upload must not have happened yet.
  clock->advanceBy(BBXCrashReportingController::kResubmissionDelay - 1);
  controller->operationQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(service.count(Endpoint::ReportUpload), 1u) << "not before it is due";
  // The last second makes 600 in all and fires the alarm.
  clock->advanceBy(1);
  ASSERT_TRUE(service.waitFor(Endpoint::ReportUpload, 2, 20));
  const auto requests = service.requests(Endpoint::ReportUpload);
  EXPECT_EQ(requests[1].body, requests[0].body) << "the same package";
  // Deletion follows the 202 on another thread, so this polls up to 2000 times at 5 ms, ten
  // seconds in all.
  for (int i = 0; i < 2000 && fs::exists(prepared[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(prepared[0])) << "deleted once accepted";
  // No retry stays scheduled once the package was accepted.
  EXPECT_EQ(clock->pendingAlarms(), 0u);
  // The queue is drained before the main bundle is restored, so no queued work runs against the
  // restored bundle.
  controller->operationQueue()->waitUntilAllOperationsAreFinished();
  Bundle::setMain(previous);
}

#if defined(ZORVEL_THREAD_ASSERTIONS)
// Checked builds refuse a start away from the main thread, before it touches anything.
TEST(BBXCrashReportingControllerDeathTest, StartRunsOnlyOnTheMainThread) {
  // The threadsafe style runs the death test in a re-executed copy of the test binary rather than
  // a plain fork, which gtest advises when threads are in play.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir("bbx-controller");
  auto files = BBXFileManager::make(dir / "caches", "org.zorvel.controller-test");
  auto facade = std::make_shared<Facade>(false, true);
  BBXCrashReportingEnvironment environment;
  environment.host = Harbor::make();
  auto controller = BBXCrashReportingController::make(files, facade, environment);
  // A fresh std::thread is never the main thread; the cast discards start's result.
  EXPECT_DEATH(std::thread([&] { static_cast<void>(controller->startWithProfilingMark(0, std::nullopt)); }).join(),
               "Threading rule broken: BBXCrashReportingController: start only on the main thread");
}
#endif
