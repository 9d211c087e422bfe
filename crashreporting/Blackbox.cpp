/*
 * Implements the kit's shared facade. registerKit stores the environment, and start() then builds
 * the beta and crash reporting controllers once and starts the analytics kit with the beta token.
 * The setters pass user keys, log messages, errors and custom exceptions to the user-logging
 * functions, and events to Tally. As the delegate of both controllers, the class answers their
 * questions from the SDK host and the application's delegate, and posts notices to the main queue.
 * Shared state (environment, delegate, presenter, controllers) is copied out under mutex_, so no
 * delegate or controller call runs while it is held.
 */
#include "crashreporting/Blackbox.h"

#include <typeinfo>

#include "TallyKit/Tally.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSymbolication.h"
#include "crashreporting/BBXUserLogging.h"
#include "platform/codecs/property_list.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/system/console.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/Harbor.h"

using namespace platform;

namespace {

// Builds a key in the kit's internal namespace by appending the suffix to kBBXInternalKeyPrefix;
// the defaults lookup and the internal key-value records both use it.
std::string internalKey(const char* suffix) { return std::string(kBBXInternalKeyPrefix) + suffix; }

// Strings pass through unchanged; any other value, numbers and dictionaries included, becomes its
// description text.
std::string textOf(const Value& value) { return value.isString() ? value.asString() : value.description(); }

// Flattens a dictionary value to string pairs for the error logger; anything that is not a
// dictionary, a null value included, yields an empty map.
std::map<std::string, std::string> textDictionary(const Value& value) {
  std::map<std::string, std::string> entries;
  if (!value.isDictionary()) return entries;
  for (const auto& [key, entry] : value.asDictionary()) entries[key] = textOf(entry);
  return entries;
}

}  // namespace

std::shared_ptr<Blackbox> Blackbox::sharedInstance() {
  // A function-local static, so it is built once, thread-safely, on the first call, and lives for
  // the whole process.
  static const std::shared_ptr<Blackbox> shared = platform::make<Blackbox>();
  return shared;
}

void Blackbox::registerKit(HBRKitRegistry* registry, BlackboxEnvironment environment) {
  {
    // The environment is swapped in inside its own scope, so the lock is released before
    // registration, whose closure runs start() and takes the same lock.
    auto shared = sharedInstance();
    MutexLock lock(shared->mutex_);
    shared->environment_ = std::move(environment);
  }
  // A null registry means the process-wide one.
  HBRKitRegistry& target = registry ? *registry : HBRKitRegistry::shared();
  target.registerKit(
      {"Blackbox", bundleIdentifier(), kitDisplayVersion(), kitBuildVersion(), [] { sharedInstance()->start(); }});
}

std::shared_ptr<Blackbox> Blackbox::startWithAPIKey(const std::string& apiKey,
                                                    std::shared_ptr<BlackboxDelegate> delegate) {
  auto shared = sharedInstance();
  // The delegate is set before the host starts, so start() and its warnings see it; a null
  // argument leaves any earlier delegate in place.
  if (delegate) shared->setDelegate(std::move(delegate));
  auto host = shared->host();
  // The key is set before the host starts with this kit, so it is in place for the kits it starts.
  host->setAPIKey(apiKey);
  host->startWithKits({"Blackbox"});
  return shared;
}

// The delay is ignored; the start happens at once.
std::shared_ptr<Blackbox> Blackbox::startWithAPIKey(const std::string& apiKey, double) {
  consoleLog("[Blackbox] Warning, startWithAPIKey:afterDelay: is deprecated.");
  return startWithAPIKey(apiKey);
}

std::shared_ptr<Blackbox> Blackbox::startWithAPIKey(const std::string& apiKey,
                                                    std::shared_ptr<BlackboxDelegate> delegate, double) {
  consoleLog("[Blackbox] Warning, startWithAPIKey:delegate:afterDelay: is deprecated.");
  return startWithAPIKey(apiKey, std::move(delegate));
}

std::shared_ptr<Harbor> Blackbox::host() const {
  MutexLock lock(mutex_);
  // A host from the environment wins, else the shared SDK host; it is read under the lock so a
  // concurrent registerKit is never half seen.
  return environment_.host ? environment_.host : Harbor::sharedSDK();
}

