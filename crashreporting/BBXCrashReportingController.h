#pragma once

// Runs crash reporting for one process. At launch (start) it checks the preconditions, decides from
// the launch marker whether the previous launch died early (the urgent case), opens this run's
// report folder, initialises the crash context with it (which installs the handlers), and then
// disposes of every report left by earlier runs: each one is offered to the delegate (the facade,
// which asks the application's delegate whether to send it), an optional permission prompt is
// shown, and the reports controller (BBXReportsController) processes, packages and uploads it.
//
// Launch marker: the empty file "launchmarker" in the file manager's structure folder. It exists
// from the start of a launch until the main queue has turned once after the set-up; finding it at
// start means the previous launch ended before that turn. Then, when the settings allow urgent
// processing ("UrgentReports"), no prompt is due and the delegate need not decide, earlier reports
// are processed, packaged and their uploads started synchronously on the calling (main) thread
// before start returns; otherwise they go through the delegate and the work queue like any other.
//
// State: once the crash context is up, the report's internal key ".in-background" reads "0", then
// follows the application's activation notifications ("1" after it resigns active, "0" after it
// becomes active again). Two seconds after the start the controller checks that the kit's signal
// and terminate handlers are still in place (a library started later may have taken them) and
// warns on the console when not.
//
// Crash callback: when the delegate asks for one at start, the crash-time path calls
// deliverCrashDelegateCallback on the crashing thread after the crash is recorded.
//
// Upload failures that reach the controller are retried 600 seconds later on the retry clock (the
// system clock unless the environment gives one), again on every failure; a retry still waiting
// when the controller goes is left to the next launch, which finds the package in prepared.
//
// Failure: each failing start step logs a console line ("[Blackbox] ..." / "[Blackbox:Crash] ...")
// and start answers false; earlier reports are still processed when only this run's folder or the
// crash context could not be set up. Nothing throws.
//
// Threads: start runs on the main thread. Report work runs on the serial work queue
// ("org.zorvel.blackbox.work-queue"); the delegate's decisions may come back on any thread and
// are re-queued there. Finished uploads arrive on the work queue, or on the main thread for an
// urgent report sent at start. The prompt choice is under the controller's lock. Blocks on queues
// hold the controller strongly, the retries' alarms weakly; the delegate is held weakly. Debug and sanitizer builds
// check these rules (platform/system/thread_safety.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXFileManager.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXNetworkClient.h"
#include "crashreporting/BBXPromptPresenter.h"
#include "crashreporting/BBXReportsController.h"
#include "crashreporting/BBXSettings.h"
#include "platform/net/trust.h"
#include "platform/runtime/object.h"
#include "platform/services/notification_center.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

class BBXCrashReportingController;
class Harbor;

// Answered by the facade.
class BBXCrashReportingControllerDelegate {
 public:
  virtual ~BBXCrashReportingControllerDelegate() = default;
  virtual std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController& controller) = 0;
  virtual std::string installIDForCrashReportingController(BBXCrashReportingController& controller) = 0;
  virtual bool isFirstInstallForCrashReportingController(BBXCrashReportingController& controller) = 0;
  virtual BBXSettings settingsForCrashReportingController(BBXCrashReportingController& controller) = 0;
  virtual bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController& controller) = 0;
  virtual bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController& controller) = 0;
  // Every stored report that needs submission, before any decision (on the calling thread).
  virtual void reportingControllerInternalDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                                          const BBXInternalReportPtr& report) = 0;
  // The decision on one report: `completion(submit)` may be called on any thread, once.
  virtual void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                                  const BBXInternalReportPtr& report,
                                                                  std::function<void(bool submit)> completion) = 0;
  // Whether detectedCrash is to be called when this run crashes (asked once, at start).
  virtual bool shouldInstallCrashCallback() { return false; }
  // On the crashing thread, inside the signal or terminate handler, after the crash is recorded.
  virtual void detectedCrash() {}
};

// What a controller works with; every field has a default.
struct BBXCrashReportingEnvironment {
  std::shared_ptr<Harbor> host;  // null: the shared SDK host (its execution identifier names the run)
  // The roots the report service's certificates must lead to; nullopt: the SDK host's pinned set.
  std::optional<std::vector<platform::CertificatePtr>> pinnedCertificates;
  // What the upload client's retries and the controller's 600-second resubmission wait by; null:
  // the system clock.
  std::shared_ptr<platform::Clock> retryClock;
  // Shows the permission prompt; null: no prompt can be shown, and a report that would need one
  // is sent as if the user had agreed.
  std::shared_ptr<BBXPromptPresenter> promptPresenter;
  // Where the application posts its activation notifications; null: the default centre.
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
};

