// The notifications across a restart of the application: the transport keeps its scheduled and
// delivered lists in the data folder, a delivered notification is never shown again, and what came
// due while the application was closed is shown once at the next start, marked late.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/DateUtilities.h"
#include "app/database/damaged_file_support.h"
#include "app/notifications/ZRVUserNotificationNotifier.h"
#include "app/notifications/notification_test_support.h"
#include "support/file_text.h"

namespace {

using namespace zorvel::test;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::Pair;
using testing::SizeIs;

// Writes `bytes` as the whole file at `path`, as a copy or another version leaves it.
void writeFileText(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class NotificationRestart : public NotificationTest {
 protected:
  // An event ahead with a trigger a day before it; the application runs and has synchronised.
  void SetUp() override {
    NotificationTest::SetUp();
    start();
    day = makeTrigger(platform::CalendarUnitDay, 1);
    storeTriggers({day});
    birthday = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1, 12), "Birthday");
    storeEvents({birthday});
    ASSERT_THAT(scheduled(), SizeIs(1));
    dayBefore = *day->deliveryDateForEvent(*birthday);
  }

  std::size_t shown(const std::string& summary) const {
    std::size_t count = 0;
    for (const auto& call : server->notifyCalls()) count += call.summary == summary;
    return count;
  }

  std::shared_ptr<ZRVOptionTrigger> day;
  std::shared_ptr<ZRVEvent> birthday;
  platform::Date dayBefore;
};

TEST_F(NotificationRestart, TheScheduledNotificationsAreKeptAndTheLaunchSyncKeepsThem) {
  const auto before = scheduledIdentifiers();
  quit();
  start();
  EXPECT_EQ(scheduledIdentifiers(), before);
  EXPECT_EQ(scheduledFor(*birthday, *day)->delivery(), dayBefore);  // the date is kept exactly
}

// The delivered list used to start empty at every launch.
TEST_F(NotificationRestart, ADeliveredNotificationIsKeptAndNeverShownAgain) {
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);
  const auto identifier = delivered().at(0)->identifier();
  quit();
  clock.advance(60);
  start();
  auto kept = delivered();
  ASSERT_THAT(kept, SizeIs(1));
  EXPECT_EQ(kept[0]->identifier(), identifier);
  EXPECT_TRUE(kept[0]->isDelivered());
  EXPECT_EQ(kept[0]->title(), "Birthday");
  EXPECT_THAT(scheduled(), IsEmpty());
  EXPECT_EQ(deliver(), 0u);
  EXPECT_EQ(shown("Birthday"), 1u);
  // Removing it still works.
  transport->removeDeliveredNotification(*kept[0]);
  EXPECT_THAT(delivered(), IsEmpty());
  quit();
  start();
  EXPECT_THAT(delivered(), IsEmpty());
}

// The service's ids of what the last run showed outlive the restart, with the service that gave
// them: while that service still runs, removing such a notification closes it there, also when the
// removal comes before the bus has said which service runs now. Clicking one opens nothing (the
// click was the last run's).
TEST_F(NotificationRestart, ANotificationTheLastRunShowedIsClosedOnTheServiceThatStillShowsIt) {
  auto anniversary = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1, 12), "Anniversary");
  storeEvents({anniversary});
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 2u);
  std::map<std::string, std::uint32_t> ids;
  for (const auto& call : server->notifyCalls()) ids[call.summary] = call.id;
  ASSERT_EQ(ids.size(), 2u);
  quit();
  start();
  const auto keptAs = [&](const std::string& title) -> ZRVUserNotificationPtr {
    for (const auto& n : delivered())
      if (n->title() == title) return n;
    return nullptr;
  };
  ASSERT_TRUE(keptAs("Birthday") && keptAs("Anniversary"));
  // At once, before the bus answers.
  transport->removeDeliveredNotification(*keptAs("Birthday"));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !server->closeCalls().empty(); }, 10)) << "not closed";
  EXPECT_THAT(server->closeCalls(), ElementsAre(ids["Birthday"]));
  // After the answer (the close above came of it): a click opens nothing, removing closes it.
  server->invokeAction(ids["Anniversary"], "default");
  auto later = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(2 * 86400), "Later");
  storeEvents({later});
  clock.set(*day->deliveryDateForEvent(*later));
  ASSERT_EQ(deliver(), 1u);
  const std::uint32_t laterId = server->notifyCalls().back().id;
  server->invokeAction(laterId, "default");
  // The later click proves the earlier one was handled (they arrive in order); it takes its own
  // notification away.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !delegate->events.empty(); }, 10));
  ASSERT_THAT(delegate->events, SizeIs(1));
  EXPECT_EQ(delegate->events[0]->uuid(), later->uuid());
  transport->removeDeliveredNotification(*keptAs("Anniversary"));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return server->closeCalls().size() == 3; }, 10));
  EXPECT_THAT(server->closeCalls(), ElementsAre(ids["Birthday"], laterId, ids["Anniversary"]));
  EXPECT_THAT(server->openIds(), IsEmpty());
}

