#include "platform/interface/status_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/dbus/exported_object.h"
#include "platform/dbus/status_notifier.h"
#include "platform/system/diagnostics.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

namespace platform::interface {

namespace {

using namespace platform::dbus::status_notifier;

constexpr const char* kMenuPath = "/MenuBar";
// The sizes of the item's images: the panel's usual size and its double for scaled screens.
constexpr int kIconSizes[] = {22, 44};
// The id of the menu's root item, whose children are the entries.
constexpr std::int32_t kRootId = 0;

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg direction="in" type="i" name="x"/>
      <arg direction="in" type="i" name="y"/>
    </method>
    <method name="SecondaryActivate">
      <arg direction="in" type="i" name="x"/>
      <arg direction="in" type="i" name="y"/>
    </method>
    <method name="ContextMenu">
      <arg direction="in" type="i" name="x"/>
      <arg direction="in" type="i" name="y"/>
    </method>
    <method name="Scroll">
      <arg direction="in" type="i" name="delta"/>
      <arg direction="in" type="s" name="orientation"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg direction="in" type="s" name="token"/>
    </method>
    <signal name="NewIcon"/>
    <signal name="NewStatus">
      <arg type="s" name="status"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg direction="in" type="i" name="parentId"/>
      <arg direction="in" type="i" name="recursionDepth"/>
      <arg direction="in" type="as" name="propertyNames"/>
      <arg direction="out" type="u" name="revision"/>
      <arg direction="out" type="(ia{sv}av)" name="layout"/>
    </method>
    <method name="GetGroupProperties">
      <arg direction="in" type="ai" name="ids"/>
      <arg direction="in" type="as" name="propertyNames"/>
      <arg direction="out" type="a(ia{sv})" name="properties"/>
    </method>
    <method name="GetProperty">
      <arg direction="in" type="i" name="id"/>
      <arg direction="in" type="s" name="name"/>
      <arg direction="out" type="v" name="value"/>
    </method>
    <method name="Event">
      <arg direction="in" type="i" name="id"/>
      <arg direction="in" type="s" name="eventId"/>
      <arg direction="in" type="v" name="data"/>
      <arg direction="in" type="u" name="timestamp"/>
    </method>
    <method name="EventGroup">
      <arg direction="in" type="a(isvu)" name="events"/>
      <arg direction="out" type="ai" name="idErrors"/>
    </method>
    <method name="AboutToShow">
      <arg direction="in" type="i" name="id"/>
      <arg direction="out" type="b" name="needUpdate"/>
    </method>
    <method name="AboutToShowGroup">
      <arg direction="in" type="ai" name="ids"/>
      <arg direction="out" type="ai" name="updatesNeeded"/>
      <arg direction="out" type="ai" name="idErrors"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Items numbered within the process, for their bus names.
std::atomic<int> itemCounter{0};

// xfce4-panel keeps its dark mode in xfconf; xfconfd announces every change on the bus.
constexpr const char* kXfconfName = "org.xfce.Xfconf";
constexpr const char* kXfconfPath = "/org/xfce/Xfconf";
constexpr const char* kXfconfInterface = "org.xfce.Xfconf";
constexpr const char* kXfcePanelChannel = "xfce4-panel";
constexpr const char* kXfcePanelDarkMode = "/panels/dark-mode";
// GTK's settings whose change gives the desktop another look.
constexpr const char* kThemeSettings[] = {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"};
// How long a host is given to take on its new look before it is told to draw the icon again.
constexpr guint kThemeSettleMilliseconds = 300;
// After a host read the icon announced for a change of look, how long it is given before the icon
// is announced once more, for each of the announcements that follow the first.
constexpr guint kFollowUpMilliseconds[] = {500, 2000};

void assertMainThread() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "the status item belongs to the main thread");
}

// dbusmenu reads a single underscore as the mark of a mnemonic: a label shown as given doubles
// its underscores.
std::string escapedLabel(const std::string& label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped += c;
    if (c == '_') escaped += '_';
  }
  return escaped;
}

// The resource path of a PNG's double-size image ("icon.png" -> "icon@2x.png"), or "".
std::string doubleSizePath(const std::string& path) {
  constexpr std::string_view kSuffix = ".png";
  if (path.size() <= kSuffix.size() || path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return {};
  }
  return path.substr(0, path.size() - kSuffix.size()) + "@2x" + std::string(kSuffix);
}

