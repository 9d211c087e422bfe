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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 5) return 2;
  const std::string caches = argv[2], service = argv[3], pem = argv[4];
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
