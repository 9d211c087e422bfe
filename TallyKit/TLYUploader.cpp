/*
 * Sends packaged event files to the service and decides on retries. TLYUploadOperation builds a
 * POST for one package file and hands it to TLYUploader. On its operation queue, the uploader
 * checks the request and the file, starts an upload task named by the package's unique name and,
 * when the task completes, asks its delegate whether to retry. TLYNetworkRetryHandler turns a
 * completed request into that decision, keeping one TLYBackoffTimer per unique name whose waits
 * grow as a power of the retry count, with jitter, up to a cap. The session is built lazily and
 * dropped whenever a timeout or the power-saving state changes; SessionDelegate forwards session
 * callbacks only while the uploader lives.
 */
#include "TallyKit/TLYUploader.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYEventLog.h"
#include "TallyKit/TLYLogger.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/format.h"
#include "platform/services/private_files.h"
#include "sdkhost/BBXURLSession.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"
#include "sdkhost/HBRNetworkResponseHandler.h"

using namespace platform;

namespace {

// Errors in the network domain carry the file path and unique name in their info; an empty value
// is shown as "(null)" so both keys are always present.
ErrorPtr uploaderError(std::int64_t code, const std::string& path, const std::string& uniqueName) {
  return Error::make(std::string(kHBRNetworkErrorDomain), code,
                     Value::dictionary({{"NSFilePathErrorKey", Value(path.empty() ? "(null)" : path)},
                                        {"TLYUploaderUniqueName", Value(uniqueName.empty() ? "(null)" : uniqueName)}}));
}

}  // namespace

// --- Back-off ------------------------------------------------------------------------------------

TLYBackoffTimer::TLYBackoffTimer(double initialValue, double jitterCoefficient, std::shared_ptr<Clock> clock,
                                 RandomSource random)
    : initialValue_(initialValue),
      jitterCoefficient_(jitterCoefficient),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(std::move(random)) {
  // drand48 draws from [0, 1), which keeps the jitter factor in delay() within [1 - c, 1 + c).
  if (!random_) random_ = [] { return drand48(); };
}

double TLYBackoffTimer::delay(double initialValue, std::uint64_t retryCount, double jitterCoefficient, double draw) {
  double c = (jitterCoefficient >= 0 && jitterCoefficient < 1) ? jitterCoefficient : kDefaultJitterCoefficient;
  double base = std::max(2.0, initialValue);
  double power = static_cast<double>(std::max<std::uint64_t>(retryCount, 1));
  double jitter = (1 - c) + 2 * c * draw;
  double seconds = std::pow(base, power) * jitter;
  if (!std::isfinite(seconds) || seconds > kMaximumDelay) seconds = kMaximumDelay;
  return seconds;
}

// The count is raised before the delay is computed, so the first wait uses power 1. The new alarm
// replaces the stored one, and the block runs on the main dispatch queue when the clock reaches
// the computed time.
double TLYBackoffTimer::executeBlockAfterNextInterval(std::function<void()> block) {
  ++retryCount_;
  double seconds = delay(initialValue_, retryCount_, jitterCoefficient_, random_());
  alarm_ = clock_->runAt(clock_->now().addingTimeInterval(seconds), DispatchQueue::main(), std::move(block));
  return seconds;
}

// --- Retry decisions -----------------------------------------------------------------------------

TLYNetworkRetryHandler::TLYNetworkRetryHandler(std::vector<CertificatePtr> pinnedCertificates,
                                               std::shared_ptr<Clock> clock, TLYBackoffTimer::RandomSource random)
    : certPinner_(HBRCertificatePinner::make(std::move(pinnedCertificates))),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

double TLYNetworkRetryHandler::retryValueForResponse(const URLResponsePtr& response) {
  return HBRNetworkResponseHandler::retryValueForResponse(response);
}

std::shared_ptr<TLYBackoffTimer> TLYNetworkRetryHandler::retryTimerForIdentifier(const std::string& identifier) const {
  auto found = retryTimerMap_.find(identifier);
  return found == retryTimerMap_.end() ? nullptr : found->second;
}

