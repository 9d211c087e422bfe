/*
 * Implements the exact decimal used for prices, the validating attribute dictionary, and the
 * factories and JSON payloads of the event kinds. A predefined factory starts an empty
 * TLYAttributeDictionary and adds each argument under a fixed key through addAttribute, or through
 * the boolean and price helpers, which serialise first and then pass the same checks. It then
 * wraps those attributes, with the caller's custom dictionary, in a TLYPredefinedEvent. A price
 * stays a TLYDecimal through parsing, the limit test and the shift to micros, and becomes a
 * platform number only at the end. A custom event keeps the caller's raw dictionary and validates
 * it anew each time its payload or description is built.
 */
#include "TallyKit/TLYEvent.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "TallyKit/TLYLogger.h"
#include "platform/runtime/format.h"
#include "platform/system/decimal_text.h"
#include "platform/system/text.h"
#include "sdkhost/HBRHost.h"

using namespace platform;

// --- TLYDecimal ----------------------------------------------------------------------------------

std::optional<TLYDecimal> TLYDecimal::fromString(std::string_view text) {
  TLYDecimal result;
  std::size_t at = 0;
  // A sign is taken only as the very first character; "+" leaves the value positive.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) result.negative_ = text[at++] == '-';
  std::string digits;
  // The exponent counts the digits seen after the point, so "12.50" gives digits "1250" with
  // exponent -2, which normalize turns into "125" with -1.
  int exponent = 0;
  bool sawDigit = false;
  bool sawPoint = false;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      sawDigit = true;
      if (sawPoint) --exponent;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      // The mantissa ends at the first character that is neither a digit nor the first point; a
      // second point therefore stays unread and fails the end test below.
      break;
    }
  }
  // Empty text, a lone sign and a lone "." are refused; ".5" and "5." are accepted.
  if (!sawDigit) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negativeExponent = text[at++] == '-';
    // An exponent marker or exponent sign with nothing after it ("1e", "1e-") is refused.
    if (at == text.size()) return std::nullopt;
    long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      value = value * 10 + (text[at] - '0');
      // Exponents above 100000 are refused rather than clamped, which keeps the int conversion
      // below from overflowing.
      if (value > 100000) return std::nullopt;
    }
    exponent += static_cast<int>(negativeExponent ? -value : value);
  }
  // Anything left over, trailing spaces included, makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  result.digits_ = digits;
  result.exponent_ = exponent;
  result.normalize();
  return result;
}

// std::to_string yields only digits and a possible minus sign, so the parse cannot fail and the
// dereference holds for every int64.
TLYDecimal TLYDecimal::fromInteger(std::int64_t value) { return *fromString(std::to_string(value)); }

TLYDecimal TLYDecimal::maximum() { return *fromString("340282366920938463463374607431768211455e127"); }

// Builds the canonical form that compare and numberValue depend on: no leading zeros, and trailing
// zeros moved into the exponent.
void TLYDecimal::normalize() {
  std::size_t first = digits_.find_first_not_of('0');
  // All-zero digits become the single zero with a cleared sign, so "-0.00" equals and prints as
  // "0".
  if (first == std::string::npos) {
    digits_ = "0";
    exponent_ = 0;
    negative_ = false;
    return;
  }
  // Leading zeros can be dropped without touching the exponent, because the exponent belongs to
  // the last digit.
  digits_.erase(0, first);
  std::size_t last = digits_.find_last_not_of('0');
  // For "0.120" the digits "0120" with exponent -3 lose the leading zero, then the trailing zero
  // moves into the exponent, leaving "12" with -2, which is 0.12.
  exponent_ += static_cast<int>(digits_.size() - last - 1);
  digits_.erase(last + 1);
}

TLYDecimal TLYDecimal::multipliedByPowerOf10(int power) const {
  TLYDecimal result = *this;
  // Zero keeps exponent 0 so its form stays canonical; for other values only the exponent moves,
  // so the scaling is exact.
  if (result.digits_ != "0") result.exponent_ += power;
  return result;
}

