// Failures the user must hear of: a write the store refuses (its connection made read-only, as a
// read-only data folder makes it) is answered false and posted with what failed, on which file and
// why; a damaged database file that the store moves aside is noted with the place of its copy.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/page_damage_test_support.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/database/damaged_file_support.h"
#include "app/database/database_test_support.h"
#include "app/model/ZRVCollection.h"
#include "app/model/ZRVEventDraft.h"
#include "app/model/ZRVEventsSummary.h"
#include "support/file_text.h"

namespace {

using namespace zorvel::test;

// Runs one statement through SQLite on a file the store does not hold open; the rows it changed,
// or -1 where it failed.
int changeThroughSqlite(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
      changed = sqlite3_changes(db);
    else
      ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return changed;
}

// Records the manager's refused-write notifications. Main thread.
class RefusalRecorder {
 public:
  explicit RefusalRecorder(const ZRVDatabaseManager::Ptr& manager) {
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerWriteFailedNotification), manager, nullptr,
        [this](const platform::NotificationPtr& n) { notifications.push_back(n); });
  }
  ~RefusalRecorder() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  RefusalRecorder(const RefusalRecorder&) = delete;
  RefusalRecorder& operator=(const RefusalRecorder&) = delete;
  std::vector<platform::NotificationPtr> notifications;

 private:
  platform::NotificationCenter::ObserverToken token_;
};

// Counts the manager's notifications that its event the store did not take changed. Main thread.
class UnstoredRecorder {
 public:
  explicit UnstoredRecorder(const ZRVDatabaseManager::Ptr& manager) {
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerUnstoredEventDidChangeNotification), manager, nullptr,
        [this](const platform::NotificationPtr&) { ++changes; });
  }
  ~UnstoredRecorder() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  UnstoredRecorder(const UnstoredRecorder&) = delete;
  UnstoredRecorder& operator=(const UnstoredRecorder&) = delete;
  int changes = 0;

 private:
  platform::NotificationCenter::ObserverToken token_;
};

// The background connection answers every write with SQLite's read-only refusal from now on.
void makeWritesRefused(const ZRVDatabaseManager::Ptr& manager) {
  const auto& connection = manager->backgroundDatabaseConnection();
  int result = SQLITE_ERROR;
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    result = sqlite3_exec(DizInternal(*connection).db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
  });
  ASSERT_EQ(result, SQLITE_OK);
}

class RefusedWrites : public DatabaseTest {};

TEST_F(RefusedWrites, AWriteTheUserAskedForIsAnsweredFalseAndPostedWithWhatWhereAndWhy) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  auto kept = platform::make<ZRVEvent>();
  kept->setName("kept");
  kept->setState(ZRVEventStateActive);
  // A new event left in the editor: something for dropping the unsaved changes to write.
  auto unsaved = platform::make<ZRVEvent>();
  unsaved->setName("unsaved");
  storeObjects(manager, ZRVEventsCollection, {kept, unsaved});
  ASSERT_TRUE(flushMainQueue());
  makeWritesRefused(manager);
  const std::string file = manager->database()->databasePath();

  struct Case {
    const char* label;
    std::function<bool()> write;
    const char* action;
    const char* told;  // what the user reads first
  };
  const std::vector<Case> cases = {
      // (The editor opens all the same, on the event kept in memory.)
      {"+", [&] { return manager->addEvent(); }, "adding an event",
       "The new event is open for editing, but it is not stored: "},
      {"save", [&] { return manager->saveEvent(std::static_pointer_cast<ZRVEvent>(kept->copy())); }, "saving the event",
       "The event was not saved: "},
      {"edit", [&] { return manager->editEvent(*kept); }, "opening the event for editing",
       "The event is open for editing, but its changes are not stored: "},
      {"archive", [&] { return manager->setState(ZRVEventStateArchived, *kept); }, "changing the event",
       "The change to the event was not saved: "},
      {"delete", [&] { return manager->deleteEvent(*kept); }, "deleting the event", "The event was not deleted: "},
      {"drop the unsaved", [&] { return manager->dropAllEditingAddingEvents(); }, "dropping the unsaved changes",
       "The unsaved changes were not dropped: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RefusalRecorder refusals(manager);
    EXPECT_FALSE(c.write()) << "a refused write is no success";
    ASSERT_EQ(refusals.notifications.size(), 1u);
    const platform::NotificationPtr& n = refusals.notifications[0];
    EXPECT_EQ(n->object(), manager);
    EXPECT_EQ(n->userInfo()[ZRVDatabaseManagerActionKey].asString(), c.action);
    EXPECT_EQ(n->userInfo()[ZRVDatabaseManagerPathKey].asString(), file);
    auto error = n->userInfo()[ZRVDatabaseManagerErrorKey].as<platform::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ZRVDatabaseManagerErrorDomain);
    EXPECT_EQ(error->code(), ZRVDatabaseManagerErrorWrite);
    const std::string text = error->localizedDescription();
    EXPECT_NE(text.find(file), std::string::npos) << text;
    EXPECT_EQ(text.rfind(std::string(c.told) + "the data file cannot be written (it, or its folder, is read-only).", 0),
              0u)
        << text;
    // The store's own words stay out of what the user reads (they are logged, and underneath).
    for (const char* internal : {"Statement", "readonly database", "SQLite", "transaction", ": 8"})
      EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in: " << text;
    ASSERT_TRUE(error->underlyingError()) << "the store's error underneath";
    EXPECT_NE(error->underlyingError()->localizedDescription().find("readonly"), std::string::npos);
  }
  // Nothing changed.
  auto after = storedEvents(manager->backgroundDatabaseConnection());
  ASSERT_EQ(after.size(), 2u);
  ASSERT_TRUE(after.contains(*kept->uuid()) && after.contains(*unsaved->uuid()));
  EXPECT_EQ(after.at(*kept->uuid())->state(), ZRVEventStateActive);
  EXPECT_EQ(after.at(*kept->uuid())->name(), std::optional<std::string>("kept"));
  EXPECT_EQ(after.at(*unsaved->uuid())->state(), ZRVEventStateAdding);
  EXPECT_FALSE(manager->unstoredEvent()) << "the drop of the unsaved changes left an event for the editor";
}

// The first "+" or pencil the store refuses, for a reason nobody was told yet (a moved folder, a
// read-only file met for the first time), opens its editor as every later one does: the event is
// kept for it (and is the open edit), and the refusal is posted once. The first one used to open no
// editor, so the keys typed next went to "+" (the first Space opened it) or nowhere.
TEST_F(RefusedWrites, TheFirstRefusedAddOrPencilOpensItsEditorAndIsToldOnce) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  auto kept = makeEvent(ZRVEventStateActive, localDate(2030, 4, 1, 12), "kept");
  storeObjects(manager, ZRVEventsCollection, {kept});
  ASSERT_TRUE(flushMainQueue());
  makeWritesRefused(manager);
  const struct {
    const char* label;
    std::function<bool()> open;
    std::uint64_t state;
  } cases[] = {
      {"+", [&] { return manager->addEvent(); }, ZRVEventStateAdding},
      {"a pencil", [&] { return manager->editEvent(*kept); }, ZRVEventStateEditing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    RefusalRecorder refusals(manager);
    EXPECT_FALSE(c.open()) << "a refused write is no success";
    const std::shared_ptr<ZRVEvent> unstored = manager->unstoredEvent();
    ASSERT_TRUE(unstored) << "the first refusal leaves no event for the editor";
    EXPECT_EQ(unstored->state(), c.state);
    EXPECT_EQ(manager->openEdit(), unstored) << "the editor's event is not the open edit";
    EXPECT_TRUE(manager->isAnyEditingAddingEvent());
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(refusals.notifications.size(), 1u) << "the refusal is not told once";
  }
  close(manager);
}

// An open edit the store holds (a new event's, an event's opened with its pencil) dropped by "+" or
// another pencil while the data folder is away: the drop is the same write as the new edit, and the
// store refuses both. The edit stays the open edit, the store still holds it as it was, no event is
// kept unstored for a new editor, and the refusal says so (the new editor used to open over the old
// one, which stayed below it taking keys and Save). Once the folder is back the same drop goes
// through.
TEST_F(RefusedWrites, AnOpenEditWhoseDropTheStoreRefusesStaysTheOpenEdit) {
  const struct {
    const char* label;
    bool openedWithPencil;  // the edit: an event's opened with its pencil; else a new event's
    bool droppedByPencil;   // what drops it: another event's pencil; else "+"
  } cases[] = {
      {"\"+\" over a new event", false, false},
      {"\"+\" over an edit", true, false},
      {"a pencil over a new event", false, true},
      {"a pencil over an edit", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "state");
    const std::filesystem::path moved = dir / "data-moved";
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    auto first = makeEvent(ZRVEventStateActive, localDate(2030, 4, 1, 12), "first");
    auto second = makeEvent(ZRVEventStateActive, localDate(2030, 5, 1, 12), "second");
    storeObjects(manager, ZRVEventsCollection, {first, second});
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(c.openedWithPencil ? manager->editEvent(*first) : manager->addEvent());
    ASSERT_TRUE(flushMainQueue());
    const std::shared_ptr<ZRVEvent> edit = manager->openEdit();
    ASSERT_TRUE(edit);
    const std::uint64_t openState = c.openedWithPencil ? ZRVEventStateEditing : ZRVEventStateAdding;
    std::filesystem::rename(dir / "data", moved);

    platform::ErrorPtr refusal;
    EXPECT_FALSE(c.droppedByPencil ? manager->editEvent(*second, &refusal) : manager->addEvent(std::nullopt, &refusal))
        << "a refused write is no success";
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(manager->openEdit(), edit) << "the edit the store kept is no longer the open edit";
    EXPECT_FALSE(manager->unstoredEvent()) << "an event is kept for a second editor";
    ASSERT_TRUE(refusal) << "the refusal is not given to the caller";
    const std::string told = refusal->localizedDescription();
    const std::string said = c.droppedByPencil
                                 ? "The event was not opened for editing, and the event open for editing keeps its "
                                   "changes: "
                                 : "The new event was not added, and the event open for editing keeps its changes: ";
    EXPECT_TRUE(told.starts_with(said + std::string(ZRVFolderMovedReason) + ".")) << told;
    auto stored = storedEvents(manager->backgroundDatabaseConnection());
    ASSERT_TRUE(stored.contains(*edit->uuid())) << "the edit is gone from the store";
    EXPECT_EQ(stored.at(*edit->uuid())->state(), openState);
    EXPECT_EQ(stored.size(), c.openedWithPencil ? 2u : 3u) << "an event was added";

    // The folder back: the same drop goes through, and the new edit is the open one.
    std::filesystem::rename(moved, dir / "data");
    EXPECT_TRUE(c.droppedByPencil ? manager->editEvent(*second) : manager->addEvent());
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(manager->openEdit());
    EXPECT_NE(manager->openEdit()->uuid(), edit->uuid());
    stored = storedEvents(manager->backgroundDatabaseConnection());
    EXPECT_EQ(stored.contains(*edit->uuid()), c.openedWithPencil) << "the dropped edit's new event is still stored";
    if (c.openedWithPencil) EXPECT_EQ(stored.at(*edit->uuid())->state(), ZRVEventStateActive);
    close(manager);
  }
}

// A draft is what the editor held last: where the store holds one and the draft file a newer one
// (kept there while the store refused it), the newer comes back. The store's older one used to win.
TEST_F(RefusedWrites, TheDraftPutBackIsTheNewerOfTheStoresAndTheDraftFiles) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->addEvent());
  ASSERT_TRUE(flushMainQueue());
  const std::shared_ptr<ZRVEvent> edit = manager->openEdit();
  ASSERT_TRUE(edit);
  auto older = ZRVEventDraft::draftOfEvent(*edit);
  older->setName("The quick brown fox ju");
  ASSERT_TRUE(manager->keepDraft(older));
  makeWritesRefused(manager);
  auto newer = ZRVEventDraft::draftOfEvent(*edit);
  newer->setName("The quick brown fox jumps over the lazy dog");
  ASSERT_TRUE(manager->keepDraft(newer)) << "kept nowhere";
  ASSERT_TRUE(std::filesystem::exists(manager->database()->databasePath() + ".zorvel-draft"))
      << "not kept beside the file";
  ASSERT_TRUE(manager->draft());
  EXPECT_EQ(manager->draft()->name(), newer->name());
  ASSERT_TRUE(manager->draftForEvent(*edit));
  EXPECT_EQ(manager->draftForEvent(*edit)->name(), newer->name());
  manager->endOfRun();
  close(manager);

  manager = open();
  ASSERT_TRUE(manager);
  std::shared_ptr<ZRVEventDraft> back = manager->draft();
  ASSERT_TRUE(back) << "no draft at the next start";
  EXPECT_EQ(back->name(), newer->name()) << "an older draft came back";
  close(manager);
}

