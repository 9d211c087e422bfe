/*
 * Uploads report package files through a URL session that is made lazily on first use. When that
 * session is background-style, each started request is saved as a JSON entry in the
 * pending-uploads folder, and the first session use in the next run starts it again.
 * startUploadRequest either queues the upload, first checking the session's live tasks so a
 * package is not sent twice, or starts it at once as a task or as a blocking synchronous send.
 * Task completions arrive through SessionDelegate on the work queue. There, taskDidComplete either
 * schedules a retry on the alarms or calls finishUpload, which removes the stored entry and
 * informs the delegate. The mutex guards the session, its background flag and the background
 * completion handler.
 */
#include "crashreporting/BBXNetworkClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/dispatch/dispatch.h"
#include "platform/services/private_files.h"
#include "platform/system/console.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/BBXURLSession.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRNetworkResponseHandler.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The error uses the client's network domain and the file-unreadable code, and puts the offending
// path under "path" in its user information.
ErrorPtr fileUnreadableError(const std::string& path) {
  return Error::make(std::string(kBBXNetworkErrorDomain), kBBXNetworkErrorFileUnreadable,
                     Value::dictionary({{"path", Value(path)}}));
}

// A package the kit made: a readable regular file with one name, never a link (to a file of the
// user's) or anything else someone put in its place.
bool isReadable(const std::string& path) {
  // Both checks must pass. The private-file status rejects links and anything other than a regular
  // file with one name, and access then confirms this process may read it.
  return privateFileStatusAtPath(path) == PrivateFileStatus::Ok && ::access(path.c_str(), R_OK) == 0;
}

// A stored entry names its package relative to the root: one that leads elsewhere is not the kit's.
bool staysUnderRoot(const std::string& description) {
  const fs::path relative(description);
  // An absolute description would replace the root when joined to it, so it is refused along with
  // an empty one.
  if (description.empty() || relative.is_absolute()) return false;
  for (const fs::path& component : relative)
    if (component == ".." || component == ".") return false;
  return true;
}

// The pending-uploads entries are small: a request's address and headers.
constexpr std::uint64_t kPendingEntryLimit = 64 * 1024;

// A stored request: what is needed to send it again (the body is the package file).
nlohmann::json requestToJSON(const std::string& description, const URLRequest& request) {
  // Headers are stored as an array of [name, value] pairs. The body is not stored, because the
  // package file supplies it again.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) headers.push_back({name, value});
  return {{"description", description},
          {"url", request.URL()},
          {"method", request.HTTPMethod()},
          {"timeout", request.timeoutInterval()},
          {"headers", headers}};
}

// Only "description" and "url" are required strings. The method, timeout and headers are applied
// only when present with the right type. Each malformed header is skipped on its own, so one bad
// pair does not discard the request.
std::optional<std::pair<std::string, URLRequest>> requestFromJSON(const nlohmann::json& json) {
  if (!json.is_object() || !json.contains("description") || !json["description"].is_string() || !json.contains("url") ||
      !json["url"].is_string())
    return std::nullopt;
  // The cache policy ignores local data, so a resumed request always goes to the server.
  URLRequest request(json["url"].get<std::string>(), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  if (json.contains("method") && json["method"].is_string()) request.setHTTPMethod(json["method"].get<std::string>());
  if (json.contains("timeout") && json["timeout"].is_number())
    request.setTimeoutInterval(json["timeout"].get<double>());
  if (json.contains("headers") && json["headers"].is_array()) {
    for (const auto& header : json["headers"]) {
      if (header.is_array() && header.size() == 2 && header[0].is_string() && header[1].is_string())
        request.setValue(header[1].get<std::string>(), header[0].get<std::string>());
    }
  }
  return std::make_pair(json["description"].get<std::string>(), std::move(request));
}

}  // namespace

// The session's delegate: pins servers and hands task completions to the client, held weakly
// (the session holds its delegate, the client holds its session).
class BBXNetworkClient::SessionDelegate : public HBRPinningSessionDelegate {
 public:
  SessionDelegate(std::weak_ptr<BBXNetworkClient> client, std::shared_ptr<HBRCertificatePinner> pinner)
      : HBRPinningSessionDelegate(std::move(pinner)), client_(std::move(client)) {}

