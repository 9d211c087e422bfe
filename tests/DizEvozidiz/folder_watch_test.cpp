// The watch on a folder: what it hears is handed on, on its thread or to a caller that drains it
// (who then knows of every change made before the drain); a wait for its events that fails ends its
// thread with a word, and the watch says it hears nothing any more.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>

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
