/*
 * Bridges dates measured in seconds from the reference date to ICU, for Gregorian calendar
 * arithmetic and for formatting and parsing text. Calendar keeps one lenient ICU calendar behind a
 * mutex; each method that uses it sets its time or fields and reads the result while holding that
 * lock, because the ICU object carries state between those steps. DateComponents fields equal to
 * kUndefined mean "not given" and are skipped or defaulted. DateFormatter stores its settings and
 * builds an ICU formatter lazily in Impl::current(), and every setter drops that formatter so the
 * next use rebuilds it.
 */
#include "platform/system/calendar.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <stdexcept>

#include "platform/system/locks.h"

namespace platform {

namespace {

// The reference-date offset in ICU units, used by toUDate and fromUDate to shift between the two
// epochs.
constexpr double kMillisecondsBetween1970AndReferenceDate = kTimeIntervalBetween1970AndReferenceDate * 1000.0;
constexpr char kUnknownZone[] = "Etc/Unknown";

// ICU time in milliseconds since 1970. Rounded to the microsecond so that a date computed as
// 12.123 seconds does not format as 12.122 because of binary fractions.
UDate toUDate(Date date) {
  double ms = date.timeIntervalSinceReferenceDate() * 1000.0 + kMillisecondsBetween1970AndReferenceDate;
  // Rounds to a thousandth of a millisecond: a product of 12122.9999999 ms becomes
  // round(12122999.9999) / 1000 = 12123.0.
  return std::round(ms * 1000.0) / 1000.0;
}

// The inverse of toUDate, without rounding.
Date fromUDate(UDate ms) { return Date((ms - kMillisecondsBetween1970AndReferenceDate) / 1000.0); }

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A time zone for the identifier, or nullptr when ICU does not know it.
std::unique_ptr<icu::TimeZone> makeZone(std::string_view identifier) {
  // An empty identifier means the process's default zone.
  if (identifier.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())))));
  icu::UnicodeString id;
  zone->getID(id);
  // ICU answers an unknown identifier with a zone named Etc/Unknown rather than a null pointer, so
  // the name is compared to detect it.
  if (id == icu::UnicodeString(kUnknownZone)) return nullptr;
  return zone;
}

std::string zoneIdentifier(const icu::TimeZone& zone) {
  icu::UnicodeString id;
  zone.getID(id);
  return toUtf8(id);
}

// The locale with the Gregorian calendar forced, whatever the locale would pick.
icu::Locale makeLocale(std::string_view identifier) {
  // An empty identifier means ICU's default locale.
  icu::Locale locale = identifier.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(identifier).c_str());
  UErrorCode status = U_ZERO_ERROR;
  locale.setKeywordValue("calendar", "gregorian", status);
  return locale;
}

std::string localeName(const icu::Locale& locale) {
  // The base name leaves out keywords such as the forced calendar.
  return locale.getBaseName();
}

// Pairs a component unit with the ICU field that holds it.
struct FieldOfUnit {
  CalendarUnit unit;
  UCalendarDateFields field;
};

// Fields read by components(units, date), in the order of DateComponents.
constexpr FieldOfUnit kReadFields[] = {
    {CalendarUnitEra, UCAL_ERA},
    {CalendarUnitYear, UCAL_YEAR},
    {CalendarUnitMonth, UCAL_MONTH},
    {CalendarUnitDay, UCAL_DATE},
    {CalendarUnitHour, UCAL_HOUR_OF_DAY},
    {CalendarUnitMinute, UCAL_MINUTE},
    {CalendarUnitSecond, UCAL_SECOND},
    {CalendarUnitWeekday, UCAL_DAY_OF_WEEK},
    {CalendarUnitWeekdayOrdinal, UCAL_DAY_OF_WEEK_IN_MONTH},
    {CalendarUnitWeekOfMonth, UCAL_WEEK_OF_MONTH},
    {CalendarUnitWeekOfYear, UCAL_WEEK_OF_YEAR},
    {CalendarUnitYearForWeekOfYear, UCAL_YEAR_WOY},
};

