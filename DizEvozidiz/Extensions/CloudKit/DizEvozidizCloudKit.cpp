/*
 * Provides the cloud sync extension object: handler factories, construction checks, a lock-guarded
 * suspend counter, table removal and the upload pipeline. maybeDispatchNextOperation runs on the
 * global queue; it takes the next in-flight change set from the master change queue, announces it
 * and sends it as one modify-records operation on a serial operation queue. The operation's
 * completion goes to the completed, partially failed or failed handler. Outcomes are written
 * through a completion connection that is shared and counted by beginCompletionTransaction and
 * endCompletionTransaction. Failures suspend the extension, return the change set to not-in-flight
 * and report through operationErrorBlock on the main queue.
 */
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKit.h"

#include <limits>
#include <set>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitConnection.h"
#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKitTransaction.h"
#include "platform/cloud/cloud_error.h"
#include "platform/cloud/cloud_operations.h"
#include "platform/dispatch/dispatch.h"
#include "platform/services/notification_center.h"
#include "platform/services/operation_queue.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

using platform::CloudDatabasePtr;
using platform::CloudRecordIDPtr;
using platform::CloudRecordPtr;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr const char* kCloudKitLogFile = "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKit.cpp";
// Both macros log with this file as the source.
#define DZCK_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kCloudKitLogFile, __VA_ARGS__)
#define DZCK_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kCloudKitLogFile, __VA_ARGS__)

using Handler = DizEvozidizCloudKitRecordHandler;

}  // namespace

// ---- Record handler ----

Handler::Ptr Handler::withKeyBlock(KeyBlock block) {
  // Each plain factory uses its block type's default invoke options and delegates to the matching
  // options factory.
  return withOptionsKeyBlock(DizDefaultBlockInvokeOptions(DizBlockTypeKey), std::move(block));
}
Handler::Ptr Handler::withObjectBlock(ObjectBlock block) {
  return withOptionsObjectBlock(DizDefaultBlockInvokeOptions(DizBlockTypeObject), std::move(block));
}
Handler::Ptr Handler::withMetadataBlock(MetadataBlock block) {
  return withOptionsMetadataBlock(DizDefaultBlockInvokeOptions(DizBlockTypeMetadata), std::move(block));
}
Handler::Ptr Handler::withRowBlock(RowBlock block) {
  return withOptionsRowBlock(DizDefaultBlockInvokeOptions(DizBlockTypeRow), std::move(block));
}

Handler::Ptr Handler::withOptionsKeyBlock(std::uint64_t options, KeyBlock block) {
  // A null block gives a null handler, which make() then rejects.
  if (!block) return nullptr;
  // The key block is adapted to the common seven-argument form; the object and metadata arguments
  // are ignored.
  return std::make_shared<const Handler>(
      [block = std::move(block)](DizEvozidizReadWriteTransaction& t, CloudRecordPtr& r, DZCKRecordInfo& i,
                                 const std::string& c, const std::string& k, const Value&,
                                 const Value&) { block(t, r, i, c, k); },
      DizBlockTypeKey, options);
}

Handler::Ptr Handler::withOptionsObjectBlock(std::uint64_t options, ObjectBlock block) {
  if (!block) return nullptr;
  // The object is passed on and the metadata ignored.
  return std::make_shared<const Handler>(
      [block = std::move(block)](DizEvozidizReadWriteTransaction& t, CloudRecordPtr& r, DZCKRecordInfo& i,
                                 const std::string& c, const std::string& k, const Value& o,
                                 const Value&) { block(t, r, i, c, k, o); },
      DizBlockTypeObject, options);
}

Handler::Ptr Handler::withOptionsMetadataBlock(std::uint64_t options, MetadataBlock block) {
  if (!block) return nullptr;
  // The metadata is passed on and the object ignored.
  return std::make_shared<const Handler>(
      [block = std::move(block)](DizEvozidizReadWriteTransaction& t, CloudRecordPtr& r, DZCKRecordInfo& i,
                                 const std::string& c, const std::string& k, const Value&,
                                 const Value& m) { block(t, r, i, c, k, m); },
      DizBlockTypeMetadata, options);
}

