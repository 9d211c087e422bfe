// An application that starts the crash kit through its facade and the SDK host, as the
// application does at launch, against the report service.
//   crash <caches> <service> <root.pem>       starts, sets user information, custom keys, a log
//                                            message and a logged error, lets the main queue turn
//                                            once (the launch has succeeded), then crashes
//   early <caches> <service> <root.pem>       starts and crashes before the main queue turns
//   next <caches> <service> <root.pem> <stop> starts, serves the main queue until the file <stop>
//                                            exists (at most 30 seconds), exits 0
//   urgent <caches> <service> <root.pem>      starts without background uploads and exits at once
//                                            (status 0) without serving the main queue
//   settle <caches> <service> <root.pem>      writes its console to <caches>/console.txt, starts,
//                                            and serves the main queue until the kits are done
//                                            with what earlier runs left (no report but its own in
//                                            active, none in processing or prepared, no file but
//                                            logs among the analytics kit's events), then exits 0
//                                            (4 when that takes more than 20 seconds)
//   plant <caches> <service> <root.pem> <target> <name>...
//                                            starts; then, as another program of the user could,
//                                            puts a symbolic link to <target>/<name> in place of
//                                            each named file of its run's report folder; sets the
//                                            user's identifier and 70 custom keys (the 64th folds
//                                            them into the compacted file), logs a message, records
//                                            an error and a custom exception, and crashes
//   observe <caches> <service> <root.pem>     writes its console to <caches>/console.txt, starts
//                                            through the deprecated delayed start with a delegate
//                                            that wants the crash callback (it writes the file
//                                            <caches>/crash-callback), records a custom exception,
//                                            resigns active, lets another library take the SIGBUS
//                                            and terminate handlers, serves the main queue for 2.5
//                                            seconds (the kit's checks run at 2) and crashes
// Usage: facade_child <mode> <arguments>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TallyKit/Tally.h"
#include "crashreporting/Blackbox.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/trust.h"
#include "platform/runtime/error.h"
#include "platform/services/bundle.h"
#include "platform/services/notification_center.h"
#include "sdkhost/Harbor.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr char kBundleIdentifier[] = "org.zorvel.facade-test";

class NoBackground : public BlackboxDelegate {
 public:
  std::optional<bool> blackboxCanUseBackgroundSessions(Blackbox&) override { return false; }
};

// Leaves a file behind when the crash callback comes (only calls a signal handler may make).
class CrashCallback : public BlackboxDelegate {
 public:
  explicit CrashCallback(std::string path) : path_(std::move(path)) {}
  bool wantsCrashCallback() const override { return true; }
  void blackboxDidDetectCrash(Blackbox&) override {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char text[] = "called\n";
    if (::write(fd, text, sizeof text - 1) < 0) {
      // Nothing more can be done inside a crash.
    }
    ::close(fd);
  }

 private:
  const std::string path_;
};

void foreignSignalHandler(int) {}
[[noreturn]] void foreignTerminateHandler() { std::abort(); }

void start(const std::string& caches, const std::string& service, const std::string& rootPEM,
           std::shared_ptr<BlackboxDelegate> delegate = nullptr, bool delayed = false) {
  Value blackbox = Value::dictionary({{"ReportsEndpoint", Value(service)}, {"SettingsEndpoint", Value(service)}});
  Value info = Value::dictionary({{"CFBundleIdentifier", Value(kBundleIdentifier)},
                                  {"CFBundleVersion", Value("5")},
                                  {"CFBundleShortVersionString", Value("1.0")},
                                  {"Harbor", Value::dictionary({{"APIKey", Value("KEY-F")}})},
                                  {"Blackbox", blackbox}});
  Bundle::setMain(Bundle::bundleWithInfoDictionary(fs::path(caches) / "bundle", info));
  std::ifstream pem(rootPEM);
  const std::string root((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>());
  HBRHostEnvironment host;
  host.settings.cachesDirectory = caches;
  host.settings.pinnedCertificates = Certificate::certificatesFromPEM(root);
  BlackboxEnvironment environment;
  environment.host = Harbor::make(std::move(host));
  environment.cachesDirectory = caches;
  environment.pinnedCertificates = Certificate::certificatesFromPEM(root);
  environment.analytics.rootDirectory = fs::path(caches) / "analytics";
  environment.analytics.pinnedCertificates = Certificate::certificatesFromPEM(root);
  Blackbox::registerKit(nullptr, std::move(environment));
  Tally::registerKit();
  if (delayed) {
    Blackbox::startWithAPIKey("KEY-F", std::move(delegate), 30.0);
  } else {
    Blackbox::startWithAPIKey("KEY-F", std::move(delegate));
  }
}

std::vector<std::string> visibleEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (!it->path().filename().string().starts_with(".")) names.push_back(it->path().filename().string());
  return names;
}

