/*
 * Tests both the real and the manual Clock. A block scheduled with runAt for a date runs on the
 * given dispatch queue once that date is reached. Blocks run in date order, each only once, and
 * never after their handle is cancelled or released. Ran records which blocks ran in a shared,
 * mutex-guarded record, and drain flushes a serial queue before the tests check that record. The
 * ManualClock tests move time by hand with advanceBy and advanceTo instead of waiting in real
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/system/locks.h"
#include "support/manual_clock.h"

using platform::Date;
using zorvel::test::ManualClock;

namespace {

constexpr double kLong = 20.0;  // generous time-out for things that should happen soon

// What the alarms' blocks wrote, in the order they ran.
class Ran {
 public:
  // The block captures the shared record by value, not this Ran. An alarm that fires after the Ran
  // is gone still writes to live memory. Each write wakes every waitFor.
  platform::DispatchBlock note(std::string name) {
    return [record = record_, name] {
      platform::MutexLock lock(record->mutex);
      record->names.push_back(name);
      record->changed.notifyAll();
    };
  }
  // Copies the list under the lock, so callers get a snapshot that blocks running later cannot
  // change.
  std::vector<std::string> names() const {
    platform::MutexLock lock(record_->mutex);
    return record_->names;
  }
  // Whether `count` blocks had run before the (real) seconds passed.
  bool waitFor(std::size_t count, double seconds) const {
    platform::MutexLock lock(record_->mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Loops to absorb wakeups that came before enough blocks ran. On time-out, a final count check
    // still accepts a block that ran just as the deadline passed.
    while (record_->names.size() < count)
      if (!record_->changed.waitUntil(record_->mutex, deadline)) return record_->names.size() >= count;
    return true;
  }

 private:
  // The record lives behind a shared_ptr so that this Ran and every block it hands out share one
  // list, mutex and condition.
  struct Record {
    platform::Mutex mutex;
    platform::ConditionVariable changed;
    std::vector<std::string> names ZORVEL_GUARDED_BY(mutex);
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// On a serial queue an empty sync returns only after every block queued before it has finished.
void drain(const platform::DispatchQueuePtr& queue) {
  queue->sync([] {});
}

}  // namespace

// The system clock must read between two Date::now() calls. system() must return the same object
// each time.
TEST(SystemClock, IsTheWallClockAndOneInstance) {
  const Date before = Date::now();
  const Date now = platform::Clock::system()->now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, Date::now());
  EXPECT_EQ(platform::Clock::system().get(), platform::Clock::system().get());
}

// Dates are given out of order and one is a minute in the past. The recorded order past, soon,
// later shows that alarms run by date and that a past date runs at once.
TEST(SystemClock, AlarmsRunOnTheirQueueOnceTheirDateComes) {
  const auto& clock = platform::Clock::system();
  auto queue = platform::DispatchQueue::createSerial("test.system-clock");
  Ran ran;
  const Date start = clock->now();
  auto later = clock->runAt(start.addingTimeInterval(0.3), queue, ran.note("later"));
  auto past = clock->runAt(start.addingTimeInterval(-60), queue, ran.note("past"));
  auto soon = clock->runAt(start.addingTimeInterval(0.1), queue, ran.note("soon"));
  ASSERT_TRUE(ran.waitFor(3, kLong));
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"past", "soon", "later"})) << "by date, a past one at once";
  // The 0.3 s alarm ran last, so clock time by then must be at least 0.3 s after start.
  EXPECT_GE(clock->now(), start.addingTimeInterval(0.3)) << "not before its date";
  drain(queue);
  EXPECT_EQ(ran.names().size(), 3u) << "each once";
}

// released.reset() drops the only handle to that alarm. The witness is due at 0.2 s, after both
// 0.05 s dates, so once it has run and the queue is drained, the other two would have run had they
// been going to.
TEST(SystemClock, CancelledOrReleasedAlarmsNeverRun) {
  const auto& clock = platform::Clock::system();
  auto queue = platform::DispatchQueue::createSerial("test.system-clock-cancel");
  Ran ran;
  const Date start = clock->now();
  auto cancelled = clock->runAt(start.addingTimeInterval(0.05), queue, ran.note("cancelled"));
  cancelled->cancel();
  auto released = clock->runAt(start.addingTimeInterval(0.05), queue, ran.note("released"));
  released.reset();
  auto witness = clock->runAt(start.addingTimeInterval(0.2), queue, ran.note("witness"));
  ASSERT_TRUE(ran.waitFor(1, kLong));
  drain(queue);
  EXPECT_EQ(ran.names(), std::vector<std::string>{"witness"});
}

TEST(ManualClock, AlarmsAreQueuedOnceTheClockReachesTheirDate) {
  const Date start = Date::now();
  auto clock = std::make_shared<ManualClock>(start);
  auto queue = platform::DispatchQueue::createSerial("test.alarms");
  Ran ran;
  auto past = clock->runAt(start.addingTimeInterval(-1), queue, ran.note("past"));
  auto ten = clock->runAt(start.addingTimeInterval(10), queue, ran.note("ten"));
  auto five = clock->runAt(start.addingTimeInterval(5), queue, ran.note("five"));
  drain(queue);
  EXPECT_EQ(ran.names(), std::vector<std::string>{"past"}) << "a date already passed runs at once";
  // The pending dates come back in the order runAt was called (10, then 5), not sorted by date.
  // The past alarm is already gone from the list.
  EXPECT_EQ(clock->pendingAlarmDates(), (std::vector<Date>{start.addingTimeInterval(10), start.addingTimeInterval(5)}));

  // 4.5 s reaches neither the 5 s nor the 10 s date, so nothing new is queued.
  clock->advanceBy(4.5);
  drain(queue);
  EXPECT_EQ(ran.names(), std::vector<std::string>{"past"});
  // advanceTo start+5 fires five. advanceBy 10 then moves to start+15, passing ten's date.
  clock->advanceTo(start.addingTimeInterval(5));
  clock->advanceBy(10);
  drain(queue);
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"past", "five", "ten"})) << "each once, by date reached";
  EXPECT_EQ(clock->now(), start.addingTimeInterval(15));
  EXPECT_EQ(clock->pendingAlarms(), 0u);
  // One label is recorded per alarm handed to a queue: three alarms, all on test.alarms.
  EXPECT_EQ(clock->alarmQueueLabels(), (std::vector<std::string>(3, "test.alarms")));
}

TEST(ManualClock, ACancelledAlarmNeverRunsEvenWhenAlreadyQueued) {
  const Date start = Date::now();
  auto clock = std::make_shared<ManualClock>(start);
  auto queue = platform::DispatchQueue::createSerial("test.cancel");
  Ran ran;
  auto before = clock->runAt(start.addingTimeInterval(1), queue, ran.note("cancelled before its date"));
  auto queued = clock->runAt(start.addingTimeInterval(1), queue, ran.note("cancelled once queued"));
  before->cancel();
  // Cancelling before the date drops that alarm from the pending count, leaving only queued.
  EXPECT_EQ(clock->pendingAlarms(), 1u);
  // With the queue suspended, advanceBy hands the due alarm to the queue but it cannot run yet.
  // The cancel that follows therefore hits an alarm that is already queued, and its block must
  // still be skipped.
  queue->suspend();
  clock->advanceBy(1);
  queued->cancel();
  queue->resume();
  drain(queue);
  EXPECT_TRUE(ran.names().empty());
  EXPECT_EQ(clock->pendingAlarms(), 0u);
}

TEST(ManualClock, AReleasedAlarmIsCancelledAsTheSystemClocksIs) {
  const Date start = Date::now();
  auto clock = std::make_shared<ManualClock>(start);
  auto queue = platform::DispatchQueue::createSerial("test.release");
  Ran ran;
  auto kept = clock->runAt(start.addingTimeInterval(1), queue, ran.note("kept"));
  auto released = clock->runAt(start.addingTimeInterval(1), queue, ran.note("released"));
  released.reset();
  // After the reset only kept's date remains pending, so releasing the handle removes the alarm
  // just as cancel would.
  EXPECT_EQ(clock->pendingAlarmDates(), std::vector<Date>{start.addingTimeInterval(1)});
  clock->advanceBy(1);
  drain(queue);
  EXPECT_EQ(ran.names(), std::vector<std::string>{"kept"});
}
