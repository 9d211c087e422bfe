/*
 * Checks a server for a newer beta build and offers it to the user. make fills in any missing
 * environment pieces, creates a serial queue and a network client whose retries go through
 * retries_. start subscribes to the settings-available and application-activation notifications,
 * each of which calls checkForUpdate. That call hops onto the serial queue, skips the check while
 * checks are suspended or a request is in flight, builds the request with updateRequest and sends
 * it. The answer comes back on the queue to handleCompletedRequest, which parses it and hands a
 * valid update to didGetUpdate on the main queue. The state the queues share (token cache,
 * in-flight flag, counters, suspension, active update) is read and written under mutex_.
 */
#include "crashreporting/BBXBetaController.h"

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXReportsController.h"
#include "platform/runtime/format.h"
#include "platform/system/console.h"
#include "sdkhost/HBRCertificatePinner.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRSettingsOnboardingManager.h"
#include "sdkhost/HBRURLBuilder.h"
#include "sdkhost/Harbor.h"

using namespace platform;

namespace {

// The text of the "Blackbox" strings table under the key, else the default.
std::string localized(std::string_view key, std::string_view defaultText) {
  return BBXSettings().promptValueForSettingsKey("", key, defaultText);
}

// Every dictionary that betaUpdateWithDictionary rejects gets this error, so
// handleCompletedRequest can always print a description for it.
ErrorPtr badUpdateError() { return Error::make("NSURLErrorDomain", -1017); }

bool isAbsoluteURL(const std::string& text) {
  const std::size_t colon = text.find("://");
  return colon != std::string::npos && colon > 0 && colon + 3 < text.size() &&
         text.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// --- The update ----------------------------------------------------------------------------------

std::optional<BBXBetaUpdate> BBXBetaUpdate::betaUpdateWithDictionary(const nlohmann::json& dictionary,
                                                                     ErrorPtr* error) {
  // "url" is required; "version_string" is optional, and a non-string value is ignored, leaving
  // version as the struct's default.
  if (!dictionary.is_object() || !dictionary.contains("url") || !dictionary["url"].is_string() ||
      !isAbsoluteURL(dictionary["url"].get<std::string>())) {
    if (error) *error = badUpdateError();
    return std::nullopt;
  }
  BBXBetaUpdate update;
  update.url = dictionary["url"].get<std::string>();
  if (dictionary.contains("version_string") && dictionary["version_string"].is_string())
    update.version = dictionary["version_string"].get<std::string>();
  return update;
}

std::string BBXBetaUpdate::promptTitle() { return localized("BlackboxDistributionPromptTitle", "New Build Available"); }

std::string BBXBetaUpdate::promptMessage() {
  // format puts the application's display name in place of %@, or an empty string when there is
  // none.
  std::string text = localized("BlackboxDistributionPromptMessage", "A new version of %@ is available for testing.");
  return format(text, HBRApplicationDisplayName().value_or(""));
}

std::string BBXBetaUpdate::cancelLabel() { return localized("BlackboxDistributionPromptCancelTitle", "Cancel"); }

std::string BBXBetaUpdate::installLabel() { return localized("BlackboxDistributionPromptInstallTitle", "Install"); }

// --- The controller ------------------------------------------------------------------------------

std::shared_ptr<BBXBetaController> BBXBetaController::make(std::weak_ptr<BBXBetaControllerDelegate> delegate,
                                                           BBXBetaEnvironment environment) {
  auto controller = platform::make<BBXBetaController>();
  controller->delegate_ = std::move(delegate);
  // Each environment piece the caller left empty falls back to the process-wide default, so tests
  // can inject only what they need.
  if (!environment.host) environment.host = Harbor::sharedSDK();
  if (!environment.notificationCenter) environment.notificationCenter = NotificationCenter::defaultCenter();
  if (!environment.openURL) environment.openURL = [](const std::string& url) { BBXApplicationOpenURL(url); };
  controller->environment_ = std::move(environment);
  controller->queue_ = DispatchQueue::createSerial(std::string(kBBXKitBundleIdentifier) + ".beta");
  // Tags the queue with a key and value unique to this controller, so code can tell whether it is
  // running on this controller's queue.
  controller->queue_->setSpecific(&controller->queueKey_, &controller->queueKey_);
  controller->client_ =
      HBRNetworkClient::make(nullptr, controller->environment_.pinnedCertificates.value_or(HBRPinnedCertificates()));
  // Must exist before the client's retry scheduler is installed below, since that scheduler posts
  // through it.
  controller->retries_ = std::make_unique<BBXPendingAlarms>(controller->environment_.retryClock);
  if (!controller->client_) {
    BBXDebugLog("[Crahlytics:Beta] Failed to configure networking");
  } else {
    // The client is owned by the controller, so capturing it strongly would keep the controller
    // alive through its own member. Once the controller is gone, scheduled retries are dropped.
    std::weak_ptr<BBXBetaController> weak = controller;
    controller->client_->setRetryScheduler([weak](double seconds, std::function<void()> attempt) {
      if (auto self = weak.lock()) self->retries_->dispatchAfter(DispatchQueue::global(), std::move(attempt), seconds);
    });
  }
  return controller;
}

BBXBetaController::~BBXBetaController() {
  // Observers are only added by a successful start, so there is nothing to remove otherwise.
  if (!observing_) return;
  environment_.notificationCenter->removeObserver(observer_);
  environment_.notificationCenter->removeObserver(foregroundObserver_);
}

std::shared_ptr<BBXBetaController> BBXBetaController::strongSelf() {
  return std::static_pointer_cast<BBXBetaController>(shared_from_this());
}

bool BBXBetaController::isBetaSupported() {
  return !BBXApplicationIsExtension() && HBRApplicationInstallationSource() == 3;
}

std::optional<std::string> BBXBetaController::betaToken() {
  MutexLock lock(mutex_);
  // The cache is filled on first use under the mutex, so callers on different threads share the
  // one answer.
  if (!betaToken_)
    betaToken_ = environment_.betaTokenProvider ? environment_.betaTokenProvider() : std::optional<std::string>();
  return *betaToken_;
}

bool BBXBetaController::start() {
  // Without a token nothing is observed and no check ever runs.
  if (!betaToken()) return false;
  std::weak_ptr<BBXBetaController> weak = strongSelf();
  observer_ = environment_.notificationCenter->addObserver(std::string(HBRSettingsAvailableNotification), nullptr,
                                                           nullptr, [weak](const NotificationPtr&) {
                                                             if (auto self = weak.lock()) self->checkForUpdate();
                                                           });
  // Coming to the front checks too (the application posts its activation).
  foregroundObserver_ = environment_.notificationCenter->addObserver(kBBXApplicationDidBecomeActiveNotification,
                                                                     nullptr, nullptr, [weak](const NotificationPtr&) {
                                                                       if (auto self = weak.lock())
                                                                         self->checkForUpdate();
                                                                     });
  observing_ = true;
  return true;
}

bool BBXBetaController::isRetrying() const {
  MutexLock lock(mutex_);
  return retrying_;
}

std::uint64_t BBXBetaController::completedRequests() const {
  MutexLock lock(mutex_);
  return completedRequests_;
}

bool BBXBetaController::checksSuspended() const {
  MutexLock lock(mutex_);
  return checksSuspended_;
}

std::optional<BBXBetaUpdate> BBXBetaController::activeUpdate() const {
  MutexLock lock(mutex_);
  return activeUpdate_;
}

void BBXBetaController::allowChecks() {
  MutexLock lock(mutex_);
  checksSuspended_ = false;
  // Bumping the suspension number makes any pending end-of-suspension timer stale, so it leaves
  // the flag alone; a later suspension gets a fresh number.
  ++suspension_;
}

std::optional<URLRequest> BBXBetaController::updateRequest() {
  assertOnBetaQueue();
  auto delegate = delegate_.lock();
  if (!delegate) return std::nullopt;
  const BBXSettings settings = delegate->settingsForBetaController(*this);
  std::optional<std::string> endpoint = settings.betaEndpoint();
  std::optional<std::string> token = betaToken();
  const std::string bundle = HBRApplicationEscapedBundleIdentifier();
  // Any missing piece means no request; checkForUpdate then returns without marking a request in
  // flight.
  if (!endpoint || !token || bundle.empty()) return std::nullopt;
  HBRURLBuilder url = HBRURLBuilder::URLWithBase(*endpoint);
  url.appendComponent("/spi/v2/platforms/mac/apps/");
  url.appendComponent(bundle);
  url.appendComponent("/beta_update_check");
  // A missing version is still sent as an empty value under its parameter name.
  auto text = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
  url.appendValue(text(HBRApplicationBuildVersion()), "build_version");
  url.appendValue(text(HBRApplicationDisplayVersion()), "display_version");
  url.appendValue(Value(environment_.host->instanceIdentifier()), "instance");
  url.appendValue(Value(static_cast<std::int64_t>(HBRApplicationInstallationSource())), "source");
  BBXDebugLog(format("[Blackbox:Beta] Beta Update-Check url string: '%@'", url.URLString()));
  URLRequest request =
      BBXReportsController::requestWithServiceHeaders(url.URLString(), 10, delegate->APIKeyForBetaController(*this));
  request.setValue(*token, "X-Blackbox-Beta-Token");
  return request;
}

void BBXBetaController::checkForUpdate() {
  auto self = strongSelf();
  queue_->async([self] {
    // If networking failed to configure in make, checks never run.
    if (!self->client_) return;
    {
      MutexLock lock(self->mutex_);
      // Early exit before building the request; the in-flight flag is claimed under the lock again
      // below, since the lock is released in between.
      if (self->checksSuspended_ || self->retrying_) return;
    }
    BBXDebugLog("[Blackbox:Beta] Loading beta update");
    std::optional<URLRequest> request = self->updateRequest();
    if (!request) return;
    {
      MutexLock lock(self->mutex_);
      if (self->retrying_) return;
      self->retrying_ = true;
    }
    self->client_->startDataTaskWithRequest(
        *request, 10, [self](const std::optional<Bytes>& data, const URLResponsePtr&, const ErrorPtr& error) {
          // The answer is copied back onto the serial queue, so handleCompletedRequest always runs
          // there, as its assertion requires.
          self->queue_->async([self, data, error] { self->handleCompletedRequest(data, error); });
        });
  });
}

void BBXBetaController::handleCompletedRequest(const std::optional<Bytes>& data, const ErrorPtr& error) {
  assertOnBetaQueue();
  // An error, a missing body or an empty body all count as a failed load.
  const bool loaded = !error && data && !data->empty();
  // An answer suspends checks before the request is seen to end, so whoever sees the end sees the
  // suspension too.
  if (loaded) temporarilySuspendChecks();
  {
    // Every outcome ends the request in flight, so a later announcement checks again.
    MutexLock lock(mutex_);
    retrying_ = false;
    // Counts every finished request, whether it loaded or failed.
    ++completedRequests_;
  }
  if (!loaded) {
    BBXDebugLog(format("[Blackbox:Beta] Failed to load update '%@'", error ? error->description() : "no data"));
    return;
  }
  BBXDebugLog("[Blackbox:Beta] Beta update loaded");
  // Parses without throwing; text that is not JSON yields a discarded value instead.
  nlohmann::json json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (json.is_discarded()) {
    consoleLog("[Blackbox:Beta] Unable to read beta update data: not JSON");
    return;
  }
  ErrorPtr parseError;
  std::optional<BBXBetaUpdate> update = BBXBetaUpdate::betaUpdateWithDictionary(json, &parseError);
  if (!update) {
    // betaUpdateWithDictionary sets parseError whenever it returns no update, so the dereference
    // has a value.
    consoleLog("[Blackbox:Beta] Unable to deserialize beta update data: " + parseError->description());
    BBXDebugLog("[Blackbox:Beta] Beta update url is invalid");
    return;
  }
  didGetUpdate(*update);
}

void BBXBetaController::temporarilySuspendChecks() {
  auto delegate = delegate_.lock();
  // The suspension length in seconds comes from the delegate's settings, or 3600 without a
  // delegate; zero or negative turns suspension off.
  const double duration = delegate ? delegate->settingsForBetaController(*this).betaSuspendDuration() : 3600;
  if (duration <= 0) return;
  std::uint64_t suspension = 0;
  {
    MutexLock lock(mutex_);
    checksSuspended_ = true;
    // Each suspension gets its own number. For example, suspensions numbered 4 and then 5 both
    // schedule timers; the timer for 4 sees 5 and does nothing, and only the timer for 5 clears
    // the flag.
    suspension = ++suspension_;
  }
  std::weak_ptr<BBXBetaController> weak = strongSelf();
  BBXDispatchAfter(
      DispatchQueue::main(),
      [weak, suspension] {
        auto self = weak.lock();
        if (!self) return;
        MutexLock lock(self->mutex_);
        if (self->suspension_ == suspension) self->checksSuspended_ = false;
      },
      duration);
}

void BBXBetaController::didGetUpdate(const BBXBetaUpdate& update) {
  auto self = strongSelf();
  DispatchQueue::main()->async([self, update] {
    {
      MutexLock lock(self->mutex_);
      // Stored before prompting, so activeUpdate reports the update even when there is only a
      // console message and no prompt.
      self->activeUpdate_ = update;
    }
    auto presenter = self->environment_.promptPresenter;
    if (!presenter) {
      consoleLog(format("[Blackbox:Beta] %@ %@: %@", BBXBetaUpdate::promptMessage(), update.version, update.url));
      return;
    }
    presenter->present(BBXBetaUpdate::promptTitle(), BBXBetaUpdate::promptMessage(),
                       {BBXBetaUpdate::installLabel(), BBXBetaUpdate::cancelLabel()},
                       [self, update](std::size_t pressed) {
                         // Index 0 is the install label, given first in the button list; any other
                         // button, such as cancel, does nothing.
                         if (pressed != 0) return;
                         self->environment_.openURL(update.url);
                       });
  });
}
