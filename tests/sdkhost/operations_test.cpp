/*
 * Tests the asynchronous operation base and the compound operation built on it. ManualOperation
 * counts its main calls and never finishes by itself, so each test chooses when, and on which
 * thread, finishWithError ends it. waitForMain polls until main has run before the test goes on.
 * observeCompletion installs a completion block that records the error and signals a semaphore, so
 * tests wait with a timeout instead of sleeping. The cases cover the executing and finished
 * announcements, cancelling before start, a one-slot queue held until a finish on another thread,
 * and how a compound gathers errors, handles cancellation and copes with an empty list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/kvo.h"
#include "platform/system/locks.h"
#include "sdkhost/HBRAsyncOperation.h"
#include "support/key_value_recorder.h"

using namespace platform;

namespace {

// Finishes when told to, from any thread.
class ManualOperation : public HBRAsyncOperation {
  ZORVEL_CLASS(ManualOperation, HBRAsyncOperation)

 public:
  std::atomic<int> mainCalls{0};
  // main only counts and never finishes the operation, so it stays executing until a test calls
  // finishWithError.
  void main() override { ++mainCalls; }
};

// Each call gives a fresh operation, so counters and states never carry over between tests.
std::shared_ptr<ManualOperation> manual() { return platform::make<ManualOperation>(); }

// All test errors share one domain, so tests tell them apart by code alone, such as 7 or 5.
ErrorPtr failure(int code) { return Error::make("test", code); }

// Waits (a second at most) until the operation's main has run.
void waitForMain(const ManualOperation& op) {
  // Gives up after at most 1000 sleeps of 1 ms without reporting it, which is why callers still
  // assert mainCalls afterwards.
  for (int i = 0; i < 1000 && op.mainCalls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What an operation's completion block saw: how often it ran and the error it was given last.
struct Completion {
  // Atomic because the completion block may run on a thread other than the test's.
  std::atomic<int> finishes{0};
  // Written before finishes is raised and done is signalled, so a reader that waited on done sees
  // the final value.
  ErrorPtr result;
  DispatchSemaphore done;
};

// initial lets a test seed a non-null error, so that a null result afterwards proves the block
// really ran without an error.
std::shared_ptr<Completion> observeCompletion(HBRAsyncOperation& operation, ErrorPtr initial = nullptr) {
  auto completion = std::make_shared<Completion>();
  completion->result = std::move(initial);
  // The block holds the shared_ptr, which keeps the record alive even after the caller drops its
  // own reference.
  operation.setAsyncCompletion([completion](const ErrorPtr& e) {
    completion->result = e;
    ++completion->finishes;
    // Signalled once per run, so a second run would show up both here and in finishes.
    completion->done.signal();
  });
  return completion;
}

}  // namespace

TEST(HBRAsyncOperation, RunsThroughExecutingToFinishedWithAnnouncements) {
  auto op = manual();
  auto recorder = std::make_shared<zorvel::test::KeyValueRecorder>();
  // ObserveNew records each new value as key=value, which is the form of the event list compared
  // at the end.
  op->addObserver(recorder, "isExecuting", ObserveNew);
  op->addObserver(recorder, "isFinished", ObserveNew);
  EXPECT_TRUE(op->isAsynchronous());
  EXPECT_TRUE(op->isConcurrent());
  // start calls main synchronously on this thread, so mainCalls is already 1 on the next line.
  op->start();
  EXPECT_EQ(op->mainCalls, 1);
  EXPECT_TRUE(op->isExecuting());
  EXPECT_FALSE(op->isFinished());
  ErrorPtr handed;
  int calls = 0;
  // The completion is installed after start, while the operation runs; only the first error is
  // kept.
  op->setAsyncCompletion([&](const ErrorPtr& e) {
    if (calls++ == 0) handed = e;
  });
  op->finishWithError(failure(7));
  // The second finish still calls the completion, so calls reaches 2, yet the recorded events stay
  // at three.
  op->finishWithError(nullptr);  // a second finish marks nothing again
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->code(), 7);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(op->isExecuting());
  EXPECT_TRUE(op->isFinished());
  // Order matters: executing turns off before finished turns on.
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"isExecuting=1", "isExecuting=0", "isFinished=1"}));
  // The expected lock name carries the subclass name, not the base class's.
  EXPECT_EQ(op->lockName(), "org.zorvel.sdk.ManualOperation-lock");
  // The observers are removed before the recorder and the operation go out of scope.
  op->removeObserver(recorder.get(), "isExecuting");
  op->removeObserver(recorder.get(), "isFinished");
}

TEST(HBRAsyncOperation, CancelledOperationFinishesWithoutMain) {
  auto op = manual();
  // Cancelling first makes start finish the operation at once without running main.
  op->cancel();
  op->start();
  EXPECT_EQ(op->mainCalls, 0);
  EXPECT_TRUE(op->isFinished());
  auto plain = manual();
  plain->start();
  plain->finishWithError(nullptr);  // no completion set: still finished
  EXPECT_TRUE(plain->isFinished());
}

TEST(HBRAsyncOperation, QueueKeepsTheSlotUntilItFinishesOnAnotherThread) {
  auto queue = OperationQueue::create();
  // With one slot, the second operation may start only once the first reports finished, not when
  // its main returns.
  queue->setMaxConcurrentOperationCount(1);
  auto first = manual();
  auto second = manual();
  queue->addOperation(first);
  queue->addOperation(second);
  waitForMain(*first);
  ASSERT_EQ(first->mainCalls, 1);
  // Gives the queue 20 ms in which it could wrongly start the second operation; it must still be
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second->mainCalls, 0);
  // Finishing on a separate thread checks that the queue notices a finish made off its own
  // threads.
  std::thread([&] { first->finishWithError(nullptr); }).join();
  waitForMain(*second);
  EXPECT_EQ(second->mainCalls, 1);
  second->finishWithError(nullptr);
  // Drains the queue before it is destroyed.
  queue->waitUntilAllOperationsAreFinished();
}

TEST(HBRCompoundOperation, FinishesOnceAfterTheLastWithTheGatheredErrors) {
  auto a = manual(), b = manual(), c = manual();
  std::atomic<int> previousCompletions{0};
  // b's own completion block must still run exactly once while b is inside the compound.
  b->setAsyncCompletion([&](const ErrorPtr&) { ++previousCompletions; });
  auto compound = HBRCompoundOperation::make({a, b, c});
  compound->setName("upload");
  auto completion = observeCompletion(*compound);
  // The structured binding gives references into the shared record, so the checks below read live
  // values.
  auto& [finishes, result, done] = *completion;
  compound->start();
  // Every child must have run its main before any child finishes, which shows the compound started
  // all of them.
  for (auto& op : {a, b, c}) waitForMain(*op);
  // The two finishes race on separate threads, to check that the compound loses neither of them.
  std::thread t1([&] { a->finishWithError(nullptr); });
  std::thread t2([&] { b->finishWithError(failure(5)); });
  t1.join();
  t2.join();
  // With two of three finished, the compound's completion must not fire within 50 ms.
  EXPECT_FALSE(done.wait(0.05));  // two of three
  c->finishWithError(nullptr);
  ASSERT_TRUE(done.wait(10));
  compound->waitUntilFinished();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // any late completion block
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(previousCompletions, 1);
  ASSERT_TRUE(result);
  // One failure among three still gives a compound-level error with the compound's own domain and
  // code.
  EXPECT_EQ(result->domain(), "org.zorvel.sdk.HBRCompoundOperation.error");
  EXPECT_EQ(result->code(), kHBRCompoundOperationFailedError);
  const Value& underlying =
      result->userInfo()["org.zorvel.sdk.HBRCompoundOperation.error.user-info-key.underlying-errors"];
  // Only b failed, so the list holds one error, with code 5; successes are not listed.
  ASSERT_EQ(underlying.count(), 1u);
  EXPECT_EQ(underlying[0].as<Error>()->code(), 5);
  // Three children have finished and one of them failed, yet the expected count is 2, so this is
  // not simply the number that finished.
  EXPECT_EQ(compound->completedOperations(), 2u);
  EXPECT_TRUE(compound->isFinished());
}

TEST(HBRCompoundOperation, AllSucceedingFinishesWithoutError) {
  std::vector<std::shared_ptr<HBRAsyncOperation>> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(manual());
  auto compound = HBRCompoundOperation::make(ops);
  // Seeded with error 1, so that only a real completion with nil can leave result empty.
  auto completion = observeCompletion(*compound, failure(1));
  auto& [finishes, result, done] = *completion;
  auto queue = OperationQueue::create();
  // Runs the compound through a queue rather than calling start directly.
  queue->addOperation(compound);
  for (auto& op : ops) {
    auto m = std::static_pointer_cast<ManualOperation>(op);
    waitForMain(*m);
    // m is captured by value, so each operation outlives the loop while its detached thread
    // finishes it.
    std::thread([m] { m->finishWithError(nullptr); }).detach();
  }
  ASSERT_TRUE(done.wait(10));
  EXPECT_FALSE(result);
  queue->waitUntilAllOperationsAreFinished();
}

TEST(HBRCompoundOperation, WithoutOperationsNeverFinishesByItself) {
  // With no children nothing ever triggers the compound's finish, so it stays executing.
  auto compound = HBRCompoundOperation::make({});
  compound->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(compound->isFinished());
  EXPECT_TRUE(compound->isExecuting());
  // Ended by hand, since nothing else would end it.
  compound->finishWithError(nullptr);
}

TEST(HBRCompoundOperation, CancellingARunningCompoundFinishesWithTheCancellationError) {
  auto a = manual(), b = manual();
  auto compound = HBRCompoundOperation::make({a, b});
  compound->setName("batch");
  auto completion = observeCompletion(*compound);
  auto& [finishes, result, done] = *completion;
  compound->start();
  for (auto& op : {a, b}) waitForMain(*op);
  // Cancels while both children still run; the compound finishes at once rather than waiting for
  // them.
  compound->cancel();
  ASSERT_TRUE(done.wait(10));
  EXPECT_EQ(result->code(), kHBRCompoundOperationCancelledError);
  // The description is the compound's name followed by " cancelled".
  EXPECT_EQ(result->localizedDescription(), "batch cancelled");
  EXPECT_TRUE(a->isCancelled());
  a->finishWithError(nullptr);  // late completions call nothing
  b->finishWithError(nullptr);
  // compoundQueue is the queue the children run on; draining it lets any late completion arrive
  // before the count is checked.
  compound->compoundQueue()->waitUntilAllOperationsAreFinished();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finishes, 1);
}

TEST(HBRCompoundOperation, CancellingBeforeStartCancelsEveryOperation) {
  auto a = manual(), b = manual();
  auto compound = HBRCompoundOperation::make({a, b});
  // Cancelling before start leaves each child finished without its main having run, as the checks
  // below show.
  compound->cancel();
  compound->cancel();  // the operations join the queue once
  compound->compoundQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(a->isFinished());
  EXPECT_TRUE(b->isFinished());
  EXPECT_EQ(a->mainCalls + b->mainCalls, 0);
  // start on a compound that was already cancelled finishes it at once.
  compound->start();
  EXPECT_TRUE(compound->isFinished());
}
