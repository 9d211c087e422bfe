// A notification made for an event and a trigger: its text and delivery date in a time zone with
// daylight saving (Europe/Berlin), and the rest of its values.

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "app/app_test_support.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVOption.h"
#include "app/notifications/ZRVUserNotification.h"

namespace {

using namespace zorvel::test;

// Short names for the platform's calendar-unit constants, which a trigger takes as its unit; the
// last test passes the raw value 1 instead, as no calendar unit.
constexpr std::uint64_t kYears = platform::CalendarUnitYear;
constexpr std::uint64_t kMonths = platform::CalendarUnitMonth;
constexpr std::uint64_t kDays = platform::CalendarUnitDay;
constexpr std::uint64_t kHours = platform::CalendarUnitHour;
constexpr std::uint64_t kMinutes = platform::CalendarUnitMinute;
constexpr std::uint64_t kSeconds = platform::CalendarUnitSecond;

// One case: the trigger's amount and unit, the event's date, and the body text and delivery date
// expected for that pair.
struct Row {
  const char* label;
  std::uint64_t value;
  std::uint64_t unit;
  platform::Date event;
  const char* body;
  platform::Date delivery;
};

TEST(UserNotification, TextAndDeliveryDateFollowTheTrigger) {
  // Holds the test clock at 1 January 2024 while this object lives, so the results do not depend
  // on the day the test runs.
  ScopedClock clock(localDate(2024, 1, 1));
  const platform::Date summer = localDate(2024, 6, 20, 18, 45);
  // 31 March 2024: Berlin moves from 02:00 CET to 03:00 CEST.
  const platform::Date afterJump = localDate(2024, 3, 31, 3, 30);
  // Months clamp to the month's last day: a month before 31 March is 29 February in the leap year
  // 2024 and 28 February in 2023. Hours and minutes are taken off as fixed seconds, while days and
  // years keep the wall-clock time. A zero amount delivers at the event itself, and the unit still
  // picks the body: seconds give "event has occurred", days give "less than a day".
  const Row rows[] = {
      {"three days", 3, kDays, summer, "less than three days", localDate(2024, 6, 17, 18, 45)},
      {"at the date itself", 0, kSeconds, summer, "event has occurred", summer},
      {"one hour", 1, kHours, summer, "less than an hour", summer.addingTimeInterval(-3600)},
      {"two days in March", 2, kDays, localDate(2024, 3, 10, 9), "less than two days", localDate(2024, 3, 8, 9)},
      {"a month before 31 March: end of February", 1, kMonths, localDate(2024, 3, 31, 9), "less than a month",
       localDate(2024, 2, 29, 9)},
      {"a month before 31 March of a common year", 1, kMonths, localDate(2023, 3, 31, 9), "less than a month",
       localDate(2023, 2, 28, 9)},
      {"an hour across the change is 3,600 s", 1, kHours, afterJump, "less than an hour",
       afterJump.addingTimeInterval(-3600)},
      {"a day across the change keeps the wall clock (23 h)", 1, kDays, localDate(2024, 3, 31, 12), "less than a day",
       localDate(2024, 3, 30, 12)},
      {"five minutes", 5, kMinutes, summer, "less than five minutes", summer.addingTimeInterval(-300)},
      {"no time before a day", 0, kDays, summer, "less than a day", summer},
      {"two years", 2, kYears, summer, "less than two years", localDate(2022, 6, 20, 18, 45)},
  };
  // Each row gets a fresh event named "Trip", and SCOPED_TRACE adds the row's label to any failure
  // message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto event = platform::make<ZRVEvent>();
    event->setName("Trip");
    event->setDate(row.event);
    auto trigger = ZRVOptionTrigger::triggerWithUnit(row.unit, row.value, ZRVOptionTriggerTypeBuiltIn, true);
    auto n = ZRVUserNotification::notificationWithEvent(*event, *trigger);
    EXPECT_EQ(n->body(), row.body);
    // ASSERT ends the row before an empty delivery date would be dereferenced.
    ASSERT_TRUE(n->delivery());
    // Both descriptions are printed so that a failure shows which date differs.
    EXPECT_EQ(*n->delivery(), row.delivery) << n->delivery()->description() << " vs " << row.delivery.description();
  }
  // The hour across the change: two hours apart on the wall clock, one hour in time.
  EXPECT_EQ(afterJump.timeIntervalSince(localDate(2024, 3, 31, 1, 30)), 3600);
  // These lines check the rows' premise. 03:30 after the jump is 3,600 s after 01:30, and noon to
  // noon across the change is 23 × 3600 s. So the day row proves wall-clock stepping and not a
  // fixed 86,400 s.
  EXPECT_EQ(localDate(2024, 3, 31, 12).timeIntervalSince(localDate(2024, 3, 30, 12)), 23 * 3600);
}

