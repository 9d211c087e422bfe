#pragma once

// What the test stand-ins of bus services share: a connection of their own to a bus, a bus name
// asked for without queueing, and a thread serving a main context of its own, so that a program
// under test that waits on the bus from its main thread never waits for itself.
//
// Failure: connectToBus() gives null and the error, requestBusName() false when the name is not
// granted.
// Threads: a ContextThread is started and stopped by its owner's thread; its set-up and tear-down
// run on its own thread, which owns the context while it runs.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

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

}  // namespace zorvel::test
