// The crash kit's application helpers: opening an address with the desktop's default application,
// delayed operations and the extension point. The desktop's application database is one made for
// the test (XDG folders of its own, set before GIO first reads them), so nothing of the user's is
// launched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crashreporting/BBXBetaController.h"
#include "crashreporting/BBXHelpers.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/bundle.h"
#include "sdkhost/Harbor.h"
#include "support/file_text.h"
#include "support/manual_clock.h"
#include "support/report_service.h"
#include "support/temp_dir.h"
#include "support/test_certificate_pins.h"
#include "support/test_certificates.h"

using namespace platform;
using namespace zorvel::test;
using Endpoint = ReportService::Endpoint;
using zorvel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Polls condition every 20 ms until it holds or the time runs out, then tries once more so a
// condition that turned true at the deadline still counts. Returns that last result.
bool eventually(const std::function<bool()>& condition, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Installs a main bundle built from info for the object's lifetime and restores the earlier one on
// destruction, so each test sees its own Info dictionary.
class MainBundle {
 public:
  // previous_ is taken in the initializer, before setMain replaces the bundle.
  MainBundle(const fs::path& path, Value info) : previous_(Bundle::main()) {
    Bundle::setMain(Bundle::bundleWithInfoDictionary(path, std::move(info)));
  }
  ~MainBundle() { Bundle::setMain(previous_); }

 private:
  BundlePtr previous_;
};

// The desktop's application database of this test program: the default application for the
// "zorvel-test" scheme is a script that writes down each address it is given (one file per
// launch); no application handles "zorvel-none". Made once, before GIO first reads it.
struct Desktop {
  // Holds the data and config trees, the opener script and the opened folder.
  TempDir dir{"bbx-desktop"};
  // The opener writes each address it is given here, as one file per launch.
  fs::path opened = dir / "opened";

  Desktop() {
    const fs::path data = dir / "data", config = dir / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(opened);
    const fs::path script = dir / "opener.sh";
    // The script writes the address to a hidden dot-file named by the time in nanoseconds, then
    // renames it to a visible name. A reader never sees a half-written file, and waitForOpened
    // skips dot-files for this reason.
    std::ofstream(script) << "#!/bin/sh\nname=$(date +%s%N)\nprintf '%s' \"$1\" > '" << opened.string()
                          << "'/.$name && mv '" << opened.string() << "'/.$name '" << opened.string() << "'/$name\n";
    // owner_all makes the script executable by its owner, which the desktop entry's Exec line
    // needs.
    fs::permissions(script, fs::perms::owner_all);
    // %u hands the single address to the script as $1, and the MimeType line registers the entry
    // for the zorvel-test scheme.
    std::ofstream(data / "applications" / "zorvel-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/zorvel-test;\nNoDisplay=true\n";
    // mimeapps.list makes this entry the default for the scheme.
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/zorvel-test=zorvel-opener.desktop\n";
    // The home XDG folders point inside the temporary folder, and both DIRS variables name a
    // folder that is never created, so no system-wide application can be found.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  }

  // The addresses opened so far, once `count` have been.
  std::vector<std::string> waitForOpened(std::size_t count) const {
    std::vector<std::string> addresses;
    // Re-reads the folder on every poll. After the timeout it returns whatever it found, which may
    // be fewer than count.
    eventually([&] {
      addresses.clear();
      for (const auto& entry : fs::directory_iterator(opened))
        if (entry.path().filename().string()[0] != '.') addresses.push_back(zorvel::test::readFileText(entry.path()));
      return addresses.size() >= count;
    });
    return addresses;
  }
};

// The function-local static builds the desktop only on the first call, so the variables are set
// once and the folder lasts until the program ends.
const Desktop& desktop() {
  static const Desktop shared;
  return shared;
}

// A presenter that presses the first button (Install).
class Installer : public BBXPromptPresenter {
 public:
  // Ignores the title, message and buttons, and answers at once with index 0.
  void present(const std::string&, const std::string&, const std::vector<std::string>&,
               std::function<void(std::size_t)> completion) override {
    completion(0);
  }
};

// Supplies a fixed API key and the settings it was built with.
class BetaDelegate : public BBXBetaControllerDelegate {
 public:
  explicit BetaDelegate(BBXSettings settings) : settings_(std::move(settings)) {}
  std::optional<std::string> APIKeyForBetaController(BBXBetaController&) override { return "KEY-B"; }
  BBXSettings settingsForBetaController(BBXBetaController&) override { return settings_; }

 private:
  const BBXSettings settings_;
};

}  // namespace

TEST(BBXApplicationOpenURL, LaunchesTheDefaultApplicationForTheAddress) {
  // Counts earlier launches first, because every test of the program shares the opened folder.
  const std::size_t before = desktop().waitForOpened(0).size();
  std::optional<bool> answer;
  BBXApplicationOpenURL("zorvel-test://builds/app-2.0?channel=beta", [&](bool ok) { answer = ok; });
  // The completion must already have run when BBXApplicationOpenURL returns.
  ASSERT_EQ(answer, true) << "answered before the call returns";
  const auto opened = desktop().waitForOpened(before + 1);
  // Counts equal entries instead of taking the last one, so launches by other tests in the same
  // folder do no harm.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "zorvel-test://builds/app-2.0?channel=beta"), 1);

  answer.reset();
  // Captures standard error so the failure message can be checked.
  testing::internal::CaptureStderr();
  BBXApplicationOpenURL("zorvel-none://nowhere", [&](bool ok) { answer = ok; });
  const std::string console = testing::internal::GetCapturedStderr();
  // No application handles zorvel-none, so the answer is false.
  EXPECT_EQ(answer, false);
  EXPECT_NE(console.find("[Blackbox] Unable to open zorvel-none://nowhere"), std::string::npos) << console;
}

// Choosing "Install" for a newer test build opens its address with the desktop's default
// application (nothing else is given to open it).
TEST(BBXBetaController, InstallOpensTheNewBuildWithTheDefaultApplication) {
  const std::size_t before = desktop().waitForOpened(0).size();
  TempDir dir("bbx-beta-install");
  // A local test service whose update check answers with a build address in the zorvel-test
  // scheme, which the desktop's opener records.
  ReportService service(dir / "service");
  service.enqueue(Endpoint::BetaUpdateCheck,
                  ScriptedResponse::text(200, R"({"url":"zorvel-test://builds/app-3.0","version_string":"3.0"})",
                                         "application/json"));
  // BetaEndpoint points the controller at the local service.
  Value configured = Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.beta-test")},
                                        {"Blackbox", Value::dictionary({{"BetaEndpoint", Value(service.baseURL())}})}});
  MainBundle bundle(dir / "bundle", configured);
  // BBXSettings reads Bundle::main(), so the MainBundle above must already be installed.
  auto delegate = std::make_shared<BetaDelegate>(BBXSettings(Value(), Bundle::main()));
  BBXBetaEnvironment environment;
  environment.host = Harbor::make();
  environment.pinnedCertificates = TestCertificates::sharedRootPins();
  environment.betaTokenProvider = [] { return std::optional<std::string>("TOKEN-9"); };
  environment.notificationCenter = NotificationCenter::create();
  // environment.openURL is left unset here, so Install must go through the desktop's default
  // application.
  environment.promptPresenter = std::make_shared<Installer>();
  auto controller = BBXBetaController::make(delegate, environment);
  ASSERT_TRUE(controller->start());
  controller->checkForUpdate();
  // Runs the main loop, for up to 20 seconds, until the answer has become an active update.
  ASSERT_TRUE(runMainLoopUntil([&] { return controller->activeUpdate().has_value(); }, 20));
  runMainLoopUntil([] { return false; }, 0.1);  // the prompt's turn of the main queue
  const auto opened = desktop().waitForOpened(before + 1);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "zorvel-test://builds/app-3.0"), 1);
}

