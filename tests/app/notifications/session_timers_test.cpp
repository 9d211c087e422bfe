// The notifications while the application is closed: one systemd user timer per pending
// notification, as unit files of the application's own, kept in step with every synchronisation,
// that run the notifier program at their time and outlive the user's manager (a logout, a reboot).
// Twice: against a stand-in of systemd's manager interface on the test's bus (SessionTimers), where
// the test moves the time, and against the real `systemd --user` in a mount namespace of its own
// (RealSessionTimers), on the wall clock with times a few seconds ahead. The notifier is the real
// program in both, and runs on the wall clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ZRVBundle.h"
#include "app/ZRVLogManager.h"
#include "app/notifications/ZRVUserNotificationNotifier.h"
#include "app/notifications/notification_test_support.h"
#include "logging/journal_test_support.h"
#include "support/file_text.h"
#include "support/german_locale.h"
#include "support/systemd_user_manager.h"
#include "support/systemd_user_session.h"

#ifndef ZORVEL_NOTIFIER_PROGRAM
#error "the tests need the notifier program's path"
#endif

namespace {

using namespace zorvel::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

constexpr double kDay = 86400;

// The wall clock's now, in whole seconds.
platform::Date wallClockNow() {
  return platform::Date::fromTimeIntervalSince1970(std::floor(platform::Date::now().timeIntervalSince1970()));
}

// The files of the unit folder that are Zorvel's.
std::set<std::string> zorvelUnitFiles(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(ZRVUserNotificationSessionTimers::kUnitPrefix)) names.insert(name);
  }
  return names;
}

// The timers' set-up for a store, as far as their names go.
ZRVUserNotificationSessionTimers::Setup setupFor(const std::filesystem::path& storeFile) {
  ZRVUserNotificationSessionTimers::Setup setup;
  setup.storeFile = storeFile;
  return setup;
}

std::string serviceOf(const std::string& timer) { return timer.substr(0, timer.size() - 6) + ".service"; }

ZRVUserNotificationPtr notificationAt(platform::Date delivery, std::string identifier, std::string body = "soon") {
  auto n = platform::make<ZRVUserNotification>();
  n->setIdentifier(std::move(identifier));
  n->setTitle("Call");
  n->setBody(std::move(body));
  n->setDelivery(delivery);
  return n;
}

// The stamp files in a folder (the stand-in manager keeps its own in memory).
std::set<std::string> stampFiles(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.insert(it->path().filename().string());
  return names;
}

// Event names a person could type, and what the manager's lists show for their reminder an hour
// ahead: the name in quotes, escaped so that nothing in it changes the unit file.
struct DescribedName {
  const char* label;
  std::string name;
  std::string shown;
};
const std::vector<DescribedName> kDescribedNames = {
    {"plain", "Dentist", R"(Zorvel: "Dentist", less than an hour)"},
    {"a line of a unit file after a newline", "Den\n[Service]\nExecStart=/bin/rm -rf ~",
     R"(Zorvel: "Den\n[Service]\nExecStart=/bin/rm -rf ~", less than an hour)"},
    {"a backslash at its end", "C:\\", R"(Zorvel: "C:\\", less than an hour)"},
    {"specifiers", "100% %n %h %%", R"(Zorvel: "100% %n %h %%", less than an hour)"},
    {"quotes", "say \"hi\" 'there'", R"(Zorvel: "say \"hi\" 'there'", less than an hour)"},
    {"control characters", std::string("a\tb\rc\x1b[31md\x7f") + '\0' + "e",
     R"(Zorvel: "a\tb\rc\x1b[31md\x7f\x00e", less than an hour)"},
    {"no UTF-8", "caf\xe9 \xc3", R"(Zorvel: "caf\xe9 \xc3", less than an hour)"},
    {"other scripts and a C1 control", "Zahnarzt \u00e4 \u6b6f\u79d1 \U0001f9b7 a\u0085b",
     "Zorvel: \"Zahnarzt \u00e4 \u6b6f\u79d1 \U0001f9b7 a\\xc2\\x85b\", less than an hour"},
};

// A value as a property of the manager's prints (g_variant_print without type annotations); takes
// a floating value.
std::string printed(GVariant* value) {
  g_variant_ref_sink(value);
  gchar* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  g_variant_unref(value);
  return result;
}

// A string list ("as", floating).
GVariant* strv(const std::vector<std::string>& strings) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& each : strings) g_variant_builder_add(&builder, "s", each.c_str());
  return g_variant_builder_end(&builder);
}

// The Notifications area's log, caught on a journal socket of the test's own while it lives.
// The messages that hold `text`.
std::vector<std::string> withText(const std::vector<std::string>& messages, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& message : messages) {
    if (message.find(text) != std::string::npos) found.push_back(message);
  }
  return found;
}

class NotificationsLog {
 public:
  NotificationsLog() {
    manager_->setNotifications_log(
        std::make_shared<const ZRVLogHandle>(std::string(ZRVBundleIdentifier), "Notifications", &writer_));
  }
  ~NotificationsLog() { manager_->setNotifications_log(previous_); }
  NotificationsLog(const NotificationsLog&) = delete;
  NotificationsLog& operator=(const NotificationsLog&) = delete;

  // The messages logged so far (once a second has passed without a new one).
  std::vector<std::string> messages() {
    while (auto entry = listener_.receive()) messages_.push_back((*entry)["MESSAGE"]);
    return messages_;
  }

 private:
  TempDir dir_{"zorvel-log"};
  journaltest::NativeListener listener_{(dir_ / "journal.socket").string()};
  LGJournalWriter writer_{(dir_ / "journal.socket").string()};
  std::shared_ptr<ZRVLogManager> manager_ = ZRVLogManager::sharedInstance();
  ZRVLogHandlePtr previous_ = manager_->notifications_log();
  std::vector<std::string> messages_;
};

class SessionTimers : public NotificationTest {
 protected:
  // How long a test waits at most for what the worker and the manager do in the background: far
  // more than they take on a quiet machine, so that a busy one never runs out of it.
  static constexpr double kEventWait = 20;

  // Two events ahead and two triggers; the application runs with session timers and has
  // synchronised, and the timers are up to date. The application's clock runs two hours behind the
  // wall clock, so that a time ahead of it can be behind the notifier's (a time missed while the
  // machine was off).
  void SetUp() override {
    start_ = wallClockNow().addingTimeInterval(-2 * 3600);
    clock.set(start_);
    NotificationTest::SetUp();
    ASSERT_TRUE(systemd.ownsName());
    launch();
    day = makeTrigger(platform::CalendarUnitDay, 1);
    hour = makeTrigger(platform::CalendarUnitHour, 1);
    storeTriggers({day, hour});
    birthday = makeEvent(ZRVEventStateActive, start_.addingTimeInterval(30 * kDay), "Birthday");
    holiday = makeEvent(ZRVEventStateActive, start_.addingTimeInterval(60 * kDay), "Holiday");
    storeEvents({birthday, holiday});
    flushTimers();
  }

  void launch(double serviceWait = 5) {
    start([&](auto& options) {
      options.sessionTimers = true;
      options.notifier = ZORVEL_NOTIFIER_PROGRAM;
      options.notifierBusAddress = bus.address();
      options.unitFolder = systemd.unitFolder();
      options.stampFolder = stampFolder();
      options.notifierServiceWait = serviceWait;
      options.timersCallTimeoutMs = callTimeoutMs;
      options.timersRetryDelay = retryDelay;
    });
    ASSERT_TRUE(transport);
    flushTimers();  // the start's update of the timers
  }
  // The application starts again with the timers' calls waiting `timeoutMs` for the manager and the
  // first retry of what it did not take `delay` later.
  void relaunchWithTimers(int timeoutMs, double delay) {
    quit();
    callTimeoutMs = timeoutMs;
    retryDelay = delay;
    launch();
  }
  // Hands the change to the timers' worker and waits until it has given up on the manager.
  void flushUntried() {
    transport->flushChanges();
    EXPECT_TRUE(transport->waitForSessionTimers(kEventWait));
  }
  // Whether the manager runs a timer for each scheduled notification at its time, and the unit
  // folder holds their files and no other of Zorvel's.
  bool timersMatchScheduled() const {
    for (const auto& n : scheduled()) {
      const auto timers = timersByIdentifier();
      const auto found = timers.find(*n->identifier());
      if (found == timers.end() ||
          found->second.calendar != ZRVUserNotificationSessionTimers::calendarSpecification(*n->delivery()))
        return false;
    }
    return timerIdentifiers() == scheduledIdentifiers() && zorvelUnitFiles(systemd.unitFolder()) == expectedUnitFiles();
  }

  std::filesystem::path stampFolder() const { return home / "data" / "systemd" / "timers"; }
  std::string unitOf(const ZRVUserNotification& n) const {
    return *ZRVUserNotificationSessionTimers(setupFor(store().file())).timerUnitName(n);
  }

  // The identifier a timer's command line names.
  static std::string identifierOf(const SystemdUserManager::Timer& timer) {
    auto found = std::find(timer.execStart.begin(), timer.execStart.end(), "--identifier");
    return found != timer.execStart.end() && found + 1 != timer.execStart.end() ? *(found + 1) : "";
  }
  // The started timers by the identifier of their notification.
  std::map<std::string, SystemdUserManager::Timer> timersByIdentifier() const {
    std::map<std::string, SystemdUserManager::Timer> result;
    for (const auto& [unit, timer] : systemd.timers()) result[identifierOf(timer)] = timer;
    return result;
  }
  std::set<std::string> timerIdentifiers() const {
    std::set<std::string> ids;
    for (const auto& [id, timer] : timersByIdentifier()) ids.insert(id);
    return ids;
  }
  // The unit files each scheduled notification has.
  std::set<std::string> expectedUnitFiles() const {
    std::set<std::string> names;
    for (const auto& n : scheduled()) names.insert({unitOf(*n), serviceOf(unitOf(*n))});
    return names;
  }