Handler::Ptr Handler::withOptionsRowBlock(std::uint64_t options, RowBlock block) {
  if (!block) return nullptr;
  // A row block already has the common form and is stored as given.
  return std::make_shared<const Handler>(std::move(block), DizBlockTypeRow, options);
}

// ---- Construction ----

DizEvozidizCloudKit::DizEvozidizCloudKit(DizEvozidizCloudKitRecordHandler::Ptr recordHandler, MergeBlock mergeBlock,
                                         OperationErrorBlock operationErrorBlock,
                                         DatabaseIdentifierBlock databaseIdentifierBlock, std::string versionTag,
                                         Value versionInfo, DizEvozidizCloudKitOptions options)
    : recordHandler_(std::move(recordHandler)),
      mergeBlock_(std::move(mergeBlock)),
      operationErrorBlock_(std::move(operationErrorBlock)),
      databaseIdentifierBlock_(std::move(databaseIdentifierBlock)),
      versionTag_(std::move(versionTag)),
      versionInfo_(std::move(versionInfo)),
      options_(std::move(options)),
      masterQueue_(std::make_unique<DZCKChangeQueue>()),
      masterOperationQueue_(platform::OperationQueue::create("DizEvozidizCloudKit.masterOperationQueue")) {
  // Uploads run one at a time, so completions arrive in the order the change sets went up.
  masterOperationQueue_->setMaxConcurrentOperationCount(1);
}

DizEvozidizCloudKitPtr DizEvozidizCloudKit::make(DizEvozidizCloudKitRecordHandler::Ptr recordHandler,
                                                 MergeBlock mergeBlock, OperationErrorBlock operationErrorBlock,
                                                 DatabaseIdentifierBlock databaseIdentifierBlock,
                                                 std::optional<std::string> versionTag, Value versionInfo,
                                                 std::optional<DizEvozidizCloudKitOptions> options) {
  // A handler and its block are required; mergeBlock and databaseIdentifierBlock may be empty, and
  // the latter is only checked when a non-nil identifier needs a database.
  if (!recordHandler || !recordHandler->block()) {
    DZCK_LOG_ERROR("%@: %@ - Invalid recordHandler: NULL",
                   "initWithRecordHandler:mergeBlock:operationErrorBlock:databaseIdentifierBlock:"
                   "versionTag:versionInfo:options:");
    return nullptr;
  }
  if (!operationErrorBlock) {
    DZCK_LOG_ERROR("%@: %@ - Invalid operationErrorBlock: NULL",
                   "initWithRecordHandler:mergeBlock:operationErrorBlock:databaseIdentifierBlock:"
                   "versionTag:versionInfo:options:");
    return nullptr;
  }
  return platform::make<DizEvozidizCloudKit>(std::move(recordHandler), std::move(mergeBlock),
                                             std::move(operationErrorBlock), std::move(databaseIdentifierBlock),
                                             versionTag.value_or(std::string()), std::move(versionInfo),
                                             options.value_or(DizEvozidizCloudKitOptions{}));
}

DizEvozidizCloudKit::~DizEvozidizCloudKit() = default;

std::shared_ptr<DizEvozidizCloudKit> DizEvozidizCloudKit::self() {
  // Valid only once the object is owned by a shared pointer, as make() arranges.
  return std::static_pointer_cast<DizEvozidizCloudKit>(shared_from_this());
}

// ---- Suspension ----

