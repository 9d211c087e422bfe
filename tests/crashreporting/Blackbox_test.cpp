#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crashreporting/Blackbox.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/bundle.h"
#include "platform/services/user_defaults.h"
#include "platform/system/this_thread.h"
#include "sdkhost/Harbor.h"
#include "support/german_locale.h"
#include "support/report_service.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "tests/crashreporting/crash_child_support.h"
#include "tests/crashreporting/report_package.h"

using nlohmann::json;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
namespace fs = std::filesystem;

namespace {

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The files of an uploaded report package, unpacked.
std::map<std::string, std::string> packageFiles(const zorvel::test::RecordedRequest& request) {
  std::map<std::string, std::string> files;
  const std::string contentType = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!contentType.starts_with(prefix)) return files;
  auto parts = parseMultipart(request.body, contentType.substr(prefix.size()));
  if (!parts) return files;
  for (const auto& part : *parts) {
    if (!part.fileName) {
      files[part.name] = part.content;
    } else if (auto bytes = gunzip(part.content)) {
      files[part.name] = *bytes;
    }
  }
  return files;
}

struct Launch {
  TempDir dir{"bbx-facade"};
  ReportService service{dir / "service"};
  fs::path caches = dir / "caches";
  fs::path pem = dir / "root.pem";
  Launch() { std::ofstream(pem) << TestCertificates::shared().rootCertificate; }
  std::vector<std::string> arguments(const char* mode) const {
    return {mode, caches.string(), service.baseURL(), pem.string()};
  }
  fs::path active() const { return caches / "org.zorvel.sdk" / "org.zorvel.facade-test" / "v3" / "active"; }
};

}  // namespace

// A child started through the facade sets user information, custom keys, a log message and an
// error, then crashes; the next launch sends the report with all of them to the report service,
// and the analytics service hears of the crash with the report's creation date.
TEST(Blackbox, TheNextLaunchSendsTheCrashWithWhatTheRunRecorded) {
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  Launch launch;
  const int crashed = zorvel::test::runChild(BBX_FACADE_CHILD, launch.arguments("crash"), launch.dir.path());
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "status " << crashed;
  fs::path report;
  for (const auto& entry : fs::directory_iterator(launch.active()))
    if (fs::exists(entry.path() / "signal.bbxrecord")) report = entry.path();
  ASSERT_FALSE(report.empty());
  const json signal = json::parse(zorvel::test::readFileText(report / "signal.bbxrecord")
                                      .substr(0, zorvel::test::readFileText(report / "signal.bbxrecord").find('\n')));
  const std::int64_t crashTime = signal["signal"]["time"].get<std::int64_t>();
  // The run started well before it crashed: its report's creation date is the start's.
  const std::int64_t startTime = crashTime - 100;
  {
    std::istringstream lines(zorvel::test::readFileText(report / "metadata.bbxrecord"));
    std::string rewritten;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      json entry = json::parse(line, nullptr, false);
      if (entry.contains("identity")) {
        entry["identity"]["started_at"] = startTime;
        line = entry.dump();
        found = true;
      }
      rewritten += line + "\n";
    }
    ASSERT_TRUE(found) << "no identity in the metadata record";
    std::ofstream(report / "metadata.bbxrecord", std::ios::trunc) << rewritten;
  }

  const fs::path stop = launch.dir / "stop";
  std::vector<std::string> next = launch.arguments("next");
  next.push_back(stop.string());
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(BBX_FACADE_CHILD)};
    for (auto& argument : next) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (chdir(launch.dir.path().c_str()) != 0) _exit(120);
    execv(BBX_FACADE_CHILD, argv.data());
    _exit(121);
  }
  const bool uploaded = launch.service.waitFor(Endpoint::ReportUpload, 1, 30);
  std::optional<std::string> crashEvent;
  for (std::size_t count = 1; !crashEvent && launch.service.waitFor(Endpoint::EventUpload, count, 30); ++count) {
    const auto request = launch.service.requests(Endpoint::EventUpload)[count - 1];
    // Events travel as lines "<timestamp>\t<kind>\t...", gzip-compressed in a multipart file part.
    for (const auto& [name, content] : packageFiles(request)) {
      std::istringstream lines(content);
      for (std::string line; std::getline(lines, line);)
        if (line.find("\tapp_crashed\t") != std::string::npos) crashEvent = line;
    }
  }
  std::ofstream(stop) << "";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(uploaded);

  auto files = packageFiles(launch.service.requests(Endpoint::ReportUpload)[0]);
  EXPECT_EQ(files["api_key"], "KEY-F");
  EXPECT_EQ(files["report_id"], report.filename().string());
  std::string userKeys = files["user_incremental_kv.bbxrecord"] + files["user_compacted_kv.bbxrecord"];
  EXPECT_NE(userKeys.find(hex("colour")), std::string::npos) << userKeys;
  EXPECT_NE(userKeys.find(hex("blue")), std::string::npos) << userKeys;
  EXPECT_NE(userKeys.find(hex("answer")), std::string::npos) << userKeys;
  std::string internalKeys = files["internal_incremental_kv.bbxrecord"] + files["internal_compacted_kv.bbxrecord"];
  EXPECT_NE(internalKeys.find(hex("user-17")), std::string::npos) << internalKeys;
  std::string logs = files["log_a.bbxrecord"] + files["log_b.bbxrecord"];
  EXPECT_NE(logs.find(hex("opening the calendar")), std::string::npos) << logs;
  std::string errors = files["errors_a.bbxrecord"] + files["errors_b.bbxrecord"];
  EXPECT_NE(errors.find(hex("ZRVTestError")), std::string::npos) << errors;

  ASSERT_TRUE(crashEvent) << "the analytics service got no crash event";
  EXPECT_EQ(crashEvent->substr(0, crashEvent->find('\t')), std::to_string(startTime * 1000))
      << "the event carries the report's creation date (milliseconds): " << *crashEvent;
}