class BBXCrashReportingController : public platform::Object,
                                    public BBXReportsControllerDelegate,
                                    public BBXNetworkClientDelegate {
  ZORVEL_CLASS(BBXCrashReportingController, platform::Object)

 public:
  static constexpr char kLaunchMarkerName[] = "launchmarker";
  static constexpr double kResubmissionDelay = 600;

  // The user's answer to the permission prompt in this run.
  enum class PromptChoice : std::int64_t { NotAsked = 0, DoNotSend = 1, Send = 2, AlwaysSend = 3 };

  static std::shared_ptr<BBXCrashReportingController> make(BBXFileManagerPtr fileManager,
                                                           std::weak_ptr<BBXCrashReportingControllerDelegate> delegate,
                                                           BBXCrashReportingEnvironment environment = {});

  // On the main thread, once: true when this run's report folder is set up and the crash context
  // initialised. `profilingMark`: BBXProfilingStart() when the kit's start began.
  [[nodiscard]] bool startWithProfilingMark(std::uint64_t profilingMark, const std::optional<std::string>& betaToken);

  const BBXFileManagerPtr& fileManager() const { return fileManager_; }
  const platform::OperationQueuePtr& operationQueue() const { return queue_; }
  const std::shared_ptr<BBXNetworkClient>& networkClient() const { return client_; }
  std::shared_ptr<BBXReportsController> reportsController();
  std::string launchMarkerPath() const;
  // Whether the last start found the marker of a launch that died early.
  bool lastLaunchFailed() const;
  PromptChoice promptChoice() const;

  BBXSettings settings();
  bool needsToPrompt();
  bool canProcessUrgentReports();
  bool delegateNeedsToBeInformedOfReports();

  // Earlier runs' folders: each one offered to the delegate, or processed at once when urgent.
  void processExistingReportPaths(const std::vector<std::string>& paths, bool urgent);
  // From the crash-time path, on the crashing thread: tells the delegate (detectedCrash).
  void deliverCrashDelegateCallback();

  // BBXReportsControllerDelegate
  std::optional<BBXSettings> settingsForReportsController(BBXReportsController& controller) override;
  std::optional<std::string> APIKeyForReportsController(BBXReportsController& controller) override;
  std::optional<std::string> bundleIdentifierForReportsController(BBXReportsController& controller) override;
  void reportsControllerDidCompletePackageSubmission(BBXReportsController& controller, const std::string& path,
                                                     const platform::ErrorPtr& error) override;
  // BBXNetworkClientDelegate
  bool networkClientCanUseBackgroundSessions(BBXNetworkClient& client) override;
  void networkClientDidFinishUploadWithPath(BBXNetworkClient& client, const std::string& path,
                                            const platform::ErrorPtr& error) override;

  ~BBXCrashReportingController() override;

 private:
  BBXCrashReportingController() = default;
  std::shared_ptr<BBXCrashReportingController> strongSelf();
  [[nodiscard]] bool startCrashReporter(const BBXInternalReportPtr& report,
                                        const std::optional<std::string>& betaToken);
  void crashReportingSetupCompleted(std::uint64_t profilingMark);
  void handleContentsInOtherReportingDirectories();
  void submitReport(const BBXInternalReportPtr& report);
  void displayPermissionAlertForReport(const BBXInternalReportPtr& report);
  void permissionCompleted(const BBXInternalReportPtr& report, bool submit, bool always);
  void deleteReport(const BBXInternalReportPtr& report, const char* why);
  void scheduleResubmission(const std::string& path);
  void subscribeToStateNotifications();
  void assertOnWorkQueue() const {
    ZORVEL_ASSERT_THREAD(platform::OperationQueue::currentQueue() == queue_,
                         "BBXCrashReportingController: report work only on the work queue");
  }

  BBXFileManagerPtr fileManager_;
  std::weak_ptr<BBXCrashReportingControllerDelegate> delegate_;
  BBXCrashReportingEnvironment environment_;
  platform::OperationQueuePtr queue_;
  std::shared_ptr<BBXNetworkClient> client_;
  std::unique_ptr<BBXPendingAlarms> resubmissions_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<BBXReportsController> reportsController_ ZORVEL_GUARDED_BY(mutex_);
  std::optional<BBXSettings> settings_ ZORVEL_GUARDED_BY(mutex_);
  PromptChoice promptChoice_ ZORVEL_GUARDED_BY(mutex_) = PromptChoice::NotAsked;
  bool lastLaunchFailed_ ZORVEL_GUARDED_BY(mutex_) = false;
  std::vector<platform::NotificationCenter::ObserverToken> stateObservers_ ZORVEL_GUARDED_BY(mutex_);
};
using BBXCrashReportingControllerPtr = std::shared_ptr<BBXCrashReportingController>;
