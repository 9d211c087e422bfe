// The event operations: adding, saving, deleting, changing state, the pending-event questions and
// the counts by state, each change one commit; and the editor's draft kept beside an open edit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "DizEvozidiz/Extensions/Views/DizEvozidizViewChange.h"
#include "app/DateUtilities.h"
#include "app/database/database_test_support.h"
#include "app/model/ZRVEventDraft.h"
#include "app/model/ZRVEventsSummary.h"
#include "app/model/ZRVSkin.h"
#include "platform/system/this_thread.h"

namespace {

using namespace zorvel::test;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

class Events : public DatabaseTest {
 protected:
  void SetUp() override {
    bundle = writeBundle(
        dir.path(),
        Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest"), skinEntry("S2", "ocean")})}),
        Value());
    manager = open(bundle);
    ASSERT_TRUE(manager->syncSkins());
    recorder = std::make_unique<UpdateRecorder>(manager);
    ASSERT_TRUE(recorder->waitForNextUpdate());  // the catalogue's commit
    recorder->entries.clear();
  }

  std::uint64_t commits() const { return manager->database()->snapshot(); }
  const DizEvozidizConnection::Ptr& background() const { return manager->backgroundDatabaseConnection(); }
  std::vector<std::string> activeOnMain() {
    return keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsActiveGroup);
  }
  // The single event stored in the state; fails the test when there is not exactly one.
  std::shared_ptr<ZRVEvent> onlyEventInState(std::uint64_t state) {
    std::vector<std::shared_ptr<ZRVEvent>> found;
    for (const auto& [key, event] : storedEvents(background()))
      if (event->state() == state) found.push_back(event);
    EXPECT_EQ(found.size(), 1u) << "events in state " << state;
    return found.empty() ? nullptr : found.front();
  }
  std::shared_ptr<ZRVEventsSummary> summary() {
    std::shared_ptr<ZRVEventsSummary> result;
    bool returned = false;
    manager->eventsSummaryWithBlock([&](const std::shared_ptr<ZRVEventsSummary>& s) {
      EXPECT_TRUE(returned) << "the block ran before eventsSummaryWithBlock returned";
      EXPECT_TRUE(platform::isMainThread());
      result = s;
    });
    returned = true;
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return result != nullptr; }, 10));
    return result;
  }
  // The view's row changes of events in the commit of one store notification.
  static std::vector<std::pair<std::int64_t, std::string>> eventRowChanges(const platform::NotificationPtr& n) {
    std::vector<std::pair<std::int64_t, std::string>> changes;
    for (const Value& change : n->userInfo()["extensions"][ZRVEventsViewName]["changes"].asArray())
      if (auto row = change.as<DizEvozidizViewRowChange>())
        changes.emplace_back(row->type(), row->collectionKey()->key());
    return changes;
  }

  platform::BundlePtr bundle;
  ZRVDatabaseManager::Ptr manager;
  std::unique_ptr<UpdateRecorder> recorder;
};