void TLYNetworkRetryHandler::handleCompletedRequest(const URLRequest& request, const URLResponsePtr& response,
                                                    const std::string& identifier, const ErrorPtr& error,
                                                    Completion completion, std::uint64_t maxRetries) {
  // Retry stays false unless the response handler's callback sets it; the callback's error is kept
  // and reused for every later outcome.
  bool retry = false;
  ErrorPtr rulesError;
  HBRNetworkResponseHandler::handleCompletedResponse(response, request, error, [&](bool r, const ErrorPtr& e) {
    retry = r;
    rulesError = e;
  });
  if (!retry) {
    completion(false, rulesError);
    return;
  }
  // Prefers the rules' error; if there is none, it builds one that carries the identifier and the
  // failing URL.
  auto handlerError = [&](std::int64_t code) {
    if (rulesError) return rulesError;
    ValueDictionary info;
    info.set("TLYNetworkRetryHandlerIdentifier", Value(identifier.empty() ? "(null)" : identifier));
    if (!request.URL().empty()) info.set("NSErrorFailingURLKey", Value(request.URL()));
    return Error::make(std::string(kHBRNetworkErrorDomain), code, Value(std::move(info)));
  };
  // Timers are keyed by identifier, so a request without one cannot be retried and ends with the
  // no-timer error.
  if (identifier.empty()) {
    completion(false, handlerError(kTLYRetryHandlerErrorNoTimer));
    return;
  }
  // One back-off timer per identifier, created on the first retry with the first response's retry
  // value as its base, so later responses do not change that base.
  auto& timer = retryTimerMap_[identifier];
  if (!timer)
    timer = std::make_shared<TLYBackoffTimer>(retryValueForResponse(response),
                                              TLYBackoffTimer::kDefaultJitterCoefficient, clock_, random_);
  // From a fresh timer, retries go ahead while the count of waits already scheduled is at most
  // maxRetries. With maxRetries 2, counts 0, 1 and 2 each schedule a wait; the next completion
  // sees 3 and ends with the retries-exhausted error, which wraps the rules' error as the
  // underlying error.
  if (timer->retryCount() > maxRetries) {
    // Exhausted: the service never answered for good. The error says so whatever the last cause.
    ValueDictionary info;
    info.set("TLYNetworkRetryHandlerIdentifier", Value(identifier));
    if (!request.URL().empty()) info.set("NSErrorFailingURLKey", Value(request.URL()));
    if (rulesError) info.set("NSUnderlyingError", Value(rulesError));
    completion(false, Error::make(std::string(kHBRNetworkErrorDomain), kTLYRetryHandlerErrorRetriesExhausted,
                                  Value(std::move(info))));
    return;
  }
  // The completion is copied into the block and runs after the wait, reporting retry true with the
  // rules' error.
  timer->executeBlockAfterNextInterval([completion, rulesError] { completion(true, rulesError); });
}

void TLYNetworkRetryHandler::handleChallenge(const URLAuthenticationChallenge& challenge, URLSession& session,
                                             const URLChallengeCompletionHandler& completionHandler) const {
  // Without a pinner, the system's default certificate evaluation decides.
  if (!certPinner_) {
    completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  // The handler has its answer either way; whether the server was accepted matters only there.
  static_cast<void>(certPinner_->handleChallenge(challenge, session, completionHandler));
}

// --- Uploader ------------------------------------------------------------------------------------

void TLYUploaderDelegate::uploaderDidReceiveChallenge(TLYUploader&, URLSession&, const URLAuthenticationChallenge&,
                                                      const URLChallengeCompletionHandler& completionHandler) {
  // Delegates that do not override this leave the challenge to default handling.
  completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

// The session's delegate: holds the uploader weakly, so the session does not keep it alive.
class TLYUploader::SessionDelegate final : public URLSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<TLYUploader> uploader) : uploader_(std::move(uploader)) {}

  void URLSessionDidReceiveChallenge(URLSession& session, const URLAuthenticationChallenge& challenge,
                                     const URLChallengeCompletionHandler& completionHandler) override {
    auto uploader = uploader_.lock();
    auto delegate = uploader ? uploader->delegate_.lock() : nullptr;
    // When the uploader or its delegate is gone, the challenge is cancelled, so the connection
    // does not go ahead without the delegate's check.
    if (!delegate) {
      completionHandler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
      return;
    }
    delegate->uploaderDidReceiveChallenge(*uploader, session, challenge, completionHandler);
  }
  void URLSessionTaskDidCompleteWithError(URLSession&, const URLSessionTaskPtr& task, const ErrorPtr& error) override {
    // A completion that arrives after the uploader is released is ignored.
    if (auto uploader = uploader_.lock()) uploader->taskDidComplete(task, error);
  }
  void URLSessionDidBecomeInvalidWithError(URLSession&, const ErrorPtr& error) override {
    if (error) TLYLogger::sharedLogger().log(format("Error: session has become invalid %@", error));
  }

 private:
  std::weak_ptr<TLYUploader> uploader_;
};