  platform::Date start_;
  int callTimeoutMs = ZRVUserNotificationSessionTimers::kCallTimeoutMs;
  double retryDelay = ZRVUserNotificationTransportFreedesktop::kTimersRetryFirst;
  TempDir home{"zorvel-home"};
  SystemdUserManager systemd{bus.address(), {home / "config", home / "data"}, [] { return ZRVClock::now(); }};
  std::shared_ptr<ZRVOptionTrigger> day, hour;
  std::shared_ptr<ZRVEvent> birthday, holiday;
};

TEST_F(SessionTimers, EachPendingNotificationHasATimerOfItsOwnThatRunsTheNotifierAtItsTime) {
  ASSERT_THAT(scheduled(), SizeIs(4));
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
  const auto notification = scheduledFor(*birthday, *day);
  const auto timer = timersByIdentifier().at(*notification->identifier());
  EXPECT_EQ(timer.unit, unitOf(*notification));
  EXPECT_EQ(timer.description, R"(Zorvel: "Birthday", less than a day)");
  EXPECT_EQ(timer.calendar, ZRVUserNotificationSessionTimers::calendarSpecification(*notification->delivery()));
  EXPECT_EQ(timer.elapses,
            platform::Date::fromTimeIntervalSince1970(std::ceil(notification->delivery()->timeIntervalSince1970())));
  EXPECT_EQ(timer.accuracyUSec, 1000000u);
  // It outlives the manager: a time missed while it was down fires when it comes back.
  EXPECT_TRUE(timer.persistent);
  EXPECT_THAT(timer.wantedBy, ElementsAre("timers.target"));
  EXPECT_FALSE(timer.remainAfterElapse);
  EXPECT_EQ(timer.serviceType, "oneshot");
  // A failed run leaves no failed unit behind.
  EXPECT_TRUE(timer.ignoreFailure);
  EXPECT_EQ(timer.collectMode, "inactive-or-failed");
  EXPECT_THAT(timer.execStart, ElementsAre(ZORVEL_NOTIFIER_PROGRAM, "--state", store().file().string(), "--identifier",
                                           *notification->identifier(), "--wait-for-service", "5"));
  EXPECT_THAT(timer.environment, ElementsAre("DBUS_SESSION_BUS_ADDRESS=" + bus.address()));
  EXPECT_EQ(zorvelUnitFiles(systemd.unitFolder()), expectedUnitFiles());
  std::vector<std::string> started;
  for (const auto& [unit, each] : systemd.timers()) started.push_back(unit);
  EXPECT_EQ(systemd.enabledTimers(), started);
  // A second synchronisation changes nothing.
  const std::size_t starts = systemd.startCalls();
  const std::size_t reloads = systemd.reloadCalls();
  manager->syncNotifications();
  flushTimers();
  EXPECT_EQ(systemd.startCalls(), starts);
  EXPECT_EQ(systemd.reloadCalls(), reloads);
  EXPECT_EQ(systemd.stopCalls(), 0u);
}

// The manager is busy: it runs a stop job a moment after it answered, after the calls that came
// before the job. The timers taken away are stopped before their files go and the manager reloads,
// so none is left failed with its service gone (which leaves the user's session "degraded").
TEST_F(SessionTimers, TheTimersFollowEveryChangeOfTheEventsAndTriggers) {
  systemd.setStopJobDelay(0.3);
  struct Case {
    const char* label;
    std::function<void()> change;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"an event moved",
       [&] {
         auto moved = std::static_pointer_cast<ZRVEvent>(birthday->copy());
         moved->setDate(start_.addingTimeInterval(31 * kDay));
         storeEvents({moved});
       },
       4},
      {"a trigger deactivated",
       [&] {
         auto off = std::static_pointer_cast<ZRVOptionTrigger>(hour->copy());
         off->setActive(false);
         storeTriggers({off});
       },
       2},
      {"an event deleted",
       [&] {
         ASSERT_TRUE(database->deleteEvent(*holiday));
         ASSERT_TRUE(flushMainQueue());
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    flushTimers();
    ASSERT_THAT(scheduled(), SizeIs(c.pending));
    EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
    for (const auto& n : scheduled()) {
      EXPECT_EQ(timersByIdentifier().at(*n->identifier()).calendar,
                ZRVUserNotificationSessionTimers::calendarSpecification(*n->delivery()));
    }
    // The files of what went went with it.
    EXPECT_EQ(zorvelUnitFiles(systemd.unitFolder()), expectedUnitFiles());
    EXPECT_EQ(systemd.enabledTimers().size(), c.pending);
    EXPECT_THAT(systemd.failedUnits(), IsEmpty());
  }
}

// The heart of it: with the application closed, the timer shows the notification at its time and
// takes its files away, and the next start neither shows it again nor leaves it scheduled.
TEST_F(SessionTimers, WhileClosedTheTimerShowsTheNotificationAndTheNextStartKeepsItDelivered) {
  const auto notification = scheduledFor(*birthday, *day);
  const std::string unit = unitOf(*notification);
  quit();
  const platform::Date time = *notification->delivery();
  const auto runs = systemd.elapse(time);
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].exitStatus, 0) << runs[0].output;
  EXPECT_THAT(runs[0].output, HasSubstr("shown"));
  auto calls = server->notifyCalls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].summary, "Birthday");
  EXPECT_EQ(calls[0].body, "less than a day");  // on time: not marked late
  EXPECT_EQ(calls[0].hints["x-zorvel-event"], birthday->uuid());
  EXPECT_EQ(systemd.timers().size(), 3u);  // the elapsed one is inactive
  EXPECT_FALSE(zorvelUnitFiles(systemd.unitFolder()).contains(unit));
  EXPECT_FALSE(zorvelUnitFiles(systemd.unitFolder()).contains(serviceOf(unit)));
  EXPECT_THAT(systemd.enabledTimers(), SizeIs(3));

  clock.set(time.addingTimeInterval(600));
  launch();
  EXPECT_FALSE(scheduledFor(*birthday, *day));
  auto kept = delivered();
  ASSERT_THAT(kept, SizeIs(1));
  EXPECT_EQ(kept[0]->identifier(), notification->identifier());
  EXPECT_EQ(deliver(), 0u);
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
  flushTimers();
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
  EXPECT_EQ(zorvelUnitFiles(systemd.unitFolder()), expectedUnitFiles());
}

// While the application runs it delivers, so a timer firing at the same time shows nothing.
TEST_F(SessionTimers, WhileRunningTheTimerLeavesTheNotificationToTheApplication) {
  const platform::Date time = *scheduledFor(*birthday, *day)->delivery();
  const auto runs = systemd.elapse(time);
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].exitStatus, 0) << runs[0].output;
  EXPECT_THAT(runs[0].output, HasSubstr("running"));
  EXPECT_THAT(server->notifyCalls(), IsEmpty());
  clock.set(time);
  EXPECT_EQ(deliver(), 1u);
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
}

// A timer that outlived its notification (its stop was lost) shows nothing.
TEST_F(SessionTimers, ATimerOfANotificationNoLongerScheduledShowsNothing) {
  quit();
  std::string failure;
  GDBusConnection* own = connectTo(bus.address());
  ASSERT_TRUE(own);
  EXPECT_EQ(ZRVShowScheduledNotification(store(), "no-such-notification", own, &failure),
            ZRVNotifierOutcome::NotScheduled);
  g_object_unref(own);
  EXPECT_THAT(server->notifyCalls(), IsEmpty());
}

// The notifier found no notification service: its run fails without leaving a failed unit, the
// notification stays scheduled, and the next start shows it, late.
TEST_F(SessionTimers, ANotificationTheNotifierCouldNotShowLeavesNoFailedUnitAndIsShownLateAtTheNextStart) {
  server.reset();
  quit();
  launch(0);  // the timers' files change: the notifier waits for no service
  EXPECT_EQ(timersByIdentifier().begin()->second.execStart.back(), "0");
  const auto notification = scheduledFor(*birthday, *day);
  quit();
  const auto runs = systemd.elapse(*notification->delivery());
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].exitStatus, 1);
  EXPECT_THAT(systemd.failedUnits(), IsEmpty());
  server = std::make_unique<NotificationServer>(bus.address());
  clock.set(notification->delivery()->addingTimeInterval(3600));
  launch();
  EXPECT_TRUE(transport->isLate(*notification));
  EXPECT_EQ(deliver(), 1u);
  ASSERT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_THAT(server->notifyCalls()[0].body, HasSubstr("(late: due "));
}

// What a reboot does: the manager goes and comes back. The timers are still there, at their times;
// one whose time passed while the manager was down fires once when it comes back, and the notifier
// marks it late.
TEST_F(SessionTimers, ARestartOfTheManagerKeepsTheTimersAndFiresATimeMissedMeanwhileOnce) {
  // Half an hour ahead of the application's clock, an hour and a half behind the wall clock.
  auto call = makeEvent(ZRVEventStateActive, start_.addingTimeInterval(90 * 60), "Call");
  storeEvents({call});
  flushTimers();
  const auto soon = scheduledFor(*call, *hour);
  ASSERT_TRUE(soon);
  const auto before = systemd.timers();
  ASSERT_THAT(before, SizeIs(5));
  quit();

  EXPECT_THAT(systemd.restart(start_.addingTimeInterval(600)), IsEmpty());
  auto after = systemd.timers();
  ASSERT_THAT(after, SizeIs(before.size()));
  for (const auto& [unit, timer] : before) EXPECT_EQ(after.at(unit).calendar, timer.calendar) << unit;

  const auto runs = systemd.restart(soon->delivery()->addingTimeInterval(3600));
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].unit, unitOf(*soon));
  EXPECT_EQ(runs[0].exitStatus, 0) << runs[0].output;
  ASSERT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_EQ(server->notifyCalls()[0].summary, "Call");
  EXPECT_THAT(server->notifyCalls()[0].body, HasSubstr("(late: due "));
  EXPECT_FALSE(zorvelUnitFiles(systemd.unitFolder()).contains(unitOf(*soon)));

  EXPECT_THAT(systemd.restart(soon->delivery()->addingTimeInterval(7200)), IsEmpty());
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_THAT(systemd.timers(), SizeIs(4));
}

