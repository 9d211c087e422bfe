// The database manager itself: where the file goes, what happens when it cannot go there, the
// closures the store is opened with, and the update notifications after each commit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <type_traits>

#include "app/database/database_test_support.h"
#include "app/model/ZRVCollection.h"
#include "platform/runtime/error.h"
#include "platform/system/process.h"
#include "support/scoped_environment.h"

namespace {

using namespace zorvel::test;
using platform::Value;
using testing::ElementsAre;
using testing::HasSubstr;

// Gives these tests DatabaseTest's temporary folder and pinned clock under their own suite name.
class DatabaseManager : public DatabaseTest {};

TEST_F(DatabaseManager, TheFileIsNamedAfterTheExecutableInTheUsersDataFolder) {
  TempDir home;
  auto bundle = writeBundle(dir.path(), Value(), Value());
  {
    // An absolute XDG_DATA_HOME decides the data folder. Under it the manager adds a folder named
    // after the bundle's executable ("zorvel", from writeBundle's Info.plist) and then the file.
    ScopedEnvironment data("XDG_DATA_HOME", (home / "data-home").c_str());
    ZRVDatabaseManagerSetup setup;
    setup.bundle = bundle;
    ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup);
    ASSERT_TRUE(manager);
    const std::filesystem::path expected = home / "data-home" / "zorvel" / "zorvelDatabase.sqlite";
    EXPECT_EQ(manager->database()->databasePath(), expected.string());
    // The file exists right after create, so the store is opened at start rather than on the first
    // write.
    EXPECT_TRUE(std::filesystem::exists(expected));
  }
  {
    // Without XDG_DATA_HOME (or with a relative one) the data folder is ~/.local/share.
    ScopedEnvironment homeVariable("HOME", home.path().c_str());
    // A relative value is ignored, so the path falls back to HOME's .local/share.
    ScopedEnvironment data("XDG_DATA_HOME", "relative/ignored");
    ZRVDatabaseManagerSetup setup;
    setup.bundle = bundle;
    ZRVDatabaseManager::Ptr manager = ZRVDatabaseManager::create(setup);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->databasePath(), home / ".local" / "share" / "zorvel" / "zorvelDatabase.sqlite");
  }
}

TEST_F(DatabaseManager, TheExecutableNameComesFromTheBundleElseFromTheProgram) {
  // Builds a bundle only in memory, at a path that does not exist, with just CFBundleExecutable
  // set to the given value.
  auto named = [](Value name) {
    return ZRVDatabaseManager::executableName(
        *platform::Bundle::bundleWithInfoDictionary("/nowhere", Value(ValueDictionary{{"CFBundleExecutable", name}})));
  };
  EXPECT_EQ(named(Value("Zorvel")), "Zorvel");
  const std::string program = platform::ProcessInfo::processName();
  // A nil, empty, path-like ("../elsewhere", ".") or non-string name each falls back to the
  // running process's name.
  EXPECT_EQ(named(Value()), program);
  EXPECT_EQ(named(Value("")), program);
  EXPECT_EQ(named(Value("../elsewhere")), program);
  EXPECT_EQ(named(Value(".")), program);
  EXPECT_EQ(named(Value(42)), program);
}

