/*
 * Calendar helpers on Date: times relative to now, formatting, reading a date the user typed,
 * comparisons, arithmetic, replacing fields, differences and field read-outs. Every calendar step
 * goes through the one calendar from currentCalendar, and "now" is always ZRVClock::now.
 * Calendar-unit arithmetic answers nullopt when the amount cannot be expressed or the calendar
 * makes no date, while hours, minutes and seconds add plain seconds and never fail.
 * dateFromTypedText tries three readers in turn: three numbers, then a month word with two
 * numbers, then the locale's medium, long and full forms. It keeps the first answer whose shape
 * matches, checks that the day exists, and puts that day onto the given time of day.
 */
#include "app/DateUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/ZRVClock.h"
#include "platform/runtime/error.h"
#include "platform/services/locale_text.h"
#include "platform/system/text.h"

namespace DateUtilities {

using platform::CalendarUnit;
using platform::DateComponents;
using platform::DateFormatterStyle;

namespace {

// Only the day and time down to the second: a fraction of a second is not among these fields, so
// withFields drops it.
constexpr platform::CalendarUnits kDayAndTime = platform::CalendarUnitYear | platform::CalendarUnitMonth |
                                                platform::CalendarUnitDay | platform::CalendarUnitHour |
                                                platform::CalendarUnitMinute | platform::CalendarUnitSecond;

// The receiver's day and time fields, changed by `edit`, back as a date.
template <class Edit>
Date withFields(Date date, Edit edit) {
  // The fields are read in the shared calendar, so in its time zone.
  DateComponents fields = currentCalendar().components(kDayAndTime, date);
  edit(fields);
  // The edits used here keep each field in range (day 1, 00:00:00, 23:59:59), so the raise is
  // never reached from this file.
  std::optional<Date> result = currentCalendar().dateFromComponents(fields);
  // Fields read from a real date always make a date again.
  if (!result) platform::Exception::raise(platform::kInternalInconsistencyException, "date fields out of range");
  return *result;
}

// Whether the two dates have the same value in every field of `units`.
bool sameFields(Date date, Date other, platform::CalendarUnits units) {
  // Only the fields in units are filled on both sides, so the others compare equal.
  return currentCalendar().components(units, date) == currentCalendar().components(units, other);
}

std::optional<Date> addingCalendarUnit(Date date, CalendarUnit unit, std::int64_t amount) {
  // The largest amount doubles as the calendar's "no amount" marker; no calendar reaches it anyway.
  if (amount == DateComponents::kUndefined) return std::nullopt;
  // A nullopt from the calendar passes straight through to the caller.
  return currentCalendar().dateByAddingUnit(unit, amount, date);
}

std::optional<Date> subtractingCalendarUnit(Date date, CalendarUnit unit, std::int64_t amount) {
  if (amount == INT64_MIN) return std::nullopt;  // has no positive counterpart
  // Negating any other amount is exact, and the marker check in addingCalendarUnit also catches
  // the negated marker.
  return addingCalendarUnit(date, unit, -amount);
}

Date addingSeconds(Date date, std::int64_t count, double unitSeconds) {
  // Plain seconds with no calendar, so the wall-clock hour can shift across a daylight-saving
  // change; for example, 24 hours later is not always the same clock time.
  return date.addingTimeInterval(static_cast<double>(count) * unitSeconds);
}

std::int64_t truncatedUnits(double seconds, double unitSeconds) {
  // Truncation is toward zero: 119 s in minutes gives 1, and -119 s gives -1.
  double units = std::trunc(seconds / unitSeconds);
  // Beyond the range of the result only for dates far outside the calendar's use.
  if (units >= 9.2e18) return INT64_MAX;
  if (units <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(units);
}

std::string formatted(Date date, DateFormatterStyle dateStyle, DateFormatterStyle timeStyle) {
  // A new formatter on each call, with the default locale and time zone.
  platform::DateFormatter formatter;
  formatter.setDateStyle(dateStyle);
  formatter.setTimeStyle(timeStyle);
  return formatter.stringFromDate(date);
}

std::int64_t component(CalendarUnit unit, Date date) { return currentCalendar().component(unit, date); }

}  // namespace

const platform::Calendar& currentCalendar() {
  // Made once, with thread-safe initialization, and shared by every helper here.
  static const platform::Calendar calendar;
  return calendar;
}

// --- Relative to now -------------------------------------------------------------------------------

std::optional<Date> dateWithDaysFromNow(std::int64_t days) { return dateByAddingDays(ZRVClock::now(), days); }
std::optional<Date> dateWithDaysBeforeNow(std::int64_t days) { return dateBySubtractingDays(ZRVClock::now(), days); }
// Tomorrow is now plus one calendar day, so it keeps the current time of day.
std::optional<Date> dateTomorrow() { return dateWithDaysFromNow(1); }
std::optional<Date> dateYesterday() { return dateWithDaysBeforeNow(1); }
// Hours and minutes are plain seconds, so these never answer nullopt.
Date dateWithHoursFromNow(std::int64_t hours) { return dateByAddingHours(ZRVClock::now(), hours); }
Date dateWithHoursBeforeNow(std::int64_t hours) { return dateBySubtractingHours(ZRVClock::now(), hours); }
Date dateWithMinutesFromNow(std::int64_t minutes) { return dateByAddingMinutes(ZRVClock::now(), minutes); }
Date dateWithMinutesBeforeNow(std::int64_t minutes) { return dateBySubtractingMinutes(ZRVClock::now(), minutes); }

// --- Formatting --------------------------------------------------------------------------------------

std::string stringWithFormat(Date date, std::string_view pattern) {
  platform::DateFormatter formatter;
  // The pattern is the formatter's own format string, with the default locale and time zone.
  formatter.setDateFormat(std::string(pattern));
  return formatter.stringFromDate(date);
}

std::string stringWithDateStyle(Date date, DateFormatterStyle dateStyle, DateFormatterStyle timeStyle) {
  return formatted(date, dateStyle, timeStyle);
}

// Each pair is a date style and a time style, and None leaves that part out.
std::string shortString(Date d) { return formatted(d, DateFormatterStyle::Short, DateFormatterStyle::Short); }
std::string shortTimeString(Date d) { return formatted(d, DateFormatterStyle::None, DateFormatterStyle::Short); }
std::string shortDateString(Date d) { return formatted(d, DateFormatterStyle::Short, DateFormatterStyle::None); }
std::string mediumString(Date d) { return formatted(d, DateFormatterStyle::Medium, DateFormatterStyle::Medium); }
std::string mediumTimeString(Date d) { return formatted(d, DateFormatterStyle::None, DateFormatterStyle::Medium); }
std::string mediumDateString(Date d) { return formatted(d, DateFormatterStyle::Medium, DateFormatterStyle::None); }
std::string longString(Date d) { return formatted(d, DateFormatterStyle::Long, DateFormatterStyle::Long); }
std::string longTimeString(Date d) { return formatted(d, DateFormatterStyle::None, DateFormatterStyle::Long); }
std::string longDateString(Date d) { return formatted(d, DateFormatterStyle::Long, DateFormatterStyle::None); }

std::string monthName(Date date) {
  platform::DateFormatter formatter;
  std::vector<std::string> symbols = formatter.shortMonthSymbols();
  // Month 1 to 12 maps to index 0 to 11; an index outside the symbol list gives an empty string.
  std::int64_t index = month(date) - 1;
  if (index < 0 || index >= static_cast<std::int64_t>(symbols.size())) return std::string();
  const std::string& symbol = symbols[static_cast<std::size_t>(index)];
  // At most the first three UTF-16 units, lowercased: a symbol "Sept" gives "sep", and a shorter
  // symbol is kept whole.
  return platform::lowercaseString(
      platform::substringToUtf16Index(symbol, std::min<std::size_t>(3, platform::utf16Length(symbol))));
}

// --- Reading a typed date ------------------------------------------------------------------------------

namespace {

// Year 0 means "shape matched, no valid day": typedDayExists rejects any year below 1000, so a
// default TypedDay always fails.
struct TypedDay {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
};

// Gregorian leap rules on years 1000 to 9999: 1900-02-29 fails (divisible by 100 but not by 400),
// while 2000-02-29 passes.
bool typedDayExists(const TypedDay& d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1000 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= (d.month == 2 && leap ? 29 : kDays[d.month - 1]);
}

// A run of digits or of other characters, with the separators between runs left out.
struct TypedToken {
  bool number = false;
  std::string text;
};

// These characters end a run and are dropped; any other non-digit character joins a word run.
bool isTypedSeparator(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case '.':
    case '/':
    case '-':
    case 0x00A0:  // no-break space
    case 0x2009:  // thin space
    case 0x202F:  // narrow no-break space
    case 0x3000:  // ideographic space
      return true;
    default:
      return false;
  }
}

std::vector<TypedToken> typedTokens(std::string_view text) {
  std::vector<TypedToken> tokens;
  bool inRun = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // decodeUtf8 advances pos past one code point, so start to pos is that character's bytes,
    // appended unchanged.
    const char32_t c = platform::decodeUtf8(text, pos);
    if (isTypedSeparator(c)) {
      inRun = false;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    // A new token starts after a separator or where digits and non-digits meet: "3rd" gives "3"
    // and "rd", and "12/3" gives "12" and "3".
    if (!inRun || tokens.back().number != digit) tokens.push_back({digit, {}});
    tokens.back().text.append(text.substr(start, pos - start));
    inRun = true;
  }
  return tokens;
}

// Only ASCII digit runs reach this, and every caller checks the length first, so the values always
// fit.
std::int64_t typedNumber(const TypedToken& token) { return std::stoll(token.text); }

// Where the year, month and day stand in the locale's short date form (ranks 0 to 2), and whether
// it writes two-digit years.
struct ShortDateOrder {
  // The defaults are used when the pattern lacks any of the three fields: month, day, year, with
  // four-digit years.
  std::size_t year = 2, month = 0, day = 1;
  bool twoDigitYears = false;
};

ShortDateOrder shortDateOrder(std::string_view localeIdentifier) {
  platform::DateFormatter formatter;
  formatter.setLocale(localeIdentifier);
  formatter.setDateStyle(DateFormatterStyle::Short);
  formatter.setTimeStyle(DateFormatterStyle::None);
  const std::string pattern = formatter.dateFormat();
  std::size_t at[3] = {std::string::npos, std::string::npos, std::string::npos};  // year, month, day
  bool quoted = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // The quote character toggles literal text, and letters inside quotes are skipped.
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    // y or u marks the year, M or L the month, and d the day; only the first occurrence of each
    // counts.
    const int field = (c == 'y' || c == 'u') ? 0 : (c == 'M' || c == 'L') ? 1 : c == 'd' ? 2 : -1;
    if (field >= 0 && at[field] == std::string::npos) at[field] = i;
  }
  ShortDateOrder order;
  if (at[0] == std::string::npos || at[1] == std::string::npos || at[2] == std::string::npos) return order;
  // The rank is the number of fields starting earlier: for "d.M.yy", at is {4, 2, 0}, which gives
  // year 2, month 1, day 0.
  auto rank = [&](std::size_t position) {
    return std::size_t(at[0] < position) + std::size_t(at[1] < position) + std::size_t(at[2] < position);
  };
  order.year = rank(at[0]);
  order.month = rank(at[1]);
  order.day = rank(at[2]);
  // The length of the year run decides: "yy" means two-digit years, while "y" and "yyyy" do not.
  std::size_t end = at[0];
  while (end < pattern.size() && pattern[end] == pattern[at[0]]) ++end;
  order.twoDigitYears = end - at[0] == 2;
  return order;
}

// A two-digit year within 80 years before now and 19 after.
std::int64_t fullYear(std::int64_t twoDigits) {
  // With a current year of 2050, start is 1970 and the base is 1900: "75" gives 1975, and "69"
  // gives 1969, which is below 1970, so 2069; the window is 1970 to 2069.
  const std::int64_t start = year(ZRVClock::now()) - 80;
  std::int64_t full = start - start % 100 + twoDigits;
  if (full < start) full += 100;
  return full;
}

// Three numbers: nullopt when the text is not that shape, else the day they name (year 0 when
// none).
std::optional<TypedDay> numericTypedDay(const std::vector<TypedToken>& tokens, std::string_view localeIdentifier) {
  // This reader handles exactly three digit runs; nullopt lets the next reader try.
  if (tokens.size() != 3 || !std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.number; }))
    return std::nullopt;
  std::size_t lengths[3];
  std::int64_t values[3];
  for (std::size_t i = 0; i < 3; ++i) {
    lengths[i] = tokens[i].text.size();
    // More than four digits matches the shape but names no day, so TypedDay{} ends the whole
    // reading.
    if (lengths[i] > 4) return TypedDay{};
    values[i] = typedNumber(tokens[i]);
  }
  // The year first: ISO 8601's order, and no other.
  if (lengths[0] == 4) {
    // For example, "1234-5-6" gives year 1234, month 5, day 6; a year-day-month reading is never
    // tried.
    if (lengths[1] > 2 || lengths[2] > 2) return TypedDay{};
    return TypedDay{values[0], values[1], values[2]};
  }
  const ShortDateOrder order = shortDateOrder(localeIdentifier);
  std::size_t yearAt = 0;
  std::int64_t yearValue = 0;
  // A four-digit year last is accepted in any locale, whatever position the locale itself gives
  // the year.
  if (lengths[2] == 4 && lengths[0] <= 2 && lengths[1] <= 2) {
    yearAt = 2;
    yearValue = values[2];
  } else if (order.twoDigitYears && lengths[0] <= 2 && lengths[1] <= 2 && lengths[2] <= 2) {
    yearAt = order.year;
    if (lengths[yearAt] != 2) return TypedDay{};
    yearValue = fullYear(values[yearAt]);
  } else {
    return TypedDay{};
  }
  // The other two, in the text's order: month and day as the locale orders them, else swapped.
  std::int64_t first = 0, second = 0;
  // The two values that are not the year, in the text's order.
  for (std::size_t i = 0, n = 0; i < 3; ++i)
    if (i != yearAt) (n++ == 0 ? first : second) = values[i];
  // The locale's order wins when it makes a real day, so "3/4/1234" is month 3 in a month-first
  // locale; "25/12/1234" fails as month 25 and swaps to month 12, day 25. If the swap fails too,
  // the caller rejects it.
  const bool monthFirst = order.month < order.day;
  const TypedDay locales{yearValue, monthFirst ? first : second, monthFirst ? second : first};
  if (typedDayExists(locales)) return locales;
  return TypedDay{yearValue, locales.day, locales.month};
}