// The store's side of adding an event: the user presses add, the list shows the new event at the
// top, the user confirms it, the view files it by date and the index counts it as active.
TEST_F(Events, AddingAnEventFromPressingAddToConfirmingIt) {
  const std::string soon = [&] {
    auto event = makeEvent(ZRVEventStateActive, localDate(2024, 5, 20), "soon");
    EXPECT_TRUE(manager->saveEvent(event));
    return *event->uuid();
  }();
  const std::string later = [&] {
    auto event = makeEvent(ZRVEventStateActive, localDate(2024, 9, 1), "later");
    EXPECT_TRUE(manager->saveEvent(event));
    return *event->uuid();
  }();
  ASSERT_TRUE(recorder->waitForDidUpdates(2));

  // (1) Add: one commit storing a new event being added, today at midnight with the seconds kept,
  // wearing one of the catalogue's skins.
  std::uint64_t before = commits();
  ASSERT_TRUE(manager->addEvent());
  EXPECT_EQ(commits(), before + 1);
  auto added = onlyEventInState(ZRVEventStateAdding);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->date(), localDate(2024, 5, 10, 0, 0, 27));
  EXPECT_EQ(added->createdAt(), clock.now());
  EXPECT_THAT(added->skinId().value_or("none"), testing::AnyOf("S1", "S2"));
  EXPECT_TRUE(added->isImmutable());
  EXPECT_FALSE(manager->isAnyAddingEvent());  // the main connection has not moved yet

  // (2) After the Did-update the main connection shows it at the top of the active group.
  ASSERT_TRUE(recorder->waitForNextUpdate());
  ASSERT_EQ(recorder->entries.back().changes.size(), 1u);
  EXPECT_THAT(eventRowChanges(recorder->entries.back().changes[0]),
              ElementsAre(std::pair{std::int64_t{DizViewChangeInsert}, *added->uuid()}));
  EXPECT_THAT(activeOnMain(), ElementsAre(*added->uuid(), soon, later));
  EXPECT_TRUE(manager->isAnyAddingEvent());
  EXPECT_TRUE(manager->isAnyEditingAddingEvent());
  ASSERT_EQ(manager->skinForEvent(*added)->uuid(), added->skinId());

  // (3)-(4) Confirmed with a name, a date in the future and another skin: the editor's copy is
  // stored as active with a fresh creation date, in one commit.
  clock.advance(90);
  auto edited = std::static_pointer_cast<ZRVEvent>(added->copy());
  edited->setName("Concert");
  edited->setDate(localDate(2024, 6, 15, 20));
  edited->setSkinId("S2");
  edited->setState(ZRVEventStateActive);
  edited->setCreatedAt(clock.now());
  before = commits();
  ASSERT_TRUE(manager->saveEvent(edited));
  EXPECT_EQ(commits(), before + 1);

  // (5) The view files it among the active events by date, the index counts it as active.
  ASSERT_TRUE(recorder->waitForNextUpdate());
  EXPECT_THAT(activeOnMain(), ElementsAre(soon, *added->uuid(), later));
  EXPECT_FALSE(manager->isAnyAddingEvent());
  EXPECT_FALSE(manager->isAnyEditingAddingEvent());
  auto stored = storedObject<ZRVEvent>(manager->mainDatabaseConnection(), *added->uuid(), ZRVEventsCollection);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "Concert");
  EXPECT_EQ(stored->state(), ZRVEventStateActive);
  EXPECT_EQ(stored->skinId(), "S2");
  EXPECT_EQ(stored->createdAt(), clock.now());
  auto counts = summary();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->activeEventsCount(), 3);
  EXPECT_EQ(counts->completeEventsCount(), 0);
  EXPECT_EQ(counts->archiveEventsCount(), 0);

  // Its date passes: completed, it moves to the complete group.
  ASSERT_TRUE(manager->setState(ZRVEventStateComplete, *stored));
  ASSERT_TRUE(recorder->waitForNextUpdate());
  EXPECT_THAT(activeOnMain(), ElementsAre(soon, later));
  EXPECT_THAT(keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsCompleteGroup),
              ElementsAre(*added->uuid()));
  EXPECT_EQ(summary()->completeEventsCount(), 1);
}

TEST_F(Events, AddingReturnsTheEditedEventToActiveAndDropsTheOneBeingAdded) {
  auto editing = makeEvent(ZRVEventStateEditing, localDate(2024, 6, 1), "open in the editor");
  editing->setLink("https://example.org");
  auto complete = makeEvent(ZRVEventStateComplete, localDate(2024, 1, 1));
  auto archived = makeEvent(ZRVEventStateArchived, localDate(2023, 1, 1));
  for (const auto& event : {editing, complete, archived}) ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(manager->addEvent());
  auto firstAdded = onlyEventInState(ZRVEventStateAdding);
  ASSERT_TRUE(recorder->waitForDidUpdates(4));

  const std::uint64_t before = commits();
  ASSERT_TRUE(manager->addEvent());
  EXPECT_EQ(commits(), before + 1);
  auto events = storedEvents(background());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events.contains(*firstAdded->uuid()));
  // The edited event is back to active with everything else as it was.
  EXPECT_EQ(events[*editing->uuid()]->state(), ZRVEventStateActive);
  EXPECT_EQ(events[*editing->uuid()]->name(), "open in the editor");
  EXPECT_EQ(events[*editing->uuid()]->link(), "https://example.org");
  EXPECT_EQ(events[*complete->uuid()]->state(), ZRVEventStateComplete);
  EXPECT_EQ(events[*archived->uuid()]->state(), ZRVEventStateArchived);
  auto secondAdded = onlyEventInState(ZRVEventStateAdding);
  ASSERT_TRUE(secondAdded);

  // In that one commit the view removed the first new event and inserted the second.
  ASSERT_TRUE(recorder->waitForNextUpdate());
  ASSERT_EQ(recorder->entries.back().changes.size(), 1u);
  std::multiset<std::pair<std::int64_t, std::string>> insertsAndDeletes;
  for (const auto& change : eventRowChanges(recorder->entries.back().changes[0]))
    if (change.first == DizViewChangeInsert || change.first == DizViewChangeDelete) insertsAndDeletes.insert(change);
  EXPECT_THAT(insertsAndDeletes,
              UnorderedElementsAre(std::pair{std::int64_t{DizViewChangeDelete}, *firstAdded->uuid()},
                                   std::pair{std::int64_t{DizViewChangeInsert}, *secondAdded->uuid()}));
  EXPECT_EQ(activeOnMain().front(), *secondAdded->uuid());
}

