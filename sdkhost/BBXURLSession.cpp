/*
 * Offers two roads for URL loading: the platform's own sessions, and a shim session. A shim
 * session copies its configuration's extra headers into each request and hands out data, upload
 * and download tasks, which it keeps in a set on its serial queue. resume() starts a
 * BBXURLConnection, a one-transfer platform session that forwards events to the task. The task
 * replays them on its own serial queue, collecting the body or writing it to a temporary file. On
 * completion it calls its handler, or the session, which posts delegate calls onto the delegate
 * queue and removes the task.
 */
#include "sdkhost/BBXURLSession.h"

#include <utility>

#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/system/crypto.h"
#include "sdkhost/HBRConstants.h"

using namespace platform;

// --- The platform's road -----------------------------------------------------------------------------

URLSessionPtr BBXURLSession::sessionWithConfiguration(const std::optional<URLSessionConfiguration>& configuration,
                                                      std::shared_ptr<URLSessionDelegate> delegate,
                                                      OperationQueuePtr delegateQueue) {
  // An absent configuration, which backgroundSessionConfigurationWithIdentifier gives when
  // NSURLSessionShouldBeUsed() is false, yields a null session.
  if (!configuration) return nullptr;
  return URLSession::sessionWithConfiguration(*configuration, std::move(delegate), std::move(delegateQueue));
}

std::optional<URLSessionConfiguration> BBXURLSessionConfiguration::defaultSessionConfiguration() {
  return URLSessionConfiguration::defaultSessionConfiguration();
}

std::optional<URLSessionConfiguration> BBXURLSessionConfiguration::ephemeralSessionConfiguration() {
  return URLSessionConfiguration::ephemeralSessionConfiguration();
}

std::optional<URLSessionConfiguration> BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const std::string& identifier) {
  if (!BBXURLSession::NSURLSessionShouldBeUsed()) return std::nullopt;
  return URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
}

// --- The shim's configuration ------------------------------------------------------------------------

BBXURLSessionConfigurationPtr BBXURLSessionConfiguration::create() {
  return platform::make<BBXURLSessionConfiguration>();
}

// Only the additional headers are carried over. Sessions keep such a copy and hand out copies, so
// later edits on either side do not reach the other.
ObjectPtr BBXURLSessionConfiguration::copy() const {
  auto copy = create();
  copy->additionalHeaders_ = additionalHeaders_;
  return copy;
}

void BBXURLSessionDelegate::URLSessionDidReceiveChallenge(BBXURLSession&, const URLAuthenticationChallenge&,
                                                          const URLChallengeCompletionHandler& completionHandler) {
  // The default delegate leaves challenges to the platform; its other events are ignored.
  completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}
void BBXURLSessionDelegate::URLSessionDataTaskDidReceiveResponse(BBXURLSession&, const BBXURLSessionDataTaskPtr&,
                                                                 const URLResponsePtr&) {}
void BBXURLSessionDelegate::URLSessionDataTaskDidReceiveData(BBXURLSession&, const BBXURLSessionDataTaskPtr&,
                                                             const Bytes&) {}
void BBXURLSessionDelegate::URLSessionDownloadTaskDidFinishDownloadingToURL(BBXURLSession&,
                                                                            const BBXURLSessionDownloadTaskPtr&,
                                                                            const std::string&) {}
void BBXURLSessionDelegate::URLSessionTaskDidCompleteWithError(BBXURLSession&, const BBXURLSessionTaskPtr&,
                                                               const ErrorPtr&) {}

// --- The connection ----------------------------------------------------------------------------------