// A run that ended before it could take its timers away (killed, or its manager unreachable then)
// leaves their files behind: the next start takes those of its own data folder away.
TEST_F(SessionTimers, AtStartTheTimersAnEarlierRunLeftBehindAreTakenAway) {
  quit();
  const ZRVUserNotificationSessionTimers ours(setupFor(store().file()));
  const ZRVUserNotificationSessionTimers others(setupFor(dir / "elsewhere" / "Notifications.json"));
  const auto gone = notificationAt(start_.addingTimeInterval(kDay), "0D3F1C9A-7B1E-4F0A-9C1D-2E3F4A5B6C7D");
  const std::string staleUnit = *ours.timerUnitName(*gone);
  const std::string otherUnit = *others.timerUnitName(*gone);
  const std::filesystem::path folder = systemd.unitFolder();
  std::filesystem::create_directories(folder / "timers.target.wants");
  std::filesystem::create_directories(stampFolder());
  for (const auto& [timers, unit] : {std::pair{&ours, staleUnit}, std::pair{&others, otherUnit}}) {
    std::ofstream(folder / unit) << timers->timerUnitText(*gone);
    std::ofstream(folder / serviceOf(unit)) << timers->serviceUnitText(*gone);
    std::filesystem::create_symlink(folder / unit, folder / "timers.target.wants" / unit);
    std::ofstream(stampFolder() / ("stamp-" + unit)).flush();
  }
  launch();
  EXPECT_FALSE(std::filesystem::exists(folder / staleUnit));
  EXPECT_FALSE(std::filesystem::exists(folder / serviceOf(staleUnit)));
  EXPECT_FALSE(std::filesystem::exists(folder / "timers.target.wants" / staleUnit));
  EXPECT_FALSE(std::filesystem::exists(stampFolder() / ("stamp-" + staleUnit)));
  // Another data folder's timers are its own business.
  EXPECT_TRUE(std::filesystem::exists(folder / otherUnit));
  EXPECT_TRUE(std::filesystem::exists(folder / "timers.target.wants" / otherUnit));
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
}

// Shown more than a minute after its time (after a suspend, or at the login after the machine was
// off), the notifier marks the notification late as the application's start does; a little late
// is on time.
TEST_F(SessionTimers, TheNotifierMarksANotificationShownMoreThanAMinuteAfterItsTimeLate) {
  quit();
  struct Case {
    const char* label;
    double secondsAfter;
    bool late;
  };
  GDBusConnection* own = connectTo(bus.address());
  ASSERT_TRUE(own);
  std::size_t shown = 0;
  for (const Case& c :
       {Case{"at its time", 0, false}, Case{"within the minute", 59, false}, Case{"after a suspend", 301, true}}) {
    SCOPED_TRACE(c.label);
    const auto n = notificationAt(ZRVClock::now().addingTimeInterval(-c.secondsAfter),
                                  std::string("late-") + std::to_string(shown), "less than an hour");
    {
      auto lock = store().lock();
      auto lists = store().read();
      ASSERT_TRUE(lists);
      lists->scheduled.push_back(n);
      ASSERT_TRUE(store().write(*lists));
    }
    std::string failure;
    ASSERT_EQ(ZRVShowScheduledNotification(store(), *n->identifier(), own, &failure), ZRVNotifierOutcome::Shown)
        << failure;
    const auto calls = server->notifyCalls();
    ASSERT_THAT(calls, SizeIs(++shown));
    if (c.late) {
      EXPECT_THAT(calls.back().body, HasSubstr("less than an hour (late: due "));
    } else {
      EXPECT_EQ(calls.back().body, "less than an hour");
    }
  }
  g_object_unref(own);
}

// The unit files carry any path and bus address as they are: quoted and escaped as systemd reads
// them back.
TEST_F(SessionTimers, UnitFilesCarryPathsWithAnyCharacterAsTheyAre) {
  for (const char* storeFolder : {"a space", "100%", "$HOME", "quotes \" and ' and a \\ backslash"}) {
    SCOPED_TRACE(storeFolder);
    const std::filesystem::path file = dir / storeFolder / "Notifications.json";
    const std::string address = std::string("unix:path=/tmp/") + storeFolder;
    ZRVUserNotificationSessionTimers timers(
        {connection, "/bin/true", file, address, systemd.unitFolder(), stampFolder(), 1.5});
    const auto n = notificationAt(start_.addingTimeInterval(3600), "path");
    ASSERT_TRUE(timers.update({n}));
    const auto started = systemd.timers();
    const auto found = started.find(*timers.timerUnitName(*n));
    ASSERT_NE(found, started.end());
    EXPECT_THAT(found->second.execStart, ElementsAre("/bin/true", "--state", file.string(), "--identifier", "path",
                                                     "--wait-for-service", "1.5"));
    EXPECT_THAT(found->second.environment, ElementsAre("DBUS_SESSION_BUS_ADDRESS=" + address));
    ASSERT_TRUE(timers.update({}));
    EXPECT_FALSE(systemd.timers().contains(*timers.timerUnitName(*n)));
  }
}

// systemd runs no program whose path has a quote, a backslash or a control character in it, however
// it is quoted: such a notifier gets no timers, and the update says it failed.
TEST_F(SessionTimers, ANotifierSystemdCannotRunGetsNoTimers) {
  for (const char* program : {"/opt/it's/zorvel-notifier", "/opt/a\\b/zorvel-notifier", "/opt/\"z\"/zorvel-notifier",
                              "/opt/a\nb/zorvel-notifier", "zorvel-notifier"}) {
    SCOPED_TRACE(program);
    ZRVUserNotificationSessionTimers timers(
        {connection, program, dir / "other" / "Notifications.json", {}, systemd.unitFolder(), stampFolder(), 1});
    EXPECT_FALSE(timers.update({notificationAt(start_.addingTimeInterval(3600), "refused")}));
    for (const auto& name : zorvelUnitFiles(systemd.unitFolder())) EXPECT_FALSE(name.starts_with(timers.unitPrefix()));
  }
}

// A renamed event's reminder used to keep the old name, which the notifier then showed while
// Zorvel was closed: the scheduled notification, its record in the store and its timer are
// replaced, whether the event was renamed while Zorvel ran or while it was closed (by sync).
TEST_F(SessionTimers, ARenamedEventsReminderShowsTheNewNameWhileZorvelIsClosed) {
  struct Case {
    const char* label;
    std::shared_ptr<ZRVEvent> event;
    bool whileClosed;
  };
  for (const Case& c :
       {Case{"renamed while Zorvel runs", birthday, false}, Case{"renamed while Zorvel is closed", holiday, true}}) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string("Renamed: ") + c.label;
    const auto old = scheduledFor(*c.event, *day);
    ASSERT_TRUE(old);
    auto renamed = std::static_pointer_cast<ZRVEvent>(c.event->copy());
    renamed->setName(name);
    if (c.whileClosed) {
      quit();
      storeEvents({renamed});
      launch();
    } else {
      storeEvents({renamed});
      flushTimers();
    }
    EXPECT_FALSE(timersByIdentifier().contains(*old->identifier())) << "the old timer went";
    EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
    quit();
    const std::size_t before = server->notifyCalls().size();
    const auto runs = systemd.elapse(*old->delivery());
    ASSERT_FALSE(runs.empty());
    const auto calls = server->notifyCalls();
    ASSERT_GT(calls.size(), before);
    std::size_t shown = 0;
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i].hints.at("x-zorvel-event") != c.event->uuid()) continue;
      EXPECT_EQ(calls[i].summary, name);
      ++shown;
    }
    EXPECT_EQ(shown, 1u);
    launch();
  }
}

// The notifier found the notifications file damaged and set it aside, so the notification due then
// was shown by no one, not even at the next start. Now the next start derives what came due while
// Zorvel was closed from the data file and shows it once, late, but not what the notifier showed
// before the damage (its record of shown notifications outlives the file).
TEST_F(SessionTimers, AfterADamagedFileTheNextStartShowsWhatCameDueOnceAndNothingShownBefore) {
  const auto first = scheduledFor(*birthday, *day);
  const auto second = scheduledFor(*birthday, *hour);
  ASSERT_TRUE(first && second);
  quit();
  auto runs = systemd.elapse(*first->delivery());
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_THAT(runs[0].output, HasSubstr("shown"));
  ASSERT_THAT(server->notifyCalls(), SizeIs(1));

  const std::string damaged = "{\"scheduled\": [tru";
  std::ofstream(store().file()) << damaged;
  runs = systemd.elapse(*second->delivery());
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_THAT(server->notifyCalls(), SizeIs(1)) << "nothing to show from a damaged file";
  EXPECT_EQ(readFileText(store().file().string() + ".corrupt"), damaged);

  clock.set(second->delivery()->addingTimeInterval(600));
  launch();
  EXPECT_EQ(deliver(), 1u);
  auto calls = server->notifyCalls();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_EQ(calls[1].summary, "Birthday");
  EXPECT_EQ(calls[1].hints["x-zorvel-trigger"], hour->uuid());
  EXPECT_THAT(calls[1].body, HasSubstr("(late: due "));
  // The holiday's, still ahead, have their timers again.
  EXPECT_TRUE(scheduledFor(*holiday, *day));
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
  quit();
  launch();
  EXPECT_EQ(deliver(), 0u);
  EXPECT_THAT(server->notifyCalls(), SizeIs(2));
}