void Blackbox::start() {
  // call_once makes any later start, from any thread, do nothing; concurrent callers wait until
  // the first one finishes.
  std::call_once(started_, [&] {
    // The profiling mark is taken first so that the crash controller's start can be measured from
    // the very beginning of start-up.
    const std::uint64_t mark = BBXProfilingStart();
    consoleLog(format("[Blackbox] Version %@ (%@)", kitDisplayVersion(), kitBuildVersion()));
    if (debugMode()) {
      consoleLog(format("[Blackbox] Running on %@, %@ (%@)", HBRHostGetModel().value_or(""),
                        HBRHostGetOSDisplayVersion(), HBRHostGetOSBuildVersion().value_or("")));
    }
    BlackboxEnvironment environment;
    std::shared_ptr<BBXPromptPresenter> presenter;
    {
      // The environment and presenter are copied out under the lock, so the slow controller set-up
      // below runs without holding it.
      MutexLock lock(mutex_);
      environment = environment_;
      presenter = presenter_;
    }
    if (!environment.host) environment.host = Harbor::sharedSDK();
    auto self = std::static_pointer_cast<Blackbox>(shared_from_this());
    // The delegate warnings go to the main queue; self is captured as a shared pointer so the
    // instance outlives the block.
    DispatchQueue::main()->async([self] { self->warnDelegateAboutMethods(); });
    auto files = BBXFileManager::make(environment.cachesDirectory);

    std::shared_ptr<BBXBetaController> beta;
    if (BBXBetaController::isBetaSupported()) {
      // The beta controller is built before the crash controller because its token goes to crash
      // reporting and analytics below; when beta is unsupported the token stays nullopt.
      beta = BBXBetaController::make(std::static_pointer_cast<BBXBetaControllerDelegate>(self),
                                     {environment.host, environment.pinnedCertificates, environment.betaTokenProvider,
                                      environment.notificationCenter, presenter, environment.retryClock, nullptr});
      if (!beta->start()) consoleLog("[Blackbox] Beta could not be initialized");
    }
    auto crash =
        BBXCrashReportingController::make(files, std::static_pointer_cast<BBXCrashReportingControllerDelegate>(self),
                                          {environment.host, environment.pinnedCertificates, environment.retryClock,
                                           presenter, environment.notificationCenter});
    {
      // The controllers are published before crash reporting starts, so isStarted() answers true
      // from here on even if that start then fails.
      MutexLock lock(mutex_);
      betaController_ = beta;
      crashController_ = crash;
    }
    const std::optional<std::string> token = beta ? beta->betaToken() : std::nullopt;
    if (!crash->startWithProfilingMark(mark, token)) consoleLog("[Blackbox] Crash reporting could not be initialized");
    // The analytics environment falls back to this kit's host; Tally starts whether or not crash
    // reporting did.
    TLYEnvironment analytics = environment.analytics;
    if (!analytics.host) analytics.host = environment.host;
    Tally::sharedInstance()->startInstanceWithBetaToken(token, std::move(analytics));
  });
}

void Blackbox::warnDelegateAboutMethods() {
  auto current = delegate();
  if (current && current->wantsDeprecatedCrashNotices()) {
    const BlackboxDelegate& answering = *current;
    // typeid on the referenced object gives the delegate's dynamic type; its name is demangled for
    // the message, and the raw name is shown if demangling fails.
    const char* type = typeid(answering).name();
    consoleLog(
        format("[Blackbox] The Blackbox delegate '%@' implements deprecated methods.  Please see Blackbox for "
               "details.",
               BBXDemangleOperation::demangleCppSymbol(type).value_or(type)));
  }
  // An unanswered question counts as false here, so only an explicit yes inside an extension is
  // warned about.
  if (current && current->blackboxCanUseBackgroundSessions(*this).value_or(false) && BBXApplicationIsExtension())
    consoleLog("[Blackbox] Background sessions are not supported in extensions. Please see Blackbox for details.");
}

// Started means start() has stored the crash controller; until then the pointer is null.
bool Blackbox::isStarted() const { return crashReportingController() != nullptr; }

std::shared_ptr<BBXCrashReportingController> Blackbox::crashReportingController() const {
  MutexLock lock(mutex_);
  return crashController_;
}

std::shared_ptr<BBXBetaController> Blackbox::betaController() const {
  MutexLock lock(mutex_);
  return betaController_;
}

std::optional<std::string> Blackbox::APIKey() { return host()->APIKey(); }
std::string Blackbox::installID() {
  std::filesystem::path folder;
  {
    MutexLock lock(mutex_);
    folder = environment_.applicationSupportDirectory;
  }
  // An empty configured folder falls back to the user's application support folder.
  if (folder.empty()) folder = FileManager::defaultManager().applicationSupportDirectory();
  const std::filesystem::path file = folder / kBBXInternalKeyPrefix / "BBXUserDefaults.plist";
  std::error_code error;
  // A defaults file is a few hundred bytes; anything far larger is not one.
  constexpr std::uintmax_t kMaximumDefaultsSize = 1 << 20;
  // The limit is 1 << 20, 1,048,576 bytes. When file_size fails it returns the largest uintmax_t
  // and sets error, so either check rejects the file.
  if (std::filesystem::is_regular_file(file, error) &&
      std::filesystem::file_size(file, error) <= kMaximumDefaultsSize && !error) {
    if (auto bytes = FileManager::defaultManager().readFile(file.string())) {
      const Value defaults = propertyListWithData(*bytes);
      // Only a non-empty string under prefix + ".iuuid" counts. A missing file, unreadable data, a
      // non-dictionary or another type all fall through to the host's identifier.
      const Value* historic = defaults.isDictionary() ? defaults.asDictionary().find(internalKey(".iuuid")) : nullptr;
      if (historic && historic->isString() && !historic->asString().empty()) return historic->asString();
    }
  }
  return host()->installID();
}
bool Blackbox::isFirstInstall() { return host()->isFirstInstall(); }
bool Blackbox::debugMode() const { return host()->debug(); }