// The data folder moved away while the editor is open, and the program ended before it came back:
// what was typed could be kept neither in the store nor beside the file, and was gone at the next
// start, untold. It is kept in the spare folder meanwhile, comes back once the folder is back, and
// goes once the store keeps it; a drop while the folder is away keeps it from coming back.
TEST_F(RefusedWrites, ADraftTypedWhileTheDataFolderIsAwayComesBackAtTheNextStart) {
  const struct {
    const char* label;
    bool plusRefused;  // the folder moved before "+" (refused; the editor opens on an unstored event)
    bool dropped;      // the person drops the edit before the end of the run
  } cases[] = {
      {"moved after \"+\"", false, false},
      {"moved before \"+\"", true, false},
      {"moved after \"+\", then dropped", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "state");
    const std::filesystem::path moved = dir / "data-moved";
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    if (c.plusRefused) std::filesystem::rename(dir / "data", moved);
    EXPECT_NE(manager->addEvent(), c.plusRefused);
    ASSERT_TRUE(flushMainQueue());
    if (!c.plusRefused) std::filesystem::rename(dir / "data", moved);
    const std::shared_ptr<ZRVEvent> edit = c.plusRefused ? manager->unstoredEvent() : manager->openEdit();
    ASSERT_TRUE(edit);
    auto typed = ZRVEventDraft::draftOfEvent(*edit);
    typed->setName("The quick brown fox jumps over the lazy dog");
    EXPECT_TRUE(manager->keepDraft(typed)) << "kept nowhere";
    ASSERT_TRUE(manager->draft());
    EXPECT_EQ(manager->draft()->name(), typed->name());
    if (c.dropped) {
      EXPECT_FALSE(manager->dropAllEditingAddingEvents()) << "the store took the drop with its folder away";
      ASSERT_TRUE(flushMainQueue());
      for (const auto& entry : std::filesystem::directory_iterator(dir / "state"))
        EXPECT_FALSE(entry.path().string().ends_with(".zorvel-draft")) << "the dropped draft stays: " << entry.path();
    }
    manager->endOfRun();
    close(manager);

    std::filesystem::rename(moved, dir / "data");
    manager = open();
    ASSERT_TRUE(manager);
    const std::shared_ptr<ZRVEventDraft> back = manager->draft();
    if (c.dropped) {
      EXPECT_FALSE(back) << "the dropped draft came back: " << (back ? back->name().value_or("") : "");
    } else {
      ASSERT_TRUE(back) << "what was typed is gone";
      EXPECT_EQ(back->name(), typed->name());
      EXPECT_EQ(back->uuid(), edit->uuid());
      // Kept by the store from now on: the spare goes.
      ASSERT_TRUE(manager->addEvent(back->uuid()));
      ASSERT_TRUE(flushMainQueue());
      ASSERT_TRUE(manager->keepDraft(back));
      EXPECT_TRUE(std::filesystem::is_empty(dir / "state")) << "the spare draft stayed";
    }
    close(manager);
  }
}

// The data folder moved away while the editor is open: the person hears it at the first change the
// store cannot keep, once, in the words the pencil's refusal uses, and not again where "+" said it
// already; the notice goes once the folder is back. It used to be told only at Save.
TEST_F(RefusedWrites, AFolderMovedWhileTheEditorIsOpenIsToldAtTheFirstChangeNotKept) {
  const struct {
    const char* label;
    const char* opening;  // how the editor opened: "+", "+ refused" (the folder moved before) or "pencil"
    const char* firstAction;
  } cases[] = {
      {"moved after \"+\"", "+", "keeping the changes"},
      {"moved after the pencil", "pencil", "keeping the changes"},
      {"moved before \"+\"", "+ refused", "adding an event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "state");
    const std::filesystem::path moved = dir / "data-moved";
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    auto stored = makeEvent(ZRVEventStateActive, localDate(2030, 4, 1, 12), "stored");
    storeObjects(manager, ZRVEventsCollection, {stored});
    ASSERT_TRUE(flushMainQueue());
    RefusalRecorder refusals(manager);
    std::vector<platform::Value> wentThrough;
    auto center = platform::NotificationCenter::defaultCenter();
    auto token = center->addObserver(std::string(ZRVDatabaseManagerWriteWentThroughNotification), manager, nullptr,
                                     [&](const platform::NotificationPtr& n) { wentThrough.push_back(n->userInfo()); });
    const std::string opening = c.opening;
    if (opening == "+ refused") std::filesystem::rename(dir / "data", moved);
    if (opening == "pencil")
      ASSERT_TRUE(manager->editEvent(*stored));
    else
      EXPECT_EQ(manager->addEvent(), opening == "+");
    ASSERT_TRUE(flushMainQueue());
    if (opening != "+ refused") std::filesystem::rename(dir / "data", moved);
    const std::shared_ptr<ZRVEvent> edit = opening == "+ refused" ? manager->unstoredEvent() : manager->openEdit();
    ASSERT_TRUE(edit);
    for (const char* typed : {"The quick", "The quick brown fox"}) {
      auto draft = ZRVEventDraft::draftOfEvent(*edit);
      draft->setName(typed);
      EXPECT_TRUE(manager->keepDraft(draft)) << "kept nowhere";
      ASSERT_TRUE(flushMainQueue());
    }
    ASSERT_EQ(refusals.notifications.size(), 1u) << "the folder's leaving is not told once";
    const platform::Value& info = refusals.notifications[0]->userInfo();
    EXPECT_EQ(info[ZRVDatabaseManagerActionKey], platform::Value(std::string(c.firstAction)));
    EXPECT_EQ(info[ZRVDatabaseManagerEventKey], platform::Value(*edit->uuid())) << "the notice names no event";
    EXPECT_EQ(info[ZRVDatabaseManagerFolderMovedKey], platform::Value(true)) << "not told as the folder's leaving";
    auto error = info[ZRVDatabaseManagerErrorKey].as<platform::Error>();
    ASSERT_TRUE(error);
    const std::string message = error->localizedDescription();
    // What is true of the editor: open, and what it holds not stored until the folder is back. "+"
    // refused used to say "The new event was not added" over the editor it opened.
    const std::string opened = opening == "+ refused"
                                   ? "The new event is open for editing, but it is not stored: "
                                   : "The event is open for editing, but its changes are not stored: ";
    EXPECT_TRUE(message.starts_with(opened + std::string(ZRVFolderMovedReason) + ". ")) << message;
    EXPECT_NE(message.find(ZRVFolderMovedSentence), std::string::npos) << message;

    // Back: the next change the store keeps says so (the notice is withdrawn on it).
    std::filesystem::rename(moved, dir / "data");
    if (opening == "+ refused") ASSERT_TRUE(manager->addEvent(edit->uuid()));
    auto draft = ZRVEventDraft::draftOfEvent(*edit);
    draft->setName("The quick brown fox jumps");
    EXPECT_TRUE(manager->keepDraft(draft));
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(refusals.notifications.size(), 1u) << "told again once the folder was back";
    const bool saidBack = std::any_of(wentThrough.begin(), wentThrough.end(), [](const platform::Value& info) {
      return info[ZRVDatabaseManagerFolderBackKey] == platform::Value(true);
    });
    EXPECT_TRUE(saidBack) << "the folder's return is not said";
    center->removeObserver(token);
    refusals.notifications.clear();  // (they hold the manager)
    close(manager);
  }
}

// The editor the store did not take ("+" or a pencil refused while the data folder was away) dropped
// by the person (Escape, then Ok in the unsaved-data question): once the folder is back, the drop
// says that it is (the notice of its leaving goes on it), as a save or a kept change would. The drop
// made no write, so the notice stayed up over a folder long back and an editor long gone. While the
// folder is still away the drop says nothing, and the next write that goes through says it is back.
TEST_F(RefusedWrites, AnEditorTheStoreDidNotTakeDroppedOnceTheFolderIsBackSaysItIsBack) {
  const struct {
    const char* label;
    const char* opening;  // "+" or "pencil", refused
    bool backBeforeTheDrop;
  } cases[] = {
      {"\"+\" refused, dropped once the folder is back", "+", true},
      {"a pencil refused, dropped once the folder is back", "pencil", true},
      {"\"+\" refused, dropped while the folder is away", "+", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "state");
    const std::filesystem::path moved = dir / "data-moved";
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    auto stored = makeEvent(ZRVEventStateActive, localDate(2030, 4, 1, 12), "stored");
    storeObjects(manager, ZRVEventsCollection, {stored});
    ASSERT_TRUE(flushMainQueue());
    RefusalRecorder refusals(manager);
    std::vector<platform::Value> wentThrough;
    auto center = platform::NotificationCenter::defaultCenter();
    auto token = center->addObserver(std::string(ZRVDatabaseManagerWriteWentThroughNotification), manager, nullptr,
                                     [&](const platform::NotificationPtr& n) { wentThrough.push_back(n->userInfo()); });
    auto saidBack = [&] {
      return std::count_if(wentThrough.begin(), wentThrough.end(), [](const platform::Value& info) {
        return info[ZRVDatabaseManagerFolderBackKey] == platform::Value(true);
      });
    };
    const bool pencil = std::string(c.opening) == "pencil";
    std::filesystem::rename(dir / "data", moved);
    EXPECT_FALSE(pencil ? manager->editEvent(*stored) : manager->addEvent()) << "taken with the folder away";
    ASSERT_TRUE(flushMainQueue());
    const std::shared_ptr<ZRVEvent> edit = manager->unstoredEvent();
    ASSERT_TRUE(edit) << "no editor opened";
    ASSERT_EQ(refusals.notifications.size(), 1u) << "the folder's leaving is not told";
    // Typed while away: kept beside, not in the store.
    auto draft = ZRVEventDraft::draftOfEvent(*edit);
    draft->setName("The quick brown fox");
    EXPECT_TRUE(manager->keepDraft(draft)) << "kept nowhere";
    ASSERT_TRUE(flushMainQueue());

    if (c.backBeforeTheDrop) std::filesystem::rename(moved, dir / "data");
    EXPECT_TRUE(pencil ? manager->setState(ZRVEventStateActive, *edit) : manager->deleteEvent(*edit));
    ASSERT_TRUE(flushMainQueue());
    EXPECT_FALSE(manager->unstoredEvent()) << "the editor's event stays";
    EXPECT_EQ(saidBack(), c.backBeforeTheDrop ? 1 : 0)
        << (c.backBeforeTheDrop ? "the drop did not say the folder is back" : "said back while the folder is away");
    EXPECT_EQ(refusals.notifications.size(), 1u) << "the drop was told as refused";
    if (!c.backBeforeTheDrop) {
      std::filesystem::rename(moved, dir / "data");
      ASSERT_TRUE(manager->addEvent());
      ASSERT_TRUE(flushMainQueue());
      EXPECT_EQ(saidBack(), 1) << "the next write once the folder is back did not say it";
    }
    std::vector<std::shared_ptr<ZRVEvent>> left;
    for (const auto& [key, event] : storedEvents(manager->backgroundDatabaseConnection()))
      if (key != *stored->uuid() && event->state() != ZRVEventStateAdding) left.push_back(event);
    EXPECT_TRUE(left.empty()) << "the dropped edit left an event in the store";
    center->removeObserver(token);
    refusals.notifications.clear();  // (they hold the manager)
    close(manager);
  }
}

// An edit the person drops (Ok in the status item's question, "+" over it) whose drop the store
// refuses: its draft stays in the store (and the newer in the draft file), yet neither is put back,
// in this run nor at the next start. The store's used to come back.
TEST_F(RefusedWrites, AnEditDroppedWhileTheStoreRefusesWritesStaysDroppedAtTheNextStart) {
  const struct {
    const char* label;
    std::function<bool(ZRVDatabaseManager&)> drop;
  } cases[] = {
      {"dropped with every edit", [](ZRVDatabaseManager& m) { return !m.dropAllEditingAddingEvents() && !m.draft(); }},
      {"\"+\" over it", [](ZRVDatabaseManager& m) { return !m.addEvent() && !m.draft(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->addEvent());
    ASSERT_TRUE(flushMainQueue());
    auto typed = ZRVEventDraft::draftOfEvent(*manager->openEdit());
    typed->setName("The quick brown fox ju");
    ASSERT_TRUE(manager->keepDraft(typed));
    // The store keeps this one, the draft file the next (as a damaged page refuses it).
    makeWritesRefused(manager);
    typed->setName("The quick brown fox jumps");
    ASSERT_TRUE(manager->keepDraft(typed));
    {
      RefusalRecorder refusals(manager);
      EXPECT_TRUE(c.drop(*manager)) << "the drop, or what the editor would find after it";
      ASSERT_TRUE(flushMainQueue());
    }
    manager->endOfRun();
    close(manager);

    manager = open();
    ASSERT_TRUE(manager);
    const std::shared_ptr<ZRVEventDraft> back = manager->draft();
    EXPECT_FALSE(back) << "the dropped draft came back: " << (back ? back->name().value_or("") : "");
    close(manager);
  }
}

// Once the start has told that the data file cannot be written, "+" and a pencil the store refuses
// for it open the editor all the same: the manager keeps the new event (or the edit) unstored, and
// posts nothing. A save of it refused for that reason is the editor's to say (the caller takes the
// refusal, which names the file and why), not a second notice; cancelling it, or dropping the
// unsaved changes, lets it go without a write. "+" used to open no editor and bring a second
// dialog.
TEST_F(RefusedWrites, AChangeRefusedForDataToldUnwritableAtTheStartIsKeptForTheEditorAndNotPostedAgain) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  auto kept = makeEvent(ZRVEventStateActive, localDate(2030, 4, 1, 12), "kept");
  storeObjects(manager, ZRVEventsCollection, {kept});
  ASSERT_TRUE(flushMainQueue());
  makeWritesRefused(manager);
  manager->unwritableDataTold();
  const auto before = fileRows(manager->database()->databasePath());
  {
    RefusalRecorder refusals(manager);
    UnstoredRecorder unstored(manager);

    // "+": the new event is kept for the editor.
    EXPECT_FALSE(manager->addEvent()) << "a refused write is no success";
    const std::shared_ptr<ZRVEvent> added = manager->unstoredEvent();
    ASSERT_TRUE(added) << "no event for the editor";
    EXPECT_EQ(added->state(), std::uint64_t(ZRVEventStateAdding));
    EXPECT_TRUE(manager->isAnyAddingEvent());
    EXPECT_TRUE(manager->isAnyEditingAddingEvent());
    const auto open = manager->editingAddingEvents();
    EXPECT_TRUE(std::find(open.begin(), open.end(), added) != open.end());

    // Save: refused, and the caller has why; the event stays for the editor.
    auto typed = std::static_pointer_cast<ZRVEvent>(added->copy());
    typed->setName("typed");
    typed->setDate(localDate(2030, 5, 1, 12));
    typed->setState(ZRVEventStateActive);
    platform::ErrorPtr refusal;
    EXPECT_FALSE(manager->saveEvent(typed, &refusal));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->localizedDescription().rfind(
                  "The event was not saved: the data file cannot be written (it, or its folder, is read-only).", 0),
              0u)
        << refusal->localizedDescription();
    EXPECT_EQ(manager->unstoredEvent(), added);

    // Cancel (a new event is deleted): it goes, without a write.
    refusal = nullptr;
    EXPECT_TRUE(manager->deleteEvent(*added, &refusal));
    EXPECT_FALSE(refusal);
    EXPECT_FALSE(manager->unstoredEvent());
    EXPECT_FALSE(manager->isAnyEditingAddingEvent());

    // A pencil: the edit is kept; cancelling it (back to active) lets it go without a write.
    EXPECT_FALSE(manager->editEvent(*kept));
    ASSERT_TRUE(manager->unstoredEvent());
    EXPECT_EQ(manager->unstoredEvent()->uuid(), kept->uuid());
    EXPECT_EQ(manager->unstoredEvent()->state(), std::uint64_t(ZRVEventStateEditing));
    EXPECT_TRUE(manager->setState(ZRVEventStateActive, *manager->unstoredEvent()));
    EXPECT_FALSE(manager->unstoredEvent());

    // Dropping the unsaved changes (the panel closed) lets it go too.
    EXPECT_FALSE(manager->editEvent(*kept));
    ASSERT_TRUE(manager->unstoredEvent());
    EXPECT_TRUE(manager->dropAllEditingAddingEvents());
    EXPECT_FALSE(manager->unstoredEvent());

    ASSERT_TRUE(flushMainQueue());
    EXPECT_TRUE(refusals.notifications.empty()) << "told again after the start had told it";
    EXPECT_EQ(unstored.changes, 6) << "the list is not told of each change";
  }
  EXPECT_EQ(fileRows(manager->database()->databasePath()), before) << "the file was written";
  close(manager);
}

TEST_F(RefusedWrites, BackgroundWritesAreAnsweredFalseButNotPosted) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  makeWritesRefused(manager);
  RefusalRecorder refusals(manager);
  EXPECT_FALSE(manager->getCurrentReviewState()) << "no review state could be stored";
  EXPECT_TRUE(refusals.notifications.empty());
}

