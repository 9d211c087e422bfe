// A program that crashes inside a known C++ function on one run and, on the next, takes the stored
// report to the report service as the application does at its next start: processed (the images
// it finds loaded are the crashed run's, so its frames resolve), packaged and posted. Linked with
// its symbols exported.
//   crash <caches>                               starts the crash kit in a run folder under the
//                                                kit's tree in <caches> and crashes 5 bytes into
//                                                ns::f3(int)
//   submit <caches> <service> <root.pem> <clock>  submits every report of earlier runs to the
//                                                service, trusting only the root in <root.pem>;
//                                                each retry's delay is appended to the file
//                                                <clock> and the retry's clock moved on to it at
//                                                once; exits 0 once every upload was accepted
// Usage: report_upload_child <mode> <arguments>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXFileManager.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXReportsController.h"
#include "platform/net/trust.h"
#include "platform/services/bundle.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"
#include "tests/support/manual_clock.h"

using namespace platform;

extern "C" {
volatile int* volatile gBBXUploadNullTarget = nullptr;
__attribute__((noinline)) void bbxUploadCrashHere() { *gBBXUploadNullTarget = 1; }
}

namespace ns {
// Nothing before the call: its return address is the function's start plus the call's 5 bytes.
__attribute__((naked, noinline)) void f3(int) {
  asm volatile(
      "call bbxUploadCrashHere@PLT\n\t"
      "ud2");
}
}  // namespace ns

namespace {

constexpr char kNamespace[] = "org.zorvel.test";
constexpr char kRun[] = "crash-run";

// The crash controller's part: settings, identity, and the upload client's ends.
class Controller : public BBXReportsControllerDelegate, public BBXNetworkClientDelegate {
 public:
  explicit Controller(BBXSettings settings) : settings_(std::move(settings)) {}
  std::shared_ptr<BBXReportsController> reports;

  std::optional<BBXSettings> settingsForReportsController(BBXReportsController&) override { return settings_; }
  std::optional<std::string> APIKeyForReportsController(BBXReportsController&) override { return "KEY-1"; }
  std::optional<std::string> bundleIdentifierForReportsController(BBXReportsController&) override {
    return std::string(kNamespace);
  }
  void reportsControllerDidCompletePackageSubmission(BBXReportsController&, const std::string&,
                                                     const ErrorPtr& error) override {
    MutexLock lock(mutex_);
    ++ended_;
    if (error) ++failed_;
    changed_.notifyAll();
  }
  bool networkClientCanUseBackgroundSessions(BBXNetworkClient&) override { return true; }
  void networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                            const ErrorPtr& error) override {
    reports->reportUploadAtPathCompletedWithError(path, error);
  }

  // Whether `count` uploads ended, all accepted, within 30 seconds.
  bool waitForAccepted(int count) {
    MutexLock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended_ < count)
      if (!changed_.waitUntil(mutex_, deadline)) break;
    return ended_ == count && failed_ == 0;
  }

 private:
  const BBXSettings settings_;
  Mutex mutex_;
  ConditionVariable changed_;
  int ended_ ZORVEL_GUARDED_BY(mutex_) = 0;
  int failed_ ZORVEL_GUARDED_BY(mutex_) = 0;
};

// Moves the clock on to each retry as soon as it waits, noting how long it was to wait.
class RetryDriver {
 public:
  RetryDriver(std::shared_ptr<zorvel::test::ManualClock> clock, std::string log)
      : clock_(std::move(clock)), log_(std::move(log)), thread_([this] { drive(); }) {}
  ~RetryDriver() {
    done_ = true;
    thread_.join();
  }

 private:
  void drive() {
    while (!done_) {
      if (!clock_->waitForPendingAlarms(1, 0.05)) continue;
      for (const Date date : clock_->pendingAlarmDates()) {
        std::ofstream(log_, std::ios::app) << date.timeIntervalSince(clock_->now()) << "\n";
        clock_->advanceTo(date);
      }
    }
  }

  const std::shared_ptr<zorvel::test::ManualClock> clock_;
  const std::string log_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int crash(const std::string& caches) {
  auto files = BBXFileManager::make(caches, kNamespace);
  if (!files->prepareForNewLaunch()) return 3;
  auto folder = files->setupNewPathForExecutionIdentifier(kRun);
  if (!folder) return 3;
  BBXContextInitData init;
  init.reportPath = folder->c_str();
  init.sessionId = kRun;
  init.apiKey = "KEY-1";
  if (!BBXContextInitialize(&init)) return 3;
  ns::f3(1);
  return 4;
}

int submit(const std::string& caches, const std::string& service, const std::string& rootPEM,
           const std::string& clockLog) {
  auto files = BBXFileManager::make(caches, kNamespace);
  if (!files->prepareForNewLaunch()) return 5;
  Value blackbox = Value::dictionary({{"ReportsEndpoint", Value(service)}});
  Value info = Value::dictionary({{"CFBundleIdentifier", Value(kNamespace)}, {"Blackbox", blackbox}});
  auto controller = std::make_shared<Controller>(BBXSettings(Value(), Bundle::bundleWithInfoDictionary(caches, info)));
  std::ifstream pem(rootPEM);
  std::string root((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>());
  auto queue = OperationQueue::create("work");
  queue->setMaxConcurrentOperationCount(1);
  auto clock = std::make_shared<zorvel::test::ManualClock>(Date());
  RetryDriver driver(clock, clockLog);
  auto client =
      BBXNetworkClient::make(queue, files->rootPath(), controller, Certificate::certificatesFromPEM(root), clock);
  controller->reports = BBXReportsController::make(queue, controller, client, files);
  int submitted = 0;
  for (const std::string& path : files->activePathContents()) {
    auto report = BBXInternalReport::reportWithPath(path);
    if (!report) return 6;
    // On the work queue, where the crash reporting controller prepares reports.
    bool started = false;
    queue->addOperations(
        {BlockOperation::make([&] { started = controller->reports->prepareAndSubmitReport(report, false, true); })},
        true);
    if (!started) return 7;
    ++submitted;
  }
  if (submitted == 0) return 8;
  if (!controller->waitForAccepted(submitted)) return 9;
  queue->waitUntilAllOperationsAreFinished();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crash" && argc == 3) return crash(argv[2]);
  if (mode == "submit" && argc == 6) return submit(argv[2], argv[3], argv[4], argv[5]);
  return 2;
}
