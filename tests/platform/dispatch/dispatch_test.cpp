/*
 * Exercises the dispatch layer: serial and concurrent queues, target chains, global priority
 * queues, groups, semaphores, delayed runs and timer sources. Tests detect overlap by counting
 * entrants with atomics and record order in vectors that only queue blocks touch. They then settle
 * with drain (an empty sync) or a group wait before asserting. Waits for things that should happen
 * use the generous kLong, so only a real hang fails; short waits expected to time out show that
 * something did not happen. One test reaches the queue's internals through detail::impl to check
 * that the queue is free right after a sync.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/dispatch_internal.h"
#include "platform/runtime/thread.h"
#include "platform/system/locks.h"
#include "platform/system/this_thread.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr double kLong = 20.0;  // generous time-out for things that should happen soon

// Uses the steady clock, so changes to the wall clock cannot distort the measured interval.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `block` on `queue` and waits for it.
void drain(const DispatchQueuePtr& queue) {
  // On a serial queue an empty sync cannot return until every block queued before it has finished.
  queue->sync([] {});
}

// A timer source on a serial queue of its own, each firing of which counts one in `fired` and
// signals `done`; it starts suspended, as every source does.
struct CountingTimer {
  // The handler refers to this object's own fired and done members. Copying is deleted so those
  // references can never end up pointing into some other object.
  explicit CountingTimer(const char* label)
      : queue(DispatchQueue::createSerial(label)), timer(DispatchTimerSource::create(queue)) {
    timer->setEventHandler([&fired = fired, &done = done] {
      ++fired;
      done.signal();
    });
  }
  CountingTimer(const CountingTimer&) = delete;
  CountingTimer& operator=(const CountingTimer&) = delete;

  // Counts firings; done gets one signal per firing so a test can wait for each firing in turn.
  std::atomic<int> fired{0};
  DispatchSemaphore done{0};
  DispatchQueuePtr queue;
  std::shared_ptr<DispatchTimerSource> timer;
};

// Four threads each submit 2000 blocks. The inside counter must be 0 on entry, or two blocks
// overlapped. seen needs no lock because only queue blocks touch it.
TEST(SerialQueue, RunsBlocksOneAtATimeInSubmissionOrderFromSeveralThreads) {
  auto queue = DispatchQueue::createSerial("test.serial");
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::pair<int, int>> seen;  // touched only on the queue
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue->async([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen.emplace_back(t, i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  drain(queue);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  // Threads may interleave in seen, but each thread's i values must appear as 0, 1, 2, …. One
  // expected counter per thread checks this.
  std::vector<int> nextExpected(kThreads, 0);
  for (auto [t, i] : seen) {
    ASSERT_EQ(i, nextExpected[t]) << "thread " << t;
    ++nextExpected[t];
  }
}

// An idle serial queue runs a sync block directly on the calling thread, and the block still sees
// the queue's label as the current one.
TEST(SerialQueue, SyncOnIdleQueueRunsOnCallersThread) {
  auto queue = DispatchQueue::createSerial("test.idle");
  std::uint64_t ranOn = 0;
  std::string label;
  queue->sync([&] {
    ranOn = currentThreadId();
    label = DispatchQueue::currentQueueLabel();
  });
  EXPECT_EQ(ranOn, currentThreadId());
  EXPECT_EQ(label, "test.idle");
}

// The async block holds the queue until opener signals after 20 ms. The sync that pushes 2 must
// wait for it, giving {1, 2}.
TEST(SerialQueue, SyncWaitsBehindEarlierBlocks) {
  auto queue = DispatchQueue::createSerial("test.behind");
  DispatchSemaphore gate(0);
  std::vector<int> order;
  queue->async([&] {
    gate.wait(kLong);
    order.push_back(1);
  });
  std::thread opener([&] {
    sleepFor(0.02);
    gate.signal();
  });
  queue->sync([&] { order.push_back(2); });
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A nested sync onto another queue makes that queue current for its block and restores the outer
// label afterwards.
TEST(SerialQueue, SyncFromInsideOneQueueOntoAnother) {
  auto outer = DispatchQueue::createSerial("test.outer");
  auto inner = DispatchQueue::createSerial("test.inner");
  std::vector<std::string> labels;
  outer->sync([&] {
    labels.push_back(DispatchQueue::currentQueueLabel());
    inner->sync([&] { labels.push_back(DispatchQueue::currentQueueLabel()); });
    labels.push_back(DispatchQueue::currentQueueLabel());
  });
  // And when the inner queue is busy, so the block has to wait its turn.
  DispatchSemaphore gate(0);
  // inner is held by a block waiting on gate. outer's block opens the gate and then syncs onto
  // inner, so that sync has to wait until inner's block ends.
  inner->async([&] { gate.wait(kLong); });
  outer->async([&] {
    gate.signal();
    inner->sync([&] { labels.push_back(DispatchQueue::currentQueueLabel()); });
  });
  // Draining outer also waits for its async block, including the nested sync inside it.
  drain(outer);
  EXPECT_EQ(labels, (std::vector<std::string>{"test.outer", "test.inner", "test.outer", "test.inner"}));
}

TEST(SerialQueue, SyncPassesTheBlocksExceptionToTheCaller) {
  auto queue = DispatchQueue::createSerial("test.throw");
  // A block that throws must not leave the queue held: the later syncs in this test depend on
  // that.
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // Also when waiting its turn.
  DispatchSemaphore gate(0);
  queue->async([&] { gate.wait(kLong); });
  std::thread opener([&] {
    sleepFor(0.02);
    gate.signal();
  });
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  opener.join();
  int after = 0;
  queue->sync([&] { after = 1; });  // the queue still works
  EXPECT_EQ(after, 1);
}

TEST(SerialQueue, SyncReturnsTheBlocksResultAtOnceOrAfterWaitingItsTurn) {
  auto queue = DispatchQueue::createSerial("test.result");
  EXPECT_EQ(queue->sync([] { return 42; }), 42);
  // Move-only results come out whole, references refer to the original.
  auto owned = queue->sync([] { return std::make_unique<std::string>("owned"); });
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, "owned");
  std::vector<int> kept{1, 2, 3};
  // The lambda returns a reference, so sync must hand back the same object rather than a copy, as
  // the address check shows.
  std::vector<int>& same = queue->sync([&]() -> std::vector<int>& { return kept; });
  EXPECT_EQ(&same, &kept);
  // Waiting behind a block that another thread releases.
  DispatchSemaphore gate(0);
  queue->async([&] { gate.wait(kLong); });
  std::thread opener([&] {
    sleepFor(0.02);
    gate.signal();
  });
  EXPECT_EQ(queue->sync([] { return std::string("after"); }), "after");
  opener.join();
  auto concurrent = DispatchQueue::createConcurrent("test.result.concurrent");
  // barrierSync also returns the block's result, here on a concurrent queue.
  EXPECT_EQ(concurrent->barrierSync([] { return 7; }), 7);
}

TEST(SerialQueueDeathTest, SyncOntoTheQueueYouAreOnAbortsWithAMessage) {
  // The threadsafe style re-runs the test binary for each death check rather than forking a
  // process that already has queue worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::createSerial("test.self");
  // Syncing onto the queue the block is already running on would wait on itself. The abort message
  // must name that queue and mention a deadlock.
  EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "test.self.*deadlock");
  auto target = DispatchQueue::createSerial("test.target");
  auto child = DispatchQueue::createSerial("test.child", target);
  // child targets target, so a block running on child also holds target, and a sync onto target
  // from there is the same self-wait.
  EXPECT_DEATH(child->sync([&] { target->sync([] {}); }), "test.target.*deadlock");
}

TEST(SerialQueue, SuspensionLetsTheRunningBlockFinishAndHoldsTheRest) {
  auto queue = DispatchQueue::createSerial("test.suspend");
  DispatchSemaphore started(0), gate(0), done(0);
  std::atomic<bool> firstFinished{false}, secondRan{false};
  queue->async([&] {
    started.signal();
    gate.wait(kLong);
    firstFinished = true;
    done.signal();
  });
  queue->async([&] {
    secondRan = true;
    done.signal();
  });
  // Waiting for started guarantees the first block is mid-run when the queue is suspended.
  ASSERT_TRUE(started.wait(kLong));
  queue->suspend();
  gate.signal();
  ASSERT_TRUE(done.wait(kLong));
  EXPECT_TRUE(firstFinished);
  // The first block has finished, yet a further 0.1 s passes with no signal, so the second block
  // is being held back by the suspension.
  EXPECT_FALSE(done.wait(0.1));
  EXPECT_FALSE(secondRan);
  queue->resume();
  ASSERT_TRUE(done.wait(kLong));
  EXPECT_TRUE(secondRan);
}

TEST(SerialQueue, SuspensionFromInsideABlockTakesEffectWhenItReturns) {
  auto queue = DispatchQueue::createSerial("test.selfsuspend");
  std::atomic<int> ran{0};
  DispatchSemaphore done(0);
  queue->async([&] {
    queue->suspend();
    ++ran;  // still runs to the end
    done.signal();
  });
  queue->async([&] {
    ++ran;
    done.signal();
  });
  ASSERT_TRUE(done.wait(kLong));
  EXPECT_FALSE(done.wait(0.1));
  EXPECT_EQ(ran.load(), 1);
  // Counted: two suspensions need two resumes.
  queue->suspend();
  queue->resume();
  EXPECT_FALSE(done.wait(0.05));
  queue->resume();
  ASSERT_TRUE(done.wait(kLong));
  EXPECT_EQ(ran.load(), 2);
}

TEST(SerialQueueDeathTest, ResumingMoreThanSuspendingAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = DispatchQueue::createSerial("test.overresume");
  // Resuming a queue that was never suspended must abort with a message.
  EXPECT_DEATH(queue->resume(), "resumed more often");
}

TEST(SerialQueue, SyncOnASuspendedQueueWaitsForResume) {
  auto queue = DispatchQueue::createSerial("test.suspendedsync");
  queue->suspend();
  std::atomic<bool> ran{false};
  std::thread caller([&] { queue->sync([&] { ran = true; }); });
  // The pause gives the sync time to have run had the suspension not held it back.
  sleepFor(0.05);
  EXPECT_FALSE(ran);
  queue->resume();
  caller.join();
  EXPECT_TRUE(ran);
}

// A sync from a thread other than the main one may find the queue's drain not yet started and
// run the queued blocks itself: order, exclusion and the queue's identity must hold either way.
// Whichever thread calls, and whoever ends up running the queued blocks: the main thread waits for
// a worker to run them (blocks queued asynchronously never take on the main thread's identity),
// another thread may run them itself. Either way the sync block runs on the caller's thread.
TEST(SerialQueue, SyncBehindQueuedBlocksKeepsOrderAndExclusionWhoeverRunsThem) {
  struct Case {
    const char* caller;
    bool onMainThread;
  };
  // Each case gets a fresh queue, so state from one caller cannot leak into the other.
  for (const Case& c : {Case{"main thread", true}, Case{"another thread", false}}) {
    SCOPED_TRACE(c.caller);
    auto queue = DispatchQueue::createSerial("test.syncbehind");
    static char key;
    // The key's own address is stored as the value. Any block that sees it through
    // getSpecificCurrent is running as this queue, on whatever thread.
    queue->setSpecific(&key, &key);
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, lostIdentity{false}, asyncOnMain{false}, syncElsewhere{false};
    // Flags two blocks inside the queue at once, and a block running without the queue's identity.
    auto enter = [&] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (DispatchQueue::getSpecificCurrent(&key) != &key) lostIdentity = true;
    };
    // Each round queues three async blocks and then a sync. After 2000 rounds, order must hold
    // 8000 entries repeating 0, 1, 2, 3.
    auto rounds = [&] {
      const std::uint64_t caller = currentThreadId();
      for (int round = 0; round < 2000; ++round) {
        for (int i = 0; i < 3; ++i)
          queue->async([&, i] {
            enter();
            if (isMainThread()) asyncOnMain = true;
            order.push_back(i);
            inside.fetch_sub(1);
          });
        queue->sync([&] {
          enter();
          if (currentThreadId() != caller) syncElsewhere = true;
          order.push_back(3);
          inside.fetch_sub(1);
        });
      }
    };
    if (c.onMainThread) {
      ASSERT_TRUE(isMainThread());
      rounds();
    } else {
      // The second case runs the same rounds on a fresh thread and joins it before checking.
      std::thread(rounds).join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(lostIdentity);
    EXPECT_FALSE(asyncOnMain);
    EXPECT_FALSE(syncElsewhere);
    ASSERT_EQ(order.size(), 8000u);
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i % 4)) << i;
  }
}

// A sync that waits its turn runs on its own thread holding the queue: what was queued behind it
// runs after it, in order, never beside it; and when nothing was, the queue is free the moment the
// sync returns (the caller's next sync need not wait for another thread to let go of it).
TEST(SerialQueue, SyncThatWaitedItsTurnHoldsTheQueueAndLeavesItFree) {
  auto queue = DispatchQueue::createSerial("test.syncturn");
  // Runs with no blocks and with two blocks submitted behind the waiting sync. The 20 rounds per
  // setting vary the timing.
  for (int blocksBehind : {0, 2}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(blocksBehind) + " behind, round " + std::to_string(round));
      DispatchSemaphore gate(0), syncWaits(0);
      platform::Mutex orderMutex;
      std::vector<std::string> order;
      std::atomic<int> inside{0};
      std::atomic<bool> overlapped{false};
      // The 0.5 ms sleep while counted as inside widens the window in which an overlapping block
      // would be caught.
      auto step = [&](std::string name) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        sleepFor(0.0005);
        {
          platform::MutexLock lock(orderMutex);
          order.push_back(std::move(name));
        }
        inside.fetch_sub(1);
      };
      queue->async([&] {
        gate.wait(kLong);
        step("first");
      });
      // opener starts once the main thread is about to sync. It waits 2 ms so the sync is queued
      // behind first, then adds blocksBehind blocks and opens the gate. The added blocks must run
      // after the sync, never alongside it.
      std::thread opener([&] {
        syncWaits.wait(kLong);
        sleepFor(0.002);  // the sync is queued by now
        for (int i = 1; i <= blocksBehind; ++i) queue->async([&, i] { step("behind " + std::to_string(i)); });
        gate.signal();
      });
      std::uint64_t ranOn = 0;
      syncWaits.signal();
      queue->sync([&] {
        ranOn = currentThreadId();
        step("sync");
      });
      EXPECT_EQ(ranOn, currentThreadId());
      // With nothing queued behind, the internal queue must be acquirable the moment sync returns.
      // It is released again only if the acquire succeeded, leaving the state as found.
      if (blocksBehind == 0) {
        auto* inner = detail::impl(queue.get());
        const bool free = inner->tryAcquire(false);
        EXPECT_TRUE(free);
        if (free) inner->release(false);
      }
      opener.join();
      drain(queue);
      EXPECT_FALSE(overlapped);
      std::vector<std::string> expected{"first", "sync"};
      for (int i = 1; i <= blocksBehind; ++i) expected.push_back("behind " + std::to_string(i));
      EXPECT_EQ(order, expected);
    }
  }
}

// A queued block that suspends the queue holds back the sync behind it until the resume, also when
// the syncing thread ran that block itself.
TEST(SerialQueue, SyncBehindABlockThatSuspendsWaitsForResume) {
  // The 50 rounds vary whether the caller thread or a worker runs the suspending block. Either
  // way, the sync queued after it must wait for the resume.
  for (int round = 0; round < 50; ++round) {
    auto queue = DispatchQueue::createSerial("test.syncsuspend");
    std::atomic<bool> ran{false}, suspended{false};
    std::thread caller([&] {
      queue->async([&] {
        queue->suspend();
        suspended = true;
      });
      queue->sync([&] { ran = true; });
    });
    const auto start = std::chrono::steady_clock::now();
    while (!suspended && secondsSince(start) < kLong) sleepFor(0.0005);
    ASSERT_TRUE(suspended);
    // A further 2 ms gives a wrongly released sync time to run before ran is checked.
    sleepFor(0.002);
    EXPECT_FALSE(ran) << round;
    queue->resume();
    caller.join();
    EXPECT_TRUE(ran);
  }
}

TEST(ConcurrentQueue, RunsBlocksAtTheSameTime) {
  auto queue = DispatchQueue::createConcurrent("test.concurrent");
  DispatchSemaphore a(0), b(0);
  std::atomic<int> met{0};
  auto group = DispatchGroup::create();
  // Each block waits for the other: only possible when both run at once.
  group->async(queue, [&] {
    a.signal();
    if (b.wait(kLong)) ++met;
  });
  group->async(queue, [&] {
    b.signal();
    if (a.wait(kLong)) ++met;
  });
  ASSERT_TRUE(group->wait(kLong * 2));
  EXPECT_EQ(met.load(), 2);
}

TEST(ConcurrentQueue, BarrierRunsAloneAfterEarlierBlocksAndBeforeLaterOnes) {
  for (bool syncBarrier : {false, true}) {
    SCOPED_TRACE(syncBarrier ? "barrierSync" : "barrierAsync");
    auto queue = DispatchQueue::createConcurrent("test.barrier");
    std::atomic<int> active{0}, finishedBefore{0}, startedAfter{0};
    std::atomic<bool> inBarrier{false}, violated{false};
    int finishedWhenBarrierRan = -1, startedAfterWhenBarrierRan = -1;
    auto group = DispatchGroup::create();
    // Readers before the barrier count themselves when they finish; readers after it count
    // themselves when they start. If the barrier ran alone at the right point, it sees 20
    // finished, 0 started and no active reader.
    auto reader = [&](std::atomic<int>& counter, bool before) {
      return [&, before] {
        if (!before) ++counter;
        if (inBarrier) violated = true;
        ++active;
        sleepFor(0.001);
        --active;
        if (before) ++counter;
      };
    };
    for (int i = 0; i < 20; ++i) group->async(queue, reader(finishedBefore, true));
    auto barrier = [&] {
      inBarrier = true;
      if (active.load() != 0) violated = true;
      finishedWhenBarrierRan = finishedBefore.load();
      startedAfterWhenBarrierRan = startedAfter.load();
      sleepFor(0.01);
      inBarrier = false;
    };
    if (syncBarrier) {
      // barrierSync is called from another thread and joined before the later readers are
      // submitted.
      std::thread other([&] { queue->barrierSync(barrier); });
      other.join();
    } else {
      // The barrier is tied to the group by hand with enter and leave, so the group wait also
      // covers it.
      group->enter();
      queue->barrierAsync([&] {
        barrier();
        group->leave();
      });
    }
    for (int i = 0; i < 20; ++i) group->async(queue, reader(startedAfter, false));
    ASSERT_TRUE(group->wait(kLong));
    // An empty barrier waits for anything still on the queue before the recorded values are read.
    queue->barrierSync([] {});
    EXPECT_FALSE(violated);
    EXPECT_EQ(finishedWhenBarrierRan, 20);
    EXPECT_EQ(startedAfterWhenBarrierRan, 0);
  }
}

TEST(QueueTargets, AmIOnThisQueueWorksThroughTheTargetChain) {
  static int targetKey, childKey, otherKey;
  int targetValue = 1, childValue = 2;
  auto target = DispatchQueue::createSerial("test.t");
  target->setSpecific(&targetKey, &targetValue);
  auto child = DispatchQueue::createSerial("test.c", target);
  child->setSpecific(&childKey, &childValue);
  auto grandchild = DispatchQueue::createConcurrent("test.gc", child);
  auto unrelated = DispatchQueue::createSerial("test.u");

  // The main thread is on no queue, so the lookup finds nothing.
  EXPECT_EQ(DispatchQueue::getSpecificCurrent(&targetKey), nullptr);
  EXPECT_EQ(child->getSpecific(&childKey), &childValue);
  // getSpecific looks only at the queue itself, not its target, unlike getSpecificCurrent inside a
  // block.
  EXPECT_EQ(child->getSpecific(&targetKey), nullptr);

  void* seen[3] = {};
  // grandchild has no keys of its own. From inside it, lookups walk up to child and target and
  // find both values; otherKey was never set anywhere.
  grandchild->sync([&] {
    seen[0] = DispatchQueue::getSpecificCurrent(&targetKey);
    seen[1] = DispatchQueue::getSpecificCurrent(&childKey);
    seen[2] = DispatchQueue::getSpecificCurrent(&otherKey);
  });
  EXPECT_EQ(seen[0], &targetValue);
  EXPECT_EQ(seen[1], &childValue);
  EXPECT_EQ(seen[2], nullptr);

  // Starting non-null means a null result shows the lookup ran and found nothing.
  void* onUnrelated = &seen;
  unrelated->sync([&] { onUnrelated = DispatchQueue::getSpecificCurrent(&targetKey); });
  EXPECT_EQ(onUnrelated, nullptr);

  // Asynchronously too, and a null value removes the key.
  DispatchSemaphore done(0);
  void* async = nullptr;
  child->async([&] {
    async = DispatchQueue::getSpecificCurrent(&targetKey);
    done.signal();
  });
  ASSERT_TRUE(done.wait(kLong));
  EXPECT_EQ(async, &targetValue);
  target->setSpecific(&targetKey, nullptr);
  EXPECT_EQ(target->getSpecific(&targetKey), nullptr);
}

TEST(QueueTargets, SerialQueuesSharingASerialTargetNeverOverlapAndKeepTheirOrder) {
  auto target = DispatchQueue::createSerial("test.shared");
  auto a = DispatchQueue::createSerial("test.a", target);
  auto b = DispatchQueue::createSerial("test.b");
  // b gets its target after creation, unlike a.
  b->setTarget(target);
  EXPECT_EQ(b->target(), target);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> orderA, orderB;
  auto group = DispatchGroup::create();
  for (int i = 0; i < 3000; ++i) {
    // Odd i values go to a and even ones to b. Since both share one serial target, no two blocks
    // may overlap, and each queue's list must stay ascending.
    auto& queue = i % 2 ? a : b;
    auto& order = i % 2 ? orderA : orderB;
    group->async(queue, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  ASSERT_TRUE(group->wait(kLong));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(std::is_sorted(orderA.begin(), orderA.end()));
  EXPECT_TRUE(std::is_sorted(orderB.begin(), orderB.end()));
  EXPECT_EQ(orderA.size() + orderB.size(), 3000u);
}

TEST(QueueTargetsDeathTest, TargetCycleAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto a = DispatchQueue::createSerial("test.cycle.a");
  auto b = DispatchQueue::createSerial("test.cycle.b", a);
  // b already targets a, so making a target b would close a cycle.
  EXPECT_DEATH(a->setTarget(b), "cycle");
}

TEST(GlobalQueues, HaveThePlatformLabelsAndRunConcurrently) {
  struct Case {
    DispatchPriority priority;
    long numeric;
    const char* label;
  };
  const Case cases[] = {
      {DispatchPriority::High, 2, "com.apple.root.high-priority"},
      {DispatchPriority::Default, 0, "com.apple.root.default-priority"},
      {DispatchPriority::Low, -2, "com.apple.root.low-priority"},
      {DispatchPriority::Background, -32768, "com.apple.root.background-priority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each global queue must carry its label and be the same queue when looked up by numeric
    // priority. It must report itself as global and not serial, and its blocks must see that label
    // as current.
    auto queue = DispatchQueue::global(c.priority);
    EXPECT_EQ(queue->label(), c.label);
    EXPECT_EQ(DispatchQueue::globalWithPriority(c.numeric), queue);
    EXPECT_TRUE(queue->isGlobal());
    EXPECT_FALSE(queue->isSerial());
    DispatchSemaphore done(0);
    std::string seen;
    queue->async([&] {
      seen = DispatchQueue::currentQueueLabel();
      done.signal();
    });
    ASSERT_TRUE(done.wait(kLong));
    EXPECT_EQ(seen, c.label);
  }
  // A serial queue created without a target targets the default global queue.
  EXPECT_EQ(DispatchQueue::createSerial("x")->target(), DispatchQueue::global());
}

TEST(GlobalQueues, AddWorkersWhenEveryWorkerWaitsForQueuedWork) {
  // More blocks than processors, each waiting until all have started: only finishes when the
  // pool grows past its usual size.
  constexpr int kBlocks = 24;
  std::atomic<int> started{0};
  auto group = DispatchGroup::create();
  platform::Mutex mutex;
  platform::ConditionVariable cv;
  for (int i = 0; i < kBlocks; ++i) {
    group->async(DispatchQueue::global(), [&] {
      // Each block holds the mutex only while it is not waiting: waitUntil releases it, so other
      // blocks can enter and count themselves.
      platform::MutexLock lock(mutex);
      ++started;
      cv.notifyAll();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Waits until every block has started, or gives up after 60 s so a stalled pool fails the
      // group wait instead of hanging.
      while (started.load() != kBlocks && cv.waitUntil(mutex, deadline)) {
      }
    });
  }
  ASSERT_TRUE(group->wait(60));
  EXPECT_EQ(started.load(), kBlocks);
}

// Blocks handed to the pool one at a time, each awaited before the next, as a caller does while it
// syncs behind queued work: every one runs, whether a worker is still looking for work when it comes,
// has just gone to sleep, or several callers hand theirs over at once.
TEST(GlobalQueues, RunEveryBlockHandedOverOneAtATime) {
  struct Case {
    const char* name;
    int callers;
    double pause;  // between a block's end and the next one's submission
  };
  const Case cases[] = {
      {"one caller, back to back", 1, 0},
      {"one caller, pausing", 1, 0.0002},
      {"four callers, back to back", 4, 0},
      {"four callers, pausing", 4, 0.0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kRounds = 500;
    // Well beyond any real wait, and short of the 5 seconds after which an idle worker leaves and
    // would pick up a block that nobody woke a worker for.
    constexpr double kSoon = 4.0;
    // Shared with the blocks: one that was never run may still run after the test has given up.
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> lost{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < c.callers; ++t) {
      callers.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          auto done = std::make_shared<DispatchSemaphore>(0);
          DispatchQueue::global()->async([ran, done] {
            ++*ran;
            done->signal();
          });
          // A block not run within kSoon counts as lost and ends that caller's loop, so one stall
          // does not cost 500 time-outs.
          if (!done->wait(kSoon)) {
            ++lost;
            return;
          }
          // Pausing on every tenth round gives idle workers time to go to sleep before the next
          // block arrives.
          if (c.pause > 0 && round % 10 == 0) sleepFor(c.pause);
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(ran->load(), c.callers * kRounds);
  }
}

TEST(CurrentQueueLabel, IsEmptyOnAPlainThreadAndTheMainLabelOnTheMainThread) {
  // The main thread reports the main queue's label. A plain thread and an unlabelled queue both
  // report an empty label.
  EXPECT_EQ(DispatchQueue::currentQueueLabel(), "com.apple.main-thread");
  std::string onThread = "unset";
  std::thread([&] { onThread = DispatchQueue::currentQueueLabel(); }).join();
  EXPECT_EQ(onThread, "");
  std::string unlabelled = "unset";
  DispatchQueue::createSerial()->sync([&] { unlabelled = DispatchQueue::currentQueueLabel(); });
  EXPECT_EQ(unlabelled, "");
}

TEST(DispatchGroup, WaitAndNotifyFollowEveryBlock) {
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::createConcurrent("test.group");
  auto notifyQueue = DispatchQueue::createSerial("test.notify");
  std::atomic<int> finished{0};
  std::atomic<int> seenByNotify{-1};
  DispatchSemaphore notified(0);
  DispatchSemaphore gate(0);
  for (int i = 0; i < 10; ++i) {
    group->async(queue, [&] {
      gate.wait(kLong);
      ++finished;
    });
  }
  // The notify is registered while all ten blocks are still held by the gate. It must run only
  // after all ten have finished, so it sees 10.
  group->notify(notifyQueue, [&] {
    seenByNotify = finished.load();
    EXPECT_EQ(DispatchQueue::currentQueueLabel(), "test.notify");
    notified.signal();
  });
  EXPECT_FALSE(group->wait(0.05));  // blocks are still waiting for the gate
  // One signal per block releases all ten.
  for (int i = 0; i < 10; ++i) gate.signal();
  EXPECT_TRUE(group->wait(kLong));
  ASSERT_TRUE(notified.wait(kLong));
  EXPECT_EQ(seenByNotify.load(), 10);
}

TEST(DispatchGroup, EnterLeaveAndNotifyOnAnEmptyGroup) {
  auto group = DispatchGroup::create();
  // An empty group counts as done at once. Each enter needs a matching leave before wait succeeds
  // again.
  EXPECT_TRUE(group->wait(0));
  group->enter();
  group->enter();
  EXPECT_FALSE(group->wait(0.02));
  group->leave();
  EXPECT_FALSE(group->wait(0));
  group->leave();
  EXPECT_TRUE(group->wait(0));
  DispatchSemaphore notified(0);
  // A notify on a group already empty is still run on its queue.
  group->notify(DispatchQueue::global(), [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(kLong));
}

TEST(DispatchGroupDeathTest, LeavingMoreThanEnteringAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto group = DispatchGroup::create();
  EXPECT_DEATH(group->leave(), "left more often");
}

TEST(DispatchSemaphore, CountsUnitsAndTimesOut) {
  DispatchSemaphore semaphore(2);
  // The semaphore starts with two units: two immediate waits take them and the third times out.
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0.02));
  EXPECT_FALSE(semaphore.signal());  // nobody waiting
  // The unit added by the signal just above is taken without waiting.
  EXPECT_TRUE(semaphore.wait(0));

  // Hands units across threads: a ping-pong of 1000 rounds.
  DispatchSemaphore ping(0), pong(0);
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      ping.wait();
      pong.signal();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    ping.signal();
    ASSERT_TRUE(pong.wait(kLong));
  }
  other.join();
}

TEST(DispatchSemaphore, BoundsWorkInFlight) {
  DispatchSemaphore slots(3);
  std::atomic<int> inFlight{0}, most{0};
  auto group = DispatchGroup::create();
  for (int i = 0; i < 40; ++i) {
    // A slot is taken before each submission and handed back as the block ends, so no more than
    // three blocks can be in flight.
    ASSERT_TRUE(slots.wait(kLong));
    group->async(DispatchQueue::global(), [&] {
      int now = ++inFlight;
      int seen = most.load();
      // Raises most to now, retrying while another thread changes it, and stops if a larger value
      // is already stored.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      sleepFor(0.001);
      --inFlight;
      slots.signal();
    });
  }
  ASSERT_TRUE(group->wait(kLong));
  EXPECT_LE(most.load(), 3);
}

TEST(After, RunsOnTheQueueOnceTheDelayHasPassed) {
  static int key;
  auto queue = DispatchQueue::createSerial("test.after");
  queue->setSpecific(&key, &key);
  struct Case {
    const char* name;
    bool wallClock;
  };
  // The same 50 ms delay is run once as a monotonic delay through after and once as a wall-clock
  // date through afterWallClock.
  for (Case c : {Case{"monotonic", false}, Case{"wall clock", true}}) {
    SCOPED_TRACE(c.name);
    DispatchSemaphore done(0);
    bool onQueue = false;
    double elapsed = 0;
    auto start = std::chrono::steady_clock::now();
    Date wallStart = Date::now();
    double wallElapsed = 0;
    auto block = [&] {
      elapsed = secondsSince(start);
      wallElapsed = Date::now().timeIntervalSince(wallStart);
      onQueue = DispatchQueue::getSpecificCurrent(&key) == &key;
      done.signal();
    };
    if (c.wallClock)
      queue->afterWallClock(wallStart.addingTimeInterval(0.05), block);
    else
      queue->after(0.05, block);
    ASSERT_TRUE(done.wait(kLong));
    EXPECT_TRUE(onQueue);
    if (c.wallClock)
      EXPECT_GE(wallElapsed, 0.049);
    else
      EXPECT_GE(elapsed, 0.05);
  }
  // Past dates and non-positive delays run as soon as possible.
  DispatchSemaphore done(0);
  // Both blocks signal the same semaphore, so two successful waits mean both ran.
  queue->after(-1, [&] { done.signal(); });
  queue->afterWallClock(Date::now().addingTimeInterval(-100), [&] { done.signal(); });
  EXPECT_TRUE(done.wait(kLong));
  EXPECT_TRUE(done.wait(kLong));
}

TEST(After, EarlierDeadlinesRunFirst) {
  auto queue = DispatchQueue::createSerial("test.after.order");
  std::vector<int> order;
  DispatchSemaphore done(0);
  queue->after(0.2, [&] {
    order.push_back(2);
    done.signal();
  });
  // Submitted later but with the earlier deadline, this block must run first.
  queue->after(0.05, [&] { order.push_back(1); });
  ASSERT_TRUE(done.wait(kLong));
  drain(queue);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchTimerSource, FiresRepeatedlyOnItsQueueAndStopsAfterCancel) {
  static int key;
  auto queue = DispatchQueue::createSerial("test.timer");
  queue->setSpecific(&key, &key);
  auto timer = DispatchTimerSource::create(queue);
  std::atomic<int> fired{0};
  std::atomic<bool> offQueue{false};
  DispatchSemaphore threeTimes(0), cancelled(0);
  // The first firing comes after 5 ms, then one every 5 ms.
  timer->setTimerAfter(0.005, 0.005);
  timer->setEventHandler([&] {
    if (DispatchQueue::getSpecificCurrent(&key) != &key) offQueue = true;
    if (++fired == 3) threeTimes.signal();
  });
  timer->setCancelHandler([&] {
    if (DispatchQueue::getSpecificCurrent(&key) != &key) offQueue = true;
    cancelled.signal();
  });
  EXPECT_FALSE(threeTimes.wait(0.05));  // created suspended
  EXPECT_EQ(fired.load(), 0);
  timer->resume();
  ASSERT_TRUE(threeTimes.wait(kLong));
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  ASSERT_TRUE(cancelled.wait(kLong));
  // The cancel handler has already run, so the count taken now must not grow over the next 50 ms.
  int atCancel = fired.load();
  sleepFor(0.05);
  drain(queue);
  EXPECT_EQ(fired.load(), atCancel);
  EXPECT_FALSE(offQueue);
}

TEST(DispatchTimerSource, OneShotFiresOnceAndRescheduling) {
  CountingTimer counting("test.oneshot");
  auto& [fired, done, queue, timer] = counting;
  timer->setTimer(monotonicNanoseconds(), 0);  // now, once
  timer->resume();
  ASSERT_TRUE(done.wait(kLong));
  // An interval of 0 makes the timer one-shot, so no second firing follows.
  EXPECT_FALSE(done.wait(0.05));
  EXPECT_EQ(fired.load(), 1);
  // Setting it again schedules another firing; a wall-clock start works too.
  timer->setTimerWallClock(Date::now().addingTimeInterval(0.01), 0);
  ASSERT_TRUE(done.wait(kLong));
  EXPECT_EQ(fired.load(), 2);
  timer->cancel();
}

TEST(DispatchTimerSource, FiringsMissedWhileSuspendedComeAsOneRun) {
  CountingTimer counting("test.timer.suspend");
  auto& [fired, done, queue, timer] = counting;
  timer->setTimerAfter(0.01, 0.01);
  timer->resume();
  ASSERT_TRUE(done.wait(kLong));
  timer->suspend();
  // Draining the queue and then emptying done means later waits see only firings after the
  // suspension.
  drain(queue);
  while (done.wait(0)) {
  }
  int atSuspend = fired.load();
  sleepFor(0.1);  // about ten periods
  drain(queue);
  EXPECT_EQ(fired.load(), atSuspend);
  queue->suspend();  // let the timer fall behind while the handler cannot run
  timer->resume();
  sleepFor(0.05);
  queue->resume();
  ASSERT_TRUE(done.wait(kLong));
  drain(queue);
  timer->cancel();
  drain(queue);
  // One merged run at resume plus perhaps one or two regular ones, never the ~15 periods missed.
  EXPECT_LE(fired.load() - atSuspend, 4);
}

TEST(DispatchTimerSource, CancelHandlerOfASuspendedSourceWaitsForResume) {
  auto queue = DispatchQueue::createSerial("test.timer.cancel");
  auto timer = DispatchTimerSource::create(queue);
  DispatchSemaphore cancelled(0);
  std::atomic<bool> fired{false};
  timer->setEventHandler([&] { fired = true; });
  timer->setCancelHandler([&] { cancelled.signal(); });
  // The start is immediate and the timer is cancelled before it is resumed, so the event handler
  // must never run; only the cancel handler does, after the resume.
  timer->setTimerAfter(0, 0.01);
  timer->cancel();  // still suspended from creation
  EXPECT_FALSE(cancelled.wait(0.05));
  timer->resume();
  EXPECT_TRUE(cancelled.wait(kLong));
  drain(queue);
  EXPECT_FALSE(fired);
}

TEST(DispatchTimerSource, DroppingTheLastReferenceStopsIt) {
  auto queue = DispatchQueue::createSerial("test.timer.drop");
  std::atomic<int> fired{0};
  {
    auto timer = DispatchTimerSource::create(queue);
    timer->setEventHandler([&] { ++fired; });
    // The handle goes out of scope well before the 0.2 s start, so the timer must never fire.
    timer->setTimerAfter(0.2, 0.01);
    timer->resume();
  }
  sleepFor(0.3);
  drain(queue);
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace platform
