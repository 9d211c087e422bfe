#include "app/cloud/ZRVCloudKitManagerOperations.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.h"
#include "app/ZRVLogManager.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/cloud/ZRVCloudKitManagerInternal.h"
#include "app/model/ZRVEvent.h"
#include "platform/cloud/cloud_operations.h"

using platform::CloudErrorCode;
using platform::CloudRecordIDPtr;
using platform::CloudRecordPtr;
using platform::ErrorPtr;

namespace {

std::string describe(const ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }

bool hasCode(const ErrorPtr& error, CloudErrorCode code) { return error && platform::isCloudError(*error, code); }

std::shared_ptr<DizEvozidizCloudKitTransaction> cloudTransaction(DizEvozidizReadTransaction& transaction) {
  return std::dynamic_pointer_cast<DizEvozidizCloudKitTransaction>(transaction.ext(ZRVCloudKitExtensionName));
}

const DZCKDatabaseIdentifier kPrivate{std::string(ZRVCloudKitPrivateDatabaseIdentifier)};

// The cloud sync extension registered with the connection's database, or null.
DizEvozidizCloudKitPtr registeredCloudKit(DizEvozidizConnection& connection) {
  DizEvozidiz::Ptr database = connection.database();
  return database
             ? std::dynamic_pointer_cast<DizEvozidizCloudKit>(database->registeredExtension(ZRVCloudKitExtensionName))
             : nullptr;
}

// Waits (at most 10 s) until the extension has no upload in flight. Without it, a download of this
// store's own upload that arrives before the upload's outcome is written carries an unknown change
// tag, and merging it would put back the value before a newer local edit and drop that edit.
void waitForUploadsToSettle(DizEvozidizConnection& connection) {
  auto extension = registeredCloudKit(connection);
  if (!extension) return;
  const platform::Date end = platform::Date::now().addingTimeInterval(10);
  while (extension->numberOfInFlightChangeSets() > 0 && platform::Date::now().timeIntervalSince(end) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

platform::CloudZoneID ZRVCloudKitZoneID() { return platform::CloudZoneID(std::string(ZRVCloudKitZoneName)); }

// ---- Token storage ----

platform::CloudServerChangeTokenPtr ZRVCloudKitPreviousServerChangeToken(DizEvozidizConnection& connection) {
  platform::CloudServerChangeTokenPtr token;
  connection.readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    token = transaction.objectForKey(ZRVCloudKitTokenKey, ZRVCloudKitTokenCollection)
                .as<platform::CloudServerChangeToken>();
  });
  return token;
}

bool ZRVCloudKitDropServerChangeToken(DizEvozidizConnection& connection) {
  return connection.readWriteWithBlock([](DizEvozidizReadWriteTransaction& transaction) {
    transaction.removeObjectForKey(ZRVCloudKitTokenKey, ZRVCloudKitTokenCollection);
  });
}

bool ZRVCloudKitStoreServerChangeToken(DizEvozidizConnection& connection,
                                       const platform::CloudServerChangeTokenPtr& token, platform::ErrorPtr* error) {
  return connection.readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& transaction) { ZRVCloudKitStoreServerChangeToken(token, transaction); },
      error);
}

void ZRVCloudKitStoreServerChangeToken(const platform::CloudServerChangeTokenPtr& token,
                                       DizEvozidizReadWriteTransaction& transaction) {
  if (token)
    transaction.setObject(platform::Value(token), ZRVCloudKitTokenKey, ZRVCloudKitTokenCollection);
  else
    transaction.removeObjectForKey(ZRVCloudKitTokenKey, ZRVCloudKitTokenCollection);
}

bool ZRVCloudKitReconnectEvents(DizEvozidizConnection& connection, const std::vector<std::string>& uuids) {
  // First the records are forgotten and committed, which also takes their queued changes (made on
  // the server's old version, with its stale change tag) off the upload queue; only then are the
  // events stored again, so that each becomes a new record with every field. Were both done in
  // one transaction, the record would stay linked and its stale version be queued once more.
  const bool detached = connection.readWriteWithBlock([&](DizEvozidizReadWriteTransaction& transaction) {
    auto cloud = cloudTransaction(transaction);
    if (!cloud) return;
    for (const std::string& uuid : uuids) cloud->detachRecordForKey(uuid, ZRVCloudKitEventsCollection, true, false);
  });
  if (!detached) return false;
  // A row without a record is offered to the record handler again at its next write, so a failure
  // here loses nothing that a later edit would not send.
  return connection.readWriteWithBlock([&](DizEvozidizReadWriteTransaction& transaction) {
    for (const std::string& uuid : uuids) {
      auto event = transaction.objectForKey(uuid, ZRVCloudKitEventsCollection).as<ZRVEvent>();
      if (!event) continue;
      transaction.setObject(platform::Value(event->copy()), uuid, ZRVCloudKitEventsCollection);
    }
  });
}

