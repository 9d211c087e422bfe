#pragma once

// The desktop's notification service on a private bus, and a transport of the application's that
// reaches it, for the cloud manager's tests of what it tells the user. Main thread.

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "app/notifications/ZRVUserNotificationTransportFreedesktop.h"
#include "support/notification_server.h"

namespace zorvel::test {

// The transport and its connection go before the service.
struct DesktopNotifications {
  PrivateBus bus;
  NotificationServer service{bus.address()};
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  std::shared_ptr<ZRVUserNotificationTransportFreedesktop> transport =
      connection ? ZRVUserNotificationTransportFreedesktop::create(connection) : nullptr;

  DesktopNotifications() = default;
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;
  ~DesktopNotifications() {
    transport.reset();
    if (!connection) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  bool ready() const { return service.ownsName() && transport != nullptr; }
  // Whether the application closed the notification the service answered `id` for.
  bool closed(std::uint32_t id) const {
    const auto calls = service.closeCalls();
    return std::find(calls.begin(), calls.end(), id) != calls.end();
  }
};

// What the service was told from the call `from` on, for a failure's message.
inline std::string saidSince(const NotificationServer& service, std::size_t from) {
  std::string said;
  const auto calls = service.notifyCalls();
  for (std::size_t i = from; i < calls.size(); ++i) said += "\n  " + calls[i].summary + ": " + calls[i].body;
  return said;
}

}  // namespace zorvel::test
