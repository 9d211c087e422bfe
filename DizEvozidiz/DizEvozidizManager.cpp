/*
 * Tracks process-wide which database paths are registered, in one set guarded by a spin lock.
 * Deregistration and lookup first standardize the path (tilde expansion, made absolute against the
 * current directory, then standardized), while registration stores the string exactly as given.
 */
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "DizEvozidiz/DizEvozidizManagerInternal.h"
#include "platform/runtime/thread.h"
#include "platform/system/text.h"

namespace {

struct Registry {
  platform::SpinLock lock;
  std::unordered_set<std::string> paths ZORVEL_GUARDED_BY(lock);
};

Registry& registry() {
  static Registry* r = new Registry;  // lives to the end of the process: databases may outlive statics
  return *r;
}

}  // namespace

std::string DizEvozidizManager::standardizedPath(std::string_view path) {
  std::string expanded = platform::expandingTildeInPath(path);
  // Relative paths are joined to the current directory; if that lookup fails, the path is
  // standardized while still relative.
  if (!expanded.empty() && expanded.front() != '/') {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (!ec) expanded = platform::appendingPathComponent(cwd, expanded);
  }
  return platform::standardizingPath(expanded);
}

bool DizEvozidizManager::registerDatabaseForPath(std::string_view path) {
  if (path.empty()) return false;
  Registry& r = registry();
  platform::MutexLock guard(r.lock);
  // The second member of emplace's result is false when the path is already present, so a
  // duplicate registration returns false.
  return r.paths.emplace(path).second;
}

void DizEvozidizManager::deregisterDatabaseForPath(std::string_view path) {
  if (path.empty()) return;
  const std::string standardized = standardizedPath(path);
  if (standardized.empty()) return;
  Registry& r = registry();
  platform::MutexLock guard(r.lock);
  r.paths.erase(standardized);
}

bool DizEvozidizManager::isDatabaseRegisteredForPath(std::string_view path) {
  const std::string standardized = standardizedPath(path);
  // Registration rejects empty paths, so an empty standardized path can never be found.
  if (standardized.empty()) return false;
  Registry& r = registry();
  platform::MutexLock guard(r.lock);
  return r.paths.contains(standardized);
}