TEST_F(RefusedWrites, ARefusalOnAnotherThreadIsPostedOnTheMainThread) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  makeWritesRefused(manager);
  RefusalRecorder refusals(manager);
  // A save, which keeps nothing of the main thread's when it is refused ("+" keeps the event the
  // store did not take, which the main thread's list reads).
  auto event = makeEvent(ZRVEventStateActive, localDate(2030, 4, 1, 12), "saved off the main thread");
  std::thread writer([&] { EXPECT_FALSE(manager->saveEvent(event)); });
  writer.join();
  EXPECT_TRUE(refusals.notifications.empty()) << "not on the writer's thread";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !refusals.notifications.empty(); }, 10));
  EXPECT_EQ(refusals.notifications.size(), 1u);
}

// Going back from a newer version of Zorvel whose objects carry a newer model version: this code
// reads them as nothing, and used to write over them (the catalogue's merge put its own collection
// in place of the newer one) and into the file. Now nothing is written once one has been met,
// whatever asks, and a write the user asked for says why.
TEST_F(RefusedWrites, NothingIsWrittenToAFileWhoseObjectsANewerVersionWrote) {
  const auto bundle =
      writeBundle(dir.path(), Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest")})}), Value());
  ZRVDatabaseManager::Ptr manager = open(bundle);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->syncSkins());
  auto collection = platform::make<ZRVCollection>();
  collection->setUuid("C1");
  collection->setName("Nature, as the newer version keeps it");
  auto event = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1), "from the newer version");
  ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(platform::make<NewerVersionOf>(collection)), "C1", ZRVCollectionsCollection);
    t.setObject(Value(platform::make<NewerVersionOf>(event)), *event->uuid(), ZRVEventsCollection);
  }));
  const std::filesystem::path file = manager->database()->databasePath();
  close(manager);
  const std::vector<std::string> before = fileRows(file);

  manager = open(bundle);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->syncSkins()) << "the catalogue's merge wrote over the newer collection";
  EXPECT_TRUE(manager->hasMetObjectsOfANewerVersion());
  {
    // (The notifications it keeps hold the manager.)
    RefusalRecorder refusals(manager);
    EXPECT_FALSE(manager->addEvent()) << "an event was added to the newer file";
    ASSERT_EQ(refusals.notifications.size(), 1u);
    auto error = refusals.notifications[0]->userInfo()[ZRVDatabaseManagerErrorKey].as<platform::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(),
              "The new event is open for editing, but it is not stored: " + std::string(ZRVNewerVersionReason) +
                  ". Zorvel keeps its data in \"" + file.string() + "\".");
    EXPECT_TRUE(manager->unstoredEvent()) << "no editor opened, which the words say is open";
  }
  EXPECT_FALSE(manager->getCurrentReviewState()) << "no review state is stored either";
  // Nor does a connection of the store's that is not the manager's (cloud sync writes through one
  // of its own).
  platform::ErrorPtr refused;
  EXPECT_FALSE(manager->database()->newConnection()->readWriteWithBlock(
      [](DizEvozidizReadWriteTransaction& t) { t.setObject(Value("a change token"), "token", "cloud"); }, &refused));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), DizEvozidizErrorWritesRefused);
  EXPECT_EQ(refused->localizedDescription(), std::string(ZRVNewerVersionReason));
  close(manager);
  EXPECT_EQ(fileRows(file), before);
}

// Damage written while no store had the file is met here by the reads (and acted on at the next
// start), as it is in a file past the size the start checks: the store's setting aside of it at the
// start is off. (With it on, the start sets such a file aside: see the damage table.)
class DamagedFile : public DatabaseTest {
 protected:
  ZRVDatabaseManager::Ptr open(platform::BundlePtr bundle = nullptr) {
    ZRVDatabaseManagerSetup setup;
    setup.bundle = std::move(bundle);
    return openWith(std::move(setup));
  }
  ZRVDatabaseManager::Ptr openWith(ZRVDatabaseManagerSetup setup) {
    if (!setup.options) {
      setup.options = ZRVDatabaseManager::storeOptions();
      setup.options->setAsideFileDamagedWhileClosed = false;
    }
    return DatabaseTest::openWith(std::move(setup));
  }
};

TEST_F(DamagedFile, TheCopyTheStoreSetAsideIsNotedOnlyByTheOpeningThatMadeIt) {
  // A sound first run.
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->damagedFileCopy()) << "a new file is no damaged one";
  const std::filesystem::path file = manager->database()->databasePath();
  close(manager);
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->damagedFileCopy()) << "a sound file is no damaged one";
  close(manager);

  // A copy left by an earlier accident stays out of it; the file damaged now goes to the next name.
  std::ofstream(file.string() + ".0.corrupt") << "an older copy";
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');
  manager = open();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->damagedFileCopy());
  EXPECT_EQ(*manager->damagedFileCopy(), std::filesystem::path(file.string() + ".1.corrupt"));
  EXPECT_TRUE(std::filesystem::exists(*manager->damagedFileCopy()));
  EXPECT_TRUE(storedEvents(manager->backgroundDatabaseConnection()).empty()) << "a new, empty file";
  close(manager);

  // The next start opens the new file as it is: nothing is set aside again; the notice not read
  // yet names the copy that opening made.
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->database()->damagedFileSalvage()) << "the new file was set aside";
  ASSERT_TRUE(manager->damagedFileCopy()) << "the unread notice is not shown again";
  EXPECT_EQ(*manager->damagedFileCopy(), std::filesystem::path(file.string() + ".1.corrupt"));
  manager->damageTold();
  close(manager);

  // Once it is read: nothing to tell any more.
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->damagedFileCopy());
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".2.corrupt"));
}

// Records the manager's damaged-file notifications. Main thread.
class DamageRecorder {
 public:
  explicit DamageRecorder(const ZRVDatabaseManager::Ptr& manager) {
    token_ = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerDamagedFileNotification), manager, nullptr,
        [this](const platform::NotificationPtr& n) { notifications.push_back(n); });
  }
  ~DamageRecorder() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }
  DamageRecorder(const DamageRecorder&) = delete;
  DamageRecorder& operator=(const DamageRecorder&) = delete;
  std::vector<platform::NotificationPtr> notifications;

 private:
  platform::NotificationCenter::ObserverToken token_;
};

std::set<std::string> storedEventKeys(const ZRVDatabaseManager::Ptr& manager) {
  std::set<std::string> keys;
  manager->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& t) {
    for (const std::string& key : t.allKeysInCollection(ZRVEventsCollection)) keys.insert(key);
  });
  return keys;
}

// `count` events, numbered from `first`, not yet stored.
std::vector<std::shared_ptr<ZRVModelObject>> numberedEvents(int count, int first) {
  std::vector<std::shared_ptr<ZRVModelObject>> made;
  for (int i = 0; i < count; ++i)
    made.push_back(
        makeEvent(ZRVEventStateActive, localDate(2030, 1, 1 + i % 28, 12), "event " + std::to_string(first + i)));
  return made;
}

