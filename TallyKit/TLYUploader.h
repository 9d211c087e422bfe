#pragma once

// Sending packaged event logs to the service's event endpoint: one POST per package whose body
// is the package file.
//
// TLYUploadOperation builds the request (multipart content type with the package's boundary,
// its length, the kit's identification headers, the API key and the packaging time) and hands it
// to the uploader under the package's unique name (its file name without extension). Without an
// event endpoint (none configured, none in the settings) it sends nothing and the package stays.
//
// TLYUploader owns the URL session (the SDK host's session shim; its delegate queue is the
// analytics kit's serial queue, so every callback runs there), refuses a second upload of a name
// whose task is still live (logged "A task currently exists for '<name>', skipping"), and reports
// each finished task to its delegate, which answers whether to retry. A request that cannot be
// sent finishes at once: no URL, path or name gives HBRNetworkError -2, an unreadable file -8, a
// session that makes no task -3. The session uses the configuration's resource timeout: the
// low-power one (and no cellular access) while the system is under thermal pressure, which here is
// the system's power saver being on (TLYPowerMonitor.h, followed from the uploader's making), else
// the default one; changing either timeout or that state drops the session so the next upload
// builds a new one. Background sessions are not used here.
//
// TLYNetworkRetryHandler applies the SDK host's response rules (HBRNetworkResponseHandler):
// retryable outcomes (throttling, server errors, time-outs and the other passing transport
// failures) are retried after a back-off kept per upload name, at most 11 times; then -6
// ("TLYNetworkRetryHandlerIdentifier" and the failing URL in its user info) and the name gives up
// at once for the rest of the run. An empty name gets no timer: -7. Server-trust challenges go
// to the certificate pinner, in the host's debug mode too.
//
// TLYBackoffTimer: the n-th wait is max(2, initial)^n seconds times a jitter drawn uniformly from
// [1 - c, 1 + c) (c the coefficient, 0.1 when outside [0, 1)), capped at kMaximumDelay (one day):
// with Retry-After 30 the waits are about 30, 900, 27000 s, then a day. The wait runs on the clock
// (the system clock unless one is given), the retry on the main queue, and the draw comes from the
// random source (drand48 unless one is given), so tests inject both. A timer keeps the alarm of its
// last wait: the wait dies with the timer (the retry handler's, so with the analytics controller),
// and a new wait of the same timer replaces one that has not run yet.
//
// Threads: the uploader's and the retry handler's state is touched only on the analytics kit's
// serial queue, except the session and timeouts (under the uploader's lock) and challenges (any
// thread: the pinner is immutable). Debug and sanitizer builds check that uploads start, finish
// and complete on the uploader's queue (platform/system/thread_safety.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TallyKit/TLYPowerMonitor.h"
#include "platform/dispatch/clock.h"
#include "platform/net/url_session.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRCertificatePinner.h"

inline constexpr std::int64_t kTLYUploaderErrorInvalidRequest = -2;
inline constexpr std::int64_t kTLYUploaderErrorUnreadableFile = -8;
inline constexpr std::int64_t kTLYRetryHandlerErrorRetriesExhausted = -6;
inline constexpr std::int64_t kTLYRetryHandlerErrorNoTimer = -7;

class TLYBackoffTimer {
 public:
  // Uniform in [0, 1).
  using RandomSource = std::function<double()>;

  static constexpr double kDefaultJitterCoefficient = static_cast<double>(0.1f);
  static constexpr double kMaximumDelay = 86400;

  explicit TLYBackoffTimer(double initialValue = 0, double jitterCoefficient = kDefaultJitterCoefficient,
                           std::shared_ptr<platform::Clock> clock = nullptr, RandomSource random = {});

  double initialValue() const { return initialValue_; }
  double jitterCoefficient() const { return jitterCoefficient_; }
  std::uint64_t retryCount() const { return retryCount_; }

  // The wait before retry `retryCount` (a count of 0 counts as 1) for a draw in [0, 1).
  static double delay(double initialValue, std::uint64_t retryCount, double jitterCoefficient, double draw);
  // Counts a retry and runs the block after the next wait; answers the wait.
  double executeBlockAfterNextInterval(std::function<void()> block);

 private:
  double initialValue_;
  double jitterCoefficient_;
  std::uint64_t retryCount_ = 0;
  std::shared_ptr<platform::Clock> clock_;
  RandomSource random_;
  std::shared_ptr<platform::Alarm> alarm_;  // the last wait's
};

class TLYNetworkRetryHandler {
 public:
  using Completion = std::function<void(bool retry, const platform::ErrorPtr& error)>;
  static constexpr std::uint64_t kDefaultMaxRetries = 10;

  TLYNetworkRetryHandler(std::vector<platform::CertificatePtr> pinnedCertificates,
                         std::shared_ptr<platform::Clock> clock = nullptr, TLYBackoffTimer::RandomSource random = {});

  const std::shared_ptr<HBRCertificatePinner>& certPinner() const { return certPinner_; }
  static double retryValueForResponse(const platform::URLResponsePtr& response);