std::string ZRVCloudKitDescribeEvents(DizEvozidizConnection& connection, const std::vector<std::string>& uuids,
                                      std::size_t most) {
  std::string described;
  connection.readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    for (std::size_t i = 0; i < uuids.size() && i < most; ++i) {
      auto event = transaction.objectForKey(uuids[i], ZRVCloudKitEventsCollection).as<ZRVEvent>();
      described += (i == 0 ? "" : ", ") + uuids[i];
      if (event && event->name()) described += " \"" + *event->name() + "\"";
    }
  });
  if (uuids.size() > most) described += " and " + std::to_string(uuids.size() - most) + " more";
  return described;
}

// ---- Checks ----

ZRVCloudKitManagerCheckOperation::Answer ZRVCloudKitManagerCheckOperation::answerForError(const ErrorPtr& error,
                                                                                          CloudErrorCode missingCode) {
  if (!error) return {true, nullptr};
  if (hasCode(error, CloudErrorCode::NetworkUnavailable) || hasCode(error, CloudErrorCode::NetworkFailure))
    return {false, ZRVCloudKitManager::networkError()};
  if (hasCode(error, CloudErrorCode::NotAuthenticated)) return {false, ZRVCloudKitManager::authenticationError(error)};
  if (hasCode(error, CloudErrorCode::ServerRejectedRequest)) return {false, ZRVCloudKitManager::serverRejectError()};
  if (hasCode(error, CloudErrorCode::PartialFailure)) {
    const auto items = platform::cloudPartialErrors(*error);
    bool missing = false;
    for (const auto& item : items) {
      if (hasCode(item.error, CloudErrorCode::NotAuthenticated))
        return {false, ZRVCloudKitManager::authenticationError(item.error)};
      if (hasCode(item.error, missingCode)) missing = true;
    }
    if (missing) return {false, nullptr};
  }
  return {false, ZRVCloudKitManager::cloudKitError(error)};
}

void ZRVCloudKitManagerCheckOperation::tell(bool succeed, const ErrorPtr& error) {
  if (auto delegate = delegate_.lock())
    delegate->cloudKitManagerCheckOperation(
        std::static_pointer_cast<ZRVCloudKitManagerCheckOperation>(shared_from_this()), succeed, error);
}

void ZRVCloudKitManagerCheckOperation::completeSuccessful(bool exists) {
  if (finishOperation()) tell(exists, nullptr);
}

void ZRVCloudKitManagerCheckOperation::completeWithError(const ErrorPtr& error) {
  if (isFinished()) return;
  ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error, "%{public}@ - %{public}@, error: %{public}@",
         objectClass().name(), "completeWithError:", describe(error));
  if (finishOperation()) tell(false, error);
}

void ZRVCloudKitManagerCheckOperation::cancelled() {
  if (isExecuting() || isFinished()) return;
  ZRVAsyncOperation::cancelled();
  tell(false, nullptr);
}

void ZRVCloudKitManagerCheckOperation::finishWithAnswer(const Answer& answer) {
  if (answer.error)
    completeWithError(answer.error);
  else
    completeSuccessful(answer.exists);
}

void ZRVCloudKitManagerCheckZoneOperation::main() {
  auto self = std::static_pointer_cast<ZRVCloudKitManagerCheckZoneOperation>(shared_from_this());
  auto request = platform::CloudFetchRecordZonesOperation::make({ZRVCloudKitZoneID()});
  request->setAllowsCellularAccess(true);
  request->setFetchRecordZonesCompletionBlock([self](const auto&, const ErrorPtr& error) {
    self->finishWithAnswer(answerForError(error, CloudErrorCode::ZoneNotFound));
  });
  database()->addOperation(request);
}