  void URLSessionTaskDidCompleteWithError(URLSession&, const URLSessionTaskPtr& task, const ErrorPtr& error) override {
    // A completion that arrives after the client is gone is dropped.
    if (auto client = client_.lock()) client->taskDidComplete(task, error);
  }
  void URLSessionDidBecomeInvalidWithError(URLSession&, const ErrorPtr& error) override {
    BBXDebugLog("[Blackbox:Crash:Client] session became invalid: " + (error ? error->description() : "(null)"));
  }
  void URLSessionDidFinishEventsForBackgroundURLSession(URLSession&) override {
    if (auto client = client_.lock()) client->backgroundEventsFinished();
  }

 private:
  const std::weak_ptr<BBXNetworkClient> client_;
};

std::shared_ptr<BBXNetworkClient> BBXNetworkClient::make(OperationQueuePtr queue, std::string rootPath,
                                                         std::weak_ptr<BBXNetworkClientDelegate> delegate,
                                                         std::optional<std::vector<CertificatePtr>> pinnedCertificates,
                                                         std::shared_ptr<Clock> retryClock) {
  // The delegate is asked about background sessions only once, here, so canUseBackgroundSession_
  // is fixed for the client's life. If the delegate is already gone, the flag stays false and only
  // ordinary sessions are used.
  auto client = platform::make<BBXNetworkClient>();
  client->queue_ = std::move(queue);
  client->rootPath_ = std::move(rootPath);
  client->delegate_ = std::move(delegate);
  // When no certificates are given, the SDK host's pinned set is used.
  client->certPinner_ =
      HBRCertificatePinner::make(pinnedCertificates ? std::move(*pinnedCertificates) : HBRPinnedCertificates());
  // The retry alarms are owned by the client, so any retry still waiting disappears with it.
  client->retries_ = std::make_unique<BBXPendingAlarms>(std::move(retryClock));
  if (auto strong = client->delegate_.lock())
    client->canUseBackgroundSession_ = strong->networkClientCanUseBackgroundSessions(*client);
  if (!client->supportsBackgroundRequests())
    BBXDebugLog(
        "[Blackbox:Crash:Client] Background session uploading not supported, asynchronous uploading will be used");
  return client;
}

BBXNetworkClient::~BBXNetworkClient() {
  MutexLock lock(mutex_);
  // Running tasks may finish, but the session accepts no new ones and lets go of its delegate.
  if (session_) session_->finishTasksAndInvalidate();
}

std::string BBXNetworkClient::backgroundSessionIdentifier() {
  return std::string(kBBXKitBundleIdentifier) + ".crash.background-session";
}

bool BBXNetworkClient::supportsBackgroundRequests() const {
  return BBXURLSession::NSURLSessionShouldBeUsed() && canUseBackgroundSession_;
}

std::string BBXNetworkClient::pendingUploadsPath() const {
  // Worked example: root "/data/kit" gives "/data/kit/<kit bundle
  // identifier>.crash.background-session".
  return (fs::path(rootPath_) / backgroundSessionIdentifier()).string();
}

std::optional<std::string> BBXNetworkClient::taskDescriptionForPath(const std::string& path) const {
  // The prefix includes the slash. With root "/r", "/r/reports/a" gives "reports/a", while "/rx/a"
  // is rejected rather than returning "x/a".
  std::string prefix = rootPath_ + "/";
  if (!path.starts_with(prefix)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: path '%s' is not at the root '%s'", path.c_str(),
                rootPath_.c_str());
    return std::nullopt;
  }
  return path.substr(prefix.size());
}

