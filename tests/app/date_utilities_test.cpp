// Date utilities in Europe/Berlin (daylight saving begins 2024-03-31 02:00 and ends 2024-10-27
// 03:00) and en_US, with the clock pinned.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/DateUtilities.h"
#include "app_test_support.h"

namespace {

using platform::Date;
using zorvel::test::localDate;
using zorvel::test::ScopedClock;
namespace du = DateUtilities;

// Formats a present date as "yyyy-MM-dd HH:mm:ss" and an empty optional as "nil", so each
// expectation compares readable text and a refused result shows plainly in a failure.
std::string text(std::optional<Date> date) {
  return date ? du::stringWithFormat(*date, "yyyy-MM-dd HH:mm:ss") : std::string("nil");
}
// Lets plain Date results go through the same formatting as optional ones without the call sites
// wrapping them.
std::string text(Date date) { return text(std::optional<Date>(date)); }

// Checks the pinned zone and the en_US medium form first, since the wall-clock texts in the other
// tests are only right under both.
TEST(DateUtilities, TheTestPlaceIsPinned) {
  EXPECT_EQ(du::currentCalendar().timeZoneIdentifier(), "Europe/Berlin");
  EXPECT_EQ(du::mediumDateString(localDate(2024, 3, 10, 9)), "Mar 10, 2024");
}

// Day, month and year steps keep the time on the wall clock even when the day in between has 23 or
// 25 hours, and land on the last day of a shorter month instead of spilling into the next.
TEST(DateUtilities, CalendarArithmeticKeepsWallClockAndClampsMonthEnds) {
  struct Case {
    const char* what;
    std::optional<Date> result;
    const char* expected;
  };
  // Each result is computed while the array is built, so every case holds an already-evaluated
  // value that the loop only compares.
  const Case cases[] = {
      {"day across spring-forward is 23 hours", du::dateByAddingDays(localDate(2024, 3, 30, 12), 1),
       "2024-03-31 12:00:00"},
      {"day across fall-back is 25 hours", du::dateByAddingDays(localDate(2024, 10, 26, 12), 1), "2024-10-27 12:00:00"},
      {"subtracting a day back over spring-forward", du::dateBySubtractingDays(localDate(2024, 4, 1, 0, 30), 2),
       "2024-03-30 00:30:00"},
      {"month after 31 January", du::dateByAddingMonths(localDate(2024, 1, 31, 8), 1), "2024-02-29 08:00:00"},
      {"month before 31 March, common year", du::dateBySubtractingMonths(localDate(2023, 3, 31, 8), 1),
       "2023-02-28 08:00:00"},
      {"year after 29 February", du::dateByAddingYears(localDate(2024, 2, 29), 1), "2025-02-28 00:00:00"},
      {"day across the year end", du::dateByAddingDays(localDate(2024, 12, 31, 23, 59, 59), 1), "2025-01-01 23:59:59"},
      {"zero months", du::dateByAddingMonths(localDate(2024, 5, 31, 1, 2, 3), 0), "2024-05-31 01:02:03"},
  };
  // Streaming the case's description names the failing case among the eight.
  for (const Case& c : cases) EXPECT_EQ(text(c.result), c.expected) << c.what;

  // Hours are fixed lengths: across spring-forward 24 hours land an hour later on the wall clock.
  EXPECT_EQ(text(du::dateByAddingHours(localDate(2024, 3, 30, 12), 24)), "2024-03-31 13:00:00");
  // 03:00 on 31 March is the first wall time after the clocks skip from 02:00, so one fixed minute
  // back is 01:59; 02:59 does not exist that day.
  EXPECT_EQ(text(du::dateBySubtractingMinutes(localDate(2024, 3, 31, 3, 0), 1)), "2024-03-31 01:59:00");
  // 90 seconds from midnight are 0 hours, 1 minute and 30 seconds.
  EXPECT_EQ(du::dateByAddingSeconds(localDate(2024, 1, 1), 90), localDate(2024, 1, 1, 0, 1, 30));
  // Subtracting a negative amount moves forward: minus -2 hours from midnight is 02:00.
  EXPECT_EQ(du::dateBySubtractingHours(localDate(2024, 1, 1), -2), localDate(2024, 1, 1, 2));
  // Amounts no calendar can hold give nothing rather than a wrong date.
  for (std::int64_t absurd : {INT64_MAX, INT64_MIN, std::int64_t{1} << 40}) {
    EXPECT_FALSE(du::dateByAddingYears(localDate(2024, 1, 1), absurd).has_value()) << absurd;
    // The list includes INT64_MIN, whose negation does not fit in int64, so the subtracting
    // direction must refuse it as well as the adding one.
    EXPECT_FALSE(du::dateBySubtractingDays(localDate(2024, 1, 1), absurd).has_value()) << absurd;
  }
}

// Start, end and month-start moves on days whose length is not 24 hours.
TEST(DateUtilities, PartsOfADayAcrossDaylightSavingAndMonthEnds) {
  // 14:35:27 falls after the 02:00 skip on this 23-hour day.
  Date afternoon = localDate(2024, 3, 31, 14, 35, 27);  // the spring-forward day
  // The start of day is midnight of the same calendar day, not 24 fixed hours before any time.
  EXPECT_EQ(text(du::dateAtStartOfDay(afternoon)), "2024-03-31 00:00:00");
  // Only hours and minutes are cleared here; the 27 seconds stay.
  EXPECT_EQ(text(du::dateAtStartOfDayIgnoreSeconds(afternoon)), "2024-03-31 00:00:27");
  // 27 October has 25 hours, yet the end of day is still 23:59:59 of that calendar day.
  EXPECT_EQ(text(du::dateAtEndOfDay(localDate(2024, 10, 27, 1))), "2024-10-27 23:59:59");
  // Moving to the first of the month keeps the time of day, 14:35:27.
  EXPECT_EQ(text(du::dateAtBeginOfMonth(afternoon)), "2024-03-01 14:35:27");
  // The fraction of a second goes with the fields that are set.
  EXPECT_EQ(du::dateAtStartOfDay(afternoon.addingTimeInterval(0.75)), localDate(2024, 3, 31));

  // The first date gives the calendar day (2 May 2024) and the second gives the time (18:30:00).
  EXPECT_EQ(text(du::replaceTimePart(localDate(2024, 5, 2, 7, 5, 9), localDate(2023, 11, 20, 18, 30, 0))),
            "2024-05-02 18:30:00");
  // The reverse split: the day comes from the second date (20 November 2023) and the time from the
  // first (07:05:09).
  EXPECT_EQ(text(du::replaceDatePart(localDate(2024, 5, 2, 7, 5, 9), localDate(2023, 11, 20, 18, 30, 0))),
            "2023-11-20 07:05:09");
  // A time the clocks skip resolves to the same distance after the change.
  EXPECT_EQ(text(du::replaceTimePart(localDate(2024, 3, 31, 12), localDate(2024, 1, 1, 2, 30))), "2024-03-31 03:30:00");
  // 31 January takes a February date part's day, not a clamped one.
  EXPECT_EQ(text(du::replaceDatePart(localDate(2024, 1, 31, 6), localDate(2024, 2, 29, 23))), "2024-02-29 06:00:00");
}

TEST(DateUtilities, DifferencesTruncateTowardZero) {
  // With 09:00 on 12 June, this is 47 hours apart: less than 2 whole days.
  Date tenToday = localDate(2024, 6, 10, 10);
  Date nineDayAfterTomorrow = localDate(2024, 6, 12, 9);
  struct Case {
    const char* what;
    std::int64_t actual;
    std::int64_t expected;
  };
  // The first date is the receiver; "before" counts from it to the argument, "after" from the
  // argument to it, so swapping the two flips the sign.
  const Case cases[] = {
      {"47 hours are 1 day", du::daysBeforeDate(tenToday, nineDayAfterTomorrow), 1},
      {"a later receiver counts negative", du::daysBeforeDate(nineDayAfterTomorrow, tenToday), -1},
      {"days after", du::daysAfterDate(nineDayAfterTomorrow, tenToday), 1},
      {"hours after", du::hoursAfterDate(nineDayAfterTomorrow, tenToday), 47},
      {"hours before, negative", du::hoursBeforeDate(nineDayAfterTomorrow, tenToday), -47},
      {"59.9 s is 0 minutes", du::minutesAfterDate(tenToday.addingTimeInterval(59.9), tenToday), 0},
      {"-61 s is -1 minute", du::minutesAfterDate(tenToday.addingTimeInterval(-61), tenToday), -1},
      {"minutes before", du::minutesBeforeDate(tenToday, tenToday.addingTimeInterval(150)), 2},
      {"spring-forward day has 23 hours", du::hoursAfterDate(localDate(2024, 4, 1), localDate(2024, 3, 31)), 23},
      {"...so it is 0 fixed days", du::daysAfterDate(localDate(2024, 4, 1), localDate(2024, 3, 31)), 0},
      {"...but 1 calendar day", du::distanceInDaysToDate(localDate(2024, 3, 31), localDate(2024, 4, 1)), 1},
      {"end of day counts in full",
       du::distanceInDaysToDate(localDate(2024, 6, 10), localDate(2024, 6, 12, 23, 59, 59)), 3},
      {"a second before is not the end",
       du::distanceInDaysToDate(localDate(2024, 6, 10), localDate(2024, 6, 12, 23, 59, 58)), 2},
      {"backwards", du::distanceInDaysToDate(localDate(2024, 6, 12, 10), localDate(2024, 6, 10, 10)), -2},
      {"leap February", du::daysInMonth(localDate(2024, 2, 10)), 29},
      {"common February", du::daysInMonth(localDate(2023, 2, 10)), 28},
      {"April", du::daysInMonth(localDate(2024, 4, 30, 23)), 30},
  };
  // Streaming the description names the failing case.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  // From 10 February 12:00 to 12 March 13:04:05 is 1 month (to 10 March), then 2 days, 1 hour, 4
  // minutes and 5 seconds, which the checks below read field by field.
  platform::DateComponents offset =
      du::componentsWithOffsetFromDate(localDate(2024, 3, 12, 13, 4, 5), localDate(2024, 2, 10, 12));
  EXPECT_EQ(offset.month, 1);
  EXPECT_EQ(offset.day, 2);
  EXPECT_EQ(offset.hour, 1);
  EXPECT_EQ(offset.minute, 4);
  EXPECT_EQ(offset.second, 5);
}

TEST(DateUtilities, ComparisonsAgainstThePinnedNow) {
  // Pins the clock to Wednesday 31 January 2024, 10:00 in Berlin, for every "now"-based call in
  // this test.
  ScopedClock clock(localDate(2024, 1, 31, 10));  // a Wednesday
  struct Case {
    const char* what;
    bool actual;
    bool expected;
  };
  // Taken from the clock so the equal-date cases use the same instant the utilities treat as now.
  Date now = clock.now();
  const Case cases[] = {
      {"equal dates are not earlier", du::isEarlierThanDate(now, now), false},
      {"equal dates are not later", du::isLaterThanDate(now, now), false},
      {"a second ahead is in the future", du::isInFuture(now.addingTimeInterval(1)), true},
      {"now is not in the past", du::isInPast(now), false},
      {"late tonight is today", du::isToday(localDate(2024, 1, 31, 23, 59, 59)), true},
      {"midnight is tomorrow", du::isTomorrow(localDate(2024, 2, 1)), true},
      {"yesterday morning", du::isYesterday(localDate(2024, 1, 30, 0, 0, 1)), true},
      {"a month after 31 January is February", du::isNextMonth(localDate(2024, 2, 15)), true},
      {"last month", du::isLastMonth(localDate(2023, 12, 1)), true},
      {"this month", du::isThisMonth(localDate(2024, 1, 1)), true},
      {"same month, other year", du::isSameMonthAsDate(localDate(2023, 1, 31), now), false},
      {"next year", du::isNextYear(localDate(2025, 12, 31)), true},
      {"last year", du::isLastYear(localDate(2023, 1, 1)), true},
      {"this year", du::isThisYear(localDate(2024, 12, 31, 23)), true},
      {"this week", du::isThisWeek(localDate(2024, 2, 2)), true},
      {"next week", du::isNextWeek(localDate(2024, 2, 5)), true},
      {"last week", du::isLastWeek(localDate(2024, 1, 25)), true},
      {"week 1 of two years differs", du::isSameWeekAsDate(localDate(2024, 1, 2), localDate(2025, 1, 2)), false},
      {"a week across the year end", du::isSameWeekAsDate(localDate(2024, 12, 30), localDate(2025, 1, 3)), true},
      {"ignoring time", du::isEqualToDateIgnoringTime(localDate(2024, 3, 31, 0, 0, 1), localDate(2024, 3, 31, 23)),
       true},
      {"Saturday is weekend", du::isTypicallyWeekend(localDate(2024, 3, 9)), true},
      {"Sunday is weekend", du::isTypicallyWeekend(localDate(2024, 3, 10)), true},
      {"Monday is a workday", du::isTypicallyWorkday(localDate(2024, 3, 11)), true},
  };
  // Streaming the description names the failing case.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  // These helpers keep now's time of day: tomorrow is 1 February at 10:00, and 31 days back from
  // 31 January is 31 December 2023 at 10:00.
  EXPECT_EQ(text(du::dateTomorrow()), "2024-02-01 10:00:00");
  EXPECT_EQ(text(du::dateWithDaysBeforeNow(31)), "2023-12-31 10:00:00");
  EXPECT_EQ(du::dateWithHoursFromNow(2), localDate(2024, 1, 31, 12));
  // 61 minutes before 10:00 is 08:59.
  EXPECT_EQ(du::dateWithMinutesBeforeNow(61), localDate(2024, 1, 31, 8, 59));
  // A second before half past still rounds down to 10; at exactly 10:30 the nearest hour is 11, so
  // half rounds up.
  clock.set(localDate(2024, 1, 31, 10, 29, 59));
  EXPECT_EQ(du::nearestHour(), 10);
  clock.set(localDate(2024, 1, 31, 10, 30));
  EXPECT_EQ(du::nearestHour(), 11);
}

TEST(DateUtilities, ReadOutsAndTexts) {
  // 7 March is the first Thursday, so this is the second.
  Date date = localDate(2024, 3, 14, 15, 9, 26);  // the second Thursday of March
  EXPECT_EQ(du::year(date), 2024);
  EXPECT_EQ(du::month(date), 3);
  EXPECT_EQ(du::day(date), 14);
  EXPECT_EQ(du::hour(date), 15);
  EXPECT_EQ(du::minute(date), 9);
  EXPECT_EQ(du::seconds(date), 26);
  // Thursday reads as 5, so weekdays count from Sunday as 1.
  EXPECT_EQ(du::weekday(date), 5);
  EXPECT_EQ(du::nthWeekday(date), 2);
  EXPECT_EQ(du::week(date), 11);

  // Month names come back as lower-case three-letter abbreviations, "sep" rather than "sept".
  EXPECT_EQ(du::monthName(date), "mar");
  EXPECT_EQ(du::monthName(localDate(2024, 9, 1)), "sep");
  EXPECT_EQ(du::stringWithFormat(date, "EEE d MMM HH:mm"), "Thu 14 Mar 15:09");
  // The en_US short, medium and long date styles for the same day.
  EXPECT_EQ(du::shortDateString(date), "3/14/24");
  EXPECT_EQ(du::mediumDateString(date), "Mar 14, 2024");
  EXPECT_EQ(du::longDateString(date), "March 14, 2024");
  // With neither a date nor a time style the text is empty.
  EXPECT_EQ(du::stringWithDateStyle(date, platform::DateFormatterStyle::None, platform::DateFormatterStyle::None), "");
  // Time texts of this ICU version may use a narrow space before "PM"; only the figures matter.
  EXPECT_NE(du::shortTimeString(date).find("3:09"), std::string::npos);
  // Searched as substrings so the separator before the day period does not decide the result.
  EXPECT_NE(du::mediumTimeString(date).find("3:09:26"), std::string::npos);
  EXPECT_NE(du::mediumString(date).find("Mar 14, 2024"), std::string::npos);
}

// What a person types into a date field: the ISO form, the locale's numeric form with day and
// month in either order, and written forms with month names in either order, each at the time of
// day it is given; anything else, and days that do not exist, are no date.
TEST(DateUtilities, TypedDatesAreReadInTheirFormsOrRefused) {
  // The two-digit-year window is counted from the pinned year 2024: "44" falls back to 1944, "43"
  // forward to 2043.
  ScopedClock clock(localDate(2024, 5, 10, 14, 30, 27));
  // Only 18:45:07 of this date is used; its day, 5 January, appears in no expected result.
  const Date timeOfDay = localDate(2024, 1, 5, 18, 45, 7);
  struct Case {
    const char* label;
    const char* locale;
    const char* text;
    const char* day;  // yyyy-MM-dd; null: no date
  };
  // Each case pairs a locale with typed text and the day expected, or null where the text must be
  // refused, such as days that do not exist or en_GB text with a two-digit year.
  const Case cases[] = {
      {"ISO", "en_US", "2026-12-29", "2026-12-29"},
      {"ISO in spaces", "en_US", "  2026-12-29 ", "2026-12-29"},
      {"the locale's numeric form", "en_US", "12/27/2026", "2026-12-27"},
      {"day first, since 27 is no month", "en_US", "27/12/2026", "2026-12-27"},
      {"either order possible: the locale's", "en_US", "05/06/2026", "2026-05-06"},
      {"two-digit year, as the locale's short form", "en_US", "12/27/26", "2026-12-27"},
      {"two-digit year, 80 years back at most", "en_US", "12/27/44", "1944-12-27"},
      {"two-digit year, 19 years ahead at most", "en_US", "12/27/43", "2043-12-27"},
      {"day, abbreviated month, year", "en_US", "28 Dec 2026", "2026-12-28"},
      {"abbreviated month, day, year", "en_US", "Dec 26 2026", "2026-12-26"},
      {"the long form", "en_US", "December 26, 2026", "2026-12-26"},
      {"the medium form", "en_US", "Dec 26, 2026", "2026-12-26"},
      {"the full form", "en_US", "Saturday, December 26, 2026", "2026-12-26"},
      {"a month's name in capitals", "en_US", "28 DECEMBER 2026", "2026-12-28"},
      {"a month's name cut short", "en_US", "28 Sept 2026", "2026-09-28"},
      {"the year first, then the month's name", "en_US", "2026 Dec 28", "2026-12-28"},
      {"29 February of a leap year", "en_US", "2028-02-29", "2028-02-29"},
      {"the C locale's (en_US_POSIX) numeric form", "en_US_POSIX", "12/27/2026", "2026-12-27"},
      {"the C locale's medium form", "en_US_POSIX", "Dec 26, 2026", "2026-12-26"},
      {"en_GB: day first", "en_GB", "05/06/2026", "2026-06-05"},
      {"en_GB: month first, since 27 is no month", "en_GB", "12/27/2026", "2026-12-27"},
      {"en_GB: ISO keeps year, month, day", "en_GB", "2026-05-06", "2026-05-06"},
      {"en_GB: written month first", "en_GB", "Dec 26 2026", "2026-12-26"},
      {"de: numeric", "de_DE", "28.12.2026", "2026-12-28"},
      {"de: long form", "de_DE", "28. Dezember 2026", "2026-12-28"},
      {"de: abbreviated", "de_DE", "28. Dez. 2026", "2026-12-28"},
      {"fr: long form", "fr_FR", "28 décembre 2026", "2026-12-28"},
      {"ja: long form", "ja_JP", "2026年12月28日", "2026-12-28"},
      {"no 30 February", "en_US", "2026-02-30", nullptr},
      {"no 29 February in 2026", "en_US", "2/29/2026", nullptr},
      {"no 30 February written", "en_US", "Feb 30, 2026", nullptr},
      {"no month 13 in either order", "en_US", "13/13/2026", nullptr},
      {"ISO is never read day first", "en_US", "2026-13-12", nullptr},
      {"en_GB writes four-digit years", "en_GB", "05/06/26", nullptr},
      {"a three-digit year", "en_US", "Dec 26, 226", nullptr},
      {"a year in the middle", "en_US", "12/2026/27", nullptr},
      {"two numbers", "en_US", "12/27", nullptr},
      {"four numbers", "en_US", "2026-12-29-1", nullptr},
      {"a month's name and two small numbers", "en_US", "Dec 26 26", nullptr},
      {"a beginning two months share", "fr_FR", "12 jui 2026", nullptr},
      {"words", "en_US", "next tuesday", nullptr},
      {"empty", "en_US", "", nullptr},
      {"spaces", "en_US", "   ", nullptr},
  };
  for (const Case& c : cases) {
    // Attaches the label, the typed text and the locale to any failure inside this iteration.
    SCOPED_TRACE(std::string(c.label) + ": \"" + c.text + "\" in " + c.locale);
    // The third argument names the locale whose numeric order and month names are tried.
    const std::optional<Date> read = du::dateFromTypedText(c.text, timeOfDay, c.locale);
    // A null expected day means the text must be refused, which text() shows as "nil".
    if (!c.day) {
      EXPECT_EQ(text(read), "nil");
      continue;
    }
    // Every accepted text takes the expected day at timeOfDay's 18:45:07.
    EXPECT_EQ(text(read), std::string(c.day) + " 18:45:07") << "the day, at the time of day given";
  }
  // The default locale is the process's (en_US here).
  EXPECT_EQ(text(du::dateFromTypedText("12/27/2026", timeOfDay)), "2026-12-27 18:45:07");
}

}  // namespace
