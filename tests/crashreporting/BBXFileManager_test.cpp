// The report folders: where they are, listing and moving past hidden entries, partial failures,
// the older layout, and the run folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crashreporting/BBXFileManager.h"
#include "sdkhost/HBRHost.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Writes `text` as the whole file; the default "x" is one byte, which the size checks below count
// on.
void touch(const fs::path& path, const std::string& text = "x") {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Names of the entries of a folder, hidden ones included, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  // A missing folder gives an empty list instead of letting directory_iterator throw.
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own caches folder and a manager for the test application's namespace.
class BBXFileManagerTest : public testing::Test {
 protected:
  zorvel::test::TempDir caches_{"bbx-folders"};
  BBXFileManagerPtr manager_ = BBXFileManager::make(caches_.path(), "org.zorvel.test_app");
};

TEST_F(BBXFileManagerTest, TheTreeLivesInTheSharedDataFolderUnderTheCaches) {
  const fs::path root = caches_ / "org.zorvel.sdk" / "org.zorvel.test_app";
  EXPECT_EQ(manager_->rootPath(), root.string());
  EXPECT_EQ(manager_->structurePath(), (root / "v3").string());
  EXPECT_EQ(manager_->activePath(), (root / "v3" / "active").string());
  EXPECT_EQ(manager_->pendingPath(), (root / "v3" / "pending").string());
  EXPECT_EQ(manager_->processingPath(), (root / "v3" / "processing").string());
  EXPECT_EQ(manager_->preparedPath(), (root / "v3" / "prepared").string());
  // Without a namespace the manager takes the host's escaped bundle identifier.
  EXPECT_EQ(BBXFileManager::make(caches_.path())->pathNamespace(), HBRApplicationEscapedBundleIdentifier());

  ASSERT_TRUE(manager_->prepareForNewLaunch());
  // Three of the four stages exist after preparing.
  EXPECT_EQ(namesIn(root / "v3"), (std::vector<std::string>{"active", "prepared", "processing"}))
      << "pending is made by the first move into it";
  struct stat status {};
  ASSERT_EQ(stat(manager_->activePath().c_str(), &status), 0);
  // Only the permission bits, 07777, are compared, so the file type bits do not interfere.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  const std::optional<std::string> run = manager_->setupNewPathForExecutionIdentifier("RUN-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (root / "v3" / "active" / "RUN-1").string());
  EXPECT_TRUE(fs::is_directory(*run));
  EXPECT_EQ(manager_->activePathContents(), std::vector<std::string>{*run});
  // Identifiers that are empty, hold a slash or are "." or ".." get no folder.
  for (const char* unsafe : {"", "../escape", "a/b", ".", ".."}) {
    EXPECT_FALSE(manager_->setupNewPathForExecutionIdentifier(unsafe)) << unsafe;
  }
  // The "../escape" attempt made nothing next to active.
  EXPECT_FALSE(fs::exists(root / "v3" / "escape"));
}

// The reports hold the user's identifier, email, custom keys and logs: every folder from the data
// folder down is readable by the user alone, whatever the umask, also one an older version made
// readable by others; a link in a stage folder's place is never followed.
TEST_F(BBXFileManagerTest, FoldersAreTheUsersAloneWhateverTheUmask) {
  struct Case {
    const char* label;
    mode_t umask;
    bool olderTree;  // an older version made the tree with 0755
  };
  const Case cases[] = {
      {"a new tree, nothing masked", 0, false},
      {"a new tree, the usual mask", 022, false},
      {"an older tree readable by others", 0, true},
  };
  auto mode = [](const fs::path& path) {
    struct stat status {};
    // lstat reports a link's own mode rather than its target's; 0 means the path is missing.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0u;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zorvel::test::TempDir caches("bbx-private");
    auto manager = BBXFileManager::make(caches.path(), "org.zorvel.test_app");
    const fs::path data = caches / "org.zorvel.sdk";
    const fs::path root(manager->rootPath());
    if (c.olderTree) {
      for (const std::string& stage : {manager->activePath(), manager->processingPath(), manager->preparedPath()}) {
        // Each folder from the stage up to, not including, the caches folder is set to 0755, as
        // the older tree had it.
        fs::create_directories(stage);
        for (fs::path folder = stage; folder != caches.path(); folder = folder.parent_path())
          fs::permissions(folder, static_cast<fs::perms>(0755));
      }
    }
    const mode_t cachesMode = mode(caches.path());
    // The umask is process-wide, so it is set around just the two calls and restored right after.
    const mode_t previous = ::umask(c.umask);
    const bool prepared = manager->prepareForNewLaunch();
    const std::optional<std::string> run = manager->setupNewPathForExecutionIdentifier("RUN-1");
    ::umask(previous);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(run);
    for (const fs::path& folder :
         {data, root, root / "v3", fs::path(manager->activePath()), fs::path(manager->processingPath()),
          fs::path(manager->preparedPath()), fs::path(*run)})
      EXPECT_EQ(mode(folder), 0700u) << folder;
    // The caches folder's own mode must be unchanged from before preparing.
    EXPECT_EQ(mode(caches.path()), cachesMode) << "the user's cache folder is the user's business";
  }

  zorvel::test::TempDir caches("bbx-private-link");
  fs::create_directories(caches / "elsewhere");
  fs::create_directories(caches / "org.zorvel.sdk" / "org.zorvel.test_app" / "v3");
  // active is a link to a folder outside the tree.
  fs::create_directory_symlink(caches / "elsewhere",
                               caches / "org.zorvel.sdk" / "org.zorvel.test_app" / "v3" / "active");
  auto manager = BBXFileManager::make(caches.path(), "org.zorvel.test_app");
  // Captured only to keep the failure log out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager->prepareForNewLaunch());
  EXPECT_FALSE(manager->setupNewPathForExecutionIdentifier("RUN-1"));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(namesIn(caches / "elsewhere").empty()) << "nothing made through the link";
  // A non-zero mode means the link's target still exists.
  EXPECT_NE(mode(caches / "elsewhere"), 0u);
}

TEST_F(BBXFileManagerTest, NoRunFolderWhenActiveCannotBeMade) {
  // With a file in its place no folder can be made below it, so active cannot be created.
  touch(caches_ / "org.zorvel.sdk");  // a file where the data folder should be
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_->prepareForNewLaunch());
  EXPECT_FALSE(manager_->setupNewPathForExecutionIdentifier("RUN-1"));
  const std::string console = testing::internal::GetCapturedStderr();
  // The log line names activePath, the folder that could not be made.
  EXPECT_NE(console.find("[FileManager] Unable to create directory " + manager_->activePath()), std::string::npos);
}

