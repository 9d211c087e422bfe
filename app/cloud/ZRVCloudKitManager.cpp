#include "app/cloud/ZRVCloudKitManager.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/cloud/ZRVCloudKitManagerInternal.h"
#include "platform/cloud/cloud_operations.h"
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
const std::string kCreateZone = "making of the zone";
const std::string kCreateSubscription = "making of the subscription";

// What stands still while `what` fails: the uploads and the refetch they wait for hold this
// computer's changes, a fetch a push started the other computers', and the checks and the set-up,
// which the uploads wait for and which come before any fetch, both.
ZRVCloudKitHeld heldBy(const std::string& what) {
  if (what == kFetchAfterPush) return ZRVCloudKitHeld::Incoming;
  if (what == kRefetch || what == ZRVCloudKitManager::kUnplacedUploads) return ZRVCloudKitHeld::Outgoing;
  return ZRVCloudKitHeld::Both;
}

ZRVCloudKitHeld joined(ZRVCloudKitHeld a, ZRVCloudKitHeld b) { return a == b ? a : ZRVCloudKitHeld::Both; }

// How an upload fails, for telling whether it keeps failing the same way: the error's domain, code
// and the SQLSTATE of the server's answer.
std::string failureWay(const platform::Error& error) {
  return error.domain() + "/" + std::to_string(error.code()) + "/" + platform::cloudServerState(error);
}

// The failures of what fails so that make it count as failing for good: at least this many tries.
constexpr std::uint64_t kStillFailingTries = 3;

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
    pushSession.jitter = self.options_.jitter;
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
    self.seenSetting_ = self.container_->configuration().connectionString;
    self.followAccountHostOnFlowQueue();
    self.checkOnFlowQueue();
    self.watchSettingOnFlowQueue();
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
    noteWentThroughOnFlowQueue(step);
  }
  if (error) {
    checkQueue_->cancelAllOperations();
    if (error->code() == ZRVCloudKitManagerErrorAuthentication) handleNotAuthenticated();
    retryLaterOnFlowQueue(step, error->code() == ZRVCloudKitManagerErrorNetwork);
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
  const bool makesZone = std::dynamic_pointer_cast<ZRVCloudKitManagerCreateZoneOperation>(operation) != nullptr;
  const bool makesZoneOrSubscription =
      makesZone || std::dynamic_pointer_cast<ZRVCloudKitManagerCreateZoneSubscriptionOperation>(operation);
  const std::string& step = makesZone ? kCreateZone : makesZoneOrSubscription ? kCreateSubscription : kFetchAfterLaunch;
  if (!succeed) {
    cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ configuring cloud kit error: %{public}@",
                kCloudKitManagerClassName, "cloudKitManagerSetupOperation:succeed:error:", describeError(error));
    // A cancelled step (no error) is left for the next pass of the flow.
    if (error) {
      noteAccountProblemOnFlowQueue(error);
      // Making the zone or its subscription has a notice of its own (noteSetupRefused), but for a
      // request the server cancelled, which is told as any step's.
      const ErrorPtr underlying = error->underlyingError();
      const bool cancelled = underlying && platform::isCloudRequestCancelled(*underlying);
      if (!makesZoneOrSubscription || cancelled) noteStepFailedOnFlowQueue(step, error);
      if (isZoneMissingError(*error))
        noteZoneMissingOnFlowQueue();
      else if (makesZoneOrSubscription && !cancelled)
        noteSetupRefusedOnFlowQueue(error);
      retryLaterOnFlowQueue(step, error->code() == ZRVCloudKitManagerErrorNetwork);
    }
    return;
  }
  noteSyncWorkedOnFlowQueue();
  noteUnplacedGoneOnFlowQueue(step, "the " + step + " goes through");
  noteWentThroughOnFlowQueue(step);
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
  if (settingWatchScheduled_) return;
  settingWatchScheduled_ = true;
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  flowQueue_->after(options_.settingCheckInterval, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->settingWatchScheduled_ = false;
    self->checkUploadsGoThroughOnFlowQueue();
    self->noteUploadsWentThroughOnFlowQueue();
    const platform::CloudConfiguration configuration = self->container_->configuration();
    if (self->failedSetting_ || self->accountNotice_) {
      // An upload went through since the problem (a retry, with the setting as it was or mended):
      // the account works again, as on the server it may.
      if (self->extension_ && self->extension_->uploadOutcomeCount() != self->uploadsWhenFailed_)
        self->noteSyncWorkedOnFlowQueue();
      else if (!configuration.isConfigured())
        self->withdrawAccountNoticeOnFlowQueue("the account's setting was removed");
    }
    const bool changed = self->seenSetting_ && configuration.connectionString != *self->seenSetting_;
    const bool mended = self->failedSetting_ && configuration.connectionString != *self->failedSetting_;
    self->seenSetting_ = configuration.connectionString;
    if (changed || mended) {
      // Taken at once, as after a first failure: the sessions of the setting before serve no more,
      // however long they would go on, and the push connection is made again with this one, so that
      // a setting that does not work is told now, and a mended one syncs now.
      cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ the account's setting changed: it is tried now",
                  kCloudKitManagerClassName, "watchSetting");
      self->failedSetting_.reset();
      self->resetRetryOnFlowQueue();
      self->continueOnFlowQueue();
      static_cast<void>(self->container_->reloadConfiguration());  // a change a request read first counts too
    }
    self->watchSettingOnFlowQueue();
  });
}

