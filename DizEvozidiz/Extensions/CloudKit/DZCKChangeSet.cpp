/*
 * Archives, copies and merges the cloud sync value objects. A change set keeps its deleted record
 * IDs in order and its change records in a map keyed by record name, zone name and owner name;
 * fromRow and the serialize/deserialize pairs convert both collections to and from the queue
 * table's keyed archives. A change record archived in short form holds only a decoded ID and
 * changed keys until enumerateMissingRecordsWithBlock hands it a rebuilt record through setRecord.
 * Merge info gathers every value the merged local changes held per key, so a downloaded record can
 * be checked against them. Table rows turn from clean to dirty and back, carrying hash, owner
 * count and record.
 */
#include "DizEvozidiz/Extensions/CloudKit/DZCKChangeSet.h"

#include <algorithm>
#include <limits>

#include "platform/codecs/keyed_archiver.h"
#include "platform/runtime/format.h"

using platform::Bytes;
using platform::CloudRecord;
using platform::CloudRecordID;
using platform::CloudRecordIDPtr;
using platform::CloudRecordPtr;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// What the queue table's and record table's archives may hold.
const platform::AllowedClasses& archiveClasses() {
  // Built once, on the first call, as a function-local static. It allows plain values plus the
  // three classes found in the queue archives, so both the ID array and the change-record array
  // decode.
  static const platform::AllowedClasses allowed = [] {
    platform::AllowedClasses a = platform::AllowedClasses::plainValues();
    a.addClass(DZCKChangeRecord::staticClass());
    a.addClass(CloudRecord::staticClass());
    a.addClass(CloudRecordID::staticClass());
    return a;
  }();
  return allowed;
}

}  // namespace

DZCKRecordIDKey DZCKKeyForRecordID(const CloudRecordID& recordID) {
  // Two IDs that agree on all three strings give the same key, so a later change record for the
  // same record replaces an earlier one in the map.
  return {recordID.recordName(), recordID.zoneID().zoneName, recordID.zoneID().ownerName};
}

// ---- Records ----

Bytes DZCKRecord::serializeRecord(const CloudRecordPtr& record) {
  if (!record) return {};
  // Only the system fields go into the archive; values and changed keys are dropped.
  return platform::KeyedArchiver::archivedData(Value(record->copyWithSystemFieldsOnly()));
}

CloudRecordPtr DZCKRecord::deserializeRecord(platform::ByteSpan data) {
  if (data.empty()) return nullptr;
  // Narrower than archiveClasses: a record-table archive holds a lone record and never a change
  // record.
  static const platform::AllowedClasses allowed{&CloudRecord::staticClass(), &CloudRecordID::staticClass()};
  Value root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(allowed, data);
  // as<CloudRecord> yields null for a missing root or one of another class, which is how a damaged
  // archive comes back as null.
  auto record = root.as<CloudRecord>();
  // Only the system fields are ever kept.
  return record ? record->copyWithSystemFieldsOnly() : nullptr;
}

CloudRecordPtr DZCKRecord::sanitizedCopy(const CloudRecordPtr& record) {
  return record ? record->copyWithSystemFieldsOnly() : nullptr;
}

CloudRecordPtr DZCKRecord::safeCopy(const CloudRecordPtr& record) { return record ? record->copyRecord() : nullptr; }

void DZCKMergeChangedValues(const CloudRecord& from, CloudRecord& into) {
  // Only keys that `from` changed are written; any other key of `into` keeps its value.
  for (const std::string& key : from.changedKeys()) into.setObject(from.objectForKey(key), key);
}

void DZCKMergeOriginalValues(Value& into, const Value& newer) {
  // A newer value that is not a dictionary leaves `into` untouched, even when `into` is nil.
  if (!newer.isDictionary()) return;
  if (!into.isDictionary()) {
    into = newer;
    return;
  }
  // Existing keys win, which keeps the oldest original value: into {a:1} and newer {a:2, b:3} give
  // {a:1, b:3}.
  for (const auto& [key, value] : newer.asDictionary())
    if (!into.asDictionary().contains(key)) into.set(key, value);
}

// ---- Change records ----

DZCKChangeRecordPtr DZCKChangeRecord::make(CloudRecordPtr record) {
  auto changeRecord = platform::make<DZCKChangeRecord>();
  changeRecord->record_ = std::move(record);
  return changeRecord;
}

void DZCKChangeRecord::setRecord(CloudRecordPtr record) {
  record_ = std::move(record);
  // The decoded ID and keys are cleared so the accessors fall through to the new record, and the
  // cached key set is cleared so it is rebuilt from them.
  decodedRecordID_.reset();
  decodedChangedKeys_.reset();
  changedKeysSet_.reset();
}

