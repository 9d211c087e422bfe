#pragma once

// The steps of the cloud manager's flow (ZRVCloudKitManager.h), each an asynchronous operation
// (ZRVAsyncOperation.h) that stays executing until its request to the cloud record database has
// answered:
//
//   checks     ZRVCloudKitManagerCheckZoneOperation, ...CheckSubscribtionOperation: does the record
//              zone "Events" / the zone subscription "Events" exist? The delegate hears (exists, no
//              error), (false, no error) for missing or cancelled, or (false, one of the manager's
//              errors 100501, 100502, 100503, 100599).
//   set-up     ZRVCloudKitManagerCreateZoneOperation, ...CreateZoneSubscriptionOperation (a silent
//              push for every change of the zone), ...FetchChangesAfterLaunchOperation: the delegate
//              hears (true, no error), (false, error) or (false, no error) when cancelled.
//   fetches    ZRVCloudKitManagerFetchRecordChangesOperation: the zone's changes since the stored
//              server change token, applied to the store with the new token in one read-write
//              transaction per page; ZRVCloudKitManagerRefetchMissedRecordsOperation: the server's
//              versions of records whose upload failed, merged into the store.
//
// Every step works on one private cloud database and one store connection (the database manager's
// background connection) given at creation. The delegate is held weakly: a manager that is gone is
// simply not told.
//
// Failure: what each step reports is above; a fetch reports 2 (failed) with the error and writes
// nothing of a failed page, so the stored token stays where it was. An expired token (21) is
// dropped and the fetch starts again from the beginning, once per occurrence. When the token is of
// a zone removed and made again since (platform::isCloudZoneMadeAnew), the events this store had
// records of there are listed in the same transaction (ZRVCloudKitZoneMadeAnewCollection); once
// the fetch from the new zone's start has ended, those the new zone does not hold are sent to it
// as new records, and the ones it holds are merged as downloaded. A token purged past lists
// nothing: a record the zone lacks then was deleted on another machine.
//
// Threads: main() runs on a thread of its own; the requests' answers, the delegate calls and the
// result closures come on the cloud database's threads. The store writes are synchronous on the
// given connection, so they are ordered with every other write of the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "app/cloud/ZRVAsyncOperation.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_error.h"
#include "platform/cloud/cloud_record.h"
#include "platform/system/date.h"
#include "platform/system/locks.h"

class DizEvozidizReadWriteTransaction;

inline constexpr std::string_view ZRVCloudKitZoneName = "Events";
inline constexpr std::string_view ZRVCloudKitSubscriptionID = "Events";
inline constexpr std::string_view ZRVCloudKitRecordType = "Events";
inline constexpr std::string_view ZRVCloudKitEventsCollection = "Events";
inline constexpr std::string_view ZRVCloudKitPrivateDatabaseIdentifier = "private";
inline constexpr std::string_view ZRVCloudKitExtensionName = "cloud_kit";
// Where the server change token is kept (the key's spelling is what stored files hold).
inline constexpr std::string_view ZRVCloudKitTokenCollection = "CloudKit";
inline constexpr std::string_view ZRVCloudKitTokenKey = "serverChengeToken";

// The zone of the application's records, owned by the current user.
platform::CloudZoneID ZRVCloudKitZoneID();

// The events this store had records of on a zone that was removed and made again since, found by a
// fetch whose change token is of the zone that went: by key, the change tag of the old zone's
// record. Once the zone made anew has been fetched from its start, those it does not hold (their
// record still the old zone's) are sent to it as new records, and the entries go.
inline constexpr std::string_view ZRVCloudKitZoneMadeAnewCollection = "CloudKitZoneMadeAnew";

// ---- Change-token storage (collection "CloudKit") ----
platform::CloudServerChangeTokenPtr ZRVCloudKitPreviousServerChangeToken(DizEvozidizConnection& connection);
[[nodiscard]] bool ZRVCloudKitDropServerChangeToken(DizEvozidizConnection& connection);
[[nodiscard]] bool ZRVCloudKitStoreServerChangeToken(DizEvozidizConnection& connection,
                                                     const platform::CloudServerChangeTokenPtr& token,
                                                     platform::ErrorPtr* error = nullptr);
