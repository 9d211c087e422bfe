#pragma once

// Takes one stored report to the service: moves its folder into processing and symbolicates it
// (BBXProcessReportOperation), packages it (BBXPackageReportOperation), deletes the folder once
// the package is complete, and submits the package as a multipart POST through the upload client
// (BBXNetworkClient). When the upload ends it deletes the package on success and tells its
// delegate (the crash reporting controller, which retries failures); a package that failed to
// upload stays in prepared. A report's state is where its files are; the controller keeps none.
//
// The request: POST "<reports endpoint>/sdk-api/v1/platforms/mac/apps/<escaped bundle
// identifier>/reports", ignoring cached data, with "User-Agent" "Blackbox Mac SDK/3.8.6",
// "Accept" "application/json", "Accept-Charset" "utf-8", the locale's identifier in
// "Accept-Language" and "Content-Language", "X-Blackbox-Developer-Token" (the SDK host's token),
// "X-Blackbox-API-Client-Id" (the crash kit's bundle identifier), "X-Blackbox-API-Client-Display-
// Version" "3.8.6", "X-Blackbox-API-Client-Build-Version" "124", "X-Blackbox-API-Key" (the
// delegate's key), the multipart "Content-Type" whose boundary is the package's file name without
// its extension, and "Content-Length" (the package's size); the body is the package file. Time-out:
// 10 seconds, or 2 for a synchronous submission when the client has no background support.
//
// Preparing and submitting a report runs inside an activity ("Blackbox Crash Report Processing",
// BBXApplicationActivity): where logind answers, sleep and shutdown wait for it. On the main thread
// (urgent reports at launch) the activity never waits for logind's answer (HBRActivity.h).
//
// Failure: every step that fails logs a console line ("[Blackbox:Crash:Reports] ...") and answers
// false; nothing throws. A folder that cannot be moved, symbolicated or packaged stays where it
// is, with every file, and is offered again at the next launch; but a report that cannot be read
// whole (a link, FIFO or device among its files, a file over the record files' limit:
// BBXPackageReportOperation.h) is removed, logged ("Removing the report at <path>: it cannot be
// read whole (<entry> is <what>)"), and the launch goes on. Only a package the kit made is sent:
// anything else in prepared under a package's name (a link, a FIFO, a folder) is removed. Without a configured reports
// endpoint nothing is submitted (the package stays in prepared); prepared keeps the newest
// kBBXMaximumPreparedReports packages, and each new package drops (and logs) the oldest beyond.
//
// Threads: called on the crash controller's serial work queue (or on the main thread for urgent
// reports at launch, whose synchronous uploads also end there); processing and packaging run
// synchronously on the calling thread. Debug and sanitizer builds check where preparing,
// uploading and the end of an upload run (platform/system/thread_safety.h). The delegate is held
// weakly.

#include <memory>
#include <optional>
#include <string>

#include "crashreporting/BBXFileManager.h"
#include "crashreporting/BBXInternalReport.h"
#include "crashreporting/BBXNetworkClient.h"
#include "crashreporting/BBXSettings.h"
#include "platform/net/url_request.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/services/operation_queue.h"

class BBXReportsController;

// The reason of the activity that keeps the system from sleeping or shutting down while a report
// is processed, packaged and its upload started.
inline constexpr char kBBXReportProcessingActivityReason[] = "Blackbox Crash Report Processing";

class BBXReportsControllerDelegate {
 public:
  virtual ~BBXReportsControllerDelegate() = default;
  // nullopt: no settings, so neither packaging nor submission.
  virtual std::optional<BBXSettings> settingsForReportsController(BBXReportsController& controller) = 0;
  virtual std::optional<std::string> APIKeyForReportsController(BBXReportsController& controller) = 0;
  virtual std::optional<std::string> bundleIdentifierForReportsController(BBXReportsController& controller) = 0;
  virtual void reportsControllerDidCompletePackageSubmission(BBXReportsController& controller, const std::string& path,
                                                             const platform::ErrorPtr& error) = 0;
};

class BBXReportsController : public platform::Object {
  ZORVEL_CLASS(BBXReportsController, platform::Object)

 public:
  static constexpr char kUserAgent[] = "Blackbox Mac SDK/3.8.6";

  static std::shared_ptr<BBXReportsController> make(platform::OperationQueuePtr queue,
                                                    std::weak_ptr<BBXReportsControllerDelegate> delegate,
                                                    std::shared_ptr<BBXNetworkClient> client,
                                                    BBXFileManagerPtr fileManager);

  const platform::OperationQueuePtr& operationQueue() const { return queue_; }
  const std::shared_ptr<BBXNetworkClient>& networkClient() const { return client_; }
  const BBXFileManagerPtr& fileManager() const { return fileManager_; }

  // Whether an upload was started.
  [[nodiscard]] bool prepareAndSubmitReport(const BBXInternalReportPtr& report, bool urgent, bool withProcessing);
  [[nodiscard]] bool uploadPackagedReportAtPath(const std::string& path, bool urgent);
  [[nodiscard]] bool submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously);
  // The upload client's end of an upload of the package.
  void reportUploadAtPathCompletedWithError(const std::string& path, const platform::ErrorPtr& error);
  [[nodiscard]] bool cleanUpSubmittedReportAtPath(const std::string& path);

  // nullopt without an endpoint or a bundle identifier.
  std::optional<std::string> reportURL();
  std::optional<std::string> reportEndpoint();
  std::optional<std::string> appBundleIdentifier();
  std::optional<std::string> APIKey();
  std::optional<BBXSettings> settings();
  bool submissionEnabled();
  bool packagingEnabled();
  static std::string localeIdentifier();

  // A request to the service with its headers: the kit's user agent, version and client id, the
  // developer token, the locale and the API key.
  static platform::URLRequest requestWithServiceHeaders(const std::string& url, double timeout,
                                                        std::optional<std::string> apiKey);
  // A POST-ready request with the service's headers (above) and no package yet.
  platform::URLRequest mutableRequestWithURL(const std::string& url, double timeout);
  // The package's headers and body; false (logged) when its size cannot be read.
  [[nodiscard]] bool fillInRequestForMultipartMimeDataAtPath(platform::URLRequest& request, const std::string& path);

 private:
  BBXReportsController() = default;
  bool prepareAndSubmitReportInActivity(const BBXInternalReportPtr& report, bool urgent, bool withProcessing);
  // On the work queue, or (`urgent`) on the main thread.
  void assertOnWorkQueue(bool urgent, const char* rule) const;

  platform::OperationQueuePtr queue_;
  std::weak_ptr<BBXReportsControllerDelegate> delegate_;
  std::shared_ptr<BBXNetworkClient> client_;
  BBXFileManagerPtr fileManager_;
};
