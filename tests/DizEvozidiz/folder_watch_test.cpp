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
#include <memory>
#include <set>
#include <string>
#include <thread>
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
