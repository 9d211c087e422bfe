/*
 * Carries a finished log toward upload in steps: gzip the ".log" into a ".gz" of the same stem,
 * wrap the ".gz" in a multipart MIME file named after its boundary, and tidy the folder. Each step
 * checks its input with privateFileStatusAtPath and removes anything that is not a plain file the
 * kit wrote rather than reading it. Clean-up sorts the folder into logs, compressed logs and
 * packages, drops compressed copies whose log still exists, keeps only the newest packages, and
 * reports the three sets to its block.
 */
#include "TallyKit/TLYLogOperations.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYEventLog.h"
#include "TallyKit/TLYLogger.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/services/private_files.h"
#include "platform/services/streams.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"

using namespace platform;

namespace {

// A file that cannot be removed is met, and tried again, by the next pass over the folder.
void removeQuietly(const std::filesystem::path& path) {
  // Absence is not an error, and a failed removal is ignored.
  auto& files = FileManager::defaultManager();
  if (files.fileExists(path)) static_cast<void>(files.removeItem(path));
}

// An input that is no file the kit wrote: it goes (a link, not its target), and is never sent.
void refuse(const std::filesystem::path& path, PrivateFileStatus status) {
  TLYLogger::sharedLogger().log(
      format("Removing %@, which is no file of the kit's: %s", path.string(), describePrivateFileStatus(status)));
  // removeItem acts on the path itself, so for a link only the link goes.
  static_cast<void>(FileManager::defaultManager().removeItem(path));  // met again by the next clean-up
}

}  // namespace

// --- Compression ---------------------------------------------------------------------------------

TLYCompressLogOperation::TLYCompressLogOperation(std::filesystem::path uncompressedLogURL)
    : uncompressedLogURL_(std::move(uncompressedLogURL)),
      compressedLogURL_(compressedURLForUncompressedURL(uncompressedLogURL_)) {}

std::filesystem::path TLYCompressLogOperation::compressedURLForUncompressedURL(const std::filesystem::path& url) {
  // "/d/a.log" gives "/d/a.gz", the input TLYPackageLogOperation expects.
  return TLYFileUtils::replacingExtension(url, ".gz");
}

void TLYCompressLogOperation::main() {
  success_ = false;
  const PrivateFileStatus input = privateFileStatusAtPath(uncompressedLogURL_);
  // Nothing to compress is logged but not removed, since no file stands there.
  if (input == PrivateFileStatus::Missing || input == PrivateFileStatus::Directory) {
    TLYLogger::sharedLogger().log(
        format("Error: attempting to compress nonexistent file: %@", uncompressedLogURL_.string()));
    return;
  }
  // Any other non-Ok status (a link, a FIFO) is removed without being opened.
  if (input != PrivateFileStatus::Ok) {
    // No log the kit wrote (a link to a file of the user's, a FIFO): never read, never sent.
    refuse(uncompressedLogURL_, input);
    return;
  }
  const PrivateFileStatus output = privateFileStatusAtPath(compressedLogURL_);
  // An earlier run's gzip file is reused without recompressing; a folder in its place fails the
  // step.
  if (output == PrivateFileStatus::Ok || output == PrivateFileStatus::Directory) {
    success_ = output == PrivateFileStatus::Ok;  // an existing gzip file is the output; a folder is not
    return;
  }
  // After a refused entry is removed, O_EXCL below still fails if the removal did not take.
  if (output != PrivateFileStatus::Missing) refuse(compressedLogURL_, output);  // a link is never the output
  // A new file (nothing may be in its place, a link is never followed), written chunk by chunk as
  // the log is read.
  const int fd = openFileForWriting(compressedLogURL_.c_str(), O_WRONLY | O_CREAT | O_EXCL, kTLYFileMode);
  // On success gzdopen owns fd and gzclose closes it; otherwise it is closed just below.
  gzFile file = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    TLYLogger::sharedLogger().log(format("Failed to compress file at %@", uncompressedLogURL_.string()));
    return;
  }
  bool written = true;
  BoundedFileReader reader(uncompressedLogURL_, kTLYFileReadLimit);
  const PrivateFileStatus read = reader.read([&](const std::uint8_t* bytes, std::size_t length) {
    // The callback returns whether zlib took the whole chunk.
    written = gzwrite(file, bytes, static_cast<unsigned>(length)) == static_cast<int>(length);
    return written;
  });
  // Always closed, even after a failed write; a non-Z_OK result means the file is incomplete.
  int closed = gzclose(file);
  if (read != PrivateFileStatus::Ok || !written || closed != Z_OK) {
    TLYLogger::sharedLogger().log(format("Failed to compress file at %@", uncompressedLogURL_.string()));
    // A partial .gz is removed so the next pass does not reuse it as finished output.
    removeQuietly(compressedLogURL_);
    // When reading, not writing, failed, the input is refused as well, whatever its read status.
    if (read != PrivateFileStatus::Ok && written) refuse(uncompressedLogURL_, read);
    return;
  }
  success_ = true;
}