// The notifications file is damaged when the timers fire: the notifiers cannot show what they came
// for, and say so (the file is damaged, Zorvel's next start shows it) instead of calling it no longer
// scheduled, both the one that finds the file damaged and sets it aside and one that fires after;
// the next start shows both, late.
TEST_F(SessionTimers, ANotifierThatFindsTheFileDamagedSaysSoAndTheNextStartShowsIt) {
  const auto first = scheduledFor(*birthday, *day);
  const auto second = scheduledFor(*birthday, *hour);
  ASSERT_TRUE(first && second);
  quit();
  std::ofstream(store().file()) << "{\"scheduled\": [tru";
  for (const auto& [label, n] :
       {std::pair{"the run that finds the file damaged", first}, std::pair{"a run after it was set aside", second}}) {
    SCOPED_TRACE(label);
    const auto runs = systemd.elapse(*n->delivery());
    ASSERT_THAT(runs, SizeIs(1));
    EXPECT_THAT(runs[0].output, Not(HasSubstr("no longer scheduled")));
    EXPECT_THAT(runs[0].errors, HasSubstr(*n->identifier() + " not shown: the notifications file " +
                                          store().file().string() + " is damaged (set aside as " +
                                          store().file().string() + ".corrupt); Zorvel's next start shows it"));
    EXPECT_EQ(runs[0].exitStatus, 1);
  }
  EXPECT_THAT(server->notifyCalls(), IsEmpty());
  EXPECT_THAT(systemd.failedUnits(), IsEmpty());

  clock.set(second->delivery()->addingTimeInterval(600));
  launch();
  EXPECT_EQ(deliver(), 2u);
  const auto calls = server->notifyCalls();
  ASSERT_THAT(calls, SizeIs(2));
  for (const auto& call : calls) {
    EXPECT_EQ(call.summary, "Birthday");
    EXPECT_THAT(call.body, HasSubstr("(late: due "));
  }
}

// A timer the notifier took its files away from stays loaded in the manager, which listed it until
// its next reload; the next start stops it and reloads, so it is listed no more.
TEST_F(SessionTimers, AStartReloadsTheManagerSoThatTimersTheNotifierRetiredAreListedNoMore) {
  const auto notification = scheduledFor(*birthday, *day);
  const std::string unit = unitOf(*notification);
  quit();
  ASSERT_THAT(systemd.elapse(*notification->delivery()), SizeIs(1));
  ASSERT_FALSE(std::filesystem::exists(systemd.unitFolder() / unit));
  auto loaded = systemd.loadedUnits();
  ASSERT_NE(std::find(loaded.begin(), loaded.end(), unit), loaded.end()) << "still listed before the start";
  const std::size_t reloads = systemd.reloadCalls();
  clock.set(notification->delivery()->addingTimeInterval(60));
  launch();
  EXPECT_GT(systemd.reloadCalls(), reloads);
  loaded = systemd.loadedUnits();
  EXPECT_EQ(std::find(loaded.begin(), loaded.end(), unit), loaded.end());
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
}

// The calls to the manager run on a worker of their own, in order: however late the manager
// answers, the timers end up as the newest change wants them, never as an earlier one.
TEST_F(SessionTimers, ALaterChangeIsNeverOvertakenByAnEarlierOne) {
  systemd.setAnswerDelay(0.05);
  std::shared_ptr<ZRVEvent> moved = birthday;
  for (int i = 1; i <= 6; ++i) {
    moved = std::static_pointer_cast<ZRVEvent>(moved->copy());
    moved->setDate(birthday->date()->addingTimeInterval(i * 3600));
    storeEvents({moved});
    transport->flushChanges();  // handed over, not waited for
  }
  auto trimmed = std::static_pointer_cast<ZRVEvent>(holiday->copy());
  trimmed->setName("Holiday, renamed");
  storeEvents({trimmed});
  flushTimers();
  ASSERT_THAT(scheduled(), SizeIs(4));
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
  for (const auto& n : scheduled()) {
    EXPECT_EQ(timersByIdentifier().at(*n->identifier()).calendar,
              ZRVUserNotificationSessionTimers::calendarSpecification(*n->delivery()));
  }
  EXPECT_EQ(zorvelUnitFiles(systemd.unitFolder()), expectedUnitFiles());
  EXPECT_EQ(systemd.enabledTimers().size(), 4u);
}

// The main thread never waits for the manager: a change is handed over at once, however late the
// manager answers, and the end of the transport waits for it only a bounded time, then cancels
// what is left; the next start does it again.
TEST_F(SessionTimers, NeitherAChangeNorTheEndWaitsForAManagerThatAnswersLate) {
  // Within each call's time-out, so that a waiting caller waits for every one of them.
  const double late = 4;
  systemd.setAnswerDelay(late);
  auto moved = std::static_pointer_cast<ZRVEvent>(birthday->copy());
  moved->setDate(birthday->date()->addingTimeInterval(kDay));
  const auto began = std::chrono::steady_clock::now();
  storeEvents({moved});
  transport->flushChanges();
  const double handed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(handed, late / 2) << "the change waited for the manager";
  EXPECT_FALSE(transport->waitForSessionTimers(0.5));
  // The update takes seven calls (list, two stops, enable, reload, two starts): the end waits
  // kTimersQuitWait for them, then cancels the rest.
  const auto quitting = std::chrono::steady_clock::now();
  quit();
  const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - quitting).count();
  EXPECT_LT(ended, ZRVUserNotificationTransportFreedesktop::kTimersQuitWait + 2 * late)
      << "the end waited for the manager";
  // What the manager was still asked does not come after the next start's update.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return systemd.waitingCalls() == 0; }, 3 * late));
  systemd.setAnswerDelay(0);
  launch();
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
  for (const auto& n : scheduled()) {
    EXPECT_EQ(timersByIdentifier().at(*n->identifier()).calendar,
              ZRVUserNotificationSessionTimers::calendarSpecification(*n->delivery()));
  }
}

// A change the manager did not take (it had stopped answering, as a manager under SIGSTOP) is sent
// again by itself once it answers, without another change: a new event's timer is written and an
// edited event's old timer goes. The log says once that the manager is not answering, and when it
// answers again.
TEST_F(SessionTimers, AChangeTheManagerDidNotTakeIsSentAgainOnceItAnswers) {
  relaunchWithTimers(300, 0.2);
  struct Case {
    const char* label;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a new event", [&] { storeEvents({makeEvent(ZRVEventStateActive, start_.addingTimeInterval(kDay), "New")}); }},
      {"an event moved",
       [&] {
         auto moved = std::static_pointer_cast<ZRVEvent>(birthday->copy());
         moved->setDate(start_.addingTimeInterval(40 * kDay));
         storeEvents({moved});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NotificationsLog log;
    systemd.stall();
    c.change();
    flushUntried();
    EXPECT_FALSE(timersMatchScheduled()) << "the manager took the change while it did not answer";
    // Tried again while it still does not answer.
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return systemd.heldCalls() >= 2; }, kEventWait));
    systemd.resume();
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return timersMatchScheduled(); }, kEventWait));
    EXPECT_TRUE(transport->waitForSessionTimers(kEventWait));
    const auto messages = log.messages();
    EXPECT_THAT(withText(messages, "is not answering"), SizeIs(1));
    EXPECT_THAT(withText(messages, "answers again"), SizeIs(1));
    EXPECT_THAT(withText(messages, "no user systemd manager"), IsEmpty());
  }
}

// The change failed while Zorvel ran and nothing tried it again before the end (the first retry
// is far off): the end tries once more, and the manager, answering again, takes it.
TEST_F(SessionTimers, AChangeTheManagerDidNotTakeIsSentOnceMoreAtTheEnd) {
  relaunchWithTimers(300, 3600);
  systemd.stall();
  storeEvents({makeEvent(ZRVEventStateActive, start_.addingTimeInterval(kDay), "New")});
  flushUntried();
  systemd.resume();
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return systemd.waitingCalls() == 0 && systemd.heldCalls() == 0; }, kEventWait));
  ASSERT_FALSE(timersMatchScheduled());
  const auto expected = expectedUnitFiles();
  const auto identifiers = scheduledIdentifiers();
  quit();
  EXPECT_EQ(timerIdentifiers(), identifiers);
  EXPECT_EQ(zorvelUnitFiles(systemd.unitFolder()), expected);
  EXPECT_EQ(systemd.enabledTimers().size(), identifiers.size());
}

// No manager on the bus when the change came (it had ended): it is made as soon as the manager is
// there again, without another change and without waiting for a retry. The log tells its absence
// apart from a manager that does not answer.
TEST_F(SessionTimers, AChangeMadeWhileNoManagerWasThereIsSentWhenItComes) {
  relaunchWithTimers(300, 3600);
  NotificationsLog log;
  systemd.leaveTheBus();
  storeEvents({makeEvent(ZRVEventStateActive, start_.addingTimeInterval(kDay), "New")});
  flushUntried();
  ASSERT_TRUE(systemd.returnToTheBus());
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return timersMatchScheduled(); }, kEventWait));
  const auto messages = log.messages();
  EXPECT_THAT(withText(messages, "no user systemd manager on the bus"), SizeIs(1));
  EXPECT_THAT(withText(messages, "is not answering"), IsEmpty());
  EXPECT_THAT(withText(messages, "answers again"), SizeIs(1));
}

