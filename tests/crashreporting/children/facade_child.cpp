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
// Usage: facade_child <mode> <arguments>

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
#include "sdkhost/Harbor.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr char kBundleIdentifier[] = "org.zorvel.facade-test";

class NoBackground : public BlackboxDelegate {
 public:
  std::optional<bool> blackboxCanUseBackgroundSessions(Blackbox&) override { return false; }
};

void start(const std::string& caches, const std::string& service, const std::string& rootPEM,
           std::shared_ptr<BlackboxDelegate> delegate = nullptr) {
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
  Blackbox::startWithAPIKey("KEY-F", std::move(delegate));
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
  if (mode == "urgent") {
    start(caches, service, pem, std::make_shared<NoBackground>());
    return Blackbox::sharedInstance()->crashReportingController()->lastLaunchFailed() ? 0 : 5;
  }
  return 2;
}