bool resourceExists(const std::string& path) {
  return !path.empty() && g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
}

GdkPixbuf* loadPixbuf(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), &error);
  if (!pixbuf) {
    ZORVEL_DIAGNOSTIC_ERROR("status item: no icon from resource \"" + path +
                            "\": " + (error ? error->message : "unknown reason"));
    if (error) g_error_free(error);
  }
  return pixbuf;
}

// One (width, height, ARGB32 bytes in network order) image of `size` pixels high, from the pixbuf.
GVariant* pixmapOfSize(GdkPixbuf* source, int size) {
  const int sourceWidth = gdk_pixbuf_get_width(source);
  const int sourceHeight = gdk_pixbuf_get_height(source);
  const int width = std::max(1, (sourceWidth * size + sourceHeight / 2) / sourceHeight);
  GdkPixbuf* scaled = sourceWidth == width && sourceHeight == size
                          ? GDK_PIXBUF(g_object_ref(source))
                          : gdk_pixbuf_scale_simple(source, width, size, GDK_INTERP_BILINEAR);
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  g_object_unref(scaled);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string argb;
  argb.reserve(static_cast<std::size_t>(width) * size * 4);
  for (int y = 0; y < size; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* pixel = row + x * 4;  // R, G, B, A, not premultiplied
      argb += static_cast<char>(pixel[3]);
      argb += static_cast<char>(pixel[0]);
      argb += static_cast<char>(pixel[1]);
      argb += static_cast<char>(pixel[2]);
    }
  }
  g_object_unref(rgba);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", width, size, bytes);
}

// The item's IconPixmap value (a floating-free reference the caller owns): its images at 22 and
// 44 pixels, or none when the resource cannot be read.
GVariant* makeIconPixmap(const std::string& resource) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  GdkPixbuf* base = resource.empty() ? nullptr : loadPixbuf(resource);
  if (resource.empty()) ZORVEL_DIAGNOSTIC_ERROR("status item: no icon resource given");
  if (base) {
    const std::string doublePath = doubleSizePath(resource);
    GdkPixbuf* doubleSize = resourceExists(doublePath) ? loadPixbuf(doublePath) : nullptr;
    for (int size : kIconSizes) {
      GdkPixbuf* source = size > kIconSizes[0] && doubleSize ? doubleSize : base;
      g_variant_builder_add_value(&builder, pixmapOfSize(source, size));
    }
    if (doubleSize) g_object_unref(doubleSize);
    g_object_unref(base);
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

}  // namespace

struct StatusItemState : std::enable_shared_from_this<StatusItemState> {
  struct Entry {
    std::int32_t id = 0;
    std::string label;
    std::function<void()> action;
  };

  StatusItem::Options options;
  GDBusConnection* bus = nullptr;  // owned reference; null when there is no session bus
  GVariant* iconPixmap = nullptr;  // owned
  std::string busName;

  bool started = false;
  dbus::ExportedObject itemRegistration;
  dbus::ExportedObject menuRegistration;
  guint ownerId = 0;
  guint watchId = 0;
  bool nameOwned = false;
  std::string watcherOwner;  // the watcher's unique name while one is on the bus
  bool registered = false;
  // Bumped whenever what a registration reply answers goes stale (the watcher vanished or came
  // again, the item stopped), so a late reply changes nothing.
  unsigned generation = 0;
  GCancellable* registering = nullptr;  // the registration call in flight
  std::optional<bool> reportedHost;

  // Following the desktop's look (while started): xfconf's signal, GTK's settings, and the
  // announcement waiting for the host to take on its new look.
  guint xfconfSubscription = 0;
  GtkSettings* settings = nullptr;  // not owned: the display's, which outlives the item
  std::vector<gulong> settingsHandlers;
  guint themeAnnouncement = 0;
  bool alternateNameShown = false;  // IconName is the alternate name now
  bool awaitingRead = false;        // an announcement for a change of look no host has read yet
  std::size_t followUps = 0;        // announcements made after a host's read, for this change

  std::function<void(int, int)> activateHandler;
  std::function<void(bool)> hostHandler;
  std::vector<Entry> menu;
  std::int32_t nextMenuId = 1;
  std::uint32_t menuRevision = 1;
  std::string activationToken;