void ZRVCloudKitManagerCheckSubscribtionOperation::main() {
  auto self = std::static_pointer_cast<ZRVCloudKitManagerCheckSubscribtionOperation>(shared_from_this());
  auto request = platform::CloudFetchSubscriptionsOperation::make({std::string(ZRVCloudKitSubscriptionID)});
  request->setFetchSubscriptionCompletionBlock([self](const auto&, const ErrorPtr& error) {
    self->finishWithAnswer(answerForError(error, CloudErrorCode::UnknownItem));
  });
  database()->addOperation(request);
}

// ---- Set-up ----

ErrorPtr ZRVCloudKitManagerSetupOperation::errorForError(const ErrorPtr& error) {
  if (!error) return nullptr;
  if (hasCode(error, CloudErrorCode::NetworkUnavailable) || hasCode(error, CloudErrorCode::NetworkFailure))
    return ZRVCloudKitManager::networkError();
  if (hasCode(error, CloudErrorCode::NotAuthenticated)) return ZRVCloudKitManager::authenticationError(error);
  return ZRVCloudKitManager::cloudKitError(error);
}

void ZRVCloudKitManagerSetupOperation::tell(bool succeed, const ErrorPtr& error) {
  if (auto delegate = delegate_.lock())
    delegate->cloudKitManagerSetupOperation(
        std::static_pointer_cast<ZRVCloudKitManagerSetupOperation>(shared_from_this()), succeed, error);
}

bool ZRVCloudKitManagerSetupOperation::finishIfCancelled() {
  if (!isCancelled()) return false;
  // Started, then cancelled: it finishes without sending its request, and says so.
  if (finishOperation()) tell(false, nullptr);
  return true;
}

void ZRVCloudKitManagerSetupOperation::complete() {
  if (finishOperation()) tell(true, nullptr);
}

void ZRVCloudKitManagerSetupOperation::completeWithError(const ErrorPtr& error) {
  if (isFinished()) return;
  ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error, "%{public}@ - %{public}@, error: %{public}@",
         objectClass().name(), "completeWithError:", describe(error));
  if (finishOperation()) tell(false, error);
}

void ZRVCloudKitManagerSetupOperation::cancelled() {
  if (isExecuting() || isFinished()) return;
  ZRVAsyncOperation::cancelled();
  tell(false, nullptr);
}

void ZRVCloudKitManagerSetupOperation::finishWithError(const ErrorPtr& cloudError) {
  if (ErrorPtr error = errorForError(cloudError))
    completeWithError(error);
  else
    complete();
}

void ZRVCloudKitManagerCreateZoneOperation::main() {
  if (finishIfCancelled()) return;
  auto self = std::static_pointer_cast<ZRVCloudKitManagerCreateZoneOperation>(shared_from_this());
  auto request = platform::CloudModifyRecordZonesOperation::make(
      {platform::CloudRecordZone(std::string(ZRVCloudKitZoneName))}, {});
  request->setAllowsCellularAccess(true);
  request->setModifyRecordZonesCompletionBlock(
      [self](const auto&, const auto&, const ErrorPtr& error) { self->finishWithError(error); });
  database()->addOperation(request);
}

void ZRVCloudKitManagerCreateZoneSubscriptionOperation::main() {
  if (finishIfCancelled()) return;
  auto self = std::static_pointer_cast<ZRVCloudKitManagerCreateZoneSubscriptionOperation>(shared_from_this());
  platform::CloudRecordZoneSubscription subscription(ZRVCloudKitZoneID(), std::string(ZRVCloudKitSubscriptionID));
  subscription.notificationInfo.shouldSendContentAvailable = true;
  auto request = platform::CloudModifySubscriptionsOperation::make({subscription}, {});
  request->setAllowsCellularAccess(true);
  request->setModifySubscriptionsCompletionBlock(
      [self](const auto&, const auto&, const ErrorPtr& error) { self->finishWithError(error); });
  database()->addOperation(request);
}

void ZRVCloudKitManagerFetchChangesAfterLaunchOperation::main() {
  if (finishIfCancelled()) return;
  auto self = std::static_pointer_cast<ZRVCloudKitManagerFetchChangesAfterLaunchOperation>(shared_from_this());
  // Only the carrier of the fetch; never queued.
  auto carrier = platform::make<ZRVCloudKitManagerFetchRecordChangesOperation>(database(), connection_);
  carrier->fetchRecordChangesCompletionHandler([self](std::uint64_t result, const ErrorPtr& error) {
    if (result == ZRVCloudKitFetchResultFailed)
      self->completeWithError(error ? error : ZRVCloudKitManager::cloudKitError(nullptr));
    else
      self->complete();
  });
}

