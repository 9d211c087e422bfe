#pragma once

// An object exported on a D-Bus connection from its introspection XML, for as long as it lives:
// the one step every service of ours (and every stand-in of a desktop service in the tests) takes
// to offer an interface, and what goes with it: emitting the interface's signals from the
// object's path, and taking the object off the bus again.
//
// Failure: XML that does not parse, an interface the XML does not declare, or a connection that
// refuses the object (the path is taken, the connection is closed) leave the object unexported
// and, when `error` is given, the reason there. When the XML gives no such interface, the user
// data's destroy function runs at once; otherwise GDBus's registration decides when it runs. A
// signal is refused (false) when the object is not exported or the connection is closed.
// Threads: any thread, but a move, reset() or destruction not at once with any other use of the
// same object; emitting is const and may run on several threads at once. The vtable's calls run
// on the thread whose main context was the thread's default when the object was exported (GDBus's
// rule).

#include <gio/gio.h>

#include <string>

namespace platform::dbus {

class ExportedObject {
 public:
  // Exports nothing.
  ExportedObject() = default;
  // Exports `interfaceName`, as `introspectionXml` declares it, at `path` on `connection` (which
  // it holds a reference to while exported); the vtable's calls get `userData`, which
  // `freeUserData` (may be null) releases once GDBus is done with it.
  ExportedObject(GDBusConnection* connection, const char* path, const char* introspectionXml, const char* interfaceName,
                 const GDBusInterfaceVTable* vtable, gpointer userData, GDestroyNotify freeUserData, GError** error);
  // Unexports it.
  ~ExportedObject();
  ExportedObject(ExportedObject&& other) noexcept;
  ExportedObject& operator=(ExportedObject&& other) noexcept;
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

  // Whether the object is on the bus.
  explicit operator bool() const { return registration_ != 0; }

  // Takes the object off the bus now; nothing when it is not exported.
  void reset();

  // Emits the interface's `signal` from the object's path to every listener. `parameters` (a
  // tuple, or null for none; a floating reference is taken over) is released either way.
  [[nodiscard]] bool emitSignal(const char* signal, GVariant* parameters) const;
  // Emits org.freedesktop.DBus.Properties.PropertiesChanged for the interface: `changed`, an
  // a{sv} of the properties' new values (taken over like emitSignal's parameters), none
  // invalidated.
  [[nodiscard]] bool emitPropertiesChanged(GVariant* changed) const;

 private:
  [[nodiscard]] bool emit(const char* interfaceName, const char* signal, GVariant* parameters) const;

  GDBusConnection* connection_ = nullptr;  // a reference of our own while exported
  guint registration_ = 0;
  std::string path_;
  std::string interfaceName_;
};

}  // namespace platform::dbus
