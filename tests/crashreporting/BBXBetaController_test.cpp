/*
 * Drives BBXBetaController against a local report service. A Fixture installs a main bundle with
 * build 7 and display version 1.2, and builds a delegate whose settings point the beta endpoint at
 * the service. It wires in a recording presenter, a manual retry clock and an openURL that only
 * collects addresses. Checks start when a settings or became-active notification is posted on the
 * fixture's centre, and the tests wait on completedRequests(). They then read the controller's
 * suspension, retry and active-update state and the requests the service received.
 */
#include <gtest/gtest.h>

#include "crashreporting/BBXBetaController.h"
#include "crashreporting/BBXHelpers.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/trust.h"
#include "platform/services/bundle.h"
#include "sdkhost/Harbor.h"
#include "support/manual_clock.h"
#include "support/report_service.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"

using namespace platform;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;

namespace {

// Gives the controller a fixed API key and fixed settings.
class Delegate : public BBXBetaControllerDelegate {
 public:
  explicit Delegate(BBXSettings settings) : settings_(std::move(settings)) {}
  std::optional<std::string> APIKeyForBetaController(BBXBetaController&) override { return "KEY-B"; }
  BBXSettings settingsForBetaController(BBXBetaController&) override { return settings_; }

 private:
  const BBXSettings settings_;
};

// A presenter that records what it was asked and presses the first button (Install).
class Presenter : public BBXPromptPresenter {
 public:
  // Keeps every title and the most recent button list, then answers at once with 0, the Install
  // button.
  void present(const std::string& title, const std::string&, const std::vector<std::string>& buttons,
               std::function<void(std::size_t)> completion) override {
    titles.push_back(title);
    labels = buttons;
    completion(0);
  }
  std::vector<std::string> titles;
  std::vector<std::string> labels;
};

struct Fixture {
  // dir is set in the initializer list, and presenter, clock and opened by their declarations, all
  // before this body runs, so the environment receives live objects.
  explicit Fixture(const std::string& endpoint, const char* name) : dir(name) {
    Value info = Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.beta-test")},
                                    {"CFBundleVersion", Value("7")},
                                    {"CFBundleShortVersionString", Value("1.2")}});
    // The previous main bundle is saved so the destructor can restore it.
    previous = Bundle::main();
    Bundle::setMain(Bundle::bundleWithInfoDictionary(dir / "bundle", info));
    Value blackbox = Value::dictionary({{"BetaEndpoint", Value(endpoint)}});
    Value configured =
        Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.beta-test")}, {"Blackbox", blackbox}});
    // The settings come from a second bundle under b2 that holds the endpoint, while the main
    // bundle carries the versions that appear in the request path.
    delegate =
        std::make_shared<Delegate>(BBXSettings(Value(), Bundle::bundleWithInfoDictionary(dir / "b2", configured)));
    BBXBetaEnvironment environment;
    environment.host = Harbor::make();
    environment.pinnedCertificates = TestCertificates::sharedRootPins();
    environment.betaTokenProvider = [] { return std::optional<std::string>("TOKEN-9"); };
    environment.notificationCenter = NotificationCenter::create();
    environment.promptPresenter = presenter;
    // A manual clock that no test advances, so a retry the controller schedules never fires here.
    environment.retryClock = clock;
    // The lambda captures the shared pointer, so the vector lives as long as the lambda does.
    environment.openURL = [opened = opened](const std::string& url) { opened->push_back(url); };
    controller = BBXBetaController::make(delegate, environment);
    // center keeps the notification centre that was handed to the controller, so tests can post to
    // it after the local environment is gone.
    center = environment.notificationCenter;
  }
  ~Fixture() { Bundle::setMain(previous); }

  // Announces fresh settings and waits until that many requests have ended.
  bool announceAndWait(std::uint64_t completed) {
    // completed is a running total, so it is 1 for the first check and 2 for the second.
    center->post(std::string(HBRSettingsAvailableNotification));
    return runMainLoopUntil([&] { return controller->completedRequests() >= completed; }, 20);
  }

  TempDir dir;
  BundlePtr previous;
  std::shared_ptr<Delegate> delegate;
  std::shared_ptr<Presenter> presenter = std::make_shared<Presenter>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date());  // no retry is due here
  std::shared_ptr<NotificationCenter> center;
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  BBXBetaControllerPtr controller;
};

}  // namespace

