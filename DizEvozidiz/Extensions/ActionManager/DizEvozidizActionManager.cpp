/*
 * Runs each stored object's action items when their dates come, built as a view whose single group
 * "" holds every row that lists items, sorted by its earliest item date. Registration,
 * database-modified notifications, reachability changes and timer alarms each queue a check as an
 * asynchronous read on one shared connection. runCheck refreshes actionItems_ (the manager's
 * copies, which carry the run state) from the view, then processItems starts the due closures and
 * arms one alarm for the next date. Per connection, a cache of items by collection and key is
 * evicted on every row change and on committed changesets. configurationMutex_ guards reachability
 * and the observer, connectionMutex_ guards the shared connection and its pending count, and
 * stateMutex_ guards the items and the alarm.
 */
#include "DizEvozidiz/Extensions/ActionManager/DizEvozidizActionManager.h"

#include <algorithm>
#include <unordered_set>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Utilities/DizSet.h"
#include "platform/runtime/error.h"

using platform::Date;
using platform::Value;

namespace {

constexpr const char* kLogFile = "DizEvozidiz/Extensions/ActionManager/DizEvozidizActionManager.cpp";

// Thrown by the overridden setGroupingSortingVersionTag, since the grouping and sorting are
// installed by the manager at registration.
[[noreturn]] void raiseNotAvailable() {
  throw platform::Exception(std::string(DizEvozidizExceptionName),
                            "This method is not available for DizEvozidizActionManager.",
                            Value::dictionary({{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
                                                "DizEvozidizActionManager manages its own grouping & sorting."}}));
}

// ---- Reachability heard through notifications ----

class NotificationReachability : public DizActionManagerReachability {
 public:
  NotificationReachability(std::string name, platform::ObjectPtr object, std::function<bool()> isReachable)
      : name_(std::move(name)), object_(std::move(object)), isReachable_(std::move(isReachable)) {}
  // Removes the observer, if startNotifier added one, so the change callback is not called after
  // this object is gone.
  ~NotificationReachability() override {
    platform::MutexLock lock(mutex_);
    if (token_) platform::NotificationCenter::defaultCenter()->removeObserver(token_);
  }
  // With no isReachable function the network counts as unreachable.
  bool isReachable() const override { return isReachable_ && isReachable_(); }
  void startNotifier(std::function<void()> changed) override {
    platform::MutexLock lock(mutex_);
    // Calling startNotifier again replaces the earlier observer rather than adding a second one.
    if (token_) platform::NotificationCenter::defaultCenter()->removeObserver(token_);
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        name_, object_, nullptr, [changed = std::move(changed)](const platform::NotificationPtr&) { changed(); });
  }

 private:
  const std::string name_;
  const platform::ObjectPtr object_;
  const std::function<bool()> isReachable_;
  platform::Mutex mutex_;
  platform::NotificationCenter::ObserverToken token_ ZORVEL_GUARDED_BY(mutex_);
};

// ---- Reachability of the system's network monitor ----

class MonitorReachability : public DizActionManagerReachability {
 public:
  explicit MonitorReachability(std::shared_ptr<platform::NetworkMonitor> monitor) : monitor_(std::move(monitor)) {}
  bool isReachable() const override { return monitor_->isNetworkAvailable(); }
  void startNotifier(std::function<void()> changed) override {
    // The callback ignores the reported flag. The owner asks isReachable again, and storing the
    // new observation replaces any earlier one.
    auto observation = monitor_->observe([changed = std::move(changed)](bool) { changed(); });
    platform::MutexLock lock(mutex_);
    observation_ = std::move(observation);
  }

 private:
  const std::shared_ptr<platform::NetworkMonitor> monitor_;
  platform::Mutex mutex_;
  platform::NetworkMonitor::Observation observation_ ZORVEL_GUARDED_BY(mutex_);
};

// The row's items: through the manager's transaction (and its cache) when it can be had, else from
// the object at hand (while the view is filled at registration the extension is not reachable yet).
std::vector<DizActionItemPtr> itemsOfRow(DizEvozidizReadTransaction& t, const std::string& name,
                                         const std::string& collection, const std::string& key, const Value& object) {
  // Both paths give items sorted by date, so a row's front item always holds its earliest date.
  if (auto ext = std::dynamic_pointer_cast<DizEvozidizActionManagerTransaction>(t.ext(name)))
    return ext->actionItemsForKey(key, collection);
  return DizActionItemsOfObject(object);
}

}  // namespace