TEST(BBXAddOperationAfterDelay, AddsTheBlockToTheQueueOnceTheDelayHasPassed) {
  auto queue = OperationQueue::create("bbx-delayed");
  std::atomic<bool> ran{false};
  std::atomic<bool> onQueue{false};
  const auto begun = std::chrono::steady_clock::now();
  std::atomic<double> after{0};
  // The returned handle stays in alarm until the test ends; the block is due on queue after 0.3 s.
  const auto alarm = BBXAddOperationAfterDelay(
      queue,
      [&] {
        after = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        onQueue = OperationQueue::currentQueue() == queue;
        ran = true;
      },
      0.3);
  // Right after the call, the block must not have run yet.
  EXPECT_FALSE(ran.load()) << "not at once";
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  // 0.29 leaves 10 ms of slack for clock granularity below the 0.3 s delay.
  EXPECT_GE(after.load(), 0.29);
  EXPECT_TRUE(onQueue.load()) << "as an operation of the queue";
}

// An owner's delayed work runs once its time has come on the owner's clock, on the queue it names,
// and is forgotten once it has run; the owner's end cancels what still waits.
TEST(BBXPendingAlarms, RunWhenDueOnTheirQueueAndDieWithTheirOwner) {
  // A manual clock starting at Date(); its alarms fire only when the test advances it.
  auto clock = std::make_shared<ManualClock>(Date());
  auto operations = OperationQueue::create("bbx-pending-operations");
  auto dispatch = DispatchQueue::createSerial("bbx-pending-dispatch");
  std::atomic<int> operationRan{0};
  std::atomic<int> dispatchRan{0};
  std::atomic<bool> onQueues{true};
  auto pending = std::make_unique<BBXPendingAlarms>(clock);
  EXPECT_EQ(pending->clock(), clock);
  pending->addOperationAfterDelay(
      operations,
      [&] {
        onQueues = onQueues && OperationQueue::currentQueue() == operations;
        ++operationRan;
      },
      30);
  pending->dispatchAfter(
      dispatch,
      [&] {
        onQueues = onQueues && DispatchQueue::currentQueueLabel() == "bbx-pending-dispatch";
        ++dispatchRan;
      },
      60);
  // The owner holds both delayed blocks, and the clock has one alarm for each.
  EXPECT_EQ(pending->count(), 2u);
  EXPECT_EQ(clock->pendingAlarms(), 2u) << "kept while they wait";

  // 29 s is one second short of the 30 s delay, so neither alarm fires.
  clock->advanceBy(29);
  EXPECT_EQ(clock->pendingAlarms(), 2u) << "not before their time";
  // At 30 s the operation fires. The dispatch block, due at 60 s, waits for the next 30-second
  // step.
  clock->advanceBy(1);
  // The block runs on its queue, not inline, so the test polls until it has run and the owner has
  // dropped it.
  ASSERT_TRUE(eventually([&] { return operationRan.load() == 1 && pending->count() == 1; }));
  clock->advanceBy(30);
  ASSERT_TRUE(eventually([&] { return dispatchRan.load() == 1 && pending->count() == 0; }));
  EXPECT_TRUE(onQueues.load());

  pending->addOperationAfterDelay(
      operations, [&] { ++operationRan; }, 10);
  pending->dispatchAfter(
      dispatch, [&] { ++dispatchRan; }, 10);
  ASSERT_EQ(clock->pendingAlarms(), 2u);
  // Destroying the owner while two blocks wait must remove both alarms from the clock.
  pending.reset();
  EXPECT_EQ(clock->pendingAlarms(), 0u) << "the owner's end cancels them";
  clock->advanceBy(10);
  // Drains both queues before the counts are read, so any block still scheduled would show. Each
  // count must stay at 1 from the first round.
  operations->waitUntilAllOperationsAreFinished();
  dispatch->sync([] {});
  EXPECT_EQ(operationRan.load(), 1);
  EXPECT_EQ(dispatchRan.load(), 1);
}

