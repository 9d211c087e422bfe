/*
 * Holds the process-wide kit registry and the host. initialize fills in the missing parts of the
 * environment, reuses or creates the installation identifier in the defaults store, derives a
 * fresh execution identifier, and builds the identifier model and the settings manager.
 * startWithKits runs once per host: it checks every kit name, completes and orders the list,
 * starts each kit, then hands the API key and kit versions to the settings manager. The
 * configuration and the API key are read lazily from the bundle's information dictionary and
 * cached under mutex_.
 */
#include "sdkhost/Harbor.h"

#include <algorithm>
#include <cctype>

#include "platform/runtime/error.h"
#include "platform/runtime/format.h"
#include "platform/system/console.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRIcon.h"

using namespace platform;

// --- Kit registry --------------------------------------------------------------------------------

HBRKitRegistry& HBRKitRegistry::shared() {
  // Created on the first call and never deleted, so it has no destructor to run at process exit.
  static HBRKitRegistry* registry = new HBRKitRegistry;  // lives until the process ends
  return *registry;
}

void HBRKitRegistry::registerKit(HBRKit kit) {
  MutexLock lock(mutex_);
  // The name is copied first because kit is moved in the same call, and argument evaluation order
  // is unspecified.
  std::string name = kit.name;
  kits_.insert_or_assign(std::move(name), std::move(kit));
}

std::optional<HBRKit> HBRKitRegistry::kitNamed(const std::string& name) const {
  MutexLock lock(mutex_);
  auto found = kits_.find(name);
  if (found == kits_.end()) return std::nullopt;
  // A copy is returned, so callers can use it, and run its start function, after the registry is
  // unlocked.
  return found->second;
}

// --- The host ------------------------------------------------------------------------------------

std::shared_ptr<Harbor> Harbor::sharedSDK() {
  static const std::shared_ptr<Harbor> shared = make();
  return shared;
}

std::shared_ptr<Harbor> Harbor::with(const std::vector<std::string>& kits) {
  auto host = sharedSDK();
  host->startWithKits(kits);
  return host;
}

std::string Harbor::installIdentifierKey() { return std::string(kHBRMakerReverseDomain) + ".iuuid"; }

std::shared_ptr<Harbor> Harbor::make(HBRHostEnvironment environment) {
  auto host = platform::make<Harbor>();
  host->initialize(std::move(environment));
  return host;
}

