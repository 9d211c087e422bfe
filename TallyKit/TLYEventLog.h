#pragma once

// Event logs on disk: one line per event, the first line of each log describing the session
// that wrote it; the session metadata; the crash-metadata file that carries the previous run's
// metadata across a crash; and the small file utilities of the kit.
//
// A line is UTF-8 "<ms>\t<name>\t<bytes>\t<json>\n": the event's time in milliseconds since 1970
// (truncated), its name, the byte length of the payload, and the payload as compact JSON. An
// event without a payload, or one that JSON cannot hold, makes no line. When a write creates the
// log, the metadata line (name "metadata", the event's time, payload the session metadata with
// "started_at" = that time in whole seconds) comes first.
//
// Crash metadata: "<root>/crash_metadata", the latest run's metadata payload as compact JSON,
// replaced atomically. At start the rotation reads (and removes) the previous run's record, then
// writes this run's, so a record is consumed once.
//
// Failures are reported by `success` and through the debug console ("[Tally:WriteOperation] ...");
// nothing is retried, and a partly written line may remain.
//
// Threads: the operations run on the analytics kit's serial queue; metadata objects are
// immutable; the file utilities keep no state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "TallyKit/TLYEvent.h"
#include "platform/runtime/value.h"
#include "platform/services/operation_queue.h"
#include "platform/system/date.h"

class Harbor;

// What describes the session of a log: its first line's payload.
class TLYSessionMetadata {
 public:
  virtual ~TLYSessionMetadata() = default;
  std::string eventName() const { return "metadata"; }
  // Nil when there is nothing to describe the session with.
  virtual platform::Value dictionaryRepresentationWithStartTime(std::uint64_t startTime) const = 0;
};
using TLYSessionMetadataPtr = std::shared_ptr<const TLYSessionMetadata>;

// This run's session, from the SDK host and the beta token given at start.
class TLYMetadata final : public TLYSessionMetadata {
 public:
  TLYMetadata(Harbor& host, const std::optional<std::string>& betaToken);

  // "2:<text>" gives the text; anything else nothing.
  static std::optional<std::string> unwrapBetaToken(const std::optional<std::string>& token);

  const std::optional<std::string>& APIKey() const { return apiKey_; }
  const std::optional<std::string>& betaToken() const { return betaToken_; }
  const std::optional<std::string>& installationId() const { return installationId_; }
  const std::optional<std::string>& executionIdentifier() const { return executionIdentifier_; }
  const std::optional<std::string>& instanceIdentifier() const { return instanceIdentifier_; }

  platform::Value dictionaryRepresentationWithStartTime(std::uint64_t startTime) const override;

 private:
  std::optional<std::string> apiKey_;
  std::optional<std::string> betaToken_;
  std::optional<std::string> buildVersion_;
  std::optional<std::string> bundleIdentifier_;
  std::optional<std::string> displayVersion_;
  std::optional<std::string> executionIdentifier_;
  std::optional<std::string> hostModel_;
  std::optional<std::string> installationId_;
  std::optional<std::string> instanceIdentifier_;
  std::optional<std::string> locale_;
  std::uint32_t numberOfCores_ = 0;
  std::optional<std::string> osBuildVersion_;
  std::optional<std::string> osDisplayVersion_;
};

// A previous run's metadata as read back from the crash-metadata file; the start time is ignored.
class TLYCrashMetadata final : public TLYSessionMetadata {
 public:
  explicit TLYCrashMetadata(platform::Value rawMetadataDictionary) : raw_(std::move(rawMetadataDictionary)) {}

  const platform::Value& rawMetadataDictionary() const { return raw_; }
  platform::Value dictionaryRepresentationWithStartTime(std::uint64_t) const override { return raw_; }

  // Nil when the file cannot be read or is not a JSON dictionary.
  static platform::Value readSerializedDictionaryFromURL(const std::filesystem::path& path);
  [[nodiscard]] static bool writeSerializedDictionary(const platform::Value& dictionary,
                                                      const std::filesystem::path& path);

 private:
  platform::Value raw_;
};

// Appends an event (and, to a new log, the metadata line first) to a log file.
class TLYWriteEventOperation : public platform::Operation {
  ZORVEL_CLASS(TLYWriteEventOperation, platform::Operation)

 public:
  TLYWriteEventOperation() = default;
  // Formats both lines now, with the event's time.
  TLYWriteEventOperation(const TLYEventPtr& event, const TLYSessionMetadataPtr& metadata,
                         std::filesystem::path logFileURL);

  // Nullopt when the payload is missing or JSON cannot hold it.
  static std::optional<std::string> generateFormattedLogLineWithEvent(const TLYEvent& event);
  static std::optional<std::string> generateFormattedLogLineWithMetadata(const TLYSessionMetadata& metadata,
                                                                         platform::Date timestamp);
  // "<ms>\t<name>\t<bytes>\t<json>" from a payload.
  static std::optional<std::string> formattedLine(platform::Date timestamp, const std::string& name,
                                                  const platform::Value& payload);

  const std::filesystem::path& logFileURL() const { return logFileURL_; }
  // The outcome, after main().
  bool success() const { return success_; }
  void main() override;

 private:
  [[nodiscard]] bool appendLine(int fd, const std::string& line);

  std::optional<std::string> eventLine_;
  std::optional<std::string> metadataLine_;
  std::filesystem::path logFileURL_;
  bool success_ = false;
};

// Takes the previous run's crash metadata and leaves this run's in its place.
class TLYRotateCrashMetadataOperation : public platform::Operation {
  ZORVEL_CLASS(TLYRotateCrashMetadataOperation, platform::Operation)

 public:
  TLYRotateCrashMetadataOperation() = default;
  // The current payload is made now, started now.
  TLYRotateCrashMetadataOperation(std::filesystem::path crashMetadataURL, const TLYSessionMetadata& currentMetadata);

  // After main(): the previous run's record (empty when there was none).
  const std::shared_ptr<TLYCrashMetadata>& crashMetadata() const { return crashMetadata_; }
  void main() override;

 private:
  std::filesystem::path url_;
  platform::Value currentPayload_;
  std::shared_ptr<TLYCrashMetadata> crashMetadata_;
};

class TLYFileUtils {
 public:
  using Path = std::filesystem::path;

  // The entries of the folder (no recursion); empty (logged) when it cannot be read.
  static std::set<Path> allFilesInDirectory(const Path& directory);
  static std::set<Path> filesWithExtension(const std::string& extension, const Path& directory);
  // 0 when the attributes cannot be read.
  static std::uint64_t fileSizeAtURL(const Path& path);
  static platform::Date fileCreatedDateAtURL(const Path& path, platform::Date defaultDate);
  // "log" for "x.log" (no dot).
  static std::string extension(const Path& path);
  static Path replacingExtension(const Path& path, const std::string& extension);
};

// Milliseconds since 1970 of a date, truncated (0 before 1970).
std::uint64_t TLYMillisecondsSince1970(platform::Date date);