std::uint64_t DizEvozidizCloudKit::suspendWithCount(std::uint64_t count) {
  std::uint64_t now;
  bool saturated = false;
  {
    suspendCountLock_.lock();
    // Written as count > max - current so the test itself cannot overflow: at max - 1, a count of
    // 5 saturates to max.
    if (count > std::numeric_limits<std::uint64_t>::max() - suspendCount_) {
      suspendCount_ = std::numeric_limits<std::uint64_t>::max();
      saturated = true;
    } else {
      suspendCount_ += count;
    }
    now = suspendCount_;
    // The lock is released before posting, so a main-thread observer that calls suspendCount
    // during the synchronous post does not wait on it.
    suspendCountLock_.unlock();
  }
  // On saturation a warning is logged in place of the notification; a count of zero posts nothing.
  if (saturated)
    DZCK_LOG_WARN("%@: %@ - The suspendCount has reached NSUIntegerMax!", "suspendWithCount:");
  else if (count != 0)
    postNotification(DZCKSuspendCountChangedNotification, std::nullopt);
  return now;
}

std::uint64_t DizEvozidizCloudKit::resume() {
  std::uint64_t now;
  bool changed = false;
  {
    suspendCountLock_.lock();
    if (suspendCount_ > 0) {
      --suspendCount_;
      changed = true;
    }
    now = suspendCount_;
    suspendCountLock_.unlock();
  }
  // Resuming at zero changes nothing, posts nothing and only warns.
  if (!changed) {
    DZCK_LOG_WARN("%@: %@ - Attempting to resume with suspendCount already at zero.", "resume");
    return now;
  }
  postNotification(DZCKSuspendCountChangedNotification, std::nullopt);
  // Only the step down to zero restarts uploads, asynchronously, because upload decisions must run
  // on the global queue.
  if (now == 0) asyncMaybeDispatchNextOperation(false);
  return now;
}

std::uint64_t DizEvozidizCloudKit::suspendCount() const {
  suspendCountLock_.lock();
  const std::uint64_t count = suspendCount_;
  suspendCountLock_.unlock();
  return count;
}

void DizEvozidizCloudKit::postNotification(std::string_view name, const std::optional<std::string>& uuid) {
  Value userInfo;
  // userInfo carries the uuid only when one is given, and is nil otherwise.
  if (uuid) userInfo = Value::dictionary({{"uuid", *uuid}});
  auto notification = platform::Notification::make(std::string(name), self(), std::move(userInfo));
  const auto& center = platform::NotificationCenter::defaultCenter();
  // Observers always run on the main thread: directly when already there, otherwise through an
  // async post to the main queue.
  if (platform::isMainThread())
    center->post(notification);
  else
    center->postOnMainQueueAsync(std::move(notification));
}

// ---- Tables ----

void DizEvozidizCloudKit::dropTablesForRegisteredName(const std::string& registeredName,
                                                      DizEvozidizReadWriteTransaction& transaction, bool) {
  sqlite3* db = DizInternal(*transaction.connection()).db;
  for (const std::string& table :
       {mappingTableNameForRegisteredName(registeredName), recordTableNameForRegisteredName(registeredName),
        queueTableNameForRegisteredName(registeredName), setAsideTableNameForRegisteredName(registeredName)}) {
    // IF EXISTS makes a missing table no error; a failed drop is logged and the remaining tables
    // are still dropped.
    const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(table) + ";";
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (status != SQLITE_OK)
      DZCK_LOG_ERROR("%@: %@ - Failed dropping table (%@): %d %s",
                     "dropTablesForRegisteredName:withTransaction:wasPersistent:", table, status, sqlite3_errmsg(db));
  }
}

DizEvozidizExtensionConnectionPtr DizEvozidizCloudKit::newConnection(DizEvozidizConnection& connection) {
  return DizEvozidizCloudKitConnection::make(self(), &connection);
}

// ---- Upload pipeline ----

void DizEvozidizCloudKit::asyncMaybeDispatchNextOperation(bool forceNotification) {
  // A weak capture, so a pending dispatch does not keep the extension alive; if it is gone,
  // nothing runs.
  std::weak_ptr<DizEvozidizCloudKit> weak = self();
  platform::DispatchQueue::global()->async([weak, forceNotification] {
    if (auto extension = weak.lock()) extension->maybeDispatchNextOperation(forceNotification);
  });
}

