// The countdown counter and the editor's validator.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ZRVMainEditEventValidator.h"
#include "app/ZRVMainItemCounter.h"
#include "app/model/ZRVEvent.h"
#include "app_test_support.h"

namespace {

using platform::Date;
using zorvel::test::localDate;
using zorvel::test::ScopedClock;

// A fresh event with only its date set; nullopt gives the dateless event that the counter and the
// validator must handle.
std::shared_ptr<ZRVEvent> eventAt(std::optional<Date> date) {
  auto event = platform::make<ZRVEvent>();
  event->setDate(date);
  return event;
}

TEST(MainItemCounter, SplitsTheTimeLeftIntoFixedYearsDaysHoursMinutesSeconds) {
  const Date now = localDate(2024, 3, 30, 12);  // the counter ignores the daylight-saving change ahead
  struct Case {
    const char* what;
    double ahead;
    std::int64_t years, days, hours, minutes, seconds;
  };
  // A counter year is 31,556,926 s. One second less leaves 31,556,925 − 365 × 86,400 = 20,925 s,
  // which is 5 h, 48 min and 45 s. Fractions are truncated (1.9 gives 1, 59.999 gives 59), and a
  // time in the past clamps to zero.
  const Case cases[] = {
      {"1.9 s drops the fraction", 1.9, 0, 0, 0, 0, 1},
      {"exactly now", 0, 0, 0, 0, 0, 0},
      {"in the past", -5000, 0, 0, 0, 0, 0},
      {"0.4 s is nothing left to show", 0.4, 0, 0, 0, 0, 0},
      {"one counter year", 31556926, 1, 0, 0, 0, 0},
      {"a second short of a year", 31556925, 0, 365, 5, 48, 45},
      {"a day across spring-forward is 86,400 s", 86400, 0, 1, 0, 0, 0},
      {"mixed", 2 * 31556926.0 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6, 2, 3, 4, 5, 6},
      {"59 s", 59.999, 0, 0, 0, 0, 59},
  };
  for (const Case& c : cases) {
    // Each case builds a new counter at now plus `ahead`, so no value carries over from one case
    // to the next.
    ZRVMainItemCounter counter(*eventAt(now.addingTimeInterval(c.ahead)));
    counter.updateWithCurrentDate(now);
    EXPECT_EQ(counter.years(), c.years) << c.what;
    EXPECT_EQ(counter.days(), c.days) << c.what;
    EXPECT_EQ(counter.hours(), c.hours) << c.what;
    EXPECT_EQ(counter.minutes(), c.minutes) << c.what;
    EXPECT_EQ(counter.seconds(), c.seconds) << c.what;
  }
}

TEST(MainItemCounter, MissingDatesTargetsAndStrings) {
  const Date now = localDate(2024, 1, 1);
  // 123 days and 5 s ahead: days print unpadded as "123", while seconds and hours are padded to
  // two digits.
  ZRVMainItemCounter counter(*eventAt(now.addingTimeInterval(123 * 86400.0 + 5)));
  counter.updateWithCurrentDate(now);
  EXPECT_EQ(counter.stringValueForUnitType(ZRVMainItemCounterUnitSeconds), "05");
  EXPECT_EQ(counter.stringValueForUnitType(ZRVMainItemCounterUnitDays), "123");
  EXPECT_EQ(counter.stringValueForUnitType(ZRVMainItemCounterUnitHours), "00");
  EXPECT_EQ(counter.stringValueForUnitType(5), "00");
  EXPECT_EQ(counter.valueForUnitType(99), 0);

  // The old values stay until a nil date zeroes them.
  counter.updateWithCurrentDate(std::nullopt);
  EXPECT_EQ(counter.days(), 0);
  EXPECT_EQ(counter.seconds(), 0);

  // A new target replaces the old one; no target keeps it.
  counter.updateWithCurrentDate(now, now.addingTimeInterval(61));
  EXPECT_EQ(counter.minutes(), 1);
  EXPECT_EQ(counter.seconds(), 1);
  counter.updateWithCurrentDate(now.addingTimeInterval(1), std::nullopt);
  EXPECT_EQ(counter.minutes(), 1);
  EXPECT_EQ(counter.seconds(), 0);

  // A dateless event zeroes even a value set by hand on its next update.
  ZRVMainItemCounter dateless(*eventAt(std::nullopt));
  dateless.setSeconds(9);
  dateless.updateWithCurrentDate(now);
  EXPECT_EQ(dateless.seconds(), 0);
}

TEST(MainEditEventValidator, SavingNeedsANameAndAFutureDate) {
  ScopedClock clock(localDate(2024, 6, 1, 12));
  auto event = eventAt(clock.now().addingTimeInterval(60));
  ZRVMainEditEventValidator validator(*event);
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<Date> date;
    bool saveable;
    unsigned refusals;  // why not
  };
  // Refusals are bit flags, so one event can carry both, as the last case shows.
  constexpr unsigned kNoName = ZRVMainEditEventSaveRefusalNoName;
  constexpr unsigned kPast = ZRVMainEditEventSaveRefusalNotInFuture;
  // Only a missing or empty name counts as no name, so a single space passes. The date must be
  // strictly after the clock: now itself is refused, and a millisecond later is accepted.
  const Case cases[] = {
      {"no name", std::nullopt, clock.now().addingTimeInterval(60), false, kNoName},
      {"empty name", "", clock.now().addingTimeInterval(60), false, kNoName},
      {"a name of one space", " ", clock.now().addingTimeInterval(60), true, 0},
      {"date now", "Party", clock.now(), false, kPast},
      {"date a moment ago", "Party", clock.now().addingTimeInterval(-0.001), false, kPast},
      {"no date", "Party", std::nullopt, false, kPast},
      {"a millisecond ahead", "Party", clock.now().addingTimeInterval(0.001), true, 0},
      {"no name and a date passed", "", clock.now().addingTimeInterval(-60), false, kNoName | kPast},
  };
  // One validator and one event serve every case; each case overwrites both the name and the date,
  // so nothing leaks from the case before.
  for (const Case& c : cases) {
    event->setName(c.name);
    event->setDate(c.date);
    EXPECT_EQ(validator.isEventCanBeSaved(*event), c.saveable) << c.what;
    EXPECT_EQ(validator.saveRefusals(*event), c.refusals) << c.what;
  }
}

