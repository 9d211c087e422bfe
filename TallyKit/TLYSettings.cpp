/*
 * Each TLYSettings getter looks up its key in the stored settings Value, under "analytics" unless
 * stated. It falls back to a fixed default when the key is absent, so an empty or
 * not-yet-downloaded dictionary answers defaults throughout. Only tallyURL tells absent from
 * unusable, and it reads the environment and the main bundle for its default. TLYEventFilter
 * combines the event name, the beta token and a hash of the installation identifier into the
 * sampling decision.
 */
#include "TallyKit/TLYSettings.h"

#include <array>

#include "platform/services/bundle.h"
#include "platform/system/process.h"
#include "platform/system/text.h"

using namespace platform;

namespace {

const Value& analyticsValue(const Value& settings, std::string_view key) { return settings["analytics"][key]; }

}  // namespace

std::optional<std::string> TLYSettings::defaultTallyURL() {
  // The host's settings endpoint base names the service: the environment, else "Blackbox".
  std::string url;
  // A non-empty environment value wins; an empty one falls through to the bundle's value.
  if (auto value = ProcessInfo::environmentValue("SettingsEndpoint"); value && !value->empty()) {
    url = *value;
  } else {
    Value configured = Bundle::main()->objectForInfoDictionaryKey("Blackbox")["SettingsEndpoint"];
    if (!configured.isString() || configured.asString().empty()) return std::nullopt;
    url = configured.asString();
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The slashes trimmed just above make the join use exactly one: a base of "svc//" gives
  // "svc/spi/v2/events".
  return url + "/spi/v2/events";
}

std::optional<std::string> TLYSettings::tallyURL() const {
  const Value& url = analyticsValue(settings_, "url");
  if (url.isString() && !url.asString().empty()) return url.asString();
  // An empty string or a non-string value counts as set but unusable and yields no URL at all;
  // only nil or null falls back to the default.
  if (!url.isNil() && !url.isNull()) return std::nullopt;  // present but unusable
  return defaultTallyURL();
}

bool TLYSettings::shouldCollectAnalytics() const {
  const Value& value = settings_["features"]["collect_analytics"];
  return value.isNil() ? true : value.asBool();
}

bool TLYSettings::shouldCollectCustomEvents() const {
  const Value& value = analyticsValue(settings_, "track_custom_events");
  return value.isNil() ? true : value.asBool();
}

bool TLYSettings::shouldCollectPredefinedEvents() const {
  const Value& value = analyticsValue(settings_, "track_predefined_events");
  return value.isNil() ? true : value.asBool();
}

bool TLYSettings::shouldForwardToBeaconAnalytics() const {
  // No nil check here: per the header's table, an absent key reads as false.
  return analyticsValue(settings_, "forward_to_beacon_analytics").asBool();
}

bool TLYSettings::shouldIncludePurchaseEventsInForwardedBeaconEvents() const {
  return analyticsValue(settings_, "include_purchase_events_in_forwarded_events").asBool();
}

std::int64_t TLYSettings::maximumPayloadSize() const {
  const Value& value = analyticsValue(settings_, "max_byte_size_per_file");
  return value.isNil() ? 8000 : value.asInt64();
}

std::int64_t TLYSettings::maxPendingSendFiles() const {
  const Value& value = analyticsValue(settings_, "max_pending_send_file_count");
  return value.isNil() ? 100 : value.asInt64();
}

double TLYSettings::flushInterval() const {
  const Value& value = analyticsValue(settings_, "flush_interval_secs");
  return value.isNil() ? 0 : value.asDouble();
}

std::int64_t TLYSettings::samplingRate() const {
  const Value& value = analyticsValue(settings_, "sampling_rate");
  return value.isNil() ? 1 : value.asInt64();
}

double TLYSettings::defaultUploadTimeout() const {
  const Value& value = analyticsValue(settings_, "upload_timeout_secs");
  return value.isNil() ? 21600 : value.asDouble();
}

double TLYSettings::lowPowerUploadTimeout() const {
  const Value& value = analyticsValue(settings_, "low_power_upload_timeout_secs");
  return value.isNil() ? 3600 : value.asDouble();
}

// --- TLYEventFilter ------------------------------------------------------------------------------

bool TLYEventFilter::samplingEnabledForEventType(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kSampled = {
      "app_launched",           "app_terminated",         "app_crashed",         "app_memory_warning",
      "app_entered_background", "app_entered_foreground", "app_became_inactive", "app_became_active"};
  for (std::string_view sampled : kSampled)
    if (sampled == name) return true;
  return false;
}

std::int32_t TLYEventFilter::javaHashCodeForString(std::string_view text) {
  std::uint32_t h = 0;
  // Worked example: "ab" gives 97 × 31 + 98 = 3105; the unsigned arithmetic wraps at 2^32, and the
  // cast back gives the signed result.
  for (char16_t unit : toUtf16(text)) h = h * 31u + static_cast<std::uint32_t>(unit);
  return static_cast<std::int32_t>(h);
}

bool TLYEventFilter::shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                                          std::int64_t factor) {
  // No identifier, or a factor of 0, 1 or below, disables sampling and keeps the event.
  if (!installationID || factor < 2) return false;
  std::int64_t h = javaHashCodeForString(*installationID);
  // The remainder keeps the hash's sign, so only exact multiples are kept: with factor 2, 3105
  // leaves 1 and is discarded, while -4 leaves 0 and is kept.
  return h % factor != 0;
}

bool TLYEventFilter::shouldDiscardEvent(const TLYEventPtr& event, const std::optional<std::string>& betaToken,
                                        const std::optional<std::string>& installationID, std::int64_t factor) {
  // A null event is always discarded; a beta token exempts every event, and names outside the
  // sampled list are never dropped here.
  if (!event) return true;
  if (betaToken) return false;
  if (!samplingEnabledForEventType(event->name())) return false;
  return shouldDiscardEventWithInstallationID(installationID, factor);
}