  ~StatusItemState() {
    if (iconPixmap) g_variant_unref(iconPixmap);
    if (bus) g_object_unref(bus);
  }

  // --- Host state ---------------------------------------------------------------------------------

  void reportHost(bool present) {
    if (reportedHost && *reportedHost == present) return;
    reportedHost = present;
    auto handler = hostHandler;
    if (handler) handler(present);
  }

  // Tells the host handler, from the main loop, that no host can show the item (when the item
  // cannot even be offered to one).
  void reportNoHostSoon() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto state = from(data);
          if (state && state->started) state->reportHost(false);
          return G_SOURCE_REMOVE;
        },
        weakData(shared_from_this()), &freeWeakData);
  }

  void cancelRegistration() {
    ++generation;
    if (registering) {
      g_cancellable_cancel(registering);
      g_object_unref(registering);
      registering = nullptr;
    }
  }

  // Registers with the watcher once both the name is ours and a watcher is there.
  void registerIfReady() {
    if (!nameOwned || watcherOwner.empty()) return;
    cancelRegistration();
    registering = g_cancellable_new();
    auto* pending = new Pending{weak_from_this(), generation};
    g_dbus_connection_call(bus, watcherOwner.c_str(), kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, registering,
                           &StatusItemState::onRegistered, pending);
  }

  struct Pending {
    std::weak_ptr<StatusItemState> state;
    unsigned generation = 0;
  };

  static void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    auto state = pending->state.lock();
    const bool current = state && state->started && state->generation == pending->generation;
    if (!current) {
      if (error) g_error_free(error);
      return;
    }
    g_clear_object(&state->registering);
    if (error) {
      ZORVEL_DIAGNOSTIC_WARNING(std::string("status item: the watcher refused the item: ") + error->message);
      g_error_free(error);
      state->registered = false;
      state->reportHost(false);
      return;
    }
    state->registered = true;
    state->reportHost(true);
  }

  static std::shared_ptr<StatusItemState> from(gpointer data) {
    return static_cast<std::weak_ptr<StatusItemState>*>(data)->lock();
  }
  static gpointer weakData(const std::shared_ptr<StatusItemState>& state) {
    return new std::weak_ptr<StatusItemState>(state);
  }
  static void freeWeakData(gpointer data) { delete static_cast<std::weak_ptr<StatusItemState>*>(data); }

  // The state a bus callback is for, while the item is started; null otherwise.
  static std::shared_ptr<StatusItemState> startedState(gpointer data) {
    auto state = from(data);
    return state && state->started ? state : nullptr;
  }

  // The name or the watcher went: no host shows the item until both are there again.
  void loseRegistration() {
    registered = false;
    cancelRegistration();
    reportHost(false);
  }

  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    if (auto state = startedState(data)) {
      state->nameOwned = true;
      state->registerIfReady();
    }
  }

  static void onNameLost(GDBusConnection*, const gchar*, gpointer data) {
    if (auto state = startedState(data)) {
      state->nameOwned = false;
      state->loseRegistration();
    }
  }

  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    if (auto state = startedState(data)) {
      state->watcherOwner = owner;
      state->registered = false;
      state->registerIfReady();
    }
  }

  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    if (auto state = startedState(data)) {
      state->watcherOwner.clear();
      state->loseRegistration();
    }
  }

  // --- The item -----------------------------------------------------------------------------------

  GVariant* itemProperty(const std::string& name) {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title") return g_variant_new_string(options.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") {
      iconNameRead();
      return g_variant_new_string(alternateNameShown ? options.alternateIconName.c_str() : options.iconName.c_str());
    }
    if (name == "IconThemePath") return g_variant_new_string(options.iconThemePath.c_str());
    if (name == "IconPixmap") return g_variant_ref(iconPixmap);
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static GVariant* onGetItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                     GError** error, gpointer data) {
    auto state = from(data);
    GVariant* value = state ? state->itemProperty(property) : nullptr;
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return value;
  }

  static void onItemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto state = from(data);
    const std::string name = method;
    if (!state) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Item gone");
      return;
    }
    if (name == "Activate" || name == "SecondaryActivate") {
      gint32 x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      auto handler = state->activateHandler;
      if (handler) handler(x, y);
    } else if (name == "ProvideXdgActivationToken") {
      const gchar* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      state->activationToken = token;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "ContextMenu" || name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
    }
  }

  // --- The desktop's look --------------------------------------------------------------------------

  // Hosts draw the symbolic icon in their own colours, but xfce4-panel's tray draws it again only
  // when what it reads of the icon changes, and in the colours it has when it reads: a NewIcon alone
  // leaves the old colours on a panel that switched between light and dark, and a panel busy at the
  // switch may read the icon before it has taken on its new look. So a moment after a change of
  // look the item offers its icon under its other name and announces it; once a host has read that,
  // it does so again after a while, twice, so that a host that read too early draws it anew.
  void followLook() {
    xfconfSubscription = g_dbus_connection_signal_subscribe(
        bus, kXfconfName, kXfconfInterface, "PropertyChanged", kXfconfPath, kXfcePanelChannel, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          const gchar* channel = nullptr;
          const gchar* property = nullptr;
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
          g_variant_get(parameters, "(&s&sv)", &channel, &property, nullptr);
          if (std::string_view(property) != kXfcePanelDarkMode) return;
          if (auto state = startedState(data)) state->lookChanged();
        },
        weakData(shared_from_this()), &freeWeakData);
    settings = gtk_settings_get_default();  // none before GTK has a display
    if (!settings) return;
    for (const char* signal : kThemeSettings) {
      settingsHandlers.push_back(g_signal_connect_data(
          settings, signal, G_CALLBACK(+[](GtkSettings*, GParamSpec*, gpointer data) {
            if (auto state = startedState(data)) state->lookChanged();
          }),
          weakData(shared_from_this()), [](gpointer data, GClosure*) { freeWeakData(data); }, GConnectFlags(0)));
    }
  }

  void stopFollowingLook() {
    if (xfconfSubscription) g_dbus_connection_signal_unsubscribe(bus, xfconfSubscription);
    xfconfSubscription = 0;
    for (gulong handler : settingsHandlers) g_signal_handler_disconnect(settings, handler);
    settingsHandlers.clear();
    settings = nullptr;
    cancelAnnouncement();
  }

  // Announces the icon anew once the host has had time to take on its new look (changes close
  // together make one announcement), and follows that up after the hosts read it.
  void lookChanged() {
    cancelAnnouncement();
    followUps = 0;
    announceAfter(kThemeSettleMilliseconds);
  }

  void cancelAnnouncement() {
    if (themeAnnouncement) g_source_remove(themeAnnouncement);
    themeAnnouncement = 0;
    awaitingRead = false;
  }

  void announceAfter(guint milliseconds) {
    themeAnnouncement = g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds,
        [](gpointer data) -> gboolean {
          if (auto state = from(data)) {
            state->themeAnnouncement = 0;
            if (state->started) state->announceIconAnew();
          }
          return G_SOURCE_REMOVE;
        },
        weakData(shared_from_this()), &freeWeakData);
  }

  void announceIconAnew() {
    if (!options.alternateIconName.empty()) alternateNameShown = !alternateNameShown;
    awaitingRead = true;
    // Refused only on a closed bus, where no host is left to draw the icon.
    if (itemRegistration) static_cast<void>(itemRegistration.emitSignal("NewIcon", nullptr));
  }

  // A host read IconName: the first read after an announcement for a change of look schedules the
  // next follow-up, while there is one to make.
  void iconNameRead() {
    if (!awaitingRead || !started) return;
    awaitingRead = false;
    if (followUps >= std::size(kFollowUpMilliseconds)) return;
    announceAfter(kFollowUpMilliseconds[followUps++]);
  }

  // --- The menu -----------------------------------------------------------------------------------

  const Entry* entry(std::int32_t id) const {
    for (const auto& candidate : menu) {
      if (candidate.id == id) return &candidate;
    }
    return nullptr;
  }

  bool hasItem(std::int32_t id) const { return id == kRootId || entry(id); }

  // The properties of a menu item (root or entry), only those named when `names` is not empty.
  GVariant* menuItemProperties(std::int32_t id, const std::vector<std::string>& names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    auto wanted = [&](const char* name) {
      if (names.empty()) return true;
      for (const auto& candidate : names) {
        if (candidate == name) return true;
      }
      return false;
    };
    if (id == kRootId) {
      if (wanted("children-display")) {
        g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
    } else if (const Entry* item = entry(id)) {
      if (wanted("type")) g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("standard"));
      if (wanted("label")) {
        g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(escapedLabel(item->label).c_str()));
      }
      if (wanted("enabled")) g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      if (wanted("visible")) g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
  }

  GVariant* menuLayout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kRootId && depth != 0) {
      for (const auto& item : menu) {
        g_variant_builder_add(&children, "v", menuLayout(item.id, depth < 0 ? depth : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, menuItemProperties(id, names), &children);
  }

  // The elements of an array, each read as `Read` with the GVariant format given.
  template <class Element, class Read>
  static std::vector<Element> elements(GVariant* array, const char* format) {
    std::vector<Element> result;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    Read element{};
    while (g_variant_iter_next(&iter, format, &element)) result.emplace_back(element);
    return result;
  }
  static std::vector<std::string> strings(GVariant* array) { return elements<std::string, const gchar*>(array, "&s"); }
  static std::vector<std::int32_t> ids(GVariant* array) { return elements<std::int32_t, gint32>(array, "i"); }

  // The action a "clicked" event on `id` runs (empty for other events and for the root).
  std::function<void()> actionFor(std::int32_t id, const std::string& event) const {
    const Entry* item = entry(id);
    if (event != "clicked" || !item) return {};
    return item->action;
  }

  static void onMenuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto state = from(data);
    const std::string name = method;
    if (!state) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Menu gone");
      return;
    }
    auto unknownItem = [&](std::int32_t id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item %d", id);
    };
    if (name == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const auto wanted = strings(names);
      g_variant_unref(names);
      if (!state->hasItem(parent)) return unknownItem(parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", state->menuRevision, state->menuLayout(parent, depth, wanted)));
    } else if (name == "GetGroupProperties") {
      GVariant* idArray = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &idArray, &names);
      auto requested = ids(idArray);
      const auto wanted = strings(names);
      g_variant_unref(idArray);
      g_variant_unref(names);
      if (requested.empty()) {
        requested.push_back(kRootId);
        for (const auto& item : state->menu) requested.push_back(item.id);
      }
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
      for (std::int32_t id : requested) {
        if (state->hasItem(id)) {
          g_variant_builder_add(&builder, "(i@a{sv})", id, state->menuItemProperties(id, wanted));
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      if (!state->hasItem(id)) return unknownItem(id);
      GVariant* properties = g_variant_ref_sink(state->menuItemProperties(id, {property}));
      GVariant* value = g_variant_lookup_value(properties, property, nullptr);
      g_variant_unref(properties);
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No property %s on menu item %d", property, id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* eventData = nullptr;
      guint32 timestamp = 0;
      g_variant_get(parameters, "(i&svu)", &id, &event, &eventData, &timestamp);
      g_variant_unref(eventData);
      if (!state->hasItem(id)) return unknownItem(id);
      auto action = state->actionFor(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (action) action();
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      std::vector<std::function<void()>> actions;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      bool anyKnown = false;
      std::size_t unknownCount = 0;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* eventData = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &eventData, &timestamp)) {
        if (!state->hasItem(id)) {
          g_variant_builder_add(&errors, "i", id);
          ++unknownCount;
          continue;
        }
        anyKnown = true;
        if (auto action = state->actionFor(id, event)) actions.push_back(std::move(action));
      }
      g_variant_iter_free(events);
      if (!anyKnown && unknownCount > 0) {
        g_variant_builder_clear(&errors);
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No such menu items");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& action : actions) action();
    } else if (name == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!state->hasItem(id)) return unknownItem(id);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* idArray = nullptr;
      g_variant_get(parameters, "(@ai)", &idArray);
      GVariantBuilder updates;
      GVariantBuilder errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (std::int32_t id : ids(idArray)) {
        if (!state->hasItem(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(idArray);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
    }
  }

  static GVariant* onGetMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                     GError** error, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // --- Start and stop -----------------------------------------------------------------------------

  // Exports one interface of the introspection data at `path`; an object not on the bus, with a
  // diagnostic naming `what`, when the bus refuses it.
  dbus::ExportedObject exportInterface(const char* path, const char* interface, const GDBusInterfaceVTable* vtable,
                                       const char* what) {
    GError* error = nullptr;
    dbus::ExportedObject registration(bus, path, kIntrospection, interface, vtable, weakData(shared_from_this()),
                                      &freeWeakData, &error);
    if (!registration) {
      ZORVEL_DIAGNOSTIC_ERROR(std::string("status item: cannot export the ") + what + ": " + error->message);
      g_clear_error(&error);
    }
    return registration;
  }

  void start() {
    if (started) return;
    started = true;
    reportedHost.reset();
    if (!bus || g_dbus_connection_is_closed(bus)) {
      reportNoHostSoon();
      return;
    }
    static const GDBusInterfaceVTable itemVTable = {&onItemMethod, &onGetItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuVTable = {&onMenuMethod, &onGetMenuProperty, nullptr, {}};
    auto self = shared_from_this();
    itemRegistration = exportInterface(kItemPath, kItemInterface, &itemVTable, "item");
    menuRegistration = exportInterface(kMenuPath, kMenuInterface, &menuVTable, "menu");
    if (!itemRegistration) {
      // A host could not read an item that is not there: nothing to register.
      reportNoHostSoon();
      return;
    }
    followLook();
    ownerId = g_bus_own_name_on_connection(bus, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &onNameAcquired,
                                           &onNameLost, weakData(self), &freeWeakData);
    watchId = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &onWatcherAppeared,
                                             &onWatcherVanished, weakData(self), &freeWeakData);
  }

  void stop() {
    if (!started) return;
    started = false;
    cancelRegistration();
    stopFollowingLook();
    if (watchId) g_bus_unwatch_name(watchId);
    if (ownerId) g_bus_unown_name(ownerId);
    itemRegistration.reset();
    menuRegistration.reset();
    watchId = ownerId = 0;
    nameOwned = false;
    watcherOwner.clear();
    registered = false;
  }
};

std::shared_ptr<StatusItem> StatusItem::create(Options options, GDBusConnection* bus) {
  assertMainThread();
  auto state = std::make_shared<StatusItemState>();
  if (bus) {
    state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  } else {
    GError* error = nullptr;
    state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!state->bus) {
      ZORVEL_DIAGNOSTIC_ERROR(std::string("status item: no session bus: ") + (error ? error->message : "unknown"));
      g_clear_error(&error);
    }
  }
  state->iconPixmap = makeIconPixmap(options.iconResource);
  state->options = std::move(options);
  state->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++itemCounter);
  return std::shared_ptr<StatusItem>(new StatusItem(std::move(state)));
}

StatusItem::StatusItem(std::shared_ptr<StatusItemState> state) : state_(std::move(state)) {}

StatusItem::~StatusItem() { state_->stop(); }

void StatusItem::start() {
  assertMainThread();
  state_->start();
}

void StatusItem::stop() {
  assertMainThread();
  state_->stop();
}

void StatusItem::setActivateHandler(std::function<void(int x, int y)> handler) {
  assertMainThread();
  state_->activateHandler = std::move(handler);
}

void StatusItem::setMenu(std::vector<MenuEntry> entries) {
  assertMainThread();
  // Entries get ids never used before, so a click on an entry of a layout the host read earlier
  // never runs the action of another one.
  std::vector<StatusItemState::Entry> menu;
  for (auto& entry : entries) menu.push_back({state_->nextMenuId++, std::move(entry.label), std::move(entry.action)});
  state_->menu = std::move(menu);
  ++state_->menuRevision;
  if (state_->started && state_->menuRegistration) {
    // Refused only on a closed bus, where no host is left to read the menu.
    static_cast<void>(
        state_->menuRegistration.emitSignal("LayoutUpdated", g_variant_new("(ui)", state_->menuRevision, kRootId)));
  }
}

void StatusItem::setHostHandler(std::function<void(bool hostPresent)> handler) {
  assertMainThread();
  state_->hostHandler = std::move(handler);
}

bool StatusItem::isRegistered() const {
  assertMainThread();
  return state_->registered;
}

bool StatusItem::isAwaitingHost() const {
  assertMainThread();
  // The first answer of a start is still to come, and a watcher will give it.
  const StatusItemState& state = *state_;
  return state.started && !state.reportedHost && !state.watcherOwner.empty();
}

std::string StatusItem::busName() const { return state_->busName; }

std::string StatusItem::takeActivationToken() {
  assertMainThread();
  return std::exchange(state_->activationToken, {});
}

}  // namespace platform::interface