// The month (1 to 12) a word names in the locale, 0 when none or more than one.
std::int64_t typedMonth(std::string_view word, std::string_view localeIdentifier) {
  // A fixed UTC calendar and formatter, so each mid-month noon date formats as its own month
  // whatever the local zone.
  platform::Calendar utc("UTC");
  std::vector<std::vector<std::string>> names(12);  // per month: full names first, then abbreviations
  // Formatting and stand-alone forms: each month gets its full names first, then its
  // abbreviations.
  for (const char* pattern : {"MMMM", "LLLL", "MMM", "LLL"}) {
    platform::DateFormatter formatter(pattern, localeIdentifier, "UTC");
    for (std::int64_t month = 1; month <= 12; ++month) {
      DateComponents fields;
      fields.year = 2001;
      fields.month = month;
      fields.day = 15;
      fields.hour = 12;
      std::optional<Date> date = utc.dateFromComponents(fields);
      if (!date) continue;
      std::string name = formatter.stringFromDate(*date);
      while (!name.empty() && name.back() == '.') name.pop_back();
      if (!name.empty()) names[std::size_t(month - 1)].push_back(name);
    }
  }
  // A single exact match beats any prefix; two matches of the same kind give 0.
  std::int64_t exact = 0, prefixed = 0;
  int exactCount = 0, prefixCount = 0;
  const std::size_t wordLength = platform::utf16Length(word);
  for (std::int64_t month = 1; month <= 12; ++month) {
    const auto& candidates = names[std::size_t(month - 1)];
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const std::string& name) { return platform::equalsCaseInsensitive(word, name); })) {
      exact = month;
      ++exactCount;
      continue;
    }
    // A full name cut short: at least three letters, and one month alone begins so.
    if (wordLength < 3) continue;
    // Only the first two names, which are the full ones when both formatted non-empty, and only
    // strictly longer ones, since equal length is the exact case: "Sept" can match only a longer
    // full name.
    if (std::any_of(candidates.begin(), candidates.begin() + std::min<std::ptrdiff_t>(2, candidates.size()),
                    [&](const std::string& name) {
                      return platform::utf16Length(name) > wordLength &&
                             platform::equalsCaseInsensitive(word, platform::substringToUtf16Index(name, wordLength));
                    })) {
      prefixed = month;
      ++prefixCount;
    }
  }
  if (exactCount) return exactCount == 1 ? exact : 0;
  return prefixCount == 1 ? prefixed : 0;
}