std::shared_ptr<DizActionManagerReachability> DizActionManagerReachability::observingNotification(
    std::string name, platform::ObjectPtr object, std::function<bool()> isReachable) {
  return std::make_shared<NotificationReachability>(std::move(name), std::move(object), std::move(isReachable));
}

std::shared_ptr<DizActionManagerReachability> DizActionManagerReachability::overNetworkMonitor(
    std::shared_ptr<platform::NetworkMonitor> monitor) {
  // A null monitor gives a null reachability, which reachabilityChanged treats as always
  // reachable.
  if (!monitor) return nullptr;
  return std::make_shared<MonitorReachability>(std::move(monitor));
}

std::vector<DizActionItemPtr> DizActionItemsOfObject(const Value& object) {
  // An object that does not derive from DizActionable yields no items, which keeps its row out of
  // the view's group.
  auto actionable = object.as<DizActionable>();
  if (!actionable) return {};
  return DizSortedActionItems(actionable->dizActionItems());
}

// ---- Extension ----

DizEvozidizActionManager::DizEvozidizActionManager(std::optional<DizEvozidizViewOptions> options,
                                                   std::shared_ptr<platform::Clock> clock)
    // Placeholders until registration: no row in any group, every pair the same.
    : DizEvozidizView(DizEvozidizViewGrouping::withObjectBlock(
                          [](DizEvozidizReadTransaction&, const std::string&, const std::string&,
                             const Value&) -> std::optional<std::string> { return std::nullopt; }),
                      DizEvozidizViewSorting::withObjectBlock(
                          [](DizEvozidizReadTransaction&, const std::string&, const std::string&, const std::string&,
                             const Value&, const std::string&, const std::string&, const Value&) { return 0; }),
                      std::string(kVersionTag), options.value_or(DizEvozidizViewOptions{})),
      clock_(clock ? std::move(clock) : platform::Clock::system()),
      timerQueue_(platform::DispatchQueue::createSerial(std::string(kTimerQueueLabel))) {}

DizEvozidizActionManagerPtr DizEvozidizActionManager::make(std::optional<DizEvozidizViewOptions> options,
                                                           std::shared_ptr<platform::Clock> clock) {
  return platform::make<DizEvozidizActionManager>(std::move(options), std::move(clock));
}

// The alarm is cancelled under stateMutex_. The observer token and the reachability are moved out
// under configurationMutex_ and released after that lock is let go, so removing the observer does
// not happen while the manager's lock is held.
DizEvozidizActionManager::~DizEvozidizActionManager() {
  {
    platform::MutexLock lock(stateMutex_);
    if (alarm_) alarm_->cancel();
    alarm_.reset();
  }
  platform::NotificationCenter::ObserverToken observer;
  std::shared_ptr<DizActionManagerReachability> reachability;
  {
    platform::MutexLock lock(configurationMutex_);
    observer = std::move(databaseObserver_);
    reachability = std::move(reachability_);
  }
  if (observer) platform::NotificationCenter::defaultCenter()->removeObserver(observer);
}

std::shared_ptr<DizActionManagerReachability> DizEvozidizActionManager::reachability() const {
  platform::MutexLock lock(configurationMutex_);
  return reachability_;
}

// A reachability set after registration is asked by later checks, but its notifier is started only
// in didRegisterExtension.
void DizEvozidizActionManager::setReachability(std::shared_ptr<DizActionManagerReachability> reachability) {
  platform::MutexLock lock(configurationMutex_);
  reachability_ = std::move(reachability);
}

// Null between checks: the connection exists only while checks are pending.
std::shared_ptr<DizEvozidizConnection> DizEvozidizActionManager::databaseConnection() const {
  platform::MutexLock lock(connectionMutex_);
  return connection_;
}

