/*
 * Tests Calendar and DateFormatter against instants computed by local helpers, so the expectations
 * do not depend on the code under test. Date values count seconds from 1 January 2001 UTC, as the
 * Date(0) cases show. utc() instead builds instants from days since 1970. The Calendar tests cover
 * fixed and summer-time zones, locale week rules, rollover when building dates, month-end clamping
 * when adding, truncating differences, unit ranges, settings and concurrent use of one instance.
 * The DateFormatter tests cover pattern round trips, fraction truncation, strict parsing, styles
 * and month symbols.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/calendar.h"

using platform::Calendar;
using platform::Date;
using platform::DateComponents;
using platform::DateFormatter;
using platform::DateFormatterStyle;
using namespace platform;  // CalendarUnit flags

namespace {

// Marks a component as not set. The tests use it both to leave fields out when building dates and
// to check that fields nobody asked for stay unset.
constexpr std::int64_t kUndefined = DateComponents::kUndefined;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), so expected
// instants are computed independently of the code under test.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Starts the year in March so the leap day falls at its end. January and February therefore
  // count as part of the previous year.
  y -= m <= 2;
  // An era is a 400-year block. Subtracting 399 makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  // Year within the era, from 0 to 399.
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, from 0 to 365. March becomes month 0, and the 153/5 step
  // produces the uneven month lengths, so 1 March gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Gives 365 days per year, plus one for every fourth year, minus one for every hundredth. The
  // 400-year rule is covered by the era.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080. Then 4*146097 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The instant of a UTC wall-clock time.
Date utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, double second = 0) {
  // Whole days become seconds and the clock time is added. A fractional second passes through, so
  // cases can check sub-second parts.
  double unix = static_cast<double>(daysFromCivil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
  return Date::fromTimeIntervalSince1970(unix);
}

// Fields that are not passed stay kUndefined, so the calendar must supply defaults for them.
DateComponents ymd(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h = kUndefined,
                   std::int64_t mi = kUndefined, std::int64_t s = kUndefined) {
  DateComponents c;
  c.year = y;
  c.month = m;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  return c;
}

// The six date and clock flags together: 4+8+16+32+64+128 gives 252.
constexpr CalendarUnits kDateAndTime =
    CalendarUnitYear | CalendarUnitMonth | CalendarUnitDay | CalendarUnitHour | CalendarUnitMinute | CalendarUnitSecond;

}  // namespace

// Pins each flag's numeric value so that combinations keep the same bits. The three week-related
// flags add 9728 to 252, giving 9980.
TEST(Calendar, UnitFlagsKeepTheirStoredNumbers) {
  EXPECT_EQ(CalendarUnitYear, 4u);
  EXPECT_EQ(CalendarUnitMonth, 8u);
  EXPECT_EQ(CalendarUnitDay, 16u);
  EXPECT_EQ(CalendarUnitHour, 32u);
  EXPECT_EQ(CalendarUnitMinute, 64u);
  EXPECT_EQ(CalendarUnitSecond, 128u);
  EXPECT_EQ(kDateAndTime, 252u);
  EXPECT_EQ(kDateAndTime | CalendarUnitWeekday | CalendarUnitWeekdayOrdinal | CalendarUnitWeekOfYear, 9980u);
}

// Weekday counts Sunday as 1, so 2 is Monday, 5 is Thursday and 7 is Saturday.
TEST(Calendar, ComponentsInFixedTimeZones) {
  struct Case {
    const char* zone;
    Date date;
    std::int64_t year, month, day, hour, minute, second, weekday, nanosecond;
  };
  // Date(-0.25) falls in the last second of 2000, giving second 59 with 750000000 nanoseconds. The
  // fraction is measured up from the whole second below, not toward zero.
  const Case cases[] = {
      {"UTC", Date(0), 2001, 1, 1, 0, 0, 0, 2, 0},
      {"Europe/Berlin", Date(0), 2001, 1, 1, 1, 0, 0, 2, 0},
      {"UTC", Date(-1), 2000, 12, 31, 23, 59, 59, 1, 0},
      {"UTC", Date(-0.25), 2000, 12, 31, 23, 59, 59, 1, 750000000},
      {"UTC", utc(2024, 2, 29, 12, 34, 56.5), 2024, 2, 29, 12, 34, 56, 5, 500000000},
      {"Europe/Berlin", utc(2024, 2, 29, 12, 34, 56.5), 2024, 2, 29, 13, 34, 56, 5, 500000000},
      // Summer time: two hours ahead; crossing midnight into the next local day.
      {"Europe/Berlin", utc(2023, 6, 30, 22, 30), 2023, 7, 1, 0, 30, 0, 7, 0},
      {"America/New_York", utc(2023, 1, 1, 3, 0), 2022, 12, 31, 22, 0, 0, 7, 0},
  };
  for (const auto& c : cases) {
    Calendar calendar(c.zone, "en_US_POSIX");
    // Weekday and nanosecond are requested on top of kDateAndTime. Era and week of year are not
    // requested, so they must stay kUndefined.
    auto parts = calendar.components(kDateAndTime | CalendarUnitWeekday | CalendarUnitNanosecond, c.date);
    SCOPED_TRACE(std::string(c.zone) + " " + c.date.description());
    EXPECT_EQ(parts.year, c.year);
    EXPECT_EQ(parts.month, c.month);
    EXPECT_EQ(parts.day, c.day);
    EXPECT_EQ(parts.hour, c.hour);
    EXPECT_EQ(parts.minute, c.minute);
    EXPECT_EQ(parts.second, c.second);
    EXPECT_EQ(parts.weekday, c.weekday);
    EXPECT_EQ(parts.nanosecond, c.nanosecond);
    EXPECT_EQ(parts.era, kUndefined);  // not asked for
    EXPECT_EQ(parts.weekOfYear, kUndefined);
    // Feeding the same components back must give the exact instant, which depends on the
    // nanosecond field carrying the fraction.
    EXPECT_EQ(calendar.dateFromComponents(parts), c.date);
  }
}

TEST(Calendar, WeekNumbersFollowTheLocale) {
  // 1 January 2023 is a Sunday: week 1 where weeks start on Sunday, the last week of 2022 in ISO weeks.
  Date newYear = utc(2023, 1, 1, 12);
  // Quarter is included to show that 1 January sits in quarter 1 whatever the locale's week rules.
  constexpr CalendarUnits units = CalendarUnitWeekOfYear | CalendarUnitYearForWeekOfYear | CalendarUnitWeekday |
                                  CalendarUnitWeekdayOrdinal | CalendarUnitQuarter;
  // In en_US weeks start on Sunday, so this Sunday opens week 1 of week-year 2023 and is the
  // month's first Sunday.
  Calendar us("UTC", "en_US");
  auto parts = us.components(units, newYear);
  EXPECT_EQ(us.firstWeekday(), 1);
  EXPECT_EQ(parts.weekOfYear, 1);
  EXPECT_EQ(parts.yearForWeekOfYear, 2023);
  EXPECT_EQ(parts.weekday, 1);
  EXPECT_EQ(parts.weekdayOrdinal, 1);
  EXPECT_EQ(parts.quarter, 1);

  // In de_DE weeks start on Monday, so the same Sunday closes week 52 of week-year 2022 while the
  // calendar year is still 2023.
  Calendar german("UTC", "de_DE");
  parts = german.components(units, newYear);
  EXPECT_EQ(german.firstWeekday(), 2);
  EXPECT_EQ(parts.weekOfYear, 52);
  EXPECT_EQ(parts.yearForWeekOfYear, 2022);
  EXPECT_EQ(german.component(CalendarUnitQuarter, utc(2023, 12, 31)), 4);
}

// Out-of-range fields roll into the next larger unit instead of being rejected. Month and day left
// undefined default to 1.
TEST(Calendar, DateFromComponentsRollsOverAndFillsDefaults) {
  Calendar calendar("UTC", "en_US_POSIX");
  struct Case {
    DateComponents components;
    Date expected;
  };
  const Case cases[] = {
      {ymd(2024, 3, 0), utc(2024, 2, 29)},            // day 0 is the previous month's last day
      {ymd(2023, 13, 1), utc(2024, 1, 1)},            // month 13 is January of the next year
      {ymd(2024, 1, 31, 24, 0, 0), utc(2024, 2, 1)},  // hour 24 is the next midnight
      {ymd(2024, 5, 1, 23, 59, 59), utc(2024, 5, 1, 23, 59, 59)},
      {ymd(2024, kUndefined, kUndefined), utc(2024, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar.dateFromComponents(c.components), c.expected) << c.expected.description();
  }

  // The second Tuesday of March 2024, by weekday and ordinal.
  DateComponents weekdayBased;
  // Day is left undefined, so weekday 3 (Tuesday) and ordinal 2 choose the date. March 2024 begins
  // on a Friday, so its Tuesdays are the 5th and the 12th.
  weekdayBased.year = 2024;
  weekdayBased.month = 3;
  weekdayBased.weekday = 3;
  weekdayBased.weekdayOrdinal = 2;
  EXPECT_EQ(calendar.dateFromComponents(weekdayBased), utc(2024, 3, 12));

  // A defined day wins over stale weekday fields (e.g. all fields read, then day changed to 1).
  auto all =
      calendar.components(kDateAndTime | CalendarUnitWeekday | CalendarUnitWeekdayOrdinal | CalendarUnitWeekOfYear,
                          utc(2024, 3, 20, 10, 15, 30));
  // all still holds the weekday and ordinal of 20 March, the third Wednesday. The test expects the
  // explicit day 1 to take precedence over them.
  all.day = 1;
  EXPECT_EQ(calendar.dateFromComponents(all), utc(2024, 3, 1, 10, 15, 30));

  DateComponents fraction = ymd(2024, 1, 1, 0, 0, 0);
  // Nanoseconds add a fraction to the seconds, so 250000000 gives 0.25.
  fraction.nanosecond = 250000000;
  EXPECT_EQ(calendar.dateFromComponents(fraction), utc(2024, 1, 1, 0, 0, 0.25));

  // A year of 2^40 yields an empty optional rather than a date, so callers must check for a value.
  EXPECT_FALSE(calendar.dateFromComponents(ymd(std::int64_t{1} << 40, 1, 1)).has_value());
}

// Adding months or years keeps the day and the time of day. If the target month is shorter, the
// day clamps to its last day.
TEST(Calendar, AddingMonthsAndYearsPinsToMonthEnd) {
  Calendar calendar("UTC", "en_US_POSIX");
  struct Case {
    Date start;
    CalendarUnit unit;
    std::int64_t amount;
    Date expected;
  };
  // 31 January + 13 months lands in February 2025 and clamps to 28. 29 February + 1 year clamps to
  // 28, but + 4 years stays on 29. A quarter is three months, so 31 January becomes 30 April, and
  // a week adds seven days.
  const Case cases[] = {
      {utc(2023, 1, 31, 9, 30), CalendarUnitMonth, 1, utc(2023, 2, 28, 9, 30)},
      {utc(2024, 1, 31, 9, 30), CalendarUnitMonth, 1, utc(2024, 2, 29, 9, 30)},
      {utc(2024, 3, 31), CalendarUnitMonth, -1, utc(2024, 2, 29)},
      {utc(2024, 8, 31), CalendarUnitMonth, 1, utc(2024, 9, 30)},
      {utc(2024, 12, 15), CalendarUnitMonth, 1, utc(2025, 1, 15)},
      {utc(2024, 1, 31), CalendarUnitMonth, 13, utc(2025, 2, 28)},
      {utc(2024, 2, 29), CalendarUnitYear, 1, utc(2025, 2, 28)},
      {utc(2024, 2, 29), CalendarUnitYear, 4, utc(2028, 2, 29)},
      {utc(2024, 2, 28), CalendarUnitDay, 2, utc(2024, 3, 1)},
      {utc(2023, 2, 28), CalendarUnitDay, 1, utc(2023, 3, 1)},
      {utc(2024, 1, 1), CalendarUnitDay, -1, utc(2023, 12, 31)},
      {utc(2024, 1, 1), CalendarUnitWeekOfYear, 2, utc(2024, 1, 15)},
      {utc(2024, 1, 31), CalendarUnitQuarter, 1, utc(2024, 4, 30)},
      {utc(2024, 1, 1), CalendarUnitSecond, 90, utc(2024, 1, 1, 0, 1, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar.dateByAddingUnit(c.unit, c.amount, c.start), c.expected)
        << c.start.description() << " + " << c.amount << " of unit " << c.unit;
  }

  // Several amounts apply largest first: 31 January + 1 month = 29 February, + 1 day = 1 March.
  DateComponents amounts;
  amounts.month = 1;
  amounts.day = 1;
  amounts.hour = 2;
  // Expected result: 31 January + 1 month clamps to 29 February, + 1 day gives 1 March, and + 2
  // hours gives 02:00.
  EXPECT_EQ(calendar.dateByAddingComponents(amounts, utc(2024, 1, 31)), utc(2024, 3, 1, 2));
  // The fraction of a second is kept.
  EXPECT_EQ(calendar.dateByAddingUnit(CalendarUnitDay, 1, utc(2024, 1, 1, 0, 0, 0.5)), utc(2024, 1, 2, 0, 0, 0.5));
  // An amount of 2^40 months gives an empty optional instead of a date.
  EXPECT_FALSE(calendar.dateByAddingUnit(CalendarUnitMonth, std::int64_t{1} << 40, utc(2024, 1, 1)).has_value());
}

// In a zone with summer time, adding a day keeps the wall-clock time, so the elapsed seconds
// change across a switch. Adding hours adds a fixed number of seconds.
TEST(Calendar, DaysAcrossDaylightSavingChangesKeepWallClockTime) {
  Calendar berlin("Europe/Berlin", "de_DE");
  // Spring: 30 March 2024 12:00 CET + 1 day = 31 March 12:00 CEST, only 23 hours later.
  Date springNoon = utc(2024, 3, 30, 11);
  Date next = berlin.dateByAddingUnit(CalendarUnitDay, 1, springNoon).value();
  EXPECT_EQ(next, utc(2024, 3, 31, 10));
  EXPECT_EQ(next.timeIntervalSince(springNoon), 23 * 3600.0);
  // Twenty-four hours are a fixed length: 13:00 local.
  Date hours = berlin.dateByAddingUnit(CalendarUnitHour, 24, springNoon).value();
  EXPECT_EQ(berlin.component(CalendarUnitHour, hours), 13);

  // Autumn: 26 October 2024 12:00 CEST + 1 day is 25 hours later.
  Date autumnNoon = utc(2024, 10, 26, 10);
  // Noon CEST to the next noon CET is 25 hours, because the clocks go back that night.
  EXPECT_EQ(berlin.dateByAddingUnit(CalendarUnitDay, 1, autumnNoon)->timeIntervalSince(autumnNoon), 25 * 3600.0);

  // Start of the short day and its length.
  Date dayStart = berlin.startOfDay(utc(2024, 3, 31, 20));
  EXPECT_EQ(dayStart, utc(2024, 3, 30, 23));
  EXPECT_EQ(berlin.startOfDay(utc(2024, 4, 1, 5)).timeIntervalSince(dayStart), 23 * 3600.0);
  // secondsFromGMT reports the offset in force at the given instant: 3600 before the switch and
  // 7200 after.
  EXPECT_EQ(berlin.secondsFromGMT(utc(2024, 3, 30, 12)), 3600);
  EXPECT_EQ(berlin.secondsFromGMT(utc(2024, 3, 31, 12)), 7200);

  // A skipped wall-clock time moves forward; a repeated one takes its first occurrence.
  EXPECT_EQ(berlin.dateFromComponents(ymd(2024, 3, 31, 2, 30, 0)), utc(2024, 3, 31, 1, 30));
  EXPECT_EQ(berlin.dateFromComponents(ymd(2024, 10, 27, 2, 30, 0)), utc(2024, 10, 27, 0, 30));
}

// startOfDay returns local midnight, or the first local time that exists when midnight is skipped.
TEST(Calendar, StartOfDayInFixedZones) {
  struct Case {
    const char* zone;
    Date date;
    Date expected;
  };
  // Date(-0.5) is half a second before 2001 UTC, so its day is 31 December 2000. 23:30 UTC on 29
  // February is 00:30 on 1 March in Berlin, and that day starts at 23:00 UTC.
  const Case cases[] = {
      {"UTC", utc(2024, 2, 29, 23, 59, 59.9), utc(2024, 2, 29)},
      {"UTC", utc(2024, 2, 29), utc(2024, 2, 29)},
      {"UTC", Date(-0.5), utc(2000, 12, 31)},
      {"Europe/Berlin", utc(2024, 2, 29, 23, 30), utc(2024, 2, 29, 23)},  // already 1 March in Berlin
      // São Paulo skipped midnight on 4 November 2018: the day began at 01:00 (-02:00).
      {"America/Sao_Paulo", utc(2018, 11, 4, 15), utc(2018, 11, 4, 3)},
  };
  for (const auto& c : cases) {
    Calendar calendar(c.zone);
    EXPECT_EQ(calendar.startOfDay(c.date), c.expected) << c.zone << " " << c.date.description();
  }
}

// components(units, from, to) counts whole units of each requested kind and truncates toward zero
// in both directions. Units nobody asked for stay undefined.
TEST(Calendar, DifferencesTruncateTowardZero) {
  Calendar calendar("UTC", "en_US_POSIX");
  struct Case {
    Date from, to;
    CalendarUnits units;
    DateComponents expected;
  };
  // Builds the expected result with only month, day and hour set.
  auto only = [](std::int64_t months, std::int64_t days, std::int64_t hours = kUndefined) {
    DateComponents c;
    c.month = months;
    c.day = days;
    c.hour = hours;
    return c;
  };
  // 47 hours is 1 day forward and -1 day backward, never -2. When hours are also requested, the
  // remaining 23 go there. 31 January to 1 March is 1 month (to 29 February, clamped) plus 1 day.
  // Equal dates give 0 for requested units, not undefined.
  const Case cases[] = {
      // 10:00 to 09:00 two days later is 47 hours: one whole day.
      {utc(2024, 5, 1, 10), utc(2024, 5, 3, 9), CalendarUnitDay, only(kUndefined, 1)},
      {utc(2024, 5, 3, 9), utc(2024, 5, 1, 10), CalendarUnitDay, only(kUndefined, -1)},
      {utc(2024, 5, 1, 10), utc(2024, 5, 3, 9), CalendarUnitDay | CalendarUnitHour, only(kUndefined, 1, 23)},
      {utc(2024, 1, 31), utc(2024, 3, 1), CalendarUnitMonth | CalendarUnitDay, only(1, 1)},
      {utc(2024, 1, 15), utc(2024, 1, 15), CalendarUnitMonth | CalendarUnitDay, only(0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar.components(c.units, c.from, c.to), c.expected)
        << c.from.description() << " -> " << c.to.description();
  }

  // From 29 February 2020, four years reach 29 February 2024 exactly. That leaves 0 months, 1 day
  // and the clock time 01:01:01.25, whose 0.25 s is 250000000 nanoseconds.
  auto parts =
      calendar.components(kDateAndTime | CalendarUnitNanosecond, utc(2020, 2, 29), utc(2024, 3, 1, 1, 1, 1.25));
  EXPECT_EQ(parts.year, 4);
  EXPECT_EQ(parts.month, 0);
  EXPECT_EQ(parts.day, 1);  // 29 February 2024 to 1 March
  EXPECT_EQ(parts.hour, 1);
  EXPECT_EQ(parts.minute, 1);
  EXPECT_EQ(parts.second, 1);
  EXPECT_EQ(parts.nanosecond, 250000000);

  // Across the spring change a calendar day is still one day.
  Calendar berlin("Europe/Berlin");
  // 11:00 UTC on 30 March to 10:00 UTC on 31 March is noon to noon in Berlin. That is one calendar
  // day but only 23 elapsed hours.
  EXPECT_EQ(berlin.components(CalendarUnitDay, utc(2024, 3, 30, 11), utc(2024, 3, 31, 10)).day, 1);
  EXPECT_EQ(berlin.components(CalendarUnitHour, utc(2024, 3, 30, 11), utc(2024, 3, 31, 10)).hour, 23);
}

// range(smaller, larger, date) gives the first value and the count of the smaller unit within the
// larger unit that contains date. Days and months start at 1, hours at 0.
TEST(Calendar, RangesOfUnits) {
  Calendar calendar("UTC");
  struct Case {
    CalendarUnit smaller, larger;
    Date date;
    std::int64_t location, length;
  };
  // Covers a leap and a common February, a 30-day month, the last second of a year and a 366-day
  // leap year. Weekdays within a week run 1 through 7.
  const Case cases[] = {
      {CalendarUnitDay, CalendarUnitMonth, utc(2024, 2, 10), 1, 29},
      {CalendarUnitDay, CalendarUnitMonth, utc(2023, 2, 10), 1, 28},
      {CalendarUnitDay, CalendarUnitMonth, utc(2023, 4, 30), 1, 30},
      {CalendarUnitDay, CalendarUnitMonth, utc(2023, 12, 31, 23, 59, 59), 1, 31},
      {CalendarUnitDay, CalendarUnitYear, utc(2024, 7, 1), 1, 366},
      {CalendarUnitMonth, CalendarUnitYear, utc(2024, 7, 1), 1, 12},
      {CalendarUnitHour, CalendarUnitDay, utc(2024, 7, 1), 0, 24},
      {CalendarUnitWeekday, CalendarUnitWeekOfYear, utc(2024, 7, 1), 1, 7},
  };
  for (const auto& c : cases) {
    auto range = calendar.range(c.smaller, c.larger, c.date);
    ASSERT_TRUE(range.has_value()) << c.smaller << " in " << c.larger;
    EXPECT_EQ(range->location, c.location);
    EXPECT_EQ(range->length, c.length) << c.smaller << " in " << c.larger << " at " << c.date.description();
  }
  // A larger unit inside a smaller one has no range, so the optional is empty.
  EXPECT_FALSE(calendar.range(CalendarUnitYear, CalendarUnitDay, utc(2024, 1, 1)).has_value());
}

TEST(Calendar, TimeZoneAndLocaleSettings) {
  Calendar calendar("Europe/Berlin", "de_DE");
  EXPECT_EQ(calendar.timeZoneIdentifier(), "Europe/Berlin");
  EXPECT_EQ(calendar.localeIdentifier(), "de_DE");
  // An unknown identifier is refused and leaves the current zone in place. The constructor falls
  // back to UTC for the same identifier.
  EXPECT_FALSE(calendar.setTimeZone("Nowhere/Atlantis"));
  EXPECT_EQ(calendar.timeZoneIdentifier(), "Europe/Berlin");
  EXPECT_TRUE(calendar.setTimeZone("UTC"));
  EXPECT_EQ(calendar.component(CalendarUnitHour, utc(2024, 1, 1, 5)), 5);

  // Switching locale changes week rules such as firstWeekday.
  calendar.setLocale("en_US");
  EXPECT_EQ(calendar.firstWeekday(), 1);
  EXPECT_EQ(calendar.timeZoneIdentifier(), "UTC");  // the locale change keeps the zone

  EXPECT_EQ(Calendar("Nowhere/Atlantis").timeZoneIdentifier(), "UTC");

  // Copies are independent.
  Calendar copy = calendar;
  ASSERT_TRUE(copy.setTimeZone("Asia/Tokyo"));
  EXPECT_EQ(calendar.timeZoneIdentifier(), "UTC");
  EXPECT_EQ(copy.component(CalendarUnitHour, utc(2024, 1, 1, 5)), 14);
}

// Four threads share one Calendar with no locking. Each round-trips 300 dates through components
// and dateFromComponents and checks that startOfDay never lies after the date.
TEST(Calendar, SharedCalendarIsSafeAcrossThreads) {
  Calendar calendar("Europe/Berlin");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Days stop at 28, so every generated month and day exists.
        Date date = utc(2020 + t, 1 + i % 12, 1 + i % 28, i % 24);
        auto parts = calendar.components(kDateAndTime, date);
        // mismatches is atomic because every thread may increment it.
        if (calendar.dateFromComponents(parts) != date) ++mismatches;
        if (calendar.startOfDay(date) > date) ++mismatches;
      }
    });
  }
  // All threads are joined before the count is read, so every increment is included.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Each pattern is formatted in its zone, parsed back to within a microsecond, and must be reported
// unchanged by dateFormat.
TEST(DateFormatter, FormatsAndParsesPatternsInZoneAndLocale) {
  struct Case {
    const char* pattern;
    const char* zone;
    Date date;
    const char* text;
  };
  // Quoted text such as '-' is copied literally, and 1.007 s shows as 007. 59.999 stays
  // 23:59:59:999 instead of rounding into the next year.
  const Case cases[] = {
      {"yyyy-MM-dd HH:mm:ss:SSS", "UTC", utc(2024, 2, 29, 12, 34, 56.5), "2024-02-29 12:34:56:500"},
      {"yyyy-MM-dd HH:mm:ss:SSS", "Europe/Berlin", utc(2024, 2, 29, 12, 34, 56.5), "2024-02-29 13:34:56:500"},
      {"yyyy/MM/dd HH:mm:ss:SSS", "Europe/Berlin", utc(2023, 6, 30, 22, 30, 1.007), "2023/07/01 00:30:01:007"},
      {"yyyy'-'MM'-'dd' 'HH'-'mm'", "GMT", utc(2017, 5, 1, 12, 30), "2017-05-01 12-30"},
      {"yyyy-MM-dd HH:mm:ss:SSS", "UTC", utc(1999, 12, 31, 23, 59, 59.999), "1999-12-31 23:59:59:999"},
  };
  for (const auto& c : cases) {
    DateFormatter formatter(c.pattern, "en_US_POSIX", c.zone);
    EXPECT_EQ(formatter.stringFromDate(c.date), c.text);
    auto parsed = formatter.dateFromString(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_NEAR(parsed->timeIntervalSince(c.date), 0, 1e-6) << c.text;
    EXPECT_EQ(formatter.dateFormat(), c.pattern);
  }
}

// SSS truncates, so 0.1239 shows 123 and 59.9999 shows 999 without rolling the minute. 0.123 has
// no exact binary form yet must still show 123. Date(-0.5) is 23:59:59.5 of the previous day.
TEST(DateFormatter, TruncatesFractionsWithoutBinaryRoundingErrors) {
  DateFormatter formatter("ss:SSS", "en_US_POSIX", "UTC");
  EXPECT_EQ(formatter.stringFromDate(Date(0.123)), "00:123");
  EXPECT_EQ(formatter.stringFromDate(Date(0.1239)), "00:123");
  EXPECT_EQ(formatter.stringFromDate(Date(59.9999)), "59:999");
  EXPECT_EQ(formatter.stringFromDate(Date(-0.5)), "59:500");
}

TEST(DateFormatter, ParsingRejectsMismatches) {
  DateFormatter formatter("yyyy'-'MM'-'dd' 'HH'-'mm'", "en_US_POSIX", "GMT");
  // Parsing is strict. Missing or trailing text, a month, day or hour out of range, and a
  // different separator all fail instead of being adjusted.
  const char* invalid[] = {
      "",
      "garbage",
      "2017-05-01",
      "2017-05-01 12-30 2",
      "2017-05-01 12-30x",
      "2017-13-01 12-30",
      "2017-02-30 12-30",
      "2017-05-01 25-00",
      "2017/05/01 12-30",
  };
  for (const char* text : invalid) EXPECT_FALSE(formatter.dateFromString(text).has_value()) << text;

  // A default formatter has neither pattern nor styles, so it formats to an empty string and
  // parses nothing.
  DateFormatter empty;
  EXPECT_EQ(empty.stringFromDate(Date(0)), "");
  EXPECT_FALSE(empty.dateFromString("2017").has_value());
}

TEST(DateFormatter, StylesAndMonthSymbols) {
  DateFormatter formatter;
  formatter.setLocale("en_US");
  EXPECT_TRUE(formatter.setTimeZone("UTC"));
  EXPECT_FALSE(formatter.setTimeZone("Nowhere/Atlantis"));
  EXPECT_EQ(formatter.timeZoneIdentifier(), "UTC");
  // Styles choose locale formats. With a time style set, the output contains 12:34 and dateFormat
  // reports a non-empty pattern.
  formatter.setDateStyle(DateFormatterStyle::Medium);
  EXPECT_EQ(formatter.stringFromDate(utc(2024, 2, 29, 12, 34)), "Feb 29, 2024");
  formatter.setDateStyle(DateFormatterStyle::Long);
  EXPECT_EQ(formatter.stringFromDate(utc(2024, 2, 29, 12, 34)), "February 29, 2024");
  formatter.setTimeStyle(DateFormatterStyle::Short);
  EXPECT_THAT(formatter.stringFromDate(utc(2024, 2, 29, 12, 34)), ::testing::HasSubstr("12:34"));
  EXPECT_FALSE(formatter.dateFormat().empty());
  // A pattern replaces the styles.
  formatter.setDateFormat("yyyy");
  // After setDateFormat, the date style reads None.
  EXPECT_EQ(formatter.dateStyle(), DateFormatterStyle::None);
  EXPECT_EQ(formatter.stringFromDate(utc(2024, 2, 29)), "2024");

  EXPECT_THAT(formatter.shortMonthSymbols(), ::testing::ElementsAre("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                                                    "Aug", "Sep", "Oct", "Nov", "Dec"));
  formatter.setLocale("de_DE");
  // Month symbols follow the locale, so the third short German month is März.
  EXPECT_EQ(formatter.shortMonthSymbols().at(2), "März");

  // With no date style and no time style the result is empty. Any style produces text.
  EXPECT_EQ(DateFormatter::localizedString(Date(0), DateFormatterStyle::None, DateFormatterStyle::None), "");
  EXPECT_FALSE(DateFormatter::localizedString(Date(0), DateFormatterStyle::Short, DateFormatterStyle::None).empty());
}

// Four threads share one formatter. Each round trip must keep the milliseconds from 0.001 * i to
// within a microsecond.
TEST(DateFormatter, SharedFormatterIsSafeAcrossThreads) {
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss:SSS", "en_US_POSIX", "Europe/Berlin");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // i stays below 300, so the fraction reaches at most 0.299 s and i % 60 keeps minutes
        // between 0 and 59.
        Date date = utc(2020 + t, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 0.001 * i);
        auto parsed = formatter.dateFromString(formatter.stringFromDate(date));
        if (!parsed || std::abs(parsed->timeIntervalSince(date)) > 1e-6) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
