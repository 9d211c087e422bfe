#pragma once

// The notifier's work: shows one scheduled notification of a store while the application is
// closed. The systemd user timer of the notification starts the notifier program
// (app/notifications/notifier) at its time, which calls this.
//
//   1. Under the store's lock: nothing when the application is running (its transport shows the
//      notification at its own check) or the notification is no longer scheduled (its event
//      changed or went, or it was shown already). Otherwise it moves to the delivered list, which
//      is written back before anything is shown, so no one shows it a second time.
//   2. Notify on the bus, as the application sends it.
//   3. When the service refuses it or cannot be reached, it goes back to the scheduled list, so
//      the application shows it late at its next start.
//
// Threads: any one thread; the call waits for the notification service's answer.

#include <string>
#include <string_view>

#include "app/notifications/ZRVUserNotificationStore.h"

typedef struct _GDBusConnection GDBusConnection;

enum class ZRVNotifierOutcome {
  Shown,
  ApplicationRunning,  // left to the running application
  NotScheduled,        // nothing to do
  Failed,              // the store could not be used, or the service did not take it
};

// See above. `failure` says what failed.
[[nodiscard]] ZRVNotifierOutcome ZRVShowScheduledNotification(const ZRVUserNotificationStore& store,
                                                              std::string_view identifier, GDBusConnection* connection,
                                                              std::string* failure);
