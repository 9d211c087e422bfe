/*
 * Keeps the committed but not yet uploaded change sets, oldest first, and lets one read-write
 * transaction at a time fold record changes into them. newPendingQueue takes lock_ and makes an
 * empty copy of each queued change set, aligned by position, and keeps the lock held. The
 * per-record updates read the master's change sets but write only into those copies (copy on first
 * write) or into the pending queue's new per-database change sets. mergePendingQueue writes the
 * touched collections back by position, appends the new change sets and then releases the lock;
 * undoMerge uses the returned MergeUndo to reverse that. Only the first change set is ever marked
 * in flight, by the upload calls, under the same lock.
 */
#include "DizEvozidiz/Extensions/CloudKit/DZCKChangeQueue.h"

#include <algorithm>

#include "platform/system/crypto.h"

using platform::CloudRecordIDPtr;
using platform::CloudRecordPtr;
using platform::MutexLock;
using platform::Value;

namespace {

// Returns a pointer into the change set's map, or null when the set has no modified-records map or
// no entry for the key. The pointer stays valid only while that map is not changed.
const DZCKChangeRecordPtr* findChangeRecord(const DZCKChangeSet& changeSet, const DZCKRecordIDKey& key) {
  if (!changeSet.modifiedRecords()) return nullptr;
  auto it = changeSet.modifiedRecords()->find(key);
  return it == changeSet.modifiedRecords()->end() ? nullptr : &it->second;
}

// The entries of `base` (a dictionary) for the keys.
Value baseOf(const Value& base, const std::vector<std::string>& keys) {
  // Keys that `base` lacks are left out rather than set empty: with base {a:1, b:2} and keys [a,
  // c] the result is {a:1}.
  platform::ValueDictionary values;
  for (const std::string& key : keys)
    if (base.asDictionary().contains(key)) values.set(key, base[key]);
  return Value(std::move(values));
}

// Matches by record key, not by pointer identity; null IDs in the list never match.
bool listsDeletion(const DZCKChangeSet& changeSet, const DZCKRecordIDKey& key) {
  if (!changeSet.deletedRecordIDs()) return false;
  return std::any_of(changeSet.deletedRecordIDs()->begin(), changeSet.deletedRecordIDs()->end(),
                     [&](const CloudRecordIDPtr& id) { return id && DZCKKeyForRecordID(*id) == key; });
}

}  // namespace

// ---- Pending queue ----

DZCKChangeSet& DZCKPendingChangeQueue::currentChangeSet(const DZCKDatabaseIdentifier& databaseIdentifier) {
  // Linear search over one entry per database. The entries stay in first-use order, and that order
  // becomes the upload order of the commit's change sets.
  for (auto& [database, changeSet] : newChangeSetsByDatabase_)
    if (database == databaseIdentifier) return *changeSet;
  newChangeSetsByDatabase_.emplace_back(databaseIdentifier, std::make_shared<DZCKChangeSet>(databaseIdentifier));
  // Drops the cached list so that the next changeSetsFromCurrentCommit rebuilds it with this new
  // change set. Otherwise the cached list would leave the new set out.
  newChangeSets_.reset();
  return *newChangeSetsByDatabase_.back().second;
}

DZCKChangeSet::ModifiedRecords& DZCKPendingChangeQueue::currentModified(
    const DZCKDatabaseIdentifier& databaseIdentifier) {
  // The collections are optional. The empty map is made on first use, so callers can always index
  // the result.
  auto& records = currentChangeSet(databaseIdentifier).modifiedRecords();
  if (!records) records.emplace();
  return *records;
}

std::vector<CloudRecordIDPtr>& DZCKPendingChangeQueue::currentDeleted(
    const DZCKDatabaseIdentifier& databaseIdentifier) {
  // Made on first use, for the same reason as the modified map.
  auto& ids = currentChangeSet(databaseIdentifier).deletedRecordIDs();
  if (!ids) ids.emplace();
  return *ids;
}