// The launch looks for an edit left open among every stored event, whatever group it sits in.
TEST_F(Events, TheEventsBeingAddedOrEditedAreFoundAmongAllStates) {
  struct Case {
    const char* label;
    std::uint64_t state;
    bool found;
  };
  const Case cases[] = {{"adding", ZRVEventStateAdding, true},
                        {"editing", ZRVEventStateEditing, true},
                        {"active", ZRVEventStateActive, false},
                        {"complete", ZRVEventStateComplete, false},
                        {"archived", ZRVEventStateArchived, false}};
  std::set<std::string> expected;
  std::map<std::string, std::string> labels;
  for (const Case& c : cases) {
    auto event = makeEvent(c.state, localDate(2024, 6, 1), c.label);
    ASSERT_TRUE(manager->saveEvent(event)) << c.label;
    labels[*event->uuid()] = c.label;
    if (c.found) expected.insert(*event->uuid());
  }
  ASSERT_TRUE(recorder->waitForDidUpdates(std::size(cases)));
  std::set<std::string> found;
  for (const auto& event : manager->editingAddingEvents()) {
    ASSERT_TRUE(event->uuid());
    EXPECT_TRUE(found.insert(*event->uuid()).second) << "twice: " << labels[*event->uuid()];
    EXPECT_EQ(event->name(), std::optional<std::string>(labels[*event->uuid()])) << "read with its stored values";
  }
  EXPECT_EQ(found, expected);

  ASSERT_TRUE(manager->dropAllEditingAddingEvents());
  ASSERT_TRUE(recorder->waitForNextUpdate());
  EXPECT_TRUE(manager->editingAddingEvents().empty());
}

TEST_F(Events, DroppingPendingEventsInATransactionOfItsOwn) {
  auto editing = makeEvent(ZRVEventStateEditing, localDate(2024, 6, 1));
  auto active = makeEvent(ZRVEventStateActive, localDate(2024, 7, 1));
  for (const auto& event : {editing, active}) ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(manager->addEvent());
  ASSERT_TRUE(recorder->waitForDidUpdates(3));
  EXPECT_TRUE(manager->isAnyEditingAddingEvent());

  const std::uint64_t before = commits();
  ASSERT_TRUE(manager->dropAllEditingAddingEvents());
  EXPECT_EQ(commits(), before + 1);
  auto events = storedEvents(background());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[*editing->uuid()]->state(), ZRVEventStateActive);
  EXPECT_EQ(events[*active->uuid()]->state(), ZRVEventStateActive);
  ASSERT_TRUE(recorder->waitForNextUpdate());
  EXPECT_FALSE(manager->isAnyEditingAddingEvent());

  // Nothing pending: nothing to commit.
  ASSERT_TRUE(manager->dropAllEditingAddingEvents());
  EXPECT_EQ(commits(), before + 1);
}

