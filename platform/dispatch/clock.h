#pragma once

// The time that code which waits for dates goes by: now() and one-shot alarms. Code that is handed
// a Clock instead of reading the wall clock itself lets the program and its tests choose the time;
// tests move theirs by hand (tests/support/manual_clock.h).
//
// Clock::system() is the wall clock (Date::now()); its alarms are one-shot dispatch timer sources
// on the wall clock, so a date that the system's time jumps past (a suspend, a clock change) fires
// then, not a measured delay later.
//
// Failure: none; a date already reached fires at once.
// Threads: every call of a Clock or an Alarm may be made from any thread.

#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/system/date.h"

namespace platform {

// A pending Clock::runAt.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // The block does not start after this returns (one already running finishes).
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  // Queues `block` on `queue` once, when now() has reached `date` (at once when it has). Keep the
  // alarm until it has fired: the system clock cancels an alarm whose last reference goes.
  [[nodiscard]] virtual std::shared_ptr<Alarm> runAt(Date date, DispatchQueuePtr queue, DispatchBlock block) = 0;

  // The wall clock; one instance per process.
  static const std::shared_ptr<Clock>& system();
};

}  // namespace platform