// A service started anew numbers its notifications from the start again: an id the last run kept
// is not its, and may be another notification there, which is never closed in its place.
TEST_F(NotificationRestart, ANotificationServiceStartedAnewIsNeverAskedToCloseAnIdOfTheOldOne) {
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);
  const std::uint32_t old = server->notifyCalls().at(0).id;
  quit();
  server.reset();
  server = std::make_unique<NotificationServer>(bus.address());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return server->ownsName(); }, 10));
  start();
  auto kept = delivered();
  ASSERT_THAT(kept, SizeIs(1));
  // Shown by this run on the new service, under the id the old one gave.
  auto later = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(2 * 86400), "Later");
  storeEvents({later});
  clock.set(*day->deliveryDateForEvent(*later));
  ASSERT_EQ(deliver(), 1u);
  ASSERT_EQ(server->notifyCalls().at(0).id, old);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !transport->serverIdForNotification(*kept[0]); }, 10))
      << "the old id is still taken for the new service's";
  transport->removeDeliveredNotification(*kept[0]);
  EXPECT_THAT(delivered(), SizeIs(1));
  // A later removal's close proves nothing was sent for the earlier one (the calls arrive in order).
  transport->removeAllDeliveredNotifications();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return server->openIds().empty(); }, 10));
  EXPECT_THAT(server->closeCalls(), ElementsAre(old));  // the later one's, under the same id
  EXPECT_THAT(server->openIds(), IsEmpty());
  ASSERT_THAT(server->notifyCalls(), SizeIs(1));
  EXPECT_EQ(server->notifyCalls()[0].summary, "Later");
}

// Without a user systemd manager (none is on the test's bus), a notification whose time came while
// the application was closed is shown at the next start, once, marked late.
TEST_F(NotificationRestart, ANotificationDueWhileClosedIsShownOnceMarkedLateAtTheNextStart) {
  quit();
  clock.set(dayBefore.addingTimeInterval(3 * 3600));
  start([](auto& options) {
    options.sessionTimers = true;
    options.notifier = "/bin/true";  // there, but no manager would start it
  });
  EXPECT_TRUE(transport->isLate(*scheduledFor(*birthday, *day)));
  ASSERT_EQ(deliver(), 1u);
  const auto calls = server->notifyCalls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].summary, "Birthday");
  EXPECT_THAT(calls[0].body, HasSubstr("less than a day (late: due "));
  quit();
  start();
  EXPECT_EQ(deliver(), 0u);
  EXPECT_EQ(shown("Birthday"), 1u);
}

// Shown on time, nothing is marked late.
TEST_F(NotificationRestart, ANotificationShownOnTimeIsNotMarkedLate) {
  quit();
  start();
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);
  EXPECT_EQ(server->notifyCalls().at(0).body, "less than a day");
}

// A reminder shown more than a minute after its time is marked late, in its text and with the hint,
// whoever shows it and however it came late, and only then: the running Zorvel whose once-a-second
// check did not run for a while (the machine slept, Zorvel and the manager stopped with it), Zorvel's
// next start, and the notifier (at a login, or when the manager comes back). A little late is on
// time. The running Zorvel used to mark only what it found due at its start, and the start
// everything that came due while it was closed, however little (a start 32 s after the time said
// "late" where the notifier, the manager coming back as late, did not).
TEST_F(NotificationRestart, AReminderShownMoreThanAMinuteAfterItsTimeIsMarkedLateWhoeverShowsIt) {
  struct Lag {
    const char* label;
    double seconds;  // after the reminder's time
    bool late;
  };
  const std::vector<Lag> lags = {{"at its time", 0, false},
                                 {"half a minute after", 32, false},
                                 {"within the minute", 59, false},
                                 {"after a 75 s suspend", 75, true},
                                 {"after a night", 8 * 3600, true}};
  // Zorvel runs with its real check (on the test's clock) from the time the reminder is scheduled.
  const auto running = [&] { start([](auto& options) { options.checkEverySecond = true; }); };
  struct Shower {
    const char* label;
    std::function<void(const ZRVUserNotification&, platform::Date)> show;  // the reminder, at that time
  };
  const std::vector<Shower> showers = {
      {"the running Zorvel", [&](const ZRVUserNotification&, platform::Date at) { clock.set(at); }},
      {"Zorvel's next start",
       [&](const ZRVUserNotification&, platform::Date at) {
         quit();
         clock.set(at);
         running();
       }},
      {"the notifier",
       [&](const ZRVUserNotification& n, platform::Date at) {
         quit();
         clock.set(at);
         GDBusConnection* own = connectTo(bus.address());
         ASSERT_TRUE(own);
         std::string failure;
         EXPECT_EQ(ZRVShowScheduledNotification(store(), *n.identifier(), own, &failure), ZRVNotifierOutcome::Shown)
             << failure;
         g_object_unref(own);
         running();
       }},
  };
  quit();
  running();
  for (const Lag& lag : lags) {
    for (const Shower& shower : showers) {
      const std::string name = std::string(shower.label) + ", " + lag.label;
      SCOPED_TRACE(name);
      auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(86400 + 3600), name);
      storeEvents({event});
      const auto reminder = scheduledFor(*event, *day);
      ASSERT_TRUE(reminder);
      const std::size_t before = server->notifyCalls().size();
      shower.show(*reminder, reminder->delivery()->addingTimeInterval(lag.seconds));
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return server->notifyCalls().size() > before; }, 5)) << "not shown";
      const auto calls = server->notifyCalls();
      ASSERT_THAT(calls, SizeIs(before + 1));
      const auto& call = calls.back();
      EXPECT_EQ(call.summary, name);
      if (lag.late) {
        EXPECT_EQ(call.body, "less than a day (late: due " + DateUtilities::mediumString(*reminder->delivery()) + ")");
        EXPECT_THAT(call.hints, Contains(Pair("x-zorvel-late", "true")));
      } else {
        EXPECT_EQ(call.body, "less than a day");
        EXPECT_FALSE(call.hints.contains("x-zorvel-late"));
      }
      EXPECT_EQ(shown(name), 1u);
    }
  }
}