URLSessionPtr BBXNetworkClient::session() {
  URLSessionPtr session;
  bool resume = false;
  {
    MutexLock lock(mutex_);
    // The session is created under the lock, so concurrent first calls make only one.
    if (!session_) {
      std::optional<URLSessionConfiguration> configuration;
      if (supportsBackgroundRequests())
        configuration =
            BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(backgroundSessionIdentifier());
      // Falls back to an ordinary configuration when the background one cannot be made.
      if (!configuration) configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
      auto self = std::static_pointer_cast<BBXNetworkClient>(shared_from_this());
      session_ = BBXURLSession::sessionWithConfiguration(configuration,
                                                         std::make_shared<SessionDelegate>(self, certPinner_), queue_);
      if (!session_) {
        consoleLog("[Blackbox:Crash:Client] Failed to initialize");
        // Nothing is stored, so the next call tries to create the session again.
        return nullptr;
      }
      background_ = configuration->identifier.has_value();
      // Stored uploads are resumed only when a background session is first created.
      resume = background_;
    }
    session = session_;
  }
  // Resuming happens after the lock is released, because it starts tasks that call session() again
  // and take the mutex.
  if (resume) resumePendingUploads();
  return session;
}

void BBXNetworkClient::startUploadRequest(const URLRequest& request, const std::string& filePath, bool immediately) {
  if (immediately) {
    if (supportsBackgroundRequests())
      startNewUploadTask(request, filePath);
    else
      startSynchronousUpload(request, filePath);
    return;
  }
  auto self = std::static_pointer_cast<BBXNetworkClient>(shared_from_this());
  queue_->addOperationWithBlock([self, request, filePath] {
    auto session = self->session();
    // Without a session, startNewUploadTask still reports the package finished with an error,
    // either unreadable or no task.
    if (!session) {
      self->startNewUploadTask(request, filePath);
      return;
    }
    // An empty description, meaning a path outside the root, never matches a task, so such an
    // upload always starts.
    std::string description = self->taskDescriptionForPath(filePath).value_or("");
    session->getTasksWithCompletionHandler(
        [self, request, filePath, description](const std::vector<URLSessionDataTaskPtr>& dataTasks,
                                               const std::vector<URLSessionUploadTaskPtr>& uploadTasks,
                                               const std::vector<URLSessionDownloadTaskPtr>& downloadTasks) {
          auto matches = [&](const auto& tasks) {
            for (const auto& task : tasks)
              if (!description.empty() && task->taskDescription() == description) return true;
            return false;
          };
          if (matches(dataTasks) || matches(uploadTasks) || matches(downloadTasks)) {
            BBXDebugLog("[Blackbox:Crash:Client] A task currently exists for this upload, skipping");
            return;
          }
          self->startNewUploadTask(request, filePath);
        });
  });
}

// Failures are posted to the work queue rather than reported inline, because finishUpload asserts
// that it runs there.
void BBXNetworkClient::startNewUploadTask(const URLRequest& request, const std::string& filePath) {
  auto self = std::static_pointer_cast<BBXNetworkClient>(shared_from_this());
  if (!isReadable(filePath)) {
    queue_->addOperationWithBlock([self, filePath] { self->finishUpload(filePath, fileUnreadableError(filePath)); });
    return;
  }
  auto session = this->session();
  URLSessionUploadTaskPtr task = session ? session->uploadTaskWithRequest(request, filePath) : nullptr;
  if (!task) {
    queue_->addOperationWithBlock([self, filePath] {
      self->finishUpload(filePath, HBRNetworkResponseHandler::errorForCode(kHBRNetworkErrorNoTask));
    });
    return;
  }
  // Only a package under the root gets a description. One outside it uploads unlabelled, is never
  // stored, and cannot be recognised as in flight or resumed.
  std::optional<std::string> description = taskDescriptionForPath(filePath);
  if (description) {
    task->setTaskDescription(*description);
    bool background;
    {
      MutexLock lock(mutex_);
      background = background_;
    }
    // The entry is stored before resume(), so it exists before the task can complete and remove
    // it. A failure to store only logs, and the upload still goes ahead.
    if (background && !storePendingUpload(*description, request))
      BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to remember the upload of '%s'\n",
                  description->c_str());
  }
  task->resume();
}

