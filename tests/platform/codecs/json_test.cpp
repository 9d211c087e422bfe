/*
 * Checks the JSON codec in both directions. jsonObjectWithData parses text into Value trees under
 * reading options and reports failures through an optional ErrorPtr. jsonStringWithObject and
 * jsonDataWithObject serialize Values under writing options and return an empty optional on
 * failure. The tests pin which Value kind each number becomes, and how malformed, deeply nested or
 * unsupported input fails. They also fix the exact text of compact, sorted and pretty output, and
 * require fractions to keep a decimal point under a locale whose numbers use a comma.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/codecs/json.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// An Object subclass with no members, used as an arbitrary object that JSON writing has no form
// for.
class Thing : public Object {};

TEST(Json, ReadsEveryKindAndKeepsIntegerKinds) {
  ErrorPtr error;
  Value v = jsonObjectWithData(R"({"s":"t\u00e9\ud83d\ude00","i":-5,"p":7,"big":18446744073709551615,"d":2.5,"e":1E3,)"
                               R"("t":true,"f":false,"n":null,"a":[1,[2]],"o":{"k":"v"},"dup":1,"dup":2})",
                               0, &error);
  ASSERT_TRUE(v.isDictionary()) << (error ? error->description() : "");
  EXPECT_EQ(v["s"], Value("t\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_EQ(v["i"].type(), Value::Type::Int);
  EXPECT_EQ(v["i"].asInt64(), -5);
  EXPECT_EQ(v["p"].type(), Value::Type::Int);
  EXPECT_EQ(v["big"].type(), Value::Type::UInt);
  EXPECT_EQ(v["big"].asUInt64(), UINT64_MAX);
  EXPECT_EQ(v["d"].type(), Value::Type::Double);
  EXPECT_EQ(v["e"].type(), Value::Type::Double);
  EXPECT_EQ(v["e"].asDouble(), 1000.0);
  EXPECT_EQ(v["t"].type(), Value::Type::Bool);
  EXPECT_TRUE(v["n"].isNull());
  EXPECT_EQ(v["a"][1][0], Value(2));
  EXPECT_EQ(v["o"]["k"], Value("v"));
  // Of a repeated key, the value written last is kept.
  EXPECT_EQ(v["dup"], Value(2));
  EXPECT_EQ(v.asDictionary().keys().front(), "s");  // document order kept
}

TEST(Json, MalformedInputFailsWithAnError) {
  // Fragments are allowed so that bare scalars such as "nul" fail for their own fault and not for
  // lacking a container. The list covers truncation, trailing commas and text, single quotes, a
  // lone surrogate, a byte that is not UTF-8, a leading zero, NaN and an exponent without digits.
  const char* cases[] = {
      "",    "{",          "[1,]", "{\"a\" 1}", "[1] trailing",   "{'a':1}",  "[\"\\ud800\"]x",
      "nul", "[\"\xff\"]", "[01]", "[NaN]",     "\"unterminated", "{\"a\":}", "[1e]",
  };
  for (const char* text : cases) {
    ErrorPtr error;
    Value v = jsonObjectWithData(text, kJsonReadingFragmentsAllowed, &error);
    EXPECT_TRUE(v.isNil()) << text;
    ASSERT_NE(error, nullptr) << text;
    // Every failure carries this same domain and code, plus a string under the debug-description
    // key.
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), 3840);
    EXPECT_TRUE(error->userInfo()[kDebugDescriptionErrorKey].isString());
  }
  EXPECT_TRUE(jsonObjectWithData("{").isNil());  // no error pointer: still no crash
}

TEST(Json, DeepNestingIsRejectedNotOverflowed) {
  // 100000 nested levels must be refused with an error instead of being recursed into; 100 levels
  // stay accepted.
  std::string deep(100000, '[');
  ErrorPtr error;
  EXPECT_TRUE(jsonObjectWithData(deep + std::string(100000, ']'), 0, &error).isNil());
  ASSERT_NE(error, nullptr);
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(jsonObjectWithData(fine).isArray());
}

TEST(Json, FragmentsNeedTheOption) {
  ErrorPtr error;
  // Without kJsonReadingFragmentsAllowed a top-level scalar is an error. The writer likewise
  // returns an empty optional for a scalar unless kJsonWritingFragmentsAllowed is set.
  EXPECT_TRUE(jsonObjectWithData("42", 0, &error).isNil());
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(jsonObjectWithData("42", kJsonReadingFragmentsAllowed), Value(42));
  EXPECT_EQ(jsonObjectWithData(" \"s\" ", kJsonReadingFragmentsAllowed), Value("s"));
  EXPECT_FALSE(jsonStringWithObject(Value(1)));
  EXPECT_EQ(jsonStringWithObject(Value(1), kJsonWritingFragmentsAllowed), "1");
  EXPECT_EQ(jsonStringWithObject(Value::null(), kJsonWritingFragmentsAllowed), "null");
}

TEST(Json, WritesCompactSortedAndPretty) {
  Value v = Value::dictionary({{"b", Value::array({1, 2.5, true, Value::null()})}, {"a", "x/y\"\n\x01"}});
  EXPECT_EQ(jsonStringWithObject(v), R"({"b":[1,2.5,true,null],"a":"x\/y\"\n\u0001"})");
  EXPECT_EQ(jsonStringWithObject(v, kJsonWritingSortedKeys | kJsonWritingWithoutEscapingSlashes),
            R"({"a":"x/y\"\n\u0001","b":[1,2.5,true,null]})");
  // Pretty printing indents two spaces per level and puts " : " between key and value; an empty
  // array stays "[]" on one line.
  EXPECT_EQ(jsonStringWithObject(Value::dictionary({{"k", Value::array({1})}, {"e", Value(ValueArray{})}}),
                                 kJsonWritingPrettyPrinted),
            "{\n  \"k\" : [\n    1\n  ],\n  \"e\" : []\n}");
}

TEST(Json, NumbersRoundTripExactly) {
  // The extremes of both integer kinds must come back with their own kind. The doubles must be
  // written with enough digits to compare equal after parsing.
  Value v = Value::array({INT64_MIN, INT64_MAX, UINT64_MAX, 0.1, 1.0 / 3, 1e300, -0.0, 123456789012345678.0});
  auto text = jsonStringWithObject(v);
  ASSERT_TRUE(text);
  Value back = jsonObjectWithData(*text);
  ASSERT_EQ(back.count(), v.count()) << *text;
  for (std::size_t k = 0; k < v.count(); ++k) EXPECT_EQ(back[k], v[k]) << *text;
  EXPECT_EQ(back[0].type(), Value::Type::Int);
  EXPECT_EQ(back[2].type(), Value::Type::UInt);
}

// On a desktop whose numbers have a decimal comma too: "[1,5]" would be two numbers.
TEST(Json, FractionsAreWrittenAndReadWithADecimalPointInAnyLocale) {
  struct Case {
    const char* label;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {"one and a half", 1.5, "1.5"},
      {"negative", -2.25, "-2.25"},
      {"a tenth", 0.1, "0.1"},
      {"a third", 1.0 / 3, "0.3333333333333333"},
      {"small", 1e-7, "1e-07"},
      {"large", 1e300, "1e+300"},
      {"seconds of a date", 812345678.123456, "812345678.123456"},
      {"whole", 60.0, "60"},
  };
  // Runs every case once per locale. The expected texts fix the format: exponents as in "1e-07",
  // and a whole double with no fraction, as in "60".
  zorvel::test::inCAndGermanLocales([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const Value written = Value::dictionary({{"n", Value::array({c.value, 2})}});
      const auto text = jsonStringWithObject(written);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, std::string(R"({"n":[)") + c.text + ",2]}");
      ErrorPtr error;
      const Value read = jsonObjectWithData(*text, 0, &error);
      ASSERT_FALSE(read.isNil()) << *text << ": " << (error ? error->description() : "");
      // For "whole", the text "60" is read back and must still compare equal to the double 60.0
      // that was written.
      EXPECT_EQ(read, written) << *text;
    }
    // Written by another program.
    EXPECT_EQ(jsonObjectWithData("[2.75,-0.5e1]"), Value::array({2.75, -5.0}));
  });
}

TEST(Json, RoundTripsNestedValuesThroughBytes) {
  Value v = Value::dictionary({{"list", Value::array({"a", Value::dictionary({{"n", -1}})})},
                               {"text", "\xe2\x82\xac \xf0\x9f\x98\x80"},
                               {"flag", false}});
  // The byte form must parse back to the same tree, with multi-byte UTF-8 text intact.
  auto data = jsonDataWithObject(v);
  ASSERT_TRUE(data);
  EXPECT_EQ(jsonObjectWithData(*data), v);
}

TEST(Json, UnsupportedValuesFailOnWrite) {
  // Each case holds a value with no JSON form, nested inside a container where possible so the
  // failure comes from within it. Fragments are allowed so the bare nil top level is refused for
  // being nil.
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"nan", Value::array({std::nan("")})},
      {"infinity", Value::array({std::numeric_limits<double>::infinity()})},
      {"data", Value::array({Value(Bytes{1})})},
      {"date", Value::array({Value(Date(0))})},
      {"set", Value::array({Value::setOf({1})})},
      {"object", Value::dictionary({{"o", std::make_shared<Thing>()}})},
      {"nil top level", Value()},
  };
  for (const Case& c : cases) {
    ErrorPtr error;
    EXPECT_FALSE(jsonStringWithObject(c.value, kJsonWritingFragmentsAllowed, &error)) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->code(), 3840) << c.name;
    // isValidJsonObject must agree with the writer on every case.
    EXPECT_FALSE(isValidJsonObject(c.value, kJsonWritingFragmentsAllowed)) << c.name;
  }
}

TEST(Json, InvalidUtf8InStringsIsReplacedOnWrite) {
  // A byte that is not valid UTF-8 is written as the three-byte encoding of U+FFFD instead of
  // failing the write.
  EXPECT_EQ(jsonStringWithObject(Value::array({"a\xff"})), "[\"a\xef\xbf\xbd\"]");
}

}  // namespace
}  // namespace platform