TEST_F(BBXFileManagerTest, HiddenEntriesAreNeverListedMovedOrDeleted) {
  ASSERT_TRUE(manager_->prepareForNewLaunch());
  const fs::path active(manager_->activePath());
  fs::create_directory(active / "R1");
  fs::create_directory(active / "R2");
  touch(active / ".DS_Store");
  touch(active / "R2" / "signal.bbxrecord");

  EXPECT_EQ(manager_->activePathContents(),
            (std::vector<std::string>{(active / "R1").string(), (active / "R2").string()}));
  std::vector<std::string> seen;
  manager_->enumerateFilesInActiveDirectory([&](const std::string& path, const std::string& extension) {
    seen.push_back(fs::path(path).filename().string() + "|" + extension);
  });
  // Folders are given with an empty extension.
  EXPECT_EQ(seen, (std::vector<std::string>{"R1|", "R2|"}));

  ASSERT_TRUE(manager_->moveItemsFromDirectory(manager_->activePath(), manager_->pendingPath()));
  // The hidden file stays behind in active.
  EXPECT_EQ(namesIn(active), std::vector<std::string>{".DS_Store"});
  EXPECT_EQ(namesIn(manager_->pendingPath()), (std::vector<std::string>{"R1", "R2"}));
  EXPECT_TRUE(fs::exists(fs::path(manager_->pendingPath()) / "R2" / "signal.bbxrecord"));

  touch(fs::path(manager_->pendingPath()) / ".keep");
  ASSERT_TRUE(manager_->movePendingToProcessing());
  EXPECT_EQ(namesIn(manager_->processingPath()), (std::vector<std::string>{"R1", "R2"}));
  ASSERT_TRUE(manager_->removeContentsOfProcessingPath());
  EXPECT_TRUE(namesIn(manager_->processingPath()).empty());
  // The hidden .keep stays in pending through the move to processing.
  EXPECT_EQ(namesIn(manager_->pendingPath()), std::vector<std::string>{".keep"});
  // With only hidden entries left, removal succeeds with nothing done.
  EXPECT_TRUE(manager_->removeContentsOfPendingPath()) << "nothing visible to remove";
  EXPECT_EQ(namesIn(manager_->pendingPath()), std::vector<std::string>{".keep"});

  touch(fs::path(manager_->preparedPath()) / "R1.multipartmime");
  seen.clear();
  manager_->enumerateFilesInPreparedDirectory([&](const std::string& path, const std::string& extension) {
    seen.push_back(fs::path(path).filename().string() + "|" + extension);
  });
  // The extension is given without its leading dot.
  EXPECT_EQ(seen, std::vector<std::string>{"R1.multipartmime|multipartmime"});
  EXPECT_EQ(manager_->fileSizeAtPath(manager_->preparedPathContents().front()), 1u);
}