// ---- Uploads that keep failing ----

bool ZRVCloudKitManager::noteUploadsFailingOnFlowQueue(const ErrorPtr& error) {
  uploadsWhenUploadFailed_ = extension_ ? extension_->uploadOutcomeCount() : 0;
  // The first change set, and whether it keeps failing the same way.
  const DZCKChangeSetPtr first = extension_ ? extension_->currentChangeSet() : nullptr;
  const std::string uuid = first && first->uuid() ? *first->uuid() : std::string();
  const std::string way = error ? failureWay(*error) : std::string();
  if (!firstFailing_ || firstFailing_->uuid != uuid || firstFailing_->way != way)
    firstFailing_ = FirstFailing{uuid, way, platform::Date::now(), 0, {}};
  ++firstFailing_->tries;
  // Judged before it is told: a change set set aside is told as such, not as still failing.
  const bool judging = judgeFirstChangeSetOnFlowQueue(error);
  noteUnplacedFailureOnFlowQueue(std::string(kUnplacedUploads), error);
  return judging;
}

void ZRVCloudKitManager::checkUploadsGoThroughOnFlowQueue() {
  if (!stalled_.contains(std::string(kUnplacedUploads)) || !extension_) return;
  const bool wentThrough = extension_->uploadOutcomeCount() != uploadsWhenUploadFailed_;
  if (!wentThrough && extension_->numberOfPendingChangeSets() > 0) return;
  noteUnplacedGoneOnFlowQueue(std::string(kUnplacedUploads),
                              wentThrough ? "uploads go through again" : "nothing is left to send");
}

