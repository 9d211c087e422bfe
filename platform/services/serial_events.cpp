/*
 * Runs posted events one at a time, in order, on a queue that may run operations concurrently:
 * enqueue() sets draining_ under the mutex, so only a poster that finds no drain pending starts
 * one.
 */
#include "platform/services/serial_events.h"

namespace platform {

std::shared_ptr<SerialEvents> SerialEvents::make(OperationQueuePtr queue) {
  return std::shared_ptr<SerialEvents>(new SerialEvents(std::move(queue)));
}

void SerialEvents::post(std::function<void()> event) {
  if (enqueue(std::move(event))) startDrain();
}

bool SerialEvents::enqueue(std::function<void()> event) {
  MutexLock lock(mutex_);
  events_.push_back(std::move(event));
  const bool start = !draining_;
  draining_ = true;
  return start;
}

void SerialEvents::startDrain() {
  queue_->addOperationWithBlock([self = shared_from_this()] { self->drain(); });
}

void SerialEvents::drain() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      MutexLock lock(mutex_);
      if (events_.empty()) {
        draining_ = false;
        return;
      }
      // Events run outside the lock so they may post more, picked up next loop; draining_ clears
      // only on an empty list.
      batch.swap(events_);
    }
    for (auto& event : batch) event();
  }
}

}  // namespace platform
