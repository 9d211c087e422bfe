/*
 * Holds the record model: zone and record IDs, records with typed field values and fields set by
 * the server, and server change tokens, each able to archive itself through the keyed coder. A
 * record guards its values, changed keys and system fields with its own mutex, while its type and
 * ID are set only by make or decoding and are read without it. Local edits go through setObject,
 * which records each changed key once. Server data goes through makeServerRecord and the
 * CloudRecordAccess setters, which clear the changed keys. saveRequest then turns a record into
 * the fields to send: all of them for a record with no change tag, only the changed ones
 * otherwise.
 */
#include "platform/cloud/cloud_record.h"

#include <algorithm>
#include <functional>

#include "platform/cloud/cloud_internal.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/runtime/error.h"
#include "platform/runtime/format.h"
#include "platform/system/locks.h"

namespace platform {

namespace {

constexpr std::size_t kMaxKeyLength = detail::kMaxFieldKeyLength;

// Only single values pass; an Array is rejected here, so an array field may hold scalars but not
// nested arrays.
bool isValidScalar(const Value& value) {
  switch (value.type()) {
    case Value::Type::String:
    case Value::Type::Int:
    case Value::Type::UInt:
    case Value::Type::Double:
    case Value::Type::Bool:
    case Value::Type::Date:
    case Value::Type::Data:
      return true;
    default:
      return false;
  }
}

// An absent key gives nullopt and leaves `ok` as it is; a value of another kind gives nullopt and
// clears `ok`, so the caller can reject the archive.
std::optional<Date> decodeOptionalDate(KeyedUnarchiver& coder, std::string_view key, bool& ok) {
  Value v = coder.decodeValue(key);
  if (v.isNil()) return std::nullopt;
  if (!v.isDate()) {
    ok = false;
    return std::nullopt;
  }
  return v.asDate();
}

// A string under the key; absent reads as empty, another kind clears `ok`.
std::string decodeText(KeyedUnarchiver& coder, std::string_view key, bool& ok) {
  Value v = coder.decodeValue(key);
  if (v.isNil()) return {};
  if (!v.isString()) {
    ok = false;
    return {};
  }
  return v.asString();
}

}  // namespace

std::string CloudZoneID::description() const { return "<CloudZoneID: " + zoneName + ":" + ownerName + ">"; }

// --- CloudRecordID -------------------------------------------------------------------------------

CloudRecordIDPtr CloudRecordID::make(std::string recordName, CloudZoneID zoneID) {
  auto id = platform::make<CloudRecordID>();
  id->recordName_ = std::move(recordName);
  id->zoneID_ = std::move(zoneID);
  return id;
}

bool CloudRecordID::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const CloudRecordID*>(&other);
  return o && o->recordName_ == recordName_ && o->zoneID_ == zoneID_;
}

// Mixes the zone name and then the owner name into the record name's hash with shifts, so the
// order of the three strings matters; isEqual compares the same three strings, so equal IDs hash
// alike.
std::size_t CloudRecordID::hash() const {
  std::size_t h = std::hash<std::string>{}(recordName_);
  h ^= std::hash<std::string>{}(zoneID_.zoneName) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(zoneID_.ownerName) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

ObjectPtr CloudRecordID::copy() const { return make(recordName_, zoneID_); }

std::string CloudRecordID::description() const {
  return "<CloudRecordID: " + recordName_ + ":(" + zoneID_.zoneName + ":" + zoneID_.ownerName + ")>";
}

void CloudRecordID::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeString(recordName_, "recordName");
  coder.encodeString(zoneID_.zoneName, "zoneName");
  coder.encodeString(zoneID_.ownerName, "ownerName");
}

// Absent keys decode as empty, so an archive without a record name or zone name fails; an empty
// owner name is accepted.
bool CloudRecordID::initWithCoder(KeyedUnarchiver& coder) {
  bool ok = true;
  recordName_ = decodeText(coder, "recordName", ok);
  zoneID_.zoneName = decodeText(coder, "zoneName", ok);
  zoneID_.ownerName = decodeText(coder, "ownerName", ok);
  return ok && !recordName_.empty() && !zoneID_.zoneName.empty() && coder.error() == nullptr;
}

