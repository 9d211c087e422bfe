/*
 * Checks that DizPercentEncoded lets through only ASCII letters, digits and the characters of the
 * given safe set, and writes every other byte, NUL and bytes above 0x7F included, as '%' followed
 * by two upper-case hex digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "DizEvozidiz/Utilities/DizPercentEncoding.h"

namespace {

TEST(DizPercentEncoded, KeepsLettersDigitsAndTheAllowedCharactersOnly) {
  using namespace std::string_literals;
  const struct {
    const char* label;
    std::string text;
    const char* alsoSafe;
    const char* expected;
  } cases[] = {
      {"letters and digits pass", "azAZ09", "", "azAZ09"},
      {"nothing else passes without a safe set", "a.b-c_d~e/f", "", "a%2Eb%2Dc%5Fd%7Ee%2Ff"},
      {"the safe set passes", "a.b-c_d~e/f", ".-_~/", "a.b-c_d~e/f"},
      {"only the safe set passes", "a/b.c", ".", "a%2Fb.c"},
      {"percent itself is encoded", "100%", "", "100%25"},
      {"space and control bytes", " \t\n", "", "%20%09%0A"},
      {"bytes above ASCII, upper-case hex", "\xC3\xA9\xFF", "", "%C3%A9%FF"},
      {"a NUL byte is encoded", "a\0b"s, ".", "a%00b"},
      {"empty text", "", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DizPercentEncoded(c.text, c.alsoSafe), c.expected) << c.label;
}

}  // namespace
