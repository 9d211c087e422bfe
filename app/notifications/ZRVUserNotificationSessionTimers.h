#pragma once

// ZRVUserNotificationSessionTimers: hands the pending notifications to the user's systemd manager,
// so that each is shown at its time while the application is closed. Per notification the manager
// gets a transient timer "zorvel-notification-<store>-<identifier>.timer" (OnCalendar at the
// delivery date, rounded up to the second, accurate to a second, unloaded once elapsed) whose
// service of the same name runs the notifier program:
//
//   <notifier> --state <the store's file> --identifier <the notification's identifier>
//
// with DBUS_SESSION_BUS_ADDRESS set to the application's bus when it is known. The notifier reads
// the notification from the store and shows it unless the application is running (which then
// shows it itself) or it is no longer scheduled. <store> is a short hash of the store's file, so
// that two data folders of one user (tests, a second account's data) keep apart.
//
// update() makes the manager's timers of this store equal to the pending list: it lists the
// manager's units (ListUnits), stops those no longer pending (StopUnit) and starts the missing ones
// (StartTransientUnit), all through org.freedesktop.systemd1.Manager on the given bus, without
// starting the manager if it is not there.
//
// Failures: without a manager on the bus (no user systemd), update() answers false and logs that
// once; the store then keeps the notifications, and those that came due while the application was
// closed are shown late at its next start. A timer the manager refuses is logged and tried again
// at the next update. A notification whose identifier cannot be part of a unit name gets no timer.
//
// Threads: one thread at a time (the transport's, the main thread). The calls wait for the
// manager's answers (up to kCallTimeoutMs each), so update() is called once per batch of changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/notifications/ZRVUserNotification.h"
#include "platform/system/date.h"

typedef struct _GDBusConnection GDBusConnection;

class ZRVUserNotificationSessionTimers {
 public:
  using Notifications = std::vector<ZRVUserNotificationPtr>;

  static constexpr std::string_view kServiceName = "org.freedesktop.systemd1";
  static constexpr std::string_view kObjectPath = "/org/freedesktop/systemd1";
  static constexpr std::string_view kManagerInterface = "org.freedesktop.systemd1.Manager";
  static constexpr std::string_view kUnitPrefix = "zorvel-notification-";
  static constexpr int kCallTimeoutMs = 5000;

  struct Setup {
    GDBusConnection* connection = nullptr;  // the bus of the user's manager (referenced)
    std::filesystem::path notifier;         // the program the timers run
    std::filesystem::path storeFile;        // the store the notifier reads
    std::optional<std::string> busAddress;  // handed to the notifier; none: the manager's own
  };

  explicit ZRVUserNotificationSessionTimers(Setup setup);
  ~ZRVUserNotificationSessionTimers();
  ZRVUserNotificationSessionTimers(const ZRVUserNotificationSessionTimers&) = delete;
  ZRVUserNotificationSessionTimers& operator=(const ZRVUserNotificationSessionTimers&) = delete;

  // See above: false when the manager could not be reached or refused a change.
  [[nodiscard]] bool update(const Notifications& pending);

  // The timer unit of a notification; none for an identifier a unit name cannot carry.
  std::optional<std::string> timerUnitName(const ZRVUserNotification& notification) const;
  // The beginning every unit of this store shares.
  const std::string& unitPrefix() const { return prefix_; }
  // "2024-05-10 12:30:28 UTC": the date rounded up to the whole second, in UTC.
  static std::string calendarSpecification(platform::Date date);

 private:
  [[nodiscard]] std::optional<std::vector<std::string>> listTimers();
  [[nodiscard]] bool stop(const std::string& unit);
  [[nodiscard]] bool start(const std::string& unit, const ZRVUserNotification& notification);

  Setup setup_;
  std::string prefix_;
  bool unreachableLogged_ = false;
};
