/*
 * Drives analytics events from record to upload on one serial background queue. Events enter
 * through enqueueEvent or logCrashEvent, are filtered in recordEvent or recordCrashEvent, and are
 * appended by write operations to the current UUID-named log. Rotation swaps in a fresh path and
 * chains compress, remove log, package, remove gzip and submit. Mutable state (settings_,
 * currentLogURL_, currentLogHasWrites_, the flush timer) is touched only on that queue, as
 * assertOnQueue checks; other threads read it through the blocking readOnQueue. Set-up's clean-up
 * feeds files left by earlier runs into the same chain, and uploader callbacks decide which
 * packages to delete.
 */
#include "TallyKit/TLYTallyController.h"

#include <unistd.h>

#include "TallyKit/TLYActivity.h"
#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYLogOperations.h"
#include "TallyKit/TLYLogger.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/services/private_files.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRCertificatePinner.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"
#include "sdkhost/HBRNetworkResponseHandler.h"
#include "sdkhost/HBRSettingsOnboardingManager.h"
#include "sdkhost/Harbor.h"

using namespace platform;

namespace {

std::string label(std::string_view suffix) { return std::string(kTLYLabelPrefix) + std::string(suffix); }

// Checks existence first, so an already missing file is passed over; a failed removal is ignored.
void removeIfPresent(const std::filesystem::path& path) {
  auto& files = FileManager::defaultManager();
  if (files.fileExists(path)) static_cast<void>(files.removeItem(path));  // met again by the next clean-up
}

}  // namespace

// A per-application root under the caches directory; the events themselves go in its "events"
// subfolder (see make).
std::filesystem::path TLYTallyController::defaultRootDirectory() {
  return std::filesystem::path(FileManager::defaultManager().cachesDirectory()) / std::string(kTLYDataFolderName) /
         HBRApplicationEscapedBundleIdentifier() / "analytics" / "v2";
}

std::shared_ptr<TLYTallyController> TLYTallyController::self() {
  return std::static_pointer_cast<TLYTallyController>(shared_from_this());
}

// Logs both queue names through the debug logger before the thread assertion, so a mismatch shows
// in the console.
void TLYTallyController::assertOnQueue(const char* method) const {
  auto current = OperationQueue::currentQueue();
  if (current != eventQueue_)
    TLYLogger::sharedLogger().log(format("queuing bug in %s: %@ != %@", method,
                                         current ? current->name() : std::string("(null)"), eventQueue_->name()));
  ZORVEL_ASSERT_THREAD(current == eventQueue_, "TLYTallyController: state only on the event queue");
}