// An event deleted while the application was closed (by sync from another machine) takes its
// pending notification away at the launch's synchronisation.
TEST_F(NotificationRestart, ALaunchRemovesTheNotificationsOfAnEventThatWentWhileClosed) {
  quit();
  ASSERT_TRUE(database->deleteEvent(*birthday));
  ASSERT_TRUE(flushMainQueue());
  start();
  EXPECT_THAT(scheduled(), IsEmpty());
  quit();
  start();
  EXPECT_THAT(scheduled(), IsEmpty());
}

TEST_F(NotificationRestart, TheRunningApplicationHoldsItsLockUntilItEnds) {
  EXPECT_TRUE(store().isApplicationRunning());
  quit();
  EXPECT_FALSE(store().isApplicationRunning());
}

// A damaged file is set aside, not read as notifications and not overwritten.
TEST_F(NotificationRestart, ADamagedFileIsSetAsideAndTheNextWriteStartsAfresh) {
  quit();
  struct Case {
    const char* label;
    const char* text;
  };
  for (const Case& c : {Case{"not JSON", "{\"scheduled\": [tru"}, Case{"not an object", "[1, 2]"},
                        Case{"a list of the wrong kind", "{\"scheduled\": {\"a\": 1}}"},
                        Case{"an entry without an identifier", "{\"scheduled\": [{\"title\": \"x\"}]}"},
                        Case{"a title that is a number", "{\"scheduled\": [{\"identifier\": \"A\", \"title\": 4}]}"}}) {
    SCOPED_TRACE(c.label);
    std::ofstream(store().file()) << c.text;
    start();
    EXPECT_EQ(readFileText(store().file().string() + ".corrupt"), c.text);
    // The launch's synchronisation schedules the event's notification again.
    EXPECT_THAT(scheduled(), SizeIs(1));
    quit();
    const auto document = nlohmann::json::parse(readFileText(store().file()));
    EXPECT_THAT(document["scheduled"], SizeIs(1));
  }
}

// A damaged file used to lose what it held: the notification that came due while Zorvel was closed
// was never shown. The start derives it from the data file again and shows it once, marked late.
TEST_F(NotificationRestart, ANotificationDueWhileClosedIsShownOnceLateEvenWhenTheFileWasDamaged) {
  quit();
  clock.set(dayBefore.addingTimeInterval(3 * 3600));
  std::ofstream(store().file()) << "{\"scheduled\": [tru";
  start();
  const auto missed = scheduledFor(*birthday, *day);
  ASSERT_TRUE(missed) << "lost with the damaged file";
  EXPECT_TRUE(transport->isLate(*missed));
  ASSERT_EQ(deliver(), 1u);
  const auto calls = server->notifyCalls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].summary, "Birthday");
  EXPECT_THAT(calls[0].body, HasSubstr("less than a day (late: due "));
  quit();
  start();
  EXPECT_EQ(deliver(), 0u);
  EXPECT_EQ(shown("Birthday"), 1u);
  // The damaged file is kept aside.
  EXPECT_EQ(readFileText(store().file().string() + ".corrupt"), "{\"scheduled\": [tru");
}

// What came due before the last run ended, that run showed: a file damaged afterwards does not
// bring it back.
TEST_F(NotificationRestart, ADamagedFileBringsBackNothingTheLastRunShowed) {
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);
  quit();
  std::ofstream(store().file()) << "[1, 2]";
  clock.advance(3 * 3600);
  start();
  EXPECT_EQ(deliver(), 0u);
  EXPECT_EQ(shown("Birthday"), 1u);
}

