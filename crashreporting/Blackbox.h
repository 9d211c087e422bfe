#pragma once

// The crash kit's one public class. The application registers the kit with the SDK host
// (registerKit) and starts it through the host (startWithAPIKey, or Harbor::with({"Blackbox"})),
// which runs start(): this run's crash reporting (BBXCrashReportingController), the beta update
// check when the build is one for testers (BBXBetaController), and the analytics kit (Tally) with
// the beta token. From then on the application tells the kit about the user, custom keys, log
// messages and logged errors, which land in this run's report, and custom events, which go to the
// analytics kit; when a stored report of an earlier run is a crash, the analytics kit hears of it
// with the report's creation date (the start of the run that crashed).
//
// Start-up of an application:
//   Blackbox::registerKit();                    // once, before the host starts
//   Tally::registerKit();
//   Blackbox::sharedInstance()->setDelegate(delegate);        // optional, before start
//   Blackbox::sharedInstance()->setPromptPresenter(presenter); // optional: its dialogs
//   Blackbox::startWithAPIKey(key);             // or Harbor::with({"Blackbox"}) with the key in the
//                                               // information list's "Harbor" dictionary
//
// The application may also record its own non-fatal exceptions (recordCustomExceptionName, kept in
// the run's report with the frames it gives) and ask to be called back on the crashing thread when
// the run crashes (a delegate whose wantsCrashCallback answers true). The install identifier is
// the one an older version of the kit stored, when there is one, else the SDK host's.
//
// Kept for applications written against older versions: the deprecated crash notices of the
// delegate (see BlackboxDelegate; such a delegate is warned about at start, and its reports are
// sent without asking it), the write-only development platform getters (they log that they are
// write-only and answer nothing), and kitInfo, setKitInfo and settingsDictionary, which do
// nothing. throwException throws the kit's test exception ("BlackboxTestException"): uncaught, it
// ends the process through the kit's terminate handler, which records it under that name.
//
// ---- A report's files: what each holds, who writes it, when ----
//
// Each run writes one report folder, "v3/active/<execution identifier>" (the stages a folder moves
// through are in BBXFileManager.h). Its record files are lines of JSON appended through BBXFile,
// which crash-time code can use (BBXContext.h).
//
//   metadata.bbxrecord          the run: identity, host, application, executable. Written once
//                               while the crash context is set up at start.
//   binary_images.bbxrecord     the loaded images: rewritten at start, brought up to date on the
//                               binary-images queue when the kit's dlopen or dlclose changes them.
//   user_incremental_kv,        the application's custom keys, and the kit's own ("in-background",
//   user_compacted_kv,          "kit-start-time", ...): appended on the logging queue; every 64th
//   internal_..._kv.bbxrecord   write folds the incremental file into the compacted one.
//   log_a/_b.bbxrecord          log messages, logged errors and recorded non-fatal exceptions:
//   errors_a/_b.bbxrecord       appended on the logging queue, each kind alternating between its
//   custom_exception_a/_b...    A and B file (BBXUserLogging.h).
//   signal.bbxrecord            a fatal signal, or an uncaught exception ending the process,
//   exception.bbxrecord         with every thread: written on the crashing thread by the signal
//                               or terminate handler; only the first crash of a run.
//   mach_exception.bbxrecord    read when a report has one; nothing writes it here.
//   sdk.log                     the kit's own messages, from any thread, also at crash time.
//
// At the next start the controller (BBXCrashReportingController.h) looks at the earlier folders
// in active: one with a crash, error or custom-exception record goes to the delegate and, when it
// is to be sent, to the reports controller (BBXReportsController.h); any other is removed. On the
// work queue (the main thread for urgent reports) the reports controller moves the folder to
// processing, writes "<record>.symbolicated" beside each crash record and compressed copies
// ("<file>.gz") beside the files, packages the folder into
// "v3/prepared/<boundary>.multipartmime" (written hidden, synced, then renamed), removes the
// folder, and removes the package once the service took it. Beside the stages: the empty
// "launchmarker" (made at start, removed after the main queue's first turn) and, with background
// uploads, one synced "<SHA-1>.upload" per package under way (BBXNetworkClient.h).
//
// What stands in the kits' folders is not trusted: a damaged file system, an interrupted copy or
// another program of the same user may have put a link, a FIFO, a device link, a folder or a huge
// sparse file there. Every report file is read through the record files' one reader
// (BBXFileReadSections over platform::BoundedFileReader: a regular file with one name, no link
// followed, no FIFO or device, at most kBBXFileReadLimit), packaging included, which streams each
// file in chunks; a folder in a report is skipped, and a report that cannot be read whole is
// removed and logged, never sent in part: no entry can crash, hang or balloon a launch. Every
// writer, the crash handlers' signal-safe ones included, opens without following a link (one in a
// file's place is refused and logged in sdk.log; its target is never written), creates a file
// exclusively where it must be new, and renames only over the kit's own regular files; only
// packages the kit made are uploaded. The reports hold the user's identifier, email, custom keys
// and logs: folders are 0700 and files 0600, whatever the umask. The analytics kit treats its
// folder alike (TLYLogOperations.h).
//
// Failure: start failures are logged ("[Blackbox] Crash reporting could not be initialized",
// "[Blackbox] Beta could not be initialized") and never raised; the analytics kit starts anyway.
// Setters called before the start are dropped (logged by the kit's record files' writer).
//
// Threads: any thread; start runs once, on the thread that starts the host (the main thread in an
// application). The delegate and the presenter are under the facade's lock. Delegate decisions
// are asked on the crash controller's work queue; notices go to the main queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TallyKit/TLYTallyController.h"
#include "crashreporting/BBXBetaController.h"
#include "crashreporting/BBXCrashReportingController.h"
#include "crashreporting/BBXException.h"
#include "crashreporting/BBXFileManager.h"
#include "crashreporting/BBXPromptPresenter.h"
#include "crashreporting/BBXReport.h"
#include "platform/dispatch/clock.h"
#include "platform/net/trust.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

