#pragma once

// The crash kit's tunable answers, from three sources: the settings dictionary the SDK host
// downloaded, the "Blackbox" dictionary of the application's information property list, and the
// process environment.
//
// Configuration keys ("BetaEndpoint", "ReportsEndpoint", "PackageReports", "SubmitReports",
// "UrgentReports") are looked up in this order: the environment variable "Blackbox<key>" (for
// example BlackboxReportsEndpoint; each read that finds one logs
// "[Blackbox:Crash] override: '<key>' => '<value>'" on the console), then the information list's
// "Blackbox" dictionary, then the defaults: the three switches on, and no endpoint. The service's
// hosts are the installation's to choose: without a configured endpoint the kit records reports
// and keeps them, and sends nothing. Switches are read as the platform's boolValue, so "NO", "0"
// or "false" turn a feature off.
//
// Downloaded settings (a missing section or key gives the default):
//   crashReportingEnabled      features.collect_reports              true
//   errorReportingEnabled      features.collect_logged_exceptions    true (customExceptionsEnabled too)
//   userPromptEnabled          features.prompt_enabled               false
//   logBufferSize              session.log_buffer_size               65536 (errorLogBufferSize too)
//   maxCustomExceptions        session.max_custom_exception_events   16
//   maxCustomKeys              session.max_custom_key_value_pairs    16
//   betaSuspendDuration        beta.update_suspend_duration          3600 seconds
// Prompt texts come from "prompt" of the downloaded settings, else their defaults, and then go
// through the bundle's "Blackbox" strings table, which wins over both: the table is the property
// list dictionary "Blackbox.strings" (XML or binary) in "<language>.lproj" of the bundle for each
// of the user's preferred languages (the tag, then its language alone), then in "Base.lproj", then
// at the bundle's top.
//
// Failure: an unusable value (wrong kind, a number out of the unsigned 32-bit range) counts as
// absent; nothing throws.
//
// Threads: immutable once made; any thread. The environment is read at each call (callers must
// not call setenv concurrently, a libc rule).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/value.h"
#include "platform/services/bundle.h"

inline constexpr char kBBXPromptTitleDefault[] = "Send Crash Report?";
inline constexpr char kBBXPromptMessageDefault[] =
    "Looks like we crashed! Please help us fix the problem by sending a crash report.";
inline constexpr char kBBXPromptCancelTitleDefault[] = "Don't Send";
inline constexpr char kBBXPromptSendTitleDefault[] = "Send";
inline constexpr char kBBXPromptAlwaysSendTitleDefault[] = "Always Send";

class BBXSettings {
 public:
  // Over the downloaded settings (nil when none were downloaded); `bundle` null: the main bundle.
  explicit BBXSettings(platform::Value settingsDictionary = {}, platform::BundlePtr bundle = nullptr);

  const platform::Value& settingsDictionary() const { return settingsDictionary_; }
  // The information list's "Blackbox" dictionary, or nil.
  platform::Value configuration() const;
  // The defaults of the configuration keys: "PackageReports", "SubmitReports", "UrgentReports" (true).
  static platform::Value defaultConfiguration();
  // The environment's string, else the information list's value, else the default (nil when none).
  platform::Value valueForConfigurationKey(std::string_view key) const;

  // Configuration. An endpoint is a base URL; nullopt when none is configured.
  std::optional<std::string> betaEndpoint() const;
  std::optional<std::string> reportsEndpoint() const;
  bool shouldPackageReports() const;
  bool shouldSubmitReports() const;
  bool canProcessUrgentReports() const;

  // Downloaded settings.
  bool crashReportingEnabled() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const;
  bool userPromptEnabled() const;
  std::uint32_t logBufferSize() const;
  std::uint32_t errorLogBufferSize() const;
  std::uint32_t maxCustomExceptions() const;
  std::uint32_t maxCustomKeys() const;
  double betaSuspendDuration() const;  // seconds

  // Prompt texts.
  std::string interactivePromptTitle() const;
  std::string interactivePromptMessage() const;
  std::string interactivePromptCancelTitle() const;
  std::string interactivePromptSendTitle() const;
  std::string interactivePromptAlwaysSendTitle() const;
  // The downloaded "prompt" text under `key`, else `defaultValue`, then localised with
  // `localizedKey` in the "Blackbox" table (the text itself when the table has no entry).
  std::string promptValueForSettingsKey(std::string_view key, std::string_view localizedKey,
                                        std::string_view defaultValue) const;

 private:
  bool configurationBool(std::string_view key) const;
  std::optional<std::string> configurationString(std::string_view key) const;

  platform::Value settingsDictionary_;
  platform::BundlePtr bundle_;  // never null
};
