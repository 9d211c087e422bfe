#pragma once

// ZRVUserNotificationManager: keeps the transport's scheduled notifications equal to one
// notification per active event and active trigger whose delivery date lies ahead, re-deriving
// the list from the database after every database update, and turns the activation of a delivered
// notification into a call of its delegate with the notification's event.
//
// Synchronisation (syncNotifications): a scheduled notification survives exactly when its event
// is in the active group of the events view and not complete, its trigger is among the active
// triggers, and its delivery date, title and body equal the ones the event and trigger give now
// (ZRVUserNotification::notificationWithEvent: a renamed event's or a reworded trigger's
// notification is replaced, as a moved one is); every other scheduled notification is removed,
// and every missing pair whose delivery date is still ahead is scheduled anew. Three exceptions
// keep what the user is about to see or has seen:
//   - a scheduled notification that is due (its delivery date is now or past) stays scheduled,
//     so the transport delivers it at its next check even when its event was completed in the
//     meantime (the "event has occurred" notification of an event that has just passed);
//   - a scheduled notification of an event completed within a second of its date stays scheduled
//     while its delivery date is no later than the event's date: the open panel completes events
//     up to a second ahead of their date (its tick's lead), and the notification at the date must
//     still be shown at the date;
//   - the delivered list is left alone: a notification leaves it when the user activates it, or
//     when the notification service closes it.
//
// Lost lists (the transport's missedNotificationsSince()): every pair whose delivery date lies
// after that time and is now or past, and that is neither scheduled nor on the delivered list (the
// same event, trigger and delivery date), is scheduled as well, so the transport shows it at its
// next check (marked late when its time is more than a minute past); then the transport is told
// (didRescheduleMissedNotifications), so this is done once.
//
// A database that met damaged pages (this synchronisation's read, or any read or write of the store
// before) may answer reads with rows missing: the synchronisation then removes no scheduled
// notification but those of an event and trigger it read whose event changed since (they are
// scheduled anew as the event is now), and only adds the ones its reads found. So it does while a
// damaged file set aside at this start is untold (ZRVDatabaseManager::isDamageUntold): the reminders
// of the events that did not come over go only once the user has been told (the application
// synchronises again then). And so it does while another data file put in place while Zorvel ran
// is untold (ZRVDatabaseManager::untoldFileReplacements, at a later start too): the reminders of
// the events only the copy kept at it holds (ZRVDatabaseManager::FileReplacement::eventsOnlyKept)
// go once the user has read that notice, those of other events the file lacks at once.
//
// Failures: none are reported; a notification missing at the next synchronisation is scheduled
// again if it is still ahead. An activated notification whose event is gone gives the delegate
// null.
//
// Threads: main thread only. The database manager posts its update notifications there, the
// transport calls its delegate there, and the synchronisation reads the database synchronously.

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/ZRVDatabaseManager.h"
#include "app/notifications/ZRVUserNotificationTransport.h"
#include "platform/runtime/object.h"
#include "platform/services/notification_center.h"

class DizEvozidizReadTransaction;
class ZRVEvent;

class ZRVUserNotificationManagerDelegate {
 public:
  virtual ~ZRVUserNotificationManagerDelegate() = default;
  // The user activated a notification of this event (null when the event no longer exists).
  virtual void userActivatedNotificationForEvent(const std::shared_ptr<ZRVEvent>& event) = 0;
};

class ZRVUserNotificationManager : public platform::Object, public ZRVUserNotificationTransportDelegate {
  ZORVEL_CLASS(ZRVUserNotificationManager, platform::Object)

 public:
  // A manager over the transport and the database manager, both required (a null one raises
  // std::invalid_argument). It becomes the transport's delegate and observes the database manager's
  // Did-update notification on the default centre. No synchronisation runs until the first
  // syncNotifications() or update.
  static std::shared_ptr<ZRVUserNotificationManager> create(ZRVUserNotificationTransportPtr transport,
                                                            ZRVDatabaseManager::Ptr databaseManager);
  ~ZRVUserNotificationManager() override;

  const ZRVUserNotificationTransportPtr& transport() const { return transport_; }
  // Held weakly.
  std::shared_ptr<ZRVUserNotificationManagerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZRVUserNotificationManagerDelegate> delegate) { delegate_ = std::move(delegate); }

  // Brings the scheduled notifications in line with the database (see above).
  void syncNotifications();
  // How many events have scheduled notifications that the data file in use does not hold as
  // active events (those only a copy kept aside holds, after a replacement): the notifications a
  // synchronisation removes once nothing keeps them (see above), counted by event. Due ones, which
  // stay, are left out.
  std::size_t eventsMissingWithReminders();
  // Of those, the events only the copies kept at these replacements hold (each of them, where
  // which events those are is not known of one): the reminders the notice of these replacements
  // stops once it is read.
  std::size_t eventsMissingWithReminders(const std::vector<ZRVDatabaseManager::FileReplacement>& replacements);
  // The database manager's Did-update notification: synchronises.
  void databaseDidUpdated(const platform::NotificationPtr& notification);

  // Reads the notification's event on the main connection, hands it to the delegate, then takes
  // the notification off the transport's delivered list.
  void userNotificationTransportDidActivateNotification(ZRVUserNotificationTransportProtocol& transport,
                                                        const ZRVUserNotificationPtr& notification) override;

  ZRVUserNotificationManager(ZRVUserNotificationTransportPtr transport, ZRVDatabaseManager::Ptr databaseManager);

 private:
  void trace(std::string_view method) const;
  // The count of eventsMissingWithReminders, of the events `among` names (null: of every event).
  std::size_t eventsMissingWithReminders(const std::set<std::string>* among);
  // The synchronisation's work over the scheduled list the transport answered with.
  void reconcile(ZRVUserNotificationTransportProtocol::Notifications scheduled);
  // Whether a scheduled notification shows what its event and trigger give now: the same delivery
  // date, title and body.
  static bool showsAsGiven(const ZRVUserNotification& scheduled, const ZRVUserNotification& given);
  // Whether a scheduled notification that no active event claims stays scheduled (see above).
  static bool isStillToBeShown(DizEvozidizReadTransaction& transaction, const ZRVUserNotification& notification,
                               platform::Date now);

  const ZRVUserNotificationTransportPtr transport_;
  const ZRVDatabaseManager::Ptr databaseManager_;
  std::weak_ptr<ZRVUserNotificationManagerDelegate> delegate_;
  platform::NotificationCenter::ObserverToken updateObserver_;
};
