/*
 * Keeps the downloaded settings file as a lazily parsed JSON dictionary, cached under mutex_, and
 * derives app-level answers from its "app" section. clearSettingsDictionary drops the cache, so
 * the next read goes to disk again. settingsURLForEndpoint builds the request URL from the host
 * application's identity.
 */
#include "sdkhost/HBRSettings.h"

#include "platform/codecs/json.h"
#include "platform/runtime/error.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/system/console.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRURLBuilder.h"

using namespace platform;

std::shared_ptr<HBRSettings> HBRSettings::make(std::filesystem::path settingsPath) {
  auto settings = platform::make<HBRSettings>();
  settings->settingsPath_ = std::move(settingsPath);
  return settings;
}

Value HBRSettings::settingsDictionary() {
  MutexLock lock(mutex_);
  if (loaded_) return dictionary_;
  auto& files = FileManager::defaultManager();
  ErrorPtr readError;
  auto data = files.readFile(settingsPath_, &readError);
  if (!data) return Value();  // not there (yet): read again next time
  ErrorPtr error;
  Value parsed = jsonObjectWithData(*data, 0, &error);
  if (!parsed.isDictionary()) {
    consoleLog(format("[Harbor] Could not load settings with error: %@",
                      error ? error->description() : std::string("the settings are not a dictionary")));
    static_cast<void>(files.removeItem(settingsPath_));  // unreadable either way: the next download replaces it
    return Value();
  }
  // Only a dictionary is cached; from here on every call returns the same copy until the cache is
  // cleared.
  dictionary_ = std::move(parsed);
  loaded_ = true;
  return dictionary_;
}

void HBRSettings::clearSettingsDictionary() {
  MutexLock lock(mutex_);
  loaded_ = false;
  dictionary_ = Value();
}

Value HBRSettings::appSettings() {
  Value app = settingsDictionary()["app"];
  // A missing or non-dictionary "app" is treated as nil.
  return app.isDictionary() ? app : Value();
}

std::optional<std::string> HBRSettings::appStatus() {
  const Value& status = appSettings()["status"];
  if (!status.isString()) return std::nullopt;
  return status.asString();
}

// Only the exact status "new" counts; a missing status compares unequal.
bool HBRSettings::appNeedsOnboarding() { return appStatus() == "new"; }

bool HBRSettings::appUpdateRequired() {
  const Value& required = appSettings()["update_required"];
  // A bool or a number is accepted; a string such as "true" is not.
  return (required.isBool() || required.isNumber()) && required.asBool();
}

std::string HBRSettings::appBundleIdentifier() { return HBRApplicationEscapedBundleIdentifier(); }
std::optional<std::string> HBRSettings::appBuildVersion() { return HBRApplicationBuildVersion(); }
std::optional<std::string> HBRSettings::appDisplayVersion() { return HBRApplicationDisplayVersion(); }
int HBRSettings::appSource() { return HBRApplicationInstallationSource(); }

// Produces endpoint/spi/v2/platforms/<platform>/apps/<bundle id>/settings with the query
// parameters in this order. Nil values are skipped, so with no build version and no icon hash the
// query is ?display_version=…&instance=…&source=…; instance and source are always present.
std::string HBRSettings::settingsURLForEndpoint(const std::string& endpoint, const std::string& appInstanceIdentifier,
                                                const std::optional<std::string>& appIconHash) {
  auto optional = [](const std::optional<std::string>& text) { return text ? Value(*text) : Value(); };
  HBRURLBuilder builder = HBRURLBuilder::URLWithBase(endpoint);
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent(appPlatform());
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent(appBundleIdentifier());
  builder.appendComponent("/settings");
  builder.appendValue(optional(appBuildVersion()), "build_version");
  builder.appendValue(optional(appDisplayVersion()), "display_version");
  builder.appendValue(Value(appInstanceIdentifier), "instance");
  builder.appendValue(optional(appIconHash), "icon_hash");
  builder.appendValue(Value(appSource()), "source");
  return builder.URLString();
}