void ZRVCloudKitManager::noteUnplacedFailureOnFlowQueue(const std::string& what, const ErrorPtr& answer) {
  const platform::Date now = platform::Date::now();
  auto [stall, fresh] = stalled_.try_emplace(what, Stall{now, 0, nullptr});
  ++stall->second.tries;
  stall->second.answer = answer;
  if (fresh) {
    if (what == kUnplacedUploads)
      cloudKitLog(ZRVLogType::Error,
                  "%{public}@ - %{public}@ uploads fail in a way Zorvel cannot place: the user is told, and they are "
                  "tried again until one goes through: %{public}@",
                  kCloudKitManagerClassName, "noteUnplacedFailure", describeError(answer));
    else if (isNotStoredError(answer))
      cloudKitLog(ZRVLogType::Error,
                  "%{public}@ - %{public}@ the %{public}@ fetches changes this store does not take: the user is told, "
                  "and it is tried again until they are stored: %{public}@",
                  kCloudKitManagerClassName, "noteUnplacedFailure", what, describeError(answer));
    else
      cloudKitLog(ZRVLogType::Error,
                  "%{public}@ - %{public}@ the %{public}@ fails in a way Zorvel cannot place: the user is told, and "
                  "it is tried again until it goes through: %{public}@",
                  kCloudKitManagerClassName, "noteUnplacedFailure", what, describeError(answer));
  }
  ZRVCloudKitHeld held = heldBy(what);
  for (const auto& entry : stalled_) held = joined(held, heldBy(entry.first));
  // Until the fetch after launch goes through, the uploads wait for it: any fetch that fails then
  // (one a push started beside it) holds this computer's changes too.
  if (flags_.needsFetchRecordChangesAfterAppLaunch) held = joined(held, ZRVCloudKitHeld::Both);
  // The longest-standing failure, when it has stood for stillFailingAfter over a few tries.
  const auto longest = std::min_element(stalled_.begin(), stalled_.end(),
                                        [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
  const bool stillDue = !toldStill_ && !judging_ &&
                        now.timeIntervalSince(longest->second.since) >= options_.stillFailingAfter &&
                        longest->second.tries >= kStillFailingTries;
  // Told once while anything fails so, the first answer named; again when more stands still, and
  // once when it has stood for long (a notice told so stays so).
  if (!unplacedNotice_ || stillDue || (toldHeld_ && held != *toldHeld_)) {
    std::optional<ZRVCloudKitStillFailing> known;
    if (stillDue || toldStill_) {
      const Stall& standing = longest->second;
      known.emplace();
      known->seconds = now.timeIntervalSince(standing.since);
      known->tries = standing.tries;
      known->waiting = extension_ ? extension_->numberOfPendingChangeSets() : 0;
      if (stillDue)
        cloudKitLog(ZRVLogType::Error,
                    "%{public}@ - %{public}@ the %{public}@ still fails after %f s and %lu tries: the user is told "
                    "again: %{public}@",
                    kCloudKitManagerClassName, "noteUnplacedFailure", longest->first, known->seconds,
                    static_cast<unsigned long>(known->tries), describeError(standing.answer));
      toldStill_ = true;
    }
    toldHeld_ = held;
    tellUnplacedOnFlowQueue(known ? longest->second.answer : answer, known);
  }
  watchSettingOnFlowQueue();
}

void ZRVCloudKitManager::tellUnplacedOnFlowQueue(const ErrorPtr& answer,
                                                 const std::optional<ZRVCloudKitStillFailing>& still) {
  if (unplacedNotice_) withdrawFromUser(unplacedNotice_);
  unplacedNotice_ = uploadsFailingNotification(answer, toldHeld_.value_or(ZRVCloudKitHeld::Outgoing), still);
  deliverStateNotice(unplacedNotice_);
}

void ZRVCloudKitManager::noteStepFailedOnFlowQueue(const std::string& step, const ErrorPtr& error) {
  if (const ErrorPtr answer = unplacedServerAnswer(error))
    noteUnplacedFailureOnFlowQueue(step, answer);
  else if (isNotStoredError(error))
    noteUnplacedFailureOnFlowQueue(step, error);
}

void ZRVCloudKitManager::noteUnplacedGoneOnFlowQueue(const std::string& what, const std::string& why) {
  if (what == kUnplacedUploads) firstFailing_.reset();
  if (stalled_.erase(what) == 0) return;
  cloudKitLog(ZRVLogType::Info, "%{public}@ - %{public}@ %{public}@", kCloudKitManagerClassName, "noteUnplacedFailure",
              why);
  if (!stalled_.empty() || !unplacedNotice_) return;
  withdrawFromUser(unplacedNotice_);
  unplacedNotice_.reset();
  toldHeld_.reset();
  toldStill_ = false;
}

bool ZRVCloudKitManager::judgeFirstChangeSetOnFlowQueue(const ErrorPtr& error) {
  if (judging_) return true;  // the verdict under way retries
  // Only an answer of the server tells of a change set: what the store or the network fail at does not.
  if (!extension_ || !error || platform::cloudServerState(*error).empty() || !firstFailing_ ||
      firstFailing_->tries < kStillFailingTries ||
      platform::Date::now().timeIntervalSince(firstFailing_->since) < options_.stillFailingAfter)
    return false;
  const std::vector<DZCKChangeSetPtr> pending = extension_->pendingChangeSets();
  if (pending.size() < 2 || pending[0]->uuid() != firstFailing_->uuid || !pending[0]->databaseIdentifier())
    return false;
  const DZCKChangeSetPtr& first = pending[0];
  // The change set to try it against: the first behind it that changes none of its records.
  std::set<DZCKRecordIDKey> records;
  const auto keysOf = [](const DZCKChangeSet& changeSet) {
    std::vector<DZCKRecordIDKey> keys;
    for (const auto& id : changeSet.recordIDsToSave())
      if (id) keys.push_back(DZCKKeyForRecordID(*id));
    for (const auto& id : changeSet.recordIDsToDelete())
      if (id) keys.push_back(DZCKKeyForRecordID(*id));
    return keys;
  };
  for (const DZCKRecordIDKey& key : keysOf(*first)) records.insert(key);
  DZCKChangeSetPtr behind;
  for (std::size_t i = 1; i < pending.size() && !behind; ++i) {
    const std::vector<DZCKRecordIDKey> keys = keysOf(*pending[i]);
    if (keys.empty() || pending[i]->databaseIdentifier() != first->databaseIdentifier() ||
        firstFailing_->triedWith.contains(pending[i]->uuid().value_or("")))
      continue;
    if (std::none_of(keys.begin(), keys.end(), [&](const DZCKRecordIDKey& key) { return records.contains(key); }))
      behind = pending[i];
  }
  if (!behind) return false;
  cloudKitLog(ZRVLogType::Error,
              "%{public}@ - %{public}@ change set %{public}@ has failed the same way for %f s: it is tried with change "
              "set %{public}@ behind it, and set aside if the server takes that one only: %{public}@",
              kCloudKitManagerClassName, "judgeFirstChangeSet", firstFailing_->uuid,
              platform::Date::now().timeIntervalSince(firstFailing_->since), behind->uuid().value_or("?"),
              describeError(error));
  judging_ = true;
  auto trial =
      platform::CloudTrialModifyRecordsOperation::make({{first->recordsToSave_noCopy(), first->recordIDsToDelete()},
                                                        {behind->recordsToSave_noCopy(), behind->recordIDsToDelete()}});
  std::weak_ptr<ZRVCloudKitManager> weak = weakSelf();
  const std::string uuid = firstFailing_->uuid;
  // Every change set queued now counts as tried with it when the one behind is refused too: the
  // server refuses more than this one, and a change queued later is the next to try it with.
  std::set<std::string> queued;
  for (const DZCKChangeSetPtr& changeSet : pending) queued.insert(changeSet->uuid().value_or(""));
  trial->setTrialCompletionBlock([weak, uuid, queued](const std::vector<ErrorPtr>& answers, const ErrorPtr& failed) {
    auto manager = weak.lock();
    if (!manager) return;
    manager->onFlowQueue([answers, failed, uuid, queued](ZRVCloudKitManager& self) {
      self.judging_ = false;
      const ErrorPtr refused = answers.size() == 2 ? answers[0] : nullptr;
      const bool behindTaken = answers.size() == 2 && !answers[1];
      const DZCKChangeSetPtr first = self.extension_ ? self.extension_->currentChangeSet() : nullptr;
      const bool stillFirst = first && first->uuid() == uuid;
      if (refused && behindTaken && stillFirst && unplacedServerAnswer(refused)) {
        cloudKitLog(ZRVLogType::Error,
                    "%{public}@ - %{public}@ the server takes the change set behind %{public}@ and refuses it: it is "
                    "refused for good: %{public}@",
                    kCloudKitManagerClassName, "judgeFirstChangeSet", uuid, describeError(refused));
        self.firstFailing_.reset();
        // Sets it aside, tells of its events and resumes; one it cannot set aside is tried again.
        self.handleRefusedChangeSet(refused);
        return;
      }
      cloudKitLog(ZRVLogType::Info,
                  "%{public}@ - %{public}@ the trial of change set %{public}@ sets nothing aside: %{public}@",
                  kCloudKitManagerClassName, "judgeFirstChangeSet", uuid,
                  failed ? describeError(failed)
                         : std::string(!refused ? "the server takes it now" : "the server refuses the one behind too"));
      if (!failed && !refused) {
        // The server takes it now: tried again at once.
        self.continueOnFlowQueue();
        return;
      }
      if (!failed && self.firstFailing_ && self.firstFailing_->uuid == uuid)
        self.firstFailing_->triedWith.insert(queued.begin(), queued.end());
      self.retryLaterOnFlowQueue(std::string(kUnplacedUploads), false);
    });
  });
  databaseForIdentifier(*first->databaseIdentifier())->addOperation(trial);
  return true;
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
  } else if (flags_.needsResume && !judging_) {
    // (While the failing change set is tried, its upload waits for the verdict.)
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
        self.retryLaterOnFlowQueue(kRefetch,
                                   platform::isCloudError(*error, platform::CloudErrorCode::NetworkUnavailable) ||
                                       platform::isCloudError(*error, platform::CloudErrorCode::NetworkFailure));
        return;
      }
      self.noteSyncWorkedOnFlowQueue();
      self.noteUnplacedGoneOnFlowQueue(kRefetch, "the refetch goes through");
      self.noteWentThroughOnFlowQueue(kRefetch);
      self.flags_.needsRefetchMissedRecordIDs = false;
      self.continueOnFlowQueue();
    });
  });
}