void Harbor::initialize(HBRHostEnvironment environment) {
  if (!environment.bundle) environment.bundle = Bundle::main();
  if (!environment.userDefaults) environment.userDefaults = BBXUserDefaults::standardUserDefaults();
  registry_ = environment.registry ? environment.registry : &HBRKitRegistry::shared();
  // The settings environment always uses the host's bundle, overriding any bundle already set on
  // it.
  environment.settings.bundle = environment.bundle;
  environment_ = std::move(environment);

  auto& defaults = *environment_.userDefaults;
  Value stored = defaults.objectForKeyByMigratingFromNSUserDefaults(installIdentifierKey());
  // An empty stored string counts as absent and is replaced.
  if (stored.isString() && !stored.asString().empty()) {
    installID_ = stored.asString();
  } else {
    isFirstInstall_ = true;
    installID_ = HBRGenerateUUID();
    defaults.setString(installID_, installIdentifierKey());
    // A failed synchronize is only logged; the new identifier is still used for this run.
    if (!defaults.synchronize()) consoleLog("[Harbor] Could not store the installation identifier");
  }
  std::string execution = HBRGenerateUUID();
  // Dashes are removed and letters lowercased, so for example "AB12-CD34" becomes "ab12cd34".
  execution.erase(std::remove(execution.begin(), execution.end(), '-'), execution.end());
  std::transform(execution.begin(), execution.end(), execution.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  executionIdentifier_ = execution;

  model_ = HBRApplicationIdentiferModel::make(installID_, HBRAppIconUtility::applicationIcon(environment_.bundle));
  manager_ = HBRSettingsOnboardingManager::make(model_, environment_.settings);
}

Value Harbor::validHarborConfigFromInfoPlist(const Value& infoDictionary) {
  // The checks run in this order. A bad "Harbor" raises before the "Kits" warning, and a bad
  // "Kits" is logged even when a missing API key then raises.
  if (!infoDictionary.isDictionary() || infoDictionary.count() == 0)
    Exception::raise(kHBRException, format("[%@] Cannot find Info.plist.", std::string("Harbor")));
  const Value& harbor = infoDictionary["Harbor"];
  if (!harbor.isDictionary())
    Exception::raise(kHBRException, format("[%@] Value of Info.plist key \"%@\" must be a NSDictionary.",
                                           std::string("Harbor"), std::string("Harbor")));
  if (!harbor["Kits"].isArray())
    consoleLog(format("[Harbor] [%@] Value of Info.plist[%@][%@] should be a NSArray.", std::string("Harbor"),
                      std::string("Harbor"), std::string("Kits")));
  if (!harbor["APIKey"].isString())
    Exception::raise(kHBRException,
                     format("[%@] Value of Info.plist[%@][%@] must contain your %@ API Key.", std::string("Harbor"),
                            std::string("Harbor"), std::string("APIKey"), std::string("Harbor")));
  return harbor;
}

Value Harbor::harborConfig() {
  {
    MutexLock lock(mutex_);
    if (harborConfig_) return *harborConfig_;
  }
  // The lock is released while the dictionary is read and validated, so two first calls may both
  // validate; each stores what it read, and the later store overwrites the earlier.
  Value config = validHarborConfigFromInfoPlist(environment_.bundle->infoDictionary());
  MutexLock lock(mutex_);
  harborConfig_ = config;
  return config;
}

std::optional<std::string> Harbor::APIKey() {
  {
    MutexLock lock(mutex_);
    if (apiKey_) return apiKey_;
  }
  const Value& key = harborConfig()["APIKey"];
  MutexLock lock(mutex_);
  // A key set through setAPIKey while the configuration was being read wins over the key from the
  // configuration.
  if (!apiKey_ && key.isString()) apiKey_ = key.asString();
  if (!apiKey_)
    consoleLog("[Harbor] Harbor API Key is nil! Harbor won't work unless there is a valid API Key setup in Info.plist");
  return apiKey_;
}

void Harbor::setAPIKey(std::optional<std::string> key) {
  MutexLock lock(mutex_);
  apiKey_ = std::move(key);
}

bool Harbor::debug() const { return HBRDebugEnabled(); }
void Harbor::setDebug(bool debug) { HBRSetDebugEnabled(debug); }

std::optional<std::string> Harbor::advertisingToken() const {
  MutexLock lock(mutex_);
  return advertisingToken_;
}

void Harbor::setAdvertisingToken(std::optional<std::string> token) {
  MutexLock lock(mutex_);
  advertisingToken_ = std::move(token);
}

std::vector<std::string> Harbor::kitClasses() const {
  MutexLock lock(mutex_);
  return kitClasses_;
}

Value Harbor::settings() const { return manager_ ? manager_->settingsModel()->settingsDictionary() : Value(); }

std::string Harbor::instanceIdentifier() const { return model_ ? model_->instanceIdentifier() : std::string(); }

Value Harbor::configurationDictionaryForKitClass(const std::string& kit) {
  const Value& kits = harborConfig()["Kits"];
  if (!kits.isArray()) return Value();
  for (const Value& entry : kits.asArray()) {
    if (!entry.isDictionary()) continue;
    const Value& name = entry["KitName"];
    if (!name.isString() || name.asString() != kit) continue;
    const Value& info = entry["KitInfo"];
    // The first entry whose "KitName" matches wins; later duplicates are ignored.
    return info.isDictionary() ? info : Value(ValueDictionary());
  }
  return Value();
}

std::map<std::string, std::string> Harbor::kitVersionsByKitBundleIdentifier() const {
  std::map<std::string, std::string> versions;
  for (const std::string& name : kitClasses()) {
    // Names missing from the registry are skipped. When kits share a bundle identifier, the later
    // name's version is kept.
    if (auto kit = registry_->kitNamed(name)) versions[kit->bundleIdentifier] = kit->kitDisplayVersion;
  }
  // This entry is added last, so the host's own version overwrites any kit that claims the host's
  // bundle identifier.
  versions[std::string(kHBRBundleIdentifier)] = std::string(kHBRVersion);
  if (HBRDebugEnabled()) {
    std::string listed;
    for (const auto& [identifier, version] : versions) listed += " " + identifier + " = " + version + ";";
    consoleLog(format("[Harbor] Initialized with kit versions: {%@ }", listed));
  }
  return versions;
}

std::vector<std::string> Harbor::completedKitList(std::vector<std::string> kits) const {
  auto listed = [&](const std::string& name) { return std::find(kits.begin(), kits.end(), name) != kits.end(); };
  auto known = [&](const std::string& name) { return registry_->kitNamed(name).has_value(); };
  // Example with all four registered: ["Blackbox", "Prism"] gains "Orbit", then "Tally", then
  // "Prism" moves to the front, giving ["Prism", "Blackbox", "Orbit", "Tally"].
  if (known("Orbit") && !listed("Orbit")) kits.push_back("Orbit");
  if (known("Blackbox") && known("Tally") && listed("Blackbox") && !listed("Tally")) kits.push_back("Tally");
  if (known("Prism") && listed("Prism")) {
    // Every copy of "Prism" is removed before one is inserted, so duplicates collapse to one.
    kits.erase(std::remove(kits.begin(), kits.end(), std::string("Prism")), kits.end());
    kits.insert(kits.begin(), "Prism");
  }
  return kits;
}

void Harbor::startWithKits(const std::vector<std::string>& kits) {
  // The flag only decides whether to log. Every caller still takes startMutex_, so a racing call
  // blocks until the first start returns or raises.
  if (startBegun_.exchange(true))
    consoleLog(
        "[Harbor] [Harbor +with] called multiple times. Only the first call is honored, please pass all kits you "
        "wish to initialize");
  MutexLock once(startMutex_);
  if (startRan_) return;
  startRan_ = true;
  // Without an API key nothing starts, and because startRan_ is already set, later calls do not
  // try again. APIKey itself raises when the configuration is invalid.
  if (!APIKey()) return;
  // Every name is checked before any kit starts: a bad list starts nothing.
  for (const std::string& name : kits) {
    if (!registry_->kitNamed(name)) {
      Exception::raise(kHBRException, format("[%@] It appears that \"%@\" is not a valid Harbor Kit. Please make "
                                             "sure you only pass Harbor Kits to [Harbor with:].",
                                             std::string("Harbor"), name));
    }
  }
  std::vector<std::string> ordered = completedKitList(kits);
  {
    MutexLock lock(mutex_);
    // The list is published before any kit starts, so kitClasses() already answers it while the
    // kits start.
    kitClasses_ = ordered;
  }
  for (const std::string& name : ordered) {
    auto kit = registry_->kitNamed(name);
    // Each start function runs with neither the registry lock nor mutex_ held, because kitNamed
    // returned a copy; startMutex_ is still held.
    if (kit && kit->initializeIfNeeded) kit->initializeIfNeeded();
  }
  onboardAppAndDownloadSettings();
}

void Harbor::onboardAppAndDownloadSettings() {
  if (!manager_) return;
  auto key = APIKey();
  // Without a manager or a key, the settings download is skipped silently.
  if (!key) return;
  manager_->beginSettingsAndOnboardingOperationsWithAPIKey(*key, kitVersionsByKitBundleIdentifier(),
                                                           advertisingToken());
}