void DizEvozidizCloudKit::maybeDispatchNextOperation(bool forceNotification) {
  ZORVEL_ASSERT_THREAD(platform::DispatchQueue::currentQueueLabel() == platform::DispatchQueue::global()->label(),
                       "DizEvozidizCloudKit: upload decisions only on the default global queue");
  // While suspended no change set is taken; forceNotification still tells observers the current
  // change set.
  if (isSuspended()) {
    if (forceNotification)
      postNotification(DZCKInFlightChangeSetChangedNotification, masterQueue_->currentChangeSetUUID());
    return;
  }
  DZCKChangeSetPtr changeSet = masterQueue_->makeInFlightChangeSet();
  if (changeSet) {
    // Announced before the upload starts, so that change sets are announced in the order they go
    // up: once started, the upload may finish and the next change set be announced from another
    // thread before this one got to post.
    postNotification(DZCKInFlightChangeSetChangedNotification, changeSet->uuid());
    // A change set with nothing to delete or save skips the network and completes at once with
    // empty results.
    if (changeSet->recordIDsToDeleteCount() > 0 || changeSet->recordsToSaveCount() > 0)
      queueOperationForChangeSet(changeSet);
    else
      handleCompletedOperation(changeSet, {}, {});
  } else if (forceNotification) {
    postNotification(DZCKInFlightChangeSetChangedNotification, masterQueue_->currentChangeSetUUID());
  }
}

CloudDatabasePtr DizEvozidizCloudKit::databaseForIdentifier(const DZCKDatabaseIdentifier& databaseIdentifier) {
  // A nil identifier always means the default container's private database, without the cache or
  // the block.
  if (!databaseIdentifier) return platform::CloudContainer::defaultContainer()->privateCloudDatabase();
  {
    // The lock covers only the cache lookup and is released before the application's block is
    // called.
    platform::MutexLock lock(databaseCacheLock_);
    if (databaseCache_)
      if (CloudDatabasePtr* cached = databaseCache_->objectForKey(*databaseIdentifier)) return *cached;
  }
  // A missing block or a nil database raises an exception rather than returning null.
  if (!databaseIdentifierBlock_)
    platform::Exception::raiseFormat(
        DizEvozidizCloudKitExceptionName,
        "The DizEvozidizCloudKit instance was not configured with a databaseIdentifierBlock. However, we "
        "encountered an object with a non-nil databaseIdentifier (%@). The databaseIdentifierBlock is required in "
        "order to discover the proper CKDatabase for the databaseIdentifier. Without the CKDatabase, we don't know "
        "where to send the corresponding CKRecord/CKRecordID.",
        *databaseIdentifier);
  CloudDatabasePtr database = databaseIdentifierBlock_(*databaseIdentifier);
  if (!database)
    platform::Exception::raiseFormat(
        DizEvozidizCloudKitExceptionName,
        "The databaseIdentifierBlock returned nil for databaseIdentifier (%@). The databaseIdentifierBlock is "
        "required to return the proper CKDatabase for the databaseIdentifier. Without the CKDatabase, we don't know "
        "where to send the corresponding CKRecord/CKRecordID.",
        *databaseIdentifier);
  platform::MutexLock lock(databaseCacheLock_);
  // The cache is created on the first non-nil identifier that has to be resolved.
  if (!databaseCache_) databaseCache_ = std::make_unique<DizCache<std::string, CloudDatabasePtr>>(4);
  databaseCache_->setObject(database, *databaseIdentifier);
  return database;
}