void Blackbox::setDebugMode(bool debug) {
  host()->setDebug(debug);
  // The host's flag changes either way. After start only a warning is logged, because start() has
  // already chosen its debug-only console lines.
  if (isStarted()) consoleLog("[Blackbox] Warning, consider enabling debug mode before starting Blackbox");
}

void Blackbox::setDelegate(std::shared_ptr<BlackboxDelegate> delegate) {
  {
    MutexLock lock(mutex_);
    // The delegate is replaced under the lock; the warning below is logged only once start() has
    // stored the crash controller.
    delegate_ = std::move(delegate);
  }
  if (isStarted()) {
    consoleLog(
        "[Blackbox] Warning, setting delegate after start. Make sure to set the Blackbox delegate before calling "
        "startWithAPIKey:.., or +[Harbor with...] to avoid missing some delegate callbacks.");
  }
}

std::shared_ptr<BlackboxDelegate> Blackbox::delegate() const {
  MutexLock lock(mutex_);
  return delegate_;
}

void Blackbox::setPromptPresenter(std::shared_ptr<BBXPromptPresenter> presenter) {
  MutexLock lock(mutex_);
  presenter_ = std::move(presenter);
}

void Blackbox::recordInternal(const char* suffix, const std::optional<std::string>& value) {
  // A nullopt value is passed as a null pointer. Example: setUserIdentifier(nullopt) records the
  // key prefix + ".user-id" with a null value.
  BBXUserLoggingRecordInternalKeyValue(internalKey(suffix).c_str(), value ? value->c_str() : nullptr);
}

void Blackbox::setUserIdentifier(const std::optional<std::string>& value) { recordInternal(".user-id", value); }
void Blackbox::setUserName(const std::optional<std::string>& value) { recordInternal(".user-name", value); }
void Blackbox::setUserEmail(const std::optional<std::string>& value) { recordInternal(".user-email", value); }
void Blackbox::setDevelopmentPlatformName(const std::optional<std::string>& value) {
  recordInternal(".development-platform-name", value);
}
void Blackbox::setDevelopmentPlatformVersion(const std::optional<std::string>& value) {
  recordInternal(".development-platform-version", value);
}
std::optional<std::string> Blackbox::developmentPlatformName() const {
  consoleLog("[Blackbox] developmentPlatformName is write-only");
  return std::nullopt;
}
std::optional<std::string> Blackbox::developmentPlatformVersion() const {
  consoleLog("[Blackbox] developmentPlatformVersion is write-only");
  return std::nullopt;
}

void Blackbox::setObjectValue(const Value& value, const std::string& key) {
  // A null value is sent as a null pointer rather than as text; every other value goes through
  // textOf.
  if (value.isNull()) {
    BBXUserLoggingRecordUserKeyValue(key.c_str(), nullptr);
    return;
  }
  const std::string text = textOf(value);
  BBXUserLoggingRecordUserKeyValue(key.c_str(), text.c_str());
}

// The typed setters wrap the number or flag in a Value and reuse setObjectValue, so it is stored
// as that Value's description text.
void Blackbox::setIntValue(std::int64_t value, const std::string& key) { setObjectValue(Value(value), key); }
void Blackbox::setBoolValue(bool value, const std::string& key) { setObjectValue(Value(value), key); }
void Blackbox::setFloatValue(double value, const std::string& key) { setObjectValue(Value(value), key); }

void Blackbox::log(const std::string& message) { BBXUserLoggingRecordLogMessage(message); }

void Blackbox::recordError(const ErrorPtr& error, const Value& additionalUserInfo) {
  // A null error is dropped. Both user-info dictionaries are flattened to text pairs, and each is
  // empty when it is not a dictionary.
  if (!error) return;
  BBXUserLoggingRecordError(error->domain(), error->code(), textDictionary(error->userInfo()),
                            textDictionary(additionalUserInfo));
}

void Blackbox::recordCustomExceptionName(const std::string& name, const std::string& reason,
                                         const std::vector<BBXStackFrame>& frameArray) {
  // The exception type enum is cast to int for the recording call, and the final flag is passed as
  // false.
  BBXExceptionRecord(static_cast<int>(BBXExceptionType::Custom), name.c_str(), reason.c_str(), frameArray, false);
}

