#include "app/cloud/ZRVCloudKitManager.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/cloud/ZRVCloudKitManagerInternal.h"
#include "platform/system/crypto.h"

using platform::ErrorPtr;
using zrv_detail::cloudKitLog;
using zrv_detail::describeError;
using zrv_detail::kCloudKitManagerClassName;

namespace {

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// The steps of the flow whose failures the server may answer in a way the manager cannot place,
// as the log names them.
const std::string kZoneCheck = "zone check";
const std::string kSubscriptionCheck = "subscription check";
const std::string kFetchAfterLaunch = "fetch after launch";
const std::string kFetchAfterPush = "fetch of the changes a push announced";
const std::string kRefetch = "refetch of the records an upload missed";

// The dependency, or std::invalid_argument naming it when it is null.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> dependency, const char* what) {
  if (!dependency) throw std::invalid_argument(std::string("ZRVCloudKitManager needs ") + what);
  return dependency;
}

// Ends the wait for the step's result once the flow queue has it: the slot holds `answered`.
void takeAnswer(std::shared_ptr<platform::Operation>& step, const platform::Operation& answered) {
  if (step.get() == &answered) step.reset();
}

// What the cloud client's server says outside its answers ("terminating connection due to
// administrator command"), in the log instead of on standard error.
void logCloudServerMessage(const platform::CloudServerMessage& message) {
  const bool trouble = message.severity == "WARNING" || message.severity == "ERROR" || message.severity == "FATAL" ||
                       message.severity == "PANIC";
  cloudKitLog(trouble ? ZRVLogType::Error : ZRVLogType::Info, "%{public}@ - %{public}@ %{public}@",
              kCloudKitManagerClassName, "cloudServerMessage", message.text);
}

// A short tag of the store's file, the same in every run: what the notices of the sync's state of
// its managers carry.
std::string storeTagOf(const ZRVDatabaseManager& databaseManager) {
  const std::optional<std::filesystem::path> path = databaseManager.databasePath();
  return platform::sha1HexString(path ? path->string() : std::string()).substr(0, 16);
}

platform::OperationQueuePtr makeQueue(std::string name, long maxConcurrent) {
  auto queue = platform::OperationQueue::create(std::move(name));
  queue->setSuspended(true);
  if (maxConcurrent > 0) queue->setMaxConcurrentOperationCount(maxConcurrent);
  return queue;
}

}  // namespace

ZRVCloudKitManager::ZRVCloudKitManager(ZRVDatabaseManager::Ptr databaseManager,
                                       std::shared_ptr<ZRVReachabilityManager> reachability,
                                       platform::CloudContainerPtr container, ZRVCloudKitManagerOptions options)
    : databaseManager_(required(std::move(databaseManager), "a database manager")),
      reachability_(required(std::move(reachability), "a reachability manager")),
      container_(container
                     ? std::move(container)
                     : platform::CloudContainer::containerWithIdentifier(std::string(ZRVCloudKitContainerIdentifier))),
      database_(container_->privateCloudDatabase()),
      extension_(databaseManager_->cloudKitExtension()),
      options_(options),
      storeTag_(storeTagOf(*databaseManager_)),
      managerTag_(platform::newUUIDString()),
      flowQueue_(platform::DispatchQueue::createSerial("ZRVCloudKitManager flow")),
      checkQueue_(makeQueue("ZRVCloudKitManager check", 0)),
      setupQueue_(makeQueue("ZRVCloudKitManager setup", 1)),
      fetchQueue_(makeQueue("ZRVCloudKitManager fetch", 1)),
      retryDelay_(options.firstRetryDelay) {}