void DizEvozidizCloudKit::queueOperationForChangeSet(const DZCKChangeSetPtr& changeSet) {
  CloudDatabasePtr database = databaseForIdentifier(changeSet->databaseIdentifier());
  auto operation =
      platform::CloudModifyRecordsOperation::make(changeSet->recordsToSave_noCopy(), changeSet->recordIDsToDelete());
  operation->setDatabase(database);
  // With this policy the server rejects a save when its record has changed since the system fields
  // sent with it.
  operation->setSavePolicy(platform::CloudRecordSavePolicy::IfServerRecordUnchanged);
  std::weak_ptr<DizEvozidizCloudKit> weak = self();
  // The change set is captured strongly and the extension weakly; the completion does nothing once
  // the extension is gone.
  operation->setModifyRecordsCompletionBlock([weak, changeSet](const std::vector<CloudRecordPtr>& saved,
                                                               const std::vector<CloudRecordIDPtr>& deleted,
                                                               const ErrorPtr& error) {
    auto extension = weak.lock();
    if (!extension) return;
    ZORVEL_ASSERT_THREAD(platform::OperationQueue::currentQueue() == extension->masterOperationQueue_,
                         "DizEvozidizCloudKit: uploads end only on the extension's operation queue");
    // No error means completion; a partial-failure error goes to the partial handler; any other
    // error fails the whole change set.
    if (!error)
      extension->handleCompletedOperation(changeSet, saved, deleted);
    else if (platform::isCloudError(*error, platform::CloudErrorCode::PartialFailure))
      extension->handlePartiallyFailedOperation(changeSet, saved, deleted, error);
    else
      extension->handleFailedOperation(changeSet, error);
  });
  masterOperationQueue_->addOperation(operation);
}

void DizEvozidizCloudKit::handleFailedOperation(const DZCKChangeSetPtr& changeSet, const ErrorPtr& error) {
  // Suspending first stops the pipeline until the application resumes; the reset leaves the change
  // set queued but no longer in flight.
  suspend();
  masterQueue_->resetFailedInFlightChangeSet();
  postNotification(DZCKInFlightChangeSetChangedNotification, changeSet->uuid());
  auto extension = self();
  platform::DispatchQueue::main()->async(
      [extension, changeSet, error] { extension->operationErrorBlock_(changeSet->databaseIdentifier(), error); });
}

void DizEvozidizCloudKit::handlePartiallyFailedOperation(const DZCKChangeSetPtr& changeSet,
                                                         const std::vector<CloudRecordPtr>& savedRecords,
                                                         const std::vector<CloudRecordIDPtr>& deletedRecordIDs,
                                                         const ErrorPtr& error) {
  suspend();
  // Failed items whose ID is not a record ID are ignored.
  std::set<DZCKRecordIDKey> failed;
  for (const platform::CloudItemError& item : platform::cloudPartialErrors(*error))
    if (auto id = item.itemID.as<platform::CloudRecordID>()) failed.insert(DZCKKeyForRecordID(*id));
  std::vector<CloudRecordPtr> saved;
  // Saved records that failed, are null or lack an ID are dropped: saved A and B with B failed
  // leaves [A].
  for (const auto& record : savedRecords)
    if (record && record->recordID() && !failed.count(DZCKKeyForRecordID(*record->recordID()))) saved.push_back(record);
  std::vector<CloudRecordIDPtr> deleted;
  for (const auto& id : deletedRecordIDs)
    if (id && !failed.count(DZCKKeyForRecordID(*id))) deleted.push_back(id);

  auto connection = beginCompletionTransaction();
  auto extension = self();
  auto reportError = [extension, changeSet, error] {
    platform::DispatchQueue::main()->async(
        [extension, changeSet, error] { extension->operationErrorBlock_(changeSet->databaseIdentifier(), error); });
  };
  // Without a database no transaction starts; the change set is reset and the error still
  // reported.
  if (!connection) {
    masterQueue_->resetFailedInFlightChangeSet();
    reportError();
    return;
  }
  const std::string name = registeredName();
  connection->asyncReadWriteWithBlock(
      [name, changeSet, saved, deleted](DizEvozidizReadWriteTransaction& t) {
        // The extension's transaction is found by registered name; when it is missing, a failed
        // write is noted on the transaction.
        if (auto cloud = std::dynamic_pointer_cast<DizEvozidizCloudKitTransaction>(t.ext(name)))
          cloud->handlePartiallyCompletedOperationWithChangeSet(changeSet, saved, deleted);
        else
          t.noteFailedWrite("cloud sync " + name + ": not registered");
      },
      DizEvozidizConnection::ReadWriteCompletionBlock([extension, changeSet, reportError](const ErrorPtr& commitError) {
        // Ends the completion transaction begun above, whether or not the commit succeeded.
        extension->endCompletionTransaction();
        // The outcome could not be written (a full disk, an I/O error): the change set stays first
        // and whole, no longer in flight, so that it goes up again once the application resumes
        // (the items the server took then meet their own versions there, and are merged).
        if (commitError) {
          DZCK_LOG_ERROR("%@: %@ - Failed recording the partial completion of change set %@: %@",
                         "handlePartiallyFailedOperationWithChangeSet:savedRecords:deletedRecordIDs:error:",
                         changeSet->uuid().value_or("nil"), commitError->description());
          extension->masterQueue_->resetFailedInFlightChangeSet();
        }
        // Reported on every path, since a partial failure is an error; the extension stays
        // suspended from the start of this method.
        reportError();
      }),
      platform::DispatchQueue::global());
}

