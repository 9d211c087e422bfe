#pragma once

// A user service manager for tests: a real implementation of the part of systemd's manager
// interface (org.freedesktop.systemd1.Manager at /org/freedesktop/systemd1) that transient timers
// need: StartTransientUnit for a ".timer" unit with calendar times and its ".service" in the
// auxiliary units, StopUnit and ListUnits. It owns org.freedesktop.systemd1 on a bus of the test's
// own and answers as systemd does: an unknown property is "org.freedesktop.DBus.Error.InvalidArgs",
// a unit that is there already "org.freedesktop.systemd1.UnitExists", a unit that is not there
// "org.freedesktop.systemd1.NoSuchUnit".
//
// Time is the test's: elapse(date) fires every timer whose calendar time is at or before `date`,
// as systemd would once the wall clock got there: it runs the service's ExecStart command line with
// the service's Environment added to the test's own, waits for it to end, and (RemainAfterElapse
// false) unloads the timer.
//
// Threads: every member may be called from any thread; the bus is served on a thread of its own.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/date.h"

namespace zorvel::test {

class SystemdUserManager {
 public:
  struct Timer {
    std::string unit;
    std::string description;
    std::string calendar;                   // the OnCalendar text
    platform::Date elapses;                 // the calendar text read as a date
    std::uint64_t accuracyUSec = 60000000;  // systemd's default: a minute
    bool remainAfterElapse = true;
    std::string service;                   // the auxiliary service unit
    std::vector<std::string> execStart;    // its command line
    std::vector<std::string> environment;  // its "NAME=value" entries
  };
  struct Run {
    std::string unit;
    int exitStatus = -1;
    std::string output;  // standard output and error
  };

  explicit SystemdUserManager(const std::string& address);
  ~SystemdUserManager();
  SystemdUserManager(const SystemdUserManager&) = delete;
  SystemdUserManager& operator=(const SystemdUserManager&) = delete;

  bool ownsName() const { return ownsName_; }

  // The loaded timers by unit name.
  std::map<std::string, Timer> timers() const;
  // How many StartTransientUnit and StopUnit calls came (the refused ones too).
  std::size_t startCalls() const;
  std::size_t stopCalls() const;

  // Fires what is due by `date` (see above), oldest first; the runs it made.
  std::vector<Run> elapse(platform::Date date);

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool ownsName_ = false;
};

}  // namespace zorvel::test