// A long name does not fill the desktop's notification: its title is cut to 100 characters, its
// start and its end with "…" between them, never inside a character; two long names alike at the
// start read apart.
TEST(UserNotification, ALongNameKeepsItsStartAndEndInTheTitle) {
  ScopedClock clock(localDate(2024, 1, 1));
  // Repeats piece the given number of times, to build names of a known length in characters.
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  // "Planning meeting " is 17 characters, and 8 of them give 136, so these names start alike well
  // past the 69 characters that are kept.
  const std::string common = repeat("Planning meeting ", 8);  // 136 characters
  struct Row {
    const char* label;
    std::string name;
    std::string title;
  };
  // A title over 100 characters keeps its first 69 characters, then "…", then its last 30. The
  // 101-character row keeps 50 a's and 19 b's, then the final 30 b's. The alike rows keep
  // common.substr(112), which is 24 characters, plus "part 1", which is 6, so the last 30 tell
  // them apart. Counts are in characters, so two-byte ä and four-byte 🎉 give the same 69 + 1 + 30.
  const Row rows[] = {
      {"short", "Trip", "Trip"},
      {"exactly 100 characters", repeat("a", 100), repeat("a", 100)},
      {"101 characters", repeat("a", 50) + repeat("b", 51), repeat("a", 50) + repeat("b", 19) + "…" + repeat("b", 30)},
      {"thousands of characters", repeat("Very long name ", 400),
       repeat("Very long name ", 4) + "Very long" + "…" + repeat("Very long name ", 2)},
      {"alike at the start, part 1", common + "part 1", common.substr(0, 69) + "…" + common.substr(112) + "part 1"},
      {"alike at the start, part 2", common + "part 2", common.substr(0, 69) + "…" + common.substr(112) + "part 2"},
      {"two-byte characters", repeat("ä", 150) + repeat("ö", 150), repeat("ä", 69) + "…" + repeat("ö", 30)},
      {"four-byte characters", repeat("🎉", 150), repeat("🎉", 69) + "…" + repeat("🎉", 30)},
  };
  // One zero-second trigger serves every row, because only the title is checked.
  auto trigger = ZRVOptionTrigger::triggerWithUnit(kSeconds, 0, ZRVOptionTriggerTypeBuiltIn, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto event = platform::make<ZRVEvent>();
    event->setName(row.name);
    event->setDate(localDate(2024, 6, 20, 18, 45));
    auto n = ZRVUserNotification::notificationWithEvent(*event, *trigger);
    ASSERT_TRUE(n->title());
    EXPECT_EQ(*n->title(), row.title);
    // Checks that the cut never split a multibyte character and that the title is at most 100
    // characters, not bytes.
    EXPECT_TRUE(g_utf8_validate(n->title()->data(), static_cast<gssize>(n->title()->size()), nullptr));
    EXPECT_LE(g_utf8_strlen(n->title()->data(), static_cast<gssize>(n->title()->size())), 100);
  }
  auto nameless = platform::make<ZRVEvent>();
  // An event with no name gives a title of nullopt, not an empty string.
  nameless->setName(std::nullopt);
  EXPECT_EQ(ZRVUserNotification::notificationWithEvent(*nameless, *trigger)->title(), std::nullopt);
}

TEST(UserNotification, CarriesTheEventAndTriggerAndAFreshIdentifier) {
  ScopedClock clock(localDate(2024, 1, 1));
  auto event = platform::make<ZRVEvent>();
  event->setName("Trip");
  event->setDate(localDate(2024, 6, 20));
  auto trigger = ZRVOptionTrigger::triggerWithUnit(kDays, 1, ZRVOptionTriggerTypeBuiltIn, true);
  // Two notifications from the same event and trigger, made so their identifiers can be compared.
  auto a = ZRVUserNotification::notificationWithEvent(*event, *trigger);
  auto b = ZRVUserNotification::notificationWithEvent(*event, *trigger);
  EXPECT_EQ(a->title(), "Trip");
  EXPECT_EQ(a->sound(), "message-new-instant");
  EXPECT_FALSE(a->isDelivered());
  // The notification holds the uuids of the event and the trigger.
  EXPECT_EQ(a->event(), event->uuid());
  EXPECT_EQ(a->trigger(), trigger->uuid());
  ASSERT_TRUE(a->identifier());
  // 36 characters is the length of a hyphenated textual UUID.
  EXPECT_EQ(a->identifier()->size(), 36u);
  EXPECT_NE(a->identifier(), b->identifier());
  // a and b share event, trigger and title, so a false here shows isEqual tells them apart by what
  // differs, such as the identifier.
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_TRUE(a->isEqual(*a->copy()));
  // copyWithDelivered gives a new notification marked delivered under the same identifier and
  // leaves a unmarked.
  auto shown = a->copyWithDelivered(true);
  EXPECT_TRUE(shown->isDelivered());
  EXPECT_EQ(shown->identifier(), a->identifier());
  EXPECT_FALSE(a->isDelivered());
}

TEST(UserNotification, ATriggerOfNoCalendarUnitHasNoDeliveryDate) {
  ScopedClock clock(localDate(2024, 1, 1));
  auto event = platform::make<ZRVEvent>();
  event->setDate(localDate(2024, 6, 20));
  // With unit 1 the notification is still made, but no delivery date is computed.
  auto trigger = ZRVOptionTrigger::triggerWithUnit(1, 2, ZRVOptionTriggerTypeBuiltIn, true);
  EXPECT_FALSE(ZRVUserNotification::notificationWithEvent(*event, *trigger)->delivery());
}

}  // namespace