void DizEvozidizCloudKit::handleCompletedOperation(const DZCKChangeSetPtr& changeSet,
                                                   const std::vector<CloudRecordPtr>& savedRecords,
                                                   const std::vector<CloudRecordIDPtr>& deletedRecordIDs) {
  auto connection = beginCompletionTransaction();
  if (!connection) {
    // Without a database the change set is reset, but the extension is neither suspended nor the
    // error block called.
    masterQueue_->resetFailedInFlightChangeSet();
    return;
  }
  auto extension = self();
  const std::string name = registeredName();
  connection->asyncReadWriteWithBlock(
      [name, changeSet, savedRecords, deletedRecordIDs](DizEvozidizReadWriteTransaction& t) {
        if (auto cloud = std::dynamic_pointer_cast<DizEvozidizCloudKitTransaction>(t.ext(name)))
          cloud->handleCompletedOperationWithChangeSet(changeSet, savedRecords, deletedRecordIDs);
      },
      DizEvozidizConnection::ReadWriteCompletionBlock([extension, changeSet](const ErrorPtr& error) {
        extension->endCompletionTransaction();
        // The outcome could not be written: the change set stays first and is uploaded again
        // (saving it again is harmless only while the server's record is unchanged, which is the
        // save policy), after the application resumes.
        if (error) extension->handleFailedOperation(changeSet, error);
      }),
      platform::DispatchQueue::global());
}

bool DizEvozidizCloudKit::setAsideChangeSet(const std::string& uuid, const std::string& reason) {
  // Marked in flight meanwhile, so that no upload takes it; the commit removes it from the queue as
  // it does an uploaded one, and starts the next upload.
  DZCKChangeSetPtr changeSet = masterQueue_->makeInFlightChangeSetWithUUID(uuid);
  // Null when no change set with that uuid could be put in flight, and nothing else is done.
  if (!changeSet) return false;
  auto connection = beginCompletionTransaction();
  bool committed = false;
  if (connection) {
    const std::string name = registeredName();
    // The synchronous read-write returns only after the commit, so capturing by reference is
    // sound; the result tells whether the commit succeeded.
    committed = connection->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      if (auto cloud = std::dynamic_pointer_cast<DizEvozidizCloudKitTransaction>(t.ext(name)))
        cloud->setAsideChangeSet(changeSet, reason);
      else
        t.noteFailedWrite("cloud sync " + name + ": not registered");
    });
    // Ended as soon as the synchronous call returns, committed or not.
    endCompletionTransaction();
  }
  // On failure the change set is reset so a later upload can take it.
  if (!committed) {
    masterQueue_->resetFailedInFlightChangeSet();
    DZCK_LOG_ERROR("%@: %@ - Failed setting aside change set %@", "setAsideChangeSet:reason:", uuid);
  }
  return committed;
}

