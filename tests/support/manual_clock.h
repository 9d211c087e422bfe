#pragma once

// A platform::Clock for tests, moved by hand. An alarm is queued on its queue once the clock reaches
// its date (at once when it already has); the queued block runs only when the alarm is still not
// cancelled by then. As with the system clock, an alarm whose last reference goes is cancelled.
// Code that sets its alarms from its own queues is waited for with waitForPendingAlarms.
// Failure: none. Threads: every call is thread-safe; one mutex guards the time and the alarms.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/date.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

namespace zorvel::test {

class ManualClock : public platform::Clock {
 public:
  explicit ManualClock(platform::Date start) : now_(start) {}

  platform::Date now() const override {
    platform::MutexLock lock(mutex_);
    return now_;
  }

  std::shared_ptr<platform::Alarm> runAt(platform::Date date, platform::DispatchQueuePtr queue,
                                         platform::DispatchBlock block) override {
    auto alarm = std::make_shared<Entry>();
    alarm->date = date;
    alarm->queue = std::move(queue);
    alarm->block = std::move(block);
    {
      platform::MutexLock lock(mutex_);
      alarms_.push_back(alarm);
      fireDue();
      changed_.notifyAll();
    }
    return std::make_shared<Handle>(std::move(alarm));
  }

  void advanceTo(platform::Date date) {
    platform::MutexLock lock(mutex_);
    now_ = date;
    fireDue();
  }
  void advanceBy(double seconds) {
    platform::MutexLock lock(mutex_);
    now_ = now_.addingTimeInterval(seconds);
    fireDue();
  }

  // The dates of the alarms neither cancelled nor fired, in the order they were set.
  std::vector<platform::Date> pendingAlarmDates() const {
    platform::MutexLock lock(mutex_);
    std::vector<platform::Date> dates;
    for (const auto& alarm : alarms_) {
      if (!alarm->cancelled && !alarm->fired) dates.push_back(alarm->date);
    }
    return dates;
  }
  std::size_t pendingAlarms() const { return pendingAlarmDates().size(); }
  // Whether `count` alarms were pending (neither cancelled nor fired) before `seconds` of real
  // time passed.
  bool waitForPendingAlarms(std::size_t count, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    platform::MutexLock lock(mutex_);
    while (pendingLocked() < count) {
      if (!changed_.waitUntil(mutex_, deadline)) return pendingLocked() >= count;
    }
    return true;
  }

  // The labels of the queues of every alarm ever set, in the order they were set.
  std::vector<std::string> alarmQueueLabels() const {
    platform::MutexLock lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& alarm : alarms_) labels.push_back(alarm->queue->label());
    return labels;
  }

 private:
  struct Entry {
    std::atomic<bool> cancelled{false};
    bool fired = false;  // under the clock's mutex
    platform::Date date;
    platform::DispatchQueuePtr queue;
    platform::DispatchBlock block;
  };

  // What the caller holds: cancels the entry when cancelled or released.
  class Handle : public platform::Alarm {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { entry_->cancelled = true; }
    void cancel() override { entry_->cancelled = true; }

   private:
    const std::shared_ptr<Entry> entry_;
  };

  std::size_t pendingLocked() const ZORVEL_REQUIRES(mutex_) {
    std::size_t count = 0;
    for (const auto& alarm : alarms_) count += !alarm->cancelled && !alarm->fired;
    return count;
  }

  void fireDue() ZORVEL_REQUIRES(mutex_) {
    for (const auto& alarm : alarms_) {
      if (alarm->cancelled || alarm->fired || now_ < alarm->date) continue;
      alarm->fired = true;
      alarm->queue->async([alarm] {
        if (!alarm->cancelled) alarm->block();
      });
    }
  }

  mutable platform::Mutex mutex_;
  mutable platform::ConditionVariable changed_;  // an alarm was set
  platform::Date now_ ZORVEL_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Entry>> alarms_ ZORVEL_GUARDED_BY(mutex_);
};

}  // namespace zorvel::test