// Built once and cached. Every set of the commit shares one fresh UUID with a position suffix and
// is chained to the one before it. With two databases and UUID U, the first gets "U@0" with prev
// set to the last copied change set's identifier (or none), and the second gets "U@1" with prev
// "U@0".
const std::vector<DZCKChangeSetPtr>& DZCKPendingChangeQueue::changeSetsFromCurrentCommit() {
  assertOnOwnerThread();
  if (newChangeSets_) return *newChangeSets_;
  // Static, so the returned reference outlives the call. newChangeSets_ stays unset here, so a
  // later call still builds once a change set exists.
  static const std::vector<DZCKChangeSetPtr> kNone;
  if (newChangeSetsByDatabase_.empty()) return kNone;
  const std::string uuid = platform::newUUIDString();
  std::optional<std::string> prev = oldChangeSets_.empty() ? std::nullopt : oldChangeSets_.back()->uuid();
  std::vector<DZCKChangeSetPtr> changeSets;
  for (auto& [database, changeSet] : newChangeSetsByDatabase_) {
    changeSet->setUUID(uuid + "@" + std::to_string(changeSets.size()));
    changeSet->setPrev(prev);
    prev = changeSet->uuid();
    changeSets.push_back(changeSet);
  }
  newChangeSets_ = std::move(changeSets);
  return *newChangeSets_;
}

// ---- Master queue ----

std::string DZCKChangeQueue::lockUUID() const {
  // Uses its own mutex, so the identifier can be read while a transaction holds lock_ from
  // newPendingQueue to mergePendingQueue.
  MutexLock lock(lockUUIDLock_);
  return lockUUID_;
}

void DZCKChangeQueue::removeAllChangeSets() {
  MutexLock lock(lock_);
  oldChangeSets_.clear();
}

void DZCKChangeQueue::restoreOldChangeSets(const std::vector<DZCKChangeSetPtr>& changeSets) {
  MutexLock lock(lock_);
  // Appends after any sets already queued. Nothing is de-duplicated.
  oldChangeSets_.insert(oldChangeSets_.end(), changeSets.begin(), changeSets.end());
}

// Only the front can go in flight. The mark is set on the master's set, while the caller gets a
// full copy, so uploading works on the copy and later pending-queue updates still see the master's
// set.
DZCKChangeSetPtr DZCKChangeQueue::makeInFlightChangeSet(bool* alreadyInFlight) {
  MutexLock lock(lock_);
  if (alreadyInFlight) *alreadyInFlight = false;
  if (oldChangeSets_.empty()) return nullptr;
  DZCKChangeSet& first = *oldChangeSets_.front();
  if (first.isInFlight()) {
    if (alreadyInFlight) *alreadyInFlight = true;
    return nullptr;
  }
  first.setIsInFlight(true);
  return first.fullCopy();
}

// Same as makeInFlightChangeSet but with no alreadyInFlight report. It also returns null when the
// front's identifier differs from `uuid`.
DZCKChangeSetPtr DZCKChangeQueue::makeInFlightChangeSetWithUUID(const std::string& uuid) {
  MutexLock lock(lock_);
  if (oldChangeSets_.empty()) return nullptr;
  DZCKChangeSet& first = *oldChangeSets_.front();
  if (first.isInFlight() || first.uuid() != uuid) return nullptr;
  first.setIsInFlight(true);
  return first.fullCopy();
}

// Does nothing unless the front is marked in flight, so a completion can't remove a set that was
// never handed out. The mark is cleared before the set leaves the queue.
void DZCKChangeQueue::removeCompletedInFlightChangeSet() {
  MutexLock lock(lock_);
  if (!oldChangeSets_.empty() && oldChangeSets_.front()->isInFlight()) {
    oldChangeSets_.front()->setIsInFlight(false);
    oldChangeSets_.erase(oldChangeSets_.begin());
  }
}

// The set keeps its place at the front, so the next makeInFlightChangeSet hands out the same set
// again.
void DZCKChangeQueue::resetFailedInFlightChangeSet() {
  MutexLock lock(lock_);
  if (!oldChangeSets_.empty() && oldChangeSets_.front()->isInFlight()) oldChangeSets_.front()->setIsInFlight(false);
}

