/*
 * Keeps a dictionary of property-list values read lazily from one file, with registered defaults
 * answering keys the file lacks. Every member that touches values_ takes mutex_ and calls
 * loadLocked() first, so the file is read once per object until reload(). setObject marks the
 * values dirty, and synchronize writes them back as an XML property list.
 */
#include "platform/services/user_defaults.h"

#include "platform/codecs/property_list.h"
#include "platform/services/bundle.h"
#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"
#include "platform/system/process.h"

namespace platform {

UserDefaultsPtr UserDefaults::standardUserDefaults() {
  // Built once on first call, under the language's rule for local statics, so every caller shares
  // one object; the process name is used when the bundle has no identifier.
  static const UserDefaultsPtr standard = [] {
    std::string folder = Bundle::main()->bundleIdentifier().value_or(ProcessInfo::processName());
    return withFile(std::filesystem::path(FileManager::defaultManager().configurationDirectory()) / folder /
                    "Preferences.plist");
  }();
  return standard;
}

UserDefaultsPtr UserDefaults::withFile(std::filesystem::path file) { return make<UserDefaults>(std::move(file)); }

void UserDefaults::loadLocked() const {
  // loaded_ is set before reading, so a missing, unreadable or non-dictionary file leaves empty
  // values and is not read again until reload().
  if (loaded_) return;
  loaded_ = true;
  values_ = ValueDictionary{};
  if (auto bytes = FileManager::defaultManager().readFile(file_)) {
    Value root = propertyListWithData(*bytes);
    if (root.isDictionary()) values_ = root.asDictionary();
  }
}

Value UserDefaults::objectForKey(std::string_view key) const {
  MutexLock lock(mutex_);
  loadLocked();
  if (const Value* value = values_.find(key)) return *value;
  // Stored values shadow registered defaults of the same key.
  if (const Value* value = registered_.find(key)) return *value;
  return {};
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (value.isString()) return value.asString();
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  Value value = objectForKey(key);
  return (value.isNumber() || value.isString()) && value.asBool();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  Value value = objectForKey(key);
  return (value.isNumber() || value.isString()) ? value.asInt64() : 0;
}

bool UserDefaults::setObject(const Value& value, std::string_view key) {
  // Checked before taking the lock; a refused value leaves the values and dirty_ untouched and
  // posts nothing.
  if (!value.isNil() && !isValidPropertyList(value)) return false;
  {
    MutexLock lock(mutex_);
    loadLocked();
    values_.set(std::string(key), value);
    dirty_ = true;
  }
  // Posted after the lock is released, so observers that read these defaults find mutex_ free.
  NotificationCenter::defaultCenter()->post(std::string(kUserDefaultsDidChangeNotification),
                                            std::static_pointer_cast<Object>(shared_from_this()));
  return true;
}

void UserDefaults::registerDefaults(const ValueDictionary& defaults) {
  MutexLock lock(mutex_);
  for (const auto& [key, value] : defaults) registered_.set(key, value);
}

ValueDictionary UserDefaults::dictionaryRepresentation() const {
  MutexLock lock(mutex_);
  loadLocked();
  ValueDictionary all = registered_;
  for (const auto& [key, value] : values_) all.set(key, value);
  return all;
}

bool UserDefaults::synchronize(ErrorPtr* error) {
  MutexLock lock(mutex_);
  loadLocked();
  // Nothing changed since the last write or load: success without touching the file.
  if (!dirty_) return true;
  auto bytes = dataWithPropertyList(Value(values_), PropertyListFormat::Xml, error);
  if (!bytes) return false;
  const FileManager& files = FileManager::defaultManager();
  if (!files.createDirectory(file_.parent_path(), true, error)) return false;
  if (!files.writeFileAtomically(file_, *bytes, error)) return false;
  // Cleared only after a successful write, so a failed synchronize() is retried by the next call.
  dirty_ = false;
  return true;
}

void UserDefaults::reload() {
  MutexLock lock(mutex_);
  // Clearing loaded_ makes loadLocked() read the file again instead of returning at once.
  loaded_ = false;
  dirty_ = false;
  loadLocked();
}

}  // namespace platform
