// The crash kit's settings: which source wins (environment, information list, default), what the
// downloaded settings change, and the prompt texts with their strings table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "crashreporting/BBXSettings.h"
#include "platform/codecs/property_list.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Value;

// The Blackbox dictionary is added only when not nil, so a nil value tests an information list
// that lacks it.
platform::BundlePtr bundleWithBlackbox(const std::filesystem::path& folder, Value blackbox) {
  Value info = Value::dictionary({{"CFBundleIdentifier", Value("org.zorvel.test")}});
  if (!blackbox.isNil()) info.set("Blackbox", std::move(blackbox));
  return platform::Bundle::bundleWithInfoDictionary(folder, info);
}

// Writes the entries as an XML property list to Blackbox.strings; a failed encoding ends the
// helper early through ASSERT_TRUE.
void writeStringsTable(const std::filesystem::path& folder, Value entries) {
  std::filesystem::create_directories(folder);
  auto bytes = platform::dataWithPropertyList(entries, platform::PropertyListFormat::Xml);
  ASSERT_TRUE(bytes);
  std::ofstream out(folder / "Blackbox.strings", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

TEST(BBXSettings, TheEnvironmentWinsOverTheInformationListWhichWinsOverTheDefault) {
  zorvel::test::TempDir dir("bbx-settings");
  struct Case {
    const char* label;
    const char* environment;  // BlackboxReportsEndpoint / BlackboxSubmitReports; null: unset
    Value listed;             // the information list's value; nil: absent
    std::optional<std::string> endpoint;
    bool submit;
  };
  const Case cases[] = {
      {"nothing configured", nullptr, Value(), std::nullopt, true},
      {"information list", nullptr, Value("https://list.example"), "https://list.example", true},
      {"environment over list", "https://env.example", Value("https://list.example"), "https://env.example", true},
      {"environment alone", "https://env.example", Value(), "https://env.example", true},
  };
  for (const Case& c : cases) {
    Value blackbox = Value::dictionary({});
    if (!c.listed.isNil()) blackbox.set("ReportsEndpoint", c.listed);
    // A null value unsets the variable for this scope, so only the information list and the
    // default remain.
    zorvel::test::ScopedEnvironment variable("BlackboxReportsEndpoint", c.environment);
    BBXSettings settings(Value(), bundleWithBlackbox(dir.path(), blackbox));
    EXPECT_EQ(settings.reportsEndpoint(), c.endpoint) << c.label;
    // No case sets a beta endpoint, so it stays empty throughout.
    EXPECT_EQ(settings.betaEndpoint(), std::nullopt) << c.label;
  }

  struct Switch {
    const char* label;
    const char* environment;
    Value listed;
    bool expected;
  };
  // The environment strings NO, 0 and false turn a switch off and YES and 1 turn it on, over the
  // list either way; the list accepts both a boolean and the string NO.
  const Switch switches[] = {
      {"default on", nullptr, Value(), true},
      {"list turns it off", nullptr, Value(false), false},
      {"list string NO", nullptr, Value("NO"), false},
      {"environment NO over list YES", "NO", Value(true), false},
      {"environment 0", "0", Value(), false},
      {"environment false", "false", Value(), false},
      {"environment YES over list NO", "YES", Value(false), true},
      {"environment 1 over list NO", "1", Value("NO"), true},
  };
  for (const Switch& c : switches) {
    Value blackbox = Value::dictionary({});
    // The same value goes to all three keys and all three variables, so one table covers three
    // switches.
    if (!c.listed.isNil()) {
      blackbox.set("SubmitReports", c.listed);
      blackbox.set("PackageReports", c.listed);
      blackbox.set("UrgentReports", c.listed);
    }
    zorvel::test::ScopedEnvironment submit("BlackboxSubmitReports", c.environment);
    zorvel::test::ScopedEnvironment package("BlackboxPackageReports", c.environment);
    zorvel::test::ScopedEnvironment urgent("BlackboxUrgentReports", c.environment);
    BBXSettings settings(Value(), bundleWithBlackbox(dir.path(), blackbox));
    EXPECT_EQ(settings.shouldSubmitReports(), c.expected) << c.label;
    EXPECT_EQ(settings.shouldPackageReports(), c.expected) << c.label;
    EXPECT_EQ(settings.canProcessUrgentReports(), c.expected) << c.label;
  }
}

// The override is logged on every read: two reads give two lines, found by a second search from
// after the first; a setting not overridden logs nothing.
TEST(BBXSettings, EachReadOfAnOverrideIsLogged) {
  zorvel::test::TempDir dir("bbx-settings");
  zorvel::test::ScopedEnvironment variable("BlackboxReportsEndpoint", "https://env.example");
  BBXSettings settings(Value(), bundleWithBlackbox(dir.path(), Value()));
  testing::internal::CaptureStderr();
  (void)settings.reportsEndpoint();
  (void)settings.reportsEndpoint();
  (void)settings.shouldSubmitReports();  // not overridden: no line
  const std::string console = testing::internal::GetCapturedStderr();
  const std::string line = "[Blackbox:Crash] override: 'ReportsEndpoint' => 'https://env.example'";
  const std::size_t first = console.find(line);
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_NE(console.find(line, first + 1), std::string::npos) << "once per read";
  EXPECT_EQ(console.find("SubmitReports"), std::string::npos);
}

TEST(BBXSettings, WithoutDownloadedSettingsTheDefaultsHold) {
  zorvel::test::TempDir dir("bbx-settings");
  BBXSettings settings(Value(), bundleWithBlackbox(dir.path(), Value()));
  EXPECT_TRUE(settings.crashReportingEnabled());
  EXPECT_TRUE(settings.errorReportingEnabled());
  EXPECT_TRUE(settings.customExceptionsEnabled());
  EXPECT_FALSE(settings.userPromptEnabled());
  // Both buffer sizes default to 65536 bytes, and both limits default to 16.
  EXPECT_EQ(settings.logBufferSize(), 65536u);
  EXPECT_EQ(settings.errorLogBufferSize(), 65536u);
  EXPECT_EQ(settings.maxCustomExceptions(), 16u);
  EXPECT_EQ(settings.maxCustomKeys(), 16u);
  EXPECT_EQ(settings.betaSuspendDuration(), 3600.0);
  EXPECT_EQ(settings.interactivePromptTitle(), "Send Crash Report?");
  EXPECT_EQ(settings.interactivePromptMessage(),
            "Looks like we crashed! Please help us fix the problem by sending a crash report.");
  EXPECT_EQ(settings.interactivePromptCancelTitle(), "Don't Send");
  EXPECT_EQ(settings.interactivePromptSendTitle(), "Send");
  EXPECT_EQ(settings.interactivePromptAlwaysSendTitle(), "Always Send");
  // The static default configuration has submission on as well.
  EXPECT_TRUE(BBXSettings::defaultConfiguration()["SubmitReports"].asBool());
}

TEST(BBXSettings, DownloadedSettingsChangeTheirKeysAndUnusableValuesCountAsAbsent) {
  zorvel::test::TempDir dir("bbx-settings");
  struct Case {
    const char* label;
    Value downloaded;
    // errors drives both errorReportingEnabled and customExceptionsEnabled, and logBuffer both
    // buffer sizes.
    bool reports, errors, prompt;
    std::uint32_t logBuffer, exceptions, keys;
    double suspend;
  };
  const Case cases[] = {
      {"all set",
       Value::dictionary({{"features", Value::dictionary({{"collect_reports", Value(false)},
                                                          {"collect_logged_exceptions", Value(false)},
                                                          {"prompt_enabled", Value(true)}})},
                          {"session", Value::dictionary({{"log_buffer_size", Value(1024)},
                                                         {"max_custom_exception_events", Value(3)},
                                                         {"max_custom_key_value_pairs", Value(64)}})},
                          {"beta", Value::dictionary({{"update_suspend_duration", Value(60.5)}})}}),
       false, false, true, 1024, 3, 64, 60.5},
      {"empty sections", Value::dictionary({{"features", Value::dictionary({})}, {"session", Value::dictionary({})}}),
       true, true, false, 65536, 16, 16, 3600},
      {"unusable numbers",
       Value::dictionary({{"session", Value::dictionary({{"log_buffer_size", Value("big")},
                                                         {"max_custom_exception_events", Value(-1)},
                                                         {"max_custom_key_value_pairs", Value(4294967296LL)}})},
                          {"beta", Value::dictionary({{"update_suspend_duration", Value("soon")}})}}),
       true, true, false, 65536, 16, 16, 3600},
      {"a section of the wrong kind", Value::dictionary({{"features", Value("on")}, {"session", Value(3)}}), true, true,
       false, 65536, 16, 16, 3600},
  };
  for (const Case& c : cases) {
    BBXSettings settings(c.downloaded, bundleWithBlackbox(dir.path(), Value()));
    EXPECT_EQ(settings.crashReportingEnabled(), c.reports) << c.label;
    EXPECT_EQ(settings.errorReportingEnabled(), c.errors) << c.label;
    EXPECT_EQ(settings.customExceptionsEnabled(), c.errors) << c.label;
    EXPECT_EQ(settings.userPromptEnabled(), c.prompt) << c.label;
    EXPECT_EQ(settings.logBufferSize(), c.logBuffer) << c.label;
    EXPECT_EQ(settings.errorLogBufferSize(), c.logBuffer) << c.label;
    EXPECT_EQ(settings.maxCustomExceptions(), c.exceptions) << c.label;
    EXPECT_EQ(settings.maxCustomKeys(), c.keys) << c.label;
    EXPECT_EQ(settings.betaSuspendDuration(), c.suspend) << c.label;
  }
}

// Precedence traced: the strings table beats the downloaded text, the downloaded text beats the
// default, and Always Send, set nowhere, keeps its default.
TEST(BBXSettings, TheStringsTableReplacesEvenADownloadedPromptText) {
  zorvel::test::TempDir dir("bbx-settings");
  writeStringsTable(dir.path(), Value::dictionary({{"BlackboxCrashSubmissionPromptTitle", Value("Top title")},
                                                   {"BlackboxCrashSubmissionSendTitle", Value("Top send")}}));
  writeStringsTable(dir / "de.lproj",
                    Value::dictionary({{"BlackboxCrashSubmissionPromptTitle", Value("Absturzbericht senden?")}}));
  const Value downloaded =
      Value::dictionary({{"prompt", Value::dictionary({{"title", Value("Downloaded title")},
                                                       {"message", Value("Downloaded message")},
                                                       {"cancel_button_title", Value("Downloaded cancel")}})}});
  struct Case {
    const char* label;
    const char* language;
    std::string title, message, cancel, send, alwaysSend;
  };
  const Case cases[] = {
      {"no language: the top table", nullptr, "Top title", "Downloaded message", "Downloaded cancel", "Top send",
       "Always Send"},
      {"German first", "de_DE.UTF-8", "Absturzbericht senden?", "Downloaded message", "Downloaded cancel", "Top send",
       "Always Send"},
  };
  for (const Case& c : cases) {
    // Clearing LC_ALL, LC_MESSAGES and LANGUAGE leaves only LANG to choose the language.
    zorvel::test::ScopedEnvironment all("LC_ALL", nullptr);
    zorvel::test::ScopedEnvironment messages("LC_MESSAGES", nullptr);
    zorvel::test::ScopedEnvironment languages("LANGUAGE", nullptr);
    zorvel::test::ScopedEnvironment lang("LANG", c.language);
    BBXSettings settings(downloaded, bundleWithBlackbox(dir.path(), Value()));
    // With de_DE.UTF-8 the de.lproj title wins, while the send title, missing there, falls back to
    // the top table.
    EXPECT_EQ(settings.interactivePromptTitle(), c.title) << c.label;
    EXPECT_EQ(settings.interactivePromptMessage(), c.message) << c.label;
    EXPECT_EQ(settings.interactivePromptCancelTitle(), c.cancel) << c.label;
    EXPECT_EQ(settings.interactivePromptSendTitle(), c.send) << c.label;
    EXPECT_EQ(settings.interactivePromptAlwaysSendTitle(), c.alwaysSend) << c.label;
  }
}

}  // namespace
