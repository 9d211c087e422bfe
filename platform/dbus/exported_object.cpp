#include "platform/dbus/exported_object.h"

namespace platform::dbus {

guint exportInterface(GDBusConnection* connection, const char* path, const char* introspectionXml,
                      const char* interfaceName, const GDBusInterfaceVTable* vtable, gpointer userData,
                      GDestroyNotify freeUserData, GError** error) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspectionXml, error);
  GDBusInterfaceInfo* interface = node ? g_dbus_node_info_lookup_interface(node, interfaceName) : nullptr;
  guint registration = 0;
  if (interface) {
    registration =
        g_dbus_connection_register_object(connection, path, interface, vtable, userData, freeUserData, error);
  } else {
    if (node) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, "No interface %s", interfaceName);
    if (freeUserData) freeUserData(userData);
  }
  if (node) g_dbus_node_info_unref(node);
  return registration;
}

}  // namespace platform::dbus