// A store of a few hundred events, damaged where a disk or a stray write may hit it; then a start
// and a restart. The user is told (at the start when the opening finds the damage, else as soon as
// a read meets it and again, with what was recovered, at the restart), the copy keeps its WAL, and
// the new file holds at least the events the sqlite3 shell still reads from the copy, and every
// event whose leaf page is intact (the shell reads none below a damaged header or interior page).
TEST_F(DamagedFile, WhatTheShellReadsFromTheCopyIsCarriedIntoTheNewFileAndTold) {
  ASSERT_TRUE(haveSqliteShell()) << "the sqlite3 shell is missing: scripts/install-deps.sh installs it";
  enum class Where { HeaderPage, LeafPage, InteriorPage, Wal };
  struct Case {
    const char* label;
    Where where;
    bool foundAtOpening;  // else by the first read that meets it
  };
  const Case cases[] = {
      {"the header page", Where::HeaderPage, true},
      {"a leaf page of the rows", Where::LeafPage, false},
      {"the interior page of the rows", Where::InteriorPage, false},
      {"the WAL", Where::Wal, true},
  };
  constexpr int kEvents = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path folder = dir / c.label;
    ZRVDatabaseManagerSetup setup;
    setup.directory = folder;
    setup.options = ZRVDatabaseManager::storeOptions();
    setup.options->setAsideFileDamagedWhileClosed = false;  // as the fixture's (see above)
    auto openHere = [&] {
      platform::ErrorPtr error;
      ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
      EXPECT_TRUE(manager) << (error ? error->description() : "");
      EXPECT_TRUE(flushMainQueue());
      return manager;
    };

    // The events, in commits of ten; then the application ends.
    ZRVDatabaseManager::Ptr manager = openHere();
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    for (int batch = 0; batch < kEvents / 10; ++batch) {
      std::vector<std::shared_ptr<ZRVModelObject>> events;
      for (int i = 0; i < 10; ++i)
        events.push_back(
            makeEvent(ZRVEventStateActive, localDate(2030, 1, 1 + i, 12), "event " + std::to_string(batch * 10 + i)));
      storeObjects(manager, ZRVEventsCollection, events);
    }
    ASSERT_EQ(storedEventKeys(manager).size(), std::size_t(kEvents));
    close(manager);

    // The events the file holds before the damage (with the WAL's commits below, for the WAL).
    std::int64_t highest = 0;  // every rowid the file may hold
    auto eventKeysIn = [&](sqlite3* db) {
      std::set<std::string> keys;
      sqlite3_stmt* s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT max(rowid) + 50 FROM database2;", -1, &s, nullptr), SQLITE_OK);
      if (sqlite3_step(s) == SQLITE_ROW) highest = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
      EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key FROM database2 WHERE collection = 'Events';", -1, &s, nullptr),
                SQLITE_OK);
      while (sqlite3_step(s) == SQLITE_ROW) keys.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      sqlite3_finalize(s);
      return keys;
    };
    std::set<std::string> written;
    if (c.where == Where::Wal) {
      // A run that ended without its WAL checkpointed (a crash, a power cut) left commits there:
      // more events, each commit in frames of its own.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      int unused = 0;
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
      sqlite3_wal_autocheckpoint(db, 0);
      for (int batch = 0; batch < 20; ++batch) {
        const std::string sql =
            "INSERT INTO database2 (collection, key, data) SELECT collection, key || '-wal" + std::to_string(batch) +
            "', data FROM database2 WHERE collection = 'Events' AND rowid % 20 = " + std::to_string(batch) + ";";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      }
      written = eventKeysIn(db);
      sqlite3_close(db);
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      written = eventKeysIn(db);
      sqlite3_close(db);
    }
    std::int64_t cellsOnDamagedLeaf = 0;

    const std::string wal = file.string() + "-wal";
    switch (c.where) {
      case Where::HeaderPage:
        scramble(file, 0, 100);
        break;
      case Where::LeafPage: {
        const TablePages leaves = pagesOfTable(file, "database2", "leaf");
        ASSERT_GT(leaves.pages.size(), 10u);
        const std::int64_t leaf = leaves.pages[leaves.pages.size() / 2];
        cellsOnDamagedLeaf = cellsOnPage(file, leaf);
        ASSERT_GT(cellsOnDamagedLeaf, 0);
        scramble(file, (leaf - 1) * leaves.pageSize, leaves.pageSize);
        break;
      }
      case Where::InteriorPage: {
        const TablePages interior = pagesOfTable(file, "database2", "internal");
        ASSERT_FALSE(interior.pages.empty());
        scramble(file, (interior.pages.front() - 1) * interior.pageSize, interior.pageSize);
        break;
      }
      case Where::Wal: {
        ASSERT_TRUE(std::filesystem::exists(wal));
        const auto size = std::int64_t(std::filesystem::file_size(wal));
        ASSERT_GT(size, 64 * 1024) << "the commits are in the WAL";
        std::filesystem::remove(file.string() + "-shm");
        scramble(wal, size / 3, 16 * 1024);
        break;
      }
    }

    // What the WAL holds when the application starts: it goes with the copy as it is.
    std::optional<std::string> walBefore;
    if (std::filesystem::exists(wal)) walBefore = readFileText(wal);

    // The start.
    {
      manager = openHere();
      ASSERT_TRUE(manager);
      DamageRecorder damage(manager);
      EXPECT_EQ(manager->damagedFileCopy().has_value(), c.foundAtOpening);
      if (!c.foundAtOpening) {
        // The list reads the rows: the first read that meets the damage tells, once.
        EXPECT_LT(storedEvents(manager->backgroundDatabaseConnection()).size(), std::size_t(kEvents))
            << "the damage is met";
        storedEvents(manager->backgroundDatabaseConnection());
        ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10))
            << "a read of the damaged file is not told";
        ASSERT_TRUE(flushMainQueue());
        EXPECT_EQ(damage.notifications.size(), 1u) << "told once";
        EXPECT_EQ(damage.notifications[0]->userInfo()[ZRVDatabaseManagerPathKey].asString(), file.string());
      }
    }
    if (!c.foundAtOpening) close(manager);

    // The restart (or the start itself, when the opening found the damage).
    if (!c.foundAtOpening) manager = openHere();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->damagedFileCopy()) << "the restart sets the damaged file aside";
    const std::filesystem::path copy = *manager->damagedFileCopy();
    EXPECT_EQ(copy, std::filesystem::path(file.string() + ".0.corrupt"));
    EXPECT_TRUE(std::filesystem::exists(copy));
    if (walBefore) {
      ASSERT_TRUE(std::filesystem::exists(copy.string() + "-wal")) << "the copy keeps its WAL";
      EXPECT_TRUE(readFileText(copy.string() + "-wal") == *walBefore) << "the copy's WAL is the one it had";
    } else if (!c.foundAtOpening) {
      // The last run ended with every frame in the file: its WAL held nothing, and no empty WAL (nor
      // what the salvage's reading made) is kept beside the copy.
      EXPECT_FALSE(std::filesystem::exists(copy.string() + "-wal")) << "an empty WAL is kept beside the copy";
      EXPECT_FALSE(std::filesystem::exists(copy.string() + "-shm")) << "shared memory is left beside the copy";
    }
    const std::set<std::string> recovered = storedEventKeys(manager);
    ASSERT_TRUE(manager->recoveredEventCount());
    EXPECT_EQ(*manager->recoveredEventCount(), recovered.size()) << "the count the user reads";
    EXPECT_FALSE(manager->database()->hasMetDamage()) << "the new file reads whole";
    // The application tells the user what came over.
    manager->damageTold();
    close(manager);

    const std::set<std::string> readable = eventKeysTheShellReads(copy, highest, folder / "shell");
    EXPECT_TRUE(std::includes(recovered.begin(), recovered.end(), readable.begin(), readable.end()))
        << recovered.size() << " recovered, " << readable.size() << " read by the shell";
    EXPECT_TRUE(std::includes(written.begin(), written.end(), recovered.begin(), recovered.end()))
        << "only events that were written";
    switch (c.where) {
      case Where::HeaderPage:
      case Where::InteriorPage:
        EXPECT_EQ(recovered.size(), written.size()) << "every leaf page is intact";
        break;
      case Where::LeafPage:
        EXPECT_LT(recovered.size(), written.size()) << "the damaged leaf page's events are lost";
        EXPECT_GE(std::int64_t(recovered.size()), std::int64_t(written.size()) - cellsOnDamagedLeaf)
            << "no more than them";
        break;
      case Where::Wal:
        EXPECT_GT(recovered.size(), std::size_t(kEvents)) << "the WAL's sound commits are kept";
        break;
    }

    // Another start finds a sound file: nothing more to tell.
    manager = openHere();
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->damagedFileCopy());
    EXPECT_FALSE(manager->database()->hasMetDamage());
    EXPECT_EQ(storedEventKeys(manager), recovered);
    close(manager);
  }
}

// How many events a file set aside held, where the file itself no longer tells them all (its first
// page overwritten): the count kept beside it, taken when the file was last opened, when the run
// ended, or when a read first met the damage, whichever came last, where the file tells fewer.
TEST_F(DamagedFile, TheNextStartKnowsHowManyEventsTheDamagedFileHeld) {
  enum class LastCount { AtOpening, AtTheEnd, WhenTheDamageWasMet };
  struct Case {
    const char* label;
    LastCount last;
  };
  const Case cases[] = {
      {"counted when the file was opened", LastCount::AtOpening},
      {"counted when the run ended", LastCount::AtTheEnd},
      {"counted when a read met the damage", LastCount::WhenTheDamageWasMet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVDatabaseManagerSetup setup;
    setup.directory = dir / c.label;
    auto openHere = [&] {
      platform::ErrorPtr error;
      ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
      EXPECT_TRUE(manager) << (error ? error->description() : "");
      EXPECT_TRUE(flushMainQueue());
      return manager;
    };
    // A first run enters 30 events (in three commits, so that they fill several pages).
    ZRVDatabaseManager::Ptr manager = openHere();
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    for (int batch = 0; batch < 3; ++batch) storeObjects(manager, ZRVEventsCollection, numberedEvents(10, batch * 10));
    if (c.last == LastCount::AtTheEnd) manager->recordEventCount();
    close(manager);
    std::size_t held = c.last == LastCount::AtTheEnd ? 30 : 0;

    if (c.last == LastCount::AtOpening) {
      // A second run only looks.
      manager = openHere();
      ASSERT_TRUE(manager);
      close(manager);
      held = 30;
    } else if (c.last == LastCount::WhenTheDamageWasMet) {
      // One of the first events' stored bytes no longer read as an event (damage SQLite cannot
      // see; bytes written over the file while it is open would be another program's copy, not
      // damage). A second run enters 10 more, then a read meets the damaged event, and the run
      // ends without counting (as when it is killed).
      ASSERT_EQ(changeThroughSqlite(file,
                                    "UPDATE database2 SET data = x'00112233445566778899' WHERE rowid = (SELECT rowid "
                                    "FROM database2 WHERE collection = 'Events' ORDER BY rowid LIMIT 1 OFFSET 15);"),
                1);
      manager = openHere();
      ASSERT_TRUE(manager);
      EXPECT_FALSE(manager->database()->hasMetDamage()) << "the start read the damaged event";
      storeObjects(manager, ZRVEventsCollection, numberedEvents(10, 30));
      {
        DamageRecorder damage(manager);
        storedEvents(manager->database()->newConnection());
        ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10))
            << "the read met no damage";
      }
      close(manager);
      held = 40;
    }

    // The file's first page overwritten: the start sets it aside and cannot read it.
    scramble(file, 0, 4096);
    manager = openHere();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->damagedFileCopy());
    const std::uint64_t told =
        manager->database()->damagedFileSalvage()->rowsKnownInCollection(std::string(ZRVEventsCollection)).value_or(0);
    EXPECT_EQ(manager->eventCountBeforeDamage(), std::optional<std::uint64_t>(std::max<std::uint64_t>(told, held)))
        << "the larger of what the file still tells (" << told << ") and the count kept beside it";
    // The application tells the user what came over.
    manager->damageTold();
    close(manager);

    // The new file is counted in its turn.
    manager = openHere();
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->eventCountBeforeDamage()) << "a sound file";
    const std::uint64_t carried = storedEventKeys(manager).size();
    close(manager);
    scramble(file, 0, 4096);
    manager = openHere();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->eventCountBeforeDamage(),
              std::optional<std::uint64_t>(
                  std::max<std::uint64_t>(carried, manager->database()
                                                       ->damagedFileSalvage()
                                                       ->rowsKnownInCollection(std::string(ZRVEventsCollection))
                                                       .value_or(0))));
    close(manager);
  }
}

// The count kept beside the file follows every commit that changes how many events there are,
// whichever connection makes it (a cloud fetch's too), once the main connection has moved to it:
// a run cut off after a commit (a power cut, a kill) leaves the count of that commit, and a later
// damage is told against it. A commit that leaves the number as it was keeps the count.
TEST_F(DamagedFile, TheCountKeptBesideTheFileFollowsEveryCommit) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  auto countNow = [&] {
    EXPECT_TRUE(flushMainQueue());
    const std::optional<KeptEventCount> kept = keptEventCount(file);
    return kept ? std::optional<std::uint64_t>(kept->events) : std::nullopt;
  };
  storeObjects(manager, ZRVEventsCollection, numberedEvents(5, 0));
  EXPECT_EQ(countNow(), std::optional<std::uint64_t>(5));
  storeObjects(manager, ZRVEventsCollection, numberedEvents(3, 5));
  EXPECT_EQ(countNow(), std::optional<std::uint64_t>(8));
  // Another connection of the store removes two.
  auto other = manager->database()->newConnection();
  const std::set<std::string> keys = storedEventKeys(manager);
  ASSERT_TRUE(other->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.removeObjectForKey(*keys.begin(), std::string(ZRVEventsCollection));
    t.removeObjectForKey(*keys.rbegin(), std::string(ZRVEventsCollection));
  }));
  EXPECT_EQ(countNow(), std::optional<std::uint64_t>(6));
  const std::string before = zorvel::test::readFileText(ZRVDatabaseManager::eventCountPath(file));
  ASSERT_TRUE(other->readWriteWithBlock(
      [&](DizEvozidizReadWriteTransaction& t) { t.setObject(platform::Value("x"), "note", "Options"); }));
  EXPECT_EQ(countNow(), std::optional<std::uint64_t>(6));
  EXPECT_EQ(zorvel::test::readFileText(ZRVDatabaseManager::eventCountPath(file)), before)
      << "kept anew though the events stayed";
  other.reset();
  close(manager);
}