// One request over the platform's URL loading, in the manner of the system's older URL connection:
// a transfer of a platform session of its own (so that no other task's TLS connection, accepted by
// other trust rules, ever carries it), whose events reach the task on the main run loop. The
// connection holds its task until the transfer ends or is cancelled; after cancel() the task
// hears nothing more. Its members may be called from any thread.
class BBXURLConnection final : public URLSessionDelegate {
 public:
  static std::shared_ptr<BBXURLConnection> start(const URLRequest& request,
                                                 std::shared_ptr<BBXURLSessionDataTask> delegate) {
    auto connection = std::make_shared<BBXURLConnection>();
    {
      MutexLock lock(connection->mutex_);
      // The task is stored before the transfer exists, so the first event to arrive finds it.
      connection->delegate_ = std::move(delegate);
    }
    // The transfer's session lets the connection go once the transfer has been delivered.
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                        connection, OperationQueue::mainQueue());
    URLSessionDataTaskPtr transfer = session->dataTaskWithRequest(request);
    // The session gets no other task; it lives until this transfer ends.
    session->finishTasksAndInvalidate();
    {
      MutexLock lock(connection->mutex_);
      connection->transfer_ = transfer;
    }
    // transfer_ is stored before resuming, so from here a cancel() reaches the running transfer.
    transfer->resume();
    return connection;
  }

  void cancel() {
    URLSessionDataTaskPtr transfer;
    std::shared_ptr<BBXURLSessionDataTask> delegate;
    {
      MutexLock lock(mutex_);
      transfer = transfer_;
      // Clearing delegate_ makes every later event find no task, so events still in flight are
      // dropped. The transfer is cancelled after the lock is let go.
      delegate = std::move(delegate_);
      delegate_.reset();
    }
    if (transfer) transfer->cancel();
  }

  void URLSessionDidReceiveChallenge(URLSession&, const URLAuthenticationChallenge& challenge,
                                     const URLChallengeCompletionHandler& completionHandler) override {
    // With no task left (cancelled or finished), the challenge is cancelled rather than given
    // default handling.
    if (auto task = delegate())
      task->connectionDidReceiveChallenge(challenge, completionHandler);
    else
      completionHandler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
  }
  void URLSessionDataTaskDidReceiveResponse(URLSession&, const URLSessionDataTaskPtr&,
                                            const URLResponsePtr& response) override {
    if (auto task = delegate()) task->connectionDidReceiveResponse(response);
  }
  void URLSessionDataTaskDidReceiveData(URLSession&, const URLSessionDataTaskPtr&, const Bytes& data) override {
    if (auto task = delegate()) task->connectionDidReceiveData(data);
  }
  void URLSessionTaskDidCompleteWithError(URLSession&, const URLSessionTaskPtr&, const ErrorPtr& error) override {
    std::shared_ptr<BBXURLSessionDataTask> task;
    {
      MutexLock lock(mutex_);
      // Taking the task out under the lock delivers completion at most once, and never after
      // cancel().
      task = std::move(delegate_);
      delegate_.reset();
    }
    if (!task) return;
    if (error)
      task->connectionDidFailWithError(error);
    else
      task->connectionDidFinishLoading();
  }

 private:
  // A copy is taken under the lock so callers can call out to the task without holding it.
  std::shared_ptr<BBXURLSessionDataTask> delegate() const {
    MutexLock lock(mutex_);
    return delegate_;
  }

  mutable Mutex mutex_;
  std::shared_ptr<BBXURLSessionDataTask> delegate_ ZORVEL_GUARDED_BY(mutex_);
  URLSessionDataTaskPtr transfer_ ZORVEL_GUARDED_BY(mutex_);
};

// --- Tasks -------------------------------------------------------------------------------------------

BBXURLSessionTask::BBXURLSessionTask()
    : queue_(DispatchQueue::createSerial(std::string(kHBRMakerReverseDomain) + ".URLSessionTask")) {
  // Tags the queue with this task, so isOnTaskQueue can tell that a block runs on this task's own
  // queue.
  queue_->setSpecific(&queueKey_, this);
}

BBXURLSessionTask::~BBXURLSessionTask() = default;

BBXURLSessionTaskPtr BBXURLSessionTask::task() { return platform::make<BBXURLSessionTask>(); }

bool BBXURLSessionTask::isOnTaskQueue() const { return DispatchQueue::getSpecificCurrent(&queueKey_) == this; }

