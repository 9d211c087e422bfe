#pragma once

// The crash kit's folder tree and every file operation the report pipeline performs on it.
//
// Where: rootPath is "<caches>/org.zorvel.sdk/<namespace>" (<caches>: $XDG_CACHE_HOME, else
// ~/.cache; "org.zorvel.sdk" is the data folder the crash kit shares with the analytics kit;
// <namespace>: the application's bundle identifier with every "/" replaced by "_"). Under it,
// "v3" holds the stages a report moves through, each report being a folder named after its run's
// execution identifier:
//   v3/active      the current run's report folder and, after a crash, earlier runs' folders
//   v3/pending     report folders waiting for processing
//   v3/processing  report folders being symbolicated and packaged
//   v3/prepared    packaged reports waiting for upload (the newest kBBXMaximumPreparedReports)
// Folders are made with their missing parents, readable by the user alone (0700, whatever the
// umask; the kit's files are 0600): the reports hold the user's identifier, email, custom keys and
// logs. Making a folder also makes private every folder between the data folder and it that an
// older version left readable by others. A folder in whose place a link stands is not made (the
// link is never followed there). Entries whose name begins with "." are invisible to every listing
// and move. An older layout is recognised by a folder "sendable"
// directly under rootPath; removeLegacyDirectories then removes the whole root.
//
// Failure: every operation answers false (or nothing) and logs a console line:
// "[FileManager] Unable to create directory <path>: <error>", "[FileManager] Failed to remove file
// '<path>' : <error>", "[FileManager] Failed to move file, inputs invalid", "[FileManager] Failed to
// move file: <error>", "[Client] Unable to read file size: <error>",
// "[Blackbox:FileManager] Unable to remove legacy directory structure <error>". Listing a missing or
// unreadable folder yields no entries. An empty path stands for none. Nothing throws.
//
// Threads: not locked; callers use one instance from their serial work queue and from the
// operations they run one at a time. Never used at crash time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashreporting/BBXInternalReport.h"
#include "platform/runtime/object.h"
#include "platform/system/function_ref.h"

// The folder under the user's caches that the crash kit and the analytics kit share.
inline constexpr char kBBXDataFolderName[] = "org.zorvel.sdk";
// How many packaged reports wait in prepared at most: without a report service, or while it
// refuses them, the oldest go so that the folder does not grow without end.
inline constexpr std::size_t kBBXMaximumPreparedReports = 20;

class BBXFileManager : public platform::Object {
  ZORVEL_CLASS(BBXFileManager, platform::Object)

 public:
  // `cachesDirectory` empty: the user's cache folder; `pathNamespace` nullopt: the main bundle's
  // escaped identifier.
  static std::shared_ptr<BBXFileManager> make(std::filesystem::path cachesDirectory = {},
                                              std::optional<std::string> pathNamespace = std::nullopt);

  const std::string& rootPath() const { return rootPath_; }
  const std::string& pathNamespace() const { return pathNamespace_; }
  const std::string& structurePath() const { return structurePath_; }
  const std::string& activePath() const { return activePath_; }
  const std::string& pendingPath() const { return pendingPath_; }
  const std::string& processingPath() const { return processingPath_; }
  const std::string& preparedPath() const { return preparedPath_; }
  // Full paths of the visible entries, sorted by name.
  std::vector<std::string> activePathContents() const;
  std::vector<std::string> processingPathContents() const;
  std::vector<std::string> preparedPathContents() const;

  [[nodiscard]] bool createDirectoryAtPath(const std::string& path) const;
  [[nodiscard]] bool removeItemAtPath(const std::string& path) const;
  // Removes every visible entry; true only when all go (true for an empty or missing folder, false
  // for a path that is there but cannot be listed).
  [[nodiscard]] bool removeContentsOfDirectoryAtPath(const std::string& path) const;
  // Moves the item into `directory` (made when missing) under its own last path component; nothing
  // may be there under that name yet.
  [[nodiscard]] bool moveItemAtPath(const std::string& path, const std::string& directory) const;
  // Calls `block` with (full path, extension without the dot) for each visible entry.
  void enumerateFilesInDirectory(
      const std::string& directory,
      platform::FunctionRef<void(const std::string& path, const std::string& extension)> block) const;
  // Moves every visible entry, in name order; stops at the first failure (false).
  [[nodiscard]] bool moveItemsFromDirectory(const std::string& from, const std::string& to) const;
  std::optional<std::uint64_t> fileSizeAtPath(const std::string& path) const;
  std::vector<std::string> contentsOfDirectory(const std::string& directory) const;

  // Creates active, processing and prepared, stopping at the first failure.
  [[nodiscard]] bool prepareForNewLaunch() const;
  // Creates active/<identifier> and answers it; nullopt when it cannot be made.
  std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier) const;
  void removeLegacyDirectories() const;

  // For each visible entry of processing: its report (null when its metadata gives none) and path.
  void enumerateReportsInProcessingDirectory(
      platform::FunctionRef<void(const BBXInternalReportPtr& report, const std::string& path)> block) const;
  void enumerateFilesInActiveDirectory(
      platform::FunctionRef<void(const std::string& path, const std::string& extension)> block) const;
  void enumerateFilesInPreparedDirectory(
      platform::FunctionRef<void(const std::string& path, const std::string& extension)> block) const;
  [[nodiscard]] bool movePendingToProcessing() const;
  [[nodiscard]] bool moveProcessingContentsToPrepared() const;
  [[nodiscard]] bool removeContentsOfPendingPath() const;
  [[nodiscard]] bool removeContentsOfProcessingPath() const;
  // Empties processing, pending, prepared and active, trying all four; true only when all succeed.
  [[nodiscard]] bool removeContentsOfAllPaths() const;
  // Removes the hidden partial packages ".<boundary>.multipartmime" of prepared: packaging that a
  // launch did not finish (each is logged). Only while nothing is being packaged.
  void removePartialPackagesInPreparedDirectory() const;
  // Keeps the `maximum` newest packages in prepared (by modification time, then name) and removes
  // the others, logging "[Blackbox:Crash:Reports] Dropping the prepared report <path>: more than
  // <maximum> are waiting" for each; answers the paths removed.
  std::vector<std::string> trimPreparedPathToNewest(std::size_t maximum) const;

 private:
  BBXFileManager() = default;

  std::string rootPath_;
  std::string pathNamespace_;
  std::string structurePath_;
  std::string activePath_;
  std::string pendingPath_;
  std::string processingPath_;
  std::string preparedPath_;
};
using BBXFileManagerPtr = std::shared_ptr<BBXFileManager>;
