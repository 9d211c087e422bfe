/*
 * Tests the event attribute dictionary, which holds at most 21 entries and takes only text or
 * number values under text keys. It cuts text to 100 UTF-16 units on a character boundary and
 * stores prices as whole micros where it can. Refusals and cuts are checked through the messages
 * the library prints to stderr, captured around each call. Further tests check how predefined,
 * custom, lifecycle and crash events shape their payloads and log lines. The last test checks that
 * the shared logger prints ordinary messages only in debug mode while limit messages always
 * appear.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "TallyKit/TLYEvent.h"
#include "TallyKit/TLYEventLog.h"
#include "TallyKit/TLYLogger.h"
#include "platform/codecs/json.h"
#include "platform/system/text.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

using namespace platform;

namespace {

// Counts the matches of what in text; the search resumes one character after each match, so
// overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(TLYAttributeDictionary, KeepsTwentyOneAttributesAndLogsEachRefusal) {
  ValueDictionary attributes;
  // Keys go in as key0 to key24, so key21, the 22nd, is the first one refused.
  for (int i = 0; i < 25; ++i) attributes.set("key" + std::to_string(i), Value(i));
  testing::internal::CaptureStderr();
  TLYAttributeDictionary dictionary{Value(attributes)};
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dictionary.count(), 21u);
  // One message for each of the four refused entries, key21 to key24.
  EXPECT_EQ(occurrences(log, "[Tally] Maximum number of Event attributes exceeded. Ignoring entry"), 4u);
  EXPECT_NE(log.find("Ignoring entry key21:21"), std::string::npos);
  EXPECT_EQ(dictionary.dictionaryRepresentation()["key20"].asInt64(), 20);
  EXPECT_TRUE(dictionary.dictionaryRepresentation()["key21"].isNil());

  // Once full, even replacing a key that is there is refused.
  testing::internal::CaptureStderr();
  // addAttribute takes the value first and the key second.
  dictionary.addAttribute(Value("changed"), Value("key0"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dictionary.dictionaryRepresentation()["key0"].asInt64(), 0);
}

TEST(TLYAttributeDictionary, RefusesWhatItCannotHold) {
  struct Case {
    const char* label;
    Value value;
    Value key;
    const char* message;  // null: refused without a word
  };
  const Case cases[] = {
      {"nil value", Value(), Value("k"), nullptr},
      {"nil key", Value("v"), Value(), nullptr},
      {"key that is a number", Value("v"), Value(5), "Event attribute keys must be of type NSString"},
      {"value that is a date", Value(Date::now()), Value("k"), "values must be of type NSString or NSNumber"},
      {"value that is an array", Value::array({Value(1)}), Value("k"), "values must be of type NSString or NSNumber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TLYAttributeDictionary dictionary;
    testing::internal::CaptureStderr();
    dictionary.addAttribute(c.value, c.key);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dictionary.count(), 0u);
    // Type errors are reported, while a nil key or value is dropped with no message carrying the
    // [Tally] prefix.
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[Tally]"), std::string::npos) << log;
    }
  }
}

TEST(TLYAttributeDictionary, NotANumberRemovesTheEntry) {
  TLYAttributeDictionary dictionary;
  dictionary.addAttribute(Value(3), Value("score"));
  // A NaN under a key already present removes that key instead of being stored, so the count drops
  // from 1 to 0.
  dictionary.addAttribute(Value(std::numeric_limits<double>::quiet_NaN()), Value("score"));
  EXPECT_EQ(dictionary.count(), 0u);
}

TEST(TLYAttributeDictionary, CutsLongTextAtACharacterBoundary) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
    bool logged;
  };
  // Worked limits: 99 letters plus the two-unit emoji make 101 units, so the emoji is dropped
  // whole and 99 letters remain; 98 letters plus the emoji make exactly 100, so the emoji stays
  // and only the tail is cut; 60 letters plus 50 accented letters make 110 units, cut to 60 plus
  // 40.
  const Case cases[] = {
      {"150 letters", std::string(150, 'a'), std::string(100, 'a'), true},
      {"exactly 100 letters", std::string(100, 'b'), std::string(100, 'b'), false},
      {"a pair straddling the limit is left out whole", std::string(99, 'c') + emoji + "tail", std::string(99, 'c'),
       true},
      {"a pair ending at the limit is kept", std::string(98, 'd') + emoji + "tail", std::string(98, 'd') + emoji, true},
      {"accented letters count one unit each",
       std::string(60, 'e') +
           [] {
             std::string s;
             for (int i = 0; i < 50; ++i) s += "\xC3\xA9";
             return s;
           }(),
       std::string(60, 'e') +
           [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
             return s;
           }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    std::string cut = TLYAttributeDictionary::truncateString(c.text);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cut, c.expected);
    // Whatever the input, the result is valid UTF-8 of at most 100 UTF-16 units.
    EXPECT_TRUE(isValidUtf8(cut));
    EXPECT_LE(utf16Length(cut), 100u);
    // The message appears only when something was cut, so exactly 100 letters pass silently.
    EXPECT_EQ(log.find("Truncating to 100 characters.") != std::string::npos, c.logged) << log;
  }
}

TEST(TLYAttributeDictionary, AnEventWithACutPairStillMakesAValidLogLine) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  testing::internal::CaptureStderr();
  // stderr is captured so that the truncation message stays out of the test output.
  auto event = TLYCustomEvent::make("cut", Value::dictionary({{"note", Value(std::string(99, 'x') + emoji)}}));
  auto line = TLYWriteEventOperation::generateFormattedLogLineWithEvent(*event);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(line);
  // The note ends with the 99 letters and then its closing quote, so the cut emoji leaves no half
  // of its pair in the line.
  EXPECT_NE(line->find(std::string(99, 'x') + "\""), std::string::npos);
}

TEST(TLYAttributeDictionary, LongKeysAndValuesAreBothCut) {
  testing::internal::CaptureStderr();
  TLYAttributeDictionary dictionary;
  dictionary.addAttribute(Value(std::string(150, 'v')), Value(std::string(150, 'k')));
  testing::internal::GetCapturedStderr();
  // Both the 150-letter key and the 150-letter value are cut to their first 100 letters.
  EXPECT_EQ(dictionary.dictionaryRepresentation()[std::string(100, 'k')].asString(), std::string(100, 'v'));
}

// On a desktop whose numbers have a decimal comma too: a price's decimal point is no comma.
TEST(TLYAttributeDictionary, PricesAreStoredInMicrosExactly) {
  struct Case {
    const char* label;
    const char* price;
    Value expected;  // nil: refused
  };
  // Worked prices: 9.99 times a million is 9990000; 0.0000015 is 1.5 micros, which has a fraction
  // and so is stored as a floating-point number; a price above the limit stores nothing.
  const Case cases[] = {
      {"9.99", "9.99", Value(std::int64_t{9990000})},
      {"whole amount", "25", Value(std::int64_t{25000000})},
      {"negative", "-0.5", Value(std::int64_t{-500000})},
      {"below a micro keeps its fraction", "0.0000015", Value(1.5)},
      {"at the limit", "340282366920938463463374607431768211455e121",
       Value(340282366920938463463374607431768211455e127)},
      {"above the limit", "340282366920938463463374607431768211456e121", Value()},
  };
  // Every case runs once in the C locale and once in a German locale, so parsing and storing a
  // price cannot depend on the locale's decimal separator.
  zorvel::test::inCAndGermanLocales([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto price = TLYDecimal::fromString(c.price);
      ASSERT_TRUE(price);
      testing::internal::CaptureStderr();
      TLYAttributeDictionary dictionary;
      dictionary.addPriceAttribute(price, "item_price");
      std::string log = testing::internal::GetCapturedStderr();
      Value stored = dictionary.dictionaryRepresentation()["item_price"];
      EXPECT_EQ(stored, c.expected) << stored.description();
      // An integer result must also be stored with an integer type.
      if (c.expected.isInteger()) {
        EXPECT_TRUE(stored.isInteger());
      }
      // The limit message is printed exactly for the cases that store nothing.
      EXPECT_EQ(log.find("Maximum value for a price attribute exceeded") != std::string::npos, c.expected.isNil());
    }
  });
  // Outside the locale loop, fromString rejects a decimal comma, empty text and an exponent with
  // no digits.
  EXPECT_FALSE(TLYDecimal::fromString("9,99"));
  EXPECT_FALSE(TLYDecimal::fromString(""));
  EXPECT_FALSE(TLYDecimal::fromString("1e"));
}

TEST(TLYPredefinedEvent, PurchaseCarriesItsAttributesInOrder) {
  auto event = TLYPredefinedEvent::purchaseEvent(TLYDecimal::fromString("9.99"), "EUR", Value(false), "Skin", "skins",
                                                 "s-1", Value::dictionary({{"where", Value("store")}}));
  EXPECT_EQ(event->name(), "predefined");
  EXPECT_EQ(event->predefinedEventName(), "purchase");
  Value attributes = event->predefinedAttributes().dictionaryRepresentation();
  // The predefined attributes keep the order of the purchase arguments.
  EXPECT_EQ(attributes.asDictionary().keys(),
            (std::vector<std::string>{"item_price", "currency", "success", "item_name", "item_type", "item_id"}));
  EXPECT_EQ(attributes["item_price"].asInt64(), 9990000);
  // The boolean success argument is stored as the text "false".
  EXPECT_EQ(attributes["success"].asString(), "false");
  Value payload = event->dictionaryRepresentation();
  // The payload puts the predefined attributes and the caller's custom ones under separate keys.
  EXPECT_EQ(payload["eventId"].asString(), event->identifier());
  EXPECT_EQ(payload["predefined_type"].asString(), "purchase");
  EXPECT_EQ(payload["custom_attributes"]["where"].asString(), "store");
  EXPECT_EQ(payload["predefined_attributes"], attributes);
  // A missing argument leaves its attribute out.
  auto login = TLYPredefinedEvent::loginEvent(std::nullopt, Value(), Value());
  EXPECT_EQ(login->predefinedAttributes().count(), 0u);
}

TEST(TLYCustomEvent, PayloadUsesValidatedAttributesWhileThePropertyKeepsTheCallers) {
  Value raw = Value::dictionary({{"skin", Value(std::string(120, 's'))}, {"when", Value(Date::now())}});
  testing::internal::CaptureStderr();
  auto event = TLYCustomEvent::make("Skin selected", raw);
  Value payload = event->dictionaryRepresentation();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(event->name(), "custom");
  // customAttributes returns the caller's dictionary unchanged, while the payload holds the cut
  // text and drops the date value.
  EXPECT_EQ(event->customAttributes(), raw);
  EXPECT_EQ(payload["custom_type"].asString(), "Skin selected");
  EXPECT_EQ(payload["custom_attributes"]["skin"].asString(), std::string(100, 's'));
  EXPECT_TRUE(payload["custom_attributes"]["when"].isNil());
  EXPECT_TRUE(isValidJsonObject(payload));
  // The identifier has 36 characters, all in upper case.
  EXPECT_EQ(event->identifier().size(), 36u);
  EXPECT_EQ(event->identifier(), [&] {
    std::string upper = event->identifier();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
}

TEST(TLYLifecycleEvent, NotificationsMapToNamesAndActivationFlushes) {
  struct Case {
    const char* notification;
    const char* name;
    bool flushes;
  };
  const Case cases[] = {
      {"NSApplicationWillTerminateNotification", "app_terminated", false},
      {"NSApplicationWillResignActiveNotification", "app_became_inactive", true},
      {"NSApplicationDidBecomeActiveNotification", "app_became_active", true},
      {"NSWindowDidMoveNotification", "unknown_notification", false},
  };
  // Unknown notification names map to unknown_notification, and a lifecycle payload carries only
  // the event identifier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notification);
    auto event = TLYLifecycleEvent::eventWithNotificationName(c.notification);
    EXPECT_EQ(event->name(), c.name);
    EXPECT_EQ(event->triggersFlush(), c.flushes);
    EXPECT_EQ(event->dictionaryRepresentation(), Value::dictionary({{"eventId", Value(event->identifier())}}));
  }
  // The install event triggers a flush and the launch event does not.
  EXPECT_TRUE(TLYLifecycleEvent::installEvent()->triggersFlush());
  EXPECT_FALSE(TLYLifecycleEvent::appLaunchedEvent()->triggersFlush());
}

TEST(TLYCrashEvent, IsTimedByTheCrashAndNamesItsState) {
  Date crashed = Date::fromTimeIntervalSince1970(1700000000.25);
  struct Case {
    std::uint64_t state;
    const char* text;
  };
  // State 0, and any state beyond 2 such as 7, is named unknown.
  for (const Case& c : {Case{0, "unknown"}, Case{1, "foreground"}, Case{2, "background"}, Case{7, "unknown"}}) {
    auto event = platform::make<TLYCrashEvent>(crashed, c.state);
    EXPECT_EQ(event->name(), "app_crashed");
    EXPECT_EQ(event->timestamp(), crashed);
    EXPECT_EQ(event->dictionaryRepresentation()["crash_state"].asString(), c.text);
  }
  auto line = TLYWriteEventOperation::generateFormattedLogLineWithEvent(*platform::make<TLYCrashEvent>(crashed, 1));
  ASSERT_TRUE(line);
  // The crash time of 1700000000.25 seconds becomes 1700000000250 milliseconds in the line's first
  // field: 13 digits and a tab.
  EXPECT_EQ(line->substr(0, 14), "1700000000250\t");
}

TEST(TLYLogger, WritesOnlyInDebugModeWhileLimitMessagesAlwaysAppear) {
  auto& logger = TLYLogger::sharedLogger();
  // The logger is shared by the whole process, so its debug mode is saved here and restored below
  // for the tests that follow.
  bool before = logger.debugMode();
  logger.setDebugMode(false);
  testing::internal::CaptureStderr();
  logger.log("quiet");
  logger.logWithLabel("WriteOperation", "quiet too");
  // The truncation message is printed even with debug mode off.
  TLYAttributeDictionary::truncateString(std::string(101, 'x'));
  std::string off = testing::internal::GetCapturedStderr();
  logger.setDebugMode(true);
  testing::internal::CaptureStderr();
  logger.log("heard");
  logger.logWithLabel("WriteOperation", "heard too");
  std::string on = testing::internal::GetCapturedStderr();
  logger.setDebugMode(before);
  EXPECT_EQ(off.find("quiet"), std::string::npos);
  EXPECT_NE(off.find("[Tally] Maximum length for an Event attributes exceeded."), std::string::npos);
  EXPECT_NE(on.find("[Tally] heard"), std::string::npos);
  // A labelled message puts its label after "Tally:" inside the brackets.
  EXPECT_NE(on.find("[Tally:WriteOperation] heard too"), std::string::npos);
}