std::unique_ptr<DZCKPendingChangeQueue> DZCKChangeQueue::newPendingQueue() {
  // The lock is taken before the copies are made: the in-flight marks that the copies carry change
  // outside transactions (upload dispatch), always under the lock.
  lock_.lock();
  auto pending = std::unique_ptr<DZCKPendingChangeQueue>(new DZCKPendingChangeQueue());
  pending->oldChangeSets_.reserve(oldChangeSets_.size() + 1);
  // One empty copy per queued set, in the same order. Every per-record update relies on copy index
  // i naming master set i.
  for (const auto& changeSet : oldChangeSets_) pending->oldChangeSets_.push_back(changeSet->emptyCopy());
  const std::string uuid = platform::newUUIDString();
  pending->lockUUID_ = uuid;
  // Recorded for assertOnOwnerThread, since the same thread must also call mergePendingQueue to
  // release lock_.
  pending->ownerThread_ = platform::currentThreadId();
  // Locks are taken in the order lock_ then lockUUIDLock_; lockUUID() takes only the second.
  MutexLock uuidLock(lockUUIDLock_);
  lockUUID_ = uuid;
  // Returns with lock_ still held. It is released only by mergePendingQueue.
  return pending;
}

DZCKChangeQueue::MergeUndo DZCKChangeQueue::mergePendingQueue(DZCKPendingChangeQueue& pending) {
  pending.assertOnOwnerThread();
  MergeUndo undo;
  // Walks only the positions that both the master and the copies have.
  const std::size_t count = std::min(oldChangeSets_.size(), pending.oldChangeSets_.size());
  for (std::size_t i = 0; i < count; ++i) {
    DZCKChangeSet& copy = *pending.oldChangeSets_[i];
    DZCKChangeSet& master = *oldChangeSets_[i];
    // A copy whose collections were never written is skipped. The master keeps its own collections
    // and no undo entry is recorded.
    if (!copy.hasChangesToDeletedRecordIDs() && !copy.hasChangesToModifiedRecords()) continue;
    // Only the two collections are saved. In-flight marks and identifiers are not part of the
    // undo.
    auto before = std::make_shared<DZCKChangeSet>(master.databaseIdentifier());
    before->deletedRecordIDs() = master.deletedRecordIDs();
    before->modifiedRecords() = master.modifiedRecords();
    undo.replaced.emplace_back(i, std::move(before));
    // Replaces the whole collection. modifiedCopy and deletedCopy seeded the copy from the master,
    // so entries the transaction left alone carry over.
    if (copy.hasChangesToDeletedRecordIDs()) master.deletedRecordIDs() = copy.deletedRecordIDs();
    if (copy.hasChangesToModifiedRecords()) master.modifiedRecords() = copy.modifiedRecords();
  }
  // The size before appending. undoMerge truncates back to it.
  undo.appendedFrom = oldChangeSets_.size();
  for (const auto& changeSet : pending.changeSetsFromCurrentCommit()) {
    // The appended sets are now master sets. Their copy-on-write flags are cleared so a later
    // pending copy of them starts unmarked.
    changeSet->setHasChangesToDeletedRecordIDs(false);
    changeSet->setHasChangesToModifiedRecords(false);
    oldChangeSets_.push_back(changeSet);
  }
  {
    MutexLock uuidLock(lockUUIDLock_);
    // Cleared before unlock, so no reader sees the old transaction's identifier after the lock is
    // free.
    lockUUID_.clear();
  }
  // Releases the lock taken in newPendingQueue. It must run once per pending queue, on the thread
  // that made it.
  lock_.unlock();
  return undo;
}

void DZCKChangeQueue::undoMerge(const MergeUndo& undo) {
  MutexLock lock(lock_);
  // Truncates the appended sets first, so the positions in `replaced` refer to the original sets.
  // For example, with appendedFrom 3 and 5 sets now, positions 3 and 4 are erased.
  if (undo.appendedFrom < oldChangeSets_.size())
    oldChangeSets_.erase(oldChangeSets_.begin() + static_cast<std::ptrdiff_t>(undo.appendedFrom), oldChangeSets_.end());
  for (const auto& [index, before] : undo.replaced) {
    // Positions beyond the current size are skipped rather than indexed.
    if (index >= oldChangeSets_.size()) continue;
    oldChangeSets_[index]->deletedRecordIDs() = before->deletedRecordIDs();
    oldChangeSets_[index]->modifiedRecords() = before->modifiedRecords();
  }
}