// A notifications file damaged while Zorvel was closed, met by the notifier at a reminder's time
// (it sets the file aside and cannot show the reminder) or by the next start: that start shows
// again what came due meanwhile, but used to show it unmarked when it came within a minute of its
// time, and kept no word of the damage for the user. Now it is marked late, whatever the lag, with
// the reason, and the start keeps a record for the user's notice (where the file went, how many
// reminders it kept from their time) with the lists until the user has been told.
TEST_F(NotificationRestart, ARemindersFileDamagedWhileClosedIsKeptForTheNoticeAndWhatItHeldBackComesLateSayingWhy) {
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);  // the birthday's, out of the way
  struct Case {
    const char* label;
    bool notifier;  // the notifier met it at the reminder's time, else the start did
    double lag;     // from the reminder's time to the start
  };
  for (const Case& c : {Case{"the notifier met it, the start half a minute later", true, 30},
                        Case{"the start met it, an hour later", false, 3600}}) {
    SCOPED_TRACE(c.label);
    auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(86400 + 3600), c.label);
    storeEvents({event});
    const auto reminder = scheduledFor(*event, *day);
    ASSERT_TRUE(reminder);
    quit();
    clock.set(*reminder->delivery());
    writeFileText(store().file(), "{\"scheduled\": [tru");
    if (c.notifier) {
      GDBusConnection* own = connectTo(bus.address());
      ASSERT_TRUE(own);
      std::string failure;
      EXPECT_EQ(ZRVShowScheduledNotification(store(), *reminder->identifier(), own, &failure),
                ZRVNotifierOutcome::DamagedFile)
          << failure;
      g_object_unref(own);
    }
    clock.advance(c.lag);
    start();
    const auto damaged = transport->damagedWhileClosed();
    ASSERT_TRUE(damaged) << "nothing kept for the user's notice";
    EXPECT_EQ(damaged->aside, store().damagedCopyFile());
    EXPECT_EQ(damaged->missed, std::optional<std::uint64_t>(1));
    const std::size_t before = server->notifyCalls().size();
    ASSERT_EQ(deliver(), 1u);
    const auto call = server->notifyCalls().at(before);
    EXPECT_EQ(call.summary, c.label);
    EXPECT_EQ(call.body, "less than a day (late: due " + DateUtilities::mediumString(*reminder->delivery()) + "; " +
                             std::string(ZRVUserNotificationTransportFreedesktop::kDamagedListsLateReason) + ")");
    EXPECT_THAT(call.hints, Contains(Pair("x-zorvel-late", "true")));

    // A run ended before the user was told keeps it for the next start; told, it goes.
    quit();
    start();
    EXPECT_EQ(transport->damagedWhileClosed(), damaged) << "lost before the user was told";
    transport->damagedWhileClosedTold();
    EXPECT_FALSE(transport->damagedWhileClosed());
    quit();
    start();
    EXPECT_FALSE(transport->damagedWhileClosed()) << "told again";
    EXPECT_EQ(deliver(), 0u);
  }
}

TEST_F(NotificationRestart, AFolderThatCannotBeWrittenLeavesTheNotificationsInMemory) {
  quit();
  start([&](auto& options) { options.stateFolder = dir / "missing" / "folder"; });
  clock.set(dayBefore);
  EXPECT_EQ(deliver(), 1u);
  EXPECT_THAT(delivered(), SizeIs(1));
}

// A data file whose rows can no longer all be read (a leaf page of them damaged while the
// application was closed): the launch's synchronisation misses events, yet removes none of the
// pending notifications, and Notifications.json keeps them.
TEST_F(NotificationRestart, AStartOnADamagedDataFileKeepsThePendingNotifications) {
  ASSERT_NO_FATAL_FAILURE(storeEvents([] {
    std::vector<std::shared_ptr<ZRVEvent>> events;
    for (int i = 0; i < 200; ++i)
      events.push_back(
          makeEvent(ZRVEventStateActive, localDate(2024, 7, 1 + i % 28, 12), "event " + std::to_string(i)));
    return events;
  }()));
  const auto before = scheduledIdentifiers();
  ASSERT_THAT(before, SizeIs(201));
  quit();
  const std::filesystem::path file = database->database()->databasePath();
  close(database);
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GT(leaves.pages.size(), 4u);
  for (std::size_t i = 1; i < leaves.pages.size(); i += 2)
    scramble(file, (leaves.pages[i] - 1) * leaves.pageSize, leaves.pageSize);

  // The damage is left for the run to meet, as in a file too large to be checked whole at the start.
  ZRVDatabaseManagerSetup meetDamageLater;
  meetDamageLater.options = ZRVDatabaseManager::storeOptions();
  meetDamageLater.options->setAsideFileDamagedWhileClosed = false;
  database = openWith(std::move(meetDamageLater));
  ASSERT_TRUE(database);
  start();
  EXPECT_TRUE(database->database()->hasMetDamage()) << "the launch's synchronisation read the damage";
  EXPECT_EQ(scheduledIdentifiers(), before);
  quit();
  const auto document = nlohmann::json::parse(readFileText(store().file()));
  EXPECT_THAT(document["scheduled"], SizeIs(201));
}

