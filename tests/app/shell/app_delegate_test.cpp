// The application delegate inside the test program: the launch sequence with its launch window and
// delayed start, the panel's toggling with the unsaved-data alert, outside clicks and their guards,
// "close_main_window_notification", notification activation and the trigger-change test that
// re-synchronises notifications. The session bus is the test's own (run_with_display.sh) and has no
// status-item host, so the panel opens as the centred fallback window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DizEvozidiz/Extensions/Views/DizEvozidizViewChange.h"
#include "app/ZRVAnalytics.h"
#include "app/database/damaged_file_support.h"
#include "app/database/database_test_support.h"
#include "app/model/ZRVOption.h"
#include "app/notifications/ZRVUserNotificationStore.h"
#include "app/shell/ZRVAppDelegate.h"
#include "app/shell/ZRVRendererChoice.h"
#include "app/ui/ZRVMainCollectionViewItem.h"
#include "app/ui/ZRVMainEditCollectionViewItem.h"
#include "app/ui/ZRVNoticeBanner.h"
#include "platform/dispatch/run_loop.h"
#include "support/database_closing.h"
#include "support/file_text.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"
#include "support/status_item_host.h"

namespace {

using namespace zorvel::test;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

struct RecordingSink : ZRVAnalyticsSink {
  void logContentView(std::string_view name, std::string_view type, std::string_view id, const Attributes&) override {
    views.push_back(std::string(name) + "/" + std::string(type) + "/" + std::string(id));
  }
  void logCustomEvent(std::string_view, const Attributes&) override {}
  std::vector<std::string> views;
};

// A Did-update notification holding one store notification whose options-view log has `changes`.
platform::NotificationPtr didUpdateWith(ValueArray changes, std::string_view view = ZRVOptionsViewName) {
  ValueDictionary views;
  views.set(std::string(view), Value(ValueDictionary{{"changes", Value(std::move(changes))}}));
  auto modified = platform::Notification::make("DizEvozidizModifiedNotification", nullptr,
                                               Value(ValueDictionary{{"extensions", Value(std::move(views))}}));
  ValueDictionary userInfo;
  userInfo.set(std::string(UIDatabaseConnectionChangeNotificationsKey), Value(ValueArray{Value(modified)}));
  return platform::Notification::make(std::string(UIDatabaseConnectionDidUpdateNotification), nullptr,
                                      Value(std::move(userInfo)));
}

Value rowChange(DizEvozidizViewRowChangePtr change) { return Value(platform::ObjectPtr(std::move(change))); }

TEST(RendererChoice, TheCairoRendererWhereGLWouldRunInSoftwareUnlessTheUserChose) {
  struct Case {
    const char* label;
    ZRVRendererFacts facts;
    const char* renderer;
  } cases[] = {
      {"no hardware GL", {"", false, false}, "cairo"},
      {"software GL asked for", {"", true, true}, "cairo"},
      {"hardware GL", {"", false, true}, ""},
      {"the user chose GL", {"gl", true, false}, ""},
      {"the user chose cairo", {"cairo", false, true}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRVRendererFor(c.facts), c.renderer) << c.label;
}

TEST(RendererChoice, AVirtualXServerOffersNoHardwareGL) {
  ZORVEL_ASSERT_DISPLAY();
  EXPECT_FALSE(ZRVCurrentRendererFacts().hardwareGLAvailable) << "Xvfb has neither DRI3 nor DRI2";
}

TEST(AppDelegateTriggers, OnlyRowChangesTouchingTheTriggersGroupCount) {
  const std::string triggers(ZRVOptionsTriggersGroup);
  const std::string reviews(ZRVOptionsReviewsGroup);
  auto key = [] { return DizCollectionKey::make("Options", "k"); };
  struct Case {
    const char* label;
    ValueArray changes;
    std::string_view view;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"insert into triggers",
       {rowChange(DizEvozidizViewRowChange::insertCollectionKey(key(), triggers, 0))},
       ZRVOptionsViewName,
       true},
      {"delete from triggers",
       {rowChange(DizEvozidizViewRowChange::deleteCollectionKey(key(), triggers, 0))},
       ZRVOptionsViewName,
       true},
      {"update in triggers",
       {rowChange(DizEvozidizViewRowChange::updateCollectionKey(key(), triggers, 0, 1))},
       ZRVOptionsViewName,
       true},
      {"reviews and triggers",
       {rowChange(DizEvozidizViewRowChange::updateCollectionKey(key(), reviews, 0, 1)),
        rowChange(DizEvozidizViewRowChange::insertCollectionKey(key(), triggers, 1))},
       ZRVOptionsViewName,
       true},
      {"reviews only",
       {rowChange(DizEvozidizViewRowChange::updateCollectionKey(key(), reviews, 0, 1))},
       ZRVOptionsViewName,
       false},
      {"section change of triggers",
       {Value(platform::ObjectPtr(DizEvozidizViewSectionChange::insertGroup(triggers)))},
       ZRVOptionsViewName,
       false},
      {"another view",
       {rowChange(DizEvozidizViewRowChange::insertCollectionKey(key(), triggers, 0))},
       ZRVEventsViewName,
       false},
      {"no changes", {}, ZRVOptionsViewName, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZRVAppDelegate::isAnyOptionsTriggersChangedForNotification(didUpdateWith(c.changes, c.view)), c.expected)
        << c.label;
  EXPECT_FALSE(ZRVAppDelegate::isAnyOptionsTriggersChangedForNotification(nullptr));
}

// The notice after a damaged data file was set aside: how many events came over of how many the
// file held (when that is known), in plain words, 1 in the singular and 2 as "both" or "neither"
// (it used to say "All 2 events came over.").
TEST(AppDelegateNotices, TheDamagedFileNoticeSaysHowManyEventsCameOverAndHowManyCouldNotBeRead) {
  struct Case {
    const char* label;
    std::uint64_t carried;
    std::optional<std::uint64_t> held;
    const char* counts;
  };
  const Case cases[] = {
      {"some lost", 191, 200, "191 of your 200 events came over; 9 could not be read."},
      {"one lost", 199, 200, "199 of your 200 events came over; 1 could not be read."},
      {"one came over", 1, 200, "1 of your 200 events came over; 199 could not be read."},
      {"all lost", 0, 200, "None of your 200 events could be read."},
      {"the only one lost", 0, 1, "Your 1 event could not be read."},
      {"all came over", 200, 200, "All 200 events came over."},
      {"both came over", 2, 2, "Both events came over."},
      {"neither of two read", 0, 2, "Neither of your 2 events could be read."},
      {"one of two came over", 1, 2, "1 of your 2 events came over; 1 could not be read."},
      {"the only one came over", 1, 1, "Your 1 event came over."},
      {"there were none", 0, 0, "It held no events."},
      {"not known how many it held", 191, std::nullopt, "191 events came over."},
      {"one came over, not known of how many", 1, std::nullopt, "1 event came over."},
      {"none came over, not known of how many", 0, std::nullopt, "No events could be read from it."},
      {"an older count than what came over", 12, 10, "12 events came over."},
  };
  for (const Case& c : cases) {
    const std::string message =
        ZRVAppDelegate::damagedFileNoticeMessage({"/d/z.sqlite.0.corrupt", true}, "/d/z.sqlite", c.carried, c.held);
    EXPECT_EQ(message, std::string("Zorvel could not read all of its data file, so it set the file aside as "
                                   "\"/d/z.sqlite.0.corrupt\" and made a new one at \"/d/z.sqlite\". ") +
                           c.counts + " The damaged copy stays where it is, with its journal files beside it.")
        << c.label;
  }
}

// What stays of the damaged file, named truly: the copy set aside, with its journal files where they
// are beside it; where a run met the damage, copied the file then and changed it afterwards, both
// the copy made at the damage and the file as the run left it (set aside at this start).
TEST(AppDelegateNotices, TheDamagedFileNoticeNamesEveryCopyThatStaysAndItsJournalFiles) {
  using KeptCopy = ZRVAppDelegate::KeptCopy;
  const std::string start = "Zorvel could not read all of its data file, so it set the file aside as ";
  const std::string counts = " and made a new one at \"/d/z.sqlite\". All 3 events came over. ";
  struct Case {
    const char* label;
    KeptCopy copy;
    std::optional<KeptCopy> lastRun;
    std::string expected;
  };
  const Case cases[] = {
      {"one copy with its journal files",
       {"/d/z.sqlite.0.corrupt", true},
       std::nullopt,
       start + "\"/d/z.sqlite.0.corrupt\"" + counts +
           "The damaged copy stays where it is, with its journal files beside it."},
      {"one copy without journal files",
       {"/d/z.sqlite.0.corrupt", false},
       std::nullopt,
       start + "\"/d/z.sqlite.0.corrupt\"" + counts + "The damaged copy stays where it is."},
      {"the copy made at the damage and the file as the run left it",
       {"/d/z.sqlite.0.corrupt", true},
       KeptCopy{"/d/z.sqlite.1.corrupt", true},
       start + "\"/d/z.sqlite.1.corrupt\"" + counts +
           "When Zorvel first met the damage it copied the file as \"/d/z.sqlite.0.corrupt\". Both copies stay "
           "where they are, each with its journal files beside it."},
      {"both, only the last run's with journal files",
       {"/d/z.sqlite.0.corrupt", false},
       KeptCopy{"/d/z.sqlite.1.corrupt", true},
       start + "\"/d/z.sqlite.1.corrupt\"" + counts +
           "When Zorvel first met the damage it copied the file as \"/d/z.sqlite.0.corrupt\". Both copies stay "
           "where they are; \"/d/z.sqlite.1.corrupt\" has its journal files beside it."},
      {"both, neither with journal files",
       {"/d/z.sqlite.0.corrupt", false},
       KeptCopy{"/d/z.sqlite.1.corrupt", false},
       start + "\"/d/z.sqlite.1.corrupt\"" + counts +
           "When Zorvel first met the damage it copied the file as \"/d/z.sqlite.0.corrupt\". Both copies stay "
           "where they are."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZRVAppDelegate::damagedFileNoticeMessage(c.copy, "/d/z.sqlite", 3, 3, c.lastRun), c.expected) << c.label;
}

// A sound data file that holds fewer events than were counted is no damaged file: the notice says
// how many it holds of how many, that it may be an older copy, that the missing events are not in
// it and, where it lacks events the pending reminders name, how many, whose reminders go then. One
// that holds none of the events the pending reminders name (a copy from another computer) used to be
// told as an older copy "missing 3 events": it is told as another collection of events, which lacks
// every one of those, whatever the number of events it holds.
TEST(AppDelegateNotices, TheNoticeOfEventsMissingFromASoundFileSaysWhatTheFileIs) {
  using Missing = ZRVDatabaseManager::EventsMissing;
  const struct {
    const char* label;
    Missing missing;
    const char* expected;
  } cases[] = {
      {"50 missing, each with reminders",
       {150, 200, 180, 50},
       "Zorvel's data file \"/d/z.sqlite\" holds 150 events where 200 were counted before, so it may be an older "
       "copy of the file. The 50 missing events are not in it: their reminders are removed once you close this "
       "notice."},
      {"50 missing, none with reminders",
       {150, 200, 130, 0},
       "Zorvel's data file \"/d/z.sqlite\" holds 150 events where 200 were counted before, so it may be an older "
       "copy of the file. The 50 missing events are not in it."},
      {"50 missing, no reminders known",
       {150, 200},
       "Zorvel's data file \"/d/z.sqlite\" holds 150 events where 200 were counted before, so it may be an older "
       "copy of the file. The 50 missing events are not in it."},
      {"50 missing, 20 of them with reminders",
       {150, 200, 150, 20},
       "Zorvel's data file \"/d/z.sqlite\" holds 150 events where 200 were counted before, so it may be an older "
       "copy of the file. The 50 missing events are not in it, and it lacks 20 of the events Zorvel had reminders "
       "for: their reminders are removed once you close this notice."},
      {"one missing, with reminders",
       {1, 2, 2, 1},
       "Zorvel's data file \"/d/z.sqlite\" holds 1 event where 2 were counted before, so it may be an older copy of "
       "the file. The missing event is not in it: its reminders are removed once you close this notice."},
      {"none left",
       {0, 1, 1, 1},
       "Zorvel's data file \"/d/z.sqlite\" holds no events where 1 was counted before, so it may be an older copy "
       "of the file. The missing event is not in it: its reminders are removed once you close this notice."},
      {"another collection, fewer events",
       {200, 203, 150, 150},
       "Zorvel's data file \"/d/z.sqlite\" holds 200 events where 203 were counted before, but none of the 150 "
       "events Zorvel had reminders for, so it may be another collection of events (a copy from another computer, "
       "say) rather than an older copy of yours. It lacks those 150 events: their reminders are removed once you "
       "close this notice."},
      {"another collection, more events",
       {250, 203, 150, 150},
       "Zorvel's data file \"/d/z.sqlite\" holds 250 events, but none of the 150 events Zorvel had reminders for, "
       "so it may be another collection of events (a copy from another computer, say) rather than an older copy of "
       "yours. It lacks those 150 events: their reminders are removed once you close this notice."},
      {"another collection, two events with reminders",
       {3, 3, 2, 2},
       "Zorvel's data file \"/d/z.sqlite\" holds 3 events, but neither of the 2 events Zorvel had reminders for, so "
       "it may be another collection of events (a copy from another computer, say) rather than an older copy of "
       "yours. It lacks both of them: their reminders are removed once you close this notice."},
      {"another collection, one event with reminders",
       {3, 3, 1, 1},
       "Zorvel's data file \"/d/z.sqlite\" holds 3 events, but not the event Zorvel had reminders for, so it may "
       "be another collection of events (a copy from another computer, say) rather than an older copy of yours. It "
       "lacks that event: its reminders are removed once you close this notice."},
  };
  for (const auto& c : cases) {
    const std::string message = ZRVAppDelegate::eventsMissingNoticeMessage("/d/z.sqlite", c.missing);
    EXPECT_EQ(message, c.expected) << c.label;
    EXPECT_EQ(message.find("damaged"), std::string::npos) << c.label;
  }
}

// A notifications file found damaged while Zorvel was closed: the notice says what it meant for the
// reminders due meanwhile, in words that count them, and where the file was set aside.
TEST(AppDelegateNotices, TheNoticeOfADamagedRemindersFileSaysWhatItKeptFromItsTime) {
  const std::string start =
      "While Zorvel was closed, the file that keeps its reminders, \"/d/Notifications.json\", was found damaged";
  const std::string end =
      " Zorvel set the damaged file aside as \"/d/Notifications.json.corrupt\" and made your reminders again from "
      "your events.";
  const struct {
    const char* label;
    std::optional<std::uint64_t> missed;
    const char* said;
  } cases[] = {
      {"not known", std::nullopt,
       ", so reminders due meanwhile may not have been shown, and Zorvel cannot tell which."},
      {"none due", 0, ". No reminder came due meanwhile."},
      {"one", 1, ", so 1 reminder due meanwhile could not be shown at its time: it is shown late, marked so."},
      {"two", 2, ", so 2 reminders due meanwhile could not be shown at their time: they are shown late, marked so."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZRVAppDelegate::damagedRemindersNoticeMessage("/d/Notifications.json", "/d/Notifications.json.corrupt",
                                                            c.missed),
              start + c.said + end)
        << c.label;
}

// A data file beside a journal written for another copy of it (both set aside, the file used
// alone): said in the notice the start shows anyway (an older copy's), or in one of its own, naming
// where the file and the journal are kept, each by its own name (the journal's is one no program
// reads with the file), and never that the file is damaged.
TEST(AppDelegateNotices, TheNoticeOfAJournalOfAnotherCopySaysWhereBothAreKept) {
  EXPECT_EQ(ZRVAppDelegate::unmatchedJournalNoticeMessage("/d/z.sqlite", "/d/z.sqlite.0.corrupt", false),
            "The journal file beside Zorvel's data file \"/d/z.sqlite\" was written for another copy of the file, so "
            "the data file may be an older copy put back. Zorvel did not use the journal: your events are shown as "
            "the data file holds them. The data file as it was found is kept as \"/d/z.sqlite.0.corrupt\", and that "
            "journal as \"/d/z.sqlite.0.corrupt.wal-of-another-copy\", named so that no program reads the two as "
            "one.");
  const std::string added = ZRVAppDelegate::eventsMissingNoticeMessage("/d/z.sqlite", {200, 203, 10, 3}) +
                            ZRVAppDelegate::unmatchedJournalNoticeMessage("/d/z.sqlite", "/d/z.sqlite.0.corrupt", true);
  EXPECT_EQ(added,
            "Zorvel's data file \"/d/z.sqlite\" holds 200 events where 203 were counted before, so it may be an older "
            "copy of the file. The 3 missing events are not in it: their reminders are removed once you close this "
            "notice. The journal file beside it was written for another copy of the file, so Zorvel did not use it. "
            "The data file as it was found is kept as \"/d/z.sqlite.0.corrupt\", and that journal as "
            "\"/d/z.sqlite.0.corrupt.wal-of-another-copy\", named so that no program reads the two as one.");
  EXPECT_EQ(added.find("damaged"), std::string::npos);
}

// The same road met at the start (a run killed with saves only in its journal, an older copy put
// back before the next start): the saves only the journal held came over, said with their count,
// and the journal is named only where something is left only in it. Never the file as found, which
// is the file in use. Edits saved after the copy's version, kept as saved, and events that stay in
// the copy's version are said as the notice of such a copy coming while Zorvel runs says them.
TEST(AppDelegateNotices, TheNoticeOfAJournalOfAnotherCopySaysWhatCameOverFromIt) {
  using Carry = ZRVDatabaseManager::JournalCarry;
  const std::string journal = "/d/z.sqlite.0.corrupt.wal-of-another-copy";
  const std::string head =
      "The journal file beside Zorvel's data file \"/d/z.sqlite\" was written for another copy of the file, so the "
      "data file may be an older copy put back.";
  const struct {
    const char* label;
    bool afterAnotherNotice;
    Carry carry;
    std::string message;
  } cases[] = {
      {"two saves came over, nothing left in the journal",
       false,
       {2, 0, std::nullopt},
       head + " The 2 events you saved last, which only that journal held, were carried into it. Nothing else was "
              "only in that journal."},
      {"one save came over, another version of an event left in the journal",
       false,
       {1, 1, journal},
       head +
           " The event you saved last, which only that journal held, was carried into it. The copy holds another "
           "version of 1 event Zorvel listed, not older than Zorvel's: Zorvel goes on with the copy's version of it. "
           "That journal, which holds another version of 1 event the data file holds, is kept as \"" +
           journal + "\", named so that no program reads it with a data file."},
      {"an edit saved after the copy was made, kept as saved",
       false,
       {0, 0, std::nullopt, 1},
       head + " The event you changed since that copy was made was kept as you saved it. Nothing else was only in "
              "that journal."},
      {"edits kept as saved, another left in the copy's version",
       false,
       {1, 2, journal, 3},
       head +
           " The event you saved last, which only that journal held, was carried into it. The 3 events you changed "
           "since that copy was made were kept as you saved them. The copy holds other versions of 2 events Zorvel "
           "listed, none older than Zorvel's: Zorvel goes on with the copy's versions of them. That journal, which "
           "holds another version of 2 events the data file holds, is kept as \"" +
           journal + "\", named so that no program reads it with a data file."},
      {"nothing the file lacked, the journal kept",
       false,
       {0, 0, journal},
       head + " That journal, which holds the latest changes Zorvel saved, is kept as \"" + journal +
           "\", named so that no program reads it with a data file."},
      {"an event deleted since the copy was made, deleted again",
       false,
       {1, 0, std::nullopt, 0, 1},
       head + " The event you saved last, which only that journal held, was carried into it. The event you deleted "
              "since that copy was made stays deleted. Nothing else was only in that journal."},
      {"a deleted event changed later in the copy",
       false,
       {0, 0, std::nullopt, 0, 1, 1},
       head + " The event you deleted since that copy was made stays deleted. The event you deleted since that copy "
              "was made was changed later in the copy: it is back, as the copy holds it. Nothing else was only in "
              "that journal."},
      {"events deleted since and edits kept",
       false,
       {0, 0, std::nullopt, 2, 4},
       head + " The 2 events you changed since that copy was made were kept as you saved them. The 4 events you "
              "deleted since that copy was made stay deleted. Nothing else was only in that journal."},
      {"after the notice of fewer events",
       true,
       {3, 0, std::nullopt},
       " The journal file beside it was written for another copy of the file. The 3 events you saved last, which "
       "only that journal held, were carried into it. Nothing else was only in that journal."},
  };
  for (const auto& c : cases) {
    const std::string message = ZRVAppDelegate::unmatchedJournalNoticeMessage("/d/z.sqlite", "/d/z.sqlite.0.corrupt",
                                                                              c.afterAnotherNotice, c.carry);
    EXPECT_EQ(message, c.message) << c.label;
    EXPECT_EQ(message.find("\"/d/z.sqlite.0.corrupt\""), std::string::npos)
        << c.label << ": names a kept copy of the file, which is the file in use";
    EXPECT_EQ(message.find("did not use"), std::string::npos) << c.label;
  }
}

// The reminders that stop when a replacement's notice is closed are said of what holds their
// events: the kept copy (or copies) where one was kept, else (a copy written over the file, whose
// journal alone may be kept) the data file that no longer holds them; never a kept copy that
// does not exist. They are said once, before the places of the files.
TEST(AppDelegateNotices, TheRemindersThatStopAreSaidOfACopyOnlyWhereOneIsKept) {
  using Replacement = ZRVDatabaseManager::FileReplacement;
  const std::string journal = "/d/z.sqlite.0.corrupt.wal-of-another-copy";
  const struct {
    const char* label;
    std::vector<Replacement> replacements;
    std::uint64_t stopping;
    std::string sentence;
  } cases[] = {
      {"written over, no journal kept",
       {{"", std::nullopt, 20, true, 0, 2, std::nullopt, 22, 20}},
       2,
       "The reminders of the 2 events that the data file no longer holds stop once you close this notice."},
      {"written over, the journal kept",
       {{journal, std::nullopt, 20, true, 0, 1, 1, 21, 20}},
       1,
       "The reminders of the event that the data file no longer holds stop once you close this notice."},
      {"renamed over, the copy kept",
       {{"/d/z.sqlite.0.corrupt", 22, 20}},
       2,
       "The reminders of the 2 events that only the kept copy holds stop once you close this notice."},
      {"written over after a copy renamed over",
       {{"/d/z.sqlite.0.corrupt", 22, 20}, {"", std::nullopt, 20, true, 0, 0, std::nullopt, 20, 20}},
       2,
       "The reminders of the 2 events that only the kept copy holds stop once you close this notice."},
      {"written over twice",
       {{"", std::nullopt, 20, true, 0, 1, std::nullopt, 21, 20},
        {"", std::nullopt, 19, true, 0, 1, std::nullopt, 20, 19}},
       2,
       "The reminders of the 2 events that the data file no longer holds stop once you close this notice."},
  };
  for (const auto& c : cases) {
    const std::string message =
        c.replacements.size() == 1
            ? ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", c.replacements.front(), c.stopping)
            : ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", c.replacements, c.stopping);
    // Said once, in the lead, before any place is named: what the notice means comes first.
    const std::size_t at = message.find(" " + c.sentence);
    EXPECT_NE(at, std::string::npos) << c.label << ": " << message;
    EXPECT_EQ(message.find(c.sentence, at + 2), std::string::npos) << c.label << ", said twice: " << message;
    EXPECT_LT(at, message.find('"')) << c.label << ", said after a place: " << message;
  }
}

// Another data file put in place while Zorvel runs: the notice leads with what happened and what it
// means (Zorvel goes on with the copy, and kept what it held: nothing is lost, or which reminders
// stop), with the events of both, and names the files last. (It used to begin "While Zorvel was
// running, another program put another copy of its data file in place of "...", and at the
// banner's smallest size what it meant was out of sight.)
TEST(AppDelegateNotices, TheNoticeOfAReplacedDataFileNamesBothFilesAndTheirEvents) {
  EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", 150, "/d/z.sqlite.0.corrupt", 200),
            "Another program replaced your data file while Zorvel was running. Nothing is lost: Zorvel goes on with "
            "that copy and kept what it held until then (200 events). That copy holds 150 events. Your data file is "
            "\"/d/z.sqlite\"; "
            "what Zorvel held is kept as \"/d/z.sqlite.0.corrupt\", with its journal file beside it.");
  EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", std::nullopt, "/d/z.sqlite.0.corrupt", 1),
            "Another program replaced your data file while Zorvel was running. Nothing is lost: Zorvel goes on with "
            "that copy and kept what it held until then (1 event). Your data file is \"/d/z.sqlite\"; what Zorvel "
            "held is kept as "
            "\"/d/z.sqlite.0.corrupt\", with its journal file beside it.");
  // Events only the kept copy holds lose their reminders once the notice is closed: said, with how
  // many, in place of "nothing is lost".
  EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", 150, "/d/z.sqlite.0.corrupt", 200, false, 2),
            "Another program replaced your data file while Zorvel was running: Zorvel goes on with that copy and kept "
            "what it held until then (200 events). The reminders of the 2 events that only the kept copy holds stop "
            "once you close this notice. That copy holds 150 events. Your data file is \"/d/z.sqlite\"; what "
            "Zorvel held is kept as "
            "\"/d/z.sqlite.0.corrupt\", with its journal file beside it.");
  EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", 150, "/d/z.sqlite.0.corrupt", 151, false, 1),
            "Another program replaced your data file while Zorvel was running: Zorvel goes on with that copy and kept "
            "what it held until then (151 events). The reminders of the event that only the kept copy holds stop once "
            "you close this notice. That copy holds 150 events. Your data file is \"/d/z.sqlite\"; what Zorvel "
            "held is kept as "
            "\"/d/z.sqlite.0.corrupt\", with its journal file beside it.");
  // A copy written over the file in place: what Zorvel held is not all kept, and is not counted; its
  // journal is named apart from the copy, with which no program is to read it.
  EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", 150, "/d/z.sqlite.0.corrupt", std::nullopt, true),
            "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on with that "
            "copy. That copy holds 150 events. What Zorvel held could not be kept whole: only its journal file holds "
            "the latest changes Zorvel saved (their events could not be counted). Your data file is "
            "\"/d/z.sqlite\"; the file as that program left it is kept as \"/d/z.sqlite.0.corrupt\", and Zorvel's "
            "journal file as \"/d/z.sqlite.0.corrupt.wal-of-another-copy\", named so that no program reads it with "
            "that file.");
}

