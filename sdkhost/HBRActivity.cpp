#include "sdkhost/HBRActivity.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/system/locks.h"
#include "platform/system/this_thread.h"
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

// The inhibitor lock's descriptor, and whether the activity ended (a lock that comes later is
// released at once).
struct HBRActivity::Lock {
  platform::Mutex mutex;
  int fd ZORVEL_GUARDED_BY(mutex) = -1;
  bool ended ZORVEL_GUARDED_BY(mutex) = false;

  void take(int granted) {
    if (granted < 0) return;
    platform::MutexLock lock(mutex);
    if (ended) {
      ::close(granted);
      return;
    }
    fd = granted;
  }
};

HBRActivity::HBRActivity(std::string reason, std::uint64_t options)
    : reason_(std::move(reason)), options_(options), lock_(std::make_shared<Lock>()) {}

std::unique_ptr<HBRActivity> HBRActivity::begin(std::string reason, std::uint64_t options) {
  std::unique_ptr<HBRActivity> activity(new HBRActivity(std::move(reason), options));
  if (!platform::isMainThread()) {
    activity->lock_->take(inhibit(activity->reason_));
    return activity;
  }
  // The main thread never waits for logind (up to a second at launch, for an urgent report).
  platform::DispatchQueue::global()->async(
      [lock = activity->lock_, why = activity->reason_] { lock->take(inhibit(why)); });
  return activity;
}

void HBRActivity::perform(std::string reason, std::uint64_t options, const std::function<void()>& block) {
  auto activity = begin(std::move(reason), options);
  block();
  activity->end();
}

HBRActivity::~HBRActivity() { end(); }

bool HBRActivity::holdsInhibitorLock() const {
  platform::MutexLock lock(lock_->mutex);
  return lock_->fd >= 0;
}

void HBRActivity::end() {
  platform::MutexLock lock(lock_->mutex);
  lock_->ended = true;
  if (lock_->fd >= 0) ::close(lock_->fd);
  lock_->fd = -1;
}