// A launch that dies before the main queue has turned leaves its marker: the next launch processes
// the earlier report urgently, on the main thread, so its upload has been sent before the start
// returns.
TEST(Blackbox, ALaunchThatDiesEarlyMakesTheNextOneSendAtOnce) {
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  Launch launch;
  const int crashed = zorvel::test::runChild(BBX_FACADE_CHILD, launch.arguments("early"), launch.dir.path());
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "status " << crashed;
  const int urgent = zorvel::test::runChild(BBX_FACADE_CHILD, launch.arguments("urgent"), launch.dir.path());
  ASSERT_TRUE(WIFEXITED(urgent) && WEXITSTATUS(urgent) == 0) << "status " << urgent;
  ASSERT_EQ(launch.service.count(Endpoint::ReportUpload), 1u) << "sent before the start returned";
  auto files = packageFiles(launch.service.requests(Endpoint::ReportUpload)[0]);
  EXPECT_TRUE(files.contains("signal.bbxrecord"));
  EXPECT_TRUE(files.contains("signal.bbxrecord.symbolicated"));
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The last value each key was given in a key-value record file (null: removed).
std::map<std::string, std::string> lastValues(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream lines(zorvel::test::readFileText(file));
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (!entry.contains("kv")) continue;
    const json& kv = entry["kv"];
    values[unhex(kv["key"].get<std::string>())] = kv["value"].is_string() ? unhex(kv["value"].get<std::string>()) : "";
  }
  return values;
}

