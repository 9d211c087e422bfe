/*
 * Tests a manually driven clock that keeps each alarm until its time is moved to or past the
 * alarm's date, then hands the alarm's block to the queue given with it. `Ran` gathers the names
 * the blocks write, behind a mutex, and `drain` waits until those blocks have run. The checks
 * therefore follow a set order: schedule, move the clock, drain, then read the names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/file_logger.h"
#include "platform/system/locks.h"
#include "support/manual_alarm_clock.h"

using platform::Date;
using ManualClock = zorvel::test::ManualAlarmClock<LGLogClock, LGLogClockAlarm>;

namespace {

// What the alarms' blocks wrote, in the order they ran.
class Ran {
 public:
  platform::DispatchBlock note(std::string name) {
    // The block holds its own reference to the shared record, so the record stays valid whenever
    // the queue runs the block, even after `note` returns.
    return [record = record_, name] {
      platform::MutexLock lock(record->mutex);
      record->names.push_back(name);
    };
  }
  std::vector<std::string> names() const {
    platform::MutexLock lock(record_->mutex);
    return record_->names;
  }

 private:
  struct Record {
    platform::Mutex mutex;
    std::vector<std::string> names ZORVEL_GUARDED_BY(mutex);
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

void drain(const platform::DispatchQueuePtr& queue) {
  // On a serial queue an empty sync returns only after every block queued before it has run, so
  // the checks that follow see those blocks' writes.
  queue->sync([] {});
}

}  // namespace

TEST(ManualAlarmClock, AlarmsAreQueuedOnceTheClockReachesTheirDate) {
  const Date start = Date::now();
  auto clock = std::make_shared<ManualClock>(start);
  auto queue = platform::DispatchQueue::createSerial("test.alarms");
  Ran ran;
  clock->runAt(start.addingTimeInterval(-1), queue, ran.note("past"));
  clock->runAt(start.addingTimeInterval(10), queue, ran.note("ten"));
  clock->runAt(start.addingTimeInterval(5), queue, ran.note("five"));
  drain(queue);
  // Only the date one second in the past runs on scheduling, and the other two stay pending in the
  // order they were added: 10, then 5.
  EXPECT_EQ(ran.names(), std::vector<std::string>{"past"}) << "a date already passed runs at once";
  EXPECT_EQ(clock->pendingAlarmDates(), (std::vector<Date>{start.addingTimeInterval(10), start.addingTimeInterval(5)}));

  // Advancing 4.5 seconds stops short of the 5-second alarm, so nothing new runs.
  clock->advanceBy(4.5);
  drain(queue);
  EXPECT_EQ(ran.names(), std::vector<std::string>{"past"});
  clock->advanceTo(start.addingTimeInterval(5));
  // `advanceTo` reaches 5 and fires "five"; then 5 + 10 = 15 passes 10 and fires "ten", which also
  // leaves the clock at start + 15.
  clock->advanceBy(10);
  drain(queue);
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"past", "five", "ten"})) << "each once, by date reached";
  EXPECT_EQ(clock->now(), start.addingTimeInterval(15));
  EXPECT_EQ(clock->pendingAlarms(), 0u);
  EXPECT_EQ(clock->alarmQueueLabels(), (std::vector<std::string>(3, "test.alarms")));
}

TEST(ManualAlarmClock, ACancelledAlarmNeverRunsEvenWhenAlreadyQueued) {
  const Date start = Date::now();
  auto clock = std::make_shared<ManualClock>(start);
  auto queue = platform::DispatchQueue::createSerial("test.cancel");
  Ran ran;
  auto before = clock->runAt(start.addingTimeInterval(1), queue, ran.note("cancelled before its date"));
  auto queued = clock->runAt(start.addingTimeInterval(1), queue, ran.note("cancelled once queued"));
  before->cancel();
  // Cancelling before the date takes the alarm off the pending list, so one alarm is left.
  EXPECT_EQ(clock->pendingAlarms(), 1u);
  // While the queue is suspended, the due alarm is handed to the queue but cannot run, so the
  // cancel that follows covers the already-queued case.
  queue->suspend();
  clock->advanceBy(1);
  queued->cancel();
  queue->resume();
  drain(queue);
  EXPECT_TRUE(ran.names().empty());
  EXPECT_EQ(clock->pendingAlarms(), 0u);
}