// Zorvel ends while the manager is stopped (as with SIGSTOP: it answers nothing), from before the
// change on or from halfway through it (the timer's files written, not yet enabled). Nothing tries
// the change again by itself after the end, and the log's last line said it would be: now it says
// that the next start makes it. And the next start does, with the manager back after it ended
// unanswered (a logout, a reboot): every pending timer is there, started and enabled, so that it
// comes back after the next reboot too.
TEST_F(SessionTimers, QuittingWhileTheManagerIsStoppedLeavesTheChangeToTheNextStart) {
  struct Case {
    const char* label;
    const char* stalledFrom;  // the call from which the manager answers nothing (empty: the next)
  };
  for (const Case& c :
       {Case{"stopped before the change", ""}, Case{"stopped as it enables the timer", "EnableUnitFiles"}}) {
    SCOPED_TRACE(c.label);
    relaunchWithTimers(300, 3600);
    NotificationsLog log;
    systemd.stall(c.stalledFrom);
    storeEvents({makeEvent(ZRVEventStateActive, start_.addingTimeInterval(2 * kDay), c.label)});
    flushUntried();
    ASSERT_FALSE(timersMatchScheduled());
    const auto identifiers = scheduledIdentifiers();
    quit();
    // The last word on the manager.
    const auto said = withText(log.messages(), "systemd manager");
    ASSERT_THAT(said, Not(IsEmpty()));
    EXPECT_THAT(said.back(), HasSubstr("the next start makes it"));
    EXPECT_THAT(withText(said, "the next start makes it"), SizeIs(1));

    systemd.leaveTheBus();
    ASSERT_TRUE(systemd.returnToTheBus());
    EXPECT_THAT(systemd.restart(ZRVClock::now()), IsEmpty());
    launch();
    EXPECT_EQ(scheduledIdentifiers(), identifiers);
    EXPECT_TRUE(timersMatchScheduled());
    EXPECT_EQ(systemd.enabledTimers().size(), identifiers.size());
    EXPECT_THAT(systemd.failedUnits(), IsEmpty());
  }
}

// The Persistent= stamp is the manager's, which makes it when it starts a timer: one made when the
// timer is written is taken for its last run (`systemctl --user list-timers` shows it as LAST). Only
// a timer written and enabled whose start the manager never carried out gets one, dated when it was
// written, so that the manager, starting it on its own at its next start, still fires its time if it
// passed meanwhile: a start it did not answer, and one it answered with a job but ended before
// running (a logout right after a change; the update used to take the answer for the start).
TEST_F(SessionTimers, TheStampIsLeftToTheManagerUnlessItNeverStartedTheTimer) {
  ASSERT_THAT(systemd.timers(), SizeIs(4));
  EXPECT_THAT(stampFiles(stampFolder()), IsEmpty());
  struct Case {
    const char* label;
    std::function<void()> hold;  // what keeps the manager from starting the timer
  };
  const std::vector<Case> cases = {
      {"its start unanswered", [&] { systemd.stall("StartUnit"); }},
      {"its start job not run", [&] { systemd.setStartJobDelay(3600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    relaunchWithTimers(300, 3600);
    const std::size_t shown = server->notifyCalls().size();
    c.hold();
    // Half an hour ahead of the application's clock, an hour and a half behind the wall clock.
    auto call = makeEvent(ZRVEventStateActive, start_.addingTimeInterval(90 * 60), c.label);
    storeEvents({call});
    flushUntried();
    const auto soon = scheduledFor(*call, *hour);
    ASSERT_TRUE(soon);
    const std::string unit = unitOf(*soon);
    ASSERT_THAT(systemd.enabledTimers(), testing::Contains(unit)) << "enabled before its start was held";
    EXPECT_EQ(stampFiles(stampFolder()), std::set<std::string>{"stamp-" + unit});
    struct stat stamp {};
    ASSERT_EQ(::stat((stampFolder() / ("stamp-" + unit)).c_str(), &stamp), 0);
    EXPECT_EQ(stamp.st_mtim.tv_sec, static_cast<std::time_t>(start_.timeIntervalSince1970()));
    quit();

    // The manager ended without starting it, and starts again after its time.
    systemd.leaveTheBus();
    ASSERT_TRUE(systemd.returnToTheBus());
    systemd.setStartJobDelay(0);
    const auto runs = systemd.restart(soon->delivery()->addingTimeInterval(3600));
    ASSERT_THAT(runs, SizeIs(1));
    EXPECT_EQ(runs[0].unit, unit);
    ASSERT_THAT(server->notifyCalls(), SizeIs(shown + 1));
    EXPECT_EQ(server->notifyCalls().back().summary, c.label);
    EXPECT_THAT(server->notifyCalls().back().body, HasSubstr("(late: due "));
    // Gone before the next case, whose application clock is still before its time.
    ASSERT_TRUE(database->deleteEvent(*call));
    ASSERT_TRUE(flushMainQueue());
  }
}

// Zorvel takes a timer away while its notifier, its time come, retires it: the notifier took the
// files away first, and the manager answers Zorvel's disabling with "NoSuchUnit". That race is no
// failure: the update goes through, and the log says so as information, with no error.
TEST_F(SessionTimers, ATimerItsNotifierRetiredWhileZorvelTookItAwayIsNoFailure) {
  ZRVUserNotificationSessionTimers timers(
      {connection, "/bin/true", dir / "other" / "Notifications.json", {}, systemd.unitFolder(), stampFolder(), 1});
  const auto n = notificationAt(start_.addingTimeInterval(3600), "raced");
  ASSERT_TRUE(timers.update({n}));
  const std::string unit = *timers.timerUnitName(*n);
  ASSERT_THAT(systemd.enabledTimers(), testing::Contains(unit));
  NotificationsLog log;
  systemd.stall("DisableUnitFiles");
  std::optional<bool> updated;
  std::thread zorvel([&] { updated = timers.update({}); });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return systemd.heldCalls() >= 1; }, kEventWait));
  for (const std::string& file : {unit, serviceOf(unit), "timers.target.wants/" + unit})
    std::filesystem::remove(systemd.unitFolder() / file);
  systemd.resume();
  zorvel.join();
  EXPECT_EQ(updated, true);
  const auto messages = log.messages();
  EXPECT_THAT(withText(messages, "refused"), IsEmpty());
  EXPECT_THAT(withText(messages, "taken away already"), SizeIs(1));
  for (const auto& file : zorvelUnitFiles(systemd.unitFolder())) EXPECT_FALSE(file.starts_with(timers.unitPrefix()));
  EXPECT_THAT(systemd.failedUnits(), IsEmpty());
}

// The manager lists each timer and its service by the event's name and the reminder, as the
// notification shows them; a name is quoted so that nothing in it changes the unit file.
TEST_F(SessionTimers, EachTimerNamesItsEventAndReminderSafely) {
  ZRVUserNotificationSessionTimers timers(
      {connection, "/bin/true", dir / "other" / "Notifications.json", {}, systemd.unitFolder(), stampFolder(), 1});
  std::vector<ZRVUserNotificationPtr> pending;
  for (std::size_t i = 0; i < kDescribedNames.size(); ++i) {
    auto n = notificationAt(start_.addingTimeInterval(3600), "name-" + std::to_string(i), "less than an hour");
    n->setTitle(kDescribedNames[i].name);
    pending.push_back(n);
  }
  ASSERT_TRUE(timers.update(pending));
  const auto started = systemd.timers();
  for (std::size_t i = 0; i < kDescribedNames.size(); ++i) {
    const DescribedName& c = kDescribedNames[i];
    SCOPED_TRACE(c.label);
    const auto found = started.find(*timers.timerUnitName(*pending[i]));
    ASSERT_NE(found, started.end()) << "the manager refused the unit";
    EXPECT_EQ(found->second.description, c.shown);
    EXPECT_EQ(found->second.calendar, ZRVUserNotificationSessionTimers::calendarSpecification(*pending[i]->delivery()));
    EXPECT_THAT(found->second.execStart,
                ElementsAre("/bin/true", "--state", (dir / "other" / "Notifications.json").string(), "--identifier",
                            "name-" + std::to_string(i), "--wait-for-service", "1"));
    // One line each, the timer's and the service's.
    for (const auto& text : {timers.timerUnitText(*pending[i]), timers.serviceUnitText(*pending[i])}) {
      EXPECT_THAT(text,
                  HasSubstr("\nDescription=" + ZRVUserNotificationSessionTimers::description(*pending[i]) + "\n"));
    }
  }
  // Without a name or a reminder's text.
  auto bare = notificationAt(start_, "bare");
  bare->setTitle(std::nullopt);
  bare->setBody(std::nullopt);
  EXPECT_EQ(ZRVUserNotificationSessionTimers::description(*bare), R"(Zorvel: "")");
  ASSERT_TRUE(timers.update({}));
}

// ---- The real user manager ----

// `systemd --user` in a namespace of its own (SystemdUserSession), the application and the
// notifier on its session bus, and the test's notification service there too. The times are a few
// seconds ahead on the wall clock, which the application's clock is here.
class RealSessionTimers : public NotificationTest {
 protected:
  static constexpr double kWait = 20;  // for what the manager does on its own

  RealSessionTimers() : NotificationTest(false) {}

  void SetUp() override {
    std::string reason;
    if (!session.start(&reason)) GTEST_SKIP() << "no systemd user manager can run here: " << reason;
    ZRVClock::setClock(nullptr);
    NotificationTest::SetUp();
    reconnect();
    server = std::make_unique<NotificationServer>(session.busAddress());
    ASSERT_TRUE(server->ownsName());
    day = makeTrigger(platform::CalendarUnitDay, 1);
    hour = makeTrigger(platform::CalendarUnitHour, 1);
    // Stored before the first launch: the database's update synchronises only with a manager.
    storeTriggers({day, hour});
  }

  // The application's connection to the manager's bus (again, after the manager came back).
  void reconnect() {
    if (connection) g_object_unref(connection);
    connection = session.connect();
    ASSERT_TRUE(connection);
  }

