#include "crashreporting/BBXPackageReportOperation.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr char kPackageExtension[] = ".multipartmime";

// The whole file; nullopt when it cannot be opened or read.
std::optional<Bytes> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The visible files of the folder, by name.
std::vector<fs::path> visibleEntries(const std::string& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(".")) continue;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Flushes the file's data to the disk; false when it cannot be opened or synced.
bool syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool writeBytesToGZFile(const std::uint8_t* bytes, std::size_t length, gzFile file) {
  return BBXFileLoopWithWriteBlock(bytes, length, [&](const void* chunk, std::size_t size) -> ssize_t {
    int written = gzwrite(file, chunk, static_cast<unsigned>(size));
    if (written <= 0) {
      int zerror = 0;
      const char* message = gzerror(file, &zerror);
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: failed to write compressed bytes %d, %s, %s \n", zerror,
                  message, strerror(errno));
    }
    return written;
  });
}

}  // namespace

std::shared_ptr<BBXPackageReportOperation> BBXPackageReportOperation::make(std::string reportPath,
                                                                           std::optional<std::string> APIKey,
                                                                           std::optional<std::string> reportIdentifier,
                                                                           std::string destinationDirectory) {
  auto operation = platform::make<BBXPackageReportOperation>();
  operation->reportPath_ = std::move(reportPath);
  operation->apiKey_ = std::move(APIKey);
  operation->reportIdentifier_ = std::move(reportIdentifier);
  operation->destinationDirectory_ = std::move(destinationDirectory);
  return operation;
}

std::shared_ptr<BBXPackageReportOperation> BBXPackageReportOperation::make(const BBXInternalReportPtr& report,
                                                                           const BBXFileManagerPtr& fileManager) {
  std::optional<std::string> identifier;
  if (!report->identifier().empty()) identifier = report->identifier();
  return make(report->path(), report->APIKey(), std::move(identifier), fileManager->preparedPath());
}

std::optional<std::string> BBXPackageReportOperation::finalPath() const {
  MutexLock lock(mutex_);
  return finalPath_;
}

void BBXPackageReportOperation::setFinalPath(std::optional<std::string> path) {
  MutexLock lock(mutex_);
  finalPath_ = std::move(path);
}

std::string BBXPackageReportOperation::packagedPathWithName(const std::string& directory, const std::string& boundary) {
  return (fs::path(directory) / (boundary + kPackageExtension)).string();
}

bool BBXPackageReportOperation::compressDataToPath(const Bytes& data, const std::string& path) {
  gzFile file = gzopen(path.c_str(), "w");
  if (!file) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to open file for compression %s\n", strerror(errno));
    return false;
  }
  bool written = !data.empty();
  HBREnumerateByteRangesInData(data, [&](const std::uint8_t* bytes, std::size_t, std::size_t length, bool& stop) {
    if (!writeBytesToGZFile(bytes, length, file)) {
      written = false;
      stop = true;
    }
  });
  // Closing writes the stream's last block and its trailer: a copy whose close failed is cut short.
  int closed = gzclose(file);
  if (closed != Z_OK) {
    BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to close compressed file %d, %s\n", closed,
                strerror(errno));
    written = false;
  }
  if (!written) (void)BBXFileUnlinkIfExists(path.c_str());
  return written;
}

void BBXPackageReportOperation::main() {
  setFinalPath(std::nullopt);
  std::string boundary = HBRMultipartMimeStreamEncoder::generateBoundary();
  std::string packagePath = packagedPathWithName(destinationDirectory_, boundary);
  // Written under a hidden name (listings skip it) and renamed once complete.
  std::string partialPath = (fs::path(destinationDirectory_) / ("." + boundary + kPackageExtension)).string();
  auto stream = OutputStream::toFileAtPath(partialPath, false);
  auto encoder = HBRMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
  if (!encoder) return;

  std::vector<std::string> compressedCopies;
  encoder->encode([&] {
    if (apiKey_) encoder->addValue(Value(*apiKey_), "api_key");
    if (reportIdentifier_) encoder->addValue(Value(*reportIdentifier_), "report_id");
    for (const fs::path& entry : visibleEntries(reportPath_)) {
      if (isCancelled()) break;
      if (entry.extension() == ".gz") continue;
      std::string name = entry.filename().string();
      std::optional<Bytes> data = readWholeFile(entry.string());
      if (!data || data->empty()) {
        BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to read data for compression: %s\n", name.c_str());
        continue;
      }
      std::string compressedPath = entry.string() + ".gz";
      if (compressDataToPath(*data, compressedPath)) {
        compressedCopies.push_back(compressedPath);
        std::optional<Bytes> compressed = readWholeFile(compressedPath);
        if (compressed && !compressed->empty()) {
          encoder->addFileData(*compressed, name + ".gz", "application/x-gzip", name);
          continue;
        }
      }
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: compression failed for %s\n", (name + ".gz").c_str());
      encoder->addFileData(*data, name + ".gz", "text/plain", name);
    }
  });

  bool complete = stream->streamStatus() != StreamStatus::Error && !isCancelled() && syncFile(partialPath) &&
                  ::rename(partialPath.c_str(), packagePath.c_str()) == 0;
  if (!complete) {
    if (stream->streamStatus() == StreamStatus::Error)
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to write the package %s\n", packagePath.c_str());
    (void)BBXFileUnlinkIfExists(partialPath.c_str());
    for (const std::string& copy : compressedCopies) (void)BBXFileUnlinkIfExists(copy.c_str());
    return;
  }
  setFinalPath(packagePath);
}