// A copy written over the data file in place: the notice says how many events came over into it
// from Zorvel's journal, how many Zorvel listed are in neither (and where a backup may hold them),
// and where the journal is kept where it is; and a copy that holds none or few of the events Zorvel
// listed is told as other events, whichever way it came. (The notice used to say only that what
// Zorvel held "could not be kept whole", beside a kept file that was the copy itself.)
TEST(AppDelegateNotices, TheNoticeOfACopyPutInPlaceSaysWhatCameOverWhatIsGoneAndWhoseEventsItHolds) {
  using Replacement = ZRVDatabaseManager::FileReplacement;
  const std::string journal = "/d/z.sqlite.0.corrupt.wal-of-another-copy";
  const struct {
    const char* label;
    Replacement replacement;
    std::string message;
  } cases[] = {
      {"written over: the saves come over, nothing listed is gone",
       {"", std::nullopt, 150, true, 3, 0, std::nullopt, 153, 150},
       "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on with that "
       "copy. That copy holds 150 events. The 3 events you saved last were carried into it. Nothing Zorvel listed is "
       "lost. Your data file is \"/d/z.sqlite\"."},
      {"written over an older copy: events gone, the journal kept",
       {journal, std::nullopt, 2, true, 1, 39, 2, 41, 1},
       "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on with that "
       "copy. That copy holds 2 events. The event you saved last was carried into it. 39 events Zorvel listed are in "
       "neither the copy nor its journal: that program wrote over them; a backup of your data folder may hold them. "
       "Your data file is \"/d/z.sqlite\". Zorvel's journal file, which holds another version of 2 events the copy "
       "holds, is kept as \"/d/z.sqlite.0.corrupt.wal-of-another-copy\", named so that no program reads it with a "
       "data file."},
      {"written over: one event gone",
       {"", std::nullopt, 20, true, 0, 1, std::nullopt, 21, 20},
       "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on with that "
       "copy. That copy holds 20 events. 1 event Zorvel listed is in neither the copy nor its journal: that program "
       "wrote over it; a backup of your data folder may hold it. Your data file is \"/d/z.sqlite\"."},
      {"another computer's copy renamed over the file",
       {"/d/z.sqlite.0.corrupt", 201, 200, false, std::nullopt, std::nullopt, std::nullopt, 201, 0},
       "Another program replaced your data file while Zorvel was running. Nothing is lost: Zorvel goes on with that "
       "copy and kept what it held until then (201 events). That copy holds 200 events but none of the 201 events "
       "Zorvel listed: "
       "other events (a copy from another computer, say) rather than an older copy of yours. Your data file is "
       "\"/d/z.sqlite\"; what Zorvel held is kept as \"/d/z.sqlite.0.corrupt\", with its journal file beside it."},
      {"another computer's copy written over the file, sharing few",
       {"", std::nullopt, 30, true, 0, 38, std::nullopt, 40, 2},
       "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on with that "
       "copy. That copy holds 30 events but only 2 of the 40 events Zorvel listed: other events (a copy from another "
       "computer, say) rather than an older copy of yours. 38 events Zorvel listed are in neither the copy nor its "
       "journal: that program wrote over them; a backup of your data folder may hold them. Your data file is "
       "\"/d/z.sqlite\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", c.replacement), c.message);
  }
}