// --- CloudRecord ---------------------------------------------------------------------------------

CloudRecordPtr CloudRecord::make(std::string recordType, CloudRecordIDPtr recordID) {
  // Both checks raise before any record exists, so every record made here has a non-empty type and
  // a non-null ID.
  if (!recordID) Exception::raise(kInvalidArgumentException, "CloudRecord: the record ID is nil");
  if (recordType.empty()) Exception::raise(kInvalidArgumentException, "CloudRecord: the record type is empty");
  auto record = platform::make<CloudRecord>();
  record->recordType_ = std::move(recordType);
  record->recordID_ = std::move(recordID);
  return record;
}

// An empty array passes, since std::all_of is true over no elements.
bool CloudRecord::isValidFieldValue(const Value& value) {
  if (value.isArray()) return std::all_of(value.asArray().begin(), value.asArray().end(), isValidScalar);
  return isValidScalar(value);
}

Value CloudRecord::objectForKey(std::string_view key) const {
  MutexLock lock(mutex_);
  const Value* v = values_.find(key);
  return v ? *v : Value();
}

// The key check runs before the value check, so an empty key with a bad value reports the key.
void CloudRecord::setObject(const Value& value, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength)
    Exception::raise(kInvalidArgumentException, "CloudRecord: a field key must have 1 to 255 bytes");
  // A null value becomes the empty Value, which skips the type check below and is stored as a
  // cleared field.
  Value stored = value.isNull() ? Value() : value;
  if (!stored.isNil() && !isValidFieldValue(stored))
    Exception::raise(kInvalidArgumentException, "CloudRecord: a value for \"" + std::string(key) +
                                                    "\" must be a string, number, date, data or an array of them");
  MutexLock lock(mutex_);
  values_.set(std::string(key), stored);
  // A key is listed once, at its first change; setting it again only replaces the value, so
  // saveRequest sends each key once in first-change order.
  if (std::find(changedKeys_.begin(), changedKeys_.end(), key) == changedKeys_.end()) changedKeys_.emplace_back(key);
}

std::vector<std::string> CloudRecord::allKeys() const {
  MutexLock lock(mutex_);
  return values_.keys();
}

std::vector<std::string> CloudRecord::changedKeys() const {
  MutexLock lock(mutex_);
  return changedKeys_;
}

std::string CloudRecord::recordChangeTag() const {
  MutexLock lock(mutex_);
  return system_.changeTag;
}

std::optional<Date> CloudRecord::creationDate() const {
  MutexLock lock(mutex_);
  return system_.created;
}

std::optional<Date> CloudRecord::modificationDate() const {
  MutexLock lock(mutex_);
  return system_.modified;
}

std::string CloudRecord::creatorUserName() const {
  MutexLock lock(mutex_);
  return system_.createdBy;
}

std::string CloudRecord::lastModifiedUserName() const {
  MutexLock lock(mutex_);
  return system_.modifiedBy;
}

ObjectPtr CloudRecord::copy() const { return copyRecord(); }

CloudRecordPtr CloudRecord::copyRecord() const { return copyWith(true); }

CloudRecordPtr CloudRecord::copyWithSystemFieldsOnly() const { return copyWith(false); }

// The ID pointer is shared with the new record, not copied. The source's lock is taken before the
// new record's; the new one cannot be held by anyone else yet, so this order cannot deadlock.
CloudRecordPtr CloudRecord::copyWith(bool values) const {
  auto record = platform::make<CloudRecord>();
  record->recordType_ = recordType_;
  record->recordID_ = recordID_;
  MutexLock lock(mutex_);
  MutexLock copyLock(record->mutex_);  // a new record: nobody else can hold it
  record->system_ = system_;
  if (values) {
    record->values_ = values_;
    record->changedKeys_ = changedKeys_;
  }
  return record;
}

