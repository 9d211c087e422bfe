#include "app/notifications/ZRVUserNotificationNotifier.h"

#include <gio/gio.h>

#include <algorithm>
#include <optional>

#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"

namespace {

using Notifications = ZRVUserNotificationStore::Notifications;

std::string describe(const platform::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("unknown reason");
}

// Moves the notification with `identifier` from one list to the other under the store's lock;
// the moved notification, or null when it is not on `from` (or the store failed: `failure`).
ZRVUserNotificationPtr move(const ZRVUserNotificationStore& store, std::string_view identifier, bool toDelivered,
                            bool stopWhenRunning, bool* running, std::string* failure) {
  platform::ErrorPtr error;
  auto lock = store.lock(&error);
  if (!lock) {
    *failure = describe(error);
    return nullptr;
  }
  if (stopWhenRunning && store.isApplicationRunning()) {
    *running = true;
    return nullptr;
  }
  std::optional<ZRVUserNotificationStore::Lists> lists = store.read(&error);
  if (!lists) {
    *failure = describe(error);
    return nullptr;
  }
  Notifications& from = toDelivered ? lists->scheduled : lists->delivered;
  Notifications& to = toDelivered ? lists->delivered : lists->scheduled;
  auto found = std::find_if(from.begin(), from.end(),
                            [&](const ZRVUserNotificationPtr& n) { return n->identifier() == identifier; });
  if (found == from.end()) return nullptr;
  ZRVUserNotificationPtr moved = (*found)->copyWithDelivered(toDelivered);
  from.erase(found);
  to.push_back(moved);
  if (!store.write(*lists, &error)) {
    *failure = describe(error);
    return nullptr;
  }
  return moved;
}

}  // namespace

ZRVNotifierOutcome ZRVShowScheduledNotification(const ZRVUserNotificationStore& store, std::string_view identifier,
                                                GDBusConnection* connection, std::string* failure) {
  std::string reason;
  bool running = false;
  ZRVUserNotificationPtr notification = move(store, identifier, true, true, &running, &reason);
  if (running) return ZRVNotifierOutcome::ApplicationRunning;
  if (!notification) {
    if (reason.empty()) return ZRVNotifierOutcome::NotScheduled;
    if (failure) *failure = reason;
    return ZRVNotifierOutcome::Failed;
  }

  using Transport = ZRVUserNotificationTransportFreedesktop;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, std::string(Transport::kServiceName).c_str(), std::string(Transport::kObjectPath).c_str(),
      std::string(Transport::kInterface).c_str(), "Notify", Transport::notifyParameters(*notification, false),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return ZRVNotifierOutcome::Shown;
  }
  reason = error ? error->message : "no answer";
  if (error) g_error_free(error);
  std::string restoreFailure;
  bool ignored = false;
  if (!move(store, identifier, false, false, &ignored, &restoreFailure) && !restoreFailure.empty())
    reason += "; it could not be put back on the scheduled list: " + restoreFailure;
  if (failure) *failure = "the notification service did not take it: " + reason;
  return ZRVNotifierOutcome::Failed;
}
