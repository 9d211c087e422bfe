#include "crashreporting/BBXPackageReportOperation.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "crashreporting/BBXFile.h"
#include "crashreporting/BBXHelpers.h"
#include "crashreporting/BBXSDKLog.h"
#include "platform/services/files.h"
#include "platform/services/private_files.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/HBRMultipartMimeStreamEncoder.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr char kPackageExtension[] = ".multipartmime";
// The kit's own compressed copies are read back without a limit of their own: they are no larger
// than the report file they were made from, which the report files' limit already bounds.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The visible entries of the folder, by name.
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

// Flushes the package's data to the disk; false when it cannot be opened (a link now in its place
// is not followed) or synced.
bool syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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

// A new gzip file, written piece by piece (each piece at most the reader's chunk, so that zlib's
// unsigned lengths always hold it) and kept open for reading back.
class GzipCopy {
 public:
  // Creates `path` new (nothing may be there; a link is never followed), readable by the user alone.
  explicit GzipCopy(std::string path) : path_(std::move(path)) {
    fd_ = platform::openFileForWriting(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, kBBXFileMode);
    if (fd_ < 0) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to open file for compression %s\n", strerror(errno));
      return;
    }
    const int writer = ::dup(fd_);
    file_ = writer >= 0 ? gzdopen(writer, "wb") : nullptr;
    if (!file_) {
      if (writer >= 0) ::close(writer);
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to open file for compression %s\n", strerror(errno));
      abandon();
    }
  }
  ~GzipCopy() { abandon(); }
  GzipCopy(const GzipCopy&) = delete;
  GzipCopy& operator=(const GzipCopy&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  [[nodiscard]] bool write(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t done = 0; file_ && done < length;) {
      const std::size_t piece = std::min(length - done, platform::kBoundedFileChunkSize);
      if (!writeBytesToGZFile(bytes + done, piece, file_)) return false;
      done += piece;
    }
    return file_ != nullptr;
  }

  // Closes the gzip stream (its last block and trailer): a copy whose close failed is cut short.
  // Answers the copy's descriptor, positioned at its start, which the caller takes; -1 when the
  // stream did not close cleanly (the copy is then removed).
  int finish() {
    if (!file_) return -1;
    const int closed = gzclose(file_);
    file_ = nullptr;
    if (closed != Z_OK) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to close compressed file %d, %s\n", closed,
                  strerror(errno));
      abandon();
      return -1;
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
      abandon();
      return -1;
    }
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes and removes the copy.
  void abandon() {
    if (file_) gzclose(file_);
    file_ = nullptr;
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    (void)BBXFileUnlinkIfExists(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  gzFile file_ = nullptr;
};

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
  GzipCopy copy(path);
  if (!copy.isOpen()) return false;
  bool written = !data.empty() && copy.write(data.data(), data.size());
  const int fd = written ? copy.finish() : -1;
  if (fd < 0) {
    copy.abandon();
    return false;
  }
  ::close(fd);
  return true;
}

std::optional<std::string> BBXPackageReportOperation::unreadableEntry() const {
  MutexLock lock(mutex_);
  return unreadableEntry_;
}