// Refuses registration while another action manager is registered. Otherwise it replaces the
// constructor's placeholder grouping and sorting with blocks that read each row's items under the
// registered name.
bool DizEvozidizActionManager::supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName& registered) {
  for (const auto& [name, extension] : registered) {
    if (std::dynamic_pointer_cast<DizEvozidizActionManager>(extension)) {
      DIZ_LOG_IN(kDizLogFlagWarning, kLogFile, "%@: Only 1 DizEvozidizActionManager instance is supported at a time");
      return false;
    }
  }
  const std::string name = registeredName();
  auto grouping = DizEvozidizViewGrouping::withObjectBlock([name](DizEvozidizReadTransaction& t,
                                                                  const std::string& collection, const std::string& key,
                                                                  const Value& object) -> std::optional<std::string> {
    // Every row with items goes into the one group named by the empty string, and rows without
    // items are left out of the view.
    if (itemsOfRow(t, name, collection, key, object).empty()) return std::nullopt;
    return std::string();
  });
  auto sorting = DizEvozidizViewSorting::withObjectBlock(
      [name](DizEvozidizReadTransaction& t, const std::string&, const std::string& collection1, const std::string& key1,
             const Value& object1, const std::string& collection2, const std::string& key2, const Value& object2) {
        auto earliest = [&](const std::string& collection, const std::string& key, const Value& object) {
          auto items = itemsOfRow(t, name, collection, key, object);
          if (items.empty()) {
            DIZ_LOG_IN(kDizLogFlagWarning, kLogFile, "%@: Unable to determine earliest actionItem.date for object: %@",
                       object);
            // A row without items compares as the default Date, which sorts it before rows with
            // later dates.
            return Date();
          }
          return items.front()->date();
        };
        Date date1 = earliest(collection1, key1, object1);
        Date date2 = earliest(collection2, key2, object2);
        // Only the earliest dates are compared, so two rows whose earliest items share a date
        // compare as equal.
        return date1 < date2 ? -1 : date1 > date2 ? 1 : 0;
      });
  adoptGroupingSorting(std::move(grouping), std::move(sorting));
  return true;
}

// The order matters. Reachability is settled first so that hasInternet_ holds a value before any
// check runs. The database observer comes next. Last, a Registered check fills actionItems_ from
// the view.
void DizEvozidizActionManager::didRegisterExtension() {
  auto database = registeredDatabase();
  if (!database) return;
  // Callbacks hold a weak pointer so that the notifier, the notification centre and the alarm
  // never keep the manager alive.
  std::weak_ptr<DizEvozidizActionManager> weakSelf =
      std::static_pointer_cast<DizEvozidizActionManager>(shared_from_this());
  auto monitor = reachability();
  if (!monitor) {
    monitor = DizActionManagerReachability::overNetworkMonitor(platform::NetworkMonitor::make());
    platform::MutexLock lock(configurationMutex_);
    // A reachability set by another thread meanwhile is kept. The one made here is stored only
    // when none is set.
    if (!reachability_) reachability_ = monitor;
  }
  if (monitor) {
    monitor->startNotifier([weakSelf] {
      if (auto self = weakSelf.lock()) self->reachabilityChanged(true);
    });
  }
  // This first call only records hasInternet_ and schedules nothing, because the Registered check
  // below follows.
  reachabilityChanged(false);
  // Only notifications posted for this database object are observed.
  auto observer = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), database, nullptr,
      [weakSelf](const platform::NotificationPtr& notification) {
        if (auto self = weakSelf.lock()) self->databaseModified(notification);
      });
  {
    platform::MutexLock lock(configurationMutex_);
    databaseObserver_ = std::move(observer);
  }
  scheduleCheck(Check::Registered);
}

DizEvozidizExtensionConnectionPtr DizEvozidizActionManager::newConnection(DizEvozidizConnection& connection) {
  return DizEvozidizActionManagerConnection::make(
      std::static_pointer_cast<DizEvozidizActionManager>(shared_from_this()), &connection);
}

void DizEvozidizActionManager::databaseModified(const platform::NotificationPtr& notification) {
  // Whether the view changed is asked on the check's connection, where its transaction reads it.
  scheduleCheck(Check::DatabaseModified, notification);
}

// With no reachability at all, the network is assumed to be available.
void DizEvozidizActionManager::reachabilityChanged(bool fromNotifier) {
  auto monitor = reachability();
  hasInternet_.store(monitor ? monitor->isReachable() : true);
  if (fromNotifier) scheduleCheck(Check::ReachabilityChanged);
}

