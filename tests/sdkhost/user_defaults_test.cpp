/*
 * Tests BBXUserDefaults, a key-value store held in memory and written as an XML property list to
 * BBXUserDefaults.plist inside the folder given to make, with a legacy UserDefaults it can take
 * values from. Each test works in a TempDir of its own and builds the legacy defaults from a file
 * there. A second store made by make on the same folder is how a test sees what reached disk. The
 * tests cover typed reads, a damaged or blocked file, moving values over from the legacy defaults,
 * concurrent writers and the shared store's path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/codecs/property_list.h"
#include "platform/services/files.h"
#include "sdkhost/BBXUserDefaults.h"
#include "support/temp_dir.h"

using namespace platform;
using zorvel::test::TempDir;

namespace {

// Turns on gtest's stderr capture around block and returns what it printed, so a test can look for
// the store's log lines.
std::string captured(const std::function<void()>& block) {
  testing::internal::CaptureStderr();
  block();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(BBXUserDefaults, TypedValuesLiveInMemoryUntilSynchronized) {
  TempDir dir;
  auto legacy = UserDefaults::withFile(dir / "legacy.plist");
  auto store = BBXUserDefaults::make(dir / "store", legacy);
  EXPECT_EQ(store->fileURL(), dir / "store" / "BBXUserDefaults.plist");
  store->setString("ABC", "id");
  store->setBool(true, "flag");
  store->setObject(Value(5), "number");
  EXPECT_EQ(store->stringForKey("id"), "ABC");
  // Typed getters answer empty for a value of another type instead of converting it.
  EXPECT_FALSE(store->stringForKey("number"));  // a number is not a string
  EXPECT_FALSE(store->boolForKey("id"));        // a string is not a number
  EXPECT_TRUE(store->boolForKey("flag"));
  // Setting a nil Value clears the key: objectForKey then answers nil.
  store->setObject(Value(), "number");
  EXPECT_TRUE(store->objectForKey("number").isNil());
  // Nothing reaches disk before synchronize, so no file exists yet and a fresh store on the same
  // folder starts empty.
  EXPECT_FALSE(std::filesystem::exists(store->fileURL()));
  EXPECT_TRUE(BBXUserDefaults::make(dir / "store", legacy)->dictionaryRepresentation().empty());

  ASSERT_TRUE(store->synchronize());
  auto again = BBXUserDefaults::make(dir / "store", legacy);
  EXPECT_EQ(again->stringForKey("id"), "ABC");
  EXPECT_TRUE(again->boolForKey("flag"));
  // format starts as Binary, so finding Xml afterwards shows propertyListWithData set it from the
  // file's bytes.
  PropertyListFormat format = PropertyListFormat::Binary;
  EXPECT_FALSE(propertyListWithData(*FileManager::defaultManager().readFile(store->fileURL()), &format).isNil());
  EXPECT_EQ(format, PropertyListFormat::Xml);
  again->removeAllObjects();
  EXPECT_TRUE(again->dictionaryRepresentation().empty());
}

TEST(BBXUserDefaults, UnreadableFileOrDirectoryStartsEmpty) {
  TempDir dir;
  auto legacy = UserDefaults::withFile(dir / "legacy.plist");
  // A directory with a child stands where the file should be; make logs it, removes it and starts
  // empty.
  std::filesystem::create_directories(dir / "store" / "BBXUserDefaults.plist" / "inside");
  std::string log =
      captured([&] { EXPECT_TRUE(BBXUserDefaults::make(dir / "store", legacy)->dictionaryRepresentation().empty()); });
  EXPECT_NE(log.find("[Harbor:UserDefaults] found directory where file expected. Removing conflicting directory"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "BBXUserDefaults.plist"));

  // Bytes that do not parse as a property list: make logs the failed read and starts empty.
  std::ofstream(dir / "store" / "BBXUserDefaults.plist") << "not a property list";
  std::shared_ptr<BBXUserDefaults> store;
  log = captured([&] { store = BBXUserDefaults::make(dir / "store", legacy); });
  EXPECT_NE(log.find("[Harbor:UserDefaults] failed to read existing UserDefaults file"), std::string::npos);
  store->setString("v", "k");
  ASSERT_TRUE(store->synchronize());  // replaces the damaged file
  EXPECT_EQ(BBXUserDefaults::make(dir / "store", legacy)->stringForKey("k"), "v");
}

TEST(BBXUserDefaults, ValuesMoveOverFromThePlatformDefaultsOnce) {
  TempDir dir;
  auto legacy = UserDefaults::withFile(dir / "legacy.plist");
  EXPECT_TRUE(legacy->setObject(Value("install-id"), "org.zorvel.sdk.iuuid"));
  EXPECT_TRUE(legacy->setObject(Value(1), "a"));
  EXPECT_TRUE(legacy->setObject(Value(2), "b"));
  // The legacy values are written to legacy.plist, so the reload below can tell a written removal
  // from one made only in memory.
  ASSERT_TRUE(legacy->synchronize());
  auto store = BBXUserDefaults::make(dir / "store", legacy);
  // An empty key answers nil.
  EXPECT_TRUE(store->objectForKeyByMigratingFromNSUserDefaults("").isNil());
  // Reading by migrating answers the legacy value, removes it from the legacy defaults and stores
  // it in the store's file, which the fresh make below reads back.
  EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("org.zorvel.sdk.iuuid"), Value("install-id"));
  EXPECT_TRUE(legacy->objectForKey("org.zorvel.sdk.iuuid").isNil());
  legacy->reload();  // the removal was written
  EXPECT_TRUE(legacy->objectForKey("org.zorvel.sdk.iuuid").isNil());
  EXPECT_EQ(BBXUserDefaults::make(dir / "store", legacy)->stringForKey("org.zorvel.sdk.iuuid"), "install-id");

  // Each listed key present in the legacy defaults moves over; "missing" is absent there and
  // nothing arrives for it.
  store->migrateFromNSUserDefaults({"a", "b", "missing"});
  EXPECT_EQ(store->objectForKey("a"), Value(1));
  EXPECT_EQ(store->objectForKey("b"), Value(2));
  EXPECT_TRUE(legacy->objectForKey("a").isNil());
  EXPECT_TRUE(legacy->objectForKey("b").isNil());
}

TEST(BBXUserDefaults, AValueStaysInThePlatformDefaultsWhenOurFileCannotBeWritten) {
  TempDir dir;
  auto legacy = UserDefaults::withFile(dir / "legacy.plist");
  EXPECT_TRUE(legacy->setObject(Value("install-id"), "key"));
  EXPECT_TRUE(legacy->setObject(Value(1), "a"));
  // A plain file named blocker sits where the store's folder would go, so the store's file cannot
  // be written.
  std::ofstream(dir / "blocker") << "a file where the store's folder would be";
  auto store = BBXUserDefaults::make(dir / "blocker" / "store", legacy);
  // When writing fails the value is still answered but stays in the legacy defaults.
  std::string log =
      captured([&] { EXPECT_EQ(store->objectForKeyByMigratingFromNSUserDefaults("key"), Value("install-id")); });
  EXPECT_NE(log.find("[Harbor:UserDefaults] Unable to open file for writing at path"), std::string::npos);
  EXPECT_EQ(legacy->objectForKey("key"), Value("install-id"));
  // The log is captured only to keep it off the test's output.
  captured([&] { store->migrateFromNSUserDefaults({"a"}); });
  EXPECT_EQ(legacy->objectForKey("a"), Value(1));
}

TEST(BBXUserDefaults, ConcurrentWritersAndSynchronizeKeepEveryValue) {
  TempDir dir;
  auto store = BBXUserDefaults::make(dir / "store", UserDefaults::withFile(dir / "legacy.plist"));
  std::vector<std::thread> threads;
  // Four threads each set 50 distinct keys and call synchronize at i = 0, 10, 20, 30 and 40, so
  // writes and saves interleave; the reopened store must hold 4 × 50 = 200 keys.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->setObject(Value(i), "k" + std::to_string(t) + "-" + std::to_string(i));
        if (i % 10 == 0) {
          EXPECT_TRUE(store->synchronize());
        }
      }
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(BBXUserDefaults::make(dir / "store", UserDefaults::withFile(dir / "legacy.plist"))
                ->dictionaryRepresentation()
                .size(),
            200u);
}

TEST(BBXUserDefaults, SharedStoreLivesUnderApplicationSupport) {
  // standardUserDefaults answers the same instance each time, its file under application support
  // in org.zorvel.Zorvel/org.zorvel.sdk.
  auto shared = BBXUserDefaults::standardUserDefaults();
  EXPECT_EQ(shared, BBXUserDefaults::standardUserDefaults());
  std::filesystem::path expected = std::filesystem::path(FileManager::defaultManager().applicationSupportDirectory()) /
                                   "org.zorvel.Zorvel" / "org.zorvel.sdk" / "BBXUserDefaults.plist";
  EXPECT_EQ(shared->fileURL(), expected);
}