// A run started through the deprecated delayed start, with a delegate that wants the crash
// callback: it starts at once, keeps the custom exception it is given and the application's
// activation, warns two seconds after the start that another library took the SIGBUS and
// terminate handlers, and calls the delegate back on the crashing thread once the crash is
// recorded.
// The run is on a German desktop, whose numbers have a decimal comma: the kit's timings are
// written with a decimal point all the same.
TEST(Blackbox, ARunKeepsItsCustomExceptionsActivationChecksAndCrashCallback) {
  if (zorvel::test::kUnderSanitizer) GTEST_SKIP() << "crash children do not run under a sanitizer";
  Launch launch;
  const GermanLocale german(launch.dir / "locale");
  ASSERT_EQ(german.failure(), "");
  const ScopedEnvironment desktop("LC_ALL", GermanLocale::kName);
  const int crashed = zorvel::test::runChild(BBX_FACADE_CHILD, launch.arguments("observe"), launch.dir.path());
  const std::string console = zorvel::test::readFileText(launch.caches / "console.txt");
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "status " << crashed << "\n" << console;
  fs::path report;
  for (const auto& entry : fs::directory_iterator(launch.active()))
    if (fs::exists(entry.path() / "signal.bbxrecord")) report = entry.path();
  ASSERT_FALSE(report.empty());

  EXPECT_EQ(zorvel::test::readFileText(launch.caches / "crash-callback"), "called\n")
      << "the delegate's crash callback ran";
  EXPECT_NE(zorvel::test::readFileText(report / "sdk.log").find("Performing syncrhonous crash callback"),
            std::string::npos);

  const std::string custom = zorvel::test::readFileText(report / "custom_exception_a.bbxrecord");
  const json exception = json::parse(custom.substr(0, custom.find('\n')), nullptr, false);
  ASSERT_TRUE(exception.contains("exception")) << custom;
  EXPECT_EQ(exception["exception"]["type"], "custom");
  EXPECT_EQ(exception["exception"]["name"], hex("ZRVCustomFailure"));
  EXPECT_EQ(exception["exception"]["reason"], hex("the reason"));
  ASSERT_EQ(exception["exception"]["frames"].size(), 1u) << custom;
  EXPECT_EQ(exception["exception"]["frames"][0]["pc"], 0x1234);
  EXPECT_EQ(exception["exception"]["frames"][0]["symbol"], hex("frameSymbol"));
  EXPECT_EQ(exception["exception"]["frames"][0]["line"], 12);

  auto internalKeys = lastValues(report / "internal_incremental_kv.bbxrecord");
  EXPECT_EQ(internalKeys["org.zorvel.blackbox.in-background"], "1")
      << "the application resigned active before the crash";
  for (const char* timing : {"org.zorvel.blackbox.kit-start-time", "org.zorvel.blackbox.first-run-loop-time"}) {
    ASSERT_TRUE(internalKeys.contains(timing)) << timing;
    EXPECT_THAT(internalKeys.at(timing), testing::MatchesRegex("[0-9]+\\.[0-9]{6}")) << timing;
  }

  EXPECT_NE(console.find("[Blackbox] Warning, startWithAPIKey:delegate:afterDelay: is deprecated."), std::string::npos)
      << console;
  EXPECT_NE(console.find("[Blackbox] The signal SIGBUS has a non-Blackbox handler"), std::string::npos) << console;
  EXPECT_EQ(console.find("[Blackbox] The signal SIGSEGV has a non-Blackbox handler"), std::string::npos) << console;
  EXPECT_NE(console.find("[Blackbox:Crash] Warning: std::get_terminate is"), std::string::npos) << console;
}

// The install identifier an older version of the kit stored wins over the SDK host's; anything
// that is not such a file falls back to the host's.
TEST(Blackbox, TheHistoricInstallIdentifierWinsWhenOneIsStored) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nullopt: a folder in the file's place
    bool historic;
  };
  const std::string plist =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
      R"(<key>org.zorvel.blackbox.iuuid</key><string>0A1B2C3D-0000-4000-8000-00000000CAFE</string></dict></plist>)";
  const Case cases[] = {
      {"stored by an older version", plist, true},
      {"a folder in its place", std::nullopt, false},
      {"another key only",
       R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>other</key><string>x</string></dict></plist>)",
       false},
      {"not a property list", std::string("garbage"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("bbx-install-id");
    const fs::path folder = dir / "data" / "org.zorvel.blackbox";
    fs::create_directories(folder);
    if (c.file) {
      std::ofstream(folder / "BBXUserDefaults.plist") << *c.file;
    } else {
      fs::create_directories(folder / "BBXUserDefaults.plist");
    }
    HBRHostEnvironment hostEnvironment;
    hostEnvironment.userDefaults =
        BBXUserDefaults::make(dir / "defaults", platform::UserDefaults::withFile(dir / "legacy.plist"));
    hostEnvironment.settings.cachesDirectory = dir / "caches";
    BlackboxEnvironment environment;
    environment.host = Harbor::make(std::move(hostEnvironment));
    environment.applicationSupportDirectory = dir / "data";
    HBRKitRegistry registry;
    Blackbox::registerKit(&registry, environment);
    auto kit = Blackbox::sharedInstance();
    EXPECT_EQ(kit->installID(),
              c.historic ? std::string("0A1B2C3D-0000-4000-8000-00000000CAFE") : environment.host->installID());
  }
  HBRKitRegistry reset;
  Blackbox::registerKit(&reset, {});  // the shared instance's default environment again
}

