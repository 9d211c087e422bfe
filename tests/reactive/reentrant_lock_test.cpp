#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/system/locks.h"
#include "reactive/RFSubscriberInternal.h"

namespace {

// Counts with a plain integer under the lock: a missed exclusion loses increments (and the
// thread sanitizer reports the race).
void hammer(RFReentrantLock& lock, long& counter, int times) {
  for (int i = 0; i < times; ++i) {
    platform::MutexLock guard(lock);
    ++counter;
  }
}

// Starts a thread that takes the lock, which the caller holds, and then sets `got`; gives it a
// moment to block on the lock before returning it.
std::thread startWaiter(RFReentrantLock& lock, std::atomic<bool>& got) {
  std::thread waiter([&lock, &got] {
    platform::MutexLock guard(lock);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return waiter;
}

TEST(ReentrantLock, ExcludesOtherThreadsOnceTheFirstOwnerIsJoined) {
  // The first thread to lock it keeps using it while others join in; the counts come out exact
  // whichever way the lock is taken.
  RFReentrantLock lock;
  long counter = 0;
  hammer(lock, counter, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { hammer(lock, counter, 20000); });
  hammer(lock, counter, 20000);
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 1000 + 5 * 20000);
}

TEST(ReentrantLock, IsReentrantBeforeAndAfterOtherThreadsTookIt) {
  RFReentrantLock lock;
  long counter = 0;
  auto nested = [&] {
    platform::MutexLock outer(lock);
    platform::MutexLock inner(lock);
    ++counter;
  };
  nested();  // held by its first thread
  std::thread([&] { nested(); }).join();
  nested();  // taken the ordinary way from now on
  std::thread([&] { hammer(lock, counter, 100); }).join();
  EXPECT_EQ(counter, 103);
}

TEST(ReentrantLock, WakesAThreadWaitingForTheFirstOwner) {
  RFReentrantLock lock;
  lock.lock();
  std::atomic<bool> got{false};
  std::thread waiter = startWaiter(lock, got);
  EXPECT_FALSE(got.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  // And the first owner can take it again afterwards.
  lock.lock();
  lock.unlock();
}

TEST(ReentrantLock, FirstOwnerReentersWhileAnotherThreadWaits) {
  RFReentrantLock lock;
  lock.lock();
  std::atomic<bool> got{false};
  std::thread waiter = startWaiter(lock, got);
  lock.lock();  // the waiter has taken the bias away meanwhile
  EXPECT_FALSE(got.load());
  lock.unlock();
  EXPECT_FALSE(got.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(ReentrantLock, AHoldTakenThroughTheBiasIsReentrantAndExcludesOthersUntilReleased) {
  // What a subject's send does with a block subscriber's lock: tryLockBiased, then unlockBiased.
  if constexpr (rf_detail::kUnderThreadSanitizer) GTEST_SKIP() << "the lock is never biased under the sanitizer";
  using Barrier = rf_detail::LightBarrier;
  RFReentrantLock lock;
  lock.lock();  // biased to this thread from now on
  lock.unlock();
  ASSERT_TRUE(lock.tryLockBiased<Barrier>());
  EXPECT_FALSE(lock.tryLockBiased<Barrier>());  // held: a re-entry takes the other way
  lock.lock();
  lock.unlock();
  std::atomic<bool> got{false};
  std::thread waiter = startWaiter(lock, got);
  EXPECT_FALSE(got.load());
  lock.unlockBiased<Barrier>();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(lock.tryLockBiased<Barrier>());  // the waiter revoked the bias
  lock.lock();
  lock.unlock();
}

}  // namespace
