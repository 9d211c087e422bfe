#pragma once

// The analytics kit's events and their attributes.
//
// Five kinds: predefined events (twelve fixed kinds with fixed attribute keys, name
// "predefined"), custom events (a caller's name and attributes, name "custom"), lifecycle events
// ("app_installed", "app_launched", "app_terminated", "app_became_inactive",
// "app_became_active"), the crash event ("app_crashed", timed by the crash, not by its record)
// and the session metadata (TLYEventLog.h). Each event has a time, a random upper-case UUID, a
// JSON payload and says whether it forces the current event log to be submitted.
//
// Attributes pass through TLYAttributeDictionary, which enforces the kit's limits: at most 21
// entries (the 22nd and later are refused, replacing an existing key too once the count is
// reached), string keys, string or number values, keys and string values cut to 100 UTF-16 units
// (never inside a surrogate pair: a pair that would straddle the limit is left out whole, so the
// text stays valid and the event can still be written), NaN numbers dropped. Refusals and cuts
// are written to the system log ("[Tally] ...") whatever the debug mode. Prices are exact
// decimals (TLYDecimal) stored in micros (price × 1,000,000, without rounding).
//
// Threads: events are immutable once made; any thread may make and read them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/system/date.h"

// An exact decimal number: sign, significant digits and a power of ten.
class TLYDecimal {
 public:
  TLYDecimal() = default;  // zero
  // Decimal text: optional sign, digits with an optional point, optional exponent ("9.99",
  // "-1e3"); nullopt for anything else.
  static std::optional<TLYDecimal> fromString(std::string_view text);
  static TLYDecimal fromInteger(std::int64_t value);
  // The largest number the platform's decimals hold: (2^128 - 1) × 10^127.
  static TLYDecimal maximum();

  TLYDecimal multipliedByPowerOf10(int power) const;
  // -1, 0 or 1.
  int compare(const TLYDecimal& other) const;
  bool operator==(const TLYDecimal& other) const { return compare(other) == 0; }
  // Plain decimal text without exponent ("9990000", "-0.5").
  std::string stringValue() const;
  // An integer number when the value is whole and fits 64 bits, else the nearest double.
  platform::Value numberValue() const;

 private:
  void normalize();
  bool negative_ = false;
  std::string digits_ = "0";  // no leading or trailing zeros, except the single "0" of zero
  int exponent_ = 0;
};

class TLYAttributeDictionary {
 public:
  static constexpr std::size_t kMaximumAttributeCount = 21;
  static constexpr std::size_t kMaximumStringLength = 100;

  TLYAttributeDictionary() = default;
  // Adds every entry of the dictionary (nothing for another kind) through addAttribute.
  explicit TLYAttributeDictionary(const platform::Value& dictionary);

  // The checks above, in order: nil value or key does nothing; a full dictionary, a key that is
  // not a string, a value that is neither string nor number are refused with a log line.
  void addAttribute(const platform::Value& value, const platform::Value& key);
  // "true" or "false" from a number's boolean value; nil stays nil.
  void addBooleanAttribute(const platform::Value& value, const std::string& key);
  // The price in micros; a price above the largest decimal / 1,000,000 is refused (logged).
  void addPriceAttribute(const std::optional<TLYDecimal>& price, const std::string& key);

  platform::Value dictionaryRepresentation() const { return platform::Value(raw_); }
  std::size_t count() const { return raw_.size(); }
  std::string description() const { return dictionaryRepresentation().description(); }

  static bool validAttributeValue(const platform::Value& value);
  static platform::Value serializeAttributeValue(const platform::Value& value);
  // At most 100 UTF-16 units, cut at a code-point boundary.
  static std::string truncateString(std::string_view text);
  static platform::Value serializeSuccess(const platform::Value& success);
  static platform::Value serializePriceToMicros(const std::optional<TLYDecimal>& price);

 private:
  platform::ValueDictionary raw_;
};

class TLYEvent : public platform::Object {
  ZORVEL_CLASS(TLYEvent, platform::Object)

 public:
  TLYEvent();

  virtual std::string name() const { return "unknown"; }
  virtual platform::Value dictionaryRepresentation() const { return platform::Value(platform::ValueDictionary()); }
  virtual bool triggersFlush() const { return false; }
  virtual platform::Date timestamp() const { return timestamp_; }
  const std::string& identifier() const { return identifier_; }

 private:
  platform::Date timestamp_;
  std::string identifier_;
};
using TLYEventPtr = std::shared_ptr<TLYEvent>;

// Optional text arguments of the factories (nil: no attribute).
using TLYText = std::optional<std::string>;

class TLYPredefinedEvent : public TLYEvent {
  ZORVEL_CLASS(TLYPredefinedEvent, TLYEvent)

 public:
  TLYPredefinedEvent() = default;
  TLYPredefinedEvent(std::string predefinedEventName, TLYAttributeDictionary predefinedAttributes,
                     const platform::Value& customAttributes);