std::shared_ptr<TLYUploader> TLYUploader::make(OperationQueuePtr operationQueue,
                                               std::weak_ptr<TLYUploaderDelegate> delegate) {
  auto uploader = platform::make<TLYUploader>();
  uploader->queue_ = std::move(operationQueue);
  uploader->delegate_ = std::move(delegate);
  std::weak_ptr<TLYUploader> weak = uploader;
  // Changes in the power-saving state reach the uploader weakly and drop its session, so the next
  // upload uses the matching configuration.
  uploader->powerMonitor_ = TLYPowerMonitor::make([weak](bool powerSaverEnabled) {
    if (auto strong = weak.lock()) strong->thermalStateDidChange(powerSaverEnabled);
  });
  return uploader;
}

TLYUploader::~TLYUploader() {
  // The session is taken out under the lock and invalidated outside it; finishTasksAndInvalidate
  // lets uploads already running complete.
  URLSessionPtr session;
  {
    MutexLock lock(mutex_);
    session = std::move(session_);
  }
  if (session) session->finishTasksAndInvalidate();
}

std::shared_ptr<TLYUploader> TLYUploader::self() { return std::static_pointer_cast<TLYUploader>(shared_from_this()); }

double TLYUploader::defaultUploadTimeout() const {
  MutexLock lock(mutex_);
  return defaultUploadTimeout_;
}

double TLYUploader::lowPowerUploadTimeout() const {
  MutexLock lock(mutex_);
  return lowPowerUploadTimeout_;
}

bool TLYUploader::lowPowerMode() const {
  MutexLock lock(mutex_);
  return lowPowerMode_;
}

// Clearing the session makes the next session() call build one from the current settings, while
// tasks on the old session run to completion. Each setter below stores its value and then drops
// the session.
void TLYUploader::dropSession() {
  URLSessionPtr old;
  {
    MutexLock lock(mutex_);
    old = std::move(session_);
  }
  if (old) old->finishTasksAndInvalidate();
}

void TLYUploader::setDefaultUploadTimeout(double seconds) {
  {
    MutexLock lock(mutex_);
    defaultUploadTimeout_ = seconds;
  }
  dropSession();
}

void TLYUploader::setLowPowerUploadTimeout(double seconds) {
  {
    MutexLock lock(mutex_);
    lowPowerUploadTimeout_ = seconds;
  }
  dropSession();
}

void TLYUploader::thermalStateDidChange(bool underPressure) {
  {
    MutexLock lock(mutex_);
    lowPowerMode_ = underPressure;
  }
  dropSession();
}

URLSessionConfiguration TLYUploader::sessionConfiguration() const {
  // Starts from the host's default configuration, or an empty one when the host has none.
  URLSessionConfiguration configuration =
      BBXURLSessionConfiguration::defaultSessionConfiguration().value_or(URLSessionConfiguration{});
  MutexLock lock(mutex_);
  // In low-power mode, cellular access is off and the whole upload is limited by the low-power
  // timeout instead of the default one.
  configuration.allowsCellularAccess = !lowPowerMode_;
  configuration.timeoutIntervalForResource = lowPowerMode_ ? lowPowerUploadTimeout_ : defaultUploadTimeout_;
  return configuration;
}