// The system fields are copied under the lock and encoded after it is released. Empty strings and
// absent dates are left out, and initWithCoder reads those back as empty and nullopt.
void CloudRecord::encodeSystemFieldsWithCoder(KeyedArchiver& coder) const {
  SystemFields system;
  {
    MutexLock lock(mutex_);
    system = system_;
  }
  coder.encodeString(recordType_, "recordType");
  coder.encodeObject(recordID_, "recordID");
  if (!system.changeTag.empty()) coder.encodeString(system.changeTag, "changeTag");
  if (system.created) coder.encodeValue(Value(*system.created), "created");
  if (!system.createdBy.empty()) coder.encodeString(system.createdBy, "createdBy");
  if (system.modified) coder.encodeValue(Value(*system.modified), "modified");
  if (!system.modifiedBy.empty()) coder.encodeString(system.modifiedBy, "modifiedBy");
}

// The system fields and the values are taken under two separate locks, so an edit made between
// them can show up in one part and not the other.
void CloudRecord::encodeWithCoder(KeyedArchiver& coder) const {
  encodeSystemFieldsWithCoder(coder);
  ValueDictionary values;
  std::vector<std::string> changed;
  {
    MutexLock lock(mutex_);
    values = values_;
    changed = changedKeys_;
  }
  coder.encodeValue(Value(std::move(values)), "values");
  ValueArray keys(changed.begin(), changed.end());
  coder.encodeValue(Value(std::move(keys)), "changedKeys");
}

// System fields, values and changed keys are replaced only after every check passes. recordType_
// and recordID_ are assigned as they are read, so they stay overwritten even when decoding returns
// false.
bool CloudRecord::initWithCoder(KeyedUnarchiver& coder) {
  bool ok = true;
  recordType_ = decodeText(coder, "recordType", ok);
  recordID_ =
      std::dynamic_pointer_cast<CloudRecordID>(coder.decodeObjectOfClass(CloudRecordID::staticClass(), "recordID"));
  SystemFields system;
  system.changeTag = decodeText(coder, "changeTag", ok);
  system.created = decodeOptionalDate(coder, "created", ok);
  system.createdBy = decodeText(coder, "createdBy", ok);
  system.modified = decodeOptionalDate(coder, "modified", ok);
  system.modifiedBy = decodeText(coder, "modifiedBy", ok);
  ValueDictionary values;
  std::vector<std::string> changed;
  Value storedValues = coder.decodeValue("values");
  if (storedValues.isDictionary()) {
    for (const auto& [key, value] : storedValues.asDictionary()) {
      // A bad entry is still copied, but `ok` is cleared, so the whole decoded set is thrown away
      // at the end.
      if (key.empty() || key.size() > kMaxKeyLength || !isValidFieldValue(value)) ok = false;
      values.set(key, value);
    }
  } else if (!storedValues.isNil()) {
    ok = false;
  }
  Value storedKeys = coder.decodeValue("changedKeys");
  if (storedKeys.isArray()) {
    for (const Value& key : storedKeys.asArray()) {
      // Repeated keys are dropped and the first order is kept. A changed key is not checked for
      // length, and it need not appear in the values.
      if (!key.isString() || key.asString().empty())
        ok = false;
      else if (std::find(changed.begin(), changed.end(), key.asString()) == changed.end())
        changed.push_back(key.asString());
    }
  } else if (!storedKeys.isNil()) {
    ok = false;
  }
  if (!ok || recordType_.empty() || !recordID_ || coder.error()) return false;
  MutexLock lock(mutex_);
  system_ = std::move(system);
  values_ = std::move(values);
  changedKeys_ = std::move(changed);
  return true;
}

// Only the number of values is shown, not their contents.
std::string CloudRecord::description() const {
  MutexLock lock(mutex_);
  return "<CloudRecord: " + format("%p", this) + "; recordType=" + recordType_ +
         ", recordID=" + (recordID_ ? recordID_->description() : std::string("(null)")) +
         ", recordChangeTag=" + (system_.changeTag.empty() ? std::string("(none)") : system_.changeTag) +
         ", values=" + format("%zu", values_.size()) + ">";
}

// --- CloudServerChangeToken ----------------------------------------------------------------------

std::shared_ptr<CloudServerChangeToken> CloudServerChangeToken::make(std::string token) {
  auto t = platform::make<CloudServerChangeToken>();
  t->token_ = std::move(token);
  return t;
}