// ---- Fetches ----

namespace {
std::atomic<std::uint64_t> fetchSequence{0};
}

ZRVCloudKitManagerFetchOperation::ZRVCloudKitManagerFetchOperation(platform::CloudDatabasePtr database,
                                                                   DizEvozidizConnection::Ptr connection)
    : createdAt_(platform::Date::now()),
      sequence_(++fetchSequence),
      database_(std::move(database)),
      connection_(std::move(connection)) {}

void ZRVCloudKitManagerFetchRecordChangesOperation::setResultBlock(ResultBlock block) {
  platform::MutexLock lock(blockMutex_);
  resultBlock_ = std::move(block);
}

ZRVCloudKitManagerFetchRecordChangesOperation::ResultBlock ZRVCloudKitManagerFetchRecordChangesOperation::resultBlock()
    const {
  platform::MutexLock lock(blockMutex_);
  return resultBlock_;
}

platform::ErrorPtr ZRVCloudKitManagerFetchRecordChangesOperation::error() const {
  platform::MutexLock lock(blockMutex_);
  return error_;
}

void ZRVCloudKitManagerFetchRecordChangesOperation::main() {
  auto self = std::static_pointer_cast<ZRVCloudKitManagerFetchRecordChangesOperation>(shared_from_this());
  fetchRecordChangesCompletionHandler([self](std::uint64_t result, const ErrorPtr& error) {
    {
      platform::MutexLock lock(self->blockMutex_);
      self->error_ = error;
    }
    if (auto block = self->resultBlock()) block(result);
    self->complete();
  });
}

namespace {

// What one pass collects; touched only by the blocks of that pass's request.
struct Pass {
  std::vector<CloudRecordIDPtr> deleted;
  std::vector<CloudRecordPtr> changed;
};

bool isSameToken(const platform::CloudServerChangeTokenPtr& a, const platform::CloudServerChangeTokenPtr& b) {
  return a ? b && a->isEqual(*b) : !b;
}

platform::CloudServerChangeTokenPtr storedToken(DizEvozidizReadTransaction& transaction) {
  return transaction.objectForKey(ZRVCloudKitTokenKey, ZRVCloudKitTokenCollection)
      .as<platform::CloudServerChangeToken>();
}

// A fetch from `used` met an expired token. Unless another fetch has stored a token since (the
// fetch then goes on from that one), the token is dropped, and when it was of a zone made anew
// since, every event this store had a record of on the zone that went (a record with a change tag)
// is listed with that change tag, in the same transaction. `listed` gets how many; `error` the
// store's error when the transaction fails.
bool dropExpiredToken(DizEvozidizConnection& connection, const platform::CloudServerChangeTokenPtr& used,
                      bool zoneMadeAnew, std::size_t& listed, platform::ErrorPtr* error) {
  return connection.readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& transaction) {
        if (!isSameToken(storedToken(transaction), used)) return;
        transaction.removeObjectForKey(ZRVCloudKitTokenKey, ZRVCloudKitTokenCollection);
        auto cloud = zoneMadeAnew ? cloudTransaction(transaction) : nullptr;
        if (!cloud) return;
        std::vector<std::pair<std::string, std::string>> linked;
        transaction.enumerateKeysInCollection(ZRVCloudKitEventsCollection, [&](const std::string& key, bool&) {
          const CloudRecordPtr record = cloud->recordForKey(key, ZRVCloudKitEventsCollection);
          if (record && !record->recordChangeTag().empty()) linked.emplace_back(key, record->recordChangeTag());
        });
        for (const auto& [key, changeTag] : linked)
          transaction.setObject(platform::Value(changeTag), key, ZRVCloudKitZoneMadeAnewCollection);
        listed = linked.size();
      },
      error);
}

// Inside a page's transaction, before its token is stored: the events the page downloaded are held
// by the zone, so none of them is sent to it again as one it lacks. Only for a page that goes on
// from the token stored (a fetch of the zone that went, applied late, says nothing of the new one).
void forgetListedEventsTheZoneHolds(const std::vector<CloudRecordPtr>& records,
                                    const platform::CloudServerChangeTokenPtr& used,
                                    DizEvozidizReadWriteTransaction& transaction) {
  if (records.empty() || transaction.numberOfKeysInCollection(ZRVCloudKitZoneMadeAnewCollection) == 0) return;
  if (!isSameToken(storedToken(transaction), used)) return;
  for (const CloudRecordPtr& record : records)
    if (record && record->recordID())
      transaction.removeObjectForKey(record->recordID()->recordName(), ZRVCloudKitZoneMadeAnewCollection);
}

