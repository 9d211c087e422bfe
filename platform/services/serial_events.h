#pragma once

// Events that must reach their receiver one at a time and in the order they were queued, run as
// operations of a queue that may run several operations at once (a URL session's delegate queue,
// which its user gives): whoever queues an event while no drain is pending puts one drain on the
// queue, and that drain runs every event queued until none is left.
//
// Failure: none.
// Threads: any thread queues; the events run on the queue, one at a time, in order. enqueue() takes
// only a lock of its own, so it may be called under a lock of the caller's (to queue an event in
// the order that lock decides); startDrain() adds an operation to the queue, which tells the
// queue's observers on the calling thread, so it is called with no lock of the caller's held.

#include <functional>
#include <memory>
#include <vector>

#include "platform/services/operation_queue.h"
#include "platform/system/locks.h"

namespace platform {

class SerialEvents : public std::enable_shared_from_this<SerialEvents> {
 public:
  static std::shared_ptr<SerialEvents> make(OperationQueuePtr queue);

  // Runs `event` on the queue after every event queued before it.
  void post(std::function<void()> event);
  // Queues `event` like post() but starts no drain: true when the caller must call startDrain().
  [[nodiscard]] bool enqueue(std::function<void()> event);
  // Puts a drain on the queue; the drain holds this object until it has run.
  void startDrain();

 private:
  explicit SerialEvents(OperationQueuePtr queue) : queue_(std::move(queue)) {}
  void drain();

  const OperationQueuePtr queue_;
  Mutex mutex_;
  std::vector<std::function<void()>> events_ ZORVEL_GUARDED_BY(mutex_);
  bool draining_ ZORVEL_GUARDED_BY(mutex_) = false;
};

}  // namespace platform