ZRVCloudKitManager::~ZRVCloudKitManager() {
  if (reachabilityObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(reachabilityObserver_);
}

std::weak_ptr<ZRVCloudKitManager> ZRVCloudKitManager::weakSelf() const {
  return std::static_pointer_cast<ZRVCloudKitManager>(std::const_pointer_cast<platform::Object>(shared_from_this()));
}

void ZRVCloudKitManager::onFlowQueue(std::function<void(ZRVCloudKitManager&)> work) const {
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  flowQueue_->async([weak, work = std::move(work)] {
    if (auto self = weak.lock())
      if (!self->stopped_) work(*self);
  });
}

bool ZRVCloudKitManager::isReachable() const { return reachability_ && reachability_->state() == 1; }

void ZRVCloudKitManager::followAccountHostOnFlowQueue() {
  const platform::CloudConfiguration configuration = container_->configuration();
  // Without an account, or with a setting that names no server it can read, no host is watched:
  // nothing waits for the network then.
  if (reachability_) reachability_->watchHost(configuration.reachabilityHost());
  warnOfExposedSettingOnFlowQueue(configuration);
}

void ZRVCloudKitManager::warnOfExposedSettingOnFlowQueue(const platform::CloudConfiguration& configuration) {
  if (exposedSettingTold_) return;
  const std::optional<std::string> path = configuration.exposedPasswordFile();
  if (!path) return;
  exposedSettingTold_ = true;
  cloudKitLog(ZRVLogType::Error,
              "%{public}@ - %{public}@ the file %{public}@ holds the account's password and grants its group or others "
              "access; permissions should be u=rw (0600) or less",
              kCloudKitManagerClassName, "warnOfExposedSetting", *path);
  deliverStateNotice(exposedSettingNotification(*path));
}

// ---- Start and stop ----

void ZRVCloudKitManager::start() {
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  onFlowQueue([weak](ZRVCloudKitManager& self) {
    if (self.started_) return;
    self.started_ = true;
    platform::setCloudMessageHandler(&logCloudServerMessage);
    if (self.extension_ && !zrv_detail::attachManagerToExtension(*self.extension_, weak))
      cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ the extension was not made by the manager",
                  kCloudKitManagerClassName, "start");
    self.reachabilityObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVReachabilityStateChangedNotification), nullptr, nullptr,
        [weak](const platform::NotificationPtr& notification) {
          if (auto manager = weak.lock()) manager->reachabilityChangedNotificationHandler(notification);
        });
    // The push connection's tries follow the flow's pauses, and its failures are told as a step's.
    platform::CloudPushSessionOptions pushSession;
    pushSession.firstRetryDelay = self.options_.firstRetryDelay;
    pushSession.maxRetryDelay = self.options_.maxRetryDelay;
    pushSession.sessionHandler = [weak](const ErrorPtr& error) {
      if (auto manager = weak.lock()) manager->pushConnectionResult(error);
    };
    self.container_->setPushHandlerWithCompletion(
        [weak](const platform::CloudPushNotification& push, platform::CloudContainer::PushCompletion finished) {
          auto manager = weak.lock();
          if (!manager) return;
          if (push.subscriptionRemoved)
            manager->subscriptionRemovedOnServer();
          else
            manager->fetchChangesAfterPush(std::move(finished));
        },
        std::move(pushSession));
    self.followAccountHostOnFlowQueue();
    self.checkOnFlowQueue();
  });
}