// A data file emptied while the application was closed, with no count of its events kept beside
// it: the pending notifications still name its events, so the start sets it aside as damaged, and
// removes none of them until the user has been told (the application then synchronises again).
TEST_F(NotificationRestart, AnEmptiedDataFileIsDamageWhileItsEventsHavePendingNotifications) {
  const auto before = scheduledIdentifiers();
  ASSERT_THAT(before, SizeIs(1));
  quit();
  const std::filesystem::path file = database->database()->databasePath();
  close(database);
  std::filesystem::remove(ZRVDatabaseManager::eventCountPath(file));
  std::filesystem::resize_file(file, 0);

  ZRVDatabaseManagerSetup setup;
  setup.eventsKnownElsewhere = [](const std::filesystem::path& folder) {
    return ZRVUserNotificationStore::inFolder(folder).scheduledEvents();
  };
  database = openWith(setup);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->damagedFileCopy()) << "the emptied file was taken for a new one";
  EXPECT_EQ(std::filesystem::file_size(*database->damagedFileCopy()), 0u);
  start();
  EXPECT_EQ(scheduledIdentifiers(), before) << "removed before the user was told";
  database->damageTold();
  manager->syncNotifications();
  EXPECT_THAT(scheduledIdentifiers(), IsEmpty()) << "the event did not come over";
}

// Another computer's data file put in place of this one's while Zorvel was closed (a copy of another
// collection of events, which shares none of them): it used to be told as an older copy that misses
// the difference of the two counts, or not at all where it held more events or had more commits,
// and the reminders of every event went with the next synchronisation. Now the start compares it
// with the events of the pending reminders: it is told as another collection that lacks them all,
// whatever its counts, and their reminders stay until the user has been told (at a later start
// too); then they go, and the events of the file get theirs.
TEST_F(NotificationRestart, AnotherComputersDataFileIsToldAsAnotherCollectionAndTheRemindersWaitForTheNotice) {
  const struct {
    const char* label;
    int otherEvents;
    int otherCommits;  // beside the events' own, so that its commit counter passes this file's
  } cases[] = {
      {"fewer events than counted here", 3, 0},
      {"more events, and more commits, than here", 8, 40},
  };
  // This computer's events: the birthday and four more, each with its reminder.
  std::vector<std::shared_ptr<ZRVEvent>> ours{birthday};
  for (int i = 0; i < 4; ++i)
    ours.push_back(makeEvent(ZRVEventStateActive, localDate(2024, 7, 1 + i, 12), "Ours " + std::to_string(i)));
  storeEvents({ours.begin() + 1, ours.end()});
  const std::set<std::string> before = scheduledIdentifiers();
  ASSERT_THAT(before, SizeIs(5));
  transport->flushChanges();
  quit();
  const std::filesystem::path file = database->database()->databasePath();
  database->endOfRun();
  close(database);
  const std::string ourFile = readFileText(file);
  const std::string ourCount = readFileText(ZRVDatabaseManager::eventCountPath(file));
  const std::string ourReminders = readFileText(store().file());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The other computer's file, made by a Zorvel of its own.
    const std::filesystem::path elsewhere = dir / "elsewhere" / c.label;
    ZRVDatabaseManagerSetup other;
    other.directory = elsewhere;
    ZRVDatabaseManager::Ptr theirs = openWith(other);
    ASSERT_TRUE(theirs);
    std::vector<std::shared_ptr<ZRVModelObject>> theirEvents;
    for (int i = 0; i < c.otherEvents; ++i)
      theirEvents.push_back(
          makeEvent(ZRVEventStateActive, localDate(2024, 8, 1 + i, 12), "Theirs " + std::to_string(i)));
    storeObjects(theirs, ZRVEventsCollection, theirEvents);
    storeObjects(theirs, ZRVOptionsCollection, {day});  // the same reminder a day before
    std::shared_ptr<ZRVOptionReview> review = theirs->getCurrentReviewState();
    ASSERT_TRUE(review);
    for (int i = 0; i < c.otherCommits; ++i) ASSERT_TRUE(theirs->updateReview(*review, 1));
    const std::filesystem::path theirFile = theirs->database()->databasePath();
    theirs->endOfRun();
    close(theirs);
    // Zorvel closed: their file put in place of ours (our count and reminders stay beside it).
    std::filesystem::copy_file(theirFile, file, std::filesystem::copy_options::overwrite_existing);

    ZRVDatabaseManagerSetup setup;
    setup.eventsKnownElsewhere = [](const std::filesystem::path& folder) {
      return ZRVUserNotificationStore::inFolder(folder).scheduledEvents();
    };
    database = openWith(setup);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->eventsMissingFromFile()) << "nothing is told of another computer's file";
    const ZRVDatabaseManager::EventsMissing missing = *database->eventsMissingFromFile();
    EXPECT_TRUE(missing.isAnotherCollection());
    EXPECT_EQ(missing.held, std::uint64_t(c.otherEvents));
    EXPECT_EQ(missing.counted, 5u);
    EXPECT_EQ(missing.reminded, 5u);
    EXPECT_EQ(missing.remindedLacking, 5u);
    EXPECT_FALSE(database->damagedFileCopy());
    start();
    EXPECT_EQ(scheduledIdentifiers().size(), std::size_t(5 + c.otherEvents));
    for (const std::string& id : before) EXPECT_TRUE(scheduledIdentifiers().contains(id)) << "went before the notice";

    // The run ends with the notice up: the next start tells it again, the reminders still there.
    quit();
    close(database);
    database = openWith(setup);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->eventsMissingFromFile()) << "not told again";
    EXPECT_TRUE(database->eventsMissingFromFile()->isAnotherCollection());
    start();
    for (const std::string& id : before) EXPECT_TRUE(scheduledIdentifiers().contains(id)) << "went before the notice";

    // Told: our events' reminders go, theirs stay.
    database->damageTold();
    manager->syncNotifications();
    const std::set<std::string> after = scheduledIdentifiers();
    EXPECT_EQ(after.size(), std::size_t(c.otherEvents));
    for (const std::string& id : before) EXPECT_FALSE(after.contains(id)) << "the reminder of an event not in the file";
    transport->flushChanges();
    quit();
    close(database);
    database = openWith(setup);
    ASSERT_TRUE(database);
    EXPECT_FALSE(database->eventsMissingFromFile()) << "told again once read";
    quit();
    close(database);

    // Ours again, for the next case: our file, its count and its reminders.
    for (const char* suffix : {"-wal", "-shm", "-walbase"}) std::filesystem::remove(file.string() + suffix);
    writeFileText(file, ourFile);
    writeFileText(ZRVDatabaseManager::eventCountPath(file), ourCount);
    writeFileText(store().file(), ourReminders);
  }
  database = open();
}

