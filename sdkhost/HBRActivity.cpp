#include "sdkhost/HBRActivity.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRHost.h"

namespace {

constexpr int kInhibitTimeoutMilliseconds = 1000;

// The connection to the system bus this process's activities share: a connection of its own (the
// shared system bus connection would end the process if the bus went away), made again when it
// closed or when the system bus's address changed.
struct SystemBus {
  platform::Mutex mutex;
  GDBusConnection* connection ZORVEL_GUARDED_BY(mutex) = nullptr;
  std::string address ZORVEL_GUARDED_BY(mutex);

  // A reference to an open connection, or null.
  GDBusConnection* acquire() {
    gchar* current = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!current) return nullptr;
    const std::string wanted = current;
    g_free(current);
    platform::MutexLock lock(mutex);
    if (connection && (g_dbus_connection_is_closed(connection) || address != wanted)) {
      g_object_unref(connection);
      connection = nullptr;
    }
    if (!connection) {
      connection = g_dbus_connection_new_for_address_sync(
          wanted.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!connection) return nullptr;
      address = wanted;
    }
    return G_DBUS_CONNECTION(g_object_ref(connection));
  }
};

SystemBus& systemBus() {
  static SystemBus* bus = new SystemBus;  // lives until the process ends
  return *bus;
}

// The lock's descriptor, or -1.
int inhibit(const std::string& why) {
  GDBusConnection* connection = systemBus().acquire();
  if (!connection) return -1;
  std::string who = HBRApplicationDisplayName().value_or("");
  if (who.empty()) who = "Zorvel";
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:shutdown", who.c_str(), why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kInhibitTimeoutMilliseconds, nullptr, &fds, nullptr, nullptr);
  g_object_unref(connection);
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate: ours to close
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  return fd;
}

}  // namespace

std::unique_ptr<HBRActivity> HBRActivity::begin(std::string reason, std::uint64_t options) {
  const int fd = inhibit(reason);
  return std::unique_ptr<HBRActivity>(new HBRActivity(std::move(reason), options, fd));
}

void HBRActivity::perform(std::string reason, std::uint64_t options, const std::function<void()>& block) {
  auto activity = begin(std::move(reason), options);
  block();
  activity->end();
}

HBRActivity::~HBRActivity() { end(); }

void HBRActivity::end() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}