CloudRecordIDPtr DZCKChangeRecord::recordID() const {
  // A decoded ID takes precedence over the record; after a whole-record decode the "recordID" key
  // is absent, so it stays null and the record answers.
  if (decodedRecordID_) return decodedRecordID_;
  return record_ ? record_->recordID() : nullptr;
}

std::vector<std::string> DZCKChangeRecord::changedKeys() const {
  if (decodedChangedKeys_) return *decodedChangedKeys_;
  return record_ ? record_->changedKeys() : std::vector<std::string>{};
}

const std::set<std::string>& DZCKChangeRecord::changedKeysSet() const {
  if (!changedKeysSet_) {
    // Built lazily on the first call and kept until setRecord clears it; the member is mutable so
    // this const method can fill it.
    auto keys = changedKeys();
    changedKeysSet_.emplace(keys.begin(), keys.end());
  }
  return *changedKeysSet_;
}

DZCKChangeRecordPtr DZCKChangeRecord::copyChangeRecord() const {
  auto copy = platform::make<DZCKChangeRecord>();
  copy->record_ = DZCKRecord::safeCopy(record_);
  copy->needsStoreFullRecord_ = needsStoreFullRecord_;
  copy->originalValues_ = originalValues_;
  // The cached key set is not copied; the copy rebuilds it on first use.
  copy->decodedRecordID_ = decodedRecordID_;
  copy->decodedChangedKeys_ = decodedChangedKeys_;
  return copy;
}

void DZCKChangeRecord::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // The whole form needs both the flag and a record; a flagged change record without a record is
  // still written in short form.
  if (needsStoreFullRecord_ && record_) {
    coder.encodeObject(record_, "record");
  } else {
    coder.encodeObject(recordID(), "recordID");
    ValueArray keys;
    for (const std::string& key : changedKeys()) keys.emplace_back(key);
    coder.encodeValue(Value(std::move(keys)), "changedKeys");
  }
  // Written in both forms; an unset value is archived as nil.
  coder.encodeValue(originalValues_, "originalValues");
}

bool DZCKChangeRecord::initWithCoder(platform::KeyedUnarchiver& coder) {
  record_ = std::dynamic_pointer_cast<CloudRecord>(coder.decodeObjectOfClass(CloudRecord::staticClass(), "record"));
  // The flag is inferred from the archive, so a short-form entry decodes with it false.
  needsStoreFullRecord_ = record_ != nullptr;
  decodedRecordID_ =
      std::dynamic_pointer_cast<CloudRecordID>(coder.decodeObjectOfClass(CloudRecordID::staticClass(), "recordID"));
  Value keys = coder.decodeValue("changedKeys");
  // Non-string entries are dropped; with no array the decoded keys stay unset and changedKeys
  // falls back to the record.
  if (keys.isArray()) {
    std::vector<std::string> names;
    for (const Value& key : keys.asArray())
      if (key.isString()) names.push_back(key.asString());
    decodedChangedKeys_ = std::move(names);
  }
  Value original = coder.decodeValue("originalValues");
  // Anything but a dictionary leaves the original values at their default.
  if (original.isDictionary()) originalValues_ = std::move(original);
  // Missing keys are not failures; only a coder error makes decoding fail.
  return !coder.error();
}

std::string DZCKChangeRecord::description() const {
  auto id = recordID();
  return platform::format("<DZCKChangeRecord %@ needsStoreFullRecord=%d>", id ? id->description() : std::string("nil"),
                          needsStoreFullRecord_ ? 1 : 0);
}

// ---- Change sets ----

DZCKChangeSet::DZCKChangeSet(DZCKDatabaseIdentifier databaseIdentifier)
    : databaseIdentifier_(std::move(databaseIdentifier)) {}

DZCKChangeSetPtr DZCKChangeSet::fromRow(std::string uuid, std::optional<std::string> prev,
                                        DZCKDatabaseIdentifier databaseIdentifier,
                                        std::optional<Bytes> deletedRecordIDs, std::optional<Bytes> modifiedRecords) {
  // Deleted IDs from a NULL column stay nullopt, but the modified records always become a map,
  // empty when the column is NULL.
  auto changeSet = std::make_shared<DZCKChangeSet>(std::move(databaseIdentifier));
  changeSet->uuid_ = std::move(uuid);
  changeSet->prev_ = std::move(prev);
  changeSet->deserializeDeletedRecordIDs(deletedRecordIDs);
  changeSet->deserializeModifiedRecords(modifiedRecords);
  return changeSet;
}

