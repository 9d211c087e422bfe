#pragma once

// ZRVUserNotificationSessionTimers: hands the pending notifications to the user's systemd manager,
// so that each is shown at its time while the application is closed, also after a logout or a
// reboot. Per notification it writes two unit files of its own into the user's unit folder
// ($XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user, where the user manager reads them):
//
//   zorvel-notification-<store>-<identifier>.timer    OnCalendar= the delivery date (rounded up to
//       the second, in UTC), AccuracySec=1s, Persistent=true (a time that passed while the manager
//       was down fires once when it comes back), RemainAfterElapse=false, WantedBy=timers.target
//   zorvel-notification-<store>-<identifier>.service  CollectMode=inactive-or-failed (a [Unit]
//       setting: the manager ignores it under [Service]), Type=oneshot, running the notifier
//       program:
//
//   <notifier> --state <the store's file> --identifier <the notification's identifier>
//              --wait-for-service <seconds>
//
// with DBUS_SESSION_BUS_ADDRESS set to the application's bus when it is known. The command is
// prefixed "-" and the service is collected once inactive or failed, so a run that fails (said on
// its standard error, which the journal keeps) leaves no failed unit behind. Every key stands in
// the section where the manager reads it, so that loading the units logs no warning. The notifier
// reads the notification from the store and shows it unless the application is running (which then
// shows it itself) or it is no longer scheduled; then it takes its own unit files away (retire()).
// <store> is a short hash of the store's file, so that two data folders of one user keep apart.
//
// Each unit's Description= names the event and the reminder as the notification shows them, for a
// person reading the manager's lists: Zorvel: "<title>", <body> (description()), the title in
// quotes with '\' and '"' escaped, control characters and bytes that are no UTF-8 written as C
// escapes, and '%' doubled (the manager expands specifiers there and takes the rest as it is).
//
// update() makes this store's timers equal to the pending list, through
// org.freedesktop.systemd1.Manager on the given bus and without starting the manager if it is not
// there: a timer no longer pending (or whose file is not what it would write now) is stopped
// (StopUnit), disabled (DisableUnitFiles) and its files and its Persistent= stamp
// ($XDG_DATA_HOME/systemd/timers, else ~/.local/share/systemd/timers) deleted; a missing one is
// written, enabled (EnableUnitFiles) and, after one Reload, started (StartUnit, waiting until the
// manager has run the start jobs), as is a pending timer the manager does not run (ListUnits). So
// the first update of a run also clears what an earlier run left behind, and a loaded timer of this
// store without a file (one whose notifier took its files away, or a transient one of an older
// Zorvel) is stopped, and the manager reloads, so that it lists it no more. The stamp of a timer is
// the manager's: it makes it when it first starts the timer (see stampUnstarted() for the one case
// where the update makes it).
//
// Failures: without a unit folder, or with a notifier whose path systemd will not run (a quote, a
// backslash or a control character in it), update() answers false and logs that once; the store
// then keeps the notifications, and those that came due while the application was closed are shown
// late at its next start. A manager that does not answer within the call's time-out (stopped,
// busy), or that is not on the bus, ends the update at once (no more calls pile up behind one it
// does not answer); it is logged once until the manager answers again, which is logged too, with the
// seconds since the first call it left unanswered was made. A timer's files that another run took
// away meanwhile (a notifier whose timer fired, or Zorvel bringing the timers up to date while a
// notifier retires its own) are no failure, and logged as information. What an update did not
// finish is done again by the next one: a timer written but not confirmed enabled, reloaded and
// started is written and started again, and so is one whose file is there but not enabled (an
// earlier run's update that ended halfway). owesRetry() says whether the last update left something
// to be tried again by itself; a call the manager refuses is logged and tried again with the next
// change. A notification whose identifier cannot be part of a unit name gets no timer.
//
// Threads: one thread at a time (the transport's worker; the notifier's). The calls wait for the
// manager's answers (up to the set-up's callTimeoutMs each, kReloadTimeoutMs for a Reload), so they
// are never made on the main thread, and update() is called once per batch of changes. Once the
// set-up's cancellable is cancelled (from any thread), a call waiting returns at once and update()
// and retire() stop where they are, answering false (nothing is logged for that).

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/notifications/ZRVUserNotification.h"
#include "platform/system/date.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

class ZRVUserNotificationSessionTimers {
 public:
  using Notifications = std::vector<ZRVUserNotificationPtr>;

  static constexpr std::string_view kServiceName = "org.freedesktop.systemd1";
  static constexpr std::string_view kObjectPath = "/org/freedesktop/systemd1";
  static constexpr std::string_view kManagerInterface = "org.freedesktop.systemd1.Manager";
  static constexpr std::string_view kUnitPrefix = "zorvel-notification-";
  static constexpr int kCallTimeoutMs = 5000;
  static constexpr int kReloadTimeoutMs = 25000;
  // How long the notifier waits for a notification service that is not on the bus yet (at a
  // login the timers fire before the desktop's service is up); below systemd's start timeout.
  static constexpr double kServiceWait = 60;