void ZRVCloudKitManager::stop() {
  flowQueue_->sync([this] {
    if (stopped_) return;
    stopped_ = true;
    if (reachabilityObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(reachabilityObserver_);
    reachabilityObserver_ = {};
    if (started_) container_->setPushHandlerWithCompletion(nullptr);
  });
  for (const auto& queue : {checkQueue_, setupQueue_}) {
    queue->cancelAllOperations();
    queue->setSuspended(false);
  }
  platform::MutexLock lock(fetchQueueLock_);
  fetchQueue_->cancelAllOperations();
  fetchQueue_->setSuspended(false);
}

ZRVCloudKitManager::Flags ZRVCloudKitManager::flags() const {
  return flowQueue_->sync([this] { return flags_; });
}

std::vector<std::string> ZRVCloudKitManager::stepHistory() const {
  return flowQueue_->sync([this] { return history_; });
}

void ZRVCloudKitManager::noteStep(std::string step) {
  history_.push_back(std::move(step) + "=" + std::to_string(extension_ ? extension_->suspendCount() : 0));
}

// ---- Check ----

void ZRVCloudKitManager::checkCloudKitConfiguration() {
  onFlowQueue([](ZRVCloudKitManager& self) { self.checkOnFlowQueue(); });
}

void ZRVCloudKitManager::checkOnFlowQueue() {
  std::weak_ptr<ZRVCloudKitManagerCheckOperationDelegate> delegate = weakSelf();
  checkQueue_->setSuspended(true);
  if (flags_.needsCheckZone && !zoneCheck_) {
    zoneCheck_ = platform::make<ZRVCloudKitManagerCheckZoneOperation>(delegate, database_);
    checkQueue_->addOperation(zoneCheck_);
  }
  if (flags_.needsCheckSubscribtion && !subscriptionCheck_) {
    auto subscriptionCheck = platform::make<ZRVCloudKitManagerCheckSubscribtionOperation>(delegate, database_);
    if (zoneCheck_ && !zoneCheck_->isFinished()) subscriptionCheck->addDependency(zoneCheck_);
    subscriptionCheck_ = subscriptionCheck;
    checkQueue_->addOperation(subscriptionCheck);
  }
  checkQueue_->setSuspended(false);
}

void ZRVCloudKitManager::cloudKitManagerCheckOperation(
    const std::shared_ptr<ZRVCloudKitManagerCheckOperation>& operation, bool succeed, const ErrorPtr& error) {
  onFlowQueue([operation, succeed, error](ZRVCloudKitManager& self) {
    self.checkResultOnFlowQueue(operation, succeed, error);
  });
}

void ZRVCloudKitManager::checkResultOnFlowQueue(const std::shared_ptr<ZRVCloudKitManagerCheckOperation>& operation,
                                                bool succeed, const ErrorPtr& error) {
  cloudKitLog(ZRVLogType::Info,
              "%{public}@ - %{public}@, operation: %{public}@, succeed: %{public}@, error: %{public}@",
              kCloudKitManagerClassName, "cloudKitManagerCheckOperation:succeed:error:", operation->description(),
              yesNo(succeed), describeError(error));
  const bool isZoneCheck = std::dynamic_pointer_cast<ZRVCloudKitManagerCheckZoneOperation>(operation) != nullptr;
  takeAnswer(isZoneCheck ? zoneCheck_ : subscriptionCheck_, *operation);
  const std::string& step = isZoneCheck ? kZoneCheck : kSubscriptionCheck;
  if (error) {
    noteAccountProblemOnFlowQueue(error);
    noteStepFailedOnFlowQueue(step, error);
  } else if (!operation->isCancelled()) {
    noteSyncWorkedOnFlowQueue();
    noteUnplacedGoneOnFlowQueue(step, "the " + step + " goes through again");
  }
  if (error) {
    checkQueue_->cancelAllOperations();
    if (error->code() == ZRVCloudKitManagerErrorAuthentication) handleNotAuthenticated();
    retryLaterOnFlowQueue(error->code() == ZRVCloudKitManagerErrorNetwork);
    return;
  }
  bool& checkFlag = isZoneCheck ? flags_.needsCheckZone : flags_.needsCheckSubscribtion;
  bool& createFlag = isZoneCheck ? flags_.needsCreateZone : flags_.needsCreateZoneSubscription;
  checkFlag = false;
  if (succeed)
    clearFlagAndResume(createFlag);
  else
    createFlag = true;
  // A zone the server does not have, but whose records this store had (removed on the server while
  // Zorvel was closed, or another account): the events go to the new zone again, before the
  // uploads it holds up start.
  if (isZoneCheck && !succeed && !operation->isCancelled()) resendEventsOnFlowQueue();
  noteStep(std::string(isZoneCheck ? "zone" : "subscription") + (succeed ? " exists" : " missing"));
  if (!zoneCheck_ && !subscriptionCheck_) configureOnFlowQueue();
}

// ---- Set-up ----

void ZRVCloudKitManager::configureCloudKit() {
  onFlowQueue([](ZRVCloudKitManager& self) { self.configureOnFlowQueue(); });
}

void ZRVCloudKitManager::configureOnFlowQueue() {
  if (!flags_.checked()) {
    checkOnFlowQueue();
    return;
  }
  std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate = weakSelf();
  setupQueue_->setSuspended(true);
  std::shared_ptr<platform::Operation> last;
  auto chain = [&](std::shared_ptr<platform::Operation>& step, bool needed, auto makeStep) {
    if (!needed) return;
    if (step) {
      last = step;
      return;
    }
    std::shared_ptr<platform::Operation> operation = makeStep();
    if (last && !last->isFinished()) operation->addDependency(last);
    step = operation;
    last = operation;
    setupQueue_->addOperation(operation);
  };
  chain(createZone_, flags_.needsCreateZone,
        [&] { return platform::make<ZRVCloudKitManagerCreateZoneOperation>(delegate, database_); });
  chain(createSubscription_, flags_.needsCreateZoneSubscription,
        [&] { return platform::make<ZRVCloudKitManagerCreateZoneSubscriptionOperation>(delegate, database_); });
  chain(launchFetch_, flags_.needsFetchRecordChangesAfterAppLaunch, [&] {
    return platform::make<ZRVCloudKitManagerFetchChangesAfterLaunchOperation>(
        delegate, database_, databaseManager_->backgroundDatabaseConnection());
  });
  setupQueue_->setSuspended(false);
  // Nothing is left to make or fetch (checks that found the zone and subscription after a fetch had
  // already ended): no step's result moves the flow on, so it goes on here, or a resume that waited
  // for them would wait for good.
  if (flags_.configured()) continueOnFlowQueue();
}

void ZRVCloudKitManager::cloudKitManagerSetupOperation(
    const std::shared_ptr<ZRVCloudKitManagerSetupOperation>& operation, bool succeed, const ErrorPtr& error) {
  onFlowQueue([operation, succeed, error](ZRVCloudKitManager& self) {
    self.setupResultOnFlowQueue(operation, succeed, error);
  });
}

void ZRVCloudKitManager::setupResultOnFlowQueue(const std::shared_ptr<ZRVCloudKitManagerSetupOperation>& operation,
                                                bool succeed, const ErrorPtr& error) {
  for (std::shared_ptr<platform::Operation>* step : {&createZone_, &createSubscription_, &launchFetch_})
    takeAnswer(*step, *operation);
  const bool makesZoneOrSubscription =
      std::dynamic_pointer_cast<ZRVCloudKitManagerCreateZoneOperation>(operation) ||
      std::dynamic_pointer_cast<ZRVCloudKitManagerCreateZoneSubscriptionOperation>(operation);
  if (!succeed) {
    cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ configuring cloud kit error: %{public}@",
                kCloudKitManagerClassName, "cloudKitManagerSetupOperation:succeed:error:", describeError(error));
    // A cancelled step (no error) is left for the next pass of the flow.
    if (error) {
      noteAccountProblemOnFlowQueue(error);
      // Making the zone or its subscription has a notice of its own (noteSetupRefused).
      if (!makesZoneOrSubscription) noteStepFailedOnFlowQueue(kFetchAfterLaunch, error);
      if (isZoneMissingError(*error))
        noteZoneMissingOnFlowQueue();
      else if (makesZoneOrSubscription)
        noteSetupRefusedOnFlowQueue(error);
      retryLaterOnFlowQueue(error->code() == ZRVCloudKitManagerErrorNetwork);
    }
    return;
  }
  noteSyncWorkedOnFlowQueue();
  if (!makesZoneOrSubscription) noteUnplacedGoneOnFlowQueue(kFetchAfterLaunch, "the fetch after launch goes through");
  if (makesZoneOrSubscription && setupNotice_) {
    cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ the zone and its subscription can be made again",
                kCloudKitManagerClassName, "noteSetupRefused");
    withdrawFromUser(setupNotice_);
    setupNotice_.reset();
  }
  resetRetryOnFlowQueue();
  if (std::dynamic_pointer_cast<ZRVCloudKitManagerCreateZoneOperation>(operation)) {
    clearFlagAndResume(flags_.needsCreateZone);
    noteStep("create zone");
  } else if (std::dynamic_pointer_cast<ZRVCloudKitManagerCreateZoneSubscriptionOperation>(operation)) {
    clearFlagAndResume(flags_.needsCreateZoneSubscription);
    noteStep("create subscription");
  } else {
    clearFlagAndResume(flags_.needsFetchRecordChangesAfterAppLaunch);
    noteStep("fetch after launch");
  }
  if (flags_.configured()) continueOnFlowQueue();
}