class Blackbox;
class HBRKitRegistry;

// What the application answers; every method has a default.
class BlackboxDelegate {
 public:
  virtual ~BlackboxDelegate() = default;
  // Whether the application decides which stored reports are sent; without, every one is sent.
  virtual bool decidesOnReports() const { return false; }
  // Asked on the kit's work queue when decidesOnReports(); `completion(submit)` once, any thread.
  virtual void blackboxDidDetectReportForLastExecution(const BBXReportPtr& report,
                                                       std::function<void(bool submit)> completion) {
    (void)report;
    completion(true);
  }
  // A read-only notice of each stored report, on the main queue.
  virtual void blackboxDidNoticeReportForLastExecution(const BBXReportPtr& report) { (void)report; }
  // nullopt: not answered (uploads may go on in the background).
  virtual std::optional<bool> blackboxCanUseBackgroundSessions(Blackbox& blackbox) {
    (void)blackbox;
    return std::nullopt;
  }
  // Whether blackboxDidDetectCrash is to be called when this run crashes (asked once, at start).
  virtual bool wantsCrashCallback() const { return false; }
  // On the crashing thread, inside the signal or terminate handler, once the crash is recorded:
  // the process is about to end. Keep it short; other threads are stopped or may hold locks.
  virtual void blackboxDidDetectCrash(Blackbox& blackbox) { (void)blackbox; }

  // Deprecated (use blackboxDidNoticeReportForLastExecution): whether the two notices below are to
  // be sent; a delegate that overrides either answers true. Such a delegate is warned about at
  // start, and while it has no say (decidesOnReports) its reports go without being asked for.
  virtual bool wantsDeprecatedCrashNotices() const { return false; }
  // Deprecated notices of each stored report, on the main queue once its decision has been asked
  // for; the report is the read-only one of blackboxDidNoticeReportForLastExecution.
  virtual void blackboxDidDetectCrashDuringPreviousExecutionWithReport(Blackbox& blackbox, const BBXReportPtr& report) {
    (void)blackbox;
    (void)report;
  }
  virtual void blackboxDidDetectCrashDuringPreviousExecution(Blackbox& blackbox) { (void)blackbox; }
};

// Where the kit works; every field has a default (the application's settings and services).
struct BlackboxEnvironment {
  std::shared_ptr<Harbor> host;           // null: the shared SDK host
  std::filesystem::path cachesDirectory;  // empty: the user's cache folder
  // The roots the report and beta services' certificates must lead to; nullopt: the SDK host's
  // pinned set.
  std::optional<std::vector<platform::CertificatePtr>> pinnedCertificates;
  std::shared_ptr<platform::Clock> retryClock;                    // null: the system clock
  std::function<std::optional<std::string>()> betaTokenProvider;  // empty: no beta token
  TLYEnvironment analytics;                                       // the analytics kit's, when this kit starts it
  // Where the application posts its activation notifications; null: the default centre.
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  // Where an older version of the kit kept its install identifier; empty: the user's data folder.
  std::filesystem::path applicationSupportDirectory;
};

class Blackbox : public platform::Object, public BBXCrashReportingControllerDelegate, public BBXBetaControllerDelegate {
  ZORVEL_CLASS(Blackbox, platform::Object)

 public:
  static constexpr char kBundleIdentifier[] = "org.zorvel.blackbox";
  static std::string bundleIdentifier() { return kBundleIdentifier; }
  static std::string kitDisplayVersion() { return "3.8.6"; }
  static std::string kitBuildVersion() { return "124"; }

  static std::shared_ptr<Blackbox> sharedInstance();
  // Registers "Blackbox" with the registry (null: the shared one); the host's start of the kit
  // runs start() with this environment.
  static void registerKit(HBRKitRegistry* registry = nullptr, BlackboxEnvironment environment = {});
  // Sets the key on the shared host and starts it with this kit; answers the shared instance.
  static std::shared_ptr<Blackbox> startWithAPIKey(const std::string& apiKey,
                                                   std::shared_ptr<BlackboxDelegate> delegate = nullptr);
  // Older forms: log that they are deprecated and start at once, without waiting for the delay.
  static std::shared_ptr<Blackbox> startWithAPIKey(const std::string& apiKey, double afterDelay);
  static std::shared_ptr<Blackbox> startWithAPIKey(const std::string& apiKey,
                                                   std::shared_ptr<BlackboxDelegate> delegate, double afterDelay);

