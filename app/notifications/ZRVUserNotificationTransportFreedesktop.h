#pragma once

// ZRVUserNotificationTransportFreedesktop: the notification transport over the desktop's
// notification service, org.freedesktop.Notifications on the session bus (D-Bus).
//
// The service only shows notifications; scheduling is ours:
//   scheduled  an in-process list. A check once a second compares every delivery date with the
//              wall clock (ZRVClock::now(), so suspend, clock changes and test clocks count) and
//              delivers what is due, oldest list entry first.
//   delivery   Notify(app "Zorvel", replaces 0, icon "", summary = title, body, actions
//              ["default", "Open"], hints sound-name, desktop-entry and x-zorvel-event /
//              x-zorvel-trigger (the two uuids), timeout -1). The notification moves to the
//              delivered list at once, flagged delivered; the id the service answers is kept
//              with it, and with the lists between runs.
//   delivered  the notifications sent, less those the service reported closed
//              (NotificationClosed) and those removed by the application (which closes them with
//              CloseNotification, also when the removal comes before the service's answer). A
//              notification the service refused (an error answer) leaves the list and is logged.
//   activation ActionInvoked(id, "default" or "Open") from the service calls the delegate with
//              the delivered notification of that id.
// At start-up the service's capabilities are asked once; a service without "actions" cannot
// report activations, which is logged.
//
// Between runs (with a state folder): both lists are kept in the folder's notifications file
// (ZRVUserNotificationStore), written once per batch of changes and before each notification is
// sent, so a restart finds what was scheduled and never shows a delivered notification again. While the
// transport lives it holds the store's running lock. At start, a scheduled notification whose
// delivery date has already passed (it came due while the application was closed) is shown once
// at the first check, marked late by the one rule below.
//
// Late: a notification shown more than kLateAfter seconds after its delivery date is marked late,
// "<body> (late: due <date and time>)" and the hint x-zorvel-late, whoever shows it and why it
// comes late, and only then: the check of a running application that did not run for a while (a
// suspend), the first check after a start, a notification scheduled after its time, and the
// notifier (ZRVUserNotificationNotifier.h) all judge by isLateAt() at the time they show it. One
// that came due while the application was closed and is shown within that minute (a start, or the
// user's manager coming back, a few seconds after its time) is on time, as it is to a running
// application.
// The delivered notifications of earlier runs come back with the ids the service gave them and
// which service that was (its unique name on the bus and the bus's GUID, kept in the lists): the
// service's ids mean nothing to another service, nor to the same one started anew. At start the
// bus is asked which service owns its name now; while it is the one that showed them, removing
// them closes them (CloseNotification), also when the removal came before the bus's answer;
// otherwise their ids are dropped, and removing them only takes them off the list. They are never
// activated: the click of one went to the run that showed it. The newest kDeliveredKept are kept.
//
// Nothing due is lost, and nothing shown is shown twice, also when the notifications file is not
// what it should be:
//   - With every write of the lists, and so before each notification is sent, the transport writes
//     its delivery mark into the running lock's file (in place: it takes no room): the time up to
//     which everything due was delivered, and whether the last write of the lists failed.
//   - A full disk (or any other failure to write the lists): the lists in memory go on, the
//     failure is logged, the write is tried again at every check until it works, and the user is
//     told once per run, in a notification, when the disk is full. A start after a run whose last
//     write failed takes the scheduled notifications that the mark covers for delivered.
//   - Lists that were lost (the file damaged, which the store sets aside, or gone) while an earlier
//     run left its mark: notifications that came due after the mark may have been shown to no
//     one. missedNotificationsSince() says so until the manager has scheduled them again from the
//     data file (shown late, once); the delivered list then holds what the notifier showed since
//     (the store's record of shown notifications, which outlives the lists). The lists keep the
//     time until then, should the run end first.
//   - A lists file found damaged while the application was closed (set aside by the notifier, or
//     by this start's read): what came due since the mark and was scheduled again from the data
//     file is shown marked late whatever its lag, with the reason (kDamagedListsLateReason), and
//     the transport keeps a record of it (damagedWhileClosed(): where the file was set aside, since
//     when notifications may have been missed and how many were scheduled again) with the lists
//     until the application has told the user (damagedWhileClosedTold()).
// With session timers as well, the pending notifications are handed to the user's systemd manager
// as unit files of their own (ZRVUserNotificationSessionTimers), which outlive the manager and
// start the notifier program (zorvel-notifier) at their time while the application is closed, also
// after a logout or a reboot; while it runs, the notifier leaves delivery to it. The first update
// takes away the timers an earlier run left that are no longer pending. The
// store and the timers are brought up to date once per batch of changes (on the main queue), and
// at the transport's end. The timers' updates, whose calls wait for the manager's answers, run on a
// worker of their own (a serial queue): the main thread hands it a copy of the pending list and
// never waits for it; the worker takes the lists in the order given, skipping to the newest when
// several wait, so a later change is never overtaken by an earlier one. An update the manager did
// not take (it did not answer, or was not on the bus) or that could not write a file is logged and
// tried again by itself on the newest list, without waiting for another change: at once when the
// manager's name appears on the bus, else after timersRetryDelay seconds, doubled after each try up
// to kTimersRetryMost; a refusal of the manager's is tried again with the next change. At its end
// the transport tries once more what is left, waits up to kTimersQuitWait seconds for the worker,
// then cancels what is left; when the manager did not take it all, the log's last line says that
// the next start makes it (its first update brings every timer up to date, also one an earlier run
// wrote but could not enable). The lists in memory go on as before whatever the manager does.
//
// Without a state folder nothing survives the process: notifications due while the application
// is not running are never shown, and the delivered list starts empty.
//
// Threads: make the transport, use it and drop it on the main thread; the bus's signals and
// answers, the once-a-second check and the delegate calls arrive there while its run loop runs.
// Queued work holds the transport weakly. The session timers belong to the worker (see above),
// which shares nothing else with the transport.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/notifications/ZRVUserNotificationSessionTimers.h"
#include "app/notifications/ZRVUserNotificationStore.h"
#include "app/notifications/ZRVUserNotificationTransport.h"
#include "platform/dispatch/run_loop.h"
#include "platform/runtime/object.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

