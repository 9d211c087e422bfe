#pragma once

// Activities: what keeps the system from sleeping or shutting down while the kits prepare and
// send a report or an event log. On Linux an activity holds a logind inhibitor lock
// (org.freedesktop.login1.Manager.Inhibit on the system bus, what "sleep:shutdown", mode
// "delay", who the application's display name, why the activity's reason): logind holds a
// sleep or a shutdown back, up to its configured delay, until the lock's descriptor is closed,
// which ending the activity does. "delay" rather than "block": a report is worth a few seconds
// of the user's shutdown, never the shutdown itself, and it needs no authorisation.
//
// Where no logind answers (no system bus, no login manager on it, a refusal, no answer within a
// second) the activity is a plain one: it holds nothing and the work goes on unprotected, as it
// would without the activity. The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the
// standard one; the activities share one connection to it, made again when it closed.
//
// Options are kept as the kits give them (sudden and automatic termination disabled, background);
// nothing on Linux ends an application on its own, so they change nothing here.
//
// Threads: begin and end on any thread; an activity is ended once (a second end, and the
// destructor after an end, do nothing). Off the main thread begin() waits for logind's answer (at
// most a second), so the work that follows is covered from its start. On the main thread it never
// waits: the request goes out from a global queue, and the lock is held from when logind's answer
// comes (a lock that comes after the activity ended is released at once); until then the activity
// holds nothing. The lock's state is under the activity's own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

inline constexpr std::uint64_t kHBRActivitySuddenTerminationDisabled = 0x4000;
inline constexpr std::uint64_t kHBRActivityAutomaticTerminationDisabled = 0x8000;
inline constexpr std::uint64_t kHBRActivityBackground = 0xFF;

class HBRActivity {
 public:
  static std::unique_ptr<HBRActivity> begin(std::string reason, std::uint64_t options);
  // Begins an activity, runs the block, ends the activity.
  static void perform(std::string reason, std::uint64_t options, const std::function<void()>& block);

  ~HBRActivity();
  HBRActivity(const HBRActivity&) = delete;
  HBRActivity& operator=(const HBRActivity&) = delete;

  const std::string& reason() const { return reason_; }
  std::uint64_t options() const { return options_; }
  // Whether logind granted the lock (and it is not released yet).
  bool holdsInhibitorLock() const;
  void end();

  struct Lock;

 private:
  HBRActivity(std::string reason, std::uint64_t options);

  const std::string reason_;
  const std::uint64_t options_;
  // Shared with a request still waiting for logind's answer (begun on the main thread).
  const std::shared_ptr<Lock> lock_;
};