void BBXNetworkClient::startSynchronousUpload(const URLRequest& request, const std::string& filePath) {
  if (!isReadable(filePath)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: file unreadable\n");
    return;
  }
  struct Outcome {
    DispatchSemaphore done;
    URLResponsePtr response;
    ErrorPtr error;
  };
  // The outcome is shared so the completion block can still write to it safely after a timed-out
  // wait has returned.
  auto outcome = std::make_shared<Outcome>();
  auto session = BBXURLSession::sessionWithConfiguration(
      BBXURLSessionConfiguration::defaultSessionConfiguration(),
      std::make_shared<SessionDelegate>(std::weak_ptr<BBXNetworkClient>(), certPinner_), nullptr);
  if (!session) return;
  auto task = session->uploadTaskWithRequest(
      request, filePath, [outcome](const std::optional<Bytes>&, const URLResponsePtr& response, const ErrorPtr& error) {
        outcome->response = response;
        outcome->error = error;
        outcome->done.signal();
      });
  if (!task) {
    session->finishTasksAndInvalidate();
    return;
  }
  task->resume();
  // The task ends by itself at its time-out; the margin covers a stalled delivery.
  if (!outcome->done.wait(request.timeoutInterval() + 5)) {
    session->invalidateAndCancel();
    return;
  }
  session->finishTasksAndInvalidate();
  bool succeeded = false;
  HBRNetworkResponseHandler::handleCompletedResponse(
      outcome->response, request, outcome->error,
      [&](bool retry, const ErrorPtr& error) { succeeded = !retry && !error; });
  if (!succeeded) return;
  // The delegate is called on the caller's thread, and only on success, with a null error.
  if (auto delegate = delegate_.lock()) delegate->networkClientDidFinishUploadWithPath(*this, filePath, nullptr);
}

void BBXNetworkClient::taskDidComplete(const URLSessionTaskPtr& task, const ErrorPtr& error) {
  ZORVEL_ASSERT_THREAD(OperationQueue::currentQueue() == queue_,
                       "BBXNetworkClient: session callbacks only on the work queue");
  std::string description = task->taskDescription();
  // The package path is rebuilt from the task's description, mirroring taskDescriptionForPath.
  std::string path = rootPath_ + "/" + description;
  URLRequest request = task->originalRequest();
  auto self = std::static_pointer_cast<BBXNetworkClient>(shared_from_this());
  HBRNetworkResponseHandler::handleCompletedResponse(
      task->response(), request, error, [&](bool retry, const ErrorPtr& finalError) {
        if (!retry) {
          finishUpload(path, finalError);
          return;
        }
        // The retry delay is taken from the response.
        double delay = HBRNetworkResponseHandler::retryValueForResponse(task->response());
        // The alarm holds the client only weakly, so a waiting retry does not keep the client
        // alive.
        std::weak_ptr<BBXNetworkClient> weak = self;
        retries_->addOperationAfterDelay(
            queue_,
            [weak, request, path] {
              // A retry goes through startNewUploadTask again, which rechecks that the file is
              // readable and rewrites its stored entry.
              if (auto client = weak.lock()) client->startNewUploadTask(request, path);
            },
            delay);
      });
}

void BBXNetworkClient::finishUpload(const std::string& path, const ErrorPtr& error) {
  ZORVEL_ASSERT_THREAD(OperationQueue::currentQueue() == queue_,
                       "BBXNetworkClient: uploads finish only on the work queue");
  // The relative path is derived as in taskDescriptionForPath but without logging. The stored
  // entry is removed after success and after a final failure alike.
  if (auto description =
          path.starts_with(rootPath_ + "/") ? std::optional(path.substr(rootPath_.size() + 1)) : std::nullopt)
    removePendingUpload(*description);
  if (auto delegate = delegate_.lock()) delegate->networkClientDidFinishUploadWithPath(*this, path, error);
}

void BBXNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block) {
  if (!supportsBackgroundRequests()) {
    if (block) block();
    return;
  }
  // Creating the session here is what triggers resumePendingUploads, but only on the first
  // creation of a background session.
  session();
  // The block is queued once the session exists, and resumed uploads may still be running when it
  // runs.
  if (block) OperationQueue::mainQueue()->addOperationWithBlock(std::move(block));
}

