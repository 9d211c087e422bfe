// The application's model objects: events, collections, skins, triggers and review options.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "app/DateUtilities.h"
#include "app/model/ZRVCollection.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVEventsSummary.h"
#include "app/model/ZRVOption.h"
#include "app/model/ZRVSkin.h"
#include "app_test_support.h"
#include "model/MFJSONAdapter.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/codecs/property_list.h"

namespace {

using platform::Date;
using platform::Value;
using platform::ValueDictionary;
using testing::ElementsAre;
using zorvel::test::localDate;
using zorvel::test::ScopedClock;

// Archives the object with the keyed archiver and decodes the bytes again, cast back to T with
// as<T>, so a test can check which properties survive encoding.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
  platform::Bytes bytes = platform::KeyedArchiver::archivedData(Value(object));
  return platform::KeyedUnarchiver::unarchivedObject(bytes).as<T>();
}

// The clock is pinned to 14:35:27 on the spring-forward day, so the default date is checked on a
// day whose length is not 24 hours.
TEST(ModelObjects, ANewEventStartsBeingAddedTodayAtMidnightWithTheSecondsKept) {
  ScopedClock clock(localDate(2024, 3, 31, 14, 35, 27));  // the spring-forward day
  auto event = platform::make<ZRVEvent>();
  EXPECT_EQ(event->state(), ZRVEventStateAdding);
  // Only the hours and minutes are cleared: 14:35:27 becomes 00:00:27 on the same day, and the
  // seconds are kept.
  EXPECT_EQ(event->date(), localDate(2024, 3, 31, 0, 0, 27));
  EXPECT_EQ(event->createdAt(), clock.now());
  // A new event has one timestamp for both creation and last update, taken from the pinned clock.
  EXPECT_EQ(event->updatedAt(), event->createdAt());
  ASSERT_TRUE(event->uuid());
  // The pattern requires a version-4 UUID: the third group starts with 4, and the fourth group
  // starts with 8, 9, A or B.
  EXPECT_THAT(
      *event->uuid(),
      testing::MatchesRegex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-4[0-9A-Fa-f]{3}-[89ABab][0-9A-Fa-f]{3}-[0-9A-Fa-f]{12}"));
  // Each new event draws its own uuid, so two fresh events never share one.
  EXPECT_NE(platform::make<ZRVEvent>()->uuid(), event->uuid());
  EXPECT_EQ(event->modelVersion(), 110u);
}

TEST(ModelObjects, EventsFromCloudRecords) {
  // std::less<> lets find take the std::string_view the lookup receives without building a
  // std::string.
  std::map<std::string, Value, std::less<>> fields{{"uuid", Value("ignored-field")},
                                                   {"name", Value("Concert")},
                                                   {"date", Value(localDate(2030, 6, 1, 20))},
                                                   {"state", Value(std::uint64_t{2})},
                                                   {"skinId", Value("skin-3")},
                                                   {"link", Value("https://example.org/tickets")},
                                                   {"created", Value(localDate(2024, 1, 1))},
                                                   {"updated", Value(localDate(2024, 2, 2))}};
  // Stands in for a record's field reader: an absent field yields an empty Value, which is how a
  // record lacking a field looks to eventWithRecord.
  auto lookup = [&](std::string_view field) {
    auto it = fields.find(field);
    return it == fields.end() ? Value() : it->second;
  };
  // Only the "Events" record type makes an event; the same fields under another type give null.
  EXPECT_EQ(ZRVEvent::eventWithRecord("Skins", "R1", lookup), nullptr);

  auto event = ZRVEvent::eventWithRecord("Events", "R1", lookup);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->uuid(), "R1");  // the record name, not the "uuid" field
  EXPECT_EQ(event->name(), "Concert");
  // The stored state number 2 is read as ZRVEventStateActive.
  EXPECT_EQ(event->state(), ZRVEventStateActive);
  EXPECT_EQ(event->link(), "https://example.org/tickets");
  EXPECT_EQ(event->createdAt(), localDate(2024, 1, 1));
  EXPECT_EQ(event->updatedAt(), localDate(2024, 2, 2));
  // The value can also be read back under its cloud key.
  EXPECT_EQ(event->cloudValueForCloudKey("link"), Value("https://example.org/tickets"));
  // Every field went through the setters.
  EXPECT_THAT(*event->changedProperties(),
              ElementsAre("createdAt", "date", "link", "name", "skinId", "state", "updatedAt", "uuid"));

  // A record lacking fields: numbers keep their start value, the rest stays empty.
  auto sparse = ZRVEvent::eventWithRecord("Events", "R2", [](std::string_view) { return Value(); });
  ASSERT_TRUE(sparse);
  // With every field empty, state keeps its start value of 0 instead of being reset.
  EXPECT_EQ(sparse->state(), 0u);
  EXPECT_EQ(sparse->date(), std::nullopt);
  EXPECT_EQ(sparse->link(), std::nullopt);
  // An absent optional reads back by cloud key as an empty Value, not as an empty string.
  EXPECT_EQ(sparse->cloudValueForCloudKey("link"), Value());

  // A field of the wrong kind refuses the record instead of making half an event.
  fields["date"] = Value("next Tuesday");
  platform::ErrorPtr error;
  // The lookup captures fields by reference, so the string now in "date" is what this call sees.
  EXPECT_EQ(ZRVEvent::eventWithRecord("Events", "R3", lookup, &error), nullptr);
  ASSERT_TRUE(error);
  // The failure is reported through the error out-parameter, in the model's error domain.
  EXPECT_EQ(error->domain(), "MFModelErrorDomain");
}