// ---- Checks ----

void DizEvozidizActionManager::scheduleCheck(Check check, platform::NotificationPtr notification) {
  // Once the manager is no longer registered to a database, checks are dropped.
  auto database = registeredDatabase();
  if (!database) return;
  std::shared_ptr<DizEvozidizConnection> connection;
  {
    // Checks queued together share one connection, so they run one after another and in order.
    platform::MutexLock lock(connectionMutex_);
    // The first pending check creates the connection, and later ones reuse it until checkEnded
    // releases it.
    if (!connection_) connection_ = database->newConnection();
    // Each increment here is matched by the completion block's call to checkEnded. Example: two
    // checks queued make the count 2, and only the second end brings it to 0.
    ++pendingChecks_;
    connection = connection_;
  }
  // The strong pointer in the blocks keeps the manager alive until the check and its completion
  // have run.
  auto self = std::static_pointer_cast<DizEvozidizActionManager>(shared_from_this());
  connection->asyncReadWithBlock(
      [self, check, notification = std::move(notification)](DizEvozidizReadTransaction& transaction) {
        self->runCheck(transaction, check, notification);
      },
      [self] { self->checkEnded(); }, platform::DispatchQueue::global());
}

void DizEvozidizActionManager::checkEnded() {
  // Declared before the lock, so a connection taken out when the count reaches 0 is destroyed
  // after the mutex is released.
  std::shared_ptr<DizEvozidizConnection> released;
  platform::MutexLock lock(connectionMutex_);
  // Holding no connection between checks keeps the database free to close.
  if (--pendingChecks_ == 0) released = std::move(connection_);
}

void DizEvozidizActionManager::runCheck(DizEvozidizReadTransaction& transaction, Check check,
                                        const platform::NotificationPtr& notification) {
  const std::string name = registeredName();
  if (name.empty()) return;  // unregistered meanwhile
  // The transaction part is found by the registered name. Without it the view cannot be read and
  // the check does nothing.
  auto ext = std::dynamic_pointer_cast<DizEvozidizActionManagerTransaction>(transaction.ext(name));
  if (!ext) {
    DIZ_LOG_IN(kDizLogFlagWarning, kLogFile, "%@: Unable to read the view %@", name);
    return;
  }
  // A database-modified check stops here unless the commit changed this view, as the view's
  // connection on this transaction sees it.
  if (check == Check::DatabaseModified &&
      !(notification && ext->viewConnection()->hasChangesForNotifications({notification})))
    return;
  // stateMutex_ is held across both steps, so actionItems_ and alarm_ change only under it.
  platform::MutexLock lock(stateMutex_);
  // A reachability change alters no items, only which pending items may start. A modification
  // check passes its notification to limit the walk to changed rows, while timer and registration
  // checks rescan from the top.
  if (check != Check::ReachabilityChanged) updateItems(*ext, check == Check::DatabaseModified ? notification : nullptr);
  processItems(transaction);
}