// ICU calendar fields take 32-bit values; larger amounts are refused before they reach it.
bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Splits a date into whole seconds (as ICU milliseconds) and nanoseconds.
std::pair<UDate, std::int64_t> splitNanoseconds(Date date) {
  double seconds = date.timeIntervalSinceReferenceDate();
  // floor rounds toward negative infinity, so the fraction is always in [0, 1): -1.25 s splits
  // into -2 s and 750000000 ns.
  double whole = std::floor(seconds);
  auto nanoseconds = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  // Rounding can reach a full second: 5.9999999999 s gives 1000000000 ns, carried to 6 s and 0 ns.
  if (nanoseconds >= 1000000000) {
    whole += 1;
    nanoseconds -= 1000000000;
  }
  return {whole * 1000.0 + kMillisecondsBetween1970AndReferenceDate, nanoseconds};
}

}  // namespace

// ---- DateComponents -------------------------------------------------------------------------

namespace {

// Maps a single unit to its DateComponents member; any value not listed below, such as several
// units combined, gives nullptr.
std::int64_t DateComponents::*memberOf(CalendarUnit unit) {
  switch (unit) {
    case CalendarUnitEra:
      return &DateComponents::era;
    case CalendarUnitYear:
      return &DateComponents::year;
    case CalendarUnitMonth:
      return &DateComponents::month;
    case CalendarUnitDay:
      return &DateComponents::day;
    case CalendarUnitHour:
      return &DateComponents::hour;
    case CalendarUnitMinute:
      return &DateComponents::minute;
    case CalendarUnitSecond:
      return &DateComponents::second;
    case CalendarUnitWeekday:
      return &DateComponents::weekday;
    case CalendarUnitWeekdayOrdinal:
      return &DateComponents::weekdayOrdinal;
    case CalendarUnitQuarter:
      return &DateComponents::quarter;
    case CalendarUnitWeekOfMonth:
      return &DateComponents::weekOfMonth;
    case CalendarUnitWeekOfYear:
      return &DateComponents::weekOfYear;
    case CalendarUnitYearForWeekOfYear:
      return &DateComponents::yearForWeekOfYear;
    case CalendarUnitNanosecond:
      return &DateComponents::nanosecond;
  }
  return nullptr;
}

}  // namespace

std::int64_t DateComponents::value(CalendarUnit unit) const {
  auto member = memberOf(unit);
  // Units without a member read as kUndefined.
  return member ? this->*member : kUndefined;
}

void DateComponents::setValue(std::int64_t value, CalendarUnit unit) {
  // Units without a member are ignored.
  if (auto member = memberOf(unit)) this->*member = value;
}

// ---- Calendar -------------------------------------------------------------------------------

struct Calendar::Impl {
  // Guards calendar as well as locale: every use sets the calendar's time or fields and then reads
  // them, so the two steps must not interleave with another thread's.
  mutable platform::Mutex mutex;
  std::unique_ptr<icu::Calendar> calendar ZORVEL_GUARDED_BY(mutex);
  icu::Locale locale ZORVEL_GUARDED_BY(mutex);

  Impl(std::unique_ptr<icu::TimeZone> zone, const icu::Locale& locale) : locale(locale) {
    UErrorCode status = U_ZERO_ERROR;
    // The ICU calendar takes ownership of the released zone.
    calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), locale, status);
    if (U_FAILURE(status)) throw std::runtime_error("Calendar: ICU calendar creation failed");
    // Lenient, so out-of-range fields roll over: February 30 of 2024 resolves to March 1. Repeated
    // wall times at a backward clock change resolve to the earlier occurrence.
    calendar->setLenient(true);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_LAST);
  }
  // Clones the ICU calendar and gets a new, unlocked mutex; callers hold other.mutex while it
  // runs.
  explicit Impl(const Impl& other) : calendar(other.calendar->clone()), locale(other.locale) {}
};

Calendar::Calendar() : impl_(std::make_unique<Impl>(makeZone({}), makeLocale({}))) {}

Calendar::Calendar(std::string_view timeZoneIdentifier, std::string_view localeIdentifier) {
  auto zone = makeZone(timeZoneIdentifier);
  // An unknown zone falls back to UTC; an empty identifier has already given the default zone in
  // makeZone.
  if (!zone) zone = makeZone("UTC");
  impl_ = std::make_unique<Impl>(std::move(zone), makeLocale(localeIdentifier));
}

Calendar::Calendar(const Calendar& other) {
  // Locks the source so its calendar is not changed by another thread mid-clone.
  platform::MutexLock lock(other.impl_->mutex);
  impl_ = std::make_unique<Impl>(*other.impl_);
}

