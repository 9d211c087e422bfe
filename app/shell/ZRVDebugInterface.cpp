/*
 * Answers the test D-Bus method WidgetTree and records when each toplevel window is mapped, first
 * painted and unmapped. exportOn builds one shared Served record, which holds the delegate weakly
 * and the event list. It registers the object with a heap copy of that shared pointer as the call
 * data. It also hooks the toplevel list, so each window gets a WindowWatch stored on the window
 * itself. The map, unmap and frame-clock callbacks reach Served only through the watch's weak
 * pointer, so they record nothing once Served is gone.
 */
#include "app/shell/ZRVDebugInterface.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/ZRVLogManager.h"
#include "app/shell/ZRVAppDelegate.h"
#include "app/ui/ZRVMainEditCollectionViewItem.h"
#include "app/ui/ZRVMainViewController.h"
#include "app/ui/ZRVMainViewDataSource.h"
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
  // The surface transform is where the widget's coordinates start inside its surface. On X11 the
  // surface's own place on the root window is added: a transform of (10, 10) on a surface at (200,
  // 300) gives (210, 310). Elsewhere only the transform counts, so the geometry stays relative to
  // the window.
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
    // Translating the surface's (0, 0) into the root window gives its screen position; the child
    // window it also finds is not used.
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0, &x, &y, &child);
    origin.x += float(x);
    origin.y += float(y);
  }
#endif
  return origin;
}

}  // namespace

struct ZRVDebugInterface::WindowEvents {
  // One record: the window's name at that moment, one of the literals "mapped", "painted" or
  // "unmapped", and the time in microseconds.
  struct Event {
    std::string window;
    const char* event;
    std::int64_t at;
  };
  std::vector<Event> events;
};

// The exported object's call data holds it strongly; the window watches and the toplevel handler
// hold it weakly.
struct ZRVDebugInterface::Served {
  std::weak_ptr<ZRVAppDelegate> delegate;
  WindowEvents windowEvents;

  void record(std::string window, const char* event) {
    windowEvents.events.push_back({std::move(window), event, g_get_real_time()});
  }
};

namespace {

using ServedPtr = std::shared_ptr<ZRVDebugInterface::Served>;

// What the interface keeps on each window it watches (the window owns it).
struct WindowWatch {
  // Weak, so a window that outlives the interface records nothing.
  std::weak_ptr<ZRVDebugInterface::Served> served;
  std::string name;
  // Set on each map and cleared by the first paint after it or by an unmap, so each mapping yields
  // at most one "painted".
  bool awaitingPaint = false;
  GdkFrameClock* clock = nullptr;  // the clock whose paints are followed (not held)
};
// The watch is stored on the window under this key, and g_object_set_data_full frees it when the
// window is finalized.
constexpr const char* kWatchKey = "zorvel-debug-window-watch";

WindowWatch* watchOf(GtkWidget* window) {
  return static_cast<WindowWatch*>(g_object_get_data(G_OBJECT(window), kWatchKey));
}

// The window's role in the program: what the dump's flags call it, else its id or name.
std::string windowName(GtkWidget* window, const std::shared_ptr<ZRVAppDelegate>& delegate) {
  // The delegate's roles are checked first, in this order. With the delegate gone, only the
  // buildable id, the widget name or the type name is left.
  if (delegate) {
    if (const auto& launch = delegate->launchWindowController(); launch && GTK_WIDGET(launch->window()) == window)
      return "launchWindow";
    if (const auto& popover = delegate->popover(); popover && popover->window() == window) return "panel";
    if (delegate->alert() == window) return "alert";
  }
  if (const char* id = gtk_buildable_get_buildable_id(GTK_BUILDABLE(window))) return id;
  const char* name = gtk_widget_get_name(window);
  return name ? name : G_OBJECT_TYPE_NAME(window);
}

void windowMapped(GtkWidget* window, gpointer) {
  WindowWatch* watch = watchOf(window);
  ServedPtr served = watch ? watch->served.lock() : nullptr;
  if (!served) return;
  // The name is looked up again on each map, since a window may take its role (panel, alert) only
  // after its watch was made.
  watch->name = windowName(window, served->delegate.lock());
  served->record(watch->name, "mapped");
  watch->awaitingPaint = true;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  // There is one after-paint connection per clock: a window mapped again on the same clock keeps
  // the connection it has, and a new clock gets its own.
  if (clock && clock != watch->clock) {
    watch->clock = clock;
    // Disconnected with the window, when it goes first.
    g_signal_connect_object(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, GtkWidget* window) {
                              WindowWatch* watch = watchOf(window);
                              if (!watch || !watch->awaitingPaint) return;
                              watch->awaitingPaint = false;
                              if (ServedPtr served = watch->served.lock()) served->record(watch->name, "painted");
                            }),
                            window, GConnectFlags(0));
  }
}

