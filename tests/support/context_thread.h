#pragma once

// What the test stand-ins of bus services share: a connection of their own to a bus, a bus name
// asked for without queueing, and a thread serving a main context of its own, so that a program
// under test that waits on the bus from its main thread never waits for itself; and, built of
// these, BusService: a stand-in's one object served on such a thread and connection under the
// service's name.
//
// Failure: connectToBus() gives null and the error, requestBusName() false when the name is not
// granted, BusService::start() false when it could not connect, export or have the name.
// Threads: a ContextThread (and a BusService) is started and stopped by its owner's thread; its
// set-up and tear-down run on its own thread, which owns the context while it runs.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/dbus/exported_object.h"

namespace zorvel::test {

// A connection of its own to the message bus at `address`, or null with `error` set.
GDBusConnection* connectToBus(const std::string& address, GError** error);

// Asks the bus for `name` without queueing for it; true when the connection now owns it.
[[nodiscard]] bool requestBusName(GDBusConnection* connection, const char* name);

class ContextThread {
 public:
  ContextThread();
  ~ContextThread();  // stops the thread first
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  // Starts the thread, which runs `setUp` with the context as its thread default and then, when
  // setUp answered true, the context's loop until stop(); `tearDown` runs on it after the loop,
  // before the thread ends. Returns once setUp has returned. Call once.
  void start(std::function<bool()> setUp, std::function<void()> tearDown);

  // Quits the loop and waits for the thread to end; does nothing the second time.
  void stop();

  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A stand-in service on the bus: on a ContextThread of its own, a connection of its own to the bus
// with the service's object exported on it, under the service's name.
class BusService {
 public:
  // The service's object: `interfaceName` as `introspectionXml` declares it, at `path`. The
  // vtable's calls run on the service's thread and get `userData`, which must outlive stop().
  struct Object {
    const char* path;
    const char* introspectionXml;
    const char* interfaceName;
    const GDBusInterfaceVTable* vtable;
    void* userData;
  };

  BusService() = default;
  ~BusService();  // stops first
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Starts the service's thread, which connects to the bus at `address`, exports `object`, asks for
  // `name` and then serves calls until stop(). Returns once that is done: true when the name is
  // the service's. Call once.
  [[nodiscard]] bool start(const std::string& address, const Object& object, const char* name);

  // Emits a signal of the object (see platform::dbus::ExportedObject), written out to the bus
  // before it returns. Any thread, between start() and stop(); false when not served.
  [[nodiscard]] bool emitSignal(const char* signal, GVariant* parameters);
  [[nodiscard]] bool emitPropertiesChanged(GVariant* changed);

  // Takes the object off the bus, closes the connection and ends the thread; nothing the second
  // time.
  void stop();

  GMainContext* context() const { return thread_.context(); }

 private:
  ContextThread thread_;
  // Set up and torn down on the service's thread; read by emitters between start() and stop().
  GDBusConnection* connection_ = nullptr;
  platform::dbus::ExportedObject object_;
};

}  // namespace zorvel::test