int TLYDecimal::compare(const TLYDecimal& other) const {
  bool zero = digits_ == "0";
  bool otherZero = other.digits_ == "0";
  // Zero is handled by sign alone, since its exponent carries no magnitude.
  if (zero && otherZero) return 0;
  int sign = zero ? 0 : (negative_ ? -1 : 1);
  int otherSign = otherZero ? 0 : (other.negative_ ? -1 : 1);
  if (sign != otherSign) return sign < otherSign ? -1 : 1;
  // Same sign, both nonzero: compare magnitudes by the place of the leading digit, then digits.
  long magnitude = static_cast<long>(digits_.size()) + exponent_;
  long otherMagnitude = static_cast<long>(other.digits_.size()) + other.exponent_;
  int byMagnitude = 0;
  if (magnitude != otherMagnitude) {
    byMagnitude = magnitude < otherMagnitude ? -1 : 1;
  } else {
    // With equal places, right-padding with zeros makes a text comparison numeric: "15" against
    // "149" becomes "150" against "149".
    std::size_t length = std::max(digits_.size(), other.digits_.size());
    std::string a = digits_ + std::string(length - digits_.size(), '0');
    std::string b = other.digits_ + std::string(length - other.digits_.size(), '0');
    byMagnitude = a < b ? -1 : (a > b ? 1 : 0);
  }
  // Multiplying by the sign reverses the order for negatives, where the larger magnitude is the
  // smaller number.
  return sign * byMagnitude;
}

std::string TLYDecimal::stringValue() const {
  std::string text;
  // A whole value gets its zeros appended: "999" with exponent 4 gives "9990000".
  if (exponent_ >= 0) {
    text = digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
  } else {
    std::size_t fraction = static_cast<std::size_t>(-exponent_);
    std::string padded =
        digits_.size() <= fraction ? std::string(fraction - digits_.size() + 1, '0') + digits_ : digits_;
    text = padded.substr(0, padded.size() - fraction) + "." + padded.substr(padded.size() - fraction);
  }
  return negative_ ? "-" + text : text;
}

Value TLYDecimal::numberValue() const {
  // A whole value of at most 18 digits stays below 10^18, so strtoll cannot overflow: a 9.99 price
  // in micros, "999" with exponent 4, has 7 digits and becomes the integer 9990000.
  if (exponent_ >= 0 && digits_.size() + static_cast<std::size_t>(exponent_) <= 18) {
    std::int64_t value = std::strtoll(stringValue().c_str(), nullptr, 10);
    return Value(value);
  }
  // The text has a decimal point, which strtod would stop at where the locale has a comma.
  return Value(platform::decimalFromText(stringValue()).value_or(0));
}

// --- TLYAttributeDictionary ----------------------------------------------------------------------

TLYAttributeDictionary::TLYAttributeDictionary(const Value& dictionary) {
  // Any value that is not a dictionary leaves the attributes empty.
  if (!dictionary.isDictionary()) return;
  // Entries go through addAttribute in the dictionary's iteration order, so with more than 21
  // entries that order decides which are kept.
  for (const auto& [key, value] : dictionary.asDictionary()) addAttribute(value, Value(key));
}

bool TLYAttributeDictionary::validAttributeValue(const Value& value) { return value.isNumber() || value.isString(); }

std::string TLYAttributeDictionary::truncateString(std::string_view text) {
  // The length is counted in UTF-16 units, not bytes, so a string of 100 multi-byte characters
  // still fits.
  if (utf16Length(text) <= kMaximumStringLength) return std::string(text);
  TLYSystemLog(format("[Tally] Maximum length for an Event attributes exceeded. Truncating to %u characters.",
                      static_cast<unsigned>(kMaximumStringLength)));
  return substringToUtf16Index(text, kMaximumStringLength);  // never splits a character
}