// The events Zorvel listed that a copy written over the data file lacked are written back into it:
// the notice says how many, tells as lost only those whose write the store refused, and says so of
// an earlier copy too. (They used to be told as gone, "a backup of your data folder may hold them",
// though Zorvel held every one of them.)
// An edit saved after the copy was made is kept as saved, and said; where the copy's version of an
// event stays over the one Zorvel listed, that is said, and nothing is claimed as not lost. (Such an
// edit used to be undone with no more said than that the journal kept "holds another version of 1
// event the copy holds".)
TEST(AppDelegateNotices, TheNoticeOfACopyWrittenOverSaysWhatWasWrittenBackAndOnlyTheRestAsLost) {
  using Replacement = ZRVDatabaseManager::FileReplacement;
  const std::string lead =
      "Another program wrote another copy over your data file while Zorvel was running: Zorvel goes on with that "
      "copy. That copy holds 150 events.";
  auto writtenOver = [](std::uint64_t carried, std::uint64_t back, std::uint64_t lost) {
    Replacement replacement{"", std::nullopt, 150, true, carried, lost, std::nullopt, 150 + carried + back + lost, 150};
    replacement.writtenBackEvents = back;
    replacement.keptEditEvents = 0;
    replacement.copyVersionEvents = 0;
    return replacement;
  };
  // Of the events the copy holds in another version: the edits kept as saved, and those that stay
  // as the copy holds them.
  auto withVersions = [](Replacement replacement, std::uint64_t keptEdits, std::uint64_t copyVersions) {
    replacement.keptEditEvents = keptEdits;
    replacement.copyVersionEvents = copyVersions;
    return replacement;
  };
  auto withDeleted = [](Replacement replacement, std::uint64_t deletedAgain, std::uint64_t changedLater = 0) {
    replacement.deletedAgainEvents = deletedAgain;
    replacement.deletedChangedLaterEvents = changedLater;
    return replacement;
  };
  // Zorvel's journal kept aside, holding another version of `otherwise` events the copy holds.
  auto withJournal = [](Replacement replacement, std::uint64_t otherwise) {
    replacement.keptCopy = DizEvozidiz::unmatchedWalPath("/d/z.sqlite.0.corrupt");
    replacement.journalEvents = otherwise;
    return replacement;
  };
  const struct {
    const char* label;
    std::vector<Replacement> replacements;
    std::string message;
  } cases[] = {
      {"all written back",
       {writtenOver(3, 39, 0)},
       lead + " The 3 events you saved last were carried into it. The 39 events Zorvel listed that the copy lacked "
              "were written back into it. Nothing Zorvel listed is lost. Your data file is \"/d/z.sqlite\"."},
      {"one written back, one refused",
       {writtenOver(0, 1, 1)},
       lead + " The event Zorvel listed that the copy lacked was written back into it. 1 event Zorvel listed is in "
              "neither the copy nor its journal, and Zorvel could not write it back: that program wrote over it; a "
              "backup of your data folder may hold it. Your data file is \"/d/z.sqlite\"."},
      {"every write refused",
       {writtenOver(3, 0, 39)},
       lead + " The 3 events you saved last were carried into it. 39 events Zorvel listed are in neither the copy "
              "nor its journal, and Zorvel could not write them back: that program wrote over them; a backup of "
              "your data folder may hold them. Your data file is \"/d/z.sqlite\"."},
      {"an earlier copy's written back",
       {writtenOver(0, 2, 0), writtenOver(0, 0, 0)},
       lead + " Nothing Zorvel listed is lost. Your data file is \"/d/z.sqlite\". Another copy had been written over "
              "it before that. 2 events Zorvel listed then that it lacked were written back into it."},
      {"an edit saved after the copy was made",
       {withVersions(writtenOver(0, 2, 0), 1, 0)},
       lead + " The 2 events Zorvel listed that the copy lacked were written back into it. The event you changed "
              "since that copy was made was kept as you saved it. Nothing Zorvel listed is lost. Your data file is "
              "\"/d/z.sqlite\"."},
      {"edits saved after the copy was made, in the journal kept",
       {withJournal(withVersions(writtenOver(0, 0, 0), 3, 0), 3)},
       lead + " The 3 events you changed since that copy was made were kept as you saved them. Your data file is "
              "\"/d/z.sqlite\". Zorvel's journal file, which holds the latest changes Zorvel saved, is kept as "
              "\"/d/z.sqlite.0.corrupt.wal-of-another-copy\", named so that no program reads it with a data file."},
      {"the copy holds a newer edit",
       {withVersions(writtenOver(0, 0, 0), 0, 1)},
       lead + " The copy holds another version of 1 event Zorvel listed, not older than Zorvel's: Zorvel goes on "
              "with the copy's version of it. Your data file is \"/d/z.sqlite\"."},
      {"the copy holds newer edits, the journal kept",
       {withJournal(withVersions(writtenOver(0, 0, 0), 0, 2), 2)},
       lead + " The copy holds other versions of 2 events Zorvel listed, none older than Zorvel's: Zorvel goes on "
              "with the copy's versions of them. Your data file is \"/d/z.sqlite\". Zorvel's journal file, which "
              "holds another version of 2 events the copy holds, is kept as "
              "\"/d/z.sqlite.0.corrupt.wal-of-another-copy\", named so that no program reads it with a data file."},
      {"an event deleted since the copy was made",
       {withDeleted(writtenOver(0, 2, 0), 1)},
       lead + " The 2 events Zorvel listed that the copy lacked were written back into it. The event you deleted "
              "since that copy was made stays deleted. Nothing Zorvel listed is lost. Your data file is "
              "\"/d/z.sqlite\"."},
      {"deleted events changed later in the copy, and an earlier copy's",
       {withDeleted(writtenOver(0, 0, 0), 0, 1), withDeleted(writtenOver(0, 0, 0), 0, 2)},
       lead + " The 2 events you deleted since that copy was made were changed later in the copy: they are back, as "
              "the copy holds them. Nothing Zorvel listed is lost. Your data file is \"/d/z.sqlite\". Another copy "
              "had been written over it before that. 1 event you deleted since it was made came back, changed later "
              "in that copy."},
      {"events deleted since, an edit kept, and an earlier copy's deletions",
       {withDeleted(writtenOver(0, 0, 0), 2), withDeleted(withVersions(writtenOver(0, 0, 0), 1, 0), 3)},
       lead + " The event you changed since that copy was made was kept as you saved it. The 3 events you deleted "
              "since that copy was made stay deleted. Nothing Zorvel listed is lost. Your data file is "
              "\"/d/z.sqlite\". Another copy had been written over it before that. 2 events you deleted since it "
              "was made stayed deleted."},
      {"an earlier copy's edits kept and its newer edits",
       {withVersions(writtenOver(0, 0, 0), 2, 1), writtenOver(0, 0, 0)},
       lead + " Nothing Zorvel listed is lost. Your data file is \"/d/z.sqlite\". Another copy had been written over "
              "it before that. 2 events you changed since it was made were kept as you saved them. 1 event Zorvel "
              "listed then stayed as that copy held it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", c.replacements), c.message);
  }
}