void ZRVCloudKitManager::clearFlagAndResume(bool& flag) {
  if (!flag) return;
  flag = false;
  if (extension_) extension_->resume();
}

void ZRVCloudKitManager::setFlagAndSuspend(bool& flag) {
  if (flag) return;
  flag = true;
  if (extension_) extension_->suspend();
}

// ---- A zone gone from the server ----

void ZRVCloudKitManager::noteZoneMissingOnFlowQueue() {
  if (flags_.needsCreateZone) return;  // being made already
  cloudKitLog(ZRVLogType::Error,
              "%{public}@ - %{public}@ the zone %{public}@ is gone from the server: it is made again and this "
              "machine's events are sent again; an event deleted on another computer that this one has not heard "
              "of, if there is one, comes back so, as the word of its deletion went with the zone",
              kCloudKitManagerClassName, "noteZoneMissing", std::string(ZRVCloudKitZoneName));
  // Its subscription went with it. The uploads also wait for a fetch of the zone made anew (from its
  // start: the change token is of the zone that went), which brings what another machine sent there.
  setFlagAndSuspend(flags_.needsCreateZone);
  setFlagAndSuspend(flags_.needsCreateZoneSubscription);
  setFlagAndSuspend(flags_.needsFetchRecordChangesAfterAppLaunch);
  resendEventsOnFlowQueue();
  noteStep("zone gone");
  resetRetryOnFlowQueue();
  continueOnFlowQueue();
}

void ZRVCloudKitManager::subscriptionRemovedOnServer() {
  onFlowQueue([](ZRVCloudKitManager& self) { self.subscriptionRemovedOnFlowQueue(); });
}

void ZRVCloudKitManager::subscriptionRemovedOnFlowQueue() {
  cloudKitLog(ZRVLogType::Error,
              "%{public}@ - %{public}@ the subscription %{public}@ was removed on the server: the zone and its "
              "subscription are looked for again",
              kCloudKitManagerClassName, "subscriptionRemoved", std::string(ZRVCloudKitSubscriptionID));
  // As at the start: checked, made where missing (a zone missing has the events sent again), and
  // fetched before the uploads go on. Each flag set holds a suspension of its own.
  flags_.needsCheckZone = true;
  flags_.needsCheckSubscribtion = true;
  setFlagAndSuspend(flags_.needsCreateZone);
  setFlagAndSuspend(flags_.needsCreateZoneSubscription);
  setFlagAndSuspend(flags_.needsFetchRecordChangesAfterAppLaunch);
  noteStep("subscription removed");
  resetRetryOnFlowQueue();
  checkOnFlowQueue();
}

