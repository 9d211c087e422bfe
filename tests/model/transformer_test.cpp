/*
 * Exercises the model layer's value transformers: the name registry (URL, UUID, boolean),
 * block-built transformers and their inversion, array mapping, class validation, dictionary
 * lookup, date, number and formatter-based transformers, plus a dictionary helper. Each test gets
 * a transformer from a factory or by name, then calls transformedValue or reverseTransformedValue.
 * The plain form returns only the value and yields nil on failure. The checked form takes a
 * success flag and an ErrorPtr out-parameter and reports failures with a domain, code, localized
 * description, failure reason and usually the input value in userInfo. Table-driven suites pin
 * down the exact texts and the order in which failure cases are judged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/MFJSONAdapter.h"
#include "model/MFValueTransformer.h"

using platform::ErrorPtr;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// --- Named transformers: every failure text, and their successes ---

struct NamedFailure {
  // Key looked up through valueTransformerForName; each row names one of the registered
  // transformers.
  std::string_view name;
  // True runs reverseTransformedValue on the input, false runs transformedValue.
  bool reverse;
  Value input;
  // Expected localizedDescription of the error, shared by all failures of one transformer and
  // direction.
  const char* description;
  // Expected localizedFailureReason, which embeds the input as printed, e.g. Value(5) appears as
  // "5".
  const char* reason;
};

// Parameterized over NamedFailure rows so every failure text is checked with the same assertions.
class MFNamedTransformerFailures : public testing::TestWithParam<NamedFailure> {};

TEST_P(MFNamedTransformerFailures, FailWithTheirTextsAndTheInput) {
  const NamedFailure& c = GetParam();
  auto transformer = MFValueTransformerBase::valueTransformerForName(c.name);
  // Only transformers implementing MFTransformerErrorHandling expose the success/error overloads;
  // a null cast fails the row rather than crashing.
  auto* handling = dynamic_cast<const MFTransformerErrorHandling*>(transformer.get());
  ASSERT_NE(handling, nullptr);
  // Starts true so the following EXPECT_FALSE proves the transformer cleared the flag itself.
  bool success = true;
  ErrorPtr error;
  Value out = c.reverse ? handling->reverseTransformedValue(c.input, &success, &error)
                        : handling->transformedValue(c.input, &success, &error);
  EXPECT_TRUE(out.isNil());
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "MFTransformerErrorHandlingErrorDomain");
  // Every named-transformer failure is expected to use code 1 in this domain.
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), c.description);
  EXPECT_EQ(error->localizedFailureReason(), c.reason);
  // The error must carry the exact failing input, so a caller can tell which value was refused.
  EXPECT_EQ(error->userInfo()["MFTransformerErrorHandlingInputValueErrorKey"], c.input);
}

// Rows cover wrong input type, a malformed string, and a reverse call given a string instead of
// the converted object; reverse failures report the string's text as what was got.
INSTANTIATE_TEST_SUITE_P(
    Table, MFNamedTransformerFailures,
    testing::Values(NamedFailure{MFURLValueTransformerName, false, Value(5), "Could not convert string to URL",
                                 "Expected an NSString, got: 5."},
                    NamedFailure{MFURLValueTransformerName, false, Value("not a url"),
                                 "Could not convert string to URL", "Input URL string not a url was malformed"},
                    NamedFailure{MFURLValueTransformerName, true, Value("http://x"), "Could not convert URL to string",
                                 "Expected an NSURL, got: http://x."},
                    NamedFailure{MFUUIDValueTransformerName, false, Value(5), "Could not convert string to UUID",
                                 "Expected an NSString, got: 5."},
                    NamedFailure{MFUUIDValueTransformerName, false, Value("1234"), "Could not convert string to UUID",
                                 "Input UUID string 1234 was malformed"},
                    NamedFailure{MFUUIDValueTransformerName, true, Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                                 "Could not convert UUID to string",
                                 "Expected an NSUUID, got: E621E1F8-C36C-495A-93FC-0C247A3E6E5F."},
                    NamedFailure{MFBooleanValueTransformerName, false, Value("yes"),
                                 "Could not convert number to boolean-backed number or vice-versa",
                                 "Expected an NSNumber, got: yes."},
                    NamedFailure{MFBooleanValueTransformerName, true, Value("no"),
                                 "Could not convert number to boolean-backed number or vice-versa",
                                 "Expected an NSNumber, got: no."}));

// The test performs no registration, so all three names must already resolve before any test runs.
TEST(MFNamedTransformers, RegisteredBeforeMainAndConvertBothWays) {
  auto url = MFValueTransformerBase::valueTransformerForName(MFURLValueTransformerName);
  auto uuid = MFValueTransformerBase::valueTransformerForName(MFUUIDValueTransformerName);
  auto boolean = MFValueTransformerBase::valueTransformerForName(MFBooleanValueTransformerName);
  ASSERT_TRUE(url && uuid && boolean);
  EXPECT_TRUE(url->allowsReverseTransformation());

  // The forward direction must keep query and fragment, since the reverse call must give back the
  // identical string.
  Value u = url->transformedValue(Value("https://example.com/a?b=c#d"));
  ASSERT_TRUE(u.as<MFURL>());
  EXPECT_EQ(url->reverseTransformedValue(u), Value("https://example.com/a?b=c#d"));

  // Parsing accepts lowercase hex, but the reverse direction writes it in uppercase, so the round
  // trip changes case.
  Value id = uuid->transformedValue(Value("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  ASSERT_TRUE(id.as<MFUUID>());
  EXPECT_EQ(uuid->reverseTransformedValue(id), Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

  // Any nonzero number, here 2, becomes a bool true; the reverse of 0 is also bool-typed, so both
  // directions normalize to bools.
  Value t = boolean->transformedValue(Value(2));
  EXPECT_TRUE(t.isBool());
  EXPECT_TRUE(t.asBool());
  Value f = boolean->reverseTransformedValue(Value(0));
  EXPECT_TRUE(f.isBool());
  EXPECT_FALSE(f.asBool());

  // Nil input yields nil from all three, without the caller passing a success flag.
  for (const auto& transformer : {url, uuid, boolean}) EXPECT_TRUE(transformer->transformedValue(Value()).isNil());
}

// --- Block transformers ---

MFValueTransformerBlock failing() {
  // Sets the flag and fills the error only when a pointer is given, since plain calls pass no
  // error pointer.
  return [](const Value& value, bool& success, ErrorPtr* error) {
    success = false;
    if (error) *error = MFTransformerError("bad", "reason", value);
    return Value();
  };
}

// Same block, two call forms: the plain call just returns nil, the checked call surfaces the
// block's error.
TEST(MFValueTransformer, PlainCallOfAFailingBlockGivesNilAndReportsNothing) {
  auto transformer = MFValueTransformer::transformerUsingForwardBlock(failing());
  EXPECT_TRUE(transformer->transformedValue(Value(1)).isNil());
  bool success = true;
  ErrorPtr error;
  // The result is discarded on purpose; only the success flag and error out-parameters are under
  // test.
  static_cast<void>(transformer->transformedValue(Value(1), &success, &error));
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "bad");
}

TEST(MFValueTransformer, ForwardOnlyAndReversibleFactories) {
  // A forward-only transformer throws platform::Exception on reverse instead of returning nil.
  auto forwardOnly = MFValueTransformer::transformerWithBlock([](const Value& v) { return Value(v.asInt64() + 1); });
  EXPECT_FALSE(forwardOnly->allowsReverseTransformation());
  EXPECT_EQ(forwardOnly->transformedValue(Value(1)), Value(2));
  EXPECT_THROW(forwardOnly->reverseTransformedValue(Value(1)), platform::Exception);

  // Supplying a reverse block makes the transformer reversible; these blocks leave success
  // untouched, so calls succeed.
  auto twoBlocks = MFValueTransformer::transformerUsingForwardBlock(
      [](const Value& v, bool&, ErrorPtr*) { return Value(v.asInt64() * 2); },
      [](const Value& v, bool&, ErrorPtr*) { return Value(v.asInt64() / 2); });
  EXPECT_TRUE(twoBlocks->allowsReverseTransformation());
  EXPECT_EQ(twoBlocks->reverseTransformedValue(Value(8)), Value(4));

  // One block serves both directions, which fits negation: reverse of 3 runs the same block and
  // gives -3.
  auto same = MFValueTransformer::reversibleTransformerWithBlock([](const Value& v) { return Value(-v.asInt64()); });
  EXPECT_EQ(same->reverseTransformedValue(Value(3)), Value(-3));
}

TEST(MFValueTransformer, InvertingTwiceGivesTheOriginalEffect) {
  // Forward doubles, reverse halves; inverting swaps them, so inverted forward of 10 runs the
  // halving block giving 5 and inverted reverse gives 20.
  auto doubling = MFValueTransformer::reversibleTransformerWithForwardBlock(
      [](const Value& v) { return Value(v.asInt64() * 2); }, [](const Value& v) { return Value(v.asInt64() / 2); });
  auto inverted = doubling->mf_invertedTransformer();
  EXPECT_EQ(inverted->transformedValue(Value(10)), Value(5));
  EXPECT_EQ(inverted->reverseTransformedValue(Value(10)), Value(20));
  // Inverting the inverted transformer restores the original directions: forward of 10 is 20
  // again.
  auto twice = inverted->mf_invertedTransformer();
  EXPECT_EQ(twice->transformedValue(Value(10)), Value(20));

  // Here the reverse block is the failing one; after inversion a forward call must run it and pass
  // its success flag and error through unchanged.
  auto failingBack =
      MFValueTransformer::transformerUsingForwardBlock([](const Value& v, bool&, ErrorPtr*) { return v; }, failing());
  bool success = true;
  ErrorPtr error;
  static_cast<void>(failingBack->mf_invertedTransformer()->transformedValue(Value(1), &success, &error));
  EXPECT_FALSE(success);
  EXPECT_TRUE(error);
}

// --- Array mapping ---

TEST(MFArrayMapping, KeepsNullDropsNilAndNamesTheFailingIndex) {
  // Element transformer: 0 maps to nil, -1 fails with an error, anything else is multiplied by
  // ten.
  auto element = MFValueTransformer::transformerUsingForwardBlock(
      [](const Value& v, bool& success, ErrorPtr* error) -> Value {
        if (v == Value(0)) return Value();
        if (v == Value(-1)) {
          success = false;
          if (error) *error = MFTransformerError("element", "bad element", v);
          return Value();
        }
        return Value(v.asInt64() * 10);
      },
      [](const Value& v, bool&, ErrorPtr*) { return Value(v.asInt64() / 10); });
  // The mapping is reversible exactly when its element transformer is; the forward-only case at
  // the end checks the opposite.
  auto mapping = MFValueTransformerBase::mf_arrayMappingTransformerWithTransformer(element);
  EXPECT_TRUE(mapping->allowsReverseTransformation());

  // Trace: [1, null, 0, 2] gives 10, the null entry kept in place, 0 dropped because its result is
  // nil, and 20; four in, three out.
  EXPECT_EQ(mapping->transformedValue(Value::array({Value(1), Value::null(), Value(0), Value(2)})),
            Value::array({Value(10), Value::null(), Value(20)}));
  EXPECT_EQ(mapping->reverseTransformedValue(Value::array({Value(10), Value(30)})), Value::array({Value(1), Value(3)}));

  bool success = true;
  ErrorPtr error;
  Value input = Value::array({Value(1), Value(2), Value(-1)});
  // The failing -1 at index 2 voids the whole result: nil output, not a partial array.
  EXPECT_TRUE(mapping->transformedValue(input, &success, &error).isNil());
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Could not transform array");
  // The wrapping error names the index, keeps the element's error as underlying error, and carries
  // the whole input array.
  EXPECT_EQ(error->localizedFailureReason(), "Could not transform value at index 2");
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->localizedDescription(), "element");
  EXPECT_EQ(error->userInfo()["MFTransformerErrorHandlingInputValueErrorKey"], input);

  success = true;
  // The same error variable is reused; a non-array input overwrites it with its own description
  // and reason.
  static_cast<void>(mapping->transformedValue(Value("no array"), &success, &error));
  EXPECT_FALSE(success);
  EXPECT_EQ(error->localizedDescription(), "Could not transform non-array type");
  EXPECT_EQ(error->localizedFailureReason(), "Expected an NSArray, got: no array.");

  auto forwardOnly = MFValueTransformerBase::mf_arrayMappingTransformerWithTransformer(
      MFValueTransformer::transformerWithBlock([](const Value& v) { return v; }));
  EXPECT_FALSE(forwardOnly->allowsReverseTransformation());
}

// --- Validating, value mapping, dates ---

TEST(MFValidatingTransformer, PassesInstancesAndRefusesOthers) {
  // The validating transformer passes values of the class unchanged, lets nil through as nil, and
  // refuses others naming both the expected and the actual class.
  auto strings = MFValueTransformerBase::mf_validatingTransformerForClass(platform::stringClass());
  EXPECT_EQ(strings->transformedValue(Value("s")), Value("s"));
  EXPECT_TRUE(strings->transformedValue(Value()).isNil());
  bool success = true;
  ErrorPtr error;
  static_cast<void>(strings->transformedValue(Value(4), &success, &error));
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Value did not match expected type");
  EXPECT_EQ(error->localizedFailureReason(), "Expected 4 to be of class NSString but got NSNumber");

  // A validator for MFValueClass accepts a double such as 1.5 and returns it as is.
  auto scalars = MFValueTransformerBase::mf_validatingTransformerForClass(MFValueClass());
  EXPECT_EQ(scalars->transformedValue(Value(1.5)), Value(1.5));
}

TEST(MFValueMappingTransformer, LooksUpBothWaysWithDefaults) {
  // The map includes a null key; -1 is the forward default and "unknown" the reverse default for
  // lookups that miss.
  auto mapping = MFValueTransformerBase::mf_valueMappingTransformerWithDictionary(
      {{Value("active"), Value(2)}, {Value("done"), Value(3)}, {Value::null(), Value(0)}}, Value(-1), Value("unknown"));
  EXPECT_EQ(mapping->transformedValue(Value("done")), Value(3));
  EXPECT_EQ(mapping->transformedValue(Value()), Value(0));  // nil looks up the null key
  EXPECT_EQ(mapping->transformedValue(Value("other")), Value(-1));
  // Reverse lookup finds the key whose value is 2; reverse of nil and of the unmapped 9 both fall
  // to the default "unknown".
  EXPECT_EQ(mapping->reverseTransformedValue(Value(2)), Value("active"));
  EXPECT_EQ(mapping->reverseTransformedValue(Value()), Value("unknown"));
  EXPECT_EQ(mapping->reverseTransformedValue(Value(9)), Value("unknown"));
}

TEST(MFDateTransformer, ParsesAndFormatsAndReportsBadInput) {
  // Fixed format, POSIX locale and UTC make parsing independent of the machine's settings.
  auto dates = MFValueTransformerBase::mf_dateTransformerWithDateFormat("yyyy-MM-dd'T'HH:mm:ss", "en_US_POSIX", "UTC");
  Value date = dates->transformedValue(Value("2001-01-01T00:01:00"));
  ASSERT_TRUE(date.isDate());
  // The parsed date lies 60 seconds after the reference date, one minute past midnight on its
  // first day.
  EXPECT_EQ(date.asDate().timeIntervalSinceReferenceDate(), 60.0);
  EXPECT_EQ(dates->reverseTransformedValue(date), Value("2001-01-01T00:01:00"));

  bool success = true;
  ErrorPtr error;
  // A non-string input and an unparseable string both fail with the same description; only the
  // first has its reason pinned here.
  static_cast<void>(dates->transformedValue(Value(3), &success, &error));
  EXPECT_FALSE(success);
  EXPECT_EQ(error->localizedDescription(), "Could not convert string to NSDate");
  EXPECT_EQ(error->localizedFailureReason(), "Expected an NSString as input, got: 3.");
  success = true;
  static_cast<void>(dates->transformedValue(Value("yesterday"), &success, &error));
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Could not convert string to NSDate");
  success = true;
  // Reverse direction expects a date object; a string input fails with the reverse-direction
  // description.
  static_cast<void>(dates->reverseTransformedValue(Value("x"), &success, &error));
  EXPECT_FALSE(success);
  EXPECT_EQ(error->localizedDescription(), "Could not convert NSDate to string");
  EXPECT_EQ(error->localizedFailureReason(), "Expected an NSDate as input, got: x.");
}

// Always claims success but hands back the number 7, so any class check after formatting must
// catch it.
class WrongKindFormatter : public MFFormatter {
 public:
  bool getObjectValue(Value& object, std::string_view, std::string*) const override {
    object = Value(7);
    return true;
  }
  std::string stringForObjectValue(const Value&) const override { return ""; }
};

// With the expected class set to date, the wrong-kind output fails in a different domain and with
// code 2048 rather than the transformer's own domain and code 1.
TEST(MFFormatterTransformer, OutputOfTheWrongClassIsACocoaError) {
  auto transformer =
      MFValueTransformer::mf_transformerWithFormatter(std::make_shared<WrongKindFormatter>(), platform::dateClass());
  bool success = true;
  ErrorPtr error;
  static_cast<void>(transformer->transformedValue(Value("x"), &success, &error));
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), 2048);
  EXPECT_EQ(error->localizedFailureReason(), "Expected an NSDate as output from the formatter, got: 7.");
}

// A formatter that answers as it is told: its flag, the object it hands back and its description.
class ScriptedFormatter : public MFFormatter {
 public:
  // Stores the scripted answer, object and description, which getObjectValue replays for every
  // input.
  ScriptedFormatter(bool answer, Value object, std::string description)
      : answer_(answer), object_(std::move(object)), description_(std::move(description)) {}
  // Hands back object_ whatever the text, and writes the description even when it is empty.
  bool getObjectValue(Value& object, std::string_view, std::string* errorDescription) const override {
    object = object_;
    if (errorDescription) *errorDescription = description_;
    return answer_;
  }
  std::string stringForObjectValue(const Value&) const override { return ""; }

 private:
  bool answer_;
  Value object_;
  std::string description_;
};

// A date instance, so it counts as an object of the expected class in the table below.
const Value kSomeDate = Value(platform::Date(1000.0));

struct FormatterAnswer {
  const char* label;
  Value input;
  bool answer;              // what the formatter returns
  Value object;             // the object it hands back
  const char* description;  // its error description ("" for none)
  bool success;             // the flag the caller sees afterwards
  Value output;             // the transformer's result
  const char* domain;       // nullptr: no error
  long code;
  const char* reason;
  // When false, the test requires userInfo to hold exactly two entries, so the input must be
  // absent.
  bool carriesInput;  // the error names the input value (otherwise it has exactly two entries)
};

// Makes gtest print the row's label instead of raw bytes when a parameter is reported.
void PrintTo(const FormatterAnswer& c, std::ostream* os) { *os << c.label; }

class MFFormatterTransformerAnswers : public testing::TestWithParam<FormatterAnswer> {};

// Each row replays one scripted formatter answer and checks flag, output and error together.
TEST_P(MFFormatterTransformerAnswers, FollowTheFormattersAnswerInOrder) {
  const FormatterAnswer& c = GetParam();
  auto transformer = MFValueTransformer::mf_transformerWithFormatter(
      std::make_shared<ScriptedFormatter>(c.answer, c.object, c.description), platform::dateClass());
  // Starts opposite to the expected flag so every row proves the transformer wrote it.
  bool success = !c.success;
  ErrorPtr error;
  Value out = transformer->transformedValue(c.input, &success, &error);
  EXPECT_EQ(success, c.success);
  EXPECT_EQ(out, c.output);
  // Rows without a domain expect no error at all and skip the error checks.
  if (!c.domain) {
    EXPECT_FALSE(error) << error->description();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), c.domain);
  EXPECT_EQ(error->code(), c.code);
  EXPECT_EQ(error->localizedDescription(), "Could not convert string to NSDate");
  EXPECT_EQ(error->localizedFailureReason(), c.reason);
  if (c.carriesInput) {
    EXPECT_EQ(error->userInfo()["MFTransformerErrorHandlingInputValueErrorKey"], c.input);
  } else {
    EXPECT_EQ(error->userInfo().asDictionary().size(), 2u);
  }
}

// Order traced by the rows: a non-string input fails first and carries the input; then a non-empty
// formatter description becomes the reason even after a true answer; without one, a nil or
// wrong-class output fails with code 2048 and no input.
INSTANTIATE_TEST_SUITE_P(
    Table, MFFormatterTransformerAnswers,
    testing::Values(FormatterAnswer{"AcceptsAnObjectOfTheClass", Value("x"), true, kSomeDate, "", true, kSomeDate,
                                    nullptr, 0, "", false},
                    FormatterAnswer{"InputIsNotAString", Value(3), true, kSomeDate, "", false, Value(),
                                    "MFTransformerErrorHandlingErrorDomain", 1,
                                    "Expected an NSString as input, got: 3.", true},
                    FormatterAnswer{"RefusesWithADescription", Value("x"), false, Value(), "no such day", false,
                                    Value(), "MFTransformerErrorHandlingErrorDomain", 1, "no such day", true},
                    FormatterAnswer{"AcceptsButStillDescribesAnError", Value("x"), true, kSomeDate, "odd", false,
                                    Value(), "MFTransformerErrorHandlingErrorDomain", 1, "odd", true},
                    FormatterAnswer{"RefusesSilentlyWithoutAnObject", Value("x"), false, Value(), "", false, Value(),
                                    "NSCocoaErrorDomain", 2048,
                                    "Expected an NSDate as output from the formatter, got: (null).", false},
                    FormatterAnswer{"RefusesSilentlyWithAnObjectOfAnotherClass", Value("x"), false, Value(7), "", false,
                                    Value(), "NSCocoaErrorDomain", 2048,
                                    "Expected an NSDate as output from the formatter, got: 7.", false},
                    FormatterAnswer{"AcceptsAnObjectOfAnotherClass", Value("x"), true, Value("day"), "", false, Value(),
                                    "NSCocoaErrorDomain", 2048,
                                    "Expected an NSDate as output from the formatter, got: day.", false},
                    // The flag is the formatter's answer even when it hands back an object of the class.
                    FormatterAnswer{"RefusesSilentlyWithAnObjectOfTheClass", Value("x"), false, kSomeDate, "", false,
                                    kSomeDate, nullptr, 0, "", false}),
    [](const testing::TestParamInfo<FormatterAnswer>& info) { return std::string(info.param.label); });

// Each case parses text into a number in the given style and locale, then formats that number back
// to the identical text.
TEST(MFNumberTransformer, ParsesAndFormatsInTheStyleAndLocale) {
  using Style = platform::NumberFormatterStyle;
  struct Case {
    Style style;
    const char* locale;
    const char* text;
    Value number;
  };
  // de_DE swaps separators, so "1.234,5" reads as 1234.5; Percent reads "12%" as 0.12; SpellOut
  // reads "forty-two" as 42.
  const Case cases[] = {
      {Style::Decimal, "en_US", "1,234.5", Value(1234.5)}, {Style::Decimal, "de_DE", "1.234,5", Value(1234.5)},
      {Style::Decimal, "en_US", "-42", Value(-42)},        {Style::None, "en_US", "1234", Value(1234)},
      {Style::Percent, "en_US", "12%", Value(0.12)},       {Style::SpellOut, "en_US", "forty-two", Value(42)},
      {Style::Currency, "en_US", "$3.50", Value(3.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto transformer = MFValueTransformerBase::mf_numberTransformerWithNumberStyle(c.style, std::string(c.locale));
    bool success = true;
    ErrorPtr error;
    Value number = transformer->transformedValue(Value(c.text), &success, &error);
    EXPECT_TRUE(success) << (error ? error->description() : "");
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(transformer->reverseTransformedValue(c.number), Value(c.text));
  }
  auto decimal = MFValueTransformerBase::mf_numberTransformerWithNumberStyle(Style::Decimal, std::string("en_US"));
  bool success = true;
  ErrorPtr error;
  // Trailing words make the parse fail outright instead of reading the leading 12.
  EXPECT_TRUE(decimal->transformedValue(Value("12 apples"), &success, &error).isNil());
  EXPECT_FALSE(success);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Could not convert string to NSNumber");
  success = true;
  // Reverse input must be a number; the string "7" fails with a reason naming it.
  static_cast<void>(decimal->reverseTransformedValue(Value("7"), &success, &error));
  EXPECT_FALSE(success);
  EXPECT_EQ(error->localizedFailureReason(), "Expected an NSNumber as input, got: 7.");
  // With no locale given and Style::None, formatting rounds: 1234.6 becomes "1235".
  EXPECT_EQ(MFValueTransformerBase::mf_numberTransformerWithNumberStyle(Style::None, std::nullopt)
                ->reverseTransformedValue(Value(1234.6)),
            Value("1235"));
}

TEST(MFDateTransformer, AppliesCalendarLocaleTimeZoneAndDefaultDate) {
  platform::Calendar utc("UTC");
  platform::DateComponents parts;
  parts.year = 2017;
  parts.month = 5;
  parts.day = 3;  // a Wednesday
  // Midnight of that day in UTC, used as the default date below.
  platform::Date may3 = *utc.dateFromComponents(parts);

  // The default date fills the day a time-only text lacks, in the transformer's time zone.
  auto times = MFValueTransformerBase::mf_dateTransformerWithDateFormat("HH:mm", nullptr, std::string("en_US_POSIX"),
                                                                        std::string("Europe/Berlin"), may3);
  // Only the time is in the text, so the date part comes from may3 and the time is read in Berlin
  // time.
  Value parsed = times->transformedValue(Value("12:30"));
  ASSERT_TRUE(parsed.isDate());
  // 10*3600 + 30*60 = 37800 seconds after midnight UTC, because Berlin runs two hours ahead in
  // May.
  EXPECT_EQ(parsed.asDate().timeIntervalSince(may3), 10 * 3600 + 30 * 60);  // 12:30 in Berlin is 10:30 UTC
  EXPECT_EQ(times->reverseTransformedValue(parsed), Value("12:30"));

  // Without a default date the missing fields come from 1970-01-01.
  auto bare = MFValueTransformerBase::mf_dateTransformerWithDateFormat("HH:mm", nullptr, std::string("en_US_POSIX"),
                                                                       std::string("UTC"), std::nullopt);
  // Hour 0, minute 1 on the first day of 1970 in UTC is 60 seconds after that epoch.
  EXPECT_EQ(bare->transformedValue(Value("00:01")).asDate().timeIntervalSince1970(), 60.0);

  // The calendar decides the week rules: Wednesday is day 4 of a week from Sunday, 3 from Monday.
  platform::Calendar sundayFirst("UTC", "en_US");
  platform::Calendar mondayFirst("UTC", "de_DE");
  // The format "e" prints the local weekday number, which the given calendar counts from its own
  // first weekday.
  for (auto [calendar, day] : {std::pair{&sundayFirst, "4"}, std::pair{&mondayFirst, "3"}}) {
    auto weekdays = MFValueTransformerBase::mf_dateTransformerWithDateFormat("e", calendar, std::string("en_US_POSIX"),
                                                                             std::string("UTC"), std::nullopt);
    EXPECT_EQ(weekdays->reverseTransformedValue(Value(may3)), Value(day));
  }
  // The locale decides the words.
  auto months = MFValueTransformerBase::mf_dateTransformerWithDateFormat("MMMM", nullptr, std::string("de_DE"),
                                                                         std::string("UTC"), std::nullopt);
  // The German locale prints the month name for May as "Mai".
  EXPECT_EQ(months->reverseTransformedValue(Value(may3)), Value("Mai"));
}

TEST(MFValueTransformer, TransformedValueClassIsTheRootClass) {
  // A block transformer reports the root object class; the comparison is by address, so both sides
  // must be the same class instance.
  EXPECT_EQ(&MFValueTransformer::transformerWithBlock([](const Value& v) { return v; })->transformedValueClass(),
            &platform::Object::staticClass());
}

TEST(MFModelHelpers, RemovingEntriesWithASetOfKeys) {
  ValueDictionary dictionary{{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}};
  ValueDictionary left =
      mf_dictionaryByRemovingEntriesWithKeys(dictionary, platform::ValueSet{Value("a"), Value("c"), Value(5)});
  EXPECT_EQ(left, (ValueDictionary{{"b", Value(2)}}));
  // The helper returns a new dictionary; the one passed in still has all three entries.
  EXPECT_EQ(dictionary.size(), 3u);
}

}  // namespace