class ZRVUserNotificationTransportFreedesktop : public platform::Object, public ZRVUserNotificationTransportProtocol {
  ZORVEL_CLASS(ZRVUserNotificationTransportFreedesktop, platform::Object)

 public:
  static constexpr std::string_view kServiceName = "org.freedesktop.Notifications";
  static constexpr std::string_view kObjectPath = "/org/freedesktop/Notifications";
  static constexpr std::string_view kInterface = "org.freedesktop.Notifications";
  static constexpr std::string_view kApplicationName = "Zorvel";
  static constexpr std::string_view kEventHint = "x-zorvel-event";
  static constexpr std::string_view kTriggerHint = "x-zorvel-trigger";
  static constexpr std::string_view kLateHint = "x-zorvel-late";
  static constexpr double kCheckInterval = 1.0;
  // A notification shown more than this many seconds after its delivery date is marked late.
  static constexpr double kLateAfter = 60;
  // How long the transport's end waits for the session timers' worker.
  static constexpr double kTimersQuitWait = 5;
  // How long an update of the session timers that the manager did not take waits before it is tried
  // again, at first and at most.
  static constexpr double kTimersRetryFirst = 3;
  static constexpr double kTimersRetryMost = 60;
  // The notification that tells the user the disk is full.
  static constexpr std::string_view kDiskFullTitle = "Zorvel could not save your reminders";
  static constexpr std::string_view kDiskFullBody =
      "The disk is full. Reminders still come while Zorvel is open, but those due while it is closed may be missed "
      "until some space is freed.";
  static constexpr std::size_t kDeliveredKept = 100;
  // Why a notification that a damaged lists file kept from its time is late.
  static constexpr std::string_view kDamagedListsLateReason = "Zorvel's reminders file was damaged";
  // The notifier program's file name; by default it is looked for beside the running program.
  static constexpr std::string_view kNotifierName = "zorvel-notifier";