void ZRVCloudKitStoreServerChangeToken(const platform::CloudServerChangeTokenPtr& token,
                                       DizEvozidizReadWriteTransaction& transaction);

// Forgets the events' records (nothing is sent) and stores the events again, so that each is
// uploaded as a new record with every field. Two read-write transactions on the connection; false
// when one did not commit.
[[nodiscard]] bool ZRVCloudKitReconnectEvents(DizEvozidizConnection& connection, const std::vector<std::string>& uuids);

// The events for a log line: each as its uuid and its stored name ("<uuid> \"<name>\""), the first
// `most` of them, then how many more; read on the connection.
std::string ZRVCloudKitDescribeEvents(DizEvozidizConnection& connection, const std::vector<std::string>& uuids,
                                      std::size_t most = 50);

class ZRVCloudKitManagerCheckOperation;
class ZRVCloudKitManagerSetupOperation;

class ZRVCloudKitManagerCheckOperationDelegate {
 public:
  virtual ~ZRVCloudKitManagerCheckOperationDelegate() = default;
  virtual void cloudKitManagerCheckOperation(const std::shared_ptr<ZRVCloudKitManagerCheckOperation>& operation,
                                             bool succeed, const platform::ErrorPtr& error) = 0;
};

class ZRVCloudKitManagerSetupOperationDelegate {
 public:
  virtual ~ZRVCloudKitManagerSetupOperationDelegate() = default;
  virtual void cloudKitManagerSetupOperation(const std::shared_ptr<ZRVCloudKitManagerSetupOperation>& operation,
                                             bool succeed, const platform::ErrorPtr& error) = 0;
};

// ---- Checks ----

class ZRVCloudKitManagerCheckOperation : public ZRVAsyncOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerCheckOperation, ZRVAsyncOperation)

 public:
  // How a check's answer reads: exists, or an error of the manager's domain; missing is
  // (false, null).
  struct Answer {
    bool exists = false;
    platform::ErrorPtr error;
  };
  // The answer to a request that ended with `error` (null: found), for a step whose "missing"
  // code is `missingCode`.
  static Answer answerForError(const platform::ErrorPtr& error, platform::CloudErrorCode missingCode);

  std::weak_ptr<ZRVCloudKitManagerCheckOperationDelegate> delegate() const { return delegate_; }
  const platform::CloudDatabasePtr& database() const { return database_; }

  // Finishes, then tells the delegate (exists, no error).
  void completeSuccessful(bool exists);
  void completeWithError(const platform::ErrorPtr& error) override;
  void cancelled() override;

 protected:
  ZRVCloudKitManagerCheckOperation(std::weak_ptr<ZRVCloudKitManagerCheckOperationDelegate> delegate,
                                   platform::CloudDatabasePtr database)
      : delegate_(std::move(delegate)), database_(std::move(database)) {}
  void finishWithAnswer(const Answer& answer);

 private:
  void tell(bool succeed, const platform::ErrorPtr& error);
  std::weak_ptr<ZRVCloudKitManagerCheckOperationDelegate> delegate_;
  platform::CloudDatabasePtr database_;
};

class ZRVCloudKitManagerCheckZoneOperation : public ZRVCloudKitManagerCheckOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerCheckZoneOperation, ZRVCloudKitManagerCheckOperation)

 public:
  ZRVCloudKitManagerCheckZoneOperation(std::weak_ptr<ZRVCloudKitManagerCheckOperationDelegate> delegate,
                                       platform::CloudDatabasePtr database)
      : ZRVCloudKitManagerCheckOperation(std::move(delegate), std::move(database)) {}
  void main() override;
};

