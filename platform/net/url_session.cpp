/*
 * Implements URL sessions: the error values they report, the default delegate behaviour, the task
 * state machine, and the session that creates tasks and delivers their events. A session builds
 * each task through makeTask and keeps only weak references to it in live_. resume hands a task to
 * the shared URLLoader, and cancel either completes a suspended task locally or asks the loader to
 * stop it. Responses, data and completions are posted through events_, which runs on the delegate
 * queue one event at a time. taskDelivered prunes live_ after each completion and queues the
 * background-finish and invalidation notices once no live tasks remain.
 */
#include "platform/net/url_session.h"

#include <unistd.h>

#include <algorithm>

#include "platform/net/url_internal.h"
#include "platform/runtime/format.h"
#include "platform/system/diagnostics.h"
#include "platform/system/locks.h"

namespace platform {

// --- Errors ----------------------------------------------------------------------------------------

std::string URLErrorDescription(std::int64_t code) {
  // Each known code maps to a fixed message; any other code, including ones from other domains,
  // yields "unknown error".
  switch (code) {
    case kURLErrorCancelled:
      return "cancelled";
    case kURLErrorBadURL:
      return "bad URL";
    case kURLErrorTimedOut:
      return "The request timed out.";
    case kURLErrorUnsupportedURL:
      return "unsupported URL";
    case kURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case kURLErrorDNSLookupFailed:
      return "DNS lookup failed";
    case kURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case kURLErrorNotConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse:
      return "bad server response";
    case kURLErrorFileDoesNotExist:
      return "The requested URL was not found on this server.";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case kURLErrorCannotCreateFile:
      return "cannot create file";
    case kURLErrorCannotWriteToFile:
      return "cannot write to file";
    default:
      return "unknown error";
  }
}

// The error always carries the code's description and the failing URL under the session's URL
// error domain; the debug entry is added only when detail is non-empty.
ErrorPtr makeURLError(std::int64_t code, const std::string& url, const std::string& detail) {
  Value info;
  info.set(std::string(kLocalizedDescriptionKey), URLErrorDescription(code));
  info.set(std::string(kURLErrorFailingURLStringErrorKey), url);
  if (!detail.empty()) info.set(std::string(kDebugDescriptionErrorKey), detail);
  return Error::make(std::string(kURLErrorDomain), code, std::move(info));
}

// --- Configuration and delegate --------------------------------------------------------------------

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
  // Setting identifier is what makes a session a background one: makeTask then rejects completion
  // handlers, and taskDelivered queues the finish-events notice when the last task is delivered.
  URLSessionConfiguration configuration;
  configuration.identifier = std::move(identifier);
  configuration.sessionSendsLaunchEvents = true;
  return configuration;
}

// The default answer is given synchronously, before returning, with no credential;
// judgeServerTrust treats a challenge left unanswered at return as cancelled.
void URLSessionDelegate::URLSessionDidReceiveChallenge(URLSession&, const URLAuthenticationChallenge&,
                                                       const URLChallengeCompletionHandler& completionHandler) {
  completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}
// The remaining delegate callbacks do nothing by default, so a delegate overrides only the events
// it needs.
void URLSessionDelegate::URLSessionDidBecomeInvalidWithError(URLSession&, const ErrorPtr&) {}
void URLSessionDelegate::URLSessionDataTaskDidReceiveResponse(URLSession&, const URLSessionDataTaskPtr&,
                                                              const URLResponsePtr&) {}
void URLSessionDelegate::URLSessionDataTaskDidReceiveData(URLSession&, const URLSessionDataTaskPtr&, const Bytes&) {}
void URLSessionDelegate::URLSessionDownloadTaskDidFinishDownloadingToURL(URLSession&, const URLSessionDownloadTaskPtr&,
                                                                         const std::string&) {}
void URLSessionDelegate::URLSessionTaskDidCompleteWithError(URLSession&, const URLSessionTaskPtr&, const ErrorPtr&) {}
void URLSessionDelegate::URLSessionDidFinishEventsForBackgroundURLSession(URLSession&) {}