// Once a fetch has ended: every event listed as held by a zone that was made anew since, whose
// record is still the one of the zone that went (the new zone, fetched from its start, did not
// hold it) or that a resend left without one, is sent to the new zone as a new record, and the
// entries go. False when the store could not be written: the entries stay for the next fetch.
// `sent` gets those events' uuids.
bool sendEventsTheZoneMadeAnewLacks(DizEvozidizConnection& connection, std::vector<std::string>& sent) {
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<std::string> lacking;
  connection.readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    if (transaction.numberOfKeysInCollection(ZRVCloudKitZoneMadeAnewCollection) == 0) return;
    transaction.enumerateKeysAndObjectsInCollection(
        ZRVCloudKitZoneMadeAnewCollection, [&](const std::string& key, const platform::Value& changeTag, bool&) {
          listed.emplace_back(key, changeTag.isString() ? changeTag.asString() : std::string());
        });
    auto cloud = cloudTransaction(transaction);
    if (!cloud) return;
    for (const auto& [key, changeTag] : listed) {
      if (!transaction.hasObjectForKey(key, ZRVCloudKitEventsCollection)) continue;  // deleted since
      const CloudRecordPtr record = cloud->recordForKey(key, ZRVCloudKitEventsCollection);
      if (!record || record->recordChangeTag() == changeTag) lacking.push_back(key);
    }
  });
  sent = lacking;
  if (listed.empty()) return true;
  if (!lacking.empty() && !ZRVCloudKitReconnectEvents(connection, lacking)) return false;
  return connection.readWriteWithBlock([&](DizEvozidizReadWriteTransaction& transaction) {
    for (const auto& [key, changeTag] : listed) {
      // Listed again meanwhile, for a zone made anew once more: it stays for that one.
      const platform::Value now = transaction.objectForKey(key, ZRVCloudKitZoneMadeAnewCollection);
      if (now.isString() && now.asString() == changeTag)
        transaction.removeObjectForKey(key, ZRVCloudKitZoneMadeAnewCollection);
    }
  });
}

// The fetch's changes were not stored: `storeError` (null where the store gave none) as the
// failure of the fetch, told as such rather than as the server's.
platform::ErrorPtr notStored(DizEvozidizConnection& connection, const platform::ErrorPtr& storeError) {
  const DizEvozidiz::Ptr store = connection.database();
  const std::filesystem::path folder =
      store ? std::filesystem::path(store->databasePath()).parent_path() : std::filesystem::path();
  return ZRVCloudKitManager::notStoredError(storeError, folder);
}

}  // namespace

