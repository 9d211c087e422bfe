#pragma once

// ZRVCloudKitManager: keeps the events of the store in step with the user's private cloud record
// database. It makes sure the record zone "Events" and its zone subscription "Events" exist,
// fetches the zone's changes once after launch and only then lets the store's cloud sync extension
// ("cloud_kit", registered by the database manager, suspended three times) upload: it releases one
// suspension when the zone is known to exist, one when the subscription is, and one when the fetch
// after launch has finished. Afterwards every push of the subscription starts a fetch of the zone's
// changes, failed uploads are repaired (reconnected, refetched) and the extension resumed.
//
// Usage (the application at launch):
//
//   ZRVDatabaseManager::setDefaultCloudKitExtensionFactory(&ZRVCloudKitManager::extension);
//   auto database = ZRVDatabaseManager::sharedInstance();   // registers "cloud_kit", suspended 3x
//   auto cloud = platform::make<ZRVCloudKitManager>(database, reachability,  // both required
//                                                   nullptr);  // null: the user's configured account
//   cloud->start();                                          // checks, set-up, fetch after launch
//
// (A database manager made with create() takes the factory in its setup's `cloudKitExtension`.)
// Pushes arrive through the container's push connection while the main run loop runs; the manager
// listens for them itself from start() on. stop() ends the listening before the manager is let go.
//
// The flow: three operation queues (checks; set-up, one at a time; fetches, one at a time, in the
// order they were made) and "needs" flags that record what is still to be done. continueCloudKitFlow
// moves the flow on from wherever it stands; a finished step, the network becoming reachable, an
// upload error handler or a retry timer calls it. No step is queued while one for the same flag is
// queued or running, or has finished but its result has not yet reached the flow, and a suspension
// is released only when its flag goes from set to clear.
//
// Reachability: the network counts as reachable when the account's server is. The manager makes
// its reachability manager watch the server of the account configured now at start and on every
// pass of the flow, so an account configured or moved while the application runs is followed; with
// no account, or a setting that names no server it can read, it watches none.
//
// Failure: every failure of a step or an upload is logged in the "CloudKit" category. A step or an
// upload that failed for want of the network waits for the network to become reachable again. A
// step that failed otherwise (no account, server trouble) is tried again after a pause that doubles
// from `firstRetryDelay` up to `maxRetryDelay` (and stays there while the failure stands), so an
// account configured while the application runs is picked up without a restart, and nothing is
// retried in a tight loop. Each pause is lengthened by a share of it drawn anew (`jitter`, up to
// platform::kCloudRetrySpread), so that computers that failed together (a server restarted or its
// schema loaded) do not come back in step; once everything that failed has gone through again, the
// next failure's pauses start from the first again. So is tried again an upload the server could
// not serve now
// (CloudErrorCode::ServiceUnavailable: starting, stopping or full), one that failed in a way the
// manager cannot place (below), and a fetch that a push started and that failed, since no further
// push may come for the changes it missed.
// A check, set-up step, upload or fetch that fails because of the configured account (the setting
// cannot be read, it names a server, database or user the server does not know, the server refuses
// it or its database, or does not let the account log in, or the two do not agree on TLS or on how
// the password is checked:
// platform::CloudAccountProblem), at the start or later (a password changed on the server, whose
// old sessions have ended), is told to the user in a notification that names the setting to mend,
// or what the server must do (accountProblemNotification); being offline, or having no account, is
// not told. It is told once: again only when it comes to read otherwise (the setting mended into
// another fault, which replaces the notification), or when it comes back after sync has worked
// again. Once sync works again (a step, fetch or upload goes through, or the push connection is
// made) the notification is withdrawn from the desktop, and so it is when the setting is removed
// (no account: nothing to mend). The setting is read once per failure told: the read that finds
// the failure to be of the setting in force is the one the notification names. It is tried again
// after a pause like any step, so an account that works again on the server is found; while the
// problem stands the setting is also read every `settingCheckInterval`, and a changed one is tried
// at once, so a mended setting syncs within seconds. The changes wait queued in the store
// meanwhile. A failure met with a setting that has changed since (a step under way while the user
// mended it) tells nothing of the setting in force (platform::CloudContainer::isOfSetting): it is
// logged, not told.
// The setting is read every `settingCheckInterval` while sync works too: a changed one is taken at
// once, the sessions of the one before serving no more (platform::CloudContainer::
// reloadConfiguration), so that a setting changed into one that does not work is told within
// seconds, through the push connection made again with it, however long the old sessions would go
// on.
// A setting read from the user's file that holds a password the file lets its group or others
// read (platform::CloudConfiguration::exposedPasswordFile) is logged and told once per run
// (exposedSettingNotification), and used as it is.
// The zone found missing while running (removed on the server: an upload, refetch or fetch meets
// ZoneNotFound) is made again with its subscription, as the start's check makes a missing one, and
// every event this store had on the server is sent again as a new record (so is it when the start's
// check finds the zone missing); the uploads wait until then, and until the zone made anew has
// been fetched from its start (what another machine sent there comes first). Every item of a
// failed upload is logged with its error.
// The zone found made anew by another machine (a fetch's change token is of the zone that went:
// platform::isCloudZoneMadeAnew, at the start or while running) is fetched from its start; the
// events it holds are merged as downloaded, and every event this store had on the zone that went
// and the new one lacks is sent there again as a new record, with the same log line. An event
// whose deletion on another machine went with the old zone may so come back: the new zone keeps
// no word of it. The log lines that report the zone made anew (or gone, on the machine that makes
// it again) say so, and those that report the events sent there again name them (their uuids and
// names; the first 50). A token that expired because the server purged deletion markers past it
// sends nothing again: what the zone lacks then was deleted elsewhere.
// A subscription removed on the server (deleted, or with its zone), which the push connection
// tells within moments (also when it comes back after missing the server's word), has the zone
// and subscription checked again as at the start: a zone missing is made again (and the events
// sent there again), one another machine made again is found with its subscription, whose
// pushes are then listened to, and either is fetched from its start before the uploads go on. A
// zone or subscription the server does not let the manager make (for a reason that is neither
// being offline, nor the account, nor a server asking to be tried later) is logged and told once
// (setupRefusedNotification), and the notice withdrawn once it is made.
// The push connection (platform::CloudPushSessionOptions) is tried again after the same pauses
// as the steps, at once when the setting changes or the network comes back, and a refused login
// of it is told as a step's (a computer that only listens learns of a password changed on the
// server); a connection made counts as sync working again.
// An upload that failed in a way the manager cannot place (an answer of the server it has no
// repair for, such as a function missing while the server's schema is loaded again; a code of
// another domain, such as the store's, which could not record an upload's outcome; a refused
// account that names no account problem) is tried again after the same pauses as an unreachable
// server, for as long as it fails: waiting may mend it, and the queue behind it must not wait for a
// restart. The user is told once, in a notification, that the changes wait on this computer while
// Zorvel keeps trying (uploadsFailingNotification); the notice is withdrawn as soon as an upload
// goes through, or nothing is left to send. A step of the flow the server answers so (a check of
// the zone or subscription, the fetch after launch, a fetch a push started, a refetch: a cloud
// error of the kind an upload's would be Unplaced for, unplacedServerAnswer) is told by the same
// notice, naming the server's answer, once for everything that fails so, and retried as any
// failed step; the notice is withdrawn once every step and upload that failed so has gone through.
// (A step making the zone or its subscription tells its failure in setupRefusedNotification.) So
// is told a fetch whose changes the local store refuses to take (ZRVCloudKitManagerErrorNotStored:
// a full disk, a data file that cannot be written), in words that say this computer could not
// store them, why, and that they come once it can; it is withdrawn once a fetch is stored. So are
// told a request the server cancelled (a statement time limit, platform::isCloudRequestCancelled:
// ZRVCloudKitErrorAction::Cancelled), in words that say so, and a right the server's schema gives
// every account refused (platform::isCloudSchemaRightRefused), naming it and saying that the
// schema needs loading again. The notice says what does not move: this computer's changes
// (uploads, a refetch), the other computers' (a fetch a push started), or both (the checks and
// set-up, which the uploads wait for); it is told again when more comes to stand still. What has
// failed so for `stillFailingAfter` (and at least three tries) is told again, once, as still
// failing after that long, with the server's latest answer, the tries and the changes waiting.
// Only what cannot change by waiting stops, and then only its change set: a change set the server
// refuses for good (a record too large or invalid) is set aside with a log line
// (DizEvozidizCloudKit::setAsideChangeSet) and the uploads go on with the next one; the user is
// told once, in a notification per refused event delivered at once through the notification
// transport given (setNotificationTransport), which event did not sync and why. So is a change set
// whose upload the server has answered the same way for `stillFailingAfter` (and at least three
// tries), when it would take the change set behind it: the two are tried in a transaction that is
// rolled back (platform::CloudTrialModifyRecordsOperation), so that a server that takes nothing
// holds every change, and one record it refuses holds back no other. The set-aside change set stays
// as it is: nothing sends it again.
// The notices of the sync's state (an account that does not work, a zone that cannot be made, uploads
// that keep failing, a settings file others may read) belong to the run that told them: each carries
// the trigger kStateNoticeTrigger followed by the store's tag and the manager's own, and a manager
// given a transport withdraws those that a manager of the same store left there before it (the run
// before a restart, whose notices the transport kept); what still holds is told anew. A refused
// event's notice stays: nothing changes it.
// Without an account the application keeps working on its store alone. Records of database
// identifiers other than "private" are refused: they go to no database (their uploads fail and are
// logged).
//
// Errors of its own: domain "<bundle identifier>.cloudkitmanager", codes 100501 (not authenticated)
// to 100505 and 100599 (a cloud error, kept under the underlying-error key).
//
// Threads: every public member may be called from any thread. The flags and the retry state
// belong to the manager's serial flow queue: every call that reads or changes them runs there
// (flags() waits for it, so never call it from the flow queue). Operations run on threads of their
// own and report to the flow queue; the extension's closures run where the extension calls them
// (record handler and merge inside the store's transaction; the error closure on the main queue,
// which hands over to the flow queue).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/Extensions/CloudKit/DizEvozidizCloudKit.h"
#include "app/ZRVBundle.h"
#include "app/cloud/ZRVCloudKitManagerOperations.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/notifications/ZRVUserNotificationTransport.h"
#include "app/reachability/ZRVReachabilityManager.h"
#include "platform/cloud/cloud_database.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/error.h"
#include "platform/services/notification_center.h"
#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"

