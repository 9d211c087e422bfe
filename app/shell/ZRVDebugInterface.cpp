#include "app/shell/ZRVDebugInterface.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/ZRVLogManager.h"
#include "app/shell/ZRVAppDelegate.h"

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

std::optional<std::string> widgetId(GtkWidget* widget) {
  if (const char* id = gtk_buildable_get_buildable_id(GTK_BUILDABLE(widget)); id && *id) return std::string(id);
  const char* name = gtk_widget_get_name(widget);
  if (name && *name && g_strcmp0(name, G_OBJECT_TYPE_NAME(widget)) != 0) return std::string(name);
  return std::nullopt;
}

std::optional<std::string> widgetText(GtkWidget* widget) {
  const char* text = nullptr;
  if (GTK_IS_LABEL(widget))
    text = gtk_label_get_text(GTK_LABEL(widget));
  else if (GTK_IS_BUTTON(widget))
    text = gtk_button_get_label(GTK_BUTTON(widget));
  else if (GTK_IS_CHECK_BUTTON(widget))
    text = gtk_check_button_get_label(GTK_CHECK_BUTTON(widget));
  else if (GTK_IS_EDITABLE(widget))
    text = gtk_editable_get_text(GTK_EDITABLE(widget));
  if (!text) return std::nullopt;
  return std::string(text);
}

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

nlohmann::json dump(GtkWidget* widget, GtkWidget* root, graphene_point_t origin) {
  nlohmann::json node;
  node["type"] = G_OBJECT_TYPE_NAME(widget);
  if (auto id = widgetId(widget)) node["id"] = *id;
  if (auto text = widgetText(widget)) node["text"] = *text;
  const bool visible = gtk_widget_is_visible(widget);
  node["visible"] = visible;
  node["sensitive"] = static_cast<bool>(gtk_widget_is_sensitive(widget));
  graphene_rect_t bounds;
  if (gtk_widget_get_mapped(widget) && gtk_widget_compute_bounds(widget, root, &bounds)) {
    node["geometry"] = {{"x", std::lround(origin.x + bounds.origin.x)},
                        {"y", std::lround(origin.y + bounds.origin.y)},
                        {"width", std::lround(bounds.size.width)},
                        {"height", std::lround(bounds.size.height)}};
  }
  nlohmann::json children = nlohmann::json::array();
  if (visible) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
      if (GTK_IS_NATIVE(child)) {
        // A popover is a surface of its own: listed while it is shown, in its own coordinates.
        if (gtk_widget_get_mapped(child)) children.push_back(dump(child, child, windowOrigin(child)));
        continue;
      }
      children.push_back(dump(child, root, origin));
    }
  }
  if (!children.empty()) node["children"] = std::move(children);
  return node;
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
    if (gtk_widget_get_mapped(window)) windows.push_back(dump(window, window, windowOrigin(window)));
    g_object_unref(window);
  }
  result["windows"] = std::move(windows);
  return result.dump();
}

std::unique_ptr<ZRVDebugInterface> ZRVDebugInterface::exportOn(GDBusConnection* connection,
                                                               std::weak_ptr<ZRVAppDelegate> delegate) {
  if (!connection) return nullptr;
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!info) {
    g_clear_error(&error);
    return nullptr;
  }
  std::unique_ptr<ZRVDebugInterface> exported(new ZRVDebugInterface());
  exported->delegate_ = std::move(delegate);
  exported->registration_ = g_dbus_connection_register_object(connection, kObjectPath, info->interfaces[0], &kVTable,
                                                              &exported->delegate_, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (!exported->registration_) {
    ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->ui_log();
    if (log && log->isEnabled(ZRVLogType::Error))
      log->log(ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", std::string("ZRVDebugInterface"),
               std::string("exportOn"), std::string(error ? error->message : "refused"));
    g_clear_error(&error);
    return nullptr;
  }
  exported->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  return exported;
}

ZRVDebugInterface::~ZRVDebugInterface() {
  if (connection_) {
    g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
  }
}