TEST_F(Events, ChangingTheStateOfAnOutdatedCopyChangesOnlyTheState) {
  auto event = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1), "first name");
  ASSERT_TRUE(manager->saveEvent(event));
  auto outdated = std::static_pointer_cast<ZRVEvent>(event->copy());
  auto renamed = std::static_pointer_cast<ZRVEvent>(event->copy());
  renamed->setName("second name");
  renamed->setDate(localDate(2024, 6, 2));
  ASSERT_TRUE(manager->saveEvent(renamed));

  const std::uint64_t before = commits();
  ASSERT_TRUE(manager->setState(ZRVEventStateArchived, *outdated));
  EXPECT_EQ(commits(), before + 1);
  auto stored = storedObject<ZRVEvent>(background(), *event->uuid(), ZRVEventsCollection);
  EXPECT_EQ(stored->state(), ZRVEventStateArchived);
  EXPECT_EQ(stored->name(), "second name");
  EXPECT_EQ(stored->date(), localDate(2024, 6, 2));
  EXPECT_EQ(outdated->state(), ZRVEventStateActive);  // the caller's object is not touched
}

TEST_F(Events, AMissingEventIsNeitherChangedNorDeletedAndNothingIsCommitted) {
  auto never = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1));
  const std::uint64_t before = commits();
  EXPECT_TRUE(manager->setState(ZRVEventStateComplete, *never));
  EXPECT_TRUE(manager->deleteEvent(*never));
  EXPECT_EQ(commits(), before);
  EXPECT_TRUE(storedEvents(background()).empty());

  ASSERT_TRUE(manager->saveEvent(never));
  ASSERT_TRUE(manager->deleteEvent(*never));
  EXPECT_EQ(commits(), before + 2);
  EXPECT_TRUE(storedEvents(background()).empty());
}

TEST_F(Events, CountsByStateLeaveEventsBeingAddedOut) {
  for (std::uint64_t state : {0, 1, 2, 2, 3, 4})
    ASSERT_TRUE(manager->saveEvent(makeEvent(state, localDate(2024, 6, 1))));
  auto counts = summary();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->completeEventsCount(), 1);
  EXPECT_EQ(counts->activeEventsCount(), 3);
  EXPECT_EQ(counts->archiveEventsCount(), 1);
}

TEST_F(Events, WithoutAnySkinANewEventWearsNone) {
  // A catalogue that lost all its skins (or never had any).
  auto empty = writeBundle(dir.path(), Value(ValueArray{}), Value());
  TempDir other;
  ZRVDatabaseManagerSetup setup;
  setup.directory = other / "data";
  setup.bundle = empty;
  auto bare = ZRVDatabaseManager::create(setup);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->syncSkins());
  EXPECT_EQ(bare->randomSkin(), nullptr);
  ASSERT_TRUE(bare->addEvent());
  auto events = storedEvents(bare->backgroundDatabaseConnection());
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events.begin()->second;
  EXPECT_EQ(event->state(), ZRVEventStateAdding);
  EXPECT_EQ(event->skinId(), std::nullopt);
  EXPECT_EQ(bare->skinForEvent(*event), nullptr);
}

// ---- The editor's draft ----

// Every draft stored, by key, as the newest commit holds them.
std::map<std::string, std::shared_ptr<ZRVEventDraft>> storedDrafts(const DizEvozidizConnection::Ptr& connection) {
  std::map<std::string, std::shared_ptr<ZRVEventDraft>> drafts;
  connection->readWithBlock([&](DizEvozidizReadTransaction& t) {
    t.enumerateKeysAndObjectsInCollection(ZRVDraftsCollection, [&](const std::string& key, const Value& v, bool&) {
      drafts[key] = v.as<ZRVEventDraft>();
    });
  });
  return drafts;
}

// What a user typed into the editor of `event` and has not saved: a name, a link, a date being
// typed, an hour the field refused.
std::shared_ptr<ZRVEventDraft> typedDraft(const ZRVEvent& event) {
  auto draft = ZRVEventDraft::draftOfEvent(event);
  draft->setName("Typed, not saved");
  draft->setLink("https://example.org/typed");
  draft->setLinkText("example.org/typed");
  draft->setDateText("2031-02-03");
  draft->setHourText("25");
  draft->setMinuteText("7");
  return draft;
}

// The keys of every row the events view lists, in all its groups.
std::size_t eventRowsListed(const DizEvozidizConnection::Ptr& connection) {
  std::size_t rows = 0;
  for (std::string_view group : {ZRVEventsCompleteGroup, ZRVEventsActiveGroup, ZRVEventsArchivedGroup})
    rows += keysInGroup(connection, ZRVEventsViewName, group).size();
  return rows;
}

