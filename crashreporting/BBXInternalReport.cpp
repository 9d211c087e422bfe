#include "crashreporting/BBXInternalReport.h"

#include <unistd.h>

#include <filesystem>

#include "crashreporting/BBXFile.h"
#include "platform/system/console.h"

namespace {

// The section `name` of the sections' line `index`, or null.
const nlohmann::json* sectionAt(const std::vector<nlohmann::json>& sections, std::size_t index, const char* name) {
  // An index past the end and a line that is not an object both give null, so the callers can
  // chain valueIn without checking.
  if (index >= sections.size() || !sections[index].is_object()) return nullptr;
  auto found = sections[index].find(name);
  if (found == sections[index].end() || !found->is_object()) return nullptr;
  return &*found;
}

const nlohmann::json* valueIn(const nlohmann::json* section, const char* key) {
  if (!section) return nullptr;
  auto found = section->find(key);
  return found == section->end() ? nullptr : &*found;
}

std::optional<std::string> stringOf(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<platform::Date> secondsSince1970(const nlohmann::json* value) {
  // Only a non-negative whole number counts: a negative, fractional or string value gives nullopt,
  // while 90 becomes 90 seconds after the start of 1970.
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(value->get<std::uint64_t>()));
}

// "time" of the section `name` of the first line of the record file at `path`.
std::optional<platform::Date> crashTime(const std::string& path, const char* name) {
  // A file that is missing, empty or unparseable gives nullopt here, and so does a first line that
  // lacks the section or its "time".
  auto sections = BBXInternalReport::readBBXFileAtPath(path);
  if (!sections) return std::nullopt;
  return secondsSince1970(valueIn(sectionAt(*sections, 0, name), "time"));
}

}  // namespace

std::shared_ptr<BBXInternalReport> BBXInternalReport::reportWithPath(const std::string& path) {
  // A report is a folder the kit made: a link in a stage folder (to a folder of the user's, say)
  // is never read through, nor anything else that is not a folder.
  std::error_code error;
  // symlink_status does not follow links, and a failed status is not a directory, so both a link
  // and a missing path are rejected.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
    platform::consoleLog("[Blackbox:Crash] Not a report folder: " + path);
    return nullptr;
  }
  const std::string metadata = (std::filesystem::path(path) / kBBXMetadataFile).string();
  // Missing metadata becomes empty sections, so the identifier check below rejects that folder as
  // well.
  std::vector<nlohmann::json> sections = readBBXFileAtPath(metadata).value_or(std::vector<nlohmann::json>{});
  std::optional<std::string> identifier = stringOf(valueIn(sectionAt(sections, 0, "identity"), "session_id"));
  if (!identifier || identifier->empty()) {
    platform::consoleLog("[Blackbox:Crash] Unable to read identifier at path " + path);
    return nullptr;
  }
  auto report = make(path, *identifier);
  // metadataSections_ is guarded by the lock; storing it here saves the first lookup from reading
  // the file again.
  platform::MutexLock lock(report->mutex_);
  report->metadataSections_ = std::move(sections);
  return report;
}

std::shared_ptr<BBXInternalReport> BBXInternalReport::make(const std::string& path,
                                                           const std::string& executionIdentifier) {
  if (path.empty() || executionIdentifier.empty()) return nullptr;
  auto report = platform::make<BBXInternalReport>();
  report->identifier_ = executionIdentifier;
  report->setPath(path);
  return report;
}

std::string BBXInternalReport::path() const {
  platform::MutexLock lock(mutex_);
  return path_;
}

void BBXInternalReport::setPath(std::string path) {
  platform::MutexLock lock(mutex_);
  path_ = std::move(path);
}

std::string BBXInternalReport::directoryName() const {
  std::filesystem::path folder(path());
  // A path with a trailing slash, such as "/r/abc/", has an empty filename, so its parent "/r/abc"
  // supplies "abc".
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.filename().string();
}

std::string BBXInternalReport::pathForContentFile(std::string_view name) const {
  return (std::filesystem::path(path()) / name).string();
}

std::string BBXInternalReport::metadataPath() const { return pathForContentFile(kBBXMetadataFile); }
std::string BBXInternalReport::binaryImagePath() const { return pathForContentFile(kBBXBinaryImagesFile); }