class AppDelegate : public DatabaseTest {
 protected:
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    bundle = writeBundle(dir.path(), Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest")})}),
                         Value());
    manager = open(bundle);
    ASSERT_TRUE(manager);
  }
  void TearDown() override {
    if (delegate) delegate->applicationWillTerminate();
    delegate = nullptr;
    ZRVAnalytics::setSharedSink(nullptr);
    ASSERT_TRUE(flushMainQueue());
  }

  // Launches a delegate over the test's store (no cloud) whose delayed start comes after `delay`.
  void launch(double delay = 0.05) {
    ZRVAppDelegateEnvironment environment;
    environment.databaseManager = manager;
    environment.startCloud = false;
    environment.statusItemDelay = delay;
    environment.defaults = platform::UserDefaults::withFile(dir.file("Preferences.plist"));
    delegate = ZRVAppDelegate::make(environment);
    delegate->applicationDidFinishLaunching(nullptr);
    sink = std::make_shared<RecordingSink>();
    ZRVAnalytics::setSharedSink(sink);
  }
  // Launches and waits until the delayed start has opened the panel.
  void launchAndOpen() {
    launch();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; }, 10));
    ASSERT_TRUE(zorvel::test::nextFrame(delegate->popover()->window()));
  }
  // The run ends (as at a logout), and Zorvel starts again over the same data and opens its panel.
  void startAgain() {
    delegate->applicationWillTerminate();
    delegate = nullptr;
    close(manager);
    manager = open(bundle);
    ASSERT_TRUE(manager);
    launchAndOpen();
  }
  bool caughtUp() {
    const std::uint64_t last = manager->backgroundDatabaseConnection()->snapshot();
    return platform::runMainLoopUntil([&] { return manager->mainDatabaseConnection()->snapshot() >= last; }, 10);
  }
  // Adds an event through the panel's add button, as the user would.
  void addEventThroughPanel() {
    g_signal_emit_by_name(delegate->mainViewController()->outlet("addButton"), "clicked");
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(manager->isAnyEditingAddingEvent());
  }

  platform::BundlePtr bundle;
  ZRVDatabaseManager::Ptr manager;
  ZRVAppDelegatePtr delegate;
  std::shared_ptr<RecordingSink> sink;
};

TEST_F(AppDelegate, LaunchWindowStaysUntilTheDelayedStartThenThePanelOpensCentredWithoutAHost) {
  launch(0.5);
  ASSERT_TRUE(delegate->launchWindowController());
  GtkWindow* launchWindow = delegate->launchWindowController()->window();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(launchWindow)));
  EXPECT_FALSE(delegate->popover()) << "the panel waits for the delayed start";
  EXPECT_TRUE(delegate->eventMonitor()) << "made at launch";
  EXPECT_FALSE(delegate->eventMonitor()->isStarted()) << "installed only while the panel is shown";

  ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; }, 10));
  EXPECT_FALSE(delegate->launchWindowController()) << "the launch window goes with the delayed start";
  EXPECT_TRUE(delegate->didDelayedStart());
  EXPECT_TRUE(delegate->usesFallbackWindow()) << "no status-item host on the test's bus";
  EXPECT_TRUE(delegate->eventMonitor()->isStarted());
  EXPECT_TRUE(delegate->notificationManager()) << "the test's bus is there, so the transport is";

  // Centred on the work area (the test display's whole screen, 1280x1024).
  ASSERT_TRUE(delegate->popover()->placedFrame());
  const platform::Rect frame = *delegate->popover()->placedFrame();
  EXPECT_NEAR(frame.origin.x + frame.size.width / 2, 640, 1);
  EXPECT_NEAR(frame.origin.y + frame.size.height / 2, 512, 1);
}

// A start that keeps the main loop busy (work queued behind the launch that takes longer than the
// delay) still shows the launch window for the delay: the delay begins only once the loop is free,
// so the window's first frame comes before it, and the panel no sooner than the delay after that.
TEST_F(AppDelegate, ABusyStartStillShowsTheLaunchWindowForTheDelay) {
  constexpr double kDelay = 0.4;
  launch(kDelay);
  for (int i = 0; i < 6; ++i)
    platform::DispatchQueue::main()->async([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  ASSERT_TRUE(delegate->launchWindowController());
  std::optional<std::chrono::steady_clock::time_point> painted;
  delegate->launchWindowController()->whenShown([&] { painted = std::chrono::steady_clock::now(); });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; }, 10));
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(painted) << "the panel came before the launch window was ever drawn";
  EXPECT_GE(std::chrono::duration<double>(opened - *painted).count(), kDelay - 0.05)
      << "the launch window was seen for less than the delay";
}

TEST_F(AppDelegate, EachOpeningBuildsAFreshPanelAndControllerAndLogsOneOpening) {
  launchAndOpen();
  sink->views.clear();
  auto firstPanel = delegate->popover();
  auto firstController = delegate->mainViewController();
  delegate->togglePopover();
  EXPECT_FALSE(delegate->popover());
  EXPECT_FALSE(delegate->mainViewController());
  EXPECT_FALSE(delegate->eventMonitor()->isStarted());
  delegate->togglePopover();
  ASSERT_TRUE(delegate->popover());
  EXPECT_NE(delegate->popover(), firstPanel);
  EXPECT_NE(delegate->mainViewController(), firstController);
  EXPECT_EQ(sink->views, std::vector<std::string>{"AppStore Version/Main Window/App Did Opened"});
}

TEST_F(AppDelegate, TogglingWhileAddingAsksFirst) {
  struct Case {
    const char* label;
    int answer;
    bool panelStays;
    bool eventStays;
  };
  for (const Case& c : {Case{"Cancel keeps the panel and the event", ZRVAlertSecondButtonReturn, true, true},
                        Case{"Ok drops the event and closes", ZRVAlertFirstButtonReturn, false, false},
                        Case{"closing the alert is Cancel", GTK_RESPONSE_DELETE_EVENT, true, true}}) {
    SCOPED_TRACE(c.label);
    if (!delegate) launchAndOpen();
    if (!delegate->popover()) delegate->togglePopover();
    ASSERT_TRUE(delegate->popover());
    addEventThroughPanel();
    auto panel = delegate->popover();
    GtkWindow* panelWindow = GTK_WINDOW(panel->window());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(panelWindow); }, 5));
    GtkWidget* focused = gtk_window_get_focus(panelWindow);
    ASSERT_TRUE(focused) << "the new event's name field";

    delegate->togglePopover();
    ASSERT_TRUE(delegate->alert()) << "the unsaved-data alert";
    EXPECT_EQ(delegate->popover(), panel) << "the panel stays while the alert asks";
    auto* alert = GTK_MESSAGE_DIALOG(delegate->alert());
    char* text = nullptr;
    char* secondary = nullptr;
    g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "Unsaved data warning");
    EXPECT_STREQ(secondary, "All changes to the edited event will be lost. Are you sure you want to close the window?");
    g_free(text);
    g_free(secondary);
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), ZRVAlertFirstButtonReturn);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), ZRVAlertSecondButtonReturn);
    ASSERT_TRUE(ok && cancel);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "Ok");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancel");
    // The safe choice answers Return: the default button, and the focus.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(alert)), cancel);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(alert)), cancel);

    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(alert)); }, 5));
    // Away from every window: keys reach only a window that has the focus.
    zorvel::test::xdotool("mousemove 1275 1019");
    gtk_dialog_response(GTK_DIALOG(alert), c.answer);
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    EXPECT_FALSE(delegate->alert());
    EXPECT_EQ(delegate->popover() != nullptr, c.panelStays);
    if (c.panelStays) {
      EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(panelWindow); }, 2))
          << "the panel has the keys again";
      EXPECT_EQ(gtk_window_get_focus(panelWindow), focused) << "on the control that had them";
    }
    EXPECT_EQ(manager->isAnyAddingEvent(), c.eventStays);
    EXPECT_EQ(manager->draft(), nullptr) << "a draft of the edit, kept as the panel closed";
    if (c.eventStays) {
      ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    }
    ASSERT_TRUE(caughtUp());
  }
}

// The status-item host answers only after the first panel has opened (a desktop panel that starts
// after Zorvel, as at login): the panel, opened centred meanwhile, goes under the item, where an
// earlier run's click on it was, as every later opening does.
TEST_F(AppDelegate, APanelOpenedBeforeTheHostAnsweredGoesUnderTheItemOnceItDoes) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus);
  auto centreX = [&] {
    const std::optional<platform::Rect> frame = delegate->popover()->placedFrame();
    return frame ? frame->origin.x + frame->size.width / 2 : -1.0;
  };
  {
    // An earlier run's panel, opened by a click on the item at (300, 0).
    auto earlier = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir.file("Preferences.plist")));
    earlier->showAtPoint(platform::Point{300, 0});
    ASSERT_TRUE(earlier->statusItemPoint());
    gtk_widget_set_visible(earlier->window(), FALSE);
  }
  launchAndOpen();
  ASSERT_TRUE(delegate->usesFallbackWindow()) << "a host answered before the panel opened";
  EXPECT_NEAR(centreX(), 640, 1) << "centred while no host shows the item";
  zorvel::test::StatusItemHost host(bus);
  ASSERT_TRUE(host.ownsName());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !delegate->usesFallbackWindow(); }, 5)) << "no host heard of";
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return std::abs(centreX() - 300) < 1; }, 5))
      << "the panel stayed centred at " << centreX();
  ASSERT_TRUE(delegate->popover()->placedFrame());
  EXPECT_EQ(delegate->popover()->placedFrame()->origin.y, 4) << "just below the item";
}

