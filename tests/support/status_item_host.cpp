/*
 * Plays the panel side of the StatusNotifierItem protocol for tests: a watcher that items register
 * with, and a host that reads them. A State object is shared between the public object and every
 * callback. setUp runs on the host's thread: it connects, exports the watcher and requests its
 * name. Each accepted registration is recorded, its bus name and change signals are followed, its
 * properties are read with GetAll, and then its menu is read through Version and GetLayout. Every
 * outcome becomes a text line in lines and is also passed to the observer. The public methods
 * queue their work onto the host's thread with onHost. tearDown answers held calls, cancels
 * pending calls and drops the follows before closing the connection.
 */
#include "support/status_item_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/dbus/exported_object.h"
#include "platform/dbus/status_notifier.h"
#include "platform/system/locks.h"
#include "support/context_thread.h"

namespace zorvel::test {

namespace {

using namespace platform::dbus::status_notifier;

// Introspection data for the watcher that setUp exports. onWatcherMethod answers its methods and
// onWatcherProperty its properties.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg direction="in" type="s" name="service"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg direction="in" type="s" name="service"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg type="s" name="service"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// A dbusmenu label as shown: "_" marks the next letter as the mnemonic, "__" is an underscore.
std::string shownLabel(const char* label) {
  std::string shown;
  for (const char* c = label; *c; ++c) {
    // A lone '_' is dropped and the next letter kept: "_Open" shows as "Open" and "Save__As" as
    // "Save_As". A trailing '_' is dropped, because c[1] is then the terminator.
    if (*c == '_') {
      if (c[1] == '_') {
        shown += '_';
        ++c;
      }
      continue;
    }
    shown += *c;
  }
  return shown;
}

std::string stringProperty(GVariant* properties, const char* name) {
  // Looked up with no expected type, so a missing key or a value of another type both give an
  // empty string. Object paths are accepted because Menu is one.
  GVariant* value = g_variant_lookup_value(properties, name, nullptr);
  if (!value) return {};
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return text;
}

}  // namespace

// Callbacks queued on the host's thread hold it through shared_from_this, so it lives until the
// last of them is destroyed, which can be after the public object is gone.
struct StatusItemHost::State : std::enable_shared_from_this<StatusItemHost::State> {
  std::string address;
  bool ownWatcherName = true;
  Observer observer;
  ContextThread thread;

  // The host's thread only (set up before the loop runs, torn down after it stops).
  GDBusConnection* connection = nullptr;
  // Passed to every outgoing call, so that tearDown can cancel all calls still pending at once.
  GCancellable* cancellable = nullptr;
  platform::dbus::ExportedObject watcher;
  // The name watch and the signal subscriptions of one item; unfollow drops them together.
  struct Follow {
    guint watch = 0;
    std::vector<guint> subscriptions;
  };
  std::map<std::string, Follow> followed;  // by service

  mutable platform::Mutex mutex;
  bool ownsName ZORVEL_GUARDED_BY(mutex) = false;
  std::vector<std::string> lines ZORVEL_GUARDED_BY(mutex);
  std::vector<Item> items ZORVEL_GUARDED_BY(mutex);
  // Counts every accepted RegisterStatusNotifierItem, repeats included. A held call is counted
  // only once answerHeld registers it.
  std::size_t registrations ZORVEL_GUARDED_BY(mutex) = 0;
  // Registrations left unanswered (holdRegistrations): the call, its sender and its service.
  struct Held {
    GDBusMethodInvocation* invocation = nullptr;  // answering it lets go of it
    std::string sender;
    std::string service;
  };
  // While true, RegisterStatusNotifierItem calls are parked in held and left unanswered.
  // answerHeld clears it.
  bool holding ZORVEL_GUARDED_BY(mutex) = false;
  std::vector<Held> held ZORVEL_GUARDED_BY(mutex);

  void note(const std::string& line) {
    {
      platform::MutexLock lock(mutex);
      lines.push_back(line);
    }
    // The observer is called outside the lock, on whichever thread noted the line. It is set
    // before the thread starts and never changed, so it is read here without the lock.
    if (observer) observer(line);
  }

