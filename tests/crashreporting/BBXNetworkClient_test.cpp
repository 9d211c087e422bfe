/*
 * Tests the upload client against a local scripted report service. Each test builds a Fixture: a
 * temporary root holding one prepared package, an operation queue that runs one operation at a
 * time, and the service. It then makes a client whose RecordingDelegate collects every finished
 * upload. Tests start uploads with startUploadRequest, block on waitFor until the expected number
 * of ends arrive, and drain the queue before counting entries in the pending-uploads folder.
 * Retries run on a ManualClock, so a test advances time by hand and checks each retry delay
 * without waiting for it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "crashreporting/BBXNetworkClient.h"
#include "platform/net/trust.h"
#include "platform/system/locks.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRNetworkResponseHandler.h"
#include "support/manual_clock.h"
#include "support/report_service.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"
#include "tests/crashreporting/report_package.h"

using namespace platform;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
namespace fs = std::filesystem;

namespace {

// One delegate callback: the package path and the error it ended with. A null error means the
// upload was accepted.
struct Finished {
  std::string path;
  ErrorPtr error;
};

// Records what the client tells it; waits for it.
class RecordingDelegate : public BBXNetworkClientDelegate {
 public:
  explicit RecordingDelegate(bool background) : background_(background) {}

  // The answer is fixed at construction. The supportsBackgroundRequests checks show that the
  // client takes its background mode from this.
  bool networkClientCanUseBackgroundSessions(BBXNetworkClient&) override { return background_; }
  void networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                            const ErrorPtr& error) override {
    MutexLock lock(mutex_);
    finished_.push_back({path, error});
    // Wakes every waiting waitFor, so each one rechecks its count under the lock.
    changed_.notifyAll();
  }

  // Whether `count` uploads finished before the seconds passed.
  bool waitFor(std::size_t count, double seconds) {
    MutexLock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (finished_.size() < count)
      if (!changed_.waitUntil(mutex_, deadline)) return finished_.size() >= count;
    return true;
  }
  // Returns a copy made under the lock, so callers can read it while callbacks keep arriving on
  // other threads.
  std::vector<Finished> finished() {
    MutexLock lock(mutex_);
    return finished_;
  }

 private:
  const bool background_;
  Mutex mutex_;
  ConditionVariable changed_;
  // Written only by the delegate callback and read only through waitFor and finished(), always
  // with mutex_ held.
  std::vector<Finished> finished_ ZORVEL_GUARDED_BY(mutex_);
};

// The kit's root with one package in its prepared folder.
struct Fixture {
  TempDir dir;
  ReportService service{dir / "service"};
  std::string root = dir.file("root");
  std::string package = root + "/v3/prepared/PKG.multipartmime";
  OperationQueuePtr queue = OperationQueue::create("work");

  Fixture() {
    // With one operation at a time, waitUntilAllOperationsAreFinished leaves no client work still
    // running when a test inspects the folders.
    queue->setMaxConcurrentOperationCount(1);
    fs::create_directories(fs::path(package).parent_path());
    // The body is the literal "the package", which the upload tests compare with the request
    // bodies the service received.
    std::ofstream(package, std::ios::binary) << "the package";
  }
  URLRequest request() const {
    // The boundary in Content-Type matches the package's base name PKG; the last argument is a 10
    // second timeout.
    URLRequest request(service.baseURL() + "/sdk-api/v1/platforms/mac/apps/org.test/reports",
                       URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 10);
    request.setHTTPMethod("POST");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue("multipart/form-data; boundary=PKG", "Content-Type");
    return request;
  }
  // Pins default to the shared test root, so the client accepts the service's certificate. Passing
  // std::nullopt drops them, and the upload then ends cancelled. The clock stays null unless a
  // test drives retries.
  std::shared_ptr<BBXNetworkClient> client(
      const std::shared_ptr<RecordingDelegate>& delegate, std::shared_ptr<ManualClock> clock = nullptr,
      std::optional<std::vector<CertificatePtr>> pins = TestCertificates::sharedRootPins()) {
    return BBXNetworkClient::make(queue, root, delegate, std::move(pins), std::move(clock));
  }
  std::size_t pendingEntries(const BBXNetworkClient& client) const {
    std::size_t count = 0;
    std::error_code error;
    // If the folder does not exist, the error stops the loop and the count is 0; nothing is
    // thrown.
    for (fs::directory_iterator it(client.pendingUploadsPath(), error), end; !error && it != end; it.increment(error))
      ++count;
    return count;
  }
};

}  // namespace

// A description is the path relative to the root, and only for paths under the root as a
// directory. "/cache/kitten" starts with the characters "/cache/kit" but still gives nullopt. An
// empty delegate gives no background support.
TEST(BBXNetworkClient, DescribesTasksByThePathUnderTheRoot) {
  auto client = BBXNetworkClient::make(OperationQueue::create(), "/cache/kit", {}, TestCertificates::sharedRootPins());
  EXPECT_EQ(client->taskDescriptionForPath("/cache/kit/v3/prepared/A.multipartmime"), "v3/prepared/A.multipartmime");
  EXPECT_EQ(client->taskDescriptionForPath("/cache/kitten/A.multipartmime"), std::nullopt);
  EXPECT_EQ(client->taskDescriptionForPath("/elsewhere/A.multipartmime"), std::nullopt);
  EXPECT_EQ(BBXNetworkClient::backgroundSessionIdentifier(), "org.zorvel.blackbox.crash.background-session");
  EXPECT_FALSE(client->supportsBackgroundRequests()) << "no delegate allows background sessions";
}

TEST(BBXNetworkClient, UploadsThePackageOnceWhileItsTaskIsAlive) {
  // The same expectations must hold for ordinary and background sessions.
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background session" : "ordinary session");
    Fixture f;
    // The late answer keeps the first task alive while the second asks.
    f.service.enqueue(Endpoint::ReportUpload,
                      ScriptedResponse::text(202, "{}", "application/json; charset=utf-8").after(0.5));
    auto delegate = std::make_shared<RecordingDelegate>(background);
    auto client = f.client(delegate);
    EXPECT_EQ(client->supportsBackgroundRequests(), background);
    client->startUploadRequest(f.request(), f.package, false);
    // This second call arrives while the first answer is delayed 0.5 s. The client must treat it
    // as a duplicate, and a service count of 1 shows that it did.
    client->startUploadRequest(f.request(), f.package, false);
    ASSERT_TRUE(delegate->waitFor(1, 20));
    // The queue is drained before the short wait, so a second end cannot still be waiting in the
    // queue when the 0.3 s check runs.
    f.queue->waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(delegate->waitFor(2, 0.3));
    EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 1u);
    auto finished = delegate->finished();
    EXPECT_EQ(finished[0].path, f.package);
    EXPECT_FALSE(finished[0].error);
    auto requests = f.service.requests(Endpoint::ReportUpload);
    EXPECT_EQ(requests[0].body, "the package");
    EXPECT_EQ(requests[0].header("Content-Type"), "multipart/form-data; boundary=PKG");
    // The pending entry is removed once the upload has ended.
    EXPECT_EQ(f.pendingEntries(*client), 0u);

    // Once the first has ended, the package may go again.
    client->startUploadRequest(f.request(), f.package, false);
    // A new submission after the end is sent again, so the duplicate check covers only live tasks.
    ASSERT_TRUE(delegate->waitFor(2, 20));
    EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 2u);
  }
}

TEST(BBXNetworkClient, RetriesServerRetryAnswersAfterTheAdvertisedDelay) {
  struct Case {
    const char* label;
    ScriptedResponse answer;
    double delay;
  };
  // A 500 without Retry-After falls back to 2 seconds. With the header, its seconds are used for
  // 500, 503 and 429 alike.
  const Case cases[] = {
      {"500 without Retry-After", ScriptedResponse::text(500, "oops"), 2},
      {"500 with Retry-After 600", ScriptedResponse::text(500, "later").header("Retry-After", "600"), 600},
      {"503 with Retry-After 30", ScriptedResponse::text(503, "busy").header("Retry-After", "30"), 30},
      {"429 with Retry-After 30", ScriptedResponse::text(429, "slow").header("Retry-After", "30"), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.service.enqueue(Endpoint::ReportUpload, c.answer);
    // The clock starts at Date(), and the single expected alarm is at Date(c.delay), c.delay
    // seconds later.
    auto clock = std::make_shared<ManualClock>(Date());
    auto delegate = std::make_shared<RecordingDelegate>(true);
    auto client = f.client(delegate, clock);
    client->startUploadRequest(f.request(), f.package, false);
    ASSERT_TRUE(clock->waitForPendingAlarms(1, 20));
    EXPECT_EQ(clock->pendingAlarmDates(), std::vector<Date>{Date(c.delay)});
    EXPECT_TRUE(delegate->finished().empty()) << "a retry is not an end";
    EXPECT_TRUE(fs::exists(f.package));
    EXPECT_EQ(f.pendingEntries(*client), 1u) << "remembered until it ends";

    // One second short of the delay (599 of 600, say) the alarm must not fire. The final second
    // fires it, and the second request follows.
    clock->advanceBy(c.delay - 1);
    EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 1u) << "not before its time";
    clock->advanceBy(1);
    ASSERT_TRUE(delegate->waitFor(1, 20));
    EXPECT_FALSE(delegate->finished()[0].error);
    auto requests = f.service.requests(Endpoint::ReportUpload);
    ASSERT_EQ(requests.size(), 2u);
    // The retry sends the same body and Content-Type as the first attempt.
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].header("Content-Type"), requests[0].header("Content-Type"));
    f.queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(f.pendingEntries(*client), 0u);
  }
}

TEST(BBXNetworkClient, EndsUploadsThatCannotSucceedWithTheirError) {
  struct Case {
    const char* label;
    bool removePackage;
    bool pinTestRoot;
    std::optional<ScriptedResponse> answer;
    std::string domain;
    std::int64_t code;
  };
  // Each case is a failure that a retry cannot cure. Each must end with its own error domain and
  // code, and must leave no alarm.
  const Case cases[] = {
      {"unreadable package", true, true, std::nullopt, "BBXNetworkError", kBBXNetworkErrorFileUnreadable},
      {"client error", false, true, ScriptedResponse::text(413, "too big"), "HBRNetworkError",
       kHBRNetworkErrorClientError},
      {"unexpected answer", false, true, ScriptedResponse::text(203, "odd"), "HBRNetworkError",
       kHBRNetworkErrorUnexpectedResponse},
      {"server outside the pinned set", false, false, std::nullopt, "NSURLErrorDomain", kURLErrorCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    if (c.removePackage) fs::remove(f.package);
    if (c.answer) f.service.enqueue(Endpoint::ReportUpload, *c.answer);
    auto clock = std::make_shared<ManualClock>(Date());
    auto delegate = std::make_shared<RecordingDelegate>(true);
    // Without the test pins the service's certificate is not accepted. The case expects the URL
    // cancelled code from NSURLErrorDomain.
    auto client = c.pinTestRoot ? f.client(delegate, clock) : f.client(delegate, clock, std::nullopt);
    client->startUploadRequest(f.request(), f.package, false);
    ASSERT_TRUE(delegate->waitFor(1, 20));
    auto finished = delegate->finished()[0];
    EXPECT_EQ(finished.path, f.package);
    ASSERT_TRUE(finished.error);
    EXPECT_EQ(finished.error->domain(), c.domain);
    EXPECT_EQ(finished.error->code(), c.code);
    if (c.removePackage) {
      // The unreadable-file error carries the package path in userInfo under "path".
      EXPECT_EQ(finished.error->userInfo()["path"].asString(), f.package);
    }
    EXPECT_EQ(clock->pendingAlarms(), 0u) << "nothing to retry";
    EXPECT_EQ(fs::exists(f.package), !c.removePackage) << "the client never deletes a package";
    f.queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(f.pendingEntries(*client), 0u);
  }
}

TEST(BBXNetworkClient, ANewClientResumesTheUploadsOfTheLastRun) {
  Fixture f;
  std::string gone = f.root + "/v3/prepared/GONE.multipartmime";
  std::ofstream(gone) << "gone soon";
  f.service.enqueue(Endpoint::ReportUpload, ScriptedResponse::text(500, "down"));
  // Two 500 answers, one for each upload of the last run, so both get a retry alarm.
  f.service.enqueue(Endpoint::ReportUpload, ScriptedResponse::text(500, "down"));
  {
    // The last run: both uploads are answered "retry later", and the run ends before the retry
    // (the client's end drops the retries still waiting).
    auto clock = std::make_shared<ManualClock>(Date());
    auto delegate = std::make_shared<RecordingDelegate>(true);
    auto client = f.client(delegate, clock);
    client->startUploadRequest(f.request(), f.package, false);
    client->startUploadRequest(f.request(), gone, false);
    ASSERT_TRUE(clock->waitForPendingAlarms(2, 20));
    EXPECT_EQ(f.pendingEntries(*client), 2u);
    f.queue->waitUntilAllOperationsAreFinished();
  }
  fs::remove(gone);
  // The test expects the pending-uploads folder at root/identifier.
  const std::string pending = f.root + "/" + BBXNetworkClient::backgroundSessionIdentifier();
  // This entry is not JSON. It names no package, so it must produce no end among the three that
  // are checked.
  std::ofstream(pending + "/junk.upload") << "not json";
  // Entries another program put there, for a file of the user's: one leads out of the root, the
  // other names a link in a package's place. Neither file is ever sent.
  std::ofstream(f.dir / "secret") << "SECRET of the user's";
  const std::string link = f.root + "/v3/prepared/LINK.multipartmime";
  fs::create_symlink(f.dir / "secret", link);
  // A planted entry has the same fields the test gives the client's own: description, url and
  // method.
  auto plantedEntry = [&](const std::string& description) {
    return nlohmann::json{{"description", description}, {"url", f.request().URL()}, {"method", "POST"}}.dump();
  };
  // Entry names are the SHA-1 hex of the description plus ".upload", so the new client picks up
  // these planted entries as its own.
  auto entryName = [](const std::string& description) {
    return HBRSHA1HexStringFromBytes(reinterpret_cast<const std::uint8_t*>(description.data()), description.size()) +
           ".upload";
  };
  std::ofstream(pending + "/" + entryName("../secret")) << plantedEntry("../secret");
  std::ofstream(pending + "/" + entryName("v3/prepared/LINK.multipartmime"))
      << plantedEntry("v3/prepared/LINK.multipartmime");

  auto delegate = std::make_shared<RecordingDelegate>(true);
  auto client = f.client(delegate);
  client->attemptToReconnectBackgroundSessionWithCompletionBlock(nullptr);
  // Exactly three paths must end: the resumed package, GONE (now deleted) and LINK. The entry
  // leading out of the root adds none.
  ASSERT_TRUE(delegate->waitFor(3, 20));
  std::map<std::string, ErrorPtr> ends;
  for (const auto& finished : delegate->finished()) ends[finished.path] = finished.error;
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_FALSE(ends[f.package]) << "resumed and accepted";
  ASSERT_TRUE(ends[gone]);
  EXPECT_EQ(ends[gone]->code(), kBBXNetworkErrorFileUnreadable);
  ASSERT_TRUE(ends[link]);
  EXPECT_EQ(ends[link]->code(), kBBXNetworkErrorFileUnreadable) << "a link is no package";
  auto requests = f.service.requests(Endpoint::ReportUpload);
  // No body may contain the user's file, whether it was reached by "../" or through the link.
  for (const auto& request : requests) EXPECT_EQ(request.body.find("SECRET"), std::string::npos);
  ASSERT_EQ(requests.size(), 3u);
  // Requests 0 and 1 were the last run's answers of 500. Request 2 is the resumed upload and keeps
  // the original headers.
  EXPECT_EQ(requests[2].body, "the package");
  EXPECT_EQ(requests[2].header("Content-Type"), "multipart/form-data; boundary=PKG");
  EXPECT_EQ(requests[2].header("Accept"), "application/json");
  f.queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(f.pendingEntries(*client), 0u) << "ended uploads and unreadable entries are forgotten";

  // Without background support nothing is resumed and the block runs at once.
  auto plain = f.client(std::make_shared<RecordingDelegate>(false));
  bool called = false;
  plain->attemptToReconnectBackgroundSessionWithCompletionBlock([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(BBXNetworkClient, SendsUrgentUploadsSynchronouslyWithoutBackgroundSupport) {
  struct Case {
    const char* label;
    int status;
    bool told;
  };
  // An urgent upload without background support is sent synchronously. The delegate is told only
  // when the upload is accepted; a 500 or a 400 leaves it untold.
  const Case cases[] = {{"accepted", 202, true}, {"server error", 500, false}, {"client error", 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.service.enqueue(Endpoint::ReportUpload,
                      ScriptedResponse::text(c.status, "{}", "application/json; charset=utf-8"));
    auto delegate = std::make_shared<RecordingDelegate>(false);
    auto client = f.client(delegate);
    client->startUploadRequest(f.request(), f.package, true);
    // Synchronous: done when the call returns.
    EXPECT_EQ(f.service.count(Endpoint::ReportUpload), 1u);
    EXPECT_EQ(delegate->finished().size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_FALSE(delegate->finished()[0].error);
    }
    // The client leaves the package in place whatever the answer was.
    EXPECT_TRUE(fs::exists(f.package));
  }
}

TEST(BBXNetworkClient, ConcurrentSubmissionsSendEachPackageOnce) {
  Fixture f;
  std::vector<std::string> packages = {f.package};
  for (const char* name : {"SECOND", "THIRD"}) {
    packages.push_back(f.root + "/v3/prepared/" + name + ".multipartmime");
    std::ofstream(packages.back()) << name;
  }
  auto response = ScriptedResponse::text(202, "{}", "application/json; charset=utf-8");
  response.delayBeforeResponse = 0.5;  // every task stays alive while the others ask
  f.service.setDefaultResponse(Endpoint::ReportUpload, response);
  auto delegate = std::make_shared<RecordingDelegate>(true);
  auto client = f.client(delegate);
  std::vector<std::thread> threads;
  // Four threads each submit all three packages, twelve calls in all. The 0.5 s answer delay means
  // later calls meet a live task.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (const std::string& package : packages) client->startUploadRequest(f.request(), package, false);
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(delegate->waitFor(packages.size(), 20));
  f.queue->waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(delegate->waitFor(packages.size() + 1, 0.3));
  // Exactly one request per package, with every package ending once.
  EXPECT_EQ(f.service.count(Endpoint::ReportUpload), packages.size());
  std::set<std::string> ended;
  for (const auto& finished : delegate->finished()) ended.insert(finished.path);
  EXPECT_EQ(ended, std::set<std::string>(packages.begin(), packages.end()));
}
