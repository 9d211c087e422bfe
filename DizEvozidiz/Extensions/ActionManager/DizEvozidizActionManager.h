#pragma once

// DizEvozidizActionManager: a store extension that runs the timed action items (DizActionItem.h) of
// stored objects. It is a view whose grouping puts every row whose object lists at least one item
// into one group, named by the empty string, sorted by the date of each row's earliest item. On
// top of the view it keeps, in memory, the items of the rows that are due or next to be due with
// their run state, one alarm set to the next date that matters, and the network state. When a date
// comes, the database changes or the network comes back, it reads the rows in a read transaction
// of its own connection and queues each due item's closure on the item's queue (the
// default-priority global queue when it names none), with the row's collection, key, object and
// metadata as that transaction read them.
//
// Running an item: an item not started runs once its date has come; with a retry timeout above 0 it
// runs again that long after each start, for as long as its object lists it; with 0 it runs once per
// run of the program (the run state lives in memory only, so after a restart every item still
// listed is due again: a closure marks its work done by changing its object so that the item is no
// longer listed). An item that requires the internet and falls due while the network is down waits
// ("pending internet") and runs when the network comes back. Writing an object whose items have the
// same identifiers and dates keeps their run state; an item with a new date is a new item. A row
// whose object is gone when its item falls due is dropped; nothing runs.
//
// The time and the network come from outside, so that the application and tests choose them:
//   platform::Clock               now() and one-shot alarms (platform/dispatch/clock.h); the
//                                 system clock by default.
//   DizActionManagerReachability  whether the network is reachable and a way to hear changes; the
//                                 application supplies its reachability manager through it (see
//                                 observingNotification). Without one the manager makes its own at
//                                 registration over the system's network monitor (GIO's, see
//                                 platform/services/network_monitor.h); only where the system has no
//                                 monitor does the network count as reachable.
//
// At most one action manager may be registered on a database: a second is refused at registration
// (logged "Only 1 DizEvozidizActionManager instance is supported at a time"); the first runs on. The
// manager groups and sorts by its own closures: replacing them in a transaction
// (setGroupingSortingVersionTag) raises "DizEvozidizException".
//
// Storage: a view's tables (DizEvozidizView.h), version tag "1". Nothing of the run state is stored.
//
// Failure: warnings go through the store's log ("DizEvozidizActionManager: ..."); a row without
// items reaching the sorting is logged and sorted as if dated 2001-01-01. Whatever a closure does
// happens on its own queue, outside any transaction of the manager.
//
// Threads: the configuration may be read from any thread. Checks run on the manager's own
// connection's queue, one at a time, inside asynchronous read transactions; the items it follows,
// their run state and the alarm are guarded by one lock held for a whole check. The alarm's block
// runs on the serial queue "DatabaseActionManager-timer" and only schedules a check; it holds the
// manager weakly. The database's notification (main queue) and the network's changes (any thread)
// only read state and schedule checks. Connections and transactions of the extension run on their
// database connection's queue.
//
// Lifetime: the manager holds its own connection only while checks are queued or running, so that
// it never keeps its database open: a database released by the application closes as usual, and the
// manager then stops checking.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DizEvozidiz/DizCache.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/ActionManager/DizActionItem.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizView.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "platform/dispatch/clock.h"
#include "platform/services/network_monitor.h"
#include "platform/services/notification_center.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

// ---- Network ----

// Whether the network can be reached, as the program knows it. Thread-safe.
class DizActionManagerReachability {
 public:
  virtual ~DizActionManagerReachability() = default;
  virtual bool isReachable() const = 0;
  // Starts watching: `changed` is called, on any thread, after every change of isReachable() (and
  // may be called without one). Called once, when the manager is registered; watching ends when
  // this object goes.
  virtual void startNotifier(std::function<void()> changed) = 0;