URLSessionPtr TLYUploader::session() {
  {
    MutexLock lock(mutex_);
    if (session_) return session_;
  }
  // Built outside the lock because sessionConfiguration() takes the same mutex; if another thread
  // stored a session in the meantime, that session is kept and returned.
  auto made = BBXURLSession::sessionWithConfiguration(
      sessionConfiguration(), std::make_shared<SessionDelegate>(std::weak_ptr<TLYUploader>(self())), queue_);
  MutexLock lock(mutex_);
  if (!session_) session_ = made;
  return session_;
}

// Always moves onto the uploader's queue. When a session exists, its tasks are listed first, so a
// unique name that is already being uploaded is not started a second time.
void TLYUploader::startUploadRequest(std::optional<URLRequest> request, std::filesystem::path filePath,
                                     std::string uniqueName) {
  std::weak_ptr<TLYUploader> weak = self();
  queue_->addOperationWithBlock(
      [weak, request = std::move(request), filePath = std::move(filePath), uniqueName = std::move(uniqueName)] {
        auto uploader = weak.lock();
        if (!uploader) return;
        URLSessionPtr session;
        {
          MutexLock lock(uploader->mutex_);
          session = uploader->session_;
        }
        if (!session) {
          uploader->startNewUploadRequest(request, filePath, uniqueName);
          return;
        }
        session->getTasksWithCompletionHandler(
            [weak, request, filePath, uniqueName](const std::vector<URLSessionDataTaskPtr>& dataTasks,
                                                  const std::vector<URLSessionUploadTaskPtr>& uploadTasks,
                                                  const std::vector<URLSessionDownloadTaskPtr>& downloadTasks) {
              auto uploader = weak.lock();
              if (!uploader) return;
              auto named = [&](const auto& tasks) {
                return std::any_of(tasks.begin(), tasks.end(),
                                   [&](const auto& task) { return task->taskDescription() == uniqueName; });
              };
              if (named(dataTasks) || named(uploadTasks) || named(downloadTasks)) {
                TLYLogger::sharedLogger().logWithLabel(
                    "TLYUploader", format("A task currently exists for '%@', skipping", uniqueName));
                return;
              }
              uploader->startNewUploadRequest(request, filePath, uniqueName);
            });
      });
}

void TLYUploader::startNewUploadRequest(const std::optional<URLRequest>& request, const std::filesystem::path& filePath,
                                        const std::string& uniqueName) {
  assertOnQueue();
  // Any missing part is reported through finish(), so the delegate still hears about the package.
  if (!request || request->URL().empty() || filePath.empty() || uniqueName.empty()) {
    finish(uniqueName, uploaderError(kTLYUploaderErrorInvalidRequest, filePath.string(), uniqueName));
    return;
  }
  // Only a package the kit made is sent: never a link (to a file of the user's) in its place.
  if (privateFileStatusAtPath(filePath) != PrivateFileStatus::Ok || ::access(filePath.c_str(), R_OK) != 0) {
    finish(uniqueName, uploaderError(kTLYUploaderErrorUnreadableFile, filePath.string(), uniqueName));
    return;
  }
  auto current = session();
  auto task = current ? current->uploadTaskWithRequest(*request, filePath.string()) : nullptr;
  // No session or no task ends with the host's no-task error.
  if (!task) {
    finish(uniqueName, HBRNetworkResponseHandler::errorForCode(kHBRNetworkErrorNoTask));
    return;
  }
  // The task's description carries the unique name, which is how completion and the duplicate
  // check find the package.
  task->setTaskDescription(uniqueName);
  task->resume();
}

void TLYUploader::finish(const std::string& uniqueName, const ErrorPtr& error) {
  assertOnQueue();
  if (auto delegate = delegate_.lock()) delegate->uploaderDidFinishUpload(*this, uniqueName, error);
}