std::optional<std::string> DZCKChangeQueue::currentChangeSetUUID() {
  MutexLock lock(lock_);
  if (oldChangeSets_.empty()) return std::nullopt;
  return oldChangeSets_.front()->uuid();
}

DZCKChangeSetPtr DZCKChangeQueue::currentChangeSet() {
  MutexLock lock(lock_);
  // A full copy, so the caller can't alter the queued set.
  return oldChangeSets_.empty() ? nullptr : oldChangeSets_.front()->fullCopy();
}

std::vector<DZCKChangeSetPtr> DZCKChangeQueue::changeSetsFromPreviousCommits() {
  MutexLock lock(lock_);
  std::vector<DZCKChangeSetPtr> copies;
  copies.reserve(oldChangeSets_.size());
  // Every set is copied while the lock is held, which gives one consistent snapshot.
  for (const auto& changeSet : oldChangeSets_) copies.push_back(changeSet->fullCopy());
  return copies;
}

std::size_t DZCKChangeQueue::numberOfInFlightChangeSets() {
  std::size_t inFlight = 0;
  getNumberOfInFlightChangeSets(&inFlight, nullptr);
  return inFlight;
}

std::size_t DZCKChangeQueue::numberOfQueuedChangeSets() {
  std::size_t queued = 0;
  getNumberOfInFlightChangeSets(nullptr, &queued);
  return queued;
}

std::size_t DZCKChangeQueue::numberOfPendingChangeSets() {
  MutexLock lock(lock_);
  return oldChangeSets_.size();
}

void DZCKChangeQueue::getNumberOfInFlightChangeSets(std::size_t* inFlight, std::size_t* queued) {
  MutexLock lock(lock_);
  // Only the front can carry the mark, so the in-flight count is 0 or 1 and the rest are queued.
  // Four sets with the front in flight give 1 and 3.
  const std::size_t flying = !oldChangeSets_.empty() && oldChangeSets_.front()->isInFlight() ? 1 : 0;
  if (inFlight) *inFlight = flying;
  if (queued) *queued = oldChangeSets_.size() - flying;
}

void DZCKChangeQueue::getHasPendingModification(bool* hasPendingModification, bool* hasPendingDelete,
                                                const platform::CloudRecordID& recordID,
                                                const DZCKDatabaseIdentifier& databaseIdentifier) {
  // The key is computed before locking, to keep the critical section short.
  const DZCKRecordIDKey key = DZCKKeyForRecordID(recordID);
  bool modification = false, deletion = false;
  {
    MutexLock lock(lock_);
    for (const auto& changeSet : oldChangeSets_) {
      if (changeSet->databaseIdentifier() != databaseIdentifier) continue;
      // The two flags are found independently across all sets of the database. A record modified
      // in one set and deleted in a later one reports both.
      if (!modification && findChangeRecord(*changeSet, key)) modification = true;
      if (!deletion && listsDeletion(*changeSet, key)) deletion = true;
    }
  }
  if (hasPendingModification) *hasPendingModification = modification;
  if (hasPendingDelete) *hasPendingDelete = deletion;
}

bool DZCKChangeQueue::mergeChangesForRecordID(const platform::CloudRecordID& recordID,
                                              const DZCKDatabaseIdentifier& databaseIdentifier,
                                              DZCKMergeInfo& mergeInfo) {
  const DZCKRecordIDKey key = DZCKKeyForRecordID(recordID);
  MutexLock lock(lock_);
  bool merged = false;
  // Every matching set is handed over in queue order, oldest first, not just the first match.
  for (const auto& changeSet : oldChangeSets_) {
    if (changeSet->databaseIdentifier() != databaseIdentifier) continue;
    if (const DZCKChangeRecordPtr* changeRecord = findChangeRecord(*changeSet, key)) {
      mergeInfo.mergeNewerRecord((*changeRecord)->record(), (*changeRecord)->originalValues());
      merged = true;
    }
  }
  return merged;
}

// ---- Copy on first write ----