// --- Packaging -----------------------------------------------------------------------------------

TLYPackageLogOperation::TLYPackageLogOperation(std::filesystem::path compressedLogURL,
                                               std::string multipartMimeBoundary)
    : compressedLogURL_(std::move(compressedLogURL)),
      packagedLogURL_(multipartURLForCompressedURL(compressedLogURL_, multipartMimeBoundary)),
      boundary_(std::move(multipartMimeBoundary)) {}

std::filesystem::path TLYPackageLogOperation::multipartURLForCompressedURL(const std::filesystem::path& compressedURL,
                                                                           const std::string& boundary) {
  // The package is named by the boundary alone: "/d/a.gz" with boundary "B" gives
  // "/d/B.multipartmime".
  return compressedURL.parent_path() / (boundary + ".multipartmime");
}

void TLYPackageLogOperation::main() {
  success_ = false;
  const PrivateFileStatus input = privateFileStatusAtPath(compressedLogURL_);
  if (input == PrivateFileStatus::Missing || input == PrivateFileStatus::Directory) {
    TLYLogger::sharedLogger().log(
        format("Error: attempting to package nonexistent file: %@", compressedLogURL_.string()));
    return;
  }
  if (input != PrivateFileStatus::Ok) {
    refuse(compressedLogURL_, input);
    return;
  }
  // A new file (a stale one a failed run left is replaced; nothing else in its place is opened).
  if (privateFileStatusAtPath(packagedLogURL_) == PrivateFileStatus::Ok) removeQuietly(packagedLogURL_);
  // Recorded so that a failure removes the file only when this run created it.
  const bool pathWasFree = privateFileStatusAtPath(packagedLogURL_) == PrivateFileStatus::Missing;
  auto stream = OutputStream::toNewPrivateFileAtPath(packagedLogURL_.string());
  auto encoder = HBRMultipartMimeStreamEncoder::encoderWithStream(stream, boundary_);
  // Without an encoder nothing is removed and success stays false.
  if (!encoder) return;
  BoundedFileReader reader(compressedLogURL_, kTLYFileReadLimit);
  // The status is taken before encoding, so an unreadable input adds no part.
  PrivateFileStatus read = reader.status();
  bool whole = false;
  encoder->encode([&] {
    // An empty or unreadable input adds no part; whole stays false and the step fails.
    if (read != PrivateFileStatus::Ok || reader.size() == 0) return;
    std::string name = compressedLogURL_.filename().string();
    // The compressed file's name serves as both the field name and the file name of the part.
    whole = encoder->addFileContent(name, std::string(kTLYEventsMimeType), name, [&] {
      read = reader.read(
          [&](const std::uint8_t* bytes, std::size_t length) { return encoder->writeBytes(bytes, length); });
      return read == PrivateFileStatus::Ok;
    });
  });
  // Complete: the stream took every byte and the part holds the whole gzip file.
  bool complete = whole && stream->streamStatus() != StreamStatus::Error &&
                  TLYFileUtils::fileSizeAtURL(packagedLogURL_) == encoder->length();
  if (!complete) {
    TLYLogger::sharedLogger().log(format("Failed to package %@", compressedLogURL_.string()));
    if (pathWasFree) removeQuietly(packagedLogURL_);  // what is there now is this run's partial package
    // Inputs that turned out not to be plain files are removed; a plain read failure keeps the .gz
    // for a retry.
    if (read != PrivateFileStatus::Ok && read != PrivateFileStatus::Failed) refuse(compressedLogURL_, read);
    return;
  }
  success_ = true;
}