void ZRVCloudKitManager::noteSetupRefusedOnFlowQueue(const ErrorPtr& error) {
  // Not for being offline (the flow waits for the network), an account problem (which has a notice
  // of its own), or a server that asks to be tried later (which it is).
  const ErrorPtr underlying = error ? error->underlyingError() : nullptr;
  if (!error || error->code() == ZRVCloudKitManagerErrorNetwork || !underlying ||
      platform::cloudAccountProblem(*underlying) != platform::CloudAccountProblem::None ||
      platform::isCloudError(*underlying, platform::CloudErrorCode::ServiceUnavailable) ||
      platform::isCloudError(*underlying, platform::CloudErrorCode::NetworkFailure) ||
      platform::isCloudError(*underlying, platform::CloudErrorCode::NetworkUnavailable))
    return;
  const ZRVUserNotificationPtr notification = setupRefusedNotification(underlying);
  if (setupNotice_ && setupNotice_->body() == notification->body()) return;
  cloudKitLog(ZRVLogType::Error,
              "%{public}@ - %{public}@ the zone %{public}@ or its subscription cannot be made on the server: "
              "%{public}@",
              kCloudKitManagerClassName, "noteSetupRefused", std::string(ZRVCloudKitZoneName),
              describeError(underlying));
  if (setupNotice_) withdrawFromUser(setupNotice_);
  setupNotice_ = notification;
  deliverStateNotice(notification);
}

void ZRVCloudKitManager::resendEventsOnFlowQueue() {
  // Written while the uploads wait for the zone: each event goes up as a new record once it exists.
  std::vector<std::string> sent;
  if (!reconnectEventsTheServerHad(&sent))
    cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ the events could not be queued to be sent again",
                kCloudKitManagerClassName, "resendEvents");
  else if (!sent.empty())
    cloudKitLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ %{public}@ sent again to the zone made anew; should another computer have "
                "deleted %{public}@ without this one hearing of it, it comes back on every computer: %{public}@",
                kCloudKitManagerClassName, "resendEvents", zrv_detail::eventsAre(sent.size()),
                std::string(sent.size() == 1 ? "it" : "one of them"),
                ZRVCloudKitDescribeEvents(*databaseManager_->backgroundDatabaseConnection(), sent));
}

// ---- A setting that does not work ----

void ZRVCloudKitManager::noteAccountProblemOnFlowQueue(const ErrorPtr& error) {
  if (!error) return;
  ErrorPtr cloud = error;
  if (cloud->domain() != platform::kCloudErrorDomain) cloud = cloud->underlyingError();
  // Read once: the setting that judges the failure is the one the notice names.
  const platform::CloudConfiguration configuration =
      cloud ? container_->configuration() : platform::CloudConfiguration();
  // The failure of a step under way while the setting changed: nothing of the setting in force now,
  // which the retry tries. Told, it would name what the new setting says (another server or
  // database than the one that failed), or come back once sync has worked with it.
  if (cloud && !container_->isOfSetting(*cloud, configuration)) {
    cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ a failure of a setting changed since is left: %{public}@",
                kCloudKitManagerClassName, "noteAccountProblem", describeError(cloud));
    return;
  }
  const ZRVUserNotificationPtr notification = cloud ? accountProblemNotification(cloud, configuration) : nullptr;
  if (!notification) {
    failedSetting_.reset();
    // No account any more: the setting the notice names is gone, and with it the notice.
    if (cloud && platform::cloudAccountProblem(*cloud) == platform::CloudAccountProblem::NotConfigured)
      withdrawAccountNoticeOnFlowQueue("the account's setting was removed");
    return;
  }
  // The setting as it is now stands for the one that failed: one mended since is seen at the
  // next pass of the flow, a retry.
  failedSetting_ = configuration.connectionString;
  uploadsWhenFailed_ = extension_ ? extension_->uploadOutcomeCount() : 0;
  // Told once until sync works again; a problem that reads otherwise (a setting mended into another
  // fault) takes the place of the one told.
  if (!accountNotice_ || accountNotice_->body() != notification->body()) {
    cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ the configured account does not work: %{public}@",
                kCloudKitManagerClassName, "noteAccountProblem", describeError(cloud));
    if (accountNotice_) withdrawFromUser(accountNotice_);
    accountNotice_ = notification;
    deliverStateNotice(notification);
  }
  watchSettingOnFlowQueue();
}

void ZRVCloudKitManager::noteSyncWorkedOnFlowQueue() {
  failedSetting_.reset();
  withdrawAccountNoticeOnFlowQueue("the configured account works again");
}

void ZRVCloudKitManager::withdrawAccountNoticeOnFlowQueue(const char* why) {
  if (!accountNotice_) return;
  cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ %{public}@", kCloudKitManagerClassName, "noteSyncWorked",
              std::string(why));
  withdrawFromUser(accountNotice_);
  accountNotice_.reset();
}

