#pragma once

// A repeating timer that posts its block, as an operation, to an operation queue: the analytics
// controller's flush work thus stays on its serial queue whatever thread the timer fires on.
// There is no background-activity scheduler here, so the timer is a dispatch timer source on a
// global queue: first fire one interval after creation, then every interval, with a leeway of a
// tenth of the interval. Releasing the timer cancels its source, so it fires no more.
//
// Threads: made and released on any thread; the source's handler holds the timer weakly.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/services/operation_queue.h"

class TLYTimer : public std::enable_shared_from_this<TLYTimer> {
 public:
  using Block = std::function<void()>;

  // Scheduled at once.
  static std::shared_ptr<TLYTimer> make(double timeInterval, platform::OperationQueuePtr queue,
                                        std::string timerIdentifier, Block block);
  ~TLYTimer();

  double timeInterval() const { return timeInterval_; }
  double tolerance() const { return timeInterval_ / 10; }
  const std::string& timerIdentifier() const { return timerIdentifier_; }
  // "<label prefix>.TimerActivity.<identifier>", the name a background activity would carry.
  std::string activityIdentifier() const;
  // Adds the block to the queue.
  void executeBlock();

 private:
  TLYTimer() = default;
  double timeInterval_ = 0;
  platform::OperationQueuePtr queue_;
  std::string timerIdentifier_;
  Block timerBlock_;
  std::shared_ptr<platform::DispatchTimerSource> timerSource_;
};