int settle(const std::string& caches, const std::string& service, const std::string& pem) {
  fs::create_directories(caches);
  if (!std::freopen((fs::path(caches) / "console.txt").c_str(), "w", stderr)) return 6;
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  start(caches, service, pem);
  auto kit = Blackbox::sharedInstance();
  if (!kit->isStarted()) return 3;
  const auto files = kit->crashReportingController()->fileManager();
  const fs::path events = fs::path(caches) / "analytics" / "events";
  auto settled = [&] {
    if (visibleEntries(files->activePath()).size() != 1 || !visibleEntries(files->processingPath()).empty() ||
        !visibleEntries(files->preparedPath()).empty())
      return false;
    for (const std::string& name : visibleEntries(events))
      if (!name.ends_with(".log") || fs::is_symlink(events / name)) return false;
    return true;
  };
  const bool done = runMainLoopUntil(settled, 20);
  kit->crashReportingController()->operationQueue()->waitUntilAllOperationsAreFinished();
  return done ? 0 : 4;
}

int plant(const std::string& caches, const std::string& service, const std::string& pem, const fs::path& target,
          const std::vector<std::string>& names) {
  const fs::path active = fs::path(caches) / "org.zorvel.sdk" / kBundleIdentifier / "v3" / "active";
  const std::vector<std::string> earlier = visibleEntries(active);
  start(caches, service, pem);
  auto kit = Blackbox::sharedInstance();
  if (!kit->isStarted()) return 3;
  fs::path run;
  for (const std::string& name : visibleEntries(active))
    if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) run = active / name;
  if (run.empty()) return 5;
  for (const std::string& name : names) {
    std::error_code ignored;
    fs::remove(run / name, ignored);
    fs::create_symlink(target / name, run / name);
  }
  kit->setUserIdentifier("user-17");
  for (int i = 0; i < 70; ++i) kit->setIntValue(i, "key-" + std::to_string(i));
  kit->log("opening the calendar");  // after the compaction the 64th key queued
  kit->recordError(Error::make("ZRVTestError", 7));
  kit->recordCustomExceptionName("ZRVCustomFailure", "the reason", {});
  kit->crash();
}

}  // namespace

int main(int argc, char** argv) {
  // The environment's locale, as the toolkit gives an application the desktop's.
  std::setlocale(LC_ALL, "");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 5) return 2;
  const std::string caches = argv[2], service = argv[3], pem = argv[4];
  if (mode == "settle") return settle(caches, service, pem);
  if (mode == "plant" && argc > 5)
    return plant(caches, service, pem, argv[5], std::vector<std::string>(argv + 6, argv + argc));
  if (mode == "crash" || mode == "early") {
    start(caches, service, pem);
    auto kit = Blackbox::sharedInstance();
    if (!kit->isStarted()) return 3;
    kit->setUserIdentifier("user-17");
    kit->setObjectValue(Value("blue"), "colour");
    kit->setIntValue(42, "answer");
    kit->log("opening the calendar");
    kit->recordError(Error::make("ZRVTestError", 7));
    if (mode == "crash") {
      const std::string marker = kit->crashReportingController()->launchMarkerPath();
      if (!runMainLoopUntil([&] { return !fs::exists(marker); }, 10)) return 4;
    }
    kit->crash();
  }
  if (mode == "next" && argc == 6) {
    start(caches, service, pem);
    const std::string stop = argv[5];
    runMainLoopUntil([&] { return fs::exists(stop); }, 30);
    return 0;
  }
  if (mode == "observe") {
    fs::create_directories(caches);
    if (!std::freopen((fs::path(caches) / "console.txt").c_str(), "w", stderr)) return 6;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    start(caches, service, pem, std::make_shared<CrashCallback>((fs::path(caches) / "crash-callback").string()), true);
    auto kit = Blackbox::sharedInstance();
    if (!kit->isStarted()) return 3;  // the delay is not waited for
    BBXStackFrame frame;
    frame.address = 0x1234;
    frame.symbol = "frameSymbol";
    frame.library = "libframe.so";
    frame.fileName = "frame.cpp";
    frame.lineNumber = 12;
    kit->recordCustomExceptionName("ZRVCustomFailure", "the reason", {frame});
    NotificationCenter::defaultCenter()->post(kBBXApplicationWillResignActiveNotification);
    struct sigaction foreign {};
    foreign.sa_handler = foreignSignalHandler;
    sigemptyset(&foreign.sa_mask);
    sigaction(SIGBUS, &foreign, nullptr);
    std::set_terminate(foreignTerminateHandler);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    runMainLoopUntil([&] { return std::chrono::steady_clock::now() >= until; }, 10);
    kit->crash();
  }
  if (mode == "urgent") {
    start(caches, service, pem, std::make_shared<NoBackground>());
    return Blackbox::sharedInstance()->crashReportingController()->lastLaunchFailed() ? 0 : 5;
  }
  return 2;
}
