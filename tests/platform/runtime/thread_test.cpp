/*
 * Checks the thread helpers and the locks: thread identity and names, the per-thread dictionary, a
 * recursive lock, a condition with timed waits, a spin lock and the sleep functions. Each test
 * does its work on a short-lived std::thread and joins it before checking, so every result is read
 * after the other thread has finished.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/thread.h"
#include "platform/system/locks.h"

namespace platform {
namespace {

TEST(ThreadIdentity, IdsAreTheSystemsAndDifferBetweenThreads) {
  // The id is the kernel's thread id from gettid, and the thread running the tests counts as the
  // main thread.
  EXPECT_EQ(currentThreadId(), static_cast<std::uint64_t>(::gettid()));
  EXPECT_TRUE(isMainThread());
  std::uint64_t otherId = 0;
  bool otherIsMain = true;
  std::thread([&] {
    otherId = currentThreadId();
    otherIsMain = isMainThread();
  }).join();
  EXPECT_NE(otherId, currentThreadId());
  EXPECT_NE(otherId, 0u);
  EXPECT_FALSE(otherIsMain);
}

TEST(ThreadName, UnnamedIsEmptyAndNamesAreKeptUpToFifteenBytes) {
  struct Case {
    std::string set;
    std::string expected;
  };
  // Names are cut to 15 bytes on a character boundary. The 18-byte case keeps 14 bytes, seven
  // two-byte characters, rather than split the eighth.
  const Case cases[] = {
      {"worker", "worker"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a-name-much-longer-than-fifteen", "a-name-much-lon"},
      {"ééééééééé", "ééééééé"},  // 18 bytes: cut before the half character
  };
  // A fresh thread starts unnamed and leaves the test runner's own thread name unchanged.
  std::thread([&] {
    EXPECT_EQ(currentThreadName(), "");
    for (const Case& c : cases) {
      setCurrentThreadName(c.set);
      EXPECT_EQ(currentThreadName(), c.expected) << c.set;
    }
  }).join();
}

TEST(ThreadDictionary, BelongsToOneThread) {
  // The dictionary is per thread, so the other thread sees no "key" and its own write does not
  // reach this one.
  threadDictionary()["key"] = Value("main");
  bool sawMainEntry = true;
  std::thread([&] {
    sawMainEntry = threadDictionary().count("key") != 0;
    threadDictionary()["key"] = Value("other");
  }).join();
  EXPECT_FALSE(sawMainEntry);
  EXPECT_EQ(threadDictionary()["key"].asString(), "main");
  // Erased afterwards so later tests on this thread start without the entry.
  threadDictionary().erase("key");
  EXPECT_EQ(threadDictionary().count("key"), 0u);
}

TEST(RecursiveLock, TheHolderMayLockAgainAndOthersWait) {
  RecursiveLock lock;
  lock.lock();
  lock.lock();
  bool otherGot = true;
  // Held twice by this thread, so tryLock from another thread fails.
  std::thread([&] { otherGot = lock.tryLock(); }).join();
  EXPECT_FALSE(otherGot);
  lock.unlock();
  std::thread([&] { otherGot = lock.tryLock(); }).join();
  // One unlock of two still leaves the lock held.
  EXPECT_FALSE(otherGot);  // still held once
  lock.unlock();
  std::thread([&] {
    otherGot = lock.tryLock();
    if (otherGot) lock.unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(Condition, WaitersWakeOnSignalAndTimeOutWithoutOne) {
  Condition condition;
  condition.lock();
  // With nothing signalling, each timed wait returns false once its time runs out; a deadline
  // already in the past returns false at once.
  EXPECT_FALSE(condition.waitFor(0.02));
  EXPECT_FALSE(condition.waitUntil(Date::now().addingTimeInterval(0.02)));
  EXPECT_FALSE(condition.waitUntil(Date::now().addingTimeInterval(-1)));
  condition.unlock();

  int produced = 0, consumed = 0;
  constexpr int kItems = 500;
  // The consumer waits while the counts are equal. The producer waits with a timeout and checks
  // again, so a missed broadcast costs at most a second instead of a hang.
  std::thread consumer([&] {
    for (int i = 0; i < kItems; ++i) {
      condition.lock();
      while (produced == consumed) condition.wait();
      ++consumed;
      condition.broadcast();
      condition.unlock();
    }
  });
  for (int i = 0; i < kItems; ++i) {
    condition.lock();
    while (produced != consumed) condition.waitFor(1.0);
    ++produced;
    condition.signal();
    condition.unlock();
  }
  consumer.join();
  EXPECT_EQ(consumed, kItems);
}

TEST(SpinLock, ExcludesOtherThreads) {
  SpinLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        platform::MutexLock guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
  // The spin lock is not recursive: a second tryLock by the holder fails.
  EXPECT_TRUE(lock.tryLock());
  EXPECT_FALSE(lock.tryLock());
  lock.unlock();
}

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  sleepFor(0.02);
  // Measured on the steady clock, so a change to wall time cannot shorten the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  Date until = Date::now().addingTimeInterval(0.02);
  sleepUntil(until);
  EXPECT_GE(Date::now(), until);
  sleepFor(-1);  // returns at once
  sleepUntil(Date::distantPast());
}

}  // namespace
}  // namespace platform
