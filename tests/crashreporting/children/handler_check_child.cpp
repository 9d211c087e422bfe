// An application that starts crash reporting through its controller and serves the main queue for
// four seconds, past the checks the controller runs two seconds after start.
//   replace <caches>  replaces the SIGSEGV handler and the terminate handler right after the start
//   keep <caches>     leaves the kit's handlers in place
// Exits 0 once the four seconds are over, 3 when the start fails.
// Usage: handler_check_child <mode> <caches folder>

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "crashreporting/BBXCrashReportingController.h"
#include "crashreporting/BBXFileManager.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/bundle.h"
#include "sdkhost/Harbor.h"

extern "C" {
// Handlers another library could install after the kit.
void foreignSegvHandler(int) { _exit(9); }
void foreignTerminate() { _exit(9); }
}

namespace {

class Delegate : public BBXCrashReportingControllerDelegate {
 public:
  std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController&) override {
    return "KEY-CHECK";
  }
  std::string installIDForCrashReportingController(BBXCrashReportingController&) override { return "install"; }
  bool isFirstInstallForCrashReportingController(BBXCrashReportingController&) override { return false; }
  BBXSettings settingsForCrashReportingController(BBXCrashReportingController&) override { return BBXSettings(); }
  bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController&) override { return false; }
  bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController&) override { return false; }
  void reportingControllerInternalDidDetectReportForLastExecution(BBXCrashReportingController&,
                                                                  const BBXInternalReportPtr&) override {}
  void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController&, const BBXInternalReportPtr&,
                                                          std::function<void(bool)> completion) override {
    completion(false);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const platform::Value info = platform::Value::dictionary(
      {{"CFBundleIdentifier", platform::Value("org.zorvel.handler-check")}, {"CFBundleVersion", platform::Value("1")}});
  platform::Bundle::setMain(platform::Bundle::bundleWithInfoDictionary(std::string(argv[2]) + "/bundle", info));
  auto files = BBXFileManager::make(argv[2], "org.zorvel.handler-check");
  auto delegate = std::make_shared<Delegate>();
  BBXCrashReportingEnvironment environment;
  environment.host = Harbor::make();
  auto controller = BBXCrashReportingController::make(files, delegate, environment);
  if (!controller->startWithProfilingMark(0, std::nullopt)) return 3;
  if (mode == "replace") {
    struct sigaction foreign {};
    foreign.sa_handler = foreignSegvHandler;
    sigaction(SIGSEGV, &foreign, nullptr);
    std::set_terminate(foreignTerminate);
  }
  platform::runMainLoopUntil([] { return false; }, 4.0);
  return 0;
}