bool BBXInternalReport::needsToBeSubmitted() const {
  static const std::vector<std::string> kNames = {
      kBBXSignalFile,        kBBXExceptionFile, kBBXCustomExceptionAFile, kBBXCustomExceptionBFile,
      kBBXMachExceptionFile, kBBXErrorsAFile,   kBBXErrorsBFile};
  // Any one of these seven files is enough; the order only decides which is checked first.
  return checkExistenceOfAtLeastOnceFileInArray(kNames);
}

bool BBXInternalReport::isCrash() const { return checkExistenceOfAtLeastOnceFileInArray(crashFilenames()); }

const std::vector<std::string>& BBXInternalReport::crashFilenames() {
  static const std::vector<std::string> kNames = {kBBXMachExceptionFile, kBBXExceptionFile, kBBXSignalFile};
  return kNames;
}

bool BBXInternalReport::checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    // F_OK tests only that the file exists, not that it can be read.
    if (access(pathForContentFile(name).c_str(), F_OK) == 0) return true;
  }
  return false;
}

void BBXInternalReport::enumerateSymbolicatableFilesInContent(
    platform::FunctionRef<void(const std::string& path)> block) const {
  // Names are passed whether the file exists or not, so the block must cope with a missing file.
  for (const std::string& name : crashFilenames()) block(pathForContentFile(name));
}

std::optional<std::vector<nlohmann::json>> BBXInternalReport::readBBXFileAtPath(const std::string& path) {
  std::optional<std::vector<nlohmann::json>> sections = BBXFileReadSections(path.c_str(), false);
  if (!sections) return std::nullopt;
  if (sections->empty()) {
    // Empty, or nothing but lines cut short or garbage: skipped.
    platform::consoleLog("[Blackbox:Crash] Skipping record file without readable sections " + path);
    return std::nullopt;
  }
  return sections;
}

std::vector<nlohmann::json> BBXInternalReport::metadataSections() {
  // path() takes mutex_ itself, so the path is worked out before the lock is taken here.
  const std::string metadata = metadataPath();
  platform::MutexLock lock(mutex_);
  if (!metadataSections_) metadataSections_ = readBBXFileAtPath(metadata).value_or(std::vector<nlohmann::json>{});
  // A copy is returned so the caller can use it after the lock is released.
  return *metadataSections_;
}

const nlohmann::json* BBXInternalReport::metadataValue(std::size_t index, const char* section, const char* key) {
  const std::string metadata = metadataPath();
  platform::MutexLock lock(mutex_);
  // A failed read stores an empty vector rather than nullopt, so the file is not read again on
  // later lookups.
  if (!metadataSections_) metadataSections_ = readBBXFileAtPath(metadata).value_or(std::vector<nlohmann::json>{});
  // The kept sections never change once read, so a pointer into them stays valid.
  return valueIn(sectionAt(*metadataSections_, index, section), key);
}

std::optional<std::string> BBXInternalReport::APIKey() { return stringOf(metadataValue(0, "identity", "api_key")); }
std::optional<platform::Date> BBXInternalReport::dateCreated() {
  return secondsSince1970(metadataValue(0, "identity", "started_at"));
}
std::optional<std::string> BBXInternalReport::OSVersion() {
  return stringOf(metadataValue(1, "host", "os_display_version"));
}
std::optional<std::string> BBXInternalReport::OSBuildVersion() {
  return stringOf(metadataValue(1, "host", "os_build_version"));
}
std::optional<std::string> BBXInternalReport::bundleVersion() {
  return stringOf(metadataValue(2, "application", "build_version"));
}
std::optional<std::string> BBXInternalReport::bundleShortVersionString() {
  return stringOf(metadataValue(2, "application", "display_version"));
}

std::optional<platform::Date> BBXInternalReport::crashedOnDate() {
  if (!isCrash()) return std::nullopt;
  // The Mach-exception time wins when both files have one. A crash recorded only in
  // exception.bbxrecord has no time in either file, so the result is nullopt.
  if (auto time = crashTime(pathForContentFile(kBBXMachExceptionFile), "mach_exception")) return time;
  return crashTime(pathForContentFile(kBBXSignalFile), "signal");
}