  struct Options {
    // The bus of the notification service and of the user's systemd manager (null: the session
    // bus).
    GDBusConnection* connection = nullptr;
    // False: no timer runs and the owner calls deliverDueNotifications() itself.
    bool checkEverySecond = true;
    // Where the lists are kept between runs (the application's data folder; it must exist).
    // Empty: nothing is kept, and no session timers are set.
    std::filesystem::path stateFolder;
    // Whether the pending notifications are handed to the user's systemd manager.
    bool sessionTimers = true;
    // The program the timers run. Empty: kNotifierName beside the running program.
    std::filesystem::path notifier;
    // The bus address the notifier is given. None: this process's DBUS_SESSION_BUS_ADDRESS, when
    // set.
    std::optional<std::string> notifierBusAddress;
    // Where the timers' unit files go and where the manager keeps their stamps. Empty: the user's
    // (ZRVUserNotificationSessionTimers::userUnitFolder(), userStampFolder()).
    std::filesystem::path unitFolder;
    std::filesystem::path stampFolder;
    // How long the notifier waits for a notification service that is not on the bus yet.
    double notifierServiceWait = ZRVUserNotificationSessionTimers::kServiceWait;
    // How long each call to the user's systemd manager waits for its answer, and how long an update
    // it did not take waits before it is tried again at first (see above).
    int timersCallTimeoutMs = ZRVUserNotificationSessionTimers::kCallTimeoutMs;
    double timersRetryDelay = kTimersRetryFirst;
  };

  // A transport on the bus connection (null: the session bus; null too when that cannot be
  // reached, with `error` filled). With `checkEverySecond` false no timer runs and the owner calls
  // deliverDueNotifications() itself. Nothing is kept between runs.
  [[nodiscard]] static std::shared_ptr<ZRVUserNotificationTransportFreedesktop> create(
      GDBusConnection* connection = nullptr, bool checkEverySecond = true, platform::ErrorPtr* error = nullptr);
  // The same with the options above.
  [[nodiscard]] static std::shared_ptr<ZRVUserNotificationTransportFreedesktop> create(
      const Options& options, platform::ErrorPtr* error = nullptr);

  // The arguments of the service's Notify call for a notification ("(susssasa{sv}i)", floating);
  // `late` marks one shown after its time, and `lateReason`, when given, says why.
  static GVariant* notifyParameters(const ZRVUserNotification& notification, bool late,
                                    std::string_view lateReason = {});
  // Whether a notification shown at `shownAt` is marked late: more than kLateAfter seconds after its
  // delivery date.
  static bool isLateAt(const ZRVUserNotification& notification, platform::Date shownAt);
  ~ZRVUserNotificationTransportFreedesktop() override;

