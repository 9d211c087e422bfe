/*
 * Exercises UserDefaults backed by a property-list file in a temporary directory. Registered
 * defaults sit beneath values that are set explicitly. Values survive into a new instance after
 * synchronize. Values a property list cannot hold are refused, a damaged file loads as empty, and
 * each accepted change posts kUserDefaultsDidChangeNotification. The last test checks that the
 * configuration directory follows an absolute XDG_CONFIG_HOME and otherwise falls back to HOME.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/services/user_defaults.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::UserDefaults;
using platform::Value;

// Registered values act as a fallback layer. Setting volume to 7 hides the registered 3, and
// removing the key uncovers 3 again rather than leaving it empty. A key that is neither set nor
// registered reads as nil.
TEST(UserDefaults, SetValuesOverlayRegisteredOnesAndNilRemoves) {
  zorvel::test::TempDir dir;
  auto defaults = UserDefaults::withFile(dir / "d.plist");
  defaults->registerDefaults({{"sound", Value(true)}, {"volume", Value(3)}});
  EXPECT_EQ(defaults->objectForKey("volume"), Value(3));
  ASSERT_TRUE(defaults->setObject(Value(7), "volume"));
  EXPECT_EQ(defaults->objectForKey("volume"), Value(7));
  // dictionaryRepresentation merges both layers, so the registered sound appears next to the set
  // volume.
  EXPECT_EQ(defaults->dictionaryRepresentation(),
            (platform::ValueDictionary{{"sound", Value(true)}, {"volume", Value(7)}}));
  defaults->removeObjectForKey("volume");
  EXPECT_EQ(defaults->objectForKey("volume"), Value(3)) << "the registered value shows again";
  EXPECT_TRUE(defaults->objectForKey("missing").isNil());
}

TEST(UserDefaults, AreKeptInTheirFileAcrossInstances) {
  zorvel::test::TempDir dir;
  // The settings folder does not exist yet, and the test still expects synchronize to succeed.
  auto path = dir / "settings" / "defaults.plist";
  auto defaults = UserDefaults::withFile(path);
  ASSERT_TRUE(defaults->setObject(Value::array({Value("a"), Value(1)}), "list"));
  ASSERT_TRUE(defaults->synchronize());
  // A fresh instance on the same path reads the file back, so the array must survive with its
  // string and integer elements.
  EXPECT_EQ(UserDefaults::withFile(path)->objectForKey("list"), Value::array({Value("a"), Value(1)}));
}

TEST(UserDefaults, RefuseWhatAPropertyListCannotHoldAndReportWhatCannotBeWritten) {
  zorvel::test::TempDir dir;
  auto defaults = UserDefaults::withFile(dir / "d.plist");
  // An error value cannot be stored. setObject returns false and leaves the key unset.
  EXPECT_FALSE(defaults->setObject(Value(platform::Error::make("D", 1)), "object"));
  EXPECT_TRUE(defaults->objectForKey("object").isNil()) << "nothing changed";

  // A plain file named blocker means blocker/d.plist can never be created. The write therefore has
  // to fail.
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  auto unwritable = UserDefaults::withFile(dir / "blocker" / "d.plist");
  // setObject still succeeds because it only changes memory. The failure shows up at synchronize,
  // which fills the error out-parameter.
  ASSERT_TRUE(unwritable->setObject(Value(1), "kept"));
  platform::ErrorPtr error;
  EXPECT_FALSE(unwritable->synchronize(&error));
  EXPECT_TRUE(error);
  EXPECT_EQ(unwritable->objectForKey("kept"), Value(1)) << "kept in memory";
}

TEST(UserDefaults, ADamagedFileStartsEmptyAndIsReplacedAtTheNextWrite) {
  zorvel::test::TempDir dir;
  auto path = dir / "d.plist";
  // Text that is not a property list makes the instance start empty instead of reporting an error.
  std::ofstream(path) << "not a property list";
  auto defaults = UserDefaults::withFile(path);
  EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
  // The next synchronize overwrites the damaged file, so a new instance reads k back.
  ASSERT_TRUE(defaults->setObject(Value("x"), "k"));
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_EQ(UserDefaults::withFile(path)->objectForKey("k"), Value("x"));
}

TEST(UserDefaults, EveryChangeIsAnnouncedAfterwards) {
  zorvel::test::TempDir dir;
  auto defaults = UserDefaults::withFile(dir / "d.plist");
  std::vector<Value> seen;
  // The observer is limited to defaults as the sender and reads k inside the callback. What it
  // records is therefore the value after each change.
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(platform::kUserDefaultsDidChangeNotification), defaults, nullptr,
      [&](const platform::NotificationPtr&) { seen.push_back(defaults->objectForKey("k")); });
  EXPECT_TRUE(defaults->setObject(Value(1), "k"));
  defaults->removeObjectForKey("k");
  // A refused setObject posts nothing, so seen ends with exactly two entries: 1 after the set and
  // nil after the removal.
  EXPECT_FALSE(defaults->setObject(Value(platform::Error::make("D", 1)), "k")) << "a refused value announces nothing";
  // The observer is removed before seen is checked, so the shared center no longer calls the
  // lambda that captures this test's locals.
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  EXPECT_EQ(seen, (std::vector<Value>{Value(1), Value()}));
}

TEST(UserDefaults, TheConfigurationDirectoryFollowsTheEnvironment) {
  zorvel::test::TempDir dir;
  // ScopedEnvironment sets the variable for its own lifetime. An absolute XDG_CONFIG_HOME is
  // returned unchanged.
  zorvel::test::ScopedEnvironment config("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_EQ(platform::FileManager::defaultManager().configurationDirectory(), dir.path().string());
  // A relative XDG_CONFIG_HOME is ignored, so the directory falls back to HOME with .config
  // appended.
  zorvel::test::ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/ignored");
  zorvel::test::ScopedEnvironment home("HOME", "/home/someone");
  EXPECT_EQ(platform::FileManager::defaultManager().configurationDirectory(), "/home/someone/.config");
}

}  // namespace