// Fills each missing environment piece with the shared default and builds the serial queue, retry
// handler and uploader. It then queues set-up ahead of anything else, so every later operation on
// the queue sees set-up's state.
std::shared_ptr<TLYTallyController> TLYTallyController::make(std::optional<std::string> betaToken,
                                                             TLYEnvironment environment) {
  auto controller = platform::make<TLYTallyController>();
  if (!environment.host) environment.host = Harbor::sharedSDK();
  if (!environment.notificationCenter) environment.notificationCenter = NotificationCenter::defaultCenter();
  if (environment.rootDirectory.empty()) environment.rootDirectory = defaultRootDirectory();
  controller->rootDirectory_ = environment.rootDirectory;
  controller->rootEventDirectory_ = environment.rootDirectory / "events";
  controller->betaToken_ = std::move(betaToken);

  // 1. The queue.
  auto queue = OperationQueue::create(label(".EventQueue"));
  // One operation at a time: this is what lets the controller's state be used on the queue without
  // locks.
  queue->setMaxConcurrentOperationCount(1);
  queue->setQualityOfService(QualityOfService::Background);
  controller->eventQueue_ = queue;
  controller->networkRetryHandler_ = std::make_shared<TLYNetworkRetryHandler>(
      environment.pinnedCertificates ? *environment.pinnedCertificates : HBRPinnedCertificates(),
      environment.retryClock, environment.retryRandom);
  // The uploader gets the controller as a weak delegate, so it does not keep the controller alive.
  controller->uploader_ = TLYUploader::make(queue, std::weak_ptr<TLYUploaderDelegate>(controller));
  controller->environment_ = std::move(environment);

  // 2. Set-up on the queue.
  std::weak_ptr<TLYTallyController> weak = controller;
  // Queued first, so it runs before the events and settings queued below; if the controller is
  // gone by then, nothing happens.
  queue->addOperationWithBlock([weak] {
    if (auto strong = weak.lock()) strong->setUp();
  });

  // 3, 4. Lifecycle notifications and the settings notification.
  auto& center = controller->environment_.notificationCenter;
  for (std::string_view name : {kTLYApplicationWillTerminateNotification, kTLYApplicationWillResignActiveNotification,
                                kTLYApplicationDidBecomeActiveNotification}) {
    // Each lifecycle notification becomes a lifecycle event named after the notification; the
    // observer holds the controller weakly.
    controller->observers_.push_back(
        center->addObserver(std::string(name), nullptr, nullptr, [weak](const NotificationPtr& notification) {
          if (auto strong = weak.lock())
            strong->enqueueEvent(TLYLifecycleEvent::eventWithNotificationName(notification->name()));
        }));
  }
  controller->observers_.push_back(center->addObserver(std::string(HBRSettingsAvailableNotification), nullptr, nullptr,
                                                       [weak](const NotificationPtr&) {
                                                         auto strong = weak.lock();
                                                         if (!strong) return;
                                                         // The host's settings are read on the posting
                                                         // thread, then applied on the queue.
                                                         Value settings = strong->environment_.host->settings();
                                                         strong->eventQueue_->addOperationWithBlock([weak, settings] {
                                                           if (auto strong = weak.lock())
                                                             strong->initializeSettingsIfNeeded(settings);
                                                         });
                                                       }));

  // 5. Installation and launch.
  if (controller->environment_.host->isFirstInstall()) controller->enqueueEvent(TLYLifecycleEvent::installEvent());
  controller->enqueueEvent(TLYLifecycleEvent::appLaunchedEvent());

  // 6. The settings as they stand.
  Value settings = controller->environment_.host->settings();
  // Covers settings downloaded before the observer existed. initializeSettingsIfNeeded ignores nil
  // and any repeat once it holds valid settings, so both this path and the notification may
  // arrive.
  queue->addOperationWithBlock([weak, settings] {
    if (auto strong = weak.lock()) strong->initializeSettingsIfNeeded(settings);
  });

  // 7. No advertising identifier on this system.
  controller->environment_.host->setAdvertisingToken(std::nullopt);
  return controller;
}

TLYTallyController::~TLYTallyController() {
  if (environment_.notificationCenter)
    for (const auto& token : observers_) environment_.notificationCenter->removeObserver(token);
}

void TLYTallyController::setUp() {
  assertOnQueue(__func__);
  // Without the folder every write of an event fails, and is reported, where it happens. The
  // folders are the user's alone (an older version's are made so too).
  static_cast<void>(createPrivateDirectory(rootEventDirectory_, rootDirectory_));
  currentLogURL_ = generateNewLogPath();
  // An empty, invalid TLYSettings: shouldLogEvent then answers true, so events are written from
  // here on. Packages wait in submitPackage until real settings replace this one.
  settings_ = TLYSettings();
  metadata_ = std::make_shared<const TLYMetadata>(*environment_.host, betaToken_);
  // Started here rather than queued, and its crashMetadata() is read straight after;
  // recordCrashEvent writes crashes with that metadata.
  auto rotate =
      platform::make<TLYRotateCrashMetadataOperation>(crashMetadataPathForRootDirectory(rootDirectory_), *metadata_);
  rotate->start();
  previousExecutionMetadata_ = rotate->crashMetadata();
  beaconAnalyticsBridge_ = environment_.beaconAnalyticsClass
                               ? std::make_unique<TLYBeaconAnalyticsBridge>(*environment_.beaconAnalyticsClass)
                               : std::make_unique<TLYBeaconAnalyticsBridge>();
  // Runs last, once the folder, metadata and settings_ exist, because the clean-up reads settings_
  // for its package limit.
  cleanupAndProcessExistingFiles();
}