  // Runs `work` on the host's thread.
  void onHost(std::function<void()> work) {
    // The work is boxed on the heap. The destroy notify deletes it whether or not it ran. GLib
    // runs it at once if the caller can own the context, and otherwise queues it to the host's
    // loop.
    g_main_context_invoke_full(
        thread.context(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // --- Calls to items (host's thread) -------------------------------------------------------------

  using Reply = std::function<void(GVariant* reply, const GError* error)>;
  // Boxes the reply function so it can travel through the call's gpointer. onCallDone takes
  // ownership of it.
  struct Call {
    Reply reply;
  };

  // On failure, including cancellation at tearDown, the reply gets a null value and the error.
  // Both are freed once it returns, so a reply must not keep them.
  static void onCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    call->reply(reply, error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }

  void call(const std::string& busName, const std::string& path, const char* interface, const char* method,
            GVariant* parameters, const char* replyType, Reply reply) {
    // Times out after 5000 ms. When replyType is given, a reply of another shape arrives as an
    // error.
    g_dbus_connection_call(connection, busName.c_str(), path.c_str(), interface, method, parameters,
                           replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable,
                           &State::onCallDone, new Call{std::move(reply)});
  }

  // The item registered last, as (bus name, path); empty when there is none.
  std::pair<std::string, std::string> lastTarget() const {
    // Resolved when the queued work runs on the host's thread, not when the test asked, so a
    // registration in between changes the target.
    platform::MutexLock lock(mutex);
    if (items.empty()) return {};
    return {items.back().busName, items.back().objectPath};
  }

  std::pair<std::string, std::string> lastMenuTarget() const {
    platform::MutexLock lock(mutex);
    // Empty when there is no item, or when the last item has no menu path read yet.
    if (items.empty() || items.back().menuPath.empty()) return {};
    return {items.back().busName, items.back().menuPath};
  }

  // Calls a method of the item registered last; `answer` is the line its success gives.
  void callLastItem(const char* method, GVariant* parameters, std::string answer) {
    // Takes the floating reference, so parameters survive until the queued work runs. The work
    // drops that reference on both of its paths.
    g_variant_ref_sink(parameters);
    onHost([self = shared_from_this(), method, parameters, answer = std::move(answer)] {
      auto [busName, path] = self->lastTarget();
      if (busName.empty()) {
        self->note(std::string("error ") + method + " no item");
        g_variant_unref(parameters);
        return;
      }
      self->call(busName, path, kItemInterface, method, parameters, nullptr,
                 [self, method, answer](GVariant*, const GError* error) {
                   // Success notes the caller's answer, such as "activated 10 20". Failure notes
                   // "error Activate" followed by the D-Bus message.
                   self->note(error ? std::string("error ") + method + " " + error->message : answer);
                 });
      g_variant_unref(parameters);
    });
  }

  // --- Reading an item (host's thread) ------------------------------------------------------------

  template <class Change>
  void changeItem(const std::string& service, Change change) {
    // Changes every item with that service. A reply that arrives after the item was forgotten
    // finds none and changes nothing.
    platform::MutexLock lock(mutex);
    for (auto& item : items) {
      if (item.service == service) change(item);
    }
  }

  void readProperties(const std::string& service, const std::string& busName, const std::string& path) {
    // Reads every property of the item interface in one call. Missing properties stay empty, or
    // false for ItemIsMenu, and each reply overwrites what the last read set.
    call(busName, path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kItemInterface), "(a{sv})",
         [self = shared_from_this(), service, busName](GVariant* reply, const GError* error) {
           if (!reply) {
             self->note(std::string("error GetAll ") + error->message);
             return;
           }
           GVariant* properties = g_variant_get_child_value(reply, 0);
           Item read;
           read.category = stringProperty(properties, "Category");
           read.id = stringProperty(properties, "Id");
           read.title = stringProperty(properties, "Title");
           read.status = stringProperty(properties, "Status");
           read.iconName = stringProperty(properties, "IconName");
           read.iconThemePath = stringProperty(properties, "IconThemePath");
           read.menuPath = stringProperty(properties, "Menu");
           if (GVariant* isMenu = g_variant_lookup_value(properties, "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN)) {
             read.itemIsMenu = g_variant_get_boolean(isMenu);
             g_variant_unref(isMenu);
           }
           if (GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
             const gsize count = g_variant_n_children(pixmaps);
             for (gsize i = 0; i < count; ++i) {
               Pixmap pixmap;
               GVariant* bytes = nullptr;
               g_variant_get_child(pixmaps, i, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
               gsize length = 0;
               // Element size 1 reads the pixel bytes as they are. A 2x2 pixmap gives 16 bytes.
               const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
               pixmap.argb.assign(data, data + length);
               g_variant_unref(bytes);
               read.pixmaps.push_back(std::move(pixmap));
             }
             g_variant_unref(pixmaps);
           }
           g_variant_unref(properties);
           std::string sizes;
           // Lists each pixmap as width by height, so two icons give "IconPixmap=22x22,44x44".
           for (const auto& pixmap : read.pixmaps) {
             if (!sizes.empty()) sizes += ",";
             sizes += std::to_string(pixmap.width) + "x" + std::to_string(pixmap.height);
           }
           self->changeItem(service, [&](Item& item) {
             item.propertiesRead = true;
             item.category = read.category;
             item.id = read.id;
             item.title = read.title;
             item.status = read.status;
             item.iconName = read.iconName;
             item.iconThemePath = read.iconThemePath;
             item.menuPath = read.menuPath;
             item.itemIsMenu = read.itemIsMenu;
             item.pixmaps = read.pixmaps;
           });
           self->note("properties Category=" + read.category + " Id=" + read.id + " Title=" + read.title +
                      " Status=" + read.status + " IconName=" + read.iconName + " IconThemePath=" + read.iconThemePath +
                      " ItemIsMenu=" + (read.itemIsMenu ? "true" : "false") + " Menu=" + read.menuPath +
                      " IconPixmap=" + sizes);
           // A Menu of "/" is taken to mean that there is no menu, so no menu read follows.
           if (!read.menuPath.empty() && read.menuPath != "/") self->readMenu(service, busName, read.menuPath);
         });
  }

  void readMenu(const std::string& service, const std::string& busName, const std::string& path) {
    // Issues two calls one after the other. A Version reply only sets menuVersion, and its errors
    // are ignored.
    call(busName, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kMenuInterface, "Version"),
         "(v)", [self = shared_from_this(), service](GVariant* reply, const GError*) {
           if (!reply) return;
           GVariant* value = nullptr;
           g_variant_get(reply, "(v)", &value);
           if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
             const std::uint32_t version = g_variant_get_uint32(value);
             self->changeItem(service, [&](Item& item) { item.menuVersion = version; });
           }
           g_variant_unref(value);
         });
    // Parent 0 with depth -1 and no property filter asks for the whole tree.
    call(busName, path, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
         "(u(ia{sv}av))", [self = shared_from_this(), service](GVariant* reply, const GError* error) {
           if (!reply) {
             self->note(std::string("error GetLayout ") + error->message);
             return;
           }
           guint32 revision = 0;
           GVariant* root = nullptr;
           g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
           // Child 2 of the root's (ia{sv}av) is its children, each a variant boxing another
           // (ia{sv}av). Only this first level is read, and submenus are not descended.
           GVariant* children = g_variant_get_child_value(root, 2);
           std::vector<MenuEntry> entries;
           const gsize count = g_variant_n_children(children);
           for (gsize i = 0; i < count; ++i) {
             GVariant* boxed = g_variant_get_child_value(children, i);
             GVariant* child = g_variant_get_variant(boxed);
             MenuEntry entry;
             GVariant* properties = nullptr;
             // The nullptr skips the entry's own children.
             g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
             entry.label = shownLabel(stringProperty(properties, "label").c_str());
             entries.push_back(entry);
             g_variant_unref(properties);
             g_variant_unref(child);
             g_variant_unref(boxed);
           }
           g_variant_unref(children);
           g_variant_unref(root);
           std::string shown;
           // Labels are joined with "|", so "Open" and "Quit" give the line "menu Open|Quit". A
           // menu with no entries notes "menu ".
           for (const auto& entry : entries) shown += (shown.empty() ? "" : "|") + entry.label;
           self->changeItem(service, [&](Item& item) {
             item.menuRead = true;
             item.menuRevision = revision;
             item.menu = entries;
           });
           self->note("menu " + shown);
         });
  }

  // --- The watcher (host's thread) ----------------------------------------------------------------

  void follow(const std::string& service, const std::string& busName, const std::string& path) {
    Follow follow;
    // Each watch and each subscription gets its own heap pair of State and service, freed by its
    // own destroy notify.
    auto* context = new std::pair<State*, std::string>(this, service);
    // GLib reports a name that is not on the bus when the watch starts as vanished at once, so an
    // item whose name is already gone is forgotten right away.
    follow.watch = g_bus_watch_name_on_connection(
        connection, busName.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto [state, service] = *static_cast<std::pair<State*, std::string>*>(data);
          state->forget(service);
        },
        context, [](gpointer data) { delete static_cast<std::pair<State*, std::string>*>(data); });
    // A changed icon, status or title is read again; so is a changed menu.
    for (const char* signal : {"NewIcon", "NewStatus", "NewTitle"}) {
      // Item signals are filtered by sender and object path. Any one of them triggers a full
      // GetAll, not a read of the single property.
      follow.subscriptions.push_back(g_dbus_connection_signal_subscribe(
          connection, busName.c_str(), kItemInterface, signal, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            auto [state, service] = *static_cast<std::pair<State*, std::string>*>(data);
            state->rereadProperties(service);
          },
          new std::pair<State*, std::string>(this, service),
          [](gpointer data) { delete static_cast<std::pair<State*, std::string>*>(data); }));
    }
    // LayoutUpdated is filtered only by sender, with no path, so any menu object on that
    // connection triggers a re-read.
    follow.subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, busName.c_str(), kMenuInterface, "LayoutUpdated", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          auto [state, service] = *static_cast<std::pair<State*, std::string>*>(data);
          state->rereadMenu(service);
        },
        new std::pair<State*, std::string>(this, service),
        [](gpointer data) { delete static_cast<std::pair<State*, std::string>*>(data); }));
    followed[service] = std::move(follow);
  }

  void unfollow(const std::string& service) {
    auto found = followed.find(service);
    if (found == followed.end()) return;
    // The destroy notifies can run later on this context. tearDown therefore iterates the context
    // before dropping the connection.
    g_bus_unwatch_name(found->second.watch);
    for (guint subscription : found->second.subscriptions)
      g_dbus_connection_signal_unsubscribe(connection, subscription);
    followed.erase(found);
  }

  void rereadProperties(const std::string& service) {
    std::string busName, path;
    {
      platform::MutexLock lock(mutex);
      for (const auto& item : items) {
        // If several items share the service, the last one wins.
        if (item.service == service) std::tie(busName, path) = std::pair(item.busName, item.objectPath);
      }
    }
    if (!busName.empty()) readProperties(service, busName, path);
  }

  void rereadMenu(const std::string& service) {
    std::string busName, path;
    {
      platform::MutexLock lock(mutex);
      for (const auto& item : items) {
        if (item.service == service) std::tie(busName, path) = std::pair(item.busName, item.menuPath);
      }
    }
    // Needs the menu path, so nothing happens until properties have been read at least once.
    if (!busName.empty() && !path.empty()) readMenu(service, busName, path);
  }

  // The item's bus name went away (called from the watch on that name, which it drops).
  void forget(std::string service) {
    bool known = false;
    {
      platform::MutexLock lock(mutex);
      auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.service == service; });
      if (found != items.end()) {
        items.erase(found);
        known = true;
      }
    }
    // Only the first vanish of a service acts. A second finds no item and returns before
    // unfollowing or emitting.
    if (!known) return;
    unfollow(service);
    emit("StatusNotifierItemUnregistered", g_variant_new("(s)", service.c_str()));
    note("unregistered " + service);
  }

  void registerItem(const char* given, const char* sender) {
    // An item names its bus name, or only its object path on the caller's connection.
    std::string service = given;
    std::string busName = given;
    std::string path = kItemPath;
    // Suppose sender ":1.42" gives "/StatusNotifierItem". Then busName is ":1.42", path is
    // "/StatusNotifierItem" and service is ":1.42/StatusNotifierItem". A bus name given on its own
    // keeps the default item path.
    if (!service.empty() && service[0] == '/') {
      busName = sender;
      path = given;
      service = busName + path;
    }
    bool isNew = false;
    {
      platform::MutexLock lock(mutex);
      ++registrations;
      auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.service == service; });
      if (found == items.end()) {
        Item item;
        item.service = service;
        item.busName = busName;
        item.objectPath = path;
        items.push_back(item);
        isNew = true;
      }
    }
    note("registered " + service);
    // A repeated registration is noted and read again, but gets no second follow and no Registered
    // signal.
    if (isNew) {
      follow(service, busName, path);
      emit("StatusNotifierItemRegistered", g_variant_new("(s)", service.c_str()));
    }
    readProperties(service, busName, path);
  }

  static void onWatcherMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string name = method;
    const gchar* argument = nullptr;
    // Both methods take a single string. "&s" borrows it from parameters, which stay alive for the
    // length of this handler.
    g_variant_get(parameters, "(&s)", &argument);
    if (name == "RegisterStatusNotifierItem") {
      if (!argument[0]) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No service");
        return;
      }
      {
        platform::MutexLock lock(state->mutex);
        if (state->holding) {
          // The invocation is kept without being returned, so the item's call stays pending until
          // answerHeld or tearDown answers it.
          state->held.push_back({invocation, sender, argument});  // answered later, once
          return;
        }
      }
      // The reply goes out before registerItem issues GetAll, so the item sees its call finish
      // first.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      state->registerItem(argument, sender);
    } else {  // RegisterStatusNotifierHost: this watcher's own host is there already
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* onWatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                     GError** error, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string name = property;
    if (name == "RegisteredStatusNotifierItems") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      // The lock is taken only to read items and is held until the list is built.
      platform::MutexLock lock(state->mutex);
      for (const auto& item : state->items) g_variant_builder_add(&builder, "s", item.service.c_str());
      return g_variant_builder_end(&builder);
    }
    // Always true, and the version is always 0, whatever has registered.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // Emits a signal of the watcher.
  void emit(const char* signal, GVariant* parameters) {
    // Refused only when the watcher is not on the bus (not set up, or torn down), when no panel
    // listens to it.
    static_cast<void>(watcher.emitSignal(signal, parameters));
  }

  // Connects and, when asked to, owns the watcher's name; false when not connected.
  bool setUp() {
    GError* error = nullptr;
    connection = connectToBus(address, &error);
    if (!connection) {
      note(std::string("error connect ") + error->message);
      g_error_free(error);
      return false;
    }
    cancellable = g_cancellable_new();
    if (!ownWatcherName) {
      // No watcher is exported, so nothing can register here, and emit is refused quietly.
      note("no-watcher");
      return true;
    }
    // Static so the table outlives the registration. this is the user data, and it stays valid
    // until tearDown resets the watcher.
    static const GDBusInterfaceVTable vtable = {&State::onWatcherMethod, &State::onWatcherProperty, nullptr, {}};
    watcher = platform::dbus::ExportedObject(connection, kWatcherPath, kIntrospection, kWatcherInterface, &vtable, this,
                                             nullptr, nullptr);
    const bool granted = requestBusName(connection, kWatcherName);
    {
      platform::MutexLock lock(mutex);
      ownsName = granted;
    }
    // Announced only when the name was granted. A taken name is noted as an error, but setUp still
    // reports itself as connected.
    if (granted) emit("StatusNotifierHostRegistered", nullptr);
    note(granted ? "watcher" : "error watcher name taken");
    return true;
  }

  // Answers and registers the calls held (host's thread).
  void answerHeld() {
    // Swapped out under the lock and answered outside it, because registerItem takes the lock
    // itself. Calls that arrive afterwards are answered at once.
    std::vector<Held> answering;
    {
      platform::MutexLock lock(mutex);
      holding = false;
      answering.swap(held);
    }
    for (Held& call : answering) {
      g_dbus_method_invocation_return_value(call.invocation, nullptr);
      registerItem(call.service.c_str(), call.sender.c_str());
    }
  }

  void tearDown() {
    if (!connection) return;
    {
      platform::MutexLock lock(mutex);
      // Held calls get a Failed error, so callers do not wait out their own timeout.
      for (Held& call : held)
        g_dbus_method_invocation_return_error(call.invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "The host went away");
      held.clear();
    }
    g_cancellable_cancel(cancellable);
    std::vector<std::string> services;
    // The keys are copied first, because unfollow erases from followed.
    for (const auto& [service, follow] : followed) services.push_back(service);
    for (const auto& service : services) unfollow(service);
    // The watcher is unexported before the connection closes.
    watcher.reset();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    // Cancelled calls and dropped watches finish on this context: let them, so nothing is left.
    while (g_main_context_iteration(thread.context(), FALSE)) {
    }
    // The connection and cancellable are freed only after the loop above has drained their
    // callbacks.
    g_object_unref(connection);
    connection = nullptr;
    g_object_unref(cancellable);
    cancellable = nullptr;
  }
};

