/*
 * Tests the host SDK's networking stack against loopback HTTP and TLS servers. It covers the
 * response handler's rules for status, content type and Retry-After, the URL builder and default
 * request headers, certificate pinning, the retrying network client and the session shim. Helpers
 * at the top make retries run at once and record their waits, and run() turns the client's
 * callback into a blocking result. The session tests run once per road, the platform session and
 * the shim's own classes, through a typed suite whose Recorder delegate logs each event per path
 * under a mutex. A global environment sets a root-certificate variable and builds the pinned set
 * before any test runs, so the pinning tests can show that the variable is ignored.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/dispatch/run_loop.h"
#include "platform/system/locks.h"
#include "platform/system/process.h"
#include "sdkhost/BBXURLSession.h"
#include "sdkhost/HBRCertificatePinner.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRNetworkClient.h"
#include "sdkhost/HBRNetworkOperation.h"
#include "sdkhost/HBRNetworkResponseHandler.h"
#include "sdkhost/HBRURLBuilder.h"
#include "support/file_text.h"
#include "support/german_locale.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"
#include "support/test_http_server.h"

using namespace platform;
using namespace zorvel::test;

namespace {

// Builds an HTTP response for a fixed loopback URL, so the handler tests need only a status and
// headers.
URLResponsePtr response(long status, HTTPHeaderFields headers = {}) {
  return URLResponse::httpResponse("https://127.0.0.1/", status, std::move(headers));
}

// Records the waits the client asks for and runs each attempt at once.
struct ImmediateRetries {
  // Guards delays, since the scheduler can be called from whichever thread finishes an attempt.
  platform::Mutex mutex;
  std::vector<double> delays;
  void install(HBRNetworkClient& client) {
    // A jitter of exactly 1 keeps the recorded waits at their plain values. For example a wait
    // stays 2 rather than somewhere between about 1.8 and 2.2.
    client.setJitterSource([] { return 1.0; });
    // Replaces the real timer: the wait is only recorded, and the attempt runs synchronously
    // inside the scheduler call.
    client.setRetryScheduler([this](double seconds, std::function<void()> attempt) {
      {
        platform::MutexLock lock(mutex);
        delays.push_back(seconds);
      }
      // The lock is released before this call. A retry scheduled from inside the attempt takes the
      // mutex again, and holding it here could deadlock.
      attempt();
    });
  }
};

// One completion of a task: the body, the response and the error, each of which may be absent.
struct Result {
  std::optional<Bytes> data;
  URLResponsePtr response;
  ErrorPtr error;
};

// Starts one data task with the given retry limit and blocks until its completion handler fires,
// for at most 30 seconds. A timeout is only a failed expectation, and the still-empty Result is
// returned.
Result run(HBRNetworkClient& client, const URLRequest& request,
           std::uint64_t retryLimit = HBRNetworkClient::kDefaultRetryLimit) {
  DispatchSemaphore done;
  Result result;
  // The handler copies the three values into result before signalling, so they are in place once
  // wait returns.
  client.startDataTaskWithRequest(request, retryLimit,
                                  [&](const std::optional<Bytes>& d, const URLResponsePtr& r, const ErrorPtr& e) {
                                    result = {d, r, e};
                                    done.signal();
                                  });
  EXPECT_TRUE(done.wait(30));
  return result;
}

}  // namespace

// --- Response rules ------------------------------------------------------------------------------

TEST(HBRNetworkResponseHandler, StatusTableClassifiesEveryAnswer) {
  // Each row gives a status, the type clientResponseType must report, whether
  // handleCompletedResponse asks for a retry, and the error code it must pass. For example 429
  // gives type 4, a retry and code -1. 203, although in the 2xx range, gives type 1 and code -4,
  // the same as 301.
  struct Case {
    long status;
    int type;
    bool retry;
    std::int64_t code;  // 0: no error
  } cases[] = {
      {200, 0, false, 0},  {201, 0, false, 0},  {202, 0, false, 0},  {204, 0, false, 0},  {304, 0, false, 0},
      {203, 1, false, -4}, {301, 1, false, -4}, {402, 1, false, -4}, {405, 1, false, -4}, {418, 1, false, -4},
      {400, 2, false, -5}, {401, 2, false, -5}, {403, 2, false, -5}, {404, 2, false, -5}, {406, 2, false, -5},
      {410, 2, false, -5}, {411, 2, false, -5}, {413, 2, false, -5}, {419, 2, false, -5}, {422, 2, false, -5},
      {431, 2, false, -5}, {408, 3, true, -1},  {500, 3, true, -1},  {503, 3, true, -1},  {599, 3, true, -1},
      {420, 4, true, -1},  {429, 4, true, -1},
  };
  for (const Case& c : cases) {
    HTTPHeaderFields headers;
    // The request id is copied from this header into every error's userInfo as request_id.
    headers.set("X-Request-Id", "req-9");
    auto answer = response(c.status, headers);
    int type = -1;
    // clientResponseType reports through a callback that also passes back the status it read.
    HBRNetworkResponseHandler::clientResponseType(answer, [&](int t, long status) {
      type = t;
      EXPECT_EQ(status, c.status);
    });
    EXPECT_EQ(type, c.type) << c.status;
    int calls = 0;
    // The handler must call back exactly once; calls counts it.
    HBRNetworkResponseHandler::handleCompletedResponse(
        answer, URLRequest("https://127.0.0.1/"), nullptr, [&](bool retry, const ErrorPtr& error) {
          ++calls;
          EXPECT_EQ(retry, c.retry) << c.status;
          EXPECT_EQ(error ? error->code() : 0, c.code) << c.status;
          if (!error) return;
          EXPECT_EQ(error->domain(), "HBRNetworkError");
          EXPECT_EQ(error->userInfo()["status_code"].asInt64(), c.status);
          EXPECT_EQ(error->userInfo()["request_id"], Value("req-9"));
          // No Content-Type header was sent, so the error records an empty content_type.
          EXPECT_EQ(error->userInfo()["content_type"], Value(""));
        });
    EXPECT_EQ(calls, 1);
  }
  int type = -1;
  // A non-HTTP response for a file URL reports status 0 and falls into type 1.
  HBRNetworkResponseHandler::clientResponseType(URLResponse::plainResponse("file:///x", 1), [&](int t, long s) {
    type = t;
    EXPECT_EQ(s, 0);
  });
  EXPECT_EQ(type, 1);
}

TEST(HBRNetworkResponseHandler, ContentTypeMustMatchWhatTheRequestAccepts) {
  // The request accepts JSON in UTF-8. Media type and charset are compared case-insensitively, and
  // a missing charset passes. A different charset, another media type, or no Content-Type at all
  // fails.
  URLRequest json("https://127.0.0.1/");
  json.setValue("application/json", "Accept");
  json.setValue("utf-8", "Accept-Charset");
  struct Case {
    std::optional<std::string> contentType;
    bool matches;
  } cases[] = {
      {"application/json; charset=utf-8", true},
      {"Application/JSON; charset=UTF-8", true},
      {"application/json", true},
      {"application/json; charset=latin1", false},
      {"text/html; charset=utf-8", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    HTTPHeaderFields headers;
    headers.set("Content-Type", c.contentType);
    EXPECT_EQ(HBRNetworkResponseHandler::contentTypeForResponse(response(200, headers), json), c.matches)
        << c.contentType.value_or("none");
  }
  // When the request has no Accept header, any response passes, even one with no Content-Type.
  EXPECT_TRUE(HBRNetworkResponseHandler::contentTypeForResponse(response(200), URLRequest("https://127.0.0.1/")));
  HTTPHeaderFields html;
  html.set("Content-Type", "text/html");
  // A mismatching type on a 200 is not retried. It becomes an unexpected-response error that
  // carries the Content-Type received.
  HBRNetworkResponseHandler::handleCompletedResponse(response(200, html), json, nullptr,
                                                     [](bool retry, const ErrorPtr& error) {
                                                       EXPECT_FALSE(retry);
                                                       ASSERT_TRUE(error);
                                                       EXPECT_EQ(error->code(), kHBRNetworkErrorUnexpectedResponse);
                                                       EXPECT_EQ(error->userInfo()["content_type"], Value("text/html"));
                                                     });
}

TEST(HBRNetworkResponseHandler, TransportFailuresThatMayPassAreRetried) {
  struct Case {
    std::int64_t code;
    bool retry;
  } cases[] = {
      {kURLErrorTimedOut, true},
      {kURLErrorCannotConnectToHost, true},
      {kURLErrorCannotFindHost, true},
      {kURLErrorNetworkConnectionLost, true},
      {kURLErrorNotConnectedToInternet, true},
      {kURLErrorSecureConnectionFailed, true},
      {kURLErrorCancelled, false},
      {kURLErrorServerCertificateUntrusted, false},
      {kURLErrorUnsupportedURL, false},
      {kURLErrorFileDoesNotExist, false},
  };
  for (const Case& c : cases) {
    // Each transport error must reach the callback as the very same error object, whether or not a
    // retry is asked for. Timeouts, lost or missing connections and a failed TLS handshake retry.
    // Cancellation, a refused server certificate and unusable URLs are final.
    ErrorPtr transport = makeURLError(c.code, "https://127.0.0.1/");
    HBRNetworkResponseHandler::handleCompletedResponse(nullptr, URLRequest(), transport,
                                                       [&](bool retry, const ErrorPtr& error) {
                                                         EXPECT_EQ(retry, c.retry) << c.code;
                                                         EXPECT_EQ(error, transport);
                                                       });
  }
}

// On a desktop whose numbers have a decimal comma too: HTTP's have a decimal point.
TEST(HBRNetworkResponseHandler, RetryAfterAndRequestIdHeaders) {
  // Expected values: a missing or negative header falls back to 2 seconds, and a non-number gives
  // 0. Fractions such as 2.75 must be read with the decimal point in both locales.
  struct Case {
    std::optional<std::string> header;
    double value;
  } cases[] = {{std::nullopt, 2}, {"30", 30}, {"-5", 2}, {"0.5", 0.5}, {"2.75", 2.75}, {"soon", 0}};
  zorvel::test::inCAndGermanLocales([&] {
    for (const Case& c : cases) {
      HTTPHeaderFields headers;
      headers.set("Retry-After", c.header);
      EXPECT_EQ(HBRNetworkResponseHandler::retryValueForResponse(response(429, headers)), c.value)
          << c.header.value_or("none");
    }
  });
  // A null response also gives the 2-second default.
  EXPECT_EQ(HBRNetworkResponseHandler::retryValueForResponse(nullptr), 2);
  // headerForResponse reads headers only from HTTP responses; a file response yields nothing.
  EXPECT_FALSE(HBRNetworkResponseHandler::headerForResponse(URLResponse::plainResponse("file:///x", 1), "Retry-After"));
  // A success status produces no error object.
  EXPECT_FALSE(HBRNetworkResponseHandler::errorForResponse(response(200), 0, 200));
}

// --- URL builder and default headers -------------------------------------------------------------

TEST(HBRURLBuilder, ComponentsAndQueryParametersAreEscaped) {
  // Raw components are appended exactly as given. Escaped ones percent-encode spaces and non-ASCII
  // bytes as UTF-8, so ü becomes %C3%BC, but keep the slash.
  HBRURLBuilder builder = HBRURLBuilder::URLWithBase("https://settings.example.test");
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent("mac");
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent("org.example_My App/ü");
  builder.appendComponent("/settings");
  // A null value adds no parameter and is not counted by queryParams.
  builder.appendValue(Value(), "skipped");
  EXPECT_EQ(builder.queryParams(), 0u);
  builder.appendValue(Value("1.0 beta"), "display_version");
  builder.appendValue(Value(4), "source");
  // As the expected URL shows, query values escape space, %, the double quote and angle brackets,
  // and leave &, =, ? and # as they are.
  builder.appendValue(Value("a&b=c?d#e%f\"<>"), "odd");
  EXPECT_EQ(builder.queryParams(), 3u);
  // Parameters appear in the order they were appended, after a single ? and joined with &.
  EXPECT_EQ(builder.URL(),
            "https://settings.example.test/spi/v2/platforms/mac/apps/org.example_My%20App/%C3%BC/settings"
            "?display_version=1.0%20beta&source=4&odd=a&b=c?d#e%25f%22%3C%3E");
}

TEST(HBRNetworkOperation, RequestsCarryTheHostsDefaultHeaders) {
  // No operation is made without an API key.
  EXPECT_FALSE(HBRNetworkOperation::make(std::nullopt));
  auto operation = HBRNetworkOperation::make("api-key-1");
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->APIKey(), "api-key-1");
  // Requests built this way get a 10-second timeout and ignore locally cached data.
  URLRequest request = operation->mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL("https://127.0.0.1/x");
  EXPECT_EQ(request.timeoutInterval(), 10);
  EXPECT_EQ(request.cachePolicy(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // The locale identifier fills both language headers, so the test checks only that it is
  // non-empty.
  std::string locale = HBRNetworkOperation::localeIdentifier();
  EXPECT_FALSE(locale.empty());
  std::pair<const char*, std::string> expected[] = {
      {"User-Agent", "org.zorvel.sdk.harbor/1.6.11 (60)"},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", locale},
      {"Content-Language", locale},
      {"X-Blackbox-Developer-Token", std::string(kHBRDeveloperToken)},
      {"X-Blackbox-API-Client-Id", "org.zorvel.sdk.harbor"},
      {"X-Blackbox-API-Client-Display-Version", "1.6.11"},
      {"X-Blackbox-API-Client-Build-Version", "60"},
      {"X-Blackbox-API-Key", "api-key-1"},
  };
  for (const auto& [field, value] : expected) EXPECT_EQ(request.valueForHTTPHeaderField(field), value) << field;
  // The developer token is checked by shape only: 40 lowercase hexadecimal characters.
  EXPECT_EQ(kHBRDeveloperToken.size(), 40u);
  EXPECT_EQ(kHBRDeveloperToken.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // The other request builder takes its timeout as an argument, here 3 seconds.
  EXPECT_EQ(operation->mutableRequestWithDefaultHTTPHeadersForURL("https://127.0.0.1/", 3).timeoutInterval(), 3);
}

// --- Pinning ---------------------------------------------------------------------------------------

TEST(HBRPinnedCertificates, HoldsTheEightRootsInOrderAndNothingFromTheEnvironment) {
  // This program names a file with the test root in the process environment before the set is
  // first made (see the environment at the end): the set must not take it.
  const auto& pinned = HBRPinnedCertificates();
  // The set is fixed: eight roots, in this order, with these encoded sizes in bytes. A root taken
  // from the environment would add a ninth entry or change one of these.
  ASSERT_EQ(pinned.size(), 8u);
  const char* names[] = {"AddTrust External CA Root",
                         "Entrust Root Certification Authority",
                         "DigiCert High Assurance EV Root CA",
                         "VeriSign Class 3 Public Primary Certification Authority - G5",
                         "VeriSign Class 1 Public Primary Certification Authority - G3",
                         "VeriSign Class 2 Public Primary Certification Authority - G3",
                         "VeriSign Class 3 Public Primary Certification Authority - G3",
                         "VeriSign Class 4 Public Primary Certification Authority - G3"};
  std::size_t sizes[] = {1082, 1173, 969, 1239, 1054, 1053, 1054, 1054};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(pinned[i]->subjectSummary(), names[i]);
    EXPECT_EQ(pinned[i]->data().size(), sizes[i]) << names[i];
  }
  // Bytes that do not form a certificate produce none, and so does null data of length 0.
  EXPECT_FALSE(HBRCertificateCreateWithBytes(reinterpret_cast<const std::uint8_t*>("junk"), 4));
  EXPECT_FALSE(HBRCertificatePinner::createCertificationWithData(nullptr, 0));
}

TEST(HBRCertificatePinner, AnswersChallengesByThePinnedRoots) {
  // Leaf chains from the shared test certificates: one issued under the test root, one under a
  // foreign root.
  auto leaf = Certificate::certificatesFromPEM(TestCertificates::shared().serverCertificate);
  auto foreignLeaf = Certificate::certificatesFromPEM(TestCertificates::shared().foreignServerCertificate);
  auto session = URLSession::sessionWithConfiguration({});
  // Each case gives the pinner one challenge. It must accept only when a server trust is present
  // and the chain leads to one of the pins, answering UseCredential with a credential for the
  // challenge's own trust. Every other case must cancel with no credential.
  struct Case {
    const char* name;
    std::vector<CertificatePtr> pins;
    std::vector<CertificatePtr> chain;
    bool withTrust;
    bool accepted;
  } cases[] = {
      {"chain of a pinned root", TestCertificates::sharedRootPins(), leaf, true, true},
      {"chain of another root", TestCertificates::sharedRootPins(), foreignLeaf, true, false},
      {"the real pinned set only", HBRPinnedCertificates(), foreignLeaf, true, false},
      {"the real pinned set, the test root named in the environment", HBRPinnedCertificates(), leaf, true, false},
      {"empty pin set", {}, leaf, true, false},
      {"no server trust", TestCertificates::sharedRootPins(), leaf, false, false},
  };
  for (const Case& c : cases) {
    auto pinner = HBRCertificatePinner::make(c.pins);
    URLAuthenticationChallenge challenge;
    // A challenge that is not of the server-trust kind carries no trust at all, and the pinner
    // must refuse it.
    challenge.protectionSpace.authenticationMethod =
        std::string(c.withTrust ? kURLAuthenticationMethodServerTrust : kURLAuthenticationMethodClientCertificate);
    if (c.withTrust) challenge.protectionSpace.serverTrust = std::make_shared<ServerTrust>("127.0.0.1", c.chain);
    std::optional<URLSessionAuthChallengeDisposition> disposition;
    bool credential = false;
    bool accepted = pinner->handleChallenge(challenge, *session, [&](auto d, const std::optional<URLCredential>& cred) {
      disposition = d;
      // credential is true only when a credential came back and it wraps the same trust object the
      // challenge held.
      credential = cred && cred->trust == challenge.protectionSpace.serverTrust;
    });
    EXPECT_EQ(accepted, c.accepted) << c.name;
    EXPECT_EQ(disposition, c.accepted ? URLSessionAuthChallengeDisposition::UseCredential
                                      : URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge)
        << c.name;
    EXPECT_EQ(credential, c.accepted) << c.name;
  }
  // Starting at Proceed shows that evaluateTrust overwrites the result. With no pins it returns
  // status 0 and marks the trust Invalid.
  TrustResult result = TrustResult::Proceed;
  ServerTrust trust("127.0.0.1", leaf);
  EXPECT_EQ(HBRCertificatePinner::make({})->evaluateTrust(trust, &result), 0);
  EXPECT_EQ(result, TrustResult::Invalid);
}

// --- The client against the loopback service -------------------------------------------------------

TEST(HBRNetworkClient, PinnedClientTalksOnlyToServersOfItsRoots) {
  // Two TLS servers: one whose certificate is under the test root, one under a foreign root.
  TestHTTPServer service(TestHTTPServer::Security::TLS);
  TestHTTPServer foreign(TestHTTPServer::Security::ForeignTLS);
  service.enqueue(ScriptedResponse::text(200, "{\"ok\":true}", "application/json; charset=utf-8"));
  // Trusting the foreign root by default handling does not get past the pinner.
  URLSessionConfiguration configuration;
  configuration.additionalTrustedRootCertificates =
      Certificate::certificatesFromPEM(TestCertificates::shared().foreignRootCertificate);
  // The client uses the test root pins; its first argument is left null.
  auto client = HBRNetworkClient::make(nullptr, TestCertificates::sharedRootPins(), configuration);
  ASSERT_TRUE(client);
  ImmediateRetries retries;
  retries.install(*client);
  URLRequest request = HBRNetworkOperation::make("key")->mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
      service.url("/settings"));
  // The script answers JSON in UTF-8, matching this Accept and the default Accept-Charset, so the
  // response passes the content-type check.
  request.setValue("application/json", "Accept");
  Result ok = run(*client, request);
  ASSERT_FALSE(ok.error) << ok.error->description();
  EXPECT_EQ(std::string(ok.data->begin(), ok.data->end()), "{\"ok\":true}");
  // The server's record of the request shows the default headers actually went out on the wire.
  auto seen = service.requests().at(0);
  EXPECT_EQ(seen.path, "/settings");
  EXPECT_EQ(seen.header("X-Blackbox-API-Key"), "key");
  EXPECT_EQ(seen.header("User-Agent"), "org.zorvel.sdk.harbor/1.6.11 (60)");

  // Debug mode changes nothing about trust: only the pinned roots are accepted.
  struct Case {
    const char* name;
    bool debug;
  };
  for (const Case& c : {Case{"release", false}, Case{"debug mode", true}}) {
    // The debug flag is cleared right after the run and before the assertions, so a failing ASSERT
    // cannot leave it on for later tests.
    HBRSetDebugEnabled(c.debug);
    auto pinned = HBRNetworkClient::make(nullptr, TestCertificates::sharedRootPins(), configuration);
    ASSERT_TRUE(pinned) << c.name;
    ImmediateRetries pinnedRetries;
    pinnedRetries.install(*pinned);
    Result refused = run(*pinned, URLRequest(foreign.url("/settings")));
    HBRSetDebugEnabled(false);
    ASSERT_TRUE(refused.error) << c.name;
    // A refused server appears as a cancelled transport error, which the handler counts as final.
    EXPECT_EQ(refused.error->code(), kURLErrorCancelled) << c.name;
    EXPECT_TRUE(pinnedRetries.delays.empty()) << c.name << ": a refused server is not tried again";
    // The foreign server records no request, because the connection stops at the challenge before
    // any HTTP request is sent.
    EXPECT_EQ(foreign.requestCount(), 0u) << c.name;
  }
}

// A service on loopback and a client of it whose retries run at once, their delays noted.
class ImmediatelyRetryingClient : public testing::Test {
 protected:
  // Retries are installed before any test body runs, so no attempt waits on a real timer.
  void SetUp() override { retries.install(*client); }

  TestHTTPServer service;
  // A client made with every argument left at its default.
  std::shared_ptr<HBRNetworkClient> client = HBRNetworkClient::make();
  ImmediateRetries retries;
};

TEST_F(ImmediatelyRetryingClient, RetriesWithExponentialBackOffUntilTheLimit) {
  // Three retryable statuses, then a success. The expected waits 2, 2, 4 are 2 raised to the retry
  // count, with the first retry also using the first power. That makes four requests in total.
  service.enqueue(ScriptedResponse::text(503, "busy"));
  service.enqueue(ScriptedResponse::text(500, "busy"));
  service.enqueue(ScriptedResponse::text(408, "slow"));
  service.enqueue(ScriptedResponse::text(200, "done"));
  Result result = run(*client, URLRequest(service.url("/work")));
  ASSERT_FALSE(result.error);
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "done");
  EXPECT_EQ(retries.delays, (std::vector<double>{2, 2, 4}));
  EXPECT_EQ(service.requestCount(), 4u);

  // Every later request gets 429 with Retry-After 30. With a limit of 3, the waits are 30, 30 and
  // 900 (30 squared), and the fourth failure ends the task.
  service.setDefaultResponse(ScriptedResponse::text(429, "slow down").header("Retry-After", "30"));
  retries.delays.clear();
  Result limited = run(*client, URLRequest(service.url("/throttled")), 3);
  // Giving up yields a retry-limit error in the client's own domain and drops the last response
  // and body.
  ASSERT_TRUE(limited.error);
  EXPECT_EQ(limited.error->domain(), "HBRNetworkError");
  EXPECT_EQ(limited.error->code(), kHBRNetworkErrorRetryLimit);
  EXPECT_FALSE(limited.data);
  EXPECT_FALSE(limited.response);
  EXPECT_EQ(retries.delays, (std::vector<double>{30, 30, 900}));
  // Four more requests on top of the first four: the first try plus three retries.
  EXPECT_EQ(service.requestCount(), 8u);
}

TEST_F(ImmediatelyRetryingClient, FinalAnswersCompleteAtOnceWithTheTasksOwnOutcome) {
  service.enqueue(ScriptedResponse::text(404, "missing"));
  Result result = run(*client, URLRequest(service.url("/missing")));
  EXPECT_FALSE(result.error);  // an HTTP status is no transport error: the caller classifies it
  // The status reaches the caller unchanged. 404 is not retryable, so no wait is recorded.
  EXPECT_EQ(result.response->statusCode(), 404);
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "missing");
  EXPECT_TRUE(retries.delays.empty());
}

TEST_F(ImmediatelyRetryingClient, TransportFailuresAreRetriedWithTheSameBackOff) {
  // The first connection is closed with no answer.
  ScriptedResponse drop;
  drop.dropConnection = true;
  service.enqueue(drop);
  // The second answer comes after 2 seconds, past the 0.3-second timeout set on the request below,
  // so it fails as a timeout.
  service.enqueue(ScriptedResponse::text(200, "late").after(2));
  service.enqueue(ScriptedResponse::text(200, "finally"));
  URLRequest request(service.url("/flaky"), URLRequestCachePolicy::UseProtocolCachePolicy, 0.3);
  Result result = run(*client, request);
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "finally");
  // Both transport failures are retried with the same waits a retryable status gets.
  EXPECT_EQ(retries.delays, (std::vector<double>{2, 2}));

  // Nothing listening: retried, then the limit.
  int closedPort;
  {
    // The server is made only to learn a free port; once it goes out of scope, nothing listens
    // there.
    TestHTTPServer closed;
    closedPort = closed.port();
  }
  retries.delays.clear();
  // A limit of 1 allows one retry. The refused connection is tried twice, then the retry-limit
  // error is returned.
  Result refused = run(*client, URLRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/"), 1);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), kHBRNetworkErrorRetryLimit);
  EXPECT_EQ(retries.delays.size(), 1u);  // two attempts
}

TEST(HBRNetworkClient, RealWaitsUseTheGlobalQueueAndJitter) {
  // The bounds are float values widened to double, so 0.9f and 1.1f themselves fix the range of
  // about ten per cent either way.
  for (int i = 0; i < 1000; ++i) {
    double jitter = HBRNetworkClient::randomJitter();
    ASSERT_GE(jitter, static_cast<double>(0.9f));
    ASSERT_LT(jitter, static_cast<double>(1.1f));
  }
  // Expected numbers: 945 is 30 squared times a jitter of 1.05, and 16 is 2 to the fourth. A zero
  // value with no retries still waits 2.
  EXPECT_DOUBLE_EQ(HBRNetworkClient::retryDelay(0, 0, 1), 2);
  EXPECT_DOUBLE_EQ(HBRNetworkClient::retryDelay(2, 4, 1), 16);
  EXPECT_DOUBLE_EQ(HBRNetworkClient::retryDelay(30, 2, 1.05), 945);
  TestHTTPServer service;
  service.enqueue(ScriptedResponse::text(503, "once").header("Retry-After", "0.1"));
  service.enqueue(ScriptedResponse::text(200, "ok"));
  auto client = HBRNetworkClient::make();
  client->setJitterSource([] { return 1.0; });  // max(2, 0.1): a real wait of 2 seconds
  auto started = std::chrono::steady_clock::now();
  Result result = run(*client, URLRequest(service.url("/")));
  EXPECT_FALSE(result.error);
  // Without ImmediateRetries, the client's own scheduler really waits. 1.9 seconds leaves a margin
  // below the 2-second wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
}

TEST_F(ImmediatelyRetryingClient, DownloadsHandOverTheFileAndInvalidatedClientsMakeNoTask) {
  // One 500 is retried before the download succeeds, so exactly one wait is recorded.
  service.enqueue(ScriptedResponse::text(500, "again"));
  service.enqueue(ScriptedResponse::text(200, "downloaded"));
  DispatchSemaphore done;
  std::string content;
  client->startDownloadTaskWithRequest(
      URLRequest(service.url("/file")), [&](const std::optional<std::string>& location, auto&, const ErrorPtr& error) {
        EXPECT_FALSE(error);
        if (location) {
          std::ifstream in(*location);
          content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        done.signal();
      });
  ASSERT_TRUE(done.wait(30));
  EXPECT_EQ(content, "downloaded");
  EXPECT_EQ(retries.delays.size(), 1u);

  // After invalidateAndCancel the client can make no task. The request still completes, but with a
  // no-task error and no network call.
  client->invalidateAndCancel();
  Result none = run(*client, URLRequest(service.url("/after")));
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code(), kHBRNetworkErrorNoTask);
}

TEST(HBRNetworkClient, ReleasedClientInvalidatesItsSession) {
  // Weak pointers let the test observe both objects without keeping them alive.
  std::weak_ptr<HBRNetworkClient> weakClient;
  std::weak_ptr<URLSession> weakSession;
  {
    auto client = HBRNetworkClient::make(nullptr, TestCertificates::sharedRootPins());
    weakClient = client;
    weakSession = client->session();
  }
  EXPECT_TRUE(weakClient.expired());
  // The session may go away a little after the client, so it is polled up to 500 times at 2 ms,
  // about one second.
  for (int i = 0; i < 500 && !weakSession.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(weakSession.expired());
}

// --- The session shim --------------------------------------------------------------------------------

namespace {

// Counts the delegate's data and completion callbacks, and signals when the session becomes
// invalid.
class CountingDelegate : public URLSessionDelegate {
 public:
  std::atomic<int> calls{0};
  DispatchSemaphore invalidated;
  void URLSessionDataTaskDidReceiveResponse(URLSession&, const URLSessionDataTaskPtr&, const URLResponsePtr&) override {
    ++calls;
  }
  void URLSessionDataTaskDidReceiveData(URLSession&, const URLSessionDataTaskPtr&, const Bytes&) override { ++calls; }
  void URLSessionTaskDidCompleteWithError(URLSession&, const URLSessionTaskPtr&, const ErrorPtr&) override { ++calls; }
  void URLSessionDidBecomeInvalidWithError(URLSession&, const ErrorPtr&) override { invalidated.signal(); }
};

}  // namespace

TEST(BBXURLSession, HandsOutPlatformSessionsAndConfigurations) {
  EXPECT_TRUE(BBXURLSession::NSURLSessionShouldBeUsed());
  // No session is made without a configuration.
  EXPECT_FALSE(BBXURLSession::sessionWithConfiguration(std::nullopt));
  auto background =
      BBXURLSessionConfiguration::backgroundSessionConfiguration("org.zorvel.sdk.blackbox.crash.background-session");
  ASSERT_TRUE(background);
  EXPECT_EQ(background->identifier, "org.zorvel.sdk.blackbox.crash.background-session");
  ASSERT_TRUE(BBXURLSessionConfiguration::defaultSessionConfiguration());
  // An ephemeral configuration carries no identifier.
  EXPECT_FALSE(BBXURLSessionConfiguration::ephemeralSessionConfiguration()->identifier);
}

TEST(BBXURLSession, CompletionHandlerTasksNeverCallTheDelegateAndHeadersReachEveryRequest) {
  TestHTTPServer service;
  auto configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
  configuration->HTTPAdditionalHeaders.set("X-Added", "yes");
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = BBXURLSession::sessionWithConfiguration(configuration, delegate, nullptr);
  DispatchSemaphore done;
  int handlerCalls = 0;
  session
      ->dataTaskWithRequest(URLRequest(service.url("/one")),
                            [&](auto&, auto&, auto&) {
                              ++handlerCalls;
                              done.signal();
                            })
      ->resume();
  ASSERT_TRUE(done.wait(20));
  // Waiting for invalidation ensures that any delegate call the task could have caused has arrived
  // before calls is read.
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->invalidated.wait(20));
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_EQ(delegate->calls, 0);
  // The configuration's extra header reached the server.
  EXPECT_EQ(service.requests().at(0).header("X-Added"), "yes");
}

TEST(BBXURLSession, TaskListingFindsALiveUploadByItsDescription) {
  TestHTTPServer service;
  // Each answer is held back half a second, so the first upload is still running when the second
  // listing looks for it.
  service.setDefaultResponse(ScriptedResponse::text(200, "stored").after(0.5));
  TempDir dir;
  std::ofstream(dir / "package") << "report";
  auto delegate = std::make_shared<CountingDelegate>();
  auto queue = OperationQueue::create("work queue");
  // One operation at a time on the delegate queue keeps the two listing callbacks from running
  // together.
  queue->setMaxConcurrentOperationCount(1);
  auto session = BBXURLSession::sessionWithConfiguration(
      BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("org.zorvel.tests.uploads"), delegate,
      queue);
  // Submitting the same package twice while the first upload is alive starts one task.
  std::atomic<int> started{0};
  // Lists the session's tasks and starts an upload only when no upload carries the description
  // "active/package". checked is signalled when the listing callback ends.
  auto submit = [&](DispatchSemaphore& checked) {
    session->getTasksWithCompletionHandler([&](const auto& data, const auto& uploads, const auto& downloads) {
      bool exists = false;
      for (const auto& t : uploads) exists = exists || t->taskDescription() == "active/package";
      EXPECT_TRUE(data.empty());
      EXPECT_TRUE(downloads.empty());
      if (!exists) {
        auto task = session->uploadTaskWithRequest(URLRequest(service.url("/upload")), (dir / "package").string());
        task->setTaskDescription("active/package");
        task->resume();
        ++started;
      }
      checked.signal();
    });
  };
  DispatchSemaphore first, second;
  submit(first);
  ASSERT_TRUE(first.wait(20));
  submit(second);
  ASSERT_TRUE(second.wait(20));
  EXPECT_EQ(started, 1);
  session->finishTasksAndInvalidate();
  ASSERT_TRUE(delegate->invalidated.wait(20));
  // Only one upload reached the server.
  EXPECT_EQ(service.requestCount(), 1u);
}

TEST(BBXURLSession, InvalidateAndCancelCancelsEveryTaskMadeAndNotCompleted) {
  TestHTTPServer service;
  // Every answer waits 10 seconds, so nothing can complete before the cancel.
  service.setDefaultResponse(ScriptedResponse::text(200, "late").after(10));
  auto session = BBXURLSession::sessionWithConfiguration(BBXURLSessionConfiguration::defaultSessionConfiguration());
  DispatchSemaphore done;
  std::atomic<int> cancelled{0};
  auto count = [&](auto&, auto&, const ErrorPtr& error) {
    if (error && error->code() == kURLErrorCancelled) ++cancelled;
    done.signal();
  };
  auto running = session->dataTaskWithRequest(URLRequest(service.url("/a")), count);
  running->resume();
  // This download task is never resumed.
  auto suspended = session->downloadTaskWithRequest(URLRequest(service.url("/b")), count);
  // Waiting until the running task's request is at the server makes the cancel hit a live
  // transfer.
  ASSERT_TRUE(service.waitForRequestCount(1, 20));
  session->invalidateAndCancel();
  // Two waits on the same semaphore: one for each task's handler.
  ASSERT_TRUE(done.wait(20));
  ASSERT_TRUE(done.wait(20));
  EXPECT_EQ(cancelled, 2);
}

// --- Both roads of the transport: the platform session and the shim's own classes ----------------

namespace {

// The platform's road: what the kits get.
struct PlatformRoad {
  // kName feeds the typed-test name. The aliases let one test body name each road's session, task
  // and delegate types.
  static constexpr const char* kName = "platform session";
  using Delegate = URLSessionDelegate;
  using Session = URLSession;
  using SessionPtr = URLSessionPtr;
  using TaskPtr = URLSessionTaskPtr;
  using DataTaskPtr = URLSessionDataTaskPtr;
  using DownloadTaskPtr = URLSessionDownloadTaskPtr;
  // The platform road starts from the default configuration and sets its public headers field.
  static SessionPtr session(const HTTPHeaderFields& headers, std::shared_ptr<Delegate> delegate,
                            OperationQueuePtr queue = nullptr) {
    auto configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
    configuration->HTTPAdditionalHeaders = headers;
    return BBXURLSession::sessionWithConfiguration(configuration, std::move(delegate), std::move(queue));
  }
  // The error of a download whose file cannot be made, or cannot be written to the end.
  static std::pair<std::string, std::int64_t> fileError(bool cannotCreate) {
    // Platform downloads tell a file that could not be created apart from a write that failed.
    return {std::string(kURLErrorDomain), cannotCreate ? kURLErrorCannotCreateFile : kURLErrorCannotWriteToFile};
  }
};

// The shim's road, over the platform's URL loading.
struct ShimRoad {
  static constexpr const char* kName = "shim";
  using Delegate = BBXURLSessionDelegate;
  using Session = BBXURLSession;
  using SessionPtr = BBXURLSessionPtr;
  using TaskPtr = BBXURLSessionTaskPtr;
  using DataTaskPtr = BBXURLSessionDataTaskPtr;
  using DownloadTaskPtr = BBXURLSessionDownloadTaskPtr;
  static SessionPtr session(const HTTPHeaderFields& headers, std::shared_ptr<Delegate> delegate,
                            OperationQueuePtr queue = nullptr) {
    // The shim road builds its own configuration and sets the headers through its setter.
    auto configuration = BBXURLSessionConfiguration::create();
    configuration->setHTTPAdditionalHeaders(headers);
    return BBXURLSession::sessionWithConfiguration(configuration, std::move(delegate), std::move(queue));
  }
  static std::pair<std::string, std::int64_t> fileError(bool) {
    // The shim reports both file failures with the same write error.
    return {std::string(kBBXURLSessionDownloadTaskErrorDomain), kBBXURLSessionDownloadTaskWriteError};
  }
};

// The shim's transfers report on the main run loop: every wait of these tests runs it.
bool runUntil(const std::function<bool()>& condition, double seconds = 20) {
  return runMainLoopUntil(condition, seconds);
}

std::string pathOf(const std::string& url) {
  auto start = url.find('/', url.find("//") + 2);
  return start == std::string::npos ? "/" : url.substr(start);
}

std::string text(const std::optional<Bytes>& bytes) {
  // Absent bytes read as "(none)", so tests can compare text whether or not a body came.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

std::string describe(const ErrorPtr& error) {
  // Errors become "<domain> <code>" and no error becomes "ok", matching the suffixes the tests
  // build.
  return error ? error->domain() + " " + std::to_string(error->code()) : std::string("ok");
}

// Accepts the loopback server by the test root, as a pinning client does.
void acceptTestRoot(const URLAuthenticationChallenge& challenge, const URLChallengeCompletionHandler& handler) {
  // Built once on first use and shared by every recorder of both roads.
  static const auto pinner = HBRCertificatePinner::make(TestCertificates::sharedRootPins());
  const ServerTrustPtr& trust = challenge.protectionSpace.serverTrust;
  TrustResult result = TrustResult::Invalid;
  // Only a successful evaluation whose result is Proceed or Unspecified is accepted. A missing
  // trust or any other outcome cancels the challenge.
  if (trust && pinner->evaluateTrust(*trust, &result) == kTrustStatusSuccess &&
      (result == TrustResult::Proceed || result == TrustResult::Unspecified))
    handler(URLSessionAuthChallengeDisposition::UseCredential, URLCredential::credentialForTrust(trust));
  else
    handler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
}

// What a session delegate heard, as "<event> <path>" lines in order, with the bodies it received.
template <class Road>
class Recorder : public Road::Delegate {
 public:
  using Session = typename Road::Session;

  // Counts challenges so tests can check that the server's trust reached the delegate.
  void URLSessionDidReceiveChallenge(Session&, const URLAuthenticationChallenge& challenge,
                                     const URLChallengeCompletionHandler& handler) override {
    ++challenges;
    acceptTestRoot(challenge, handler);
  }
  void URLSessionDataTaskDidReceiveResponse(Session&, const typename Road::DataTaskPtr& task,
                                            const URLResponsePtr&) override {
    add("response " + pathOf(task->originalRequest().URL()));
  }
  // Data arrives in pieces. Each piece appends to that path's body and adds one "data" event.
  void URLSessionDataTaskDidReceiveData(Session&, const typename Road::DataTaskPtr& task, const Bytes& data) override {
    std::string path = pathOf(task->originalRequest().URL());
    MutexLock lock(mutex_);
    events_.push_back("data " + path);
    bodies_[path].append(data.begin(), data.end());
  }
  // The file is read during the callback, since it is removed once the delegate returns. Its
  // location is kept so tests can check the removal.
  void URLSessionDownloadTaskDidFinishDownloadingToURL(Session&, const typename Road::DownloadTaskPtr& task,
                                                       const std::string& location) override {
    std::string path = pathOf(task->originalRequest().URL());
    MutexLock lock(mutex_);
    events_.push_back("download " + path);
    bodies_[path] = readFileText(location);
    locations_.push_back(location);
  }
  // Completion lines carry the outcome after a colon, for example "complete /data: ok".
  void URLSessionTaskDidCompleteWithError(Session&, const typename Road::TaskPtr& task,
                                          const ErrorPtr& error) override {
    add("complete " + pathOf(task->originalRequest().URL()) + ": " + describe(error));
  }

  // Returns a copy taken under the lock, so callers can iterate while callbacks keep arriving.
  std::vector<std::string> events() const {
    MutexLock lock(mutex_);
    return events_;
  }
  std::size_t completions() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [](const std::string& e) { return e.starts_with("complete "); }));
  }
  // A path that never received data or a download reads as "(none)".
  std::string body(const std::string& path) const {
    MutexLock lock(mutex_);
    auto found = bodies_.find(path);
    return found == bodies_.end() ? std::string("(none)") : found->second;
  }
  std::vector<std::string> locations() const {
    MutexLock lock(mutex_);
    return locations_;
  }
  // The kinds of the events of one path, in order, each run of data events as one.
  std::vector<std::string> eventsOf(const std::string& path) const {
    std::vector<std::string> picked;
    for (const std::string& e : events()) {
      // The text after the first space is the path, or the path plus ": outcome" for completions.
      // Checking for the colon keeps "/t1" from matching "/t10".
      std::string rest = e.substr(e.find(' ') + 1);
      if (rest != path && !rest.starts_with(path + ":")) continue;
      std::string kind = e.substr(0, e.find(' '));
      // A "data" kind is dropped when the last kind kept was also "data". For example response,
      // data, data, complete becomes response, data, complete.
      if (picked.empty() || picked.back() != kind || kind != "data") picked.push_back(kind);
    }
    return picked;
  }

  // Atomic because challenges arrive on delegate threads without taking the mutex.
  std::atomic<int> challenges{0};

 private:
  void add(std::string event) {
    MutexLock lock(mutex_);
    events_.push_back(std::move(event));
  }

  // Mutable so the const readers can lock it; it guards all three containers below.
  mutable platform::Mutex mutex_;
  std::vector<std::string> events_ ZORVEL_GUARDED_BY(mutex_);
  std::map<std::string, std::string> bodies_ ZORVEL_GUARDED_BY(mutex_);
  std::vector<std::string> locations_ ZORVEL_GUARDED_BY(mutex_);
};

// The server answers every path with "body of <path>".
void answerWithThePath(TestHTTPServer& service) {
  // Every request gets 200 with "body of <path>", so each transfer's body can be checked by its
  // path.
  service.setHandler(
      [](const RecordedRequest& request) { return ScriptedResponse::text(200, "body of " + request.path); });
}

template <class Road>
class URLSessionRoads : public testing::Test {};
using Roads = testing::Types<PlatformRoad, ShimRoad>;
class RoadNames {
 public:
  template <class Road>
  static std::string GetName(int) {
    // Names the two instantiations "PlatformSession" and "Shim" in the test output.
    return Road::kName == std::string("shim") ? "Shim" : "PlatformSession";
  }
};
TYPED_TEST_SUITE(URLSessionRoads, Roads, RoadNames);

}  // namespace

TYPED_TEST(URLSessionRoads, DelegateHearsEachTransferAndTheHeadersReachEveryRequest) {
  using Road = TypeParam;
  TestHTTPServer service(TestHTTPServer::Security::TLS);
  answerWithThePath(service);
  TempDir dir;
  std::ofstream(dir / "package") << "report";
  HTTPHeaderFields headers;
  headers.set("X-Added", "yes");
  headers.set("X-Own", "from the session");
  auto delegate = std::make_shared<Recorder<Road>>();
  auto session = Road::session(headers, delegate);
  ASSERT_TRUE(session);

  URLRequest data(service.url("/data"));
  // The request's own X-Own must win over the session's value for the same header.
  data.setValue("the request's", "X-Own");
  URLRequest upload(service.url("/upload"));
  upload.setHTTPMethod("POST");
  session->dataTaskWithRequest(data)->resume();
  session->uploadTaskWithRequest(upload, (dir / "package").string())->resume();
  session->downloadTaskWithRequest(URLRequest(service.url("/download")))->resume();
  // All three transfers run at once, and the main loop runs until each has completed.
  ASSERT_TRUE(runUntil([&] { return delegate->completions() == 3; }));

  // An upload's response body comes to the delegate as data, just as for a data task.
  EXPECT_EQ(delegate->eventsOf("/data"), (std::vector<std::string>{"response", "data", "complete"}));
  EXPECT_EQ(delegate->eventsOf("/upload"), (std::vector<std::string>{"response", "data", "complete"}));
  // Only the end of the download's events is fixed; whether a response event comes first is left
  // open.
  EXPECT_EQ(delegate->eventsOf("/download").back(), "complete");
  for (const std::string& path : {"/data", "/upload", "/download"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(delegate->body(path), "body of " + path);
  }
  for (const std::string& e : delegate->events())
    if (e.starts_with("complete ")) EXPECT_TRUE(e.ends_with(": ok")) << e;
  ASSERT_EQ(delegate->locations().size(), 1u);
  EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(delegate->locations().at(0)); }))
      << "the downloaded file is removed once the delegate has seen it";
  // The TLS server's trust is handed to the delegate at least once.
  EXPECT_GE(delegate->challenges, 1);

  ASSERT_EQ(service.requestCount(), 3u);
  for (const RecordedRequest& request : service.requests()) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.header("X-Added"), "yes");
    // Only /data set its own X-Own, so every other request carries the session's value.
    EXPECT_EQ(request.header("X-Own"), request.path == "/data" ? "the request's" : "from the session");
    if (request.path == "/upload") {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.body, "report");
    }
  }
  session->finishTasksAndInvalidate();
}

TYPED_TEST(URLSessionRoads, ACompletionHandlerIsCalledOnceAndTheDelegateNever) {
  using Road = TypeParam;
  TestHTTPServer service(TestHTTPServer::Security::TLS);
  answerWithThePath(service);
  auto delegate = std::make_shared<Recorder<Road>>();
  auto session = Road::session({}, delegate);
  std::atomic<int> dataCalls{0}, downloadCalls{0};
  std::string received, downloaded, location;
  ErrorPtr dataError, downloadError;
  session
      ->dataTaskWithRequest(
          URLRequest(service.url("/data")),
          [&](const std::optional<Bytes>& data, const URLResponsePtr& response, const ErrorPtr& error) {
            received = text(data) + " " + std::to_string(response ? response->statusCode() : 0);
            dataError = error;
            ++dataCalls;
          })
      ->resume();
  session
      ->downloadTaskWithRequest(
          URLRequest(service.url("/download")),
          [&](const std::optional<std::string>& file, const URLResponsePtr&, const ErrorPtr& error) {
            location = file.value_or("");
            downloaded = file ? readFileText(*file) : std::string("(none)");
            downloadError = error;
            ++downloadCalls;
          })
      ->resume();
  ASSERT_TRUE(runUntil([&] { return dataCalls == 1 && downloadCalls == 1; }));
  // The expected text is the body, then the status.
  EXPECT_EQ(received, "body of /data 200");
  EXPECT_FALSE(dataError);
  EXPECT_EQ(downloaded, "body of /download");
  EXPECT_FALSE(downloadError);
  EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(location); }))
      << "the downloaded file is removed once the handler has returned";

  // A delegate task after them: the delegate's calls come in order, so by its completion anything
  // the first two would have told the delegate has arrived.
  session->dataTaskWithRequest(URLRequest(service.url("/after")))->resume();
  ASSERT_TRUE(runUntil([&] { return delegate->completions() == 1; }));
  EXPECT_EQ(delegate->eventsOf("/data"), std::vector<std::string>{});
  EXPECT_EQ(delegate->eventsOf("/download"), std::vector<std::string>{});
  EXPECT_EQ(dataCalls, 1);
  EXPECT_EQ(downloadCalls, 1);
  EXPECT_GE(delegate->challenges, 1) << "the server's trust still goes to the delegate";
  session->finishTasksAndInvalidate();
}

TYPED_TEST(URLSessionRoads, ADownloadWhoseFileCannotBeWrittenFailsAndLeavesNoFile) {
  using Road = TypeParam;
  struct Case {
    const char* label;
    bool cannotCreate;  // else the file fills up part way
  };
  const Case cases[] = {{"the temporary folder cannot hold a file", true}, {"the file fills up part way", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestHTTPServer service(TestHTTPServer::Security::TLS);
    // A 256 KiB body, far above the 16 KiB file limit set below.
    service.setDefaultResponse(ScriptedResponse::text(200, std::string(256 * 1024, 'x')));
    TempDir dir;
    // blocker is a regular file, so pointing TMPDIR at it makes creating the temporary file fail.
    // tmp is an empty folder where the file can be made.
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    std::filesystem::create_directory(dir / "tmp");
    // The download's temporary file is expected under TMPDIR; the check below looks for leftovers
    // there.
    ScopedEnvironment tmp("TMPDIR", (c.cannotCreate ? dir / "blocker" : dir / "tmp").c_str());
    auto delegate = std::make_shared<Recorder<Road>>();
    auto session = Road::session({}, delegate);
    std::atomic<int> calls{0};
    // Starting from "unset" proves the handler really set the location, and set it to nothing.
    std::optional<std::string> location = "unset";
    ErrorPtr failure;
    auto task = session->downloadTaskWithRequest(
        URLRequest(service.url("/big")),
        [&](const std::optional<std::string>& file, const URLResponsePtr&, const ErrorPtr& error) {
          location = file;
          failure = error;
          ++calls;
        });
    {
      // A file may grow to 16 KiB (the signal of a larger write is ignored: the write fails).
      struct rlimit previous {};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
      // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
      // process.
      auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = previous;
      small.rlim_cur = 16 * 1024;
      // The limit applies to the whole process, so it is set only for the partial-write case and
      // only around the transfer.
      if (!c.cannotCreate) ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      task->resume();
      bool completed = runUntil([&] { return calls == 1; });
      // The limit and the signal handler are restored before ASSERT, which could return early and
      // leave them in force for later tests.
      setrlimit(RLIMIT_FSIZE, &previous);
      std::signal(SIGXFSZ, previousHandler);
      ASSERT_TRUE(completed);
    }
    ASSERT_TRUE(failure);
    // Each road names its own domain and code; see fileError.
    EXPECT_EQ(std::make_pair(failure->domain(), failure->code()), Road::fileError(c.cannotCreate));
    EXPECT_FALSE(location);
    // Any partly written file must be gone. The folder is polled because removal may follow the
    // handler.
    EXPECT_TRUE(runUntil([&] { return std::filesystem::is_empty(dir / "tmp"); })) << "no file is left behind";
    session->finishTasksAndInvalidate();
  }
}

TYPED_TEST(URLSessionRoads, InvalidateAndCancelCancelsEveryTaskMadeAndNotCompleted) {
  using Road = TypeParam;
  TestHTTPServer service(TestHTTPServer::Security::TLS);
  // The first scripted answer comes at once; every later one waits 10 seconds.
  service.enqueue(ScriptedResponse::text(200, "at once"));
  service.setDefaultResponse(ScriptedResponse::text(200, "late").after(10));
  auto delegate = std::make_shared<Recorder<Road>>();
  auto session = Road::session({}, delegate);
  auto done = session->dataTaskWithRequest(URLRequest(service.url("/done")));
  done->resume();
  ASSERT_TRUE(runUntil([&] { return delegate->completions() == 1; }));

  platform::Mutex mutex;
  std::vector<std::string> handled;
  auto record = [&](const std::string& path, const ErrorPtr& error) {
    MutexLock lock(mutex);
    handled.push_back(path + ": " + describe(error));
  };
  auto handledCount = [&] {
    MutexLock lock(mutex);
    return handled.size();
  };
  // /running reports to the delegate, while /downloading and /suspended report to handlers;
  // /suspended is never resumed.
  session->dataTaskWithRequest(URLRequest(service.url("/running")))->resume();
  session
      ->downloadTaskWithRequest(URLRequest(service.url("/downloading")),
                                [&](auto&, auto&, const ErrorPtr& error) { record("/downloading", error); })
      ->resume();
  auto suspended = session->dataTaskWithRequest(
      URLRequest(service.url("/suspended")), [&](auto&, auto&, const ErrorPtr& error) { record("/suspended", error); });
  // Three requests reach the server: /done, /running and /downloading.
  ASSERT_TRUE(runUntil([&] { return service.requestCount() == 3; }));
  const auto before = std::chrono::steady_clock::now();
  session->invalidateAndCancel();
  // Cancellation must reach both handlers and add /running's completion to the delegate, which
  // already holds /done's.
  ASSERT_TRUE(runUntil([&] { return handledCount() == 2 && delegate->completions() == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "nobody waited for the server";
  const std::string cancelled = ": " + std::string(kURLErrorDomain) + " " + std::to_string(kURLErrorCancelled);
  {
    MutexLock lock(mutex);
    // Sorted because the two handlers may be called in either order.
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, (std::vector<std::string>{"/downloading" + cancelled, "/suspended" + cancelled}));
  }
  EXPECT_EQ(delegate->eventsOf("/running"), std::vector<std::string>{"complete"});
  EXPECT_EQ(delegate->events().back(), "complete /running" + cancelled);
  EXPECT_EQ(delegate->eventsOf("/done"), (std::vector<std::string>{"response", "data", "complete"}))
      << "a task that had completed is not touched";
  EXPECT_EQ(service.requestCount(), 3u) << "the suspended task never went out";
}

TYPED_TEST(URLSessionRoads, EventsKeepTheirOrderOnADelegateQueueRunningManyAtOnce) {
  using Road = TypeParam;
  TestHTTPServer service(TestHTTPServer::Security::TLS);
  // Each body is at least 192 KiB of "<path>#<n>;" pieces, so it arrives in many data callbacks
  // and any misordered piece shows in the joined text.
  service.setHandler([](const RecordedRequest& request) {
    std::string body;
    for (int i = 0; body.size() < 192 * 1024; ++i) body += request.path + "#" + std::to_string(i) + ";";
    return ScriptedResponse::text(200, body);
  });
  auto delegate = std::make_shared<Recorder<Road>>();
  // No concurrency limit is set on this queue, unlike the queue in the upload-listing test.
  auto concurrent = OperationQueue::create("concurrent delegate queue");
  auto session = Road::session({}, delegate, concurrent);
  constexpr int kTasks = 8;
  std::vector<std::thread> makers;
  // Four threads make the eight tasks, thread t taking tasks t and t+4, so tasks are created
  // concurrently.
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&, t] {
      for (int i = t; i < kTasks; i += 4)
        session->dataTaskWithRequest(URLRequest(service.url("/t" + std::to_string(i))))->resume();
    });
  for (auto& maker : makers) maker.join();
  ASSERT_TRUE(runUntil([&] { return delegate->completions() == kTasks; }));
  for (int i = 0; i < kTasks; ++i) {
    std::string path = "/t" + std::to_string(i);
    SCOPED_TRACE(path);
    std::string expected;
    // Rebuilds the same body as the handler does, to compare with what the delegate joined.
    for (int n = 0; expected.size() < 192 * 1024; ++n) expected += path + "#" + std::to_string(n) + ";";
    EXPECT_EQ(delegate->body(path), expected);
    EXPECT_EQ(delegate->eventsOf(path), (std::vector<std::string>{"response", "data", "complete"}));
  }
  session->finishTasksAndInvalidate();
}

// --- The shim's own parts --------------------------------------------------------------------------

TEST(BBXURLSessionShim, ConfigurationCopiesOnlyItsHeadersAndSessionsTakeACopy) {
  auto configuration = BBXURLSessionConfiguration::create();
  HTTPHeaderFields headers;
  headers.set("X-Added", "yes");
  configuration->setHTTPAdditionalHeaders(headers);
  // The URL cache slot is given a pinner object only to see whether copy keeps it.
  configuration->setURLCache(HBRCertificatePinner::make({}));
  configuration->setHTTPCookieAcceptPolicy(2);
  // The setter is accepted, but the flag reads back false.
  configuration->setSessionSendsLaunchEvents(true);
  EXPECT_FALSE(configuration->sessionSendsLaunchEvents());
  EXPECT_EQ(configuration->HTTPCookieAcceptPolicy(), 2u);

  // copy gives a new object that keeps the headers, drops the URL cache and resets the cookie
  // policy to 0.
  auto copy = std::static_pointer_cast<BBXURLSessionConfiguration>(configuration->copy());
  EXPECT_NE(copy, configuration);
  EXPECT_EQ(copy->HTTPAdditionalHeaders().value("X-Added"), "yes");
  EXPECT_FALSE(copy->URLCache());
  EXPECT_EQ(copy->HTTPCookieAcceptPolicy(), 0u);

  // A null configuration makes no session.
  EXPECT_FALSE(BBXURLSession::sessionWithConfiguration(BBXURLSessionConfigurationPtr()));
  auto session =
      BBXURLSession::sessionWithConfiguration(configuration, std::make_shared<BBXURLSessionDelegate>(), nullptr);
  ASSERT_TRUE(session);
  // Changing the original afterwards must not reach the session.
  configuration->setHTTPAdditionalHeaders({});
  EXPECT_EQ(session->configuration()->HTTPAdditionalHeaders().value("X-Added"), "yes") << "the session keeps its copy";
  ASSERT_TRUE(session->delegateQueue());
  // Given no queue, the session makes its own queue with one operation at a time, named with a
  // "BBXURLSession 0x" prefix.
  EXPECT_EQ(session->delegateQueue()->maxConcurrentOperationCount(), 1);
  EXPECT_TRUE(session->delegateQueue()->name().starts_with("BBXURLSession 0x")) << session->delegateQueue()->name();
}

TEST(BBXURLSessionShim, TaskListingAnswersThreeEmptyListsOnTheDelegateQueue) {
  TestHTTPServer service(TestHTTPServer::Security::TLS);
  // Answers wait 10 seconds, so the upload is still in flight when the tasks are listed.
  service.setDefaultResponse(ScriptedResponse::text(200, "late").after(10));
  TempDir dir;
  std::ofstream(dir / "package") << "report";
  auto delegate = std::make_shared<Recorder<ShimRoad>>();
  auto session = ShimRoad::session({}, delegate);
  session->uploadTaskWithRequest(URLRequest(service.url("/upload")), (dir / "package").string())->resume();
  ASSERT_TRUE(runUntil([&] { return service.requestCount() == 1; }));
  std::atomic<bool> answered{false}, onDelegateQueue{false}, empty{false};
  // Even with that upload in flight, the shim answers three empty lists, and it does so on its
  // delegate queue.
  session->getTasksWithCompletionHandler([&](const auto& data, const auto& uploads, const auto& downloads) {
    onDelegateQueue = OperationQueue::currentQueue() == session->delegateQueue();
    empty = data.empty() && uploads.empty() && downloads.empty();
    answered = true;
  });
  ASSERT_TRUE(runUntil([&] { return answered.load(); }));
  EXPECT_TRUE(onDelegateQueue);
  EXPECT_TRUE(empty);
  // Cancelling delivers the upload's one completion; after that the session drops its delegate.
  session->invalidateAndCancel();
  ASSERT_TRUE(runUntil([&] { return delegate->completions() == 1; }));
  EXPECT_TRUE(runUntil([&] { return session->delegate() == nullptr; }))
      << "the delegate goes once the last task is delivered";
}

namespace {

// The pinned set is made once: before any test runs, name a file with the test root in the
// variable through which the set once took extra roots, so that the tests show it no longer does.
class PinnedRootEnvironment : public testing::Environment {
 public:
  // The file name holds the process id, so separate test processes do not share a file.
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("zorvel-pinned-root-" + std::to_string(ProcessInfo::processIdentifier()) + ".pem");
    std::ofstream(path_) << TestCertificates::shared().rootCertificate;
    // The last argument, 1, replaces any value already set.
    setenv("HarborExtraRootCertificates", path_.c_str(), 1);
    // Builds the pinned set now, while the variable is set. Later tests see this first result.
    HBRPinnedCertificates();
  }
  // Only the file is removed; the variable stays set.
  void TearDown() override { std::filesystem::remove(path_); }

 private:
  std::filesystem::path path_;
};

// AddGlobalTestEnvironment takes ownership and runs SetUp before the first test. Holding the
// result in a namespace-scope constant makes the registration happen during static initialization,
// before the tests start.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PinnedRootEnvironment);

}  // namespace