std::filesystem::path TLYTallyController::generateNewLogPath() const {
  return rootEventDirectory_ / (HBRGenerateUUID() + ".log");
}

// --- Reading the state through the queue ---------------------------------------------------------

template <class Read>
auto TLYTallyController::readOnQueue(Read read) const {
  // Queues a block that copies the value out and waits for it (the second argument). It must not
  // be called from the event queue, where it would wait behind itself.
  auto self = std::static_pointer_cast<const TLYTallyController>(shared_from_this());
  auto result = std::make_shared<decltype(read(*self))>();
  auto operation = BlockOperation::make([self, result, read] { *result = read(*self); });
  eventQueue_->addOperations({operation}, true);
  return *result;
}

std::filesystem::path TLYTallyController::currentLogURL() const {
  return readOnQueue([](const TLYTallyController& c) { return c.currentLogURL_; });
}

TLYSettings TLYTallyController::settings() const {
  // Before set-up has run, settings_ is empty and an invalid default TLYSettings is returned.
  return readOnQueue([](const TLYTallyController& c) { return c.settings_.value_or(TLYSettings()); });
}

bool TLYTallyController::hasFlushTimer() const {
  return readOnQueue([](const TLYTallyController& c) { return c.flushTimer_ != nullptr; });
}

// --- Settings ------------------------------------------------------------------------------------

void TLYTallyController::initializeSettingsIfNeeded(const Value& harborSettings) {
  assertOnQueue(__func__);
  // Nil host settings are ignored, and so are later ones once valid settings are held: the first
  // valid dictionary wins, replacing the empty one set-up installed.
  if (harborSettings.isNil() || (settings_ && settings_->valid())) return;
  settings_ = TLYSettings(harborSettings);
  if (settings_->shouldCollectAnalytics()) {
    TLYLogger::sharedLogger().log(format("Tally enabled with settings: %@", settings_->analyticsSettings()));
    TLYLogger::sharedLogger().log(format("Logging events to %@", rootEventDirectory_.string()));
    // Enabled: the flush timer, both upload timeouts, and a send of every package already waiting
    // in the folder.
    setupFlushTimer();
    uploader_->setDefaultUploadTimeout(settings_->defaultUploadTimeout());
    uploader_->setLowPowerUploadTimeout(settings_->lowPowerUploadTimeout());
    uploadAllMultipartFiles();
  } else {
    TLYLogger::sharedLogger().log("Tally is disabled. Cleaning up.");
    // Disabled: every file in the events folder is deleted, including logs not yet rotated.
    removeAllLogs();
  }
}

bool TLYTallyController::shouldLogEvent() const {
  // Three states: before set-up nothing is logged; with invalid settings (not downloaded yet)
  // events are logged and kept; with valid settings collect_analytics decides.
  if (!settings_) return false;
  if (!settings_->valid()) return true;
  return settings_->shouldCollectAnalytics();
}

bool TLYTallyController::shouldDiscard(const TLYEventPtr& event) const {
  std::optional<std::string> installation = metadata_ ? metadata_->installationId() : std::nullopt;
  std::optional<std::string> beta = metadata_ ? metadata_->betaToken() : std::nullopt;
  // Callers check shouldLogEvent first, so settings_ is present here; with invalid settings the
  // rate is the default 1, which never discards.
  if (!TLYEventFilter::shouldDiscardEvent(event, beta, installation, settings_->samplingRate())) return false;
  TLYLogger::sharedLogger().log(
      format("Application is enabled for sampling, skipping %@", event ? event->name() : std::string()));
  return true;
}

void TLYTallyController::removeAllLogs() {
  assertOnQueue(__func__);
  for (const auto& file : TLYFileUtils::allFilesInDirectory(rootEventDirectory_))
    static_cast<void>(FileManager::defaultManager().removeItem(file));  // what stays is removed next time
}