// The end of a run (the application quits; its manager stays): every commit goes into the data
// file and nothing is left beside it, also while the main connection holds its snapshot, and the
// manager goes on working afterwards.
TEST_F(DamagedFile, TheEndOfARunLeavesTheFileWholeOnItsOwn) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  storeObjects(manager, ZRVEventsCollection, numberedEvents(20, 0));
  ASSERT_TRUE(flushMainQueue());
  ASSERT_TRUE(manager->mainDatabaseConnection()->isInLongLivedReadTransaction());
  std::error_code missing;
  ASSERT_GT(std::filesystem::file_size(file.string() + "-wal", missing), 32u) << "the commits are in the WAL";
  manager->endOfRun();
  EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal", missing), 0u) << "frames are left beside the file";
  // The file alone holds every event.
  const std::filesystem::path alone = dir / "alone.sqlite";
  std::filesystem::copy_file(file, alone);
  const std::vector<std::string> rows = fileRows(alone);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return row.find(" Events ") != std::string::npos; }),
            20);
  EXPECT_EQ(keptEventCount(file)->events, 20u);
  // And the run could go on.
  storeObjects(manager, ZRVEventsCollection, numberedEvents(1, 20));
  EXPECT_EQ(storedEventKeys(manager).size(), 21u);
  close(manager);
}

// A data file cut short (its end lost, with no WAL; SQLite finds it shorter than its header says):
// the start sets it aside and counts what it held against the count kept beside it, the larger
// (the file only tells what is left of it). That count stays until the user has been told: a start
// that ended before the notice was read finds the new file short of it and shows that notice again,
// naming the same copy, however many starts it takes. It used to take the sound file for damaged,
// copy it aside as ".1.corrupt" and name that copy, which holds no damage, at the next start.
TEST_F(DamagedFile, AFileCutShortCountsAgainstTheCountKeptBesideItUntilTheUserIsTold) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  for (int batch = 0; batch < 4; ++batch) storeObjects(manager, ZRVEventsCollection, numberedEvents(25, batch * 25));
  manager->recordEventCount();  // as the end of a run does
  close(manager);
  ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  // Cut in the middle of the page after the middle leaf page of the rows.
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GE(leaves.pages.size(), 4u);
  std::filesystem::resize_file(
      file, std::uintmax_t(leaves.pages[leaves.pages.size() / 2] * leaves.pageSize + leaves.pageSize / 2));

  manager = open();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->damagedFileCopy()) << "a file shorter than its header says is damaged";
  const std::size_t carried = storedEventKeys(manager).size();
  EXPECT_GT(carried, 0u);
  EXPECT_LT(carried, 100u);
  EXPECT_EQ(manager->recoveredEventCount(), std::optional<std::uint64_t>(carried));
  EXPECT_EQ(manager->eventCountBeforeDamage(), std::optional<std::uint64_t>(100)) << "not what is left of the file";
  EXPECT_TRUE(manager->isDamageUntold());
  manager->recordEventCount();  // the end of a run that never showed the notice
  std::optional<KeptEventCount> kept = keptEventCount(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->events, 100u);
  EXPECT_EQ(kept->after, "untold");
  const std::filesystem::path copy = *manager->damagedFileCopy();
  close(manager);

  // Fewer events than counted, with the notice unread: the same notice again, twice; the sound file
  // stays in use as it is, and the count stays.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the next start" : "the start after it");
    manager = open();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->damagedFileCopy()) << "the unread notice is not shown again";
    EXPECT_EQ(*manager->damagedFileCopy(), copy);
    EXPECT_FALSE(manager->damagedFileLastRun());
    EXPECT_EQ(manager->recoveredEventCount(), std::optional<std::uint64_t>(carried));
    EXPECT_EQ(manager->eventCountBeforeDamage(), std::optional<std::uint64_t>(100));
    EXPECT_TRUE(manager->isDamageUntold());
    EXPECT_FALSE(manager->database()->hasMetDamage()) << "the sound file was taken for damaged";
    EXPECT_EQ(storedEventKeys(manager).size(), carried);
    manager->recordEventCount();
    EXPECT_EQ(keptEventCount(file)->events, 100u);
    if (start == 1) break;
    close(manager);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".1.corrupt")) << "the sound file was set aside";
  }
  manager->damageTold();
  EXPECT_FALSE(manager->isDamageUntold());
  kept = keptEventCount(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->events, carried) << "the new file's count, once told";
  EXPECT_NE(kept->after, "untold");
  close(manager);
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->damagedFileCopy());
  EXPECT_FALSE(manager->database()->hasMetDamage());
}

// The notice of a damaged file set aside at a start is shown again at every later start until it is
// read, whatever the count kept beside the file says: untold with as many events as the file made
// then holds (every event came over), a count an earlier version kept as told while the notice was
// still unread, or no count at all. It used to be shown again only where the file was short of the
// count, and what was kept for it stayed beside the file for good.
TEST_F(DamagedFile, AnUnreadDamageNoticeIsShownAgainWhateverTheCountSays) {
  enum class Count { UntoldAsManyAsTheFileHolds, KeptAsTold, None };
  const struct Case {
    const char* label;
    Count count;
  } cases[] = {
      {"untold, as many events as the file made then holds", Count::UntoldAsManyAsTheFileHolds},
      {"kept as told by an earlier version", Count::KeptAsTold},
      {"no count", Count::None},
  };
  // Each case on its own: a fatal failure ends only its case.
  const auto check = [&](const Case& c) {
    ZRVDatabaseManagerSetup setup;
    setup.directory = dir / std::to_string(int(c.count));
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    for (int batch = 0; batch < 4; ++batch) storeObjects(manager, ZRVEventsCollection, numberedEvents(25, batch * 25));
    manager->recordEventCount();
    close(manager);
    const TablePages leaves = pagesOfTable(file, "database2", "leaf");
    ASSERT_GE(leaves.pages.size(), 4u);
    std::filesystem::resize_file(
        file, std::uintmax_t(leaves.pages[leaves.pages.size() / 2] * leaves.pageSize + leaves.pageSize / 2));

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->damagedFileCopy());
    const std::filesystem::path copy = *manager->damagedFileCopy();
    const std::size_t carried = storedEventKeys(manager).size();
    const std::uint64_t commit = manager->backgroundDatabaseConnection()->snapshot();
    close(manager);
    const std::filesystem::path count = ZRVDatabaseManager::eventCountPath(file);
    if (c.count == Count::UntoldAsManyAsTheFileHolds) std::ofstream(count) << carried << " untold\n";
    if (c.count == Count::KeptAsTold) std::ofstream(count) << carried << " " << commit << "\n";
    if (c.count == Count::None) std::filesystem::remove(count);

    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "the next start" : "the start after it");
      manager = openWith(setup);
      ASSERT_TRUE(manager);
      ASSERT_TRUE(manager->damagedFileCopy()) << "the unread notice is not shown again";
      EXPECT_EQ(*manager->damagedFileCopy(), copy);
      EXPECT_EQ(manager->recoveredEventCount(), std::optional<std::uint64_t>(carried));
      EXPECT_EQ(manager->eventCountBeforeDamage(), std::optional<std::uint64_t>(100));
      EXPECT_TRUE(manager->isDamageUntold());
      EXPECT_FALSE(manager->database()->hasMetDamage()) << "the sound file was taken for damaged";
      EXPECT_FALSE(manager->eventsMissingFromFile());
      const std::optional<KeptEventCount> kept = keptEventCount(file);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->events, carried);
      EXPECT_EQ(kept->after, "untold");
      if (start == 1) break;
      close(manager);
    }
    manager->damageTold();
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".untold")) << "the read notice stays recorded";
    close(manager);
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->damagedFileCopy()) << "a read notice is told again";
    EXPECT_FALSE(manager->isDamageUntold());
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".1.corrupt")) << "the sound file was set aside";
    close(manager);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check(c);
  }
}

// A file SQLite reads whole can still have lost events: one that lists fewer than were counted
// beside it, with no commit since that count (an older copy of it put back), holds fewer events
// but is not damaged. It stays in use as it is (nothing is set aside or copied), the opening says
// how many it holds of how many were counted, and the count keeps the missing events until the
// user has been told, at whatever later start that is, changes of the user's meanwhile counted
// in. Events deleted after the count (by a run that ended before counting again) are no loss, nor
// is a file removed (the start makes a new one).
TEST_F(DamagedFile, AFileThatLostEventsSinceTheyWereCountedIsToldAsAFileThatLacksThem) {
  enum class Then { AnOlderCopyPutBack, FiveDeletedWithoutACount, NothingChanged, Removed };
  const struct Case {
    const char* label;
    Then then;
    bool missing;
    std::uint64_t listed;  // at the start after it
  } cases[] = {
      {"an older copy of the file put back", Then::AnOlderCopyPutBack, true, 20},
      {"events deleted by a run killed before it counted", Then::FiveDeletedWithoutACount, false, 15},
      {"nothing changed", Then::NothingChanged, false, 20},
      {"the file removed", Then::Removed, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVDatabaseManagerSetup setup;
    setup.directory = dir / c.label;
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    storeObjects(manager, ZRVEventsCollection, numberedEvents(20, 0));
    manager->recordEventCount();
    close(manager);
    const std::filesystem::path older = dir / (std::string(c.label) + ".older");
    std::filesystem::copy_file(file, older);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->database()->hasMetDamage());
    if (c.then == Then::AnOlderCopyPutBack) {
      storeObjects(manager, ZRVEventsCollection, numberedEvents(10, 20));
      manager->recordEventCount();
    } else if (c.then == Then::FiveDeletedWithoutACount) {
      const std::set<std::string> keys = storedEventKeys(manager);
      ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        auto key = keys.begin();
        for (int i = 0; i < 5; ++i) t.removeObjectForKey(*key++, ZRVEventsCollection);
      }));
    }
    close(manager);
    if (c.then == Then::AnOlderCopyPutBack)
      std::filesystem::copy_file(older, file, std::filesystem::copy_options::overwrite_existing);
    if (c.then == Then::Removed)
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    const std::string putBack = c.then == Then::Removed ? std::string() : readFileText(file);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->damagedFileCopy());
    EXPECT_FALSE(manager->database()->hasMetDamage()) << "a file SQLite reads whole is not damaged";
    ASSERT_EQ(manager->eventsMissingFromFile().has_value(), c.missing);
    EXPECT_EQ(manager->isDamageUntold(), c.missing);
    EXPECT_EQ(storedEventKeys(manager).size(), c.listed);
    std::optional<KeptEventCount> kept = keptEventCount(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->events, c.missing ? 30u : c.listed) << "a file that lacks events does not lower the count";
    if (c.missing) {
      EXPECT_EQ(manager->eventsMissingFromFile()->held, 20u);
      EXPECT_EQ(manager->eventsMissingFromFile()->counted, 30u);
      EXPECT_EQ(kept->after, "missing");
    }
    close(manager);
    if (!c.missing) continue;
    EXPECT_TRUE(readFileText(file) == putBack) << "the file stays as it was put back";
    for (const char* copy : {".0.corrupt", ".1.corrupt"})
      EXPECT_FALSE(std::filesystem::exists(file.string() + copy)) << "nothing is set aside or copied";

    // A run that ended before the notice, after the user added an event: the next start tells again.
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->eventsMissingFromFile());
    storeObjects(manager, ZRVEventsCollection, numberedEvents(1, 40));
    manager->recordEventCount();  // as the end of a run does
    kept = keptEventCount(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->events, 31u);
    EXPECT_EQ(kept->after, "missing");
    close(manager);
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->eventsMissingFromFile()) << "not told yet";
    EXPECT_EQ(manager->eventsMissingFromFile()->held, 21u);
    EXPECT_EQ(manager->eventsMissingFromFile()->counted, 31u);
    EXPECT_FALSE(manager->database()->hasMetDamage());

    // Once told, the count is the file's, and the next start finds nothing to tell.
    manager->damageTold();
    EXPECT_FALSE(manager->isDamageUntold());
    kept = keptEventCount(file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->events, 21u);
    EXPECT_NE(kept->after, "missing");
    close(manager);
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->eventsMissingFromFile());
    EXPECT_FALSE(manager->isDamageUntold());
    EXPECT_FALSE(manager->database()->hasMetDamage());
    EXPECT_FALSE(manager->damagedFileCopy());
    close(manager);
  }
}

