#include "app/shell/ZRVDebugInterface.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/ZRVLogManager.h"
#include "app/shell/ZRVAppDelegate.h"
#include "platform/dbus/exported_object.h"
#include "platform/interface/widget_tree.h"

// Xlib last: its macros (Bool, Status...) clash with names of ours.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

namespace {

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.zorvel.Zorvel.Debug'>"
    "    <method name='WidgetTree'><arg type='s' name='json' direction='out'/></method>"
    "  </interface>"
    "</node>";

// Where the window's own coordinates start on the screen.
graphene_point_t windowOrigin(GtkWidget* window) {
  graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
  double sx = 0, sy = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
  origin.x = float(sx);
  origin.y = float(sy);
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface && GDK_IS_X11_SURFACE(surface)) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    ::Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0, &x, &y, &child);
    origin.x += float(x);
    origin.y += float(y);
  }
#endif
  return origin;
}

void handleMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<std::weak_ptr<ZRVAppDelegate>*>(data);
  if (g_strcmp0(method, "WidgetTree") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  std::string json = ZRVDebugInterface::widgetTreeJSON(self->lock());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json.c_str()));
}

const GDBusInterfaceVTable kVTable = {handleMethodCall, nullptr, nullptr, {}};

}  // namespace

bool ZRVDebugInterface::isRequested() {
  const char* value = std::getenv(kEnvironmentVariable);
  return value && std::string_view(value) == "1";
}

std::string ZRVDebugInterface::widgetTreeJSON(const std::shared_ptr<ZRVAppDelegate>& delegate) {
  nlohmann::json result;
  result["panel"] = delegate && delegate->popover() != nullptr;
  result["alert"] = delegate && delegate->alert() != nullptr;
  result["launchWindow"] = delegate && delegate->launchWindowController() != nullptr;
  result["statusItemRegistered"] = delegate && delegate->statusItem() && delegate->statusItem()->isRegistered();
  result["fallbackWindow"] = delegate && delegate->didDelayedStart() && delegate->usesFallbackWindow();
  nlohmann::json windows = nlohmann::json::array();
  GListModel* toplevels = gtk_window_get_toplevels();
  for (unsigned i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
    if (gtk_widget_get_mapped(window))
      windows.push_back(platform::interface::widgetTree(window, {.surfaceOrigin = windowOrigin}));
    g_object_unref(window);
  }
  result["windows"] = std::move(windows);
  return result.dump();
}

std::unique_ptr<ZRVDebugInterface> ZRVDebugInterface::exportOn(GDBusConnection* connection,
                                                               std::weak_ptr<ZRVAppDelegate> delegate) {
  if (!connection) return nullptr;
  GError* error = nullptr;
  std::unique_ptr<ZRVDebugInterface> exported(new ZRVDebugInterface());
  exported->delegate_ = std::move(delegate);
  exported->object_ = platform::dbus::ExportedObject(connection, kObjectPath, kIntrospection, kInterfaceName, &kVTable,
                                                     &exported->delegate_, nullptr, &error);
  if (!exported->object_) {
    ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->ui_log();
    if (log && log->isEnabled(ZRVLogType::Error))
      log->log(ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", std::string("ZRVDebugInterface"),
               std::string("exportOn"), std::string(error ? error->message : "refused"));
    g_clear_error(&error);
    return nullptr;
  }
  return exported;
}
