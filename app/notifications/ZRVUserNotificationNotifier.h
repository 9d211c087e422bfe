#pragma once

// The notifier's work: shows one scheduled notification of a store while the application is
// closed. The systemd user timer of the notification starts the notifier program
// (app/notifications/notifier) at its time, which calls this.
//
//   1. When no notification service is on the bus and none can be started by it (at a login the
//      timers fire before the desktop has started its service), it waits up to `serviceWait`
//      seconds for one to appear.
//   2. Under the store's lock: nothing when the application is running (its transport shows the
//      notification at its own check) or the notification is no longer scheduled (its event
//      changed or went, or it was shown already). Otherwise it moves to the delivered list, which
//      is written back before anything is shown, so no one shows it a second time; it is added to
//      the store's record of shown notifications as well, which outlives a damaged lists file.
//      A damaged lists file is set aside (ZRVUserNotificationStore): nothing can be shown then, and
//      the application's next start shows what came due meanwhile; the outcome says so
//      (DamagedFile), also to the notifiers that run after the file was set aside and before the
//      application wrote a new one.
//   3. Notify on the bus, as the application sends it; marked late by the application's rule
//      (ZRVUserNotificationTransportFreedesktop::isLateAt()), when it is shown more than a minute
//      after its time (ZRVClock::now(): after a suspend, or at the login after the machine was off).
//   4. When the service refuses it or cannot be reached, it goes back to the scheduled list (and
//      off the record), so the application shows it late at its next start.
//
// Threads: any one thread; the call waits for the notification service and its answer.

#include <string>
#include <string_view>

#include "app/notifications/ZRVUserNotificationStore.h"

typedef struct _GDBusConnection GDBusConnection;

enum class ZRVNotifierOutcome {
  Shown,
  ApplicationRunning,  // left to the running application
  NotScheduled,        // nothing to do
  DamagedFile,         // the lists file is damaged: the application's next start shows it (`failure`)
  Failed,              // the store could not be used, or the service did not take it
};

// See above. `failure` says what failed, or where the damaged file was set aside.
[[nodiscard]] ZRVNotifierOutcome ZRVShowScheduledNotification(const ZRVUserNotificationStore& store,
                                                              std::string_view identifier, GDBusConnection* connection,
                                                              std::string* failure, double serviceWait = 0);
