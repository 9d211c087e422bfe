#pragma once

// The HTTP transport of the SDK host and both kits: sessions, configurations, data, upload and
// download tasks, a delegate and a delegate queue, shaped like the platform's URL session
// (platform/net/url_session.h).
//
// Two roads. NSURLSessionShouldBeUsed() answers whether the platform's session is there; on Linux
// it always is, so the static factories that take or answer a platform::URLSessionConfiguration
// hand out the platform's session and configuration objects unchanged, and the kits use those.
// The shim's own classes below stand in for the platform session where it would be missing:
// made with BBXURLSessionConfiguration::create() and the sessionWithConfiguration() that takes
// one, they carry the platform session's member names, completion handlers and delegate calls,
// so that code written against the session's shape runs on either road (the tests run the same
// cases on both). The two roads hand out different C++ types, so the road is chosen by the
// caller's code, never by a setting.
//
// The shim's road, over the platform's URL loading:
// - A session copies its configuration (the additional headers only) and keeps the set of its
//   tasks that have not completed. Making a task adds it to the set and gives its request every
//   additional header the request does not set itself; an upload task's request sends the file.
// - A data (or upload, or download) task does nothing until resume(). Then it opens one
//   connection for its request: a transfer of the platform's URL loading of its own (its own TLS
//   connections, redirects followed, the request's time-out), whose events come on the MAIN RUN
//   LOOP: the shim's requests only progress while the main run loop runs. Each task handles its
//   events in order on a private serial queue ("<maker>.URLSessionTask"): it keeps the response
//   and the received bytes, and at the end calls its completion handler (on that queue) with the
//   bytes (nullopt before any byte), response and error; a download task writes the bytes to a
//   file of its own in the temporary folder instead and hands over that file's path.
// - A task made with a completion handler never calls the session delegate (invokesDelegate() is
//   false); one made without calls it through the session: response and data (data and upload
//   tasks; a download task's response too, as a data task's), finished download, completion, each
//   as an operation on the delegate queue, in the order the events happened even on a queue that
//   runs several operations at once. A downloaded file is removed once the download delegate call
//   (or the completion handler) has returned, and at once when the download failed.
// - A download whose file cannot be written (created, or written to the end) stops its transfer
//   and completes with the error kBBXURLSessionDownloadTaskErrorDomain, code -1.
// - cancel() stops the transfer and completes the task with kURLErrorCancelled (a task that has
//   not resumed too), unless it has completed already; nothing of the transfer arrives after it.
// - invalidateAndCancel() cancels every task of the set; finishTasksAndInvalidate() lets them run
//   on. Either way the session drops its delegate once the last task of the set has completed
//   (and been delivered), so the delegate hears the completion of every task it saw start.
// - getTasksWithCompletionHandler() answers three empty lists, on the delegate queue: the shim
//   does not list its live tasks (the crash kit's upload client relies on the listing only with
//   the platform's background sessions, which the shim does not offer).
// - Server trust: every new TLS connection of a task goes to the session delegate's
//   URLSessionDidReceiveChallenge, as on the platform's road (so a pinning delegate pins here too);
//   without a delegate, or where it answers PerformDefaultHandling, the server must lead to one of
//   the system's roots. The challenge is asked ON THE NETWORK THREAD during the handshake (not on
//   the delegate queue); the delegate must answer before it returns.
//
// Failures: transport failures come as the platform's kURLErrorDomain errors; an HTTP error
// status is a response, not a failure.
//
// Lifetime: a session keeps its delegate (strongly, as the platform session does) and the tasks
// of its set; a task holds its session weakly: keep the session while its tasks run (a task whose
// session is gone still calls its completion handler and removes its download file). A running
// task is kept by its connection until the transfer ends.
//
// Threads: every member of sessions and tasks may be called from any thread; the session changes
// its task set on its private serial queue ("<maker>.URLSession"), a task its transfer's state on
// its own queue. A configuration belongs to one thread until a session copies it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/net/trust.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "platform/services/operation_queue.h"
#include "platform/services/serial_events.h"
#include "platform/services/streams.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// The error of a download whose file cannot be written.
inline constexpr std::string_view kBBXURLSessionDownloadTaskErrorDomain = "BBXURLSessionDownloadTaskError";
inline constexpr std::int64_t kBBXURLSessionDownloadTaskWriteError = -1;

