#pragma once

// The file states of a rotated event log before upload: the plain log ("<uuid>.log"), its gzip
// form ("<uuid>.gz") and a multipart body holding the gzip file ("<boundary>.multipartmime",
// whose name is also the upload's unique name); and the clean-up that sorts what earlier runs
// left behind.
//
// Compression streams the log through zlib's gzip file interface into a new file. Packaging writes
// a multipart body (a new file) with one part: the gzip file, field and file name its own name,
// type "application/vnd.blackbox.mac.events". Both read their input in chunks through
// platform::BoundedFileReader (kTLYFileReadLimit), and create their output readable by the user
// alone, never through a link (platform/services/private_files.h). An input that is no file the kit
// wrote (a symbolic or hard link, a FIFO, a device, a file over the limit) is never read: it is
// removed (a link, not its target) and logged.
//
// Success: each operation reports `success` only when its output is complete and closed (a
// compression whose gzip file already exists counts as done, that file being the output). A
// failed step removes its partial output and leaves its input, so the controller deletes an
// input only after a successful step; what is left is taken up again by the next run's clean-up.
//
// Clean-up: files other than .log, .gz and .multipartmime are deleted; a .gz beside a .log of the
// same name is deleted (the log is compressed again); beyond the maximum number of packages the
// oldest by creation date are deleted (an unreadable date counts as the distant past). Its
// success block gets the .log files, the remaining .gz files and the kept packages.
//
// Failures are logged to the debug console only. Threads: operations of the analytics kit's
// serial queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/services/operation_queue.h"

class TLYCompressLogOperation : public platform::Operation {
  ZORVEL_CLASS(TLYCompressLogOperation, platform::Operation)

 public:
  TLYCompressLogOperation() = default;
  explicit TLYCompressLogOperation(std::filesystem::path uncompressedLogURL);

  static std::filesystem::path compressedURLForUncompressedURL(const std::filesystem::path& url);
  const std::filesystem::path& uncompressedLogURL() const { return uncompressedLogURL_; }
  const std::filesystem::path& compressedLogURL() const { return compressedLogURL_; }
  bool success() const { return success_; }
  void main() override;

 private:
  std::filesystem::path uncompressedLogURL_;
  std::filesystem::path compressedLogURL_;
  bool success_ = false;
};

class TLYPackageLogOperation : public platform::Operation {
  ZORVEL_CLASS(TLYPackageLogOperation, platform::Operation)

 public:
  TLYPackageLogOperation() = default;
  TLYPackageLogOperation(std::filesystem::path compressedLogURL, std::string multipartMimeBoundary);

  static std::filesystem::path multipartURLForCompressedURL(const std::filesystem::path& compressedURL,
                                                            const std::string& boundary);
  const std::filesystem::path& compressedLogURL() const { return compressedLogURL_; }
  const std::filesystem::path& packagedLogURL() const { return packagedLogURL_; }
  const std::string& multipartMimeBoundary() const { return boundary_; }
  bool success() const { return success_; }
  void main() override;

 private:
  std::filesystem::path compressedLogURL_;
  std::filesystem::path packagedLogURL_;
  std::string boundary_;
  bool success_ = false;
};

class TLYCleanupFilesOperation : public platform::Operation {
  ZORVEL_CLASS(TLYCleanupFilesOperation, platform::Operation)

 public:
  using Files = std::set<std::filesystem::path>;
  using SuccessBlock = std::function<void(const Files& logs, const Files& compressedLogs, const Files& packages)>;

  TLYCleanupFilesOperation() = default;
  TLYCleanupFilesOperation(std::filesystem::path directoryUrl, std::int64_t maximumPendingMultipartFiles,
                           SuccessBlock successBlock);

  // Keeps the `maximum` newest; deletes the rest.
  static Files URLsByRemovingOldFiles(const Files& files, std::int64_t maximum);
  void main() override;

 private:
  std::filesystem::path directoryUrl_;
  std::int64_t maximumPendingMultipartFiles_ = 0;
  SuccessBlock successBlock_;
};
