/*
 * Carries a stored report from its folder to an upload. prepareAndSubmitReport wraps the work in a
 * system activity. Inside it, the report may be moved into processing and symbolicated, then it is
 * packaged, its folder is deleted once a package exists, prepared is trimmed, and the package goes
 * to submitPackageMultipartMimeAtPath. That method checks the package file, builds the URL, the
 * service headers and the multipart body, and starts the upload on the network client. The client
 * later calls reportUploadAtPathCompletedWithError, which deletes the package on success and
 * informs the delegate. Settings, API key and bundle identifier are asked of the weakly held
 * delegate on every use.
 */
#include "crashreporting/BBXReportsController.h"

#include <filesystem>

#include "crashreporting/BBXContext.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXPackageReportOperation.h"
#include "crashreporting/BBXProcessReportOperation.h"
#include "crashreporting/BBXSymbolResolver.h"
#include "platform/services/private_files.h"
#include "platform/system/console.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"
#include "sdkhost/HBRURLBuilder.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {}  // namespace

std::shared_ptr<BBXReportsController> BBXReportsController::make(OperationQueuePtr queue,
                                                                 std::weak_ptr<BBXReportsControllerDelegate> delegate,
                                                                 std::shared_ptr<BBXNetworkClient> client,
                                                                 BBXFileManagerPtr fileManager) {
  auto controller = platform::make<BBXReportsController>();
  controller->queue_ = std::move(queue);
  controller->delegate_ = std::move(delegate);
  controller->client_ = std::move(client);
  controller->fileManager_ = std::move(fileManager);
  return controller;
}

std::optional<BBXSettings> BBXReportsController::settings() {
  // Nothing is cached: each call asks the delegate again, and a delegate that is gone answers
  // nullopt, which disables packaging and submission.
  auto delegate = delegate_.lock();
  return delegate ? delegate->settingsForReportsController(*this) : std::nullopt;
}

std::optional<std::string> BBXReportsController::APIKey() {
  auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForReportsController(*this) : std::nullopt;
}

std::optional<std::string> BBXReportsController::appBundleIdentifier() {
  auto delegate = delegate_.lock();
  return delegate ? delegate->bundleIdentifierForReportsController(*this) : std::nullopt;
}

bool BBXReportsController::submissionEnabled() {
  auto current = settings();
  // Missing settings count as disabled.
  return current && current->shouldSubmitReports();
}

bool BBXReportsController::packagingEnabled() {
  auto current = settings();
  return current && current->shouldPackageReports();
}

std::string BBXReportsController::localeIdentifier() { return HBRHostGetLocaleIdentifier(); }

std::optional<std::string> BBXReportsController::reportEndpoint() {
  auto current = settings();
  return current ? current->reportsEndpoint() : std::nullopt;
}

std::optional<std::string> BBXReportsController::reportURL() {
  auto endpoint = reportEndpoint();
  auto bundleIdentifier = appBundleIdentifier();
  if (!endpoint || !bundleIdentifier) return std::nullopt;
  // Example: endpoint E and bundle identifier B give E, then "/sdk-api/v1/platforms/", "mac",
  // "/apps/", the escaped B and "/reports", appended in that order.
  HBRURLBuilder builder = HBRURLBuilder::URLWithBase(*endpoint);
  builder.appendComponent("/sdk-api/v1/platforms/");
  builder.appendComponent("mac");
  builder.appendComponent("/apps/");
  builder.appendComponent(HBREscapedBundleIdentifier(*bundleIdentifier));
  builder.appendComponent("/reports");
  return builder.URL();
}