DZCKChangeSet::ModifiedRecords& DZCKChangeQueue::modifiedCopy(DZCKPendingChangeQueue& pending, std::size_t index) {
  // On first write, the copy's map is seeded with copyChangeRecord of each of the master's
  // records, so later edits never touch the master's change records. The flag makes later calls
  // return this same map and makes mergePendingQueue write it back. `index` must be valid for both
  // queues.
  DZCKChangeSet& copy = *pending.oldChangeSets_[index];
  if (!copy.hasChangesToModifiedRecords()) {
    DZCKChangeSet::ModifiedRecords records;
    if (const auto& master = oldChangeSets_[index]->modifiedRecords())
      for (const auto& [key, changeRecord] : *master) records.emplace(key, changeRecord->copyChangeRecord());
    copy.modifiedRecords() = std::move(records);
    copy.setHasChangesToModifiedRecords(true);
  }
  return *copy.modifiedRecords();
}

std::vector<CloudRecordIDPtr>& DZCKChangeQueue::deletedCopy(DZCKPendingChangeQueue& pending, std::size_t index,
                                                            bool markChanged) {
  DZCKChangeSet& copy = *pending.oldChangeSets_[index];
  // Seeds the list only once. With markChanged false, a caller can search the list without forcing
  // a write-back; it sets the flag itself if it removes something.
  if (!copy.hasChangesToDeletedRecordIDs() && !copy.deletedRecordIDs()) {
    copy.deletedRecordIDs() = oldChangeSets_[index]->deletedRecordIDs().value_or(std::vector<CloudRecordIDPtr>{});
  }
  if (markChanged) copy.setHasChangesToDeletedRecordIDs(true);
  return *copy.deletedRecordIDs();
}

void DZCKChangeQueue::keepWhole(DZCKPendingChangeQueue& pending, const DZCKRecordIDKey& key,
                                const DZCKDatabaseIdentifier& databaseIdentifier, const std::set<std::string>* keys) {
  for (std::size_t i = 0; i < oldChangeSets_.size(); ++i) {
    const DZCKChangeSet& master = *oldChangeSets_[i];
    if (master.databaseIdentifier() != databaseIdentifier) continue;
    const DZCKChangeRecordPtr* older = findChangeRecord(master, key);
    // Sets without the record are skipped, as are records already marked whole.
    if (!older || (*older)->needsStoreFullRecord()) continue;
    // With null keys, every older record is marked. With keys, only an overlap marks it: older
    // changed {title, body} and new {body} is marked; new {tag} is not.
    if (keys) {
      const auto& olderKeys = (*older)->changedKeysSet();
      const bool intersects =
          std::any_of(olderKeys.begin(), olderKeys.end(), [&](const std::string& k) { return keys->count(k) > 0; });
      if (!intersects) continue;
    }
    // The mark goes on the copy's change record, so the master stays unchanged until the merge.
    auto& records = modifiedCopy(pending, i);
    auto it = records.find(key);
    if (it != records.end()) it->second->setNeedsStoreFullRecord(true);
  }
}

// ---- Per-record rules ----

void DZCKChangeQueue::updatePendingQueueWithInsertedRecord(DZCKPendingChangeQueue& pending,
                                                           const CloudRecordPtr& record,
                                                           const DZCKDatabaseIdentifier& databaseIdentifier) {
  pending.assertOnOwnerThread();
  if (!record || !record->recordID()) return;
  // Assignment replaces any change record the current commit already has for this key, so the last
  // write in a transaction wins.
  pending.currentModified(databaseIdentifier)[DZCKKeyForRecordID(*record->recordID())] = DZCKChangeRecord::make(record);
}

void DZCKChangeQueue::updatePendingQueueWithModifiedRecord(DZCKPendingChangeQueue& pending,
                                                           const CloudRecordPtr& record,
                                                           const DZCKDatabaseIdentifier& databaseIdentifier,
                                                           const Value& originalValues) {
  pending.assertOnOwnerThread();
  if (!record || !record->recordID()) return;
  auto changeRecord = DZCKChangeRecord::make(record);
  changeRecord->setOriginalValues(originalValues);
  const DZCKRecordIDKey key = DZCKKeyForRecordID(*record->recordID());
  // Runs before the new record is stored. keepWhole reads only master sets, so an earlier record
  // for the key in the current commit is simply replaced by the next line.
  keepWhole(pending, key, databaseIdentifier, &changeRecord->changedKeysSet());
  pending.currentModified(databaseIdentifier)[key] = std::move(changeRecord);
}