// A data file emptied (or cut off inside its header), with no WAL: SQLite would make it a new,
// empty store, and every reminder would go with the events. Where the count kept beside it, or the
// pending reminders, say that it held events, it is damage: set aside as it is and told against
// that count, which stays until the user has been told. Where nothing says so (a store made and
// never written), it is a new file, as before.
TEST_F(DamagedFile, AnEmptyDataFileIsDamageWhereEventsWereCountedOrAreScheduled) {
  const struct Case {
    const char* label;
    int keptBytes;
    bool countKept;
    bool remindersNameEvents;
    bool damage;
  } cases[] = {
      {"emptied, 12 events counted", 0, true, false, true},
      {"cut off inside its header, 12 events counted", 50, true, false, true},
      {"emptied, no count, the reminders name events", 0, false, true, true},
      {"emptied, nothing says it held events", 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVDatabaseManagerSetup setup;
    setup.directory = dir / c.label;
    int asked = 0;
    setup.eventsKnownElsewhere = [&](const std::filesystem::path& folder) {
      EXPECT_EQ(folder, setup.directory);
      ++asked;
      return c.remindersNameEvents ? std::set<std::string>{"1A2B3C4D-0000-4000-8000-00000000000C"}
                                   : std::set<std::string>{};
    };
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    storeObjects(manager, ZRVEventsCollection, numberedEvents(12, 0));
    manager->recordEventCount();
    close(manager);
    EXPECT_EQ(asked, 0) << "a sound file asks nothing";
    if (!c.countKept) std::filesystem::remove(ZRVDatabaseManager::eventCountPath(file));
    std::filesystem::resize_file(file, std::uintmax_t(c.keptBytes));
    ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    const std::string emptied = readFileText(file);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->damagedFileCopy().has_value(), c.damage);
    EXPECT_TRUE(storedEventKeys(manager).empty());
    if (c.damage) {
      EXPECT_TRUE(readFileText(*manager->damagedFileCopy()) == emptied) << "set aside as it was";
      EXPECT_EQ(manager->recoveredEventCount(), std::optional<std::uint64_t>(0));
      EXPECT_EQ(manager->eventCountBeforeDamage(),
                c.countKept ? std::optional<std::uint64_t>(12) : std::optional<std::uint64_t>());
      EXPECT_TRUE(manager->isDamageUntold());
      if (c.countKept) {
        const std::optional<KeptEventCount> kept = keptEventCount(file);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->events, 12u) << "kept until the user has been told";
        EXPECT_EQ(kept->after, "untold");
      }
    } else {
      EXPECT_FALSE(manager->database()->hasMetDamage());
    }
    close(manager);
  }
}

// A row can lie whole in the file while its bytes are no longer an event (written over where no
// check of the file sees it): it is damage like a damaged page, is not carried into the new file,
// and is no event that came over.
TEST_F(DamagedFile, OnlyRowsThatReadBackAsEventsCountAsCarried) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::shared_ptr<ZRVModelObject>> events;
    for (int i = 0; i < 10; ++i)
      events.push_back(makeEvent(ZRVEventStateActive, localDate(2030, 1, 1 + i, 12), "event " + std::to_string(i)));
    storeObjects(manager, ZRVEventsCollection, events);
  }
  close(manager);
  // A row of bytes that are no archive, last in the table.
  ASSERT_EQ(changeThroughSqlite(file,
                                "INSERT INTO database2 (collection, key, data) VALUES ('Events', 'garbled', "
                                "x'00112233445566778899');"),
            1);
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GT(leaves.pages.size(), 3u);
  scramble(file, (leaves.pages[1] - 1) * leaves.pageSize, leaves.pageSize);

  // A run meets the damage; the next start sets the file aside.
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_LT(storedEvents(manager->backgroundDatabaseConnection()).size(), 50u);
  close(manager);
  manager = open();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->damagedFileCopy());
  const auto stored = storedEvents(manager->backgroundDatabaseConnection());
  EXPECT_FALSE(stored.contains("garbled")) << "the row that is no event came over";
  std::uint64_t readable = 0;
  for (const auto& [key, event] : stored) readable += event != nullptr;
  EXPECT_EQ(readable, stored.size());
  EXPECT_GT(readable, 0u);
  EXPECT_EQ(manager->recoveredEventCount(), std::optional<std::uint64_t>(readable));
  EXPECT_FALSE(manager->database()->hasMetDamage()) << "the new file reads whole";
}

// The summary bar's counts on a file with a page of rows damaged: the index still counts every
// event, the list shows only those it can read, and the bar counts no more than the list.
TEST_F(DamagedFile, TheSummaryCountsOnlyTheEventsThatCanBeRead) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<std::shared_ptr<ZRVModelObject>> events;
    for (int i = 0; i < 10; ++i)
      events.push_back(makeEvent(i % 2 ? ZRVEventStateActive : ZRVEventStateArchived, localDate(2030, 1, 1 + i, 12),
                                 "event " + std::to_string(batch * 10 + i)));
    storeObjects(manager, ZRVEventsCollection, events);
  }
  close(manager);
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GE(leaves.pages.size(), 3u);
  scramble(file, (leaves.pages[1] - 1) * leaves.pageSize, leaves.pageSize);

  manager = open();
  ASSERT_TRUE(manager);
  auto summaryNow = [&] {
    std::shared_ptr<ZRVEventsSummary> summary;
    manager->eventsSummaryWithBlock([&](const std::shared_ptr<ZRVEventsSummary>& made) { summary = made; });
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return summary != nullptr; }, 10));
    return summary;
  };
  auto before = summaryNow();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->activeEventsCount() + before->archiveEventsCount(), 40) << "the sound-looking index";
  // The list reads its rows one by one and meets the damage.
  std::int64_t readable[2] = {0, 0};  // active, archived
  for (int i = 0; i < 2; ++i)
    for (const std::string& key : keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName,
                                              i == 0 ? ZRVEventsActiveGroup : ZRVEventsArchivedGroup))
      readable[i] += storedObject<ZRVEvent>(manager->mainDatabaseConnection(), key, ZRVEventsCollection) != nullptr;
  ASSERT_TRUE(manager->database()->hasMetDamage());
  ASSERT_LT(readable[0] + readable[1], 40);
  auto after = summaryNow();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->activeEventsCount(), readable[0]);
  EXPECT_EQ(after->archiveEventsCount(), readable[1]);
  EXPECT_EQ(after->completeEventsCount(), 0);
  close(manager);
}

// The events of a run that met damage while it ran, as a list reads them (on the main connection,
// each by its rowid): the readable ones by key.
std::map<std::string, std::shared_ptr<ZRVEvent>> listedEvents(const ZRVDatabaseManager::Ptr& manager) {
  std::map<std::string, std::shared_ptr<ZRVEvent>> listed;
  for (std::string_view group : {ZRVEventsActiveGroup, ZRVEventsCompleteGroup, ZRVEventsArchivedGroup})
    for (const std::string& key : keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, group))
      if (auto event = storedObject<ZRVEvent>(manager->mainDatabaseConnection(), key, ZRVEventsCollection))
        listed[key] = event;
  return listed;
}

// 60 events (every tenth with a link long enough for two overflow pages), the run ended.
void storeSixtyEvents(const ZRVDatabaseManager::Ptr& manager) {
  for (int batch = 0; batch < 6; ++batch) {
    std::vector<std::shared_ptr<ZRVModelObject>> events;
    for (int i = 0; i < 10; ++i) {
      auto event = makeEvent(ZRVEventStateActive, localDate(2030, 1 + batch, 1 + i, 12),
                             "event " + std::to_string(batch * 10 + i));
      if (i == 4) event->setLink("https://example.org/" + std::string(6000, 'l'));
      events.push_back(event);
    }
    storeObjects(manager, ZRVEventsCollection, events);
  }
}

// Scrambles the last leaf page of the events table of the closed file: the page new rows go to.
void scrambleTheLastLeaf(const std::filesystem::path& file) {
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GT(leaves.pages.size(), 3u);
  const std::int64_t last = *std::max_element(leaves.pages.begin(), leaves.pages.end());
  scramble(file, (last - 1) * leaves.pageSize, leaves.pageSize);
}

// After a list met damaged pages while Zorvel ran (told once), what the user does next goes to the
// file in use: "+", saving the new event, opening a readable event for editing and saving it, and
// archiving another commit, none is told as refused, and the next start keeps them all. SQLite
// refuses every write of a transaction one of whose reads met a damaged page: adding and editing
// read every event (dropping the edits left open) and a sorted view reads rows to place one, so
// they used to be refused, each with a second notice.
TEST_F(DamagedFile, AfterDamageMetWhileRunningEventsAreAddedAndEditedInTheFileInUse) {
  const struct {
    const char* label;
    const char* pageType;  // of the page of "database2" written over: "leaf" or "overflow"
  } cases[] = {
      {"a leaf page in the middle of the table", "leaf"},
      {"the first overflow page of a long link", "overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    storeSixtyEvents(manager);
    close(manager);
    const TablePages pages = pagesOfTable(file, "database2", c.pageType);
    ASSERT_GT(pages.pages.size(), 3u);
    scramble(file, (pages.pages[pages.pages.size() / 2] - 1) * pages.pageSize, pages.pageSize);

    manager = open();
    ASSERT_TRUE(manager);
    std::string added, edited, editedWas, archived;
    std::size_t listedBefore = 0;
    {
      DamageRecorder damage(manager);
      RefusalRecorder refusals(manager);
      const auto listed = listedEvents(manager);
      ASSERT_TRUE(manager->database()->hasMetDamage()) << "the list met no damage";
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10));
      listedBefore = listed.size();
      ASSERT_GT(listedBefore, 2u);
      ASSERT_LT(listedBefore, 60u);

      // "+", and the new event saved as the editor saves it.
      ASSERT_TRUE(manager->addEvent()) << "\"+\" was refused";
      ASSERT_TRUE(flushMainQueue());
      const auto adding = manager->editingAddingEvents();
      ASSERT_EQ(adding.size(), 1u);
      auto made = std::static_pointer_cast<ZRVEvent>(adding[0]->copy());
      made->setName("added after the damage");
      made->setDate(localDate(2030, 3, 15, 9));
      made->setState(ZRVEventStateActive);
      platform::ErrorPtr refusal;
      EXPECT_TRUE(manager->saveEvent(made, &refusal)) << (refusal ? refusal->localizedDescription() : "");
      added = *made->uuid();
      ASSERT_TRUE(flushMainQueue());

      // A readable event opened for editing and saved; another archived.
      const auto& one = listed.begin()->second;
      const auto& other = std::next(listed.begin())->second;
      ASSERT_TRUE(manager->editEvent(*one)) << "the edit was refused";
      ASSERT_TRUE(flushMainQueue());
      auto copy = std::static_pointer_cast<ZRVEvent>(one->copy());
      copy->setName("edited after the damage");
      copy->setState(ZRVEventStateActive);
      EXPECT_TRUE(manager->saveEvent(copy, &refusal)) << (refusal ? refusal->localizedDescription() : "");
      edited = *one->uuid();
      editedWas = one->name().value_or("");
      EXPECT_TRUE(manager->setState(ZRVEventStateArchived, *other, &refusal));
      archived = *other->uuid();
      ASSERT_TRUE(flushMainQueue());

      EXPECT_TRUE(refusals.notifications.empty()) << "a write was told as refused";
      EXPECT_EQ(damage.notifications.size(), 1u) << "the damage is told once";
      EXPECT_EQ(listedEvents(manager).size(), listedBefore + 1) << "the list lost events";
    }
    const std::string copy = manager->database()->databasePath() + ".0.corrupt";
    close(manager);

    // The next start carries them; the copy made at the damage holds none of it.
    manager = open();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->damagedFileCopy());
    const auto stored = storedEvents(manager->backgroundDatabaseConnection());
    ASSERT_TRUE(stored.contains(added) && stored.at(added)) << "the new event was lost";
    EXPECT_EQ(stored.at(added)->name(), std::optional<std::string>("added after the damage"));
    ASSERT_TRUE(stored.contains(edited) && stored.at(edited)) << "the edited event was lost";
    EXPECT_EQ(stored.at(edited)->name(), std::optional<std::string>("edited after the damage"));
    ASSERT_TRUE(stored.contains(archived) && stored.at(archived));
    EXPECT_EQ(stored.at(archived)->state(), std::uint64_t(ZRVEventStateArchived));
    EXPECT_EQ(stored.size(), listedBefore + 1);
    ASSERT_TRUE(std::filesystem::exists(copy));
    const std::string copied = readFileText(copy) + readFileText(copy + "-wal");
    ASSERT_NE(copied.find(editedWas), std::string::npos) << "names are not found in the file as they are";
    EXPECT_EQ(copied.find("added after the damage"), std::string::npos) << "the copy holds a later write";
    EXPECT_EQ(copied.find("edited after the damage"), std::string::npos) << "the copy holds a later write";
    close(manager);
  }
}

