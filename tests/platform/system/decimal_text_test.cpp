// Numbers as text for programs: a decimal point in the C locale and on a German desktop alike,
// whose own numbers have a decimal comma.

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/system/decimal_text.h"
#include "support/german_locale.h"
#include "support/temp_dir.h"

namespace {

using zorvel::test::GermanLocale;
using zorvel::test::ProcessLocale;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Each case gives the expected text of all three writers; the table is run through
// inCAndGermanLocales, so the writers must give the same text whatever locale that helper puts in
// force.
TEST(DecimalText, NumbersAreWrittenWithADecimalPointInAnyLocale) {
  struct Case {
    const char* label;
    double value;
    const char* fixed2;   // fixedDecimalText(value, 2)
    const char* general;  // generalDecimalText(value)
    const char* shortest;
  };
  // Shortest text uses the fewest significant digits that read back exactly, in %g form: 60 needs
  // one digit, and %.1g writes it as 6e+01 because its exponent 1 is not below the precision 1.
  // General text keeps six digits, so 812345678.123456 becomes 8.12346e+08.
  const Case cases[] = {
      {"a half", 0.5, "0.50", "0.5", "0.5"},
      {"negative", -2.25, "-2.25", "-2.25", "-2.25"},
      {"a tenth", 0.1, "0.10", "0.1", "0.1"},
      {"a third", 1.0 / 3, "0.33", "0.333333", "0.3333333333333333"},
      {"whole", 60, "60.00", "60", "6e+01"},  // "%.1g" reads back as 60
      {"a hundred", 100, "100.00", "100", "1e+02"},
      {"small", 1e-7, "0.00", "1e-07", "1e-07"},
      {"large", 1e21, "1000000000000000000000.00", "1e+21", "1e+21"},
      {"seconds of a date", 812345678.123456, "812345678.12", "8.12346e+08", "812345678.123456"},
      {"negative zero", -0.0, "-0.00", "-0", "-0"},
      {"not a number", std::nan(""), "nan", "nan", "nan"},
      {"infinite", -kInfinity, "-inf", "-inf", "-inf"},
  };
  zorvel::test::inCAndGermanLocales([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(platform::fixedDecimalText(c.value, 2), c.fixed2);
      EXPECT_EQ(platform::generalDecimalText(c.value), c.general);
      EXPECT_EQ(platform::shortestDecimalText(c.value), c.shortest);
    }
    EXPECT_EQ(platform::generalDecimalText(1.0 / 3, 3), "0.333");
    // 2.5 lies exactly halfway, and with no decimals it rounds to the even neighbour, 2, just as
    // printf does.
    EXPECT_EQ(platform::fixedDecimalText(2.5, 0), "2");  // to even, as printf
  });
}

// Byte for byte what the C library writes in the C locale, which files and peers hold.
TEST(DecimalText, TheTextIsTheCLocalesPrintfs) {
  const ProcessLocale c("C");
  // Without the C locale in force the reference snprintf below would itself write a decimal comma,
  // so the test stops here.
  ASSERT_TRUE(c.isSet());
  auto printed = [](const char* format, int precision, double value) {
    // 400 bytes hold the longest fixed text tested: the largest finite double has 309 integer
    // digits, plus a point and six decimals.
    char text[400];
    std::snprintf(text, sizeof text, format, precision, value);
    return std::string(text);
  };
  std::vector<double> values = {0,    -0.0, 0.5,   1.0 / 3, 2.5,  1e-300, 5e-324,   1.7976931348623157e308,
                                1e16, 1e17, 123.5, -99.95,  1e-5, 1e-4,   999999.5, 812345678.123456};
  std::mt19937_64 random(20240601);
  for (int k = 0; k < 2000; ++k) {
    const std::uint64_t bits = random();
    double value = 0;
    // Random bits taken as a double cover every exponent and sign; NaNs and infinities are skipped
    // because isfinite rejects them.
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
    // These are small integers scaled by a power of two, exact binary fractions with few digits
    // that often land on rounding ties, such as 5 × 2^-1 = 2.5.
    values.push_back(std::ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 40)));
  }
  for (const double value : values) {
    SCOPED_TRACE(printed("%.*g", 17, value));
    for (const int precision : {0, 1, 4, 6})
      EXPECT_EQ(platform::fixedDecimalText(value, precision), printed("%.*f", precision, value));
    for (const int precision : {1, 6, 17})
      EXPECT_EQ(platform::generalDecimalText(value, precision), printed("%.*g", precision, value));
    std::string shortest;
    // The expected shortest text comes from trying %g precisions from 1 upward until strtod gives
    // the value back: 0.1 stops at 1 and a third at 16, and 17 digits always suffice for a double.
    for (int precision = 1; precision <= 17; ++precision) {
      shortest = printed("%.*g", precision, value);
      if (std::strtod(shortest.c_str(), nullptr) == value) break;
    }
    EXPECT_EQ(platform::shortestDecimalText(value), shortest);
  }
}

// Text is read only when all of it is a number with a point: surrounding space, a comma or a word
// give nullopt, while 1e999 overflows to infinity instead of failing.
TEST(DecimalText, OnlyAWholeNumberWithADecimalPointIsReadInAnyLocale) {
  struct Case {
    const char* label;
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"a fraction", "1.5", 1.5},
      {"negative with an exponent", "-2.75e1", -27.5},
      {"a sign", "+0.25", 0.25},
      {"no digit before the point", ".5", 0.5},
      {"whole", "60", 60},
      {"infinite", "inf", kInfinity},
      {"too large", "1e999", kInfinity},
      {"a decimal comma", "1,5", std::nullopt},
      {"grouped", "1.234,5", std::nullopt},
      {"space before", " 1.5", std::nullopt},
      {"space after", "1.5 ", std::nullopt},
      {"a word", "soon", std::nullopt},
      {"empty", "", std::nullopt},
  };
  zorvel::test::inCAndGermanLocales([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(platform::decimalFromText(c.text), c.value);
    }
  });
}

TEST(DecimalText, TheCLibraryUsesADecimalPointOnlyWithinTheScope) {
  const zorvel::test::TempDir dir;
  const GermanLocale german(dir / "locale");
  ASSERT_EQ(german.failure(), "");
  const ProcessLocale desktop(GermanLocale::kName);
  ASSERT_TRUE(desktop.isSet());
  auto printed = [] {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 1.5);
    return std::string(text);
  };
  // Seeing the comma first proves the German locale took effect; otherwise the points seen inside
  // the scope would prove nothing.
  ASSERT_EQ(printed(), "1,50") << "the desktop's own numbers";
  {
    const platform::CNumericScope numbers;
    EXPECT_EQ(printed(), "1.50");
    // Inside the scope reading follows the point too, through both strtod and sscanf.
    EXPECT_EQ(std::strtod("2.5", nullptr), 2.5);
    double read = 0;
    EXPECT_EQ(std::sscanf("3.25", "%lf", &read), 1);
    EXPECT_EQ(read, 3.25);
    {
      const platform::CNumericScope inner;
      // A nested scope keeps the point, and its end must leave the outer scope's point in force,
      // as the next check shows.
      EXPECT_EQ(printed(), "1.50");
    }
    EXPECT_EQ(printed(), "1.50");
  }
  EXPECT_EQ(printed(), "1,50") << "the desktop's numbers after the scope";
  // The German month name shows the scope changed only the numbers: the desktop's date names
  // stayed in force throughout.
  EXPECT_STREQ(nl_langinfo(ABMON_3), "M\u00e4r") << "the desktop's dates after the scope";
}

}  // namespace
