#pragma once

// Forwards recorded predefined and custom events to an outside analytics library, when the
// settings ask for it. The library is not part of this system: the bridge looks up a class named
// "BCNAnalytics" in the object runtime and uses it only when it answers the class method
// "logInternalEventWithOrigin:name:parameters:" (origin "hbr", an event name, a parameter
// dictionary; nothing is expected back). Without such a class the bridge does nothing.
//
// Custom events: the name and each attribute key are sanitised (runs of characters other than
// letters, digits and "_" become one "_"; a name not starting with a letter, one starting with
// "beacon_", "lighthouse_" or "lh_", and a reserved name get the prefix "harbor_"; cut to 40
// characters); values pass unchanged. Predefined events: renamed by a fixed map ("content_view"
// is "select_content", "purchase" "ecommerce_purchase", ...), a failed login, sign-up or purchase
// becomes "failed_<name>" and carries no predefined parameters; prices in micros become decimal
// doubles; "success" becomes 1 or 0 and is then dropped for the failable events; "add_to_cart"
// gains "quantity" 1 and "value" = price; custom parameters never override predefined ones; a
// "level_end" is also sent as "post_score".
//
// Threads: immutable after construction; called on the analytics kit's queue.

#include <string>
#include <string_view>

#include "TallyKit/TLYEvent.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"

class TLYBeaconAnalyticsBridge {
 public:
  static constexpr std::string_view kBeaconAnalyticsClassName = "BCNAnalytics";
  static constexpr std::string_view kLogSelector = "logInternalEventWithOrigin:name:parameters:";

  // The class found by name.
  TLYBeaconAnalyticsBridge();
  // The given class, kept only when it answers the selector.
  explicit TLYBeaconAnalyticsBridge(const platform::Class* beaconAnalyticsClass);

  const platform::Class* beaconAnalytics() const { return beaconAnalytics_; }
  void logEvent(const TLYEventPtr& event) const;

  static std::string beaconEventNameForTallyEventName(const std::string& name,
                                                      const platform::Value& predefinedAttributes);
  static bool shouldUseFailedEventName(const std::string& beaconName, const platform::Value& predefinedAttributes);
  static std::string failedEventName(const std::string& name);
  static platform::Value beaconEventParametersForPredefinedAttributes(const platform::Value& predefinedAttributes,
                                                                      const platform::Value& customAttributes,
                                                                      const std::string& beaconEventName);
  static platform::Value predefinedParametersFromPredefinedAttributes(const platform::Value& predefinedAttributes,
                                                                      const std::string& beaconEventName);
  static platform::Value transformedBaseParameters(const platform::Value& parameters,
                                                   const std::string& beaconEventName);
  static platform::Value customParametersFromCustomAttributes(const platform::Value& customAttributes);
  static platform::Value combinedParameters(const platform::Value& predefinedParameters,
                                            const platform::Value& customParameters);
  static bool isFailableEvent(const std::string& beaconName);
  static std::string sanitizeKeyName(const std::string& name);
  static std::string sanitizeEventName(const std::optional<std::string>& name);
  static std::string sanitizeAttributeName(const std::string& name);

 private:
  void logCustomEvent(const TLYCustomEvent& event) const;
  void logPredefinedEvent(const TLYPredefinedEvent& event) const;
  void send(const std::string& name, const platform::Value& parameters) const;

  const platform::Class* beaconAnalytics_ = nullptr;
};
