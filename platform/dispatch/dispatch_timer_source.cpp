// Timer sources: a schedule on the timer thread whose firings queue the event handler on the
// source's queue, merged while one is still queued or the source is suspended.

#include <algorithm>

#include "platform/dispatch/dispatch_internal.h"

namespace platform {

using namespace detail;

namespace {

class TimerImpl final : public DispatchTimerSource {
 public:
  explicit TimerImpl(std::shared_ptr<QueueImpl> queue) : queue(std::move(queue)) {}

  mutable Mutex mutex;
  const std::shared_ptr<QueueImpl> queue;
  DispatchBlock handler ZORVEL_GUARDED_BY(mutex);
  DispatchBlock cancelHandler ZORVEL_GUARDED_BY(mutex);
  // Every source starts suspended, so a schedule set before the first resume() is only stored, and
  // nothing fires until resume() brings the count to zero.
  int suspendCount ZORVEL_GUARDED_BY(mutex) = 1;
  bool cancelled ZORVEL_GUARDED_BY(mutex) = false;
  bool armed ZORVEL_GUARDED_BY(mutex) = false;  // a schedule is set and has firings left
  bool wall ZORVEL_GUARDED_BY(mutex) = false;
  SteadyClock::time_point next ZORVEL_GUARDED_BY(mutex);
  WallClock::time_point nextWall ZORVEL_GUARDED_BY(mutex);
  SteadyClock::duration interval ZORVEL_GUARDED_BY(mutex){0};  // zero: fires once
  std::uint64_t generation ZORVEL_GUARDED_BY(mutex) = 0;       // deadlines of older generations are ignored
  // Set when a handler run is submitted and cleared when that run starts, so firings that come in
  // between merge into the run already queued.
  bool handlerQueued ZORVEL_GUARDED_BY(mutex) = false;

  // This relies on the object being held by a shared_ptr, as create() makes it.
  std::shared_ptr<TimerImpl> self() { return std::static_pointer_cast<TimerImpl>(shared_from_this()); }

  void setSchedule(bool isWall, SteadyClock::time_point start, WallClock::time_point wallStart,
                   double intervalSeconds) {
    MutexLock lock(mutex);
    if (cancelled) return;
    armed = true;
    wall = isWall;
    next = start;
    nextWall = wallStart;
    // A positive interval up to kFarAwaySeconds repeats, with a floor of 100 µs (0.00001 s becomes
    // 100 µs); zero, a negative value, NaN or a longer interval makes the timer fire once.
    if (intervalSeconds > 0 && intervalSeconds <= kFarAwaySeconds)
      interval = std::max<SteadyClock::duration>(
          std::chrono::microseconds(100),
          std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(intervalSeconds)));
    else
      interval = SteadyClock::duration::zero();
    // A deadline armed for the previous schedule still carries the old generation, so onDeadline
    // drops it.
    ++generation;
    // While suspended the schedule is only stored; the final resume() arms it.
    if (suspendCount == 0) armLocked();
  }

  void armLocked() ZORVEL_REQUIRES(mutex) {
    // The timer thread's entry holds only a weak reference, so a pending deadline does not keep a
    // dropped source alive; it then does nothing.
    std::weak_ptr<TimerImpl> weak = self();
    std::uint64_t gen = generation;
    auto fire = [weak, gen] {
      if (auto source = weak.lock()) source->onDeadline(gen);
    };
    if (wall)
      timerAtWall(nextWall, std::move(fire));
    else
      timerAt(next, std::move(fire));
  }

  bool dueLocked() const ZORVEL_REQUIRES(mutex) {
    // Wall schedules compare against the wall clock, so a change of the clock moves the deadline
    // with it.
    return wall ? nextWall <= WallClock::now() : next <= SteadyClock::now();
  }

  // Moves the schedule past now; false when a one-shot timer has nothing left.
  bool advanceLocked() ZORVEL_REQUIRES(mutex) {
    if (interval == SteadyClock::duration::zero()) {
      armed = false;
      return false;
    }
    if (wall) {
      auto now = WallClock::now();
      auto step = std::chrono::duration_cast<WallClock::duration>(interval);
      // This keeps the step above zero if the interval rounds to zero wall-clock ticks.
      if (step <= WallClock::duration::zero()) step = WallClock::duration(1);
      nextWall += step;
      // Missed periods are skipped, not replayed: with a 1 s step, nextWall 10 and now 13.5, the
      // step gives 11, then 11 + 1*(2+1) = 14, the first point after now.
      if (nextWall <= now) nextWall += step * ((now - nextWall) / step + 1);
    } else {
      auto now = SteadyClock::now();
      next += interval;
      if (next <= now) next += interval * ((now - next) / interval + 1);
    }
    return true;
  }

