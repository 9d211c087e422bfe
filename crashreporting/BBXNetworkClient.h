#pragma once

// Uploads report packages. Each upload task is labelled with the package's path relative to the
// kit's root folder (its description), which is how a package in flight is recognised.
//
// Sessions: when the delegate allows background sessions (asked once, at creation), the client's
// session is a background-style one (upload-from-file tasks, no completion handlers) with the
// identifier "<kit bundle identifier>.crash.background-session"; otherwise an ordinary one. No
// system service carries background transfers across runs here, so the client does it itself:
// before a background upload task starts, its request and description are stored in the client's
// pending-uploads folder ("<root>/<session identifier>", one synced file per package) and the
// entry is removed once the upload has finished (successfully or for good). The first use of the
// session in a later run (any upload, or attemptToReconnectBackgroundSession) starts a task for
// every stored entry again, so the uploads of a run that ended resume in the next one.
//
// Uploads (startUploadRequest):
// - not immediately: on the work queue, the session's live tasks are listed and a package whose
//   task is still alive is not uploaded twice; otherwise a new task starts;
// - immediately with background support: a new task at once;
// - immediately without it: the request is sent synchronously, blocking the caller up to the
//   request's time-out; only a success tells the delegate (no error); anything else leaves the
//   package in place for a later run.
// A new task for a file that cannot be read, or is no regular file with one name (a link to a file
// of the user's in a package's place is never sent), completes on the work queue with the error
// "BBXNetworkError" -2 (user information {"path": package path}); a session that makes no task
// completes it with "HBRNetworkError" -3. A stored entry is read with the bounded reader and one
// whose package path leads out of the root is dropped like an unreadable one; entries are written
// as new private files renamed only over the client's own (platform/services/private_files.h).
//
// Completion (on the work queue): the SDK host's response rules decide. Retry (time-outs, 408,
// 429, 5xx...): after the "Retry-After" delay (2 seconds when absent) a new task starts with the
// same request, without limit; the delay runs on the retry clock (the system clock unless one is
// given, so tests move it by hand) and dies with the client: a retry still waiting when the client
// goes is left to the next run, as the package stays. Finished: the delegate hears
// networkClientDidFinishUpload with the package's absolute path and the error (null on success).
//
// Trust: every TLS connection must lead to one of the pinned certificates (the SDK host's set
// unless others are given), in debug mode too: only the given roots are trusted besides the pins.
//
// Threads: any thread may call the public members. Session callbacks and every follow-up run on
// the work queue (serial); the reconnect block and the background completion handler run on the
// main queue. The session's delegate and the retries' alarms hold the client weakly; blocks on
// queues hold it strongly.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXHelpers.h"
#include "platform/dispatch/clock.h"
#include "platform/net/trust.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"
#include "sdkhost/HBRCertificatePinner.h"

inline constexpr std::string_view kBBXNetworkErrorDomain = "BBXNetworkError";
inline constexpr std::int64_t kBBXNetworkErrorFileUnreadable = -2;

class BBXNetworkClient;

// Called on the work queue, except networkClientCanUseBackgroundSessions (on the thread that makes
// the client) and the success of a synchronous upload (on the thread that asked for it).
class BBXNetworkClientDelegate {
 public:
  virtual ~BBXNetworkClientDelegate() = default;
  virtual bool networkClientCanUseBackgroundSessions(BBXNetworkClient& client) = 0;
  virtual void networkClientDidFinishUploadWithPath(BBXNetworkClient& client, const std::string& path,
                                                    const platform::ErrorPtr& error) = 0;
};

class BBXNetworkClient : public platform::Object {
  ZORVEL_CLASS(BBXNetworkClient, platform::Object)

 public:
  // `queue`: the serial work queue. `rootPath`: the kit's root folder (the report folders' root),
  // which anchors task descriptions and holds the pending-uploads folder. No certificates: the SDK
  // host's pinned set. No clock: the system clock.
  static std::shared_ptr<BBXNetworkClient> make(
      platform::OperationQueuePtr queue, std::string rootPath, std::weak_ptr<BBXNetworkClientDelegate> delegate,
      std::optional<std::vector<platform::CertificatePtr>> pinnedCertificates = {},
      std::shared_ptr<platform::Clock> retryClock = nullptr);
  ~BBXNetworkClient() override;

  static std::string backgroundSessionIdentifier();

  const platform::OperationQueuePtr& operationQueue() const { return queue_; }
  const std::string& rootPath() const { return rootPath_; }
  const std::shared_ptr<HBRCertificatePinner>& certPinner() const { return certPinner_; }
  bool canUseBackgroundSession() const { return canUseBackgroundSession_; }
  // URL sessions are always available here and there are no application extensions: the
  // delegate's answer decides.
  bool supportsBackgroundRequests() const;
  // Where uploads in flight are remembered across runs.
  std::string pendingUploadsPath() const;
  // The package's path relative to the root; nullopt (logged) for a path outside it.
  std::optional<std::string> taskDescriptionForPath(const std::string& path) const;

  // The session, made on first use; null when none can be made.
  platform::URLSessionPtr session();

  void startUploadRequest(const platform::URLRequest& request, const std::string& filePath, bool immediately);
  // With background support the session is reconnected (resuming stored uploads) and the block
  // added to the main queue; otherwise the block is called at once.
  void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);

  // Handed in when the application is started for background session events.
  void setBackgroundCompletionHandler(std::function<void()> handler);
  std::function<void()> backgroundCompletionHandler() const;

 private:
  class SessionDelegate;
  friend class SessionDelegate;
  BBXNetworkClient() = default;

  void startNewUploadTask(const platform::URLRequest& request, const std::string& filePath);
  void startSynchronousUpload(const platform::URLRequest& request, const std::string& filePath);
  void taskDidComplete(const platform::URLSessionTaskPtr& task, const platform::ErrorPtr& error);
  void finishUpload(const std::string& path, const platform::ErrorPtr& error);
  void backgroundEventsFinished();
  void resumePendingUploads();
  // The pending-uploads store.
  std::string pendingEntryPath(const std::string& description) const;
  [[nodiscard]] bool storePendingUpload(const std::string& description, const platform::URLRequest& request) const;
  void removePendingUpload(const std::string& description) const;

  platform::OperationQueuePtr queue_;
  std::string rootPath_;
  std::weak_ptr<BBXNetworkClientDelegate> delegate_;
  std::shared_ptr<HBRCertificatePinner> certPinner_;
  std::unique_ptr<BBXPendingAlarms> retries_;
  bool canUseBackgroundSession_ = false;

  mutable platform::Mutex mutex_;
  platform::URLSessionPtr session_ ZORVEL_GUARDED_BY(mutex_);
  bool background_ ZORVEL_GUARDED_BY(mutex_) = false;
  std::function<void()> backgroundCompletionHandler_ ZORVEL_GUARDED_BY(mutex_);
};
