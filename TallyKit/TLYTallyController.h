#pragma once

// The heart of the analytics kit: receives events, filters them, writes them as lines of the
// current event log, rotates the log when it grows past the size limit or when an event asks for
// it, and chains compression, packaging and upload for each rotated log; at start it also takes
// up the files earlier runs left behind.
//
// Files: the root is "<caches>/<kits' data folder>/<escaped bundle id>/analytics/v2" (<caches>
// the XDG cache home), holding "crash_metadata" and the folder "events" with the logs
// ("<uuid>.log", being written or rotated), their gzip forms ("<uuid>.gz") and the packages
// ("<boundary>.multipartmime", ready to send; the name is the upload's unique name).
//
// Settings: invalid (all defaults) until the SDK host's settings can be read, at start or on
// "HBRSettingsAvailableNotification"; taken once per run. While invalid, events are recorded and
// logs rotate, but packages are not sent: they stay for the settings. Valid and enabled: the flush
// timer runs and every package in the folder is sent; a package completed later is sent when it is
// complete (the settings are read then, not when its log was rotated). Valid and disabled: every file is deleted and
// later events are dropped.
//
// Keeping events until the service has them: a step deletes its input only once its output is
// complete (TLYLogOperations.h); a package is deleted only when the service took it or refused it
// for good (an answer of the client-error kind, HBRNetworkError -5), or when it cannot be read
// (-8). Transport failures, unexpected answers (-4: a redirect that leads nowhere, 405, 409, a
// success of the wrong content type), server errors that outlast the retries (-6) and requests
// that could not be made keep it for the next run's start-up scan; the number kept is
// bounded by the settings' maximum of pending packages (the oldest go first).
//
// Lifecycle notifications ("NSApplicationWillTerminateNotification",
// "NSApplicationWillResignActiveNotification", "NSApplicationDidBecomeActiveNotification") become
// lifecycle events; becoming active or inactive rotates the log after the event.
//
// Threads: every entry point may be called on any thread and only adds operations to the
// controller's serial queue (eventQueue, "<label prefix>.EventQueue", one operation at a time in
// the order added); all state below is read and changed only by operations on that queue. The
// uploader's session delivers on that queue too; back-off waits only re-enter it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TallyKit/TLYBeaconAnalyticsBridge.h"
#include "TallyKit/TLYEvent.h"
#include "TallyKit/TLYEventLog.h"
#include "TallyKit/TLYSettings.h"
#include "TallyKit/TLYTimer.h"
#include "TallyKit/TLYUploader.h"
#include "platform/net/trust.h"
#include "platform/runtime/object.h"
#include "platform/services/notification_center.h"
#include "platform/services/operation_queue.h"

class Harbor;

// What the controller reads and whom it trusts. Every field has a default.
struct TLYEnvironment {
  std::shared_ptr<Harbor> host;         // null: the shared SDK host
  std::filesystem::path rootDirectory;  // empty: the default root (above)
  // The roots the service's certificates must lead to; nullopt: the host's pinned set.
  std::optional<std::vector<platform::CertificatePtr>> pinnedCertificates;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;  // null: the default centre
  std::shared_ptr<platform::Clock> retryClock;                       // back-off waits; null: the system clock
  TLYBackoffTimer::RandomSource retryRandom;                         // empty: drand48
  // The outside analytics class; nullopt: the class named "BCNAnalytics", when there is one.
  std::optional<const platform::Class*> beaconAnalyticsClass;
};

class TLYTallyController : public platform::Object, public TLYUploaderDelegate {
  ZORVEL_CLASS(TLYTallyController, platform::Object)

 public:
  // Starts the controller (see the banner): the queue's first operation sets up the files and
  // takes up earlier runs' files; then "app_installed" (first run after installation) and
  // "app_launched" are recorded and the host's settings, as they stand, are taken.
  static std::shared_ptr<TLYTallyController> make(std::optional<std::string> betaToken,
                                                  TLYEnvironment environment = {});
  ~TLYTallyController() override;

  static std::filesystem::path defaultRootDirectory();
  static std::filesystem::path crashMetadataPathForRootDirectory(const std::filesystem::path& root) {
    return root / "crash_metadata";
  }

  const platform::OperationQueuePtr& eventQueue() const { return eventQueue_; }
  const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
  const std::filesystem::path& rootEventDirectory() const { return rootEventDirectory_; }