TEST(MainEditEventValidator, ChangesAndDeletion) {
  auto event = platform::make<ZRVEvent>();
  event->setName("Trip");
  ZRVMainEditEventValidator validator(*event);
  EXPECT_NE(validator.initialEvent().get(), event.get());  // a copy, not the event

  // The edit starts as a copy of the original, so every field compares equal until one is set.
  auto edited = std::static_pointer_cast<ZRVEvent>(event->copy());
  EXPECT_FALSE(validator.isEventHasChanges(*edited));  // missing link on both sides is no change
  edited->setName("Trip");                             // the same value again
  EXPECT_FALSE(validator.isEventHasChanges(*edited));
  edited->setLink("https://example.org");
  EXPECT_TRUE(validator.isEventHasChanges(*edited));
  edited->setLink(std::nullopt);
  // updatedAt is compared too: one second later counts as a change, even with the link restored.
  edited->setUpdatedAt(edited->updatedAt()->addingTimeInterval(1));
  EXPECT_TRUE(validator.isEventHasChanges(*edited));
  // The validator compares against its own copy taken at construction, so changing the live event
  // afterwards has no effect on it.
  event->setName("changed after the validator was made");
  EXPECT_FALSE(validator.isEventHasChanges(*std::static_pointer_cast<ZRVEvent>(validator.initialEvent()->copy())));

  // Only the adding state refuses deletion; every other state tried here allows it.
  for (std::uint64_t state = 0; state <= 4; ++state) {
    edited->setState(state);
    EXPECT_EQ(validator.isEventCanBeDeleted(*edited), state != ZRVEventStateAdding) << state;
  }
}

}  // namespace
