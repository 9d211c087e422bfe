#include "app/notifications/ZRVUserNotificationManager.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "app/ZRVClock.h"
#include "app/ZRVLogManager.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVOption.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

namespace {

constexpr std::string_view kClassName = "ZRVUserNotificationManager";
// How far ahead of an event's date the open panel's once-a-second tick may complete it (it
// completes every event whose date is earlier than the tick plus a second).
constexpr double kCompletionLead = 1.0;

using Notifications = ZRVUserNotificationTransportProtocol::Notifications;

}  // namespace

std::shared_ptr<ZRVUserNotificationManager> ZRVUserNotificationManager::create(
    ZRVUserNotificationTransportPtr transport, ZRVDatabaseManager::Ptr databaseManager) {
  if (!transport) throw std::invalid_argument("ZRVUserNotificationManager needs a notification transport");
  if (!databaseManager) throw std::invalid_argument("ZRVUserNotificationManager needs a database manager");
  auto manager = platform::make<ZRVUserNotificationManager>(std::move(transport), std::move(databaseManager));
  manager->transport_->setDelegate(std::static_pointer_cast<ZRVUserNotificationTransportDelegate>(manager));
  std::weak_ptr<ZRVUserNotificationManager> weak = manager;
  manager->updateObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(UIDatabaseConnectionDidUpdateNotification), manager->databaseManager_, nullptr,
      [weak](const platform::NotificationPtr& notification) {
        if (auto self = weak.lock()) self->databaseDidUpdated(notification);
      });
  return manager;
}

ZRVUserNotificationManager::ZRVUserNotificationManager(ZRVUserNotificationTransportPtr transport,
                                                       ZRVDatabaseManager::Ptr databaseManager)
    : transport_(std::move(transport)), databaseManager_(std::move(databaseManager)) {}

ZRVUserNotificationManager::~ZRVUserNotificationManager() {
  trace("dealloc");
  if (updateObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(updateObserver_);
}

void ZRVUserNotificationManager::trace(std::string_view method) const {
  ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->notifications_log();
  if (log && log->isEnabled(ZRVLogType::Info)) log->info("%{public}@ - %{public}@", kClassName, method);
}

void ZRVUserNotificationManager::databaseDidUpdated(const platform::NotificationPtr&) {
  trace("databaseDidUpdated:");
  syncNotifications();
}

void ZRVUserNotificationManager::syncNotifications() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "notifications are synchronised on the main thread");
  trace("syncNotifications");
  // The delivered list is not emptied here: a notification delivered a moment ago stays where the
  // user can still see and click it. The completion keeps the manager alive in case a transport
  // calls it later.
  auto self = std::static_pointer_cast<ZRVUserNotificationManager>(shared_from_this());
  transport_->getScheduledNotificationsWithCompletionHandler(
      [self](Notifications scheduled) { self->reconcile(std::move(scheduled)); });
}

void ZRVUserNotificationManager::reconcile(Notifications scheduled) {
  Notifications leftover = std::move(scheduled);  // removed unless claimed below
  Notifications fresh;
  // Scheduled for an event and trigger the reads found, but no longer as the event is now (its
  // name or date changed): removed also where the file is damaged.
  Notifications superseded;
  const auto triggers = databaseManager_->availableTriggers();
  const platform::Date now = ZRVClock::now();
  // Lost lists: what came due since then and is not known to have been shown is scheduled again.
  const std::optional<platform::Date> missedSince = transport_->missedNotificationsSince();
  Notifications shown;
  if (missedSince)
    transport_->getDeliveredNotificationsWithCompletionHandler([&](Notifications d) { shown = std::move(d); });
  const auto wasMissed = [&](const ZRVUserNotification& n) {
    return missedSince && n.delivery() && *missedSince < *n.delivery() && *n.delivery() <= now &&
           std::none_of(shown.begin(), shown.end(), [&](const ZRVUserNotificationPtr& s) {
             return s->event() == n.event() && s->trigger() == n.trigger() && s->delivery() == n.delivery();
           });
  };

  databaseManager_->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
    if (view) {
      view->enumerateKeysAndObjectsInGroup(
          std::string(ZRVEventsActiveGroup), 0, std::nullopt, {},
          [&](const std::string&, const std::string&, const platform::Value& object, std::uint64_t, bool&) {
            auto event = object.as<ZRVEvent>();
            if (!event || event->state() == ZRVEventStateComplete) return;
            Notifications eventList;
            std::copy_if(leftover.begin(), leftover.end(), std::back_inserter(eventList),
                         [&](const ZRVUserNotificationPtr& n) { return n->event() == event->uuid(); });
            for (const auto& trigger : triggers) {
              auto candidate = std::find_if(eventList.begin(), eventList.end(), [&](const ZRVUserNotificationPtr& n) {
                return n->trigger() == trigger->uuid();
              });
              auto notification = ZRVUserNotification::notificationWithEvent(*event, *trigger);
              if (candidate != eventList.end()) {
                const ZRVUserNotificationPtr found = *candidate;
                std::erase_if(leftover, [&](const ZRVUserNotificationPtr& n) { return n->isEqual(*found); });
                if (showsAsGiven(*found, *notification)) continue;
                superseded.push_back(found);
              }
              if ((notification->delivery() && now < *notification->delivery()) ||
                  (candidate == eventList.end() && wasMissed(*notification)))
                fresh.push_back(notification);
            }
          });
    }
    // Reads of a damaged file may have missed events and triggers: what no longer seems claimed
    // may still be, so nothing is removed until a sound file says so, and the user has been told.
    const bool damaged = transaction.hasMetCorruption() || databaseManager_->database()->hasMetDamage() ||
                         databaseManager_->isDamageUntold();
    // Another data file put in place while Zorvel ran: the events only a copy kept holds keep
    // their reminders until the user has read the notice that says where that copy is (every
    // event, where which ones those are is not known).
    const auto& untold = databaseManager_->untoldFileReplacements();
    const std::optional<std::set<std::string>> onlyKept =
        untold.empty() ? std::optional<std::set<std::string>>(std::set<std::string>())
                       : ZRVDatabaseManager::eventsOnlyKeptBy(untold);
    auto keptAside = [&](const ZRVUserNotification& notification) {
      return !onlyKept || (notification.event() && onlyKept->contains(*notification.event()));
    };
    const std::size_t aside =
        std::count_if(leftover.begin(), leftover.end(), [&](const ZRVUserNotificationPtr& n) { return keptAside(*n); });
    if (damaged || aside > 0)
      ZRVLog(ZRVLogManager::Area::Notifications, ZRVLogType::Error,
             "%{public}@ - %{public}@ the data file is %{public}@: %{public}@ scheduled notifications are kept",
             kClassName, "syncNotifications",
             std::string(damaged ? "damaged" : "another copy, of which the user has not been told yet"),
             std::to_string(damaged ? leftover.size() : aside));
    for (const auto& notification : leftover) {
      if (damaged || keptAside(*notification) || isStillToBeShown(transaction, *notification, now)) continue;
      transport_->removeScheduledNotification(*notification);
    }
    for (const auto& notification : superseded)
      if (!isStillToBeShown(transaction, *notification, now)) transport_->removeScheduledNotification(*notification);
    for (const auto& notification : fresh) transport_->scheduleNotification(notification, [](platform::ErrorPtr) {});
  });
  // Once only, also where a damaged data file hid some: a second pass could show again what the
  // user has already seen and dismissed.
  if (missedSince) transport_->didRescheduleMissedNotifications();
}