void ZRVCloudKitManagerFetchRecordChangesOperation::fetchRecordChangesCompletionHandler(CompletionHandler handler) {
  auto self = std::static_pointer_cast<ZRVCloudKitManagerFetchRecordChangesOperation>(shared_from_this());
  platform::CloudFetchRecordZoneChangesOptions options;
  options.previousServerChangeToken = ZRVCloudKitPreviousServerChangeToken(*connection());
  const platform::CloudServerChangeTokenPtr used = options.previousServerChangeToken;
  const platform::CloudZoneID zone = ZRVCloudKitZoneID();
  auto request = platform::CloudFetchRecordZoneChangesOperation::make({zone}, {{zone, options}});
  request->setAllowsCellularAccess(true);
  auto pass = std::make_shared<Pass>();
  // Read before the server is asked: deletions uploaded later may postdate what it answers.
  std::optional<std::uint64_t> outcomesBefore;
  if (auto extension = registeredCloudKit(*connection())) outcomesBefore = extension->uploadOutcomeCount();
  request->setRecordWithIDWasDeletedBlock([pass](const CloudRecordIDPtr& recordID, const std::string& recordType) {
    if (recordType == ZRVCloudKitRecordType) pass->deleted.push_back(recordID);
  });
  request->setRecordChangedBlock([pass](const CloudRecordPtr& record) { pass->changed.push_back(record); });
  // The fetch has ended: what a zone made anew lacks is sent to it, then the handler hears `result`.
  const auto finish = [self, handler](std::uint64_t result) {
    std::vector<std::string> sent;
    if (!sendEventsTheZoneMadeAnewLacks(*self->connection(), sent)) {
      ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
             "%{public}@ - %{public}@ the events the zone made anew lacks could not be queued to be sent again",
             self->objectClass().name(), "sendEventsTheZoneMadeAnewLacks");
      handler(ZRVCloudKitFetchResultFailed, notStored(*self->connection(), nullptr));
      return;
    }
    // The new zone lacks them: another computer did not send them there, or deleted them while
    // this one did not hear of it (the word of it went with the zone that was removed), which this
    // one cannot tell apart. Either way they are on every computer again, and the log says which,
    // and that a deletion may be undone so.
    if (!sent.empty())
      ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
             "%{public}@ - %{public}@ %{public}@ sent again to the zone made anew, which lacks %{public}@; should "
             "another computer have deleted %{public}@ without this one hearing of it, it comes back on every "
             "computer: %{public}@",
             self->objectClass().name(), "sendEventsTheZoneMadeAnewLacks", zrv_detail::eventsAre(sent.size()),
             std::string(sent.size() == 1 ? "it" : "them"), std::string(sent.size() == 1 ? "it" : "one of them"),
             ZRVCloudKitDescribeEvents(*self->connection(), sent));
    handler(result, nullptr);
  };
  request->setRecordZoneFetchCompletionBlock([self, pass, handler, finish, used, outcomesBefore](
                                                 const platform::CloudZoneID&,
                                                 const platform::CloudServerChangeTokenPtr& token, bool moreComing,
                                                 const ErrorPtr& error) {
    if (error) {
      ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
             "%{public}@ - %{public}@ fetch zone record changes error: %{public}@", self->objectClass().name(),
             "fetchRecordChangesCompletionHandler:", describe(error));
      if (hasCode(error, CloudErrorCode::ChangeTokenExpired)) {
        // Of a zone removed and made again since, the events this store had there are listed;
        // the fetch from the new zone's start then tells which of them it lacks.
        const bool zoneMadeAnew = platform::isCloudZoneMadeAnew(*error);
        std::size_t listed = 0;
        platform::ErrorPtr storeError;
        if (!dropExpiredToken(*self->connection(), used, zoneMadeAnew, listed, &storeError)) {
          handler(ZRVCloudKitFetchResultFailed, notStored(*self->connection(), storeError));
          return;
        }
        if (zoneMadeAnew)
          ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
                 "%{public}@ - %{public}@ the zone %{public}@ was made anew on the server: %lu events this store "
                 "had there are sent again unless the new zone holds them; an event deleted on another computer "
                 "since this store last fetched comes back so, as the word of its deletion went with the old zone",
                 self->objectClass().name(), "fetchRecordChangesCompletionHandler:", std::string(ZRVCloudKitZoneName),
                 static_cast<unsigned long>(listed));
        self->fetchRecordChangesCompletionHandler(handler);
        return;
      }
      handler(ZRVCloudKitFetchResultFailed, error);
      return;
    }
    if (pass->deleted.empty() && pass->changed.empty() && !moreComing) {
      platform::ErrorPtr storeError;
      if (!ZRVCloudKitStoreServerChangeToken(*self->connection(), token, &storeError)) {
        handler(ZRVCloudKitFetchResultFailed, notStored(*self->connection(), storeError));
        return;
      }
      finish(ZRVCloudKitFetchResultNoData);
      return;
    }
    // An upload still under way may be the very change echoed back here: its outcome (the new
    // change tags) must be stored before the downloads are compared with what this store sent.
    waitForUploadsToSettle(*self->connection());
    platform::ErrorPtr writeError;
    // A change of an event whose row does not read (a damaged page of the data file holds it) is
    // refused alone by the store; the rest commits with the change token, so that the fetch is not
    // tried again for it. The row goes with the damaged file at the next start.
    platform::ErrorPtr refused;
    const bool committed = self->connection()->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& transaction) {
          removeDeletedRecords(pass->deleted, transaction);
          updateChangedRecords(pass->changed, transaction, outcomesBefore);
          forgetListedEventsTheZoneHolds(pass->changed, used, transaction);
          ZRVCloudKitStoreServerChangeToken(token, transaction);
          refused = transaction.refusedWritesError();
        },
        &writeError);
    if (committed && refused)
      ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
             "%{public}@ - %{public}@ downloaded changes not applied to rows that do not read: %{public}@",
             self->objectClass().name(), "fetchRecordChangesCompletionHandler:", describe(refused));
    if (!committed) {
      handler(ZRVCloudKitFetchResultFailed, notStored(*self->connection(), writeError));
      return;
    }
    if (moreComing) {
      self->fetchRecordChangesCompletionHandler(handler);
      return;
    }
    finish(ZRVCloudKitFetchResultNewData);
  });
  database()->addOperation(request);
}