// ---- Retries ----

void ZRVCloudKitManager::retryLaterOnFlowQueue(const std::string& what, bool network, bool promptFirst) {
  const platform::Date now = platform::Date::now();
  noteUploadsWentThroughOnFlowQueue();
  backingOff_.insert(what);
  if (what == kUnplacedUploads) doneWhenUploadFailed_ = extension_ ? extension_->doneChangeSetCount() : 0;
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
  // Spread, so that computers that failed together do not come back in step.
  const double share = options_.jitter ? options_.jitter() : platform::cloudRetryJitter();
  const double delay = retryDelay_ * (1 + platform::kCloudRetrySpread * std::clamp(share, 0.0, 1.0));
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

void ZRVCloudKitManager::noteWentThroughOnFlowQueue(const std::string& what) {
  if (backingOff_.erase(what) == 0 || !backingOff_.empty() || retryDelay_ == options_.firstRetryDelay) return;
  cloudKitLog(ZRVLogType::Debug, "%{public}@ - %{public}@ the %{public}@ went through: pauses start from the first",
              kCloudKitManagerClassName, "retryLater", what);
  retryDelay_ = options_.firstRetryDelay;
}

void ZRVCloudKitManager::noteUploadsWentThroughOnFlowQueue() {
  if (!backingOff_.contains(std::string(kUnplacedUploads)) || !extension_ ||
      extension_->doneChangeSetCount() == doneWhenUploadFailed_)
    return;
  noteWentThroughOnFlowQueue(std::string(kUnplacedUploads));
}

void ZRVCloudKitManager::resetRetryOnFlowQueue() {
  retryDelay_ = options_.firstRetryDelay;
  lastFailure_ = platform::Date();
  lastRetry_ = platform::Date();
  backingOff_.clear();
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
        self.noteWentThroughOnFlowQueue(kFetchAfterPush);
        return;
      }
      self.noteAccountProblemOnFlowQueue(error);
      self.noteStepFailedOnFlowQueue(kFetchAfterPush, error);
      // The changes the push announced are still on the server only, and no other push may come
      // for them: the fetch is owed until one succeeds.
      self.fetchOwed_ = true;
      if (error && isZoneMissingError(*error)) self.noteZoneMissingOnFlowQueue();
      self.retryLaterOnFlowQueue(kFetchAfterPush, false);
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