class BBXURLSession;
class BBXURLSessionTask;
class BBXURLSessionDataTask;
class BBXURLSessionUploadTask;
class BBXURLSessionDownloadTask;
class BBXURLSessionConfiguration;
class BBXURLConnection;  // a task's transfer (BBXURLSession.cpp)
using BBXURLSessionPtr = std::shared_ptr<BBXURLSession>;
using BBXURLSessionTaskPtr = std::shared_ptr<BBXURLSessionTask>;
using BBXURLSessionDataTaskPtr = std::shared_ptr<BBXURLSessionDataTask>;
using BBXURLSessionUploadTaskPtr = std::shared_ptr<BBXURLSessionUploadTask>;
using BBXURLSessionDownloadTaskPtr = std::shared_ptr<BBXURLSessionDownloadTask>;
using BBXURLSessionConfigurationPtr = std::shared_ptr<BBXURLSessionConfiguration>;

class BBXURLSessionConfiguration : public platform::Object {
  ZORVEL_CLASS(BBXURLSessionConfiguration, platform::Object)

 public:
  // The platform's configurations: where the platform session should not be used, the first two
  // would be configurations of the shim's own (create()) and the background ones nullopt.
  static std::optional<platform::URLSessionConfiguration> defaultSessionConfiguration();
  static std::optional<platform::URLSessionConfiguration> ephemeralSessionConfiguration();
  static std::optional<platform::URLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(
      const std::string& identifier);
  static std::optional<platform::URLSessionConfiguration> backgroundSessionConfiguration(
      const std::string& identifier) {
    return backgroundSessionConfigurationWithIdentifier(identifier);
  }

  // A configuration of the shim's own, with no additional headers.
  static BBXURLSessionConfigurationPtr create();

  // Added to every request of the session that does not set the same field itself.
  const platform::HTTPHeaderFields& HTTPAdditionalHeaders() const { return additionalHeaders_; }
  void setHTTPAdditionalHeaders(platform::HTTPHeaderFields headers) { additionalHeaders_ = std::move(headers); }
  // Recorded for callers: nothing here caches responses or keeps cookies.
  const platform::ObjectPtr& URLCache() const { return URLCache_; }
  void setURLCache(platform::ObjectPtr cache) { URLCache_ = std::move(cache); }
  std::uint64_t HTTPCookieAcceptPolicy() const { return cookieAcceptPolicy_; }
  void setHTTPCookieAcceptPolicy(std::uint64_t policy) { cookieAcceptPolicy_ = policy; }
  // Always false: the shim has no background sessions. Setting it changes nothing.
  bool sessionSendsLaunchEvents() const { return false; }
  void setSessionSendsLaunchEvents(bool) {}

  // A new configuration with the additional headers only.
  platform::ObjectPtr copy() const override;

 private:
  BBXURLSessionConfiguration() = default;

  platform::HTTPHeaderFields additionalHeaders_;
  platform::ObjectPtr URLCache_;
  std::uint64_t cookieAcceptPolicy_ = 0;
};

// A shim session's delegate: every method has a default body. Called on the delegate queue,
// except URLSessionDidReceiveChallenge (see the banner).
class BBXURLSessionDelegate {
 public:
  virtual ~BBXURLSessionDelegate() = default;

  // Default: PerformDefaultHandling.
  virtual void URLSessionDidReceiveChallenge(BBXURLSession& session,
                                             const platform::URLAuthenticationChallenge& challenge,
                                             const platform::URLChallengeCompletionHandler& completionHandler);
  virtual void URLSessionDataTaskDidReceiveResponse(BBXURLSession& session, const BBXURLSessionDataTaskPtr& task,
                                                    const platform::URLResponsePtr& response);
  virtual void URLSessionDataTaskDidReceiveData(BBXURLSession& session, const BBXURLSessionDataTaskPtr& task,
                                                const platform::Bytes& data);
  // `location` is removed when this returns.
  virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(BBXURLSession& session,
                                                               const BBXURLSessionDownloadTaskPtr& task,
                                                               const std::string& location);
  virtual void URLSessionTaskDidCompleteWithError(BBXURLSession& session, const BBXURLSessionTaskPtr& task,
                                                  const platform::ErrorPtr& error);
};

