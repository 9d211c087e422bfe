// Waiting for work: dispatch groups (a count of outstanding blocks, waiters and notifications) and
// counting semaphores.

#include <vector>

#include "platform/dispatch/dispatch_internal.h"

namespace platform {

using namespace detail;

namespace {

// The only type create() makes, which the static_cast in impl relies on. count is enter() calls
// not yet matched by leave(); notifications wait for count to reach zero.
class GroupImpl final : public DispatchGroup {
 public:
  Mutex mutex;
  ConditionVariable cv;
  long count ZORVEL_GUARDED_BY(mutex) = 0;
  std::vector<std::pair<DispatchQueuePtr, DispatchBlock>> notifications ZORVEL_GUARDED_BY(mutex);
};

GroupImpl* impl(DispatchGroup* group) { return static_cast<GroupImpl*>(group); }

}  // namespace

std::shared_ptr<DispatchGroup> DispatchGroup::create() { return std::make_shared<GroupImpl>(); }

void DispatchGroup::enter() {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  ++self->count;
}

void DispatchGroup::leave() {
  auto* self = impl(this);
  std::vector<std::pair<DispatchQueuePtr, DispatchBlock>> notifications;
  {
    MutexLock lock(self->mutex);
    if (self->count == 0) dispatchFatal("dispatch group left more often than entered");
    // Only the leave that brings count to zero takes the notifications and wakes the waiters.
    if (--self->count > 0) return;
    notifications.swap(self->notifications);
    self->cv.notifyAll();
  }
  // Queued after the lock is let go, so the group's mutex is never held while submitting to a
  // queue.
  for (auto& [queue, block] : notifications) queue->async(std::move(block));
}

void DispatchGroup::async(const DispatchQueuePtr& queue, DispatchBlock block) {
  enter();
  // enter() comes first, so a wait() made meanwhile already counts this block; the captured shared
  // pointer keeps the group alive until leave().
  queue->async([group = shared_from_this(), block = std::move(block)] {
    block();
    group->leave();
  });
}

bool DispatchGroup::wait(double timeoutSeconds) {
  auto* self = impl(this);
  MutexLock lock(self->mutex);
  // Longer time-outs wait with no deadline.
  if (timeoutSeconds > kFarAwaySeconds) {
    while (self->count != 0) self->cv.wait(self->mutex);
    return true;
  }
  auto deadline = deadlineAfter(timeoutSeconds);
  while (self->count != 0) {
    // A time-out still reports success when the count reached zero meanwhile.
    if (!self->cv.waitUntil(self->mutex, deadline)) return self->count == 0;
  }
  return true;
}

void DispatchGroup::notify(const DispatchQueuePtr& queue, DispatchBlock block) {
  auto* self = impl(this);
  {
    MutexLock lock(self->mutex);
    if (self->count > 0) {
      self->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

struct DispatchSemaphore::State {
  Mutex mutex;
  ConditionVariable cv;
  long value ZORVEL_GUARDED_BY(mutex) = 0;
  long waiters ZORVEL_GUARDED_BY(mutex) = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_unique<State>()) { state_->value = value; }

DispatchSemaphore::~DispatchSemaphore() = default;

bool DispatchSemaphore::wait(double timeoutSeconds) {
  MutexLock lock(state_->mutex);
  // waiters tells signal() whether anyone needs waking; a wait that times out but then finds a
  // unit still takes it.
  ++state_->waiters;
  bool got = true;
  if (timeoutSeconds > kFarAwaySeconds) {
    while (state_->value <= 0) state_->cv.wait(state_->mutex);
  } else {
    auto deadline = deadlineAfter(timeoutSeconds);
    while (state_->value <= 0) {
      if (!state_->cv.waitUntil(state_->mutex, deadline)) {
        got = state_->value > 0;
        break;
      }
    }
  }
  --state_->waiters;
  if (got) --state_->value;
  return got;
}

bool DispatchSemaphore::signal() {
  MutexLock lock(state_->mutex);
  ++state_->value;
  // The unit is kept when nobody waits: with value 0, signal() makes it 1 and returns false, and
  // the next wait() takes it without blocking.
  if (state_->waiters == 0) return false;
  state_->cv.notifyOne();
  return true;
}

}  // namespace platform