  void fireLocked() ZORVEL_REQUIRES(mutex) {
    if (handlerQueued) return;  // merged with the run already queued
    handlerQueued = true;
    // The queued item holds a strong reference, so the source lives at least until this run
    // executes.
    queue->submit(Item{[source = self()] { source->runHandler(); }});
  }

  void onDeadline(std::uint64_t gen) {
    MutexLock lock(mutex);
    // This drops stale deadlines from earlier generations, and any that race with cancel or
    // suspend.
    if (gen != generation || cancelled || !armed || suspendCount > 0) return;
    fireLocked();
    if (advanceLocked()) armLocked();
  }

  void runHandler() {
    DispatchBlock block;
    {
      MutexLock lock(mutex);
      // The flag is cleared before the handler runs, so a firing during the handler queues one
      // more run.
      handlerQueued = false;
      if (cancelled) return;
      // The handler is copied and called outside the lock, so it can call back into the source's
      // locked methods.
      block = handler;
    }
    if (block) block();
  }

  void submitCancelLocked() ZORVEL_REQUIRES(mutex) {
    // Moving the cancel handler out means it is submitted at most once.
    DispatchBlock block = std::move(cancelHandler);
    cancelHandler = nullptr;
    handler = nullptr;  // handlers often hold the source; let go of them
    if (block) queue->submit(Item{std::move(block)});
  }
};

// The cast relies on the source having been made by create().
TimerImpl* impl(DispatchTimerSource* source) { return static_cast<TimerImpl*>(source); }

}  // namespace

std::shared_ptr<DispatchTimerSource> DispatchTimerSource::create(DispatchQueuePtr queue) {
  // A null queue falls back to the global queue.
  if (!queue) queue = DispatchQueue::global();
  return std::make_shared<TimerImpl>(std::static_pointer_cast<QueueImpl>(std::move(queue)));
}

void DispatchTimerSource::setTimer(std::uint64_t startMonotonicNanoseconds, double intervalSeconds, double) {
  // Clamping to INT64_MAX/2 nanoseconds keeps the conversion from overflowing; the third argument
  // is ignored here and in the other setters.
  SteadyClock::time_point start{std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(
      std::min<std::uint64_t>(startMonotonicNanoseconds, static_cast<std::uint64_t>(INT64_MAX / 2))))};
  impl(this)->setSchedule(false, start, {}, intervalSeconds);
}

void DispatchTimerSource::setTimerAfter(double delaySeconds, double intervalSeconds, double) {
  impl(this)->setSchedule(false, deadlineAfter(delaySeconds), {}, intervalSeconds);
}

void DispatchTimerSource::setTimerWallClock(Date start, double intervalSeconds, double) {
  impl(this)->setSchedule(true, {}, wallTimeOf(start), intervalSeconds);
}

void DispatchTimerSource::setEventHandler(DispatchBlock handler) {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  // After cancel(), new handlers are dropped.
  if (!self->cancelled) self->handler = std::move(handler);
}

void DispatchTimerSource::setCancelHandler(DispatchBlock handler) {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  if (!self->cancelled) self->cancelHandler = std::move(handler);
}

void DispatchTimerSource::suspend() {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  ++self->suspendCount;
  // The new generation voids the deadline already armed; resume() arms a fresh one.
  ++self->generation;
}

void DispatchTimerSource::resume() {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  if (self->suspendCount == 0) dispatchFatal("timer source resumed more often than suspended");
  if (--self->suspendCount > 0) return;
  // A cancel() made while suspended submits its cancel handler only here, at the final resume.
  if (self->cancelled) {
    self->submitCancelLocked();
    return;
  }
  if (!self->armed) return;
  ++self->generation;
  // If three firings passed while suspended, they come as one handler run now, and the schedule
  // then moves past now.
  if (self->dueLocked()) {
    // Firings missed while suspended come as one run now.
    self->fireLocked();
    if (!self->advanceLocked()) return;
  }
  self->armLocked();
}

void DispatchTimerSource::cancel() {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  if (self->cancelled) return;
  self->cancelled = true;
  self->armed = false;
  ++self->generation;
  // While suspended, the cancel handler waits for the final resume().
  if (self->suspendCount == 0) self->submitCancelLocked();
}

bool DispatchTimerSource::isCancelled() const {
  auto* self = static_cast<const TimerImpl*>(this);
  MutexLock lock(self->mutex);
  return self->cancelled;
}

}  // namespace platform