void ZRVCloudKitManagerFetchRecordChangesOperation::removeDeletedRecords(const std::vector<CloudRecordIDPtr>& recordIDs,
                                                                         DizEvozidizReadWriteTransaction& transaction) {
  auto cloud = cloudTransaction(transaction);
  if (!cloud) return;
  for (const CloudRecordIDPtr& recordID : recordIDs) {
    auto keys = cloud->collectionKeysForRecordID(recordID, kPrivate);
    if (!keys) continue;
    for (const DizCollectionKeyPtr& collectionKey : *keys) {
      cloud->detachRecordForKey(collectionKey->key(), collectionKey->collection(), true, false);
      transaction.removeObjectForKey(collectionKey->key(), collectionKey->collection());
    }
  }
}

namespace {

// A version the server replaced before the one this store holds: read from the server before an
// upload of ours was saved there and recorded here, and applied only afterwards. The stored version
// was made on top of it, so it holds nothing new, and merging it would undo the newer values.
bool isOlderThanStored(DizEvozidizCloudKitTransaction& cloud, const platform::CloudRecord& downloaded) {
  auto stored = cloud.recordForRecordID(downloaded.recordID(), kPrivate);
  if (!stored) return false;
  auto storedDate = stored->modificationDate();
  auto downloadedDate = downloaded.modificationDate();
  return storedDate && downloadedDate && *downloadedDate < *storedDate;
}

}  // namespace

void ZRVCloudKitManagerFetchRecordChangesOperation::updateChangedRecords(
    const std::vector<CloudRecordPtr>& records, DizEvozidizReadWriteTransaction& transaction,
    std::optional<std::uint64_t> uploadOutcomesBeforeDownload) {
  auto cloud = cloudTransaction(transaction);
  if (!cloud) return;
  for (const CloudRecordPtr& record : records) {
    if (!record || record->recordType() != ZRVCloudKitRecordType) continue;
    std::string changeTag;
    bool pendingModifications = false;
    bool pendingDelete = false;
    cloud->getRecordChangeTag(&changeTag, &pendingModifications, &pendingDelete, record->recordID(), kPrivate);
    if (!changeTag.empty()) {
      if (changeTag != record->recordChangeTag() && !isOlderThanStored(*cloud, *record))
        cloud->mergeRecord(record, kPrivate);
      continue;
    }
    if (pendingModifications) {
      cloud->mergeRecord(record, kPrivate);
      continue;
    }
    if (pendingDelete) continue;
    // Deleted here, and the deletion uploaded while this download waited: not a new event.
    if (uploadOutcomesBeforeDownload &&
        cloud->cloudKit().deletionUploadedSince(*uploadOutcomesBeforeDownload, *record->recordID(), kPrivate))
      continue;
    platform::ErrorPtr error;
    auto event = ZRVEvent::eventWithRecord(
        record->recordType(), record->recordID()->recordName(),
        [&](std::string_view field) { return record->objectForKey(field); }, &error);
    if (!event) {
      ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
             "%{public}@ - %{public}@ record %{public}@ skipped: %{public}@",
             "ZRVCloudKitManagerFetchRecordChangesOperation",
             "updateChangedRecords:transaction:", record->recordID()->recordName(), describe(error));
      continue;
    }
    const std::string key = event->uuid().value_or(record->recordID()->recordName());
    if (!cloud->attachRecord(record, kPrivate, std::string_view(key), ZRVCloudKitEventsCollection, false)) continue;
    transaction.setObject(platform::Value(event), key, ZRVCloudKitEventsCollection);
  }
}

// ---- Refetch ----

void ZRVCloudKitManagerRefetchMissedRecordsOperation::setResultBlock(ResultBlock block) {
  platform::MutexLock lock(blockMutex_);
  resultBlock_ = std::move(block);
}

ZRVCloudKitManagerRefetchMissedRecordsOperation::ResultBlock
ZRVCloudKitManagerRefetchMissedRecordsOperation::resultBlock() const {
  platform::MutexLock lock(blockMutex_);
  return resultBlock_;
}