class ZRVCloudKitManagerCheckSubscribtionOperation : public ZRVCloudKitManagerCheckOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerCheckSubscribtionOperation, ZRVCloudKitManagerCheckOperation)

 public:
  ZRVCloudKitManagerCheckSubscribtionOperation(std::weak_ptr<ZRVCloudKitManagerCheckOperationDelegate> delegate,
                                               platform::CloudDatabasePtr database)
      : ZRVCloudKitManagerCheckOperation(std::move(delegate), std::move(database)) {}
  void main() override;
};

// ---- Set-up ----

class ZRVCloudKitManagerSetupOperation : public ZRVAsyncOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerSetupOperation, ZRVAsyncOperation)

 public:
  // The error a set-up step reports for a request that ended with `error` (null: success).
  static platform::ErrorPtr errorForError(const platform::ErrorPtr& error);

  std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate() const { return delegate_; }
  const platform::CloudDatabasePtr& database() const { return database_; }

  // Each step's main() starts here: a cancelled step is finished through cancelled() and true is
  // returned (the step then sends nothing).
  bool finishIfCancelled();
  void complete() override;
  void completeWithError(const platform::ErrorPtr& error) override;
  void cancelled() override;

 protected:
  ZRVCloudKitManagerSetupOperation(std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate,
                                   platform::CloudDatabasePtr database)
      : delegate_(std::move(delegate)), database_(std::move(database)) {}
  void finishWithError(const platform::ErrorPtr& cloudError);

 private:
  void tell(bool succeed, const platform::ErrorPtr& error);
  std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate_;
  platform::CloudDatabasePtr database_;
};

class ZRVCloudKitManagerCreateZoneOperation : public ZRVCloudKitManagerSetupOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerCreateZoneOperation, ZRVCloudKitManagerSetupOperation)

 public:
  ZRVCloudKitManagerCreateZoneOperation(std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate,
                                        platform::CloudDatabasePtr database)
      : ZRVCloudKitManagerSetupOperation(std::move(delegate), std::move(database)) {}
  void main() override;
};

class ZRVCloudKitManagerCreateZoneSubscriptionOperation : public ZRVCloudKitManagerSetupOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerCreateZoneSubscriptionOperation, ZRVCloudKitManagerSetupOperation)

 public:
  ZRVCloudKitManagerCreateZoneSubscriptionOperation(std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate,
                                                    platform::CloudDatabasePtr database)
      : ZRVCloudKitManagerSetupOperation(std::move(delegate), std::move(database)) {}
  void main() override;
};

class ZRVCloudKitManagerFetchChangesAfterLaunchOperation : public ZRVCloudKitManagerSetupOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerFetchChangesAfterLaunchOperation, ZRVCloudKitManagerSetupOperation)

 public:
  ZRVCloudKitManagerFetchChangesAfterLaunchOperation(std::weak_ptr<ZRVCloudKitManagerSetupOperationDelegate> delegate,
                                                     platform::CloudDatabasePtr database,
                                                     DizEvozidizConnection::Ptr connection)
      : ZRVCloudKitManagerSetupOperation(std::move(delegate), std::move(database)),
        connection_(std::move(connection)) {}
  void main() override;

 private:
  DizEvozidizConnection::Ptr connection_;
};

// ---- Fetches ----

enum ZRVCloudKitFetchResult : std::uint64_t {
  ZRVCloudKitFetchResultNewData = 0,
  ZRVCloudKitFetchResultNoData = 1,
  ZRVCloudKitFetchResultFailed = 2,
};

class ZRVCloudKitManagerFetchOperation : public ZRVAsyncOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerFetchOperation, ZRVAsyncOperation)

 public:
  const platform::Date& createdAt() const { return createdAt_; }
  // Strictly increasing within the process: orders operations created within one clock tick.
  std::uint64_t sequence() const { return sequence_; }
  const platform::CloudDatabasePtr& database() const { return database_; }
  const DizEvozidizConnection::Ptr& connection() const { return connection_; }

 protected:
  ZRVCloudKitManagerFetchOperation(platform::CloudDatabasePtr database, DizEvozidizConnection::Ptr connection);

 private:
  platform::Date createdAt_;
  std::uint64_t sequence_;
  platform::CloudDatabasePtr database_;
  DizEvozidizConnection::Ptr connection_;
};