// A month's name with a day and a year: nullopt when the text is not that shape, else the day
// they name (year 0 when none).
std::optional<TypedDay> writtenTypedDay(const std::vector<TypedToken>& tokens, std::string_view localeIdentifier) {
  // Exactly one word and two digit runs, in any order.
  if (tokens.size() != 3) return std::nullopt;
  const TypedToken* word = nullptr;
  std::vector<const TypedToken*> numbers;
  for (const TypedToken& token : tokens) {
    if (token.number)
      numbers.push_back(&token);
    else if (!word)
      word = &token;
    else
      return std::nullopt;
  }
  if (!word || numbers.size() != 2) return std::nullopt;
  const std::int64_t month = typedMonth(word->text, localeIdentifier);
  if (month == 0) return std::nullopt;
  // The year is the first number when it has four digits, else the second: "Mar 7 1234", "7 Mar
  // 1234" and "1234 Mar 7" all read.
  const TypedToken* yearToken = numbers[0]->text.size() == 4 ? numbers[0] : numbers[1];
  const TypedToken* dayToken = yearToken == numbers[0] ? numbers[1] : numbers[0];
  // A month word with unusable numbers ends the reading, while an unknown word returned nullopt
  // earlier so that the styled reader still tries.
  if (yearToken->text.size() != 4 || dayToken->text.size() > 2) return TypedDay{};
  return TypedDay{typedNumber(*yearToken), month, typedNumber(*dayToken)};
}