// A delegate that wants background uploads in an application extension is warned; elsewhere, or
// when it does not want them, nothing is said.
TEST(Blackbox, BackgroundUploadsInAnExtensionAreWarnedAbout) {
  class Background : public BlackboxDelegate {
   public:
    explicit Background(bool wanted) : wanted_(wanted) {}
    std::optional<bool> blackboxCanUseBackgroundSessions(Blackbox&) override { return wanted_; }

   private:
    const bool wanted_;
  };
  struct Case {
    const char* label;
    bool extension;
    bool wanted;
    bool warned;
  };
  const Case cases[] = {
      {"an extension that wants them", true, true, true},
      {"an extension that does not", true, false, false},
      {"an application that wants them", false, true, false},
  };
  const auto previous = platform::Bundle::main();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("bbx-extension");
    platform::Value info = platform::Value::dictionary({{"CFBundleIdentifier", platform::Value("org.zorvel.ext")}});
    if (c.extension)
      info.set("NSExtension", platform::Value::dictionary({{"NSExtensionPointIdentifier", platform::Value("x.y")}}));
    platform::Bundle::setMain(platform::Bundle::bundleWithInfoDictionary(dir / "bundle", info));
    auto kit = Blackbox::sharedInstance();
    kit->setDelegate(std::make_shared<Background>(c.wanted));
    testing::internal::CaptureStderr();
    kit->warnDelegateAboutMethods();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("[Blackbox] Background sessions are not supported in extensions. Please see Blackbox for "
                           "details.") != std::string::npos,
              c.warned)
        << console;
    kit->setDelegate(nullptr);
  }
  platform::Bundle::setMain(previous);
}

// The debug switch follows its argument both ways.
TEST(Blackbox, DebugModeFollowsItsArgument) {
  auto kit = Blackbox::sharedInstance();
  const bool before = kit->debugMode();
  for (bool debug : {true, false, true, false}) {
    kit->setDebugMode(debug);
    EXPECT_EQ(kit->debugMode(), debug) << "after setDebugMode(" << debug << ")";
  }
  kit->setDebugMode(before);
}