// --- Recording -----------------------------------------------------------------------------------

void TLYTallyController::logEvent(const TLYEventPtr& event) {
  TLYLogger::sharedLogger().log(format("Logging Tally event: %@", event));
  enqueueEvent(event);
}

// Callable from any thread. An activity operation, started now, holds off sudden and automatic
// termination until it runs. It depends on the record block, and recordEvent adds the write as a
// further dependency, so it finishes only after the write operation.
void TLYTallyController::enqueueEvent(const TLYEventPtr& event) {
  auto activity = TLYActivityOperation::operationByStartingActivityName(
      label(".RecordEvent"), kTLYActivitySuddenTerminationDisabled | kTLYActivityAutomaticTerminationDisabled);
  std::weak_ptr<TLYTallyController> weak = self();
  // Weak, so the block does not keep the activity alive; recordEvent receives null if the activity
  // is already gone.
  std::weak_ptr<Operation> weakActivity = activity;
  auto block = BlockOperation::make([weak, event, weakActivity] {
    auto strong = weak.lock();
    if (strong) strong->recordEvent(event, weakActivity.lock());
  });
  activity->addDependency(block);
  eventQueue_->addOperation(block);
  eventQueue_->addOperation(activity);
}

void TLYTallyController::recordEvent(const TLYEventPtr& event, const std::shared_ptr<Operation>& activity) {
  assertOnQueue(__func__);
  if (!shouldLogEvent() || shouldDiscard(event)) return;
  logEventToBeacon(event);
  auto write = platform::make<TLYWriteEventOperation>(event, metadata_, currentLogURL_);
  if (activity) activity->addDependency(write);
  eventQueue_->addOperation(write);
  // Set now because the write is only queued; recordCrashEvent uses the flag to know the log has
  // lines before the file shows them.
  currentLogHasWrites_ = true;
  // Measures the file as it stands, before this event's queued write runs. With the default 8000,
  // a log of 8001 bytes rotates now, while one of 7990 waits for a later event.
  bool tooLarge =
      static_cast<std::int64_t>(TLYFileUtils::fileSizeAtURL(currentLogURL_)) > settings_->maximumPayloadSize();
  // Events that trigger a flush rotate the log at once, whatever its size.
  if (tooLarge || event->triggersFlush()) rotateAndSubmitCurrentLog();
}

void TLYTallyController::logCrashEvent(const std::shared_ptr<TLYCrashEvent>& event) {
  auto activity = TLYActivityOperation::operationByStartingActivityName(
      label(".RecordCrashEvent"), kTLYActivitySuddenTerminationDisabled | kTLYActivityAutomaticTerminationDisabled);
  std::weak_ptr<TLYTallyController> weak = self();
  std::weak_ptr<Operation> weakActivity = activity;
  auto block = BlockOperation::make([weak, event, weakActivity] {
    if (auto strong = weak.lock()) strong->recordCrashEvent(event, weakActivity.lock());
  });
  activity->addDependency(block);
  eventQueue_->addOperation(block);
  eventQueue_->addOperation(activity);
}

void TLYTallyController::recordCrashEvent(const std::shared_ptr<TLYCrashEvent>& event,
                                          const std::shared_ptr<Operation>& activity) {
  assertOnQueue(__func__);
  if (!event) return;
  TLYLogger::sharedLogger().log(format("Attempting to log %@", event->name()));
  if (!shouldLogEvent() || shouldDiscard(event)) return;
  // A log with lines, written or still queued, is sent first: the crash must travel alone.
  if (currentLogHasWrites_ || ::access(currentLogURL_.c_str(), R_OK) == 0) rotateAndSubmitCurrentLog();
  // Written with the previous execution's metadata from set-up, not with metadata_.
  auto write = platform::make<TLYWriteEventOperation>(event, previousExecutionMetadata_, currentLogURL_);
  if (activity) activity->addDependency(write);
  eventQueue_->addOperation(write);
  currentLogHasWrites_ = true;
  // Rotated straight after, so the crash's log holds this one event.
  rotateAndSubmitCurrentLog();
}