void BBXNetworkClient::setBackgroundCompletionHandler(std::function<void()> handler) {
  MutexLock lock(mutex_);
  backgroundCompletionHandler_ = std::move(handler);
}

std::function<void()> BBXNetworkClient::backgroundCompletionHandler() const {
  MutexLock lock(mutex_);
  return backgroundCompletionHandler_;
}

void BBXNetworkClient::backgroundEventsFinished() {
  // A copy is taken under the lock, so the handler runs without holding the mutex.
  std::function<void()> handler = backgroundCompletionHandler();
  if (!handler) {
    consoleLog("[Blackbox:Crash:Client] background callback is nil?");
    return;
  }
  auto self = std::static_pointer_cast<BBXNetworkClient>(shared_from_this());
  // The handler runs on the main queue, and clearing it is posted back to the work queue
  // afterwards, so each handler that is set is called once.
  OperationQueue::mainQueue()->addOperationWithBlock([self, handler] {
    handler();
    self->queue_->addOperationWithBlock([self] { self->setBackgroundCompletionHandler(nullptr); });
  });
}

// --- The pending-uploads store --------------------------------------------------------------------

std::string BBXNetworkClient::pendingEntryPath(const std::string& description) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(description.data());
  // The entry's file name is the SHA-1 hex of the description plus ".upload". Each description
  // therefore maps to exactly one file, which a restart overwrites.
  return (fs::path(pendingUploadsPath()) / (HBRSHA1HexStringFromBytes(bytes, description.size()) + ".upload")).string();
}

bool BBXNetworkClient::storePendingUpload(const std::string& description, const URLRequest& request) const {
  // The private folder is created, if needed, before every write.
  if (!createPrivateDirectory(pendingUploadsPath())) return false;
  // A new file, synced, that replaces only an entry the client wrote (never a link in its place).
  std::string path = pendingEntryPath(description);
  std::string text = requestToJSON(description, request).dump() + "\n";
  ErrorPtr error;
  if (!writePrivateFileAtomically(path, Bytes(text.begin(), text.end()), kBBXFileMode, &error)) {
    BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Error: unable to store the pending upload %s\n",
                error ? error->description().c_str() : path.c_str());
    return false;
  }
  return true;
}

void BBXNetworkClient::removePendingUpload(const std::string& description) const {
  (void)BBXFileUnlinkIfExists(pendingEntryPath(description).c_str());
}

void BBXNetworkClient::resumePendingUploads() {
  // Listed first: starting a task rewrites its entry in the same folder.
  std::vector<fs::path> entries;
  std::error_code error;
  // A listing error, such as a folder that does not exist yet, ends the listing quietly with
  // whatever was found so far.
  for (fs::directory_iterator it(pendingUploadsPath(), error), end; !error && it != end; it.increment(error))
    if (it->path().extension() == ".upload") entries.push_back(it->path());
  // Entries are sorted so they resume in a predictable order.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entryPath : entries) {
    std::optional<Bytes> bytes = readBoundedFile(entryPath, kPendingEntryLimit);
    std::optional<std::pair<std::string, URLRequest>> entry;
    // Parsing without exceptions yields a discarded value for bad JSON, and requestFromJSON
    // rejects that value as not an object.
    if (bytes) entry = requestFromJSON(nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false));
    // A rejected entry is deleted so that it is not tried again in every run.
    if (!entry || !staysUnderRoot(entry->first)) {
      consoleLog("[Blackbox:Crash:Client] Dropping an unreadable pending upload " + entryPath.string());
      (void)BBXFileUnlinkIfExists(entryPath.c_str());
      continue;
    }
    BBXDebugLog("[Blackbox:Crash:Client] Resuming the upload of " + entry->first);
    // If the package itself is gone, startNewUploadTask reports it unreadable, and finishUpload
    // then removes this entry.
    startNewUploadTask(entry->second, rootPath_ + "/" + entry->first);
  }
}
