#pragma once

// Pins the place and the time of an application test: the time zone (Europe/Berlin, which has
// daylight saving) and the locale (en_US) are set in the environment before anything reads them,
// and a ScopedClock puts a clock moved by hand in place of the application's.

#include <cstdlib>
#include <ctime>

#include "app/DateUtilities.h"
#include "app/ZRVClock.h"
#include "platform/system/calendar.h"
#include "platform/system/date.h"
#include "support/manual_clock.h"

namespace zorvel::test {

inline constexpr const char* kPinnedTimeZone = "Europe/Berlin";

// Runs during static initialisation of every test program that includes this header, before
// ICU has read its defaults.
inline const bool kPlacePinned = [] {
  setenv("TZ", kPinnedTimeZone, 1);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  tzset();
  return true;
}();

// A date on the wall clock of the pinned zone.
inline platform::Date localDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  platform::DateComponents c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  return *DateUtilities::currentCalendar().dateFromComponents(c);
}

// Puts a manual clock in place of the application's until destroyed; set() and advance() move time
// (and fire the alarms they pass).
class ScopedClock {
 public:
  explicit ScopedClock(platform::Date start) : clock_(std::make_shared<ManualClock>(start)) {
    ZRVClock::setClock(clock_);
  }
  ~ScopedClock() { ZRVClock::setClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  void set(platform::Date date) { clock_->advanceTo(date); }
  void advance(double seconds) { clock_->advanceBy(seconds); }
  platform::Date now() const { return clock_->now(); }
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

 private:
  const std::shared_ptr<ManualClock> clock_;
};

}  // namespace zorvel::test