  void launch(double serviceWait = kWait) {
    start([&](auto& options) {
      options.sessionTimers = true;
      options.notifier = ZORVEL_NOTIFIER_PROGRAM;
      options.notifierBusAddress = session.busAddress();
      options.unitFolder = session.unitFolder();
      options.stampFolder = session.stampFolder();
      options.notifierServiceWait = serviceWait;
      options.timersCallTimeoutMs = callTimeoutMs;
      options.timersRetryDelay = retryDelay;
    });
    ASSERT_TRUE(transport);
    flushTimers();  // the start's update of the timers
  }

  std::string unitOf(const ZRVUserNotification& n) const {
    return *ZRVUserNotificationSessionTimers(setupFor(store().file())).timerUnitName(n);
  }
  std::optional<std::string> activeState(const std::string& unit) const {
    return session.unitString(unit, "org.freedesktop.systemd1.Unit", "ActiveState");
  }
  std::optional<std::uint64_t> nextElapse(const std::string& unit) const {
    return session.unitUint64(unit, "org.freedesktop.systemd1.Timer", "NextElapseUSecRealtime");
  }
  static std::uint64_t usec(platform::Date date) {
    return static_cast<std::uint64_t>(std::ceil(date.timeIntervalSince1970())) * 1000000u;
  }
  // The manager's state once it has finished starting ("running", or "degraded" with a failed unit).
  std::optional<std::string> settledState() const {
    std::optional<std::string> state;
    platform::runMainLoopUntil(
        [&] {
          state = session.managerString("SystemState");
          return state != "initializing" && state != "starting";
        },
        kWait);
    return state;
  }
  // Whether the service's run has ended (taking its unit files away is the notifier's last step
  // before it ends).
  bool runEnds(const std::string& timer) const {
    return platform::runMainLoopUntil(
        [&] {
          const auto state = session.unitString(serviceOf(timer), "org.freedesktop.systemd1.Unit", "ActiveState");
          return !hasUnitFile(timer) && state != "activating" && state != "active" && state != "deactivating";
        },
        kWait);
  }
  // The manager runs the start it was asked for a moment after it answered.
  bool becomesActive(const std::string& unit) const {
    return platform::runMainLoopUntil([&] { return activeState(unit) == "active"; }, kWait);
  }
  bool hasUnitFile(const std::string& unit) const { return std::filesystem::exists(session.unitFolder() / unit); }

  // Every scheduled notification has its timer running in the manager at its time, enabled, and
  // the unit folder holds no other file of Zorvel's.
  void expectTimersOfScheduled() {
    std::set<std::string> files;
    for (const auto& n : scheduled()) {
      const std::string unit = unitOf(*n);
      SCOPED_TRACE(unit);
      files.insert({unit, serviceOf(unit)});
      EXPECT_TRUE(becomesActive(unit));
      EXPECT_EQ(session.unitString(unit, "org.freedesktop.systemd1.Unit", "UnitFileState"), "enabled");
      EXPECT_EQ(nextElapse(unit), usec(*n->delivery()));
      EXPECT_EQ(session.unitString(unit, "org.freedesktop.systemd1.Unit", "Description"),
                ZRVUserNotificationSessionTimers::description(*n));
    }
    EXPECT_EQ(zorvelUnitFiles(session.unitFolder()), files);
  }
  // The scheduled notifications' timers, started in this run of the manager, never fired:
  // `systemctl --user list-timers` shows no LAST time for them. (A manager that starts again takes
  // the stamp it made at a timer's first start for its last run.)
  void expectNoLastRunOfScheduled() {
    for (const auto& n : scheduled()) {
      EXPECT_EQ(session.unitUint64(unitOf(*n), "org.freedesktop.systemd1.Timer", "LastTriggerUSec"), 0u) << unitOf(*n);
    }
  }

  // An event an hour and `seconds` ahead: its hour-ahead notification comes `seconds` from now.
  std::shared_ptr<ZRVEvent> eventSoon(double seconds, std::string name = "Call") {
    return makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(3600 + seconds), std::move(name));
  }
  // Stores an event whose hour-ahead reminder comes at least `margin` seconds after the manager has
  // started its timer, so that what must happen before that time (Zorvel quits, the manager stops)
  // has as long however busy the machine is: it is stored a little further ahead, and moved twice as
  // far ahead each time storing it and handing it to the manager took too long. The event and its
  // reminder.
  std::pair<std::shared_ptr<ZRVEvent>, ZRVUserNotificationPtr> reminderAhead(double margin,
                                                                             const std::string& name = "Call") {
    std::shared_ptr<ZRVEvent> event;
    for (double lead = margin + 1; lead <= 16 * (margin + 1); lead *= 2) {
      if (event) {
        event = std::static_pointer_cast<ZRVEvent>(event->copy());
        event->setDate(platform::Date::now().addingTimeInterval(3600 + lead));
      } else {
        event = eventSoon(lead, name);
      }
      storeEvents({event});
      flushTimers();
      // None when its time had passed before the manager's synchronisation came to it.
      ZRVUserNotificationPtr reminder = scheduledFor(*event, *hour);
      if (reminder && reminder->delivery()->timeIntervalSince(platform::Date::now()) >= margin)
        return {event, reminder};
    }
    ADD_FAILURE() << "no reminder of " << name << " was handed to the manager " << margin << " s before its time";
    return {event, nullptr};
  }
  // Whether the reminder's time is still ahead (what had to happen before it did); sleeps until it
  // has passed by a second, and then by the wall clock its timer has fired.
  static bool passes(const ZRVUserNotification& reminder) {
    const bool ahead = platform::Date::now() < *reminder.delivery();
    while (platform::Date::now() < reminder.delivery()->addingTimeInterval(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ahead;
  }
  // The messages the manager logged so far.
  std::vector<std::string> journalMessages() const {
    std::vector<std::string> messages;
    for (const auto& entry : session.journal()) {
      if (const auto message = entry.find("MESSAGE"); message != entry.end()) messages.push_back(message->second);
    }
    return messages;
  }
  std::vector<NotificationServer::Notify> waitForNotifications(std::size_t count) {
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return server->notifyCalls().size() >= count; }, kWait));
    return server->notifyCalls();
  }

  SystemdUserSession session;
  int callTimeoutMs = ZRVUserNotificationSessionTimers::kCallTimeoutMs;
  double retryDelay = ZRVUserNotificationTransportFreedesktop::kTimersRetryFirst;
  std::shared_ptr<ZRVOptionTrigger> day, hour;
};

TEST_F(RealSessionTimers, TheTimersReachTheManagerAtTheirTimesAndFollowEditsAndDeletions) {
  launch();
  auto birthday = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(30 * kDay), "Birthday");
  auto holiday = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(60 * kDay), "Holiday");
  storeEvents({birthday, holiday});
  flushTimers();
  ASSERT_THAT(scheduled(), SizeIs(4));
  expectTimersOfScheduled();
  expectNoLastRunOfScheduled();

  const std::string moved = unitOf(*scheduledFor(*birthday, *day));
  ASSERT_TRUE(std::filesystem::exists(session.stampFolder() / ("stamp-" + moved)));
  auto later = std::static_pointer_cast<ZRVEvent>(birthday->copy());
  later->setDate(birthday->date()->addingTimeInterval(kDay));
  storeEvents({later});
  flushTimers();
  ASSERT_THAT(scheduled(), SizeIs(4));
  expectTimersOfScheduled();
  expectNoLastRunOfScheduled();
  EXPECT_NE(activeState(moved), "active");
  EXPECT_FALSE(std::filesystem::exists(session.stampFolder() / ("stamp-" + moved)));

  ASSERT_TRUE(database->deleteEvent(*holiday));
  ASSERT_TRUE(flushMainQueue());
  flushTimers();
  ASSERT_THAT(scheduled(), SizeIs(2));
  expectTimersOfScheduled();

  // Any path and bus address reach the program as they are: a script in an oddly named folder in
  // place of the notifier (systemd runs no program with a quote or a backslash in its path) writes
  // down what it was given, started by the manager.
  const std::filesystem::path odd = dir / "a b%c$d\"e'f\\g";
  const std::filesystem::path program = dir / "a b%c$d";
  std::filesystem::create_directories(odd);
  std::filesystem::create_directories(program);
  const std::filesystem::path script = program / "notifier";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0.args\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string address = "unix:path=" + (odd / "bus").string();
  ZRVUserNotificationSessionTimers timers(
      {connection, script, odd / "Notifications.json", address, session.unitFolder(), session.stampFolder(), 1});
  const auto n = notificationAt(platform::Date::now().addingTimeInterval(3600), "odd");
  ASSERT_TRUE(timers.update({n}));
  GError* error = nullptr;
  GVariant* job = g_dbus_connection_call_sync(
      connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
      "StartUnit", g_variant_new("(ss)", serviceOf(*timers.timerUnitName(*n)).c_str(), "replace"),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_TRUE(job) << error->message;
  g_variant_unref(job);
  const std::filesystem::path written = program / "notifier.args";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return std::filesystem::exists(written); }, kWait));
  std::vector<std::string> lines;
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] {
        std::ifstream in(written);
        lines.clear();
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines.size() == 8;
      },
      kWait));
  EXPECT_THAT(lines, ElementsAre(script.string(), "--state", (odd / "Notifications.json").string(), "--identifier",
                                 "odd", "--wait-for-service", "1", address));
  ASSERT_TRUE(timers.update({}));
  EXPECT_NE(activeState(*timers.timerUnitName(*n)), "active");
  EXPECT_FALSE(hasUnitFile(*timers.timerUnitName(*n)));
  EXPECT_EQ(settledState(), "running");
}

