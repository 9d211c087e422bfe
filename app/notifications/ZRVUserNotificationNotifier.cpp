/*
 * Shows one scheduled notification from outside the application when its time comes. It waits
 * briefly for the desktop notification service, moves the notification from the scheduled to the
 * delivered list under the store's lock, and sends it with the service's Notify call. Nothing is
 * moved while the application is running, which the caller learns as ApplicationRunning. When
 * Notify fails, a second move puts the notification back on the scheduled list. The outcome tells
 * whether it was shown, was not scheduled, sat in a damaged lists file, or failed.
 */
#include "app/notifications/ZRVUserNotificationNotifier.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/ZRVClock.h"
#include "app/notifications/ZRVGLibHandles.h"
#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"

namespace {

using Notifications = ZRVUserNotificationStore::Notifications;

std::string describe(const platform::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("unknown reason");
}

// Moves the notification with `identifier` from one list to the other under the store's lock;
// the moved notification, or null when it is not on `from` (or the store failed: `failure`). A
// damaged lists file, or none where an earlier read set a damaged one aside, sets `damaged` (where
// it was set aside).
ZRVUserNotificationPtr move(const ZRVUserNotificationStore& store, std::string_view identifier, bool toDelivered,
                            bool stopWhenRunning, bool* running, std::string* failure,
                            std::optional<std::filesystem::path>* damaged = nullptr) {
  platform::ErrorPtr error;
  // Every read and write below happens while `lock` is alive.
  auto lock = store.lock(&error);
  if (!lock) {
    *failure = describe(error);
    return nullptr;
  }
  // Only the first move asks for this check; the restoring move passes false, so a notification
  // taken off the scheduled list goes back even if the application has started since.
  if (stopWhenRunning && store.isApplicationRunning()) {
    *running = true;
    return nullptr;
  }
  std::optional<ZRVUserNotificationStore::Lists> lists = store.read(&error);
  if (!lists) {
    *failure = describe(error);
    return nullptr;
  }
  const std::filesystem::path aside = store.damagedCopyFile();
  std::error_code ignored;
  // A lists file read as damaged, or no lists file while the set-aside copy exists, reports the
  // copy's path; the search still runs over whatever lists the read returned.
  if (damaged &&
      (lists->origin == ZRVUserNotificationStore::Lists::Origin::DamagedFile ||
       (lists->origin == ZRVUserNotificationStore::Lists::Origin::NoFile && std::filesystem::exists(aside, ignored))))
    *damaged = aside;
  // The moved copy carries the delivered flag of the list it joins.
  Notifications& from = toDelivered ? lists->scheduled : lists->delivered;
  Notifications& to = toDelivered ? lists->delivered : lists->scheduled;
  auto found = std::find_if(from.begin(), from.end(),
                            [&](const ZRVUserNotificationPtr& n) { return n->identifier() == identifier; });
  if (found == from.end()) return nullptr;
  ZRVUserNotificationPtr moved = (*found)->copyWithDelivered(toDelivered);
  from.erase(found);
  to.push_back(moved);
  // The record of what was shown outlives the lists, should they be damaged later.
  std::optional<Notifications> shown = store.readShown(&error);
  if (!shown) {
    *failure = describe(error);
    return nullptr;
  }
  // An earlier record with this identifier is dropped first, so it appears at most once; a move
  // back to scheduled only drops it.
  std::erase_if(*shown, [&](const ZRVUserNotificationPtr& n) { return n->identifier() == identifier; });
  if (toDelivered) shown->push_back(moved);
  // Both writes must succeed for the move to count; otherwise null is returned with the reason in
  // `failure`.
  if (!store.writeShown(*shown, &error) || !store.write(*lists, &error)) {
    *failure = describe(error);
    return nullptr;
  }
  return moved;
}

// Whether the bus has the notification service now or can start it.
bool hasNotificationService(GDBusConnection* connection) {
  const std::string name(ZRVUserNotificationTransportFreedesktop::kServiceName);
  // A failed NameHasOwner call counts as not owned.
  ZRVGVariantPtr owner(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  gboolean owned = FALSE;
  if (owner) g_variant_get(owner.get(), "(b)", &owned);
  if (owned) return true;
  // The service may not run yet but still be one the bus can start on demand.
  ZRVGVariantPtr activatable(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!activatable) return false;
  GVariantIter* names = nullptr;
  g_variant_get(activatable.get(), "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = name == each;
  g_variant_iter_free(names);
  return found;
}

// Waits up to `seconds` for the notification service to appear on the bus (see the header).
void waitForNotificationService(GDBusConnection* connection, double seconds) {
  // A non-positive wait, or a service already present, returns at once.
  if (seconds <= 0 || hasNotificationService(connection)) return;
  // With a private context pushed as thread default, the name watch and the timeout dispatch only
  // on the loop below.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool appeared = false;
  const guint watch = g_bus_watch_name_on_connection(
      connection, std::string(ZRVUserNotificationTransportFreedesktop::kServiceName).c_str(),
      G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr,
      &appeared, nullptr);
  bool expired = false;
  // A wait of 2.5 seconds gives a 2500 ms timeout; any fraction of a millisecond is dropped.
  GSource* timeout = g_timeout_source_new(static_cast<guint>(seconds * 1000));
  g_source_set_callback(
      timeout,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timeout, context);
  while (!appeared && !expired) g_main_context_iteration(context, TRUE);
  g_bus_unwatch_name(watch);
  // The timeout is still attached when the name appeared first, so it is destroyed before the last
  // reference goes.
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

ZRVNotifierOutcome ZRVShowScheduledNotification(const ZRVUserNotificationStore& store, std::string_view identifier,
                                                GDBusConnection* connection, std::string* failure, double serviceWait) {
  // The wait comes before the move, so the notification leaves the scheduled list only once the
  // service has had the chance to appear.
  waitForNotificationService(connection, serviceWait);
  std::string reason;
  bool running = false;
  std::optional<std::filesystem::path> damaged;
  ZRVUserNotificationPtr notification = move(store, identifier, true, true, &running, &reason, &damaged);
  if (running) return ZRVNotifierOutcome::ApplicationRunning;
  if (!notification) {
    // An empty reason means the store did not fail; with `damaged` set, the identifier was not
    // found in lists that were damaged or already set aside.
    if (reason.empty() && damaged) {
      if (failure)
        *failure = "the notifications file " + store.file().string() + " is damaged (set aside as " +
                   damaged->string() + "); Zorvel's next start shows it";
      return ZRVNotifierOutcome::DamagedFile;
    }
    if (reason.empty()) return ZRVNotifierOutcome::NotScheduled;
    if (failure) *failure = reason;
    return ZRVNotifierOutcome::Failed;
  }

  using Transport = ZRVUserNotificationTransportFreedesktop;
  // Lateness is judged after the wait, so a long wait can make a notification late.
  const bool late = Transport::isLateAt(*notification, ZRVClock::now());
  GError* error = nullptr;
  // Notify answers with the service's id for the notification; only whether a reply came matters
  // here.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, std::string(Transport::kServiceName).c_str(), std::string(Transport::kObjectPath).c_str(),
      std::string(Transport::kInterface).c_str(), "Notify", Transport::notifyParameters(*notification, late),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return ZRVNotifierOutcome::Shown;
  }
  reason = error ? error->message : "no answer";
  if (error) g_error_free(error);
  std::string restoreFailure;
  bool ignored = false;
  // The restoring move gives no `damaged`; when it simply finds nothing, restoreFailure stays
  // empty and no note is added.
  if (!move(store, identifier, false, false, &ignored, &restoreFailure) && !restoreFailure.empty())
    reason += "; it could not be put back on the scheduled list: " + restoreFailure;
  if (failure) *failure = "the notification service did not take it: " + reason;
  return ZRVNotifierOutcome::Failed;
}