// What a task tells its session, on the task's queue (the challenge on the network thread).
class BBXURLSessionTaskDelegate {
 public:
  virtual ~BBXURLSessionTaskDelegate() = default;

  virtual void taskDidReceiveResponse(const BBXURLSessionDataTaskPtr& task,
                                      const platform::URLResponsePtr& response) = 0;
  virtual void taskDidReceiveData(const BBXURLSessionDataTaskPtr& task, const platform::Bytes& data) = 0;
  virtual void downloadTaskDidFinishDownloadingToURL(const BBXURLSessionDownloadTaskPtr& task,
                                                     const std::string& location) = 0;
  virtual void taskDidCompleteWithError(const BBXURLSessionTaskPtr& task, const platform::ErrorPtr& error) = 0;
  virtual void taskDidReceiveChallenge(const BBXURLSessionTaskPtr& task,
                                       const platform::URLAuthenticationChallenge& challenge,
                                       const platform::URLChallengeCompletionHandler& completionHandler) = 0;
};

class BBXURLSessionTask : public platform::Object {
  ZORVEL_CLASS(BBXURLSessionTask, platform::Object)

 public:
  // A new task of this class, on no session (sessions make theirs this way).
  static BBXURLSessionTaskPtr task();
  ~BBXURLSessionTask() override;

  // The request as made, with the session's additional headers.
  platform::URLRequest originalRequest() const;
  platform::URLRequest currentRequest() const;
  // Null until the headers have arrived.
  platform::URLResponsePtr response() const;
  // Null unless the task failed.
  platform::ErrorPtr error() const;
  // The session; null once it is gone.
  std::shared_ptr<BBXURLSessionTaskDelegate> delegate() const;
  // Whether the session delegate hears of this task; false for tasks made with a completion handler.
  bool invokesDelegate() const;
  void setInvokesDelegate(bool invokesDelegate);

  // Nothing in this class; see the subclasses.
  virtual void resume() {}
  virtual void cancel() {}
  // Removes what the task left behind (a download's file).
  virtual void cleanup() {}

 protected:
  BBXURLSessionTask();
  // Whether the caller runs on this task's queue.
  bool isOnTaskQueue() const;

  const platform::DispatchQueuePtr queue_;  // the task's events, in order

  mutable platform::Mutex mutex_;
  platform::URLResponsePtr response_ ZORVEL_GUARDED_BY(mutex_);
  platform::ErrorPtr error_ ZORVEL_GUARDED_BY(mutex_);

 private:
  friend class BBXURLSession;
  // Set by the session before it hands the task out.
  void configure(platform::URLRequest request, std::weak_ptr<BBXURLSessionTaskDelegate> delegate);

  char queueKey_ = 0;  // marks queue_
  platform::URLRequest originalRequest_ ZORVEL_GUARDED_BY(mutex_);
  platform::URLRequest currentRequest_ ZORVEL_GUARDED_BY(mutex_);
  std::weak_ptr<BBXURLSessionTaskDelegate> delegate_ ZORVEL_GUARDED_BY(mutex_);
  bool invokesDelegate_ ZORVEL_GUARDED_BY(mutex_) = true;
};

class BBXURLSessionDataTask : public BBXURLSessionTask {
  ZORVEL_CLASS(BBXURLSessionDataTask, BBXURLSessionTask)

 public:
  static BBXURLSessionDataTaskPtr task();
  ~BBXURLSessionDataTask() override;

  std::string taskDescription() const;
  void setTaskDescription(std::string description);

  // Starts the transfer; nothing once it has started or the task has completed.
  void resume() override;
  // See the banner.
  void cancel() override;

 protected:
  BBXURLSessionDataTask() = default;

