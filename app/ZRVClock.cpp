/*
 * Keeps one process-wide clock in an atomic shared pointer that starts empty. now() and clock()
 * fall back to the system clock while it is empty, and setClock() swaps it. startingAt() wraps a
 * base clock in ShiftedClock, which adds a fixed offset to readings and takes it off alarm dates.
 */
#include "app/ZRVClock.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<std::shared_ptr<platform::Clock>>& current() {
  static std::atomic<std::shared_ptr<platform::Clock>> clock;
  return clock;
}

// `base` moved on by a fixed number of seconds.
class ShiftedClock : public platform::Clock {
 public:
  ShiftedClock(std::shared_ptr<platform::Clock> base, double shift) : base_(std::move(base)), shift_(shift) {}
  platform::Date now() const override { return base_->now().addingTimeInterval(shift_); }
  std::shared_ptr<platform::Alarm> runAt(platform::Date date, platform::DispatchQueuePtr queue,
                                         platform::DispatchBlock block) override {
    // The alarm goes on the base clock at the base time that reads `date` here: with a shift of
    // +3600, an alarm at 10:00 is set for 09:00 on the base.
    return base_->runAt(date.addingTimeInterval(-shift_), std::move(queue), std::move(block));
  }

 private:
  const std::shared_ptr<platform::Clock> base_;
  const double shift_;
};

}  // namespace

platform::Date ZRVClock::now() {
  std::shared_ptr<platform::Clock> clock = current().load(std::memory_order_acquire);
  return clock ? clock->now() : platform::Date::now();
}

std::shared_ptr<platform::Clock> ZRVClock::clock() {
  std::shared_ptr<platform::Clock> clock = current().load(std::memory_order_acquire);
  return clock ? clock : platform::Clock::system();
}

void ZRVClock::setClock(std::shared_ptr<platform::Clock> clock) {
  current().store(std::move(clock), std::memory_order_release);
}

std::shared_ptr<platform::Clock> ZRVClock::startingAt(platform::Date start, std::shared_ptr<platform::Clock> base) {
  if (!base) base = platform::Clock::system();
  // The shift is measured once, so the clock drifts with `base` from then on.
  const double shift = start.timeIntervalSince(base->now());
  return std::make_shared<ShiftedClock>(std::move(base), shift);
}
