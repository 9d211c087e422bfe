/*
 * Checks how TLYSettings reads a settings dictionary parsed from JSON text, and how TLYEventFilter
 * hashes installation identifiers and decides which events to drop. Table-driven tests name each
 * row with SCOPED_TRACE, so a failure points at its case. The default event URL comes from the
 * SettingsEndpoint environment variable, which ScopedEnvironment sets or clears for one test.
 */
#include <gtest/gtest.h>

#include "TallyKit/TLYSettings.h"
#include "platform/codecs/json.h"
#include "support/scoped_environment.h"

using namespace platform;
using zorvel::test::ScopedEnvironment;

namespace {
Value json(const char* text) { return jsonObjectWithData(std::string_view(text)); }
}  // namespace

TEST(TLYSettings, MissingValuesGiveTheDefaults) {
  ScopedEnvironment endpoint("SettingsEndpoint", "https://service.test/");
  for (const char* text : {"null", R"({"app":{}})", R"({"analytics":{}})"}) {
    SCOPED_TRACE(text);
    // The "null" row builds an empty Value directly, so valid() is expected false only there; the
    // two objects without usable values still count as valid.
    Value dictionary = std::string_view(text) == "null" ? Value() : json(text);
    TLYSettings settings(dictionary);
    EXPECT_EQ(settings.valid(), !dictionary.isNil());
    EXPECT_TRUE(settings.shouldCollectAnalytics());
    EXPECT_TRUE(settings.shouldCollectCustomEvents());
    EXPECT_TRUE(settings.shouldCollectPredefinedEvents());
    EXPECT_FALSE(settings.shouldForwardToBeaconAnalytics());
    EXPECT_FALSE(settings.shouldIncludePurchaseEventsInForwardedBeaconEvents());
    EXPECT_EQ(settings.maximumPayloadSize(), 8000);
    EXPECT_EQ(settings.maxPendingSendFiles(), 100);
    EXPECT_EQ(settings.flushInterval(), 0);
    EXPECT_EQ(settings.samplingRate(), 1);
    EXPECT_EQ(settings.defaultUploadTimeout(), 21600);
    EXPECT_EQ(settings.lowPowerUploadTimeout(), 3600);
    EXPECT_EQ(settings.tallyURL(), "https://service.test/spi/v2/events");
  }
}

TEST(TLYSettings, PresentValuesAreRead) {
  // The value types are mixed: the byte size is a string, the purchase flag is the number 1 and
  // the flush interval is a fraction. Each is expected to be read as the number or flag it spells.
  TLYSettings settings(json(R"({"analytics":{"url":"https://events.test/in","track_custom_events":false,
      "forward_to_beacon_analytics":true,"include_purchase_events_in_forwarded_events":1,
      "max_byte_size_per_file":"12000","max_pending_send_file_count":5,"flush_interval_secs":600.5,
      "sampling_rate":7,"upload_timeout_secs":30,"low_power_upload_timeout_secs":40}})"));
  EXPECT_EQ(settings.tallyURL(), "https://events.test/in");
  EXPECT_FALSE(settings.shouldCollectCustomEvents());
  EXPECT_TRUE(settings.shouldForwardToBeaconAnalytics());
  EXPECT_TRUE(settings.shouldIncludePurchaseEventsInForwardedBeaconEvents());
  EXPECT_EQ(settings.maximumPayloadSize(), 12000);
  EXPECT_EQ(settings.maxPendingSendFiles(), 5);
  EXPECT_EQ(settings.flushInterval(), 600.5);
  EXPECT_EQ(settings.samplingRate(), 7);
  EXPECT_EQ(settings.defaultUploadTimeout(), 30);
  EXPECT_EQ(settings.lowPowerUploadTimeout(), 40);
}

TEST(TLYSettings, FeaturesCanSwitchTheKitOffWhateverTheAnalyticsSection) {
  // Only the features section turns collection off here; the analytics section is present but does
  // not decide shouldCollectAnalytics.
  TLYSettings settings(json(R"({"features":{"collect_analytics":false},"analytics":{"sampling_rate":1}})"));
  EXPECT_FALSE(settings.shouldCollectAnalytics());
}

