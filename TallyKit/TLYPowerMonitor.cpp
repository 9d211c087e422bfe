#include "TallyKit/TLYPowerMonitor.h"

#include <gio/gio.h>

// What the signal handler holds.
struct TLYPowerMonitor::Handler {
  std::function<void(bool)> changed;
};

namespace {

void onPowerSaverChanged(GObject* monitor, GParamSpec*, gpointer data) {
  auto* handler = static_cast<std::shared_ptr<TLYPowerMonitor::Handler>*>(data);
  auto current = *handler;  // kept for this call even if the connection is dropped meanwhile
  current->changed(g_power_profile_monitor_get_power_saver_enabled(G_POWER_PROFILE_MONITOR(monitor)));
}

void freeHandler(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<TLYPowerMonitor::Handler>*>(data); }

}  // namespace

std::unique_ptr<TLYPowerMonitor> TLYPowerMonitor::make(std::function<void(bool powerSaverEnabled)> changed) {
  std::unique_ptr<TLYPowerMonitor> monitor(new TLYPowerMonitor);
  // Made with the global default context as this thread's default, so that its reports reach the
  // main loop whatever thread makes it.
  g_main_context_push_thread_default(nullptr);
  GPowerProfileMonitor* power = g_power_profile_monitor_dup_default();
  g_main_context_pop_thread_default(nullptr);
  if (!power) return monitor;
  monitor->monitor_ = power;
  auto handler = std::make_shared<Handler>();
  handler->changed = std::move(changed);
  monitor->handlerId_ =
      g_signal_connect_data(power, "notify::power-saver-enabled", G_CALLBACK(onPowerSaverChanged),
                            new std::shared_ptr<Handler>(handler), freeHandler, static_cast<GConnectFlags>(0));
  return monitor;
}

TLYPowerMonitor::~TLYPowerMonitor() {
  if (!monitor_) return;
  g_signal_handler_disconnect(monitor_, handlerId_);
  g_object_unref(monitor_);
}

bool TLYPowerMonitor::powerSaverEnabled() const {
  return monitor_ && g_power_profile_monitor_get_power_saver_enabled(static_cast<GPowerProfileMonitor*>(monitor_));
}
