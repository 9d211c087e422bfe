/*
 * Implements the kit's registration and start and the event class methods. registerKit hands the
 * registry an entry whose start runs initializeIfNeeded, which defers to the crash kit when the
 * registry has one with a start hook, else starts the shared instance with no token. The start
 * runs at most once per instance: it makes the controller first and only then publishes it under
 * the mutex, so tallyController may be read from any thread and answers null until then. Each log
 * method builds one predefined or custom event and passes it to the shared instance's recordEvent,
 * which drops it while there is no controller.
 */
#include "TallyKit/Tally.h"

#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYLogger.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/Harbor.h"

using namespace platform;

// A function-local static: made on the first call, with thread-safe initialization, and the same
// instance is answered for the rest of the run.
std::shared_ptr<Tally> Tally::sharedInstance() {
  static const std::shared_ptr<Tally> shared = make();
  return shared;
}

std::string Tally::bundleIdentifier() { return std::string(kTLYBundleIdentifier); }
std::string Tally::kitDisplayVersion() { return std::string(kTLYKitDisplayVersion); }
std::string Tally::kitBuildVersion() { return std::string(kTLYKitBuildVersion); }

void Tally::registerKit(HBRKitRegistry* registry) {
  // The lambda captures the pointer as given, possibly null, so the start resolves the shared
  // registry again when it runs.
  HBRKitRegistry& target = registry ? *registry : HBRKitRegistry::shared();
  target.registerKit({"Tally", bundleIdentifier(), kitDisplayVersion(), kitBuildVersion(),
                      [registry] { initializeIfNeeded(registry); }});
}

void Tally::initializeIfNeeded(HBRKitRegistry* registry) {
  HBRKitRegistry& source = registry ? *registry : HBRKitRegistry::shared();
  auto crashKit = source.kitNamed("Blackbox");
  // A crash kit registered without a start hook counts as none, and this kit then starts with no
  // token.
  if (crashKit && crashKit->initializeIfNeeded) {
    crashKit->initializeIfNeeded();  // its start starts this kit with its token
    return;
  }
  startWithBetaToken(std::nullopt);
}

void Tally::startWithBetaToken(const std::optional<std::string>& betaToken) {
  sharedInstance()->startInstanceWithBetaToken(betaToken);
}

void Tally::startInstanceWithBetaToken(const std::optional<std::string>& betaToken, TLYEnvironment environment) {
  // A second call, whatever its token or environment, does nothing; if the lambda throws, the flag
  // stays unset and a later call tries again.
  std::call_once(started_, [&] {
    if (!environment.host) environment.host = Harbor::sharedSDK();
    // The logger takes the host's debug mode before the first line is logged.
    TLYLogger::sharedLogger().setDebugMode(environment.host->debug());
    TLYLogger::sharedLogger().log("Initialized");
    // The controller is made before the lock is taken, so its construction never runs under
    // mutex_.
    auto controller = TLYTallyController::make(betaToken, std::move(environment));
    MutexLock lock(mutex_);
    controller_ = std::move(controller);
  });
}

std::shared_ptr<TLYTallyController> Tally::tallyController() const {
  // The pointer is copied under the lock, and the caller uses its copy without holding the lock.
  MutexLock lock(mutex_);
  return controller_;
}

void Tally::recordEvent(const TLYEventPtr& event) {
  // Before the start there is no controller and the event is dropped, not queued.
  if (auto controller = tallyController()) controller->logEvent(event);
}

void Tally::recordCrashEvent(const std::shared_ptr<TLYCrashEvent>& event) {
  if (auto controller = tallyController()) controller->logCrashEvent(event);
}

void Tally::logSignUpWithMethod(const TLYText& method, const Value& success, const Value& customAttributes) {
  // The class methods always use the shared instance, never one made with make().
  sharedInstance()->recordEvent(TLYPredefinedEvent::signUpEvent(method, success, customAttributes));
}

void Tally::logLoginWithMethod(const TLYText& method, const Value& success, const Value& customAttributes) {
  sharedInstance()->recordEvent(TLYPredefinedEvent::loginEvent(method, success, customAttributes));
}

void Tally::logShareWithMethod(const TLYText& method, const TLYText& contentName, const TLYText& contentType,
                               const TLYText& contentId, const Value& customAttributes) {
  sharedInstance()->recordEvent(
      TLYPredefinedEvent::shareEvent(method, contentName, contentType, contentId, customAttributes));
}

void Tally::logInviteWithMethod(const TLYText& method, const Value& customAttributes) {
  sharedInstance()->recordEvent(TLYPredefinedEvent::inviteEvent(method, customAttributes));
}

void Tally::logPurchaseWithPrice(const std::optional<TLYDecimal>& price, const TLYText& currency, const Value& success,
                                 const TLYText& itemName, const TLYText& itemType, const TLYText& itemId,
                                 const Value& customAttributes) {
  sharedInstance()->recordEvent(
      TLYPredefinedEvent::purchaseEvent(price, currency, success, itemName, itemType, itemId, customAttributes));
}

void Tally::logLevelStart(const TLYText& levelName, const Value& customAttributes) {
  sharedInstance()->recordEvent(TLYPredefinedEvent::levelStartEvent(levelName, customAttributes));
}

void Tally::logLevelEnd(const TLYText& levelName, const Value& score, const Value& success,
                        const Value& customAttributes) {
  sharedInstance()->recordEvent(TLYPredefinedEvent::levelEndEvent(levelName, score, success, customAttributes));
}

void Tally::logAddToCartWithPrice(const std::optional<TLYDecimal>& price, const TLYText& currency,
                                  const TLYText& itemName, const TLYText& itemType, const TLYText& itemId,
                                  const Value& customAttributes) {
  sharedInstance()->recordEvent(
      TLYPredefinedEvent::addToCartEvent(price, currency, itemName, itemType, itemId, customAttributes));
}

void Tally::logStartCheckoutWithPrice(const std::optional<TLYDecimal>& price, const TLYText& currency,
                                      const Value& itemCount, const Value& customAttributes) {
  sharedInstance()->recordEvent(TLYPredefinedEvent::startCheckoutEvent(price, currency, itemCount, customAttributes));
}

void Tally::logRating(const Value& rating, const TLYText& contentName, const TLYText& contentType,
                      const TLYText& contentId, const Value& customAttributes) {
  sharedInstance()->recordEvent(
      TLYPredefinedEvent::ratingEvent(rating, contentName, contentType, contentId, customAttributes));
}

void Tally::logContentViewWithName(const TLYText& contentName, const TLYText& contentType, const TLYText& contentId,
                                   const Value& customAttributes) {
  sharedInstance()->recordEvent(
      TLYPredefinedEvent::contentViewEvent(contentName, contentType, contentId, customAttributes));
}

void Tally::logSearchWithQuery(const TLYText& query, const Value& customAttributes) {
  sharedInstance()->recordEvent(TLYPredefinedEvent::searchEvent(query, customAttributes));
}

void Tally::logCustomEventWithName(const TLYText& name, const Value& customAttributes) {
  // Custom events are made by TLYCustomEvent rather than from the predefined set.
  sharedInstance()->recordEvent(TLYCustomEvent::make(name, customAttributes));
}

void Tally::logPreviousSessionCrashedOnDate(const std::optional<Date>& date) {
  if (!date) return;
  // The crash event carries only the date and the unknown crash state, and goes to the
  // controller's crash path rather than logEvent.
  sharedInstance()->recordCrashEvent(platform::make<TLYCrashEvent>(*date, TLYCrashEvent::kCrashStateUnknown));
}
