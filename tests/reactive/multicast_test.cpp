/*
 * Tests the multicasting operators, checking when each one subscribes to its source, how many
 * times, and which values early and late subscribers receive. The counting helper wraps a subject
 * so that every subscription reaching the source is counted. Each Recorder collects what it is
 * sent as strings, with "completed" for completion. The last test checks the debug names each
 * operator gives its signal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "reactive/RFSignal.h"
#include "reactive/RFSubject.h"
#include "tests/reactive/marbles.h"

namespace {

using platform::Value;
using Events = std::vector<std::string>;

using marbles::Recorder;

// A signal that counts its subscriptions and forwards a subject's events.
RFSignalPtr counting(int& subscriptions, const RFSubjectPtr& source) {
  // The counter is captured by reference, so it must outlive the signal. Each subscription bumps
  // it before being forwarded to the subject.
  return RFSignal::createSignal([&subscriptions, source](const RFSubscriberPtr& s) {
    ++subscriptions;
    return source->subscribe(s);
  });
}

TEST(Multicast, PublishSendsOnlyAfterConnect) {
  int subscriptions = 0;
  RFSubjectPtr source = RFSubject::subject();
  // publish returns a connection rather than a signal, and nothing subscribes to the source until
  // connect is called.
  auto connection = counting(subscriptions, source)->publish();
  Recorder a, b;
  a.subscribeTo(connection->signal());
  // This is sent before connect, so it reaches no one, not even a, which is already subscribed to
  // the connection's signal.
  source->sendNext(Value("before"));
  EXPECT_EQ(subscriptions, 0);
  connection->connect();
  // b joins after connect, so like a it only sees later values; both share the single subscription
  // counted below.
  b.subscribeTo(connection->signal());
  source->sendNext(Value("after"));
  EXPECT_EQ(subscriptions, 1);
  EXPECT_EQ(a.events, (Events{"after"}));
  EXPECT_EQ(b.events, (Events{"after"}));
}

TEST(Multicast, MulticastUsesTheGivenSubject) {
  RFReplaySubjectPtr subject = RFReplaySubject::subject();
  auto connection = RFSignal::returnValue(Value(1))->multicast(subject);
  // The connection's signal is the given subject itself, not a wrapper around it.
  EXPECT_EQ(connection->signal(), RFSignalPtr(subject));
  // connect runs returnValue into the replay subject, which keeps the value and the completion for
  // anyone subscribing later.
  connection->connect();
  Recorder late;
  late.subscribeTo(subject);
  EXPECT_EQ(late.events, (Events{"1", "completed"}));
}

TEST(Multicast, ReplaySubscribesAtOnceAndGivesEveryoneEverything) {
  int subscriptions = 0;
  auto synchronous = RFSignal::createSignal([&](const RFSubscriberPtr& s) -> RFDisposablePtr {
    ++subscriptions;
    s->sendNext(Value(1));
    s->sendNext(Value(2));
    s->sendCompleted();
    return nullptr;
  });
  // replay connects at once, so the source is subscribed before anyone subscribes to the result,
  // and it stays at one.
  RFSignalPtr replayed = synchronous->replay();
  EXPECT_EQ(subscriptions, 1);
  Recorder a, b;
  a.subscribeTo(replayed);
  b.subscribeTo(replayed);
  EXPECT_EQ(subscriptions, 1);
  EXPECT_EQ(a.events, (Events{"1", "2", "completed"}));
  EXPECT_EQ(b.events, a.events);
}

TEST(Multicast, ReplayLastGivesALateSubscriberTheLastValue) {
  RFSubjectPtr source = RFSubject::subject();
  // replayLast also connects at once but keeps only the latest value. After 1 and 2, late gets 2;
  // after 3 and completion, later gets 3 and completed.
  RFSignalPtr last = source->replayLast();
  source->sendNext(Value(1));
  source->sendNext(Value(2));
  Recorder late;
  late.subscribeTo(last);
  source->sendNext(Value(3));
  source->sendCompleted();
  Recorder later;
  later.subscribeTo(last);
  EXPECT_EQ(late.events, (Events{"2", "3", "completed"}));
  EXPECT_EQ(later.events, (Events{"3", "completed"}));
}

TEST(Multicast, ReplayLazilySubscribesOnceAtTheFirstSubscription) {
  int subscriptions = 0;
  RFSubjectPtr source = RFSubject::subject();
  // Nothing is subscribed yet: replayLazily waits for its first subscriber.
  RFSignalPtr lazy = counting(subscriptions, source)->replayLazily();
  EXPECT_EQ(subscriptions, 0);
  Recorder a, b;
  a.subscribeTo(lazy);
  source->sendNext(Value(1));
  // b subscribes after 1 was sent but still gets it, because every value is replayed.
  b.subscribeTo(lazy);
  source->sendNext(Value(2));
  EXPECT_EQ(subscriptions, 1);
  EXPECT_EQ(a.events, (Events{"1", "2"}));
  EXPECT_EQ(b.events, (Events{"1", "2"}));
}

TEST(MulticastNames, NameTheirSubjects) {
  marbles::DebugNames on;
  RFSubjectPtr s = marbles::namedSubject("s");
  // Every operator except replayLazily names its signal as a multicast, with the subject's name
  // inside.
  marbles::expectNames({
      {s->publish()->signal(), "[s] -multicast: [s] -publish"},
      {s->multicast(marbles::namedSubject("mine"))->signal(), "[s] -multicast: mine"},
      {s->replay(), "[s] -multicast: [s] -replay"},
      {s->replayLast(), "[s] -multicast: [s] -replayLast"},
      {s->replayLazily(), "[s] -replayLazily"},
  });
}

}  // namespace
