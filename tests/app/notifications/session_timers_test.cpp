// The notifications while the application is closed: one systemd user timer per pending
// notification, kept in step with every synchronisation, that runs the notifier program at its
// time. The user's manager is a stand-in of systemd's manager interface on the test's bus (a
// real `systemd --user` needs a system booted with systemd); the notifier is the real program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/notifications/ZRVUserNotificationNotifier.h"
#include "app/notifications/notification_test_support.h"
#include "support/systemd_user_manager.h"

#ifndef ZORVEL_NOTIFIER_PROGRAM
#error "the tests need the notifier program's path"
#endif

namespace {

using namespace zorvel::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

class SessionTimers : public NotificationTest {
 protected:
  // Two events ahead and two triggers; the application runs with session timers and has
  // synchronised, and the timers are up to date.
  void SetUp() override {
    NotificationTest::SetUp();
    ASSERT_TRUE(systemd.ownsName());
    launch();
    day = makeTrigger(platform::CalendarUnitDay, 1);
    hour = makeTrigger(platform::CalendarUnitHour, 1);
    storeTriggers({day, hour});
    birthday = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1, 12), "Birthday");
    holiday = makeEvent(ZRVEventStateActive, localDate(2024, 7, 1, 12), "Holiday");
    storeEvents({birthday, holiday});
    transport->flushChanges();
  }

  void launch() {
    start([&](auto& options) {
      options.sessionTimers = true;
      options.notifier = ZORVEL_NOTIFIER_PROGRAM;
      options.notifierBusAddress = bus.address();
    });
  }

  // The timers' units by the identifier of their notification.
  std::map<std::string, SystemdUserManager::Timer> timersByIdentifier() const {
    std::map<std::string, SystemdUserManager::Timer> result;
    for (const auto& [unit, timer] : systemd.timers()) result[timer.execStart.back()] = timer;
    return result;
  }
  std::set<std::string> timerIdentifiers() const {
    std::set<std::string> ids;
    for (const auto& [id, timer] : timersByIdentifier()) ids.insert(id);
    return ids;
  }

  SystemdUserManager systemd{bus.address()};
  std::shared_ptr<ZRVOptionTrigger> day, hour;
  std::shared_ptr<ZRVEvent> birthday, holiday;
};

TEST_F(SessionTimers, EachPendingNotificationHasATimerThatRunsTheNotifierAtItsTime) {
  ASSERT_THAT(scheduled(), SizeIs(4));
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
  const auto notification = scheduledFor(*birthday, *day);
  const auto timer = timersByIdentifier().at(*notification->identifier());
  EXPECT_EQ(timer.unit,
            *ZRVUserNotificationSessionTimers({nullptr, {}, store().file(), {}}).timerUnitName(*notification));
  EXPECT_EQ(timer.calendar, "2024-05-31 10:00:00 UTC");  // 12:00 in Berlin, a day before
  EXPECT_EQ(timer.accuracyUSec, 1000000u);
  EXPECT_FALSE(timer.remainAfterElapse);
  EXPECT_THAT(timer.execStart, ElementsAre(ZORVEL_NOTIFIER_PROGRAM, "--state", store().file().string(), "--identifier",
                                           *notification->identifier()));
  EXPECT_THAT(timer.environment, ElementsAre("DBUS_SESSION_BUS_ADDRESS=" + bus.address()));
  // A second synchronisation changes nothing.
  const std::size_t starts = systemd.startCalls();
  manager->syncNotifications();
  transport->flushChanges();
  EXPECT_EQ(systemd.startCalls(), starts);
  EXPECT_EQ(systemd.stopCalls(), 0u);
}

TEST_F(SessionTimers, TheTimersFollowEveryChangeOfTheEventsAndTriggers) {
  struct Case {
    const char* label;
    std::function<void()> change;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"an event moved",
       [&] {
         auto moved = std::static_pointer_cast<ZRVEvent>(birthday->copy());
         moved->setDate(localDate(2024, 6, 2, 12));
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
    platform::RunLoop::main().runFor(0.05);  // the batched update
    ASSERT_THAT(scheduled(), SizeIs(c.pending));
    EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
    for (const auto& n : scheduled()) {
      EXPECT_EQ(timersByIdentifier().at(*n->identifier()).calendar,
                ZRVUserNotificationSessionTimers::calendarSpecification(*n->delivery()));
    }
  }
}

// The heart of it: with the application closed, the timer shows the notification at its time, and
// the next start neither shows it again nor leaves it scheduled.
TEST_F(SessionTimers, WhileClosedTheTimerShowsTheNotificationAndTheNextStartKeepsItDelivered) {
  const auto notification = scheduledFor(*birthday, *day);
  quit();
  const platform::Date time = *notification->delivery();
  const auto runs = systemd.elapse(time);
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].exitStatus, 0) << runs[0].output;
  EXPECT_THAT(runs[0].output, HasSubstr("shown"));
  auto calls = server->notifyCalls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].summary, "Birthday");
  EXPECT_EQ(calls[0].body, "less than a day");
  EXPECT_EQ(calls[0].hints["x-zorvel-event"], birthday->uuid());
  EXPECT_EQ(systemd.timers().size(), 3u);  // the elapsed one is unloaded

  clock.set(time.addingTimeInterval(600));
  launch();
  EXPECT_FALSE(scheduledFor(*birthday, *day));
  auto kept = delivered();
  ASSERT_THAT(kept, SizeIs(1));
  EXPECT_EQ(kept[0]->identifier(), notification->identifier());
  EXPECT_EQ(deliver(), 0u);
  EXPECT_THAT(server->notifyCalls(), SizeIs(1));
  transport->flushChanges();
  EXPECT_EQ(timerIdentifiers(), scheduledIdentifiers());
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

// The notifier found no notification service: the notification stays scheduled, and the next
// start shows it, late.
TEST_F(SessionTimers, ANotificationTheNotifierCouldNotShowIsShownLateAtTheNextStart) {
  server.reset();
  const auto notification = scheduledFor(*birthday, *day);
  quit();
  const auto runs = systemd.elapse(*notification->delivery());
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].exitStatus, 1);
  server = std::make_unique<NotificationServer>(bus.address());
  clock.set(notification->delivery()->addingTimeInterval(3600));
  launch();
  EXPECT_TRUE(transport->isLate(*notification));
  EXPECT_EQ(deliver(), 1u);
  ASSERT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_THAT(server->notifyCalls()[0].body, HasSubstr("(late: due "));
}

TEST(Notifier, WrongArgumentsAreRefusedWithoutTouchingAnything) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
  };
  for (const Case& c : {Case{"none", {}}, Case{"no identifier", {"--state", "/nonexistent/Notifications.json"}},
                        Case{"an unknown option", {"--state", "/nonexistent/N.json", "--id", "A"}},
                        Case{"one too many", {"--state", "/nonexistent/N.json", "--identifier", "A", "B"}}}) {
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

TEST(SessionTimerNames, AnIdentifierAUnitNameCannotCarryGetsNoTimer) {
  ZRVUserNotificationSessionTimers timers({nullptr, {}, "/tmp/a/Notifications.json", {}});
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
  ZRVUserNotificationSessionTimers other({nullptr, {}, "/tmp/b/Notifications.json", {}});
  EXPECT_NE(timers.unitPrefix(), other.unitPrefix());
}

}  // namespace