  struct Setup {
    GDBusConnection* connection = nullptr;  // the bus of the user's manager (referenced)
    std::filesystem::path notifier;         // the program the timers run
    std::filesystem::path storeFile;        // the store the notifier reads
    std::optional<std::string> busAddress;  // handed to the notifier; none: the manager's own
    std::filesystem::path unitFolder;       // empty: userUnitFolder()
    std::filesystem::path stampFolder;      // empty: userStampFolder()
    double serviceWait = kServiceWait;      // handed to the notifier
    GCancellable* cancellable = nullptr;    // ends the calls early (referenced); null: never
    int callTimeoutMs = kCallTimeoutMs;     // how long a call waits for the manager's answer
  };

  explicit ZRVUserNotificationSessionTimers(Setup setup);
  ~ZRVUserNotificationSessionTimers();
  ZRVUserNotificationSessionTimers(const ZRVUserNotificationSessionTimers&) = delete;
  ZRVUserNotificationSessionTimers& operator=(const ZRVUserNotificationSessionTimers&) = delete;

  // See above: false when the manager could not be reached or a change was not made.
  [[nodiscard]] bool update(const Notifications& pending);
  // Whether the last update() left something that trying again by itself, without another change,
  // can mend: the manager did not answer or was not on the bus, or a file was not written.
  bool owesRetry() const { return owesRetry_; }
  // Takes the unit files of the notification's timer away (disabled and deleted, without a reload,
  // which would make the manager forget how the running notifier's end is judged): the notifier's
  // last step, once the timer has fired. True when there was nothing to take away.
  [[nodiscard]] bool retire(std::string_view identifier);

  // The timer unit of a notification; none for an identifier a unit name cannot carry.
  std::optional<std::string> timerUnitName(const ZRVUserNotification& notification) const;
  std::optional<std::string> timerUnitName(std::string_view identifier) const;
  // The beginning every unit of this store shares.
  const std::string& unitPrefix() const { return prefix_; }
  // Where the unit files are written.
  const std::filesystem::path& unitFolder() const { return setup_.unitFolder; }
  // "2024-05-10 12:30:28 UTC": the date rounded up to the whole second, in UTC.
  static std::string calendarSpecification(platform::Date date);

  // The folders the user manager reads its units from and keeps its timers' stamps in, by this
  // process's environment (the manager's is the same in a desktop session); empty without HOME
  // and the XDG variable.
  static std::filesystem::path userUnitFolder();
  static std::filesystem::path userStampFolder();

  // The unit files' text for a notification.
  std::string timerUnitText(const ZRVUserNotification& notification) const;
  std::string serviceUnitText(const ZRVUserNotification& notification) const;
  // The units' Description= value for a notification, as written in the file (see above).
  static std::string description(const ZRVUserNotification& notification);

 private:
  struct Loaded {
    std::string unit;
    bool active = false;
  };
  // How a call to the manager went.
  // Gone: DisableUnitFiles found no file of a unit, which someone else took away meanwhile.
  enum class Answer { Given, Refused, Silent, Absent, Cancelled, Gone };
  [[nodiscard]] std::optional<std::vector<Loaded>> listTimers();
  // A call of the manager's; Refused (logged with `what`) when it answered with an error, Silent or
  // Absent when it did not answer or is not on the bus (logged once until it answers again).
  [[nodiscard]] Answer call(const char* method, GVariant* parameters, const char* replyType, int timeoutMs,
                            const std::string& what, GVariant** reply = nullptr);
  // Stops a timer and waits (within the call timeout) until the manager has run the stop job.
  [[nodiscard]] Answer stop(const std::string& unit);
  // Waits (within the call timeout) until the manager has run the jobs (their paths) it answered
  // calls with; Given when it ran them all, Silent (logged with `what`) when some still wait.
  [[nodiscard]] Answer waitForJobs(const std::set<std::string>& jobs, const std::string& what);
  [[nodiscard]] bool removeFiles(const std::string& timerUnit);
  bool isCancelled() const;
  // Makes the Persistent= stamps of timers the update wrote but whose start the manager did not
  // confirm (it did not answer the call, or had not run the start job by the call's time-out: a
  // manager that ends first, at a logout just after a change, drops the job), dated when they were
  // written (on the application's clock, as their calendar times). The manager starts an enabled
  // timer on its own when it starts (at the next login), and without a stamp it counts the timer's
  // time from then: a time that passed meanwhile would never fire. A timer the manager starts gets
  // its stamp from it, so the update makes none then (the manager would take one for the timer's
  // last run, and list it so).
  void stampUnstarted(const std::vector<std::string>& written, const std::set<std::string>& started,
                      const std::timespec& writtenAt);
  // The timer units whose files of this store are in the unit folder.
  std::vector<std::string> timerFiles() const;
  std::filesystem::path stampOf(const std::string& timerUnit) const;

  Setup setup_;
  std::string prefix_;
  bool unusableLogged_ = false;  // no unit folder, or a notifier systemd cannot run
  bool owesRetry_ = false;
  // Since when the manager has not answered (or not been on the bus); none while it answers.
  std::optional<std::chrono::steady_clock::time_point> silentSince_;
  bool silentAbsent_ = false;  // and whether it was missing from the bus then
  // Timers written whose enabling, reload or start did not all go through: written and started
  // again by the next update.
  std::set<std::string> unsettled_;
};