Value TLYAttributeDictionary::serializeAttributeValue(const Value& value) {
  if (value.isString()) return Value(truncateString(value.asString()));
  // Only a double NaN is replaced by nil; every other number passes unchanged.
  if (value.isNumber() && std::isnan(value.asDouble()) && (value.isDouble())) return Value();
  return value;
}

Value TLYAttributeDictionary::serializeSuccess(const Value& success) {
  // A nil success gives nil, which addAttribute then ignores, so no "success" entry is written.
  if (success.isNil()) return Value();
  return Value(std::string(success.asBool() ? "true" : "false"));
}

Value TLYAttributeDictionary::serializePriceToMicros(const std::optional<TLYDecimal>& price) {
  // A missing price likewise yields nil and therefore no attribute.
  if (!price) return Value();
  // The limit is scaled down by a million once, on first use, and the price is tested against it
  // before scaling up, so the micros never pass the largest decimal.
  static const TLYDecimal limit = TLYDecimal::maximum().multipliedByPowerOf10(-6);
  if (price->compare(limit) > 0) {
    TLYSystemLog(format("[Tally] Maximum value for a price attribute exceeded. Ignoring price attribute with value: %@",
                        price->stringValue()));
    return Value();
  }
  // The shift only moves the exponent, so 0.0000001 becomes 0.1 micros and is sent as a double
  // rather than rounded.
  return price->multipliedByPowerOf10(6).numberValue();
}

void TLYAttributeDictionary::addAttribute(const Value& value, const Value& key) {
  // Nil is dropped silently, with no log line.
  if (value.isNil() || key.isNil()) return;
  // The count is checked before the types, so a full dictionary logs this line even for an entry
  // that would fail the type checks.
  if (raw_.size() >= kMaximumAttributeCount) {
    TLYSystemLog(format("[Tally] Maximum number of Event attributes exceeded. Ignoring entry %@:%@", key, value));
    return;
  }
  if (!key.isString()) {
    TLYSystemLog(format("[Tally] Event attribute keys must be of type NSString. Ignoring entry %@:%@", key, value));
    return;
  }
  if (!validAttributeValue(value)) {
    TLYSystemLog(format("[Tally] Event attribute values must be of type NSString or NSNumber. Ignoring entry %@:%@",
                        key, value));
    return;
  }
  // Keys that agree in their first 100 UTF-16 units end up under the same truncated key.
  raw_.set(truncateString(key.asString()), serializeAttributeValue(value));
}

void TLYAttributeDictionary::addBooleanAttribute(const Value& value, const std::string& key) {
  // The success text goes under the key like any other string value.
  addAttribute(serializeSuccess(value), Value(truncateString(key)));
}

void TLYAttributeDictionary::addPriceAttribute(const std::optional<TLYDecimal>& price, const std::string& key) {
  addAttribute(serializePriceToMicros(price), Value(truncateString(key)));
}

// --- Events --------------------------------------------------------------------------------------

TLYEvent::TLYEvent() : timestamp_(Date::now()), identifier_(HBRGenerateUUID()) {}

namespace {

// An absent argument becomes nil, which addAttribute ignores, so each factory writes only the
// attributes it was given.
Value text(const TLYText& value) { return value ? Value(*value) : Value(); }

std::shared_ptr<TLYPredefinedEvent> predefined(std::string name, TLYAttributeDictionary attributes,
                                               const Value& customAttributes) {
  return platform::make<TLYPredefinedEvent>(std::move(name), std::move(attributes), customAttributes);
}

// The event of a sign-up or a login: the method and whether it succeeded.
std::shared_ptr<TLYPredefinedEvent> methodEvent(std::string name, const TLYText& method, const Value& success,
                                                const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(text(method), Value("method"));
  // Success is kept as the text "true" or "false", not as a number.
  a.addBooleanAttribute(success, "success");
  return predefined(std::move(name), std::move(a), customAttributes);
}

// What names a piece of content (shared, rated or viewed).
void addContent(TLYAttributeDictionary& a, const TLYText& name, const TLYText& type, const TLYText& id) {
  a.addAttribute(text(name), Value("content_name"));
  a.addAttribute(text(type), Value("content_type"));
  a.addAttribute(text(id), Value("content_id"));
}

// What names an item bought or put in the cart.
void addItem(TLYAttributeDictionary& a, const TLYText& name, const TLYText& type, const TLYText& id) {
  a.addAttribute(text(name), Value("item_name"));
  a.addAttribute(text(type), Value("item_type"));
  a.addAttribute(text(id), Value("item_id"));
}

}  // namespace