void DZCKChangeQueue::updatePendingQueueWithDetachedRecordID(DZCKPendingChangeQueue& pending,
                                                             const CloudRecordIDPtr& recordID,
                                                             const DZCKDatabaseIdentifier& databaseIdentifier) {
  pending.assertOnOwnerThread();
  if (!recordID) return;
  keepWhole(pending, DZCKKeyForRecordID(*recordID), databaseIdentifier, nullptr);
}

void DZCKChangeQueue::updatePendingQueueWithDeletedRecordID(DZCKPendingChangeQueue& pending,
                                                            const CloudRecordIDPtr& recordID,
                                                            const DZCKDatabaseIdentifier& databaseIdentifier) {
  pending.assertOnOwnerThread();
  if (!recordID) return;
  const DZCKRecordIDKey key = DZCKKeyForRecordID(*recordID);
  keepWhole(pending, key, databaseIdentifier, nullptr);
  // Removes any pending insert or modification of the record from this commit before listing the
  // deletion, so only the deletion is uploaded.
  DZCKChangeSet& current = pending.currentChangeSet(databaseIdentifier);
  if (current.modifiedRecords()) current.modifiedRecords()->erase(key);
  pending.currentDeleted(databaseIdentifier).push_back(recordID);
}

void DZCKChangeQueue::updatePendingQueueWithMergedRecord(DZCKPendingChangeQueue& pending, const CloudRecordPtr& record,
                                                         const DZCKDatabaseIdentifier& databaseIdentifier,
                                                         const Value& base) {
  pending.assertOnOwnerThread();
  if (!record || !record->recordID()) return;
  const DZCKRecordIDKey key = DZCKKeyForRecordID(*record->recordID());
  const std::vector<std::string> mergedKeys = record->changedKeys();
  // `z` gathers, across all sets of the database, the merged keys whose queued local value equals
  // the merged value.
  const std::set<std::string> k(mergedKeys.begin(), mergedKeys.end());
  std::set<std::string> z;
  for (std::size_t i = 0; i < oldChangeSets_.size(); ++i) {
    const DZCKChangeSet& master = *oldChangeSets_[i];
    if (master.databaseIdentifier() != databaseIdentifier) continue;
    const DZCKChangeRecordPtr* local = findChangeRecord(master, key);
    if (!local) continue;
    const CloudRecordPtr& localRecord = (*local)->record();
    const std::vector<std::string> localKeys = (*local)->changedKeys();
    std::set<std::string> dropped;
    // Local key not among the merged keys: dropped. Equal value: kept and added to z. Different
    // value: dropped. Local {a:1, b:2} against merged {a:1, c:3} keeps a and drops b.
    for (const std::string& name : localKeys) {
      if (!k.count(name)) {
        dropped.insert(name);
        continue;
      }
      const Value localValue = localRecord ? localRecord->objectForKey(name) : Value();
      if (localValue == record->objectForKey(name))
        z.insert(name);
      else
        dropped.insert(name);
    }
    CloudRecordPtr rebased = DZCKRecord::sanitizedCopy(record);
    for (const std::string& name : localKeys)
      if (!dropped.count(name)) rebased->setObject(localRecord ? localRecord->objectForKey(name) : Value(), name);
    auto& records = modifiedCopy(pending, i);
    // When the rebased copy reports no changed keys, the change record is removed from the copy
    // instead.
    if (!rebased->changedKeys().empty()) {
      auto it = records.find(key);
      if (it != records.end()) {
        // Original values are limited to the rebased changed keys. A base that is not a dictionary
        // leaves the existing original values.
        if (base.isDictionary()) it->second->setOriginalValues(baseOf(base, rebased->changedKeys()));
        it->second->setRecord(std::move(rebased));
      }
    } else {
      records.erase(key);
    }
  }
  // Queues only merged keys matched in no older set. In the example above, c goes into this commit
  // and a does not.
  if (k.size() > z.size()) {
    CloudRecordPtr remaining = DZCKRecord::sanitizedCopy(record);
    for (const std::string& name : mergedKeys)
      if (!z.count(name)) remaining->setObject(record->objectForKey(name), name);
    auto changeRecord = DZCKChangeRecord::make(std::move(remaining));
    if (base.isDictionary()) changeRecord->setOriginalValues(baseOf(base, changeRecord->changedKeys()));
    pending.currentModified(databaseIdentifier)[key] = std::move(changeRecord);
  }
}

