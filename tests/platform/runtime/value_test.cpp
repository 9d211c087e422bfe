/*
 * Tests the dynamic Value type and its collections. It covers which kind each constructor makes,
 * conversions between numbers, strings and booleans, equality and hashing across numeric kinds,
 * copy-on-write edits, weak object references and the text description format. Named is a small
 * Object that compares and hashes by its name, so object Values can be compared by contents. The
 * locale test runs its checks under both the C locale and a German one, because descriptions and
 * string parsing must not depend on the decimal separator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

class Named : public Object {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string description() const override { return "<Named " + name_ + ">"; }
  bool isEqual(const Object& other) const override {
    // dynamic_cast gives null for any other class, so a Named equals only a Named with the same
    // name.
    auto* o = dynamic_cast<const Named*>(&other);
    return o && o->name_ == name_;
  }
  // Hashes the same name that isEqual compares, so equal objects hash alike.
  std::size_t hash() const override { return std::hash<std::string>{}(name_); }

 private:
  std::string name_;
};

TEST(Value, KindsAreKeptAndQueried) {
  EXPECT_TRUE(Value().isNil());
  EXPECT_TRUE(Value::null().isNull());
  EXPECT_EQ(Value(true).type(), Value::Type::Bool);
  EXPECT_EQ(Value(-3).type(), Value::Type::Int);
  EXPECT_EQ(Value(3u).type(), Value::Type::UInt);
  // 2^63 does not fit in int64, so the value stays unsigned.
  EXPECT_EQ(Value(std::uint64_t{1} << 63).type(), Value::Type::UInt);
  EXPECT_EQ(Value(2.5).type(), Value::Type::Double);
  EXPECT_EQ(Value("s").type(), Value::Type::String);
  EXPECT_EQ(Value(Bytes{1, 2}).type(), Value::Type::Data);
  EXPECT_EQ(Value(Date(5)).type(), Value::Type::Date);
  EXPECT_EQ(Value::array({1, 2}).type(), Value::Type::Array);
  EXPECT_EQ(Value::dictionary({{"a", 1}}).type(), Value::Type::Dictionary);
  EXPECT_EQ(Value::setOf({1}).type(), Value::Type::Set);
  EXPECT_EQ(Value(std::make_shared<Named>("x")).type(), Value::Type::Object);
  // A null C string and an empty shared_ptr both become nil rather than an empty string or a null
  // object.
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNil());
  EXPECT_TRUE(Value(std::shared_ptr<Named>()).isNil());
}

TEST(Value, AccessorsOfAnotherKindGiveEmptyValues) {
  Value n(42);
  EXPECT_EQ(n.asString(), "");
  EXPECT_TRUE(n.asArray().empty());
  EXPECT_TRUE(n.asDictionary().empty());
  EXPECT_EQ(n.asObject(), nullptr);
  // Subscripting a number by key or by index yields nil instead of failing.
  EXPECT_TRUE(n["key"].isNil());
  EXPECT_TRUE(n[0].isNil());
  EXPECT_EQ(n.count(), 0u);
}

TEST(Value, NumberConversionsFollowTheirKinds) {
  // -1 read as unsigned wraps to UINT64_MAX. UINT64_MAX as a double rounds up to 2^64.
  EXPECT_EQ(Value(-1).asUInt64(), UINT64_MAX);
  EXPECT_EQ(Value(UINT64_MAX).asDouble(), 18446744073709551616.0);
  // Doubles beyond the int64 range clamp to its ends, NaN gives 0, and 3.9 drops its fraction to
  // give 3.
  EXPECT_EQ(Value(1e30).asInt64(), INT64_MAX);
  EXPECT_EQ(Value(-1e30).asInt64(), INT64_MIN);
  EXPECT_EQ(Value(std::nan("")).asInt64(), 0);
  EXPECT_EQ(Value(3.9).asInt64(), 3);
  EXPECT_TRUE(Value(0.5).asBool());
  EXPECT_FALSE(Value(0).asBool());
}

TEST(Value, StringsReadAsNumbersLeniently) {
  // Leading spaces and a sign are accepted, and reading stops at the first character that cannot
  // continue the number. "+3.75e2x" gives integer 3, stopping at the point, and double 375. "YES"
  // and "true" are true although their numbers are 0, "0009" is decimal 9, and values beyond int64
  // clamp to its ends.
  struct Case {
    const char* text;
    std::int64_t integer;
    double real;
    bool boolean;
  } cases[] = {
      {"42", 42, 42, true},
      {"  -17abc", -17, -17, true},
      {"+3.75e2x", 3, 375, true},
      {"abc", 0, 0, false},
      {"", 0, 0, false},
      {"YES", 0, 0, true},
      {"true", 0, 0, true},
      {"no", 0, 0, false},
      {"0009", 9, 9, true},
      {"99999999999999999999999", INT64_MAX, 1e23, true},
      {"-99999999999999999999999", INT64_MIN, -1e23, true},
  };
  for (const Case& c : cases) {
    Value v(c.text);
    EXPECT_EQ(v.asInt64(), c.integer) << c.text;
    EXPECT_DOUBLE_EQ(v.asDouble(), c.real) << c.text;
    EXPECT_EQ(v.asBool(), c.boolean) << c.text;
  }
}

// On a desktop whose numbers have a decimal comma too: descriptions go into files and logs that
// programs read, and strings hold numbers written by programs.
TEST(Value, NumbersAreDescribedAndReadWithADecimalPointInAnyLocale) {
  // Each description is the shortest text that reads back exactly: 1/3 needs 16 digits, and 1e-7
  // is written with a two-digit exponent.
  struct Described {
    const char* label;
    double value;
    const char* text;
  };
  const Described described[] = {
      {"one and a half", 1.5, "1.5"},
      {"negative", -0.25, "-0.25"},
      {"a tenth", 0.1, "0.1"},
      {"small", 1e-7, "1e-07"},
      {"seconds of a date", 812345.25, "812345.25"},
      {"a third", 1.0 / 3, "0.3333333333333333"},
  };
  struct Read {
    const char* label;
    const char* text;
    double value;
  };
  const Read read[] = {
      {"a fraction", "2.5", 2.5},
      {"spaces, sign and exponent", "  -0.75e1 ", -7.5},
      {"a sign and trailing text", "+3.75e2x", 375},
      {"a decimal comma ends the number", "1,5", 1},
  };
  // The lambda runs once in each locale, so every expectation is checked under both decimal
  // separators.
  zorvel::test::inCAndGermanLocales([&] {
    for (const Described& c : described) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(Value(c.value).description(), c.text);
      // Reading the description back must give exactly the same double, not just a nearby one.
      EXPECT_EQ(Value(Value(c.value).description()).asDouble(), c.value) << "read back";
      // The same number text appears inside an array's description.
      EXPECT_NE(Value::array({c.value}).description().find(c.text), std::string::npos);
    }
    for (const Read& c : read) {
      SCOPED_TRACE(c.label);
      // Only a point is a decimal separator, so "1,5" stops at the comma and reads as 1.
      EXPECT_EQ(Value(c.text).asDouble(), c.value);
    }
  });
}

TEST(Value, LookupsReturnNilWhenAbsent) {
  Value d = Value::dictionary({{"a", 1}, {"b", Value::array({"x", "y"})}});
  EXPECT_EQ(d["a"], Value(1));
  EXPECT_EQ(d["b"][1], Value("y"));
  EXPECT_TRUE(d["missing"].isNil());
  EXPECT_TRUE(d["b"][2].isNil());
  // A negative index yields nil instead of counting from the end.
  EXPECT_TRUE(d["b"][-1].isNil());
  // Subscripting a number by key yields nil even in the middle of a chain.
  EXPECT_TRUE(d["a"]["deeper"].isNil());
}

TEST(Value, NumbersAreEqualByValueAcrossKinds) {
  // Numbers compare by exact value, not after conversion to double. UINT64_MAX differs from the
  // double literal, which rounds to 2^64, and 2^53+1 differs from 2^53 although both become the
  // same double. NaN equals NaN, nil differs from null, and a number never equals a string.
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(1), Value(1u), true},
      {Value(1), Value(1.0), true},
      {Value(true), Value(1), true},
      {Value(false), Value(0.0), true},
      {Value(-1), Value(UINT64_MAX), false},
      {Value(UINT64_MAX), Value(18446744073709551615.0), false},  // the double is 2^64
      {Value(std::uint64_t{1} << 63), Value(9223372036854775808.0), true},
      {Value(INT64_MAX), Value(9223372036854775807.0), false},  // the double is 2^63
      {Value(std::int64_t{1} << 53), Value(9007199254740992.0), true},
      {Value((std::int64_t{1} << 53) + 1), Value(9007199254740992.0), false},
      {Value(0.5), Value(0), false},
      {Value(std::nan("")), Value(std::nan("")), true},
      {Value(1), Value("1"), false},
      {Value(), Value::null(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    // Each pair is checked in both orders, and equal pairs must also hash alike.
    EXPECT_EQ(c.b == c.a, c.equal) << c.a.description() << " vs " << c.b.description();
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.a.description();
    }
  }
}

TEST(Value, CollectionsCompareByContents) {
  // Dictionaries ignore key order and compare their values as numbers; arrays keep order, sets
  // ignore it, data compares bytes and objects use isEqual.
  EXPECT_EQ(Value::dictionary({{"a", 1}, {"b", 2}}), Value::dictionary({{"b", 2.0}, {"a", true}}));
  EXPECT_EQ(Value::dictionary({{"a", 1}, {"b", 2}}).hash(), Value::dictionary({{"b", 2}, {"a", 1}}).hash());
  EXPECT_NE(Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 2}}));
  EXPECT_EQ(Value::array({1, "x"}), Value::array({1u, "x"}));
  EXPECT_NE(Value::array({1, 2}), Value::array({2, 1}));
  EXPECT_EQ(Value::setOf({1, 2, 3}), Value::setOf({3, 2, 1}));
  EXPECT_EQ(Value::setOf({1, 2, 3}).hash(), Value::setOf({3, 2, 1}).hash());
  EXPECT_EQ(Value(Bytes{1, 2}), Value::data("\x01\x02", 2));
  EXPECT_EQ(Value(std::make_shared<Named>("a")), Value(std::make_shared<Named>("a")));
  EXPECT_NE(Value(std::make_shared<Named>("a")), Value(std::make_shared<Named>("b")));
}

TEST(Value, HashAgreesWithEqualityInHashedContainers) {
  // 1, 1.0, true and 1u are equal and fold into one element, while "1" stays separate, giving 2.
  std::unordered_set<Value, ValueHash> set{Value(1), Value(1.0), Value(true), Value(1u), Value("1")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ValueSet, KeepsOneOfEqualValues) {
  ValueSet s;
  // insert reports whether the value was added; an equal number or a nil is not added.
  EXPECT_TRUE(s.insert(1));
  EXPECT_FALSE(s.insert(1.0));
  EXPECT_FALSE(s.insert(Value()));
  EXPECT_TRUE(s.insert("1"));
  EXPECT_TRUE(s.contains(true));
  // Removal and lookup also use numeric equality, so 1u removes the element inserted as 1.
  EXPECT_TRUE(s.remove(1u));
  EXPECT_FALSE(s.contains(1));
  EXPECT_TRUE(s.contains("1"));
  EXPECT_EQ(s.size(), 1u);
}

TEST(ValueDictionary, KeepsInsertionOrderThroughReplaceAndRemove) {
  ValueDictionary d{{"z", 1}, {"a", 2}, {"m", 3}};
  // Replacing a value keeps the key's position, a new key is added at the end, and a removed key
  // drops out of the order.
  d.set("a", 20);
  d.set("b", 4);
  EXPECT_TRUE(d.remove("z"));
  EXPECT_FALSE(d.remove("z"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "m", "b"}));
  EXPECT_EQ(*d.find("a"), Value(20));
  EXPECT_EQ(*d.find("b"), Value(4));
  // Setting nil removes the key, and the keys after it stay reachable.
  d.set("m", Value());  // nil removes
  EXPECT_FALSE(d.contains("m"));
  EXPECT_EQ(*d.find("b"), Value(4));
}

TEST(Value, EditsCopyOnWriteAndNeverReachOtherCopies) {
  Value original = Value::dictionary({{"a", 1}});
  Value copy = original;
  // copy and original share storage until the edit, and the edit leaves the original's single key
  // in place.
  EXPECT_TRUE(copy.set("b", 2));
  EXPECT_EQ(original.count(), 1u);
  EXPECT_EQ(copy.count(), 2u);
  EXPECT_TRUE(copy.removeKey("a"));
  EXPECT_EQ(original["a"], Value(1));

  Value list;
  // Appending to nil starts an array.
  EXPECT_TRUE(list.append(1));
  Value listCopy = list;
  EXPECT_TRUE(listCopy.append(2));
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(listCopy.count(), 2u);

  Value number(5);
  // Edits on a number return false and leave it unchanged.
  EXPECT_FALSE(number.set("k", 1));
  EXPECT_FALSE(number.append(1));
  EXPECT_EQ(number, Value(5));
}

TEST(Value, ObjectsComeBackWithTheirClass) {
  auto named = std::make_shared<Named>("n");
  Value v(named);
  EXPECT_EQ(v.as<Named>(), named);
  // as<T> yields null when the object is not a T.
  EXPECT_EQ(v.as<Error>(), nullptr);
}

TEST(Value, WeakObjectReadsAsTheObjectUntilItIsGone) {
  auto named = std::make_shared<Named>("n");
  Value weak = Value::weakObject(named);
  Value copy = weak;
  EXPECT_TRUE(weak.isObject());
  EXPECT_TRUE(weak.isWeakObject());
  EXPECT_FALSE(Value(named).isWeakObject());
  EXPECT_EQ(weak.as<Named>(), named);
  // The weak Value holds no reference, so only the test's own pointer keeps named alive.
  EXPECT_EQ(named.use_count(), 1) << "the reference does not own the object";
  // While the object lives, a weak Value equals, hashes and describes the same as a strong one.
  EXPECT_EQ(weak, Value(named));
  EXPECT_EQ(weak.hash(), Value(named).hash());
  EXPECT_EQ(weak.description(), "<Named n>");
  Value dictionary = Value::dictionary({{"who", weak}});

  named.reset();
  // After the object is gone, the copy and the entry inside the dictionary read as nil as well as
  // the original weak Value.
  for (const Value* v : std::initializer_list<const Value*>{&weak, &copy, &dictionary["who"]}) {
    EXPECT_TRUE(v->isNil());
    EXPECT_EQ(v->type(), Value::Type::Nil);
    EXPECT_FALSE(*v);
    EXPECT_EQ(v->asObject(), nullptr);
    EXPECT_EQ(*v, Value());
    EXPECT_EQ(v->description(), "(null)");
  }
  // The Value still remembers that it was weak.
  EXPECT_TRUE(weak.isWeakObject());
  EXPECT_TRUE(Value::weakObject(nullptr).isNil());
}

struct DescriptionCase {
  const char* name;
  Value value;
  const char* expected;
};

TEST(Value, DescriptionMatchesThePlatformFormat) {
  // A top-level string is plain, while strings inside collections are quoted when they hold
  // characters outside a plain set. Dictionaries are sorted by key, nested collections are
  // indented four more with their opening on the same line, null and dates inside collections are
  // quoted, and non-ASCII text becomes \U escapes of UTF-16 units, two for a four-byte sequence.
  DescriptionCase cases[] = {
      {"nil", Value(), "(null)"},
      {"null", Value::null(), "<null>"},
      {"bool", Value(true), "1"},
      {"negative", Value(-12), "-12"},
      {"unsigned max", Value(UINT64_MAX), "18446744073709551615"},
      {"tenth", Value(0.1), "0.1"},
      {"third", Value(1.0 / 3), "0.3333333333333333"},
      {"whole double", Value(2.0), "2"},
      {"top-level string is plain", Value("hello world"), "hello world"},
      {"date", Value(Date(0)), "2001-01-01 00:00:00 +0000"},
      {"data", Value(Bytes{0x0a, 0x0b, 0xff}), "{length = 3, bytes = 0x0a0bff}"},
      {"empty array", Value(ValueArray{}), "(\n)"},
      {"empty dictionary", Value(ValueDictionary{}), "{\n}"},
      {"array", Value::array({1, "two words", "plain"}), "(\n    1,\n    \"two words\",\n    plain\n)"},
      {"dictionary sorted by key", Value::dictionary({{"b", 2}, {"a", "x y"}}), "{\n    a = \"x y\";\n    b = 2;\n}"},
      {"nested dictionary",
       Value::dictionary({{"outer", Value::dictionary({{"inner", 1}})}, {"list", Value::array({1, 2})}}),
       "{\n    list =     (\n        1,\n        2\n    );\n    outer =     {\n        inner = 1;\n    };\n}"},
      {"array in array", Value::array({1, Value::array({2})}), "(\n    1,\n        (\n        2\n    )\n)"},
      {"set", Value::setOf({"a"}), "{(\n    a\n)}"},
      {"quoting and escapes",
       Value::array({"", "a\"b", "line\nbreak", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "a-b/c:d.e_$"}),
       "(\n    \"\",\n    \"a\\\"b\",\n    \"line\\nbreak\",\n    \"caf\\U00e9\",\n    \"\\Ud83d\\Ude00\",\n    "
       "a-b/c:d.e_$\n)"},
      {"null and date inside", Value::array({Value::null(), Date(0)}),
       "(\n    \"<null>\",\n    \"2001-01-01 00:00:00 +0000\"\n)"},
      {"object", Value::array({std::make_shared<Named>("n")}), "(\n    \"<Named n>\"\n)"},
  };
  for (const DescriptionCase& c : cases) EXPECT_EQ(c.value.description(), c.expected) << c.name;
}

TEST(Value, LongDataDescriptionIsAbridged) {
  Bytes b(100);
  // 100 bytes counting up from 0. The description shows the first 16 and the last 8 (0x5c to 0x63,
  // that is 92 to 99) around " ... ".
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k);
  EXPECT_EQ(Value(b).description(), "{length = 100, bytes = 0x000102030405060708090a0b0c0d0e0f ... 5c5d5e5f60616263}");
}

}  // namespace
}  // namespace platform