std::uint64_t DizEvozidizCloudKit::uploadOutcomeCount() const {
  platform::MutexLock lock(uploadedDeletionsLock_);
  return uploadOutcomes_;
}

bool DizEvozidizCloudKit::deletionUploadedSince(std::uint64_t count, const platform::CloudRecordID& recordID,
                                                const DZCKDatabaseIdentifier& databaseIdentifier) const {
  const std::string hash = DizEvozidizCloudKitTransaction::hashRecordID(recordID, databaseIdentifier);
  platform::MutexLock lock(uploadedDeletionsLock_);
  auto found = uploadedDeletions_.find(hash);
  // Strictly greater: with a caller count of 7, a deletion stamped 8 counts and one stamped 7 does
  // not.
  return found != uploadedDeletions_.end() && found->second > count;
}

std::uint64_t DizEvozidizCloudKit::doneChangeSetCount() const {
  platform::MutexLock lock(uploadedDeletionsLock_);
  return doneChangeSets_;
}

void DizEvozidizCloudKit::noteUploadOutcome(const std::vector<CloudRecordIDPtr>& deletedRecordIDs,
                                            const DZCKDatabaseIdentifier& databaseIdentifier, bool changeSetDone) {
#if defined(ZORVEL_THREAD_ASSERTIONS)
  {
    platform::MutexLock lock(completionLock_);
    ZORVEL_ASSERT_THREAD(
        completionDatabaseConnection_ && DizInternal(*completionDatabaseConnection_).isOnConnectionQueue(),
        "DizEvozidizCloudKit: upload outcomes only on the completion connection's queue");
  }
#endif
  // Only the latest deletions matter: a download that began before older ones has long been applied.
  constexpr std::uint64_t kKept = 4096;
  platform::MutexLock lock(uploadedDeletionsLock_);
  // The counter is bumped before stamping, so this outcome's deletions carry the new count.
  ++uploadOutcomes_;
  if (changeSetDone) ++doneChangeSets_;
  for (const auto& id : deletedRecordIDs)
    if (id) uploadedDeletions_[DizEvozidizCloudKitTransaction::hashRecordID(*id, databaseIdentifier)] = uploadOutcomes_;
  if (uploadedDeletions_.size() > kKept) {
    const std::uint64_t latest = uploadOutcomes_;
    // Once over 4096 entries, entries stamped more than 2048 outcomes ago go: at 10000, 7900 is
    // erased (7900 + 2048 < 10000) and 8000 is kept.
    std::erase_if(uploadedDeletions_, [latest](const auto& entry) { return entry.second + kKept / 2 < latest; });
  }
}

std::shared_ptr<DizEvozidizConnection> DizEvozidizCloudKit::beginCompletionTransaction() {
  platform::MutexLock lock(completionLock_);
  // Created lazily and shared by overlapping completion transactions, with the object and metadata
  // caches turned off.
  if (!completionDatabaseConnection_) {
    auto database = registeredDatabase();
    if (!database) return nullptr;
    completionDatabaseConnection_ = database->newConnection();
    completionDatabaseConnection_->setObjectCacheEnabled(false);
    completionDatabaseConnection_->setMetadataCacheEnabled(false);
  }
  // Counts the open uses; every non-null return must be paired with one endCompletionTransaction.
  ++completionTransactions_;
  return completionDatabaseConnection_;
}

void DizEvozidizCloudKit::endCompletionTransaction() {
  platform::MutexLock lock(completionLock_);
  // The last end releases the connection, and the next begin opens a new one.
  if (--completionTransactions_ == 0) completionDatabaseConnection_.reset();
}