// Whatever the outcome of a check, the request in flight ends with it: the next announcement checks
// again (after a suspension is lifted).
TEST(BBXBetaController, EveryOutcomeEndsTheRequestInFlight) {
  struct Case {
    const char* name;
    TestHTTPServer::Security security;
    ScriptedResponse answer;
    // update means the answer must give an active update and a prompt; suspended means no further
    // check may run until allowChecks().
    bool update;
    bool suspended;
  };
  // In this table, only a 200 answer with a non-empty body suspends checks. An empty body, a 404
  // and a ForeignTLS server leave checks allowed.
  const Case cases[] = {
      {"a valid answer", TestHTTPServer::Security::TLS,
       ScriptedResponse::text(200, R"({"url":"https://builds.test/app-2.0","version_string":"2.0"})",
                              "application/json"),
       true, true},
      {"an answer without url", TestHTTPServer::Security::TLS,
       ScriptedResponse::text(200, R"({"version_string":"2.0"})", "application/json"), false, true},
      {"an answer that is not JSON", TestHTTPServer::Security::TLS, ScriptedResponse::text(200, "<html>"), false, true},
      {"an empty answer", TestHTTPServer::Security::TLS, ScriptedResponse::text(200, ""), false, false},
      {"an unknown application", TestHTTPServer::Security::TLS, ScriptedResponse::text(404, ""), false, false},
      {"an untrusted server", TestHTTPServer::Security::ForeignTLS, ScriptedResponse::text(200, "{}"), false, false},
  };
  for (const Case& c : cases) {
    TempDir serviceDir("bbx-beta-service");
    // A fresh service and fixture for each case, so request counts start at zero.
    ReportService service(serviceDir.path(), c.security);
    service.enqueue(Endpoint::BetaUpdateCheck, c.answer);
    Fixture fixture(service.baseURL(), "bbx-beta");
    ASSERT_TRUE(fixture.controller->start()) << c.name;
    ASSERT_TRUE(fixture.announceAndWait(1)) << c.name;
    EXPECT_FALSE(fixture.controller->isRetrying()) << c.name;
    EXPECT_EQ(fixture.controller->checksSuspended(), c.suspended) << c.name;
    // Waits up to 10 s only when an update is expected; otherwise a 0.05 s turn of the loop gives
    // a stray update a chance to appear.
    runMainLoopUntil([&] { return fixture.controller->activeUpdate().has_value(); }, c.update ? 10 : 0.05);
    EXPECT_EQ(fixture.controller->activeUpdate().has_value(), c.update) << c.name;
    if (c.update) {
      EXPECT_EQ(fixture.controller->activeUpdate()->version, "2.0");
      EXPECT_EQ(fixture.presenter->titles, std::vector<std::string>{"New Build Available"});
      EXPECT_EQ(fixture.presenter->labels, (std::vector<std::string>{"Install", "Cancel"}));
      // Pressing Install hands the answer's url to the fixture's openURL.
      EXPECT_EQ(*fixture.opened, std::vector<std::string>{"https://builds.test/app-2.0"});
    }
    if (c.suspended) {
      // Suspended: an announcement sends nothing until the suspension ends.
      fixture.center->post(std::string(HBRSettingsAvailableNotification));
      // Runs the loop for 0.2 s, so a request sent while suspended would have time to complete
      // before the count is read.
      runMainLoopUntil([] { return false; }, 0.2);
      EXPECT_EQ(fixture.controller->completedRequests(), 1u) << c.name;
      // Lifting the suspension lets the next announcement send a second request.
      fixture.controller->allowChecks();
    }
    ASSERT_TRUE(fixture.announceAndWait(2)) << c.name << ": the second check ran";
    EXPECT_FALSE(fixture.controller->isRetrying()) << c.name;
    // With ForeignTLS no request reaches the service, so nothing is counted.
    if (c.security == TestHTTPServer::Security::TLS) {
      auto requests = service.requests(Endpoint::BetaUpdateCheck);
      ASSERT_EQ(requests.size(), 2u) << c.name;
      const std::string& path = requests[0].path;
      // The instance parameter varies, so only the fixed prefix and the trailing source parameter
      // are checked.
      EXPECT_TRUE(
          path.starts_with("/spi/v2/platforms/mac/apps/org.zorvel.beta-test/beta_update_check?build_version=7"
                           "&display_version=1.2&instance="))
          << c.name << ": " << path;
      EXPECT_TRUE(path.ends_with("&source=1")) << c.name << ": " << path;
      EXPECT_EQ(requests[0].header("X-Blackbox-Beta-Token"), "TOKEN-9") << c.name;
      EXPECT_EQ(requests[0].header("X-Blackbox-API-Key"), "KEY-B") << c.name;
    } else {
      EXPECT_EQ(service.count(Endpoint::BetaUpdateCheck), 0u) << c.name;
    }
  }
}

// Coming to the front checks as a settings announcement does.
TEST(BBXBetaController, TheApplicationComingToTheFrontChecks) {
  TempDir serviceDir("bbx-beta-service");
  ReportService service(serviceDir.path());
  service.enqueue(Endpoint::BetaUpdateCheck, ScriptedResponse::text(200, "", "application/json"));
  Fixture fixture(service.baseURL(), "bbx-beta-front");
  ASSERT_TRUE(fixture.controller->start());
  // The became-active notification alone must lead to exactly one request.
  fixture.center->post(std::string(kBBXApplicationDidBecomeActiveNotification));
  ASSERT_TRUE(runMainLoopUntil([&] { return fixture.controller->completedRequests() >= 1; }, 20));
  EXPECT_EQ(service.count(Endpoint::BetaUpdateCheck), 1u);
}

TEST(BBXBetaController, WithoutABetaTokenNothingStarts) {
  // Default BBXSettings and no betaTokenProvider: start() must return false.
  auto delegate = std::make_shared<Delegate>(BBXSettings());
  BBXBetaEnvironment environment;
  environment.host = Harbor::make();
  environment.notificationCenter = NotificationCenter::create();
  EXPECT_FALSE(BBXBetaController::make(delegate, environment)->start());
}
