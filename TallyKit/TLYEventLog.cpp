/*
 * Builds the kit's on-disk event log, its session metadata and the crash-metadata file, plus the
 * folder helpers. An event and its session's metadata are formatted into lines when a write
 * operation is made, and appended when it runs; the metadata line goes in only when that run
 * creates the log. The rotation operation reads and removes the previous run's crash-metadata
 * file, keeps that record for its caller, and writes this run's payload in its place. Metadata and
 * line formatting share TLYMillisecondsSince1970, so a log's first line and its start time come
 * from the same clock value.
 */
#include "TallyKit/TLYEventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "TallyKit/TLYConstants.h"
#include "TallyKit/TLYLogger.h"
#include "platform/codecs/json.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/services/private_files.h"
#include "sdkhost/HBRHost.h"
#include "sdkhost/Harbor.h"

using namespace platform;

// Dates at or before 1970, and NaN, give 0; otherwise the fraction is dropped, so 1.2345 s becomes
// 1234 ms.
std::uint64_t TLYMillisecondsSince1970(Date date) {
  double ms = date.timeIntervalSince1970() * 1000;
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// --- Session metadata ----------------------------------------------------------------------------

std::optional<std::string> TLYMetadata::unwrapBetaToken(const std::optional<std::string>& token) {
  // A missing token passes through as nullopt.
  if (!token) return std::nullopt;
  std::size_t colon = token->find(':');
  // Exactly one colon is required: "2:abc" gives "abc", while "2:a:b" and "abc" give nullopt.
  if (colon == std::string::npos || token->find(':', colon + 1) != std::string::npos) return std::nullopt;
  // Only the "2" prefix is accepted, so "3:abc" gives nullopt.
  if (token->substr(0, colon) != "2") return std::nullopt;
  return token->substr(colon + 1);
}

namespace {

// The host's key; none when its configuration is unusable (the host reports that itself).
std::optional<std::string> apiKeyOf(Harbor& host) {
  // A host whose configuration throws leaves the key out of the payload rather than failing
  // construction.
  try {
    return host.APIKey();
  } catch (const Exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Every field is read from the host once here; the object never changes afterwards.
TLYMetadata::TLYMetadata(Harbor& host, const std::optional<std::string>& betaToken)
    : apiKey_(apiKeyOf(host)),
      betaToken_(unwrapBetaToken(betaToken)),
      buildVersion_(HBRApplicationBuildVersion()),
      bundleIdentifier_(HBRApplicationEscapedBundleIdentifier()),
      displayVersion_(HBRApplicationDisplayVersion()),
      executionIdentifier_(host.executionIdentifier()),
      hostModel_(HBRHostGetModel()),
      installationId_(host.installID()),
      instanceIdentifier_(host.instanceIdentifier()),
      locale_(HBRHostGetLocaleIdentifier()),
      numberOfCores_(HBRHostGetProcessorCount()),
      osBuildVersion_(HBRHostGetOSBuildVersion()),
      osDisplayVersion_(HBRHostGetOSDisplayVersion()) {}

// Fields that are nullopt leave their key out, while the fixed keys (generator, started_at,
// platform, the false flags) are always present.
Value TLYMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const {
  ValueDictionary d;
  auto text = [&d](const char* key, const std::optional<std::string>& value) {
    if (value) d.set(key, Value(*value));
  };
  d.set("generator", Value(std::string(kTLYGenerator)));
  text("api_key", apiKey_);
  text("session_id", executionIdentifier_);
  d.set("started_at", Value(startTime));
  text("beta_tester_token", betaToken_);
  d.set("links_ad_support", Value(false));
  d.set("advertising_tracking_enabled", Value(false));
  text("install_id", installationId_);
  text("model", hostModel_);
  // "model" and "machine" both carry the same host model string.
  text("machine", hostModel_);
  text("locale", locale_);
  text("os_build", osBuildVersion_);
  text("os_version", osDisplayVersion_);
  d.set("platform", Value("Mac"));
  d.set("platform_code", Value(std::uint64_t{0}));
  // Widened to 64 bits so the JSON value is an unsigned integer like the other counts.
  d.set("cores", Value(std::uint64_t{numberOfCores_}));
  d.set("jailbroken", Value(false));
  text("bundle_id", bundleIdentifier_);
  text("bundle_version", buildVersion_);
  text("bundle_short_version", displayVersion_);
  text("instance_id", instanceIdentifier_);
  return Value(std::move(d));
}

Value TLYCrashMetadata::readSerializedDictionaryFromURL(const std::filesystem::path& path) {
  // Only the file the kit wrote: never through a link to a file of the user's.
  auto bytes = readBoundedFile(path, kTLYFileReadLimit);
  if (!bytes) return Value();
  Value value = jsonObjectWithData(*bytes);
  // Valid JSON that is not a dictionary, such as an array, is treated like an unreadable file.
  return value.isDictionary() ? value : Value();
}

bool TLYCrashMetadata::writeSerializedDictionary(const Value& dictionary, const std::filesystem::path& path) {
  auto bytes = jsonDataWithObject(dictionary);
  if (!bytes) return false;
  // The write goes through a temporary file, so a reader sees either the old record or the new
  // one.
  return writePrivateFileAtomically(path, *bytes, kTLYFileMode);
}

// --- Writing events ------------------------------------------------------------------------------

std::optional<std::string> TLYWriteEventOperation::formattedLine(Date timestamp, const std::string& name,
                                                                 const Value& payload) {
  // A Nil payload, such as crash metadata that could not be read, makes no line.
  if (payload.isNil()) return std::nullopt;
  auto json = jsonStringWithObject(payload);
  if (!json) return std::nullopt;
  // The length field is the JSON's byte count: payload {"a":1} at 1500 ms named "tap" gives
  // "1500\ttap\t7\t{"a":1}".
  return format("%llu\t%@\t%lu\t%@", static_cast<unsigned long long>(TLYMillisecondsSince1970(timestamp)), name,
                static_cast<unsigned long>(json->size()), *json);
}

std::optional<std::string> TLYWriteEventOperation::generateFormattedLogLineWithEvent(const TLYEvent& event) {
  return formattedLine(event.timestamp(), event.name(), event.dictionaryRepresentation());
}

std::optional<std::string> TLYWriteEventOperation::generateFormattedLogLineWithMetadata(
    const TLYSessionMetadata& metadata, Date timestamp) {
  // The metadata's start time is in whole seconds from the same millisecond value: 1234567 ms
  // gives started_at 1234, while the line itself keeps 1234567.
  std::uint64_t startedAt = TLYMillisecondsSince1970(timestamp) / 1000;
  return formattedLine(timestamp, metadata.eventName(), metadata.dictionaryRepresentationWithStartTime(startedAt));
}

TLYWriteEventOperation::TLYWriteEventOperation(const TLYEventPtr& event, const TLYSessionMetadataPtr& metadata,
                                               std::filesystem::path logFileURL)
    : logFileURL_(std::move(logFileURL)) {
  // With no event both lines stay nullopt, so main() writes nothing.
  if (event) eventLine_ = generateFormattedLogLineWithEvent(*event);
  // The metadata line is stamped with the event's time, not the current time, and is only
  // formatted when an event exists.
  if (event && metadata) metadataLine_ = generateFormattedLogLineWithMetadata(*metadata, event->timestamp());
}

bool TLYWriteEventOperation::appendLine(int fd, const std::string& line) {
  // The newline is added here, so formatted lines never contain one.
  std::string bytes = line + "\n";
  std::size_t written = 0;
  // At most three write calls; a line still short after that is reported as failure, and the bytes
  // already written stay in the file.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::size_t asked = bytes.size() - written;
    // Each retry continues from the byte after the last one accepted.
    ssize_t count = ::write(fd, bytes.data() + written, asked);
    if (count < 0)
      TLYLogger::sharedLogger().logWithLabel("WriteOperation", format("Failed to write: %s\n", std::strerror(errno)));
    // A negative count, converted to size_t, exceeds asked, so a failed write also ends here with
    // false after both messages.
    if (static_cast<std::size_t>(count) > asked) {
      TLYLogger::sharedLogger().logWithLabel("WriteOperation",
                                             format("Error: length doesn't make sense (%zd, %zu)\n", count, asked));
      return false;
    }
    // A write that accepts nothing stops the loop and falls through to the failure message.
    if (count == 0) break;
    written += static_cast<std::size_t>(count);
    if (written == bytes.size()) return true;
  }
  TLYLogger::sharedLogger().logWithLabel("WriteOperation", "Error: exited write loop without success\n");
  return false;
}

void TLYWriteEventOperation::main() {
  // Reset first so every early return leaves the operation failed.
  success_ = false;
  // Both lines are required, so an event whose metadata could not be formatted is dropped
  // entirely.
  if (!eventLine_ || !metadataLine_) return;
  // Never appended through a link, or into a FIFO or folder, that stands in the log's place.
  bool existed = privateFileStatusAtPath(logFileURL_) != PrivateFileStatus::Missing;
  int fd = openFileForWriting(logFileURL_.c_str(), O_WRONLY | O_CREAT | O_APPEND, kTLYFileMode);
  if (fd < 0) {
    TLYLogger::sharedLogger().logWithLabel("WriteOperation",
                                           format("Failed to open %@: %s", logFileURL_.string(), std::strerror(errno)));
    return;
  }
  bool ok = true;
  // The metadata line must come first so that it heads a newly created log.
  if (!existed) ok = appendLine(fd, *metadataLine_);
  if (ok) ok = appendLine(fd, *eventLine_);
  // A failed close counts as failure even after both lines were accepted.
  if (::close(fd) != 0) {
    TLYLogger::sharedLogger().logWithLabel("WriteOperation",
                                           format("Failed to close file, error: %s", std::strerror(errno)));
    ok = false;
  }
  success_ = ok;
}

// --- Crash metadata ------------------------------------------------------------------------------

TLYRotateCrashMetadataOperation::TLYRotateCrashMetadataOperation(std::filesystem::path crashMetadataURL,
                                                                 const TLYSessionMetadata& currentMetadata)
    : url_(std::move(crashMetadataURL)),
      currentPayload_(currentMetadata.dictionaryRepresentationWithStartTime(
          static_cast<std::uint64_t>(std::floor(std::max(0.0, Date::now().timeIntervalSince1970()))))) {}

// Must run before anything reads crashMetadata().
void TLYRotateCrashMetadataOperation::main() {
  auto& files = FileManager::defaultManager();
  if (files.fileExists(url_)) {
    // An unreadable or non-dictionary file yields a record holding Nil, not an empty dictionary.
    crashMetadata_ = std::make_shared<TLYCrashMetadata>(TLYCrashMetadata::readSerializedDictionaryFromURL(url_));
    // Failure to remove is only logged; the write below still replaces the file.
    if (!files.removeItem(url_))
      TLYLogger::sharedLogger().log(format("Failed to remove crash metadata at %@", url_.string()));
  } else {
    // No previous file gives an empty dictionary, which tells it apart from a file that could not
    // be read.
    crashMetadata_ = std::make_shared<TLYCrashMetadata>(Value(ValueDictionary()));
  }
  // This run's payload, timed when the operation was built, becomes the record the next run
  // consumes.
  if (!TLYCrashMetadata::writeSerializedDictionary(currentPayload_, url_))
    TLYLogger::sharedLogger().log(format("Failed to write crash metadata to %@", url_.string()));
}

// --- Files ---------------------------------------------------------------------------------------

std::set<TLYFileUtils::Path> TLYFileUtils::allFilesInDirectory(const Path& directory) {
  std::set<Path> files;
  ErrorPtr error;
  // Entry names come back relative; they are joined to the folder below.
  auto names = FileManager::defaultManager().contentsOfDirectory(directory, &error);
  if (!names) {
    TLYLogger::sharedLogger().log(format("Unable to read contents of %@: %@", directory.string(), error));
    return files;
  }
  // The set orders the entries by path.
  for (const std::string& name : *names) files.insert(directory / name);
  return files;
}

std::string TLYFileUtils::extension(const Path& path) {
  std::string extension = path.extension().string();
  // The leading dot is stripped: "a.tar.gz" gives "gz"; a name without an extension, or a dot-file
  // such as ".log", gives "".
  return extension.empty() ? extension : extension.substr(1);
}

TLYFileUtils::Path TLYFileUtils::replacingExtension(const Path& path, const std::string& extension) {
  Path result = path;
  // The dot is optional here: "a.log" with ".gz" or "gz" gives "a.gz".
  result.replace_extension(extension);
  return result;
}

std::set<TLYFileUtils::Path> TLYFileUtils::filesWithExtension(const std::string& extension, const Path& directory) {
  std::set<Path> files;
  // Folder entries are matched too, so a subfolder named "x.log" counts as a log.
  for (const Path& file : allFilesInDirectory(directory))
    if (TLYFileUtils::extension(file) == extension) files.insert(file);
  return files;
}

std::uint64_t TLYFileUtils::fileSizeAtURL(const Path& path) {
  auto attributes = FileManager::defaultManager().attributesOfItem(path);
  // A missing file and an empty one both give 0.
  return attributes ? attributes->size : 0;
}

Date TLYFileUtils::fileCreatedDateAtURL(const Path& path, Date defaultDate) {
  auto attributes = FileManager::defaultManager().attributesOfItem(path);
  // Callers choose what an unreadable file sorts as by the default they pass.
  return attributes ? attributes->creationDate : defaultDate;
}