void ZRVCloudKitManager::pushConnectionResult(const ErrorPtr& error) {
  onFlowQueue([error](ZRVCloudKitManager& self) {
    if (!error) {
      self.noteSyncWorkedOnFlowQueue();
      return;
    }
    cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ the push connection could not be made: %{public}@",
                kCloudKitManagerClassName, "pushConnectionResult", describeError(error));
    // Told as a step's failure; the connection is tried again by itself, after the flow's pauses,
    // or at once when the setting changes.
    self.noteAccountProblemOnFlowQueue(error);
  });
}

void ZRVCloudKitManager::watchSettingOnFlowQueue() {
  if (settingWatchScheduled_ || (!failedSetting_ && !accountNotice_ && !unplacedNotice_)) return;
  settingWatchScheduled_ = true;
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  flowQueue_->after(options_.settingCheckInterval, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->settingWatchScheduled_ = false;
    self->checkUploadsGoThroughOnFlowQueue();
    if (self->failedSetting_ || self->accountNotice_) {
      // An upload went through since the problem (a retry, with the setting as it was or mended):
      // the account works again, as on the server it may.
      if (self->extension_ && self->extension_->uploadOutcomeCount() != self->uploadsWhenFailed_) {
        self->noteSyncWorkedOnFlowQueue();
      } else {
        const platform::CloudConfiguration configuration = self->container_->configuration();
        if (!configuration.isConfigured()) self->withdrawAccountNoticeOnFlowQueue("the account's setting was removed");
        if (self->failedSetting_ && configuration.connectionString != *self->failedSetting_) {
          // Mended (or changed again): tried at once, as after a first failure, and so is the push
          // connection.
          self->failedSetting_.reset();
          self->resetRetryOnFlowQueue();
          self->continueOnFlowQueue();
          self->container_->retryPushConnectionNow();
        }
      }
    }
    self->watchSettingOnFlowQueue();
  });
}

// ---- Uploads that keep failing ----

void ZRVCloudKitManager::noteUploadsFailingOnFlowQueue(const ErrorPtr& error) {
  uploadsWhenUploadFailed_ = extension_ ? extension_->uploadOutcomeCount() : 0;
  noteUnplacedFailureOnFlowQueue(std::string(kUnplacedUploads), error);
}

void ZRVCloudKitManager::checkUploadsGoThroughOnFlowQueue() {
  if (!failingUnplaced_.contains(std::string(kUnplacedUploads)) || !extension_) return;
  const bool wentThrough = extension_->uploadOutcomeCount() != uploadsWhenUploadFailed_;
  if (!wentThrough && extension_->numberOfPendingChangeSets() > 0) return;
  noteUnplacedGoneOnFlowQueue(std::string(kUnplacedUploads),
                              wentThrough ? "uploads go through again" : "nothing is left to send");
}

void ZRVCloudKitManager::noteUnplacedFailureOnFlowQueue(const std::string& what, const ErrorPtr& answer) {
  if (failingUnplaced_.insert(what).second) {
    if (what == kUnplacedUploads)
      cloudKitLog(ZRVLogType::Error,
                  "%{public}@ - %{public}@ uploads fail in a way Zorvel cannot place: the user is told, and they are "
                  "tried again until one goes through: %{public}@",
                  kCloudKitManagerClassName, "noteUnplacedFailure", describeError(answer));
    else
      cloudKitLog(ZRVLogType::Error,
                  "%{public}@ - %{public}@ the %{public}@ fails in a way Zorvel cannot place: the user is told, and "
                  "it is tried again until it goes through: %{public}@",
                  kCloudKitManagerClassName, "noteUnplacedFailure", what, describeError(answer));
  }
  // Told once while anything fails so: the first answer is the one named.
  if (!unplacedNotice_) {
    unplacedNotice_ = uploadsFailingNotification(answer);
    deliverStateNotice(unplacedNotice_);
  }
  watchSettingOnFlowQueue();
}

void ZRVCloudKitManager::noteStepFailedOnFlowQueue(const std::string& step, const ErrorPtr& error) {
  if (const ErrorPtr answer = unplacedServerAnswer(error)) noteUnplacedFailureOnFlowQueue(step, answer);
}

void ZRVCloudKitManager::noteUnplacedGoneOnFlowQueue(const std::string& what, const std::string& why) {
  if (failingUnplaced_.erase(what) == 0) return;
  cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ %{public}@", kCloudKitManagerClassName, "noteUnplacedFailure",
              why);
  if (!failingUnplaced_.empty() || !unplacedNotice_) return;
  withdrawFromUser(unplacedNotice_);
  unplacedNotice_.reset();
}

// ---- Flow ----