std::size_t ZRVUserNotificationManager::eventsMissingWithReminders() { return eventsMissingWithReminders(nullptr); }

std::size_t ZRVUserNotificationManager::eventsMissingWithReminders(
    const std::vector<ZRVDatabaseManager::FileReplacement>& replacements) {
  const std::optional<std::set<std::string>> onlyKept = ZRVDatabaseManager::eventsOnlyKeptBy(replacements);
  return eventsMissingWithReminders(onlyKept ? &*onlyKept : nullptr);
}

std::size_t ZRVUserNotificationManager::eventsMissingWithReminders(const std::set<std::string>* among) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "notifications are counted on the main thread");
  Notifications scheduled;
  transport_->getScheduledNotificationsWithCompletionHandler([&](Notifications list) { scheduled = std::move(list); });
  const platform::Date now = ZRVClock::now();
  std::set<std::string> missing;
  databaseManager_->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    std::set<std::string> held;
    if (auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName)))
      view->enumerateKeysAndObjectsInGroup(
          std::string(ZRVEventsActiveGroup), 0, std::nullopt, {},
          [&](const std::string&, const std::string&, const platform::Value& object, std::uint64_t, bool&) {
            auto event = object.as<ZRVEvent>();
            if (event && event->uuid() && event->state() != ZRVEventStateComplete) held.insert(*event->uuid());
          });
    for (const auto& notification : scheduled)
      if (notification->event() && (!among || among->contains(*notification->event())) &&
          !held.contains(*notification->event()) && !isStillToBeShown(transaction, *notification, now))
        missing.insert(*notification->event());
  });
  return missing.size();
}

bool ZRVUserNotificationManager::showsAsGiven(const ZRVUserNotification& scheduled, const ZRVUserNotification& given) {
  return given.delivery() && scheduled.delivery() == given.delivery() && scheduled.title() == given.title() &&
         scheduled.body() == given.body();
}

bool ZRVUserNotificationManager::isStillToBeShown(DizEvozidizReadTransaction& transaction,
                                                  const ZRVUserNotification& notification, platform::Date now) {
  if (!notification.delivery()) return false;
  // Due now: the transport delivers it at its next check, whatever became of its event.
  if (*notification.delivery() <= now) return true;
  // The panel's tick completes an event up to a second before its date; what belongs to the
  // moment up to that date (its "event has occurred" notification) is still to be shown. A
  // completed event whose date lies further ahead loses its notifications as any other.
  if (!notification.event()) return false;
  auto event = transaction.objectForKey(*notification.event(), ZRVEventsCollection).as<ZRVEvent>();
  return event && event->state() == ZRVEventStateComplete && event->date() &&
         *event->date() < now.addingTimeInterval(kCompletionLead) && *notification.delivery() <= *event->date();
}

void ZRVUserNotificationManager::userNotificationTransportDidActivateNotification(
    ZRVUserNotificationTransportProtocol& transport, const ZRVUserNotificationPtr& notification) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "notification activations arrive on the main thread");
  trace("userNotificationTransport:didActivateNotification:");
  std::shared_ptr<ZRVEvent> event;
  if (notification->event()) {
    databaseManager_->mainDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
      event = transaction.objectForKey(*notification->event(), ZRVEventsCollection).as<ZRVEvent>();
    });
  }
  if (auto delegate = delegate_.lock()) delegate->userActivatedNotificationForEvent(event);
  transport.removeDeliveredNotification(*notification);
}