// A host on the bus that answers the item's registration only after a while (a desktop panel busy
// as it starts) is waited for: the first panel opens once it has answered, under the item where the
// last click on it was, never centred first (it used to open centred after a second and jump), and
// the launch window stays up until then. A host that never answers keeps the panel closed no longer
// than kSlowHostAnswerTimeout: it opens centred.
TEST_F(AppDelegate, TheFirstPanelWaitsForAHostThatAnswersSlowly) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus);
  {
    // An earlier run's panel, opened by a click on the item at (300, 0).
    auto earlier = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir.file("Preferences.plist")));
    earlier->showAtPoint(platform::Point{300, 0});
    ASSERT_TRUE(earlier->statusItemPoint());
    gtk_widget_set_visible(earlier->window(), FALSE);
  }
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the host answers after a while" : "the host never answers");
    zorvel::test::StatusItemHost host(bus);
    ASSERT_TRUE(host.ownsName());
    host.holdRegistrations();
    launch();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return host.heldRegistrations() > 0; }, 10));
    ASSERT_TRUE(delegate->didDelayedStart());
    // The time a host that says nothing is given passes: the panel is not opened centred meanwhile.
    EXPECT_FALSE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; },
                                            ZRVAppDelegate::kHostAnswerTimeout + 1))
        << "the panel opened before the host answered";
    EXPECT_TRUE(delegate->launchWindowController()) << "the launch window went before the panel came";
    if (answers) host.answerRegistrations();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; },
                                           ZRVAppDelegate::kSlowHostAnswerTimeout + 5));
    // Where the panel was placed as it opened.
    const std::optional<platform::Rect> frame = delegate->popover()->placedFrame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(delegate->launchWindowController());
    if (answers) {
      EXPECT_FALSE(delegate->usesFallbackWindow());
      EXPECT_NEAR(frame->origin.x + frame->size.width / 2, 300, 1) << "not under the item";
      EXPECT_EQ(frame->origin.y, 4) << "not just below the item";
    } else {
      EXPECT_NEAR(frame->origin.x + frame->size.width / 2, 640, 1) << "not centred";
    }
    delegate->applicationWillTerminate();
    delegate = nullptr;
    ASSERT_TRUE(flushMainQueue());
  }
}

TEST_F(AppDelegate, OutsideClicksCloseOnlyWhenNothingIsBeingAddedAndNothingKeepsTheWindow) {
  launchAndOpen();
  struct Case {
    const char* label;
    bool adding;
    bool keep;
    bool closes;
  };
  for (const Case& c : {Case{"adding", true, false, false}, Case{"keep window open", false, true, false},
                        Case{"both", true, true, false}, Case{"nothing", false, false, true}}) {
    SCOPED_TRACE(c.label);
    if (!delegate->popover()) delegate->togglePopover();
    if (c.adding) addEventThroughPanel();
    delegate->mainViewController()->setKeepWindowOpen(c.keep);
    delegate->outsideClick(ZRVMonitoredEvent{ZRVEventType::LeftMouseDown, 5, 5});
    // The close is an operation of the main operation queue.
    ASSERT_TRUE(flushMainQueue());
    if (c.closes) {
      EXPECT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() == nullptr; }, 5));
    }
    EXPECT_EQ(delegate->popover() == nullptr, c.closes);
    if (c.adding) {
      ASSERT_TRUE(manager->dropAllEditingAddingEvents());
      ASSERT_TRUE(caughtUp());
    }
  }
}

// The panel goes while a pop-up of it is up under the pointer, held pressed or not (a click on a
// picker's item that closed the panel, the item's Open/Close chosen while the pointer rests on a
// menu): GTK's hold on the pointer goes with them, and the next panel takes clicks.
TEST_F(AppDelegate, ThePanelGoingWhileItsPopUpIsUnderThePointerLeavesInputWorking) {
  launchAndOpen();
  struct Case {
    const char* label;
    bool pressed;
  };
  for (const Case& c : {Case{"pressed on the options menu", true}, Case{"resting on the options menu", false}}) {
    SCOPED_TRACE(c.label);
    if (!delegate->popover()) delegate->togglePopover();
    ASSERT_TRUE(delegate->popover());
    ASSERT_TRUE(nextFrame(delegate->popover()->window()));
    auto controller = delegate->mainViewController();
    ASSERT_TRUE(click(controller->outlet("optionsButton"), 8, 8));
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] {
          GtkWidget* menu = controller->optionsMenuPopover();
          return menu && gtk_widget_get_mapped(menu) && gtk_widget_get_height(menu) > 0;
        },
        5));
    GtkWidget* menu = controller->optionsMenuPopover();
    ASSERT_TRUE(nextFrame(menu));
    ASSERT_TRUE(movePointer(menu, gtk_widget_get_width(menu) / 2.0, gtk_widget_get_height(menu) / 2.0));
    if (c.pressed) xdotool("mousedown 1");
    platform::runMainLoopUntil([] { return false; }, 0.2);
    controller = nullptr;

    delegate->togglePopover();
    ASSERT_FALSE(delegate->popover());
    platform::runMainLoopUntil([] { return false; }, 0.2);
    if (c.pressed) xdotool("mouseup 1");
    platform::runMainLoopUntil([] { return false; }, 0.2);

    delegate->togglePopover();
    ASSERT_TRUE(delegate->popover());
    ASSERT_TRUE(nextFrame(delegate->popover()->window()));
    ASSERT_TRUE(click(delegate->mainViewController()->outlet("addButton"), 10, 10));
    ASSERT_TRUE(caughtUp());
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return manager->isAnyEditingAddingEvent(); }, 5))
        << "a click on \"+\" did nothing";
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
  }
}

TEST_F(AppDelegate, CloseNotificationFromAnyThreadClosesWithoutAsking) {
  launchAndOpen();
  addEventThroughPanel();
  std::thread poster(
      [] { platform::NotificationCenter::defaultCenter()->post(std::string(ZRVCloseMainWindowNotification)); });
  poster.join();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() == nullptr; }, 10));
  EXPECT_FALSE(delegate->alert());
  EXPECT_TRUE(manager->isAnyAddingEvent()) << "the close notification drops nothing";
}

TEST_F(AppDelegate, NotificationActivationOpensOnlyAClosedPanel) {
  launchAndOpen();
  auto panel = delegate->popover();
  delegate->userActivatedNotificationForEvent(nullptr);
  EXPECT_EQ(delegate->popover(), panel) << "an open panel is left as it is";
  delegate->togglePopover();
  ASSERT_FALSE(delegate->popover());
  delegate->userActivatedNotificationForEvent(nullptr);
  EXPECT_TRUE(delegate->popover());
}

TEST_F(AppDelegate, SecondLaunchTogglesButTheLaunchsOwnActivationDoesNot) {
  launchAndOpen();
  delegate->applicationDidActivate();  // the first launch's own activation
  EXPECT_TRUE(delegate->popover());
  delegate->applicationDidActivate();
  EXPECT_FALSE(delegate->popover());
  delegate->applicationDidActivate();
  EXPECT_TRUE(delegate->popover());
}

// Until the delayed start has run, the launch is not finished: a second launch, a notification's
// activation or the item's action leave the panel closed, and the delayed start opens it once.
TEST_F(AppDelegate, ActivationsBeforeTheLaunchHasFinishedLeaveThePanelAlone) {
  launch(0.5);
  ASSERT_TRUE(delegate->launchWindowController());
  delegate->applicationDidActivate();  // the first launch's own activation
  delegate->applicationDidActivate();  // a second launch
  EXPECT_FALSE(delegate->popover()) << "a second launch";
  delegate->userActivatedNotificationForEvent(nullptr);
  EXPECT_FALSE(delegate->popover()) << "a notification's activation";
  delegate->togglePopover();
  EXPECT_FALSE(delegate->popover()) << "the item's action";
  EXPECT_TRUE(delegate->launchWindowController()) << "the launch window stays";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() != nullptr; }, 10));
  EXPECT_TRUE(delegate->launchFinished());
}

// Once terminated, the delegate holds the store no more: the database closes as soon as the test lets
// go of its own manager, whether the delegate is let go of too (nothing it left on the main queue,
// such as a delayed start still to come, keeps it alive) or is still held, as the program holds it
// until its main loop returns. A delegate still held opens nothing after its termination.
TEST_F(AppDelegate, TerminationLetsGoOfTheStoreAtOnce) {
  struct Case {
    const char* label;
    bool panelOpened;  // otherwise the delayed start is still to come, the launch window up
    bool delegateKept;
  };
  for (const Case& c : {Case{"the panel open, the delegate let go of", true, false},
                        Case{"the delayed start to come, the delegate let go of", false, false},
                        Case{"the panel open, the delegate still held", true, true}}) {
    SCOPED_TRACE(c.label);
    if (!manager) manager = open(bundle);
    ASSERT_TRUE(manager);
    if (c.panelOpened) {
      launchAndOpen();
    } else {
      launch(5);
      // The launch window painted, so that its delay has begun.
      platform::RunLoop::main().runFor(0.3);
      ASSERT_FALSE(delegate->didDelayedStart());
    }
    delegate->applicationWillTerminate();
    ZRVAppDelegatePtr kept = c.delegateKept ? delegate : nullptr;
    const std::string path = manager->database()->databasePath();
    EXPECT_TRUE(releaseUntilClosed(
        path,
        [&] {
          delegate = nullptr;
          manager = nullptr;
        },
        3))
        << "the store stayed open";
    if (kept) {
      kept->applicationDidActivate();
      kept->togglePopover();
      EXPECT_FALSE(kept->popover()) << "nothing opens after the termination";
    }
  }
}

// The notice shown now in the panel's banner: its title and message.
std::string shownNotice(const ZRVAppDelegatePtr& delegate) {
  return noticeBannerText(delegate && delegate->promptPresenter() ? delegate->promptPresenter()->banner() : nullptr);
}

// The notice of a data file replaced while Zorvel ran, left up as the run ended (SIGTERM at a
// logout), used to be gone at the next start, and with it the only word of the copy that alone
// holds events the file in use lacks. It comes back as it was until the user dismisses it.
TEST_F(AppDelegate, AReplacedFileNoticeLeftUpAtTheEndIsShownAgainUntilDismissed) {
  launchAndOpen();
  const std::filesystem::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "older")));
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "newer")));
  // The newer event in the file too: a copy of the very file the store has would be its own.
  manager->endOfRun();
  const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
  std::ofstream(temporary, std::ios::binary) << olderCopy;
  std::filesystem::rename(temporary, file);
  const std::string title(ZRVFileReplacedNoticeTitle);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return shownNotice(delegate).starts_with(title); }, 30));
  const std::string told = shownNotice(delegate);
  EXPECT_NE(told.find(ZRVAppDelegate::fileReplacedNoticeMessage(file.string(), 2, file.string() + ".0.corrupt", 3)),
            std::string::npos)
      << told;

  // The run ends (as at a logout), and Zorvel starts again.
  for (const bool dismiss : {false, true}) {
    SCOPED_TRACE(dismiss ? "dismissed at the second start" : "left up");
    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !shownNotice(delegate).empty(); }, 10));
    EXPECT_EQ(shownNotice(delegate), told) << "the next start told otherwise";
    if (dismiss) {
      g_signal_emit_by_name(ZRVNoticeBanner::buttons(delegate->promptPresenter()->banner()).at(0), "clicked");
      ASSERT_TRUE(flushMainQueue());
    }
  }
  ASSERT_NO_FATAL_FAILURE(startAgain());
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(shownNotice(delegate), "") << "a dismissed notice came back";
}

// A copy typed on another computer put in place of the data file while Zorvel runs is told as a
// file of other events ("Your data file holds other events"), not as an ordinary replacement.
TEST_F(AppDelegate, AnotherComputersCopyPutInPlaceIsToldAsOtherEvents) {
  std::string otherCopy;
  {
    ZRVDatabaseManagerSetup elsewhere;
    elsewhere.bundle = bundle;
    elsewhere.directory = dir / "elsewhere";
    ZRVDatabaseManager::Ptr other = openWith(elsewhere);
    ASSERT_TRUE(other);
    const platform::Date date = platform::Date::now().addingTimeInterval(86400);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(other->saveEvent(makeEvent(ZRVEventStateActive, date, "there")));
    const std::filesystem::path file = other->database()->databasePath();
    close(other);
    otherCopy = readFileText(file);
  }
  launchAndOpen();
  const std::filesystem::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "here")));
  manager->endOfRun();
  ASSERT_TRUE(flushMainQueue());
  const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
  std::ofstream(temporary, std::ios::binary) << otherCopy;
  std::filesystem::rename(temporary, file);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !shownNotice(delegate).empty(); }, 30)) << "nothing was told";
  const std::string told = shownNotice(delegate);
  EXPECT_TRUE(told.starts_with(ZRVAnotherCollectionNoticeTitle)) << told;
  EXPECT_NE(told.find("none of the 5 events Zorvel listed"), std::string::npos) << told;
}

