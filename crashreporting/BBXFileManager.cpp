/*
 * Lays out the crash kit's staged folder tree under the caches folder and performs every listing,
 * creation, move and removal on it. make fixes all seven paths once from the caches folder and
 * namespace, and every other method here only reads them. Listings go through visibleNames, which
 * hides dot-entries and turns an absent folder into an empty list, so a stage can be read before
 * it exists. Report folders move from pending to processing to prepared through
 * moveItemsFromDirectory, and pending is never made up front: moveItemAtPath creates a missing
 * destination on the first move into it. Failures are logged and answered as false, nullopt or an
 * empty list rather than thrown.
 */
#include "crashreporting/BBXFileManager.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/runtime/error.h"
#include "platform/services/files.h"
#include "platform/services/private_files.h"
#include "platform/system/console.h"
#include "sdkhost/HBRHost.h"

using platform::FileManager;

namespace {

// Every filesystem call goes through the process-wide default manager; this class keeps no file
// state of its own.
FileManager& files() { return FileManager::defaultManager(); }

// A failing call may leave the error unset, and an empty path is refused before any call, so the
// log line then reads "(null)".
std::string errorText(const platform::ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }

// Joins with a separator through std::filesystem: join("/a/v3", "active") gives "/a/v3/active". An
// absolute name would replace the folder, which is one reason setupNewPathForExecutionIdentifier
// refuses '/'.
std::string join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

// The visible entry names of a folder, sorted; nullopt when it is there but cannot be listed.
std::optional<std::vector<std::string>> visibleNames(const std::string& directory) {
  // An empty path means no folder, so it lists as empty without touching the disk.
  if (directory.empty()) return std::vector<std::string>{};
  std::optional<std::vector<std::string>> names = files().contentsOfDirectory(directory);
  if (!names) {
    std::error_code ignored;
    // symlink_status looks at the entry itself, so a dangling link counts as present and yields
    // nullopt; only a path with nothing there at all reads as empty.
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory, ignored)))
      return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> visible;
  for (std::string& name : *names) {
    // Dot-entries are dropped here, which hides them from every listing, move and removal built on
    // this helper.
    if (!name.empty() && name[0] != '.') visible.push_back(std::move(name));
  }
  return visible;
}

}  // namespace

std::shared_ptr<BBXFileManager> BBXFileManager::make(std::filesystem::path cachesDirectory,
                                                     std::optional<std::string> pathNamespace) {
  auto manager = platform::make<BBXFileManager>();
  if (cachesDirectory.empty()) cachesDirectory = files().cachesDirectory();
  manager->pathNamespace_ = pathNamespace ? *pathNamespace : HBRApplicationEscapedBundleIdentifier();
  // Example: caches "/home/u/.cache" and namespace "app" give root
  // "/home/u/.cache/org.zorvel.sdk/app", structure ".../app/v3" and active ".../app/v3/active".
  // All four stages are direct children of v3.
  manager->rootPath_ = (cachesDirectory / kBBXDataFolderName / manager->pathNamespace_).string();
  manager->structurePath_ = join(manager->rootPath_, "v3");
  manager->activePath_ = join(manager->structurePath_, "active");
  manager->pendingPath_ = join(manager->structurePath_, "pending");
  manager->processingPath_ = join(manager->structurePath_, "processing");
  manager->preparedPath_ = join(manager->structurePath_, "prepared");
  return manager;
}

// The unlistable case (nullopt) is flattened to an empty list here, unlike
// removeContentsOfDirectoryAtPath, which reports it as a failure.
std::vector<std::string> BBXFileManager::contentsOfDirectory(const std::string& directory) const {
  std::vector<std::string> paths;
  for (const std::string& name : visibleNames(directory).value_or(std::vector<std::string>{})) {
    paths.push_back(join(directory, name));
  }
  return paths;
}

std::vector<std::string> BBXFileManager::activePathContents() const { return contentsOfDirectory(activePath_); }
std::vector<std::string> BBXFileManager::processingPathContents() const { return contentsOfDirectory(processingPath_); }
std::vector<std::string> BBXFileManager::preparedPathContents() const { return contentsOfDirectory(preparedPath_); }