TEST_F(BBXFileManagerTest, AFailedMoveStopsTheRestAndReportsFailure) {
  const fs::path from = caches_ / "from", to = caches_ / "to";
  fs::create_directories(from);
  // A folder named b already waits in `to`, so moving b fails.
  fs::create_directories(to / "b");
  for (const char* name : {"a", "b", "c"}) touch(from / name);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_->moveItemsFromDirectory(from.string(), to.string()));
  const std::string console = testing::internal::GetCapturedStderr();
  // a went over, b failed, and c was never tried.
  EXPECT_EQ(namesIn(from), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(namesIn(to), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(console.find("[FileManager] Failed to move file: "), std::string::npos);

  testing::internal::CaptureStderr();
  // An empty source or destination is refused with a log line.
  EXPECT_FALSE(manager_->moveItemAtPath("", to.string()));
  EXPECT_FALSE(manager_->moveItemAtPath((from / "c").string(), ""));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[FileManager] Failed to move file, inputs invalid"),
            std::string::npos);
}

TEST_F(BBXFileManagerTest, EmptyingAllStagesGoesOnPastAFailure) {
  ASSERT_TRUE(manager_->prepareForNewLaunch());
  for (const std::string& stage : {manager_->activePath(), manager_->processingPath(), manager_->preparedPath()}) {
    fs::create_directory(fs::path(stage) / "R");
    touch(fs::path(stage) / "R" / "x.bbxrecord");
  }
  touch(manager_->pendingPath());  // a file where the pending folder should be: it cannot be emptied
  testing::internal::CaptureStderr();
  // Overall false because of pending, yet the other three stages are still emptied.
  EXPECT_FALSE(manager_->removeContentsOfAllPaths());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(namesIn(manager_->processingPath()).empty());
  EXPECT_TRUE(namesIn(manager_->preparedPath()).empty());
  EXPECT_TRUE(namesIn(manager_->activePath()).empty());

  fs::remove(manager_->pendingPath());
  // With pending gone, the same call succeeds.
  EXPECT_TRUE(manager_->removeContentsOfAllPaths()) << "a missing stage is an empty one";
}

TEST_F(BBXFileManagerTest, TheOlderLayoutTakesTheWholeRootWithIt) {
  struct Case {
    const char* label;
    bool sendable;
  };
  for (const Case& c : {Case{"older layout present", true}, Case{"current layout only", false}}) {
    // The first case deletes the root, so the second case's prepareForNewLaunch builds it again.
    ASSERT_TRUE(manager_->prepareForNewLaunch()) << c.label;
    const fs::path root(manager_->rootPath());
    touch(fs::path(manager_->activePath()) / "kept");
    // A sendable folder under the root marks the older layout; with it the whole root goes,
    // active's files included.
    if (c.sendable) fs::create_directory(root / "sendable");
    testing::internal::CaptureStderr();
    manager_->removeLegacyDirectories();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(root), !c.sendable) << c.label;
    EXPECT_EQ(fs::exists(fs::path(manager_->activePath()) / "kept"), !c.sendable) << c.label;
    EXPECT_EQ(console.find("[Blackbox:FileManager] Removed legacy structure at " + root.string()) != std::string::npos,
              c.sendable)
        << c.label;
  }
}