// Another data file put in place while Zorvel runs (a file-sync tool), holding fewer events: what
// Zorvel held is kept aside, and the notice says so. The reminders of the events only that copy
// holds used to go at once ("nothing is lost" said a notice whose events had lost their reminders).
// They stay until the user has read the notice, also through a run that ends with it up (told
// again at the next start); then they go.
TEST_F(NotificationRestart, TheRemindersOfTheEventsOnlyACopyKeptHoldsStayUntilTheReplacementIsTold) {
  const std::filesystem::path file = database->database()->databasePath();
  database->endOfRun();  // the file alone holds the birthday, as a copy a sync tool keeps
  const std::string olderCopy = readFileText(file);
  auto later = makeEvent(ZRVEventStateActive, localDate(2024, 7, 1, 12), "Later");
  storeEvents({later});
  ASSERT_THAT(scheduled(), SizeIs(2));
  const std::set<std::string> before = scheduledIdentifiers();
  // The later event in the file too: a copy of the very file the store has would be its own.
  database->endOfRun();

  // A sync tool's "cp copy dir/.tmp && mv dir/.tmp file".
  const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
  writeFileText(temporary, olderCopy);
  std::filesystem::rename(temporary, file);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !database->untoldFileReplacements().empty(); }, 30))
      << "the replacement was not heard";
  ASSERT_TRUE(flushMainQueue());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !database->holdsEvent(*later->uuid()); }, 30))
      << "the lists did not follow the file";
  manager->syncNotifications();
  EXPECT_EQ(scheduledIdentifiers(), before) << "the reminder of the event only the copy kept holds went at once";

  // SIGTERM with the notice up: the next start tells it again, and the reminders stay.
  quit();
  close(database);
  database = open();
  ASSERT_TRUE(database);
  ASSERT_EQ(database->untoldFileReplacements().size(), 1u);
  start();
  EXPECT_EQ(scheduledIdentifiers(), before) << "the reminder went at the next start, the notice unread";

  // The notice read: the reminder of the event the file in use lacks goes; the birthday's stays.
  database->fileReplacementsTold({database->untoldFileReplacements()[0].keptCopy});
  manager->syncNotifications();
  ASSERT_THAT(scheduled(), SizeIs(1));
  EXPECT_TRUE(scheduledFor(*birthday, *day));
}