void TLYTallyController::logEventToBeacon(const TLYEventPtr& event) {
  // Nothing is forwarded when the setting is off or no bridge exists; a predefined "purchase"
  // event also needs the purchase setting.
  if (!settings_->shouldForwardToBeaconAnalytics() || !beaconAnalyticsBridge_) return;
  auto predefined = std::dynamic_pointer_cast<TLYPredefinedEvent>(event);
  if (predefined && predefined->predefinedEventName() == "purchase" &&
      !settings_->shouldIncludePurchaseEventsInForwardedBeaconEvents())
    return;
  beaconAnalyticsBridge_->logEvent(event);
}

// --- Rotation and the file chain -----------------------------------------------------------------

void TLYTallyController::rotateAndSubmitCurrentLog() {
  assertOnQueue(__func__);
  // The activity depends on every operation of the chain, keeping termination off until the whole
  // chain has run.
  auto activity = TLYActivityOperation::operationByStartingActivityName(
      label(".RotateAndSubmit"),
      kTLYActivityBackground | kTLYActivitySuddenTerminationDisabled | kTLYActivityAutomaticTerminationDisabled);
  // The path is swapped before the chain is queued, so writes queued after this go to the new log
  // while the old one is compressed.
  std::filesystem::path old = currentLogURL_;
  currentLogURL_ = generateNewLogPath();
  currentLogHasWrites_ = false;
  auto operations = operationsForUncompressedLog(old);
  for (const auto& operation : operations) activity->addDependency(operation);
  for (const auto& operation : operations) eventQueue_->addOperation(operation);
  eventQueue_->addOperation(activity);
}

std::vector<OperationPtr> TLYTallyController::operationsForUncompressedLog(const std::filesystem::path& log) {
  if (TLYFileUtils::extension(log) != "log")
    TLYLogger::sharedLogger().log(format("Error: attempted to submit file with invalid extension %@, should be %@",
                                         TLYFileUtils::extension(log), std::string("log")));
  // Chain: compress, remove log, package, submit. The package step depends on the log removal, so
  // the steps run in that order; the package step is built from the gzip path the compress
  // operation names.
  auto compress = platform::make<TLYCompressLogOperation>(log);
  // The plain log goes once its gzip form is complete.
  std::weak_ptr<TLYCompressLogOperation> weakCompress = compress;
  // Weak, so the chain does not hold the compress operation. The log is removed only when
  // compression reported success; otherwise it stays for the next clean-up.
  auto removeLog = BlockOperation::make([weakCompress, log] {
    auto compress = weakCompress.lock();
    if (compress && compress->success()) removeIfPresent(log);
  });
  removeLog->addDependency(compress);
  std::vector<OperationPtr> operations{compress, removeLog};
  auto rest = operationsForCompressedLog(compress->compressedLogURL());
  if (!rest.empty()) rest.front()->addDependency(removeLog);
  operations.insert(operations.end(), rest.begin(), rest.end());
  return operations;
}

std::vector<OperationPtr> TLYTallyController::operationsForCompressedLog(const std::filesystem::path& compressed) {
  if (TLYFileUtils::extension(compressed) != "gz")
    TLYLogger::sharedLogger().log(format("Error: attempted to submit file with invalid extension %@, should be %@",
                                         TLYFileUtils::extension(compressed), std::string("gz")));
  // The boundary also names the package file, and boundaryFromURL recovers it from that name
  // later.
  std::string boundary = HBRMultipartMimeStreamEncoder::generateBoundary();
  auto package = platform::make<TLYPackageLogOperation>(compressed, boundary);
  // The gzip file goes once the package is complete; without a package there is nothing to send.
  // Whether the package is sent is decided then, by the settings as they are when it exists: the
  // settings' arrival sends the packages already in the folder, so one finished after it must be
  // sent by its own chain, even when the chain was built while the settings were invalid.
  std::weak_ptr<TLYTallyController> weak = self();
  std::weak_ptr<TLYPackageLogOperation> weakPackage = package;
  // A failed package, or one no longer held, leaves the gzip file in place for the next clean-up.
  auto submit = BlockOperation::make([weak, weakPackage, compressed, boundary] {
    auto package = weakPackage.lock();
    if (!package || !package->success()) return;
    removeIfPresent(compressed);
    if (auto strong = weak.lock()) strong->submitPackage(package->packagedLogURL(), boundary);
  });
  submit->addDependency(package);
  return {package, submit};
}