void ZRVCloudKitManager::continueCloudKitFlow() {
  onFlowQueue([](ZRVCloudKitManager& self) { self.continueOnFlowQueue(); });
}

void ZRVCloudKitManager::continueOnFlowQueue() {
  followAccountHostOnFlowQueue();
  if (!flags_.configured()) {
    configureOnFlowQueue();
  } else if (flags_.needsRefetchMissedRecordIDs) {
    refetchOnFlowQueue();
  } else if (flags_.needsResume) {
    flags_.needsResume = false;
    if (extension_) extension_->resume();
  }
  if (fetchOwed_ && flags_.configured()) {
    fetchOwed_ = false;
    fetchChangesAfterPush(nullptr);
  }
  cloudKitLog(ZRVLogType::Debug, "%{public}@ - %{public}@ cloud kit suspend count: %li", kCloudKitManagerClassName,
              "continueCloudKitFlow", static_cast<long>(extension_ ? extension_->suspendCount() : 0));
}

void ZRVCloudKitManager::refetchOnFlowQueue() {
  if (refetchRunning_) return;
  DZCKChangeSetPtr changeSet = extension_ ? extension_->currentChangeSet() : nullptr;
  std::vector<platform::CloudRecordIDPtr> recordIDs;
  if (changeSet) recordIDs = changeSet->recordIDsToSave();
  if (recordIDs.empty()) {
    flags_.needsRefetchMissedRecordIDs = false;
    noteUnplacedGoneOnFlowQueue(kRefetch, "nothing is left to refetch");
    continueOnFlowQueue();
    return;
  }
  refetchRunning_ = true;
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  refetchMissedRecordIDs(std::move(recordIDs), [weak](const ErrorPtr& error) {
    auto manager = weak.lock();
    if (!manager) return;
    manager->onFlowQueue([error](ZRVCloudKitManager& self) {
      self.refetchRunning_ = false;
      if (error) {
        cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ refetch missing records IDs error: %{public}@",
                    kCloudKitManagerClassName, "refetchMissedRecordsIDs", describeError(error));
        self.noteAccountProblemOnFlowQueue(error);
        self.noteStepFailedOnFlowQueue(kRefetch, error);
        if (isZoneMissingError(*error)) {
          // Nothing to refetch: the records go up again to the zone made anew.
          self.flags_.needsRefetchMissedRecordIDs = false;
          self.noteUnplacedGoneOnFlowQueue(kRefetch, "the zone is gone: nothing is left to refetch");
          self.noteZoneMissingOnFlowQueue();
        }
        self.retryLaterOnFlowQueue(platform::isCloudError(*error, platform::CloudErrorCode::NetworkUnavailable) ||
                                   platform::isCloudError(*error, platform::CloudErrorCode::NetworkFailure));
        return;
      }
      self.noteSyncWorkedOnFlowQueue();
      self.noteUnplacedGoneOnFlowQueue(kRefetch, "the refetch goes through");
      self.flags_.needsRefetchMissedRecordIDs = false;
      self.continueOnFlowQueue();
    });
  });
}

// ---- Retries ----

void ZRVCloudKitManager::retryLaterOnFlowQueue(bool network, bool promptFirst) {
  const platform::Date now = platform::Date::now();
  // Measured from the last retry too: a failure that the retry after the largest pause meets comes
  // more than that pause after the failure before it, and must not start the pauses over.
  const platform::Date latest = lastRetry_ < lastFailure_ ? lastFailure_ : lastRetry_;
  const bool quiet = now.timeIntervalSince(latest) > options_.maxRetryDelay;
  if (quiet) retryDelay_ = options_.firstRetryDelay;
  lastFailure_ = now;
  // A repair that changed what is sent (reconnected or refetched records) is tried at once, unless
  // failures keep coming.
  if (promptFirst && quiet) {
    continueOnFlowQueue();
    return;
  }
  // Without the network, the next reachable notification moves the flow on: the reachability of
  // the account's server as it is configured now (an account configured or moved since the last
  // pass changes the host watched, whose first answer may be that notification).
  followAccountHostOnFlowQueue();
  if (network && !isReachable()) return;
  if (retryScheduled_) return;
  retryScheduled_ = true;
  const double delay = retryDelay_;
  retryDelay_ = std::min(retryDelay_ * 2, options_.maxRetryDelay);
  cloudKitLog(ZRVLogType::Debug, "%{public}@ - %{public}@ retry in %f s", kCloudKitManagerClassName, "retryLater",
              delay);
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  flowQueue_->after(delay, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->retryScheduled_ = false;
    self->lastRetry_ = platform::Date::now();
    self->continueOnFlowQueue();
  });
}

void ZRVCloudKitManager::resetRetryOnFlowQueue() {
  retryDelay_ = options_.firstRetryDelay;
  lastFailure_ = platform::Date();
  lastRetry_ = platform::Date();
}