// A copy put in place that lacks two events: once its notice is answered, the reminders of the
// events only the kept copy holds go. The notice used to say "nothing is lost" and nothing of them;
// it now says how many events lose their reminders, and they stay until it is answered.
TEST_F(AppDelegate, TheReplacedFileNoticeSaysHowManyEventsLoseTheirRemindersOnceClosed) {
  ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    auto day = ZRVOptionTrigger::triggerWithUnit(platform::CalendarUnitDay, 1, ZRVOptionTriggerTypeUser, true);
    t.setObject(Value(day), *day->uuid(), ZRVOptionsCollection);
  }));
  launchAndOpen();
  ASSERT_TRUE(delegate->notificationManager()) << "no notifications on the test's bus";
  const std::filesystem::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(3 * 86400);
  auto kept = makeEvent(ZRVEventStateActive, date, "in both");
  ASSERT_TRUE(manager->saveEvent(kept));
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  for (const char* name : {"only kept 1", "only kept 2"})
    ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, name)));
  manager->endOfRun();
  ASSERT_TRUE(caughtUp());
  ASSERT_TRUE(flushMainQueue());
  auto remindedEvents = [&] {
    std::set<std::string> events;
    delegate->notificationManager()->transport()->getScheduledNotificationsWithCompletionHandler(
        [&](const auto& scheduled) {
          for (const auto& n : scheduled) events.insert(n->event().value_or(""));
        });
    return events;
  };
  ASSERT_EQ(remindedEvents().size(), 3u);

  const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
  std::ofstream(temporary, std::ios::binary) << olderCopy;
  std::filesystem::rename(temporary, file);
  const std::string title(ZRVFileReplacedNoticeTitle);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return shownNotice(delegate).starts_with(title); }, 30));
  const std::string told = shownNotice(delegate);
  EXPECT_EQ(told,
            title + "\n" +
                ZRVAppDelegate::fileReplacedNoticeMessage(file.string(), 1, file.string() + ".0.corrupt", 3, false, 2));
  EXPECT_NE(told.find("The reminders of the 2 events that only the kept copy holds stop once you close this notice."),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("Nothing is lost"), std::string::npos) << told;
  ASSERT_TRUE(caughtUp());
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(remindedEvents().size(), 3u) << "reminders went before the notice was answered";

  g_signal_emit_by_name(ZRVNoticeBanner::buttons(delegate->promptPresenter()->banner()).at(0), "clicked");
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(remindedEvents(), std::set<std::string>{*kept->uuid()}) << "as the notice said";
}

// Copies put in place one after another while Zorvel runs, each notice answered in turn (the
// banners show one at a time, oldest first). Each notice says how many events its own kept copy
// holds and the file in use lacks, and its OK stops the reminders of those events alone. The
// notices after the first used to count every reminder an earlier notice still kept, and no
// reminder stopped before the last one was answered. The count is of the file in use while the
// notice shows: the first notice, up while later copies went in, used to count against the file in
// use when it was raised (3 events where the last copy lacks only 1 of them, whose reminder alone
// its OK stops).
struct ReplacementsInARow {
  const char* label;
  std::vector<std::string> first;  // the events of the copy the steps put in place (unless they say)
  struct Step {
    std::vector<std::string> added;  // saved before the copy is put in place (again, where saved before)
    bool renameFirst;                // the first event renamed before it: the file differs, no event added
    std::size_t stopping;            // the events whose reminders its notice says stop, while it shows
    // The copy put in place: 0 that of `first`, k the file as step k left it before its own copy
    // went in.
    std::size_t putsInPlace = 0;
  };
  std::vector<Step> steps;
  std::vector<std::set<std::string>> remindedAfterEachOk;  // the events left with reminders
};

void PrintTo(const ReplacementsInARow& row, std::ostream* out) { *out << row.label; }

class AppDelegateReplacements : public AppDelegate, public ::testing::WithParamInterface<ReplacementsInARow> {};

TEST_P(AppDelegateReplacements, EachNoticeCountsAndStopsTheRemindersOnlyItsKeptCopyHolds) {
  const ReplacementsInARow& row = GetParam();
  ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([](DizEvozidizReadWriteTransaction& t) {
    auto day = ZRVOptionTrigger::triggerWithUnit(platform::CalendarUnitDay, 1, ZRVOptionTriggerTypeUser, true);
    t.setObject(Value(day), *day->uuid(), ZRVOptionsCollection);
  }));
  launchAndOpen();
  ASSERT_TRUE(delegate->notificationManager()) << "no notifications on the test's bus";
  const std::filesystem::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(3 * 86400);
  std::map<std::string, std::string> uuids;  // by name
  auto save = [&](const std::string& name) {
    auto event = makeEvent(ZRVEventStateActive, date, name);
    if (uuids.contains(name)) event->setUuid(uuids[name]);
    uuids[name] = *event->uuid();
    return manager->saveEvent(event);
  };
  for (const std::string& name : row.first) ASSERT_TRUE(save(name));
  manager->endOfRun();
  std::vector<std::string> copies = {readFileText(file)};
  auto remindedEvents = [&] {
    std::set<std::string> names;
    delegate->notificationManager()->transport()->getScheduledNotificationsWithCompletionHandler(
        [&](const auto& scheduled) {
          for (const auto& n : scheduled)
            for (const auto& [name, uuid] : uuids)
              if (n->event() == uuid) names.insert(name);
        });
    return names;
  };
  const std::string title(ZRVFileReplacedNoticeTitle);
  auto replacementNotices = [&] {
    std::vector<std::string> messages;
    for (const auto& notice : delegate->promptPresenter()->unanswered())
      if (notice.title == title) messages.push_back(notice.message);
    return messages;
  };

  std::size_t renamed = 0;
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    for (const std::string& name : row.steps[i].added) ASSERT_TRUE(save(name));
    if (row.steps[i].renameFirst) {
      auto event = makeEvent(ZRVEventStateActive, date, row.first.at(0) + " renamed " + std::to_string(++renamed));
      event->setUuid(uuids.at(row.first.at(0)));
      ASSERT_TRUE(manager->saveEvent(event));
    }
    // In the file too: a copy of the very file the store has would be its own.
    manager->endOfRun();
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    copies.push_back(readFileText(file));
    ASSERT_LT(row.steps[i].putsInPlace, copies.size() - 1) << "the row names a copy not taken yet";
    const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
    std::ofstream(temporary, std::ios::binary) << copies[row.steps[i].putsInPlace];
    std::filesystem::rename(temporary, file);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->untoldFileReplacements().size() == i + 1; }, 30))
        << "replacement " << i + 1 << " was not heard";
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
  }
  ASSERT_EQ(replacementNotices().size(), row.steps.size());
  std::set<std::string> everyone;
  for (const auto& [name, uuid] : uuids) everyone.insert(name);
  EXPECT_EQ(remindedEvents(), everyone) << "reminders went before their notice was answered";

  for (std::size_t answered = 0; answered < row.remindedAfterEachOk.size(); ++answered) {
    SCOPED_TRACE("OK of notice " + std::to_string(answered + 1));
    ASSERT_TRUE(delegate->promptPresenter()->banner()) << "no notice left to answer";
    // What the banner says as the person reads it, of the file in use now.
    const auto* shown = static_cast<const std::string*>(
        g_object_get_data(G_OBJECT(delegate->promptPresenter()->banner()), ZRVNoticeBanner::kToldMessageKey));
    ASSERT_TRUE(shown);
    const std::string told = *shown;
    const std::size_t stopping = row.steps.at(answered).stopping;
    const std::string said =
        stopping == 0 ? std::string()
        : stopping == 1
            ? std::string("The reminders of the event that only the kept copy holds stop")
            : "The reminders of the " + std::to_string(stopping) + " events that only the kept copy holds stop";
    if (said.empty())
      EXPECT_EQ(told.find("only the kept cop"), std::string::npos) << "no reminder of its copy stops: " << told;
    else
      EXPECT_NE(told.find(said), std::string::npos) << "not said \"" << said << "\": " << told;
    EXPECT_EQ(told.find("Nothing is lost") != std::string::npos, stopping == 0) << told;
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(delegate->promptPresenter()->banner()).at(0), "clicked");
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(remindedEvents(), row.remindedAfterEachOk[answered]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AppDelegateReplacements,
    ::testing::Values(ReplacementsInARow{"OneCopyLackingTwoEvents", {"A"}, {{{"B", "C"}, false, 2}}, {{"A"}}},
                      ReplacementsInARow{"ThreeCopiesTheLaterTwoHoldingEverythingInUse",
                                         {"A", "B"},
                                         {{{"C", "D"}, false, 2}, {{}, true, 0}, {{}, true, 0}},
                                         {{"A", "B"}, {"A", "B"}, {"A", "B"}}},
                      ReplacementsInARow{"ThreeCopiesEachAloneHoldingAnotherEvent",
                                         {"A"},
                                         {{{"X1"}, false, 1}, {{"X2"}, false, 1}, {{"X3"}, false, 1}},
                                         {{"A", "X2", "X3"}, {"A", "X3"}, {"A"}}},
                      // The first copy lacks X1, X2 and X3; the last one, put in place while the
                      // first notice shows, holds X1 and X2: that notice says 1, and its OK stops
                      // X3's reminder alone. The second copy's X1 and X2 are the first notice's.
                      ReplacementsInARow{"ThreeCopiesTheLastHoldingAllButOneOfWhatTheFirstLacks",
                                         {"A"},
                                         {{{"X1", "X2", "X3"}, false, 1}, {{"X1", "X2"}, false, 0}, {{}, false, 0, 2}},
                                         {{"A", "X1", "X2"}, {"A", "X1", "X2"}, {"A", "X1", "X2"}}}),
    [](const ::testing::TestParamInfo<ReplacementsInARow>& info) { return std::string(info.param.label); });