bool BBXFileManager::createDirectoryAtPath(const std::string& path) const {
  // The reports hold the user's identifier, email, custom keys and logs: every folder from the
  // data folder down is the user's alone, also one an older version made readable by others.
  platform::ErrorPtr error;
  // The data folder (rootPath's parent) bounds which existing ancestors are made private, as the
  // note above says. An empty path is refused before any call and logs a null error.
  if (path.empty() || !platform::createPrivateDirectory(path, std::filesystem::path(rootPath_).parent_path(), &error)) {
    platform::consoleLog("[FileManager] Unable to create directory " + path + ": " + errorText(error));
    return false;
  }
  return true;
}

bool BBXFileManager::removeItemAtPath(const std::string& path) const {
  platform::ErrorPtr error;
  // An empty path is refused here, so removeItem is never handed "".
  if (path.empty() || !files().removeItem(path, &error)) {
    platform::consoleLog("[FileManager] Failed to remove file '" + path + "' : " + errorText(error));
    return false;
  }
  return true;
}

bool BBXFileManager::removeContentsOfDirectoryAtPath(const std::string& path) const {
  std::optional<std::vector<std::string>> names = visibleNames(path);
  if (!names) {
    platform::consoleLog("[FileManager] Unable to list directory " + path);
    return false;
  }
  bool removedAll = true;
  // removeItemAtPath sits before the && so that one failure does not skip the later entries. The
  // result is still false once any removal fails.
  for (const std::string& name : *names) removedAll = removeItemAtPath(join(path, name)) && removedAll;
  return removedAll;
}

bool BBXFileManager::moveItemAtPath(const std::string& path, const std::string& directory) const {
  if (path.empty() || directory.empty()) {
    platform::consoleLog("[FileManager] Failed to move file, inputs invalid");
    return false;
  }
  std::filesystem::path from(path);
  // A trailing separator leaves no filename: "/x/active/run1/" becomes "/x/active/run1", so the
  // item keeps the name "run1" in its new folder.
  if (!from.has_filename()) from = from.parent_path();
  // A stage folder that is not there yet (pending) is made by the first move into it.
  if (!files().isDirectory(directory) && !createDirectoryAtPath(directory)) return false;
  platform::ErrorPtr error;
  // The destination is the folder plus the item's own last component, e.g. ".../pending/run1".
  if (!files().moveItem(from, std::filesystem::path(directory) / from.filename(), &error)) {
    platform::consoleLog("[FileManager] Failed to move file: " + errorText(error));
    return false;
  }
  return true;
}

void BBXFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    platform::FunctionRef<void(const std::string& path, const std::string& extension)> block) const {
  for (const std::string& path : contentsOfDirectory(directory)) {
    std::string extension = std::filesystem::path(path).extension().string();
    // Drops the leading dot: "crash.json" gives "json", "a.tar.gz" gives "gz", and a name with no
    // dot gives "".
    if (!extension.empty()) extension.erase(0, 1);
    block(path, extension);
  }
}

bool BBXFileManager::moveItemsFromDirectory(const std::string& from, const std::string& to) const {
  for (const std::string& path : contentsOfDirectory(from)) {
    // A failure returns at once. Items already moved stay in the destination and the rest stay
    // where they were.
    if (!moveItemAtPath(path, to)) return false;
  }
  return true;
}

std::optional<std::uint64_t> BBXFileManager::fileSizeAtPath(const std::string& path) const {
  platform::ErrorPtr error;
  std::optional<platform::FileAttributes> attributes = files().attributesOfItem(path, &error);
  if (!attributes) {
    platform::consoleLog("[Client] Unable to read file size: " + errorText(error));
    return std::nullopt;
  }
  return attributes->size;
}

bool BBXFileManager::prepareForNewLaunch() const {
  // The && short-circuits, so after a failure the later stages are not attempted.
  return createDirectoryAtPath(activePath_) && createDirectoryAtPath(processingPath_) &&
         createDirectoryAtPath(preparedPath_);
}

std::optional<std::string> BBXFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier) const {
  // Refusing '/', "." and ".." keeps the result a direct child of active. "a/b" would nest, "../x"
  // would land outside active, and an absolute name would replace active in join.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..") {
    platform::consoleLog("[FileManager] Unable to create directory for the execution identifier '" + identifier + "'");
    return std::nullopt;
  }
  const std::string path = join(activePath_, identifier);
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

