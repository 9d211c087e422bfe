/*
 * Tests for the start factories, the blocking waits and the log operators. start-family signals
 * run a block on a scheduler and replay its events to every subscriber; asynchronous waits block
 * the calling thread, running the main run loop when called from the main thread, and give up
 * after about ten seconds with a timeout error. A Collector records events under a mutex and
 * signals a semaphore at the end, because events may arrive from scheduler threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/locks.h"
#include "reactive/RFSignal.h"
#include "reactive/RFSubject.h"
#include "tests/reactive/marbles.h"

namespace {

using platform::Value;
using Events = std::vector<std::string>;

// Collects events from any thread.
struct Collector {
  platform::Mutex lock;
  Events events;
  platform::DispatchSemaphore ended;
  // The blocks capture this, so the Collector must outlive the subscription; both error and
  // completion release ended.
  RFDisposablePtr subscribeTo(const RFSignalPtr& signal) {
    return signal->subscribeNext([this](const Value& v) { add(v.description()); },
                                 [this](const platform::ErrorPtr& e) {
                                   // A null error is recorded as code -1.
                                   add("error " + std::to_string(e ? e->code() : -1));
                                   ended.signal();
                                 },
                                 [this] {
                                   add("completed");
                                   ended.signal();
                                 });
  }
  void add(std::string s) {
    platform::MutexLock g(lock);
    events.push_back(std::move(s));
  }
  Events snapshot() {
    platform::MutexLock g(lock);
    return events;
  }
};

// The 20 ms sleep checks that no work starts before a subscriber arrives; the second subscriber
// comes after the block has finished and still receives the same events, while the block ran only
// once.
TEST(Start, LazilyRunsTheBlockOnceAtTheFirstSubscription) {
  std::atomic<int> runs{0};
  RFSignalPtr started = RFSignal::startLazilyWithScheduler(RFScheduler::scheduler(), [&](const RFSubscriberPtr& s) {
    runs.fetch_add(1);
    s->sendNext(Value(1));
    s->sendNext(Value(2));
    s->sendCompleted();
  });
  platform::sleepFor(0.02);
  EXPECT_EQ(runs.load(), 0);
  Collector first, second;
  first.subscribeTo(started);
  ASSERT_TRUE(first.ended.wait(10));
  second.subscribeTo(started);  // after the block finished
  ASSERT_TRUE(second.ended.wait(10));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(first.snapshot(), (Events{"1", "2", "completed"}));
  EXPECT_EQ(second.snapshot(), first.snapshot());
}

// The block runs with no subscriber at all, and a subscriber arriving after it finished still
// receives the replayed value and completion.
TEST(Start, EagerlyRunsTheBlockWithoutASubscriber) {
  platform::DispatchSemaphore ran;
  RFSignalPtr started = RFSignal::startEagerlyWithScheduler(RFScheduler::scheduler(), [&](const RFSubscriberPtr& s) {
    s->sendNext(Value("eager"));
    s->sendCompleted();
    ran.signal();
  });
  ASSERT_TRUE(ran.wait(10));
  Collector late;
  late.subscribeTo(started);
  ASSERT_TRUE(late.ended.wait(10));
  EXPECT_EQ(late.snapshot(), (Events{"eager", "completed"}));
}

// For the first case the block never writes success, and the subject is expected to send the
// returned nil value and then complete; when it sets success false with an error, only the error
// is sent.
TEST(Start, WithABlockGivesItsValueOrItsError) {
  struct Row {
    const char* name;
    bool succeed;
    Events expected;
  };
  const Row rows[] = {
      {"success: the value, then completion", true, {"(null)", "completed"}},
      {"failure: only the error", false, {"error 5"}},
  };
  for (const Row& row : rows) {
    RFReplaySubjectPtr subject = RFSignal::start([succeed = row.succeed](bool* success, platform::ErrorPtr* error) {
      if (!succeed) {
        *success = false;
        *error = platform::Error::make("D", 5);
      }
      return Value();
    });
    Collector c;
    c.subscribeTo(subject);
    ASSERT_TRUE(c.ended.wait(10)) << row.name;
    EXPECT_EQ(c.snapshot(), row.expected) << row.name;
  }
  // With a test scheduler the subject block is only queued; nothing arrives until stepAll runs it.
  auto test = RFTestScheduler::create();
  RFReplaySubjectPtr filled = RFSignal::startWithSchedulerSubjectBlock(
      test, [](const RFSubjectPtr& subject) { subject->sendNext(Value("filled")); });
  Collector c;
  c.subscribeTo(filled);
  EXPECT_TRUE(c.snapshot().empty());  // scheduled, not run yet
  test->stepAll();
  EXPECT_EQ(c.snapshot(), (Events{"filled"}));
}

// Each row waits on the main thread; the empty and error rows expect the default value, and the
// error row expects success false with code 3.
TEST(AsynchronousWait, RunsTheMainRunLoopWhileItWaits) {
  ASSERT_TRUE(platform::isMainThread());
  struct Row {
    const char* name;
    RFSignalPtr signal;
    Value expected;
    bool success;
    std::int64_t errorCode;
  };
  const Row rows[] = {
      {"empty: the default", RFSignal::empty(), Value("default"), true, 0},
      {"an error at once", RFSignal::error(platform::Error::make("D", 3)), Value("default"), false, 3},
      {"a value from another thread", RFSignal::returnValue(Value(4))->delay(0.01), Value(4), true, 0},
  };
  for (const Row& row : rows) {
    // Starts success at the opposite of the expected result so the check proves the wait wrote it.
    bool success = !row.success;
    platform::ErrorPtr error;
    EXPECT_EQ(row.signal->asynchronousFirstOrDefault(Value("default"), &success, &error), row.expected) << row.name;
    EXPECT_EQ(success, row.success) << row.name;
    EXPECT_EQ(error ? error->code() : 0, row.errorCode) << row.name;
  }
  // Other main-thread work goes on during the wait.
  bool timerFired = false;
  // The 10 ms timer can only fire during the 100 ms wait if the main run loop keeps running while
  // waiting.
  auto timer = platform::Timer::scheduledTimer(0.01, false, [&](platform::Timer&) { timerFired = true; });
  EXPECT_TRUE(RFSignal::empty()->delay(0.1)->asynchronouslyWaitUntilCompleted());
  EXPECT_TRUE(timerFired);
}

TEST(AsynchronousWait, GivesUpAfterTenSecondsWithTheTimeOutError) {
  auto started = std::chrono::steady_clock::now();
  platform::ErrorPtr error;
  EXPECT_FALSE(RFSignal::never()->asynchronouslyWaitUntilCompleted(&error));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 30);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "RFSignalErrorDomain");
  EXPECT_EQ(error->code(), kRFSignalErrorTimedOut);
}

TEST(AsynchronousWait, OffTheMainThreadWaitsWithoutTheRunLoop) {
  Value got;
  // On a bare thread the wait still returns the delayed value 9, without a main run loop.
  std::thread([&] { got = RFSignal::returnValue(Value(9))->delay(0.01)->asynchronousFirstOrDefault(Value()); }).join();
  EXPECT_EQ(got, Value(9));
}

TEST(Log, WritesEachEventWithTheSignal) {
  RFSubjectPtr subject = RFSubject::subject();
  subject->setName("logged");
  RFSignalPtr logged = subject->logAll();
  // Subscribes before capturing stderr, so only the next and completion log lines fall inside the
  // capture.
  logged->subscribeNext([](const Value&) {});
  testing::internal::CaptureStderr();
  subject->sendNext(Value("v"));
  subject->sendCompleted();
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("name: logged next: v"), std::string::npos) << text;
  // logAll logs completion from the last of its three steps, named as the receiver only when
  // debug names are kept.
  EXPECT_NE(text.find("> name:  completed"), std::string::npos) << text;

  RFSubjectPtr failing = RFSubject::subject();
  failing->logError()->subscribeError([](const platform::ErrorPtr&) {});
  testing::internal::CaptureStderr();
  failing->sendError(platform::Error::make("D", 2));
  text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("> name:  error: Error Domain=D Code=2"), std::string::npos) << text;
  // The log operators keep the receiver's name.
  marbles::DebugNames on;
  // With debug names on, logNext is expected to keep the receiver's name instead of adding its
  // own.
  EXPECT_EQ(subject->logNext()->name(), "logged");
}

// Names of the start factories; the scheduler-based names start with the test scheduler's
// description, which holds an address, so only their prefix is compared.
TEST(StartingNames, FollowTheirFormats) {
  marbles::DebugNames on;
  auto test = RFTestScheduler::create();
  auto nothing = [](const RFSubscriberPtr&) {};
  auto none = [](bool*, platform::ErrorPtr*) { return Value(); };
  marbles::expectNames({
      marbles::startsWith(RFSignal::startLazilyWithScheduler(test, nothing),
                          "+startLazilyWithScheduler: <RFTestScheduler: 0x"),
      marbles::startsWith(RFSignal::startEagerlyWithScheduler(test, nothing),
                          "+startEagerlyWithScheduler: <RFTestScheduler: 0x"),
      {RFSignal::startWithSchedulerSubjectBlock(test, [](const RFSubjectPtr&) {}), "+startWithScheduler:subjectBlock:"},
      {RFSignal::startWithScheduler(test, none), "+startWithScheduler:block:"},
      {RFSignal::start(none), "+start:"},
  });
  // Runs the blocks the factories queued on the test scheduler.
  test->stepAll();
}

}  // namespace