// The locale's medium, long and full forms, strictly.
std::optional<TypedDay> styledTypedDay(std::string_view text, Date timeOfDay, std::string_view localeIdentifier) {
  // The first style that parses the whole text wins.
  for (DateFormatterStyle style : {DateFormatterStyle::Medium, DateFormatterStyle::Long, DateFormatterStyle::Full}) {
    platform::DateFormatter formatter;
    formatter.setLocale(localeIdentifier);
    formatter.setDateStyle(style);
    formatter.setTimeStyle(DateFormatterStyle::None);
    formatter.setDefaultDate(timeOfDay);
    if (std::optional<Date> date = formatter.dateFromString(text)) {
      const DateComponents fields = currentCalendar().components(
          platform::CalendarUnitYear | platform::CalendarUnitMonth | platform::CalendarUnitDay, *date);
      return TypedDay{fields.year, fields.month, fields.day};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Date> dateFromTypedText(std::string_view text, Date timeOfDay, std::string_view localeIdentifier) {
  // Text that is empty after trimming gives nullopt.
  const std::string trimmed = platform::trimmingWhitespace(text);
  if (trimmed.empty()) return std::nullopt;
  const std::vector<TypedToken> tokens = typedTokens(trimmed);
  std::optional<TypedDay> typed = numericTypedDay(tokens, localeIdentifier);
  if (!typed) typed = writtenTypedDay(tokens, localeIdentifier);
  if (!typed) typed = styledTypedDay(trimmed, timeOfDay, localeIdentifier);
  // This check also rejects the year-0 answers that mark a matched but unusable shape.
  if (!typed || !typedDayExists(*typed)) return std::nullopt;
  DateComponents noon;
  noon.year = typed->year;
  noon.month = typed->month;
  noon.day = typed->day;
  // Noon keeps the built instant away from the day's edges, so it always falls on that day.
  noon.hour = 12;
  std::optional<Date> day = currentCalendar().dateFromComponents(noon);
  if (!day) return std::nullopt;
  // Only year, month and day come from the parsed day; hour, minute and second stay those of
  // timeOfDay.
  return replaceDatePart(timeOfDay, *day);
}

// --- Comparisons -------------------------------------------------------------------------------------

bool isEqualToDateIgnoringTime(Date date, Date other) {
  // Year, month and day are compared in the shared calendar's zone.
  return sameFields(date, other, platform::CalendarUnitYear | platform::CalendarUnitMonth | platform::CalendarUnitDay);
}

bool isToday(Date date) { return isEqualToDateIgnoringTime(date, ZRVClock::now()); }
bool isTomorrow(Date date) {
  std::optional<Date> tomorrow = dateTomorrow();
  // When the calendar gives no tomorrow, the answer is false.
  return tomorrow && isEqualToDateIgnoringTime(date, *tomorrow);
}
bool isYesterday(Date date) {
  std::optional<Date> yesterday = dateYesterday();
  return yesterday && isEqualToDateIgnoringTime(date, *yesterday);
}

bool isSameWeekAsDate(Date date, Date other) {
  // Week numbers repeat every year, so the dates must also lie less than seven days apart.
  if (component(platform::CalendarUnitWeekOfYear, date) != component(platform::CalendarUnitWeekOfYear, other))
    return false;
  return std::fabs(date.timeIntervalSince(other)) < kSecondsPerWeek;
}
bool isThisWeek(Date date) { return isSameWeekAsDate(date, ZRVClock::now()); }
// Next week is the week that holds now plus seven 24-hour days.
bool isNextWeek(Date date) { return isSameWeekAsDate(date, ZRVClock::now().addingTimeInterval(kSecondsPerWeek)); }
bool isLastWeek(Date date) { return isSameWeekAsDate(date, ZRVClock::now().addingTimeInterval(-kSecondsPerWeek)); }

bool isSameMonthAsDate(Date date, Date other) {
  return sameFields(date, other, platform::CalendarUnitYear | platform::CalendarUnitMonth);
}
bool isThisMonth(Date date) { return isSameMonthAsDate(date, ZRVClock::now()); }
bool isNextMonth(Date date) {
  // Month arithmetic goes through the calendar; a nullopt gives false.
  std::optional<Date> next = dateByAddingMonths(ZRVClock::now(), 1);
  return next && isSameMonthAsDate(date, *next);
}
bool isLastMonth(Date date) {
  std::optional<Date> last = dateBySubtractingMonths(ZRVClock::now(), 1);
  return last && isSameMonthAsDate(date, *last);
}

bool isSameYearAsDate(Date date, Date other) { return year(date) == year(other); }
bool isThisYear(Date date) { return isSameYearAsDate(date, ZRVClock::now()); }
// Only year numbers are compared.
bool isNextYear(Date date) { return year(date) == year(ZRVClock::now()) + 1; }
bool isLastYear(Date date) { return year(date) + 1 == year(ZRVClock::now()); }

bool isEarlierThanDate(Date date, Date other) { return date < other; }
bool isLaterThanDate(Date date, Date other) { return date > other; }
bool isInFuture(Date date) { return isLaterThanDate(date, ZRVClock::now()); }
bool isInPast(Date date) { return isEarlierThanDate(date, ZRVClock::now()); }

bool isTypicallyWeekend(Date date) {
  std::int64_t day = weekday(date);
  // Only weekday values 1 and 7 count, whatever the locale's own weekend.
  return day == 1 || day == 7;
}
bool isTypicallyWorkday(Date date) { return !isTypicallyWeekend(date); }

// --- Arithmetic --------------------------------------------------------------------------------------

std::optional<Date> dateByAddingYears(Date d, std::int64_t n) {
  return addingCalendarUnit(d, platform::CalendarUnitYear, n);
}
std::optional<Date> dateBySubtractingYears(Date d, std::int64_t n) {
  return subtractingCalendarUnit(d, platform::CalendarUnitYear, n);
}
std::optional<Date> dateByAddingMonths(Date d, std::int64_t n) {
  return addingCalendarUnit(d, platform::CalendarUnitMonth, n);
}
std::optional<Date> dateBySubtractingMonths(Date d, std::int64_t n) {
  return subtractingCalendarUnit(d, platform::CalendarUnitMonth, n);
}
std::optional<Date> dateByAddingDays(Date d, std::int64_t n) {
  return addingCalendarUnit(d, platform::CalendarUnitDay, n);
}
std::optional<Date> dateBySubtractingDays(Date d, std::int64_t n) {
  return subtractingCalendarUnit(d, platform::CalendarUnitDay, n);
}
Date dateByAddingHours(Date d, std::int64_t n) { return addingSeconds(d, n, kSecondsPerHour); }
Date dateBySubtractingHours(Date d, std::int64_t n) { return addingSeconds(d, n, -kSecondsPerHour); }
Date dateByAddingMinutes(Date d, std::int64_t n) { return addingSeconds(d, n, kSecondsPerMinute); }
Date dateBySubtractingMinutes(Date d, std::int64_t n) { return addingSeconds(d, n, -kSecondsPerMinute); }
Date dateByAddingSeconds(Date d, std::int64_t n) { return addingSeconds(d, n, 1); }
Date dateBySubtractingSeconds(Date d, std::int64_t n) { return addingSeconds(d, n, -1); }

// --- Parts of a day and a month ----------------------------------------------------------------------

DateComponents componentsWithOffsetFromDate(Date date, Date other) {
  return currentCalendar().components(kAllComponents, other, date);
}

namespace {
// `date` with the fields of `units` taken from `source`.
Date replacingFields(Date date, Date source, platform::CalendarUnits units) {
  // The fields of units are read from source and written over date's, and the rest of date is
  // kept.
  DateComponents from = currentCalendar().components(units, source);
  return withFields(date, [&](DateComponents& fields) {
    for (CalendarUnit unit : {platform::CalendarUnitYear, platform::CalendarUnitMonth, platform::CalendarUnitDay,
                              platform::CalendarUnitHour, platform::CalendarUnitMinute, platform::CalendarUnitSecond})
      if (units & unit) fields.setValue(from.value(unit), unit);
  });
}
}  // namespace

Date replaceDatePart(Date date, Date datePart) {
  return replacingFields(date, datePart,
                         platform::CalendarUnitYear | platform::CalendarUnitMonth | platform::CalendarUnitDay);
}

Date replaceTimePart(Date date, Date timePart) {
  return replacingFields(date, timePart,
                         platform::CalendarUnitHour | platform::CalendarUnitMinute | platform::CalendarUnitSecond);
}

Date dateAtStartOfDay(Date date) {
  // The day is kept and the time set to 00:00:00; any fraction of a second goes too.
  return withFields(date, [](DateComponents& c) { c.hour = c.minute = c.second = 0; });
}

Date dateAtStartOfDayIgnoreSeconds(Date date) {
  // Only hour and minute are zeroed, so 14:35:27 becomes 00:00:27.
  return withFields(date, [](DateComponents& c) { c.hour = c.minute = 0; });
}

Date dateAtEndOfDay(Date date) {
  // The day's last whole second.
  return withFields(date, [](DateComponents& c) {
    c.hour = 23;
    c.minute = 59;
    c.second = 59;
  });
}

Date dateAtBeginOfMonth(Date date) {
  // Day 1 of the month, with the time of day kept.
  return withFields(date, [](DateComponents& c) { c.day = 1; });
}

// --- Differences -------------------------------------------------------------------------------------

std::int64_t minutesAfterDate(Date d, Date o) { return truncatedUnits(d.timeIntervalSince(o), kSecondsPerMinute); }
// The same as the After form with the dates swapped, so it is negative when d is the later date.
std::int64_t minutesBeforeDate(Date d, Date o) { return truncatedUnits(o.timeIntervalSince(d), kSecondsPerMinute); }
std::int64_t hoursAfterDate(Date d, Date o) { return truncatedUnits(d.timeIntervalSince(o), kSecondsPerHour); }
std::int64_t hoursBeforeDate(Date d, Date o) { return truncatedUnits(o.timeIntervalSince(d), kSecondsPerHour); }
std::int64_t daysAfterDate(Date d, Date o) { return truncatedUnits(d.timeIntervalSince(o), kSecondsPerDay); }
std::int64_t daysBeforeDate(Date d, Date o) { return truncatedUnits(o.timeIntervalSince(d), kSecondsPerDay); }

std::int64_t distanceInDaysToDate(Date date, Date other) {
  // When other is exactly its day's last whole second, it moves on to the next midnight so that
  // day counts: Monday 00:00 to Monday 23:59:59 gives 1, not 0.
  Date to = other == dateAtEndOfDay(other) ? other.addingTimeInterval(1) : other;
  return currentCalendar().components(platform::CalendarUnitDay, date, to).day;
}

std::int64_t daysInMonth(Date date) {
  auto range = currentCalendar().range(platform::CalendarUnitDay, platform::CalendarUnitMonth, date);
  // The number of days in the date's month; no range gives 0.
  return range ? range->length : 0;
}

// --- Read-outs ---------------------------------------------------------------------------------------

std::int64_t hour(Date d) { return component(platform::CalendarUnitHour, d); }
std::int64_t minute(Date d) { return component(platform::CalendarUnitMinute, d); }
std::int64_t seconds(Date d) { return component(platform::CalendarUnitSecond, d); }
std::int64_t day(Date d) { return component(platform::CalendarUnitDay, d); }
std::int64_t month(Date d) { return component(platform::CalendarUnitMonth, d); }
std::int64_t week(Date d) { return component(platform::CalendarUnitWeekOfYear, d); }
std::int64_t weekday(Date d) { return component(platform::CalendarUnitWeekday, d); }
std::int64_t nthWeekday(Date d) { return component(platform::CalendarUnitWeekdayOrdinal, d); }
std::int64_t year(Date d) { return component(platform::CalendarUnitYear, d); }
// Adds half an hour before reading the hour: 10:29 gives 10, 10:30 gives 11, and 23:45 gives 0.
std::int64_t nearestHour() { return hour(ZRVClock::now().addingTimeInterval(kSecondsPerHour / 2)); }

}  // namespace DateUtilities
