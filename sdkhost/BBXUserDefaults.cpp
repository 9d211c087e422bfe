/*
 * Opens the store and persists it. It keeps a dictionary of property-list values in memory and
 * saves it to a plist file, with the platform's older defaults as a source to migrate from.
 * start() works out the folder, then loads the file once on the file queue while it is inside the
 * access queue. After that, every read and write of dataDictionary_ goes through the access queue.
 * Only loadDefaults() and synchronize() touch the disk, and both run on the file queue. The
 * migration methods read legacy_ only when this store lacks a value, and delete from legacy_ only
 * after synchronize() succeeds.
 */
#include "sdkhost/BBXUserDefaults.h"

#include "platform/codecs/property_list.h"
#include "platform/runtime/format.h"
#include "platform/services/bundle.h"
#include "platform/services/files.h"
#include "platform/system/console.h"
#include "sdkhost/HBRConstants.h"
#include "sdkhost/HBRHost.h"

using namespace platform;

std::shared_ptr<BBXUserDefaults> BBXUserDefaults::standardUserDefaults() {
  // A function-local static is set up only once, even when the first calls come from several
  // threads at the same time. Calling make() with no arguments picks the computed folder and the
  // platform's standard defaults.
  static const std::shared_ptr<BBXUserDefaults> shared = make();
  return shared;
}

std::shared_ptr<BBXUserDefaults> BBXUserDefaults::make(std::filesystem::path directory,
                                                       UserDefaultsPtr legacyDefaults) {
  auto store = platform::make<BBXUserDefaults>();
  // The store is handed out only after start() has built its queues and loaded the file, so no
  // caller can see a store without queues.
  store->start(std::move(directory), std::move(legacyDefaults));
  return store;
}

void BBXUserDefaults::start(std::filesystem::path directory, UserDefaultsPtr legacyDefaults) {
  std::string prefix(kHBRMakerReverseDomain);
  serialDictionaryQueue_ = DispatchQueue::createSerial(prefix + ".BBXUserDefaults.access");
  synchronizationQueue_ = DispatchQueue::createSerial(prefix + ".BBXUserDefaults.io");
  // Tagging the file queue with the key's own address lets loadDefaults() assert that it is
  // running there.
  synchronizationQueue_->setSpecific(&synchronizationQueueKey_, &synchronizationQueueKey_);
  legacy_ = legacyDefaults ? std::move(legacyDefaults) : UserDefaults::standardUserDefaults();
  serialDictionaryQueue_->sync([&] {
    // For example, with a bundle identifier the folder becomes Application Support/<escaped
    // identifier>/<reverse domain>. With no identifier, or an empty one, the middle level is left
    // out.
    if (directory.empty()) {
      directory = FileManager::defaultManager().applicationSupportDirectory();
      if (auto identifier = Bundle::main()->bundleIdentifier(); identifier && !identifier->empty())
        directory /= HBREscapedBundleIdentifier(*identifier);
      directory /= std::string(kHBRMakerReverseDomain);
    }
    directory_ = directory;
    file_ = directory_ / "BBXUserDefaults.plist";
    // A missing, unreadable or non-dictionary file gives nullopt, so the store starts empty.
    dataDictionary_ = synchronizationQueue_->sync([&] { return loadDefaults(); }).value_or(ValueDictionary{});
  });
}

std::optional<ValueDictionary> BBXUserDefaults::loadDefaults() {
  ZORVEL_ASSERT_THREAD(DispatchQueue::getSpecificCurrent(&synchronizationQueueKey_) != nullptr,
                       "BBXUserDefaults: the file is read only on the file queue");
  const FileManager& files = FileManager::defaultManager();
  auto attributes = files.attributesOfItem(file_);
  // No attributes means there is no file yet, which is the usual case on first launch.
  if (!attributes) return std::nullopt;
  if (attributes->type == FileType::Directory) {
    consoleLog("[Harbor:UserDefaults] found directory where file expected. Removing conflicting directory");
    ErrorPtr error;
    // Nothing is loaded whether or not the removal works, and the next synchronize() writes the
    // file at that path.
    if (!files.removeItem(file_, &error))
      consoleLog(format("[Harbor:UserDefaults] error removing conflicting directory: {error = %@}", error));
    return std::nullopt;
  }
  auto bytes = files.readFile(file_);
  // A file that cannot be read becomes a nil value. It then takes the same not-a-dictionary branch
  // as a plist whose root is an array or a string.
  Value root = bytes ? propertyListWithData(*bytes) : Value();
  if (!root.isDictionary()) {
    consoleLog("[Harbor:UserDefaults] failed to read existing UserDefaults file");
    return std::nullopt;
  }
  return root.asDictionary();
}

