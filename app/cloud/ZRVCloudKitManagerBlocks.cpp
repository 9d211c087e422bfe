// The cloud sync extension's settings: the record handler, the merge closure, the error and
// database closures, and the link from an extension to the manager made for it.

#include <map>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Utilities/DizWhitelistBlacklist.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/cloud/ZRVCloudKitManagerInternal.h"
#include "app/model/ZRVEvent.h"
#include "platform/system/thread_safety.h"

using platform::CloudRecordPtr;
using platform::Value;

namespace {

// The manager an extension's closures reach; set once the manager starts.
struct ManagerLink {
  // Each closure call holds this lock only while it reads the manager, so a manager attached from
  // another thread is seen by the next call.
  platform::Mutex mutex;
  // Weak, so the extension's closures do not keep the manager alive. Once the manager is
  // destroyed, get() returns null and the closures fall back to logging and to refusedDatabase().
  std::weak_ptr<ZRVCloudKitManager> manager ZORVEL_GUARDED_BY(mutex);

  // Returns a strong pointer that keeps the manager alive for the caller's whole call, or null
  // while nothing is attached or after the manager is gone.
  std::shared_ptr<ZRVCloudKitManager> get() {
    platform::MutexLock lock(mutex);
    return manager.lock();
  }
};

// Extension -> its link. Entries of extensions that are gone are dropped as new ones are added.
struct LinkTable {
  platform::Mutex mutex;
  // Keyed by address so that attachManagerToExtension can look an extension up from a plain
  // reference. The weak pointer tells whether the extension at that address still lives.
  std::map<const DizEvozidizCloudKit*, std::pair<std::weak_ptr<DizEvozidizCloudKit>, std::shared_ptr<ManagerLink>>>
      links ZORVEL_GUARDED_BY(mutex);
};

// Allocated once and never freed, so the table stays usable for calls made while static objects
// are being destroyed at exit.
LinkTable& linkTable() {
  static LinkTable* table = new LinkTable;
  return *table;
}

void addLink(const DizEvozidizCloudKitPtr& extension, std::shared_ptr<ManagerLink> link) {
  LinkTable& table = linkTable();
  platform::MutexLock lock(table.mutex);
  // Stale entries are dropped here, on each add, and not when an extension is destroyed. A new
  // extension at a freed one's address overwrites that entry on the next line.
  std::erase_if(table.links, [](const auto& entry) { return entry.second.first.expired(); });
  table.links[extension.get()] = {extension, std::move(link)};
}

// A database that belongs to no account: whatever is sent there fails, and nothing leaves.
const platform::CloudDatabasePtr& refusedDatabase() {
  // Function-local statics are initialised once, on the first call, even when several threads make
  // it; every closure that falls back shares this one database.
  static const platform::CloudContainerPtr container =
      platform::CloudContainer::createWithConfigurationSource("refused", [] { return platform::CloudConfiguration{}; });
  static const platform::CloudDatabasePtr database = container->privateCloudDatabase();
  return database;
}

}  // namespace

// Succeeds only for an extension made by extension() whose entry is still in the table; any other
// gives false and changes nothing. The table lock is released before the link's lock is taken, so
// the two are never held together.
bool zrv_detail::attachManagerToExtension(const DizEvozidizCloudKit& extension,
                                          const std::weak_ptr<ZRVCloudKitManager>& manager) {
  std::shared_ptr<ManagerLink> link;
  {
    LinkTable& table = linkTable();
    platform::MutexLock lock(table.mutex);
    auto found = table.links.find(&extension);
    if (found == table.links.end()) return false;
    link = found->second.second;
  }
  // Attaching again replaces the earlier manager; closure calls already running keep the strong
  // pointer they took.
  platform::MutexLock lock(link->mutex);
  link->manager = manager;
  return true;
}

DizEvozidizCloudKitOptions ZRVCloudKitManager::options() {
  DizEvozidizCloudKitOptions options;
  // A whitelist naming the events collection alone.
  options.allowedCollections = DizWhitelistBlacklist::withWhitelist({std::string(ZRVCloudKitEventsCollection)});
  return options;
}

// Each call makes a new extension with its own link, empty until the manager is attached through
// attachManagerToExtension. Until then errors are only logged and every database request gets
// refusedDatabase().
DizEvozidizCloudKitPtr ZRVCloudKitManager::extension() {
  auto link = std::make_shared<ManagerLink>();
  auto errorBlock = [link](const DZCKDatabaseIdentifier& databaseIdentifier, const platform::ErrorPtr& error) {
    if (auto manager = link->get())
      manager->handleOperationError(databaseIdentifier, error);
    else
      zrv_detail::cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ Cloud Kit Error: %{public}@",
                              zrv_detail::kCloudKitManagerClassName, "errorBlock", zrv_detail::describeError(error));
  };
  auto databaseBlock = [link](const std::string& identifier) -> platform::CloudDatabasePtr {
    if (auto manager = link->get()) return manager->databaseForIdentifier(identifier);
    return refusedDatabase();
  };
  DizEvozidizCloudKitPtr extension = DizEvozidizCloudKit::make(recordHandler(), mergeBlock(), errorBlock, databaseBlock,
                                                               std::string(ZRVCloudKitVersionTag), Value(), options());
  // When make fails it returns null and the table is left unchanged.
  if (extension) addLink(extension, link);
  return extension;
}

