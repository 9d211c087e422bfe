// The watch on a folder: what it hears is handed on, on its thread or to a caller that drains it
// (who then knows of every change made before the drain); a wait for its events that fails ends its
// thread with a word, and the watch says it hears nothing any more.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizFolderWatchInternal.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/locks.h"
#include "support/temp_dir.h"
#include "transaction_test_support.h"

namespace {

// The names the watch handed on, from whichever thread.
class NamesHeard {
 public:
  void add(const DizFolderWatch::Batch& batch) {
    platform::MutexLock lock(mutex_);
    for (const auto& event : batch.events) names_.insert(event.name);
  }
  bool contains(const std::string& name) {
    platform::MutexLock lock(mutex_);
    return names_.contains(name);
  }

 private:
  platform::Mutex mutex_;
  std::set<std::string> names_;
};

}  // namespace

TEST(DizFolderWatch, ADrainHandsOnEveryChangeMadeBeforeIt) {
  zorvel::test::TempDir dir;
  NamesHeard heard;
  auto watch = DizFolderWatch::start(dir.path().string(), IN_CLOSE_WRITE | IN_ONLYDIR,
                                     [&](const DizFolderWatch::Batch& batch) { heard.add(batch); });
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->isRunning());
  for (int i = 0; i < 50; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(dir / name) << i;
    bool known = false;
    watch->drain([&] { known = heard.contains(name); });
    EXPECT_TRUE(known) << name << " was written before the drain and is not heard after it";
  }
}

TEST(DizFolderWatch, AWaitThatFailsEndsTheWatchAndSaysSo) {
  zorvel::test::TempDir dir;
  diztest::LogCapture log;
  NamesHeard heard;
  std::atomic<int> ended{0};
  std::atomic<int> waits{0};
  auto watch = DizFolderWatch::start(
      dir.path().string(), IN_CLOSE_WRITE | IN_ONLYDIR, [&](const DizFolderWatch::Batch& batch) { heard.add(batch); },
      [&](int error) { ended = error; },
      [&](pollfd* fds, nfds_t count) {
        // Interrupted once (the thread waits again), then failing.
        if (waits++ == 0) {
          errno = EINTR;
          return -1;
        }
        if (waits < 3) return ::poll(fds, count, 10);
        errno = EIO;
        return -1;
      });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return ended.load() != 0; }, 30)) << "the watch did not end";
  EXPECT_EQ(ended.load(), EIO);
  EXPECT_GE(waits.load(), 3) << "an interrupted wait ended the watch";
  EXPECT_FALSE(watch->isRunning());
  EXPECT_TRUE(log->contains("stopped")) << "the watch ended without a word";
  // Nothing is heard any more; a drain still runs what it is given.
  std::ofstream(dir / "after") << 1;
  bool ran = false;
  watch->drain([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(heard.contains("after"));
}

namespace {

// The threads of this process now.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace

TEST(DizFolderWatch, ManyWatchesShareOneThreadAndEachHearsOnlyItsOwnFolder) {
  constexpr int kWatches = 20;
  std::vector<std::unique_ptr<zorvel::test::TempDir>> dirs;
  std::vector<std::unique_ptr<NamesHeard>> heard;
  std::vector<std::unique_ptr<DizFolderWatch>> watches;
  std::size_t afterFirst = 0;
  for (int i = 0; i < kWatches; ++i) {
    dirs.push_back(std::make_unique<zorvel::test::TempDir>());
    heard.push_back(std::make_unique<NamesHeard>());
    NamesHeard* mine = heard.back().get();
    watches.push_back(DizFolderWatch::start(dirs.back()->path().string(), IN_CLOSE_WRITE | IN_ONLYDIR,
                                            [mine](const DizFolderWatch::Batch& batch) { mine->add(batch); }));
    ASSERT_TRUE(watches.back()) << "watch " << i << ": " << std::strerror(errno);
    if (i == 0) afterFirst = threadCount();
  }
  // (A sanitizer's runtime may start a thread of its own meanwhile.)
  EXPECT_LE(threadCount(), afterFirst + 2) << "each watch started a thread of its own";
  for (int i = 0; i < kWatches; ++i) std::ofstream(*dirs[std::size_t(i)] / ("w" + std::to_string(i))) << i;
  // Heard on the thread, with no drain asked.
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] {
        for (int i = 0; i < kWatches; ++i)
          if (!heard[std::size_t(i)]->contains("w" + std::to_string(i))) return false;
        return true;
      },
      30))
      << "a watch did not hear its own folder";
  for (int i = 0; i < kWatches; ++i)
    for (int j = 0; j < kWatches; ++j)
      if (i != j)
        EXPECT_FALSE(heard[std::size_t(i)]->contains("w" + std::to_string(j)))
            << "watch " << i << " heard folder " << j;
}