Value BBXUserDefaults::objectForKey(std::string_view key) const {
  Value value;
  serialDictionaryQueue_->sync([&] {
    // The value is copied while on the access queue. A missing key leaves it nil.
    if (const Value* found = dataDictionary_.find(key)) value = *found;
  });
  return value;
}

std::optional<std::string> BBXUserDefaults::stringForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

bool BBXUserDefaults::boolForKey(std::string_view key) const {
  Value value = objectForKey(key);
  // Only numbers count here, so a stored string such as "true" still reads as false.
  return value.isNumber() && value.asBool();
}

void BBXUserDefaults::setObject(const Value& object, std::string_view key) {
  // A nil object skips validation because it is the request to remove the key, and it goes
  // straight to set().
  if (!object.isNil() && !isValidPropertyList(object)) {
    consoleLog(
        format("[Harbor:UserDefaults] refusing a value a property list cannot hold for key %@", std::string(key)));
    return;
  }
  serialDictionaryQueue_->sync([&] { dataDictionary_.set(std::string(key), object); });
}

void BBXUserDefaults::removeAllObjects() {
  serialDictionaryQueue_->sync([&] { dataDictionary_ = ValueDictionary{}; });
}

ValueDictionary BBXUserDefaults::dictionaryRepresentation() const {
  return serialDictionaryQueue_->sync([&] { return dataDictionary_; });
}

bool BBXUserDefaults::synchronize() {
  // The snapshot is taken on the access queue before the file queue is entered. This means writers
  // are not blocked during disk I/O, and the two queues are not nested here.
  ValueDictionary snapshot = dictionaryRepresentation();
  bool written = false;
  synchronizationQueue_->sync([&] {
    const FileManager& files = FileManager::defaultManager();
    ErrorPtr error;
    // A failed folder creation is only logged. The write still runs, then fails and logs its own
    // line.
    if (!files.fileExists(directory_) && !files.createDirectory(directory_, true, &error))
      consoleLog(format("[Harbor:UserDefaults] failed to create directory with error:%@", error));
    auto bytes = dataWithPropertyList(Value(std::move(snapshot)), PropertyListFormat::Xml);
    // A snapshot that cannot be turned into bytes also counts as not written.
    written = bytes && files.writeFileAtomically(file_, *bytes);
    if (!written)
      consoleLog(format("[Harbor:UserDefaults] Unable to open file for writing at path %@", file_.string()));
  });
  return written;
}

Value BBXUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key) {
  if (key.empty()) return {};
  Value value = objectForKey(key);
  // A local value hides the legacy one, and the legacy store is neither read nor cleaned.
  if (!value.isNil()) return value;
  value = legacy_->objectForKey(key);
  if (value.isNil()) return value;
  setObject(value, key);
  // Only a value safely in our file leaves the platform's defaults.
  if (synchronize()) {
    legacy_->removeObjectForKey(key);
    // Unwritten, the old copy stays behind ours, which is read first: nothing is lost.
    static_cast<void>(legacy_->synchronize());
  }
  return value;
}

void BBXUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  bool copied = false;
  for (const std::string& key : keys) {
    Value value = legacy_->objectForKey(key);
    if (value.isNil()) continue;
    setObject(value, key);
    copied = true;
  }
  // When nothing was copied there is nothing to write, and the legacy keys are left alone. A
  // failed write also leaves them in place.
  if (!copied || !synchronize()) return;
  for (const std::string& key : keys) legacy_->removeObjectForKey(key);
  // Unwritten, the old copies stay behind ours, which are read first: nothing is lost.
  static_cast<void>(legacy_->synchronize());
}