inline constexpr std::string_view ZRVCloudKitManagerErrorDomain = "org.zorvel.Zorvel.cloudkitmanager";
static_assert(ZRVCloudKitManagerErrorDomain.starts_with(ZRVBundleIdentifier));
// The container the application's records live in.
inline constexpr std::string_view ZRVCloudKitContainerIdentifier = "iCloud.org.zorvel.Zorvel";
// The version tag of the extension: a new tag offers every event to the record handler again.
inline constexpr std::string_view ZRVCloudKitVersionTag = "2";

enum : std::int64_t {
  ZRVCloudKitManagerErrorAuthentication = 100501,
  ZRVCloudKitManagerErrorNetwork = 100502,
  ZRVCloudKitManagerErrorServerReject = 100503,
  ZRVCloudKitManagerErrorZone = 100504,
  ZRVCloudKitManagerErrorSubscribtion = 100505,
  ZRVCloudKitManagerErrorNotStored = 100506,
  ZRVCloudKitManagerErrorCloudKit = 100599,
};

// What the manager does about a failed upload.
enum class ZRVCloudKitErrorAction {
  PartialFailure,    // reconnect records the server no longer has, refetch the others, then resume
  Network,           // resume once the network is reachable (or after a pause when it is)
  ServerRejected,    // reconnect a change set without a database identifier; resume after a pause
  AccountProblem,    // the configured account does not work: told once until sync works again;
                     // resume after a pause, or at once when the setting changes
  NotAuthenticated,  // no account problem named: as Unplaced, the notice saying the account was refused
  RetryLater,        // the server cannot serve now and asks to be tried later: resume after a pause
  Cancelled,         // the server cancelled the request before it was done (a statement time limit):
                     // as Unplaced, the notice saying the server cancelled it
  SetAside,          // refused for good (too large, invalid): set the change set aside, go on at once
  Unplaced,          // anything else (unexpected codes, other domains): resume after the pauses of an
                     // unreachable server, telling the user once until an upload goes through
};