bool CloudServerChangeToken::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const CloudServerChangeToken*>(&other);
  return o && o->token_ == token_;
}

std::size_t CloudServerChangeToken::hash() const { return std::hash<std::string>{}(token_); }

std::string CloudServerChangeToken::description() const { return "<CloudServerChangeToken: " + token_ + ">"; }

void CloudServerChangeToken::encodeWithCoder(KeyedArchiver& coder) const { coder.encodeString(token_, "token"); }

bool CloudServerChangeToken::initWithCoder(KeyedUnarchiver& coder) {
  bool ok = true;
  token_ = decodeText(coder, "token", ok);
  // An absent token reads as empty and is rejected, so a decoded token is never empty.
  return ok && !token_.empty() && !coder.error();
}

// --- Internal access -----------------------------------------------------------------------------

namespace detail {

// All five system fields are replaced together under the record's lock, so an absent date clears
// any date held before.
void CloudRecordAccess::setSystemFields(CloudRecord& record, std::string changeTag, std::optional<Date> created,
                                        std::string createdBy, std::optional<Date> modified, std::string modifiedBy) {
  MutexLock lock(record.mutex_);
  record.system_.changeTag = std::move(changeTag);
  record.system_.created = created;
  record.system_.createdBy = std::move(createdBy);
  record.system_.modified = modified;
  record.system_.modifiedBy = std::move(modifiedBy);
}

// The server's values replace the whole set, and the changed keys are cleared, so the record has
// nothing pending to save.
void CloudRecordAccess::setValuesFromServer(CloudRecord& record, ValueDictionary values) {
  MutexLock lock(record.mutex_);
  record.values_ = std::move(values);
  record.changedKeys_.clear();
}

void CloudRecordAccess::clearChangedKeys(CloudRecord& record) {
  MutexLock lock(record.mutex_);
  record.changedKeys_.clear();
}

// With no change tag, every value is sent. With a tag, only the changed keys are sent, and a
// changed key with no stored value is listed as removed. For example, tag "t1", changed keys [a,
// b] and values holding only a give fields {a} and removed [b].
CloudRecordAccess::SaveRequest CloudRecordAccess::saveRequest(const CloudRecord& record) {
  SaveRequest request;
  // The record type is read before the lock, since it does not change after make or decoding.
  request.recordType = record.recordType_;
  MutexLock lock(record.mutex_);
  request.changeTag = record.system_.changeTag;
  if (request.changeTag.empty()) {
    request.fields = record.values_;
    return request;
  }
  for (const std::string& key : record.changedKeys_) {
    if (const Value* v = record.values_.find(key))
      request.fields.set(key, *v);
    else
      request.removed.push_back(key);
  }
  return request;
}

// The two checks fail with a cloud InternalError before CloudRecord::make, which would otherwise
// raise an invalid-argument exception for the same input.
CloudRecordPtr makeServerRecord(const std::string& recordType, const CloudRecordIDPtr& id,
                                const std::string& fieldsJson, const std::string& changeTag,
                                std::optional<double> createdEpoch, std::string createdBy,
                                std::optional<double> modifiedEpoch, std::string modifiedBy) {
  if (recordType.empty()) failCloud(CloudErrorCode::InternalError, "The server's answer holds a record without a type");
  if (!id) failCloud(CloudErrorCode::InternalError, "The server's answer holds a record without an ID");
  auto record = CloudRecord::make(recordType, id);
  // The values are set before the system fields, and setting them clears the changed keys, so a
  // record built from the server starts unchanged.
  CloudRecordAccess::setValuesFromServer(*record, decodeFieldsJson(fieldsJson));
  // A missing epoch stays missing, and a present one is taken as seconds since 1970.
  auto date = [](std::optional<double> epoch) -> std::optional<Date> {
    if (!epoch) return std::nullopt;
    return Date::fromTimeIntervalSince1970(*epoch);
  };
  CloudRecordAccess::setSystemFields(*record, changeTag, date(createdEpoch), std::move(createdBy), date(modifiedEpoch),
                                     std::move(modifiedBy));
  return record;
}

}  // namespace detail
}  // namespace platform