void DizEvozidizActionManager::updateItems(DizEvozidizActionManagerTransaction& transaction,
                                           const platform::NotificationPtr& notification) {
  // leftovers begins as every row followed so far, and each row the walk meets is taken out, so
  // what remains are rows the walk did not reach.
  const Date now = clock_->now();
  std::unordered_set<DizCollectionKeyPtr, DizCollectionKey::Hasher, DizCollectionKey::Equal> leftovers;
  for (const auto& entry : actionItems_) leftovers.insert(entry.first);
  std::vector<platform::NotificationPtr> notifications;
  if (notification) notifications.push_back(notification);

  // Rows are sorted by their earliest date: without a notification, the rows up to the first that
  // is not yet due are all that can be due. (Whether an item is due depends on its date alone, so
  // the fresh items decide it; they are merged after the walk.)
  std::vector<std::pair<DizCollectionKeyPtr, std::vector<DizActionItemPtr>>> visited;
  // The group "" holds every row with items in view order, earliest date first.
  const std::uint64_t count = transaction.numberOfItemsInGroup("");
  transaction.enumerateKeysInGroup(
      "", 0, DizViewRange{0, count},
      [&](const std::string& collection, const std::string& key, std::uint64_t, bool& stop) {
        auto left = leftovers.find(DizCollectionKeyView(collection, key));
        if (left != leftovers.end()) leftovers.erase(left);
        // With a notification, only rows that commit changed are refreshed; the others keep their
        // stored items.
        if (!notifications.empty() && !DizEvozidizConnection::hasChangeForKey(key, collection, notifications)) return;
        auto collectionKey = DizCollectionKey::make(collection, key);
        auto items = transaction.actionItemsForCollectionKey(collectionKey);
        // Without a notification, the walk stops after the first row whose earliest item is still
        // ahead, and that row itself is visited. Example: rows due at 9:00, 10:00 and 11:00 with
        // now at 10:30 are all visited, and the walk stops at 11:00.
        if (notifications.empty() && !items.empty() && !items.front()->isReadyToStartAtDate(now)) stop = true;
        visited.emplace_back(std::move(collectionKey), std::move(items));
      });
  // A row whose object now lists no items is dropped; otherwise its fresh items replace the stored
  // ones, with the run state carried over.
  for (const auto& [collectionKey, items] : visited) {
    if (items.empty())
      actionItems_.erase(collectionKey);
    else
      mergeUpdatedItems(items, collectionKey);
  }
  // Rows followed before and not visited now: gone from the view, or beyond the first one not due.
  for (const auto& collectionKey : leftovers) {
    // Each leftover is read again, so a row that left the view loses its entry, and a row merely
    // beyond the stop keeps its items, merged afresh.
    auto items = transaction.actionItemsForCollectionKey(collectionKey);
    if (items.empty())
      actionItems_.erase(collectionKey);
    else
      mergeUpdatedItems(items, collectionKey);
  }
}

// Each fresh item is matched to the stored copy with the same identifier and date. A match carries
// over started, pending and next retry. Example: an item whose date moved from 9:00 to 10:00 finds
// no match, so it starts out unstarted and runs again at 10:00.
const std::vector<DizActionItemPtr>& DizEvozidizActionManager::mergeUpdatedItems(
    const std::vector<DizActionItemPtr>& items, const DizCollectionKeyPtr& collectionKey) {
  std::vector<DizActionItemPtr> merged;
  merged.reserve(items.size());
  auto old = actionItems_.find(collectionKey);
  for (const auto& item : items) {
    // The items come from the transaction cache and are shared, so run state is set only on a
    // fresh copy.
    DizActionItemPtr copy = item->copyItem();
    DizActionItemPtr previous;
    if (old != actionItems_.end()) {
      for (const auto& candidate : old->second) {
        if (candidate->hasSameIdentifierAndDate(*item)) {
          previous = candidate;
          break;
        }
      }
    }
    copy->setIsStarted(previous && previous->isStarted());
    copy->setIsPendingInternet(previous && previous->isPendingInternet());
    copy->setNextRetry(previous ? previous->nextRetry() : std::nullopt);
    merged.push_back(std::move(copy));
  }
  auto& slot = actionItems_[collectionKey];
  slot = std::move(merged);
  return slot;
}