// Start-up used to go on with no database path when the data folder could not be made.
TEST_F(DatabaseManager, AFolderThatCannotBeCreatedStopsTheStartWithAClearMessage) {
  // A plain file where a folder is needed makes every folder creation beneath it fail with "not a
  // directory".
  std::ofstream(dir / "a-file") << "not a folder";
  // The folder is named both ways in turn: first by XDG_DATA_HOME alone, then by setup.directory
  // overriding it. Both lie under the plain file.
  for (bool throughEnvironment : {false, true}) {
    SCOPED_TRACE(throughEnvironment ? "data folder from XDG_DATA_HOME" : "folder of the setup");
    ScopedEnvironment data("XDG_DATA_HOME", (dir / "a-file" / "data").c_str());
    ZRVDatabaseManagerSetup setup;
    setup.bundle = writeBundle(dir.path(), Value(), Value());
    if (!throughEnvironment) setup.directory = dir / "a-file" / "folder";
    platform::ErrorPtr error;
    // create returns null and fills in the error instead of returning a manager that has no
    // database.
    EXPECT_EQ(ZRVDatabaseManager::create(setup, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ZRVDatabaseManagerErrorDomain);
    EXPECT_EQ(error->code(), ZRVDatabaseManagerErrorDataFolder);
    EXPECT_THAT(error->localizedDescription(), HasSubstr("Zorvel cannot create its data folder"));
    EXPECT_THAT(error->localizedDescription(), HasSubstr((dir / "a-file").string()));
    EXPECT_THAT(error->localizedDescription(), HasSubstr(": not a directory."));
    // The POSIX error beneath carries the system's reason, which the message ends with.
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->domain(), platform::kPOSIXErrorDomain);
  }
  // Nothing is left behind: the test folder still holds only the plain file and the bundle.
  EXPECT_EQ(platform::FileManager::defaultManager().contentsOfDirectory(dir.path()),
            (std::vector<std::string>{"a-file", "bundle"}));
}

TEST_F(DatabaseManager, AFileTheStoreCannotOpenFailsTheStartToo) {
  std::filesystem::create_directories(dir / "data" / "zorvelDatabase.sqlite");  // a folder where the file goes
  ZRVDatabaseManagerSetup setup;
  setup.directory = dir / "data";
  setup.bundle = writeBundle(dir.path(), Value(), Value());
  platform::ErrorPtr error;
  EXPECT_EQ(ZRVDatabaseManager::create(setup, &error), nullptr);
  ASSERT_TRUE(error);
  // Here the data folder itself was made, so the failure is an open error rather than a
  // data-folder error.
  EXPECT_EQ(error->code(), ZRVDatabaseManagerErrorOpen);
  EXPECT_THAT(error->localizedDescription(), HasSubstr((dir / "data" / "zorvelDatabase.sqlite").string()));
}

