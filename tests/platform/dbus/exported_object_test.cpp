/*
 * Checks ExportedObject, which registers one interface from introspection XML at a path on a D-Bus
 * connection, over a private bus with real connections. The tests cover refused registrations and
 * their GError, when the user-data release runs, emptiness after a move, removal from the bus on
 * reset or destruction, and signal emission from the exported path. Asynchronous results are
 * collected by turning this thread's main context through spinUntil, with a time limit.
 * Connections pairs a server that exports objects with a client that calls them or watches their
 * signals.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dbus/exported_object.h"
#include "support/context_thread.h"
#include "support/notification_server.h"

namespace {

using platform::dbus::ExportedObject;

constexpr const char* kPath = "/org/zorvel/Test";
// Declares two interfaces, so the tests can export either one from the same XML; only Ping has a
// signal and a read-only property.
constexpr const char* kXml =
    "<node><interface name='org.zorvel.Test.Ping'><method name='Ping'/><signal name='Pinged'><arg type='s'/></signal>"
    "<property name='Count' type='u' access='read'/></interface>"
    "<interface name='org.zorvel.Test.Pong'><method name='Pong'/></interface></node>";

// Only the method handler is set, and it answers every call with an empty reply; the property
// getter and setter stay null.
const GDBusInterfaceVTable kVTable = {
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
       GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
    nullptr,
    nullptr,
    {}};

// Destroy notify for the tests' user data: it counts releases in the int it is given.
void countRelease(gpointer data) { ++*static_cast<int*>(data); }

// Runs this thread's main context until `done` says so, for five seconds at the most; whether it did.
bool spinUntil(const std::function<bool()>& done) {
  bool late = false;
  const guint timeout = g_timeout_add_seconds(
      5,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  // When the timeout has already fired, returning G_SOURCE_REMOVE destroyed it, so it is removed
  // here only if still pending; either way it cannot write to late after this frame ends.
  if (!late) g_source_remove(timeout);
  // Rechecked so that a condition met in the same iteration that the timeout fired still counts as
  // success.
  return done();
}

struct Connections {
  // Declared before the connections so the bus exists when the constructor connects to its
  // address, and outlives the destructor body that closes them.
  zorvel::test::PrivateBus bus;
  GDBusConnection* server = nullptr;
  GDBusConnection* client = nullptr;

  Connections() {
    server = zorvel::test::connectToBus(bus.address(), nullptr);
    client = zorvel::test::connectToBus(bus.address(), nullptr);
  }
  ~Connections() {
    for (GDBusConnection* connection : {server, client}) {
      if (!connection) continue;
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // Calls Ping on the server's object from the client; the D-Bus error's name, or "" when it answered.
  std::string ping() {
    struct Result {
      bool done = false;
      std::string error;
    } result;
    // Addressed to the server's unique name with a 5000 ms call timeout; result stays on this
    // frame, and spinUntil waits for the callback to set done before returning.
    g_dbus_connection_call(
        client, g_dbus_connection_get_unique_name(server), kPath, "org.zorvel.Test.Ping", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* result = static_cast<Result*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), async, &error);
          if (reply) g_variant_unref(reply);
          if (error) {
            // A remote D-Bus error yields its error name; for a local failure this is null and the
            // message is used instead.
            gchar* name = g_dbus_error_get_remote_error(error);
            result->error = name ? name : error->message;
            g_free(name);
            g_error_free(error);
          }
          result->done = true;
        },
        &result);
    EXPECT_TRUE(spinUntil([&] { return result.done; }));
    return result.error;
  }
};

TEST(ExportedObject, ExportsTheNamedInterfaceOrSaysWhyNot) {
  struct Case {
    const char* label;
    const char* xml;
    const char* interface;
    bool pathTaken;
    bool exported;
    // -1 means the release count is not checked right after the refused registration; 0 or 1 is
    // the count expected at once.
    int releasedAtOnce;
  };
  const Case cases[] = {
      {"the first interface", kXml, "org.zorvel.Test.Ping", false, true, 0},
      {"a later interface", kXml, "org.zorvel.Test.Pong", false, true, 0},
      {"an interface the XML does not declare", kXml, "org.zorvel.Test.Gone", false, false, 1},
      {"XML that does not parse", "<node><interface", "org.zorvel.Test.Ping", false, false, 1},
      {"a path another object holds", kXml, "org.zorvel.Test.Ping", true, false, -1},
  };
  zorvel::test::PrivateBus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GError* error = nullptr;
    GDBusConnection* connection = zorvel::test::connectToBus(bus.address(), &error);
    ASSERT_NE(connection, nullptr) << (error ? error->message : "");
    ExportedObject holder;
    if (c.pathTaken) {
      // Exported first with no user data, so the path is already taken when the object under test
      // tries to register there.
      holder = ExportedObject(connection, kPath, kXml, c.interface, &kVTable, nullptr, nullptr, nullptr);
      ASSERT_TRUE(holder);
    }
    int released = 0;
    ExportedObject object(connection, kPath, c.xml, c.interface, &kVTable, &released, &countRelease, &error);
    EXPECT_EQ(static_cast<bool>(object), c.exported);
    // An error must be set exactly when the export fails.
    EXPECT_EQ(error != nullptr, !c.exported);
    // What GDBus does with the user data of a refused registration is its own affair.
    if (c.releasedAtOnce >= 0) {
      EXPECT_EQ(released, c.releasedAtOnce);
    }
    g_clear_error(&error);
    if (object) {
      object.reset();
      EXPECT_FALSE(object);
      // The release is posted to this thread's context.
      EXPECT_TRUE(spinUntil([&] { return released == 1; }));
    }
    // The holder is taken off the bus before its connection is closed and released.
    holder.reset();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
}

TEST(ExportedObject, StaysOnTheBusWhileItsOwnerHoldsIt) {
  Connections bus;
  ASSERT_NE(bus.server, nullptr);
  ASSERT_NE(bus.client, nullptr);
  std::string unknown;
  {
    ExportedObject object(bus.server, kPath, kXml, "org.zorvel.Test.Ping", &kVTable, nullptr, nullptr, nullptr);
    ASSERT_TRUE(object);
    EXPECT_EQ(bus.ping(), "");
    ExportedObject moved(std::move(object));
    EXPECT_FALSE(object);  // a moved-from object is empty
    ASSERT_TRUE(moved);
    EXPECT_EQ(bus.ping(), "") << "moving it keeps it on the bus";
    object = std::move(moved);
    EXPECT_EQ(bus.ping(), "");
    object.reset();
    // With nothing exported the call fails; its error name is kept so the later call can be
    // compared with it.
    unknown = bus.ping();
    EXPECT_NE(unknown, "") << "reset takes it off";
    object = ExportedObject(bus.server, kPath, kXml, "org.zorvel.Test.Ping", &kVTable, nullptr, nullptr, nullptr);
    EXPECT_TRUE(object) << "its path is free again";
    EXPECT_EQ(bus.ping(), "");
  }
  // Leaving the block destroys object, so the call must fail just as it did after reset.
  EXPECT_EQ(bus.ping(), unknown) << "destroying it takes it off";
}

TEST(ExportedObject, EmitsItsInterfaceSignalsFromItsPath) {
  Connections bus;
  ASSERT_NE(bus.server, nullptr);
  ASSERT_NE(bus.client, nullptr);
  struct Signal {
    std::string path, interface, name, body;
  };
  std::vector<Signal> received;
  // Matches every signal sent by the server's unique name, whatever its path, interface or member.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus.client, g_dbus_connection_get_unique_name(bus.server), nullptr, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* name,
         GVariant* parameters, gpointer data) {
        gchar* body = g_variant_print(parameters, FALSE);
        static_cast<std::vector<Signal>*>(data)->push_back({path, interface, name, body});
        g_free(body);
      },
      &received, nullptr);
  // The subscription is in place once the bus has answered a call made after it.
  ASSERT_NE(bus.ping(), "");

  ExportedObject unexported;
  // An empty object refuses to emit, so the "lost" signal never reaches the bus.
  EXPECT_FALSE(unexported.emitSignal("Pinged", g_variant_new("(s)", "lost")));
  EXPECT_FALSE(unexported.emitPropertiesChanged(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  ExportedObject object(bus.server, kPath, kXml, "org.zorvel.Test.Ping", &kVTable, nullptr, nullptr, nullptr);
  ASSERT_TRUE(object);
  EXPECT_TRUE(object.emitSignal("Pinged", g_variant_new("(s)", "first")));
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Count", g_variant_new_uint32(2));
  EXPECT_TRUE(object.emitPropertiesChanged(g_variant_builder_end(&changed)));
  // Waits for two signals, then checks there are exactly two, so nothing from the empty object
  // slipped through.
  ASSERT_TRUE(spinUntil([&] { return received.size() >= 2; }));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, kPath);
  EXPECT_EQ(received[0].interface, "org.zorvel.Test.Ping");
  EXPECT_EQ(received[0].name, "Pinged");
  EXPECT_EQ(received[0].body, "('first',)");
  EXPECT_EQ(received[1].path, kPath);
  EXPECT_EQ(received[1].interface, "org.freedesktop.DBus.Properties");
  EXPECT_EQ(received[1].name, "PropertiesChanged");
  // PropertiesChanged carries the interface name, the changed values and an empty list of
  // invalidated properties.
  EXPECT_EQ(received[1].body, "('org.zorvel.Test.Ping', {'Count': <uint32 2>}, [])");

  object.reset();
  // After reset the object is empty and refuses to emit, just like one that was never exported.
  EXPECT_FALSE(object.emitSignal("Pinged", g_variant_new("(s)", "after")));
  g_dbus_connection_signal_unsubscribe(bus.client, subscription);
}

}  // namespace