// The session calls this before the task joins its set. Both requests start as the request with
// headers added. The delegate is held weakly, so the task does not keep its session alive.
void BBXURLSessionTask::configure(URLRequest request, std::weak_ptr<BBXURLSessionTaskDelegate> delegate) {
  MutexLock lock(mutex_);
  originalRequest_ = request;
  currentRequest_ = std::move(request);
  delegate_ = std::move(delegate);
}

URLRequest BBXURLSessionTask::originalRequest() const {
  MutexLock lock(mutex_);
  return originalRequest_;
}

URLRequest BBXURLSessionTask::currentRequest() const {
  MutexLock lock(mutex_);
  return currentRequest_;
}

URLResponsePtr BBXURLSessionTask::response() const {
  MutexLock lock(mutex_);
  return response_;
}

ErrorPtr BBXURLSessionTask::error() const {
  MutexLock lock(mutex_);
  return error_;
}

std::shared_ptr<BBXURLSessionTaskDelegate> BBXURLSessionTask::delegate() const {
  MutexLock lock(mutex_);
  return delegate_.lock();
}

// False once a completion handler was given at creation; the session then skips its delegate for
// this task's events.
bool BBXURLSessionTask::invokesDelegate() const {
  MutexLock lock(mutex_);
  return invokesDelegate_;
}

void BBXURLSessionTask::setInvokesDelegate(bool invokesDelegate) {
  MutexLock lock(mutex_);
  invokesDelegate_ = invokesDelegate;
}

BBXURLSessionDataTaskPtr BBXURLSessionDataTask::task() { return platform::make<BBXURLSessionDataTask>(); }

BBXURLSessionDataTask::~BBXURLSessionDataTask() = default;

std::string BBXURLSessionDataTask::taskDescription() const {
  MutexLock lock(mutex_);
  return taskDescription_;
}

void BBXURLSessionDataTask::setTaskDescription(std::string description) {
  MutexLock lock(mutex_);
  taskDescription_ = std::move(description);
}

void BBXURLSessionDataTask::resume() {
  auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
  queue_->async([self] {
    // Runs on the task queue. A second resume, or a resume after cancel or completion, does
    // nothing, because connection_ or completed_ is already set.
    if (self->connection_ || self->completed_) return;
    // The task and its connection hold each other; complete() resets connection_, and the
    // connection drops the task when the transfer ends.
    self->connection_ = BBXURLConnection::start(self->originalRequest(), self);
  });
}

void BBXURLSessionDataTask::cancel() {
  auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
  // Cancelling goes through the same path as any failure, so a cancelled task still completes,
  // reporting a cancelled-URL error.
  queue_->async([self] { self->failNow(makeURLError(kURLErrorCancelled, self->originalRequest().URL())); });
}

