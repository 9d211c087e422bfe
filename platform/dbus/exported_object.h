#pragma once

// Exporting an object on a D-Bus connection from its introspection XML: the one step every
// service of ours (and every stand-in of a desktop service in the tests) takes to offer an
// interface.
//
// Failure: XML that does not parse, an interface the XML does not declare, or a connection that
// refuses the object (the path is taken, the connection is closed) give 0 and, when `error` is
// given, the reason there. When the XML gives no such interface, the user data's destroy function
// runs at once; otherwise GDBus's registration decides when it runs.
// Threads: any thread; the vtable's calls run on the thread whose main context was the thread's
// default when the object was exported (GDBus's rule).

#include <gio/gio.h>

namespace platform::dbus {

// Exports `interfaceName`, as `introspectionXml` declares it, at `path` on `connection`. The
// registration id (for g_dbus_connection_unregister_object), or 0.
[[nodiscard]] guint exportInterface(GDBusConnection* connection, const char* path, const char* introspectionXml,
                                    const char* interfaceName, const GDBusInterfaceVTable* vtable, gpointer userData,
                                    GDestroyNotify freeUserData, GError** error);

}  // namespace platform::dbus