// A backup copied over the data file in place (cp) while Zorvel runs, after an event was saved into
// the file: the event used to be gone from every file, and its reminder went once the notice was
// read. The event is written back into the copy now, and its reminder stays, through the notice and
// the next start.
TEST_F(NotificationRestart, TheRemindersOfTheEventsWrittenBackIntoACopyWrittenOverTheFileStay) {
  const std::filesystem::path file = database->database()->databasePath();
  database->endOfRun();  // the file alone holds the birthday, as a backup of it
  const std::string backup = readFileText(file);
  auto later = makeEvent(ZRVEventStateActive, localDate(2024, 7, 1, 12), "Later");
  storeEvents({later});
  ASSERT_THAT(scheduled(), SizeIs(2));
  const std::set<std::string> before = scheduledIdentifiers();
  // A run later: the file alone holds it (the journal went into it at the end), and the copy
  // written over the file takes it away.
  quit();
  close(database);
  database = open();
  ASSERT_TRUE(database);
  start();
  ASSERT_EQ(scheduledIdentifiers(), before);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return database->knowsListedEvents(); }, 30))
      << "the events listed were not learnt";

  writeFileText(file, backup);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !database->untoldFileReplacements().empty(); }, 30))
      << "the copy written over the file was not heard";
  ASSERT_TRUE(flushMainQueue());
  ASSERT_TRUE(database->untoldFileReplacements()[0].writtenOver);
  EXPECT_EQ(database->untoldFileReplacements()[0].writtenBackEvents, std::uint64_t(1));
  EXPECT_TRUE(database->holdsEvent(*later->uuid())) << "the event the copy lacked was not written back";
  manager->syncNotifications();
  EXPECT_EQ(scheduledIdentifiers(), before) << "a reminder went with the copy";

  // The notice read: nothing is lost, and no reminder stops.
  database->fileReplacementsTold({database->untoldFileReplacements()[0].keptCopy});
  manager->syncNotifications();
  EXPECT_EQ(scheduledIdentifiers(), before) << "the reminder of the event written back went with the notice";
  quit();
  close(database);
  database = open();
  ASSERT_TRUE(database);
  start();
  EXPECT_EQ(scheduledIdentifiers(), before) << "the reminder of the event written back went at the next start";
  EXPECT_TRUE(scheduledFor(*later, *day));
}

// Three copies put in place in a row, each kept copy alone holding another event, the run ended
// with the notices unread (the next start tells them again), then the notices read in some order:
// each read stops the reminder of its own copy's event alone, in the lists the notifier reads too.
// The reminders used to stay until the last notice was read, whichever it was, and every notice
// counted all three.
struct ReadOrder {
  const char* label;
  std::vector<std::size_t> order;  // the replacements (0: the first), as their notices are read
};

void PrintTo(const ReadOrder& row, std::ostream* out) { *out << row.label; }

class ReplacementsReadInOrder : public NotificationRestart, public ::testing::WithParamInterface<ReadOrder> {};

TEST_P(ReplacementsReadInOrder, EachReadStopsTheReminderOfItsOwnCopysEventAlone) {
  const std::filesystem::path file = database->database()->databasePath();
  database->endOfRun();  // the file alone holds the birthday, as a copy a sync tool keeps
  const std::string copy = readFileText(file);
  std::vector<std::string> onlyKept;  // by replacement: the uuid of the event only its copy holds
  for (int i = 0; i < 3; ++i) {
    auto event = makeEvent(ZRVEventStateActive, localDate(2024, 7, i + 1, 12), "Only kept " + std::to_string(i + 1));
    storeEvents({event});
    onlyKept.push_back(*event->uuid());
    database->endOfRun();
    const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
    writeFileText(temporary, copy);
    std::filesystem::rename(temporary, file);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return database->untoldFileReplacements().size() == i + 1u; }, 30))
        << "replacement " << i + 1 << " was not heard";
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !database->holdsEvent(onlyKept.back()); }, 30))
        << "the lists did not follow the file";
    ASSERT_TRUE(flushMainQueue());
  }
  auto remindedEvents = [&] {
    std::set<std::string> events;
    for (const auto& n : scheduled()) events.insert(n->event().value_or("?"));
    return events;
  };
  // What the notifier reads: the lists file.
  auto eventsInTheLists = [&] {
    transport->flushChanges();
    std::set<std::string> events;
    if (const auto lists = store().read())
      for (const auto& n : lists->scheduled) events.insert(n->event().value_or("?"));
    return events;
  };
  std::set<std::string> left{*birthday->uuid(), onlyKept[0], onlyKept[1], onlyKept[2]};
  manager->syncNotifications();
  ASSERT_EQ(remindedEvents(), left) << "reminders went before their notice was read";

  // SIGTERM with the notices up: the next start knows each one's event again.
  quit();
  close(database);
  database = open();
  ASSERT_TRUE(database);
  start();
  const std::vector<ZRVDatabaseManager::FileReplacement> untold = database->untoldFileReplacements();
  ASSERT_EQ(untold.size(), 3u);
  EXPECT_EQ(remindedEvents(), left) << "reminders went at the next start, the notices unread";
  for (std::size_t i = 0; i < untold.size(); ++i)
    EXPECT_EQ(manager->eventsMissingWithReminders({untold[i]}), 1u)
        << "what the notice of replacement " << i + 1 << " says stops";
  EXPECT_EQ(manager->eventsMissingWithReminders(untold), 3u) << "what one notice of all three says stops";

  const ReadOrder& row = GetParam();
  for (const std::size_t read : row.order) {
    SCOPED_TRACE("the notice of replacement " + std::to_string(read + 1) + " read");
    database->fileReplacementsTold({untold[read].keptCopy});
    manager->syncNotifications();
    left.erase(onlyKept[read]);
    EXPECT_EQ(remindedEvents(), left);
    EXPECT_EQ(eventsInTheLists(), left) << "the notifier would show what the application stopped";
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, ReplacementsReadInOrder,
                         ::testing::Values(ReadOrder{"OldestFirst", {0, 1, 2}}, ReadOrder{"NewestFirst", {2, 1, 0}},
                                           ReadOrder{"MiddleFirst", {1, 2, 0}}),
                         [](const ::testing::TestParamInfo<ReadOrder>& info) { return std::string(info.param.label); });