// --- Clean-up ------------------------------------------------------------------------------------

TLYCleanupFilesOperation::TLYCleanupFilesOperation(std::filesystem::path directoryUrl,
                                                   std::int64_t maximumPendingMultipartFiles, SuccessBlock successBlock)
    : directoryUrl_(std::move(directoryUrl)),
      maximumPendingMultipartFiles_(maximumPendingMultipartFiles),
      successBlock_(std::move(successBlock)) {}

TLYCleanupFilesOperation::Files TLYCleanupFilesOperation::URLsByRemovingOldFiles(const Files& files,
                                                                                 std::int64_t maximum) {
  // A negative maximum counts as 0, which removes every package.
  if (maximum < 0) maximum = 0;
  // At or under the limit nothing is dated or removed.
  if (files.size() <= static_cast<std::size_t>(maximum)) return files;
  std::vector<std::pair<Date, std::filesystem::path>> dated;
  for (const auto& file : files)
    dated.emplace_back(TLYFileUtils::fileCreatedDateAtURL(file, Date::distantPast()), file);
  // Newest first; ties keep the set's path order. With maximum 2 and three packages, the oldest is
  // removed.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Files kept;
  for (std::size_t i = 0; i < dated.size(); ++i) {
    if (i < static_cast<std::size_t>(maximum))
      kept.insert(dated[i].second);
    else
      static_cast<void>(FileManager::defaultManager().removeItem(dated[i].second));  // tried again next time
  }
  return kept;
}

void TLYCleanupFilesOperation::main() {
  std::map<std::string, std::filesystem::path> logs;
  std::map<std::string, std::filesystem::path> compressed;
  Files packages;
  auto& files = FileManager::defaultManager();
  // Extension and stem pair a.log with a.gz through the shared key "a".
  for (const auto& file : TLYFileUtils::allFilesInDirectory(directoryUrl_)) {
    std::string extension = TLYFileUtils::extension(file);
    std::string base = file.stem().string();
    if (extension == "log") {
      logs[base] = file;
    } else if (extension == "gz") {
      compressed[base] = file;
    } else if (extension == "multipartmime") {
      packages.insert(file);
    } else {
      // Any entry not of the three kinds is removed, and a failure is silently left for the next
      // run.
      static_cast<void>(files.removeItem(file));  // a stray file: tried again next time
    }
  }
  for (auto it = compressed.begin(); it != compressed.end();) {
    // A .gz whose .log still exists is removed and the log kept, so compression starts again from
    // the log.
    if (logs.count(it->first)) {
      ErrorPtr error;
      if (!files.removeItem(it->second, &error))
        TLYLogger::sharedLogger().logWithLabel("CleanupOperation",
                                               format("Failed to remove %@: %@", it->second.string(), error));
      it = compressed.erase(it);
    } else {
      ++it;
    }
  }
  // Trimming happens even when there is no block to report to.
  Files kept = URLsByRemovingOldFiles(packages, maximumPendingMultipartFiles_);
  if (!successBlock_) return;
  Files logFiles, compressedFiles;
  for (const auto& [base, file] : logs) logFiles.insert(file);
  for (const auto& [base, file] : compressed) compressedFiles.insert(file);
  // The sets hold full paths; compressed excludes the copies removed above and packages only the
  // ones kept.
  successBlock_(logFiles, compressedFiles, kept);
}