  // `success` is a number whose boolean value counts (nil: none); score, itemCount and rating
  // numbers; customAttributes a dictionary or nil.
  static std::shared_ptr<TLYPredefinedEvent> signUpEvent(const TLYText& method, const platform::Value& success,
                                                         const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> loginEvent(const TLYText& method, const platform::Value& success,
                                                        const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> shareEvent(const TLYText& method, const TLYText& contentName,
                                                        const TLYText& contentType, const TLYText& contentId,
                                                        const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> inviteEvent(const TLYText& method,
                                                         const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> purchaseEvent(const std::optional<TLYDecimal>& price,
                                                           const TLYText& currency, const platform::Value& success,
                                                           const TLYText& itemName, const TLYText& itemType,
                                                           const TLYText& itemId,
                                                           const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> levelStartEvent(const TLYText& levelName,
                                                             const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> levelEndEvent(const TLYText& levelName, const platform::Value& score,
                                                           const platform::Value& success,
                                                           const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> addToCartEvent(const std::optional<TLYDecimal>& price,
                                                            const TLYText& currency, const TLYText& itemName,
                                                            const TLYText& itemType, const TLYText& itemId,
                                                            const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> startCheckoutEvent(const std::optional<TLYDecimal>& price,
                                                                const TLYText& currency,
                                                                const platform::Value& itemCount,
                                                                const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> ratingEvent(const platform::Value& rating, const TLYText& contentName,
                                                         const TLYText& contentType, const TLYText& contentId,
                                                         const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> contentViewEvent(const TLYText& contentName, const TLYText& contentType,
                                                              const TLYText& contentId,
                                                              const platform::Value& customAttributes);
  static std::shared_ptr<TLYPredefinedEvent> searchEvent(const TLYText& query, const platform::Value& customAttributes);

  const std::string& predefinedEventName() const { return predefinedEventName_; }
  const TLYAttributeDictionary& predefinedAttributes() const { return predefinedAttributes_; }
  const TLYAttributeDictionary& customAttributes() const { return customAttributes_; }

  std::string name() const override { return "predefined"; }
  platform::Value dictionaryRepresentation() const override;
  std::string description() const override;

 private:
  std::string predefinedEventName_;
  TLYAttributeDictionary predefinedAttributes_;
  TLYAttributeDictionary customAttributes_;
};

class TLYCustomEvent : public TLYEvent {
  ZORVEL_CLASS(TLYCustomEvent, TLYEvent)

 public:
  TLYCustomEvent() = default;
  TLYCustomEvent(TLYText customEventName, platform::Value customAttributes);
  static std::shared_ptr<TLYCustomEvent> make(TLYText customEventName, platform::Value customAttributes);

  const TLYText& customEventName() const { return customEventName_; }
  // The caller's dictionary as given.
  const platform::Value& customAttributes() const { return customAttributes_; }
  // The validated attributes, made anew at each call.
  TLYAttributeDictionary attributesDictionary() const { return TLYAttributeDictionary(customAttributes_); }

  std::string name() const override { return "custom"; }
  platform::Value dictionaryRepresentation() const override;
  std::string description() const override;

 private:
  TLYText customEventName_;
  platform::Value customAttributes_;
};

class TLYLifecycleEvent : public TLYEvent {
  ZORVEL_CLASS(TLYLifecycleEvent, TLYEvent)

 public:
  TLYLifecycleEvent() = default;
  explicit TLYLifecycleEvent(std::string name) : name_(std::move(name)) {}

  static std::shared_ptr<TLYLifecycleEvent> installEvent();
  static std::shared_ptr<TLYLifecycleEvent> appLaunchedEvent();
  // From the application notification's name (see the banner); any other is
  // "unknown_notification".
  static std::shared_ptr<TLYLifecycleEvent> eventWithNotificationName(std::string_view notificationName);

  std::string name() const override { return name_; }
  platform::Value dictionaryRepresentation() const override;
  // "app_became_inactive", "app_became_active" and "app_installed".
  bool triggersFlush() const override;

 private:
  std::string name_ = "unknown_notification";
};

// The application notifications the kit follows.
inline constexpr std::string_view kTLYApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
inline constexpr std::string_view kTLYApplicationWillResignActiveNotification =
    "NSApplicationWillResignActiveNotification";
inline constexpr std::string_view kTLYApplicationDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";

class TLYCrashEvent : public TLYEvent {
  ZORVEL_CLASS(TLYCrashEvent, TLYEvent)

 public:
  static constexpr std::uint64_t kCrashStateUnknown = 0;
  static constexpr std::uint64_t kCrashStateForeground = 1;
  static constexpr std::uint64_t kCrashStateBackground = 2;

  TLYCrashEvent() = default;
  TLYCrashEvent(platform::Date crashTimestamp, std::uint64_t crashState)
      : crashTimestamp_(crashTimestamp), crashState_(crashState) {}

  platform::Date crashTimestamp() const { return crashTimestamp_; }
  std::uint64_t crashState() const { return crashState_; }

  std::string name() const override { return "app_crashed"; }
  platform::Date timestamp() const override { return crashTimestamp_; }
  platform::Value dictionaryRepresentation() const override;

 private:
  platform::Date crashTimestamp_;
  std::uint64_t crashState_ = kCrashStateUnknown;
};