Calendar& Calendar::operator=(const Calendar& other) {
  if (this == &other) return *this;
  // The copy is built before impl_ is touched, so an exception while copying leaves this calendar
  // as it was.
  std::unique_ptr<Impl> copy;
  {
    platform::MutexLock lock(other.impl_->mutex);
    copy = std::make_unique<Impl>(*other.impl_);
  }
  // Replacing the whole state object is only safe because assignment, like any non-const
  // operation on an object, must not overlap other uses of that same object.
  impl_ = std::move(copy);
  return *this;
}

Calendar::~Calendar() = default;

std::string Calendar::timeZoneIdentifier() const {
  platform::MutexLock lock(impl_->mutex);
  return zoneIdentifier(impl_->calendar->getTimeZone());
}

bool Calendar::setTimeZone(std::string_view identifier) {
  // Resolved before locking; an unknown identifier returns false and keeps the current zone.
  auto zone = makeZone(identifier);
  if (!zone) return false;
  platform::MutexLock lock(impl_->mutex);
  impl_->calendar->adoptTimeZone(zone.release());
  return true;
}

std::string Calendar::localeIdentifier() const {
  platform::MutexLock lock(impl_->mutex);
  return localeName(impl_->locale);
}

void Calendar::setLocale(std::string_view identifier) {
  icu::Locale locale = makeLocale(identifier);
  platform::MutexLock lock(impl_->mutex);
  // A new calendar is built from the new locale so its week rules follow that locale; the zone is
  // cloned from the current calendar so it carries over.
  std::unique_ptr<icu::TimeZone> zone(impl_->calendar->getTimeZone().clone());
  Impl fresh(std::move(zone), locale);
  // Held only so that moving fresh.calendar out satisfies its guarded-by annotation; fresh is
  // local and not shared.
  platform::MutexLock freshLock(fresh.mutex);
  impl_->calendar = std::move(fresh.calendar);
  impl_->locale = locale;
}

int Calendar::firstWeekday() const {
  platform::MutexLock lock(impl_->mutex);
  UErrorCode status = U_ZERO_ERROR;
  // ICU numbers weekdays from 1 for Sunday to 7 for Saturday.
  return static_cast<int>(impl_->calendar->getFirstDayOfWeek(status));
}

