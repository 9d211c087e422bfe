/*
 * Finds and builds resource bundles: folders whose Info.plist is read into an info dictionary. The
 * main bundle is searched for on the first call to main, under gMainMutex, and cached until
 * setMain replaces it. findMain tries, in order, the ZORVEL_BUNDLE_PATH environment value, then
 * share/zorvel beside the executable's folder, then the build-tree resources when compiled in, and
 * finally an empty-info bundle at the executable's folder.
 */
#include "platform/services/bundle.h"

#include <unistd.h>

#include <system_error>

#include "platform/codecs/property_list.h"
#include "platform/services/files.h"
#include "platform/system/locks.h"
#include "platform/system/process.h"

namespace platform {

namespace {

Mutex gMainMutex;
BundlePtr gMain ZORVEL_GUARDED_BY(gMainMutex);

std::filesystem::path executableFolder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // When /proc/self/exe cannot be read, the working directory is used instead; if that also fails,
  // the error overload yields an empty path.
  return error ? std::filesystem::current_path(error) : exe.parent_path();
}

bool holdsInfo(const std::filesystem::path& folder) {
  std::error_code error;
  // An empty folder is rejected first, because joining it with Info.plist would name a relative
  // file in the working directory.
  return !folder.empty() && std::filesystem::is_regular_file(folder / "Info.plist", error);
}

BundlePtr findMain() {
  if (auto configured = ProcessInfo::environmentValue("ZORVEL_BUNDLE_PATH"); configured && holdsInfo(*configured))
    return Bundle::bundleWithPath(*configured);
  std::filesystem::path exe = executableFolder();
  // For an executable in /usr/bin this is /usr/bin/../share/zorvel, which lexically_normal turns
  // into /usr/share/zorvel.
  if (std::filesystem::path installed = exe / ".." / "share" / "zorvel"; holdsInfo(installed))
    return Bundle::bundleWithPath(installed.lexically_normal());
#ifdef ZORVEL_BUILD_TREE_RESOURCES
  if (holdsInfo(ZORVEL_BUILD_TREE_RESOURCES)) return Bundle::bundleWithPath(ZORVEL_BUILD_TREE_RESOURCES);
#endif
  return Bundle::bundleWithInfoDictionary(exe, Value(ValueDictionary{}));
}

}  // namespace

BundlePtr Bundle::bundleWithPath(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return nullptr;
  Value info;
  if (auto bytes = FileManager::defaultManager().readFile(path / "Info.plist")) info = propertyListWithData(*bytes);
  // A missing, unreadable or non-dictionary Info.plist still yields a bundle, with an empty info
  // dictionary.
  if (!info.isDictionary()) info = Value(ValueDictionary{});
  return std::make_shared<const Bundle>(path, std::move(info));
}

BundlePtr Bundle::bundleWithInfoDictionary(const std::filesystem::path& path, Value infoDictionary) {
  if (!infoDictionary.isDictionary()) infoDictionary = Value(ValueDictionary{});
  return std::make_shared<const Bundle>(path, std::move(infoDictionary));
}

BundlePtr Bundle::main() {
  MutexLock lock(gMainMutex);
  // A null result is not cached, so the search runs again on the next call.
  if (!gMain) gMain = findMain();
  return gMain;
}

void Bundle::setMain(BundlePtr bundle) {
  MutexLock lock(gMainMutex);
  gMain = std::move(bundle);
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const Value& identifier = info_["CFBundleIdentifier"];
  if (!identifier.isString()) return std::nullopt;
  return identifier.asString();
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view extension) const {
  std::string file(name);
  if (!extension.empty()) file += "." + std::string(extension);
  std::filesystem::path candidate = path_ / file;
  std::error_code error;
  // Only existence is checked, so a folder of that name also counts; for example, name "icon" and
  // extension "png" look for <bundle>/icon.png.
  if (!std::filesystem::exists(candidate, error)) return std::nullopt;
  return candidate;
}

}  // namespace platform