TEST(ModelObjects, EventsSkinsAndCollectionsAreEqualByUuidAndHashAlike) {
  auto a = platform::make<ZRVEvent>();
  a->setName("one");
  // The copy keeps a's uuid, so renaming the copy changes neither equality nor hash.
  auto b = std::static_pointer_cast<ZRVEvent>(a->copy());
  b->setName("two");
  auto other = platform::make<ZRVEvent>();
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*other));

  auto skin = platform::make<ZRVSkin>();
  auto collection = platform::make<ZRVCollection>();
  collection->setUuid(*skin->uuid());
  // Equality also needs the same class: a skin and a collection sharing a uuid are unequal.
  EXPECT_FALSE(skin->isEqual(*collection));  // same uuid, unrelated classes
  auto skinCopy = std::static_pointer_cast<ZRVSkin>(skin->copy());
  skinCopy->setName("renamed");
  EXPECT_TRUE(skin->isEqual(*skinCopy));
  EXPECT_EQ(skin->hash(), skinCopy->hash());

  auto noId = platform::make<ZRVEvent>();
  noId->setUuid(std::nullopt);
  auto noId2 = platform::make<ZRVEvent>();
  noId2->setUuid(std::nullopt);
  // Without a uuid, two events are never equal, though an event is still equal to itself.
  EXPECT_FALSE(noId->isEqual(*noId2));
  EXPECT_TRUE(noId->isEqual(*noId));

  // Options compare by value: the same uuid with another value differs.
  auto trigger = ZRVOptionTrigger::triggerWithUnit(16, 3, 0, true);
  // Unit 16 with value 3 is the three-days trigger; the copy starts out equal field for field.
  auto changed = std::static_pointer_cast<ZRVOptionTrigger>(trigger->copy());
  EXPECT_TRUE(trigger->isEqual(*changed));
  changed->setValue(4);
  // Unlike events, a trigger's value takes part in equality, so changing it breaks equality even
  // with the uuid kept.
  EXPECT_FALSE(trigger->isEqual(*changed));
}

TEST(ModelObjects, SkinsAndCollectionsFromTheCatalogue) {
  Value json = Value::dictionary({{"id", Value("C1")}, {"name", Value("Space")}, {"unknown", Value(1)}});
  platform::ErrorPtr error;
  // The JSON adapter maps "id" to uuid and ignores the "unknown" key without refusing the model.
  auto collection = MFJSONAdapter::modelOfClass<ZRVCollection>(json, &error);
  ASSERT_TRUE(collection) << (error ? error->description() : "");
  EXPECT_EQ(collection->uuid(), "C1");
  EXPECT_EQ(collection->name(), "Space");

  auto skin = MFJSONAdapter::modelOfClass<ZRVSkin>(Value::dictionary({{"id", Value("S1")}, {"name", Value("Nebula")}}));
  ASSERT_TRUE(skin);
  skin->setCollectionId("C1");
  // With no lookup installed, image() is empty.
  EXPECT_EQ(skin->image(), Value());  // no lookup installed
  std::string asked;
  // The lookup is keyed by the skin's name, so "Nebula" yields "image:Nebula".
  ZRVSkin::setImageLookup([&](std::string_view name) {
    asked = name;
    return Value(std::string("image:") + std::string(name));
  });
  EXPECT_EQ(skin->image(), Value("image:Nebula"));
  EXPECT_EQ(skin->valueForKey("image"), Value("image:Nebula"));
  // Uninstalls the static lookup, whose lambda captures the local asked by reference, so no later
  // test calls it after this scope ends.
  ZRVSkin::setImageLookup(nullptr);

  // image is excluded from encoding, so the round trip carries name, collection and uuid but no
  // image.
  EXPECT_EQ(skin->encodingBehaviorsByPropertyKey().at("image"), MFModelEncodingBehaviorExcluded);
  auto back = roundTrip(skin);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "Nebula");
  EXPECT_EQ(back->collectionId(), "C1");
  EXPECT_EQ(back->uuid(), "S1");
  EXPECT_FALSE(back->dictionaryValue().contains("image"));
}