TLYPredefinedEvent::TLYPredefinedEvent(std::string predefinedEventName, TLYAttributeDictionary predefinedAttributes,
                                       const Value& customAttributes)
    : predefinedEventName_(std::move(predefinedEventName)),
      predefinedAttributes_(std::move(predefinedAttributes)),
      customAttributes_(customAttributes) {}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::signUpEvent(const TLYText& method, const Value& success,
                                                                    const Value& customAttributes) {
  return methodEvent("sign_up", method, success, customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::loginEvent(const TLYText& method, const Value& success,
                                                                   const Value& customAttributes) {
  return methodEvent("login", method, success, customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::shareEvent(const TLYText& method, const TLYText& contentName,
                                                                   const TLYText& contentType, const TLYText& contentId,
                                                                   const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(text(method), Value("method"));
  addContent(a, contentName, contentType, contentId);
  return predefined("share", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::inviteEvent(const TLYText& method,
                                                                    const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(text(method), Value("method"));
  return predefined("invite", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::purchaseEvent(const std::optional<TLYDecimal>& price,
                                                                      const TLYText& currency, const Value& success,
                                                                      const TLYText& itemName, const TLYText& itemType,
                                                                      const TLYText& itemId,
                                                                      const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addPriceAttribute(price, "item_price");
  a.addAttribute(text(currency), Value("currency"));
  a.addBooleanAttribute(success, "success");
  addItem(a, itemName, itemType, itemId);
  return predefined("purchase", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::levelStartEvent(const TLYText& levelName,
                                                                        const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(text(levelName), Value("level_name"));
  return predefined("level_start", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::levelEndEvent(const TLYText& levelName, const Value& score,
                                                                      const Value& success,
                                                                      const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(text(levelName), Value("level_name"));
  // The score is passed as given, so a string score is accepted as well, since addAttribute allows
  // string values.
  a.addAttribute(score, Value("score"));
  a.addBooleanAttribute(success, "success");
  return predefined("level_end", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::addToCartEvent(const std::optional<TLYDecimal>& price,
                                                                       const TLYText& currency, const TLYText& itemName,
                                                                       const TLYText& itemType, const TLYText& itemId,
                                                                       const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addPriceAttribute(price, "item_price");
  a.addAttribute(text(currency), Value("currency"));
  addItem(a, itemName, itemType, itemId);
  return predefined("add_to_cart", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::startCheckoutEvent(const std::optional<TLYDecimal>& price,
                                                                           const TLYText& currency,
                                                                           const Value& itemCount,
                                                                           const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addPriceAttribute(price, "total_price");
  a.addAttribute(text(currency), Value("currency"));
  // The item count is not checked for being a number here; addAttribute accepts a string too.
  a.addAttribute(itemCount, Value("item_count"));
  return predefined("start_checkout", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::ratingEvent(const Value& rating, const TLYText& contentName,
                                                                    const TLYText& contentType,
                                                                    const TLYText& contentId,
                                                                    const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(rating, Value("rating"));
  addContent(a, contentName, contentType, contentId);
  return predefined("rating", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::contentViewEvent(const TLYText& contentName,
                                                                         const TLYText& contentType,
                                                                         const TLYText& contentId,
                                                                         const Value& customAttributes) {
  TLYAttributeDictionary a;
  addContent(a, contentName, contentType, contentId);
  return predefined("content_view", std::move(a), customAttributes);
}

std::shared_ptr<TLYPredefinedEvent> TLYPredefinedEvent::searchEvent(const TLYText& query,
                                                                    const Value& customAttributes) {
  TLYAttributeDictionary a;
  a.addAttribute(text(query), Value("query"));
  return predefined("search", std::move(a), customAttributes);
}

Value TLYPredefinedEvent::dictionaryRepresentation() const {
  ValueDictionary payload;
  payload.set("eventId", Value(identifier()));
  payload.set("predefined_type", Value(predefinedEventName_));
  // The custom attributes were validated once, when the constructor built their dictionary from
  // the caller's value.
  payload.set("custom_attributes", customAttributes_.dictionaryRepresentation());
  payload.set("predefined_attributes", predefinedAttributes_.dictionaryRepresentation());
  return Value(std::move(payload));
}

std::string TLYPredefinedEvent::description() const {
  return format("<%@: %@\n%@\n%@>", objectClass().name(), predefinedEventName_, predefinedAttributes_.description(),
                customAttributes_.description());
}

TLYCustomEvent::TLYCustomEvent(TLYText customEventName, Value customAttributes)
    : customEventName_(std::move(customEventName)), customAttributes_(std::move(customAttributes)) {}

std::shared_ptr<TLYCustomEvent> TLYCustomEvent::make(TLYText customEventName, Value customAttributes) {
  return platform::make<TLYCustomEvent>(std::move(customEventName), std::move(customAttributes));
}

Value TLYCustomEvent::dictionaryRepresentation() const {
  ValueDictionary payload;
  payload.set("eventId", Value(identifier()));
  // An absent custom name gives a nil "custom_type".
  payload.set("custom_type", text(customEventName_));
  // attributesDictionary validates the raw dictionary again at each call, so truncation and
  // refusal log lines repeat every time a payload is built.
  payload.set("custom_attributes", attributesDictionary().dictionaryRepresentation());
  return Value(std::move(payload));
}

std::string TLYCustomEvent::description() const {
  // This builds a second validated dictionary of its own, and so logs the same lines again.
  return format("<%@: %@\n%@>", objectClass().name(), text(customEventName_), attributesDictionary().description());
}

std::shared_ptr<TLYLifecycleEvent> TLYLifecycleEvent::installEvent() {
  return platform::make<TLYLifecycleEvent>("app_installed");
}

std::shared_ptr<TLYLifecycleEvent> TLYLifecycleEvent::appLaunchedEvent() {
  return platform::make<TLYLifecycleEvent>("app_launched");
}

std::shared_ptr<TLYLifecycleEvent> TLYLifecycleEvent::eventWithNotificationName(std::string_view notificationName) {
  // Any notification not compared below keeps this name.
  std::string name = "unknown_notification";
  if (notificationName == kTLYApplicationWillTerminateNotification)
    name = "app_terminated";
  else if (notificationName == kTLYApplicationWillResignActiveNotification)
    name = "app_became_inactive";
  else if (notificationName == kTLYApplicationDidBecomeActiveNotification)
    name = "app_became_active";
  return platform::make<TLYLifecycleEvent>(std::move(name));
}

Value TLYLifecycleEvent::dictionaryRepresentation() const {
  // Only the identifier goes into the payload; the event's kind is carried by name().
  return Value::dictionary({{"eventId", Value(identifier())}});
}

bool TLYLifecycleEvent::triggersFlush() const {
  return name_ == "app_became_inactive" || name_ == "app_became_active" || name_ == "app_installed";
}

Value TLYCrashEvent::dictionaryRepresentation() const {
  // Any crash state other than foreground or background is reported as "unknown".
  const char* state = crashState_ == kCrashStateForeground   ? "foreground"
                      : crashState_ == kCrashStateBackground ? "background"
                                                             : "unknown";
  return Value::dictionary({{"eventId", Value(identifier())}, {"crash_state", Value(state)}});
}