void BBXPackageReportOperation::main() {
  setFinalPath(std::nullopt);
  {
    MutexLock lock(mutex_);
    unreadableEntry_.reset();
  }
  std::string boundary = HBRMultipartMimeStreamEncoder::generateBoundary();
  std::string packagePath = packagedPathWithName(destinationDirectory_, boundary);
  // Written to a new hidden file (listings skip it) and renamed once complete.
  std::string partialPath = (fs::path(destinationDirectory_) / ("." + boundary + kPackageExtension)).string();
  auto stream = OutputStream::toNewPrivateFileAtPath(partialPath);
  auto encoder = HBRMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
  if (!encoder) return;

  std::vector<std::string> compressedCopies;
  std::optional<std::string> unreadable;
  bool partsWhole = true;
  // Writes what the reader hands out into the current part.
  auto into = [&encoder](const std::uint8_t* bytes, std::size_t length) { return encoder->writeBytes(bytes, length); };
  encoder->encode([&] {
    if (apiKey_) encoder->addValue(Value(*apiKey_), "api_key");
    if (reportIdentifier_) encoder->addValue(Value(*reportIdentifier_), "report_id");
    for (const fs::path& entry : visibleEntries(reportPath_)) {
      if (isCancelled()) break;
      if (entry.extension() == ".gz") continue;
      const std::string name = entry.filename().string();
      // Every report file goes through the reader of the record files, with its limit.
      platform::BoundedFileReader reader(entry, kBBXFileReadLimit);
      const platform::PrivateFileStatus status = reader.status();
      if (status == platform::PrivateFileStatus::Directory) {
        BBX_SDK_LOG(kBBXLogLevelWarn, "WARN  [%s:%d] Skipping the folder %s of a report\n", name.c_str());
        continue;
      }
      if (status == platform::PrivateFileStatus::Missing ||
          (status == platform::PrivateFileStatus::Ok && reader.size() == 0)) {
        BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to read data for compression: %s\n", name.c_str());
        continue;
      }
      if (status != platform::PrivateFileStatus::Ok) {
        unreadable = name + " is " + platform::describePrivateFileStatus(status);
        return;
      }

      // A compressed copy beside the file: a stale one an interrupted packaging left goes first;
      // anything else in its place stays and the file goes uncompressed.
      const std::string copyPath = entry.string() + ".gz";
      if (platform::privateFileStatusAtPath(copyPath) == platform::PrivateFileStatus::Ok)
        (void)BBXFileUnlinkIfExists(copyPath.c_str());
      GzipCopy copy(copyPath);
      bool copyWritten = copy.isOpen();
      const platform::PrivateFileStatus read = reader.read([&](const std::uint8_t* bytes, std::size_t length) {
        copyWritten = copyWritten && copy.write(bytes, length);
        return true;  // read to the end either way: a report file is read whole or the report is not sent
      });
      if (read != platform::PrivateFileStatus::Ok) {
        unreadable = name + " is " + platform::describePrivateFileStatus(read);
        return;
      }
      const int compressed = copyWritten ? copy.finish() : -1;
      if (compressed >= 0) {
        compressedCopies.push_back(copyPath);
        platform::BoundedFileReader copied(compressed, kNoLimit);
        partsWhole = encoder->addFileContent(name + ".gz", std::string("application/x-gzip"), name,
                                             [&] { return copied.read(into) == platform::PrivateFileStatus::Ok; });
        if (!partsWhole) return;
        continue;
      }
      copy.abandon();
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: compression failed for %s\n", (name + ".gz").c_str());
      platform::BoundedFileReader again(entry, kBBXFileReadLimit);
      if (again.status() != platform::PrivateFileStatus::Ok) {
        unreadable = name + " is " + platform::describePrivateFileStatus(again.status());
        return;
      }
      partsWhole = encoder->addFileContent(name + ".gz", std::string("text/plain"), name,
                                           [&] { return again.read(into) == platform::PrivateFileStatus::Ok; });
      if (!partsWhole) return;
    }
  });

  bool complete = partsWhole && !unreadable && stream->streamStatus() != StreamStatus::Error && !isCancelled() &&
                  syncFile(partialPath) && platform::FileManager::defaultManager().moveItem(partialPath, packagePath);
  if (!complete) {
    if (unreadable) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: the report cannot be read whole: %s\n", unreadable->c_str());
      MutexLock lock(mutex_);
      unreadableEntry_ = unreadable;
    } else if (stream->streamStatus() == StreamStatus::Error || !partsWhole) {
      BBX_SDK_LOG(kBBXLogLevelError, "ERROR [%s:%d] Error: unable to write the package %s\n", packagePath.c_str());
    }
    (void)BBXFileUnlinkIfExists(partialPath.c_str());
    for (const std::string& copy : compressedCopies) (void)BBXFileUnlinkIfExists(copy.c_str());
    return;
  }
  setFinalPath(packagePath);
}