  // Answers `isReachable` and hears changes through the notification `name` about `object` (null:
  // any object) on the default notification centre. For the application's reachability manager:
  //   observingNotification(ZRVReachabilityStateChangedNotification, nullptr,
  //                         [manager] { return manager->state() == 1; })
  static std::shared_ptr<DizActionManagerReachability> observingNotification(std::string name,
                                                                             platform::ObjectPtr object,
                                                                             std::function<bool()> isReachable);
  // Answers whether `monitor` has a network and hears its changes; null when `monitor` is null.
  static std::shared_ptr<DizActionManagerReachability> overNetworkMonitor(
      std::shared_ptr<platform::NetworkMonitor> monitor);
};

// ---- The extension ----

class DizEvozidizActionManager;
class DizEvozidizActionManagerTransaction;
using DizEvozidizActionManagerPtr = std::shared_ptr<DizEvozidizActionManager>;

class DizEvozidizActionManager : public DizEvozidizView {
  DIZ_EXTENSION_CLASS(DizEvozidizActionManager, DizEvozidizView)

 public:
  static constexpr std::string_view kTimerQueueLabel = "DatabaseActionManager-timer";
  static constexpr std::string_view kVersionTag = "1";

  // Missing options are a view's defaults; a null clock is the system clock.
  static DizEvozidizActionManagerPtr make(std::optional<DizEvozidizViewOptions> options = std::nullopt,
                                          std::shared_ptr<platform::Clock> clock = nullptr);
  ~DizEvozidizActionManager() override;

  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }
  // Runs the alarm's block.
  const platform::DispatchQueuePtr& timerQueue() const { return timerQueue_; }
  // Set before registration; when none is set, registration makes one over the system's network
  // monitor (null only where the system has none: the network then counts as reachable).
  std::shared_ptr<DizActionManagerReachability> reachability() const;
  void setReachability(std::shared_ptr<DizActionManagerReachability> reachability);
  // The last known network state.
  bool hasInternet() const { return hasInternet_.load(); }
  // The connection the checks run on; null while none is queued or running.
  std::shared_ptr<DizEvozidizConnection> databaseConnection() const;

  // ---- Store calls ----
  static std::vector<std::string> previousClassNames() { return {}; }
  // False (logged) when an action manager is registered already; else installs the real grouping
  // and sorting.
  bool supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName& registeredExtensions) override;
  // Starts watching the network and the database, then runs the first check.
  void didRegisterExtension() override;
  DizEvozidizExtensionConnectionPtr newConnection(DizEvozidizConnection& connection) override;

 protected:
  DizEvozidizActionManager(std::optional<DizEvozidizViewOptions> options, std::shared_ptr<platform::Clock> clock);

 private:
  enum class Check { Registered, TimerFired, DatabaseModified, ReachabilityChanged };
  using ItemsByRow = std::unordered_map<DizCollectionKeyPtr, std::vector<DizActionItemPtr>, DizCollectionKey::Hasher,
                                        DizCollectionKey::Equal>;

  // Any thread: queues a check on the manager's connection (made when there is none).
  void scheduleCheck(Check check, platform::NotificationPtr notification = nullptr);
  void checkEnded();
  void databaseModified(const platform::NotificationPtr& notification);
  void reachabilityChanged(bool fromNotifier);
  // In the check's read transaction.
  void runCheck(DizEvozidizReadTransaction& transaction, Check check, const platform::NotificationPtr& notification);
  void updateItems(DizEvozidizActionManagerTransaction& transaction, const platform::NotificationPtr& notification)
      ZORVEL_REQUIRES(stateMutex_);
  const std::vector<DizActionItemPtr>& mergeUpdatedItems(const std::vector<DizActionItemPtr>& items,
                                                         const DizCollectionKeyPtr& collectionKey)
      ZORVEL_REQUIRES(stateMutex_);
  void processItems(DizEvozidizReadTransaction& transaction) ZORVEL_REQUIRES(stateMutex_);
  void updateTimer(std::optional<platform::Date> date) ZORVEL_REQUIRES(stateMutex_);

  const std::shared_ptr<platform::Clock> clock_;
  const platform::DispatchQueuePtr timerQueue_;
  std::atomic<bool> hasInternet_{true};

  mutable platform::Mutex configurationMutex_;
  std::shared_ptr<DizActionManagerReachability> reachability_ ZORVEL_GUARDED_BY(configurationMutex_);
  platform::NotificationCenter::ObserverToken databaseObserver_ ZORVEL_GUARDED_BY(configurationMutex_);

  mutable platform::Mutex connectionMutex_;
  std::shared_ptr<DizEvozidizConnection> connection_ ZORVEL_GUARDED_BY(connectionMutex_);
  std::uint64_t pendingChecks_ ZORVEL_GUARDED_BY(connectionMutex_) = 0;

  platform::Mutex stateMutex_;
  ItemsByRow actionItems_ ZORVEL_GUARDED_BY(stateMutex_);
  std::shared_ptr<platform::Alarm> alarm_ ZORVEL_GUARDED_BY(stateMutex_);
};