void BBXFileManager::removeLegacyDirectories() const {
  // Only the "sendable" marker under rootPath triggers removal. The whole root goes, v3 included,
  // so stage folders made before this call would be removed with it.
  if (!files().fileExists(join(rootPath_, "sendable"))) return;
  platform::ErrorPtr error;
  if (!files().removeItem(rootPath_, &error)) {
    platform::consoleLog("[Blackbox:FileManager] Unable to remove legacy directory structure " + errorText(error));
    return;
  }
  platform::consoleLog("[Blackbox:FileManager] Removed legacy structure at " + rootPath_);
}

void BBXFileManager::enumerateReportsInProcessingDirectory(
    platform::FunctionRef<void(const BBXInternalReportPtr& report, const std::string& path)> block) const {
  // The report comes from BBXInternalReport::reportWithPath and may be null; block gets the path
  // either way.
  for (const std::string& path : processingPathContents()) block(BBXInternalReport::reportWithPath(path), path);
}

void BBXFileManager::enumerateFilesInActiveDirectory(
    platform::FunctionRef<void(const std::string& path, const std::string& extension)> block) const {
  enumerateFilesInDirectory(activePath_, block);
}

void BBXFileManager::enumerateFilesInPreparedDirectory(
    platform::FunctionRef<void(const std::string& path, const std::string& extension)> block) const {
  enumerateFilesInDirectory(preparedPath_, block);
}

void BBXFileManager::removePartialPackagesInPreparedDirectory() const {
  // Lists raw names rather than visibleNames, because the partial packages are exactly the
  // dot-entries that the visible listing hides.
  for (const std::string& name : files().contentsOfDirectory(preparedPath_).value_or(std::vector<std::string>{})) {
    // Takes only names that start with '.' and end in ".multipartmime"; finished packages and
    // every other entry are kept.
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(".multipartmime")) continue;
    const std::string path = join(preparedPath_, name);
    platform::consoleLog("[Blackbox:Crash:Reports] Removing the partial package " + path);
    (void)removeItemAtPath(path);  // logged where it fails; met again at the next launch
  }
}

bool BBXFileManager::movePendingToProcessing() const { return moveItemsFromDirectory(pendingPath_, processingPath_); }
bool BBXFileManager::moveProcessingContentsToPrepared() const {
  return moveItemsFromDirectory(processingPath_, preparedPath_);
}
bool BBXFileManager::removeContentsOfPendingPath() const { return removeContentsOfDirectoryAtPath(pendingPath_); }
bool BBXFileManager::removeContentsOfProcessingPath() const { return removeContentsOfDirectoryAtPath(processingPath_); }

bool BBXFileManager::removeContentsOfAllPaths() const {
  // Each stage is tried in turn. Placing the call before && keeps a failure in one stage from
  // skipping the rest.
  bool removedAll = removeContentsOfDirectoryAtPath(processingPath_);
  removedAll = removeContentsOfDirectoryAtPath(pendingPath_) && removedAll;
  removedAll = removeContentsOfDirectoryAtPath(preparedPath_) && removedAll;
  removedAll = removeContentsOfDirectoryAtPath(activePath_) && removedAll;
  return removedAll;
}

std::vector<std::string> BBXFileManager::trimPreparedPathToNewest(std::size_t maximum) const {
  std::vector<std::string> packages = preparedPathContents();
  // At or under the limit nothing is touched and no times are read. With maximum 0 and any
  // packages present, every package is removed.
  if (packages.size() <= maximum) return {};
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> dated;
  for (std::string& path : packages) {
    std::error_code error;
    auto time = std::filesystem::last_write_time(path, error);
    if (error) time = std::filesystem::file_time_type::min();  // unreadable: counts as the oldest
    dated.emplace_back(time, std::move(path));
  }
  // Pairs compare by time, then by path, both descending, so the newest come first and indexes
  // from maximum onward hold the oldest. Example: maximum 20 with 23 packages removes those at
  // indexes 20, 21 and 22.
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> removed;
  for (std::size_t i = maximum; i < dated.size(); ++i) {
    const std::string& path = dated[i].second;
    platform::consoleLog("[Blackbox:Crash:Reports] Dropping the prepared report " + path + ": more than " +
                         std::to_string(maximum) + " are waiting");
    // Only successful removals are answered. A package that fails to be removed stays on disk and
    // is met again by a later trim.
    if (removeItemAtPath(path)) removed.push_back(path);
  }
  return removed;
}
