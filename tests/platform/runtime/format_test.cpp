/*
 * Pins down the behaviour of the printf-style format, which returns a std::string: integer,
 * floating, text, object (%@), pointer and positional conversions, plus what it produces for
 * mismatched, missing or malformed input. Each case calls format directly and compares the result
 * with a literal. The floating cases are run again inside a locale helper, so they must produce
 * the same text with a decimal point either way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/error.h"
#include "platform/runtime/format.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// An Object subclass with a fixed description, so the %@ and %p cases can tell that the formatter
// went through description() or through the pointee's address.
class Thing : public Object {
 public:
  std::string description() const override { return "<Thing>"; }
};

TEST(Format, IntegerConversions) {
  // Each result is computed while the array is initialised, and the loop below only compares.
  // Worked numbers: %u of -1 is reread in 32 bits as 4294967295; %hhu of 300 keeps 300 mod 256 =
  // 44; %hd of 70000 keeps 70000 - 65536 = 4464; a negative * width of -4 means left-justify in 4
  // columns; %c of 0x263A writes that code point as three UTF-8 bytes.
  struct Case {
    std::string got, expected;
  } cases[] = {
      {format("%d", 42), "42"},
      {format("%i", -7), "-7"},
      {format("%u", 7u), "7"},
      {format("%u", -1), "4294967295"},  // in the argument's own width
      {format("%d", 4294967295u), "-1"},
      {format("%ld", INT64_MIN), "-9223372036854775808"},
      {format("%lu", UINT64_MAX), "18446744073709551615"},
      {format("%lld", std::int64_t{1} << 40), "1099511627776"},
      {format("%llu", std::uint64_t{1} << 63), "9223372036854775808"},
      {format("%zu", std::size_t{12}), "12"},
      {format("%zd", std::ptrdiff_t{-12}), "-12"},
      {format("%li", 3L), "3"},
      {format("%hhu", 300), "44"},
      {format("%hd", 70000), "4464"},
      {format("%x", 255), "ff"},
      {format("%X", 255), "FF"},
      {format("%#x", 255), "0xff"},
      {format("%llx", UINT64_MAX), "ffffffffffffffff"},
      {format("%x", -1), "ffffffff"},
      {format("%o", 8), "10"},
      {format("%02li", 5L), "05"},
      {format("%04ld", -5L), "-005"},
      {format("%03d", 1234), "1234"},
      {format("%5d|", 42), "   42|"},
      {format("%-5d|", 42), "42   |"},
      {format("%+d", 42), "+42"},
      {format("%*d", 6, 42), "    42"},
      {format("%-*d|", 4, 7), "7   |"},
      {format("%*d|", -4, 7), "7   |"},
      {format("%d", true), "1"},
      {format("%c", 'A'), "A"},
      {format("%c", 0x263A), "\xe2\x98\xba"},
      {format("%d", 'A'), "65"},
  };
  // A failing case reports only the two strings, so the string pair is what identifies it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The %.0f of 2.5 giving "2" shows that ties round to even, as printf does.
TEST(Format, FloatingConversions) {
  EXPECT_EQ(format("%f", 1.5), "1.500000");
  EXPECT_EQ(format("%.3f", 3.14159), "3.142");
  EXPECT_EQ(format("%.0f", 2.5), "2");
  EXPECT_EQ(format("%8.2f|", -1.0), "   -1.00|");
  EXPECT_EQ(format("%e", 12345.678), "1.234568e+04");
  EXPECT_EQ(format("%g", 0.0001), "0.0001");
  EXPECT_EQ(format("%g", 1e20), "1e+20");
  EXPECT_EQ(format("%f", 2), "2.000000");  // an integer for %f is converted, not misread
  EXPECT_EQ(format("%.2f", 1.0f), "1.00");
}

// On a desktop whose numbers have a decimal comma too: formats make logs, descriptions and files
// that programs read.
TEST(Format, FloatingConversionsWriteADecimalPointInAnyLocale) {
  // The cases are built inside the lambda, so every format call runs under whatever locale the
  // helper has set when it invokes it.
  zorvel::test::inCAndGermanLocales([&] {
    // The label is streamed into the failure message at the comparison, which names the failing
    // case.
    struct Case {
      const char* label;
      std::string got, expected;
    } cases[] = {
        {"fixed", format("%f", 1.5), "1.500000"},
        {"precision", format("%.3f", 3.14159), "3.142"},
        {"width and sign", format("%+9.2f|", -1.25), "    -1.25|"},
        {"zero padded", format("%08.3f", 2.5), "0002.500"},
        {"exponent", format("%e", 12345.678), "1.234568e+04"},
        {"general", format("%g", 0.25), "0.25"},
        {"alternative form", format("%#.0f", 3.0), "3."},
        {"an integer for %f", format("%.1f", 2), "2.0"},
        {"a described double", format("%@", 2.75), "2.75"},
        {"among other conversions", format("%d: %.1f s, %s", 3, 0.5, "done"), "3: 0.5 s, done"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.label;
  });
}

// The width is counted in characters: the two-byte é fills one of three columns, leaving two pad
// spaces. A null const char* prints as "(null)", and a lone %% gives one percent sign.
TEST(Format, TextConversions) {
  std::string s = "abc";
  std::string_view view = "view";
  const char* nothing = nullptr;
  EXPECT_EQ(format("%s", "lit"), "lit");
  EXPECT_EQ(format("%s", s), "abc");
  EXPECT_EQ(format("%s", view), "view");
  EXPECT_EQ(format("%s", nothing), "(null)");
  EXPECT_EQ(format("%-10s|", "ab"), "ab        |");
  EXPECT_EQ(format("%10s|", "ab"), "        ab|");
  EXPECT_EQ(format("%.2s", "abcdef"), "ab");
  EXPECT_EQ(format("%.1s|", "\xf0\x9f\x98\x80z"), "|");  // never splits a character
  EXPECT_EQ(format("%3s|", "\xc3\xa9"), "  \xc3\xa9|");  // width counts characters, not bytes
  EXPECT_EQ(format("100%%"), "100%");
  EXPECT_EQ(format("no conversions"), "no conversions");
}

// For shared objects %@ uses description(). An empty pointer, a nil Value or an empty optional all
// print "(null)". Arrays print in parentheses with four-space indentation, and strings with spaces
// are quoted. Date(0) prints as 2001-01-01 UTC. An Exception prints its second argument. Width and
// '-' apply to %@ as well.
TEST(Format, ObjectConversion) {
  auto thing = std::make_shared<Thing>();
  std::shared_ptr<Thing> none;
  EXPECT_EQ(format("%@", thing), "<Thing>");
  EXPECT_EQ(format("%@", none), "(null)");
  EXPECT_EQ(format("%@", Value()), "(null)");
  EXPECT_EQ(format("%@", Value("plain")), "plain");
  EXPECT_EQ(format("%@", Value::array({1, "a b"})), "(\n    1,\n    \"a b\"\n)");
  EXPECT_EQ(format("%@", Value(2.5)), "2.5");
  EXPECT_EQ(format("%@", std::string("str")), "str");
  EXPECT_EQ(format("%@", 12), "12");
  EXPECT_EQ(format("%@", Date(0)), "2001-01-01 00:00:00 +0000");
  EXPECT_EQ(format("%@", Error::make("D", 3)),
            "Error Domain=D Code=3 \"The operation couldn\u2019t be completed. (D error 3.)\"");
  EXPECT_EQ(format("%@", Exception("N", "why")), "why");
  EXPECT_EQ(format("%@", std::optional<std::string>()), "(null)");
  EXPECT_EQ(format("%@", std::optional<std::string>("x")), "x");
  EXPECT_EQ(format("[%-8@]", Value("ab")), "[ab      ]");
}

TEST(Format, Pointers) {
  int x = 0;
  // 32 bytes holds "0x", up to 16 hex digits and the terminator.
  char expected[32];
  // Builds the expectation with snprintf: %p is lowercase hex with a 0x prefix and no padding.
  std::snprintf(expected, sizeof expected, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&x)));
  EXPECT_EQ(format("%p", &x), expected);
  EXPECT_EQ(format("%p", nullptr), "0x0");
  auto thing = std::make_shared<Thing>();
  std::snprintf(expected, sizeof expected, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(thing.get())));
  // For a shared_ptr, %p prints the address of the pointee, not of the pointer object.
  EXPECT_EQ(format("%p", thing), expected);
}

// %n$ picks the n-th argument, counting from 1, and the same argument may be used twice. In
// %1$*2$d the width comes from argument 2, so 7 is padded to 4 columns as "   7".
TEST(Format, PositionalArguments) {
  EXPECT_EQ(format("%2$@ %1$@", Value("world"), Value("hello")), "hello world");
  EXPECT_EQ(format("%1$@ and %1$@", "same"), "same and same");
  EXPECT_EQ(format("%2$d-%1$s", "a", 5), "5-a");
  // Arguments a format never refers to are simply ignored.
  EXPECT_EQ(format("%3$@", 1, 2, 3), "3");
  EXPECT_EQ(format("%1$*2$d|", 7, 4), "   7|");
}

// A wrong-typed argument falls back to its description, as with %d of "text" or %x of 1.5. The
// exception is a double under %d, which is truncated (2.9 gives 2). A conversion with no argument
// produces nothing.
TEST(Format, MismatchesAndMissingArgumentsDoNotCrash) {
  EXPECT_EQ(format("%d", "text"), "text");
  EXPECT_EQ(format("%d", Value("v")), "v");
  EXPECT_EQ(format("%s", 42), "42");
  EXPECT_EQ(format("%s", Value::dictionary({{"k", 1}})), "{\n    k = 1;\n}");
  EXPECT_EQ(format("%x", 1.5), "1.5");
  EXPECT_EQ(format("%d", 2.9), "2");
  EXPECT_EQ(format("%d and %d", 1), "1 and ");
  // Each conversion past the single argument is empty, but the literal bars between them stay.
  EXPECT_EQ(format("%@|%s|%p", 1), "1||");
  // Asking for the third of one argument outputs nothing at all.
  EXPECT_EQ(format("%3$d", 1), "");
  EXPECT_EQ(format("%n", 1), "");  // never writes through an argument
  EXPECT_EQ(format("trailing %"), "trailing %");
  // An unfinished spec is copied verbatim, including its width digits.
  EXPECT_EQ(format("%5"), "%5");
  // Unknown conversion letters are copied as written and consume no argument.
  EXPECT_EQ(format("%K %y", 1), "%K %y");
  EXPECT_EQ(format("%999999999999d", 1).size(), std::size_t{1} << 16);  // width clamped
}

}  // namespace
}  // namespace platform
