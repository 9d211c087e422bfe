#include <gtest/gtest.h>

#include <string>

#include "platform/dbus/exported_object.h"
#include "support/context_thread.h"
#include "support/notification_server.h"

namespace {

constexpr const char* kXml =
    "<node><interface name='org.zorvel.Test.Ping'><method name='Ping'/></interface>"
    "<interface name='org.zorvel.Test.Pong'><method name='Pong'/></interface></node>";

const GDBusInterfaceVTable kVTable = {
    [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
       GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
    nullptr,
    nullptr,
    {}};

void countRelease(gpointer data) { ++*static_cast<int*>(data); }

TEST(ExportedObject, ExportsTheNamedInterfaceOrSaysWhyNot) {
  struct Case {
    const char* label;
    const char* xml;
    const char* interface;
    bool pathTaken;
    bool exported;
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
    guint holder = 0;
    if (c.pathTaken) {
      holder = platform::dbus::exportInterface(connection, "/org/zorvel/Test", kXml, c.interface, &kVTable, nullptr,
                                               nullptr, nullptr);
      ASSERT_NE(holder, 0u);
    }
    int released = 0;
    const guint registration = platform::dbus::exportInterface(connection, "/org/zorvel/Test", c.xml, c.interface,
                                                               &kVTable, &released, &countRelease, &error);
    EXPECT_EQ(registration != 0, c.exported);
    EXPECT_EQ(error != nullptr, !c.exported);
    // What GDBus does with the user data of a refused registration is its own affair.
    if (c.releasedAtOnce >= 0) {
      EXPECT_EQ(released, c.releasedAtOnce);
    }
    g_clear_error(&error);
    if (registration) {
      EXPECT_TRUE(g_dbus_connection_unregister_object(connection, registration));
      // The release is posted to this thread's context.
      while (released == 0 && g_main_context_iteration(nullptr, TRUE)) {
      }
      EXPECT_EQ(released, 1);
    }
    if (holder) g_dbus_connection_unregister_object(connection, holder);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
}

}  // namespace
