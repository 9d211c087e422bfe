/*
 * Exercises the reactive subjects through their public calls. A plain subject multicasts each sent
 * value to the subscribers present at the send. These tests pin down re-entrant and deeply nested
 * sends, joining and leaving during a delivery, when subscriber blocks are released, exceptions
 * thrown from blocks, and sends and disposals on several threads. Later tests cover the replay
 * subject (stored values replayed before live ones, with termination remembered), the behavior
 * subject (latest value on subscribe), the grouped signal's key, and the multicast connection's
 * connect and autoconnect. Lifetime checks capture a shared_ptr in a block, drop the local copy,
 * and watch a weak_ptr to see when the subject lets the block go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/system/locks.h"
#include "reactive/RFSubject.h"
#include "tests/reactive/marbles.h"

namespace {

using platform::Value;

using marbles::Recorder;
using Events = std::vector<std::string>;

TEST(Subject, MulticastsOnlyToCurrentSubscribers) {
  RFSubjectPtr subject = RFSubject::subject();
  // Sent while nobody is subscribed, so no recorder sees it; a plain subject keeps no copy to hand
  // to later subscribers.
  subject->sendNext(Value("dropped"));
  Recorder a, b;
  a.subscribeTo(subject);
  subject->sendNext(Value(1));
  // Only b's disposable is kept, so b alone can be ended while a stays subscribed.
  RFDisposablePtr bd = b.subscribeTo(subject);
  subject->sendNext(Value(2));
  bd->dispose();
  // A second dispose of the same subscription changes nothing: b's record stays {"2"}.
  bd->dispose();
  subject->sendNext(Value(3));
  subject->sendCompleted();
  EXPECT_EQ(a.events, (Events{"1", "2", "3", "completed"}));
  EXPECT_EQ(b.events, (Events{"2"}));
  // No terminated state: a late subscriber sees only later sends.
  Recorder late;
  late.subscribeTo(subject);
  subject->sendNext(Value(4));
  EXPECT_EQ(late.events, (Events{"4"}));
}

TEST(Subject, TwoSubscriptionsOfOneSubscriberAreSeparateEntries) {
  RFSubjectPtr subject = RFSubject::subject();
  std::vector<int> got;
  auto subscriber = RFSubscriber::subscriberWithNext(
      [&](const Value& v) { got.push_back(static_cast<int>(v.asInt64())); }, nullptr, nullptr);
  RFDisposablePtr first = subject->subscribe(subscriber);
  // The disposable of this second entry is discarded, yet the entry stays subscribed, as value 2
  // still arrives once.
  subject->subscribe(subscriber);
  subject->sendNext(Value(1));
  first->dispose();
  subject->sendNext(Value(2));
  // Trace: 1 reaches both entries, giving {1, 1}; after the first is disposed, 2 reaches one
  // entry, giving {1, 1, 2}.
  EXPECT_EQ(got, (std::vector<int>{1, 1, 2}));
}

TEST(Subject, CompletionEndsTheSubscriptionsFeedingIt) {
  RFSubjectPtr feeder = RFSubject::subject();
  RFSubjectPtr subject = RFSubject::subject();
  // The subject is itself the subscriber here: feeder's values flow into it and on to r.
  RFDisposablePtr feed = feeder->subscribe(subject);
  Recorder r;
  r.subscribeTo(subject);
  feeder->sendNext(Value("via"));
  // Completing the subject disposes its subscription to feeder, yet the subject still accepts
  // direct sends afterwards.
  subject->sendCompleted();
  Recorder late;
  late.subscribeTo(subject);
  feeder->sendNext(Value("after"));  // the feeding subscription is disposed: not forwarded
  subject->sendNext(Value("direct"));
  EXPECT_EQ(r.events, (Events{"via", "completed"}));
  EXPECT_EQ(late.events, (Events{"direct"}));
}

TEST(Subject, SubscribersMayJoinAndLeaveDuringDelivery) {
  RFSubjectPtr subject = RFSubject::subject();
  Recorder joined;
  RFDisposablePtr self;
  int calls = 0;
  // self is assigned once subscribeNext returns; the block reads it only during a send, which
  // comes later.
  self = subject->subscribeNext([&](const Value&) {
    ++calls;
    // joined is added while 1 is being delivered and, per the expectation below, does not receive
    // 1, only 2.
    if (calls == 1) joined.subscribeTo(subject);
    self->dispose();
  });
  subject->sendNext(Value(1));
  subject->sendNext(Value(2));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(joined.events, (Events{"2"}));
}

TEST(Subject, ReleasesASubscriberThatLeftDuringItsOwnDelivery) {
  RFSubjectPtr subject = RFSubject::subject();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  RFDisposablePtr self;
  // The capture by value keeps the shared int alive for exactly as long as the subject holds the
  // block.
  self = subject->subscribeNext([&self, capture](const Value&) { self->dispose(); });
  // From here the block's copy is the only owner, so watch expires exactly when the block is
  // destroyed.
  capture.reset();
  subject->sendNext(Value(1));
  // The block left during its own delivery and is already freed by the time sendNext returns.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(subject->subscriberCount(), 0u);
}

TEST(Subject, ASubscriberEndedDuringItsDeliveryKeepsItsBlockUntilTheDeliveryReturns) {
  // The subscriber completes itself from inside its own delivery: the running block stays alive
  // until it returns, is released then, and the subscriber takes no later value, on this thread
  // or another (sent to it directly: the subject skips the ended subscription).
  RFSubjectPtr subject = RFSubject::subject();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  Events events;
  RFSubscriberPtr subscriber;
  subscriber = RFSubscriber::subscriberWithNext(
      [&events, &subscriber, &watch, capture](const Value& v) {
        events.push_back("next " + v.description());
        // Only value 2 makes the subscriber end itself; value 1 is simply recorded.
        if (v.asInt64() != 2) return;
        subscriber->sendCompleted();
        EXPECT_FALSE(watch.expired());
      },
      nullptr, [&events] { events.push_back("completed"); });
  capture.reset();
  subject->subscribe(subscriber);
  subject->sendNext(Value(1));
  subject->sendNext(Value(2));
  EXPECT_TRUE(watch.expired());
  subject->sendNext(Value(3));
  // Sent straight to the ended subscriber: nothing is recorded, and the events stop at
  // "completed".
  subscriber->sendNext(Value(4));
  // The send from a second thread returns, so the join finishes, and it records nothing.
  std::thread([&] { subscriber->sendNext(Value(5)); }).join();
  subscriber->sendNext(Value(6));
  EXPECT_EQ(events, (Events{"next 1", "next 2", "completed"}));
}

TEST(Subject, ASubscriberMaySendIntoItsOwnSubjectAndLeaveInsideTheNestedDelivery) {
  RFSubjectPtr subject = RFSubject::subject();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  Events events;
  RFSubscriberPtr subscriber;
  subscriber = RFSubscriber::subscriberWithNext(
      [&, capture](const Value& v) {
        const std::int64_t n = v.asInt64();
        if (n == 0) return;  // the first send, after which this thread's sends take the fast path
        events.push_back("enter " + v.description());
        // Values 1 and 2 each send the next value into the same subject from inside the running
        // block, nesting deliveries up to 3.
        if (n < 3) subject->sendNext(Value(n + 1));
        if (n == 3) subscriber->sendCompleted();  // the outer deliveries of this block still run
        events.push_back("leave " + v.description());
        EXPECT_FALSE(watch.expired());
      },
      nullptr, nullptr);
  capture.reset();
  subject->subscribe(subscriber);
  subject->sendNext(Value(0));
  // Trace: 1 enters and sends 2, which enters and sends 3; 3 completes the subscriber, then the
  // frames leave in the order 3, 2, 1.
  subject->sendNext(Value(1));
  EXPECT_TRUE(watch.expired());
  // After completion, a further 1 is not delivered, so the events list stays as it was.
  subject->sendNext(Value(1));
  EXPECT_EQ(events, (Events{"enter 1", "enter 2", "enter 3", "leave 3", "leave 2", "leave 1"}));
}

TEST(Subject, DeeplyNestedSendsReachTheEndOfTheChain) {
  // Each subject forwards to the next from inside its delivery, far deeper than sends usually
  // nest; the innermost subscriber also leaves during its delivery.
  constexpr int kDepth = 40;
  std::vector<RFSubjectPtr> chain;
  for (int i = 0; i < kDepth; ++i) chain.push_back(RFSubject::subject());
  for (int i = 0; i + 1 < kDepth; ++i) {
    RFSubject* next = chain[i + 1].get();
    // The block holds a raw pointer; the chain vector keeps every subject alive for the whole
    // test.
    chain[i]->subscribeNext([next](const Value& v) { next->sendNext(Value(v.asInt64() + 1)); });
  }
  std::vector<std::int64_t> received;
  RFDisposablePtr last;
  last = chain.back()->subscribeNext([&](const Value& v) {
    received.push_back(v.asInt64());
    last->dispose();
  });
  // Value 0 passes 39 forwarding blocks, each adding 1, so the last subscriber receives 39, which
  // is kDepth - 1.
  chain.front()->sendNext(Value(0));
  // This value runs down the chain as well, but the last subscriber has already left, so received
  // keeps one entry.
  chain.front()->sendNext(Value(100));
  EXPECT_EQ(received, (std::vector<std::int64_t>{kDepth - 1}));
  EXPECT_EQ(chain.back()->subscriberCount(), 0u);
}

TEST(Subject, DeliveryFinishesWhenASubscriberDropsTheLastReferenceToTheSubject) {
  RFSubjectPtr subject = RFSubject::subject();
  // The raw pointer lets the test keep sending after the block below resets the only strong
  // pointer the test holds.
  RFSubject* raw = subject.get();
  std::vector<std::string> events;
  subject->subscribeNext([&](const Value& v) {
    events.push_back("first " + v.description());
    // The first block drops the test's reference mid-delivery; the second subscriber still
    // receives 7, per the expected events.
    subject.reset();
  });
  subject->subscribeNext([&](const Value& v) { events.push_back("second " + v.description()); });
  raw->sendNext(Value(7));
  EXPECT_EQ(subject, nullptr);
  EXPECT_EQ(events, (Events{"first 7", "second 7"}));
}

TEST(Subject, ABlockThatThrowsLeavesItsSubscriberToLaterSendsOnAnyThread) {
  // The exception reaches the sender, and the subscriber is released on the way: a send from
  // another thread (which would wait for it forever) gets through, and so do later ones here.
  RFSubjectPtr subject = RFSubject::subject();
  Events events;
  subject->subscribeNext([&events](const Value& v) {
    // Only value 2 throws; the throw comes before the push, so 2 is never recorded.
    if (v.asInt64() == 2) throw std::runtime_error("refused");
    events.push_back("next " + v.description());
  });
  subject->sendNext(Value(1));
  // The block's exception propagates out of sendNext to the caller.
  EXPECT_THROW(subject->sendNext(Value(2)), std::runtime_error);
  std::thread([&] { subject->sendNext(Value(3)); }).join();
  subject->sendNext(Value(4));
  EXPECT_EQ(events, (Events{"next 1", "next 3", "next 4"}));
}

TEST(SubjectConcurrency, SendsFromSeveralThreadsReachEverySubscriber) {
  constexpr int kThreads = 4, kValues = 2000, kSubscribers = 8;
  RFSubjectPtr subject = RFSubject::subject();
  std::vector<std::atomic<long>> sums(kSubscribers);
  for (int i = 0; i < kSubscribers; ++i)
    subject->subscribeNext([&sums, i](const Value& v) { sums[i].fetch_add(v.asInt64()); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int v = 1; v <= kValues; ++v) subject->sendNext(Value(v));
    });
  for (auto& t : threads) t.join();
  // Each subscriber sees 1..2000 from every thread: 2000 * 2001 / 2 = 2001000, times 4 threads =
  // 8004000.
  for (auto& sum : sums) EXPECT_EQ(sum.load(), static_cast<long>(kThreads) * kValues * (kValues + 1) / 2);
}

TEST(SubjectConcurrency, ABlockRunsOneValueAtATimeWhenAnotherThreadJoinsItsFirstSender) {
  // This thread sends first, so its later sends take the fast path; then another thread sends
  // through the same subject at the same time, which takes the subscriber's lock away from this
  // thread mid-stream. The block never runs on both at once: it notices a call already inside, and
  // its count is a plain integer (the thread sanitizer reports a race on it).
  constexpr int kRounds = 20, kValues = 20000;
  for (int round = 0; round < kRounds; ++round) {
    RFSubjectPtr subject = RFSubject::subject();
    long count = 0;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    subject->subscribeNext([&](const Value&) {
      // exchange returns true only if another call is still inside, which counts as an overlap.
      if (inside.exchange(true)) overlaps.fetch_add(1);
      ++count;
      inside.store(false);
    });
    // This thread sends first, before the other thread exists.
    subject->sendNext(Value(0));
    // The barrier releases both threads together so their sends overlap.
    std::barrier start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      for (int v = 1; v <= kValues; ++v) subject->sendNext(Value(v));
    });
    start.arrive_and_wait();
    for (int v = 1; v <= kValues; ++v) subject->sendNext(Value(v));
    other.join();
    EXPECT_EQ(overlaps.load(), 0) << "round " << round;
    // 1 priming value plus 20000 from each thread: 40001 calls, so none is lost or doubled.
    EXPECT_EQ(count, 1 + 2 * kValues) << "round " << round;
  }
}

TEST(SubjectConcurrency, DisposingWhileSendingStopsDeliveryWithinOneValue) {
  for (int round = 0; round < 20; ++round) {
    RFSubjectPtr subject = RFSubject::subject();
    std::atomic<int> received{0};
    std::vector<RFDisposablePtr> subscriptions;
    for (int i = 0; i < 16; ++i)
      subscriptions.push_back(subject->subscribeNext([&](const Value&) { received.fetch_add(1); }));
    std::atomic<bool> stop{false};
    // Three parties: the sender, the subscribe-and-dispose thread, and this thread, which disposes
    // the sixteen subscriptions.
    std::barrier start(3);
    std::thread sender([&] {
      start.arrive_and_wait();
      while (!stop.load()) subject->sendNext(Value(1));
    });
    std::thread subscriber([&] {
      start.arrive_and_wait();
      // Subscribing and disposing at once, repeatedly, changes the subscriber list while sends and
      // disposals run on other threads.
      for (int i = 0; i < 200; ++i) subject->subscribeNext([](const Value&) {})->dispose();
    });
    start.arrive_and_wait();
    for (auto& d : subscriptions) d->dispose();
    subscriber.join();
    // Snapshot taken after every disposal has returned; deliveries counted after this point are
    // bounded below.
    int afterDispose = received.load();
    // 2 ms for the sender to keep sending, so a delivery to a disposed subscriber would show up.
    platform::sleepFor(0.002);
    stop = true;
    sender.join();
    // A delivery that had taken its snapshot may still land, at most one per subscriber.
    EXPECT_LE(received.load() - afterDispose, 16);
    // Nothing remains, including the subscriptions the churning thread added and disposed.
    EXPECT_EQ(subject->subscriberCount(), 0u);
  }
}

TEST(SubjectConcurrency, DisposalFromAnotherThreadReleasesTheSubscriberAtOnce) {
  // The subject's sends come from this thread; the subscription is disposed on another.
  RFSubjectPtr subject = RFSubject::subject();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  int received = 0;
  RFDisposablePtr d = subject->subscribeNext([&received, capture](const Value&) { ++received; });
  capture.reset();
  subject->sendNext(Value(1));
  // The disposal runs and finishes on another thread before the checks below.
  std::thread([d] { d->dispose(); }).join();
  // The block is freed by the time dispose returns, even though no send is running.
  EXPECT_TRUE(watch.expired());
  subject->sendNext(Value(2));
  // Only the value sent before the disposal was counted.
  EXPECT_EQ(received, 1);
}

TEST(SubjectConcurrency, DisposalFromAnotherThreadDuringDeliveryWaitsForIt) {
  // While this thread delivers to the first subscriber, another thread disposes the second one:
  // the delivery goes on safely, and the second subscriber is released once it is over.
  RFSubjectPtr subject = RFSubject::subject();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  std::vector<std::string> events;
  RFDisposablePtr second;
  subject->subscribeNext([&](const Value& v) {
    events.push_back("first " + v.description());
    if (v.asInt64() != 1) return;
    // The dispose on another thread returns while this thread is still inside the delivery, so the
    // join completes.
    std::thread([&] { second->dispose(); }).join();
    EXPECT_FALSE(watch.expired());  // the walk still holds the list that shows it
  });
  second =
      subject->subscribeNext([&events, capture](const Value& v) { events.push_back("second " + v.description()); });
  capture.reset();
  subject->sendNext(Value(1));
  // Once the delivery of 1 is over, the second subscriber's block is freed.
  EXPECT_TRUE(watch.expired());
  subject->sendNext(Value(2));
  // Removed during a delivery it may still get that delivery, and no later one.
  EXPECT_EQ(events.back(), "first 2");
  // Whether "second 1" was delivered may vary, but value 2 never reaches the second subscriber.
  EXPECT_EQ(std::count(events.begin(), events.end(), "second 2"), 0);
}

TEST(SubjectConcurrency, SubscribersComeAndGoOnManyThreadsWhileSeveralThreadsSend) {
  constexpr int kSenders = 3, kChurners = 3, kRounds = 300;
  RFSubjectPtr subject = RFSubject::subject();
  std::atomic<long> steady{0};
  subject->subscribeNext([&](const Value&) { steady.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<long> sent{0};
  for (int t = 0; t < kSenders; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        subject->sendNext(Value(1));
        // Counted only after the send returned, so every counted send has already reached steady.
        sent.fetch_add(1);
      }
    });
  // The churner threads push concurrently, so the list is guarded by the mutex.
  std::vector<std::weak_ptr<int>> captures;
  platform::Mutex capturesLock;
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t)
    churners.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto capture = std::make_shared<int>(i);
        {
          platform::MutexLock g(capturesLock);
          captures.push_back(capture);
        }
        // Each churn adds a subscription and disposes it at once, while the senders run.
        subject->subscribeNext([capture](const Value&) {})->dispose();
      }
    });
  for (auto& t : churners) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  // All threads have joined, so steady counted exactly the sends that sent counted, with none lost
  // to the churn.
  EXPECT_EQ(steady.load(), sent.load());
  EXPECT_EQ(subject->subscriberCount(), 1u);
  // Every disposed subscriber is gone once no send is running.
  for (const auto& capture : captures) EXPECT_TRUE(capture.expired());
}

TEST(ReplaySubject, ReplaysStoredValuesThenLiveOnes) {
  struct Case {
    std::uint64_t capacity;
    bool complete;
    Events expected;
  };
  // Unlimited keeps a, b and c; capacity 1 keeps only c; after completion, "live" is not delivered
  // to the finished subscriber; capacity 0 replays the end alone.
  const Case cases[] = {
      {RFReplaySubject::kUnlimited, false, {"a", "b", "c", "live"}},
      {1, false, {"c", "live"}},
      {1, true, {"c", "completed"}},
      {0, true, {"completed"}},
  };
  for (const Case& c : cases) {
    RFReplaySubjectPtr subject = RFReplaySubject::replaySubjectWithCapacity(c.capacity);
    subject->sendNext(Value("a"));
    subject->sendNext(Value("b"));
    subject->sendNext(Value("c"));
    if (c.complete) subject->sendCompleted();
    Recorder r;
    r.subscribeTo(subject);
    subject->sendNext(Value("live"));
    EXPECT_EQ(r.events, c.expected) << "capacity " << c.capacity;
  }
}

TEST(ReplaySubject, RemembersTerminationAndValuesSentAfterIt) {
  RFReplaySubjectPtr subject = RFReplaySubject::subject();
  // A null value, recorded as "(null)".
  subject->sendNext(Value());
  subject->sendError(platform::Error::make("D", 4));
  // Sent after the error, it is still stored and replayed before the error, per the expected
  // order.
  subject->sendNext(Value("after"));
  Recorder r;
  r.subscribeTo(subject);
  EXPECT_EQ(r.events, (Events{"(null)", "after", "error 4"}));
}

TEST(ReplaySubject, LateSubscriberGetsEveryValueOnceWhileSendsGoOn) {
  RFReplaySubjectPtr subject = RFReplaySubject::subject();
  constexpr int kValues = 3000;
  // The sender runs concurrently with the subscription below, so the replay and live values race.
  std::thread sender([&] {
    for (int i = 0; i < kValues; ++i) subject->sendNext(Value(i));
    subject->sendCompleted();
  });
  std::vector<int> got;
  std::atomic<bool> done{false};
  platform::Mutex m;
  // Subscribed from a scheduler's block so that the replay runs inline on this thread.
  auto test = RFTestScheduler::create();
  test->performAsCurrentScheduler([&] {
    subject->subscribeNext(
        [&](const Value& v) {
          // Live values arrive on the sender thread while the replay runs here, so the vector is
          // guarded.
          platform::MutexLock g(m);
          got.push_back(static_cast<int>(v.asInt64()));
        },
        nullptr, [&] { done = true; });
  });
  sender.join();
  ASSERT_TRUE(done.load());
  platform::MutexLock g(m);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  // Every value appears exactly once and in order: no gap or duplicate where the replay hands over
  // to live values.
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

TEST(ReplaySubject, DeliversItsEndWithoutHoldingItsLock) {
  // The end's handler waits for another thread that subscribes: with the subject's lock held
  // during the delivery, that thread (and anything else it held) would wait for ever.
  struct Row {
    const char* name;
    std::function<void(RFReplaySubject&)> end;
  };
  std::vector<Row> rows = {
      {"completion", [](RFReplaySubject& s) { s.sendCompleted(); }},
      {"error", [](RFReplaySubject& s) { s.sendError(platform::Error::make("Test", 1)); }},
  };
  for (const Row& row : rows) {
    RFReplaySubjectPtr subject = RFReplaySubject::subject();
    subject->sendNext(platform::Value(1));
    // Starts as deferred, so an end handler that never ran fails the readiness check.
    std::future_status status = std::future_status::deferred;
    std::atomic<int> replayed{0};
    std::promise<void> subscribed;
    std::thread other;
    auto waitForAnotherSubscriber = [&] {
      other = std::thread([subject, &replayed, &subscribed] {
        // Subscribing under the immediate scheduler makes the replay run inline, before set_value.
        RFScheduler::immediateScheduler()->performAsCurrentScheduler([&] {
          subject->subscribeNext([&replayed](const platform::Value&) { ++replayed; },
                                 [&replayed](const platform::ErrorPtr&) { ++replayed; }, [&replayed] { ++replayed; });
        });
        subscribed.set_value();
      });
      // Waits at most two seconds, so a subject that holds its lock during the delivery shows up
      // as a timeout, not a hang.
      status = subscribed.get_future().wait_for(std::chrono::seconds(2));
    };
    // Both the error handler and the completion handler wait for the other subscriber, so each row
    // exercises one of them.
    subject->subscribeError([&](const platform::ErrorPtr&) { waitForAnotherSubscriber(); },
                            [&] { waitForAnotherSubscriber(); });
    row.end(*subject);
    other.join();
    EXPECT_EQ(status, std::future_status::ready) << row.name;
    // The other subscriber got the stored value 1 and the end: 2 calls.
    EXPECT_EQ(replayed.load(), 2) << row.name << ": the value and the end, replayed";
  }
}

TEST(BehaviorSubject, SendsTheLatestValueToEachNewSubscriber) {
  RFBehaviorSubjectPtr subject = RFBehaviorSubject::behaviorSubjectWithDefaultValue(Value());
  Recorder first;
  first.subscribeTo(subject);
  subject->sendNext(Value("x"));
  Recorder second;
  second.subscribeTo(subject);
  subject->sendCompleted();
  Recorder third;
  // Subscribed after completion: per the expectation, it gets the latest value x but no
  // completion.
  third.subscribeTo(subject);
  EXPECT_EQ(first.events, (Events{"(null)", "x", "completed"}));
  EXPECT_EQ(second.events, (Events{"x", "completed"}));
  EXPECT_EQ(third.events, (Events{"x"}));
}

TEST(GroupedSignal, IsASubjectWithAKey) {
  RFGroupedSignalPtr group = RFGroupedSignal::signalWithKey(Value("k"));
  EXPECT_EQ(group->key(), Value("k"));
  Recorder r;
  r.subscribeTo(group);
  group->sendNext(Value(1));
  EXPECT_EQ(r.events, (Events{"1"}));
}

TEST(MulticastConnection, ConnectsOnceAndReturnsTheSameDisposable) {
  int subscriptions = 0;
  RFSubjectPtr upstream = RFSubject::subject();
  // Counts how many times the source is subscribed, meaning how many times the connection
  // connects.
  auto source = RFSignal::createSignal([&](const RFSubscriberPtr& s) {
    ++subscriptions;
    return upstream->subscribe(s);
  });
  // The connection multicasts source through the fresh subject it is given.
  auto connection = RFMulticastConnection::create(source, RFSubject::subject());
  Recorder r;
  r.subscribeTo(connection->signal());
  RFDisposablePtr a = connection->connect();
  // A second connect returns the same disposable and does not subscribe to the source again.
  RFDisposablePtr b = connection->connect();
  EXPECT_EQ(a, b);
  EXPECT_EQ(subscriptions, 1);
  upstream->sendNext(Value(1));
  // Disposing the connection cuts it from upstream, so 2 never reaches r.
  a->dispose();
  upstream->sendNext(Value(2));
  EXPECT_EQ(r.events, (Events{"1"}));
  // connect after the disposal does not subscribe again: the count stays 1.
  connection->connect();
  EXPECT_EQ(subscriptions, 1);
}

TEST(MulticastConnection, AutoconnectFollowsItsSubscribers) {
  RFSubjectPtr upstream = RFSubject::subject();
  auto connection = RFMulticastConnection::create(upstream, RFSubject::subject());
  RFSignalPtr auto_ = connection->autoconnect();
  Recorder r1, r2, r3;
  RFDisposablePtr d1 = r1.subscribeTo(auto_);
  RFDisposablePtr d2 = r2.subscribeTo(auto_);
  // Two subscribers share one upstream subscription.
  EXPECT_EQ(upstream->subscriberCount(), 1u);
  d1->dispose();
  EXPECT_EQ(upstream->subscriberCount(), 1u);
  upstream->sendNext(Value(1));
  d2->dispose();
  // The last subscriber leaving ends the upstream subscription.
  EXPECT_EQ(upstream->subscriberCount(), 0u);
  r3.subscribeTo(auto_);
  EXPECT_EQ(upstream->subscriberCount(), 0u);  // never reconnected
  // signal() is the subject passed to create; sending into it directly reaches r3 without
  // upstream.
  std::static_pointer_cast<RFSubject>(connection->signal())->sendNext(Value("direct"));
  EXPECT_EQ(r2.events, (Events{"1"}));
  EXPECT_EQ(r3.events, (Events{"direct"}));
}

}  // namespace