void DizEvozidizActionManager::processItems(DizEvozidizReadTransaction& transaction) {
  // now and internet are read once, so every item in this pass is judged against the same moment
  // and the same network state.
  const Date now = clock_->now();
  const bool internet = hasInternet_.load();
  // earliest gathers the soonest future start date or pending retry date; it becomes the next
  // alarm.
  std::optional<Date> earliest;
  auto candidate = [&](Date date) {
    if (!earliest || date < *earliest) earliest = date;
  };
  std::vector<DizCollectionKeyPtr> removals;

  for (auto& entry : actionItems_) {
    const DizCollectionKeyPtr& collectionKey = entry.first;
    std::vector<DizActionItemPtr>& items = entry.second;
    // The row's object and metadata are read lazily, at most once per row and only when an item
    // must start.
    bool gone = false;
    Value object, metadata;
    bool read = false;
    // Starts the item; false when the row's object is gone.
    auto start = [&](DizActionItem& item) {
      if (!read) {
        // A failed read marks the row gone: none of its later items start, and the row is erased
        // after the loop.
        gone = !transaction.getObject(&object, &metadata, collectionKey->key(), collectionKey->collection());
        read = true;
      }
      if (gone) return false;
      if (item.block()) {
        auto queue = item.queue() ? item.queue() : platform::DispatchQueue::global();
        // The closure gets copies of the key and of the values read in this transaction, and runs
        // asynchronously on the item's queue or else the global queue.
        queue->async([block = item.block(), collectionKey, object, metadata] {
          block(collectionKey->collection(), collectionKey->key(), object, metadata);
        });
      }
      item.setIsStarted(true);
      item.setIsPendingInternet(false);
      // A positive retry timeout sets the next start that many seconds after now. Example: a
      // timeout of 30 started at 10:00:00 gives a next retry of 10:00:30, which is also offered as
      // an alarm date.
      if (item.retryTimeout() > 0) {
        item.setNextRetry(now.addingTimeInterval(item.retryTimeout()));
        candidate(*item.nextRetry());
      } else {
        item.setNextRetry(std::nullopt);
      }
      return true;
    };
    for (const auto& item : items) {
      // An item that waited for the network as a retry starts once internet is available, with no
      // date check, and stays pending otherwise.
      if (item->isStarted() && item->isPendingInternet()) {
        if (internet && !start(*item)) break;
        continue;
      }
      if (item->isStarted()) {
        if (!item->nextRetry()) continue;  // done
        if (!item->isReadyToRetryAtDate(now)) {
          candidate(*item->nextRetry());
          continue;
        }
      } else if (!item->isReadyToStartAtDate(now)) {
        candidate(item->date());
        continue;
      }
      // Due.
      if (item->requiresInternet() && !internet) {
        // No alarm date is added for a pending item, so it is revisited only by a later check such
        // as a reachability change.
        item->setIsPendingInternet(true);
        continue;
      }
      // A row found gone stops its remaining items.
      if (!start(*item)) break;
    }
    if (gone) removals.push_back(collectionKey);
  }
  // Erasing is deferred because erasing inside the range loop would invalidate its iterator.
  for (const auto& collectionKey : removals) actionItems_.erase(collectionKey);
  updateTimer(earliest);
}

void DizEvozidizActionManager::updateTimer(std::optional<Date> date) {
  // The previous alarm is always cancelled first, so at most one is outstanding; with no date,
  // nothing new is armed.
  if (alarm_) alarm_->cancel();
  alarm_.reset();
  if (!date) return;
  std::weak_ptr<DizEvozidizActionManager> weakSelf =
      std::static_pointer_cast<DizEvozidizActionManager>(shared_from_this());
  // The alarm fires on the serial timer queue and only schedules a TimerFired check, which rereads
  // the view.
  alarm_ = clock_->runAt(*date, timerQueue_, [weakSelf] {
    if (auto self = weakSelf.lock()) self->scheduleCheck(Check::TimerFired);
  });
}

// ---- Connection ----

DizEvozidizExtensionTransactionPtr DizEvozidizActionManagerConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizActionManagerTransaction>(transaction);
}

void DizEvozidizActionManagerConnection::postRollbackCleanup() {
  // Items cached during a rolled-back transaction may come from objects that were never committed,
  // so the whole cache is cleared before the view's own cleanup.
  actionItemsCache_.removeAllObjects();
  DizEvozidizViewConnection::postRollbackCleanup();
}

void DizEvozidizActionManagerConnection::noteCommittedChangeset(const Value& changeset,
                                                                const std::string& registeredName) {
  // Items come from the object alone: metadata changes leave them as they were.
  if (changeset["allKeysRemoved"].asBool()) {
    actionItemsCache_.removeAllObjects();
  } else {
    auto evict = [this](const Value& members) {
      // A changeset entry that is not a DizSet is skipped.
      auto set = members.as<DizSet::Members>();
      if (!set) return;
      set->enumerateMembers([this](const Value& member, bool&) {
        if (auto key = member.as<DizCollectionKey>()) actionItemsCache_.removeObjectForKey(key);
      });
    };
    evict(changeset["objectChanges"]);
    evict(changeset["removedKeys"]);
    if (auto collections = changeset["removedCollections"].as<DizSet::Members>();
        collections && collections->memberCount() > 0) {
      // Keys of removed collections are gathered first and removed after the enumeration, so the
      // cache is not changed while it is walked.
      std::vector<DizCollectionKeyPtr> doomed;
      actionItemsCache_.enumerateKeysWithBlock([&](const DizCollectionKeyPtr& key, bool&) {
        if (collections->containsMember(Value(key->collection()))) doomed.push_back(key);
      });
      actionItemsCache_.removeObjectsForKeys(doomed);
    }
  }
  DizEvozidizViewConnection::noteCommittedChangeset(changeset, registeredName);
}

