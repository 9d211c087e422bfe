#pragma once

// Stand-ins of system-bus services for tests, each a real implementation of its D-Bus protocol on
// a bus of the test's own:
//   PrivateSystemBus    a dbus-daemon of its own whose address is DBUS_SYSTEM_BUS_ADDRESS (and
//                       DBUS_SESSION_BUS_ADDRESS) while it is up;
//   StandInLogind       org.freedesktop.login1 at /org/freedesktop/login1: the Manager's Inhibit
//                       (ssss) -> h, answering a pipe's write end and watching its read end, so
//                       the test sees when the caller releases the lock; or refusing every call,
//                       or holding the answers back until the test lets them go;
//   StandInPowerProfiles net.hadess.PowerProfiles at /net/hadess/PowerProfiles (as GLib's power
//                       profile monitor reads it): the property ActiveProfile, changed by the
//                       test with PropertiesChanged.
// Each runs on a connection and a thread of its own (ContextThread), so a program under test that
// waits on the bus never waits for itself.
//
// Threads: every member may be called from any thread.

#include <memory>
#include <string>
#include <vector>

#include "support/notification_server.h"
#include "support/scoped_environment.h"

namespace zorvel::test {

class PrivateSystemBus {
 public:
  PrivateSystemBus() : bus_(), system_("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str()) {}
  const std::string& address() const { return bus_.address(); }

 private:
  PrivateBus bus_;
  ScopedEnvironment system_;
};

class StandInLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
  };

  // `refuse`: every Inhibit call fails with org.freedesktop.DBus.Error.AccessDenied.
  explicit StandInLogind(const std::string& address, bool refuse = false);
  ~StandInLogind();
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  bool ownsName() const { return ownsName_; }
  // From now on Inhibit calls are recorded but not answered (a busy login manager) until
  // answerHeldCalls(), which answers them as usual and stops holding.
  void holdAnswers();
  void answerHeldCalls();
  std::vector<Inhibit> calls() const;
  // Locks handed out whose descriptor the caller has not closed yet.
  std::size_t heldLocks() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool ownsName_ = false;
};

class StandInPowerProfiles {
 public:
  // Starts with `profile` ("balanced", "power-saver", "performance").
  StandInPowerProfiles(const std::string& address, const std::string& profile);
  ~StandInPowerProfiles();
  StandInPowerProfiles(const StandInPowerProfiles&) = delete;
  StandInPowerProfiles& operator=(const StandInPowerProfiles&) = delete;

  bool ownsName() const { return ownsName_; }
  // Changes ActiveProfile and emits PropertiesChanged.
  void setActiveProfile(const std::string& profile);

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool ownsName_ = false;
};

}  // namespace zorvel::test