// Events typed one by one as a person types them, with cloud sync registered and nothing of its
// queue uploaded (no account: the extension stays suspended): 200 events, every 15th with a long
// name, seven with links long enough for two overflow pages each. Their keys.
std::vector<std::string> typeTwoHundredEventsWithCloudSync(const ZRVDatabaseManager::Ptr& manager) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    auto event =
        makeEvent(ZRVEventStateActive, localDate(2030, 1 + i % 12, 1 + i % 28, 12), "typed " + std::to_string(i));
    if (i % 15 == 0) event->setName("typed " + std::to_string(i) + " " + std::string(256, 'n'));
    if (i % 29 == 3) event->setLink("https://example.org/" + std::string(6000, 'l'));
    EXPECT_TRUE(manager->saveEvent(event));
    keys.push_back(*event->uuid());
  }
  return keys;
}

// How many change sets cloud sync holds for upload, once the writes queued so far (its registration
// among them) have run.
std::size_t pendingChangeSets(const ZRVDatabaseManager::Ptr& manager) {
  EXPECT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock([](DizEvozidizReadWriteTransaction&) {}));
  return manager->cloudKitExtension() ? manager->cloudKitExtension()->numberOfPendingChangeSets() : 0;
}

// The rowid of each event's row, by key, in a sound closed file.
std::map<std::string, std::int64_t> eventRowids(const std::filesystem::path& file) {
  std::map<std::string, std::int64_t> rowids;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, rowid FROM database2 WHERE collection = 'Events';", -1, &s, nullptr),
            SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW)
    rowids[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int64(s, 1);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rowids;
}

// Damage found at the start of a file written with cloud sync registered and its queue not
// uploaded, the damaged leaf among the last pages of the file: the extension's registration reads
// the rows its queue names, those on the damaged page among them. Every save used to be refused for
// the rest of the run, the pencil's of intact events and "+" too: the registration failed, so every
// later commit dropped the extension's tables as those of an extension no longer registered, and
// the file's automatic vacuum moved the damaged page at COMMIT, which failed. Where the damaged page
// is the one new rows go to
// (the table's last leaf), SQLite cannot add a row: "+" is refused with the reason, and saved after
// the next start has set the file aside.
TEST_F(DamagedFile, AfterDamageFoundAtTheStartOfAFileWithCloudSyncEventsAreSavedAndKept) {
  const struct {
    const char* label;
    bool lastLeaf;  // else a leaf in the middle of the file's second half
  } cases[] = {
      {"a leaf in the second half of the file", false},
      {"the table's last leaf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManagerSetup setup;
    setup.cloudKitExtension = &ZRVCloudKitManager::extension;
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    const std::vector<std::string> keys = typeTwoHundredEventsWithCloudSync(manager);
    ASSERT_GE(pendingChangeSets(manager), 200u) << "the queue was uploaded";
    close(manager);

    const diztest::RowPlaces places = diztest::rowPlacesOf(file.string());
    const std::map<std::string, std::int64_t> rowids = eventRowids(file);
    std::int64_t damaged = 0;
    if (c.lastLeaf) {
      for (const auto& [page, held] : places.leaves)
        if (!damaged || held.back() > places.leaves.at(damaged).back()) damaged = page;
    } else {
      std::vector<std::int64_t> tail;
      const std::int64_t pages = places.leaves.rbegin()->first;
      for (const auto& [page, held] : places.leaves)
        if (page > pages / 2 && held.size() >= 3) tail.push_back(page);
      ASSERT_GT(tail.size(), 2u);
      damaged = tail[tail.size() / 2];
    }
    const std::vector<std::int64_t>& lost = places.leaves.at(damaged);
    auto onDamagedPage = [&](const std::string& key) {
      return std::find(lost.begin(), lost.end(), rowids.at(key)) != lost.end();
    };
    scramble(file, (damaged - 1) * places.pageSize, places.pageSize);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    std::string added, edited;
    std::shared_ptr<ZRVEvent> made;
    {
      DamageRecorder damage(manager);
      const auto listed = listedEvents(manager);
      ASSERT_TRUE(manager->database()->hasMetDamage());
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10));
      // Registered in the background, on a connection of the store's own.
      EXPECT_TRUE(platform::runMainLoopUntil(
          [&] { return manager->database()->registeredExtension("cloud_kit") != nullptr; }, 10))
          << "cloud sync is not registered";
      platform::ErrorPtr refusal;
      // The pencil of an intact event, a new name, Save.
      const std::shared_ptr<ZRVEvent> one = listed.begin()->second;
      EXPECT_TRUE(manager->editEvent(*one)) << "the edit was refused";
      auto copy = std::static_pointer_cast<ZRVEvent>(one->copy());
      copy->setName("edited after the damage");
      copy->setState(ZRVEventStateActive);
      refusal = nullptr;
      EXPECT_TRUE(manager->saveEvent(copy, &refusal)) << (refusal ? refusal->localizedDescription() : "");
      edited = *one->uuid();

      // "+", a name, a date, Save.
      static_cast<void>(manager->addEvent());  // kept unstored where the store cannot take it
      ASSERT_TRUE(flushMainQueue());
      const auto adding = manager->editingAddingEvents();
      ASSERT_EQ(adding.size(), 1u);
      made = std::static_pointer_cast<ZRVEvent>(adding[0]->copy());
      made->setName("added after the damage");
      made->setDate(localDate(2030, 3, 15, 9));
      made->setState(ZRVEventStateActive);
      refusal = nullptr;
      const bool saved = manager->saveEvent(made, &refusal);
      if (c.lastLeaf && !saved) {
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->localizedDescription().rfind("The event was not saved: the data file is damaged.", 0), 0u)
            << refusal->localizedDescription();
      } else {
        EXPECT_TRUE(saved) << (refusal ? refusal->localizedDescription() : "");
        added = *made->uuid();
      }
      EXPECT_GE(pendingChangeSets(manager), 200u - lost.size()) << "what was not uploaded went";
    }
    close(manager);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->damagedFileCopy());
    if (added.empty()) {
      // Saved again from the editor that kept it.
      platform::ErrorPtr refusal;
      EXPECT_TRUE(manager->saveEvent(made, &refusal)) << (refusal ? refusal->localizedDescription() : "");
      added = *made->uuid();
    }
    const auto stored = storedEvents(manager->backgroundDatabaseConnection());
    ASSERT_TRUE(stored.contains(added) && stored.at(added)) << "the new event was lost";
    EXPECT_EQ(stored.at(added)->name(), std::optional<std::string>("added after the damage"));
    ASSERT_TRUE(stored.contains(edited) && stored.at(edited)) << "the edited event was lost";
    EXPECT_EQ(stored.at(edited)->name(), std::optional<std::string>("edited after the damage"));
    for (const std::string& key : keys) EXPECT_EQ(stored.contains(key), !onDamagedPage(key)) << key;
    close(manager);
  }
}

// Deleting events whose links filled overflow pages frees pages: the file's automatic vacuum
// moved its last pages into them as the deletion committed, the damaged last leaf among them, and
// the commit failed. A damaged file's commits move no pages now. (Without cloud sync: with its queue
// pending, a deletion keeps what it has to upload, and the file only grows.)
TEST_F(DamagedFile, DeletingEventsAfterDamageFoundAtTheStartMovesNoDamagedPage) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  storeSixtyEvents(manager);
  close(manager);
  const diztest::RowPlaces places = diztest::rowPlacesOf(file.string());
  std::int64_t last = 0;
  for (const auto& [page, held] : places.leaves)
    if (!last || held.back() > places.leaves.at(last).back()) last = page;
  const std::int64_t after = std::int64_t(std::filesystem::file_size(file)) / places.pageSize - last;
  ASSERT_LT(after, std::int64_t(places.overflow.size()) - 2) << "deleting the long events frees too few pages";
  scramble(file, (last - 1) * places.pageSize, places.pageSize);

  manager = open();
  ASSERT_TRUE(manager);
  {
    DamageRecorder damage(manager);
    const auto listed = listedEvents(manager);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10));
    for (const auto& [key, event] : listed) {
      if (!event->link()) continue;
      platform::ErrorPtr refusal;
      EXPECT_TRUE(manager->deleteEvent(*event, &refusal)) << (refusal ? refusal->localizedDescription() : "");
    }
    EXPECT_EQ(damage.notifications.size(), 1u);
  }
  close(manager);
  manager = open();
  ASSERT_TRUE(manager);
  for (const auto& [key, event] : storedEvents(manager->backgroundDatabaseConnection()))
    EXPECT_FALSE(event && event->link()) << "a deleted event came back";
}

// A write that truly cannot go to the damaged file (the page new rows go to is damaged), after the
// damage was told: "+" keeps its new event for the editor; a caller that takes the refusal (the
// editor, which says it itself) has it, with what did not happen and why, and no second notice is
// posted; one that does not take it has it posted as before.
TEST_F(DamagedFile, AWriteRefusedForTheDamageAfterItWasToldIsLeftToTheCallerThatTakesIt) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  storeSixtyEvents(manager);
  close(manager);
  ASSERT_NO_FATAL_FAILURE(scrambleTheLastLeaf(file));

  manager = open();
  ASSERT_TRUE(manager);
  {
    DamageRecorder damage(manager);
    RefusalRecorder refusals(manager);
    static_cast<void>(listedEvents(manager));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10));

    // "+" cannot store its new event either: the editor gets it all the same, and nothing is told.
    EXPECT_FALSE(manager->addEvent());
    ASSERT_TRUE(manager->unstoredEvent()) << "\"+\" leaves no event for the editor";
    EXPECT_EQ(manager->unstoredEvent()->state(), std::uint64_t(ZRVEventStateAdding));
    ASSERT_TRUE(flushMainQueue());
    EXPECT_TRUE(refusals.notifications.empty()) << "\"+\" was told a second time";

    auto event = makeEvent(ZRVEventStateActive, localDate(2030, 9, 1, 12), "not saved");
    platform::ErrorPtr refusal;
    EXPECT_FALSE(manager->saveEvent(event, &refusal));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->domain(), ZRVDatabaseManagerErrorDomain);
    EXPECT_EQ(refusal->code(), ZRVDatabaseManagerErrorWrite);
    const std::string text = refusal->localizedDescription();
    EXPECT_EQ(text.rfind("The event was not saved: the data file is damaged.", 0), 0u) << text;
    // It says what mends it.
    EXPECT_NE(text.find(ZRVDamagedFileRestartSentence), std::string::npos) << text;
    ASSERT_TRUE(flushMainQueue());
    EXPECT_TRUE(refusals.notifications.empty()) << "told a second time";

    EXPECT_FALSE(manager->saveEvent(event));
    ASSERT_TRUE(flushMainQueue());
    ASSERT_EQ(refusals.notifications.size(), 1u) << "a refusal nobody says is not posted";
    auto posted = refusals.notifications[0]->userInfo()[ZRVDatabaseManagerErrorKey].as<platform::Error>();
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->localizedDescription(), text);
    EXPECT_EQ(damage.notifications.size(), 1u);
  }
  close(manager);
}

// Damage at the last leaf of the events table, found at the start: "+" is refused, the editor keeps
// what is typed, and the draft's own row would go to that same page. It used to be refused too, so
// the quit the damage notice asks for lost what was typed. Now the draft is kept beside the data
// file, outlives the salvage of the next start, comes back for the new event opened again under its
// uuid, and goes once the store keeps it and the edit ends.
TEST_F(DamagedFile, ADraftTheDamagedFileRefusesOutlivesTheQuitAndTheSalvage) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  const std::filesystem::path draftFile = file.string() + ".zorvel-draft";
  storeSixtyEvents(manager);
  close(manager);
  ASSERT_NO_FATAL_FAILURE(scrambleTheLastLeaf(file));

  manager = open();
  ASSERT_TRUE(manager);
  std::string uuid;
  {
    DamageRecorder damage(manager);
    static_cast<void>(listedEvents(manager));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10));
    EXPECT_FALSE(manager->addEvent());
    ASSERT_TRUE(manager->unstoredEvent());
    uuid = *manager->unstoredEvent()->uuid();
    auto typed = ZRVEventDraft::draftOfEvent(*manager->unstoredEvent());
    typed->setName("Typed Z");
    typed->setDateText("2041-04-02");
    EXPECT_TRUE(manager->keepDraft(typed)) << "the draft is kept nowhere";
    ASSERT_TRUE(manager->draft());
    EXPECT_EQ(manager->draft()->name(), "Typed Z");
    ASSERT_TRUE(flushMainQueue());
  }
  close(manager);  // the quit the notice asks for
  EXPECT_TRUE(std::filesystem::exists(draftFile));

  manager = open();  // the salvage
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->damagedFileCopy()) << "the damaged file was not set aside";
  std::shared_ptr<ZRVEventDraft> back = manager->draft();
  ASSERT_TRUE(back) << "what was typed is gone after the restart";
  EXPECT_EQ(back->uuid(), uuid);
  EXPECT_EQ(back->name(), "Typed Z");
  EXPECT_EQ(back->dateText(), "2041-04-02");
  EXPECT_EQ(back->state(), std::uint64_t(ZRVEventStateAdding));
  // The launch opens the new event again under the draft's uuid; the editor takes the draft back.
  ASSERT_TRUE(manager->dropAllEditingAddingEvents(true));
  ASSERT_TRUE(manager->addEvent(uuid));
  auto reopened = platform::make<ZRVEvent>();
  reopened->setUuid(uuid);
  ASSERT_TRUE(manager->draftForEvent(*reopened));
  EXPECT_EQ(manager->draftForEvent(*reopened)->name(), "Typed Z");
  // Kept by the sound store now: the file has had its day.
  ASSERT_TRUE(manager->keepDraft(manager->draftForEvent(*reopened)));
  EXPECT_FALSE(std::filesystem::exists(draftFile)) << "the draft file stays once the store keeps the draft";
  ASSERT_TRUE(flushMainQueue());
  ASSERT_TRUE(manager->draft());
  // Saved: no draft is left anywhere.
  auto saved = makeEvent(ZRVEventStateActive, localDate(2041, 4, 2, 12), "Typed Z");
  saved->setUuid(uuid);
  ASSERT_TRUE(manager->saveEvent(saved));
  ASSERT_TRUE(flushMainQueue());
  EXPECT_FALSE(manager->draft());
  close(manager);

  // Nor at the next start.
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->draft());
  close(manager);
}