// Notifications kept on a file system that fills up: a small tmpfs of the test's own (mounting
// needs root; elsewhere the test is skipped and says so).
class NotificationsOnAFullDisk : public NotificationTest {
 protected:
  void SetUp() override {
    NotificationTest::SetUp();
    if (HasFatalFailure()) return;
    mountPoint = dir / "disk";
    std::filesystem::create_directories(mountPoint);
    const std::string mount =
        "mount -t tmpfs -o size=1m zorvel-full-disk-test '" + mountPoint.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here (needs root and mount): the full disk is not tried";
    mounted = true;
    launch();
    day = makeTrigger(platform::CalendarUnitDay, 1);
    storeTriggers({day});
    birthday = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1, 12), "Birthday");
    storeEvents({birthday});
    ASSERT_THAT(scheduled(), SizeIs(1));
    transport->flushChanges();
    dayBefore = *day->deliveryDateForEvent(*birthday);
  }
  void TearDown() override {
    NotificationTest::TearDown();
    if (mounted) static_cast<void>(std::system(("umount -l '" + mountPoint.string() + "'").c_str()));
  }
  void launch() {
    start([&](auto& options) { options.stateFolder = mountPoint; });
  }
  // Writes a file until the disk has no room left.
  void fill() {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  void makeRoom() { std::filesystem::remove(mountPoint / "filler"); }
  std::size_t shown(std::string_view summary) const {
    std::size_t count = 0;
    for (const auto& call : server->notifyCalls()) count += call.summary == summary;
    return count;
  }
  ZRVUserNotificationStore kept() const { return ZRVUserNotificationStore::inFolder(mountPoint); }

  std::filesystem::path mountPoint;
  bool mounted = false;
  std::shared_ptr<ZRVOptionTrigger> day;
  std::shared_ptr<ZRVEvent> birthday;
  platform::Date dayBefore;
};

// A full disk used to keep reminders from being saved without a word, and the notification shown
// then was shown again, late, at the next start.
TEST_F(NotificationsOnAFullDisk, TheUserIsToldOnceAndANotificationShownThenIsNotShownAgain) {
  fill();
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);
  EXPECT_EQ(shown("Birthday"), 1u);
  const std::string title(ZRVUserNotificationTransportFreedesktop::kDiskFullTitle);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return shown(title) == 1; }, 10)) << "the user was not told";
  for (const auto& call : server->notifyCalls()) {
    if (call.summary == title)
      EXPECT_EQ(call.body, std::string(ZRVUserNotificationTransportFreedesktop::kDiskFullBody));
  }
  // More changes, more failed writes, checks that try again: told once.
  storeEvents({makeEvent(ZRVEventStateActive, localDate(2024, 8, 1, 12), "Later")});
  transport->flushChanges();
  static_cast<void>(transport->deliverDueNotifications());
  platform::RunLoop::main().runFor(0.2);
  EXPECT_EQ(shown(title), 1u);
  quit();
  makeRoom();
  clock.advance(3600);
  launch();
  EXPECT_EQ(deliver(), 0u);
  EXPECT_EQ(shown("Birthday"), 1u);
  ASSERT_THAT(delivered(), SizeIs(1));
  EXPECT_EQ(delivered()[0]->title(), "Birthday");
  // The event stored meanwhile has its notification.
  EXPECT_THAT(scheduled(), SizeIs(1));
}

// Once there is room again, the next check writes the lists that could not be written.
TEST_F(NotificationsOnAFullDisk, TheListsAreWrittenAtTheFirstCheckWithRoomAgain) {
  fill();
  clock.set(dayBefore);
  ASSERT_EQ(deliver(), 1u);
  makeRoom();
  EXPECT_EQ(transport->deliverDueNotifications(), 0u);
  auto lock = kept().lock();
  ASSERT_TRUE(lock);
  const auto lists = kept().read();
  ASSERT_TRUE(lists);
  EXPECT_THAT(lists->scheduled, IsEmpty());
  ASSERT_THAT(lists->delivered, SizeIs(1));
  EXPECT_EQ(lists->delivered[0]->title(), "Birthday");
}

}  // namespace