void BBXURLSessionDataTask::failNow(ErrorPtr error) {
  ZORVEL_ASSERT_THREAD(isOnTaskQueue(), "BBXURLSessionDataTask: a transfer's state changes only on its task queue");
  // Must run on the task queue. The connection is cancelled so it sends nothing more. An error
  // stored earlier is kept over this one.
  if (completed_) return;
  if (connection_) connection_->cancel();
  {
    MutexLock lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  complete();
}

void BBXURLSessionDataTask::connectionDidReceiveResponse(URLResponsePtr response) {
  auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
  // Connection events arrive on the main queue. Hopping onto the task's serial queue orders them
  // after any earlier cancel, and the completed_ check then drops them.
  queue_->async([self, response = std::move(response)] {
    if (self->completed_) return;
    {
      MutexLock lock(self->mutex_);
      self->response_ = response;
    }
    if (auto session = self->delegate()) session->taskDidReceiveResponse(self, response);
  });
}

void BBXURLSessionDataTask::connectionDidReceiveData(Bytes data) {
  auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
  queue_->async([self, data = std::move(data)] {
    if (!self->completed_) self->didReceiveData(data);
  });
}

void BBXURLSessionDataTask::connectionDidFailWithError(ErrorPtr error) {
  auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
  queue_->async([self, error = std::move(error)] {
    if (self->completed_) return;
    {
      MutexLock lock(self->mutex_);
      if (!self->error_) self->error_ = error;
    }
    self->complete();
  });
}

void BBXURLSessionDataTask::connectionDidFinishLoading() {
  auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
  queue_->async([self] { self->complete(); });
}

// Challenges are passed straight on, not through the task queue. Without a session, default
// handling answers them.
void BBXURLSessionDataTask::connectionDidReceiveChallenge(const URLAuthenticationChallenge& challenge,
                                                          const URLChallengeCompletionHandler& completionHandler) {
  if (auto session = delegate())
    session->taskDidReceiveChallenge(std::static_pointer_cast<BBXURLSessionTask>(shared_from_this()), challenge,
                                     completionHandler);
  else
    completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

void BBXURLSessionDataTask::didReceiveData(const Bytes& data) {
  // The body builds up for the completion handler. data_ stays empty until a first chunk, so a
  // transfer with no bytes completes with no data.
  if (!data_) data_.emplace();
  data_->insert(data_->end(), data.begin(), data.end());
  if (auto session = delegate())
    session->taskDidReceiveData(std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this()), data);
}

void BBXURLSessionDataTask::complete() {
  ZORVEL_ASSERT_THREAD(isOnTaskQueue(), "BBXURLSessionDataTask: a transfer's state changes only on its task queue");
  if (completed_) return;
  // completed_ is set before anything is called out, so a re-entered complete() and later events
  // do nothing.
  completed_ = true;
  connection_.reset();
  // Moving out of an optional leaves it engaged, so the reset is needed to free the buffer.
  didComplete(std::move(data_));
  data_.reset();
}

void BBXURLSessionDataTask::didComplete(std::optional<Bytes> data) {
  URLSessionDataCompletionHandler handler;
  URLResponsePtr response;
  ErrorPtr error;
  {
    MutexLock lock(mutex_);
    // The handler is taken out under the lock so it runs at most once, and runs without the lock
    // held.
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    response = response_;
    error = error_;
  }
  if (handler) handler(data, response, error);
  // The session is told even when a handler ran; for such a task it skips its delegate but still
  // removes the task from its set.
  if (auto session = delegate())
    session->taskDidCompleteWithError(std::static_pointer_cast<BBXURLSessionTask>(shared_from_this()), error);
}

BBXURLSessionUploadTaskPtr BBXURLSessionUploadTask::task() { return platform::make<BBXURLSessionUploadTask>(); }

// Each download gets a fresh UUID-named path in the temporary directory. The file is made only
// when bytes or the completion arrive.
BBXURLSessionDownloadTask::BBXURLSessionDownloadTask()
    : location_(FileManager::defaultManager().temporaryDirectory() + "/" + newUUIDString()) {}

BBXURLSessionDownloadTask::~BBXURLSessionDownloadTask() {
  if (stream_) stream_->close();
}

BBXURLSessionDownloadTaskPtr BBXURLSessionDownloadTask::task() { return platform::make<BBXURLSessionDownloadTask>(); }

void BBXURLSessionDownloadTask::cleanup() {
  ErrorPtr ignored;
  // Nothing to remove when the file was never made.
  static_cast<void>(FileManager::defaultManager().removeItem(location_, &ignored));
}

bool BBXURLSessionDownloadTask::openFile() {
  if (!stream_) {
    // Opened once, overwriting any existing file; later calls only report whether the stream is
    // still open, so a failed stream stays failed.
    stream_ = OutputStream::toFileAtPath(location_, false);
    stream_->open();
  }
  return stream_->streamStatus() == StreamStatus::Open;
}

void BBXURLSessionDownloadTask::didReceiveData(const Bytes& data) {
  ZORVEL_ASSERT_THREAD(isOnTaskQueue(), "BBXURLSessionDownloadTask: the file is written only on the task queue");
  if (!openFile()) {
    fileFailed();
    return;
  }
  std::size_t written = 0;
  // A write may take only part of the buffer, so the loop resumes after the bytes written. A zero
  // or negative count fails the task through failNow, which also cancels the connection.
  while (written < data.size()) {
    long n = stream_->write(data.data() + written, data.size() - written);
    if (n <= 0) {
      fileFailed();
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

ErrorPtr BBXURLSessionDownloadTask::fileError() {
  // The stream's own error becomes the underlying cause when there is one. The stream is closed,
  // since nothing more will be written.
  ErrorPtr cause = stream_ ? stream_->streamError() : nullptr;
  if (stream_) stream_->close();
  Value info;
  info.set(std::string(kLocalizedDescriptionKey), std::string("The downloaded file cannot be written."));
  info.set(std::string(kFilePathErrorKey), location_);
  if (cause) info.set(std::string(kUnderlyingErrorKey), Value(cause));
  return Error::make(std::string(kBBXURLSessionDownloadTaskErrorDomain), kBBXURLSessionDownloadTaskWriteError,
                     std::move(info));
}

void BBXURLSessionDownloadTask::fileFailed() { failNow(fileError()); }

// Replaces the data task's completion. The bytes went to the file as they came, so the body
// argument is ignored.
void BBXURLSessionDownloadTask::didComplete(std::optional<Bytes>) {
  ZORVEL_ASSERT_THREAD(isOnTaskQueue(), "BBXURLSessionDownloadTask: the file is written only on the task queue");
  URLSessionDownloadCompletionHandler handler;
  URLResponsePtr response;
  ErrorPtr error;
  {
    MutexLock lock(mutex_);
    handler = std::move(downloadCompletionHandler_);
    downloadCompletionHandler_ = nullptr;
    response = response_;
    error = error_;
  }
  // A body without bytes still makes a file.
  if (!error && !openFile()) {
    error = fileError();
    MutexLock lock(mutex_);
    error_ = error;
  }
  // Closing before the handler runs means the file is complete when it is read.
  if (stream_) stream_->close();
  auto self = std::static_pointer_cast<BBXURLSessionDownloadTask>(shared_from_this());
  // The handler gets the location only when there is no error.
  if (handler) handler(error ? std::nullopt : std::optional<std::string>(location_), response, error);
  auto session = delegate();
  // On error, or with no session left, the file is removed at once. Otherwise the session removes
  // it after its delegate has seen it.
  if (error || !session)
    cleanup();
  else
    session->downloadTaskDidFinishDownloadingToURL(self, location_);
  // Posted after the file event, so the delegate hears of the file before the completion.
  if (session) session->taskDidCompleteWithError(self, error);
}

// --- Sessions ----------------------------------------------------------------------------------------

BBXURLSession::BBXURLSession()
    : queue_(DispatchQueue::createSerial(std::string(kHBRMakerReverseDomain) + ".URLSession")) {
  queue_->setSpecific(&queueKey_, this);
}

BBXURLSessionPtr BBXURLSession::sessionWithConfiguration(const BBXURLSessionConfigurationPtr& configuration,
                                                         std::shared_ptr<BBXURLSessionDelegate> delegate,
                                                         OperationQueuePtr delegateQueue) {
  if (!configuration) return nullptr;
  auto session = platform::make<BBXURLSession>();
  // The configuration is copied, so later changes by the caller do not reach this session's
  // requests.
  session->configuration_ = std::static_pointer_cast<BBXURLSessionConfiguration>(configuration->copy());
  // Without a delegate queue, one named after the class is made with at most one operation at a
  // time, so delegate calls never overlap.
  if (!delegateQueue) {
    delegateQueue = OperationQueue::create(
        format("%@ %p", std::string(staticClass().name()), static_cast<const void*>(&staticClass())));
    delegateQueue->setMaxConcurrentOperationCount(1);
  }
  session->delegateQueue_ = std::move(delegateQueue);
  session->events_ = platform::SerialEvents::make(session->delegateQueue_);
  // delegate_ is written under the lock because every reader takes it.
  MutexLock lock(session->mutex_);
  session->delegate_ = std::move(delegate);
  return session;
}

BBXURLSessionPtr BBXURLSession::self() { return std::static_pointer_cast<BBXURLSession>(shared_from_this()); }

bool BBXURLSession::isOnSessionQueue() const { return DispatchQueue::getSpecificCurrent(&queueKey_) == this; }

std::shared_ptr<BBXURLSessionDelegate> BBXURLSession::delegate() const {
  MutexLock lock(mutex_);
  return delegate_;
}

BBXURLSessionConfigurationPtr BBXURLSession::configuration() const {
  return std::static_pointer_cast<BBXURLSessionConfiguration>(configuration_->copy());
}

std::string BBXURLSession::sessionDescription() const {
  MutexLock lock(mutex_);
  return description_;
}

void BBXURLSession::setSessionDescription(std::string description) {
  MutexLock lock(mutex_);
  description_ = std::move(description);
}

void BBXURLSession::configureTask(const BBXURLSessionTaskPtr& task, URLRequest request,
                                  const std::function<void(URLRequest&)>& block) {
  // A field the request sets itself keeps the request's value, as on the platform's road.
  for (const auto& [name, value] : configuration_->HTTPAdditionalHeaders().fields())
    if (!request.allHTTPHeaderFields().contains(name)) request.setValue(value, name);
  // The block adjusts the request after the headers are added, as the upload task does to swap its
  // body for a file.
  if (block) block(request);
  // The task knows its session before it joins the set, where invalidateAndCancel() may find it.
  task->configure(std::move(request), std::static_pointer_cast<BBXURLSessionTaskDelegate>(self()));
  // Synchronous, so the task is in the set before it is returned and can be resumed; the set is
  // touched only on the session queue.
  queue_->sync([&] { tasks_.insert(task); });
}

BBXURLSessionDataTaskPtr BBXURLSession::dataTaskWithRequest(const URLRequest& request,
                                                            URLSessionDataCompletionHandler completionHandler) {
  auto task = BBXURLSessionDataTask::task();
  // A completion handler turns off delegate calls for this task. It is set before configureTask,
  // so no event can see the old setting.
  if (completionHandler) {
    MutexLock lock(task->mutex_);
    task->completionHandler_ = std::move(completionHandler);
    task->invokesDelegate_ = false;
  }
  configureTask(task, request, nullptr);
  return task;
}

BBXURLSessionUploadTaskPtr BBXURLSession::uploadTaskWithRequest(const URLRequest& request, const std::string& fromFile,
                                                                URLSessionDataCompletionHandler completionHandler) {
  auto task = BBXURLSessionUploadTask::task();
  if (completionHandler) {
    MutexLock lock(task->mutex_);
    task->completionHandler_ = std::move(completionHandler);
    task->invokesDelegate_ = false;
  }
  // The in-memory body is cleared so only the file is sent. fromFile is captured by reference,
  // which holds because configureTask runs the block before it returns.
  configureTask(task, request, [&fromFile](URLRequest& upload) {
    upload.setHTTPBody(std::nullopt);
    upload.setHTTPBodyFile(fromFile);
  });
  return task;
}

BBXURLSessionDownloadTaskPtr BBXURLSession::downloadTaskWithRequest(
    const URLRequest& request, URLSessionDownloadCompletionHandler completionHandler) {
  auto task = BBXURLSessionDownloadTask::task();
  if (completionHandler) {
    MutexLock lock(task->mutex_);
    task->downloadCompletionHandler_ = std::move(completionHandler);
    task->invokesDelegate_ = false;
  }
  configureTask(task, request, nullptr);
  return task;
}

BBXURLSessionDownloadTaskPtr BBXURLSession::downloadTaskWithURL(const std::string& url) {
  return downloadTaskWithRequest(URLRequest(url));
}

void BBXURLSession::getTasksWithCompletionHandler(TasksHandler handler) {
  // Three empty lists are given, on the delegate queue.
  events_->post([handler = std::move(handler)] { handler({}, {}, {}); });
}

void BBXURLSession::invalidateAndCancel() {
  {
    MutexLock lock(mutex_);
    invalidated_ = true;
  }
  queue_->sync([&] {
    // Each task's cancel only queues a failure, so the set is usually not empty yet; the delegate
    // is then dropped by removeTask when the last task completes.
    for (const BBXURLSessionTaskPtr& task : tasks_) task->cancel();
    dropDelegateIfDone();
  });
}

void BBXURLSession::finishTasksAndInvalidate() {
  {
    MutexLock lock(mutex_);
    invalidated_ = true;
  }
  // Running tasks are left to finish; the delegate goes once the set empties.
  queue_->sync([&] { dropDelegateIfDone(); });
}

void BBXURLSession::dropDelegateIfDone() {
  ZORVEL_ASSERT_THREAD(isOnSessionQueue(), "BBXURLSession: the task set changes only on the session queue");
  // The delegate is kept while any task remains, and also while the session is still valid.
  if (!tasks_.empty()) return;
  std::shared_ptr<BBXURLSessionDelegate> dropped;
  {
    MutexLock lock(mutex_);
    if (!invalidated_) return;
    // Moved into a local so that its release happens after the lock is let go.
    dropped = std::move(delegate_);
    delegate_.reset();
  }
}

void BBXURLSession::removeTask(const BBXURLSessionTaskPtr& task) {
  auto session = self();
  queue_->async([session, task] {
    // Runs on the session queue. When the session was invalidated and this was the last task, the
    // delegate is dropped here.
    session->tasks_.erase(task);
    session->dropDelegateIfDone();
  });
}

// A task's events reach the delegate only when the task has no completion handler and the session
// still has a delegate.
bool BBXURLSession::shouldInvokeDelegate(const BBXURLSessionTask& task) const {
  return task.invokesDelegate() && delegate() != nullptr;
}

void BBXURLSession::taskDidReceiveResponse(const BBXURLSessionDataTaskPtr& task, const URLResponsePtr& response) {
  if (!shouldInvokeDelegate(*task)) return;
  events_->post([session = self(), task, response] {
    if (auto delegate = session->delegate()) delegate->URLSessionDataTaskDidReceiveResponse(*session, task, response);
  });
}

void BBXURLSession::taskDidReceiveData(const BBXURLSessionDataTaskPtr& task, const Bytes& data) {
  if (!shouldInvokeDelegate(*task)) return;
  events_->post([session = self(), task, data] {
    if (auto delegate = session->delegate()) delegate->URLSessionDataTaskDidReceiveData(*session, task, data);
  });
}

void BBXURLSession::downloadTaskDidFinishDownloadingToURL(const BBXURLSessionDownloadTaskPtr& task,
                                                          const std::string& location) {
  if (!shouldInvokeDelegate(*task)) {
    // The delegate will not see the file, so it is removed now. Otherwise it is removed once the
    // delegate's call returns, so the file lasts only through that call.
    task->cleanup();
    return;
  }
  events_->post([session = self(), task, location] {
    if (auto delegate = session->delegate())
      delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(*session, task, location);
    task->cleanup();
  });
}

void BBXURLSession::taskDidCompleteWithError(const BBXURLSessionTaskPtr& task, const ErrorPtr& error) {
  if (!shouldInvokeDelegate(*task)) {
    removeTask(task);
    return;
  }
  events_->post([session = self(), task, error] {
    if (auto delegate = session->delegate()) delegate->URLSessionTaskDidCompleteWithError(*session, task, error);
    // The task leaves the set only after the delegate's completion call, so invalidation keeps the
    // delegate until that call is made.
    session->removeTask(task);
  });
}

void BBXURLSession::taskDidReceiveChallenge(const BBXURLSessionTaskPtr&, const URLAuthenticationChallenge& challenge,
                                            const URLChallengeCompletionHandler& completionHandler) {
  // Answered on the calling thread rather than posted, so the handler reaches the connection
  // directly.
  if (auto delegate = this->delegate())
    delegate->URLSessionDidReceiveChallenge(*this, challenge, completionHandler);
  else
    completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}