TEST_F(BBXFileManagerTest, ReportsInProcessingComeWithTheirPaths) {
  ASSERT_TRUE(manager_->prepareForNewLaunch());
  const fs::path processing(manager_->processingPath());
  fs::create_directory(processing / "A");
  touch(processing / "A" / "metadata.bbxrecord", "{\"identity\":{\"session_id\":\"A-run\"}}\n");
  fs::create_directory(processing / "B");  // no metadata
  // A link to a folder that holds a report's metadata: never read through.
  fs::create_directories(caches_ / "elsewhere");
  touch(caches_ / "elsewhere" / "metadata.bbxrecord", "{\"identity\":{\"session_id\":\"C-run\"}}\n");
  fs::create_directory_symlink(caches_ / "elsewhere", processing / "C");
  std::vector<std::string> seen;
  testing::internal::CaptureStderr();
  manager_->enumerateReportsInProcessingDirectory([&](const BBXInternalReportPtr& report, const std::string& path) {
    // A folder without readable metadata is passed with a null report.
    seen.push_back(fs::path(path).filename().string() + "=" + (report ? report->identifier() : "null"));
  });
  const std::string console = testing::internal::GetCapturedStderr();
  // Entries come in name order; the link C is listed but not read through.
  EXPECT_EQ(seen, (std::vector<std::string>{"A=A-run", "B=null", "C=null"}));
  EXPECT_NE(console.find("[Blackbox:Crash] Not a report folder: " + (processing / "C").string()), std::string::npos);
}

// Packaging that a launch did not finish leaves a hidden partial package: the next launch removes
// it, and nothing else.
TEST_F(BBXFileManagerTest, PartialPackagesAreRemovedAndNothingElse) {
  ASSERT_TRUE(manager_->prepareForNewLaunch());
  const fs::path prepared = manager_->preparedPath();
  // A hidden name ending in .multipartmime is a partial package; the visible package and the other
  // hidden file are kept.
  touch(prepared / ".B62B3A28-7A38-41E8-B745-122CBB146268.multipartmime");
  touch(prepared / "A.multipartmime");
  touch(prepared / ".hidden");
  testing::internal::CaptureStderr();
  manager_->removePartialPackagesInPreparedDirectory();
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(namesIn(prepared), (std::vector<std::string>{".hidden", "A.multipartmime"}));
  EXPECT_NE(console.find("Removing the partial package " +
                         (prepared / ".B62B3A28-7A38-41E8-B745-122CBB146268.multipartmime").string()),
            std::string::npos);
}

TEST_F(BBXFileManagerTest, TrimmingPreparedKeepsTheNewestByDateNotByName) {
  ASSERT_TRUE(manager_->prepareForNewLaunch());
  const fs::path prepared = manager_->preparedPath();
  const auto now = fs::file_time_type::clock::now();
  // Names run against the dates: "e" is the oldest, "a" the newest.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    touch(prepared / (names[i] + ".multipartmime"));
    // Entry i is dated 10 × (i + 1) minutes ago: a at 10 minutes, e at 50.
    fs::last_write_time(prepared / (names[i] + ".multipartmime"), now - std::chrono::minutes(10 * (i + 1)));
  }
  touch(prepared / ".hidden");
  // Five visible packages at a limit of 5: the hidden file is not counted.
  EXPECT_TRUE(manager_->trimPreparedPathToNewest(5).empty()) << "at the limit nothing goes";
  testing::internal::CaptureStderr();
  // Keeping 3 drops d (40 minutes) and e (50 minutes), the two oldest.
  const auto removed = manager_->trimPreparedPathToNewest(3);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(removed, (std::vector<std::string>{(prepared / "d.multipartmime").string(),
                                               (prepared / "e.multipartmime").string()}));
  EXPECT_EQ(namesIn(prepared),
            (std::vector<std::string>{".hidden", "a.multipartmime", "b.multipartmime", "c.multipartmime"}));
  EXPECT_NE(console.find("Dropping the prepared report " + (prepared / "e.multipartmime").string() +
                         ": more than 3 are waiting"),
            std::string::npos);
}

TEST_F(BBXFileManagerTest, MissingItemsFailWithALogLine) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_->removeItemAtPath((caches_ / "missing").string()));
  EXPECT_FALSE(manager_->removeItemAtPath(""));
  // A size that cannot be read gives an empty result and a log line.
  EXPECT_FALSE(manager_->fileSizeAtPath((caches_ / "missing").string()));
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("[FileManager] Failed to remove file '" + (caches_ / "missing").string() + "' : "),
            std::string::npos);
  EXPECT_NE(console.find("[Client] Unable to read file size: "), std::string::npos);
  // Listing a missing folder gives an empty list.
  EXPECT_TRUE(manager_->contentsOfDirectory((caches_ / "missing").string()).empty());
}

}  // namespace