void TLYUploader::taskDidComplete(const URLSessionTaskPtr& task, const ErrorPtr& error) {
  assertOnQueue();
  auto delegate = delegate_.lock();
  if (!delegate) return;
  std::weak_ptr<TLYUploader> weak = self();
  URLRequest request = task->originalRequest();
  std::string uniqueName = task->taskDescription();
  // The delegate decides on a retry. Its answer may come later, so it is brought back onto the
  // queue, and only a live uploader acts on it.
  delegate->uploaderCompletedRequest(
      *this, request, task->response(), uniqueName, error,
      [weak, request, uniqueName](bool retry, const ErrorPtr& answer) {
        auto uploader = weak.lock();
        if (!uploader) return;
        uploader->queue_->addOperationWithBlock([weak, request, uniqueName, retry, answer] {
          auto uploader = weak.lock();
          if (!uploader) return;
          if (!retry) {
            uploader->finish(uniqueName, answer);
            return;
          }
          TLYLogger::sharedLogger().log(format("Retrying task with name %@", uniqueName));
          auto delegate = uploader->delegate_.lock();
          if (!delegate) return;
          // A retry reuses the original request, headers included, and asks the delegate again for
          // the file path, then goes through the duplicate check again.
          uploader->startUploadRequest(request, delegate->uploaderFilePathForUniqueName(*uploader, uniqueName),
                                       uniqueName);
        });
      });
}

void TLYUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block) {
  // Calls the block at once.
  if (block) block();  // no background sessions here
}

// --- Upload operation ----------------------------------------------------------------------------

TLYUploadOperation::TLYUploadOperation(std::shared_ptr<TLYUploader> uploader, std::optional<std::string> tallyURL,
                                       std::optional<std::string> apiKey, std::filesystem::path multipartURL,
                                       std::string multipartMimeBoundary)
    : uploader_(std::move(uploader)),
      tallyURL_(std::move(tallyURL)),
      apiKey_(std::move(apiKey)),
      multipartURL_(std::move(multipartURL)),
      boundary_(std::move(multipartMimeBoundary)) {}

URLRequest TLYUploadOperation::request() const {
  URLRequest request(tallyURL_.value_or(""));
  request.setHTTPMethod("POST");
  request.setValue(HBRMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary_), "Content-Type");
  // Content-Length is the package file's size at the moment the request is built.
  request.setValue(std::to_string(TLYFileUtils::fileSizeAtURL(multipartURL_)), "Content-Length");
  request.setValue(std::string(kTLYGenerator), "User-Agent");
  request.setValue(std::string(kHBRDeveloperToken), "X-BLACKBOX-DEVELOPER-TOKEN");
  request.setValue(std::string(kTLYClientType), "X-BLACKBOX-API-CLIENT-TYPE");
  request.setValue(std::string(kTLYKitBuildVersion), "X-BLACKBOX-API-CLIENT-VERSION");
  request.setValue(std::string(kTLYKitDisplayVersion), "X-BLACKBOX-API-CLIENT-DISPLAY-VERSION");
  request.setValue(std::string(kTLYKitBuildVersion), "X-BLACKBOX-API-CLIENT-BUILD-VERSION");
  request.setValue(apiKey_, "X-BLACKBOX-API-KEY");
  // Whole seconds since 1970, rounded down and never negative: 12.7 becomes "12".
  request.setValue(
      std::to_string(static_cast<std::uint64_t>(std::max(0.0, std::floor(Date::now().timeIntervalSince1970())))),
      "X-Blackbox-Api-Client-Packaged-Timestamp");
  return request;
}

void TLYUploadOperation::main() {
  // The unique name is the file name without its extension, for example "<boundary>" from
  // "<boundary>.multipartmime".
  std::string uniqueName = multipartURL_.stem().string();
  // Without an endpoint, nothing is sent and the delegate is not told; the package file stays
  // where it is.
  if (!tallyURL_) {
    TLYLogger::sharedLogger().log(format("No event endpoint: '%@' stays until one is configured.", uniqueName));
    return;
  }
  TLYLogger::sharedLogger().log(format("Transmitting packaged events for '%@'.", uniqueName));
  uploader_->startUploadRequest(request(), multipartURL_, uniqueName);
}