void DZCKChangeQueue::updatePendingQueueWithRemoteDeletedRecordID(DZCKPendingChangeQueue& pending,
                                                                  const CloudRecordIDPtr& recordID,
                                                                  const DZCKDatabaseIdentifier& databaseIdentifier) {
  pending.assertOnOwnerThread();
  if (!recordID) return;
  const DZCKRecordIDKey key = DZCKKeyForRecordID(*recordID);
  for (std::size_t i = 0; i < oldChangeSets_.size(); ++i) {
    const DZCKChangeSet& master = *oldChangeSets_[i];
    if (master.databaseIdentifier() != databaseIdentifier) continue;
    // The copy is touched only when the master set holds the record, so untouched sets are not
    // copied or written back.
    if (findChangeRecord(master, key)) modifiedCopy(pending, i).erase(key);
    if (listsDeletion(master, key)) {
      // Every listed ID with this key is removed, not just the first.
      auto& ids = deletedCopy(pending, i, true);
      ids.erase(std::remove_if(ids.begin(), ids.end(),
                               [&](const CloudRecordIDPtr& id) { return id && DZCKKeyForRecordID(*id) == key; }),
                ids.end());
    }
  }
}

void DZCKChangeQueue::updatePendingQueueWithSavedRecord(DZCKPendingChangeQueue& pending, const CloudRecordPtr& record,
                                                        const DZCKDatabaseIdentifier& databaseIdentifier,
                                                        bool isOpPartialCompletion) {
  pending.assertOnOwnerThread();
  // An empty queue has no in-flight set and no later sets, so there is nothing to update.
  if (!record || !record->recordID() || oldChangeSets_.empty()) return;
  const DZCKRecordIDKey key = DZCKKeyForRecordID(*record->recordID());
  // A partial completion removes the saved record from the first set's copy, so the rest of that
  // set can be uploaded without it.
  if (isOpPartialCompletion && findChangeRecord(*oldChangeSets_.front(), key)) modifiedCopy(pending, 0).erase(key);
  // Starts at 1: only sets after the first take the saved record.
  for (std::size_t i = 1; i < oldChangeSets_.size(); ++i) {
    const DZCKChangeSet& master = *oldChangeSets_[i];
    if (master.databaseIdentifier() != databaseIdentifier) continue;
    const DZCKChangeRecordPtr* later = findChangeRecord(master, key);
    if (!later) continue;
    const CloudRecordPtr& old = (*later)->record();
    if (!old) continue;
    // The saved record's copy is combined with the later change record's values through
    // DZCKMergeChangedValues, and that result becomes the later record.
    CloudRecordPtr rebased = DZCKRecord::safeCopy(DZCKRecord::sanitizedCopy(record));
    DZCKMergeChangedValues(*old, *rebased);
    auto& records = modifiedCopy(pending, i);
    auto it = records.find(key);
    if (it != records.end()) it->second->setRecord(std::move(rebased));
  }
}

void DZCKChangeQueue::updatePendingQueueWithSavedDeletedRecordID(DZCKPendingChangeQueue& pending,
                                                                 const CloudRecordIDPtr& recordID,
                                                                 const DZCKDatabaseIdentifier&) {
  pending.assertOnOwnerThread();
  if (!recordID || oldChangeSets_.empty()) return;
  const DZCKRecordIDKey key = DZCKKeyForRecordID(*recordID);
  // Opened without marking, so the copy is written back only when an ID is actually removed.
  auto& ids = deletedCopy(pending, 0, false);
  auto it = std::find_if(ids.begin(), ids.end(),
                         [&](const CloudRecordIDPtr& id) { return id && DZCKKeyForRecordID(*id) == key; });
  // Only the first matching ID is removed.
  if (it != ids.end()) {
    ids.erase(it);
    pending.oldChangeSets_[0]->setHasChangesToDeletedRecordIDs(true);
  }
}