void ZRVCloudKitManagerRefetchMissedRecordsOperation::main() {
  auto self = std::static_pointer_cast<ZRVCloudKitManagerRefetchMissedRecordsOperation>(shared_from_this());
  refetchMissedRecordIDs(recordIDs_, [self](const ErrorPtr& error) {
    if (auto block = self->resultBlock()) block(error);
    self->complete();
  });
}

void ZRVCloudKitManagerRefetchMissedRecordsOperation::refetchMissedRecordIDs(
    const std::vector<CloudRecordIDPtr>& recordIDs, std::function<void(const ErrorPtr&)> handler) {
  auto self = std::static_pointer_cast<ZRVCloudKitManagerRefetchMissedRecordsOperation>(shared_from_this());
  auto request = platform::CloudFetchRecordsOperation::make(recordIDs);
  request->setAllowsCellularAccess(true);
  // Per-record outcomes; touched only by this request's blocks.
  struct Outcome {
    std::vector<CloudRecordIDPtr> gone;
    ErrorPtr otherError;
  };
  auto outcome = std::make_shared<Outcome>();
  request->setPerRecordCompletionBlock(
      [outcome](const CloudRecordPtr&, const CloudRecordIDPtr& recordID, const ErrorPtr& error) {
        if (!error) return;
        ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error, "%{public}@ - %{public}@ error: %{public}@",
               "ZRVCloudKitManagerRefetchMissedRecordsOperation",
               "refetchMissedRecordIDs:withCompletionHandler:", describe(error));
        if (hasCode(error, CloudErrorCode::UnknownItem) && recordID)
          outcome->gone.push_back(recordID);
        else
          outcome->otherError = error;
      });
  request->setFetchRecordsCompletionBlock(
      [self, outcome, handler](const std::vector<CloudRecordPtr>& records, const ErrorPtr& error) {
        // A failure of the whole request (not a partial one) brought nothing to merge.
        if (error && !hasCode(error, CloudErrorCode::PartialFailure)) {
          ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error, "%{public}@ - %{public}@ error: %{public}@",
                 "ZRVCloudKitManagerRefetchMissedRecordsOperation",
                 "refetchMissedRecordIDs:withCompletionHandler:", describe(error));
          handler(error);
          return;
        }
        ErrorPtr result = outcome->otherError;
        self->connection()->asyncReadWriteWithBlock(
            [records, outcome](DizEvozidizReadWriteTransaction& transaction) {
              auto cloud = cloudTransaction(transaction);
              if (!cloud) return;
              for (const CloudRecordPtr& record : records) {
                platform::CloudRecordIDPtr recordID;
                DZCKDatabaseIdentifier databaseIdentifier;
                if (cloud->getRecordID(&recordID, &databaseIdentifier, record->recordID()->recordName(),
                                       ZRVCloudKitEventsCollection))
                  cloud->mergeRecord(record, databaseIdentifier);
              }
              // Gone from the server: a record this store had from the server was deleted there. One
              // it never uploaded stays, to be sent again.
              for (const CloudRecordIDPtr& recordID : outcome->gone) {
                std::string changeTag;
                cloud->getRecordChangeTag(&changeTag, nullptr, nullptr, recordID, kPrivate);
                if (changeTag.empty()) continue;
                auto keys = cloud->collectionKeysForRecordID(recordID, kPrivate);
                if (!keys) continue;
                for (const DizCollectionKeyPtr& collectionKey : *keys) {
                  cloud->detachRecordForKey(collectionKey->key(), collectionKey->collection(), true, false);
                  transaction.removeObjectForKey(collectionKey->key(), collectionKey->collection());
                }
              }
              // As for a fetch: the store refuses alone a change of a row that does not read.
              if (ErrorPtr refused = transaction.refusedWritesError())
                ZRVLog(ZRVLogManager::Area::CloudKit, ZRVLogType::Error,
                       "%{public}@ - %{public}@ changes not applied to rows that do not read: %{public}@",
                       "ZRVCloudKitManagerRefetchMissedRecordsOperation",
                       "refetchMissedRecordIDs:withCompletionHandler:", describe(refused));
            },
            [self, handler, result](const ErrorPtr& writeError) {
              handler(writeError ? notStored(*self->connection(), writeError) : result);
            },
            platform::DispatchQueue::global());
      });
  database()->addOperation(request);
}