platform::CloudDatabasePtr ZRVCloudKitManager::databaseForIdentifier(const std::string& databaseIdentifier) const {
  // Only the private identifier is served; any other identifier, the empty one included, is logged
  // and gets the database that refuses everything.
  if (databaseIdentifier == ZRVCloudKitPrivateDatabaseIdentifier) return database_;
  zrv_detail::cloudKitLog(ZRVLogType::Error, "%{public}@ - %{public}@ refused unknown database identifier %{public}@",
                          zrv_detail::kCloudKitManagerClassName, "database", databaseIdentifier);
  return refusedDatabase();
}

DizEvozidizCloudKitRecordHandler::Ptr ZRVCloudKitManager::recordHandler() {
  return DizEvozidizCloudKitRecordHandler::withObjectBlock([](DizEvozidizReadWriteTransaction&, CloudRecordPtr& record,
                                                              DZCKRecordInfo& info, const std::string&,
                                                              const std::string& key, const Value& object) {
    // Rows that do not hold a ZRVEvent leave the record untouched.
    auto event = object.as<ZRVEvent>();
    if (!event) return;
    // An existing record with no changed cloud property and nothing to restore needs no write.
    if (record && !event->hasChangedCloudProperties() && !info.keysToRestore) return;
    // An event still being added or edited is not written; its record is left unchanged until the
    // handler is called for it again.
    if (event->state() == ZRVEventStateAdding || event->state() == ZRVEventStateEditing) return;
    bool created = false;
    if (!record) {
      // A new record is named by the event's UUID, or by the row key when the event has none, and
      // lies in ZRVCloudKitZoneID().
      const std::string name = event->uuid().value_or(key);
      record = platform::CloudRecord::make(std::string(ZRVCloudKitRecordType),
                                           platform::CloudRecordID::make(name, ZRVCloudKitZoneID()));
      info.databaseIdentifier = std::string(ZRVCloudKitPrivateDatabaseIdentifier);
      created = true;
    }
    std::vector<std::string> keys;
    // Keys to restore take precedence; a new record gets every cloud property; an existing one
    // only the changed ones, with the originals recorded so that the merge can tell a remote
    // change from the value this device uploaded.
    if (info.keysToRestore) {
      keys = *info.keysToRestore;
    } else if (created) {
      keys.assign(event->allCloudProperties().begin(), event->allCloudProperties().end());
    } else {
      if (auto changed = event->changedCloudProperties()) keys.assign(changed->begin(), changed->end());
      if (auto originals = event->originalCloudValues()) info.originalValues = Value(*originals);
    }
    for (const std::string& cloudKey : keys) record->setObject(event->cloudValueForCloudKey(cloudKey), cloudKey);
  });
}

DizEvozidizCloudKit::MergeBlock ZRVCloudKitManager::mergeBlock() {
  return [](DizEvozidizReadWriteTransaction& transaction, const std::optional<std::string>& collection,
            const std::optional<std::string>& key, const CloudRecordPtr& remoteRecord, DZCKMergeInfo& info) {
    // A null remote record, or one of another record type, leaves both the row and the queue
    // unchanged.
    if (!remoteRecord || remoteRecord->recordType() != ZRVCloudKitRecordType) return;
    // No row owns the record any more (or holds no event), but local changes of it are still
    // queued: nothing local can take the downloaded values, and the queued ones stay queued,
    // now on the downloaded record's system fields (whatever the closure leaves out of the
    // updated record leaves the queue).
    const auto keepPending = [&info] {
      if (!info.updatedPendingLocalRecord() || !info.pendingLocalRecord()) return;
      for (const std::string& field : info.pendingLocalRecord()->changedKeys())
        info.updatedPendingLocalRecord()->setObject(info.pendingLocalRecord()->objectForKey(field), field);
    };
    if (!collection || !key) return keepPending();
    auto stored = transaction.objectForKey(*key, *collection).as<ZRVEvent>();
    if (!stored) return keepPending();
    // The stored event is copied and the copy is written back at the end, so the stored object
    // itself is not modified in place.
    auto copy = std::static_pointer_cast<ZRVEvent>(stored->copy());
    const Value& originals = info.originalValues();
    std::vector<std::string> winning;
    for (const std::string& field : remoteRecord->allKeys()) {
      const Value remote = remoteRecord->objectForKey(field);
      const Value original = originals.isDictionary() ? originals[field] : Value();
      // A field wins when the remote value differs from both the local value and the value
      // recorded at upload. Example: local "C", original "A", remote "A" means only the local side
      // changed, so it stays; local "A", original "A", remote "B" means the remote wins.
      if (remote != copy->cloudValueForCloudKey(field) && remote != original) winning.push_back(field);
    }
    std::set<std::string> pending;
    if (info.pendingLocalRecord())
      for (const std::string& field : info.pendingLocalRecord()->changedKeys()) pending.insert(field);
    for (const std::string& field : winning) {
      copy->setLocalValueFromCloudValue(remoteRecord->objectForKey(field), field);
      // A winning remote value replaces the queued local change of that field, so the field leaves
      // the queue.
      pending.erase(field);
    }
    // Only the remaining pending fields are carried onto the updated record; any field not copied
    // leaves the queue.
    if (info.updatedPendingLocalRecord() && info.pendingLocalRecord())
      for (const std::string& field : pending)
        info.updatedPendingLocalRecord()->setObject(info.pendingLocalRecord()->objectForKey(field), field);
    transaction.setObject(Value(copy), *key, *collection);
  };
}