// With Zorvel closed the timer shows the notification at its time, once; the next start does not
// show it again.
TEST_F(RealSessionTimers, WhileZorvelIsClosedTheTimerShowsTheNotificationOnce) {
  launch();
  const auto [call, soon] = reminderAhead(2);
  ASSERT_TRUE(soon);
  const std::string unit = unitOf(*soon);
  EXPECT_TRUE(becomesActive(unit));
  EXPECT_EQ(nextElapse(unit), usec(*soon->delivery()));
  quit();
  ASSERT_TRUE(passes(*soon)) << "Zorvel quit after the reminder's time";

  const auto calls = waitForNotifications(1);
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].summary, "Call");
  EXPECT_THAT(calls[0].body, Not(HasSubstr("late")));
  // Its timer has done its work and took its files away.
  EXPECT_TRUE(runEnds(unit));
  EXPECT_FALSE(hasUnitFile(serviceOf(unit)));
  EXPECT_EQ(settledState(), "running");

  launch();
  EXPECT_FALSE(scheduledFor(*call, *hour));
  EXPECT_EQ(deliver(), 0u);
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
}

// What a reboot does: the manager stops and starts again. The timers are still there at their
// times, and one whose time passed while the manager was down fires once when it comes back, even
// though the desktop's notification service comes up only after it.
TEST_F(RealSessionTimers, ARestartKeepsTheTimersAndATimeMissedMeanwhileFiresOnceWhenTheManagerComesBack) {
  launch();
  auto birthday = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(30 * kDay), "Birthday");
  storeEvents({birthday});
  const auto [call, soon] = reminderAhead(3);
  const auto far = scheduledFor(*birthday, *day);
  ASSERT_TRUE(soon && far);
  quit();

  session.stop();
  server.reset();
  // The machine is off at the time.
  ASSERT_TRUE(passes(*soon)) << "the manager stopped after the reminder's time";
  std::string reason;
  ASSERT_TRUE(session.start(&reason)) << reason;
  server = std::make_unique<NotificationServer>(session.busAddress());
  ASSERT_TRUE(server->ownsName());

  const auto calls = waitForNotifications(1);
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].summary, "Call");
  EXPECT_THAT(calls[0].body, Not(HasSubstr("late"))) << "shown within a minute of its time";
  EXPECT_TRUE(runEnds(unitOf(*soon)));
  EXPECT_TRUE(becomesActive(unitOf(*far)));
  EXPECT_EQ(nextElapse(unitOf(*far)), usec(*far->delivery()));
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_EQ(settledState(), "running");

  // Zorvel starts again: nothing is shown twice, and the timers are as they were.
  reconnect();
  launch();
  EXPECT_EQ(deliver(), 0u);
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
  expectTimersOfScheduled();
}

// A run of the notifier that fails (no notification service came) leaves the manager running, not
// degraded, and the notification to the next start, which shows it late (the start comes two
// minutes later, on the application's clock).
TEST_F(RealSessionTimers, AFailedNotifierRunLeavesNoFailedUnitAndTheNextStartShowsTheNotificationLate) {
  server.reset();
  launch(0);
  const auto [call, soon] = reminderAhead(2);
  ASSERT_TRUE(soon);
  const std::string unit = unitOf(*soon);
  quit();
  ASSERT_TRUE(passes(*soon)) << "Zorvel quit after the reminder's time";

  ASSERT_TRUE(runEnds(unit));
  EXPECT_EQ(settledState(), "running");
  EXPECT_EQ(session.managerUint32("NFailedUnits"), 0u);

  server = std::make_unique<NotificationServer>(session.busAddress());
  ZRVClock::setClock(ZRVClock::startingAt(soon->delivery()->addingTimeInterval(120)));
  launch();
  EXPECT_TRUE(transport->isLate(*soon));
  EXPECT_EQ(deliver(), 1u);
  ASSERT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_THAT(server->notifyCalls()[0].body, HasSubstr("(late: due "));
}

// The manager hangs (SIGSTOP) while an event is saved, and runs on a moment later: the timer comes
// without another change.
TEST_F(RealSessionTimers, AChangeTheHangingManagerDidNotTakeIsSentOnceItRunsAgain) {
  callTimeoutMs = 300;
  retryDelay = 0.2;
  launch();
  session.pause();
  auto call = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(3 * 3600), "Call");
  storeEvents({call});
  transport->flushChanges();
  EXPECT_TRUE(transport->waitForSessionTimers(kWait));
  const auto soon = scheduledFor(*call, *hour);
  ASSERT_TRUE(soon);
  const std::string unit = unitOf(*soon);
  EXPECT_FALSE(hasUnitFile(unit)) << "written while the manager did not answer";
  session.resume();
  EXPECT_TRUE(becomesActive(unit));
  EXPECT_TRUE(transport->waitForSessionTimers(kWait));
  expectTimersOfScheduled();
  expectNoLastRunOfScheduled();
}

// The manager lists each timer and its service by the event's name and the reminder; a name is
// quoted so that nothing in it changes the unit file.
TEST_F(RealSessionTimers, TheManagerListsEachTimerByItsEventAndReminder) {
  ZRVUserNotificationSessionTimers timers(
      {connection, "/bin/true", dir / "Notifications.json", {}, session.unitFolder(), session.stampFolder(), 1});
  std::vector<ZRVUserNotificationPtr> pending;
  for (std::size_t i = 0; i < kDescribedNames.size(); ++i) {
    auto n = notificationAt(platform::Date::now().addingTimeInterval(3600), "name-" + std::to_string(i),
                            "less than an hour");
    n->setTitle(kDescribedNames[i].name);
    pending.push_back(n);
  }
  ASSERT_TRUE(timers.update(pending));
  for (std::size_t i = 0; i < kDescribedNames.size(); ++i) {
    SCOPED_TRACE(kDescribedNames[i].label);
    const std::string unit = *timers.timerUnitName(*pending[i]);
    EXPECT_TRUE(becomesActive(unit));
    EXPECT_EQ(session.unitString(unit, "org.freedesktop.systemd1.Unit", "Description"), kDescribedNames[i].shown);
    EXPECT_EQ(session.unitString(serviceOf(unit), "org.freedesktop.systemd1.Unit", "Description"),
              kDescribedNames[i].shown);
    EXPECT_EQ(nextElapse(unit), usec(*pending[i]->delivery()));
  }
  ASSERT_TRUE(timers.update({}));
  EXPECT_EQ(settledState(), "running");
}

// Every setting of the timers' unit files stands where the manager reads it: loading them, at the
// update's reload and at every reload after, logs no warning about them, `systemd-analyze verify`
// finds nothing to say of them, and each setting reads back from the manager as written.
// CollectMode= stood under [Service], where the manager ignores it: a warning per pending reminder
// at every reload, and a failed run's unit was collected only once inactive.
TEST_F(RealSessionTimers, TheManagerReadsEverySettingOfTheUnitFilesWithoutAWarning) {
  launch();
  auto birthday = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(30 * kDay), "Birthday");
  storeEvents({birthday});
  flushTimers();
  ASSERT_THAT(scheduled(), SizeIs(2));
  const auto reloads = [&] { return withText(journalMessages(), "Reloading.").size(); };
  const std::size_t before = reloads();
  // Each reload logs its warnings before the next says "Reloading.".
  ASSERT_TRUE(session.reload());
  ASSERT_TRUE(session.reload());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return reloads() >= before + 2; }, kWait));

  constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
  constexpr const char* kTimer = "org.freedesktop.systemd1.Timer";
  constexpr const char* kService = "org.freedesktop.systemd1.Service";
  std::vector<std::filesystem::path> files;
  for (const auto& n : scheduled()) {
    const std::string timer = unitOf(*n);
    const std::string service = serviceOf(timer);
    SCOPED_TRACE(timer);
    ASSERT_TRUE(becomesActive(timer));
    files.insert(files.end(), {session.unitFolder() / timer, session.unitFolder() / service});
    const std::string description = ZRVUserNotificationSessionTimers::description(*n);
    const std::vector<std::string> command = {ZORVEL_NOTIFIER_PROGRAM,
                                              "--state",
                                              store().file().string(),
                                              "--identifier",
                                              *n->identifier(),
                                              "--wait-for-service",
                                              std::to_string(static_cast<int>(kWait))};
    struct Setting {
      const char* label;
      const std::string& unit;
      const char* interface;
      const char* property;
      std::string value;  // as the manager's property prints
    };
    const std::vector<Setting> settings = {
        {"the timer's Description=", timer, kUnit, "Description", printed(g_variant_new_string(description.c_str()))},
        {"OnCalendar=", timer, kTimer, "TimersCalendar",
         printed(g_variant_new_parsed("[('OnCalendar', %s, %t)]",
                                      ZRVUserNotificationSessionTimers::calendarSpecification(*n->delivery()).c_str(),
                                      usec(*n->delivery())))},
        {"AccuracySec=", timer, kTimer, "AccuracyUSec", printed(g_variant_new_uint64(1000000))},
        {"Persistent=", timer, kTimer, "Persistent", "true"},
        {"RemainAfterElapse=", timer, kTimer, "RemainAfterElapse", "false"},
        {"WantedBy=", timer, kUnit, "WantedBy", "['timers.target']"},
        {"the service's Description=", service, kUnit, "Description",
         printed(g_variant_new_string(description.c_str()))},
        {"CollectMode=", service, kUnit, "CollectMode", "'inactive-or-failed'"},
        {"Type=", service, kService, "Type", "'oneshot'"},
        {"Environment=", service, kService, "Environment",
         printed(strv({"DBUS_SESSION_BUS_ADDRESS=" + session.busAddress()}))},
        // "-": a failed run is no failure; the run's times and status are none yet.
        {"ExecStart=", service, kService, "ExecStart",
         printed(g_variant_new_parsed("[(%s, %@as, true, uint64 0, uint64 0, uint64 0, uint64 0, uint32 0, 0, 0)]",
                                      ZORVEL_NOTIFIER_PROGRAM, strv(command)))},
    };
    for (const Setting& setting : settings) {
      SCOPED_TRACE(setting.label);
      EXPECT_EQ(session.unitText(setting.unit, setting.interface, setting.property), setting.value);
    }
  }

  // The manager's journal is read: its lines of these timers are there, and none warns of them.
  const auto entries = session.journal();
  std::vector<std::string> started, warnings;
  for (const auto& entry : entries) {
    const auto field = [&](const char* name) {
      const auto found = entry.find(name);
      return found == entry.end() ? std::string() : found->second;
    };
    const bool ours = std::any_of(entry.begin(), entry.end(), [](const auto& each) {
      return each.second.find(ZRVUserNotificationSessionTimers::kUnitPrefix) != std::string::npos;
    });
    if (!ours) continue;
    if (field("MESSAGE").starts_with("Started ")) started.push_back(field("MESSAGE"));
    if (!field("PRIORITY").empty() && std::stoi(field("PRIORITY")) <= 4) warnings.push_back(field("MESSAGE"));
  }
  EXPECT_THAT(started, Not(IsEmpty())) << "the manager's journal was not read";
  EXPECT_THAT(warnings, IsEmpty());

  int status = -1;
  std::string reason;
  if (const auto verified = session.verify(files, &status, &reason)) {
    EXPECT_EQ(status, 0) << *verified;
    std::vector<std::string> lines;
    std::istringstream text(*verified);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    EXPECT_THAT(withText(lines, ZRVUserNotificationSessionTimers::kUnitPrefix), IsEmpty());
  } else {
    std::printf("systemd-analyze verify not run: %s\n", reason.c_str());
  }
}