std::int64_t Calendar::secondsFromGMT(Date date) const {
  platform::MutexLock lock(impl_->mutex);
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // false marks the time as UTC rather than local. Raw and daylight offsets are in milliseconds:
  // 3600000 + 3600000 gives 7200 seconds; a failure answers 0.
  impl_->calendar->getTimeZone().getOffset(toUDate(date), false, raw, dst, status);
  return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

DateComponents Calendar::components(CalendarUnits units, Date date) const {
  DateComponents result;
  // The ICU time holds whole seconds only, so the nanosecond component comes from this split
  // rather than from the calendar's milliseconds.
  auto [wholeMs, nanoseconds] = splitNanoseconds(date);
  platform::MutexLock lock(impl_->mutex);
  icu::Calendar& cal = *impl_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  cal.setTime(wholeMs, status);
  for (const auto& [unit, field] : kReadFields) {
    if (!(units & unit)) continue;
    std::int64_t value = cal.get(field, status);
    // ICU months run 0 to 11; components use 1 to 12.
    if (unit == CalendarUnitMonth) value += 1;
    result.setValue(value, unit);
  }
  // Quarter from the 0-based month: August is 7, giving 7 / 3 + 1 = 3.
  if (units & CalendarUnitQuarter) result.quarter = cal.get(UCAL_MONTH, status) / 3 + 1;
  if (units & CalendarUnitNanosecond) result.nanosecond = nanoseconds;
  // Any ICU error during the reads gives a default DateComponents instead of partial values.
  if (U_FAILURE(status)) return DateComponents{};
  return result;
}

std::int64_t Calendar::component(CalendarUnit unit, Date date) const { return components(unit, date).value(unit); }

std::optional<Date> Calendar::dateFromComponents(const DateComponents& c) const {
  using U = DateComponents;
  auto fits = [](std::int64_t v) { return v == U::kUndefined || fitsInt32(v); };
  // Every calendar field must fit ICU's 32-bit fields or the whole request fails; nanosecond is
  // exempt because it is added afterwards as seconds.
  for (std::int64_t v : {c.era, c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday, c.weekdayOrdinal,
                         c.weekOfMonth, c.weekOfYear, c.yearForWeekOfYear}) {
    if (!fits(v)) return std::nullopt;
  }
  auto i32 = [](std::int64_t v) { return static_cast<int32_t>(v); };
  platform::MutexLock lock(impl_->mutex);
  icu::Calendar& cal = *impl_->calendar;
  // clear() drops fields from earlier uses, so only those set below take part in resolution.
  cal.clear();
  if (c.era != U::kUndefined) cal.set(UCAL_ERA, i32(c.era));
  // With no day, the date is built from week fields, or from the first of the month when none are
  // given.
  bool weekBased = c.day == U::kUndefined;
  if (c.year != U::kUndefined) {
    cal.set(UCAL_YEAR, i32(c.year));
  } else if (!(weekBased && c.yearForWeekOfYear != U::kUndefined)) {
    cal.set(UCAL_YEAR, 1);
  }
  if (weekBased) {
    // Set before the month so that ICU resolves by the most specific week fields given.
    if (c.yearForWeekOfYear != U::kUndefined) cal.set(UCAL_YEAR_WOY, i32(c.yearForWeekOfYear));
    if (c.month != U::kUndefined) cal.set(UCAL_MONTH, i32(c.month - 1));
    if (c.weekOfYear != U::kUndefined) cal.set(UCAL_WEEK_OF_YEAR, i32(c.weekOfYear));
    if (c.weekOfMonth != U::kUndefined) cal.set(UCAL_WEEK_OF_MONTH, i32(c.weekOfMonth));
    if (c.weekdayOrdinal != U::kUndefined) cal.set(UCAL_DAY_OF_WEEK_IN_MONTH, i32(c.weekdayOrdinal));
    if (c.weekday != U::kUndefined) cal.set(UCAL_DAY_OF_WEEK, i32(c.weekday));
    bool anyWeekField = c.weekOfYear != U::kUndefined || c.weekOfMonth != U::kUndefined ||
                        c.weekdayOrdinal != U::kUndefined || c.weekday != U::kUndefined;
    // Neither day nor week fields: the first of the given month, or January 1 when the month is
    // also missing.
    if (!anyWeekField) {
      if (c.month == U::kUndefined) cal.set(UCAL_MONTH, 0);
      cal.set(UCAL_DATE, 1);
    }
  } else {
    // A day without a month counts from January; lenient mode lets day 40 roll over to February 9.
    cal.set(UCAL_MONTH, c.month != U::kUndefined ? i32(c.month - 1) : 0);
    cal.set(UCAL_DATE, i32(c.day));
  }
  // Missing time-of-day components default to zero, and milliseconds are always zeroed, so
  // sub-second time comes only from nanosecond.
  cal.set(UCAL_HOUR_OF_DAY, c.hour != U::kUndefined ? i32(c.hour) : 0);
  cal.set(UCAL_MINUTE, c.minute != U::kUndefined ? i32(c.minute) : 0);
  cal.set(UCAL_SECOND, c.second != U::kUndefined ? i32(c.second) : 0);
  cal.set(UCAL_MILLISECOND, 0);
  UErrorCode status = U_ZERO_ERROR;
  UDate ms = cal.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  Date date = fromUDate(ms);
  if (c.nanosecond != U::kUndefined) date = date.addingTimeInterval(static_cast<double>(c.nanosecond) / 1e9);
  return date;
}

std::optional<Date> Calendar::dateByAddingComponents(const DateComponents& amounts, Date date) const {
  using U = DateComponents;
  struct Step {
    std::int64_t amount;
    std::int64_t factor;
    UCalendarDateFields field;
  };
  // Units are added from largest to smallest, and the order matters because ICU pins the day to
  // the month's end: January 31, 2024 plus one month and one day becomes February 29, then March
  // 1. Quarters add three months each, a weekOfMonth amount adds whole weeks like weekOfYear, and
  // weekday, weekdayOrdinal and yearForWeekOfYear amounts have no step and no effect.
  const Step calendarSteps[] = {
      {amounts.era, 1, UCAL_ERA},
      {amounts.year, 1, UCAL_YEAR},
      {amounts.quarter, 3, UCAL_MONTH},
      {amounts.month, 1, UCAL_MONTH},
      {amounts.weekOfYear, 1, UCAL_WEEK_OF_YEAR},
      {amounts.weekOfMonth, 1, UCAL_WEEK_OF_YEAR},
      {amounts.day, 1, UCAL_DATE},
  };
  auto [wholeMs, nanoseconds] = splitNanoseconds(date);
  platform::MutexLock lock(impl_->mutex);
  icu::Calendar& cal = *impl_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  cal.setTime(wholeMs, status);
  for (const Step& step : calendarSteps) {
    // Zero and undefined amounts skip the ICU call.
    if (step.amount == U::kUndefined || step.amount == 0) continue;
    // The amount is checked first, so multiplying by a factor of at most 3 cannot overflow 64
    // bits; either result beyond 32 bits refuses the whole addition.
    if (!fitsInt32(step.amount) || !fitsInt32(step.amount * step.factor)) return std::nullopt;
    cal.add(step.field, static_cast<int32_t>(step.amount * step.factor), status);
  }
  UDate ms = cal.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  // Hours, minutes and seconds are fixed lengths of time.
  double seconds = static_cast<double>(nanoseconds) / 1e9;
  if (amounts.hour != U::kUndefined) seconds += static_cast<double>(amounts.hour) * 3600.0;
  if (amounts.minute != U::kUndefined) seconds += static_cast<double>(amounts.minute) * 60.0;
  if (amounts.second != U::kUndefined) seconds += static_cast<double>(amounts.second);
  if (amounts.nanosecond != U::kUndefined) seconds += static_cast<double>(amounts.nanosecond) / 1e9;
  return fromUDate(ms).addingTimeInterval(seconds);
}

std::optional<Date> Calendar::dateByAddingUnit(CalendarUnit unit, std::int64_t value, Date date) const {
  DateComponents amounts;
  // setValue ignores units without a member, leaving amounts empty, so such a unit returns the
  // given date.
  amounts.setValue(value, unit);
  return dateByAddingComponents(amounts, date);
}

Date Calendar::startOfDay(Date date) const {
  auto [wholeMs, nanoseconds] = splitNanoseconds(date);
  (void)nanoseconds;
  platform::MutexLock lock(impl_->mutex);
  icu::Calendar& cal = *impl_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  cal.setTime(wholeMs, status);
  // The extended year is used so the rebuilt date does not depend on the era field.
  int32_t year = cal.get(UCAL_EXTENDED_YEAR, status);
  int32_t dayOfYear = cal.get(UCAL_DAY_OF_YEAR, status);
  // Clearing and then setting only year, day of year and hour leaves minutes, seconds and
  // milliseconds at zero, giving midnight in the calendar's zone.
  cal.clear();
  cal.set(UCAL_EXTENDED_YEAR, year);
  cal.set(UCAL_DAY_OF_YEAR, dayOfYear);
  cal.set(UCAL_HOUR_OF_DAY, 0);
  UDate start = cal.getTime(status);
  // On an ICU error the input date is returned unchanged.
  if (U_FAILURE(status)) return date;
  return fromUDate(start);
}

DateComponents Calendar::components(CalendarUnits units, Date from, Date to) const {
  struct Step {
    CalendarUnit unit;
    UCalendarDateFields field;
  };
  // WeekOfMonth counts through WEEK_OF_YEAR, that is in whole weeks; weekday, weekdayOrdinal and
  // yearForWeekOfYear have no step and are not set.
  constexpr Step steps[] = {
      {CalendarUnitEra, UCAL_ERA},
      {CalendarUnitYear, UCAL_YEAR},
      {CalendarUnitQuarter, UCAL_MONTH},
      {CalendarUnitMonth, UCAL_MONTH},
      {CalendarUnitWeekOfYear, UCAL_WEEK_OF_YEAR},
      {CalendarUnitWeekOfMonth, UCAL_WEEK_OF_YEAR},
      {CalendarUnitDay, UCAL_DATE},
      {CalendarUnitHour, UCAL_HOUR_OF_DAY},
      {CalendarUnitMinute, UCAL_MINUTE},
      {CalendarUnitSecond, UCAL_SECOND},
  };
  DateComponents result;
  UDate target = toUDate(to);
  platform::MutexLock lock(impl_->mutex);
  icu::Calendar& cal = *impl_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  // The calendar starts at from; fieldDifference moves it forward by the whole amount it returns,
  // so each later unit measures only what remains.
  cal.setTime(toUDate(from), status);
  for (const Step& step : steps) {
    if (!(units & step.unit)) continue;
    std::int64_t value;
    if (step.unit == CalendarUnitQuarter) {
      // Whole quarters: whole months over three, advancing by the months they cover.
      UDate start = cal.getTime(status);
      // From January 15 to August 20 with quarters and days: 7 months give 2 quarters, the
      // calendar ends at July 15, and 36 days remain.
      std::int64_t months = cal.fieldDifference(target, UCAL_MONTH, status);
      value = months / 3;
      // Undoes fieldDifference's advance, which covered every whole month, before stepping by
      // whole quarters only.
      cal.setTime(start, status);
      if (value != 0) cal.add(UCAL_MONTH, static_cast<int32_t>(value * 3), status);
    } else {
      value = cal.fieldDifference(target, step.field, status);
    }
    result.setValue(value, step.unit);
  }
  if (units & CalendarUnitNanosecond) {
    UDate reached = cal.getTime(status);
    // What remains after all requested units, ICU milliseconds times 1e6: 1.5 ms left gives
    // 1500000 ns; with no larger unit requested it is the whole span.
    result.nanosecond = static_cast<std::int64_t>(std::llround((target - reached) * 1e6));
  }
  // Any ICU error gives a default DateComponents instead of partial values.
  if (U_FAILURE(status)) return DateComponents{};
  return result;
}

std::optional<Calendar::Range> Calendar::range(CalendarUnit smaller, CalendarUnit larger, Date date) const {
  UCalendarDateFields field;
  // Only the pairs below are supported and any other pair gives nullopt; a weekday within either
  // kind of week is always 1 through 7 without asking ICU.
  if (smaller == CalendarUnitDay && larger == CalendarUnitMonth) {
    field = UCAL_DATE;
  } else if (smaller == CalendarUnitDay && larger == CalendarUnitYear) {
    field = UCAL_DAY_OF_YEAR;
  } else if (smaller == CalendarUnitMonth && larger == CalendarUnitYear) {
    field = UCAL_MONTH;
  } else if (smaller == CalendarUnitHour && larger == CalendarUnitDay) {
    field = UCAL_HOUR_OF_DAY;
  } else if (smaller == CalendarUnitMinute && larger == CalendarUnitHour) {
    field = UCAL_MINUTE;
  } else if (smaller == CalendarUnitSecond && larger == CalendarUnitMinute) {
    field = UCAL_SECOND;
  } else if (smaller == CalendarUnitWeekday &&
             (larger == CalendarUnitWeekOfYear || larger == CalendarUnitWeekOfMonth)) {
    return Range{1, 7};
  } else {
    return std::nullopt;
  }
  platform::MutexLock lock(impl_->mutex);
  icu::Calendar& cal = *impl_->calendar;
  UErrorCode status = U_ZERO_ERROR;
  // The range depends on the date: in February 2024 the day-in-month minimum 1 and maximum 29 give
  // first value 1 and length 29.
  cal.setTime(splitNanoseconds(date).first, status);
  std::int64_t minimum = cal.getActualMinimum(field, status);
  std::int64_t maximum = cal.getActualMaximum(field, status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU's 0-based months are shifted by one: 0 to 11 gives first value 1 and length 12.
  std::int64_t offset = field == UCAL_MONTH ? 1 : 0;
  return Range{minimum + offset, maximum - minimum + 1};
}

// ---- DateFormatter --------------------------------------------------------------------------

namespace {

// A value outside the enum falls back to kNone.
icu::DateFormat::EStyle icuStyle(DateFormatterStyle style) {
  switch (style) {
    case DateFormatterStyle::None:
      return icu::DateFormat::kNone;
    case DateFormatterStyle::Short:
      return icu::DateFormat::kShort;
    case DateFormatterStyle::Medium:
      return icu::DateFormat::kMedium;
    case DateFormatterStyle::Long:
      return icu::DateFormat::kLong;
    case DateFormatterStyle::Full:
      return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

}  // namespace

// Holds the formatter's settings and a cached ICU formatter built from them; formatIsEmpty
// remembers that a build produced nothing, so current() does not retry until invalidate().
struct DateFormatter::Impl {
  mutable platform::Mutex mutex;
  // Settings; the ICU formatter is rebuilt from them when they change.
  std::string pattern ZORVEL_GUARDED_BY(mutex);
  DateFormatterStyle dateStyle ZORVEL_GUARDED_BY(mutex) = DateFormatterStyle::None;
  DateFormatterStyle timeStyle ZORVEL_GUARDED_BY(mutex) = DateFormatterStyle::None;
  icu::Locale locale ZORVEL_GUARDED_BY(mutex) = makeLocale({});
  std::unique_ptr<icu::TimeZone> zone ZORVEL_GUARDED_BY(mutex){icu::TimeZone::createDefault()};
  std::unique_ptr<icu::Calendar> calendar ZORVEL_GUARDED_BY(mutex);  // week rules to follow; nullptr: the locale's
  std::optional<Date> defaultDate ZORVEL_GUARDED_BY(mutex);
  mutable std::unique_ptr<icu::DateFormat> format ZORVEL_GUARDED_BY(mutex);  // nullptr: rebuild before use
  mutable bool formatIsEmpty ZORVEL_GUARDED_BY(mutex) = false;               // neither a pattern nor styles

  // The formatter for the current settings, or nullptr when there is nothing to format with.
  icu::DateFormat* current() const ZORVEL_REQUIRES(mutex) {
    if (format) return format.get();
    if (formatIsEmpty) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // A pattern takes precedence over styles; the setters also keep only one of them set.
    if (!pattern.empty()) {
      format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), locale, status);
      // An invalid pattern leaves no formatter and is remembered as empty below.
      if (U_FAILURE(status)) format.reset();
    } else if (dateStyle != DateFormatterStyle::None || timeStyle != DateFormatterStyle::None) {
      format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), locale));
    }
    if (!format) {
      formatIsEmpty = true;
      return nullptr;
    }
    // Only the given calendar's first weekday and minimal days in the first week are copied, onto
    // a clone of the formatter's own calendar, so the rest of that calendar is kept; adoptCalendar
    // takes ownership of the clone.
    if (calendar) {
      icu::Calendar* own = format->getCalendar()->clone();
      UErrorCode status = U_ZERO_ERROR;
      UCalendarDaysOfWeek first = calendar->getFirstDayOfWeek(status);
      if (U_SUCCESS(status)) own->setFirstDayOfWeek(first);
      own->setMinimalDaysInFirstWeek(calendar->getMinimalDaysInFirstWeek());
      format->adoptCalendar(own);
    }
    // Applied after the calendar swap so the adopted calendar also uses the formatter's zone.
    format->setTimeZone(*zone);
    // Strict parsing rejects out-of-range fields in the text, such as a thirteenth month.
    format->setLenient(false);
    return format.get();
  }

  // Every setter that changes a setting calls this, so the next current() rebuilds from the new
  // settings.
  void invalidate() ZORVEL_REQUIRES(mutex) {
    format.reset();
    formatIsEmpty = false;
  }
};