// A file of a newer schema version used to be told as "the data file refused the change".
TEST_F(DatabaseManager, AFileANewerVersionWroteFailsTheStartSayingSo) {
  // Opening once and closing leaves a file of the current schema. The raw handle then sets
  // user_version one above DizEvozidizSchemaVersion.
  auto manager = open();
  close(manager);
  const std::filesystem::path file = dir / "data" / "zorvelDatabase.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string newer = "PRAGMA user_version = " + std::to_string(DizEvozidizSchemaVersion + 1) + ";";
  EXPECT_EQ(sqlite3_exec(db, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  ZRVDatabaseManagerSetup setup;
  setup.directory = dir / "data";
  platform::ErrorPtr error;
  EXPECT_EQ(ZRVDatabaseManager::create(setup, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ZRVDatabaseManagerErrorOpen);
  // The exact message is checked, so the newer-version case keeps its own wording instead of a
  // generic refusal.
  EXPECT_EQ(error->localizedDescription(), "Zorvel cannot open its data file \"" + file.string() +
                                               "\": a newer version of Zorvel wrote the data file, and this version "
                                               "leaves it as it is.");
}

// A manager made without create() would have no database and no connections to work with.
static_assert(!std::is_constructible_v<ZRVDatabaseManager, ZRVDatabaseManagerSetup>);
static_assert(!std::is_default_constructible_v<ZRVDatabaseManager>);

TEST_F(DatabaseManager, OpensWithItsConnectionsAndExtensions) {
  auto manager = open();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->database()->options().enableMultiProcessSupport);
  // The order of the registered extensions is pinned here, so reordering the registrations fails
  // this test.
  EXPECT_THAT(manager->database()->extensionsOrder(),
              ElementsAre("events_view", "collections_view", "collections_available_view", "skins_view", "options_view",
                          "events_index"));
  // Both connections share the same cache settings: up to 400 objects are kept and metadata is not
  // cached.
  for (const auto& connection : {manager->mainDatabaseConnection(), manager->backgroundDatabaseConnection()}) {
    EXPECT_EQ(connection->objectCacheLimit(), 400u);
    EXPECT_FALSE(connection->metadataCacheEnabled());
  }
  // Only the main connection holds a long-lived read transaction, which fixes its snapshot until
  // an update moves it on.
  EXPECT_TRUE(manager->mainDatabaseConnection()->isInLongLivedReadTransaction());
  EXPECT_FALSE(manager->backgroundDatabaseConnection()->isInLongLivedReadTransaction());
  // The main connection is for reading: a write through it raises instead of ending its snapshot.
  EXPECT_THROW((void)manager->mainDatabaseConnection()->readWriteWithBlock([](DizEvozidizReadWriteTransaction&) {}),
               platform::Exception);
  // The snapshot is still held after the refused write.
  EXPECT_TRUE(manager->mainDatabaseConnection()->isInLongLivedReadTransaction());
}

TEST_F(DatabaseManager, ObjectsWrittenAndReadAreImmutableAndWrittenOnesForgetTheirChanges) {
  auto manager = open();
  auto event = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1));
  // A fresh event reports changed properties. Saving both freezes it and clears them, so the
  // caller's object takes no further change.
  ASSERT_TRUE(event->hasChangedProperties());
  ASSERT_TRUE(manager->saveEvent(event));
  EXPECT_TRUE(event->isImmutable());
  EXPECT_FALSE(event->hasChangedProperties());

  // Waiting for the Did-update moves the main connection onto the commit before it is read.
  UpdateRecorder recorder(manager);
  ASSERT_TRUE(recorder.waitForNextUpdate());
  for (const auto& connection : {manager->mainDatabaseConnection(), manager->backgroundDatabaseConnection()}) {
    // Once from the cache, once from the file.
    for (int pass = 0; pass < 2; ++pass) {
      auto stored = storedObject<ZRVEvent>(connection, *event->uuid(), ZRVEventsCollection);
      ASSERT_TRUE(stored);
      EXPECT_TRUE(stored->isImmutable());
      try {
        stored->setName("changed");
        ADD_FAILURE() << "a stored event took a change";
      } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "STDatabaseObjectException");
      }
      // Flushing the caches makes the second pass decode the object from the file instead of
      // returning the cached one.
      connection->flushMemoryWithFlags(DizFlushMemoryCaches);
    }
  }
  // The writer's way: copy, change, write the copy.
  auto copy = std::static_pointer_cast<ZRVEvent>(
      storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event->uuid(), ZRVEventsCollection)->copy());
  // The copy is mutable where the stored object is not; saving it replaces the stored event under
  // the same uuid.
  copy->setName("renamed");
  ASSERT_TRUE(manager->saveEvent(copy));
  EXPECT_EQ(
      storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event->uuid(), ZRVEventsCollection)->name(),
      "renamed");
}

TEST_F(DatabaseManager, BytesThatAreNoArchiveReadAsNoObject) {
  auto deserialize = ZRVDatabaseManager::databaseDeserializer();
  // Bytes that are not an archive, and empty bytes, decode as nil instead of raising.
  const std::uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  EXPECT_TRUE(deserialize("Events", "k", garbage).isNil());
  EXPECT_TRUE(deserialize("Events", "k", {}).isNil());
  // Plain values pass through both ways untouched.
  auto bytes = ZRVDatabaseManager::databaseSerializer()("CloudKit", "token", Value("abc"));
  EXPECT_EQ(deserialize("CloudKit", "token", bytes), Value("abc"));
}