void TLYTallyController::submitPackage(const std::filesystem::path& package, const std::string& boundary) {
  assertOnQueue(__func__);
  // With no valid settings the package stays in the folder; uploadAllMultipartFiles sends it when
  // the settings arrive.
  if (!settings_ || !settings_->valid()) {
    TLYLogger::sharedLogger().log(format("Keeping '%@' until the settings arrive.", boundary));
    return;
  }
  uploadOperationForFileAtURL(package, boundary)->start();
}

std::shared_ptr<TLYUploadOperation> TLYTallyController::uploadOperationForFileAtURL(const std::filesystem::path& file,
                                                                                    const std::string& boundary) {
  // With invalid settings the operation is built without an endpoint and returned already
  // cancelled.
  bool valid = settings_ && settings_->valid();
  auto operation = platform::make<TLYUploadOperation>(uploader_, valid ? settings_->tallyURL() : std::nullopt,
                                                      metadata_ ? metadata_->APIKey() : std::nullopt, file, boundary);
  if (!valid) operation->cancel();
  return operation;
}

// A package's file stem is its boundary: "abc.multipartmime" gives "abc"; any other extension
// gives none.
std::optional<std::string> TLYTallyController::boundaryFromURL(const std::filesystem::path& file) {
  if (TLYFileUtils::extension(file) != "multipartmime") return std::nullopt;
  return file.stem().string();
}

void TLYTallyController::cleanupAndProcessExistingFiles() {
  assertOnQueue(__func__);
  std::weak_ptr<TLYTallyController> weak = self();
  // Called from set-up after settings_ became the empty TLYSettings, so the limit is that invalid
  // settings' default of 100, the same as the fallback here.
  auto cleanup = platform::make<TLYCleanupFilesOperation>(
      rootEventDirectory_, settings_ ? settings_->maxPendingSendFiles() : 100,
      [weak](const TLYCleanupFilesOperation::Files& logs, const TLYCleanupFilesOperation::Files& compressed,
             const TLYCleanupFilesOperation::Files& packages) {
        auto strong = weak.lock();
        if (!strong) return;
        // Leftover logs re-enter the full chain, and leftover gzip files join it at the package
        // step; each is queued behind the clean-up.
        for (const auto& log : logs)
          for (const auto& operation : strong->operationsForUncompressedLog(log))
            strong->eventQueue_->addOperation(operation);
        for (const auto& file : compressed)
          for (const auto& operation : strong->operationsForCompressedLog(file))
            strong->eventQueue_->addOperation(operation);
        // Packages are queued only once the uploader has tried to reconnect its background
        // session.
        strong->uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, packages] {
          auto strong = weak.lock();
          if (!strong) return;
          for (const auto& package : packages)
            if (auto boundary = boundaryFromURL(package))
              strong->eventQueue_->addOperation(strong->uploadOperationForFileAtURL(package, *boundary));
        });
      });
  eventQueue_->addOperation(cleanup);
}

void TLYTallyController::uploadAllMultipartFiles() {
  assertOnQueue(__func__);
  for (const auto& package : TLYFileUtils::filesWithExtension("multipartmime", rootEventDirectory_))
    if (auto boundary = boundaryFromURL(package))
      eventQueue_->addOperation(uploadOperationForFileAtURL(package, *boundary));
}

// --- Flush timer ---------------------------------------------------------------------------------

