/*
 * Gives the process one wall clock: SystemClock reads Date::now() and turns each runAt into a
 * resumed one-shot wall-clock timer source on the caller's queue. The returned SourceAlarm owns
 * that source and cancels it on cancel() or when its last reference goes.
 */
#include "platform/dispatch/clock.h"

#include <utility>

namespace platform {

namespace {

// Cancels its timer source when cancelled or released.
class SourceAlarm : public Alarm {
 public:
  explicit SourceAlarm(std::shared_ptr<DispatchTimerSource> source) : source_(std::move(source)) {}
  ~SourceAlarm() override { source_->cancel(); }
  void cancel() override { source_->cancel(); }

 private:
  const std::shared_ptr<DispatchTimerSource> source_;
};

class SystemClock : public Clock {
 public:
  Date now() const override { return Date::now(); }
  std::shared_ptr<Alarm> runAt(Date date, DispatchQueuePtr queue, DispatchBlock block) override {
    auto source = DispatchTimerSource::create(std::move(queue));
    // An infinite interval fires once; the 0.1 leeway lets the firing come up to a tenth of a
    // second late.
    source->setTimerWallClock(date, kDispatchForever, 0.1);
    source->setEventHandler(std::move(block));
    source->resume();
    return std::make_shared<SourceAlarm>(std::move(source));
  }
};

}  // namespace

const std::shared_ptr<Clock>& Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace platform