class ZRVCloudKitManagerFetchRecordChangesOperation : public ZRVCloudKitManagerFetchOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerFetchRecordChangesOperation, ZRVCloudKitManagerFetchOperation)

 public:
  using ResultBlock = std::function<void(std::uint64_t result)>;
  using CompletionHandler = std::function<void(std::uint64_t result, const platform::ErrorPtr& error)>;

  ZRVCloudKitManagerFetchRecordChangesOperation(platform::CloudDatabasePtr database,
                                                DizEvozidizConnection::Ptr connection)
      : ZRVCloudKitManagerFetchOperation(std::move(database), std::move(connection)) {}

  void setResultBlock(ResultBlock block);
  // Why the fetch failed, from when the result block is called with 2 (failed); null otherwise.
  platform::ErrorPtr error() const;
  // Runs passes until the server has nothing more, then calls `handler` once.
  void fetchRecordChangesCompletionHandler(CompletionHandler handler);
  void main() override;

  // One pass's downloads, applied inside the caller's read-write transaction. With the extension's
  // upload outcome count read before the download began, a record new to the store whose deletion
  // this process uploaded since is left out: it is the version that deletion removed.
  static void removeDeletedRecords(const std::vector<platform::CloudRecordIDPtr>& recordIDs,
                                   DizEvozidizReadWriteTransaction& transaction);
  static void updateChangedRecords(const std::vector<platform::CloudRecordPtr>& records,
                                   DizEvozidizReadWriteTransaction& transaction,
                                   std::optional<std::uint64_t> uploadOutcomesBeforeDownload = std::nullopt);

 private:
  ResultBlock resultBlock() const;
  mutable platform::Mutex blockMutex_;
  ResultBlock resultBlock_ ZORVEL_GUARDED_BY(blockMutex_);
  platform::ErrorPtr error_ ZORVEL_GUARDED_BY(blockMutex_);
};

class ZRVCloudKitManagerRefetchMissedRecordsOperation : public ZRVCloudKitManagerFetchOperation {
  ZORVEL_CLASS(ZRVCloudKitManagerRefetchMissedRecordsOperation, ZRVCloudKitManagerFetchOperation)

 public:
  using ResultBlock = std::function<void(const platform::ErrorPtr& error)>;

  ZRVCloudKitManagerRefetchMissedRecordsOperation(platform::CloudDatabasePtr database,
                                                  DizEvozidizConnection::Ptr connection,
                                                  std::vector<platform::CloudRecordIDPtr> recordIDs)
      : ZRVCloudKitManagerFetchOperation(std::move(database), std::move(connection)),
        recordIDs_(std::move(recordIDs)) {}

  const std::vector<platform::CloudRecordIDPtr>& recordIDs() const { return recordIDs_; }
  void setResultBlock(ResultBlock block);
  // Fetches the records and merges the ones found. A record the server no longer has, and that
  // the store knew from the server (it has a change tag), counts as deleted there: its row is
  // removed without a deletion being sent back. Only a failure of the whole request (or a
  // per-record error other than "unknown item") reaches `handler` as an error; what was found is
  // merged either way.
  void refetchMissedRecordIDs(const std::vector<platform::CloudRecordIDPtr>& recordIDs,
                              std::function<void(const platform::ErrorPtr&)> handler);
  void main() override;

 private:
  ResultBlock resultBlock() const;
  std::vector<platform::CloudRecordIDPtr> recordIDs_;
  mutable platform::Mutex blockMutex_;
  ResultBlock resultBlock_ ZORVEL_GUARDED_BY(blockMutex_);
};
