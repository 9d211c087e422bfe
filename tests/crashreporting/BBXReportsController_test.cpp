/*
 * Tests that the reports controller turns a stored crashed-run folder into a multipart package,
 * posts it to a local scripted report service, and then deletes or keeps that package according to
 * the answer. Each Fixture builds the file manager's folders under a temporary directory, a bundle
 * whose Blackbox dictionary switches packaging, submission and the endpoint, a network client on a
 * one-at-a-time work queue driven by a manual clock, and a CrashController that acts as delegate
 * of both. The reports controller starts an upload through the client; the client reports its end
 * to CrashController, which hands it back through reportUploadAtPathCompletedWithError; the
 * reports controller then calls reportsControllerDidCompletePackageSubmission, which is recorded
 * for waitFor. Because of that loop, the reports pointer must be set before any upload can finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crashreporting/BBXReportsController.h"
#include "platform/net/trust.h"
#include "platform/services/bundle.h"
#include "platform/system/locks.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRNetworkResponseHandler.h"
#include "support/manual_clock.h"
#include "support/report_service.h"
#include "support/system_services.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"
#include "tests/crashreporting/report_package.h"

using namespace platform;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
namespace fs = std::filesystem;

namespace {

// Two newline-ended records; the session_id and api_key values reappear as the package's report_id
// and api_key parts, and the folder made by storedReport has the same name as the session.
constexpr char kMetadata[] = R"({"identity":{"session_id":"RUN-1","api_key":"KEY-1","started_at":1700000000}})"
                             "\n"
                             R"({"host":{"os_display_version":"12.0.0"}})"
                             "\n";
// Compared byte for byte with the gunzipped signal part and with the copy left in processing.
constexpr char kSignal[] = R"({"signal":{"number":11,"name":"SIGSEGV","time":1700000001}})"
                           "\n";

// Stands in for the crash reporting controller: it owns the reports controller, hands the upload
// client's ends to it, and records what the reports controller tells it.
class CrashController : public BBXReportsControllerDelegate, public BBXNetworkClientDelegate {
 public:
  // background is the answer given to the network client when it asks whether background sessions
  // can be used.
  CrashController(BBXSettings settings, bool background) : settings_(std::move(settings)), background_(background) {}

  // Set by Fixture right after the client is made; networkClientDidFinishUploadWithPath
  // dereferences it, so it must not be null when an upload ends.
  std::shared_ptr<BBXReportsController> reports;

  std::optional<BBXSettings> settingsForReportsController(BBXReportsController&) override { return settings_; }
  // The same key is expected in the X-Blackbox-API-Key header and in the api_key part.
  std::optional<std::string> APIKeyForReportsController(BBXReportsController&) override { return "KEY-1"; }
  // The slash in this identifier is escaped in the report URL: "org.zorvel/test" becomes
  // "org.zorvel_test" in the path the tests expect.
  std::optional<std::string> bundleIdentifierForReportsController(BBXReportsController&) override {
    return "org.zorvel/test";
  }
  // May be called on the work queue or on the calling thread for urgent reports, so the list is
  // guarded and any waiter is woken.
  void reportsControllerDidCompletePackageSubmission(BBXReportsController&, const std::string& path,
                                                     const ErrorPtr& error) override {
    MutexLock lock(mutex_);
    completions_.emplace_back(path, error);
    changed_.notifyAll();
  }
  // Returning false makes an urgent upload run synchronously with a 2 second limit, as the last
  // test relies on.
  bool networkClientCanUseBackgroundSessions(BBXNetworkClient&) override { return background_; }
  void networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                            const ErrorPtr& error) override {
    // Closes the loop: the client's end of an upload goes back into the reports controller, which
    // then calls the delegate method above.
    reports->reportUploadAtPathCompletedWithError(path, error);
  }

  // The deadline is fixed once, so wake-ups that find too few completions do not extend the wait;
  // after a timeout the count is checked once more, and true means at least count submissions were
  // reported in time.
  bool waitFor(std::size_t count, double seconds) {
    MutexLock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (completions_.size() < count)
      if (!changed_.waitUntil(mutex_, deadline)) return completions_.size() >= count;
    return true;
  }
  // Returns a copy taken under the lock, so callers can index it while the controller keeps
  // appending.
  std::vector<std::pair<std::string, ErrorPtr>> completions() {
    MutexLock lock(mutex_);
    return completions_;
  }

 private:
  const BBXSettings settings_;
  const bool background_;
  Mutex mutex_;
  ConditionVariable changed_;
  std::vector<std::pair<std::string, ErrorPtr>> completions_ ZORVEL_GUARDED_BY(mutex_);
};

// Every switch defaults to true; tests turn one off by a designated initializer, and the
// constructor maps each into the bundle, the prepared folder or the client.
struct Options {
  bool package = true;
  bool submit = true;
  bool endpoint = true;
  bool background = true;
  bool preparedWritable = true;
};

// The destructor's body runs before any member is destroyed, so waiting there lets queued
// operations, which use these members, finish first.
struct Fixture {
  TempDir dir;
  ReportService service{dir / "service"};
  BBXFileManagerPtr files = BBXFileManager::make(dir / "caches", "org.zorvel.test");
  OperationQueuePtr queue = OperationQueue::create("work");
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date());
  std::shared_ptr<CrashController> crash;

  explicit Fixture(Options options = {}) {
    // One operation at a time makes the queue serial, so preparation, uploads and their ends run
    // in the order they were queued.
    queue->setMaxConcurrentOperationCount(1);
    EXPECT_TRUE(files->prepareForNewLaunch());
    if (!options.preparedWritable) {
      // Putting a regular file where the prepared directory was makes writing a package fail; this
      // serves the case where the package cannot be written.
      fs::remove(files->preparedPath());
      std::ofstream(files->preparedPath()) << "in the way";
    }
    // The settings read these YES and NO strings from the bundle's Blackbox dictionary.
    Value blackbox = Value::dictionary({{"PackageReports", Value(options.package ? "YES" : "NO")},
                                        {"SubmitReports", Value(options.submit ? "YES" : "NO")}});
    // With no ReportsEndpoint the controller has no report URL and nothing is posted.
    if (options.endpoint) blackbox.set("ReportsEndpoint", Value(service.baseURL()));
    Value info = Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.test")}, {"Blackbox", blackbox}});
    fs::create_directories(dir / "bundle");
    crash = std::make_shared<CrashController>(
        BBXSettings(Value(), Bundle::bundleWithInfoDictionary(dir / "bundle", info)), options.background);
    // The manual clock is handed to the client, so a retry becomes due only when a test advances
    // it.
    auto client = BBXNetworkClient::make(queue, files->rootPath(), crash, TestCertificates::sharedRootPins(), clock);
    crash->reports = BBXReportsController::make(queue, crash, client, files);
  }
  ~Fixture() { queue->waitUntilAllOperationsAreFinished(); }

  // Prepares and submits a report on the work queue, where the crash reporting controller does.
  bool prepareAndSubmit(const BBXInternalReportPtr& report) {
    // Passing true to addOperations blocks until the block has run on the queue, so started,
    // captured by reference, is set before it is read; uploads it starts may still end later.
    bool started = false;
    queue->addOperations(
        {BlockOperation::make([&] { started = crash->reports->prepareAndSubmitReport(report, false, true); })}, true);
    return started;
  }

  // A crashed run's folder in active, without a binary-image record.
  BBXInternalReportPtr storedReport() {
    // Named after the session_id in kMetadata; there is no binary-image record, so nothing gets
    // symbolicated.
    fs::path folder = fs::path(files->activePath()) / "RUN-1";
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.bbxrecord") << kMetadata;
    std::ofstream(folder / "signal.bbxrecord") << kSignal;
    return BBXInternalReport::reportWithPath(folder.string());
  }
};

}  // namespace

TEST(BBXReportsController, BuildsTheReportURLFromTheEndpointAndTheEscapedIdentifier) {
  Fixture f;
  // The escaped identifier from the delegate, not the bundle's CFBundleIdentifier, forms the path.
  EXPECT_EQ(f.crash->reports->reportURL(),
            f.service.baseURL() + "/sdk-api/v1/platforms/mac/apps/org.zorvel_test/reports");
  Fixture none({.endpoint = false});
  EXPECT_EQ(none.crash->reports->reportURL(), std::nullopt);
}

TEST(BBXReportsController, PostsThePackageAndDeletesItOnceAccepted) {
  Fixture f;
  auto report = f.storedReport();
  ASSERT_TRUE(report);
  ASSERT_TRUE(f.prepareAndSubmit(report));
  // By the time prepareAndSubmit returns, the folder has left active and processing and only its
  // package in prepared remains.
  EXPECT_TRUE(f.files->activePathContents().empty());
  EXPECT_TRUE(f.files->processingPathContents().empty()) << "the folder goes once its package is complete";
  // The upload ends asynchronously; up to 20 seconds are allowed for the completion to be
  // reported.
  ASSERT_TRUE(f.crash->waitFor(1, 20));
  auto [path, error] = f.crash->completions()[0];
  EXPECT_FALSE(error);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(f.files->preparedPath()));
  EXPECT_FALSE(fs::exists(path)) << "an accepted package is deleted";
  EXPECT_TRUE(f.files->preparedPathContents().empty());

  auto requests = f.service.requests(Endpoint::ReportUpload);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/sdk-api/v1/platforms/mac/apps/org.zorvel_test/reports");
  // The package file is named after its multipart boundary, so its stem gives the boundary the
  // Content-Type header must carry.
  std::string boundary = fs::path(path).stem().string();
  const std::pair<const char*, std::string> headers[] = {
      {"User-Agent", "Blackbox Mac SDK/3.8.6"},
      {"Accept", "application/json"},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", BBXReportsController::localeIdentifier()},
      {"Content-Language", BBXReportsController::localeIdentifier()},
      {"X-Blackbox-Developer-Token", std::string(kHBRDeveloperToken)},
      {"X-Blackbox-API-Client-Id", "org.zorvel.blackbox"},
      {"X-Blackbox-API-Client-Display-Version", "3.8.6"},
      {"X-Blackbox-API-Client-Build-Version", "124"},
      {"X-Blackbox-API-Key", "KEY-1"},
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(request.body.size())},
  };
  for (const auto& [name, value] : headers) EXPECT_EQ(request.header(name), value) << name;

  // Without a binary-image record nothing is symbolicated: the package holds the records only.
  auto parts = parseMultipart(request.body, boundary);
  ASSERT_TRUE(parts);
  std::vector<std::string> names;
  for (const auto& part : *parts) names.push_back(part.name);
  EXPECT_EQ(names, (std::vector<std::string>{"api_key", "report_id", "metadata.bbxrecord", "signal.bbxrecord"}));
  EXPECT_EQ((*parts)[0].content, "KEY-1");
  EXPECT_EQ((*parts)[1].content, "RUN-1");
  EXPECT_EQ(gunzip((*parts)[2].content), kMetadata);
  EXPECT_EQ(gunzip((*parts)[3].content), kSignal);
}

TEST(BBXReportsController, KeepsAPackageTheServiceCouldNotTakeAndSendsItAgainWhenDue) {
  struct Case {
    const char* label;
    ScriptedResponse answer;
    // Seconds until the resend is due: 2 when the answer has no Retry-After header, the header's
    // value otherwise.
    double retryAfter;
  };
  const Case cases[] = {
      {"500", ScriptedResponse::text(500, "down"), 2},
      {"500 asking for 600 seconds", ScriptedResponse::text(500, "down").header("Retry-After", "600"), 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.service.enqueue(Endpoint::ReportUpload, c.answer);
    ASSERT_TRUE(f.prepareAndSubmit(f.storedReport()));
    // One pending alarm on the manual clock shows the client has scheduled its retry and the first
    // failure is fully handled.
    ASSERT_TRUE(f.clock->waitForPendingAlarms(1, 20));
    auto prepared = f.files->preparedPathContents();
    ASSERT_EQ(prepared.size(), 1u) << "kept after the failure";
    EXPECT_TRUE(f.crash->completions().empty());

    // One second short of due: letting the queue drain first means a premature resend would
    // already be counted.
    f.clock->advanceBy(c.retryAfter - 1);
    f.queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 1u) << "not before it is due";
    EXPECT_TRUE(fs::exists(prepared[0]));
    // The last second makes the retry due; the scripted 500 answered only the first request, and
    // the resend is expected to be accepted, reported with no error and deleted.
    f.clock->advanceBy(1);
    ASSERT_TRUE(f.crash->waitFor(1, 20));
    EXPECT_FALSE(f.crash->completions()[0].second);
    EXPECT_EQ(f.crash->completions()[0].first, prepared[0]);
    EXPECT_FALSE(fs::exists(prepared[0]));
    auto requests = f.service.requests(Endpoint::ReportUpload);
    ASSERT_EQ(requests.size(), 2u);
    // The resend carries exactly the bytes of the kept package.
    EXPECT_EQ(requests[1].body, requests[0].body);
  }
}

TEST(BBXReportsController, AFinalRefusalKeepsThePackageAndTellsTheDelegate) {
  Fixture f;
  // A 400 is treated as final: no retry is scheduled, the delegate gets a client-error code, and
  // the file stays for a later offer.
  f.service.enqueue(Endpoint::ReportUpload, ScriptedResponse::text(400, "bad"));
  ASSERT_TRUE(f.prepareAndSubmit(f.storedReport()));
  ASSERT_TRUE(f.crash->waitFor(1, 20));
  auto [path, error] = f.crash->completions()[0];
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kHBRNetworkErrorClientError);
  EXPECT_TRUE(fs::exists(path)) << "offered again later";
}

TEST(BBXReportsController, StopsWhereTheSettingsSayAndKeepsEveryFile) {
  struct Case {
    const char* label;
    Options options;
    bool inProcessing;  // the folder stays in processing, else its package stays in prepared
  };
  const Case cases[] = {
      {"packaging off", {.package = false}, true},
      {"submission off", {.submit = false}, false},
      {"no endpoint", {.endpoint = false}, false},
      {"the package cannot be written", {.preparedWritable = false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f(c.options);
    // prepareAndSubmit returns false in every case, and no request reaches the service.
    EXPECT_FALSE(f.prepareAndSubmit(f.storedReport()));
    auto processing = f.files->processingPathContents();
    ASSERT_EQ(processing.size(), c.inProcessing ? 1u : 0u);
    if (c.inProcessing) {
      // The two files are the metadata and signal records written by storedReport.
      EXPECT_EQ(f.files->contentsOfDirectory(processing[0]).size(), 2u) << "every file kept";
      EXPECT_EQ(zorvel::test::readFileText(processing[0] + "/signal.bbxrecord"), kSignal);
    }
    // When the prepared path is a regular file its contents cannot be listed, so that check is
    // skipped.
    if (c.options.preparedWritable) {
      EXPECT_EQ(f.files->preparedPathContents().size(), c.inProcessing ? 0u : 1u);
    }
    EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 0u);
  }
}

TEST(BBXReportsController, WithoutAnEndpointPreparedKeepsOnlyTheNewestPackages) {
  Fixture f({.endpoint = false});
  // Earlier runs' packages, the oldest first, all older than the one this run makes.
  const auto now = fs::file_time_type::clock::now();
  // Fills prepared to exactly the limit; package i is 1000 - i hours old, so EARLIER-100 at 1000
  // hours is the oldest and all are older than the new package.
  for (std::size_t i = 0; i < kBBXMaximumPreparedReports; ++i) {
    fs::path package = fs::path(f.files->preparedPath()) / ("EARLIER-" + std::to_string(100 + i) + ".multipartmime");
    std::ofstream(package) << "package " << i;
    fs::last_write_time(package, now - std::chrono::hours(1000 - i));
  }
  testing::internal::CaptureStderr();
  // This run's package makes one over the limit, so the oldest is dropped and the count returns to
  // kBBXMaximumPreparedReports.
  EXPECT_FALSE(f.prepareAndSubmit(f.storedReport()));
  const std::string console = testing::internal::GetCapturedStderr();
  auto prepared = f.files->preparedPathContents();
  ASSERT_EQ(prepared.size(), kBBXMaximumPreparedReports);
  const std::string oldest = (fs::path(f.files->preparedPath()) / "EARLIER-100.multipartmime").string();
  EXPECT_EQ(std::count(prepared.begin(), prepared.end(), oldest), 0) << "the oldest one went";
  EXPECT_EQ(std::count_if(prepared.begin(), prepared.end(),
                          [](const std::string& path) { return path.find("EARLIER-") == std::string::npos; }),
            1)
      << "this run's package stays";
  EXPECT_NE(console.find("[Blackbox:Crash:Reports] Dropping the prepared report " + oldest + ": more than " +
                         std::to_string(kBBXMaximumPreparedReports) + " are waiting"),
            std::string::npos)
      << console;
}

// Preparing a report keeps the system from sleeping or shutting down: a logind inhibitor lock,
// taken for the work and released when it is done.
TEST(BBXReportsController, PreparingAReportHoldsAnInhibitorLockForItsDuration) {
  PrivateSystemBus bus;
  StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ownsName());
  Fixture f({.endpoint = false});
  EXPECT_FALSE(f.prepareAndSubmit(f.storedReport()));
  // One inhibitor request was made, and zero held locks afterwards shows it was released once
  // preparation finished.
  ASSERT_EQ(logind.calls().size(), 1u);
  EXPECT_EQ(logind.calls()[0].why, "Blackbox Crash Report Processing");
  EXPECT_EQ(logind.calls()[0].what, "sleep:shutdown");
  EXPECT_EQ(logind.heldLocks(), 0u);
  EXPECT_EQ(f.files->preparedPathContents().size(), 1u) << "the work itself was done";
}

TEST(BBXReportsController, IgnoresPackagesThatAreGoneOrEmpty) {
  Fixture f;
  std::string empty = f.files->preparedPath() + "/EMPTY.multipartmime";
  std::ofstream(empty).close();
  // A missing file and a zero-length file are both refused, asynchronously and synchronously, and
  // nothing is posted.
  for (const std::string& path : {f.files->preparedPath() + "/GONE.multipartmime", empty})
    for (bool synchronously : {false, true})
      EXPECT_FALSE(f.crash->reports->submitPackageMultipartMimeAtPath(path, synchronously)) << path;
  f.queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 0u);
}

#if defined(ZORVEL_THREAD_ASSERTIONS)
// Reports are prepared and their uploads end where the crash reporting controller works; checked
// builds catch a call from anywhere else.
TEST(BBXReportsControllerDeathTest, ReportsArePreparedOnlyOnTheWorkQueueOrUrgentlyOnTheMainThread) {
  // The threadsafe style runs each death statement in a fresh process, which the fixture's queue
  // threads require.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f({.endpoint = false});
  // Called on the test's own thread rather than the work queue, a non-urgent preparation breaks
  // the rule.
  EXPECT_DEATH(static_cast<void>(f.crash->reports->prepareAndSubmitReport(f.storedReport(), false, true)),
               "Threading rule broken: BBXReportsController: reports are prepared on the work queue");
  // Urgent preparation is allowed on the main thread only, so a new thread breaks the rule even
  // with the urgent flag set.
  EXPECT_DEATH(std::thread([&] {
                 static_cast<void>(f.crash->reports->prepareAndSubmitReport(f.storedReport(), true, true));
               }).join(),
               "Threading rule broken: BBXReportsController: reports are prepared on the work queue");
  EXPECT_DEATH(std::thread([&] { f.crash->reports->reportUploadAtPathCompletedWithError("x", nullptr); }).join(),
               "Threading rule broken: BBXReportsController: uploads end on the work queue or the main thread");
}
#endif

TEST(BBXReportsController, SendsUrgentReportsSynchronouslyWithoutBackgroundSupport) {
  struct Case {
    const char* label;
    double answerAfter;
    bool accepted;
  };
  const Case cases[] = {
      {"answered at once", 0, true},
      // A synchronous upload gives up after 2 seconds when it cannot go on in the background.
      {"answered after 3 seconds", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // On a machine loaded enough to take 2 seconds over one loopback upload, even an answer at once
    // comes too late; such an attempt must still keep the package, and the next one is tried.
    const int attempts = c.accepted ? 5 : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      Fixture f({.background = false});
      f.service.enqueue(Endpoint::ReportUpload,
                        ScriptedResponse::text(202, "{}", "application/json; charset=utf-8").after(c.answerAfter));
      const auto started = std::chrono::steady_clock::now();
      // Urgent and with background sessions off, the upload finishes or gives up before this call
      // returns.
      ASSERT_TRUE(f.crash->reports->prepareAndSubmitReport(f.storedReport(), true, true));
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Done when the call returns: told and deleted, or kept for a later run.
      const bool told = f.crash->completions().size() == 1;
      EXPECT_EQ(f.files->preparedPathContents().size(), told ? 0u : 1u) << "a package not sent stays prepared";
      // Tries again only for an expected acceptance that ran past the 2 second limit, and never
      // after the last attempt.
      if (c.accepted && !told && took >= 2 && attempt < attempts) continue;
      EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 1u);
      EXPECT_EQ(told, c.accepted) << "the submission took " << took << " s";
      break;
    }
  }
}