// ---- Per connection ----

// Adds to a view's connection a cache of each row's items (100 rows; an empty list records "no
// items"), evicted exactly on the changes that can alter them: this connection's object writes and
// removals (through the transaction's hooks) and other connections' commits.
// Threads: the database connection's queue.
class DizEvozidizActionManagerConnection
    : public DizEvozidizExtensionPart<DizEvozidizActionManagerConnection, DizEvozidizViewConnection,
                                      DizEvozidizActionManager> {
  DIZ_EXTENSION_CLASS(DizEvozidizActionManagerConnection, DizEvozidizViewConnection)

 public:
  using ItemsCache =
      DizCache<DizCollectionKeyPtr, std::vector<DizActionItemPtr>, DizCollectionKey::Hasher, DizCollectionKey::Equal>;
  static constexpr std::uint64_t kActionItemsCacheLimit = 100;

  ItemsCache& actionItemsCache() { return actionItemsCache_; }

  void postRollbackCleanup() override;
  // Evicts the rows another connection's commit changed or removed, then hands on to the view.
  void noteCommittedChangeset(const platform::Value& changeset, const std::string& registeredName) override;

 protected:
  using DizEvozidizExtensionPart::DizEvozidizExtensionPart;
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;

 private:
  ItemsCache actionItemsCache_{kActionItemsCacheLimit};
};

// ---- Per transaction ----

// Threads: the database connection's queue, inside its transaction.
class DizEvozidizActionManagerTransaction
    : public DizEvozidizExtensionPart<DizEvozidizActionManagerTransaction, DizEvozidizViewTransaction,
                                      DizEvozidizActionManagerConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizActionManagerTransaction, DizEvozidizViewTransaction)

 public:
  // The row's items sorted by DizActionItem::compare, through the connection's cache; empty when
  // the row is missing, its object is not DizActionable, or it lists none. The items are shared with
  // the cache: copy one before changing its run state.
  std::vector<DizActionItemPtr> actionItemsForCollectionKey(const DizCollectionKeyPtr& collectionKey);
  std::vector<DizActionItemPtr> actionItemsForKey(std::string_view key, std::string_view collection);

  // Not available: raises "DizEvozidizException" (the manager groups and sorts by its own closures).
  void setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
                                    std::optional<std::string> versionTag) override;

  // Each evicts the row's cached items, then lets the view regroup and resort it.
  DIZ_ROW_OBJECT_HOOKS(DIZ_OVERRIDE_ROW_HOOK)
  void handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& collectionKey, std::int64_t rowid) override;
  void handleTouchRowForCollectionKey(const DizCollectionKeyPtr& collectionKey, std::int64_t rowid) override;
  DIZ_ROW_REMOVE_HOOKS(DIZ_OVERRIDE_ROW_HOOK)

 protected:
  using DizEvozidizExtensionPart::DizEvozidizExtensionPart;

 private:
  DizEvozidizActionManagerConnection& connection() const { return *owner(); }
};

// The items an object lists, sorted; empty for an object that is not DizActionable.
std::vector<DizActionItemPtr> DizActionItemsOfObject(const platform::Value& object);