// A notifier retires its timer while Zorvel, bringing the timers up to date, takes the same timer
// away: the notifier finds it gone halfway (its timer file gone, its service's not yet), which the
// manager answers with "NoSuchUnit". That race is no failure: the timer counts as taken away, and
// the log says so as information, with no error.
TEST_F(RealSessionTimers, ATimerZorvelTookAwayWhileItsNotifierRetiredItIsNoFailure) {
  ZRVUserNotificationSessionTimers timers(
      {connection, "/bin/true", dir / "Notifications.json", {}, session.unitFolder(), session.stampFolder(), 1});
  const auto n = notificationAt(platform::Date::now().addingTimeInterval(3600), "raced");
  ASSERT_TRUE(timers.update({n}));
  const std::string unit = *timers.timerUnitName(*n);
  ASSERT_TRUE(becomesActive(unit));
  // Zorvel's update has taken the timer's file and its link away, not yet its service's file.
  std::filesystem::remove(session.unitFolder() / unit);
  std::filesystem::remove(session.unitFolder() / "timers.target.wants" / unit);
  ASSERT_TRUE(std::filesystem::exists(session.unitFolder() / serviceOf(unit)));
  NotificationsLog log;
  EXPECT_TRUE(timers.retire("raced"));
  EXPECT_FALSE(std::filesystem::exists(session.unitFolder() / serviceOf(unit)));
  const auto messages = log.messages();
  EXPECT_THAT(withText(messages, "refused"), IsEmpty());
  EXPECT_THAT(withText(messages, "taken away already"), SizeIs(1));
  EXPECT_EQ(settledState(), "running");
}

// A manager stopped with SIGSTOP for a while: the line that says it answers again counts the
// seconds from the first call it left unanswered, not from that call's time-out.
TEST_F(RealSessionTimers, TheManagerAnswersAgainAfterTheSecondsSinceTheFirstCallItLeftUnanswered) {
  constexpr int kTimeoutMs = 2000;
  constexpr double kStopped = 6;
  ZRVUserNotificationSessionTimers::Setup setup{
      connection, "/bin/true", dir / "Notifications.json", {}, session.unitFolder(), session.stampFolder(), 1};
  setup.callTimeoutMs = kTimeoutMs;
  ZRVUserNotificationSessionTimers timers(setup);
  const auto n = notificationAt(platform::Date::now().addingTimeInterval(3600), "paused");
  NotificationsLog log;
  session.pause();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_FALSE(timers.update({n}));
  std::this_thread::sleep_until(stopped + std::chrono::duration<double>(kStopped));
  session.resume();
  EXPECT_TRUE(timers.update({n}));
  // However long the busy machine took to answer after the manager ran on.
  const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  const auto lines = withText(log.messages(), "answers again (after ");
  ASSERT_THAT(lines, SizeIs(1));
  const std::string& line = lines[0];
  const double said = std::stod(line.substr(line.find("answers again (after ") + 21));
  EXPECT_GE(said, kStopped - 0.5) << line;
  EXPECT_LE(said, answered + 0.5) << line;
  ASSERT_TRUE(timers.update({}));
}

// Two long names alike at the start ("..., session 1" and "..., session 2"): the manager lists
// their timers apart, each with the start and the end of its name.
TEST_F(RealSessionTimers, TimersOfLongNamesAlikeAtTheStartAreListedApart) {
  launch();
  const std::string common =
      "Quarterly planning meeting with the regional sales and marketing teams of the northern offices and "
      "the southern offices, session ";
  ASSERT_GT(common.size(), ZRVUserNotification::kMaxTitleCharacters);
  auto first = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(30 * kDay), common + "1");
  auto second = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(31 * kDay), common + "2");
  storeEvents({first, second});
  flushTimers();
  std::vector<std::string> described;
  for (const auto& [event, end] : {std::pair{first, "session 1"}, std::pair{second, "session 2"}}) {
    const auto n = scheduledFor(*event, *hour);
    ASSERT_TRUE(n);
    const std::string unit = unitOf(*n);
    ASSERT_TRUE(becomesActive(unit));
    const auto description = session.unitString(unit, "org.freedesktop.systemd1.Unit", "Description");
    ASSERT_TRUE(description);
    EXPECT_THAT(*description, HasSubstr("Zorvel: \"Quarterly planning meeting")) << *description;
    EXPECT_THAT(*description, HasSubstr(std::string(end) + "\"")) << *description;
    described.push_back(*description);
  }
  EXPECT_NE(described[0], described[1]);
}

TEST(Notifier, WrongArgumentsAreRefusedWithoutTouchingAnything) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
  };
  for (const Case& c :
       {Case{"none", {}}, Case{"no identifier", {"--state", "/nonexistent/Notifications.json"}},
        Case{"an unknown option", {"--state", "/nonexistent/N.json", "--id", "A"}},
        Case{"one too many", {"--state", "/nonexistent/N.json", "--identifier", "A", "B"}},
        Case{"a wait that is no number",
             {"--state", "/nonexistent/N.json", "--identifier", "A", "--wait-for-service", "soon"}},
        Case{"a negative wait", {"--state", "/nonexistent/N.json", "--identifier", "A", "--wait-for-service", "-1"}}}) {
    SCOPED_TRACE(c.label);
    std::vector<char*> argv{const_cast<char*>(ZORVEL_NOTIFIER_PROGRAM)};
    for (const auto& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                             nullptr, &status, nullptr));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
}

TEST(SessionTimerCalendar, DatesAreWrittenInUtcRoundedUpToTheSecond) {
  struct Case {
    const char* label;
    double since1970;
    const char* expected;
  };
  for (const Case& c : {Case{"a whole second", 1717149600, "2024-05-31 10:00:00 UTC"},
                        Case{"a fraction", 1717149600.25, "2024-05-31 10:00:01 UTC"},
                        Case{"the turn of a year", 1735689599.5, "2025-01-01 00:00:00 UTC"}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(
        ZRVUserNotificationSessionTimers::calendarSpecification(platform::Date::fromTimeIntervalSince1970(c.since1970)),
        c.expected);
  }
}

// On a desktop whose numbers have a decimal comma too: the notifier reads the wait as the manager
// hands the unit file's text over.
TEST(SessionTimerUnits, TheNotifiersWaitIsWrittenWithADecimalPointInAnyLocale) {
  struct Case {
    const char* label;
    double wait;
    const char* text;
  };
  zorvel::test::inCAndGermanLocales([&] {
    for (const Case& c : {Case{"a minute", 60, "60"}, Case{"a second and a half", 1.5, "1.5"},
                          Case{"a quarter of a second", 0.25, "0.25"}}) {
      SCOPED_TRACE(c.label);
      auto setup = setupFor("/tmp/a/Notifications.json");
      setup.notifier = "/usr/bin/zorvel-notifier";
      setup.serviceWait = c.wait;
      const ZRVUserNotificationSessionTimers timers(setup);
      const std::string unit =
          timers.serviceUnitText(*notificationAt(platform::Date::fromTimeIntervalSince1970(1717149600), "A"));
      EXPECT_THAT(unit, HasSubstr(std::string(" \"--wait-for-service\" \"") + c.text + "\"\n")) << unit;
    }
  });
}

TEST(SessionTimerNames, AnIdentifierAUnitNameCannotCarryGetsNoTimer) {
  ZRVUserNotificationSessionTimers timers(setupFor("/tmp/a/Notifications.json"));
  struct Case {
    const char* label;
    const char* identifier;
    bool named;
  };
  for (const Case& c : {Case{"a uuid", "0D3F1C9A-7B1E-4F0A-9C1D-2E3F4A5B6C7D", true}, Case{"a slash", "a/b", false},
                        Case{"a space", "a b", false}, Case{"a dot", "a.timer", false}, Case{"empty", "", false}}) {
    SCOPED_TRACE(c.label);
    auto n = platform::make<ZRVUserNotification>();
    n->setIdentifier(c.identifier);
    const auto name = timers.timerUnitName(*n);
    EXPECT_EQ(name.has_value(), c.named);
    if (name) {
      EXPECT_TRUE(name->starts_with("zorvel-notification-"));
      EXPECT_TRUE(name->ends_with(std::string(c.identifier) + ".timer"));
    }
  }
  // Two data folders keep their timers apart.
  ZRVUserNotificationSessionTimers other(setupFor("/tmp/b/Notifications.json"));
  EXPECT_NE(timers.unitPrefix(), other.unitPrefix());
}

}  // namespace