  void handleCompletedRequest(const platform::URLRequest& request, const platform::URLResponsePtr& response,
                              const std::string& identifier, const platform::ErrorPtr& error, Completion completion,
                              std::uint64_t maxRetries = kDefaultMaxRetries);
  void handleChallenge(const platform::URLAuthenticationChallenge& challenge, platform::URLSession& session,
                       const platform::URLChallengeCompletionHandler& completionHandler) const;

  // The identifier's timer, or null.
  std::shared_ptr<TLYBackoffTimer> retryTimerForIdentifier(const std::string& identifier) const;

 private:
  std::shared_ptr<HBRCertificatePinner> certPinner_;
  std::shared_ptr<platform::Clock> clock_;
  TLYBackoffTimer::RandomSource random_;
  std::map<std::string, std::shared_ptr<TLYBackoffTimer>> retryTimerMap_;  // on the kit's queue only
};

class TLYUploader;

// Implemented by the analytics controller. Called on the kit's queue, except the challenge.
class TLYUploaderDelegate {
 public:
  using RetryCompletion = std::function<void(bool retry, const platform::ErrorPtr& error)>;
  virtual ~TLYUploaderDelegate() = default;

  virtual std::filesystem::path uploaderFilePathForUniqueName(TLYUploader& uploader, const std::string& uniqueName) = 0;
  virtual void uploaderDidFinishUpload(TLYUploader& uploader, const std::string& uniqueName,
                                       const platform::ErrorPtr& error) = 0;
  // On the session's network thread. Default: default handling.
  virtual void uploaderDidReceiveChallenge(TLYUploader& uploader, platform::URLSession& session,
                                           const platform::URLAuthenticationChallenge& challenge,
                                           const platform::URLChallengeCompletionHandler& completionHandler);
  virtual void uploaderCompletedRequest(TLYUploader& uploader, const platform::URLRequest& request,
                                        const platform::URLResponsePtr& response, const std::string& uniqueName,
                                        const platform::ErrorPtr& error, RetryCompletion completion) = 0;
};

class TLYUploader : public platform::Object {
  ZORVEL_CLASS(TLYUploader, platform::Object)

 public:
  static std::shared_ptr<TLYUploader> make(platform::OperationQueuePtr operationQueue,
                                           std::weak_ptr<TLYUploaderDelegate> delegate);
  // Lets the session's live uploads finish, then ends the session.
  ~TLYUploader() override;

  const platform::OperationQueuePtr& operationQueue() const { return queue_; }
  double defaultUploadTimeout() const;
  double lowPowerUploadTimeout() const;
  void setDefaultUploadTimeout(double seconds);
  void setLowPowerUploadTimeout(double seconds);
  bool lowPowerMode() const;
  bool supportsBackgroundRequests() const { return false; }
  // The system's thermal state changed (true: not nominal).
  void thermalStateDidChange(bool underPressure);
  // The configuration the next session is made with.
  platform::URLSessionConfiguration sessionConfiguration() const;

  void startUploadRequest(std::optional<platform::URLRequest> request, std::filesystem::path filePath,
                          std::string uniqueName);
  void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);

 private:
  class SessionDelegate;
  TLYUploader() = default;
  std::shared_ptr<TLYUploader> self();
  platform::URLSessionPtr session();
  void dropSession();
  void startNewUploadRequest(const std::optional<platform::URLRequest>& request, const std::filesystem::path& filePath,
                             const std::string& uniqueName);
  void finish(const std::string& uniqueName, const platform::ErrorPtr& error);
  void taskDidComplete(const platform::URLSessionTaskPtr& task, const platform::ErrorPtr& error);
  void assertOnQueue() const {
    ZORVEL_ASSERT_THREAD(platform::OperationQueue::currentQueue() == queue_,
                         "TLYUploader: uploads only on the analytics kit's queue");
  }

  platform::OperationQueuePtr queue_;
  std::weak_ptr<TLYUploaderDelegate> delegate_;

  mutable platform::Mutex mutex_;
  platform::URLSessionPtr session_ ZORVEL_GUARDED_BY(mutex_);
  double defaultUploadTimeout_ ZORVEL_GUARDED_BY(mutex_) = 3600;
  double lowPowerUploadTimeout_ ZORVEL_GUARDED_BY(mutex_) = 21600;
  std::unique_ptr<TLYPowerMonitor> powerMonitor_;  // set when made, dropped with the uploader
  bool lowPowerMode_ ZORVEL_GUARDED_BY(mutex_) = false;
};

class TLYUploadOperation : public platform::Operation {
  ZORVEL_CLASS(TLYUploadOperation, platform::Operation)

 public:
  TLYUploadOperation() = default;
  TLYUploadOperation(std::shared_ptr<TLYUploader> uploader, std::optional<std::string> tallyURL,
                     std::optional<std::string> apiKey, std::filesystem::path multipartURL,
                     std::string multipartMimeBoundary);

  const std::optional<std::string>& tallyURL() const { return tallyURL_; }
  const std::filesystem::path& multipartURL() const { return multipartURL_; }
  const std::string& multipartMimeBoundary() const { return boundary_; }
  // The request for the package as it stands now.
  platform::URLRequest request() const;
  void main() override;

 private:
  std::shared_ptr<TLYUploader> uploader_;
  std::optional<std::string> tallyURL_;
  std::optional<std::string> apiKey_;
  std::filesystem::path multipartURL_;
  std::string boundary_;
};
