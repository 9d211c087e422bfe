/*
 * Forwards Tally events to the Beacon analytics class found at runtime, one log call per event.
 * Predefined events go through a table that gives each one a Beacon name and renames its
 * attributes. They then get unit and flag conversions and per-event adjustments, and are merged
 * with the custom attributes. Custom events keep their own attributes. Event names and attribute
 * keys go through the same cleaning: non-alphanumerics are collapsed to '_', a "harbor_" prefix is
 * added for a non-letter start, a reserved prefix or a reserved name, and the result is cut to 40.
 */
#include "TallyKit/TLYBeaconAnalyticsBridge.h"

#include <unicode/uchar.h>

#include <array>
#include <utility>
#include <vector>

#include "TallyKit/TLYLogger.h"
#include "platform/runtime/format.h"
#include "platform/system/text.h"

using namespace platform;

namespace {

using ParameterMap = std::vector<std::pair<std::string_view, std::string_view>>;

// Maps one predefined Tally event name to a Beacon event name, together with Tally attribute names
// and the Beacon parameters they become.
struct BeaconEvent {
  std::string_view predefined;
  std::string_view beacon;
  ParameterMap parameters;
};

// The table is heap-allocated and never freed, so it stays usable for calls made during static
// destruction.
const std::vector<BeaconEvent>& beaconEvents() {
  static const auto* events = new std::vector<BeaconEvent>{
      {"content_view",
       "select_content",
       {{"content_type", "content_type"}, {"content_id", "item_id"}, {"content_name", "item_name"}}},
      {"share",
       "share",
       {{"content_type", "content_type"},
        {"content_id", "item_id"},
        {"content_name", "item_name"},
        {"method", "method"}}},
      {"sign_up", "sign_up", {{"method", "method"}, {"success", "success"}}},
      {"login", "login", {{"method", "method"}, {"success", "success"}}},
      {"search", "search", {{"query", "search_term"}}},
      {"purchase",
       "ecommerce_purchase",
       {{"currency", "currency"},
        {"item_price", "value"},
        {"success", "success"},
        {"item_type", "item_category"},
        {"item_id", "item_id"},
        {"item_name", "item_name"}}},
      {"add_to_cart",
       "add_to_cart",
       {{"item_type", "item_category"},
        {"item_id", "item_id"},
        {"item_name", "item_name"},
        {"item_price", "price"},
        {"currency", "currency"}}},
      {"start_checkout",
       "begin_checkout",
       {{"currency", "currency"}, {"total_price", "value"}, {"item_count", "quantity"}}},
      {"rating",
       "rate_content",
       {{"rating", "rating"},
        {"content_type", "content_type"},
        {"content_id", "item_id"},
        {"content_name", "item_name"}}},
      {"level_start", "level_start", {{"level_name", "level_name"}}},
      {"level_end", "level_end", {{"level_name", "level_name"}, {"score", "score"}, {"success", "success"}}},
      {"invite", "invite", {{"method", "method"}}},
  };
  return *events;
}

// Exact event names taken by Beacon itself. A cleaned name that equals one of them gets the
// "harbor_" prefix.
bool isReservedKey(std::string_view name) {
  static constexpr std::array<std::string_view, 26> kReserved = {"app_clear_data",
                                                                 "app_exception",
                                                                 "app_remove",
                                                                 "app_upgrade",
                                                                 "app_install",
                                                                 "app_update",
                                                                 "beacon_campaign",
                                                                 "error",
                                                                 "first_open",
                                                                 "first_visit",
                                                                 "in_app_purchase",
                                                                 "notification_dismiss",
                                                                 "notification_foreground",
                                                                 "notification_open",
                                                                 "notification_receive",
                                                                 "os_update",
                                                                 "session_start",
                                                                 "user_engagement",
                                                                 "ad_exposure",
                                                                 "adunit_exposure",
                                                                 "ad_query",
                                                                 "ad_activeview",
                                                                 "ad_impression",
                                                                 "ad_click",
                                                                 "screen_view",
                                                                 "beacon_extra_parameter"};
  for (std::string_view reserved : kReserved)
    if (reserved == name) return true;
  return false;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

TLYBeaconAnalyticsBridge::TLYBeaconAnalyticsBridge()
    : TLYBeaconAnalyticsBridge(Class::named(kBeaconAnalyticsClassName)) {}

// A missing class, or one that does not respond to the log selector, leaves beaconAnalytics_
// unset. logEvent then drops every event.
TLYBeaconAnalyticsBridge::TLYBeaconAnalyticsBridge(const Class* beaconAnalyticsClass) {
  if (beaconAnalyticsClass && beaconAnalyticsClass->respondsToSelector(kLogSelector))
    beaconAnalytics_ = beaconAnalyticsClass;
}

void TLYBeaconAnalyticsBridge::logEvent(const TLYEventPtr& event) const {
  if (!beaconAnalytics_ || !event) return;
  // The custom type is tested first. Events that are neither custom nor predefined are ignored.
  if (auto custom = std::dynamic_pointer_cast<TLYCustomEvent>(event))
    logCustomEvent(*custom);
  else if (auto predefined = std::dynamic_pointer_cast<TLYPredefinedEvent>(event))
    logPredefinedEvent(*predefined);
}

void TLYBeaconAnalyticsBridge::send(const std::string& name, const Value& parameters) const {
  // Callers must have checked beaconAnalytics_. The first argument is the fixed origin "hbr",
  // followed by the event name and its parameter dictionary.
  beaconAnalytics_->perform(kLogSelector, {Value("hbr"), Value(name), parameters});
}

void TLYBeaconAnalyticsBridge::logCustomEvent(const TLYCustomEvent& event) const {
  std::string name = sanitizeEventName(event.customEventName());
  Value parameters = customParametersFromCustomAttributes(event.customAttributes());
  TLYLogger::sharedLogger().log(format("Logging custom event to Beacon. <%@\n%@>", name, parameters));
  send(name, parameters);
}

void TLYBeaconAnalyticsBridge::logPredefinedEvent(const TLYPredefinedEvent& event) const {
  Value predefined = event.predefinedAttributes().dictionaryRepresentation();
  std::string name = beaconEventNameForTallyEventName(event.predefinedEventName(), predefined);
  Value parameters = beaconEventParametersForPredefinedAttributes(
      predefined, event.customAttributes().dictionaryRepresentation(), name);
  TLYLogger::sharedLogger().log(format("Logging predefined event to Beacon. <%@\n%@>", name, parameters));
  send(name, parameters);
  // A finished level is reported twice with the same parameters, once as "level_end" and once as
  // "post_score".
  if (name == "level_end") send("post_score", parameters);
}

std::string TLYBeaconAnalyticsBridge::beaconEventNameForTallyEventName(const std::string& name,
                                                                       const Value& predefinedAttributes) {
  // A Tally name missing from the table leaves beacon empty, and the event is still sent under
  // that name.
  std::string beacon;
  for (const auto& entry : beaconEvents())
    if (entry.predefined == name) beacon = std::string(entry.beacon);
  // A failed login becomes "failed_login"; "failed_sign_up" and "failed_ecommerce_purchase" are
  // made the same way.
  if (shouldUseFailedEventName(beacon, predefinedAttributes)) beacon = failedEventName(beacon);
  return beacon;
}

bool TLYBeaconAnalyticsBridge::isFailableEvent(const std::string& beaconName) {
  return beaconName == "login" || beaconName == "ecommerce_purchase" || beaconName == "sign_up";
}

bool TLYBeaconAnalyticsBridge::shouldUseFailedEventName(const std::string& beaconName,
                                                        const Value& predefinedAttributes) {
  const Value& success = predefinedAttributes["success"];
  // Only the three failable events with a "success" attribute can be renamed. A missing flag
  // counts as success.
  if (!isFailableEvent(beaconName) || success.isNil()) return false;
  // A string flag counts as success only when it is exactly "true", so "false" or "yes" give the
  // failed name. Any other type is read as a bool.
  bool succeeded = success.isString() ? success.asString() == "true" : success.asBool();
  return !succeeded;
}

std::string TLYBeaconAnalyticsBridge::failedEventName(const std::string& name) {
  return format("%@%@", "failed_", name);
}

Value TLYBeaconAnalyticsBridge::predefinedParametersFromPredefinedAttributes(const Value& predefinedAttributes,
                                                                             const std::string& beaconEventName) {
  ValueDictionary parameters;
  for (const auto& entry : beaconEvents()) {
    // Matching on the Beacon name means a name made by failedEventName matches no row, so those
    // events get no table parameters.
    if (entry.beacon != beaconEventName) continue;
    for (const auto& [attribute, parameter] : entry.parameters) {
      const Value& value = predefinedAttributes[attribute];
      // Missing attributes add no parameter instead of a nil value.
      if (value.isNil()) continue;
      // Prices are scaled down by a million: an item_price of 1990000 becomes a value of 1.99.
      if (attribute == "item_price" || attribute == "total_price")
        parameters.set(std::string(parameter), Value(value.asDouble() / 1000000.0));
      else if (attribute == "success")
        parameters.set(std::string(parameter), Value(std::int64_t{value.asString() == "true" ? 1 : 0}));
      else
        parameters.set(std::string(parameter), value);
    }
  }
  return transformedBaseParameters(Value(std::move(parameters)), beaconEventName);
}

Value TLYBeaconAnalyticsBridge::transformedBaseParameters(const Value& parameters, const std::string& beaconEventName) {
  // A non-dictionary input is replaced by an empty dictionary, so the set and removeKey calls
  // below always act on a dictionary.
  Value result = parameters.isDictionary() ? parameters : Value(ValueDictionary());
  if (beaconEventName == "add_to_cart") {
    // add_to_cart always reports a quantity of 1 and repeats price as value.
    result.set("quantity", Value(std::int64_t{1}));
    if (!result["price"].isNil()) result.set("value", result["price"]);
  } else if (isFailableEvent(beaconEventName)) {
    // Failable events carry their outcome in the name, so the success flag is dropped. level_end
    // keeps its 0/1 flag.
    result.removeKey("success");
  }
  return result;
}

Value TLYBeaconAnalyticsBridge::customParametersFromCustomAttributes(const Value& customAttributes) {
  ValueDictionary parameters;
  if (customAttributes.isDictionary())
    for (const auto& [key, value] : customAttributes.asDictionary()) parameters.set(sanitizeAttributeName(key), value);
  return Value(std::move(parameters));
}

Value TLYBeaconAnalyticsBridge::combinedParameters(const Value& predefinedParameters, const Value& customParameters) {
  Value combined = predefinedParameters.isDictionary() ? predefinedParameters : Value(ValueDictionary());
  if (customParameters.isDictionary())
    for (const auto& [key, value] : customParameters.asDictionary())
      if (combined[key].isNil()) combined.set(key, value);
  return combined;
}

Value TLYBeaconAnalyticsBridge::beaconEventParametersForPredefinedAttributes(const Value& predefinedAttributes,
                                                                             const Value& customAttributes,
                                                                             const std::string& beaconEventName) {
  return combinedParameters(predefinedParametersFromPredefinedAttributes(predefinedAttributes, beaconEventName),
                            customParametersFromCustomAttributes(customAttributes));
}

std::string TLYBeaconAnalyticsBridge::sanitizeKeyName(const std::string& name) {
  // An empty name comes back empty. The callers below handle emptiness before calling this, so
  // only they supply the "unnamed" names.
  if (name.empty()) return name;
  std::string cleaned;
  bool inRun = false;
  std::size_t pos = 0;
  // Each decoded character is kept if it is '_' or Unicode alphanumeric. Any run of other
  // characters becomes a single '_', so "a b!!c" becomes "a_b_c".
  while (pos < name.size()) {
    char32_t c = decodeUtf8(name, pos);
    bool kept = c == U'_' || u_isalnum(static_cast<UChar32>(c));
    if (kept) {
      appendUtf8(cleaned, c);
      inRun = false;
    } else if (!inRun) {
      cleaned.push_back('_');
      inRun = true;
    }
  }
  std::size_t first = 0;
  // Because name was non-empty, cleaned holds at least one character here. "1st" becomes
  // "harbor_1st" and "_x" becomes "harbor__x".
  char32_t leading = decodeUtf8(cleaned, first);
  if (!u_isalpha(static_cast<UChar32>(leading))) cleaned = "harbor_" + cleaned;
  // Names using a reserved prefix are moved under "harbor_", so "beacon_id" becomes
  // "harbor_beacon_id".
  if (startsWith(cleaned, "beacon_") || startsWith(cleaned, "lighthouse_") || startsWith(cleaned, "lh_"))
    cleaned = "harbor_" + cleaned;
  if (isReservedKey(cleaned)) cleaned = "harbor_" + cleaned;
  return cleaned;
}

std::string TLYBeaconAnalyticsBridge::sanitizeEventName(const std::optional<std::string>& name) {
  if (!name || name->empty()) return format("%@unnamed_event", "harbor_");
  // The 40 limit is applied after prefixing, so a long name can lose its end to the added
  // "harbor_".
  return substringToUtf16Index(sanitizeKeyName(*name), 40);
}

std::string TLYBeaconAnalyticsBridge::sanitizeAttributeName(const std::string& name) {
  // Only the empty string is replaced. A name that cleans down to "_" still goes through
  // sanitizeKeyName.
  if (name.empty()) return format("%@unnamed_parameter", "harbor_");
  return substringToUtf16Index(sanitizeKeyName(name), 40);
}