TEST_F(DatabaseManager, UpdateNotificationsMoveTheMainConnectionBetweenWillAndDid) {
  auto manager = open();
  UpdateRecorder recorder(manager);
  // The main connection's snapshot before any commit; each commit below advances it by exactly
  // one.
  const std::uint64_t before = manager->mainDatabaseConnection()->snapshot();

  auto first = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1));
  ASSERT_TRUE(manager->saveEvent(first));
  ASSERT_TRUE(recorder.waitForDidUpdates(1));
  ASSERT_EQ(recorder.entries.size(), 2u);
  EXPECT_EQ(recorder.entries[0].name, UIDatabaseConnectionWillUpdateNotification);
  // The Will-update arrives while the main connection still reads the old snapshot; by the
  // Did-update it has moved on one commit.
  EXPECT_EQ(recorder.entries[0].mainSnapshot, before);
  EXPECT_EQ(recorder.entries[1].name, UIDatabaseConnectionDidUpdateNotification);
  EXPECT_EQ(recorder.entries[1].mainSnapshot, before + 1);
  ASSERT_EQ(recorder.entries[1].changes.size(), 1u);
  const auto& change = recorder.entries[1].changes[0];
  EXPECT_EQ(change->name(), DizEvozidizModifiedNotification);
  EXPECT_EQ(change->object(), manager->database());
  // The change list names the saved event's key in the Events collection.
  EXPECT_TRUE(DizEvozidizConnection::hasChangeForKey(*first->uuid(), "Events", recorder.entries[1].changes));
  EXPECT_TRUE(manager->mainDatabaseConnection()->isInLongLivedReadTransaction());

  // Two commits before the main thread gets to run: the first Did-update carries both, oldest
  // first; the second one, posted all the same, carries none.
  recorder.entries.clear();
  auto second = makeEvent(ZRVEventStateActive, localDate(2024, 6, 2));
  auto third = makeEvent(ZRVEventStateActive, localDate(2024, 6, 3));
  ASSERT_TRUE(manager->saveEvent(second));
  ASSERT_TRUE(manager->saveEvent(third));
  // Counts since the recorder was made: one Did-update from the first save and two from these
  // saves, three in all.
  ASSERT_TRUE(recorder.waitForDidUpdates(3));
  ASSERT_EQ(recorder.entries.size(), 4u);
  EXPECT_EQ(recorder.entries[0].name, UIDatabaseConnectionWillUpdateNotification);
  EXPECT_EQ(recorder.entries[0].mainSnapshot, before + 1);
  EXPECT_EQ(recorder.entries[1].name, UIDatabaseConnectionDidUpdateNotification);
  // The first Did-update already moves the main connection two commits, from before + 1 to before
  // + 3.
  EXPECT_EQ(recorder.entries[1].mainSnapshot, before + 3);
  ASSERT_EQ(recorder.entries[1].changes.size(), 2u);
  EXPECT_TRUE(DizEvozidizConnection::hasChangeForKey(*second->uuid(), "Events", {recorder.entries[1].changes[0]}));
  EXPECT_TRUE(DizEvozidizConnection::hasChangeForKey(*third->uuid(), "Events", {recorder.entries[1].changes[1]}));
  EXPECT_EQ(recorder.entries[2].name, UIDatabaseConnectionWillUpdateNotification);
  EXPECT_EQ(recorder.entries[3].name, UIDatabaseConnectionDidUpdateNotification);
  // The second Did-update finds the snapshot already current, so it carries no changes.
  EXPECT_EQ(recorder.entries[3].mainSnapshot, before + 3);
  EXPECT_TRUE(recorder.entries[3].changes.empty());
}

TEST_F(DatabaseManager, TheMainConnectionReadsItsSnapshotUntilTheDidUpdate) {
  auto manager = open();
  UpdateRecorder recorder(manager);
  auto event = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1));
  ASSERT_TRUE(manager->saveEvent(event));
  // Right after the save the background connection sees the event, but the main connection's held
  // snapshot does not until the Did-update moves it.
  EXPECT_FALSE(storedObject<ZRVEvent>(manager->mainDatabaseConnection(), *event->uuid(), ZRVEventsCollection));
  EXPECT_TRUE(storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event->uuid(), ZRVEventsCollection));
  ASSERT_TRUE(recorder.waitForNextUpdate());
  EXPECT_TRUE(storedObject<ZRVEvent>(manager->mainDatabaseConnection(), *event->uuid(), ZRVEventsCollection));
}

