#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/system/locale.h"
#include "support/german_locale.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

using zorvel::test::ScopedEnvironment;

namespace {

TEST(PreferredLanguages, ComeFromLanguageOrTheLocaleInForce) {
  struct Case {
    const char* language;  // LANGUAGE; nullptr: unset
    const char* all;       // LC_ALL
    const char* messages;  // LC_MESSAGES
    const char* lang;      // LANG
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", {"pt-BR"}},
      {nullptr, nullptr, "de_AT@euro", "pt_BR.UTF-8", {"de-AT"}},  // LC_MESSAGES before LANG
      {nullptr, "fil_PH.UTF-8", "de_AT", "pt_BR", {"fil-PH"}},     // LC_ALL before both
      {nullptr, "", "", "sv_SE", {"sv-SE"}},                       // empty counts as unset
      {"fil:en_US:en_US.UTF-8:fr", nullptr, nullptr, "de_DE.UTF-8", {"fil", "en-US", "fr"}},
      {"::C:", nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},  // nothing usable in LANGUAGE
      {"", nullptr, nullptr, "it_IT", {"it-IT"}},
      {"fr:de", "C", nullptr, "it_IT", {}},  // the C locale states no language
      {"fr:de", "C.UTF-8", nullptr, nullptr, {}},
      {"fr", "POSIX", nullptr, nullptr, {}},
      {nullptr, nullptr, nullptr, "zh-Hans-CN", {"zh-Hans-CN"}},  // already a tag
  };
  for (const Case& c : cases) {
    ScopedEnvironment language("LANGUAGE", c.language);
    ScopedEnvironment all("LC_ALL", c.all);
    ScopedEnvironment messages("LC_MESSAGES", c.messages);
    ScopedEnvironment lang("LANG", c.lang);
    EXPECT_EQ(platform::preferredLanguages(), c.expected)
        << (c.language ? c.language : "-") << " " << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(PreferredLanguages, LocaleNamesBecomeTags) {
  struct Case {
    const char* name;
    const char* tag;
  };
  const Case cases[] = {{"en", "en"},
                        {"en_US", "en-US"},
                        {"en_US.UTF-8", "en-US"},
                        {"sr_RS@latin", "sr-RS"},
                        {"ca_ES.UTF-8@valencia", "ca-ES"},
                        {"pt-BR", "pt-BR"},
                        {"C", ""},
                        {"POSIX", ""},
                        {"C.UTF-8", ""},
                        {"", ""},
                        {".UTF-8", ""}};
  for (const Case& c : cases) EXPECT_EQ(platform::languageTagForLocaleName(c.name), c.tag) << c.name;
}

// A program on a German desktop takes the desktop's locale for everything but its numbers, which
// printf and strtod then write and read with a decimal point; one on a desktop whose locale the
// C library lacks runs in the C locale, as the toolkit would leave it.
TEST(DesktopLocale, EverythingButTheNumbersFollowsTheDesktop) {
  zorvel::test::TempDir dir;
  const zorvel::test::GermanLocale german(dir.path() / "locale");
  ASSERT_EQ(german.failure(), "");
  struct Case {
    const char* label;
    const char* lang;  // LANG, LC_ALL unset
    bool known;
    const char* time;  // LC_TIME afterwards
  };
  const Case cases[] = {
      {"a German desktop", zorvel::test::GermanLocale::kName, true, zorvel::test::GermanLocale::kName},
      {"a locale the C library lacks", "xx_YY.UTF-8", false, "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const zorvel::test::ProcessLocale restored("C");
    ScopedEnvironment all("LC_ALL", nullptr);
    ScopedEnvironment time("LC_TIME", nullptr);
    ScopedEnvironment numeric("LC_NUMERIC", nullptr);
    ScopedEnvironment lang("LANG", c.lang);
    EXPECT_EQ(platform::useDesktopLocaleWithCNumbers(), c.known);
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), c.time);
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", 1.5);
    EXPECT_STREQ(text, "1.50");
  }
}

}  // namespace