  // On the task's queue, once the transfer has ended (or been cancelled), with the bytes received.
  virtual void didComplete(std::optional<platform::Bytes> data);
  // On the task's queue: received bytes. Default: keep them and tell the session.
  virtual void didReceiveData(const platform::Bytes& data);
  // On the task's queue: ends the task with `error` (unless one is set) now.
  void failNow(platform::ErrorPtr error);

 private:
  friend class BBXURLSession;
  friend class BBXURLConnection;
  // The connection's events (main run loop; the challenge on the network thread).
  void connectionDidReceiveResponse(platform::URLResponsePtr response);
  void connectionDidReceiveData(platform::Bytes data);
  void connectionDidFailWithError(platform::ErrorPtr error);
  void connectionDidFinishLoading();
  void connectionDidReceiveChallenge(const platform::URLAuthenticationChallenge& challenge,
                                     const platform::URLChallengeCompletionHandler& completionHandler);
  // On the task's queue: the transfer is over; calls didComplete once.
  void complete();

  platform::URLSessionDataCompletionHandler completionHandler_ ZORVEL_GUARDED_BY(mutex_);
  std::string taskDescription_ ZORVEL_GUARDED_BY(mutex_);
  // On the task's queue only.
  std::shared_ptr<BBXURLConnection> connection_;
  std::optional<platform::Bytes> data_;
  bool completed_ = false;
};

class BBXURLSessionUploadTask : public BBXURLSessionDataTask {
  ZORVEL_CLASS(BBXURLSessionUploadTask, BBXURLSessionDataTask)

 public:
  static BBXURLSessionUploadTaskPtr task();

 protected:
  BBXURLSessionUploadTask() = default;
};

class BBXURLSessionDownloadTask : public BBXURLSessionDataTask {
  ZORVEL_CLASS(BBXURLSessionDownloadTask, BBXURLSessionDataTask)

 public:
  static BBXURLSessionDownloadTaskPtr task();
  ~BBXURLSessionDownloadTask() override;

  // The file the body goes to: the temporary folder and a new unique name.
  const std::string& location() const { return location_; }
  // Removes the file.
  void cleanup() override;

 protected:
  BBXURLSessionDownloadTask();
  void didReceiveData(const platform::Bytes& data) override;
  void didComplete(std::optional<platform::Bytes> data) override;

 private:
  friend class BBXURLSession;
  // On the task's queue: opens the file when it is not open yet; false when it cannot be.
  [[nodiscard]] bool openFile();
  // On the task's queue: the error of a file that cannot be written (the stream is closed).
  platform::ErrorPtr fileError();
  // On the task's queue: the file cannot be written; ends the task.
  void fileFailed();

  const std::string location_;
  platform::URLSessionDownloadCompletionHandler downloadCompletionHandler_ ZORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<platform::OutputStream> stream_;  // on the task's queue only
};

class BBXURLSession : public platform::Object, public BBXURLSessionTaskDelegate {
  ZORVEL_CLASS(BBXURLSession, platform::Object)

 public:
  // Whether the platform's URL session should be used: always, since it is built in.
  static bool NSURLSessionShouldBeUsed() { return true; }

  // The platform's road: the platform session; null for a missing configuration. With a delegate
  // and no queue the session gets a queue of its own running one operation at a time.
  static platform::URLSessionPtr sessionWithConfiguration(
      const std::optional<platform::URLSessionConfiguration>& configuration,
      std::shared_ptr<platform::URLSessionDelegate> delegate, platform::OperationQueuePtr delegateQueue);
  static platform::URLSessionPtr sessionWithConfiguration(
      const std::optional<platform::URLSessionConfiguration>& configuration) {
    return sessionWithConfiguration(configuration, nullptr, nullptr);
  }

  // The shim's road: a session of its own; null for a missing configuration. Without a queue the
  // session gets one of its own ("BBXURLSession <class address>") running one operation at a time.
  static BBXURLSessionPtr sessionWithConfiguration(const BBXURLSessionConfigurationPtr& configuration,
                                                   std::shared_ptr<BBXURLSessionDelegate> delegate,
                                                   platform::OperationQueuePtr delegateQueue);
  static BBXURLSessionPtr sessionWithConfiguration(const BBXURLSessionConfigurationPtr& configuration) {
    return sessionWithConfiguration(configuration, nullptr, nullptr);
  }