// --- Tasks -----------------------------------------------------------------------------------------

URLSessionTask::URLSessionTask(Kind kind, std::uint64_t identifier, URLRequest original, URLRequest current)
    : kind_(kind), identifier_(identifier), original_(std::move(original)), current_(std::move(current)) {}

// Inside the destructor this task's weak entry in live_ can no longer be locked, so
// taskDelivered(nullptr) prunes it along with any other expired entries.
URLSessionTask::~URLSessionTask() {
  // A task dropped before it ever ran no longer holds up its session's invalidation.
  if (session_ && state_ == URLSessionTaskState::Suspended) session_->taskDelivered(nullptr);
}

// Each accessor reads under mutex_, the lock resume and cancel take to change state_ and error_,
// and returns a copy.
URLRequest URLSessionTask::currentRequest() const {
  MutexLock lock(mutex_);
  return current_;
}
URLResponsePtr URLSessionTask::response() const {
  MutexLock lock(mutex_);
  return response_;
}
ErrorPtr URLSessionTask::error() const {
  MutexLock lock(mutex_);
  return error_;
}
std::string URLSessionTask::taskDescription() const {
  MutexLock lock(mutex_);
  return description_;
}
void URLSessionTask::setTaskDescription(std::string description) {
  MutexLock lock(mutex_);
  description_ = std::move(description);
}
URLSessionTaskState URLSessionTask::state() const {
  MutexLock lock(mutex_);
  return state_;
}
std::int64_t URLSessionTask::countOfBytesSent() const {
  MutexLock lock(mutex_);
  return bytesSent_;
}
std::int64_t URLSessionTask::countOfBytesReceived() const {
  MutexLock lock(mutex_);
  return bytesReceived_;
}

// Only a Suspended task starts; the switch to Running happens under the lock, so a second or
// concurrent resume returns early and this path starts each task in the loader at most once. The
// task must be owned by a shared_ptr for shared_from_this.
void URLSessionTask::resume() {
  {
    MutexLock lock(mutex_);
    if (state_ != URLSessionTaskState::Suspended) return;
    state_ = URLSessionTaskState::Running;
  }
  detail::URLLoader::shared().start(std::static_pointer_cast<URLSessionTask>(shared_from_this()));
}

// Completed and Canceling tasks ignore cancel. A Suspended task never reached the loader, so it
// completes here with a cancelled error; a Running one is only marked Canceling and the loader is
// asked to stop it.
void URLSessionTask::cancel() {
  URLSessionTaskState previous;
  {
    MutexLock lock(mutex_);
    previous = state_;
    if (previous == URLSessionTaskState::Completed || previous == URLSessionTaskState::Canceling) return;
    if (previous == URLSessionTaskState::Suspended) {
      state_ = URLSessionTaskState::Completed;
      error_ = makeURLError(kURLErrorCancelled, original_.URL());
    } else {
      state_ = URLSessionTaskState::Canceling;
    }
  }
  // Delivery runs after the lock is released; a cancelled suspended task reaches its handler with
  // no data and no location.
  auto self = std::static_pointer_cast<URLSessionTask>(shared_from_this());
  if (previous == URLSessionTaskState::Suspended)
    session_->deliverCompletion(self, std::nullopt, std::nullopt);
  else
    detail::URLLoader::shared().cancel(self);
}

// Prints the class name, address, identifier and the original request's URL, not the current one.
std::string URLSessionTask::description() const {
  return format("<%s %p> { taskIdentifier: %llu } { %s }", objectClass().name(), static_cast<const void*>(this),
                static_cast<unsigned long long>(identifier_), original_.URL());
}

// --- Session ---------------------------------------------------------------------------------------