DateFormatter::DateFormatter() : impl_(std::make_unique<Impl>()) {}

DateFormatter::DateFormatter(std::string pattern, std::string_view localeIdentifier,
                             std::string_view timeZoneIdentifier)
    : DateFormatter() {
  // Each setting drops the cached formatter; it is built only at first use, after all three.
  setDateFormat(std::move(pattern));
  setLocale(localeIdentifier);
  // An unknown zone leaves the local one, as an empty identifier does.
  static_cast<void>(setTimeZone(timeZoneIdentifier));
}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::dateFormat() const {
  platform::MutexLock lock(impl_->mutex);
  // An explicit pattern is returned as given; otherwise the pattern ICU derived from the styles,
  // or empty when there is no formatter or it is not a SimpleDateFormat.
  if (!impl_->pattern.empty()) return impl_->pattern;
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(impl_->current());
  if (!simple) return {};
  icu::UnicodeString pattern;
  simple->toPattern(pattern);
  return toUtf8(pattern);
}

void DateFormatter::setDateFormat(std::string pattern) {
  platform::MutexLock lock(impl_->mutex);
  impl_->pattern = std::move(pattern);
  // A pattern and styles are exclusive: setting a pattern resets both styles, and setting a style
  // clears the pattern.
  impl_->dateStyle = impl_->timeStyle = DateFormatterStyle::None;
  impl_->invalidate();
}