void Blackbox::logEvent(const std::string& name, const Value& attributes) {
  Tally::logCustomEventWithName(TLYText(name), attributes);
}

// __builtin_trap ends the process at once, without unwinding or running destructors.
void Blackbox::crash() { __builtin_trap(); }

void Blackbox::throwException() {
  Exception::raise("BlackboxTestException", "This is an Objective-C exception using for testing.");
}

// --- The controllers' delegate -----------------------------------------------------------------------

std::optional<std::string> Blackbox::APIKeyForCrashReportingController(BBXCrashReportingController&) {
  return APIKey();
}
std::string Blackbox::installIDForCrashReportingController(BBXCrashReportingController&) { return installID(); }
bool Blackbox::isFirstInstallForCrashReportingController(BBXCrashReportingController&) { return isFirstInstall(); }
BBXSettings Blackbox::settingsForCrashReportingController(BBXCrashReportingController&) {
  return BBXSettings(host()->settings());
}

bool Blackbox::reportingControllerCanUseBackgroundSessions(BBXCrashReportingController&) {
  auto current = delegate();
  // With no delegate, or no answer, background sessions are allowed only outside an application
  // extension. For example, an extension whose delegate does not answer gets false.
  std::optional<bool> answer = current ? current->blackboxCanUseBackgroundSessions(*this) : std::nullopt;
  return answer.value_or(!BBXApplicationIsExtension());
}

bool Blackbox::reportingControllerMustInformDelegateOfReports(BBXCrashReportingController&) {
  auto current = delegate();
  // True only when a delegate exists and it either decides on reports or wants the deprecated
  // notices.
  return current && (current->decidesOnReports() || current->wantsDeprecatedCrashNotices());
}

void Blackbox::reportingControllerInternalDidDetectReportForLastExecution(BBXCrashReportingController&,
                                                                          const BBXInternalReportPtr& report) {
  auto wrapped = BBXReport::make(report);
  // Only reports that wrap and are crashes reach the analytics kit; the creation date is captured
  // by value and may be nullopt.
  if (!wrapped || !wrapped->isCrash()) return;
  const std::optional<Date> date = wrapped->dateCreated();
  DispatchQueue::main()->async([date] { Tally::logPreviousSessionCrashedOnDate(date); });
}

void Blackbox::reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                                  const BBXInternalReportPtr& report,
                                                                  std::function<void(bool submit)> completion) {
  auto current = delegate();
  BBXReportPtr notice;
  if (current) {
    // Prefetched: the notices may run after the report has moved on to be sent.
    notice = BBXReport::make(report, true);
    // Every delegate gets the read-only notice, whatever it decides about sending.
    DispatchQueue::main()->async([current, notice] { current->blackboxDidNoticeReportForLastExecution(notice); });
  }
  // With no delegate, or one that neither decides nor wants deprecated notices, the report is
  // submitted at once. On every path, completion is either called once or handed to the delegate.
  if (!reportingControllerMustInformDelegateOfReports(controller)) {
    completion(true);
    return;
  }
  // A deciding delegate receives a fresh, non-prefetched wrapper and the completion; otherwise the
  // report is submitted without asking.
  if (current->decidesOnReports()) {
    current->blackboxDidDetectReportForLastExecution(BBXReport::make(report), std::move(completion));
  } else {
    completion(true);
  }
  // The deprecated notices are posted after the decision has been asked for, and they reuse the
  // prefetched notice built above.
  if (current->wantsDeprecatedCrashNotices()) {
    auto self = std::static_pointer_cast<Blackbox>(shared_from_this());
    DispatchQueue::main()->async([self, current, notice] {
      current->blackboxDidDetectCrashDuringPreviousExecutionWithReport(*self, notice);
      current->blackboxDidDetectCrashDuringPreviousExecution(*self);
    });
  }
}

bool Blackbox::shouldInstallCrashCallback() {
  auto current = delegate();
  // The crash callback is installed only for a delegate that asks for it.
  return current && current->wantsCrashCallback();
}

void Blackbox::detectedCrash() {
  // On the crashing thread: a thread stopped inside the facade's lock must not hold the crash up.
  std::shared_ptr<BlackboxDelegate> current;
  // When the lock is held elsewhere, the delegate is not called at all. The pointer is copied and
  // the lock released before the call, so the delegate runs unlocked.
  if (!mutex_.tryLock()) return;
  current = delegate_;
  mutex_.unlock();
  if (current) current->blackboxDidDetectCrash(*this);
}

std::optional<std::string> Blackbox::APIKeyForBetaController(BBXBetaController&) { return APIKey(); }
// The beta controller gets the same API key and host settings as the crash controller.
BBXSettings Blackbox::settingsForBetaController(BBXBetaController&) { return BBXSettings(host()->settings()); }