void ZRVCloudKitManager::reachabilityChangedNotificationHandler(const platform::NotificationPtr&) {
  if (!isReachable()) return;
  onFlowQueue([](ZRVCloudKitManager& self) {
    self.resetRetryOnFlowQueue();
    self.continueOnFlowQueue();
    self.container_->retryPushConnectionNow();
  });
}

// ---- Fetches ----

void ZRVCloudKitManager::fetchRecordChangesWithCompletionHandler(FetchCompletionHandler handler) {
  auto operation = platform::make<ZRVCloudKitManagerFetchRecordChangesOperation>(
      database_, databaseManager_->backgroundDatabaseConnection());
  operation->setResultBlock(std::move(handler));
  fetchQueueAddOperation(operation);
}

void ZRVCloudKitManager::fetchChangesAfterPush(std::function<void()> finished) {
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  auto operation = platform::make<ZRVCloudKitManagerFetchRecordChangesOperation>(
      database_, databaseManager_->backgroundDatabaseConnection());
  std::weak_ptr<ZRVCloudKitManagerFetchRecordChangesOperation> weakOperation = operation;
  operation->setResultBlock([weak, weakOperation, finished = std::move(finished)](std::uint64_t result) {
    if (finished) finished();
    auto manager = weak.lock();
    if (!manager) return;
    const auto fetch = weakOperation.lock();
    const ErrorPtr error = fetch && result == ZRVCloudKitFetchResultFailed ? fetch->error() : nullptr;
    manager->onFlowQueue([result, error](ZRVCloudKitManager& self) {
      if (result != ZRVCloudKitFetchResultFailed) {
        self.noteSyncWorkedOnFlowQueue();
        self.noteUnplacedGoneOnFlowQueue(kFetchAfterPush, "the fetch of the changes goes through");
        return;
      }
      self.noteAccountProblemOnFlowQueue(error);
      self.noteStepFailedOnFlowQueue(kFetchAfterPush, error);
      // The changes the push announced are still on the server only, and no other push may come
      // for them: the fetch is owed until one succeeds.
      self.fetchOwed_ = true;
      if (error && isZoneMissingError(*error)) self.noteZoneMissingOnFlowQueue();
      self.retryLaterOnFlowQueue(false);
    });
  });
  fetchQueueAddOperation(operation);
}

void ZRVCloudKitManager::refetchMissedRecordIDs(std::vector<platform::CloudRecordIDPtr> recordIDs,
                                                std::function<void(const ErrorPtr&)> handler) {
  auto operation = platform::make<ZRVCloudKitManagerRefetchMissedRecordsOperation>(
      database_, databaseManager_->backgroundDatabaseConnection(), std::move(recordIDs));
  operation->setResultBlock(std::move(handler));
  fetchQueueAddOperation(operation);
}

void ZRVCloudKitManager::fetchQueueAddOperation(const std::shared_ptr<ZRVCloudKitManagerFetchOperation>& operation) {
  // Queued under the lock, so that two callers never both pick the same newest one.
  {
    platform::MutexLock lock(fetchQueueLock_);
    fetchQueue_->setSuspended(true);
    std::shared_ptr<ZRVCloudKitManagerFetchOperation> newest;
    for (const platform::OperationPtr& queued : fetchQueue_->operations()) {
      auto fetch = std::dynamic_pointer_cast<ZRVCloudKitManagerFetchOperation>(queued);
      if (fetch && (!newest || fetch->sequence() > newest->sequence())) newest = fetch;
    }
    if (newest && !newest->isFinished()) operation->addDependency(newest);
    fetchQueue_->addOperation(operation);
    fetchQueue_->setSuspended(stopped_);
  }
  cloudKitLog(ZRVLogType::Debug, "%{public}@ - %{public}@ fetch queue added operation: %{public}@",
              kCloudKitManagerClassName, "fetchQueueAddOperation:", operation->description());
}

std::vector<platform::OperationPtr> ZRVCloudKitManager::fetchQueueOperations() const {
  platform::MutexLock lock(fetchQueueLock_);
  return fetchQueue_->operations();
}

// ---- Change token ----

platform::CloudServerChangeTokenPtr ZRVCloudKitManager::previousServerChangeToken() const {
  return ZRVCloudKitPreviousServerChangeToken(*databaseManager_->backgroundDatabaseConnection());
}

bool ZRVCloudKitManager::dropServerChangeToken() const {
  return ZRVCloudKitDropServerChangeToken(*databaseManager_->backgroundDatabaseConnection());
}

bool ZRVCloudKitManager::storeServerChangeToken(const platform::CloudServerChangeTokenPtr& token) const {
  return ZRVCloudKitStoreServerChangeToken(*databaseManager_->backgroundDatabaseConnection(), token);
}