URLSessionPtr URLSession::sessionWithConfiguration(URLSessionConfiguration configuration,
                                                   std::shared_ptr<URLSessionDelegate> delegate,
                                                   OperationQueuePtr delegateQueue) {
  // The delegate is set under the session's lock even though no other thread can see the new
  // session yet.
  auto session = platform::make<URLSession>();
  session->configuration_ = std::move(configuration);
  {
    MutexLock lock(session->mutex_);
    session->delegate_ = std::move(delegate);
  }
  // Without a caller-supplied queue the session creates its own with one concurrent operation, so
  // delegate callbacks never overlap.
  if (!delegateQueue) {
    delegateQueue =
        OperationQueue::create(format("URLSession %p delegate queue", static_cast<const void*>(session.get())));
    delegateQueue->setMaxConcurrentOperationCount(1);
  }
  session->delegateQueue_ = std::move(delegateQueue);
  session->events_ = SerialEvents::make(session->delegateQueue_);
  // Each session gets its own network state, which the destructor returns to the loader only if it
  // was used.
  session->net_ = std::make_shared<detail::SessionNetState>();
  return session;
}

URLSession::~URLSession() {
  if (net_ && net_->used) detail::URLLoader::shared().releaseSession(net_);
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  MutexLock lock(mutex_);
  return delegate_;
}

std::string URLSession::sessionDescription() const {
  MutexLock lock(mutex_);
  return description_;
}

void URLSession::setSessionDescription(std::string description) {
  MutexLock lock(mutex_);
  description_ = std::move(description);
}

bool URLSession::isInvalidated() const {
  MutexLock lock(mutex_);
  return invalidated_;
}

// The background check runs before the invalidation check, so a background session raises on a
// completion handler even after it is invalidated.
template <class Task>
std::shared_ptr<Task> URLSession::makeTask(URLSessionTask::Kind kind, URLRequest request, bool hasCompletionHandler) {
  if (configuration_.identifier && hasCompletionHandler)
    Exception::raise(kGenericException,
                     "Completion handler blocks are not supported in background sessions. Use a delegate instead.");
  URLRequest current = request;
  for (const auto& [name, value] : configuration_.HTTPAdditionalHeaders.fields())
    if (!current.allHTTPHeaderFields().contains(name)) current.setValue(value, name);
  MutexLock lock(mutex_);
  // An invalidated session creates no task and returns nullptr; each public factory stores its
  // handler only when a task came back.
  if (invalidated_) return nullptr;
  // Identifiers come from nextIdentifier_ under the lock, so they are distinct and increasing
  // within one session.
  auto task = platform::make<Task>(kind, nextIdentifier_++, std::move(request), std::move(current));
  task->session_ = std::static_pointer_cast<URLSession>(shared_from_this());
  // live_ holds weak references, so the session does not keep tasks alive; dropped tasks are
  // pruned in taskDelivered.
  live_.push_back(task);
  return task;
}

URLSessionDataTaskPtr URLSession::dataTaskWithRequest(const URLRequest& request,
                                                      URLSessionDataCompletionHandler completionHandler) {
  auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::Data, request, completionHandler != nullptr);
  if (task) task->dataCompletion_ = std::move(completionHandler);
  return task;
}

URLSessionUploadTaskPtr URLSession::uploadTaskWithRequest(const URLRequest& request, const std::string& fromFile,
                                                          URLSessionDataCompletionHandler completionHandler) {
  // The body is read from the file, and only GET is switched to POST; PUT, for example, stays PUT.
  URLRequest upload = request;
  upload.setHTTPBodyFile(fromFile);
  if (upload.HTTPMethod() == "GET") upload.setHTTPMethod("POST");
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, upload, completionHandler != nullptr);
  if (task) task->dataCompletion_ = std::move(completionHandler);
  return task;
}

URLSessionUploadTaskPtr URLSession::uploadTaskWithRequest(const URLRequest& request, const Bytes& fromData,
                                                          URLSessionDataCompletionHandler completionHandler) {
  // Data-body uploads are refused in background sessions whether or not a handler is given.
  if (configuration_.identifier)
    Exception::raise(kGenericException, "Upload tasks from NSData are not supported in background sessions.");
  URLRequest upload = request;
  upload.setHTTPBody(fromData);
  if (upload.HTTPMethod() == "GET") upload.setHTTPMethod("POST");
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, upload, completionHandler != nullptr);
  if (task) task->dataCompletion_ = std::move(completionHandler);
  return task;
}

URLSessionDownloadTaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                              URLSessionDownloadCompletionHandler completionHandler) {
  auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, request, completionHandler != nullptr);
  if (task) task->downloadCompletion_ = std::move(completionHandler);
  return task;
}

// Posting to events_ makes the handler run on the delegate queue after every event posted before
// it.
void URLSession::getTasksWithCompletionHandler(TasksHandler handler) {
  auto self = std::static_pointer_cast<URLSession>(shared_from_this());
  events_->post([self, handler = std::move(handler)] {
    std::vector<URLSessionDataTaskPtr> data;
    std::vector<URLSessionUploadTaskPtr> uploads;
    std::vector<URLSessionDownloadTaskPtr> downloads;
    std::vector<URLSessionTaskPtr> live;
    {
      MutexLock lock(self->mutex_);
      for (const auto& weak : self->live_)
        if (auto task = weak.lock()) live.push_back(task);
    }
    for (const URLSessionTaskPtr& task : live) {
      switch (task->kind()) {
        case URLSessionTask::Kind::Data:
          data.push_back(std::static_pointer_cast<URLSessionDataTask>(task));
          break;
        case URLSessionTask::Kind::Upload:
          uploads.push_back(std::static_pointer_cast<URLSessionUploadTask>(task));
          break;
        case URLSessionTask::Kind::Download:
          downloads.push_back(std::static_pointer_cast<URLSessionDownloadTask>(task));
          break;
      }
    }
    handler(data, uploads, downloads);
  });
}

// Once invalidated, makeTask returns nullptr; taskDelivered(nullptr) sends the invalidation now if
// no task is live, otherwise the last completion sends it.
void URLSession::finishTasksAndInvalidate() {
  {
    MutexLock lock(mutex_);
    invalidated_ = true;
  }
  taskDelivered(nullptr);
}

// The live tasks are snapshotted under the lock and cancelled outside it, since cancel leads into
// the loader or into deliverCompletion.
void URLSession::invalidateAndCancel() {
  std::vector<URLSessionTaskPtr> live;
  {
    MutexLock lock(mutex_);
    invalidated_ = true;
    for (const auto& weak : live_)
      if (auto task = weak.lock()) live.push_back(task);
  }
  for (const URLSessionTaskPtr& task : live) task->cancel();
  taskDelivered(nullptr);
}

// The task is treated as a data task for the delegate, and its response is read when the event
// runs, not when it is posted.
void URLSession::deliverResponse(const URLSessionTaskPtr& task) {
  auto self = std::static_pointer_cast<URLSession>(shared_from_this());
  events_->post([self, task] {
    if (auto delegate = self->delegate())
      delegate->URLSessionDataTaskDidReceiveResponse(*self, std::static_pointer_cast<URLSessionDataTask>(task),
                                                     task->response());
  });
}

void URLSession::deliverData(const URLSessionTaskPtr& task, Bytes data) {
  auto self = std::static_pointer_cast<URLSession>(shared_from_this());
  events_->post([self, task, data = std::move(data)] {
    if (auto delegate = self->delegate())
      delegate->URLSessionDataTaskDidReceiveData(*self, std::static_pointer_cast<URLSessionDataTask>(task), data);
  });
}

