#include "support/context_thread.h"

#include <utility>

#include "platform/system/locks.h"

namespace zorvel::test {

GDBusConnection* connectToBus(const std::string& address, GError** error) {
  // Connecting as a message-bus connection makes GIO register with the bus, so the connection has
  // a unique name and may request well-known names.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

bool requestBusName(GDBusConnection* connection, const char* name) {
  // Passing a null error means any failed call shows up only as a null reply.
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Any other reply counts as false, including 4, which the bus sends when this connection already
  // owned the name.
  return answer == 1;  // the primary owner now
}

// The loop is built on context_, so running it dispatches that context's sources; no thread starts
// until start().
ContextThread::ContextThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

ContextThread::~ContextThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ContextThread::start(std::function<bool()> setUp, std::function<void()> tearDown) {
  platform::Mutex readyMutex;
  platform::ConditionVariable readyCondition;
  // The lambda holds these locals by reference. start waits for ready, and after notifying the
  // thread never touches them again, so they may die when start returns.
  bool ready = false;
  // The functions are the thread's own: what they hold goes when the thread ends.
  thread_ =
      std::thread([&, context = context_, loop = loop_, setUp = std::move(setUp), tearDown = std::move(tearDown)] {
        g_main_context_push_thread_default(context);
        const bool run = setUp();
        {
          // Told under the lock: the starting thread cannot go on (and let the lock go) before.
          platform::MutexLock lock(readyMutex);
          ready = true;
          readyCondition.notifyAll();
        }
        // When setUp answered false the loop is skipped, but tearDown still runs to undo a partial
        // set-up.
        if (run) g_main_loop_run(loop);
        tearDown();
        g_main_context_pop_thread_default(context);
      });
  platform::MutexLock lock(readyMutex);
  while (!ready) readyCondition.wait(readyMutex);
}

void ContextThread::stop() {
  if (!thread_.joinable()) return;
  // The quit is queued onto the thread's own context and run by its loop; join then waits until
  // tearDown has finished too.
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

BusService::~BusService() { stop(); }

bool BusService::start(const std::string& address, const Object& object, const char* name) {
  bool owns = false;
  thread_.start(
      [&] {
        connection_ = connectToBus(address, nullptr);
        // Failing here makes the thread skip its loop and go straight to tear-down.
        if (!connection_) return false;
        object_ =
            platform::dbus::ExportedObject(connection_, object.path, object.introspectionXml, object.interfaceName,
                                           object.vtable, object.userData, nullptr, nullptr);
        if (!object_) return false;
        // owns is written on the service's thread before start() returns, so reading it below
        // needs no lock.
        owns = requestBusName(connection_, name);
        return true;
      },
      // The thread ends before stop() returns, so the service outlives its tear-down.
      [this] {
        object_.reset();
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
      });
  return owns;
}

bool BusService::emitSignal(const char* signal, GVariant* parameters) {
  if (!object_.emitSignal(signal, parameters)) return false;
  // Flushing waits until the queued message has been written out to the bus.
  return g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

bool BusService::emitPropertiesChanged(GVariant* changed) {
  if (!object_.emitPropertiesChanged(changed)) return false;
  return g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void BusService::stop() { thread_.stop(); }

}  // namespace zorvel::test
