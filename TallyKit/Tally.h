#pragma once

// The analytics kit's public face: a kit of the SDK host ("Tally", registered with the host's kit
// registry by registerKit()), started by the crash kit's start with its beta token (or, without a
// crash kit, by the host with none), and the class methods with which the application and the
// crash kit record events. Each builds one event and hands it to the kit's controller
// (TLYTallyController), whose queue does everything else; nothing is written or sent on the
// caller's thread. Before the kit is started every event method does nothing (events are lost,
// not queued). There is no stop.
//
// Threads: every member may be called on any thread; the start runs once per instance (a
// concurrent or later start, whatever its token, keeps the first controller).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TallyKit/TLYEvent.h"
#include "TallyKit/TLYTallyController.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/system/date.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

class HBRKitRegistry;

class Tally : public platform::Object {
  ZORVEL_CLASS(Tally, platform::Object)

 public:
  static std::shared_ptr<Tally> sharedInstance();
  // An instance of its own (tests, embedding programs); the class methods use the shared one.
  static std::shared_ptr<Tally> make() { return platform::make<Tally>(); }

  // The kit's identity for the SDK host.
  static std::string bundleIdentifier();
  static std::string kitDisplayVersion();
  static std::string kitBuildVersion();
  // Registers "Tally" with the registry (null: the shared one), whose start is initializeIfNeeded.
  static void registerKit(HBRKitRegistry* registry = nullptr);
  // Starts the crash kit when the registry has one (it starts this kit with its token), else this
  // kit with no token.
  static void initializeIfNeeded(HBRKitRegistry* registry = nullptr);

  // Starts the shared instance.
  static void startWithBetaToken(const std::optional<std::string>& betaToken);
  // The start of this instance: at most once (see the banner).
  void startInstanceWithBetaToken(const std::optional<std::string>& betaToken, TLYEnvironment environment = {});
  std::shared_ptr<TLYTallyController> tallyController() const;

  // Hands an event to this instance's controller (nothing before the start).
  void recordEvent(const TLYEventPtr& event);
  void recordCrashEvent(const std::shared_ptr<TLYCrashEvent>& event);

  // --- Events, on the shared instance ---
  static void logSignUpWithMethod(const TLYText& method, const platform::Value& success,
                                  const platform::Value& customAttributes = {});
  static void logLoginWithMethod(const TLYText& method, const platform::Value& success,
                                 const platform::Value& customAttributes = {});
  static void logShareWithMethod(const TLYText& method, const TLYText& contentName, const TLYText& contentType,
                                 const TLYText& contentId, const platform::Value& customAttributes = {});
  static void logInviteWithMethod(const TLYText& method, const platform::Value& customAttributes = {});
  static void logPurchaseWithPrice(const std::optional<TLYDecimal>& price, const TLYText& currency,
                                   const platform::Value& success, const TLYText& itemName, const TLYText& itemType,
                                   const TLYText& itemId, const platform::Value& customAttributes = {});
  static void logLevelStart(const TLYText& levelName, const platform::Value& customAttributes = {});
  static void logLevelEnd(const TLYText& levelName, const platform::Value& score, const platform::Value& success,
                          const platform::Value& customAttributes = {});
  static void logAddToCartWithPrice(const std::optional<TLYDecimal>& price, const TLYText& currency,
                                    const TLYText& itemName, const TLYText& itemType, const TLYText& itemId,
                                    const platform::Value& customAttributes = {});
  static void logStartCheckoutWithPrice(const std::optional<TLYDecimal>& price, const TLYText& currency,
                                        const platform::Value& itemCount, const platform::Value& customAttributes = {});
  static void logRating(const platform::Value& rating, const TLYText& contentName, const TLYText& contentType,
                        const TLYText& contentId, const platform::Value& customAttributes = {});
  static void logContentViewWithName(const TLYText& contentName, const TLYText& contentType, const TLYText& contentId,
                                     const platform::Value& customAttributes = {});
  static void logSearchWithQuery(const TLYText& query, const platform::Value& customAttributes = {});
  static void logCustomEventWithName(const TLYText& name, const platform::Value& customAttributes = {});
  // The previous run crashed at that date (state unknown); no date records nothing.
  static void logPreviousSessionCrashedOnDate(const std::optional<platform::Date>& date);

 private:
  std::once_flag started_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<TLYTallyController> controller_ ZORVEL_GUARDED_BY(mutex_);
};