// A draft is kept only while its event is open in the editor, is never listed, indexed or counted
// as an event, and goes in the commit that ends its edit, however the edit ends.
TEST_F(Events, TheEditorsDraftIsKeptWhileItsEditIsOpenAndGoesInTheCommitThatEndsIt) {
  using End = std::function<bool(ZRVDatabaseManager&, const ZRVEvent& open)>;
  const End save = [](ZRVDatabaseManager& m, const ZRVEvent& open) {
    auto copy = std::static_pointer_cast<ZRVEvent>(open.copy());
    copy->setName("Saved");
    copy->setState(ZRVEventStateActive);
    return m.saveEvent(copy);
  };
  struct Case {
    const char* label;
    bool adding;  // a new event, else an edit of a stored one
    End end;
  };
  const Case cases[] = {
      {"a new event saved", true, save},
      {"an edit saved", false, save},
      {"a new event cancelled", true, [](ZRVDatabaseManager& m, const ZRVEvent& e) { return m.deleteEvent(e); }},
      {"an edit cancelled", false,
       [](ZRVDatabaseManager& m, const ZRVEvent& e) { return m.setState(ZRVEventStateActive, e); }},
      {"an edited event deleted", false, [](ZRVDatabaseManager& m, const ZRVEvent& e) { return m.deleteEvent(e); }},
      {"the unsaved changes dropped", false,
       [](ZRVDatabaseManager& m, const ZRVEvent&) { return m.dropAllEditingAddingEvents(); }},
      {"another new event added", true, [](ZRVDatabaseManager& m, const ZRVEvent&) { return m.addEvent(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<ZRVEvent> open;
    if (c.adding) {
      ASSERT_TRUE(manager->addEvent());
      open = onlyEventInState(ZRVEventStateAdding);
    } else {
      auto stored = makeEvent(ZRVEventStateActive, localDate(2031, 6, 1), "Stored");
      ASSERT_TRUE(manager->saveEvent(stored));
      ASSERT_TRUE(manager->editEvent(*stored));
      open = onlyEventInState(ZRVEventStateEditing);
    }
    ASSERT_TRUE(open);
    ASSERT_TRUE(flushMainQueue());
    const std::size_t listed = eventRowsListed(manager->mainDatabaseConnection());
    const std::int64_t active = summary()->activeEventsCount();

    ASSERT_TRUE(manager->keepDraft(typedDraft(*open)));
    ASSERT_TRUE(flushMainQueue());
    auto kept = manager->draftForEvent(*open);
    ASSERT_TRUE(kept) << "no draft of the open edit";
    EXPECT_EQ(kept->name(), "Typed, not saved");
    EXPECT_EQ(kept->state(), open->state());
    EXPECT_EQ(kept->linkText(), "example.org/typed");
    EXPECT_EQ(kept->dateText(), "2031-02-03");
    EXPECT_EQ(kept->hourText(), "25");
    EXPECT_EQ(kept->minuteText(), "7");
    ASSERT_TRUE(manager->draft());
    EXPECT_EQ(manager->draft()->uuid(), open->uuid());
    // No event: the lists, the events being edited and the counts are as they were.
    EXPECT_EQ(eventRowsListed(manager->mainDatabaseConnection()), listed);
    EXPECT_EQ(manager->editingAddingEvents().size(), 1u);
    EXPECT_EQ(summary()->activeEventsCount(), active);
    EXPECT_EQ(storedEvents(background())[*open->uuid()]->name(), open->name()) << "the event keeps its values";

    const std::uint64_t before = commits();
    ASSERT_TRUE(c.end(*manager, *open));
    EXPECT_EQ(commits(), before + 1) << "the edit and its draft end in one commit";
    EXPECT_TRUE(storedDrafts(background()).empty()) << "the draft outlived its edit";
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(manager->draft(), nullptr);
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    ASSERT_TRUE(flushMainQueue());
  }
}

// No draft is kept for an event that is not open in the editor: one never opened, or an edit
// dropped a moment ago (before the main connection has moved on), as when the unsaved-data alert's
// "Ok" closes the panel. Keeping a draft replaces any other.
TEST_F(Events, NoDraftIsKeptForAnEditThatIsNotOpen) {
  auto active = makeEvent(ZRVEventStateActive, localDate(2031, 6, 1), "Never opened");
  ASSERT_TRUE(manager->saveEvent(active));
  EXPECT_TRUE(manager->keepDraft(typedDraft(*active)));
  EXPECT_TRUE(storedDrafts(background()).empty());

  ASSERT_TRUE(manager->addEvent());
  auto added = onlyEventInState(ZRVEventStateAdding);
  ASSERT_TRUE(flushMainQueue());
  ASSERT_TRUE(manager->dropAllEditingAddingEvents());
  EXPECT_TRUE(manager->isAnyEditingAddingEvent()) << "the main connection has not moved yet";
  EXPECT_TRUE(manager->keepDraft(typedDraft(*added)));
  EXPECT_TRUE(storedDrafts(background()).empty()) << "a draft of a dropped edit was kept";

  // Two edits open at once (as a file an older version left may hold): one draft, the last kept.
  auto first = makeEvent(ZRVEventStateEditing, localDate(2031, 6, 2), "first");
  auto second = makeEvent(ZRVEventStateEditing, localDate(2031, 6, 3), "second");
  for (const auto& event : {first, second}) ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(manager->keepDraft(typedDraft(*first)));
  ASSERT_TRUE(manager->keepDraft(typedDraft(*second)));
  auto drafts = storedDrafts(background());
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts.begin()->first, *second->uuid());
}

// The start drops an edit an earlier run left open and opens it again once the panel is shown: the
// drop keeps the draft, and the editor opened again on the same event (a new event added again
// under the draft's uuid, an edit opened again) finds it; a plain "+" afterwards drops it.
TEST_F(Events, TheStartsDropKeepsTheDraftForTheEditOpenedAgain) {
  for (const bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "a new event" : "an edit");
    std::shared_ptr<ZRVEvent> open;
    if (adding) {
      ASSERT_TRUE(manager->addEvent());
      open = onlyEventInState(ZRVEventStateAdding);
    } else {
      auto stored = makeEvent(ZRVEventStateActive, localDate(2031, 6, 1), "Stored");
      ASSERT_TRUE(manager->saveEvent(stored));
      ASSERT_TRUE(manager->editEvent(*stored));
      open = onlyEventInState(ZRVEventStateEditing);
    }
    ASSERT_TRUE(open);
    ASSERT_TRUE(manager->keepDraft(typedDraft(*open)));

    ASSERT_TRUE(manager->dropAllEditingAddingEvents(true));
    EXPECT_TRUE(storedDrafts(background()).contains(*open->uuid())) << "the drop at the start lost the draft";
    EXPECT_EQ(storedEvents(background()).contains(*open->uuid()), !adding);
    ASSERT_TRUE(flushMainQueue());
    EXPECT_FALSE(manager->isAnyEditingAddingEvent());

    if (adding)
      ASSERT_TRUE(manager->addEvent(*open->uuid()));
    else
      ASSERT_TRUE(manager->editEvent(*open));
    auto reopened = onlyEventInState(adding ? ZRVEventStateAdding : ZRVEventStateEditing);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->uuid(), open->uuid());
    ASSERT_TRUE(flushMainQueue());
    auto draft = manager->draftForEvent(*reopened);
    ASSERT_TRUE(draft) << "the editor opened again finds no draft";
    EXPECT_EQ(draft->name(), "Typed, not saved");

    ASSERT_TRUE(manager->addEvent());
    EXPECT_TRUE(storedDrafts(background()).empty()) << "\"+\" kept the draft of the edit it dropped";
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    ASSERT_TRUE(flushMainQueue());
  }
}

