// Failures the user must hear of: a write the store refuses (its connection made read-only, as a
// read-only data folder makes it) is answered false and posted with what failed, on which file and
// why; a damaged database file that the store moves aside is noted with the place of its copy.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "app/database/database_test_support.h"

namespace {

using namespace zorvel::test;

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
  storeObjects(manager, ZRVEventsCollection, {kept});
  ASSERT_TRUE(flushMainQueue());
  makeWritesRefused(manager);
  const std::string file = manager->database()->databasePath();

  struct Case {
    const char* label;
    std::function<bool()> write;
    const char* action;
  };
  const std::vector<Case> cases = {
      {"+", [&] { return manager->addEvent(); }, "adding an event"},
      {"save", [&] { return manager->saveEvent(std::static_pointer_cast<ZRVEvent>(kept->copy())); },
       "saving the event"},
      {"edit", [&] { return manager->editEvent(*kept); }, "opening the event for editing"},
      {"archive", [&] { return manager->setState(ZRVEventStateArchived, *kept); }, "changing the event"},
      {"delete", [&] { return manager->deleteEvent(*kept); }, "deleting the event"},
      {"drop the unsaved", [&] { return manager->dropAllEditingAddingEvents(); }, "dropping the unsaved changes"},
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
    EXPECT_NE(text.find("readonly"), std::string::npos) << "the store's reason: " << text;
    std::string action = c.action;
    action[0] = char(std::toupper(action[0]));
    EXPECT_EQ(text.rfind(action, 0), 0u) << text;
    EXPECT_TRUE(error->underlyingError()) << "the store's error underneath";
  }
  // Nothing changed.
  auto after = storedEvents(manager->backgroundDatabaseConnection());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.begin()->second->state(), ZRVEventStateActive);
  EXPECT_EQ(after.begin()->second->name(), std::optional<std::string>("kept"));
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
  std::thread writer([&] { EXPECT_FALSE(manager->addEvent()); });
  writer.join();
  EXPECT_TRUE(refusals.notifications.empty()) << "not on the writer's thread";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !refusals.notifications.empty(); }, 10));
  EXPECT_EQ(refusals.notifications.size(), 1u);
}

class DamagedFile : public DatabaseTest {};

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

  // The next start opens the new file: nothing to tell any more.
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->damagedFileCopy());
}

}  // namespace