struct ZRVCloudKitManagerOptions {
  // Pauses before a retry, in seconds: the first, doubled after each failure up to the largest, so
  // that a failure that stands is tried again every `maxRetryDelay` seconds. A failure that comes
  // long after the previous one and after the last retry (more than the largest pause) starts from
  // the first again.
  double firstRetryDelay = 1;
  double maxRetryDelay = 60;
  // How often the setting is read for a change; while uploads keep failing in a way the manager
  // cannot place, how often it looks for one that went through.
  double settingCheckInterval = 2;
  // The share of platform::kCloudRetrySpread each pause is lengthened by, drawn from [0, 1) for each
  // pause (null: platform::cloudRetryJitter).
  std::function<double()> jitter;
  // How long a failure told to the user may stand before it is told again as still failing, and an
  // upload the server keeps answering the same way is tried against the change set behind it.
  double stillFailingAfter = 3600;
};

// What a failure that stops sync holds still: this computer's changes, the other computers', or
// both.
enum class ZRVCloudKitHeld { Outgoing, Incoming, Both };

// What is known of a failure that has stood for a while, for the notice that tells it again.
struct ZRVCloudKitStillFailing {
  double seconds = 0;       // since it began to fail
  std::uint64_t tries = 0;  // failed tries since then
  std::size_t waiting = 0;  // changes waiting on this computer
};

