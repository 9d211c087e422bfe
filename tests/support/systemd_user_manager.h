#pragma once

// A user service manager for tests: a real implementation of the part of systemd's manager
// interface (org.freedesktop.systemd1.Manager at /org/freedesktop/systemd1) that timers of unit
// files need, over a unit folder of the test's own: ListUnits, StartUnit, StopUnit, Reload,
// EnableUnitFiles and DisableUnitFiles. It owns org.freedesktop.systemd1 on a bus of the test's own
// and answers as systemd does: a unit without a file "org.freedesktop.systemd1.NoSuchUnit" (from
// DisableUnitFiles only when it unlinked nothing else), a unit file systemd would not load (a
// command line it cannot read) a refused start ("org.freedesktop.systemd1.LoadFailed"). It is
// stricter than systemd about settings: one it does not know, or one in a section where systemd does
// not read it (which systemd ignores with a warning, e.g. CollectMode= under [Service]), refuses the
// start as well.
//
// Unit files are read as systemd reads them: "[Section]" lines, "Key=value" lines, '#' and ';'
// comments; in a value "%%" is '%' (no other specifier is known here); ExecStart= and Environment=
// are split into words with '"' and '\'' quotes and C escapes, a leading "-" on ExecStart= ignores
// the command's failure, and "$$" in an argument of the command is '$' (its program is taken as it
// is, and refused with a quote or a backslash in it). Enabling links the unit into
// "<folder>/<WantedBy>.wants/".
//
// Time is the test's (the `now` given): a started timer with Persistent=true remembers when it last
// fired (the stamp; the time it was first started when it never fired). The manager keeps the stamps
// it makes in memory (so a stamp file in <dataHome>/systemd/timers is someone else's), and reads a
// timer's stamp file when it starts a timer it has none of, as systemd does. elapse(date) fires every
// started timer whose calendar time lies after its stamp and at or before `date`, as systemd would
// once the wall clock got there: it runs the service's command line with the service's Environment
// and the manager's own (XDG_CONFIG_HOME and XDG_DATA_HOME of the folders given, as a user manager
// has them) added to the test's, waits for it to end, and (RemainAfterElapse=false) the timer goes
// inactive. restart(date) is what a reboot does: every unit stops, the files are read again, the
// timers enabled for timers.target start, and what came due meanwhile fires once.
//
// Threads: every member may be called from any thread; the bus is served on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    bool persistent = false;
    bool remainAfterElapse = true;
    std::vector<std::string> wantedBy;
    std::string service;                   // the unit it starts
    std::string serviceType = "simple";    // Type=
    std::string collectMode = "inactive";  // CollectMode=
    std::vector<std::string> execStart;    // its command line
    bool ignoreFailure = false;            // ExecStart=-...
    std::vector<std::string> environment;  // its "NAME=value" entries
  };
  struct Run {
    std::string unit;
    int exitStatus = -1;
    std::string output;  // standard output
    std::string errors;  // standard error (the journal keeps both)
  };
  struct Folders {
    std::filesystem::path configHome;  // units in <configHome>/systemd/user
    std::filesystem::path dataHome;    // the manager's XDG_DATA_HOME
  };

  SystemdUserManager(const std::string& address, Folders folders, std::function<platform::Date()> now);
  ~SystemdUserManager();
  SystemdUserManager(const SystemdUserManager&) = delete;
  SystemdUserManager& operator=(const SystemdUserManager&) = delete;

  bool ownsName() const { return ownsName_; }
  std::filesystem::path unitFolder() const;

  // The started timers by unit name.
  std::map<std::string, Timer> timers() const;
  // The timers enabled (linked into a .wants folder), by unit name.
  std::vector<std::string> enabledTimers() const;
  // Services whose last run failed, and timers whose service vanished, that stay loaded as failed (what makes
  // `systemctl --user is-system-running` answer "degraded").
  std::vector<std::string> failedUnits() const;
  // How many StartUnit, StopUnit and Reload calls came (the refused ones too).
  std::size_t startCalls() const;
  std::size_t stopCalls() const;
  std::size_t reloadCalls() const;
  // The timers loaded, started or not (what ListUnits lists), by unit name.
  std::vector<std::string> loadedUnits() const;
  // Every call is answered `seconds` late from now on (0: at once, as at the start), as a busy
  // manager answers; the service's thread serves other calls meanwhile. A call still waiting when
  // the manager stops gets an error.
  void setAnswerDelay(double seconds);
  // How many calls wait for their answer now.
  std::size_t waitingCalls() const;
  // A timer's stop job runs `seconds` after StopUnit answered with it (0: before the answer, as at
  // the start), as a busy manager runs its jobs once the calls before them are served; ListJobs
  // lists it meanwhile. A timer still active at a Reload whose service's file is gone fails, as
  // systemd's does ("Unit to trigger vanished").
  void setStopJobDelay(double seconds);
  // The same for a timer's start job (the timer starts, and gets its stamp, only when it runs); a
  // restart() drops the jobs not run yet, as a manager that ends does.
  void setStartJobDelay(double seconds);
  // The manager stops answering, as one stopped with SIGSTOP: from the first call of `method` on
  // (empty: from the next call), every call waits unanswered until resume(), which answers them in
  // the order they came, as the manager does once it runs again (a caller that gave up meanwhile
  // gets no answer, but what it asked is done).
  void stall(const std::string& method = {});
  void resume();
  // How many calls wait for resume().
  std::size_t heldCalls() const;
  // The manager leaves the bus (its name is free, and calls get "no such name") and comes back to it
  // with its units as they were, as a manager that ends and starts again; true when it has its name
  // again.
  void leaveTheBus();
  [[nodiscard]] bool returnToTheBus();

  // Fires what is due by `date` (see above), oldest first; the runs it made.
  std::vector<Run> elapse(platform::Date date);
  // The manager stops and starts again at `date` (see above); the runs of the timers that fired.
  std::vector<Run> restart(platform::Date date);

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool ownsName_ = false;
};

}  // namespace zorvel::test