// A change of an event whose row does not read (its page is damaged), once the damage was told: the
// store refuses that write alone and commits whatever else the transaction wrote, so the manager
// must not take the commit for the change: it is answered false, and the caller that takes the
// refusal learns why (the damage, told already: nothing is posted).
TEST_F(DamagedFile, AChangeOfAnEventWhoseRowDoesNotReadIsAnsweredFalse) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  storeSixtyEvents(manager);
  close(manager);
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GT(leaves.pages.size(), 3u);
  scramble(file, (leaves.pages[leaves.pages.size() / 2] - 1) * leaves.pageSize, leaves.pageSize);

  manager = open();
  ASSERT_TRUE(manager);
  {
    DamageRecorder damage(manager);
    RefusalRecorder refusals(manager);
    std::vector<std::string> unreadable;
    std::shared_ptr<ZRVEvent> readable;
    manager->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& t) {
      for (const std::string& key : t.allKeysInCollection(ZRVEventsCollection)) {
        if (auto event = t.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>())
          readable = event;
        else
          unreadable.push_back(key);
      }
    });
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damage.notifications.empty(); }, 10));
    ASSERT_FALSE(unreadable.empty());
    ASSERT_TRUE(readable);

    // The event as the user last saw it (the list's copy, before the damage).
    auto shown = makeEvent(ZRVEventStateActive, localDate(2030, 5, 5, 12), "renamed");
    shown->setUuid(unreadable.front());
    platform::ErrorPtr refusal;
    EXPECT_FALSE(manager->saveEvent(shown, &refusal)) << "a refused save was answered as saved";
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->localizedDescription().rfind("The event was not saved: the data file is damaged.", 0), 0u)
        << refusal->localizedDescription();
    refusal = nullptr;
    EXPECT_FALSE(manager->deleteEvent(*shown, &refusal)) << "a refused deletion was answered as done";
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->localizedDescription().rfind("The event was not deleted: the data file is damaged.", 0), 0u)
        << refusal->localizedDescription();
    // A readable event is saved as before.
    auto copy = std::static_pointer_cast<ZRVEvent>(readable->copy());
    copy->setName("renamed after the damage");
    EXPECT_TRUE(manager->saveEvent(copy));
    ASSERT_TRUE(flushMainQueue());
    EXPECT_TRUE(refusals.notifications.empty()) << "the damage was told a second time";
    EXPECT_EQ(damage.notifications.size(), 1u);
  }
  close(manager);
}

// Files made immutable (chattr +i, as root) while Zorvel runs, and mutable again; every file made
// so is made mutable again however the test ends.
class ImmutableData : public DatabaseTest {
 protected:
  void SetUp() override {
    const std::filesystem::path probe = dir / "probe";
    std::ofstream(probe) << "x";
    if (!setImmutable(probe, true))
      GTEST_SKIP() << "chattr +i does not work here (needs root and a file system that supports it)";
    ASSERT_TRUE(setImmutable(probe, false));
  }
  void TearDown() override {
    for (const auto& path : immutable_) static_cast<void>(setImmutable(path, false));
  }
  bool setImmutable(const std::filesystem::path& path, bool on) {
    const std::string command =
        std::string("chattr ") + (on ? "+i" : "-i") + " '" + path.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    if (on)
      immutable_.insert(path);
    else
      immutable_.erase(path);
    return true;
  }

 private:
  std::set<std::filesystem::path> immutable_;
};

// The data folder, the file and its shared memory (or its WAL) made immutable while the editor is
// open: Save is refused with the reason and the program goes on; SQLite's write to the mapped
// shared memory used to end it with SIGBUS, the draft lost. Once the files can be written again, the
// next Save is saved: it used to be refused with the same reason for the rest of the run.
TEST_F(ImmutableData, ASaveRefusedWhileTheFilesCannotBeWrittenIsSavedOnceTheyCan) {
  const struct {
    const char* label;
    const char* suffix;  // of the file made immutable with the folder and the data file
  } cases[] = {
      {"its shared memory", "-shm"},
      {"its WAL", "-wal"},
      {"its WAL, emptied", "-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    const std::filesystem::path file = manager->database()->databasePath();
    auto event = makeEvent(ZRVEventStateActive, localDate(2030, 1, 1, 12), "before");
    ASSERT_TRUE(manager->saveEvent(event));
    ASSERT_TRUE(flushMainQueue());
    // The save begins a new generation of the WAL.
    if (std::string_view(c.label).ends_with("emptied")) manager->endOfRun();
    const std::filesystem::path other = file.string() + c.suffix;
    ASSERT_TRUE(std::filesystem::exists(other));
    const std::vector<std::filesystem::path> made = {file.parent_path(), file, other};
    for (const auto& path : made) ASSERT_TRUE(setImmutable(path, true)) << path;

    auto changed = std::static_pointer_cast<ZRVEvent>(event->copy());
    changed->setName("saved once the files could be written");
    platform::ErrorPtr refusal;
    EXPECT_FALSE(manager->saveEvent(changed, &refusal)) << "saved into an immutable file";
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->localizedDescription().find("The event was not saved: "), std::string::npos)
        << refusal->localizedDescription();
    ASSERT_TRUE(flushMainQueue());
    static_cast<void>(manager->database()->checkpointAndEmptyWal(1));
    EXPECT_FALSE(manager->saveEvent(changed, &refusal));

    for (const auto& path : made) ASSERT_TRUE(setImmutable(path, false)) << path;
    refusal = nullptr;
    EXPECT_TRUE(manager->saveEvent(changed, &refusal)) << (refusal ? refusal->localizedDescription() : "");
    ASSERT_TRUE(flushMainQueue());
    close(manager);
    manager = open();
    ASSERT_TRUE(manager);
    const auto stored = storedEvents(manager->backgroundDatabaseConnection());
    ASSERT_TRUE(stored.contains(*event->uuid()) && stored.at(*event->uuid()));
    EXPECT_EQ(stored.at(*event->uuid())->name(), changed->name());
    close(manager);
  }
}

// A data folder that cannot be written, with no WAL and no shared memory beside the data file (as
// a quit leaves it): SQLite cannot make them, and the start used to stop there ("Zorvel cannot
// start"). The file opens read-only: the events show, the folder is named as what cannot be
// written (for the first panel's notice), and a save is refused for it.
TEST_F(ImmutableData, ADataFolderThatCannotBeWrittenOpensTheFileReadOnly) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const std::filesystem::path file = manager->database()->databasePath();
  storeObjects(manager, ZRVEventsCollection, numberedEvents(30, 0));
  close(manager);
  for (const char* suffix : {"-wal", "-shm"})
    ASSERT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix << " left after the quit";
  ASSERT_TRUE(setImmutable(file.parent_path(), true));

  ZRVDatabaseManagerSetup setup;
  setup.directory = dir / "data";
  platform::ErrorPtr error;
  manager = ZRVDatabaseManager::create(setup, &error);
  ASSERT_TRUE(manager) << (error ? error->localizedDescription() : "");
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(storedEventKeys(manager).size(), 30u) << "the events do not show";
  EXPECT_EQ(listedEvents(manager).size(), 30u) << "the list shows no events";
  const auto unwritable = manager->unwritableData();
  ASSERT_TRUE(unwritable) << "nothing tells that changes cannot be saved";
  EXPECT_TRUE(unwritable->isFolder);
  EXPECT_EQ(unwritable->path, file.parent_path());
  platform::ErrorPtr refusal;
  EXPECT_FALSE(manager->saveEvent(makeEvent(ZRVEventStateActive, localDate(2030, 2, 1, 12), "not saved"), &refusal));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->localizedDescription().find("read-only"), std::string::npos) << refusal->localizedDescription();
  close(manager);
  ASSERT_TRUE(setImmutable(file.parent_path(), false));
}

// A data folder on a file system that fills up: a small tmpfs of the test's own (mounting needs
// root; elsewhere the test is skipped and says so).
class FullDisk : public DatabaseTest {
 protected:
  void SetUp() override {
    mountPoint = dir / "disk";
    std::filesystem::create_directories(mountPoint);
    const std::string mount =
        "mount -t tmpfs -o size=1m zorvel-full-disk-test '" + mountPoint.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here (needs root and mount): the full disk is not tried";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) static_cast<void>(std::system(("umount -l '" + mountPoint.string() + "'").c_str()));
  }
  // Writes a file until the disk has no room left.
  void fill() {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  std::filesystem::path mountPoint;
  bool mounted = false;
};

// A full disk used to be told as "the file cannot be opened as a database" at the start, and a
// refused save as "Saving the event was not saved: ..." with the store's internal text.
TEST_F(FullDisk, IsToldAsAFullDiskAndLosesNothingThatWasSaved) {
  ZRVDatabaseManagerSetup setup;
  setup.directory = mountPoint / "zorvel";
  platform::ErrorPtr error;
  ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup, &error);
  ASSERT_TRUE(manager) << (error ? error->description() : "");
  ASSERT_TRUE(flushMainQueue());
  std::vector<std::shared_ptr<ZRVModelObject>> saved;
  for (int i = 0; i < 5; ++i) saved.push_back(makeEvent(ZRVEventStateActive, localDate(2030, 1, 1 + i, 12)));
  storeObjects(manager, ZRVEventsCollection, saved);
  const std::set<std::string> kept = storedEventKeys(manager);
  ASSERT_EQ(kept.size(), 5u);

  // A save on the full disk.
  fill();
  {
    RefusalRecorder refusals(manager);
    auto event = makeEvent(ZRVEventStateActive, localDate(2030, 2, 1, 12), std::string(200000, 'n'));
    EXPECT_FALSE(manager->saveEvent(event));
    ASSERT_EQ(refusals.notifications.size(), 1u);
    auto told = refusals.notifications[0]->userInfo()[ZRVDatabaseManagerErrorKey].as<platform::Error>();
    ASSERT_TRUE(told);
    const std::string text = told->localizedDescription();
    EXPECT_EQ(text.rfind("The event was not saved: the disk is full.", 0), 0u) << text;
    for (const char* internal : {"Statement", "SQLite", "transaction", "disk I/O error", "database or disk is full"})
      EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in: " << text;
    ASSERT_TRUE(told->underlyingError()) << "the store's error underneath";
  }
  close(manager);

  // A start on the full disk (the last run ended cleanly, with room to spare).
  std::filesystem::remove(mountPoint / "filler");
  manager = ZRVDatabaseManager::create(setup, &error);
  ASSERT_TRUE(manager) << (error ? error->description() : "");
  ASSERT_TRUE(flushMainQueue());
  close(manager);
  fill();
  manager = ZRVDatabaseManager::create(setup, &error);
  EXPECT_FALSE(manager);
  ASSERT_TRUE(error);
  const std::string text = error->localizedDescription();
  EXPECT_EQ(text, "Zorvel cannot open its data file \"" + (setup.directory / "zorvelDatabase.sqlite").string() +
                      "\": the disk is full.");
  if (manager) close(manager);

  // With room again, everything saved is there.
  std::filesystem::remove(mountPoint / "filler");
  manager = ZRVDatabaseManager::create(setup, &error);
  ASSERT_TRUE(manager) << (error ? error->description() : "");
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(storedEventKeys(manager), kept);
  close(manager);
}

}  // namespace