DZCKChangeSetPtr DZCKChangeSet::emptyCopy() const {
  auto copy = std::make_shared<DZCKChangeSet>(databaseIdentifier_);
  copy->uuid_ = uuid_;
  copy->prev_ = prev_;
  // The two change marks are not copied and start false.
  copy->isInFlight_ = isInFlight_;
  return copy;
}

DZCKChangeSetPtr DZCKChangeSet::fullCopy() const {
  auto copy = emptyCopy();
  if (deletedRecordIDs_) copy->deletedRecordIDs_ = *deletedRecordIDs_;
  if (modifiedRecords_) {
    ModifiedRecords records;
    // Each change record is copied with its record safe-copied, so the copy can be edited without
    // touching this set; the deleted-ID vector copies only the shared pointers.
    for (const auto& [key, changeRecord] : *modifiedRecords_) records.emplace(key, changeRecord->copyChangeRecord());
    copy->modifiedRecords_ = std::move(records);
  }
  return copy;
}

std::vector<CloudRecordIDPtr> DZCKChangeSet::recordIDsToDelete() const {
  return deletedRecordIDs_ ? *deletedRecordIDs_ : std::vector<CloudRecordIDPtr>{};
}

std::vector<CloudRecordPtr> DZCKChangeSet::recordsToSave() const {
  std::vector<CloudRecordPtr> records;
  if (modifiedRecords_)
    for (const auto& [key, changeRecord] : *modifiedRecords_)
      if (changeRecord->record()) records.push_back(DZCKRecord::safeCopy(changeRecord->record()));
  return records;
}

std::vector<CloudRecordPtr> DZCKChangeSet::recordsToSave_noCopy() const {
  std::vector<CloudRecordPtr> records;
  if (modifiedRecords_)
    for (const auto& [key, changeRecord] : *modifiedRecords_)
      if (changeRecord->record()) records.push_back(changeRecord->record());
  return records;
}

std::vector<CloudRecordIDPtr> DZCKChangeSet::recordIDsToSave() const {
  std::vector<CloudRecordIDPtr> ids;
  if (modifiedRecords_)
    for (const auto& [key, changeRecord] : *modifiedRecords_) ids.push_back(changeRecord->recordID());
  return ids;
}

std::optional<Bytes> DZCKChangeSet::serializeDeletedRecordIDs() const {
  // An empty vector is stored as NULL, so after a round trip it comes back as nullopt.
  if (!deletedRecordIDs_ || deletedRecordIDs_->empty()) return std::nullopt;
  ValueArray ids;
  for (const auto& id : *deletedRecordIDs_) ids.emplace_back(id);
  return platform::KeyedArchiver::archivedData(Value(std::move(ids)));
}

void DZCKChangeSet::deserializeDeletedRecordIDs(const std::optional<Bytes>& data) {
  deletedRecordIDs_.reset();
  if (!data) return;
  Value root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(archiveClasses(), *data);
  std::vector<CloudRecordIDPtr> ids;
  // Elements that are not record IDs are skipped; a damaged archive has no array root and yields
  // an empty vector, not nullopt.
  if (root.isArray())
    for (const Value& v : root.asArray())
      if (auto id = v.as<CloudRecordID>()) ids.push_back(id);
  deletedRecordIDs_ = std::move(ids);
}

std::optional<Bytes> DZCKChangeSet::serializeModifiedRecords() const {
  // An empty map is stored as NULL, like an empty deletion list.
  if (!modifiedRecords_ || modifiedRecords_->empty()) return std::nullopt;
  ValueArray records;
  for (const auto& [key, changeRecord] : *modifiedRecords_) records.emplace_back(changeRecord);
  return platform::KeyedArchiver::archivedData(Value(std::move(records)));
}

void DZCKChangeSet::deserializeModifiedRecords(const std::optional<Bytes>& data) {
  ModifiedRecords records;
  if (data) {
    Value root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(archiveClasses(), *data);
    if (root.isArray())
      for (const Value& v : root.asArray()) {
        auto changeRecord = v.as<DZCKChangeRecord>();
        if (!changeRecord) continue;
        auto id = changeRecord->recordID();
        // A change record with neither a decoded ID nor a record cannot be keyed and is dropped;
        // for a repeated key the later entry wins.
        if (!id) continue;
        records[DZCKKeyForRecordID(*id)] = changeRecord;
      }
  }
  // Always assigned, so modifiedRecords_ is never nullopt after this call.
  modifiedRecords_ = std::move(records);
}

void DZCKChangeSet::enumerateMissingRecordsWithBlock(const MissingRecordBlock& block) {
  if (!modifiedRecords_) return;
  for (auto& [key, changeRecord] : *modifiedRecords_) {
    // Only change records without a record reach the block.
    if (changeRecord->record()) continue;
    // The keys are read before setRecord, because setRecord discards the decoded keys.
    auto changedKeys = changeRecord->changedKeys();
    // A null result leaves the change record without a record.
    if (auto record = block(changeRecord->recordID(), changedKeys)) changeRecord->setRecord(std::move(record));
  }
}

