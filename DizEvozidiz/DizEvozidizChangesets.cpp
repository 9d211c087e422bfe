// Changesets: what a commit hands to the other connections (internal) and to the application
// (external, the modified notification's user info), how a connection applies one to its caches,
// and the queries on received notifications.

#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizExtensionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/Utilities/DizMarkers.h"

// Every key an internal changeset may carry, kept in one static list that is built on the first
// call and shared by all later callers; the returned reference stays valid for the rest of the
// program.
const std::vector<std::string>& DizEvozidizConnection::internalChangesetKeys() {
  static const std::vector<std::string> keys = {"snapshot",
                                                "extensions",
                                                "registeredExtensions",
                                                "registeredMemoryTables",
                                                "extensionsOrder",
                                                "extensionDependencies",
                                                "notification",
                                                "objectChanges",
                                                "metadataChanges",
                                                "removedKeys",
                                                "removedCollections",
                                                "removedRowids",
                                                "allKeysRemoved",
                                                "modifiedExternally"};
  return keys;
}

// The keys the external changeset (the notification's user info) may carry. Unlike the internal
// list it has no removedRowids entry, and it has connection and custom entries that the internal
// list lacks.
const std::vector<std::string>& DizEvozidizConnection::externalChangesetKeys() {
  static const std::vector<std::string> keys = {
      "snapshot",        "connection",  "extensions",         "custom",         "objectChanges",
      "metadataChanges", "removedKeys", "removedCollections", "allKeysRemoved", "modifiedExternally"};
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Building (committing connection, inside its write transaction)

void DizEvozidizConnectionInternal::getInternalChangeset(platform::Value& internal, platform::Value& external) {
  assertOnConnectionQueue();
  platform::ValueDictionary in;
  platform::ValueDictionary ex;
  // haveIn and haveEx start false and may be set by the extension hook below. A side is published
  // only if its flag is true, so a commit with no extension changes and no row changes yields two
  // empty Values.
  bool haveIn = false;
  bool haveEx = false;
  // Extensions add their entries first, and the row entries below go into the same two
  // dictionaries.
  diz_detail::addToChangesets(*this, in, ex, haveIn, haveEx);
  // Published records are read from other threads: nothing may be left pending in them.
  if (objectChanges) objectChanges->map.finishPending();
  if (metadataChanges) metadataChanges->map.finishPending();

  // Any non-empty change container, or the all-removed flag, counts as a row change. When it is
  // true, both sides are published even if no extension added anything.
  const bool rowChanges =
      (objectChanges && !objectChanges->map.empty()) || (metadataChanges && !metadataChanges->map.empty()) ||
      (removedKeys && !removedKeys->set.empty()) || (removedCollections && !removedCollections->set.empty()) ||
      (removedRowids && !removedRowids->set.empty()) || allKeysRemoved;
  if (rowChanges) {
    haveIn = haveEx = true;
    // The external side carries set facades over the same containers, never the values.
    if (objectChanges && !objectChanges->map.empty()) {
      in.set("objectChanges", platform::Value(objectChanges));
      ex.set("objectChanges", platform::Value(DizSet::withMembers(objectChanges)));
    }
    if (metadataChanges && !metadataChanges->map.empty()) {
      in.set("metadataChanges", platform::Value(metadataChanges));
      ex.set("metadataChanges", platform::Value(DizSet::withMembers(metadataChanges)));
    }
    if (removedKeys && !removedKeys->set.empty()) {
      in.set("removedKeys", platform::Value(removedKeys));
      ex.set("removedKeys", platform::Value(DizSet::withMembers(removedKeys)));
    }
    if (removedCollections && !removedCollections->set.empty()) {
      in.set("removedCollections", platform::Value(removedCollections));
      ex.set("removedCollections", platform::Value(DizSet::withMembers(removedCollections)));
    }
    // Removed rowids go to the internal side only. Receivers use them to drop key cache entries by
    // rowid (see processChangeset), and the external key list has no entry for them.
    if (removedRowids && !removedRowids->set.empty()) in.set("removedRowids", platform::Value(removedRowids));
    if (allKeysRemoved) {
      in.set("allKeysRemoved", platform::Value(true));
      ex.set("allKeysRemoved", platform::Value(true));
    }
    if (externallyModified) {
      in.set("modifiedExternally", platform::Value(true));
      ex.set("modifiedExternally", platform::Value(true));
    }
  }
  // A side with nothing to say is handed back as an empty Value, not as an empty dictionary.
  internal = haveIn ? platform::Value(std::move(in)) : platform::Value();
  external = haveEx ? platform::Value(std::move(ex)) : platform::Value();
}

// ---------------------------------------------------------------------------------------------
// Receiving (this connection's queue)

void DizEvozidizConnectionInternal::noteCommittedChangeset(const platform::Value& changeset) {
  assertOnConnectionQueue();
  const std::uint64_t changesetSnapshot = changeset["snapshot"].asUInt64();
  // Snapshots already reached are ignored, so a duplicate or late changeset never rewinds the
  // connection: at snapshot 8, changesets 7 and 8 both return here.
  if (changesetSnapshot <= snapshot_) return;
  // During a long-lived read transaction the connection must keep its old snapshot, so the
  // changeset is queued without advancing. While fast-forwarding, it is instead applied now and
  // also recorded in processedChangesets_.
  if (longLivedReadTransaction_) {
    if (!isFastForwarding_) {
      pendingChangesets_.push_back(changeset);
      return;
    }
    processedChangesets_.push_back(changeset);
  }
  const std::uint64_t oldSnapshot = snapshot_;
  snapshot_ = changesetSnapshot;
  // A jump of more than one means commits were missed, so caches and state can no longer be
  // patched piecewise and are flushed. From snapshot 5, changeset 6 flows straight through, while
  // changeset 7 flushes first and is then applied.
  if (changesetSnapshot != oldSnapshot + 1) flushMemoryWithFlagsOnQueue(DizFlushMemoryCaches | DizFlushMemoryState);
  // Caches are brought up to date before the extension hook sees the changeset.
  processChangeset(changeset);
  diz_detail::noteCommittedChangeset(*this, changeset);
}

namespace {

// Brings one object or metadata cache up to date with a changeset; it only updates or drops rows
// already cached and never adds one. There are three paths: a full clear when everything was
// removed and nothing rewritten, a lookup per change when the changes are fewer than the cached
// rows and nothing was removed, and otherwise a scan over the cached keys.
void applyToCache(DizEvozidizConnectionInternal::ObjectCache& cache, const DizChangedValues* changes,
                  const DizCollectionKeySet* removedKeys, const DizStringSet* removedCollections, bool allKeysRemoved,
                  std::int64_t policy) {
  // The changed value decides: null marks a removed row, a touch keeps the cached value, share
  // stores the value itself, and copy stores a copy of objects (dropping the row if copying
  // throws). Any other policy drops the row.
  auto apply = [&](const DizCollectionKeyPtr& key, const platform::Value& value) {
    if (DizNull::isNull(value)) {
      cache.removeObjectForKey(key);
    } else if (DizTouch::isTouch(value)) {
      // The cached value is still current.
    } else if (policy == DizEvozidizPolicyShare) {
      cache.setObject(value, key);
    } else if (policy == DizEvozidizPolicyCopy) {
      if (!value.isObject()) {
        cache.setObject(value, key);  // plain values are immutable: the value is its own copy
      } else {
        try {
          cache.setObject(platform::Value(value.asObject()->copy()), key);
        } catch (const platform::Exception&) {
          cache.removeObjectForKey(key);
        }
      }
    } else {
      cache.removeObjectForKey(key);
    }
  };

  const bool hasChanges = changes && !changes->map.empty();
  const bool hasRemovedKeys = removedKeys && !removedKeys->set.empty();
  const bool hasRemovedCollections = removedCollections && !removedCollections->set.empty();
  // With everything removed and no new values written, nothing cached can survive.
  if (allKeysRemoved && !hasChanges) {
    cache.removeAllObjects();
  } else if (!allKeysRemoved && !hasRemovedKeys && !hasRemovedCollections && hasChanges &&
             changes->map.size() < cache.count()) {
    // Fewer changes than cached rows: each change looks for its row in the cache.
    changes->map.enumerate([&](std::string_view collection, std::string_view key, const platform::Value& value, bool&) {
      // The lookup uses a view over the two strings, and a key object is built only for rows
      // actually cached. For example, 3 changes against 100 cached rows cost 3 lookups instead of
      // a 100-row scan.
      if (cache.containsKey(DizCollectionKeyView(collection, key)))
        apply(DizCollectionKey::make(collection, key), value);
    });
  } else if (hasChanges || hasRemovedKeys || hasRemovedCollections || allKeysRemoved) {
    // Keys are collected first, and the cache changes only after the enumeration ends. A key that
    // is both changed and in a removed set is updated, not evicted, because the change test comes
    // first. So after allKeysRemoved with new values, rewritten rows stay and all others go.
    std::vector<DizCollectionKeyPtr> updates;
    std::vector<DizCollectionKeyPtr> evictions;
    cache.enumerateKeysWithBlock([&](const DizCollectionKeyPtr& key, bool&) {
      if (hasChanges && changes->map.contains(key))
        updates.push_back(key);
      else if (allKeysRemoved || (hasRemovedKeys && removedKeys->set.contains(key)) ||
               (hasRemovedCollections && removedCollections->set.contains(key->collection())))
        evictions.push_back(key);
    });
    cache.removeObjectsForKeys(evictions);
    // find succeeds here because each key in updates was found in the map during the scan.
    for (const auto& key : updates) apply(key, changes->map.find(key).value());
  }
}

}  // namespace

void DizEvozidizConnectionInternal::processChangeset(const platform::Value& changeset) {
  assertOnConnectionQueue();
  // Registry changes carried by the commit are adopted first, before any cache work.
  if (auto registries = diz_detail::registriesFromChangeset(changeset, extensionState->registries))
    diz_detail::adoptRegistries(*this, std::move(registries));
  // A change made outside this connection's process invalidates everything cached, so the rest of
  // the changeset is then applied to emptied caches.
  if (changeset["modifiedExternally"].asBool()) flushMemoryWithFlagsOnQueue(DizFlushMemoryCaches | DizFlushMemoryState);

  const auto objects = changeset["objectChanges"].as<DizChangedValues>();
  const auto metadata = changeset["metadataChanges"].as<DizChangedValues>();
  const auto keys = changeset["removedKeys"].as<DizCollectionKeySet>();
  const auto collections = changeset["removedCollections"].as<DizStringSet>();
  const auto rowids = changeset["removedRowids"].as<DizRowidHashSet>();
  const bool allRemoved = changeset["allKeysRemoved"].asBool();

  // The key cache is keyed by rowid. It is cleared whole, trimmed by removed rowids, or scanned
  // for entries whose collection was removed.
  if (allRemoved) {
    keyCache.removeAllObjects();
  } else {
    if (rowids)
      for (std::int64_t rowid : rowids->set) keyCache.removeObjectForKey(rowid);
    if (collections && !collections->set.empty()) {
      std::vector<std::int64_t> drop;
      // Matching rowids are gathered and removed after the enumeration, so the cache is not
      // changed while it is walked.
      keyCache.enumerateKeysAndObjectsWithBlock([&](std::int64_t rowid, const DizKeyCacheEntry& entry, bool&) {
        if (collections->set.contains(entry.collection())) drop.push_back(rowid);
      });
      keyCache.removeObjectsForKeys(drop);
    }
  }
  // Each cache uses its own policy, and a connection without that cache skips it. The removed
  // keys, removed collections and all-removed flag apply to both caches.
  if (objectCache) applyToCache(*objectCache, objects.get(), keys.get(), collections.get(), allRemoved, objectPolicy_);
  if (metadataCache)
    applyToCache(*metadataCache, metadata.get(), keys.get(), collections.get(), allRemoved, metadataPolicy_);
}

// ---------------------------------------------------------------------------------------------
// Queries on notifications

namespace {

// A notification's user info read back as sets. An empty pointer counts as no change of that kind,
// since every helper below checks for it.
struct ChangesetView {
  std::shared_ptr<DizSet> objects;
  std::shared_ptr<DizSet> metadata;
  std::shared_ptr<DizSet> removedKeys;
  std::shared_ptr<DizSet> removedCollections;
  bool allKeysRemoved = false;
  bool modifiedExternally = false;
};

// A null notification is logged and yields nullopt; every query then skips it and goes on with the
// next.
std::optional<ChangesetView> viewOf(const platform::NotificationPtr& notification, const char* query) {
  if (!notification) {
    DIZ_CONN_LOG_WARN("%@: %@ - notifications parameter contains non-NSNotification object", query);
    return std::nullopt;
  }
  const platform::Value& info = notification->userInfo();
  ChangesetView view;
  view.objects = info["objectChanges"].as<DizSet>();
  view.metadata = info["metadataChanges"].as<DizSet>();
  view.removedKeys = info["removedKeys"].as<DizSet>();
  view.removedCollections = info["removedCollections"].as<DizSet>();
  view.allKeysRemoved = info["allKeysRemoved"].asBool();
  view.modifiedExternally = info["modifiedExternally"].asBool();
  return view;
}

// Membership is tested with the key wrapped as a Value, and an empty pointer contains nothing.
bool contains(const std::shared_ptr<DizSet>& set, const DizCollectionKeyPtr& key) {
  return set && set->containsObject(platform::Value(key));
}

// Walks the set until the first member that is a collection key and matches, then stops. Members
// of other kinds are passed over.
bool anyKeyMatches(const std::shared_ptr<DizSet>& set, const std::function<bool(const DizCollectionKeyPtr&)>& matches) {
  if (!set) return false;
  bool found = false;
  set->enumerateObjectsUsingBlock([&](const platform::Value& member, bool& stop) {
    auto key = member.as<DizCollectionKey>();
    if (key && matches(key)) found = stop = true;
  });
  return found;
}

// removedCollections holds collection names as strings, not collection keys.
bool removedCollection(const ChangesetView& view, const std::string& collection) {
  return view.removedCollections && view.removedCollections->containsObject(platform::Value(collection));
}

}  // namespace

// Removed keys count whatever the two flags say. A removed collection, an external change or all
// keys removed counts as a change to every collection. For example, with both flags false,
// objectChanges holding a key of "books" returns false for "books", while a removal of that key
// returns true.
bool DizEvozidizConnection::hasChangeForCollection(const std::string& collection,
                                                   const std::vector<platform::NotificationPtr>& notifications,
                                                   bool includingObjectChanges, bool includingMetadataChanges) {
  auto inCollection = [&](const DizCollectionKeyPtr& key) { return key->collection() == collection; };
  for (const auto& notification : notifications) {
    auto view = viewOf(notification, "hasChangeForCollection:inNotifications:includingObjectChanges:metadataChanges:");
    if (!view) continue;
    if (includingObjectChanges && anyKeyMatches(view->objects, inCollection)) return true;
    if (includingMetadataChanges && anyKeyMatches(view->metadata, inCollection)) return true;
    if (anyKeyMatches(view->removedKeys, inCollection)) return true;
    if (removedCollection(*view, collection) || view->modifiedExternally || view->allKeysRemoved) return true;
  }
  return false;
}

bool DizEvozidizConnection::hasObjectChangeForCollection(const std::string& collection,
                                                         const std::vector<platform::NotificationPtr>& notifications) {
  // Only object changes are checked among the changed sets; removed keys and clears still count.
  return hasChangeForCollection(collection, notifications, true, false);
}

bool DizEvozidizConnection::hasMetadataChangeForCollection(
    const std::string& collection, const std::vector<platform::NotificationPtr>& notifications) {
  return hasChangeForCollection(collection, notifications, false, true);
}

bool DizEvozidizConnection::hasChangeForKey(const std::string& key, const std::string& collection,
                                            const std::vector<platform::NotificationPtr>& notifications,
                                            bool includingObjectChanges, bool includingMetadataChanges) {
  // Built once and compared against every notification's sets.
  const DizCollectionKeyPtr collectionKey = DizCollectionKey::make(collection, key);
  for (const auto& notification : notifications) {
    auto view =
        viewOf(notification, "hasChangeForKey:inCollection:inNotifications:includingObjectChanges:metadataChanges:");
    if (!view) continue;
    if (includingObjectChanges && contains(view->objects, collectionKey)) return true;
    if (includingMetadataChanges && contains(view->metadata, collectionKey)) return true;
    if (contains(view->removedKeys, collectionKey)) return true;
    if (removedCollection(*view, collection) || view->modifiedExternally || view->allKeysRemoved) return true;
  }
  return false;
}

bool DizEvozidizConnection::hasObjectChangeForKey(const std::string& key, const std::string& collection,
                                                  const std::vector<platform::NotificationPtr>& notifications) {
  return hasChangeForKey(key, collection, notifications, true, false);
}

bool DizEvozidizConnection::hasMetadataChangeForKey(const std::string& key, const std::string& collection,
                                                    const std::vector<platform::NotificationPtr>& notifications) {
  return hasChangeForKey(key, collection, notifications, false, true);
}

bool DizEvozidizConnection::hasChangeForAnyKeys(const std::unordered_set<std::string>& keys,
                                                const std::string& collection,
                                                const std::vector<platform::NotificationPtr>& notifications,
                                                bool includingObjectChanges, bool includingMetadataChanges) {
  // An empty key set answers false at once, even for notifications that removed all keys.
  if (keys.empty()) return false;
  // A key matches only if both its collection and its key name agree.
  auto matches = [&](const DizCollectionKeyPtr& key) {
    return key->collection() == collection && keys.contains(key->key());
  };
  for (const auto& notification : notifications) {
    auto view = viewOf(notification,
                       "hasChangeForAnyKeys:inCollection:inNotifications:includingObjectChanges:metadataChanges:");
    if (!view) continue;
    if (includingObjectChanges && anyKeyMatches(view->objects, matches)) return true;
    if (includingMetadataChanges && anyKeyMatches(view->metadata, matches)) return true;
    if (anyKeyMatches(view->removedKeys, matches)) return true;
    if (removedCollection(*view, collection) || view->modifiedExternally || view->allKeysRemoved) return true;
  }
  return false;
}

bool DizEvozidizConnection::hasObjectChangeForAnyKeys(const std::unordered_set<std::string>& keys,
                                                      const std::string& collection,
                                                      const std::vector<platform::NotificationPtr>& notifications) {
  return hasChangeForAnyKeys(keys, collection, notifications, true, false);
}

bool DizEvozidizConnection::hasMetadataChangeForAnyKeys(const std::unordered_set<std::string>& keys,
                                                        const std::string& collection,
                                                        const std::vector<platform::NotificationPtr>& notifications) {
  return hasChangeForAnyKeys(keys, collection, notifications, false, true);
}

bool DizEvozidizConnection::didClearCollection(const std::string& collection,
                                               const std::vector<platform::NotificationPtr>& notifications) {
  // Looks only at whole-collection removals and the two global flags, not at single removed keys.
  for (const auto& notification : notifications) {
    auto view = viewOf(notification, "didClearCollection:inNotifications:");
    if (!view) continue;
    if (removedCollection(*view, collection) || view->modifiedExternally || view->allKeysRemoved) return true;
  }
  return false;
}

bool DizEvozidizConnection::didClearAllCollectionsInNotifications(
    const std::vector<platform::NotificationPtr>& notifications) {
  for (const auto& notification : notifications) {
    auto view = viewOf(notification, "didClearAllCollectionsInNotifications:");
    if (!view) continue;
    // Only the two global flags count here; removing collections one by one by name does not.
    if (view->modifiedExternally || view->allKeysRemoved) return true;
  }
  return false;
}

void DizEvozidizConnection::enumerateChangedCollectionKeysInNotifications(
    const std::vector<platform::NotificationPtr>& notifications,
    const std::function<void(const DizCollectionKeyPtr&, bool&)>& block) {
  if (!block) return;
  // Holds keys already passed to the block, across all three sets and all notifications. Each key
  // is reported once, even if it was both changed and removed, or changed in several commits.
  DizCollectionKeyHashSet reported;
  bool stopped = false;
  for (const auto& notification : notifications) {
    auto view = viewOf(notification, "enumerateChangedCollectionKeysInNotifications:usingBlock:");
    if (!view) continue;
    // Within each notification, object changes come first, then metadata changes, then removed
    // keys. Removed collections and the global flags are not turned into keys here.
    for (const auto* set : {&view->objects, &view->metadata, &view->removedKeys}) {
      if (!*set) continue;
      (*set)->enumerateObjectsUsingBlock([&](const platform::Value& member, bool& stop) {
        auto key = member.as<DizCollectionKey>();
        if (!key || reported.contains(key)) return;
        // Setting the shared stop flag ends the current set's walk, and the check below then ends
        // the whole enumeration.
        block(key, stopped);
        if (stopped)
          stop = true;
        else
          reported.insert(key);
      });
      if (stopped) return;
    }
  }
}

bool DizEvozidizConnection::didRemoveKey(const std::string& key, const std::string& collection,
                                         const std::vector<platform::NotificationPtr>& notifications) {
  const DizCollectionKeyPtr collectionKey = DizCollectionKey::make(collection, key);
  for (const auto& notification : notifications) {
    auto view = viewOf(notification, "didRemoveKey:inCollection:inNotifications:");
    // Only keys listed as removed count; a removed collection or all keys removed does not make
    // this true.
    if (view && contains(view->removedKeys, collectionKey)) return true;
  }
  return false;
}

void DizEvozidizConnection::enumerateChangedKeysInCollection(
    const std::string& collection, const std::vector<platform::NotificationPtr>& notifications,
    const std::function<void(const std::string&, bool&)>& block) {
  if (!block) return;
  // Filters the deduplicated walk above to one collection and passes the block's stop flag
  // straight through, so stopping here stops the whole walk.
  enumerateChangedCollectionKeysInNotifications(notifications, [&](const DizCollectionKeyPtr& key, bool& stop) {
    if (key->collection() == collection) block(key->key(), stop);
  });
}