URLRequest BBXReportsController::requestWithServiceHeaders(const std::string& url, double timeout,
                                                           std::optional<std::string> apiKey) {
  // Local cached data is ignored, so each POST is sent to the service.
  URLRequest request(url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
  const std::string locale = localeIdentifier();
  // setValue takes the value first and the header name second.
  request.setValue(kUserAgent, "User-Agent");
  request.setValue("application/json", "Accept");
  request.setValue("utf-8", "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(std::string(kHBRDeveloperToken), "X-Blackbox-Developer-Token");
  request.setValue(kBBXKitBundleIdentifier, "X-Blackbox-API-Client-Id");
  request.setValue(kBBXDisplayVersion, "X-Blackbox-API-Client-Display-Version");
  request.setValue(kBBXBuildVersion, "X-Blackbox-API-Client-Build-Version");
  request.setValue(std::move(apiKey), "X-Blackbox-API-Key");
  return request;
}

URLRequest BBXReportsController::mutableRequestWithURL(const std::string& url, double timeout) {
  return requestWithServiceHeaders(url, timeout, APIKey());
}

bool BBXReportsController::fillInRequestForMultipartMimeDataAtPath(URLRequest& request, const std::string& path) {
  std::optional<std::uint64_t> size = fileManager_->fileSizeAtPath(path);
  if (!size) {
    consoleLog("[Blackbox:Crash:Reports] Could not determine size of multipart mime file");
    return false;
  }
  // The boundary is the package's file name without its extension, so "/p/abc.x" gives "abc"; the
  // body's parts must be separated by that same text.
  std::string boundary = fs::path(path).stem().string();
  request.setValue(HBRMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary), "Content-Type");
  // The length is the size read above, because the body is the file itself.
  request.setValue(std::to_string(*size), "Content-Length");
  request.setHTTPMethod("POST");
  request.setHTTPBodyFile(path);
  return true;
}

void BBXReportsController::assertOnWorkQueue([[maybe_unused]] bool urgent, [[maybe_unused]] const char* rule) const {
  // In debug and sanitizer builds, this checks that the caller is the controller's queue, or the
  // main thread when urgent is set.
  ZORVEL_ASSERT_THREAD(OperationQueue::currentQueue() == queue_ || (urgent && isMainThread()), rule);
}

bool BBXReportsController::prepareAndSubmitReport(const BBXInternalReportPtr& report, bool urgent,
                                                  bool withProcessing) {
  assertOnWorkQueue(urgent, "BBXReportsController: reports are prepared on the work queue (urgent: main thread)");
  bool started = false;
  // Sudden and automatic termination stay disabled while the lambda runs; its result leaves
  // through started.
  BBXApplicationActivity(kHBRActivitySuddenTerminationDisabled | kHBRActivityAutomaticTerminationDisabled,
                         kBBXReportProcessingActivityReason,
                         [&] { started = prepareAndSubmitReportInActivity(report, urgent, withProcessing); });
  return started;
}

bool BBXReportsController::prepareAndSubmitReportInActivity(const BBXInternalReportPtr& report, bool urgent,
                                                            bool withProcessing) {
  if (withProcessing) {
    // The folder name is taken before the move, because the report's path is rewritten to its new
    // place under processing right after.
    std::string name = report->directoryName();
    if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
      consoleLog("[Blackbox:Crash:Reports] Unable to move report for processing");
      // A failed move leaves the report where it was, and nothing is processed or packaged.
      return false;
    }
    report->setPath((fs::path(fileManager_->processingPath()) / name).string());
    // This runs with a fresh resolver, and its outcome is not checked, so a report whose records
    // could not be symbolicated is still packaged.
    BBXProcessReportOperation::make(report, BBXSymbolResolver::make())->start();
  }
  // With packaging disabled, the folder stays in processing if it was moved there.
  if (!packagingEnabled()) {
    consoleLog("[Blackbox:Crash:Reports] Report packaging disabled");
    return false;
  }
  auto packaging = BBXPackageReportOperation::make(report, fileManager_);
  packaging->start();
  // A final path exists only for a complete package: until then the folder keeps every file.
  std::optional<std::string> finalPath = packaging->finalPath();
  if (!finalPath) {
    // A report that can never be read whole is deleted instead of being offered again at each
    // launch.
    if (std::optional<std::string> unreadable = packaging->unreadableEntry()) {
      // Not to be packaged whole at any later launch either, and never sent in part.
      consoleLog("[Blackbox:Crash:Reports] Removing the report at " + report->path() + ": it cannot be read whole (" +
                 *unreadable + ")");
      if (!fileManager_->removeItemAtPath(report->path()))
        consoleLog("[Blackbox:Crash:Reports] Unable to remove a processing item");
      return false;
    }
    consoleLog("[Blackbox:Crash:Reports] Unable to package report");
    return false;
  }
  // The folder is removed only once a complete package exists. A failed removal is logged, and the
  // package is still submitted.
  if (!fileManager_->removeItemAtPath(report->path()))
    consoleLog("[Blackbox:Crash:Reports] Unable to remove a processing item");
  consoleLog("[Blackbox:Crash:Reports] Packaged report with id '" + report->identifier() + "' for submission");
  (void)fileManager_->trimPreparedPathToNewest(kBBXMaximumPreparedReports);
  if (!fs::exists(*finalPath)) return false;  // unreadable dates put the new one among the dropped
  return uploadPackagedReportAtPath(*finalPath, urgent);
}