// A data completion handler wins over a download one, and either one replaces the delegate
// callbacks for that task.
void URLSession::deliverCompletion(const URLSessionTaskPtr& task, std::optional<Bytes> data,
                                   std::optional<std::string> location) {
  auto self = std::static_pointer_cast<URLSession>(shared_from_this());
  events_->post([self, task, data = std::move(data), location = std::move(location)]() mutable {
    ErrorPtr error = task->error();
    URLResponsePtr response = task->response();
    if (task->dataCompletion_) {
      // Each handler is moved out and cleared before it runs, so it is called at most once and its
      // captures are released.
      auto handler = std::move(task->dataCompletion_);
      task->dataCompletion_ = nullptr;
      handler(data, response, error);
    } else if (task->downloadCompletion_) {
      auto handler = std::move(task->downloadCompletion_);
      task->downloadCompletion_ = nullptr;
      handler(location, response, error);
    } else if (auto delegate = self->delegate()) {
      if (location)
        delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(
            *self, std::static_pointer_cast<URLSessionDownloadTask>(task), *location);
      delegate->URLSessionTaskDidCompleteWithError(*self, task, error);
    }
    // The downloaded file is removed after every callback returns, so a handler or delegate must
    // move or copy it before then.
    if (location) ::unlink(location->c_str());
    self->taskDelivered(task);
  });
}

// Deliveries from deliverCompletion pass their task; cancelling, invalidation and task destruction
// pass nullptr, which only prunes and never triggers the background-finish notice.
void URLSession::taskDelivered(const URLSessionTaskPtr& task) {
  auto self = std::static_pointer_cast<URLSession>(shared_from_this());
  bool schedule = false;
  {
    // The end of the background events and the invalidation are queued under the lock that decides
    // them, so that a session invalidated from another thread at this moment still announces the
    // end of its events before it lets its delegate go.
    MutexLock lock(mutex_);
    // Removes expired entries and the delivered task.
    std::erase_if(live_, [&](const std::weak_ptr<URLSessionTask>& weak) {
      auto live = weak.lock();
      return !live || live == task;
    });
    // Example: a background session with two tasks queues nothing after the first completes and
    // queues the finish notice after the second, ahead of any invalidation queued below.
    if (task && configuration_.identifier && live_.empty())
      schedule = events_->enqueue([self] {
        if (auto delegate = self->delegate()) delegate->URLSessionDidFinishEventsForBackgroundURLSession(*self);
      });
    // invalidationDelivered_ makes the invalidation notice a one-time event even when several
    // calls see an empty live_.
    if (invalidated_ && live_.empty() && !invalidationDelivered_) {
      invalidationDelivered_ = true;
      // enqueue runs before the || so this notice is always queued; its result is combined with
      // the earlier one to decide on a drain.
      schedule = events_->enqueue([self] {
        std::shared_ptr<URLSessionDelegate> delegate;
        {
          MutexLock lock(self->mutex_);
          // The delegate is moved out under the lock so the session drops its reference; later
          // event callbacks find no delegate and do nothing.
          delegate = std::move(self->delegate_);
          self->delegate_.reset();
        }
        if (delegate) delegate->URLSessionDidBecomeInvalidWithError(*self, nullptr);
      }) || schedule;
    }
  }
  // The drain starts only after the lock is released.
  if (schedule) events_->startDrain();
}

// Asks the delegate synchronously: the answer is captured by reference and must arrive before the
// delegate returns, and any credential passed is ignored.
URLSessionAuthChallengeDisposition URLSession::judgeServerTrust(const URLAuthenticationChallenge& challenge) {
  std::shared_ptr<URLSessionDelegate> delegate = this->delegate();
  if (!delegate) return URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  std::optional<URLSessionAuthChallengeDisposition> answer;
  try {
    delegate->URLSessionDidReceiveChallenge(*this, challenge,
                                            [&answer](URLSessionAuthChallengeDisposition disposition,
                                                      const std::optional<URLCredential>&) { answer = disposition; });
  } catch (const std::exception& e) {
    // A throwing delegate is logged and the challenge cancelled, not propagated.
    ZORVEL_DIAGNOSTIC_ERROR(std::string("URLSession: the delegate's challenge handling threw: ") + e.what());
    return URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
  }
  if (!answer) {
    ZORVEL_DIAGNOSTIC_ERROR(
        "URLSession: the delegate did not answer a server-trust challenge before returning; cancelling it");
    return URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
  }
  return *answer;
}

// Only the class name and address; unlike a task's description, no session state is read.
std::string URLSession::description() const {
  return format("<%s %p>", objectClass().name(), static_cast<const void*>(this));
}

}  // namespace platform
