#pragma once

// TLYSettings reads the analytics kit's switches and limits from the settings the SDK host
// downloaded, each with a fixed default; TLYEventFilter decides whether sampling drops an event.
//
// Settings (key in "analytics" unless stated; absent gives the default):
//   tallyURL                        url                                      the service's /spi/v2/events
//   shouldCollectAnalytics          features.collect_analytics               true
//   shouldCollectCustomEvents       track_custom_events                      true (consulted nowhere)
//   shouldCollectPredefinedEvents   track_predefined_events                  true (consulted nowhere)
//   shouldForwardToBeaconAnalytics  forward_to_beacon_analytics              false
//   shouldIncludePurchaseEvents...  include_purchase_events_in_forwarded_events  false
//   maximumPayloadSize              max_byte_size_per_file                   8000 bytes
//   maxPendingSendFiles             max_pending_send_file_count              100
//   flushInterval                   flush_interval_secs                      0 (no flush timer)
//   samplingRate                    sampling_rate                            1
//   defaultUploadTimeout            upload_timeout_secs                      21600 s
//   lowPowerUploadTimeout           low_power_upload_timeout_secs            3600 s
// Settings over nil are invalid (not downloaded yet) and answer the defaults.
//
// The default event endpoint: the service has no fixed host here, so it is the "SettingsEndpoint"
// base the SDK host uses (environment, else the information list's "Blackbox"), followed by
// "/spi/v2/events"; without one there is no default endpoint and nothing is uploaded until the
// settings name one.
//
// Sampling: only the lifecycle events "app_launched", "app_terminated", "app_crashed",
// "app_memory_warning", "app_entered_background", "app_entered_foreground",
// "app_became_inactive" and "app_became_active" are sampled, never with a beta token; with factor
// n >= 2 an installation keeps them when the 32-bit multiply-by-31 hash of its identifier is
// divisible by n (signed remainder), so about one installation in n keeps them, stably.
//
// Threads: both are immutable; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TallyKit/TLYEvent.h"
#include "platform/runtime/value.h"

class TLYSettings {
 public:
  explicit TLYSettings(platform::Value settingsDictionary = {}) : settings_(std::move(settingsDictionary)) {}

  const platform::Value& settingsDictionary() const { return settings_; }
  bool valid() const { return !settings_.isNil(); }
  const platform::Value& analyticsSettings() const { return settings_["analytics"]; }

  std::optional<std::string> tallyURL() const;
  bool shouldCollectAnalytics() const;
  bool shouldCollectCustomEvents() const;
  bool shouldCollectPredefinedEvents() const;
  bool shouldForwardToBeaconAnalytics() const;
  bool shouldIncludePurchaseEventsInForwardedBeaconEvents() const;
  std::int64_t maximumPayloadSize() const;
  std::int64_t maxPendingSendFiles() const;
  double flushInterval() const;
  std::int64_t samplingRate() const;
  double defaultUploadTimeout() const;
  double lowPowerUploadTimeout() const;

  // The default endpoint described above.
  static std::optional<std::string> defaultTallyURL();

 private:
  platform::Value settings_;
};

class TLYEventFilter {
 public:
  static bool shouldDiscardEvent(const TLYEventPtr& event, const std::optional<std::string>& betaToken,
                                 const std::optional<std::string>& installationID, std::int64_t factor);
  static bool samplingEnabledForEventType(std::string_view name);
  static bool shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                                   std::int64_t factor);
  // h = h × 31 + c over the UTF-16 units, wrapping at 32 bits.
  static std::int32_t javaHashCodeForString(std::string_view text);
};
