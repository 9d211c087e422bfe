#include "TallyKit/TLYLogOperations.h"

#include <zlib.h>

#include <algorithm>
#include <map>

#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYEventLog.h"
#include "TallyKit/TLYLogger.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/services/streams.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"

using namespace platform;

namespace {

bool isRegularFile(const std::filesystem::path& path) {
  auto& files = FileManager::defaultManager();
  return files.fileExists(path) && !files.isDirectory(path);
}

// A file that cannot be removed is met, and tried again, by the next pass over the folder.
void removeQuietly(const std::filesystem::path& path) {
  auto& files = FileManager::defaultManager();
  if (files.fileExists(path)) static_cast<void>(files.removeItem(path));
}

}  // namespace

// --- Compression ---------------------------------------------------------------------------------

TLYCompressLogOperation::TLYCompressLogOperation(std::filesystem::path uncompressedLogURL)
    : uncompressedLogURL_(std::move(uncompressedLogURL)),
      compressedLogURL_(compressedURLForUncompressedURL(uncompressedLogURL_)) {}

std::filesystem::path TLYCompressLogOperation::compressedURLForUncompressedURL(const std::filesystem::path& url) {
  return TLYFileUtils::replacingExtension(url, ".gz");
}

void TLYCompressLogOperation::main() {
  success_ = false;
  if (!isRegularFile(uncompressedLogURL_)) {
    TLYLogger::sharedLogger().log(
        format("Error: attempting to compress nonexistent file: %@", uncompressedLogURL_.string()));
    return;
  }
  if (FileManager::defaultManager().fileExists(compressedLogURL_)) {
    success_ = isRegularFile(compressedLogURL_);  // an existing gzip file is the output; a folder is not
    return;
  }
  auto data = FileManager::defaultManager().readFile(uncompressedLogURL_);
  gzFile file = data ? gzopen(compressedLogURL_.c_str(), "w") : nullptr;
  if (!file) {
    TLYLogger::sharedLogger().log(format("Failed to compress file at %@", uncompressedLogURL_.string()));
    removeQuietly(compressedLogURL_);
    return;
  }
  int written = data->empty() ? 0 : gzwrite(file, data->data(), static_cast<unsigned>(data->size()));
  int closed = gzclose(file);
  if (written != static_cast<int>(data->size()) || closed != Z_OK) {
    TLYLogger::sharedLogger().log(format("Failed to compress file at %@", uncompressedLogURL_.string()));
    removeQuietly(compressedLogURL_);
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
  return compressedURL.parent_path() / (boundary + ".multipartmime");
}

void TLYPackageLogOperation::main() {
  success_ = false;
  if (!isRegularFile(compressedLogURL_)) {
    TLYLogger::sharedLogger().log(
        format("Error: attempting to package nonexistent file: %@", compressedLogURL_.string()));
    return;
  }
  auto stream = OutputStream::toFileAtPath(packagedLogURL_.string(), false);
  auto encoder = HBRMultipartMimeStreamEncoder::encoderWithStream(stream, boundary_);
  if (!encoder) return;
  std::uint64_t partBytes = 0;
  encoder->encode([&] {
    if (compressedLogURL_.empty() || !FileManager::defaultManager().fileExists(compressedLogURL_)) {
      TLYLogger::sharedLogger().log(format("Error packaging: %@ is an invalid path.", compressedLogURL_.string()));
      return;
    }
    std::string name = compressedLogURL_.filename().string();
    partBytes = TLYFileUtils::fileSizeAtURL(compressedLogURL_);
    encoder->addFile(compressedLogURL_, name, std::string(kTLYEventsMimeType), name);
  });
  // Complete: the stream took every byte and the part holds the whole gzip file.
  bool complete = stream->streamStatus() != StreamStatus::Error && partBytes > 0 && encoder->length() > partBytes &&
                  TLYFileUtils::fileSizeAtURL(packagedLogURL_) == encoder->length();
  if (!complete) {
    TLYLogger::sharedLogger().log(format("Failed to package %@", compressedLogURL_.string()));
    removeQuietly(packagedLogURL_);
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
  if (maximum < 0) maximum = 0;
  if (files.size() <= static_cast<std::size_t>(maximum)) return files;
  std::vector<std::pair<Date, std::filesystem::path>> dated;
  for (const auto& file : files)
    dated.emplace_back(TLYFileUtils::fileCreatedDateAtURL(file, Date::distantPast()), file);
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
      static_cast<void>(files.removeItem(file));  // a stray file: tried again next time
    }
  }
  for (auto it = compressed.begin(); it != compressed.end();) {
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
  Files kept = URLsByRemovingOldFiles(packages, maximumPendingMultipartFiles_);
  if (!successBlock_) return;
  Files logFiles, compressedFiles;
  for (const auto& [base, file] : logs) logFiles.insert(file);
  for (const auto& [base, file] : compressed) compressedFiles.insert(file);
  successBlock_(logFiles, compressedFiles, kept);
}