TEST(ModelObjects, OptionsRoundTripThroughTheArchive) {
  // Arguments are unit, value, type and active, as in every triggerWithUnit call here.
  auto trigger = ZRVOptionTrigger::triggerWithUnit(platform::CalendarUnitHour, 5, ZRVOptionTriggerTypeUser, true);
  auto triggerBack = roundTrip(trigger);
  ASSERT_TRUE(triggerBack);
  EXPECT_TRUE(triggerBack->isEqual(*trigger));
  // CalendarUnitHour is stored as 32 and ZRVOptionTriggerTypeUser as 1.
  EXPECT_EQ(triggerBack->unit(), 32u);
  EXPECT_EQ(triggerBack->type(), 1u);
  EXPECT_TRUE(triggerBack->active());

  auto review = platform::make<ZRVOptionReview>();
  review->setPlatform(0);
  review->setStatus(2);
  review->setLastRequestDate(localDate(2024, 4, 1, 9));
  review->setNumberOfRequests(3);
  // A negative count must survive the archive, so this field is signed.
  review->setSignificantEventsRemain(-1);
  auto reviewBack = roundTrip(review);
  ASSERT_TRUE(reviewBack);
  EXPECT_TRUE(reviewBack->isEqual(*review));
  EXPECT_EQ(reviewBack->significantEventsRemain(), -1);

  auto summary = platform::make<ZRVEventsSummary>();
  summary->setActiveEventsCount(4);
  // Key-value reading returns the count as a signed 64-bit Value.
  EXPECT_EQ(summary->valueForKey("activeEventsCount"), Value(std::int64_t{4}));
}

TEST(ModelObjects, TriggerTexts) {
  struct Case {
    std::uint64_t unit;
    std::uint64_t value;
    const char* expected;
  };
  // Units 4, 8, 16, 32, 64 and 128 read as years, months, days, hours, minutes and seconds; value
  // 1 reads "a" or "an", and value 0 reads as 1 except for seconds, which gives "event has
  // occurred".
  const Case cases[] = {
      {16, 3, "less than three days"}, {64, 5, "less than five minutes"}, {4, 21, "less than twenty-one years"},
      {128, 0, "event has occurred"},  {32, 1, "less than an hour"},      {16, 0, "less than a day"},
      {8, 1, "less than a month"},     {4, 1, "less than a year"},        {128, 1, "less than a second"},
      {1, 2, "less than two units"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRVOptionTrigger::triggerWithUnit(c.unit, c.value, 0, true)->stringDescription(), c.expected)
        << c.unit << " x " << c.value;
  }
  // The available units run in order from years down to seconds.
  EXPECT_THAT(ZRVOptionTrigger::availableUnits(), ElementsAre(4, 8, 16, 32, 64, 128));
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(8), "months");
  // A number that is not an available unit has no name.
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(2), std::nullopt);
  // After a number: the singular for 1 only.
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(16, 1), "day");
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(32, 1), "hour");
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(16, 2), "days");
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(128, 0), "seconds");
  EXPECT_EQ(ZRVOptionTrigger::nameForUnit(2, 1), std::nullopt);
}

TEST(ModelObjects, TriggerDeliveryDatesAcrossMonthEndsAndDaylightSaving) {
  struct Case {
    const char* what;
    Date event;
    std::uint64_t unit;
    std::uint64_t value;
    std::optional<Date> expected;
  };
  // Delivery is the event date minus value times unit, counted on the calendar: a month before 31
  // March clamps to the last day of February (29 in 2024, 28 in 2023).
  const Case cases[] = {
      {"two days before 10 March", localDate(2024, 3, 10, 9), 16, 2, localDate(2024, 3, 8, 9)},
      {"not a unit flag", localDate(2024, 3, 10, 9), 1, 2, std::nullopt},
      {"a month before 31 March, leap year", localDate(2024, 3, 31, 9), 8, 1, localDate(2024, 2, 29, 9)},
      {"a month before 31 March, common year", localDate(2023, 3, 31, 9), 8, 1, localDate(2023, 2, 28, 9)},
      {"a year before 29 February", localDate(2024, 2, 29, 18), 4, 1, localDate(2023, 2, 28, 18)},
      {"a day before, across spring-forward", localDate(2024, 3, 31, 10), 16, 1, localDate(2024, 3, 30, 10)},
      {"24 hours before, across spring-forward", localDate(2024, 3, 31, 10), 32, 24, localDate(2024, 3, 30, 9)},
      {"a day before, across fall-back", localDate(2024, 10, 27, 10), 16, 1, localDate(2024, 10, 26, 10)},
      {"24 hours before, across fall-back", localDate(2024, 10, 27, 10), 32, 24, localDate(2024, 10, 26, 11)},
      {"90 minutes", localDate(2024, 1, 1, 0, 30), 64, 90, localDate(2023, 12, 31, 23)},
      {"zero seconds", localDate(2024, 1, 1), 128, 0, localDate(2024, 1, 1)},
      {"beyond any calendar", localDate(2024, 1, 1), 4, UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    auto event = platform::make<ZRVEvent>();
    event->setDate(c.event);
    auto trigger = ZRVOptionTrigger::triggerWithUnit(c.unit, c.value, 0, true);
    EXPECT_EQ(trigger->deliveryDateForEvent(*event), c.expected) << c.what;
  }
  auto dateless = platform::make<ZRVEvent>();
  dateless->setDate(std::nullopt);
  // An event without a date never has a delivery date.
  EXPECT_EQ(ZRVOptionTrigger::triggerWithUnit(16, 1, 0, true)->deliveryDateForEvent(*dateless), std::nullopt);
}

}  // namespace
