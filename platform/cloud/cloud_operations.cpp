/*
 * Runs the cloud database operations against the server. main() opens a CloudSession on the
 * operation's database's container, or on the default container's private database, and calls the
 * subclass's perform(); any CloudFailure thrown on the way goes to finishWithError. Each perform
 * turns its inputs into text parameters (text[] literals or JSON), calls one server routine, and
 * sorts the answer's rows into done items and per-item failures, which are then gathered into one
 * partial-failure error. Each finishWithError calls the same completion blocks with empty results
 * and the error.
 */
#include "platform/cloud/cloud_operations.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/cloud/cloud_internal.h"
#include "platform/runtime/format.h"

namespace platform {

using detail::CloudSession;
using detail::PgRows;
using nlohmann::json;

namespace {

// A text[] literal for PostgreSQL: {"a","b"} with quotes and backslashes escaped.
std::string textArray(const std::vector<std::string>& items) {
  // Each element is quoted, so commas and braces inside it stay literal: ["a\"b", "c"] gives
  // {"a\"b","c"}. An empty list gives "{}", an empty array, not NULL.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Compact output. Invalid UTF-8 is replaced with U+FFFD rather than making dump throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

ErrorPtr itemError(const PgRows& rows, int row, int codeColumn, int messageColumn) {
  // The code column's number becomes the item's error code without a range check. A NULL message
  // falls back to generic text.
  auto code = static_cast<CloudErrorCode>(rows.integer(row, codeColumn));
  return makeCloudError(code, rows.text(row, messageColumn).value_or("The item failed"));
}

}  // namespace

// --- Base ----------------------------------------------------------------------------------------

void CloudDatabaseOperation::setDatabase(CloudDatabasePtr database) { setGuarded(database_, std::move(database)); }

CloudDatabasePtr CloudDatabaseOperation::database() const { return guarded(database_); }

void CloudDatabaseOperation::setAllowsCellularAccess(bool allows) { setGuarded(allowsCellularAccess_, allows); }

bool CloudDatabaseOperation::allowsCellularAccess() const { return guarded(allowsCellularAccess_); }

void CloudDatabaseOperation::start() {
  // A cancelled operation still answers, so that its caller is never left waiting.
  if (isCancelled() && !isExecuting() && !isFinished() && !cancelReported_.exchange(true))
    finishWithError(makeCloudError(CloudErrorCode::OperationCancelled, "The operation was cancelled"));
  Operation::start();
}

void CloudDatabaseOperation::main() {
  CloudDatabasePtr database = this->database();
  if (!database) database = CloudContainer::defaultContainer()->privateCloudDatabase();
  try {
    // The session is made inside the try, so a failure to get a connection (no account, refused
    // login) also reaches finishWithError. The session is destroyed during unwinding, before the
    // handler runs.
    CloudSession session(*database->container());
    perform(session);
  } catch (const detail::CloudFailure& failure) {
    // Only CloudFailure is caught here; any other exception leaves main().
    finishWithError(failure.error);
  }
}

// --- Zones ---------------------------------------------------------------------------------------

std::shared_ptr<CloudFetchRecordZonesOperation> CloudFetchRecordZonesOperation::make(std::vector<CloudZoneID> zoneIDs) {
  auto op = platform::make<CloudFetchRecordZonesOperation>();
  op->zoneIDs_ = std::move(zoneIDs);
  return op;
}

std::shared_ptr<CloudFetchRecordZonesOperation> CloudFetchRecordZonesOperation::fetchAllRecordZonesOperation() {
  auto op = platform::make<CloudFetchRecordZonesOperation>();
  // With all_ set, perform sends NULL in place of the name list, and the server answers for every
  // zone.
  op->all_ = true;
  return op;
}

void CloudFetchRecordZonesOperation::setFetchRecordZonesCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudFetchRecordZonesOperation::perform(CloudSession& session) {
  std::vector<std::string> names;
  for (const CloudZoneID& id : zoneIDs_) names.push_back(id.zoneName);
  // Without all_, an empty zoneIDs sends "{}" and so asks for no zones.
  PgRows rows = session.exec("SELECT o_name, o_found FROM zorvel_cloud.fetch_zones($1, $2::text[])",
                             {session.containerIdentifier(), all_ ? std::nullopt : std::optional(textArray(names))});
  std::vector<CloudRecordZone> zones;
  std::vector<CloudItemError> failures;
  for (int i = 0; i < rows.count(); ++i) {
    std::string name = rows.requiredText(i, 0);
    // o_found false becomes a ZoneNotFound item error keyed by the zone name text.
    if (rows.boolean(i, 1))
      zones.emplace_back(CloudZoneID(name));
    else
      failures.push_back({Value(name), makeCloudError(CloudErrorCode::ZoneNotFound, "Zone " + name + " not found")});
  }
  // The error stays null when every zone was found, so callers can test it alone.
  ErrorPtr error = failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some record zones were not found");
  CompletionBlock completion = guarded(completion_);
  if (completion) completion(zones, error);
}

void CloudFetchRecordZonesOperation::finishWithError(const ErrorPtr& error) {
  CompletionBlock completion = guarded(completion_);
  if (completion) completion({}, error);
}

std::shared_ptr<CloudModifyRecordZonesOperation> CloudModifyRecordZonesOperation::make(
    std::vector<CloudRecordZone> zonesToSave, std::vector<CloudZoneID> zoneIDsToDelete) {
  auto op = platform::make<CloudModifyRecordZonesOperation>();
  op->save_ = std::move(zonesToSave);
  op->delete_ = std::move(zoneIDsToDelete);
  return op;
}

void CloudModifyRecordZonesOperation::setModifyRecordZonesCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudModifyRecordZonesOperation::perform(CloudSession& session) {
  std::vector<std::string> saveNames, deleteNames;
  for (const CloudRecordZone& zone : save_) saveNames.push_back(zone.zoneID.zoneName);
  for (const CloudZoneID& id : delete_) deleteNames.push_back(id.zoneName);
  PgRows rows = session.exec(
      "SELECT o_kind, o_name, o_code, o_message FROM zorvel_cloud.modify_zones($1, $2::text[], $3::text[])",
      {session.containerIdentifier(), textArray(saveNames), textArray(deleteNames)});
  std::vector<CloudRecordZone> saved;
  std::vector<CloudZoneID> deleted;
  std::vector<CloudItemError> failures;
  for (int i = 0; i < rows.count(); ++i) {
    std::string kind = rows.requiredText(i, 0), name = rows.requiredText(i, 1);
    // A nonzero o_code marks the item failed, whatever its kind; o_message gives its text.
    if (rows.integer(i, 2) != 0)
      failures.push_back({Value(name), itemError(rows, i, 2, 3)});
    else if (kind == "save")
      saved.emplace_back(CloudZoneID(name));
    else
      deleted.emplace_back(name);
  }
  ErrorPtr error =
      failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some record zones were not modified");
  CompletionBlock completion = guarded(completion_);
  if (completion) completion(saved, deleted, error);
}

void CloudModifyRecordZonesOperation::finishWithError(const ErrorPtr& error) {
  CompletionBlock completion = guarded(completion_);
  if (completion) completion({}, {}, error);
}

// --- Subscriptions -------------------------------------------------------------------------------

namespace {

void noteChannels(CloudSession& session, const std::vector<std::pair<std::string, CloudPushNotification>>& channels) {
  // The container is told only when at least one channel was found.
  if (!channels.empty()) session.container().noteSubscriptionChannels(channels);
}

}  // namespace

std::shared_ptr<CloudFetchSubscriptionsOperation> CloudFetchSubscriptionsOperation::make(
    std::vector<std::string> subscriptionIDs) {
  auto op = platform::make<CloudFetchSubscriptionsOperation>();
  op->ids_ = std::move(subscriptionIDs);
  return op;
}

std::shared_ptr<CloudFetchSubscriptionsOperation> CloudFetchSubscriptionsOperation::fetchAllSubscriptionsOperation() {
  auto op = platform::make<CloudFetchSubscriptionsOperation>();
  // all_ sends NULL in place of the ID list, as for zones.
  op->all_ = true;
  return op;
}

void CloudFetchSubscriptionsOperation::setFetchSubscriptionCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudFetchSubscriptionsOperation::perform(CloudSession& session) {
  PgRows rows = session.exec(
      "SELECT o_id, o_found, o_zone, o_content_available, o_channel FROM zorvel_cloud.fetch_subscriptions($1, "
      "$2::text[])",
      {session.containerIdentifier(), all_ ? std::nullopt : std::optional(textArray(ids_))});
  std::vector<CloudRecordZoneSubscription> found;
  std::vector<CloudItemError> failures;
  std::vector<std::pair<std::string, CloudPushNotification>> channels;
  for (int i = 0; i < rows.count(); ++i) {
    std::string id = rows.requiredText(i, 0);
    // An ID the server does not have becomes an UnknownItem failure, and its row is not read
    // further.
    if (!rows.boolean(i, 1)) {
      failures.push_back({Value(id), makeCloudError(CloudErrorCode::UnknownItem, "Subscription " + id + " not found")});
      continue;
    }
    CloudRecordZoneSubscription subscription(CloudZoneID(rows.requiredText(i, 2)), id);
    subscription.notificationInfo.shouldSendContentAvailable = rows.boolean(i, 3);
    // Only subscriptions that send content-available get a channel, and only then must o_channel
    // be present.
    if (subscription.notificationInfo.shouldSendContentAvailable)
      channels.push_back({rows.requiredText(i, 4), {session.containerIdentifier(), id, subscription.zoneID}});
    found.push_back(std::move(subscription));
  }
  // The channels are noted before the completion runs, so a caller that reacts to the result finds
  // them already followed.
  noteChannels(session, channels);
  ErrorPtr error = failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some subscriptions were not found");
  CompletionBlock completion = guarded(completion_);
  if (completion) completion(found, error);
}

void CloudFetchSubscriptionsOperation::finishWithError(const ErrorPtr& error) {
  CompletionBlock completion = guarded(completion_);
  if (completion) completion({}, error);
}

std::shared_ptr<CloudModifySubscriptionsOperation> CloudModifySubscriptionsOperation::make(
    std::vector<CloudRecordZoneSubscription> subscriptionsToSave, std::vector<std::string> subscriptionIDsToDelete) {
  auto op = platform::make<CloudModifySubscriptionsOperation>();
  op->save_ = std::move(subscriptionsToSave);
  op->delete_ = std::move(subscriptionIDsToDelete);
  return op;
}

void CloudModifySubscriptionsOperation::setModifySubscriptionsCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudModifySubscriptionsOperation::perform(CloudSession& session) {
  // Each subscription travels as {"id", "zone", "contentAvailable"}.
  json saves = json::array();
  for (const CloudRecordZoneSubscription& s : save_)
    saves.push_back({{"id", s.subscriptionID},
                     {"zone", s.zoneID.zoneName},
                     {"contentAvailable", s.notificationInfo.shouldSendContentAvailable}});
  PgRows rows = session.exec(
      "SELECT o_kind, o_id, o_code, o_message, o_channel FROM zorvel_cloud.modify_subscriptions($1, $2::jsonb, "
      "$3::text[])",
      {session.containerIdentifier(), dump(saves), textArray(delete_)});
  std::vector<CloudRecordZoneSubscription> saved;
  std::vector<std::string> deleted;
  std::vector<CloudItemError> failures;
  std::vector<std::pair<std::string, CloudPushNotification>> channels;
  // Save rows are matched to save_ by position, which assumes the server answers saves in the
  // order they were sent. With save_ = [A, B] and rows "save A" (code 0) and "save B" (code 12),
  // the result is saved [A] and failures [B].
  std::size_t saveIndex = 0;
  for (int i = 0; i < rows.count(); ++i) {
    std::string kind = rows.requiredText(i, 0), id = rows.requiredText(i, 1);
    bool isSave = kind == "save";
    // The index advances for failed saves too, so later rows stay aligned. A save row beyond save_
    // gets no subscription.
    const CloudRecordZoneSubscription* given = isSave && saveIndex < save_.size() ? &save_[saveIndex++] : nullptr;
    if (rows.integer(i, 2) != 0) {
      failures.push_back({Value(id), itemError(rows, i, 2, 3)});
    } else if (given) {
      saved.push_back(*given);
      if (given->notificationInfo.shouldSendContentAvailable)
        channels.push_back({rows.requiredText(i, 4), {session.containerIdentifier(), id, given->zoneID}});
    } else if (!isSave) {
      deleted.push_back(id);
    }
  }
  noteChannels(session, channels);
  ErrorPtr error =
      failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some subscriptions were not modified");
  CompletionBlock completion = guarded(completion_);
  if (completion) completion(saved, deleted, error);
}

void CloudModifySubscriptionsOperation::finishWithError(const ErrorPtr& error) {
  CompletionBlock completion = guarded(completion_);
  if (completion) completion({}, {}, error);
}

// --- Records -------------------------------------------------------------------------------------

std::shared_ptr<CloudModifyRecordsOperation> CloudModifyRecordsOperation::make(
    std::vector<CloudRecordPtr> recordsToSave, std::vector<CloudRecordIDPtr> recordIDsToDelete) {
  auto op = platform::make<CloudModifyRecordsOperation>();
  // Null pointers are dropped here, so every index used later refers to these filtered lists.
  for (auto& record : recordsToSave)
    if (record) op->save_.push_back(std::move(record));
  for (auto& id : recordIDsToDelete)
    if (id) op->delete_.push_back(std::move(id));
  return op;
}

void CloudModifyRecordsOperation::setSavePolicy(CloudRecordSavePolicy policy) { setGuarded(policy_, policy); }

CloudRecordSavePolicy CloudModifyRecordsOperation::savePolicy() const { return guarded(policy_); }

void CloudModifyRecordsOperation::setModifyRecordsCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

namespace {

constexpr const char* kModifyRecordsStatement =
    "SELECT o_kind, o_index, o_code, o_message, o_tag, o_created, o_created_by, o_modified, o_modified_by "
    "FROM zorvel_cloud.modify_records($1, $2::jsonb, $3::jsonb)";

// What a modification of records sends: the saves and deletions as the server's JSON, and the
// records that fail on their own because their values cannot travel.
struct ModifyRecordsRequest {
  std::string saves, deletes;
  // With save_ = [r0, r1, r2] and r1 not encodable, sent is [0, 2], and the server's save index 1
  // means r2.
  std::vector<std::size_t> sent;  // the index of each sent save among the records to save
  std::vector<CloudItemError> failures;
};

ModifyRecordsRequest modifyRecordsRequest(const std::vector<CloudRecordPtr>& save,
                                          const std::vector<CloudRecordIDPtr>& remove) {
  ModifyRecordsRequest request;
  json saves = json::array();
  for (std::size_t i = 0; i < save.size(); ++i) {
    const CloudRecordPtr& record = save[i];
    // The type, tag, changed fields and removed keys are read together, so the request reflects
    // one state of the record.
    auto values = detail::CloudRecordAccess::saveRequest(*record);
    std::string badKey;
    // A record whose values cannot be encoded fails alone with InvalidArguments naming the key,
    // and it is never sent.
    if (!detail::fieldsAreEncodable(values.fields, &badKey)) {
      request.failures.push_back(
          {Value(record->recordID()),
           makeCloudError(CloudErrorCode::InvalidArguments, "Record " + record->recordID()->recordName() +
                                                                " has a value the service cannot store under \"" +
                                                                badKey + "\"")});
      continue;
    }
    // The fields are encoded to text and parsed back, so they are embedded as a JSON object rather
    // than a string.
    json item = {{"zone", record->recordID()->zoneID().zoneName},
                 {"name", record->recordID()->recordName()},
                 {"type", values.recordType},
                 {"fields", json::parse(detail::encodeFieldsJson(values.fields))},
                 {"removed", values.removed}};
    // A record without a change tag sends no "tag" key.
    if (!values.changeTag.empty()) item["tag"] = values.changeTag;
    saves.push_back(std::move(item));
    request.sent.push_back(i);
  }
  json deletes = json::array();
  for (const CloudRecordIDPtr& id : remove)
    deletes.push_back({{"zone", id->zoneID().zoneName}, {"name", id->recordName()}});
  request.saves = dump(saves);
  request.deletes = dump(deletes);
  return request;
}

}  // namespace

void CloudModifyRecordsOperation::perform(CloudSession& session) {
  // Records whose values cannot travel fail on their own; the others go in one request.
  ModifyRecordsRequest request = modifyRecordsRequest(save_, delete_);
  std::vector<CloudItemError> failures = std::move(request.failures);
  const std::vector<std::size_t>& sent = request.sent;
  PgRows rows = session.exec(kModifyRecordsStatement, {session.containerIdentifier(), request.saves, request.deletes});

  std::vector<CloudRecordPtr> saved;
  std::vector<CloudRecordIDPtr> deleted;
  for (int row = 0; row < rows.count(); ++row) {
    std::string kind = rows.requiredText(row, 0);
    std::int64_t index = rows.integer(row, 1);
    bool isSave = kind == "save";
    // Save indices are checked against sent, and deletion indices against delete_. One out of
    // range ends the whole request with InternalError, and nothing is reported saved.
    if (index < 0 || static_cast<std::size_t>(index) >= (isSave ? sent.size() : delete_.size()))
      detail::failCloud(CloudErrorCode::InternalError, "The server answered for an item that was not sent");
    if (isSave) {
      const CloudRecordPtr& record = save_[sent[static_cast<std::size_t>(index)]];
      if (rows.integer(row, 2) != 0) {
        failures.push_back({Value(record->recordID()), itemError(rows, row, 2, 3)});
        continue;
      }
      // The caller's record is left as given. The copy gets the server's tag, dates and users, and
      // its changed keys are cleared.
      CloudRecordPtr stored = record->copyRecord();
      // A NULL epoch column gives no date.
      auto date = [](std::optional<double> epoch) -> std::optional<Date> {
        if (!epoch) return std::nullopt;
        return Date::fromTimeIntervalSince1970(*epoch);
      };
      detail::CloudRecordAccess::setSystemFields(*stored, rows.requiredText(row, 4), date(rows.number(row, 5)),
                                                 rows.text(row, 6).value_or(""), date(rows.number(row, 7)),
                                                 rows.text(row, 8).value_or(""));
      detail::CloudRecordAccess::clearChangedKeys(*stored);
      saved.push_back(std::move(stored));
    } else {
      const CloudRecordIDPtr& id = delete_[static_cast<std::size_t>(index)];
      if (rows.integer(row, 2) != 0)
        failures.push_back({Value(id), itemError(rows, row, 2, 3)});
      else
        deleted.push_back(id);
    }
  }
  ErrorPtr error =
      failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some records were not saved or deleted");
  CompletionBlock completion = guarded(completion_);
  if (completion) completion(saved, deleted, error);
}

void CloudModifyRecordsOperation::finishWithError(const ErrorPtr& error) {
  CompletionBlock completion = guarded(completion_);
  if (completion) completion({}, {}, error);
}

std::shared_ptr<CloudTrialModifyRecordsOperation> CloudTrialModifyRecordsOperation::make(
    std::vector<Modification> modifications) {
  auto op = platform::make<CloudTrialModifyRecordsOperation>();
  for (Modification& modification : modifications) {
    // Null entries are removed from each modification before it is stored.
    std::erase(modification.recordsToSave, nullptr);
    std::erase(modification.recordIDsToDelete, nullptr);
    op->modifications_.push_back(std::move(modification));
  }
  return op;
}

void CloudTrialModifyRecordsOperation::setTrialCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudTrialModifyRecordsOperation::perform(CloudSession& session) {
  // Nothing of the transaction is kept, pushes included (NOTIFY waits for a commit). A failure that
  // ends the trial leaves it open: the session is then not lent again, and the server rolls it back
  // as the session closes.
  std::vector<ErrorPtr> answers;
  // All modifications run in one transaction, which is always rolled back at the end.
  session.exec("BEGIN");
  for (const Modification& modification : modifications_) {
    const ModifyRecordsRequest request =
        modifyRecordsRequest(modification.recordsToSave, modification.recordIDsToDelete);
    // A failed statement aborts a PostgreSQL transaction; rolling back to this savepoint lets the
    // next modification run.
    session.exec("SAVEPOINT zorvel_trial");
    try {
      // Only a failure that ends the statement becomes an answer; the per-item codes in the
      // returned rows are not read.
      session.exec(kModifyRecordsStatement, {session.containerIdentifier(), request.saves, request.deletes});
      answers.push_back(nullptr);
    } catch (const detail::CloudFailure& failure) {
      // The connection lost ends the trial: no answer after it would be of the same server state.
      if (failure.error && (isCloudError(*failure.error, CloudErrorCode::NetworkFailure) ||
                            isCloudError(*failure.error, CloudErrorCode::NetworkUnavailable)))
        throw;
      answers.push_back(failure.error);
    }
    // The rollback runs after a success too, so each modification is tried against the state
    // before any of them.
    session.exec("ROLLBACK TO SAVEPOINT zorvel_trial");
  }
  session.exec("ROLLBACK");
  CompletionBlock completion = guarded(completion_);
  // There is one answer per stored modification, in order: null where the statement ran, its error
  // where it failed.
  if (completion) completion(answers, nullptr);
}

void CloudTrialModifyRecordsOperation::finishWithError(const ErrorPtr& error) {
  CompletionBlock completion = guarded(completion_);
  if (completion) completion({}, error);
}

// --- Zone changes --------------------------------------------------------------------------------

namespace {

// Whether the change token has the form the server gives it: the zone's incarnation (32 hexadecimal
// digits), a colon and a change number.
bool isZoneChangeToken(std::string_view token) {
  // Needs at least 34 characters: 32 lowercase hex digits, a colon at position 32, then one or
  // more decimal digits. Uppercase hex is rejected.
  if (token.size() < 34 || token[32] != ':') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(token.begin(), token.begin() + 32, hex) && std::all_of(token.begin() + 33, token.end(), digit);
}

// The error of a fetch whose change token the server found expired, marked (kCloudZoneMadeAnewKey)
// when the token is of another incarnation of the zone than the one the server has now: the zone
// was removed and made again since. A token purged past, or of no shape the server gives, is left
// unmarked. Asking the zone's incarnation fails as requests do (the zone gone meanwhile, the
// connection lost), and that failure is then the answer: whether the zone was made anew is not
// known, and the fetch is to be tried again.
ErrorPtr expiredTokenError(CloudSession& session, const CloudZoneID& zoneID, const CloudServerChangeToken& token,
                           const ErrorPtr& expired) {
  const std::string& text = token.tokenString();
  if (!isZoneChangeToken(text)) return expired;
  // A NULL token and a limit of 1 ask only for the zone row, whose o_name is the zone's current
  // incarnation.
  PgRows rows = session.exec("SELECT o_name FROM zorvel_cloud.fetch_changes($1, $2, NULL, 1) WHERE o_kind = 'zone'",
                             {session.containerIdentifier(), zoneID.zoneName});
  if (rows.count() < 1)
    detail::failCloud(CloudErrorCode::InternalError,
                      "The server's answer about zone " + zoneID.zoneName + " is malformed");
  // The same incarnation means the token was purged past, so the error stays unmarked.
  if (rows.requiredText(0, 0) == text.substr(0, 32)) return expired;
  ValueDictionary info = expired->userInfo().asDictionary();
  info.set(std::string(kCloudZoneMadeAnewKey), Value(true));
  // The error is rebuilt with the same domain and code, plus the mark.
  return Error::make(expired->domain(), expired->code(), Value(std::move(info)));
}

}  // namespace

std::shared_ptr<CloudFetchRecordZoneChangesOperation> CloudFetchRecordZoneChangesOperation::make(
    std::vector<CloudZoneID> zoneIDs, std::map<CloudZoneID, CloudFetchRecordZoneChangesOptions> optionsByZoneID) {
  auto op = platform::make<CloudFetchRecordZoneChangesOperation>();
  op->zoneIDs_ = std::move(zoneIDs);
  op->options_ = std::move(optionsByZoneID);
  return op;
}

void CloudFetchRecordZoneChangesOperation::setRecordChangedBlock(RecordChangedBlock block) {
  setGuarded(changed_, std::move(block));
}

void CloudFetchRecordZoneChangesOperation::setRecordWithIDWasDeletedBlock(RecordDeletedBlock block) {
  setGuarded(deleted_, std::move(block));
}

void CloudFetchRecordZoneChangesOperation::setRecordZoneFetchCompletionBlock(ZoneCompletionBlock block) {
  setGuarded(zoneCompletion_, std::move(block));
}

void CloudFetchRecordZoneChangesOperation::setFetchRecordZoneChangesCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudFetchRecordZoneChangesOperation::perform(CloudSession& session) {
  RecordChangedBlock changed = guarded(changed_);
  RecordDeletedBlock deleted = guarded(deleted_);
  ZoneCompletionBlock zoneCompletion = guarded(zoneCompletion_);
  CompletionBlock completion = guarded(completion_);
  std::vector<CloudItemError> failures;
  for (const CloudZoneID& zoneID : zoneIDs_) {
    CloudFetchRecordZoneChangesOptions options;
    if (auto it = options_.find(zoneID); it != options_.end()) options = it->second;
    // A resultsLimit of 0 uses the default page size; a larger limit is capped at
    // kCloudLargestChangesPageSize.
    std::uint32_t limit = options.resultsLimit ? std::min(options.resultsLimit, kCloudLargestChangesPageSize)
                                               : kCloudDefaultChangesPageSize;
    struct Change {
      CloudRecordPtr record;       // a changed record, or
      CloudRecordIDPtr deletedID;  // a deleted one with its type
      std::string deletedType;
    };
    // Changes are collected first, so a malformed row partway through delivers nothing for this
    // zone.
    std::vector<Change> changes;
    CloudServerChangeTokenPtr token;
    bool moreComing = false;
    try {
      PgRows rows = session.exec(
          "SELECT o_kind, o_name, o_type, o_fields, o_tag, o_created, o_created_by, o_modified, o_modified_by, "
          "o_number "
          "FROM zorvel_cloud.fetch_changes($1, $2, $3, $4)",
          {session.containerIdentifier(), zoneID.zoneName,
           options.previousServerChangeToken ? std::optional(options.previousServerChangeToken->tokenString())
                                             : std::nullopt,
           std::to_string(limit)});
      // The first row describes the zone: o_name holds its incarnation and o_number its last
      // change number.
      if (rows.count() < 1 || rows.requiredText(0, 0) != "zone")
        detail::failCloud(CloudErrorCode::InternalError,
                          "The server's answer about zone " + zoneID.zoneName + " is malformed");
      std::string incarnation = rows.requiredText(0, 1);
      std::int64_t last = rows.integer(0, 9);
      int changeRows = rows.count() - 1;
      // One change row more than the limit signals more to come, and that extra row is not
      // delivered. With limit 100 and 101 change rows, 100 are delivered and moreComing is true.
      moreComing = changeRows > static_cast<int>(limit);
      int delivered = moreComing ? static_cast<int>(limit) : changeRows;
      for (int row = 1; row <= delivered; ++row) {
        std::string kind = rows.requiredText(row, 0);
        auto id = CloudRecordID::make(rows.requiredText(row, 1), zoneID);
        if (kind == "deleted") {
          // A deleted row carries the record's type in o_type and no fields.
          changes.push_back({nullptr, id, rows.requiredText(row, 2)});
        } else {
          changes.push_back(
              {detail::makeServerRecord(rows.requiredText(row, 2), id, rows.requiredText(row, 3),
                                        rows.requiredText(row, 4), rows.number(row, 5), rows.text(row, 6).value_or(""),
                                        rows.number(row, 7), rows.text(row, 8).value_or("")),
               nullptr,
               {}});
        }
        // When more is coming, the token ends at the last delivered change rather than the zone's
        // latest, so the next fetch resumes after it.
        if (moreComing) last = rows.integer(row, 9);
      }
      // The token has the incarnation:number form that isZoneChangeToken checks.
      token = CloudServerChangeToken::make(incarnation + ":" + std::to_string(last));
    } catch (const detail::CloudFailure& failure) {
      ErrorPtr error = failure.error;
      // Only an expired token the caller actually sent is checked for a zone made anew.
      if (error && isCloudError(*error, CloudErrorCode::ChangeTokenExpired) && options.previousServerChangeToken) {
        try {
          error = expiredTokenError(session, zoneID, *options.previousServerChangeToken, error);
        } catch (const detail::CloudFailure& asking) {
          // If asking about the zone fails, that failure becomes this zone's answer.
          error = asking.error;
        }
      }
      // Failures are keyed by zone name, and the remaining zones are still fetched.
      failures.push_back({Value(zoneID.zoneName), error});
      if (zoneCompletion) zoneCompletion(zoneID, nullptr, false, error);
      continue;
    }
    // In the order they were made (each record once, in its latest state).
    for (const Change& change : changes) {
      // Changed and deleted records come through their blocks in row order, before the zone's
      // completion.
      if (change.record && changed) changed(change.record);
      if (change.deletedID && deleted) deleted(change.deletedID, change.deletedType);
    }
    // The zone's completion carries its new token and whether another page is waiting.
    if (zoneCompletion) zoneCompletion(zoneID, token, moreComing, nullptr);
  }
  ErrorPtr error =
      failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some zones' changes were not fetched");
  if (completion) completion(error);
}

void CloudFetchRecordZoneChangesOperation::finishWithError(const ErrorPtr& error) {
  ZoneCompletionBlock zoneCompletion = guarded(zoneCompletion_);
  CompletionBlock completion = guarded(completion_);
  // Every zone asked for gets its zone completion with the error, so none is left waiting.
  for (const CloudZoneID& zoneID : zoneIDs_)
    if (zoneCompletion) zoneCompletion(zoneID, nullptr, false, error);
  if (completion) completion(error);
}

// --- Fetch records -------------------------------------------------------------------------------

std::shared_ptr<CloudFetchRecordsOperation> CloudFetchRecordsOperation::make(std::vector<CloudRecordIDPtr> recordIDs) {
  auto op = platform::make<CloudFetchRecordsOperation>();
  for (auto& id : recordIDs)
    if (id) op->ids_.push_back(std::move(id));
  return op;
}

void CloudFetchRecordsOperation::setPerRecordCompletionBlock(PerRecordCompletionBlock block) {
  setGuarded(perRecord_, std::move(block));
}

void CloudFetchRecordsOperation::setFetchRecordsCompletionBlock(CompletionBlock block) {
  setGuarded(completion_, std::move(block));
}

void CloudFetchRecordsOperation::perform(CloudSession& session) {
  json items = json::array();
  for (const CloudRecordIDPtr& id : ids_)
    items.push_back({{"zone", id->zoneID().zoneName}, {"name", id->recordName()}});
  PgRows rows = session.exec(
      "SELECT o_index, o_code, o_message, o_type, o_fields, o_tag, o_created, o_created_by, o_modified, o_modified_by "
      "FROM zorvel_cloud.fetch_records($1, $2::jsonb)",
      {session.containerIdentifier(), dump(items)});
  // The server must answer one row per ID, and each row's o_index must equal its position;
  // otherwise the whole fetch fails with InternalError.
  if (rows.count() != static_cast<int>(ids_.size()))
    detail::failCloud(CloudErrorCode::InternalError, "The server answered for another number of records than asked");
  std::vector<CloudRecordPtr> records;
  std::vector<std::pair<CloudRecordPtr, ErrorPtr>> results;
  std::vector<CloudItemError> failures;
  for (int row = 0; row < rows.count(); ++row) {
    std::int64_t index = rows.integer(row, 0);
    if (index != row) detail::failCloud(CloudErrorCode::InternalError, "The server answered out of order");
    const CloudRecordIDPtr& id = ids_[static_cast<std::size_t>(index)];
    // A nonzero o_code fails this record alone; the rest are still built.
    if (rows.integer(row, 1) != 0) {
      ErrorPtr error = itemError(rows, row, 1, 2);
      failures.push_back({Value(id), error});
      results.emplace_back(nullptr, error);
      continue;
    }
    auto record = detail::makeServerRecord(
        rows.requiredText(row, 3), id, rows.requiredText(row, 4), rows.requiredText(row, 5), rows.number(row, 6),
        rows.text(row, 7).value_or(""), rows.number(row, 8), rows.text(row, 9).value_or(""));
    records.push_back(record);
    results.emplace_back(record, nullptr);
  }
  PerRecordCompletionBlock perRecord = guarded(perRecord_);
  CompletionBlock completion = guarded(completion_);
  // Per-record blocks run only after every row has been read, in the order of the IDs asked for.
  if (perRecord)
    for (std::size_t i = 0; i < results.size(); ++i) perRecord(results[i].first, ids_[i], results[i].second);
  ErrorPtr error = failures.empty() ? nullptr : makeCloudPartialFailure(failures, "Some records were not fetched");
  if (completion) completion(records, error);
}

void CloudFetchRecordsOperation::finishWithError(const ErrorPtr& error) {
  PerRecordCompletionBlock perRecord = guarded(perRecord_);
  CompletionBlock completion = guarded(completion_);
  if (perRecord)
    for (const CloudRecordIDPtr& id : ids_) perRecord(nullptr, id, error);
  if (completion) completion({}, error);
}

}  // namespace platform
