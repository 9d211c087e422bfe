/*
 * Tests URLSession end to end against TestHTTPServer, temporary files and TLS servers built from
 * test certificates. fetch runs a data task with a completion handler and captures the data,
 * response, error and the running queue in an Outcome. RecordingDelegate turns delegate callbacks
 * into strings in arrival order and signals semaphores on completion and on invalidation. The
 * tests check what reaches the server, the order and exclusivity of delegate callbacks, error
 * codes for transport failures and cancellation, session invalidation, background-session rules,
 * and certificate trust through both the session's own evaluation and ServerTrust directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/net/url_session.h"
#include "platform/services/files.h"
#include "platform/system/locks.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"
#include "support/test_http_server.h"

using namespace platform;
using namespace zorvel::test;

namespace {

struct Outcome {
  std::optional<Bytes> data;
  URLResponsePtr response;
  ErrorPtr error;
  OperationQueuePtr queue;  // the queue the handler ran on
};

// Runs a data task with a completion handler and waits for it.
Outcome fetch(const URLSessionPtr& session, const URLRequest& request) {
  // The handler fills outcome and signals done through captures by reference; the wait is bounded
  // by 20 and a timeout is only recorded by EXPECT, so fetch then returns whatever was filled.
  DispatchSemaphore done;
  Outcome outcome;
  auto task = session->dataTaskWithRequest(
      request, [&](const std::optional<Bytes>& data, const URLResponsePtr& response, const ErrorPtr& error) {
        // currentQueue taken inside the handler records which queue delivered the result.
        outcome = {data, response, error, OperationQueue::currentQueue()};
        done.signal();
      });
  task->resume();
  EXPECT_TRUE(done.wait(20));
  return outcome;
}

std::string text(const std::optional<Bytes>& data) { return data ? std::string(data->begin(), data->end()) : "<nil>"; }

// Default configuration with no delegate and no delegate queue.
URLSessionPtr plainSession() {
  return URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
}

// Records what a session tells its delegate, in order.
class RecordingDelegate : public URLSessionDelegate {
 public:
  // Guards events and challenges, which are written by callbacks on the session's queue and read
  // by the test thread.
  platform::Mutex mutex;
  std::vector<std::string> events;
  // Unset means challenges go to the base class's default handling; set means every challenge is
  // answered with this disposition.
  std::optional<URLSessionAuthChallengeDisposition> answer;
  std::vector<URLAuthenticationChallenge> challenges;
  DispatchSemaphore completed;
  DispatchSemaphore invalidated;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  void note(std::string event) {
    // fetch_add returns the earlier count, so a non-zero value means another note was running at
    // the same moment and flags an overlap.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      platform::MutexLock lock(mutex);
      events.push_back(std::move(event));
    }
    running.fetch_sub(1);
  }
  void URLSessionDidReceiveChallenge(URLSession& session, const URLAuthenticationChallenge& challenge,
                                     const URLChallengeCompletionHandler& handler) override {
    {
      platform::MutexLock lock(mutex);
      challenges.push_back(challenge);
    }
    // The credential is built from the challenge's own server trust, so UseCredential accepts that
    // server.
    if (answer)
      handler(*answer, URLCredential::credentialForTrust(challenge.protectionSpace.serverTrust));
    else
      URLSessionDelegate::URLSessionDidReceiveChallenge(session, challenge, handler);
  }
  void URLSessionDataTaskDidReceiveResponse(URLSession&, const URLSessionDataTaskPtr&,
                                            const URLResponsePtr& response) override {
    note("response " + std::to_string(response->statusCode()));
  }
  void URLSessionDataTaskDidReceiveData(URLSession&, const URLSessionDataTaskPtr&, const Bytes& data) override {
    note("data " + std::string(data.begin(), data.end()));
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(URLSession&, const URLSessionDownloadTaskPtr&,
                                                       const std::string& location) override {
    std::ifstream in(location);
    note("downloaded " + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  void URLSessionTaskDidCompleteWithError(URLSession&, const URLSessionTaskPtr&, const ErrorPtr& error) override {
    // A failed task is noted as "complete " followed by the error code, which lets tests count
    // cancellations by string.
    note(error ? "complete " + std::to_string(error->code()) : "complete");
    completed.signal();
  }
  void URLSessionDidBecomeInvalidWithError(URLSession&, const ErrorPtr&) override {
    note("invalid");
    invalidated.signal();
  }
  void URLSessionDidFinishEventsForBackgroundURLSession(URLSession&) override { note("background events finished"); }
  // Returns a copy taken under the lock, so the caller can inspect it while callbacks continue.
  std::vector<std::string> recorded() {
    platform::MutexLock lock(mutex);
    return events;
  }
};

}  // namespace

TEST(URLSession, DataTaskHandsBackStatusHeadersAndBodyOnTheDelegateQueue) {
  TestHTTPServer server;
  server.enqueue(ScriptedResponse::text(201, "made").header("X-Request-Id", "r-1"));
  auto queue = OperationQueue::create("delegate queue");
  auto session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), nullptr, queue);
  URLRequest request(server.url("/things?x=1"));
  request.setValue("yes", "X-Test");
  Outcome outcome = fetch(session, request);
  // gtest evaluates the streamed message only on failure, that is only when error is set, so
  // description is never called on null.
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.queue, queue);
  EXPECT_EQ(outcome.response->statusCode(), 201);
  EXPECT_EQ(outcome.response->valueForHTTPHeaderField("x-request-id"), "r-1");
  EXPECT_EQ(outcome.response->MIMEType(), "text/plain");
  EXPECT_EQ(text(outcome.data), "made");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The recorded path includes the query string.
  EXPECT_EQ(seen[0].path, "/things?x=1");
  EXPECT_EQ(seen[0].header("X-Test"), "yes");
}

TEST(URLSession, RequestBodiesMethodsAndAdditionalHeadersReachTheServer) {
  TestHTTPServer server;
  URLSessionConfiguration configuration;
  configuration.HTTPAdditionalHeaders.set("X-Session", "from session");
  configuration.HTTPAdditionalHeaders.set("X-Both", "from session");
  auto session = URLSession::sessionWithConfiguration(configuration);
  URLRequest request(server.url("/put"));
  request.setHTTPMethod("PUT");
  request.setValue("from request", "X-Both");
  request.setValue("application/json", "Content-Type");
  // A two-byte body must arrive with Content-Length 2 and without an Expect header.
  request.setHTTPBody(Bytes{'{', '}'});
  ASSERT_FALSE(fetch(session, request).error);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(seen.header("Content-Length"), "2");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("X-Session"), "from session");
  EXPECT_EQ(seen.header("X-Both"), "from request");
  EXPECT_FALSE(seen.header("Expect"));
}

TEST(URLSession, UploadFromFileSendsTheWholeFileWithItsLength) {
  TestHTTPServer server;
  TempDir dir;
  // 3 × 1024 × 1024 + 17 = 3145745 bytes of a repeating alphabet, so any lost or reordered chunk
  // changes the comparison.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "body.bin", std::ios::binary) << content;
  auto session = plainSession();
  DispatchSemaphore done;
  ErrorPtr error;
  // No method is set, yet the server must see POST for an upload task.
  auto task =
      session->uploadTaskWithRequest(URLRequest(server.url("/upload")), (dir / "body.bin").string(),
                                     [&](const std::optional<Bytes>&, const URLResponsePtr&, const ErrorPtr& e) {
                                       error = e;
                                       done.signal();
                                     });
  task->resume();
  ASSERT_TRUE(done.wait(20));
  ASSERT_FALSE(error);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(seen.body == content);
  EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(content.size()));
}

TEST(URLSession, DownloadTaskHandsOverAFileThatIsRemovedAfterTheHandler) {
  TestHTTPServer server;
  server.enqueue(ScriptedResponse::text(200, "file body"));
  auto session = plainSession();
  DispatchSemaphore done;
  std::string location, content;
  auto task = session->downloadTaskWithRequest(
      URLRequest(server.url("/file")),
      [&](const std::optional<std::string>& path, const URLResponsePtr&, const ErrorPtr& e) {
        ASSERT_FALSE(e);
        ASSERT_TRUE(path);
        location = *path;
        std::ifstream in(location);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        done.signal();
      });
  task->resume();
  ASSERT_TRUE(done.wait(20));
  EXPECT_EQ(content, "file body");
  // Used as a barrier: its handler runs only after the download's file has been removed, so the
  // existence check that follows is ordered after the removal.
  session->getTasksWithCompletionHandler([&](auto&, auto&, auto&) { done.signal(); });  // after the removal
  ASSERT_TRUE(done.wait(20));
  EXPECT_FALSE(std::filesystem::exists(location));
}

TEST(URLSession, DelegateHearsResponseDataAndCompletionInOrderOneAtATime) {
  TestHTTPServer server;
  server.enqueue(ScriptedResponse::text(200, "hello"));
  server.enqueue(ScriptedResponse::text(200, "payload"));
  auto delegate = std::make_shared<RecordingDelegate>();
  // The queue is concurrent, so the overlapped flag checks that the session itself serialises
  // callbacks.
  auto queue = OperationQueue::create();  // concurrent: the session still delivers one by one
  auto session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), delegate, queue);
  session->dataTaskWithRequest(URLRequest(server.url("/a")))->resume();
  ASSERT_TRUE(delegate->completed.wait(20));
  // A download without a handler reports through the delegate; the expected list shows
  // "downloaded" and "complete" for it but no response entry.
  auto download = session->downloadTaskWithRequest(URLRequest(server.url("/b")));
  download->resume();
  ASSERT_TRUE(delegate->completed.wait(20));
  // A task with a completion handler tells only its handler.
  ASSERT_FALSE(fetch(session, URLRequest(server.url("/c"))).error);
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->invalidated.wait(20));
  EXPECT_EQ(delegate->recorded(), (std::vector<std::string>{"response 200", "data hello", "complete",
                                                            "downloaded payload", "complete", "invalid"}));
  EXPECT_FALSE(delegate->overlapped);
  // Once invalidated, the session drops its delegate and creating a task returns null.
  EXPECT_FALSE(session->delegate());
  EXPECT_FALSE(session->dataTaskWithRequest(URLRequest(server.url("/d"))));
}

TEST(URLSession, TransportFailuresAreReportedWithThePlatformCodes) {
  TestHTTPServer server;
  struct Case {
    const char* name;
    // Rows build their request lazily, so each row queues its scripted response just before its
    // own fetch and responses stay matched to requests.
    std::function<URLRequest()> request;
    std::int64_t code;
  } cases[] = {
      {"connection refused", [&] { return URLRequest(zorvel::test::refusingURL()); }, kURLErrorCannotConnectToHost},
      {"dropped connection",
       [&] {
         ScriptedResponse drop;
         drop.dropConnection = true;
         server.enqueue(drop);
         return URLRequest(server.url("/drop"));
       },
       kURLErrorNetworkConnectionLost},
      {"dropped in the body",
       [&] {
         auto partial = ScriptedResponse::text(200, "0123456789");
         // The first 4 of the 10 body bytes are sent before the connection drops.
         partial.dropAfterBodyBytes = 4;
         server.enqueue(partial);
         return URLRequest(server.url("/partial"));
       },
       kURLErrorNetworkConnectionLost},
      {"slow response",
       [&] {
         server.enqueue(ScriptedResponse::text(200, "late").after(3));
         // The 0.3 timeout expires long before the response due after 3.
         return URLRequest(server.url("/slow"), URLRequestCachePolicy::UseProtocolCachePolicy, 0.3);
       },
       kURLErrorTimedOut},
      {"missing file", [] { return URLRequest("file:///nonexistent/zorvel-test"); }, kURLErrorFileDoesNotExist},
      {"unsupported scheme", [] { return URLRequest("gopher://127.0.0.1/"); }, kURLErrorUnsupportedURL},
  };
  auto session = plainSession();
  for (const Case& c : cases) {
    Outcome outcome = fetch(session, c.request());
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->domain(), kURLErrorDomain) << c.name;
    EXPECT_EQ(outcome.error->code(), c.code) << c.name << ": " << outcome.error->description();
    EXPECT_FALSE(outcome.data) << c.name;
  }
}

TEST(URLSession, FileURLsAnswerWithoutAStatus) {
  TempDir dir;
  std::ofstream(dir / "f.txt") << "local";
  Outcome outcome = fetch(plainSession(), URLRequest("file://" + (dir / "f.txt").string()));
  ASSERT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.response->isHTTPResponse());
  EXPECT_EQ(outcome.response->statusCode(), 0);
  EXPECT_EQ(text(outcome.data), "local");
}

TEST(URLSession, CancelEndsARunningOrSuspendedTaskWithCancelled) {
  TestHTTPServer server;
  server.setDefaultResponse(ScriptedResponse::text(200, "never").after(10));
  auto session = plainSession();
  DispatchSemaphore done;
  ErrorPtr running, suspended;
  auto task = session->dataTaskWithRequest(URLRequest(server.url("/slow")), [&](auto&, auto&, const ErrorPtr& e) {
    running = e;
    done.signal();
  });
  task->resume();
  ASSERT_TRUE(server.waitForRequestCount(1, 20));
  task->cancel();
  ASSERT_TRUE(done.wait(20));
  // This task is never resumed, and cancelling it still delivers a Cancelled completion.
  auto never = session->dataTaskWithRequest(URLRequest(server.url("/never")), [&](auto&, auto&, const ErrorPtr& e) {
    suspended = e;
    done.signal();
  });
  never->cancel();
  ASSERT_TRUE(done.wait(20));
  for (const ErrorPtr& error : {running, suspended}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kURLErrorCancelled);
  }
  EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
  // Only the resumed task ever reached the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(URLSession, TaskListingShowsTasksUntilTheirCompletionIsDelivered) {
  TestHTTPServer server;
  // Responses are delayed 0.5, so all three tasks are still in flight when first listed.
  server.setDefaultResponse(ScriptedResponse::text(200, "late").after(0.5));
  TempDir dir;
  std::ofstream(dir / "up") << "x";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration({}, delegate);
  auto data = session->dataTaskWithRequest(URLRequest(server.url("/1")));
  auto upload = session->uploadTaskWithRequest(URLRequest(server.url("/2")), (dir / "up").string());
  upload->setTaskDescription("reports/one");
  auto download = session->downloadTaskWithRequest(URLRequest(server.url("/3")));
  for (const URLSessionTaskPtr& t : std::vector<URLSessionTaskPtr>{data, upload, download}) t->resume();
  DispatchSemaphore listed;
  std::vector<std::string> descriptions;
  std::size_t counts[3] = {};
  session->getTasksWithCompletionHandler([&](const auto& d, const auto& u, const auto& w) {
    counts[0] = d.size(), counts[1] = u.size(), counts[2] = w.size();
    for (const auto& t : u) descriptions.push_back(t->taskDescription());
    listed.signal();
  });
  ASSERT_TRUE(listed.wait(20));
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(descriptions, std::vector<std::string>{"reports/one"});
  // A task leaves the listing only once its completion has been delivered, so the listing is empty
  // only after all three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(delegate->completed.wait(20));
  session->getTasksWithCompletionHandler([&](const auto& d, const auto& u, const auto& w) {
    counts[0] = d.size() + u.size() + w.size();
    listed.signal();
  });
  ASSERT_TRUE(listed.wait(20));
  EXPECT_EQ(counts[0], 0u);
  EXPECT_NE(data->taskIdentifier(), upload->taskIdentifier());
}

TEST(URLSession, InvalidateAndCancelCancelsEveryLiveTask) {
  TestHTTPServer server;
  server.setDefaultResponse(ScriptedResponse::text(200, "late").after(10));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration({}, delegate);
  std::vector<URLSessionTaskPtr> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(session->dataTaskWithRequest(URLRequest(server.url("/" + std::to_string(i)))));
    tasks.back()->resume();
  }
  // Waiting until all three requests reach the server means invalidateAndCancel hits running
  // transfers.
  ASSERT_TRUE(server.waitForRequestCount(3, 20));
  session->invalidateAndCancel();
  ASSERT_TRUE(delegate->invalidated.wait(20));
  auto events = delegate->recorded();
  // Each task must be recorded once with code -999, and invalidation must be the last event.
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete -999"), 3);
  EXPECT_EQ(events.back(), "invalid");
}

TEST(URLSession, BackgroundSessionsRefuseCompletionHandlersAndAnnounceTheEndOfTheirEvents) {
  TestHTTPServer server;
  TempDir dir;
  std::ofstream(dir / "package") << "report";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = URLSession::sessionWithConfiguration(
      URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("org.zorvel.tests.background"), delegate);
  // A background session throws for a completion-handler task and for an upload from memory; only
  // the file upload below is allowed.
  EXPECT_THROW(session->dataTaskWithRequest(URLRequest(server.url("/")), [](auto&, auto&, auto&) {}), Exception);
  EXPECT_THROW(session->uploadTaskWithRequest(URLRequest(server.url("/")), Bytes{1}), Exception);
  session->uploadTaskWithRequest(URLRequest(server.url("/upload")), (dir / "package").string())->resume();
  ASSERT_TRUE(delegate->completed.wait(20));
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->invalidated.wait(20));
  EXPECT_EQ(delegate->recorded(),
            (std::vector<std::string>{"response 200", "data OK", "complete", "background events finished", "invalid"}));
  EXPECT_EQ(server.requests().at(0).body, "report");
}

TEST(URLSession, DefaultTrustAcceptsOnlyServersOfTrustedRoots) {
  TestHTTPServer trusted(TestHTTPServer::Security::TLS);
  TestHTTPServer foreign(TestHTTPServer::Security::ForeignTLS);
  URLSessionConfiguration withRoot;
  // The test roots hold exactly one certificate, added to the system's trust for this session
  // only.
  withRoot.additionalTrustedRootCertificates = TestCertificates::sharedRootPins();
  ASSERT_EQ(withRoot.additionalTrustedRootCertificates.size(), 1u);
  auto session = URLSession::sessionWithConfiguration(withRoot);
  EXPECT_FALSE(fetch(session, URLRequest(trusted.url("/"))).error);
  ErrorPtr error = fetch(session, URLRequest(foreign.url("/"))).error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorServerCertificateUntrusted);
  error = fetch(plainSession(), URLRequest(trusted.url("/"))).error;  // the system does not know the test root
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorServerCertificateUntrusted);
}

TEST(URLSession, DelegateJudgesServerTrustOnEachNewConnection) {
  TestHTTPServer foreign(TestHTTPServer::Security::ForeignTLS);
  auto delegate = std::make_shared<RecordingDelegate>();
  // UseCredential makes this delegate accept the foreign server's certificate.
  delegate->answer = URLSessionAuthChallengeDisposition::UseCredential;
  auto accepting = URLSession::sessionWithConfiguration({}, delegate);
  Outcome outcome = fetch(accepting, URLRequest(foreign.url("/")));
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(fetch(accepting, URLRequest(foreign.url("/again"))).error);
  ASSERT_EQ(delegate->challenges.size(), 1u);  // the second request reused the connection
  EXPECT_EQ(foreign.connectionCount(), 1u);
  const URLProtectionSpace& space = delegate->challenges[0].protectionSpace;
  EXPECT_EQ(space.authenticationMethod, kURLAuthenticationMethodServerTrust);
  // Host and port of the protection space come from the request URL.
  EXPECT_EQ(space.host, "127.0.0.1");
  EXPECT_EQ(space.port, foreign.port());
  ASSERT_TRUE(space.serverTrust);
  ASSERT_FALSE(space.serverTrust->certificates().empty());
  EXPECT_EQ(space.serverTrust->certificates()[0]->subjectSummary(), "localhost");

  auto refusing = std::make_shared<RecordingDelegate>();
  refusing->answer = URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
  ErrorPtr error = fetch(URLSession::sessionWithConfiguration({}, refusing), URLRequest(foreign.url("/"))).error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorCancelled);
  // A session that never accepted the server gets a connection of its own.
  EXPECT_EQ(foreign.connectionCount(), 1u);
}

TEST(ServerTrust, EvaluatesAgainstAnchorsAndTheHost) {
  const TestCertificates& made = TestCertificates::shared();
  auto leaf = Certificate::certificatesFromPEM(made.serverCertificate);
  auto root = Certificate::certificatesFromPEM(made.rootCertificate);
  auto foreignRoot = Certificate::certificatesFromPEM(made.foreignRootCertificate);
  struct Case {
    const char* host;
    std::vector<CertificatePtr> anchors;
    TrustResult expected;
  } cases[] = {
      {"localhost", root, TrustResult::Unspecified},
      {"127.0.0.1", root, TrustResult::Unspecified},
      {"example.org", root, TrustResult::RecoverableTrustFailure},
      {"localhost", foreignRoot, TrustResult::RecoverableTrustFailure},
      {"localhost", {}, TrustResult::RecoverableTrustFailure},
  };
  for (const Case& c : cases) {
    ServerTrust trust(c.host, leaf);
    // Setting anchors succeeds even for an empty list; the failure shows up only at evaluation.
    ASSERT_EQ(trust.setAnchorCertificates(c.anchors), kTrustStatusSuccess);
    trust.setAnchorCertificatesOnly(true);
    TrustResult result = TrustResult::Invalid;
    EXPECT_EQ(trust.evaluate(&result), kTrustStatusSuccess);
    EXPECT_EQ(result, c.expected) << c.host;
  }
  ServerTrust trust("localhost", leaf);
  // A null entry in the anchor list is refused with a parameter error.
  EXPECT_EQ(trust.setAnchorCertificates({nullptr}), kTrustStatusParameterError);
  EXPECT_FALSE(Certificate::createWithData(bytesOf("not a certificate")));
  // Bytes from a parsed certificate's data() must parse again.
  EXPECT_TRUE(Certificate::createWithData(leaf[0]->data()));
}

TEST(URLSession, ManyTasksFromManyThreadsAllComplete) {
  TestHTTPServer server;
  server.setHandler(
      [](const zorvel::test::RecordedRequest& request) { return ScriptedResponse::text(200, request.path); });
  auto session = plainSession();
  std::atomic<int> matched{0};
  DispatchGroup::create();
  auto group = DispatchGroup::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // Entering before resume keeps the group count above zero until every task is registered,
        // so wait cannot finish early.
        group->enter();
        session
            ->dataTaskWithRequest(URLRequest(server.url(path)),
                                  [&, path](const std::optional<Bytes>& data, auto&, auto&) {
                                    // Counts a match only when the server echoed this task's own
                                    // path back.
                                    if (text(data) == path) ++matched;
                                    group->leave();
                                  })
            ->resume();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(group->wait(30));
  // 4 threads × 10 tasks = 40 matches.
  EXPECT_EQ(matched, 40);
}

TEST(URLSession, ExitingWithTransfersInFlightEndsTheProcessCleanly) {
  // Neither a crash nor a hang while transfers are handshaking, waiting or receiving as the
  // process exits: the TLS library keeps its state, and the network thread stops before static
  // destruction. The child runs the test afresh (its own server, its own network thread): a
  // forked copy of a process that already used the loader would have no network thread.
  TestHTTPServer server(TestHTTPServer::Security::TLS);
  // Each response is 1 << 20 = 1048576 bytes, sent after a 0.05 delay.
  server.setDefaultResponse(ScriptedResponse::text(200, std::string(1 << 20, 'x')).after(0.05));
  // The threadsafe style re-runs the test binary and executes only this test in the child, which
  // gives it its own server and network thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        URLSessionConfiguration withRoot;
        withRoot.additionalTrustedRootCertificates = TestCertificates::sharedRootPins();
        auto session = URLSession::sessionWithConfiguration(withRoot);
        for (int i = 0; i < 8; ++i)
          session->dataTaskWithRequest(URLRequest(server.url("/" + std::to_string(i))), nullptr)->resume();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
