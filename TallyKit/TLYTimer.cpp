/*
 * Builds a repeating dispatch timer whose handler adds the stored block to an operation queue, so
 * the work runs on that queue rather than on the global queue where the source fires.
 */
#include "TallyKit/TLYTimer.h"

#include "TallyKit/TLYConstants.h"

using namespace platform;

std::shared_ptr<TLYTimer> TLYTimer::make(double timeInterval, OperationQueuePtr queue, std::string timerIdentifier,
                                         Block block) {
  std::shared_ptr<TLYTimer> timer(new TLYTimer);
  timer->timeInterval_ = timeInterval;
  timer->queue_ = std::move(queue);
  timer->timerIdentifier_ = std::move(timerIdentifier);
  timer->timerBlock_ = std::move(block);
  timer->timerSource_ = DispatchTimerSource::create(DispatchQueue::global(DispatchPriority::Default));
  std::weak_ptr<TLYTimer> weak = timer;
  // The handler holds the timer only weakly, so a released timer posts nothing more; the
  // destructor's cancel then stops the source itself.
  timer->timerSource_->setEventHandler([weak] {
    if (auto strong = weak.lock()) strong->executeBlock();
  });
  timer->timerSource_->setTimerAfter(timeInterval, timeInterval, timer->tolerance());
  timer->timerSource_->resume();
  return timer;
}

TLYTimer::~TLYTimer() {
  if (timerSource_) timerSource_->cancel();
}

std::string TLYTimer::activityIdentifier() const {
  return std::string(kTLYLabelPrefix) + ".TimerActivity." + timerIdentifier_;
}

void TLYTimer::executeBlock() {
  if (queue_ && timerBlock_) queue_->addOperationWithBlock(timerBlock_);
}
