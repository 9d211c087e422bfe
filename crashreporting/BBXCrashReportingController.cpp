/*
 * Drives crash reporting for one launch: on the main thread it decides whether reporting runs,
 * sets up the process crash context for a new report folder, and routes reports left by earlier
 * launches to the delegate, the user prompt or the reports controller. A launch marker file is
 * created at start and removed on the main queue's first turn after set-up, so a launch that dies
 * before then leaves it behind and the next launch treats its reports as urgent. Report work runs
 * on a work queue limited to one operation at a time. The settings cache, the prompt choice, the
 * lazily made reports controller and the observer tokens are shared under mutex_. Failed uploads
 * are retried after a delay through the pending-alarm list.
 */
#include "crashreporting/BBXCrashReportingController.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXException.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXReport.h"
#include "crashreporting/BBXSDKLog.h"
#include "crashreporting/BBXSignal.h"
#include "crashreporting/BBXUserLogging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/services/private_files.h"
#include "platform/system/console.h"
#include "platform/system/decimal_text.h"
#include "platform/system/this_thread.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/Harbor.h"

using namespace platform;

namespace {

// As std::to_string writes it ("%f"), with a decimal point in any locale: it goes into the report.
std::string millisecondsSince(std::uint64_t mark) { return platform::fixedDecimalText(BBXProfileEndTime(mark), 6); }

// The crash-time trampoline: the target is a weak reference to the controller that installed it.
void crashCallbackTrampoline(void* target) {
  // The target was made in startCrashReporter and is never freed. When the controller is already
  // gone, lock() yields null and the crash goes unreported to the delegate.
  auto* controller = static_cast<std::weak_ptr<BBXCrashReportingController>*>(target);
  if (auto strong = controller->lock()) strong->deliverCrashDelegateCallback();
}

// Creates (or truncates) the empty marker file; never through a link in its place.
bool createMarker(const std::string& path) {
  // O_TRUNC empties a marker left by an earlier launch. Only the file's existence matters, so the
  // descriptor is closed at once.
  const int fd = platform::openFileForWriting(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::shared_ptr<BBXCrashReportingController> BBXCrashReportingController::make(
    BBXFileManagerPtr fileManager, std::weak_ptr<BBXCrashReportingControllerDelegate> delegate,
    BBXCrashReportingEnvironment environment) {
  // The controller must live in a shared_ptr because later methods call strongSelf(), which relies
  // on shared_from_this.
  auto controller = platform::make<BBXCrashReportingController>();
  controller->fileManager_ = std::move(fileManager);
  controller->delegate_ = std::move(delegate);
  // With no host given, the shared SDK host is used.
  if (!environment.host) environment.host = Harbor::sharedSDK();
  controller->environment_ = std::move(environment);
  // Reads retryClock from the member: the parameter has just been moved from, so this must follow
  // the move above.
  controller->resubmissions_ = std::make_unique<BBXPendingAlarms>(controller->environment_.retryClock);
  controller->queue_ = OperationQueue::create(std::string(kBBXKitBundleIdentifier) + ".work-queue");
  // One operation at a time makes the work queue serial, so report blocks queued below run in the
  // order they were added.
  controller->queue_->setMaxConcurrentOperationCount(1);
  controller->client_ =
      BBXNetworkClient::make(controller->queue_, controller->fileManager_->rootPath(),
                             std::static_pointer_cast<BBXNetworkClientDelegate>(controller),
                             controller->environment_.pinnedCertificates, controller->environment_.retryClock);
  return controller;
}

BBXCrashReportingController::~BBXCrashReportingController() {
  // Uses the same default centre as subscribeToStateNotifications, so each token goes back to the
  // centre that issued it.
  auto center = environment_.notificationCenter ? environment_.notificationCenter : NotificationCenter::defaultCenter();
  MutexLock lock(mutex_);
  for (const auto& token : stateObservers_) center->removeObserver(token);
}

std::shared_ptr<BBXCrashReportingController> BBXCrashReportingController::strongSelf() {
  return std::static_pointer_cast<BBXCrashReportingController>(shared_from_this());
}

std::shared_ptr<BBXReportsController> BBXCrashReportingController::reportsController() {
  MutexLock lock(mutex_);
  // Made on first use and kept. This controller is its delegate, which needs strongSelf, so it
  // cannot be built inside make().
  if (!reportsController_) {
    reportsController_ = BBXReportsController::make(
        queue_, std::static_pointer_cast<BBXReportsControllerDelegate>(strongSelf()), client_, fileManager_);
  }
  return reportsController_;
}

std::string BBXCrashReportingController::launchMarkerPath() const {
  return (std::filesystem::path(fileManager_->structurePath()) / kLaunchMarkerName).string();
}

bool BBXCrashReportingController::lastLaunchFailed() const {
  MutexLock lock(mutex_);
  return lastLaunchFailed_;
}

BBXCrashReportingController::PromptChoice BBXCrashReportingController::promptChoice() const {
  MutexLock lock(mutex_);
  return promptChoice_;
}

BBXSettings BBXCrashReportingController::settings() {
  {
    MutexLock lock(mutex_);
    // Once a value is cached it is returned for the rest of the controller's life; the delegate is
    // asked again only while nothing is stored.
    if (settings_) return *settings_;
  }
  // The delegate is called without holding the mutex, so a delegate that calls back into the
  // controller does not run under it. If two threads race, both may fetch, but the first value
  // stored wins and both return it. With no delegate, default settings are cached.
  auto delegate = delegate_.lock();
  BBXSettings fetched = delegate ? delegate->settingsForCrashReportingController(*this) : BBXSettings();
  MutexLock lock(mutex_);
  if (!settings_) settings_ = std::move(fetched);
  return *settings_;
}

bool BBXCrashReportingController::needsToPrompt() {
  const PromptChoice choice = promptChoice();
  // A Send or AlwaysSend choice made earlier in this process skips the prompt. DoNotSend or no
  // choice falls back to the settings.
  if (choice == PromptChoice::Send || choice == PromptChoice::AlwaysSend) return false;
  return settings().userPromptEnabled();
}

bool BBXCrashReportingController::delegateNeedsToBeInformedOfReports() {
  auto delegate = delegate_.lock();
  return delegate && delegate->reportingControllerMustInformDelegateOfReports(*this);
}

bool BBXCrashReportingController::canProcessUrgentReports() {
  // Urgent reports go out at once only when the settings allow it, no prompt is needed and the
  // delegate need not see them first.
  return settings().canProcessUrgentReports() && !needsToPrompt() && !delegateNeedsToBeInformedOfReports();
}

bool BBXCrashReportingController::startWithProfilingMark(std::uint64_t profilingMark,
                                                         const std::optional<std::string>& betaToken) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "BBXCrashReportingController: start only on the main thread");
  // An empty escaped identifier stops start-up before any file is touched.
  if (HBRApplicationEscapedBundleIdentifier().empty()) {
    consoleLog("[Blackbox] An application must have a valid bundle idenifier in its Info.plist");
    return false;
  }
  if (!settings().crashReportingEnabled()) {
    consoleLog("[Blackbox:Crash] Reporting is disabled");
    // With reporting disabled, stored reports of earlier launches are wiped rather than kept for
    // later.
    if (!fileManager_->removeContentsOfAllPaths()) consoleLog("[Blackbox:Crash] Unable to remove stored reports");
    return false;
  }
  auto files = fileManager_;
  queue_->addOperationWithBlock([files] { files->removeLegacyDirectories(); });
  // Blocks until the legacy removal has run, so prepareForNewLaunch never sees those directories.
  queue_->waitUntilAllOperationsAreFinished();
  if (!fileManager_->prepareForNewLaunch()) return false;

  const std::string marker = launchMarkerPath();
  bool urgent = false;
  // The marker is removed only on the main queue's first turn after set-up. Finding it here means
  // the last launch ended before that turn, and its reports count as urgent.
  if (std::filesystem::exists(marker)) {
    urgent = true;
    BBXDebugLog("[Blackbox:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
  } else if (!createMarker(marker)) {
    consoleLog("[Blackbox:Crash] Unable to create the launch marker " + marker);
  }
  {
    MutexLock lock(mutex_);
    lastLaunchFailed_ = urgent;
  }
  // Listed before this run's folder is set up below, so the new folder is never handled as an
  // earlier launch's report.
  const std::vector<std::string> earlier = fileManager_->activePathContents();

  (void)createMarker(marker);
  BBXInternalReportPtr report;
  const std::string& execution = environment_.host->executionIdentifier();
  if (auto folder = fileManager_->setupNewPathForExecutionIdentifier(execution))
    report = BBXInternalReport::make(*folder, execution);
  if (!report) consoleLog("[Blackbox:Crash] Unable to setup a new report");
  // When the context cannot start, report is cleared so set-up completion and the start-time
  // record are skipped and the method returns false. Earlier reports are still processed below.
  if (report && !startCrashReporter(report, betaToken)) {
    consoleLog("[Blackbox:Crash] Unable to start crash reporter");
    report = nullptr;
  }
  if (report) crashReportingSetupCompleted(profilingMark);

  processExistingReportPaths(earlier, urgent);
  handleContentsInOtherReportingDirectories();

  if (report) {
    // The elapsed time is taken when the block is queued, not when it runs on the work queue.
    queue_->addOperationWithBlock([elapsed = millisecondsSince(profilingMark)] {
      BBXUserLoggingRecordInternalKeyValue((std::string(kBBXInternalKeyPrefix) + ".kit-start-time").c_str(),
                                           elapsed.c_str());
    });
  }
  return report != nullptr;
}

bool BBXCrashReportingController::startCrashReporter(const BBXInternalReportPtr& report,
                                                     const std::optional<std::string>& betaToken) {
  auto delegate = delegate_.lock();
  // A missing delegate leaves the API key and beta-token pointers null and the install identifier
  // empty.
  const std::optional<std::string> apiKey =
      delegate ? delegate->APIKeyForCrashReportingController(*this) : std::nullopt;
  const std::string installId = delegate ? delegate->installIDForCrashReportingController(*this) : std::string();
  const BBXSettings current = settings();
  const std::string identifier = report->identifier();
  const std::string path = report->path();
  // The context copies what it keeps; these strings outlive the call.
  BBXContextInitData init;
  init.apiKey = apiKey ? apiKey->c_str() : nullptr;
  init.installId = installId.c_str();
  init.sessionId = identifier.c_str();
  init.betaToken = betaToken ? betaToken->c_str() : nullptr;
  init.reportPath = path.c_str();
  init.firstInstall = delegate && delegate->isFirstInstallForCrashReportingController(*this);
  init.errorReportingEnabled = current.errorReportingEnabled();
  init.customExceptionsEnabled = current.customExceptionsEnabled();
  init.maxCustomExceptions = current.maxCustomExceptions();
  init.errorLogBufferSize = current.errorLogBufferSize();
  init.logBufferSize = current.logBufferSize();
  init.maxCustomKeys = current.maxCustomKeys();
  if (delegate && delegate->shouldInstallCrashCallback()) {
    // The context keeps the target for the rest of the process, so it is never freed; the context
    // is set up once per process.
    init.crashCallback = crashCallbackTrampoline;
    init.crashCallbackTarget = new std::weak_ptr<BBXCrashReportingController>(strongSelf());
  }
  // Observers are added only once the context has been initialised.
  if (!BBXContextInitialize(&init)) return false;
  subscribeToStateNotifications();
  return true;
}

void BBXCrashReportingController::subscribeToStateNotifications() {
  auto center = environment_.notificationCenter ? environment_.notificationCenter : NotificationCenter::defaultCenter();
  // Written before anything can change it, so that no notification's value is overwritten.
  BBXUserLoggingRecordInternalKeyValue((std::string(kBBXInternalKeyPrefix) + ".in-background").c_str(), "0");
  std::weak_ptr<BBXCrashReportingController> weak = strongSelf();
  // record returns one observer per state. The literal it captures has static storage, so the
  // pointer stays valid for every notification. Each observer does nothing once the controller is
  // gone.
  auto record = [weak](const char* inBackground) {
    return [weak, inBackground](const NotificationPtr&) {
      if (!weak.lock()) return;
      BBXUserLoggingRecordInternalKeyValue((std::string(kBBXInternalKeyPrefix) + ".in-background").c_str(),
                                           inBackground);
    };
  };
  MutexLock lock(mutex_);
  // Resigning active records "1" and becoming active records "0". The tokens are kept so the
  // destructor can remove them.
  stateObservers_.push_back(
      center->addObserver(kBBXApplicationWillResignActiveNotification, nullptr, nullptr, record("1")));
  stateObservers_.push_back(
      center->addObserver(kBBXApplicationDidBecomeActiveNotification, nullptr, nullptr, record("0")));
}

void BBXCrashReportingController::deliverCrashDelegateCallback() {
  // Runs on the crashing thread inside the signal or terminate handler, so the delegate's
  // detectedCrash runs there as well.
  if (auto delegate = delegate_.lock()) delegate->detectedCrash();
}

void BBXCrashReportingController::crashReportingSetupCompleted(std::uint64_t profilingMark) {
  auto self = strongSelf();
  // Both blocks hold a strong reference, keeping the controller alive until they have run. The
  // handler checks wait 2 seconds after set-up.
  BBXDispatchAfter(
      DispatchQueue::main(),
      [self] {
        // A library started after the kit may have taken its signal or terminate handlers back.
        BBXSignalCheckHandlers();
        BBXExceptionCheckHandlers();
        // Warns only when prompting is on and the delegate is not already told of reports, since
        // in that case nothing may handle the prompt.
        if (self->settings().userPromptEnabled() && !self->delegateNeedsToBeInformedOfReports()) {
          consoleLog(
              "[Blackbox:Crash] WARNING: the user prompt feature is enabled. As of Blackbox 3.0.0, implementing a "
              "user prompt is the application's responsibility. See Blackbox's notes about "
              "-blackboxDidDetectReportForLastExecution:completionHandler:");
        }
      },
      2.0);
  // Removing the marker on the main queue's next turn is what separates a launch that reached its
  // run loop from one that died during start-up.
  DispatchQueue::main()->async([self, profilingMark] {
    std::error_code ignored;
    std::filesystem::remove(self->launchMarkerPath(), ignored);
    self->queue_->addOperationWithBlock([profilingMark] {
      BBXUserLoggingRecordInternalKeyValue((std::string(kBBXInternalKeyPrefix) + ".first-run-loop-time").c_str(),
                                           millisecondsSince(profilingMark).c_str());
    });
  });
}

void BBXCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) {
  auto self = strongSelf();
  for (const std::string& path : paths) {
    BBXInternalReportPtr report = BBXInternalReport::reportWithPath(path);
    // Paths that are not readable reports, or that need no submission, are removed on the work
    // queue, after any block queued before them.
    if (!report || !report->needsToBeSubmitted()) {
      auto files = fileManager_;
      queue_->addOperationWithBlock([files, path] { (void)files->removeItemAtPath(path); });
      continue;
    }
    auto delegate = delegate_.lock();
    if (delegate) delegate->reportingControllerInternalDidDetectReportForLastExecution(*this, report);
    // Urgent reports are submitted at once on this thread instead of waiting for a delegate
    // decision or a prompt.
    if (urgent && canProcessUrgentReports()) {
      if (!reportsController()->prepareAndSubmitReport(report, true, true))
        consoleLog("[Blackbox:Crash] Unable to submit the report at " + path + " at once");
      continue;
    }
    // The delegate's decision may come on any thread; the resulting work always runs on the work
    // queue. Declining deletes the report, and accepting either prompts or submits.
    auto decided = [self, report](bool submit) {
      self->queue_->addOperationWithBlock([self, report, submit] {
        if (!submit) {
          self->deleteReport(report, "[Blackbox:Crash] Removing report at request of delegate");
        } else if (self->needsToPrompt()) {
          self->displayPermissionAlertForReport(report);
        } else {
          self->submitReport(report);
        }
      });
    };
    if (delegate) {
      delegate->reportingControllerDidDetectReportForLastExecution(*this, report, std::move(decided));
    } else {
      // With no delegate, every report is treated as accepted.
      decided(true);
    }
  }
}

void BBXCrashReportingController::submitReport(const BBXInternalReportPtr& report) {
  assertOnWorkQueue();
  if (!reportsController()->prepareAndSubmitReport(report, false, true))
    BBXDebugLog("[Blackbox:Crash] Unable to submit the report at " + report->path());
}

void BBXCrashReportingController::deleteReport(const BBXInternalReportPtr& report, const char* why) {
  assertOnWorkQueue();
  BBXDebugLog(why);
  if (!fileManager_->removeItemAtPath(report->path()))
    consoleLog("[Blackbox:Crash] Unable to remove the report at " + report->path());
}

void BBXCrashReportingController::handleContentsInOtherReportingDirectories() {
  auto self = strongSelf();
  // Both folder lists are taken now, on the calling thread; the blocks work from these snapshots.
  const std::vector<std::string> processing = fileManager_->processingPathContents();
  queue_->addOperationWithBlock([self, processing] {
    // Packaging that an earlier launch did not finish left a hidden partial package; nothing is
    // being packaged now (the urgent reports were, before this block was queued).
    self->fileManager_->removePartialPackagesInPreparedDirectory();
    for (const std::string& path : processing) {
      BBXInternalReportPtr report = BBXInternalReport::reportWithPath(path);
      if (!report) {
        // No report (no readable metadata, or not a folder): nothing can ever package it.
        consoleLog("[Blackbox:Crash] Removing " + path + " from processing: it is no report");
        (void)self->fileManager_->removeItemAtPath(path);  // logged where it fails
        continue;
      }
      // Reports left in processing by an earlier launch are packaged again here, without being
      // uploaded.
      if (!self->reportsController()->prepareAndSubmitReport(report, false, false))
        BBXDebugLog("[Blackbox:Crash] Unable to package the report at " + path);
    }
  });
  const std::vector<std::string> prepared = fileManager_->preparedPathContents();
  // Prepared packages are uploaded only after the background session has reconnected. A path that
  // has disappeared by then is skipped.
  client_->attemptToReconnectBackgroundSessionWithCompletionBlock([self, prepared] {
    self->queue_->addOperationWithBlock([self, prepared] {
      for (const std::string& path : prepared) {
        if (!std::filesystem::exists(path)) continue;
        if (!self->reportsController()->uploadPackagedReportAtPath(path, false))
          BBXDebugLog("[Blackbox:Crash] Unable to upload the package at " + path);
      }
    });
  });
}

void BBXCrashReportingController::displayPermissionAlertForReport(const BBXInternalReportPtr& report) {
  assertOnWorkQueue();
  auto self = strongSelf();
  const BBXSettings current = settings();
  auto presenter = environment_.promptPresenter;
  // Without a presenter, or in an extension, the report is submitted as if the user had agreed.
  if (!presenter || BBXApplicationIsExtension()) {
    // Nothing can ask the user: the report goes as if they had agreed.
    submitReport(report);
    return;
  }
  BBXDebugLog("[Blackbox:Crash] Displaying permission alert");
  DispatchQueue::main()->async([self, report, presenter, current] {
    // The choice is read again on the main thread, because an earlier prompt may have settled it
    // while this block waited.
    const PromptChoice choice = self->promptChoice();
    if (choice == PromptChoice::Send || choice == PromptChoice::AlwaysSend) {
      self->permissionCompleted(report, true, false);
      return;
    }
    if (choice == PromptChoice::DoNotSend) {
      self->permissionCompleted(report, false, false);
      return;
    }
    const std::string always = current.interactivePromptAlwaysSendTitle();
    std::vector<std::string> buttons = {current.interactivePromptSendTitle()};
    if (!always.empty()) buttons.push_back(always);
    buttons.push_back(current.interactivePromptCancelTitle());
    // The cancel button is always last. With an always title the buttons are Send, Always, Cancel,
    // so cancel is 2: pressing 0 submits, 1 submits and remembers, 2 deletes. Without one they are
    // Send, Cancel, so cancel is 1 and hasAlways keeps 1 from counting as always.
    const std::size_t cancel = buttons.size() - 1;
    const bool hasAlways = !always.empty();
    presenter->present(current.interactivePromptTitle(), current.interactivePromptMessage(), buttons,
                       [self, report, cancel, hasAlways](std::size_t pressed) {
                         self->permissionCompleted(report, pressed != cancel, hasAlways && pressed == 1);
                       });
  });
}

void BBXCrashReportingController::permissionCompleted(const BBXInternalReportPtr& report, bool submit, bool always) {
  auto self = strongSelf();
  // The choice is stored before acting, so later reports in this process resolve without asking
  // again. A choice of DoNotSend makes displayPermissionAlertForReport delete each later report.
  queue_->addOperationWithBlock([self, report, submit, always] {
    if (!submit) {
      {
        MutexLock lock(self->mutex_);
        self->promptChoice_ = PromptChoice::DoNotSend;
      }
      self->deleteReport(report, "[Blackbox:Crash] Removing report at request of user");
      return;
    }
    {
      MutexLock lock(self->mutex_);
      self->promptChoice_ = always ? PromptChoice::AlwaysSend : PromptChoice::Send;
    }
    self->submitReport(report);
  });
}

std::optional<BBXSettings> BBXCrashReportingController::settingsForReportsController(BBXReportsController&) {
  return settings();
}

std::optional<std::string> BBXCrashReportingController::APIKeyForReportsController(BBXReportsController&) {
  auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForCrashReportingController(*this) : std::nullopt;
}

std::optional<std::string> BBXCrashReportingController::bundleIdentifierForReportsController(BBXReportsController&) {
  std::string identifier = HBRApplicationEscapedBundleIdentifier();
  // An empty identifier is reported as absent.
  if (identifier.empty()) return std::nullopt;
  return identifier;
}

void BBXCrashReportingController::reportsControllerDidCompletePackageSubmission(BBXReportsController&,
                                                                                const std::string& path,
                                                                                const ErrorPtr& error) {
  // Finished uploads may arrive on the work queue or the main thread, so this method must not
  // assume either one.
  ZORVEL_ASSERT_THREAD(platform::OperationQueue::currentQueue() == queue_ || platform::isMainThread(),
                       "BBXCrashReportingController: finished uploads only on the work queue or the main thread");
  if (!error) {
    BBXDebugLog("[Blackbox:Crash] report submission successful");
    return;
  }
  BBXDebugLog("[Blackbox:Crash] report submission failed with error " + error->description());
  BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: failed to submit report '%s'\n", path.c_str());
  // Only failures are retried; a successful submission just logs.
  scheduleResubmission(path);
}

void BBXCrashReportingController::scheduleResubmission(const std::string& path) {
  std::weak_ptr<BBXCrashReportingController> weak = strongSelf();
  // The weak capture means a pending retry does not keep the controller alive; it is dropped if
  // the controller is gone when it fires. The retry runs on the work queue after
  // kResubmissionDelay.
  resubmissions_->addOperationAfterDelay(
      queue_,
      [weak, path] {
        auto self = weak.lock();
        if (!self) return;
        BBXDebugLog("[Blackbox:Crash] re-attempting report submission");
        if (!self->reportsController()->uploadPackagedReportAtPath(path, false))
          BBXDebugLog("[Blackbox:Crash] Unable to upload the package at " + path);
      },
      kResubmissionDelay);
}

bool BBXCrashReportingController::networkClientCanUseBackgroundSessions(BBXNetworkClient&) {
  auto delegate = delegate_.lock();
  return delegate && delegate->reportingControllerCanUseBackgroundSessions(*this);
}

void BBXCrashReportingController::networkClientDidFinishUploadWithPath(BBXNetworkClient&, const std::string& path,
                                                                       const ErrorPtr& error) {
  // Network results go to the lazily made reports controller, which is created here if nothing
  // made it earlier.
  reportsController()->reportUploadAtPathCompletedWithError(path, error);
}