// ---- Transaction ----

std::vector<DizActionItemPtr> DizEvozidizActionManagerTransaction::actionItemsForCollectionKey(
    const DizCollectionKeyPtr& collectionKey) {
  // A cache miss reads the object in this transaction and caches its sorted items, an empty vector
  // included, so rows without items are not read again.
  auto& cache = connection().actionItemsCache();
  if (auto* cached = cache.objectForKey(collectionKey)) return *cached;
  auto items =
      DizActionItemsOfObject(databaseTransaction()->objectForKey(collectionKey->key(), collectionKey->collection()));
  cache.setObject(items, collectionKey);
  return items;
}

std::vector<DizActionItemPtr> DizEvozidizActionManagerTransaction::actionItemsForKey(std::string_view key,
                                                                                     std::string_view collection) {
  return actionItemsForCollectionKey(DizCollectionKey::make(collection, key));
}

void DizEvozidizActionManagerTransaction::setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr,
                                                                       DizEvozidizViewSorting::Ptr,
                                                                       std::optional<std::string>) {
  // Always throws, since the grouping and sorting belong to the manager.
  raiseNotAvailable();
}

void DizEvozidizActionManagerTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                             const Value& metadata, std::int64_t rowid) {
  // A row new to the store may still have "no items" cached from before it existed.
  connection().actionItemsCache().removeObjectForKey(ck);
  DizEvozidizViewTransaction::handleInsertObject(object, ck, metadata, rowid);
}

void DizEvozidizActionManagerTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                             const Value& metadata, std::int64_t rowid) {
  // Each write handler evicts the row's cached items before the view reevaluates the row, so the
  // grouping and sorting blocks, which read through actionItemsForKey, see the new object.
  connection().actionItemsCache().removeObjectForKey(ck);
  DizEvozidizViewTransaction::handleUpdateObject(object, ck, metadata, rowid);
}

void DizEvozidizActionManagerTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                              std::int64_t rowid) {
  connection().actionItemsCache().removeObjectForKey(ck);
  DizEvozidizViewTransaction::handleReplaceObject(object, ck, rowid);
}

void DizEvozidizActionManagerTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                            std::int64_t rowid) {
  // A touch evicts too, so the row's items are read afresh when the view reevaluates it.
  connection().actionItemsCache().removeObjectForKey(ck);
  DizEvozidizViewTransaction::handleTouchObjectForCollectionKey(ck, rowid);
}

void DizEvozidizActionManagerTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                         std::int64_t rowid) {
  connection().actionItemsCache().removeObjectForKey(ck);
  DizEvozidizViewTransaction::handleTouchRowForCollectionKey(ck, rowid);
}

void DizEvozidizActionManagerTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                             std::int64_t rowid) {
  connection().actionItemsCache().removeObjectForKey(ck);
  DizEvozidizViewTransaction::handleRemoveObjectForCollectionKey(ck, rowid);
}

void DizEvozidizActionManagerTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>& keys,
                                                                     const std::string& collection,
                                                                     const std::vector<std::int64_t>& rowids) {
  // One eviction for each removed key of the collection.
  for (const auto& key : keys)
    connection().actionItemsCache().removeObjectForKey(DizCollectionKey::make(collection, key));
  DizEvozidizViewTransaction::handleRemoveObjectsForKeys(keys, collection, rowids);
}

void DizEvozidizActionManagerTransaction::handleRemoveAllObjectsInAllCollections() {
  // Every cached entry goes, matching the removal of every row.
  connection().actionItemsCache().removeAllObjects();
  DizEvozidizViewTransaction::handleRemoveAllObjectsInAllCollections();
}