  // Null once the session has been invalidated and its last task delivered.
  std::shared_ptr<BBXURLSessionDelegate> delegate() const;
  const platform::OperationQueuePtr& delegateQueue() const { return delegateQueue_; }
  // A copy of the session's configuration.
  BBXURLSessionConfigurationPtr configuration() const;
  std::string sessionDescription() const;
  void setSessionDescription(std::string description);

  // New tasks; they start with resume().
  BBXURLSessionDataTaskPtr dataTaskWithRequest(const platform::URLRequest& request,
                                               platform::URLSessionDataCompletionHandler completionHandler = nullptr);
  BBXURLSessionUploadTaskPtr uploadTaskWithRequest(
      const platform::URLRequest& request, const std::string& fromFile,
      platform::URLSessionDataCompletionHandler completionHandler = nullptr);
  BBXURLSessionDownloadTaskPtr downloadTaskWithRequest(
      const platform::URLRequest& request, platform::URLSessionDownloadCompletionHandler completionHandler = nullptr);
  BBXURLSessionDownloadTaskPtr downloadTaskWithURL(const std::string& url);

  using TasksHandler = std::function<void(const std::vector<BBXURLSessionDataTaskPtr>& dataTasks,
                                          const std::vector<BBXURLSessionUploadTaskPtr>& uploadTasks,
                                          const std::vector<BBXURLSessionDownloadTaskPtr>& downloadTasks)>;
  // On the delegate queue: three empty lists (see the banner).
  void getTasksWithCompletionHandler(TasksHandler handler);

  // Cancels every task of the set; see the banner.
  void invalidateAndCancel();
  void finishTasksAndInvalidate();

  // What the tasks tell the session.
  void taskDidReceiveResponse(const BBXURLSessionDataTaskPtr& task, const platform::URLResponsePtr& response) override;
  void taskDidReceiveData(const BBXURLSessionDataTaskPtr& task, const platform::Bytes& data) override;
  void downloadTaskDidFinishDownloadingToURL(const BBXURLSessionDownloadTaskPtr& task,
                                             const std::string& location) override;
  void taskDidCompleteWithError(const BBXURLSessionTaskPtr& task, const platform::ErrorPtr& error) override;
  void taskDidReceiveChallenge(const BBXURLSessionTaskPtr& task, const platform::URLAuthenticationChallenge& challenge,
                               const platform::URLChallengeCompletionHandler& completionHandler) override;

 private:
  BBXURLSession();
  BBXURLSessionPtr self();
  // Adds the task to the set and gives it its request: `request` with the additional headers,
  // changed by `block` when there is one.
  void configureTask(const BBXURLSessionTaskPtr& task, platform::URLRequest request,
                     const std::function<void(platform::URLRequest&)>& block);
  // Whether the session delegate hears of the task now.
  bool shouldInvokeDelegate(const BBXURLSessionTask& task) const;
  // The task leaves the set (asynchronously, on the session's queue).
  void removeTask(const BBXURLSessionTaskPtr& task);
  // On the session's queue: drops the delegate when the session is invalidated and has no task.
  void dropDelegateIfDone();
  bool isOnSessionQueue() const;

  BBXURLSessionConfigurationPtr configuration_;     // set once, when made
  platform::OperationQueuePtr delegateQueue_;       // set once, when made
  std::shared_ptr<platform::SerialEvents> events_;  // the delegate's, on delegateQueue_; set once, when made
  const platform::DispatchQueuePtr queue_;
  char queueKey_ = 0;                     // marks queue_
  std::set<BBXURLSessionTaskPtr> tasks_;  // on queue_ only

  mutable platform::Mutex mutex_;
  std::shared_ptr<BBXURLSessionDelegate> delegate_ ZORVEL_GUARDED_BY(mutex_);
  std::string description_ ZORVEL_GUARDED_BY(mutex_);
  bool invalidated_ ZORVEL_GUARDED_BY(mutex_) = false;
};
