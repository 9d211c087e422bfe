// Scheduling, delivery and activation against a notification service we did not write: dunst,
// on the test's display and a private bus, read and clicked with dunstctl. Without dunst
// installed the test is skipped, except on CI (CI set), where it fails.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/notifications/notification_test_support.h"
#include "support/file_text.h"

namespace {

using namespace zorvel::test;
using testing::HasSubstr;
using testing::SizeIs;

// Runs a program to its end; its standard output, or none when it could not run or failed.
std::optional<std::string> run(const std::vector<std::string>& arguments) {
  // g_spawn_sync takes a null-terminated gchar* array; the pointers come from arguments, which
  // outlives the call, and the const_cast only satisfies the signature.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH resolves the program through PATH; only standard output is captured,
  // standard error is not.
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                                &status, &error);
  // A spawn error becomes a test failure, but run still returns; ran is false then, so the result
  // is nullopt.
  if (error) {
    ADD_FAILURE() << arguments[0] << ": " << error->message;
    g_error_free(error);
  }
  // out can be null when nothing was captured, so it is copied as an empty string before being
  // freed.
  std::string text = out ? out : "";
  g_free(out);
  // A non-zero exit status also yields nullopt, discarding any output.
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

class Dunst : public NotificationTest {
 protected:
  Dunst() : NotificationTest(false) {}

  // Both dunst and dunstctl must be on PATH; with CI set, their absence fails the test, and
  // otherwise it is skipped.
  void SetUp() override {
    gchar* dunst = g_find_program_in_path("dunst");
    gchar* dunstctl = g_find_program_in_path("dunstctl");
    const bool installed = dunst && dunstctl;
    g_free(dunst);
    g_free(dunstctl);
    if (!installed) {
      if (std::getenv("CI")) FAIL() << "dunst and dunstctl are not installed";
      GTEST_SKIP() << "dunst is not installed";
    }
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under a display (run_with_display.sh)";
    NotificationTest::SetUp();
    // Stops before launching dunst when the base setup already failed.
    if (HasFatalFailure()) return;

    // dunst's own defaults (no configuration file), printing every notification it gets.
    output = dir.path() / "dunst.out";
    // Standard error is silenced, and standard output goes to the file the tests read the printed
    // notifications from.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    // dunst joins the private bus rather than the session bus, and WAYLAND_DISPLAY is removed so
    // only DISPLAY remains to pick a display.
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
    g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
    g_subprocess_launcher_set_stdout_file_path(launcher, output.c_str());
    const std::string config = (dir.path() / "dunstrc").string();
    // An empty configuration file keeps any user configuration out, leaving dunst's defaults.
    std::ofstream(config) << "";
    GError* error = nullptr;
    process = g_subprocess_launcher_spawn(launcher, &error, "dunst", "-config", config.c_str(), "-print", nullptr);
    g_object_unref(launcher);
    ASSERT_TRUE(process) << (error ? error->message : "");
    // Ready once it owns the service's name.
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] {
          // Polls NameHasOwner; a failed call leaves owned false, so polling goes on until dunst
          // owns the name or the limit of 10 passes.
          GVariant* reply = g_dbus_connection_call_sync(
              connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
              g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
              nullptr, nullptr);
          gboolean owned = FALSE;
          if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
          }
          return owned == TRUE;
        },
        10))
        << "dunst did not take the notification service's name";
  }

  // Sends SIGTERM and waits for dunst to exit before the base teardown runs.
  void TearDown() override {
    if (process) {
      g_subprocess_send_signal(process, SIGTERM);
      g_subprocess_wait(process, nullptr, nullptr);
      g_object_unref(process);
    }
    NotificationTest::TearDown();
  }

  std::string displayedCount() {
    auto count = run({"dunstctl", "count", "displayed"});
    // Strips the trailing newline in place; "?" on failure makes comparisons with "1" or "0" fail
    // instead of crashing.
    return count ? std::string(g_strstrip(count->data())) : "?";
  }

  std::filesystem::path output;
  GSubprocess* process = nullptr;
};

TEST_F(Dunst, ScheduledNotificationsAreShownAndADefaultActionReachesTheDelegate) {
  makeManager();
  auto day = makeTrigger(platform::CalendarUnitDay, 1);
  auto hour = makeTrigger(platform::CalendarUnitHour, 1);
  auto minutes = makeTrigger(platform::CalendarUnitMinute, 10);
  storeTriggers({day, hour, minutes});
  auto birthday = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1, 12), "Birthday");
  auto holiday = makeEvent(ZRVEventStateActive, localDate(2024, 7, 1, 12), "Holiday");
  storeEvents({birthday, holiday});
  // Two events times three triggers give six scheduled notifications.
  ASSERT_THAT(scheduled(), SizeIs(6));

  // Capabilities come from dunst asynchronously, so the test waits for them before reading them.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return transport->hasCapabilities(); }, 10));
  EXPECT_THAT(transport->capabilities(), testing::Contains("actions"));

  // A day before the birthday's noon, only that one notification is due; the hour and minute
  // triggers come later.
  clock.set(*day->deliveryDateForEvent(*birthday));
  EXPECT_EQ(deliver(), 1u);
  ASSERT_THAT(delivered(), SizeIs(1));
  EXPECT_EQ(displayedCount(), "1");
  // dunst prints asynchronously, so the output file is polled until the notification appears.
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return zorvel::test::readFileText(output).find("Birthday") != std::string::npos; }, 5));
  const std::string shown = zorvel::test::readFileText(output);
  EXPECT_THAT(shown, HasSubstr("appname: 'Zorvel'"));
  EXPECT_THAT(shown, HasSubstr("summary: 'Birthday'"));
  EXPECT_THAT(shown, HasSubstr("body: 'less than a day'"));
  EXPECT_THAT(shown, HasSubstr("\"default\": \"Open\""));

  // The user clicks it: the delegate gets the event, and the notification is closed and gone.
  ASSERT_TRUE(run({"dunstctl", "action", "0"}));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !delegate->events.empty(); }, 10));
  ASSERT_TRUE(delegate->events[0]);
  EXPECT_EQ(delegate->events[0]->uuid(), birthday->uuid());
  EXPECT_THAT(delivered(), testing::IsEmpty());
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return displayedCount() == "0"; }, 10));
  // The delivered notification no longer counts as scheduled, leaving five.
  EXPECT_THAT(scheduled(), SizeIs(5));
}

}  // namespace