  void getScheduledNotificationsWithCompletionHandler(const std::function<void(Notifications)>& handler) override;
  void scheduleNotification(const ZRVUserNotificationPtr& notification,
                            const std::function<void(platform::ErrorPtr)>& handler) override;
  void removeScheduledNotification(const ZRVUserNotification& notification) override;
  void getDeliveredNotificationsWithCompletionHandler(const std::function<void(Notifications)>& handler) override;
  void removeDeliveredNotification(const ZRVUserNotification& notification) override;
  void removeAllDeliveredNotifications() override;
  std::optional<platform::Date> missedNotificationsSince() const override { return missedSince_; }
  void didRescheduleMissedNotifications() override;
  std::shared_ptr<ZRVUserNotificationTransportDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZRVUserNotificationTransportDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }

  // Delivers every scheduled notification whose delivery date is now or past; the count sent.
  std::size_t deliverDueNotifications();
  // The service's id of a delivered notification (by identifier); none before the service has
  // answered, or for a notification not delivered.
  std::optional<std::uint32_t> serverIdForNotification(const ZRVUserNotification& notification) const;
  // The service's capabilities once it has answered (empty before, or when it could not).
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  // Whether the service's answer to the capability question has arrived.
  bool hasCapabilities() const { return capabilitiesKnown_; }
  // Whether the notification, shown now (ZRVClock::now()), is marked late (see isLateAt()).
  bool isLate(const ZRVUserNotification& notification) const;
  // The lists file found damaged while the application was closed, until the user has been told
  // (see above); none otherwise.
  std::optional<ZRVUserNotificationStore::Lists::DamagedWhileClosed> damagedWhileClosed() const;
  // The user has been told of it: it is no longer kept.
  void damagedWhileClosedTold();
  // Writes the lists now and hands the session timers' worker the pending list, if a change is
  // waiting for it.
  void flushChanges();
  // Waits up to `seconds` until the session timers' worker has taken every list handed to it so
  // far; false on time-out. True at once without session timers.
  [[nodiscard]] bool waitForSessionTimers(double seconds);

  explicit ZRVUserNotificationTransportFreedesktop(GDBusConnection* connection);

 private:
  struct Delivered;
  struct Callbacks;
  class TimersWorker;
  void start(const Options& options);
  void restore();
  // A list changed: the store and the timers follow once the main queue comes to it.
  void changed();
  void save();
  // Writes the delivery mark for the lists as they are now (`listsSaved`: the last write of them
  // worked); the mark written, or none.
  std::optional<ZRVUserNotificationStore::DeliveryMark> markDelivered(bool listsSaved);
  // Takes out of the record of shown notifications what the mark covers.
  void pruneShown(const ZRVUserNotificationStore::DeliveryMark& mark);
  // Shows the user a notice of the transport's own (not kept, not activatable).
  void tell(std::string_view title, std::string_view body);
  void send(const std::shared_ptr<Delivered>& entry, bool late, std::string_view lateReason = {});
  // Whether the notification came due while a damaged lists file kept it from being shown (see
  // above).
  bool keptFromItsTimeByDamage(const ZRVUserNotification& notification) const;
  // The service's answer to Notify: its id and the service that gave it (serviceIdentity()), or why
  // there is none.
  void didSend(const std::shared_ptr<Delivered>& entry, std::optional<std::uint32_t> serverId,
               const std::string& serviceOrFailure);
  // Which running service a unique name on this bus is: the bus's GUID and the name; empty when
  // either is unknown.
  std::string serviceIdentity(const std::string& uniqueName) const;
  // The bus's answer to which service runs now (serviceIdentity(), empty for none): the ids the
  // earlier run's notifications kept are of it, or are dropped.
  void didFindService(const std::string& running);
  void close(std::uint32_t serverId);
  void serviceSignal(std::string_view signal, std::uint32_t serverId, std::string_view detail);
  void didReceiveCapabilities(std::vector<std::string> capabilities, bool answered);

  GDBusConnection* const connection_;  // owned (a reference)
  std::weak_ptr<ZRVUserNotificationTransportDelegate> delegate_;
  Notifications scheduled_;
  std::vector<std::shared_ptr<Delivered>> delivered_;
  // The earlier run's delivered notifications whose ids wait for didFindService (also once removed).
  std::vector<std::shared_ptr<Delivered>> checkingService_;
  std::vector<std::string> capabilities_;
  bool capabilitiesKnown_ = false;
  unsigned signalSubscription_ = 0;
  std::shared_ptr<platform::Timer> timer_;
  std::optional<ZRVUserNotificationStore> store_;
  std::unique_ptr<ZRVUserNotificationStore::FileLock> running_;
  std::shared_ptr<TimersWorker> timersWorker_;
  unsigned managerWatch_ = 0;  // the watch of the manager's name on the bus, with timersWorker_
  bool changesPending_ = false;
  std::optional<ZRVUserNotificationStore::DeliveryMark> mark_;  // the last one written or read
  std::optional<platform::Date> missedSince_;                   // see missedNotificationsSince()
  bool saveFailed_ = false;                                     // the last write of the lists failed
  std::optional<ZRVUserNotificationStore::Lists::DamagedWhileClosed> damagedWhileClosed_;  // see above
  bool damagedWhileClosedTold_ = false;
  bool toldDiskFull_ = false;
};