class ZRVCloudKitManager : public platform::Object,
                           public ZRVCloudKitManagerCheckOperationDelegate,
                           public ZRVCloudKitManagerSetupOperationDelegate {
  ZORVEL_CLASS(ZRVCloudKitManager, platform::Object)

 public:
  using Ptr = std::shared_ptr<ZRVCloudKitManager>;
  using FetchCompletionHandler = std::function<void(std::uint64_t result)>;

  // The manager of the database manager's extension (which must have been made by extension()),
  // following `reachability` and syncing through `container` (null: the container of
  // ZRVCloudKitContainerIdentifier on the user's configuration). The database manager and the
  // reachability manager are required: a null one raises std::invalid_argument. Nothing starts
  // before start().
  ZRVCloudKitManager(ZRVDatabaseManager::Ptr databaseManager, std::shared_ptr<ZRVReachabilityManager> reachability,
                     platform::CloudContainerPtr container, ZRVCloudKitManagerOptions options = {});
  ~ZRVCloudKitManager() override;

  // Observes reachability, listens for pushes and checks the configuration; from then on, what the
  // cloud client's server says outside its answers goes to the "CloudKit" log
  // (platform::setCloudMessageHandler, for the whole process). Once; later calls do nothing.
  void start();
  // Stops listening for pushes and reachability and cancels the queued steps (the ones running
  // finish). Afterwards the manager does nothing more.
  void stop();

  const ZRVDatabaseManager::Ptr& databaseManager() const { return databaseManager_; }
  const platform::CloudContainerPtr& container() const { return container_; }
  const platform::CloudDatabasePtr& privateCloudDatabase() const { return database_; }
  // Null when the database manager registered none.
  const DizEvozidizCloudKitPtr& cloudKitExtension() const { return extension_; }
  // Where the user is told of events that will not sync (held weakly; any thread). Without one, a
  // refused change set is only logged; the other notifications (sync stopped, an account that does
  // not work) wait for one.
  void setNotificationTransport(const ZRVUserNotificationTransportPtr& transport);

  // ---- The flow (any thread; the work runs on the flow queue) ----
  void checkCloudKitConfiguration();
  // Makes what is missing (zone, subscription, the fetch after launch); with nothing missing, moves
  // the flow on.
  void configureCloudKit();
  void continueCloudKitFlow();

  struct Flags {
    bool needsCheckZone = true;
    bool needsCheckSubscribtion = true;
    bool needsCreateZone = true;
    bool needsCreateZoneSubscription = true;
    bool needsFetchRecordChangesAfterAppLaunch = true;
    bool needsResume = false;
    bool needsRefetchMissedRecordIDs = false;
    bool checked() const { return !needsCheckZone && !needsCheckSubscribtion; }
    bool configured() const {
      return !needsCreateZone && !needsCreateZoneSubscription && !needsFetchRecordChangesAfterAppLaunch;
    }
  };
  // The flags as the flow queue holds them now (waits for the flow queue).
  Flags flags() const;
  // What the check and set-up steps found this launch, in order, each with the extension's suspend
  // count after it: "zone exists=2", "subscription missing=3", "create zone=2", "create
  // subscription=1", "fetch after launch=0" (diagnostics; waits for the flow queue).
  std::vector<std::string> stepHistory() const;

  // Queues a fetch of the zone's changes on the fetch queue; the handler gets 0 (new data), 1 (no
  // data) or 2 (failed), on a thread of the cloud database. What the push handler calls.
  void fetchRecordChangesWithCompletionHandler(FetchCompletionHandler handler);
  // The fetch a push starts: `finished` (may be empty) runs when it has ended; a fetch that fails
  // is owed, and tried again after a pause (or once the network is back) until one succeeds.
  void fetchChangesAfterPush(std::function<void()> finished);
  // The push of the subscription's removal on the server: the zone and subscription are checked
  // again, made where missing, and fetched before the uploads go on.
  void subscriptionRemovedOnServer();
  // What a try to make the push connection came to: null once it listens, else its error.
  void pushConnectionResult(const platform::ErrorPtr& error);
  // Queues a fetch of the server's versions of the records, merged into the store.
  void refetchMissedRecordIDs(std::vector<platform::CloudRecordIDPtr> recordIDs,
                              std::function<void(const platform::ErrorPtr&)> handler);
  // The operations queued on the fetch queue and not finished (for the order of fetches).
  std::vector<platform::OperationPtr> fetchQueueOperations() const;

  // ---- Operation reports (any thread) ----
  void cloudKitManagerCheckOperation(const std::shared_ptr<ZRVCloudKitManagerCheckOperation>& operation, bool succeed,
                                     const platform::ErrorPtr& error) override;
  void cloudKitManagerSetupOperation(const std::shared_ptr<ZRVCloudKitManagerSetupOperation>& operation, bool succeed,
                                     const platform::ErrorPtr& error) override;
  void reachabilityChangedNotificationHandler(const platform::NotificationPtr& notification);

  // ---- Failed uploads (ZRVCloudKitManagerErrors.cpp; any thread) ----
  static ZRVCloudKitErrorAction actionForError(const platform::Error& error);
  // Whether the server refuses what was sent for good (too large, invalid), so that sending it
  // again can only fail again.
  static bool isPermanentError(const platform::Error& error);
  // The extension's operation error closure: logs, then hands the error to its handler.
  void handleOperationError(const DZCKDatabaseIdentifier& databaseIdentifier, const platform::ErrorPtr& error);
  void handleNetworkError();
  void handlePartialFailureError(const platform::ErrorPtr& error);
  // Logs only: an upload goes on as Unplaced; a check waits for its retry.
  void handleNotAuthenticated();
  // An upload that failed for a problem of the configured account: tells the user (once until sync
  // works again), watches the setting, and resumes the extension after a pause or once the setting
  // changes.
  void handleAccountProblem(const platform::ErrorPtr& error);
  void handleServerRejected();
  void handleRetryLater(const platform::ErrorPtr& error);
  // An upload failure the manager cannot place: logs it, tells the user once (until an upload goes
  // through, or nothing is left to send) that the changes wait while Zorvel keeps trying, and resumes
  // the extension after the pauses of an unreachable server.
  void handleUnplacedUploadError(const platform::ErrorPtr& error);
  // Sets the failed change set aside (logging its records and the error) and lets the uploads go
  // on; records it created that never reached the server are unlinked from their events, so that
  // the next change of such an event uploads it whole. Retries after a pause when it cannot.
  void handleRefusedChangeSet(const platform::ErrorPtr& error);
  // The notification that tells the user the event (its uuid and stored name, if any) did not sync
  // because the server refused it for good with `error` (the record's own error when known).
  static ZRVUserNotificationPtr refusedEventNotification(const std::string& uuid,
                                                         const std::optional<std::string>& name,
                                                         const platform::ErrorPtr& error);
  // The notification that tells the user that uploads (or steps of the flow) fail because of
  // `error` (the server's words when it is a cloud error), that Zorvel keeps trying and what waits
  // meanwhile (`held`); with `still`, that it is still failing after so long.
  static ZRVUserNotificationPtr uploadsFailingNotification(const platform::ErrorPtr& error,
                                                           ZRVCloudKitHeld held = ZRVCloudKitHeld::Outgoing,
                                                           const std::optional<ZRVCloudKitStillFailing>& still = {});
  // The server's answer under a failed step's error (the error itself, or the cloud error a
  // manager's error stands for) when it is one the manager cannot place, as an upload's would be
  // (actionForError: Unplaced); null for any other: being offline, the account, a server that asks
  // to be tried later, a zone gone, a cancelled request, a failure of the store, no answer.
  static platform::ErrorPtr unplacedServerAnswer(const platform::ErrorPtr& error);
  // The trigger every notice of the sync's state carries, before the store's tag and the manager's:
  // "<kStateNoticeTrigger><store tag>/<manager tag>".
  static constexpr std::string_view kStateNoticeTrigger = "org.zorvel.Zorvel.cloudkitmanager.state/";
  // What the uploads are called among the steps that fail (the log names them so).
  static constexpr std::string_view kUnplacedUploads = "uploads";
  // The notification that tells the user the account configured in `configuration` does not work
  // because of `error` (a cloud error with a platform::CloudAccountProblem), naming the setting to
  // mend; null for an error that is no such problem (offline, no account).
  static ZRVUserNotificationPtr accountProblemNotification(const platform::ErrorPtr& error,
                                                           const platform::CloudConfiguration& configuration);
  // The notification that tells the user that the server did not let the manager make the zone or
  // its subscription, because of `error` (a cloud error, whose text it gives).
  static ZRVUserNotificationPtr setupRefusedNotification(const platform::ErrorPtr& error);
  // The notification that tells the user that the settings file at `path`, which holds the
  // account's password, may be read by others, and how to make it private.
  static ZRVUserNotificationPtr exposedSettingNotification(const std::string& path);
  // Whether the error, its underlying error or one of its items says the record zone does not
  // exist.
  static bool isZoneMissingError(const platform::Error& error);
  // Forgets the rows' records (nothing is sent) and stores the events again, so that each is
  // uploaded as a new record. One read-write transaction; false when it did not commit.
  [[nodiscard]] bool reconnectCKRecordsWithIDs(const std::vector<std::string>& uuids);
  // The same for every event whose record the server had (a record with a change tag), so that
  // each is sent to a zone made anew; false when the store could not be written. `sent`, when
  // given, gets those events.
  [[nodiscard]] bool reconnectEventsTheServerHad(std::vector<std::string>* sent = nullptr);
  // The first event UUID in the text (version 3 or 4 form, any case), or none.
  static std::optional<std::string> recorUUIDFromErrorDescription(std::string_view text);

  // ---- Errors of the manager's domain ----
  // `underlying`: the cloud error it stands for (kUnderlyingErrorKey), whose text names the reason.
  static platform::ErrorPtr authenticationError(const platform::ErrorPtr& underlying = nullptr);
  static platform::ErrorPtr networkError();
  static platform::ErrorPtr serverRejectError();
  static platform::ErrorPtr zoneError();
  static platform::ErrorPtr subscribtionError();
  static platform::ErrorPtr cloudKitError(const platform::ErrorPtr& error);
  // Changes fetched from the server that the local store refused to take (a full disk, a data file
  // that cannot be written): `underlying` is the store's error, when it gave one, and the failure
  // reason says why in the user's words (ZRVDatabaseManager::reasonForUser, of the data file's
  // `folder`).
  static platform::ErrorPtr notStoredError(const platform::ErrorPtr& underlying, const std::filesystem::path& folder);
  // Whether `error` is one notStoredError made.
  static bool isNotStoredError(const platform::ErrorPtr& error);

  // ---- The extension's settings (ZRVCloudKitManagerBlocks.cpp) ----
  // A new extension with the closures below, version tag "2" and the options; its error and
  // database closures reach the manager that is made for it later.
  static DizEvozidizCloudKitPtr extension();
  static DizEvozidizCloudKitRecordHandler::Ptr recordHandler();
  static DizEvozidizCloudKit::MergeBlock mergeBlock();
  static DizEvozidizCloudKitOptions options();
  // The database of an identifier: the private database for "private"; for any other a database
  // of no account, so that nothing is ever sent to another database.
  platform::CloudDatabasePtr databaseForIdentifier(const std::string& databaseIdentifier) const;

  // ---- Change token (background connection) ----
  platform::CloudServerChangeTokenPtr previousServerChangeToken() const;
  [[nodiscard]] bool dropServerChangeToken() const;
  [[nodiscard]] bool storeServerChangeToken(const platform::CloudServerChangeTokenPtr& token) const;

 private:
  // Flow-queue work.
  void checkOnFlowQueue();
  void configureOnFlowQueue();
  void continueOnFlowQueue();
  void refetchOnFlowQueue();
  void checkResultOnFlowQueue(const std::shared_ptr<ZRVCloudKitManagerCheckOperation>& operation, bool succeed,
                              const platform::ErrorPtr& error);
  void setupResultOnFlowQueue(const std::shared_ptr<ZRVCloudKitManagerSetupOperation>& operation, bool succeed,
                              const platform::ErrorPtr& error);
  // After a failure of `what` (kUnplacedUploads, or a step's name): waits for reachability
  // (`network` while not reachable) or schedules a retry. `promptFirst`: the first failure after a
  // quiet spell moves the flow on at once.
  void retryLaterOnFlowQueue(const std::string& what, bool network, bool promptFirst = false);
  // `what` went through: once nothing that failed is still waiting for its retry, the next failure's
  // pauses start from the first again.
  void noteWentThroughOnFlowQueue(const std::string& what);
  // The uploads count as gone through when a change set has left the queue since they failed.
  void noteUploadsWentThroughOnFlowQueue();
  void resetRetryOnFlowQueue();
  void clearFlagAndResume(bool& flag);
  void noteStep(std::string step);
  // After a failed step, upload or fetch: when `error` (or the cloud error under it) is a problem
  // of the configured account, tells the user unless the same is told already, and reads the
  // setting again now and then; any other failure ends the watch of the setting.
  void noteAccountProblemOnFlowQueue(const platform::ErrorPtr& error);
  // After a step, upload or fetch that went through (or the push connection made): the account
  // works; the notification of its problem, if any, is withdrawn, and the next problem is told again.
  void noteSyncWorkedOnFlowQueue();
  // Takes the notification of the account's problem back, if there is one, logging why.
  void withdrawAccountNoticeOnFlowQueue(const char* why);
  void subscriptionRemovedOnFlowQueue();
  // A step making the zone or its subscription failed: a failure no other notice tells is logged
  // and told once (until a step making them goes through).
  void noteSetupRefusedOnFlowQueue(const platform::ErrorPtr& error);
  // Reads the setting every settingCheckInterval (a changed one is taken at once: its sessions made
  // again, and the flow moved on), and, while the notification of a problem or of failing uploads
  // stands, looks for an upload that went through.
  void watchSettingOnFlowQueue();
  // The zone is gone from the server: it is made again, with its subscription, and the events the
  // server had are sent again; the uploads wait (each flag set holds a suspension of its own).
  void noteZoneMissingOnFlowQueue();
  void setFlagAndSuspend(bool& flag);
  // Sends every event the server had again (reconnectEventsTheServerHad); logs a failure.
  void resendEventsOnFlowQueue();
  // Logs and tells once per run a settings file that lets others read the password it holds.
  void warnOfExposedSettingOnFlowQueue(const platform::CloudConfiguration& configuration);
  void onFlowQueue(std::function<void(ZRVCloudKitManager&)> work) const;
  bool isReachable() const;
  // Makes reachability watch the server of the account configured now (an account configured or
  // moved while the application runs; nothing without an account), and warns of a settings file
  // others may read.
  void followAccountHostOnFlowQueue();
  void fetchQueueAddOperation(const std::shared_ptr<ZRVCloudKitManagerFetchOperation>& operation);
  // One notification per refused record, delivered at once on the main queue.
  void tellUserOfRefusedEvents(const std::vector<std::string>& uuids,
                               const std::map<std::string, platform::ErrorPtr>& itemErrors,
                               const platform::ErrorPtr& error);
  // Hands the notifications to the transport, if any, on the main queue.
  void deliverToUser(std::vector<ZRVUserNotificationPtr> notifications);
  // Takes a notification handed over by deliverToUser back: off the transport's lists and off the
  // desktop (the freedesktop transport closes it), or out of those waiting for a transport.
  void withdrawFromUser(const ZRVUserNotificationPtr& notification);
  // The trigger of this manager's notices of the sync's state (see kStateNoticeTrigger).
  std::string stateNoticeTrigger() const;
  // Marks the notification as a notice of the sync's state and hands it to deliverToUser.
  void deliverStateNotice(const ZRVUserNotificationPtr& notification);
  // Takes off the transport the notices of the sync's state of an earlier manager of this store
  // (on the main queue, before anything delivered after this call).
  void withdrawEarlierStateNotices(const ZRVUserNotificationTransportPtr& transport);
  // An upload failed in a way the manager cannot place: told as noteUnplacedFailureOnFlowQueue
  // until an upload goes through (or nothing is left to send), which is looked for every
  // settingCheckInterval. True when the first change set is being judged
  // (judgeFirstChangeSetOnFlowQueue), whose verdict retries.
  bool noteUploadsFailingOnFlowQueue(const platform::ErrorPtr& error);
  // While uploads fail so: once an upload went through since the last failure, or nothing is left
  // to send, they no longer count (noteUnplacedGoneOnFlowQueue).
  void checkUploadsGoThroughOnFlowQueue();
  // `what` (kUnplacedUploads, or a step's name as the log gives it: "zone check") failed with
  // `answer`, which the manager cannot place: logged when it starts to fail so, and the user told
  // once (uploadsFailingNotification) while anything fails so; again when more comes to stand still
  // (the notice's ZRVCloudKitHeld widens), and once when something has failed so for
  // stillFailingAfter.
  void noteUnplacedFailureOnFlowQueue(const std::string& what, const platform::ErrorPtr& answer);
  // Tells the notice of what fails so (replacing the one told), with `still` when it tells that.
  void tellUnplacedOnFlowQueue(const platform::ErrorPtr& answer, const std::optional<ZRVCloudKitStillFailing>& still);
  // An upload failed so (error, unplaced or cancelled): true when the first change set has failed so
  // for stillFailingAfter and a trial of it and the one behind it has been started, whose verdict
  // then sets it aside or retries (the caller then schedules no retry).
  bool judgeFirstChangeSetOnFlowQueue(const platform::ErrorPtr& error);
  // A step failed: told as above when the server's answer is one the manager cannot place
  // (unplacedServerAnswer), or when the store refused the changes it fetched
  // (ZRVCloudKitManagerErrorNotStored); any other failure leaves the step as it stood.
  void noteStepFailedOnFlowQueue(const std::string& step, const platform::ErrorPtr& error);
  // `what` went through (or is no longer tried; `why` says which, for the log): once nothing fails
  // so, the notice is withdrawn.
  void noteUnplacedGoneOnFlowQueue(const std::string& what, const std::string& why);
  std::weak_ptr<ZRVCloudKitManager> weakSelf() const;

  const ZRVDatabaseManager::Ptr databaseManager_;
  const std::shared_ptr<ZRVReachabilityManager> reachability_;
  const platform::CloudContainerPtr container_;
  const platform::CloudDatabasePtr database_;
  const DizEvozidizCloudKitPtr extension_;
  const ZRVCloudKitManagerOptions options_;
  // What the notices of the sync's state carry after kStateNoticeTrigger: the store's tag (of its
  // file's path) and this manager's own.
  const std::string storeTag_;
  const std::string managerTag_;

  const platform::DispatchQueuePtr flowQueue_;
  const platform::OperationQueuePtr checkQueue_;
  const platform::OperationQueuePtr setupQueue_;
  // The fetch queue is used under its lock: a fetch is queued behind the newest one by one caller at
  // a time, and the queue's suspension (held while a fetch is queued, kept once stopped) is never
  // lifted under another caller's feet.
  mutable platform::Mutex fetchQueueLock_;
  const platform::OperationQueuePtr fetchQueue_ ZORVEL_GUARDED_BY(fetchQueueLock_);
  platform::Mutex transportLock_;
  std::weak_ptr<ZRVUserNotificationTransportProtocol> notificationTransport_ ZORVEL_GUARDED_BY(transportLock_);
  // Made while no transport was given; delivered once one is.
  std::vector<ZRVUserNotificationPtr> undelivered_ ZORVEL_GUARDED_BY(transportLock_);

  // ---- Flow-queue state ----
  Flags flags_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};  // read anywhere
  // The step queued or running for each flag, from when it is queued until the flow queue has taken
  // its result: one that has finished while its result is still on its way to the flow queue counts
  // too, or the flow would queue the step again meanwhile, and run it (and note it) twice.
  std::shared_ptr<platform::Operation> zoneCheck_, subscriptionCheck_, createZone_, createSubscription_, launchFetch_;
  std::vector<std::string> history_;
  bool refetchRunning_ = false;
  bool fetchOwed_ = false;  // a push's fetch failed; the next pass of the flow fetches again
  bool retryScheduled_ = false;
  // The notification of the account's problem, from when it is told until sync works again.
  ZRVUserNotificationPtr accountNotice_;
  // The notification that the zone or subscription cannot be made, until a step makes one.
  ZRVUserNotificationPtr setupNotice_;
  bool exposedSettingTold_ = false;  // this run
  // The setting that did not work, while that stands.
  std::optional<std::string> failedSetting_;
  std::uint64_t uploadsWhenFailed_ = 0;  // the extension's upload outcomes at the last account problem
  // The notification that uploads or steps keep failing in a way the manager cannot place, from
  // when it is told until none does; what fails so (kUnplacedUploads and the steps' names); the
  // extension's upload outcomes at the last such failure of an upload.
  ZRVUserNotificationPtr unplacedNotice_;
  struct Stall {
    platform::Date since;       // when it began to fail so
    std::uint64_t tries = 0;    // failed tries since
    platform::ErrorPtr answer;  // the latest
  };
  std::map<std::string, Stall> stalled_;
  std::optional<ZRVCloudKitHeld> toldHeld_;  // what the notice told holds still
  bool toldStill_ = false;                   // the notice told it still fails
  std::uint64_t uploadsWhenUploadFailed_ = 0;
  // The first change set while its uploads fail the same way (a cloud error's domain, code and
  // SQLSTATE): since when, and how often; and whether a trial of it is under way.
  struct FirstFailing {
    std::string uuid;
    std::string way;
    platform::Date since;
    std::uint64_t tries = 0;
    std::set<std::string> triedWith;  // the change sets queued when a trial found the one behind it refused too
  };
  std::optional<FirstFailing> firstFailing_;
  bool judging_ = false;
  // What failed and waits for its retry (kUnplacedUploads, steps' names), and the change sets done
  // when the uploads last failed.
  std::set<std::string> backingOff_;
  std::uint64_t doneWhenUploadFailed_ = 0;
  // The setting as it was read last.
  std::optional<std::string> seenSetting_;
  // Scheduled from the start on.
  bool settingWatchScheduled_ = false;
  double retryDelay_ = 0;
  platform::Date lastFailure_;
  platform::Date lastRetry_;  // when the last retry the pauses scheduled came
  // Observation tokens (set in start(), removed in stop(); flow queue).
  platform::NotificationCenter::ObserverToken reachabilityObserver_;
};
