/*
 * Answers the crash kit's settings questions from three sources: the downloaded settings
 * dictionary held in settingsDictionary_, the bundle's information-list "Blackbox" dictionary, and
 * environment variables. Configuration getters go through valueForConfigurationKey, which tries
 * the environment, then the information list, then defaultConfiguration. Downloaded-setting
 * getters go through featureFlag and sessionLimit, which fall back to fixed defaults. Prompt texts
 * take the downloaded "prompt" text or a default, and a localized strings-table entry then
 * replaces it. Nothing is cached: each call reads its sources again.
 */
#include "crashreporting/BBXSettings.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "platform/codecs/property_list.h"
#include "platform/services/files.h"
#include "platform/system/console.h"
#include "platform/system/locale.h"
#include "platform/system/process.h"

using platform::Value;

namespace {

// Prepended to a configuration key to name its environment variable, so "ReportsEndpoint" is read
// from BlackboxReportsEndpoint.
constexpr char kEnvironmentPrefix[] = "Blackbox";
constexpr char kStringsTable[] = "Blackbox.strings";

// A number of the downloaded settings as an unsigned 32-bit value; nullopt when it is no number or
// out of range.
std::optional<std::uint32_t> unsigned32(const Value& value) {
  // Unsigned integers are range-checked without a signed conversion, and signed ones must be
  // non-negative: -1 and 4294967296 give nullopt, while 4294967295 is kept.
  if (value.isInteger()) {
    if (value.type() == Value::Type::UInt) {
      const std::uint64_t n = value.asUInt64();
      if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
      return std::nullopt;
    }
    const std::int64_t n = value.asInt64();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // Doubles are truncated toward zero, so 12.9 gives 12. NaN, infinities and negatives give
  // nullopt.
  if (value.isDouble()) {
    const double d = value.asDouble();
    if (std::isfinite(d) && d >= 0 && d <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(d);
    }
  }
  return std::nullopt;
}

// Only a missing key (nil) or an explicit null falls back. Any other value, of whatever kind, is
// handed to asBool rather than counted absent.
bool featureFlag(const Value& settings, const char* key, bool fallback) {
  const Value& value = settings["features"][key];
  if (value.isNil() || value.isNull()) return fallback;
  return value.asBool();
}

// A missing, non-numeric or out-of-range limit gives the fallback. For example, -5 under
// "max_custom_key_value_pairs" yields 16.
std::uint32_t sessionLimit(const Value& settings, const char* key, std::uint32_t fallback) {
  return unsigned32(settings["session"][key]).value_or(fallback);
}

// The "Blackbox" table's entry for `key` in the bundle, looked up in the user's languages first.
std::optional<std::string> localizedString(const platform::Bundle& bundle, std::string_view key) {
  // For preferred languages "en-GB" and "fr", the folders are en-GB.lproj, en.lproj, fr.lproj,
  // Base.lproj and then the bundle root. The first folder whose table holds a string under `key`
  // wins.
  std::vector<std::filesystem::path> folders;
  for (const std::string& tag : platform::preferredLanguages()) {
    folders.push_back(bundle.bundlePath() / (tag + ".lproj"));
    const std::size_t dash = tag.find('-');
    if (dash != std::string::npos) folders.push_back(bundle.bundlePath() / (tag.substr(0, dash) + ".lproj"));
  }
  folders.push_back(bundle.bundlePath() / "Base.lproj");
  folders.push_back(bundle.bundlePath());
  auto& files = platform::FileManager::defaultManager();
  for (const auto& folder : folders) {
    const std::filesystem::path table = folder / kStringsTable;
    if (!files.fileExists(table)) continue;
    std::optional<platform::Bytes> bytes = files.readFile(table);
    // An unreadable table, or one whose entry is not a string, moves the search on to the next
    // folder instead of ending it.
    if (!bytes) continue;
    const Value entries = platform::propertyListWithData(*bytes);
    const Value& entry = entries[key];
    if (entry.isString()) return entry.asString();
  }
  return std::nullopt;
}

}  // namespace

// A null bundle is replaced by the main bundle here, because configuration() and the prompt
// lookups dereference bundle_ without checking.
BBXSettings::BBXSettings(Value settingsDictionary, platform::BundlePtr bundle)
    : settingsDictionary_(std::move(settingsDictionary)),
      bundle_(bundle ? std::move(bundle) : platform::Bundle::main()) {}

Value BBXSettings::configuration() const {
  // A non-dictionary value becomes nil, so key lookups on the result yield nil and fall through to
  // the defaults.
  const Value& blackbox = bundle_->objectForInfoDictionaryKey("Blackbox");
  return blackbox.isDictionary() ? blackbox : Value();
}

Value BBXSettings::defaultConfiguration() {
  return Value::dictionary(
      {{"PackageReports", Value(true)}, {"SubmitReports", Value(true)}, {"UrgentReports", Value(true)}});
}

Value BBXSettings::valueForConfigurationKey(std::string_view key) const {
  const std::string variable = std::string(kEnvironmentPrefix) + std::string(key);
  // A set variable wins even when it is empty. Its value is always a string, so an empty
  // BlackboxReportsEndpoint makes configurationString return nullopt without consulting the
  // information list.
  if (std::optional<std::string> value = platform::ProcessInfo::environmentValue(variable)) {
    platform::consoleLog("[Blackbox:Crash] override: '" + std::string(key) + "' => '" + *value + "'");
    return Value(*value);
  }
  const Value& configured = configuration()[key];
  // Only nil is skipped here: a value of the wrong kind, such as a number for an endpoint, still
  // wins over the default.
  if (!configured.isNil()) return configured;
  // Keys absent from the defaults, such as both endpoints, come back nil.
  return defaultConfiguration()[key];
}

bool BBXSettings::configurationBool(std::string_view key) const { return valueForConfigurationKey(key).asBool(); }

std::optional<std::string> BBXSettings::configurationString(std::string_view key) const {
  const Value value = valueForConfigurationKey(key);
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

std::optional<std::string> BBXSettings::betaEndpoint() const { return configurationString("BetaEndpoint"); }
std::optional<std::string> BBXSettings::reportsEndpoint() const { return configurationString("ReportsEndpoint"); }
bool BBXSettings::shouldPackageReports() const { return configurationBool("PackageReports"); }
bool BBXSettings::shouldSubmitReports() const { return configurationBool("SubmitReports"); }
bool BBXSettings::canProcessUrgentReports() const { return configurationBool("UrgentReports"); }

bool BBXSettings::crashReportingEnabled() const { return featureFlag(settingsDictionary_, "collect_reports", true); }
bool BBXSettings::errorReportingEnabled() const {
  return featureFlag(settingsDictionary_, "collect_logged_exceptions", true);
}
// Shares the logged-exceptions flag, so both switches always agree.
bool BBXSettings::customExceptionsEnabled() const { return errorReportingEnabled(); }
bool BBXSettings::userPromptEnabled() const { return featureFlag(settingsDictionary_, "prompt_enabled", false); }

std::uint32_t BBXSettings::logBufferSize() const { return sessionLimit(settingsDictionary_, "log_buffer_size", 65536); }
// Shares the log buffer size rather than having a key of its own.
std::uint32_t BBXSettings::errorLogBufferSize() const { return logBufferSize(); }
std::uint32_t BBXSettings::maxCustomExceptions() const {
  return sessionLimit(settingsDictionary_, "max_custom_exception_events", 16);
}
std::uint32_t BBXSettings::maxCustomKeys() const {
  return sessionLimit(settingsDictionary_, "max_custom_key_value_pairs", 16);
}

double BBXSettings::betaSuspendDuration() const {
  const Value& value = settingsDictionary_["beta"]["update_suspend_duration"];
  // Any number is accepted, negative or fractional, with no range check, unlike the session
  // limits.
  return value.isNumber() ? value.asDouble() : 3600.0;
}

std::string BBXSettings::promptValueForSettingsKey(std::string_view key, std::string_view localizedKey,
                                                   std::string_view defaultValue) const {
  const Value& downloaded = settingsDictionary_["prompt"][key];
  // This text is only the fallback: a strings-table entry under `localizedKey` overrides both the
  // downloaded text and the default.
  const std::string text = downloaded.isString() ? downloaded.asString() : std::string(defaultValue);
  return localizedString(*bundle_, localizedKey).value_or(text);
}

std::string BBXSettings::interactivePromptTitle() const {
  return promptValueForSettingsKey("title", "BlackboxCrashSubmissionPromptTitle", kBBXPromptTitleDefault);
}
std::string BBXSettings::interactivePromptMessage() const {
  return promptValueForSettingsKey("message", "BlackboxCrashSubmissionPromptMessage", kBBXPromptMessageDefault);
}
std::string BBXSettings::interactivePromptCancelTitle() const {
  return promptValueForSettingsKey("cancel_button_title", "BlackboxCrashSubmissionCancelTitle",
                                   kBBXPromptCancelTitleDefault);
}
std::string BBXSettings::interactivePromptSendTitle() const {
  return promptValueForSettingsKey("send_button_title", "BlackboxCrashSubmissionSendTitle", kBBXPromptSendTitleDefault);
}
std::string BBXSettings::interactivePromptAlwaysSendTitle() const {
  return promptValueForSettingsKey("always_send_button_title", "BlackboxCrashSubmissionAlwaysSendTitle",
                                   kBBXPromptAlwaysSendTitleDefault);
}