// close waits for the store to let go of the file, so the second open reads what the first one
// wrote.
TEST_F(DatabaseManager, AReopenedDatabaseKeepsItsEventsAndViews) {
  auto manager = open();
  auto event = makeEvent(ZRVEventStateComplete, localDate(2024, 1, 1));
  const std::string key = *event->uuid();
  ASSERT_TRUE(manager->saveEvent(event));
  close(manager);
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_THAT(keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsCompleteGroup),
              ElementsAre(key));
}

// A launch registers the views and the index over the tables the last run left: with nothing to
// write it commits nothing, so the store announces nothing and the manager posts no update; the
// views and the index then work as ever.
TEST_F(DatabaseManager, ARelaunchRegistersItsViewsAndIndexWithoutACommit) {
  auto manager = open();
  auto complete = makeEvent(ZRVEventStateComplete, localDate(2024, 1, 1));
  ASSERT_TRUE(manager->saveEvent(complete));
  // The store's snapshot after the save; a relaunch that commits nothing must leave it as it is.
  const std::uint64_t snapshot = manager->database()->snapshot();
  close(manager);

  auto center = platform::NotificationCenter::defaultCenter();
  std::size_t posted = 0;
  std::vector<platform::NotificationCenter::ObserverToken> tokens;
  // All three kinds of notification are counted from any sender, so any commit or update during
  // the relaunch shows up.
  for (std::string_view name : {DizEvozidizModifiedNotification, UIDatabaseConnectionWillUpdateNotification,
                                UIDatabaseConnectionDidUpdateNotification})
    tokens.push_back(
        center->addObserver(std::string(name), nullptr, nullptr, [&](const platform::NotificationPtr&) { ++posted; }));
  manager = open();
  ASSERT_TRUE(manager);
  // Drains the main queue, so that anything the open queued has arrived before the observers are
  // removed.
  ASSERT_TRUE(flushMainQueue());
  for (const auto& token : tokens) center->removeObserver(token);
  EXPECT_EQ(manager->database()->snapshot(), snapshot);
  EXPECT_EQ(posted, 0u);

  EXPECT_THAT(keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsCompleteGroup),
              ElementsAre(*complete->uuid()));
  UpdateRecorder recorder(manager);
  // A new adding event lands in the active group, showing that the views registered without a
  // commit still sort new writes.
  auto adding = makeEvent(ZRVEventStateAdding, localDate(2024, 6, 1));
  ASSERT_TRUE(manager->saveEvent(adding));
  ASSERT_TRUE(recorder.waitForNextUpdate());
  // Exactly one commit past the saved snapshot: the relaunch itself added none.
  EXPECT_EQ(manager->database()->snapshot(), snapshot + 1);
  EXPECT_THAT(keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsActiveGroup),
              ElementsAre(*adding->uuid()));
  EXPECT_TRUE(manager->isAnyAddingEvent());
}

TEST_F(DatabaseManager, AManagerGoneBeforeItsNotificationsArrivePostsNothing) {
  auto manager = open();
  std::size_t posted = 0;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(UIDatabaseConnectionDidUpdateNotification), nullptr, nullptr,
      [&](const platform::NotificationPtr&) { ++posted; });
  // The save queues its notifications, and releasing the manager before the main queue runs must
  // keep all of them from posting a Did-update.
  ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, localDate(2024, 6, 1))));
  manager.reset();
  // Running the queue delivers whatever was queued, and the count must stay at zero.
  ASSERT_TRUE(flushMainQueue());
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  EXPECT_EQ(posted, 0u);
}

}  // namespace
