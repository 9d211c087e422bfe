/*
 * Tests Operation, BlockOperation, OperationQueue and SerialEvents with gtest. ManualOperation
 * stands in for asynchronous work: start only marks it executing, and the test calls finish later
 * from any thread, announcing isExecuting and isFinished through key-value observation so the
 * queue can free its slot. waitFor polls a condition from a plain thread, while main-queue tests
 * run the main loop instead. The tests cover the lifecycle of a single operation, cancellation,
 * dependencies and cycles, width limits, suspension, priority, change announcements, queue
 * lifetime and concurrent stress, and SerialEvents running posted blocks one at a time on a queue
 * that runs operations in parallel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/runtime/error.h"
#include "platform/runtime/kvo.h"
#include "platform/services/operation_queue.h"
#include "platform/services/serial_events.h"
#include "platform/system/locks.h"
#include "support/key_value_recorder.h"

namespace platform {
namespace {

// Default wait, in seconds, for waitFor and the main-loop waits below.
constexpr double kLong = 20.0;

// Waits (off the main loop) until the condition holds or the seconds pass.
bool waitFor(const std::function<bool()>& condition, double seconds = kLong) {
  // The deadline is fixed once; the condition is checked before the clock, so one already true
  // returns true at once, and otherwise it is polled about every millisecond.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An operation that finishes when told to, from any thread, as asynchronous operations do.
class ManualOperation : public Operation {
  ZORVEL_CLASS(ManualOperation, Operation)

 public:
  // Reported as asynchronous, so returning from start does not end the operation; only the
  // isFinished announcement from finish does.
  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override { return executing_; }
  bool isFinished() const override { return finished_; }
  // An operation cancelled before it starts goes straight to finished without ever executing, and
  // started stays false.
  void start() override {
    if (isCancelled()) {
      willChangeValueForKey("isFinished");
      finished_ = true;
      didChangeValueForKey("isFinished");
      return;
    }
    // Otherwise it only becomes executing and returns, leaving the end to a later finish call.
    willChangeValueForKey("isExecuting");
    executing_ = true;
    didChangeValueForKey("isExecuting");
    started = true;
  }
  // Both announcements open before either value changes and close in reverse order, so observers
  // see executing drop and finished rise as one change.
  void finish() {
    willChangeValueForKey("isFinished");
    willChangeValueForKey("isExecuting");
    executing_ = false;
    finished_ = true;
    didChangeValueForKey("isExecuting");
    didChangeValueForKey("isFinished");
  }
  // Public and atomic so tests can poll from their own thread whether start ran its non-cancelled
  // branch.
  std::atomic<bool> started{false};

 private:
  // Atomic because the queue reads these from its threads while finish writes them from the test
  // thread.
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};

// start runs the main block and any added execution blocks on the calling thread before returning.
TEST(Operation, StartRunsMainAndAnnouncesExecutingThenFinished) {
  std::atomic<bool> ran{false};
  std::vector<int> blocks;
  auto op = BlockOperation::make([&] {
    ran = true;
    blocks.push_back(1);
  });
  op->addExecutionBlock([&] { blocks.push_back(2); });
  auto recorder = std::make_shared<zorvel::test::KeyValueRecorder>();
  op->addObserver(recorder, "isExecuting", ObserveNew);
  op->addObserver(recorder, "isFinished", ObserveNew);
  EXPECT_TRUE(op->isReady());
  op->start();
  EXPECT_TRUE(ran);
  EXPECT_EQ(blocks, (std::vector<int>{1, 2})) << "execution blocks run in the order added";
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());
  // Executing is announced rising and then falling before finished rises.
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"isExecuting=1", "isExecuting=0", "isFinished=1"}));
  EXPECT_EQ(op->valueForKey("isFinished"), Value(true));
  // Once finished, the operation refuses further execution blocks.
  EXPECT_THROW(op->addExecutionBlock([] {}), Exception);
  op->removeObserver(recorder.get(), "isExecuting");
  op->removeObserver(recorder.get(), "isFinished");
  // The observers are removed first so the failed second start does not involve the recorder.
  try {
    op->start();
    FAIL() << "a second start must raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInvalidArgumentException);
  }
}

// A cancelled operation that is started finishes without running its block, and its completion
// block still runs.
TEST(Operation, CancelledOperationFinishesWithoutMainAndRunsItsCompletionBlock) {
  std::atomic<bool> ran{false}, completed{false};
  auto op = BlockOperation::make([&] { ran = true; });
  op->setCompletionBlock([&] { completed = true; });
  op->cancel();
  op->cancel();  // once is enough
  EXPECT_TRUE(op->isCancelled());
  op->start();
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(ran);
  // Polled because the completion block may run on another thread after start returns.
  EXPECT_TRUE(waitFor([&] { return completed.load(); }));
  EXPECT_FALSE(op->completionBlock()) << "the block is dropped after it ran";
}

TEST(Operation, DependenciesDecideReadinessAndRefuseCycles) {
  auto a = BlockOperation::make([] {});
  auto b = BlockOperation::make([] {});
  auto c = BlockOperation::make([] {});
  b->addDependency(a);
  c->addDependency(b);
  // Adding the same dependency twice keeps one entry.
  c->addDependency(b);
  EXPECT_EQ(c->dependencies().size(), 1u);
  EXPECT_FALSE(b->isReady());
  // a depending on c would close the cycle a, c, b, a; a self-dependency is refused as well.
  EXPECT_THROW(a->addDependency(c), Exception);
  EXPECT_THROW(a->addDependency(a), Exception);
  // b is not ready while a is unfinished, and starting an operation that is not ready raises.
  EXPECT_THROW(b->start(), Exception) << "not ready";
  // a finishes synchronously, which makes b ready; c still waits on b.
  a->start();
  EXPECT_TRUE(b->isReady());
  EXPECT_FALSE(c->isReady());
  c->cancel();
  EXPECT_TRUE(c->isReady()) << "a cancelled operation is ready whatever it waits for";
  c->removeDependency(b);
  EXPECT_TRUE(c->dependencies().empty());
}

// An exception from the block propagates out of start, yet the operation still ends finished and
// not executing.
TEST(Operation, AnExceptionFromMainStillFinishesTheOperation) {
  auto op = BlockOperation::make([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(op->start(), std::runtime_error);
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());
}

// waitUntilAllOperationsAreFinished blocks until all 200 blocks have run and the queue holds
// nothing.
TEST(OperationQueue, RunsOperationsAndWaitsUntilAllAreFinished) {
  auto queue = OperationQueue::create("test.queue");
  EXPECT_EQ(queue->name(), "test.queue");
  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i) queue->addOperationWithBlock([&] { ++count; });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(count.load(), 200);
  EXPECT_EQ(queue->operationCount(), 0u);
}

// Runs 40 blocks at widths 1 and 3 and checks the highest number ever inside a block at once.
TEST(OperationQueue, NeverRunsMoreThanTheMaximumAtOnce) {
  for (long width : {1L, 3L}) {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(width);
    std::atomic<int> inside{0}, most{0};
    std::vector<int> order;
    platform::Mutex orderMutex;
    for (int i = 0; i < 40; ++i) {
      queue->addOperationWithBlock([&, i] {
        // inside counts blocks running now; the compare-exchange loop raises most to that count,
        // retrying with the refreshed seen value when another thread changed most meanwhile, and
        // stops once now is no greater than seen.
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The pause makes overlap likely, so a queue exceeding its width would be caught.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        {
          platform::MutexLock lock(orderMutex);
          order.push_back(i);
        }
        --inside;
      });
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_LE(most.load(), width);
    ASSERT_EQ(order.size(), 40u);
    if (width == 1) {
      for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i) << "a width of one runs in the order added";
    }
  }
  // A negative width of -2 is refused with an exception.
  EXPECT_THROW(OperationQueue::create()->setMaxConcurrentOperationCount(-2), Exception);
}

// A suspended queue keeps added operations counted but starts none until resumed.
TEST(OperationQueue, SuspendedQueueStartsNothingUntilResumed) {
  auto queue = OperationQueue::create();
  queue->setSuspended(true);
  std::atomic<int> count{0};
  for (int i = 0; i < 5; ++i) queue->addOperationWithBlock([&] { ++count; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(count.load(), 0);
  EXPECT_EQ(queue->operationCount(), 5u);
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(count.load(), 5);
}

// c is added to the second queue before b, yet the dependencies force a, then b, then c across the
// two queues.
TEST(OperationQueue, DependenciesAcrossQueuesOrderTheWork) {
  auto first = OperationQueue::create();
  auto second = OperationQueue::create();
  std::vector<int> order;
  platform::Mutex mutex;
  auto record = [&](int n) {
    return BlockOperation::make([&, n] {
      platform::MutexLock lock(mutex);
      order.push_back(n);
    });
  };
  auto a = platform::make<ManualOperation>();
  auto b = record(2), c = record(3);
  b->addDependency(a);
  c->addDependency(b);
  second->addOperation(c);
  second->addOperation(b);
  first->addOperation(a);
  // While a executes on the first queue, 20 ms pass and neither b nor c may run.
  ASSERT_TRUE(waitFor([&] { return a->started.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(second->operationCount(), 2u);
  a->finish();
  second->waitUntilAllOperationsAreFinished();
  first->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

// With width one, an asynchronous operation keeps the only slot until finish announces it, so the
// next block waits.
TEST(OperationQueue, AsynchronousOperationHoldsItsSlotUntilItAnnouncesFinished) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  auto slow = platform::make<ManualOperation>();
  std::atomic<bool> next{false};
  queue->addOperation(slow);
  queue->addOperationWithBlock([&] { next = true; });
  ASSERT_TRUE(waitFor([&] { return slow->started.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(next.load());
  // The queue drops a finished operation before the announcement returns.
  std::thread([&] { slow->finish(); }).join();
  // operations() must no longer list slow by the time finish has returned.
  auto left = queue->operations();
  EXPECT_EQ(std::find(left.begin(), left.end(), slow), left.end());
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(next.load());
}

// cancelAllOperations marks the running operation cancelled without stopping it, and the waiting
// ones end finished without doing their work.
TEST(OperationQueue, CancelAllOperationsFinishesWaitingOnesWithoutRunningThem) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  auto running = platform::make<ManualOperation>();
  auto waiting = platform::make<ManualOperation>();
  auto dependent = platform::make<ManualOperation>();
  // dependent also waits on running, so it could not start before the cancel even with a free
  // slot.
  dependent->addDependency(running);
  queue->addOperation(running);
  queue->addOperation(waiting);
  queue->addOperation(dependent);
  ASSERT_TRUE(waitFor([&] { return running->started.load(); }));
  queue->cancelAllOperations();
  EXPECT_TRUE(running->isCancelled());
  running->finish();  // a running operation ends on its own terms
  queue->waitUntilAllOperationsAreFinished();
  // Finished but never started matches ManualOperation::start's cancelled branch, which finishes
  // without setting started.
  EXPECT_FALSE(waiting->started.load());
  EXPECT_FALSE(dependent->started.load());
  EXPECT_TRUE(waiting->isFinished());
  EXPECT_TRUE(dependent->isFinished());
}

// An operation may be in only one queue, once, and never after it has finished.
TEST(OperationQueue, RefusesAnOperationTwiceOrOnceFinished) {
  auto queue = OperationQueue::create();
  // Suspension keeps op pending, so it is still in this queue during the duplicate checks.
  queue->setSuspended(true);
  auto op = BlockOperation::make([] {});
  queue->addOperation(op);
  EXPECT_THROW(queue->addOperation(op), Exception);
  EXPECT_THROW(OperationQueue::create()->addOperation(op), Exception);
  auto done = BlockOperation::make([] {});
  done->start();
  EXPECT_THROW(queue->addOperation(done), Exception);
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
}

// All four are added while suspended, so the single slot then picks by priority: VeryHigh 3 first,
// the two Normal ones 2 and 4 in the order added, Low 1 last.
TEST(OperationQueue, HigherPriorityStartsFirst) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  std::vector<int> order;
  platform::Mutex mutex;
  for (auto [n, priority] : std::vector<std::pair<int, OperationQueuePriority>>{{1, OperationQueuePriority::Low},
                                                                                {2, OperationQueuePriority::Normal},
                                                                                {3, OperationQueuePriority::VeryHigh},
                                                                                {4, OperationQueuePriority::Normal}}) {
    auto op = BlockOperation::make([&, n = n] {
      platform::MutexLock lock(mutex);
      order.push_back(n);
    });
    op->setQueuePriority(priority);
    queue->addOperation(op);
  }
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 1}));
}

TEST(OperationQueue, WaitingForOperationsAndCurrentQueue) {
  auto queue = OperationQueue::create();
  std::atomic<bool> onQueue{false};
  auto a = BlockOperation::make([&] { onQueue = OperationQueue::currentQueue() == queue; });
  auto b = BlockOperation::make([] {});
  // Passing true makes addOperations block until both operations have finished.
  queue->addOperations({a, b}, true);
  EXPECT_TRUE(a->isFinished());
  EXPECT_TRUE(b->isFinished());
  EXPECT_TRUE(onQueue.load());
  // currentQueue is the main queue on the main thread and null on a plain thread that no queue
  // runs.
  EXPECT_EQ(OperationQueue::currentQueue(), OperationQueue::mainQueue()) << "tests run on the main thread";
  std::thread([] { EXPECT_EQ(OperationQueue::currentQueue(), nullptr); }).join();
}

// Expects the four announcements in order: suspended, count 1 on add, resumed, count back to 0.
TEST(OperationQueue, AnnouncesOperationCountAndSuspension) {
  auto queue = OperationQueue::create();
  auto recorder = std::make_shared<zorvel::test::KeyValueRecorder>();
  queue->addObserver(recorder, "operationCount", ObserveNew);
  queue->addObserver(recorder, "isSuspended", ObserveNew);
  queue->setSuspended(true);
  queue->addOperationWithBlock([] {});
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  // Polls until at least four announcements have arrived before comparing them.
  ASSERT_TRUE(waitFor([&] { return recorder->events().size() >= 4; }));
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"isSuspended=1", "operationCount=1", "isSuspended=0", "operationCount=0"}));
  queue->removeObserver(recorder.get(), "operationCount");
  queue->removeObserver(recorder.get(), "isSuspended");
}

// A queue with unfinished work stays alive after the last outside reference is dropped, and goes
// away once its work is done.
TEST(OperationQueue, BusyQueueOutlivesItsLastOutsideReference) {
  std::atomic<int> count{0};
  auto gate = platform::make<ManualOperation>();
  std::weak_ptr<OperationQueue> weak;
  {
    auto queue = OperationQueue::create();
    queue->setMaxConcurrentOperationCount(1);
    queue->addOperation(gate);
    // The gate holds the only slot, so these three blocks are still pending when the scope ends.
    for (int i = 0; i < 3; ++i) queue->addOperationWithBlock([&] { ++count; });
    weak = queue;
  }
  ASSERT_TRUE(waitFor([&] { return gate->started.load(); }));
  EXPECT_FALSE(weak.expired());
  gate->finish();
  // Finishing the gate lets the three blocks run, after which the queue is expected to release
  // itself.
  EXPECT_TRUE(waitFor([&] { return count.load() == 3 && weak.expired(); }));
}

TEST(OperationQueue, MainQueueRunsOperationsOnTheMainThreadOneAtATime) {
  auto main = OperationQueue::mainQueue();
  EXPECT_EQ(main->maxConcurrentOperationCount(), 1);
  main->setMaxConcurrentOperationCount(4);
  // The main queue ignores the request and keeps a width of one.
  EXPECT_EQ(main->maxConcurrentOperationCount(), 1) << "the main queue stays serial";
  // No lock is needed, since only the main thread touches it.
  std::vector<int> order;  // touched on the main thread only
  bool allOnMain = true;
  for (int i = 0; i < 10; ++i) {
    main->addOperationWithBlock([&, i] {
      allOnMain = allOnMain && isMainThread() && OperationQueue::currentQueue() == OperationQueue::mainQueue();
      order.push_back(i);
    });
  }
  // Blocks on the main queue wait for the main loop, so none has run yet.
  EXPECT_TRUE(order.empty()) << "nothing runs before the main loop does";
  ASSERT_TRUE(runMainLoopUntil([&] { return order.size() == 10; }, kLong));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
}

// Four threads add 250 operations each, 1000 in all, while another toggles suspension; every
// completion block must run, cancelled or not.
TEST(OperationQueue, ManyThreadsAddCancelAndWaitConcurrently) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(4);
  std::atomic<int> ran{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      OperationPtr previous;
      for (int i = 0; i < 250; ++i) {
        auto op = BlockOperation::make([&] { ++ran; });
        op->setCompletionBlock([&] { ++finished; });
        // Every third operation depends on the previous one added by the same thread.
        if (previous && i % 3 == 0) op->addDependency(previous);
        queue->addOperation(op);
        // Cancels about one in seven operations per thread, some possibly after they already ran,
        // which is why ran is only bounded.
        if (i % 7 == t) op->cancel();
        previous = op;
      }
    });
  }
  // Toggles suspension 50 times, then leaves the queue resumed so the final wait can end.
  std::thread suspender([&] {
    for (int i = 0; i < 50; ++i) {
      queue->setSuspended(i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    queue->setSuspended(false);
  });
  for (auto& t : threads) t.join();
  suspender.join();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(waitFor([&] { return finished.load() == 1000; }));
  EXPECT_LE(ran.load(), 1000);
  EXPECT_GT(ran.load(), 0);
}

// Events posted from several threads onto a queue that runs operations at once still run one at a
// time, each thread's in the order it posted them.
TEST(SerialEvents, RunOneAtATimeInTheOrderQueuedOnAWideQueue) {
  // The queue's width is left unset, so only SerialEvents keeps the events apart.
  auto queue = OperationQueue::create();
  auto events = SerialEvents::make(queue);
  std::atomic<int> inside{0}, most{0};
  platform::Mutex orderMutex;
  std::vector<std::vector<int>> order(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        events->post([&, t, i] {
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          {
            platform::MutexLock lock(orderMutex);
            order[t].push_back(i);
          }
          --inside;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A drain runs until nothing is left: once the queue is empty, every event has run.
  queue->waitUntilAllOperationsAreFinished();
  // A peak of one shows no two events ever overlapped.
  EXPECT_EQ(most.load(), 1);
  platform::MutexLock lock(orderMutex);
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(order[t].size(), 200u);
    // Each thread's events ran in the order that thread posted them.
    EXPECT_TRUE(std::is_sorted(order[t].begin(), order[t].end()));
  }
}

// enqueue() leaves starting the drain to its caller (who may hold a lock then): the first event
// asks for one, the next rides along, and nothing runs until the drain is started.
TEST(SerialEvents, EnqueuedEventsWaitForTheDrainTheCallerStarts) {
  auto queue = OperationQueue::create();
  auto events = SerialEvents::make(queue);
  std::vector<int> ran;
  platform::Mutex ranMutex;
  auto record = [&](int value) {
    return [&, value] {
      platform::MutexLock lock(ranMutex);
      ran.push_back(value);
    };
  };
  // true tells the caller to start a drain; the second event joins that pending drain and reports
  // false.
  EXPECT_TRUE(events->enqueue(record(1)));
  EXPECT_FALSE(events->enqueue(record(2)));
  // Nothing reaches the operation queue until startDrain is called.
  EXPECT_EQ(queue->operationCount(), 0u);
  events->startDrain();
  queue->waitUntilAllOperationsAreFinished();
  {
    platform::MutexLock lock(ranMutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }
  // Once drained, the next event asks for a drain again.
  EXPECT_TRUE(events->enqueue(record(3)));
  events->startDrain();
  queue->waitUntilAllOperationsAreFinished();
  platform::MutexLock lock(ranMutex);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace platform