bool BBXReportsController::uploadPackagedReportAtPath(const std::string& path, bool urgent) {
  assertOnWorkQueue(urgent, "BBXReportsController: packages are sent from the work queue (urgent: main thread)");
  if (!submissionEnabled()) {
    consoleLog("[Blackbox:Crash:Reports] Submission disabled");
    return false;
  }
  BBXDebugLog(std::string("[Blackbox:Crash:Reports] Submitting report") + (urgent ? " as urgent" : ""));
  // For urgent reports the synchronous flag is set, which selects the shorter timeout rule and the
  // client's synchronous upload.
  return submitPackageMultipartMimeAtPath(path, urgent);
}

bool BBXReportsController::submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously) {
  BBXDebugLog(std::string("[Blackbox:Crash:Reports] Submitting ") + (synchronously ? "sync" : "async") + " " + path);
  // A package is a file the kit made: whatever else stands in prepared (a link to a file of the
  // user's, a FIFO, a folder) is never sent, and goes.
  const platform::PrivateFileStatus status = platform::privateFileStatusAtPath(path);
  if (status != platform::PrivateFileStatus::Ok && status != platform::PrivateFileStatus::Missing) {
    consoleLog("[Blackbox:Crash:Reports] Removing " + path +
               ", which is no package: " + platform::describePrivateFileStatus(status));
    (void)fileManager_->removeItemAtPath(path);  // logged where it fails
    return false;
  }
  std::error_code error;
  // A missing or empty file, or a filesystem error, is taken as already submitted and skipped.
  if (!fs::exists(path, error) || fs::file_size(path, error) == 0 || error) {
    BBXDebugLog("[Blackbox:Crash:Reports] Already-submitted report being ignored");
    return false;
  }
  double timeout = 10.0;
  // Example: an asynchronous upload always gets 10 s. A synchronous one gets 10 s when the client
  // supports background requests, otherwise 2 s.
  if (synchronously) timeout = client_->supportsBackgroundRequests() ? 10.0 : 2.0;
  std::optional<std::string> url = reportURL();
  if (!url) {
    consoleLog("[Blackbox:Crash:Reports] No reports endpoint is configured; the report stays prepared");
    return false;
  }
  URLRequest request = mutableRequestWithURL(*url, timeout);
  request.setHTTPMethod("POST");
  // A size failure is logged inside the call and leaves the package in prepared.
  if (!fillInRequestForMultipartMimeDataAtPath(request, path)) return false;
  // True means the upload was started, not that it succeeded; the outcome arrives at
  // reportUploadAtPathCompletedWithError.
  client_->startUploadRequest(request, path, synchronously);
  return true;
}

void BBXReportsController::reportUploadAtPathCompletedWithError(const std::string& path, const ErrorPtr& error) {
  // A synchronous (urgent) upload ends on the main thread that sent it.
  assertOnWorkQueue(true, "BBXReportsController: uploads end on the work queue or the main thread");
  BBXDebugLog("[Blackbox:Crash:Reports] completed submission of " + path);
  // Only a successful upload deletes the package; after an error it stays in prepared. The
  // delegate is told in both cases.
  if (!error) (void)cleanUpSubmittedReportAtPath(path);
  if (auto delegate = delegate_.lock()) delegate->reportsControllerDidCompletePackageSubmission(*this, path, error);
}

bool BBXReportsController::cleanUpSubmittedReportAtPath(const std::string& path) {
  // A failed deletion is logged, and the package stays in prepared.
  if (fileManager_->removeItemAtPath(path)) return true;
  consoleLog("[Blackbox:Crash:Reports] Unable to remove packaged submission");
  return false;
}
