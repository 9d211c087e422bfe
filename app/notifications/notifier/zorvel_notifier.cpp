// zorvel-notifier: shows one scheduled notification of Zorvel's while Zorvel is closed. A systemd
// user timer starts it at the notification's time (see ZRVUserNotificationSessionTimers.h):
//
//   zorvel-notifier --state <notifications file> --identifier <notification identifier>
//
// Exit status: 0 when the notification was shown or there was nothing to do (Zorvel runs and shows
// it itself, or it is no longer scheduled), 1 when it failed (said on standard error, which the
// journal keeps), 2 for wrong arguments.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/notifications/ZRVUserNotificationNotifier.h"

int main(int argc, char** argv) {
  std::string state;
  std::string identifier;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--state") {
      state = argv[i + 1];
    } else if (option == "--identifier") {
      identifier = argv[i + 1];
    }
  }
  if (state.empty() || identifier.empty() || argc != 5) {
    std::fprintf(stderr, "usage: zorvel-notifier --state <notifications file> --identifier <identifier>\n");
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
  const ZRVNotifierOutcome outcome =
      ZRVShowScheduledNotification(ZRVUserNotificationStore(state), identifier, connection, &failure);
  g_object_unref(connection);
  switch (outcome) {
    case ZRVNotifierOutcome::Shown:
      std::printf("zorvel-notifier: shown %s\n", identifier.c_str());
      return 0;
    case ZRVNotifierOutcome::ApplicationRunning:
      std::printf("zorvel-notifier: Zorvel is running and shows %s itself\n", identifier.c_str());
      return 0;
    case ZRVNotifierOutcome::NotScheduled:
      std::printf("zorvel-notifier: %s is no longer scheduled\n", identifier.c_str());
      return 0;
    case ZRVNotifierOutcome::Failed:
      break;
  }
  std::fprintf(stderr, "zorvel-notifier: %s not shown: %s\n", identifier.c_str(), failure.c_str());
  return 1;
}