  void logEvent(const TLYEventPtr& event);
  // Writes the crash event alone in a log whose metadata is the previous run's; never forwarded.
  void logCrashEvent(const std::shared_ptr<TLYCrashEvent>& event);
  void enqueueEvent(const TLYEventPtr& event);

  // The state as the queue sees it once everything queued so far has run. They wait for the
  // queue: never call them from an operation of it.
  std::filesystem::path currentLogURL() const;
  TLYSettings settings() const;
  bool hasFlushTimer() const;
  const std::shared_ptr<TLYUploader>& uploader() const { return uploader_; }

  // TLYUploaderDelegate
  std::filesystem::path uploaderFilePathForUniqueName(TLYUploader& uploader, const std::string& uniqueName) override;
  void uploaderDidFinishUpload(TLYUploader& uploader, const std::string& uniqueName,
                               const platform::ErrorPtr& error) override;
  void uploaderDidReceiveChallenge(TLYUploader& uploader, platform::URLSession& session,
                                   const platform::URLAuthenticationChallenge& challenge,
                                   const platform::URLChallengeCompletionHandler& completionHandler) override;
  void uploaderCompletedRequest(TLYUploader& uploader, const platform::URLRequest& request,
                                const platform::URLResponsePtr& response, const std::string& uniqueName,
                                const platform::ErrorPtr& error, RetryCompletion completion) override;

  // Whether a finished upload's package may go (see the banner).
  static bool shouldDeletePackageAfterUploadError(const platform::ErrorPtr& error);

 private:
  TLYTallyController() = default;
  std::shared_ptr<TLYTallyController> self();
  void assertOnQueue(const char* method) const;
  // Runs the read on the queue and waits for its result.
  template <class Read>
  auto readOnQueue(Read read) const;

  // --- On the queue ---
  void setUp();
  std::filesystem::path generateNewLogPath() const;
  void initializeSettingsIfNeeded(const platform::Value& harborSettings);
  bool shouldLogEvent() const;
  bool shouldDiscard(const TLYEventPtr& event) const;
  void logEventToBeacon(const TLYEventPtr& event);
  void recordEvent(const TLYEventPtr& event, const std::shared_ptr<platform::Operation>& activity);
  void recordCrashEvent(const std::shared_ptr<TLYCrashEvent>& event,
                        const std::shared_ptr<platform::Operation>& activity);
  void rotateAndSubmitCurrentLog();
  std::vector<platform::OperationPtr> operationsForUncompressedLog(const std::filesystem::path& log);
  std::vector<platform::OperationPtr> operationsForCompressedLog(const std::filesystem::path& compressed);
  // Hands a complete package to the uploader when the settings are valid; otherwise it stays for
  // the settings' arrival, which sends every package in the folder.
  void submitPackage(const std::filesystem::path& package, const std::string& boundary);
  std::shared_ptr<TLYUploadOperation> uploadOperationForFileAtURL(const std::filesystem::path& file,
                                                                  const std::string& boundary);
  void cleanupAndProcessExistingFiles();
  void uploadAllMultipartFiles();
  void removeAllLogs();
  void setupFlushTimer();
  void flushTimerFired();
  static std::optional<std::string> boundaryFromURL(const std::filesystem::path& file);

  // Set in make(), then only read.
  TLYEnvironment environment_;
  std::optional<std::string> betaToken_;
  platform::OperationQueuePtr eventQueue_;
  std::filesystem::path rootDirectory_;
  std::filesystem::path rootEventDirectory_;
  std::shared_ptr<TLYNetworkRetryHandler> networkRetryHandler_;
  std::shared_ptr<TLYUploader> uploader_;
  std::vector<platform::NotificationCenter::ObserverToken> observers_;

  // Only on eventQueue_.
  std::filesystem::path currentLogURL_;
  // A write to the current log has been queued (it may not have run yet).
  bool currentLogHasWrites_ = false;
  std::optional<TLYSettings> settings_;
  std::shared_ptr<const TLYMetadata> metadata_;
  std::shared_ptr<const TLYCrashMetadata> previousExecutionMetadata_;
  std::unique_ptr<TLYBeaconAnalyticsBridge> beaconAnalyticsBridge_;
  std::shared_ptr<TLYTimer> flushTimer_;
};
