/*
 * Checks that property lists survive a write and read in both XML and binary formats, and that
 * malformed, hostile or unsupported input fails with an error instead of crashing. One sample
 * value holds every supported kind, and the parameterized suite runs the round-trip, truncation
 * and corruption tests once per format. The plain tests cover format-specific behaviour: binary
 * date fractions, hand-written XML, locale-independent reals, and refusal of nesting, expansion
 * and cycles. Failing reads and writes are judged only by a nil result together with an error's
 * domain and code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "fuzz/hostile_inputs.h"
#include "platform/codecs/property_list.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// An Object subclass with no members, so putting one in a list gives a value kind that no
// property-list format can encode.
class Thing : public Object {};

// Builds a fresh value holding one of every kind: a UTF-8 string with the XML-special characters
// <&>, both signed 64-bit extremes, an unsigned value above INT64_MAX, a date before the reference
// date, empty data, and an empty array and dictionary nested inside others.
Value sample() {
  return Value::dictionary({
      {"string", "caf\xc3\xa9 \xf0\x9f\x98\x80 <&>"},
      {"negative", -42},
      {"min", INT64_MIN},
      {"max", INT64_MAX},
      {"unsigned", UINT64_MAX},
      {"real", 0.1},
      {"yes", true},
      {"no", false},
      {"date", Value(Date(123456789))},
      {"before 2001", Value(Date(-86400 * 365))},
      {"data", Value(Bytes{0, 1, 2, 255})},
      {"empty data", Value(Bytes{})},
      {"list", Value::array({1, "two", Value::array({}), Value::dictionary({})})},
      {"nested", Value::dictionary({{"deeper", Value::dictionary({{"k", "v"}})}})},
  });
}

class PropertyListRoundTrip : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListRoundTrip, KeepsEveryKind) {
  ErrorPtr error;
  auto bytes = dataWithPropertyList(sample(), GetParam(), &error);
  ASSERT_TRUE(bytes) << error->description();
  // Starts zeroed so the check below proves the reader reported the format it detected, rather
  // than an untouched value.
  PropertyListFormat found{};
  Value back = propertyListWithData(*bytes, &found, &error);
  ASSERT_FALSE(back.isNil()) << error->description();
  EXPECT_EQ(found, GetParam());
  EXPECT_EQ(back, sample()) << back.description();
  // Equality alone may not tell integer kinds apart, so these checks pin down that -42 comes back
  // as Int, UINT64_MAX as UInt, and the rest keep their own kinds.
  EXPECT_EQ(back["negative"].type(), Value::Type::Int);
  EXPECT_EQ(back["unsigned"].type(), Value::Type::UInt);
  EXPECT_EQ(back["yes"].type(), Value::Type::Bool);
  EXPECT_EQ(back["real"].type(), Value::Type::Double);
  EXPECT_EQ(back["date"].type(), Value::Type::Date);
}

TEST_P(PropertyListRoundTrip, KeepsScalarRoots) {
  // Each value is the root itself, not wrapped in an array or dictionary, so both writers must
  // accept a bare scalar at the top.
  for (Value v : {Value("text"), Value(-1), Value(2.5), Value(true), Value(Bytes{9})}) {
    auto bytes = dataWithPropertyList(v, GetParam());
    ASSERT_TRUE(bytes) << v.description();
    EXPECT_EQ(propertyListWithData(*bytes), v) << v.description();
  }
}

// Every case must fail in the same way: no bytes, an error in NSCocoaErrorDomain with code 3851,
// and isValidPropertyList reporting false for the same value.
TEST_P(PropertyListRoundTrip, RejectsKindsAPropertyListCannotHold) {
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"nil", Value()},
      {"null marker", Value::array({Value::null()})},
      {"set", Value::dictionary({{"s", Value::setOf({1})}})},
      {"object", Value::array({std::make_shared<Thing>()})},
      {"far date", Value::array({Value(Date::distantFuture())})},
      {"NUL in string", Value::array({Value(std::string("a\0b", 3))})},
  };
  for (const Case& c : cases) {
    ErrorPtr error;
    EXPECT_FALSE(dataWithPropertyList(c.value, GetParam(), &error)) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), 3851);
    EXPECT_FALSE(isValidPropertyList(c.value)) << c.name;
  }
}

TEST_P(PropertyListRoundTrip, TruncatedInputFailsWithAnError) {
  auto bytes = dataWithPropertyList(sample(), GetParam());
  ASSERT_TRUE(bytes);
  // Steps by one byte up to 64, then by seven, giving lengths 0 to 63 and then 64, 71, 78 and so
  // on; the full length is never tried.
  for (std::size_t length = 0; length < bytes->size(); length += (length < 64 ? 1 : 7)) {
    Bytes cut(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
    ErrorPtr error;
    Value v = propertyListWithData(cut, nullptr, &error);
    // A prefix may still read as a value, so the error code is only checked when the read returns
    // nil.
    if (v.isNil()) {
      ASSERT_NE(error, nullptr) << length;
      EXPECT_EQ(error->code(), 3840);
    }
  }
}

TEST_P(PropertyListRoundTrip, CorruptedBytesNeverCrash) {
  auto bytes = dataWithPropertyList(sample(), GetParam());
  ASSERT_TRUE(bytes);
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes corrupt = *bytes;
    // Four random byte overwrites per round, which may hit the same index twice; the only
    // requirement is a value or an error, never a crash.
    for (int flips = 0; flips < 4; ++flips) corrupt[random() % corrupt.size()] = static_cast<std::uint8_t>(random());
    ErrorPtr error;
    Value v = propertyListWithData(corrupt, nullptr, &error);
    EXPECT_TRUE(!v.isNil() || error != nullptr);
  }
}

// The third argument names each instance Xml or Binary in test output instead of a numeric index.
INSTANTIATE_TEST_SUITE_P(Formats, PropertyListRoundTrip,
                         ::testing::Values(PropertyListFormat::Xml, PropertyListFormat::Binary),
                         [](const auto& info) { return info.param == PropertyListFormat::Xml ? "Xml" : "Binary"; });

TEST(PropertyList, BinaryKeepsFractionalSeconds) {
  // XML dates hold whole seconds; binary ones keep the fraction on both sides of the reference date.
  for (double seconds : {0.25, 123456789.5, -86400.25, -1.75, 1e9 + 0.125}) {
    auto bytes = dataWithPropertyList(Value::array({Value(Date(seconds))}), PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so the fraction must survive, whether
    // the date lies before or after the reference date.
    EXPECT_DOUBLE_EQ(propertyListWithData(*bytes)[0].asDate().timeIntervalSinceReferenceDate(), seconds);
  }
}

TEST(PropertyList, BinaryStringsWithNulAreRejectedNotFatal) {
  auto bytes = dataWithPropertyList(Value::dictionary({{"abc", "xyz"}}), PropertyListFormat::Binary);
  ASSERT_TRUE(bytes);
  for (const char* target : {"abc", "xyz"}) {
    Bytes corrupt = *bytes;
    // Finds the three ASCII bytes of the key, and then of the value, in the binary output, and
    // sets the middle byte to NUL, so the stored string becomes a, NUL, c.
    auto at = std::search(corrupt.begin(), corrupt.end(), target, target + 3);
    ASSERT_NE(at, corrupt.end());
    at[1] = 0;
    ErrorPtr error;
    EXPECT_TRUE(propertyListWithData(corrupt, nullptr, &error).isNil()) << target;
    EXPECT_NE(error, nullptr);
  }
}

TEST(PropertyList, ReadsHandWrittenXml) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Name</key><string>Zorvel</string>
  <key>Count</key><integer>-3</integer>
  <key>When</key><date>2001-01-02T00:00:00Z</date>
  <key>Blob</key><data>AAEC</data>
  <key>On</key><true/>
</dict>
</plist>)";
  PropertyListFormat format{};
  ErrorPtr error;
  Value v = propertyListWithData(xml, &format, &error);
  ASSERT_TRUE(v.isDictionary()) << (error ? error->description() : "");
  EXPECT_EQ(format, PropertyListFormat::Xml);
  EXPECT_EQ(v["Name"], Value("Zorvel"));
  EXPECT_EQ(v["Count"], Value(-3));
  // One day after the reference date is 86400 seconds, so the <date> element must be read as UTC
  // from that reference.
  EXPECT_EQ(v["When"], Value(Date(86400)));
  EXPECT_EQ(v["Blob"], Value(Bytes{0, 1, 2}));
  EXPECT_EQ(v["On"], Value(true));
}

// On a desktop whose numbers have a decimal comma too: the property-list library reads <real>
// with the C library, which would stop at the point.
TEST(PropertyList, RealsKeepTheirFractionsInAnyLocale) {
  struct Case {
    const char* label;
    double value;
  };
  const Case cases[] = {
      {"one and a quarter", 1.25},
      {"negative", -2.5},
      {"a tenth", 0.1},
      {"small", 1e-7},
      {"large", 1.5e300},
      {"seconds of a date", 812345678.123456},
      {"whole", 60.0},
      {"a third", 1.0 / 3},
  };
  // The cases below run inside the helper's callback, once for each locale it sets up.
  zorvel::test::inCAndGermanLocales([&] {
    for (const PropertyListFormat format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
      SCOPED_TRACE(format == PropertyListFormat::Xml ? "XML" : "binary");
      for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Value written = Value::dictionary({{"real", c.value}, {"list", Value::array({c.value, 2})}});
        ErrorPtr error;
        const auto bytes = dataWithPropertyList(written, format, &error);
        ASSERT_TRUE(bytes) << error->description();
        if (format == PropertyListFormat::Xml) {
          const std::string xml(bytes->begin(), bytes->end());
          // A comma anywhere in the XML would mean a real was formatted with the locale's decimal
          // separator.
          EXPECT_EQ(xml.find(','), std::string::npos) << xml;
        }
        const Value read = propertyListWithData(*bytes, nullptr, &error);
        ASSERT_FALSE(read.isNil()) << error->description();
        EXPECT_EQ(read, written) << read.description();
        // Checked separately because whole values such as 60.0 must not come back as an integer
        // kind.
        EXPECT_EQ(read["real"].type(), Value::Type::Double);
      }
    }
    // Written by another program.
    const Value read = propertyListWithData(
        std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><real>2.75</real>)"
                    R"(<real>-0.5e1</real></array></plist>)"));
    // The second element uses exponent notation, so -0.5e1 must read as -5.0.
    EXPECT_EQ(read, Value::array({2.75, -5.0})) << read.description();
  });
}

TEST(PropertyList, GarbageFailsWithAnError) {
  // Covers an empty input, plain text, a bare binary magic with nothing after it, the magic
  // followed by eight 0xff bytes, unclosed XML, an unterminated string, and 64 NUL bytes.
  const std::string cases[] = {
      "",
      "not a plist",
      "bplist00",
      std::string("bplist00\xff\xff\xff\xff\xff\xff\xff\xff", 16),
      "<plist><array><integer>1</integer>",
      "<?xml version=\"1.0\"?><plist><string>unterminated",
      std::string(64, '\0'),
  };
  for (const std::string& text : cases) {
    ErrorPtr error;
    Value v = propertyListWithData(text, nullptr, &error);
    EXPECT_TRUE(v.isNil()) << text;
    ASSERT_NE(error, nullptr) << text;
    EXPECT_EQ(error->code(), 3840);
  }
}

TEST(PropertyList, RandomBinaryGarbageNeverCrashes) {
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    // Random lengths run from 8 to 207 bytes, and the first eight are then overwritten with the
    // magic, so every input goes to the binary reader.
    Bytes junk(8 + random() % 200);
    for (auto& b : junk) b = static_cast<std::uint8_t>(random());
    const char magic[] = "bplist00";
    std::copy(magic, magic + 8, junk.begin());
    ErrorPtr error;
    Value v = propertyListWithData(junk, nullptr, &error);
    EXPECT_TRUE(!v.isNil() || error != nullptr);
  }
}

// Each would expand past memory, or overflow the stack inside the property-list library, if it
// reached the library: all are refused up front, quickly.
TEST(PropertyList, HostileNestingAndExpansionFailWithTheReadError) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"134-byte binary list doubling per level", zorvel::fuzz::binaryDoublingArrays(23)},
      {"binary list doubling just past the node budget", zorvel::fuzz::binaryDoublingArrays(16)},
      {"binary list nested 100,000 deep", zorvel::fuzz::binaryNestedArrays(100'000)},
      {"binary list nested one past the limit", zorvel::fuzz::binaryNestedArrays(kPropertyListMaxDepth + 1)},
      {"XML list nested 200,000 deep", zorvel::fuzz::xmlNestedArrays(200'000)},
      {"XML list nested one past the limit", zorvel::fuzz::xmlNestedArrays(kPropertyListMaxDepth + 2)},
  };
  // Confirms the first case really is as small as its label says, so the test shows that a tiny
  // input is refused rather than expanded.
  EXPECT_EQ(cases[0].bytes.size(), 134u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ErrorPtr error;
    Value v = propertyListWithData(c.bytes, nullptr, &error);
    // Each refusal must take less than a second, so the limits have to be applied before any
    // expansion or deep recursion.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(v.isNil());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), kCocoaErrorDomain);
    EXPECT_EQ(error->code(), kPropertyListReadCorruptError);
  }
}

// Twelve levels of doubling read here while sixteen are refused above, so the node budget lies
// between the two expansions.
TEST(PropertyList, SharedObjectsAndNestingWithinTheLimitsStillRead) {
  // 2^12 values from 13 objects: shared references are fine while the expansion stays bounded.
  Value doubled = propertyListWithData(zorvel::fuzz::binaryDoublingArrays(12));
  ASSERT_TRUE(doubled.isArray());
  // Three levels down the value is still a two-element array, showing that shared references are
  // expanded into full copies.
  EXPECT_EQ(doubled[0][1][0].count(), 2u);
  // The deepest nesting the reader accepts, in both formats.
  for (const std::string& bytes : {zorvel::fuzz::binaryNestedArrays(kPropertyListMaxDepth),
                                   zorvel::fuzz::xmlNestedArrays(kPropertyListMaxDepth)}) {
    ErrorPtr error;
    Value v = propertyListWithData(bytes, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->description() : "");
    EXPECT_TRUE(v.isArray());
  }
  // Markup that only looks deep: comments, CDATA and quoted '>' do not nest.
  const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"y\">]><plist version=\"1>0\">" +
                          std::string(600 * 4, 'x').replace(0, 0, "<!--") + "--><array><string><![CDATA[" +
                          std::string(1000, '<') + "]]></string><true/></array></plist>";
  ErrorPtr error;
  Value v = propertyListWithData(xml, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->description() : "");
  // The array holds the CDATA string followed by true, so index 1 must be true.
  EXPECT_EQ(v[1], Value(true));
}

TEST(PropertyList, CyclicBinaryReferencesFailWithTheReadError) {
  // Object 0 is an array holding itself.
  const std::string cyclic = zorvel::fuzz::binaryPropertyList({zorvel::fuzz::binaryArrayOf(1, 0, 1)}, 1);
  ErrorPtr error;
  EXPECT_TRUE(propertyListWithData(cyclic, nullptr, &error).isNil());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), kPropertyListReadCorruptError);
}

}  // namespace
}  // namespace platform