// The notice of a damaged data file set aside at a start, left up as the run ended (SIGTERM at a
// logout), is shown again at the next start, naming the same copy with the same counts, until it is
// answered; then what was kept for it beside the file goes and nothing is told again. Where every
// event came over (the file's tables and its index disagreed: an older copy's index page written
// over it), the file in use holds as many events as were counted, and the notice used to be told
// at no later start while its record stayed beside the file for good.
TEST_F(AppDelegate, ADamagedFileNoticeLeftUpAtTheEndIsShownAgainUntilDismissed) {
  launchAndOpen();
  const std::filesystem::path file = manager->database()->databasePath();
  const std::filesystem::path untold = file.string() + ".untold";
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "older")));
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "newer")));
  delegate->applicationWillTerminate();
  delegate = nullptr;
  close(manager);

  // The older copy's index page over the file: its pages stay whole, its index lacks the newer rows.
  const TablePages index = pagesOfTable(file, "true_primary_key", "leaf");
  ASSERT_EQ(index.pages.size(), 1u) << "the index is no single page";
  const std::int64_t offset = (index.pages[0] - 1) * index.pageSize;
  ASSERT_GE(std::int64_t(olderCopy.size()), offset + index.pageSize);
  {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.write(olderCopy.data() + offset, std::streamsize(index.pageSize));
    ASSERT_TRUE(stream);
  }

  manager = open(bundle);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->damagedFileCopy()) << "the file was not set aside";
  EXPECT_EQ(manager->recoveredEventCount(), std::optional<std::uint64_t>(6));
  EXPECT_EQ(manager->eventCountBeforeDamage(), std::optional<std::uint64_t>(6));
  const std::string copy = manager->damagedFileCopy()->string();
  launchAndOpen();
  const std::string title(ZRVDamagedFileNoticeTitle);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return shownNotice(delegate).starts_with(title); }, 30));
  const std::string told = shownNotice(delegate);
  EXPECT_NE(told.find("\"" + copy + "\""), std::string::npos) << told;
  EXPECT_TRUE(std::filesystem::exists(untold));

  // The run ends (as at a logout), and Zorvel starts again.
  for (const bool dismiss : {false, true}) {
    SCOPED_TRACE(dismiss ? "dismissed at the second start" : "left up");
    ASSERT_NO_FATAL_FAILURE(startAgain());
    EXPECT_FALSE(manager->database()->damagedFileSalvage()) << "the sound file was set aside";
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !shownNotice(delegate).empty(); }, 10))
        << "the unanswered notice is not shown again";
    EXPECT_EQ(shownNotice(delegate), told) << "the next start told otherwise";
    EXPECT_TRUE(std::filesystem::exists(untold));
    if (dismiss) {
      g_signal_emit_by_name(ZRVNoticeBanner::buttons(delegate->promptPresenter()->banner()).at(0), "clicked");
      ASSERT_TRUE(flushMainQueue());
      EXPECT_FALSE(std::filesystem::exists(untold)) << "the answered notice stays recorded";
    }
  }
  ASSERT_NO_FATAL_FAILURE(startAgain());
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(shownNotice(delegate), "") << "a dismissed notice came back";
  EXPECT_FALSE(std::filesystem::exists(untold));
  EXPECT_EQ(manager->database()->databasePath(), file.string());
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".1.corrupt")) << "the sound file was set aside";
}

// A notifications file damaged while Zorvel was closed used to be told only in the journal. The next
// start tells it when the panel opens, again at each start until it is answered, then no more.
TEST_F(AppDelegate, ARemindersFileDamagedWhileClosedIsToldAtTheNextStartUntilAnswered) {
  launchAndOpen();
  ASSERT_TRUE(delegate->notificationManager()) << "no notifications on the test's bus";
  const std::filesystem::path folder = std::filesystem::path(manager->database()->databasePath()).parent_path();
  const ZRVUserNotificationStore reminders = ZRVUserNotificationStore::inFolder(folder);
  delegate->applicationWillTerminate();
  delegate = nullptr;
  std::ofstream(reminders.file(), std::ios::trunc) << "{\"scheduled\": [tru";
  close(manager);
  manager = open(bundle);
  ASSERT_TRUE(manager);
  const std::string title(ZRVDamagedRemindersNoticeTitle);
  const std::string expected =
      title + "\n" +
      ZRVAppDelegate::damagedRemindersNoticeMessage(reminders.file().string(), reminders.damagedCopyFile().string(), 0);
  for (const bool dismiss : {false, true}) {
    SCOPED_TRACE(dismiss ? "answered at the second start" : "left up");
    ASSERT_NO_FATAL_FAILURE(dismiss ? startAgain() : launchAndOpen());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return shownNotice(delegate).starts_with(title); }, 10))
        << "not told: " << shownNotice(delegate);
    EXPECT_EQ(shownNotice(delegate), expected);
    if (dismiss) {
      g_signal_emit_by_name(ZRVNoticeBanner::buttons(delegate->promptPresenter()->banner()).at(0), "clicked");
      ASSERT_TRUE(flushMainQueue());
    }
  }
  ASSERT_NO_FATAL_FAILURE(startAgain());
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(shownNotice(delegate), "") << "an answered notice came back";
}

// Three copies of the data file put in place one after another, each before the notice of the one
// before was answered: each notice used to repeat every earlier one's news ("Another copy had been
// put in place before that..."), so the third banner said all three again. Each notice now tells
// its own replacement once, naming the copy kept at it; answering one tells the manager of that one
// alone, so a replacement whose notice the person has not read stays untold.
TEST_F(AppDelegate, EachReplacementWhileAnEarlierNoticeIsUpIsToldOnceInANoticeOfItsOwn) {
  launchAndOpen();
  const std::filesystem::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "older")));
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  const std::string title(ZRVFileReplacedNoticeTitle);
  auto replacementNotices = [&] {
    std::vector<std::string> messages;
    for (const auto& notice : delegate->promptPresenter()->unanswered())
      if (notice.title == title) messages.push_back(notice.message);
    return messages;
  };
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "newer " + std::to_string(i))));
    // In the file too: a copy of the very file the store has would be its own.
    manager->endOfRun();
    const std::filesystem::path temporary = file.parent_path() / ".sync-tmp";
    std::ofstream(temporary, std::ios::binary) << olderCopy;
    std::filesystem::rename(temporary, file);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->untoldFileReplacements().size() == i; }, 30));
    ASSERT_TRUE(flushMainQueue());
  }
  const std::vector<std::string> told = replacementNotices();
  ASSERT_EQ(told.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("the notice of replacement " + std::to_string(i + 1));
    // Its own news, and nothing of another's.
    EXPECT_EQ(told[i], ZRVAppDelegate::fileReplacedNoticeMessage(
                           file.string(), 1, file.string() + "." + std::to_string(i) + ".corrupt", 2));
    EXPECT_EQ(told[i].find("before that"), std::string::npos) << told[i];
  }
  EXPECT_EQ(shownNotice(delegate), title + "\n" + told[0]);
  // Answered one by one: each lets go of its own replacement only.
  for (std::size_t answered = 1; answered <= 3; ++answered) {
    SCOPED_TRACE("answered " + std::to_string(answered));
    g_signal_emit_by_name(ZRVNoticeBanner::buttons(delegate->promptPresenter()->banner()).at(0), "clicked");
    ASSERT_TRUE(flushMainQueue());
    const auto untold = manager->untoldFileReplacements();
    ASSERT_EQ(untold.size(), 3 - answered);
    if (!untold.empty())
      EXPECT_EQ(untold.front().keptCopy,
                std::filesystem::path(file.string() + "." + std::to_string(answered) + ".corrupt"));
    EXPECT_EQ(replacementNotices().size(), 3 - answered);
  }
}

// A second replacement before the first notice was read names both copies kept, with their events.
TEST(AppDelegateNotices, TheNoticeOfASecondReplacementNamesBothKeptCopies) {
  using Replacement = ZRVDatabaseManager::FileReplacement;
  const std::string message = ZRVAppDelegate::fileReplacedNoticeMessage(
      "/d/z.sqlite",
      std::vector<Replacement>{{"/d/z.sqlite.0.corrupt", 200, 150}, {"/d/z.sqlite.1.corrupt", 151, 150}});
  EXPECT_EQ(message, ZRVAppDelegate::fileReplacedNoticeMessage("/d/z.sqlite", 150, "/d/z.sqlite.1.corrupt", 151) +
                         " Another copy had been put in place before that: what Zorvel held then (200 events) is "
                         "kept as \"/d/z.sqlite.0.corrupt\".");
  EXPECT_EQ(ZRVAppDelegate::fileReplacedNoticeMessage(
                "/d/z.sqlite",
                std::vector<Replacement>{{"/d/z.sqlite.0.corrupt", 200, 150}, {"/d/z.sqlite.1.corrupt", 151, 150}}, 3),
            "Another program replaced your data file while Zorvel was running: Zorvel goes on with that copy and kept "
            "what it held until then (151 events). The reminders of the 3 events that only the kept copies hold stop "
            "once you close this notice. That copy holds 150 events. Your data file is \"/d/z.sqlite\"; what "
            "Zorvel held is "
            "kept as \"/d/z.sqlite.1.corrupt\", with its journal file beside it. Another copy had been put in place "
            "before that: what Zorvel held then (200 events) is kept as \"/d/z.sqlite.0.corrupt\".");
}

// An edit left open by an earlier run (the program killed while the editor was up, under the
// completed events that fill the panel) comes back as a normal editor in a panel that opened as at
// any other start: the panel centred, the editor slid in and scrolled into view, the event being
// edited the one of the earlier run, with its stored values.
TEST_F(AppDelegate, AnEditLeftOpenByAnEarlierRunComesBackAsANormalEditor) {
  const platform::Date past = localDate(2024, 5, 1, 9, 0, 0);
  const platform::Date ahead = localDate(2024, 6, 1, 9, 0, 0);
  std::vector<std::shared_ptr<ZRVModelObject>> completed;
  for (int i = 0; i < 8; ++i) completed.push_back(makeEvent(ZRVEventStateComplete, past, "done " + std::to_string(i)));
  storeObjects(manager, ZRVEventsCollection, completed);
  struct Case {
    const char* label;
    std::uint64_t state;
  };
  for (const Case& c : {Case{"being added", ZRVEventStateAdding}, Case{"being edited", ZRVEventStateEditing}}) {
    SCOPED_TRACE(c.label);
    auto leftover = makeEvent(c.state, ahead, "unfinished");
    storeObjects(manager, ZRVEventsCollection, {leftover});
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());

    launchAndOpen();
    // Opened again once the panel has been laid out.
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->isAnyEditingAddingEvent(); }, 5));
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    const auto open = manager->editingAddingEvents();
    ASSERT_EQ(open.size(), 1u) << "one editor";
    const std::shared_ptr<ZRVEvent> edited = open[0];
    EXPECT_EQ(edited->state(), c.state);
    if (c.state == ZRVEventStateEditing) {
      EXPECT_EQ(edited->uuid(), leftover->uuid()) << "the same event";
      EXPECT_EQ(edited->name(), std::optional<std::string>("unfinished")) << "with its stored values";
    }

    ASSERT_TRUE(delegate->popover()->placedFrame());
    const platform::Rect frame = *delegate->popover()->placedFrame();
    EXPECT_NEAR(frame.origin.x + frame.size.width / 2, 640, 1) << "placed as at any other start";
    // Centred at its own size, then grown downward to show the editor whole.
    EXPECT_NEAR(frame.origin.y + ZRVResizablePopover::kMinHeight / 2, 512, 1) << "placed as at any other start";
    EXPECT_TRUE(delegate->popover()->isGrowing());

    auto controller = delegate->mainViewController();
    GtkWidget* scrollView = controller->outlet("scrollView");
    ASSERT_TRUE(scrollView);
    // In view: the list scrolled to the new event's editor, below the completed events.
    auto editorInView = [&] {
      auto indexPath = controller->dataSource()->indexPathForEvent(*edited);
      auto item = indexPath ? controller->list()->itemAtIndexPath(*indexPath) : nullptr;
      GtkWidget* widget = item && item->view() ? item->view()->widget() : nullptr;
      graphene_rect_t bounds;
      if (!widget || !gtk_widget_get_mapped(widget) || !gtk_widget_compute_bounds(widget, scrollView, &bounds))
        return false;
      return bounds.origin.y >= 0 && bounds.origin.y < gtk_widget_get_height(scrollView);
    };
    EXPECT_TRUE(controller->dataSource()->indexPathForEvent(*edited));
    if (c.state == ZRVEventStateAdding) {
      EXPECT_TRUE(platform::runMainLoopUntil(editorInView, 5)) << "the editor is out of view";
    }
    auto anyDimmed = [&] {
      for (const auto& item : controller->list()->visibleItems())
        if (auto eventItem = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(item))
          if (eventItem->dimView() && gtk_widget_get_opacity(eventItem->dimView()->widget()) > 0.99) return true;
      return false;
    };
    EXPECT_TRUE(platform::runMainLoopUntil(anyDimmed, 5)) << "the other items dimmed, as while any edit is open";

    delegate->applicationWillTerminate();
    delegate = nullptr;
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    if (c.state == ZRVEventStateEditing) {
      ASSERT_TRUE(manager->deleteEvent(*leftover));
    }
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
  }
}