StatusItemHost::StatusItemHost(const std::string& address, bool ownWatcherName, Observer observer)
    : state_(std::make_shared<State>()) {
  state_->address = address;
  state_->ownWatcherName = ownWatcherName;
  state_->observer = std::move(observer);
  // Both steps capture the shared state, so setUp and tearDown run on the host's thread with State
  // still alive.
  state_->thread.start([state = state_] { return state->setUp(); }, [state = state_] { state->tearDown(); });
}

// Queued work may still hold State after this returns.
StatusItemHost::~StatusItemHost() { state_->thread.stop(); }

bool StatusItemHost::ownsName() const {
  platform::MutexLock lock(state_->mutex);
  return state_->ownsName;
}

std::vector<std::string> StatusItemHost::lines() const {
  platform::MutexLock lock(state_->mutex);
  return state_->lines;
}

bool StatusItemHost::saw(const std::string& line) const {
  platform::MutexLock lock(state_->mutex);
  // Matches whole lines exactly, so "registered a" does not match "registered a/b".
  return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

std::size_t StatusItemHost::registrations() const {
  platform::MutexLock lock(state_->mutex);
  return state_->registrations;
}

void StatusItemHost::holdRegistrations() {
  platform::MutexLock lock(state_->mutex);
  // Applies only to calls handled after this point. Calls already answered stay registered.
  state_->holding = true;
}

void StatusItemHost::answerRegistrations() {
  // Asynchronous: heldRegistrations drops to zero only once the host's thread has run answerHeld.
  state_->onHost([state = state_] { state->answerHeld(); });
}

std::size_t StatusItemHost::heldRegistrations() const {
  platform::MutexLock lock(state_->mutex);
  return state_->held.size();
}

std::vector<StatusItemHost::Item> StatusItemHost::items() const {
  platform::MutexLock lock(state_->mutex);
  return state_->items;
}

std::optional<StatusItemHost::Item> StatusItemHost::lastItem() const {
  platform::MutexLock lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  // A copy, so later reads on the host's thread do not change it.
  return state_->items.back();
}

void StatusItemHost::activate(int x, int y) {
  // With no item registered, the line is "error Activate no item". Otherwise the line reports the
  // call's outcome.
  state_->callLastItem("Activate", g_variant_new("(ii)", x, y),
                       "activated " + std::to_string(x) + " " + std::to_string(y));
}

void StatusItemHost::secondaryActivate(int x, int y) {
  state_->callLastItem("SecondaryActivate", g_variant_new("(ii)", x, y),
                       "secondary-activated " + std::to_string(x) + " " + std::to_string(y));
}

void StatusItemHost::contextMenu(int x, int y) {
  state_->callLastItem("ContextMenu", g_variant_new("(ii)", x, y),
                       "context-menu " + std::to_string(x) + " " + std::to_string(y));
}

void StatusItemHost::scroll(int delta, const std::string& orientation) {
  // For example, delta 3 with "vertical" notes "scrolled 3 vertical" on success.
  state_->callLastItem("Scroll", g_variant_new("(is)", delta, orientation.c_str()),
                       "scrolled " + std::to_string(delta) + " " + orientation);
}

void StatusItemHost::provideActivationToken(const std::string& token) {
  state_->callLastItem("ProvideXdgActivationToken", g_variant_new("(s)", token.c_str()), "token " + token);
}

bool StatusItemHost::clickMenu(const std::string& label) {
  std::optional<std::int32_t> id;
  {
    platform::MutexLock lock(state_->mutex);
    if (!state_->items.empty()) {
      for (const auto& entry : state_->items.back().menu) {
        // Compares against the shown labels of the last item's direct menu entries. If several
        // entries match, the last one wins.
        if (entry.label == label) id = entry.id;
      }
    }
  }
  // False when the menu has not been read or the label is absent. True means only that the Event
  // was queued, not that it was delivered.
  if (!id) return false;
  auto state = state_;
  state->onHost([state, id = *id, label] {
    auto [busName, path] = state->lastMenuTarget();
    if (busName.empty()) return state->note("error Event no menu");
    // Sends a "clicked" event with int32 0 as its data and timestamp 0.
    state->call(busName, path, kMenuInterface, "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                [state, label](GVariant*, const GError* error) {
                  state->note(error ? std::string("error Event ") + error->message : "clicked " + label);
                });
  });
  return true;
}

void StatusItemHost::sendMenuEvent(std::int32_t id, const std::string& event) {
  auto state = state_;
  state->onHost([state, id, event] {
    // The menu target is resolved on the host's thread. The id and event are sent as given,
    // without checking them against the menu read, and success notes a line such as "event 5
    // opened".
    auto [busName, path] = state->lastMenuTarget();
    if (busName.empty()) return state->note("error Event no menu");
    state->call(busName, path, kMenuInterface, "Event",
                g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u), nullptr,
                [state, id, event](GVariant*, const GError* error) {
                  state->note(error ? std::string("error Event ") + error->message
                                    : "event " + std::to_string(id) + " " + event);
                });
  });
}

}  // namespace zorvel::test