DateFormatterStyle DateFormatter::dateStyle() const {
  platform::MutexLock lock(impl_->mutex);
  return impl_->dateStyle;
}

DateFormatterStyle DateFormatter::timeStyle() const {
  platform::MutexLock lock(impl_->mutex);
  return impl_->timeStyle;
}

void DateFormatter::setDateStyle(DateFormatterStyle style) {
  platform::MutexLock lock(impl_->mutex);
  // Only this style changes; a time style set earlier is kept.
  impl_->dateStyle = style;
  impl_->pattern.clear();
  impl_->invalidate();
}

void DateFormatter::setTimeStyle(DateFormatterStyle style) {
  platform::MutexLock lock(impl_->mutex);
  impl_->timeStyle = style;
  impl_->pattern.clear();
  impl_->invalidate();
}

std::string DateFormatter::localeIdentifier() const {
  platform::MutexLock lock(impl_->mutex);
  return localeName(impl_->locale);
}

void DateFormatter::setLocale(std::string_view identifier) {
  icu::Locale locale = makeLocale(identifier);
  platform::MutexLock lock(impl_->mutex);
  impl_->locale = locale;
  impl_->invalidate();
}

std::string DateFormatter::timeZoneIdentifier() const {
  platform::MutexLock lock(impl_->mutex);
  return zoneIdentifier(*impl_->zone);
}