// What is typed into an open editor outlives the panel closing (the window manager's close) and the
// end of the run, and of a run ended before its panel opened: the next panel's editor holds it, and
// so does the editor the next start opens again, for a new event and for an edit, while the event
// stays as stored until it is saved.
TEST_F(AppDelegate, WhatIsTypedInAnOpenEditorOutlivesThePanelAndTheRun) {
  const platform::Date ahead = localDate(2024, 6, 1, 9, 0, 0);
  auto openEditor = [&]() -> std::shared_ptr<ZRVMainEditCollectionViewItem> {
    auto controller = delegate ? delegate->mainViewController() : nullptr;
    return controller ? controller->dataSource()->openEditor() : nullptr;
  };
  auto nameField = [&] { return openEditor()->editor()->outlet("eventNameTextField"); };
  auto typedName = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(nameField()))); };
  for (const bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "a new event" : "an edit");
    auto stored = makeEvent(ZRVEventStateActive, ahead, "Stored");
    storeObjects(manager, ZRVEventsCollection, {stored});
    ASSERT_TRUE(caughtUp());
    launchAndOpen();
    if (adding) {
      addEventThroughPanel();
    } else {
      ASSERT_TRUE(manager->editEvent(*stored));
      ASSERT_TRUE(caughtUp());
    }
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return openEditor() != nullptr; }, 5)) << "no editor";
    const std::optional<std::string> uuid = openEditor()->editor()->event()->uuid();
    gtk_editable_set_text(GTK_EDITABLE(nameField()), "Typed before the panel closed");

    // Closed by the window manager, and opened again.
    gtk_window_close(GTK_WINDOW(delegate->popover()->window()));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->popover() == nullptr; }, 5));
    ASSERT_TRUE(caughtUp());
    delegate->togglePopover();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return openEditor() != nullptr; }, 5)) << "no editor";
    EXPECT_EQ(openEditor()->editor()->event()->uuid(), uuid);
    EXPECT_EQ(typedName(), "Typed before the panel closed");

    // The run ends; the next start opens the editor again.
    gtk_editable_set_text(GTK_EDITABLE(nameField()), "Typed before the run ended");
    delegate->applicationWillTerminate();
    delegate = nullptr;
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(
        storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *stored->uuid(), ZRVEventsCollection)->name(),
        "Stored")
        << "the stored event took what was typed";
    // A start that ends before its panel opens (a quit or the session's end at once, the edit set
    // back until the panel opens the editor again) hands the draft on to the next start.
    launch(60);
    delegate->applicationWillTerminate();
    delegate = nullptr;
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    launchAndOpen();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return openEditor() != nullptr; }, 5)) << "no editor again";
    EXPECT_EQ(openEditor()->editor()->event()->uuid(), uuid) << "the same event";
    EXPECT_EQ(openEditor()->editor()->event()->state(), adding ? ZRVEventStateAdding : ZRVEventStateEditing);
    EXPECT_EQ(typedName(), "Typed before the run ended");

    delegate->applicationWillTerminate();
    delegate = nullptr;
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    ASSERT_TRUE(manager->deleteEvent(*stored));
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
  }
}

// An application that ended holds its database no longer: nothing it put off for later (the
// delayed start's fallback) keeps it, so the file can be opened again at once.
TEST_F(AppDelegate, AnEndedApplicationLetsGoOfItsDatabaseAtOnce) {
  launchAndOpen();
  delegate->applicationWillTerminate();
  std::weak_ptr<ZRVAppDelegate> gone = delegate;
  delegate = nullptr;
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return gone.expired(); }, 2)) << "the application stayed";
}

// The end of a run counts the events beside the data file: a file damaged before the next start
// is measured against it, though the run entered events after the file was opened.
TEST_F(AppDelegate, TheEndOfARunCountsTheEventsForTheNextStart) {
  launchAndOpen();
  std::vector<std::shared_ptr<ZRVModelObject>> events;
  for (int i = 0; i < 7; ++i) events.push_back(makeEvent(ZRVEventStateActive, localDate(2030, 1, 1 + i, 12)));
  storeObjects(manager, ZRVEventsCollection, events);
  const std::filesystem::path file = manager->database()->databasePath();
  const std::optional<KeptEventCount> opened = keptEventCount(file);
  ASSERT_TRUE(opened) << "counted when the file was opened";
  EXPECT_EQ(opened->events, 0u);
  delegate->applicationWillTerminate();
  delegate = nullptr;
  const std::optional<KeptEventCount> ended = keptEventCount(file);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->events, 7u);
  EXPECT_GT(std::stoull(ended->after), std::stoull(opened->after)) << "the commit it was counted at";
}

// The real store's notifications: a trigger's change re-synchronises, a review's does not.
TEST_F(AppDelegate, StoreUpdatesOfTriggersAreSeenAsTriggerChanges) {
  std::vector<platform::NotificationPtr> updates;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(UIDatabaseConnectionDidUpdateNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { updates.push_back(n); });
  struct Case {
    const char* label;
    bool trigger;
    bool review;
    bool expected;
  };
  for (const Case& c : {Case{"trigger", true, false, true}, Case{"review", false, true, false},
                        Case{"both in one commit", true, true, true}}) {
    SCOPED_TRACE(c.label);
    updates.clear();
    ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      if (c.trigger) {
        auto trigger = ZRVOptionTrigger::triggerWithUnit(64, 5, ZRVOptionTriggerTypeUser, true);
        t.setObject(Value(trigger), *trigger->uuid(), ZRVOptionsCollection);
      }
      if (c.review) {
        auto review = platform::make<ZRVOptionReview>();
        t.setObject(Value(review), *review->uuid(), ZRVOptionsCollection);
      }
    }));
    ASSERT_TRUE(caughtUp());
    ASSERT_TRUE(flushMainQueue());
    ASSERT_FALSE(updates.empty());
    bool seen = false;
    for (const auto& n : updates) seen = seen || ZRVAppDelegate::isAnyOptionsTriggersChangedForNotification(n);
    EXPECT_EQ(seen, c.expected);
  }
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

// The notice of a refused write used to stay up after the write it told of went through (the
// data folder back and the event saved: "not saved" over a saved event). It is withdrawn once it
// no longer holds: the same event's same action gone through, or the event saved (for all but a
// refused delete), the same action of no one event, and any refusal for the data folder's leaving
// once the folder is back. Another event's write, or the folder back for a refusal of another
// reason, leaves it up.
TEST_F(AppDelegate, ARefusalNoticeIsWithdrawnOnceTheWriteItToldOfGoesThrough) {
  launchAndOpen();
  const std::string title(ZRVWriteFailedNoticeTitle);
  struct Write {
    std::string action;
    std::string event;
    bool folder;  // refused for the folder's leaving; gone through with the folder back
  };
  const struct {
    const char* label;
    Write refused;
    Write wentThrough;
    bool withdrawn;
  } cases[] = {
      {"the same event saved", {"saving the event", "E1", false}, {"saving the event", "E1", false}, true},
      {"the event added, then saved", {"adding an event", "E1", false}, {"saving the event", "E1", false}, true},
      {"the event opened, then saved",
       {"opening the event for editing", "E1", false},
       {"saving the event", "E1", false},
       true},
      {"the same change again", {"changing the event", "E1", false}, {"changing the event", "E1", false}, true},
      {"a delete, then a save", {"deleting the event", "E1", false}, {"saving the event", "E1", false}, false},
      {"another event saved", {"saving the event", "E1", false}, {"saving the event", "E2", false}, false},
      {"the event opened only",
       {"saving the event", "E1", false},
       {"opening the event for editing", "E1", false},
       false},
      {"the unsaved changes dropped",
       {"dropping the unsaved changes", "", false},
       {"dropping the unsaved changes", "", false},
       true},
      {"the folder back, another event", {"adding an event", "E1", true}, {"saving the event", "E2", true}, true},
      {"the folder back, a write of no event", {"saving the event", "E1", true}, {"", "", true}, true},
      {"the folder still away", {"saving the event", "E1", true}, {"saving the event", "E2", false}, false},
      {"the folder back, refused for another reason",
       {"saving the event", "E1", false},
       {"saving the event", "E2", true},
       false},
  };
  auto center = platform::NotificationCenter::defaultCenter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = std::string(c.label) + ": the disk is full.";
    ValueDictionary refused;
    refused.set(std::string(ZRVDatabaseManagerErrorKey), Value(platform::Error::withDescription("test", 1, message)));
    refused.set(std::string(ZRVDatabaseManagerActionKey), Value(c.refused.action));
    if (!c.refused.event.empty()) refused.set(std::string(ZRVDatabaseManagerEventKey), Value(c.refused.event));
    refused.set(std::string(ZRVDatabaseManagerFolderMovedKey), Value(c.refused.folder));
    center->post(std::string(ZRVDatabaseManagerWriteFailedNotification), manager, Value(std::move(refused)));
    ASSERT_EQ(shownNotice(delegate), title + "\n" + message);

    ValueDictionary done;
    done.set(std::string(ZRVDatabaseManagerActionKey), Value(c.wentThrough.action));
    if (!c.wentThrough.event.empty()) done.set(std::string(ZRVDatabaseManagerEventKey), Value(c.wentThrough.event));
    done.set(std::string(ZRVDatabaseManagerFolderBackKey), Value(c.wentThrough.folder));
    center->post(std::string(ZRVDatabaseManagerWriteWentThroughNotification), manager, Value(std::move(done)));
    EXPECT_EQ(shownNotice(delegate).empty(), c.withdrawn)
        << (c.withdrawn ? "the notice stays up though what it told no longer holds"
                        : "the notice was withdrawn though what it told still holds");
    // Answered where it stays, for the next row.
    if (GtkWidget* banner = delegate->promptPresenter()->banner())
      g_signal_emit_by_name(ZRVNoticeBanner::buttons(banner).at(0), "clicked");
    ASSERT_TRUE(delegate->promptPresenter()->unanswered().empty());
  }
}

// As a person meets it: the data folder moved away while Zorvel runs, "+" is refused and told;
// the folder back, the event typed is saved, and the "not saved" notice goes with the save (it used
// to stay up, untrue). Told again once the folder leaves again, and withdrawn again at its return.
TEST_F(AppDelegate, TheNoticeOfADataFolderMovedAwayGoesOnceTheFolderIsBackAndTheEventSaved) {
  launchAndOpen();
  const std::filesystem::path file = manager->database()->databasePath();
  const std::filesystem::path folder = file.parent_path();
  const std::filesystem::path moved = dir.path() / "moved away";
  const std::string title(ZRVWriteFailedNoticeTitle);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "moved" : "moved again");
    std::filesystem::rename(folder, moved);
    EXPECT_FALSE(manager->addEvent()) << "added with the folder away";
    ASSERT_TRUE(flushMainQueue());
    const std::string told = shownNotice(delegate);
    ASSERT_TRUE(told.starts_with(title)) << "the refusal is not told: " << told;
    EXPECT_NE(told.find(ZRVFolderMovedReason), std::string::npos) << told;
    auto typed = manager->unstoredEvent();
    ASSERT_TRUE(typed) << "no event kept for the editor";
    auto event = std::static_pointer_cast<ZRVEvent>(typed->copy());
    event->setName("Typed while the folder was away " + std::to_string(round));
    event->setState(ZRVEventStateActive);

    std::filesystem::rename(moved, folder);
    platform::ErrorPtr why;
    ASSERT_TRUE(manager->saveEvent(event, &why)) << (why ? why->description() : "");
    ASSERT_TRUE(flushMainQueue());
    EXPECT_TRUE(manager->holdsEvent(*event->uuid()));
    EXPECT_EQ(shownNotice(delegate), "") << "the \"not saved\" notice stays over the event saved";
    EXPECT_TRUE(delegate->promptPresenter()->unanswered().empty());
  }
}

}  // namespace
