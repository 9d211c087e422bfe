/*
 * Test doubles for desktop notifications on a private D-Bus. PrivateBus brings up a test bus and
 * keeps its address; NotificationServer serves the Notifications interface at that address through
 * BusService and records every call it gets. The method handler and the test's accessors share one
 * State, whose recorded calls sit under a single mutex. invokeAction and closeByUser emit the
 * signals a notification server sends when the user acts on a notification.
 */
#include "support/notification_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/context_thread.h"

namespace zorvel::test {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" type="u" name="id"/>
    </method>
    <method name="GetCapabilities">
      <arg direction="out" type="as" name="capabilities"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/>
      <arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/>
      <arg direction="out" type="s" name="spec_version"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>)";

}  // namespace

// ---- PrivateBus ----

PrivateBus::PrivateBus() {
  // Bringing the bus up unsets DISPLAY (against X11 bus autolaunch); tests on a display keep it.
  const char* display = std::getenv("DISPLAY");
  // Copied now, because bringing the bus up changes the environment the pointer points into.
  const std::string keptDisplay = display ? display : "";
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  // Restored only when it was set; an unset DISPLAY stays unset.
  if (display) setenv("DISPLAY", keptDisplay.c_str(), 1);
  bus_ = bus;
  address_ = g_test_dbus_get_bus_address(bus);
}

PrivateBus::~PrivateBus() {
  // Stored untyped, so it is cast back; the bus is brought down before its last reference goes.
  auto* bus = static_cast<GTestDBus*>(bus_);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

// ---- NotificationServer ----

struct NotificationServer::State {
  // Set in the constructor before the service starts and only read after, so it is left outside
  // the mutex.
  std::vector<std::string> capabilities;
  BusService service;

  mutable platform::Mutex mutex;
  std::vector<Notify> notifies ZORVEL_GUARDED_BY(mutex);
  std::vector<std::uint32_t> closes ZORVEL_GUARDED_BY(mutex);
  // The ids shown and not yet closed; forget takes them out.
  std::vector<std::uint32_t> open ZORVEL_GUARDED_BY(mutex);
  std::size_t capabilityCalls ZORVEL_GUARDED_BY(mutex) = 0;
  // Starts at 1, because a replaces_id of 0 asks for a new notification.
  std::uint32_t nextId ZORVEL_GUARDED_BY(mutex) = 1;

  void emit(const char* signal, GVariant* parameters) {
    // Refused only once the server has stopped, when no client is left to tell.
    static_cast<void>(service.emitSignal(signal, parameters));
  }

  // Forgets the id; true when it was open.
  bool forget(std::uint32_t id) {
    platform::MutexLock lock(mutex);
    auto found = std::find(open.begin(), open.end(), id);
    // An unknown or already closed id gives false, so a second close emits no signal.
    if (found == open.end()) return false;
    open.erase(found);
    return true;
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string name = method;
    if (name == "Notify") {
      Notify call;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      // The & formats borrow strings from the message, so they are copied into call below while
      // parameters is alive.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replacesId, &icon, &summary, &body, &actions, &hints,
                    &call.timeout);
      call.appName = app;
      call.icon = icon;
      call.summary = summary;
      call.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
      g_variant_iter_free(actions);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // Only string and boolean hints are kept, booleans as "true" or "false"; other types are
        // dropped, and a repeated key keeps its last value.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.hints[key] = g_variant_get_string(value, nullptr);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
          call.hints[key] = g_variant_get_boolean(value) ? "true" : "false";
      }
      g_variant_iter_free(hints);
      {
        platform::MutexLock lock(state->mutex);
        // A nonzero replaces_id is reused without taking a new id: the first two calls get 1 and
        // 2, and a call replacing 1 gets 1 again.
        call.id = call.replacesId ? call.replacesId : state->nextId++;
        state->open.push_back(call.id);
        state->notifies.push_back(call);
      }
      // Replied after the lock is released.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        platform::MutexLock lock(state->mutex);
        state->closes.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The reply goes before the signal; closing an id that is not open is recorded but emits
      // nothing. Reason 3 is used for closes a client asked for, while closeByUser lets the test
      // pick its reason.
      if (state->forget(id)) state->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (name == "GetCapabilities") {
      {
        platform::MutexLock lock(state->mutex);
        // Counted under the lock, since the accessors read the count from the test.
        ++state->capabilityCalls;
      }
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (const auto& capability : state->capabilities) g_variant_builder_add(&builder, "s", capability.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else if (name == "GetServerInformation") {
      // Fixed identity strings; no test state is touched.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "zorvel-test-server", "Zorvel", "1", "1.2"));
    } else {
      // Any other method name gets the standard unknown-method error.
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                            method);
    }
  }
};

NotificationServer::NotificationServer(const std::string& address, std::vector<std::string> capabilities)
    : state_(std::make_shared<State>()) {
  state_->capabilities = std::move(capabilities);
  // Static, so it outlives every call: only method calls are handled, with no properties, and
  // state_.get() goes to the handler as its user data.
  static const GDBusInterfaceVTable vtable = {&State::onMethod, nullptr, nullptr, {}};
  // ownsName_ keeps what start returned.
  ownsName_ = state_->service.start(address, {kPath, kIntrospection, kInterface, &vtable, state_.get()}, kName);
}

// The service is stopped in the body, before state_ is released with the other members.
NotificationServer::~NotificationServer() { state_->service.stop(); }

std::vector<NotificationServer::Notify> NotificationServer::notifyCalls() const {
  platform::MutexLock lock(state_->mutex);
  // Returns a copy taken under the lock, so the test can read it while calls keep coming.
  return state_->notifies;
}

std::vector<std::uint32_t> NotificationServer::closeCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->closes;
}

std::size_t NotificationServer::capabilityCalls() const {
  platform::MutexLock lock(state_->mutex);
  return state_->capabilityCalls;
}

std::vector<std::uint32_t> NotificationServer::openIds() const {
  platform::MutexLock lock(state_->mutex);
  return state_->open;
}

void NotificationServer::invokeAction(std::uint32_t id, const std::string& key) {
  // Emitted whatever the id is, open or not.
  state_->emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

void NotificationServer::closeByUser(std::uint32_t id, std::uint32_t reason) {
  // Only an open id emits, with the reason the test picks; the id is no longer open afterwards.
  if (state_->forget(id)) state_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace zorvel::test