void TLYTallyController::setupFlushTimer() {
  assertOnQueue(__func__);
  // A zero or negative interval, including the default 0, drops any existing timer.
  double interval = settings_ ? settings_->flushInterval() : 0;
  if (interval <= 0) {
    flushTimer_.reset();
    return;
  }
  std::weak_ptr<TLYTallyController> weak = self();
  flushTimer_ = TLYTimer::make(interval, eventQueue_, label(".TimedEventsFlush"), [weak] {
    if (auto strong = weak.lock()) strong->flushTimerFired();
  });
}

void TLYTallyController::flushTimerFired() {
  assertOnQueue(__func__);
  if (!settings_ || settings_->flushInterval() <= 0) return;
  // A tick rotates only a log already over maximumPayloadSize, e.g. 8100 bytes against the default
  // 8000; smaller logs wait.
  if (static_cast<std::int64_t>(TLYFileUtils::fileSizeAtURL(currentLogURL_)) > settings_->maximumPayloadSize())
    rotateAndSubmitCurrentLog();
}

// --- Upload results ------------------------------------------------------------------------------

std::filesystem::path TLYTallyController::uploaderFilePathForUniqueName(TLYUploader&, const std::string& uniqueName) {
  // The inverse of boundaryFromURL: the unique name "abc" maps to "abc.multipartmime" in the
  // events folder.
  return rootEventDirectory_ / (uniqueName + ".multipartmime");
}

// No error means the upload went through, so the package goes. Errors outside the network domain
// keep it; within that domain only a client error or an unreadable file deletes it.
bool TLYTallyController::shouldDeletePackageAfterUploadError(const ErrorPtr& error) {
  if (!error) return true;
  if (error->domain() != kHBRNetworkErrorDomain) return false;
  // An unexpected answer (-4: a redirect, a captive portal's page, 405, 409, a body of the wrong
  // type) says nothing about the package: the same package may well be taken later.
  return error->code() == kHBRNetworkErrorClientError || error->code() == kTLYUploaderErrorUnreadableFile;
}

void TLYTallyController::uploaderDidFinishUpload(TLYUploader&, const std::string& uniqueName, const ErrorPtr& error) {
  if (error) TLYLogger::sharedLogger().log(format("Failed to upload '%@': %@", uniqueName, error));
  TLYLogger::sharedLogger().log(format("Finished transmission of '%@'.", uniqueName));
  // An empty name would build the path ".multipartmime" in the events folder, so nothing is
  // removed.
  if (uniqueName.empty()) return;
  if (shouldDeletePackageAfterUploadError(error)) {
    removeIfPresent(rootEventDirectory_ / (uniqueName + ".multipartmime"));
  } else {
    TLYLogger::sharedLogger().log(format("Keeping '%@' for a later attempt.", uniqueName));
  }
}

void TLYTallyController::uploaderDidReceiveChallenge(TLYUploader&, URLSession& session,
                                                     const URLAuthenticationChallenge& challenge,
                                                     const URLChallengeCompletionHandler& completionHandler) {
  // Authentication challenges are answered by the retry handler built with the pinned
  // certificates.
  networkRetryHandler_->handleChallenge(challenge, session, completionHandler);
}

void TLYTallyController::uploaderCompletedRequest(TLYUploader&, const URLRequest& request,
                                                  const URLResponsePtr& response, const std::string& uniqueName,
                                                  const ErrorPtr& error, RetryCompletion completion) {
  // The retry handler decides whether to retry; the wrapper only logs the error and the decision
  // before passing both on unchanged.
  networkRetryHandler_->handleCompletedRequest(
      request, response, uniqueName, error, [uniqueName, error, completion](bool retry, const ErrorPtr& answer) {
        if (error) TLYLogger::sharedLogger().log(format("Error transmitting '%@': %@", uniqueName, error));
        if (retry) TLYLogger::sharedLogger().log(format("Scheduling retry for '%@'.", uniqueName));
        completion(retry, answer);
      });
}