TEST(TLYSettings, WithoutAnyEndpointNothingIsNamed) {
  // Passing nullptr leaves the variable unset, so there is no base for a URL and tallyURL() tests
  // false.
  ScopedEnvironment endpoint("SettingsEndpoint", nullptr);
  EXPECT_FALSE(TLYSettings(json("{}")).tallyURL());
}

// The hash multiplies by 31 and adds each UTF-16 unit, wrapping at 32 bits: "abc" is 97·31² +
// 98·31 + 99 = 96354. "é" is the single unit 233, and U+1F600 is the pair 55357, 56832.
TEST(TLYEventFilter, HashIsTheMultiplyByThirtyOneStringHash) {
  struct Case {
    const char* text;
    std::int32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 97},
      {"abc", 96354},
      {"polygenelubricants", -2147483648},
      {"\xC3\xA9", 233},                         // one UTF-16 unit
      {"\xF0\x9F\x98\x80", 55357 * 31 + 56832},  // a surrogate pair: two units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TLYEventFilter::javaHashCodeForString(c.text), c.hash);
  }
}

// A launch event is dropped when the hash leaves a nonzero remainder by the factor: 96354 % 3 = 0
// keeps it and 96354 % 5 = 4 drops it. For −2^31, 2^31 % 4 = 0 keeps and 2^31 % 3 = 2 drops. The
// rows with a beta token, factor 0 or 1, no installation, or a non-lifecycle event keep it, and
// the null event is dropped.
TEST(TLYEventFilter, SamplesOnlyLifecycleEventsOfInstallationsOutsideTheFraction) {
  auto launched = TLYLifecycleEvent::appLaunchedEvent();
  auto installed = TLYLifecycleEvent::installEvent();
  auto custom = TLYCustomEvent::make("x", Value());
  // "abc" hashes to 96354 = 2 × 3 × 16059; "polygenelubricants" to -2^31.
  struct Case {
    const char* label;
    TLYEventPtr event;
    std::optional<std::string> beta;
    std::optional<std::string> installation;
    std::int64_t factor;
    bool discarded;
  };
  const Case cases[] = {
      {"no event", nullptr, std::nullopt, "abc", 5, true},
      {"divisible hash is kept", launched, std::nullopt, "abc", 3, false},
      {"indivisible hash is dropped", launched, std::nullopt, "abc", 5, true},
      {"negative hash, remainder 0, kept", launched, std::nullopt, "polygenelubricants", 4, false},
      {"negative hash, remainder not 0, dropped", launched, std::nullopt, "polygenelubricants", 3, true},
      {"beta token keeps everything", launched, "beta", "abc", 5, false},
      {"factor 1 samples nothing", launched, std::nullopt, "abc", 1, false},
      {"factor 0 samples nothing", launched, std::nullopt, "abc", 0, false},
      {"no installation identifier", launched, std::nullopt, std::nullopt, 5, false},
      {"installation is never sampled", installed, std::nullopt, "abc", 5, false},
      {"custom events are never sampled", custom, std::nullopt, "abc", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TLYEventFilter::shouldDiscardEvent(c.event, c.beta, c.installation, c.factor), c.discarded);
  }
  // Sampling applies to these eight lifecycle types and not to the install, predefined, custom or
  // metadata types checked below.
  for (const char* name :
       {"app_launched", "app_terminated", "app_crashed", "app_memory_warning", "app_entered_background",
        "app_entered_foreground", "app_became_inactive", "app_became_active"})
    EXPECT_TRUE(TLYEventFilter::samplingEnabledForEventType(name)) << name;
  for (const char* name : {"app_installed", "predefined", "custom", "metadata"})
    EXPECT_FALSE(TLYEventFilter::samplingEnabledForEventType(name)) << name;
}