bool DateFormatter::setTimeZone(std::string_view identifier) {
  auto zone = makeZone(identifier);
  if (!zone) return false;
  platform::MutexLock lock(impl_->mutex);
  impl_->zone = std::move(zone);
  impl_->invalidate();
  return true;
}

void DateFormatter::setCalendar(const Calendar* calendar) {
  std::unique_ptr<icu::Calendar> copy;
  if (calendar) {
    // Cloned under the calendar's own lock, which is released before this formatter's lock is
    // taken, so the two locks are never held together; nullptr drops the copied week rules and
    // returns to the locale's.
    platform::MutexLock calendarLock(calendar->impl_->mutex);
    copy.reset(calendar->impl_->calendar->clone());
  }
  platform::MutexLock lock(impl_->mutex);
  impl_->calendar = std::move(copy);
  impl_->invalidate();
}

void DateFormatter::setDefaultDate(std::optional<Date> date) {
  // Not used to build the formatter, so no invalidate() is needed.
  platform::MutexLock lock(impl_->mutex);
  impl_->defaultDate = date;
}

std::optional<Date> DateFormatter::defaultDate() const {
  platform::MutexLock lock(impl_->mutex);
  return impl_->defaultDate;
}

std::string DateFormatter::stringFromDate(Date date) const {
  platform::MutexLock lock(impl_->mutex);
  icu::DateFormat* format = impl_->current();
  // With neither a pattern nor styles the text is empty.
  if (!format) return {};
  icu::UnicodeString text;
  format->format(toUDate(date), text);
  return toUtf8(text);
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const {
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  platform::MutexLock lock(impl_->mutex);
  icu::DateFormat* format = impl_->current();
  // Empty text, or nothing to parse with, gives nullopt.
  if (!format || input.isEmpty()) return std::nullopt;
  icu::ParsePosition position(0);
  if (impl_->defaultDate) {
    // Parsing into a calendar set to the default date leaves the fields the text lacks as they are.
    std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
    UErrorCode status = U_ZERO_ERROR;
    // The clone is parsed into, so the formatter's own calendar is not changed by parsing.
    calendar->setTime(toUDate(*impl_->defaultDate), status);
    if (U_FAILURE(status)) return std::nullopt;
    format->parse(input, *calendar, position);
    // The whole text must be consumed: "10:30 extra" with pattern HH:mm stops before " extra" and
    // gives nullopt.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    UDate ms = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(ms);
  }
  UDate ms = format->parse(input, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return fromUDate(ms);
}

std::vector<std::string> DateFormatter::shortMonthSymbols() const {
  icu::Locale locale;
  {
    platform::MutexLock lock(impl_->mutex);
    // The locale is copied under the lock, and the symbols are loaded outside it.
    locale = impl_->locale;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  std::vector<std::string> names;
  if (U_FAILURE(status)) return names;
  int32_t count = 0;
  const icu::UnicodeString* months = symbols.getShortMonths(count);
  // The Gregorian calendar has a thirteenth (unused) slot in some data; keep the twelve months.
  for (int32_t i = 0; i < count && i < 12; ++i) names.push_back(toUtf8(months[i]));
  return names;
}

std::string DateFormatter::localizedString(Date date, DateFormatterStyle dateStyle, DateFormatterStyle timeStyle) {
  // A temporary formatter with the default locale and zone, built for this one call.
  DateFormatter formatter;
  formatter.setDateStyle(dateStyle);
  formatter.setTimeStyle(timeStyle);
  return formatter.stringFromDate(date);
}

}  // namespace platform
