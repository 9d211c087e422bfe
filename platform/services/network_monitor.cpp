/*
 * Wraps a GNetworkMonitor and holds its own reference for its lifetime. Each observe call connects
 * the closure to "network-changed" through a new SignalConnection. That connection holds a further
 * monitor reference and a heap copy of the observer, which GLib deletes when the handler goes. The
 * returned Observation shares ownership of the connection, so releasing its last share disconnects
 * the handler.
 */
#include "platform/services/network_monitor.h"

#include <gio/gio.h>

namespace platform {

namespace {

// One connection of a closure to the monitor's "network-changed"; disconnected when it goes.
// GLib keeps a handler (and so its closure) alive while an emission runs it.
class SignalConnection {
 public:
  SignalConnection(GNetworkMonitor* monitor, NetworkMonitor::Observer changed)
      : monitor_(G_NETWORK_MONITOR(g_object_ref(monitor))) {
    // The destroy notify frees the heap observer, so the closure lives exactly as long as the
    // handler.
    handler_ = g_signal_connect_data(
        monitor_, "network-changed", G_CALLBACK(&SignalConnection::onChanged),
        new NetworkMonitor::Observer(std::move(changed)),
        [](gpointer data, GClosure*) { delete static_cast<NetworkMonitor::Observer*>(data); },
        static_cast<GConnectFlags>(0));
  }
  ~SignalConnection() {
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
  }
  // A copy would disconnect the same handler and unref the monitor twice.
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

 private:
  static void onChanged(GNetworkMonitor*, gboolean available, gpointer data) {
    (*static_cast<NetworkMonitor::Observer*>(data))(available != FALSE);
  }

  GNetworkMonitor* const monitor_;
  gulong handler_ = 0;
};

}  // namespace

std::shared_ptr<NetworkMonitor> NetworkMonitor::make(GNetworkMonitor* monitor) {
  if (!monitor) monitor = g_network_monitor_get_default();  // owned by GIO
  if (!monitor) return nullptr;
  return std::shared_ptr<NetworkMonitor>(new NetworkMonitor(monitor));
}

// Referenced even for GIO's default monitor, so that the destructor's unref stays balanced.
NetworkMonitor::NetworkMonitor(GNetworkMonitor* monitor) : monitor_(G_NETWORK_MONITOR(g_object_ref(monitor))) {}

NetworkMonitor::~NetworkMonitor() { g_object_unref(monitor_); }

bool NetworkMonitor::isNetworkAvailable() const { return g_network_monitor_get_network_available(monitor_) != FALSE; }

NetworkMonitor::Observation NetworkMonitor::observe(Observer changed) {
  return std::make_shared<SignalConnection>(monitor_, std::move(changed));
}

}  // namespace platform