// A delegate that implements the deprecated crash notices is warned about at start, gets them (with
// the read-only report, after the decision has been asked for), and counts as one that must be
// told of reports, so nothing is sent urgently behind its back; without a say of its own its
// reports go as if it had agreed.
TEST(Blackbox, DeprecatedCrashNoticesAreWarnedAboutAndSentAfterTheDecision) {
  class Delegate : public BlackboxDelegate {
   public:
    Delegate(bool decides, bool deprecated) : decides_(decides), deprecated_(deprecated) {}
    bool decidesOnReports() const override { return decides_; }
    void blackboxDidDetectReportForLastExecution(const BBXReportPtr&, std::function<void(bool)> completion) override {
      ++asked;
      completion(false);
    }
    bool wantsDeprecatedCrashNotices() const override { return deprecated_; }
    void blackboxDidDetectCrashDuringPreviousExecutionWithReport(Blackbox&, const BBXReportPtr& report) override {
      EXPECT_TRUE(platform::isMainThread());
      reports.push_back(report);
    }
    void blackboxDidDetectCrashDuringPreviousExecution(Blackbox&) override {
      EXPECT_TRUE(platform::isMainThread());
      ++notices;
    }
    std::atomic<int> asked{0};
    std::vector<BBXReportPtr> reports;  // main thread
    int notices = 0;                    // main thread

   private:
    const bool decides_;
    const bool deprecated_;
  };
  struct Case {
    const char* label;
    bool decides;
    bool deprecated;
    bool mustInform;
    bool submitted;  // what the decision answered
  };
  const Case cases[] = {
      {"neither", false, false, false, true},
      {"decides", true, false, true, false},
      {"deprecated notices only", false, true, true, true},
      {"decides and deprecated notices", true, true, true, false},
  };
  TempDir dir("bbx-deprecated");
  const fs::path folder = dir / "RUN-1";
  fs::create_directories(folder);
  std::ofstream(folder / "metadata.bbxrecord") << R"({"identity":{"session_id":"RUN-1","started_at":1700000000}})"
                                               << "\n";
  std::ofstream(folder / "signal.bbxrecord") << R"({"signal":{"number":11,"name":"SIGSEGV","time":1700000100}})"
                                             << "\n";
  const BBXInternalReportPtr report = BBXInternalReport::reportWithPath(folder.string());
  ASSERT_TRUE(report);
  auto kit = Blackbox::sharedInstance();
  HBRHostEnvironment hostEnvironment;
  hostEnvironment.settings.cachesDirectory = dir / "caches";
  BBXCrashReportingEnvironment environment;
  environment.host = Harbor::make(std::move(hostEnvironment));
  auto controller = BBXCrashReportingController::make(
      BBXFileManager::make(dir / "caches", "org.zorvel.test"),
      std::static_pointer_cast<BBXCrashReportingControllerDelegate>(kit), environment);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto delegate = std::make_shared<Delegate>(c.decides, c.deprecated);
    kit->setDelegate(delegate);
    testing::internal::CaptureStderr();
    kit->warnDelegateAboutMethods();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("[Blackbox] The Blackbox delegate '") != std::string::npos, c.deprecated) << console;
    if (c.deprecated) {
      EXPECT_NE(console.find("Delegate' implements deprecated methods.  Please see Blackbox for details."),
                std::string::npos)
          << console;
    }
    EXPECT_EQ(kit->reportingControllerMustInformDelegateOfReports(*controller), c.mustInform);

    std::optional<bool> submit;
    kit->reportingControllerDidDetectReportForLastExecution(*controller, report, [&](bool answer) { submit = answer; });
    EXPECT_EQ(submit, c.submitted);
    EXPECT_EQ(delegate->asked.load(), c.decides ? 1 : 0);
    EXPECT_EQ(delegate->notices, 0) << "sent on the main queue";
    platform::runMainLoopUntil([&] { return delegate->notices > 0; }, c.deprecated ? 10 : 0.05);
    EXPECT_EQ(delegate->notices, c.deprecated ? 1 : 0);
    ASSERT_EQ(delegate->reports.size(), c.deprecated ? 1u : 0u);
    if (c.deprecated) {
      EXPECT_TRUE(delegate->reports[0]->isReadOnly());
      EXPECT_EQ(delegate->reports[0]->identifier(), "RUN-1");
    }
  }
  kit->setDelegate(nullptr);
}

// The getters of write-only values log that they are and answer nothing; the calls kept for
// applications written against older versions do nothing.
TEST(Blackbox, WriteOnlyGettersAndOlderCallsAnswerNothing) {
  auto kit = Blackbox::sharedInstance();
  kit->setDevelopmentPlatformName(std::string("Unity"));
  kit->setDevelopmentPlatformVersion(std::string("2023.1"));
  struct Case {
    const char* label;
    std::function<std::optional<std::string>()> read;
    const char* logged;
  };
  const Case cases[] = {
      {"platform name", [&] { return kit->developmentPlatformName(); },
       "[Blackbox] developmentPlatformName is write-only"},
      {"platform version", [&] { return kit->developmentPlatformVersion(); },
       "[Blackbox] developmentPlatformVersion is write-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(), std::nullopt);
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find(c.logged), std::string::npos) << console;
  }
  kit->setKitInfo(platform::Value::dictionary({{"key", platform::Value("value")}}));
  EXPECT_TRUE(kit->kitInfo().isNil());
  EXPECT_TRUE(kit->settingsDictionary().isNil());
}

// The kit's test exception is a named exception (what the report keeps of it when nothing catches
// it is the crash tests' business).
TEST(Blackbox, TheTestExceptionIsNamed) {
  bool caught = false;
  try {
    Blackbox::sharedInstance()->throwException();
  } catch (const platform::Exception& exception) {
    caught = true;
    EXPECT_EQ(exception.name(), "BlackboxTestException");
    EXPECT_EQ(exception.reason(), "This is an Objective-C exception using for testing.");
  }
  EXPECT_TRUE(caught);
}
