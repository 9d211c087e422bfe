#pragma once

// A stored report as the crash kit's pipeline sees it: one run's folder of record files (named
// after the run's execution identifier), which record files it holds, and the facts the pipeline
// needs from its metadata record.
//
// Record files of a report folder: "metadata.bbxrecord" (sections "identity", "host",
// "application", "executable"), "binary_images.bbxrecord", "exception.bbxrecord",
// "custom_exception_a/b.bbxrecord", "signal.bbxrecord", "mach_exception.bbxrecord",
// "errors_a/b.bbxrecord", and the key-value files "internal_incremental_kv.bbxrecord",
// "internal_compacted_kv.bbxrecord", "user_incremental_kv.bbxrecord", "user_compacted_kv.bbxrecord".
// A report needs submission when one of the signal, exception, custom-exception, Mach-exception or
// error records exists; it is a crash when "mach_exception", "exception" or "signal" exists (that
// list, in that order, is also the list of files symbolication reads).
//
// Metadata facts: identifier "identity"."session_id", APIKey "identity"."api_key", dateCreated
// "identity"."started_at" (seconds since 1970), OSVersion "host"."os_display_version",
// OSBuildVersion "host"."os_build_version", bundleVersion "application"."build_version",
// bundleShortVersionString "application"."display_version"; each section is looked up by its
// index (0 identity, 1 host, 2 application) and name. crashedOnDate (crash reports only): "time"
// of the first line's "mach_exception" section of "mach_exception.bbxrecord", else of the first
// line's "signal" section of "signal.bbxrecord".
//
// Failure: record files that are missing, empty or hold no line that parses give no sections, and
// the facts read from them are absent; nothing throws. A folder whose metadata has no identifier
// logs "[Blackbox:Crash] Unable to read identifier at path <path>" and gives no report; so does
// anything that is not a folder itself ("[Blackbox:Crash] Not a report folder: <path>"): a link in a
// stage folder is never read through. Record files are read with BBXFileReadSections (BBXFile.h).
//
// Threads: any thread. The path (changed when the folder moves) and the metadata sections (read
// on first use, then kept) are under the report's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"
#include "platform/runtime/object.h"
#include "platform/system/date.h"
#include "platform/system/function_ref.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

inline constexpr char kBBXMetadataFile[] = "metadata.bbxrecord";
inline constexpr char kBBXBinaryImagesFile[] = "binary_images.bbxrecord";
inline constexpr char kBBXExceptionFile[] = "exception.bbxrecord";
inline constexpr char kBBXCustomExceptionAFile[] = "custom_exception_a.bbxrecord";
inline constexpr char kBBXCustomExceptionBFile[] = "custom_exception_b.bbxrecord";
inline constexpr char kBBXSignalFile[] = "signal.bbxrecord";
inline constexpr char kBBXMachExceptionFile[] = "mach_exception.bbxrecord";
inline constexpr char kBBXErrorsAFile[] = "errors_a.bbxrecord";
inline constexpr char kBBXErrorsBFile[] = "errors_b.bbxrecord";
inline constexpr char kBBXInternalIncrementalKVFile[] = "internal_incremental_kv.bbxrecord";
inline constexpr char kBBXInternalCompactedKVFile[] = "internal_compacted_kv.bbxrecord";
inline constexpr char kBBXUserIncrementalKVFile[] = "user_incremental_kv.bbxrecord";
inline constexpr char kBBXUserCompactedKVFile[] = "user_compacted_kv.bbxrecord";

class BBXInternalReport : public platform::Object {
  ZORVEL_CLASS(BBXInternalReport, platform::Object)

 public:
  // The report of a folder, identified by its metadata; null (logged) when the metadata gives no
  // identifier.
  static std::shared_ptr<BBXInternalReport> reportWithPath(const std::string& path);
  // A report of a known run; null unless both are given (not empty).
  static std::shared_ptr<BBXInternalReport> make(const std::string& path, const std::string& executionIdentifier);

  std::string path() const;
  void setPath(std::string path);
  const std::string& identifier() const { return identifier_; }

  // The folder's last path component.
  std::string directoryName() const;
  std::string pathForContentFile(std::string_view name) const;
  std::string metadataPath() const;
  std::string binaryImagePath() const;

  bool needsToBeSubmitted() const;
  bool isCrash() const;
  // "mach_exception.bbxrecord", "exception.bbxrecord", "signal.bbxrecord".
  static const std::vector<std::string>& crashFilenames();
  bool checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const;
  // Calls `block` with the full path of each crash file name, in order, whether or not it exists.
  void enumerateSymbolicatableFilesInContent(platform::FunctionRef<void(const std::string& path)> block) const;

  // The sections of a record file; nullopt when it has none (missing, empty, nothing parses).
  static std::optional<std::vector<nlohmann::json>> readBBXFileAtPath(const std::string& path);

  // The metadata record's sections, read on first use and kept (empty when it has none).
  std::vector<nlohmann::json> metadataSections();

  std::optional<std::string> APIKey();
  std::optional<platform::Date> dateCreated();
  std::optional<platform::Date> crashedOnDate();
  std::optional<std::string> OSVersion();
  std::optional<std::string> OSBuildVersion();
  std::optional<std::string> bundleVersion();
  std::optional<std::string> bundleShortVersionString();
  // Always nullopt: the custom keys are BBXReport's.
  std::optional<std::map<std::string, std::string>> customKeys() const { return std::nullopt; }

 private:
  BBXInternalReport() = default;
  const nlohmann::json* metadataValue(std::size_t index, const char* section, const char* key);

  std::string identifier_;
  mutable platform::Mutex mutex_;
  std::string path_ ZORVEL_GUARDED_BY(mutex_);
  std::optional<std::vector<nlohmann::json>> metadataSections_ ZORVEL_GUARDED_BY(mutex_);
};
using BBXInternalReportPtr = std::shared_ptr<BBXInternalReport>;