// Each case builds a fresh main bundle whose NSExtension entry is absent, of the wrong type, or a
// dictionary with or without a string identifier. Only the last case yields an identifier, and
// BBXApplicationIsExtension must agree with it.
TEST(BBXApplicationExtensionPoint, ReadsTheIdentifierAndRefusesMalformedEntries) {
  struct Case {
    const char* label;
    Value extension;  // nil: no entry
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"no entry", Value(), std::nullopt},
      {"an entry that is a string", Value("org.zorvel.widget"), std::nullopt},
      {"no identifier in it", Value::dictionary({{"Other", Value("x")}}), std::nullopt},
      {"an identifier that is a number", Value::dictionary({{"NSExtensionPointIdentifier", Value(7)}}), std::nullopt},
      {"an extension", Value::dictionary({{"NSExtensionPointIdentifier", Value("org.zorvel.widget")}}),
       "org.zorvel.widget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("bbx-extension");
    Value info = Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.extension-test")}});
    // A nil extension leaves the NSExtension key out entirely.
    if (!c.extension.isNil()) info.set("NSExtension", c.extension);
    MainBundle bundle(dir / "bundle", info);
    EXPECT_EQ(BBXApplicationExtensionPointIdentifier(), c.identifier);
    EXPECT_EQ(BBXApplicationIsExtension(), c.identifier.has_value());
  }
}