TEST(DizFolderWatch, AWatchDestroyedWhileItsFolderIsBusyIsNeverCalledAfterwards) {
  zorvel::test::TempDir dir;
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      std::ofstream(dir / ("busy" + std::to_string(i % 8))) << i;
      ++written;
    }
  });
  while (written.load() == 0) std::this_thread::yield();
  // A watch kept for the whole run, whose events go on beside the others' starts and ends.
  std::atomic<int> keptHeard{0};
  auto kept = DizFolderWatch::start(dir.path().string(), IN_CLOSE_WRITE | IN_ONLYDIR,
                                    [&](const DizFolderWatch::Batch&) { ++keptHeard; });
  ASSERT_TRUE(kept);
  std::atomic<int> calledAfterDestroy{0};
  int heardAtAll = 0;
  for (int round = 0; round < 200; ++round) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto watch = DizFolderWatch::start(dir.path().string(), IN_CLOSE_WRITE | IN_ONLYDIR,
                                       [destroyed, calls, &calledAfterDestroy](const DizFolderWatch::Batch&) {
                                         if (destroyed->load()) ++calledAfterDestroy;
                                         ++*calls;
                                       });
    ASSERT_TRUE(watch) << std::strerror(errno);
    // Every other round hands on what the folder holds now (a file of its own at least) before it goes.
    if (round % 2 == 0) {
      std::ofstream(dir / "own") << round;
      watch->drain();
    }
    watch.reset();
    destroyed->store(true);
    if (calls->load() > 0) ++heardAtAll;
  }
  writing = false;
  writer.join();
  EXPECT_EQ(calledAfterDestroy.load(), 0) << "a handler was called after its watch was destroyed";
  EXPECT_GE(heardAtAll, 100) << "a drain did not hand on the file written before it";
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return keptHeard.load() > 0; }, 30));
}

namespace {

// What the watch handed on of the file it watches, and of the folder naming the file.
class FileHeard {
 public:
  void add(const DizFolderWatch::Batch& batch) {
    platform::MutexLock lock(mutex_);
    for (const auto& event : batch.events) {
      if (event.ofFile) fileMask_ |= event.mask;
      if (!event.ofFile) folderNames_.insert(event.name);
    }
  }
  // The events of the file heard since the last take.
  std::uint32_t takeFileMask() {
    platform::MutexLock lock(mutex_);
    return std::exchange(fileMask_, 0);
  }
  bool folderNamed(const std::string& name) {
    platform::MutexLock lock(mutex_);
    return folderNames_.contains(name);
  }

 private:
  platform::Mutex mutex_;
  std::uint32_t fileMask_ = 0;
  std::set<std::string> folderNames_;
};

void writeInPlace(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << bytes;
}

}  // namespace

// The file the folder names: its own events are heard, whichever file has the name (one renamed
// over it, or made anew after it was taken away), and neither the file it took the place of nor its
// neighbours are.
TEST(DizFolderWatch, AFileWatchedIsHeardWhicheverFileHasItsName) {
  zorvel::test::TempDir dir;
  std::ofstream(dir / "data") << "first";
  std::ofstream(dir / "data-wal") << "wal";
  // Kept open: the file renamed over, written after it lost the name.
  std::ofstream replaced(dir / "data", std::ios::in | std::ios::out | std::ios::binary);
  FileHeard heard;
  auto watch =
      DizFolderWatch::start(dir.path().string(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR,
                            [&](const DizFolderWatch::Batch& batch) { heard.add(batch); });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->watchFile("data", IN_OPEN | IN_CLOSE_WRITE | IN_MODIFY)) << std::strerror(errno);

  struct Row {
    const char* label;
    std::function<void()> change;
    std::optional<bool> heardOfFile;  // none: either (the file's events before the name is heard)
  };
  const std::vector<Row> rows = {
      {"the file written in place", [&] { writeInPlace(dir / "data", "again"); }, true},
      {"a neighbour written in place", [&] { writeInPlace(dir / "data-wal", "WAL"); }, false},
      {"another file renamed over it",
       [&] {
         std::ofstream(dir / "copy") << "copy";
         std::filesystem::rename(dir / "copy", dir / "data");
       },
       false},
      {"the file renamed over written in place", [&] { writeInPlace(dir / "data", "copy!"); }, true},
      {"the file it took the place of written", [&] { replaced << "lost" << std::flush; }, false},
      {"the file taken away", [&] { std::filesystem::remove(dir / "data"); }, false},
      {"a file made at the name", [&] { std::ofstream(dir / "data") << "made"; }, std::nullopt},
      {"the file made at the name written in place", [&] { writeInPlace(dir / "data", "MADE"); }, true},
  };
  for (const Row& row : rows) {
    row.change();
    watch->drain();
    const std::uint32_t mask = heard.takeFileMask();
    if (!row.heardOfFile) continue;
    EXPECT_EQ(mask != 0, *row.heardOfFile) << row.label << ": events of the file heard: " << mask;
    if (*row.heardOfFile) EXPECT_TRUE(mask & IN_MODIFY) << row.label << ": " << mask;
  }
  // The folder names the entries put at the name or taken from it, and only those.
  EXPECT_TRUE(heard.folderNamed("data"));
  EXPECT_FALSE(heard.folderNamed("data-wal")) << "the folder was heard for a write to a neighbour";
}