// A new event saved into a row of its own over damage leaves its first row behind, its key kept
// beside the data file. A start that finds that row as an event being added (a salvage read it)
// removes it, with any draft under its key, and never lists it as an edit: it used to be taken for
// a "+" the earlier run left open, and an empty editor opened unasked. A row under a kept key in
// another state stays, and a key whose row is gone is no longer kept. A "+" really left open is
// still an edit.
TEST_F(Events, TheStartRemovesTheRowsLeftBehindByNewEventsSavedInRowsOfTheirOwn) {
  const platform::Date ahead = localDate(2031, 6, 1);
  auto carried = makeEvent(ZRVEventStateAdding, ahead, "carried by a salvage");
  auto kept = makeEvent(ZRVEventStateActive, ahead, "stored under a kept key");
  auto leftOpen = makeEvent(ZRVEventStateAdding, ahead, "left open");
  const std::string gone = "8E1C7A52-0D4B-4F0E-9A51-5C0B8D2F6A11";
  storeObjects(manager, ZRVEventsCollection, {carried, kept, leftOpen});
  ASSERT_TRUE(background()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& transaction) {
    transaction.setObject(Value(typedDraft(*carried)), *carried->uuid(), ZRVDraftsCollection);
  }));
  const std::filesystem::path file = ZRVDatabaseManager::endedEditsPath(manager->database()->databasePath());
  {
    std::ofstream out(file);
    out << *carried->uuid() << "\n" << *kept->uuid() << "\n" << gone << "\n";
  }
  recorder.reset();
  close(manager);

  manager = open(bundle);
  ASSERT_TRUE(manager);
  const auto stored = storedEvents(background());
  EXPECT_FALSE(stored.contains(*carried->uuid())) << "the row left behind stays";
  EXPECT_FALSE(storedDrafts(background()).contains(*carried->uuid())) << "its draft stays";
  EXPECT_TRUE(stored.contains(*kept->uuid())) << "an event stored under a kept key went";
  std::vector<std::string> open;
  for (const auto& event : manager->editingAddingEvents()) open.push_back(event->uuid().value_or(""));
  EXPECT_THAT(open, ElementsAre(*leftOpen->uuid())) << "the edit left open, alone";
  EXPECT_FALSE(std::filesystem::exists(file)) << "keys are kept whose rows are gone or read otherwise";
}