void windowUnmapped(GtkWidget* window, gpointer) {
  WindowWatch* watch = watchOf(window);
  ServedPtr served = watch ? watch->served.lock() : nullptr;
  if (!served) return;
  // Cleared so that a paint arriving after the unmap is not recorded as "painted".
  watch->awaitingPaint = false;
  served->record(watch->name, "unmapped");
}

// Starts watching every toplevel window not watched yet.
void watchToplevels(GListModel* toplevels, const ServedPtr& served) {
  // The count is read again on each turn. g_list_model_get_item returns a new reference, which is
  // dropped at the end of the turn.
  for (unsigned i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
    // The watch already on a window marks it as done, so a rescan on every items-changed never
    // watches a window twice.
    if (!watchOf(window)) {
      auto* watch = new WindowWatch{served, windowName(window, served->delegate.lock())};
      g_object_set_data_full(G_OBJECT(window), kWatchKey, watch,
                             [](gpointer data) { delete static_cast<WindowWatch*>(data); });
      g_signal_connect(window, "map", G_CALLBACK(windowMapped), nullptr);
      g_signal_connect(window, "unmap", G_CALLBACK(windowUnmapped), nullptr);
      // A window already on screen when watching starts gets its "mapped" at once, and its
      // "painted" at the next paint.
      if (gtk_widget_get_mapped(window)) windowMapped(window, nullptr);
    }
    g_object_unref(window);
  }
}

void handleMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
  // data is the heap std::shared_ptr<Served> that exportOn handed to the exported object.
  auto* served = static_cast<ServedPtr*>(data);
  if (g_strcmp0(method, "WidgetTree") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  std::string json = ZRVDebugInterface::widgetTreeJSON((*served)->delegate.lock(), &(*served)->windowEvents);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json.c_str()));
}

const GDBusInterfaceVTable kVTable = {handleMethodCall, nullptr, nullptr, {}};

}  // namespace

bool ZRVDebugInterface::isRequested() {
  // Only exactly "1" counts: an unset or empty variable, or any other value such as "true", leaves
  // the interface off.
  const char* value = std::getenv(kEnvironmentVariable);
  return value && std::string_view(value) == "1";
}