std::string DZCKChangeSet::description() const {
  // The modified count counts every change record, including those still lacking a record.
  return platform::format("<DZCKChangeSet uuid(%@) prev(%@) deleted(%lu) modified(%lu)>", uuid_.value_or("nil"),
                          prev_.value_or("nil"), static_cast<unsigned long>(recordIDsToDeleteCount()),
                          static_cast<unsigned long>(recordsToSaveCount()));
}

// ---- Merge info ----

void DZCKMergeInfo::mergeNewerRecord(const CloudRecordPtr& newerRecord, const Value& newerOriginalValues) {
  // Original values go in before changed values, so each key's list ends with its newest value:
  // originals {t:"a"} and a change t="b" append "a" and then "b".
  if (newerOriginalValues.isDictionary())
    for (const auto& [key, value] : newerOriginalValues.asDictionary()) heldValues_[key].push_back(value);
  if (newerRecord)
    for (const std::string& key : newerRecord->changedKeys())
      heldValues_[key].push_back(newerRecord->objectForKey(key));
  // The newer changes are copied onto the pending local record only when both records exist.
  if (newerRecord && pendingLocalRecord_) DZCKMergeChangedValues(*newerRecord, *pendingLocalRecord_);
  // Keys already present keep their older original value.
  DZCKMergeOriginalValues(originalValues_, newerOriginalValues);
}

void DZCKMergeInfo::rebaseOriginalValuesOnDownloadedRecord(const CloudRecord& downloadedRecord) {
  for (const auto& [key, values] : heldValues_) {
    const Value downloaded = downloadedRecord.objectForKey(key);
    // A key whose downloaded value is none of the held values keeps its current original value.
    if (std::find(values.begin(), values.end(), downloaded) == values.end()) continue;
    // Created only on the first match, so a download that matches nothing leaves nil original
    // values nil.
    if (!originalValues_.isDictionary()) originalValues_ = Value(ValueDictionary());
    originalValues_.set(key, downloaded);
  }
}

// ---- Table rows ----

std::shared_ptr<DZCKDirtyMappingTableInfo> DZCKCleanMappingTableInfo::dirtyCopy() const {
  // Clean and dirty hashes start equal; they differ only once setDirtyHash changes the dirty one.
  return std::make_shared<DZCKDirtyMappingTableInfo>(hash_, hash_);
}

std::shared_ptr<DZCKCleanMappingTableInfo> DZCKDirtyMappingTableInfo::cleanCopy() const {
  return dirty_ ? std::make_shared<DZCKCleanMappingTableInfo>(*dirty_) : nullptr;
}

std::shared_ptr<DZCKDirtyRecordTableInfo> DZCKCleanRecordTableInfo::dirtyCopy() const {
  // The record ID comes from the record (null without one), and the owner count becomes both the
  // clean and the dirty count.
  auto dirty = std::make_shared<DZCKDirtyRecordTableInfo>(databaseIdentifier_, record_ ? record_->recordID() : nullptr,
                                                          ownerCount_);
  // A safe copy, so edits to the dirty record do not reach the record this clean row holds.
  dirty->setDirtyRecord(DZCKRecord::safeCopy(record_));
  return dirty;
}

std::shared_ptr<DZCKCleanRecordTableInfo> DZCKCleanRecordTableInfo::cleanCopyWithSanitizedRecord(
    CloudRecordPtr record) const {
  // The given record replaces the stored one; database and owner count carry over.
  return std::make_shared<DZCKCleanRecordTableInfo>(databaseIdentifier_, ownerCount_, std::move(record));
}

void DZCKDirtyRecordTableInfo::incrementOwnerCount() {
  // Saturates at the maximum: further increments are lost.
  if (dirtyOwnerCount_ < std::numeric_limits<std::int64_t>::max()) ++dirtyOwnerCount_;
}

void DZCKDirtyRecordTableInfo::decrementOwnerCount() {
  // Saturates at zero: a decrement at zero does nothing.
  if (dirtyOwnerCount_ > 0) --dirtyOwnerCount_;
}

std::shared_ptr<DZCKCleanRecordTableInfo> DZCKDirtyRecordTableInfo::cleanCopyWithSanitizedRecord(
    CloudRecordPtr record) const {
  // The dirty owner count becomes the new clean row's count.
  return std::make_shared<DZCKCleanRecordTableInfo>(databaseIdentifier_, dirtyOwnerCount_, std::move(record));
}
