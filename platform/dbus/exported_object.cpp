/*
 * Registers one interface from introspection XML on a D-Bus connection and keeps the registration
 * id, a connection reference, the path and the interface name together while exported. The
 * constructor parses and registers, reset() unregisters, and the moves hand all four fields over,
 * leaving the source unexported. Every signal goes through emit(), which needs a live
 * registration.
 */
#include "platform/dbus/exported_object.h"

#include <utility>

namespace platform::dbus {

ExportedObject::ExportedObject(GDBusConnection* connection, const char* path, const char* introspectionXml,
                               const char* interfaceName, const GDBusInterfaceVTable* vtable, gpointer userData,
                               GDestroyNotify freeUserData, GError** error) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspectionXml, error);
  GDBusInterfaceInfo* interface = node ? g_dbus_node_info_lookup_interface(node, interfaceName) : nullptr;
  if (interface) {
    registration_ =
        g_dbus_connection_register_object(connection, path, interface, vtable, userData, freeUserData, error);
  } else {
    // A null node means the XML parser has already set the error. The destroy function runs here
    // because no registration took the user data.
    if (node) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, "No interface %s", interfaceName);
    if (freeUserData) freeUserData(userData);
  }
  if (node) g_dbus_node_info_unref(node);
  // The fields are kept only on success, so a failed export leaves them at their defaults and
  // reset() does nothing.
  if (registration_) {
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    path_ = path;
    interfaceName_ = interfaceName;
  }
}

ExportedObject::~ExportedObject() { reset(); }

ExportedObject::ExportedObject(ExportedObject&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      registration_(std::exchange(other.registration_, 0)),
      path_(std::move(other.path_)),
      interfaceName_(std::move(other.interfaceName_)) {}

ExportedObject& ExportedObject::operator=(ExportedObject&& other) noexcept {
  if (this != &other) {
    // Unexports what this object held before taking over the other's registration.
    reset();
    connection_ = std::exchange(other.connection_, nullptr);
    registration_ = std::exchange(other.registration_, 0);
    path_ = std::move(other.path_);
    interfaceName_ = std::move(other.interfaceName_);
  }
  return *this;
}

void ExportedObject::reset() {
  if (!registration_) return;
  g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(connection_);
  connection_ = nullptr;
  registration_ = 0;
  path_.clear();
  interfaceName_.clear();
}

bool ExportedObject::emitSignal(const char* signal, GVariant* parameters) const {
  return emit(interfaceName_.c_str(), signal, parameters);
}

bool ExportedObject::emitPropertiesChanged(GVariant* changed) const {
  // The last member is an empty string array, so no property is listed as invalidated.
  GVariant* parameters = g_variant_new("(s@a{sv}@as)", interfaceName_.c_str(), changed, g_variant_new_strv(nullptr, 0));
  return emit("org.freedesktop.DBus.Properties", "PropertiesChanged", parameters);
}

bool ExportedObject::emit(const char* interfaceName, const char* signal, GVariant* parameters) const {
  if (!registration_) {
    // Sinking then unreffing releases a floating tuple even though no signal is sent.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return false;
  }
  return g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interfaceName, signal, parameters, nullptr);
}

}  // namespace platform::dbus