// The open edit is the manager's until the person ends it: where the store, moved to a later commit
// or another file, no longer holds it being added or edited (removed, set back to active, as a copy
// put in place without it or a rolled-back carry leave it), the manager shows it as the event the
// store did not take, so that the list keeps its editor; its cancel lets it go. The list used to
// ask the store, find no edit, and empty the editor.
TEST_F(Events, TheOpenEditOutlivesAStoreThatNoLongerHoldsIt) {
  const struct {
    const char* label;
    bool adding;
    std::uint64_t shownAs;
  } cases[] = {{"a new event removed", true, ZRVEventStateAdding},
               {"an edited event set back to active", false, ZRVEventStateEditing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stored = makeEvent(ZRVEventStateActive, localDate(2031, 6, 1), "Stored");
    ASSERT_TRUE(manager->saveEvent(stored));
    ASSERT_TRUE(c.adding ? manager->addEvent() : manager->editEvent(*stored));
    ASSERT_TRUE(flushMainQueue());
    const std::shared_ptr<ZRVEvent> open = manager->openEdit();
    ASSERT_TRUE(open) << "no open edit";
    const std::string key = *open->uuid();
    EXPECT_FALSE(manager->unstoredEvent());

    // Another writer takes the edit out of the store.
    ASSERT_TRUE(background()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& transaction) {
      if (c.adding) {
        transaction.removeObjectForKey(key, ZRVEventsCollection);
      } else {
        transaction.setObject(Value(stored), key, ZRVEventsCollection);
      }
    }));
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(manager->openEdit(), open) << "the open edit went with the store's";
    const std::shared_ptr<ZRVEvent> shown = manager->unstoredEvent();
    ASSERT_TRUE(shown) << "nothing keeps the editor's event";
    EXPECT_EQ(shown->uuid(), open->uuid());
    EXPECT_EQ(shown->state(), c.shownAs);
    EXPECT_TRUE(manager->isAnyEditingAddingEvent());

    // The person's cancel ends it.
    EXPECT_TRUE(c.adding ? manager->deleteEvent(*open) : manager->setState(ZRVEventStateActive, *open));
    EXPECT_FALSE(manager->openEdit());
    EXPECT_FALSE(manager->unstoredEvent());
    ASSERT_TRUE(flushMainQueue());
    EXPECT_FALSE(manager->isAnyEditingAddingEvent());
  }
}

}  // namespace