  // The start sequence, once per process (later calls do nothing).
  void start();
  // Warns on the console about the delegate (the start runs it on the main queue): one that wants
  // the deprecated crash notices, and background uploads asked for in an application extension.
  void warnDelegateAboutMethods();
  bool isStarted() const;
  std::shared_ptr<BBXCrashReportingController> crashReportingController() const;
  std::shared_ptr<BBXBetaController> betaController() const;

  std::optional<std::string> APIKey();
  // The identifier an older version of the kit stored ("<data folder>/org.zorvel.blackbox/
  // BBXUserDefaults.plist", key "org.zorvel.blackbox.iuuid") when there is one, else the SDK host's.
  std::string installID();
  bool isFirstInstall();
  bool debugMode() const;
  // Sets the SDK host's debug mode to `debug` (certificate pinning stays on either way).
  void setDebugMode(bool debug);
  void setDelegate(std::shared_ptr<BlackboxDelegate> delegate);
  std::shared_ptr<BlackboxDelegate> delegate() const;
  void setPromptPresenter(std::shared_ptr<BBXPromptPresenter> presenter);

  void setUserIdentifier(const std::optional<std::string>& value);
  void setUserName(const std::optional<std::string>& value);
  void setUserEmail(const std::optional<std::string>& value);
  void setDevelopmentPlatformName(const std::optional<std::string>& value);
  void setDevelopmentPlatformVersion(const std::optional<std::string>& value);
  // Write-only: log "[Blackbox] developmentPlatformName is write-only" (respectively
  // developmentPlatformVersion) and answer nothing.
  std::optional<std::string> developmentPlatformName() const;
  std::optional<std::string> developmentPlatformVersion() const;
  // A string is stored as it is, nil removes the key, any other value as its description.
  void setObjectValue(const platform::Value& value, const std::string& key);
  void setIntValue(std::int64_t value, const std::string& key);
  void setBoolValue(bool value, const std::string& key);
  void setFloatValue(double value, const std::string& key);
  // A log message kept in this run's report.
  void log(const std::string& message);
  void recordError(const platform::ErrorPtr& error, const platform::Value& additionalUserInfo = {});
  // A non-fatal exception of the application's own (type "custom"), kept in this run's report.
  void recordCustomExceptionName(const std::string& name, const std::string& reason,
                                 const std::vector<BBXStackFrame>& frameArray);
  void logEvent(const std::string& name, const platform::Value& attributes = {});
  // Stops the process at once with a trap instruction.
  [[noreturn]] void crash();
  // Throws a platform::Exception named "BlackboxTestException" with the reason "This is an
  // Objective-C exception using for testing.", to try the kit's recording of uncaught exceptions.
  [[noreturn]] void throwException();
  // Do nothing; the getters answer nil.
  platform::Value kitInfo() const { return {}; }
  void setKitInfo(const platform::Value& info) { (void)info; }
  platform::Value settingsDictionary() const { return {}; }

  // BBXCrashReportingControllerDelegate
  std::optional<std::string> APIKeyForCrashReportingController(BBXCrashReportingController& controller) override;
  std::string installIDForCrashReportingController(BBXCrashReportingController& controller) override;
  bool isFirstInstallForCrashReportingController(BBXCrashReportingController& controller) override;
  BBXSettings settingsForCrashReportingController(BBXCrashReportingController& controller) override;
  bool reportingControllerCanUseBackgroundSessions(BBXCrashReportingController& controller) override;
  bool reportingControllerMustInformDelegateOfReports(BBXCrashReportingController& controller) override;
  void reportingControllerInternalDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                                  const BBXInternalReportPtr& report) override;
  void reportingControllerDidDetectReportForLastExecution(BBXCrashReportingController& controller,
                                                          const BBXInternalReportPtr& report,
                                                          std::function<void(bool submit)> completion) override;
  bool shouldInstallCrashCallback() override;
  void detectedCrash() override;
  // BBXBetaControllerDelegate
  std::optional<std::string> APIKeyForBetaController(BBXBetaController& controller) override;
  BBXSettings settingsForBetaController(BBXBetaController& controller) override;

 private:
  std::shared_ptr<Harbor> host() const;
  void recordInternal(const char* suffix, const std::optional<std::string>& value);

  std::once_flag started_;
  mutable platform::Mutex mutex_;
  BlackboxEnvironment environment_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<BlackboxDelegate> delegate_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<BBXPromptPresenter> presenter_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<BBXCrashReportingController> crashController_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<BBXBetaController> betaController_ ZORVEL_GUARDED_BY(mutex_);
};