std::string ZRVDebugInterface::widgetTreeJSON(const std::shared_ptr<ZRVAppDelegate>& delegate,
                                              const WindowEvents* events) {
  nlohmann::json result;
  // Each flag is false when the delegate is gone, so a call made during shutdown still answers
  // with every key.
  result["panel"] = delegate && delegate->popover() != nullptr;
  result["alert"] = delegate && delegate->alert() != nullptr;
  result["launchWindow"] = delegate && delegate->launchWindowController() != nullptr;
  result["statusItemRegistered"] = delegate && delegate->statusItem() && delegate->statusItem()->isRegistered();
  result["fallbackWindow"] = delegate && delegate->didDelayedStart() && delegate->usesFallbackWindow();
  const auto& controller = delegate ? delegate->mainViewController() : nullptr;
  result["listAnimating"] = controller && controller->list() && controller->list()->isAnimating();
  const auto editor = controller && controller->dataSource() ? controller->dataSource()->openEditor() : nullptr;
  result["draftChangesNotKept"] = editor && editor->editor() && editor->editor()->hasChangesNotKept();
  result["listedEventsKnown"] =
      delegate && delegate->databaseManager() && delegate->databaseManager()->knowsListedEvents();
  nlohmann::json notices = nlohmann::json::array();
  if (const auto& presenter = delegate ? delegate->promptPresenter() : nullptr) {
    const bool bannerShown = presenter->banner() && gtk_widget_get_mapped(presenter->banner());
    // Only the first unanswered notice can be "shown": notices is still empty when that one is
    // pushed, and even then only while the banner is mapped. With three waiting and the panel
    // open, this gives true, false, false.
    for (const auto& notice : presenter->unanswered())
      notices.push_back({{"title", notice.title},
                         {"message", notice.message},
                         {"buttons", notice.buttons},
                         {"shown", notices.empty() && bannerShown}});
  }
  result["notices"] = std::move(notices);
  // With events null the key is left out altogether, not sent as an empty array.
  if (events) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : events->events) list.push_back({{"window", e.window}, {"event", e.event}, {"at", e.at}});
    result["windowEvents"] = std::move(list);
  }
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
  // Without a connection there is nothing to export on, and the caller gets no interface.
  if (!connection) return nullptr;
  GError* error = nullptr;
  std::unique_ptr<ZRVDebugInterface> exported(new ZRVDebugInterface());
  exported->served_ = std::make_shared<Served>();
  exported->served_->delegate = std::move(delegate);
  // The registration owns a heap copy of the shared Served pointer, which the destroy function
  // frees when the registration ends.
  exported->object_ = platform::dbus::ExportedObject(
      connection, kObjectPath, kIntrospection, kInterfaceName, &kVTable, new std::shared_ptr<Served>(exported->served_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Served>*>(data); }, &error);
  // On this path the object is destroyed with toplevels_ still null, so its destructor touches no
  // list.
  if (!exported->object_) {
    ZRVLogHandlePtr log = ZRVLogManager::sharedInstance()->ui_log();
    if (log && log->isEnabled(ZRVLogType::Error))
      log->log(ZRVLogType::Error, "%{public}@ - %{public}@ %{public}@", std::string("ZRVDebugInterface"),
               std::string("exportOn"), std::string(error ? error->message : "refused"));
    g_clear_error(&error);
    return nullptr;
  }
  // Every window, now and later, is followed for its window events.
  exported->toplevels_ = G_LIST_MODEL(g_object_ref(gtk_window_get_toplevels()));
  watchToplevels(exported->toplevels_, exported->served_);
  // The handler's data is a heap weak pointer that is freed with the closure. A change after
  // Served is gone does nothing; any other change rescans the whole list.
  exported->toplevelsHandler_ = g_signal_connect_data(
      exported->toplevels_, "items-changed", G_CALLBACK(+[](GListModel* model, guint, guint, guint, gpointer data) {
        if (ServedPtr served = static_cast<std::weak_ptr<ZRVDebugInterface::Served>*>(data)->lock())
          watchToplevels(model, served);
      }),
      new std::weak_ptr<ZRVDebugInterface::Served>(exported->served_),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ZRVDebugInterface::Served>*>(data); },
      GConnectFlags(0));
  return exported;
}

// Only a successful export sets toplevels_. The handler is disconnected before the list's
// reference is dropped, and object_ then goes first among the members.
ZRVDebugInterface::~ZRVDebugInterface() {
  if (toplevels_) {
    g_signal_handler_disconnect(toplevels_, toplevelsHandler_);
    g_object_unref(toplevels_);
  }
}
