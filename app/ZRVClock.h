#pragma once

// The application's clock: the current date that the main timer sends, that the countdown
// counter and the edit validator compare with, that the date utilities count from and that new
// model objects are stamped with. It is the system clock (platform/dispatch/clock.h) unless another
// is put in place (tests put a manual one; builds made for the tests can start from a chosen date).
//
// Threads: any thread may read or replace the clock; a reader sees the old or the new clock, never
// a torn one.

#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/system/date.h"

class ZRVClock {
 public:
  // The current date of the clock in place.
  static platform::Date now();
  // The clock in place.
  static std::shared_ptr<platform::Clock> clock();
  // Replaces the clock for the whole process; null restores the system clock.
  static void setClock(std::shared_ptr<platform::Clock> clock);

  // A clock that reads `start` now and runs on from there at the pace of `base` (null: the system
  // clock); its alarms are set on `base`, shifted by the same amount.
  static std::shared_ptr<platform::Clock> startingAt(platform::Date start,
                                                     std::shared_ptr<platform::Clock> base = nullptr);
};
