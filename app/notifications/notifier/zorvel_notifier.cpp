// zorvel-notifier: shows one scheduled notification of Zorvel's while Zorvel is closed. A systemd
// user timer of Zorvel's starts it at the notification's time (see
// ZRVUserNotificationSessionTimers.h):
//
//   zorvel-notifier --state <notifications file> --identifier <notification identifier>
//                   [--wait-for-service <seconds>]
//
// It waits up to the given seconds (none without the option) for a notification service that is
// not on the bus yet, shows the notification (see ZRVUserNotificationNotifier.h), and then takes the
// unit files of its timer away, which has done its work whatever came of it.
//
// Exit status: 0 when the notification was shown or there was nothing to do (Zorvel runs and shows
// it itself, or it is no longer scheduled), 1 when it failed or the notifications file is damaged
// (said on standard error, which the journal keeps; the timer's service ignores it, so no failed
// unit stays behind), 2 for wrong arguments.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/notifications/ZRVUserNotificationNotifier.h"
#include "app/notifications/ZRVUserNotificationSessionTimers.h"

namespace {

struct Arguments {
  std::string state;
  std::string identifier;
  double serviceWait = 0;
};

bool parse(int argc, char** argv, Arguments* arguments) {
  if (argc % 2 == 0) return false;  // every option takes a value
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--state") {
      arguments->state = value;
    } else if (option == "--identifier") {
      arguments->identifier = value;
    } else if (option == "--wait-for-service") {
      char* end = nullptr;
      arguments->serviceWait = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(arguments->serviceWait >= 0)) return false;
    } else {
      return false;
    }
  }
  return !arguments->state.empty() && !arguments->identifier.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse(argc, argv, &arguments)) {
    std::fprintf(stderr,
                 "usage: zorvel-notifier --state <notifications file> --identifier <identifier> "
                 "[--wait-for-service <seconds>]\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "zorvel-notifier: no session bus: %s\n", error ? error->message : "unknown reason");
    if (error) g_error_free(error);
    return 1;
  }
  std::string failure;
  const ZRVNotifierOutcome outcome = ZRVShowScheduledNotification(
      ZRVUserNotificationStore(arguments.state), arguments.identifier, connection, &failure, arguments.serviceWait);
  // The timer has fired and fires no more: its files go, whatever came of it (a notification that
  // was not shown is still scheduled, and Zorvel shows it late at its next start).
  ZRVUserNotificationSessionTimers::Setup setup;
  setup.connection = connection;
  setup.storeFile = arguments.state;
  ZRVUserNotificationSessionTimers timers(setup);
  if (!timers.retire(arguments.identifier))
    std::fprintf(stderr, "zorvel-notifier: the timer of %s was not taken away (the journal says why)\n",
                 arguments.identifier.c_str());
  g_object_unref(connection);
  switch (outcome) {
    case ZRVNotifierOutcome::Shown:
      std::printf("zorvel-notifier: shown %s\n", arguments.identifier.c_str());
      return 0;
    case ZRVNotifierOutcome::ApplicationRunning:
      std::printf("zorvel-notifier: Zorvel is running and shows %s itself\n", arguments.identifier.c_str());
      return 0;
    case ZRVNotifierOutcome::NotScheduled:
      std::printf("zorvel-notifier: %s is no longer scheduled\n", arguments.identifier.c_str());
      return 0;
    case ZRVNotifierOutcome::DamagedFile:
    case ZRVNotifierOutcome::Failed:
      break;
  }
  std::fprintf(stderr, "zorvel-notifier: %s not shown: %s\n", arguments.identifier.c_str(), failure.c_str());
  return 1;
}
