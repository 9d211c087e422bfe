#pragma once

// Turns one processed report folder into one upload package: a multipart MIME file in the prepared
// folder, named "<boundary>.multipartmime" (the boundary is a fresh one of the multipart encoder,
// so the file's name repeats it), holding, in order:
//   - the field "api_key" (the report's API key) and the field "report_id" (its identifier), each
//     only when it has a value;
//   - one file part per visible file of the folder in listing order, skipping files whose
//     extension is "gz": field name = the file's name, file name = that name + ".gz", content =
//     the file gzip-compressed (type "application/x-gzip"). A file that cannot be compressed is
//     sent as it is (type "text/plain", same names). An empty file (or one gone meanwhile) is left
//     out, and so is a folder (logged).
// The compressed copies are written beside the files ("<name>.gz", new files readable by the user
// alone; a stale copy an interrupted packaging left is replaced, anything else in its place is
// never opened and the file goes uncompressed) and belong to the folder, which the reports
// controller deletes once the package exists.
//
// Every file is read through the reader of the record files (platform::BoundedFileReader with
// kBBXFileReadLimit, as BBXFileReadSections reads) and streamed in chunks: into its compressed
// copy, then from the copy into the package, so memory stays flat whatever the size, and zlib is
// never handed more than a chunk at a time (every byte is compressed). A report whose files cannot
// all be read whole (a symbolic or hard link, a FIFO, a device, a file over the limit, a read
// error) is not packaged: unreadableEntry() names the entry and why, and the reports controller
// removes the report. Nothing outside the report folder is ever read.
//
// Nothing is lost on the way: the package is written to a new hidden file in the prepared folder
// (readable by the user alone), synced and renamed into place (never over anything) only when
// every byte of it was written; only then is finalPath() set. A compressed copy counts only when every write succeeded
// and closing the gzip stream succeeded (a failed close means the copy is incomplete): otherwise the copy is removed
// and the file goes into the package uncompressed. When the package cannot be completed (the prepared folder cannot be
// written, a write fails, the operation is cancelled) its partial file and the compressed copies made for it are
// removed, finalPath() stays empty, and every file of the report folder is left as it was, to be packaged again later.
// Messages go to the kit's log (sdk.log).
//
// Threads: run on one thread (the reports controller runs it synchronously on its work queue);
// finalPath() and cancel() may be called from any thread.

#include <optional>
#include <string>

#include "crashreporting/BBXFileManager.h"
#include "crashreporting/BBXInternalReport.h"
#include "platform/runtime/value.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"

class BBXPackageReportOperation : public platform::Operation {
  ZORVEL_CLASS(BBXPackageReportOperation, platform::Operation)

 public:
  // The report folder, its API key and identifier (absent ones are not written), and the folder
  // the package goes to.
  static std::shared_ptr<BBXPackageReportOperation> make(std::string reportPath, std::optional<std::string> APIKey,
                                                         std::optional<std::string> reportIdentifier,
                                                         std::string destinationDirectory);
  // The report's folder, its metadata's API key and its identifier, into the prepared folder.
  static std::shared_ptr<BBXPackageReportOperation> make(const BBXInternalReportPtr& report,
                                                         const BBXFileManagerPtr& fileManager);

  const std::string& reportPath() const { return reportPath_; }
  const std::string& destinationDirectory() const { return destinationDirectory_; }
  // The package's path, once it is complete; nullopt before and after a failure.
  std::optional<std::string> finalPath() const;
  // After a run that left no package because a file of the report cannot be read whole: which one
  // and why ("sdk.log is a link"); nullopt otherwise.
  std::optional<std::string> unreadableEntry() const;

  void main() override;

  // Compresses `data` into a new gzip file at `path` (readable by the user alone; nothing may be at
  // the path, a link is never followed): true when the data was not empty, every byte was written
  // and the stream closed cleanly. A failure leaves no new file behind.
  [[nodiscard]] static bool compressDataToPath(const platform::Bytes& data, const std::string& path);
  // The package's path in the folder for a boundary: "<directory>/<boundary>.multipartmime".
  static std::string packagedPathWithName(const std::string& directory, const std::string& boundary);

 private:
  BBXPackageReportOperation() = default;
  void setFinalPath(std::optional<std::string> path);

  std::string reportPath_;
  std::optional<std::string> apiKey_;
  std::optional<std::string> reportIdentifier_;
  std::string destinationDirectory_;

  mutable platform::Mutex mutex_;
  std::optional<std::string> finalPath_ ZORVEL_GUARDED_BY(mutex_);
  std::optional<std::string> unreadableEntry_ ZORVEL_GUARDED_BY(mutex_);
};
