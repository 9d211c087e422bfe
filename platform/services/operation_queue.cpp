/*
 * Drives operations through key-value announcements: every change of isReady, isCancelled or
 * isFinished passes through Operation::didChangeValueForKey. That method either asks the owning
 * queue to start what it can or, once the operation has finished, runs handleFinished. A queue
 * keeps entries in the order added, and startReadyOperations sends the unstarted ready ones, by
 * priority and within the limit, to a dispatch queue where runOperation calls start().
 * handleFinished makes the queue drop the entry, which frees a slot and starts more, then notifies
 * dependents. No lock is held while calling into another operation or the dispatch layer.
 */
#include "platform/services/operation_queue.h"

#include <algorithm>
#include <utility>

#include "platform/runtime/error.h"
#include "platform/runtime/format.h"
#include "platform/system/locks.h"

namespace platform {

namespace {

// These key names are shared by the announcements, valueForKey and the routing in
// Operation::didChangeValueForKey, so one spelling drives all three.
constexpr std::string_view kIsExecuting = "isExecuting";
constexpr std::string_view kIsFinished = "isFinished";
constexpr std::string_view kIsCancelled = "isCancelled";
constexpr std::string_view kIsReady = "isReady";
constexpr std::string_view kOperationCount = "operationCount";
constexpr std::string_view kIsSuspended = "isSuspended";

// The queue whose operation runs on this thread.
thread_local OperationQueue* tCurrentQueue = nullptr;

std::string addressOf(const void* p) { return format("%p", p); }

// Brackets a change of `key` on `object` for its observers.
template <class F>
void announce(Object& object, std::string_view key, F&& change) {
  object.willChangeValueForKey(key);
  change();
  object.didChangeValueForKey(key);
}

}  // namespace

// --- Operation -------------------------------------------------------------------------------------

Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::start() {
  // started_ is swapped only after the state checks, so two racing calls cannot both run main():
  // the second sees true and raises.
  if (isFinished() || isExecuting() || started_.exchange(true))
    Exception::raise(kInvalidArgumentException,
                     description() + ": start was called on an operation that is already executing or finished");
  // A cancelled operation never announces isExecuting; it announces only isFinished, and that
  // still runs handleFinished.
  if (isCancelled()) {
    announce(*this, kIsFinished, [&] { finished_.store(true, std::memory_order_release); });
    return;
  }
  if (!isReady()) {
    // Cleared before raising, so start can be called again once the dependencies finish.
    started_.store(false);
    Exception::raise(kInvalidArgumentException, description() + ": start was called on an operation that is not ready");
  }
  announce(*this, kIsExecuting, [&] { executing_.store(true, std::memory_order_release); });
  // The isFinished bracket opens before executing turns false and closes after finished_ is set.
  // So when didChangeValueForKey(isFinished) runs handleFinished, finished_ already reads true.
  struct Finish {
    Operation& self;
    ~Finish() {
      self.willChangeValueForKey(kIsFinished);
      announce(self, kIsExecuting, [&] { self.executing_.store(false, std::memory_order_release); });
      self.finished_.store(true, std::memory_order_release);
      self.didChangeValueForKey(kIsFinished);
    }
  } finish{*this};  // an exception from main() still finishes the operation
  main();
}

void Operation::main() {}

void Operation::cancel() {
  // Only the first caller gets past this exchange. cancelled_ is set separately, between the will
  // and did calls, so observers read the old value before and the new one after.
  if (cancelRequested_.exchange(true, std::memory_order_acq_rel)) return;
  bool wasReady = isReady();
  willChangeValueForKey(kIsCancelled);
  // Cancelling makes a not-ready operation ready, so isReady is announced nested inside
  // isCancelled. Both didChange calls reach handleReadinessChanged, and the queue may start the
  // operation at once.
  if (!wasReady) willChangeValueForKey(kIsReady);
  cancelled_.store(true, std::memory_order_release);
  if (!wasReady) didChangeValueForKey(kIsReady);
  didChangeValueForKey(kIsCancelled);
}

bool Operation::isExecuting() const { return executing_.load(std::memory_order_acquire); }
bool Operation::isFinished() const { return finished_.load(std::memory_order_acquire); }

bool Operation::isReady() const {
  if (isCancelled()) return true;
  // Dependencies are copied under the lock and asked outside it, since isFinished may be
  // overridden; with no dependencies, all_of gives true.
  std::vector<OperationPtr> deps;
  {
    MutexLock lock(mutex_);
    deps = dependencies_;
  }
  return std::all_of(deps.begin(), deps.end(), [](const OperationPtr& d) { return d->isFinished(); });
}

// Walks the dependency graph depth-first, copying the list at each level; addDependency uses it to
// reject a link that would reach back.
bool Operation::dependsOn(const Operation& other) const {
  std::vector<OperationPtr> deps;
  {
    MutexLock lock(mutex_);
    deps = dependencies_;
  }
  for (const OperationPtr& d : deps)
    if (d.get() == &other || d->dependsOn(other)) return true;
  return false;
}

void Operation::addDependency(const OperationPtr& operation) {
  if (!operation) Exception::raise(kInvalidArgumentException, "addDependency: the operation is nil");
  if (operation.get() == this)
    Exception::raise(kInvalidArgumentException, "addDependency: an operation cannot depend on itself");
  // Example: if B depends on A, then A.addDependency(B) raises, since B->dependsOn(A) is true.
  if (operation->dependsOn(*this))
    Exception::raise(kInvalidArgumentException,
                     "addDependency: " + operation->description() + " already depends on " + description());
  // Readiness is sampled before the change, so only a true-to-false transition is announced below.
  bool wasReady = isReady();
  bool added = false;
  {
    MutexLock lock(mutex_);
    if (std::find(dependencies_.begin(), dependencies_.end(), operation) == dependencies_.end()) {
      dependencies_.push_back(operation);
      added = true;
    }
  }
  if (!added) return;
  {
    MutexLock lock(operation->mutex_);
    // Registers this operation, weakly, so that the dependency's handleFinished can call
    // dependencyFinished on it. shared_from_this needs this operation to be owned by a shared_ptr.
    operation->dependents_.push_back(std::static_pointer_cast<Operation>(shared_from_this()));
  }
  // Readiness may have been lost; observers hear of it.
  if (wasReady && !isReady()) announce(*this, kIsReady, [] {});
}

void Operation::removeDependency(const OperationPtr& operation) {
  if (!operation) return;
  bool removed = false;
  {
    MutexLock lock(mutex_);
    auto it = std::find(dependencies_.begin(), dependencies_.end(), operation);
    if (it != dependencies_.end()) {
      dependencies_.erase(it);
      removed = true;
    }
  }
  if (!removed) return;
  {
    MutexLock lock(operation->mutex_);
    auto& list = operation->dependents_;
    // Drops this operation from the dependency's dependents and prunes entries whose operation is
    // already gone.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::weak_ptr<Operation>& w) {
                                auto p = w.lock();
                                return !p || p.get() == this;
                              }),
               list.end());
  }
  // Always announced, since removal may leave every remaining dependency finished; the queue hears
  // of it through handleReadinessChanged.
  announce(*this, kIsReady, [] {});
}

std::vector<OperationPtr> Operation::dependencies() const {
  MutexLock lock(mutex_);
  return dependencies_;
}

void Operation::setCompletionBlock(CompletionBlock block) {
  MutexLock lock(mutex_);
  completionBlock_ = std::move(block);
}

Operation::CompletionBlock Operation::completionBlock() const {
  MutexLock lock(mutex_);
  return completionBlock_;
}

void Operation::setName(std::string name) {
  MutexLock lock(mutex_);
  name_ = std::move(name);
}

std::string Operation::name() const {
  MutexLock lock(mutex_);
  return name_;
}

void Operation::setQueuePriority(OperationQueuePriority priority) {
  MutexLock lock(mutex_);
  priority_ = priority;
}

OperationQueuePriority Operation::queuePriority() const {
  MutexLock lock(mutex_);
  return priority_;
}

void Operation::waitUntilFinished() {
  finishedCondition_.lock();
  while (!finishHandled_.load(std::memory_order_acquire)) finishedCondition_.wait();
  finishedCondition_.unlock();
}

Value Operation::valueForKey(std::string_view key) const {
  if (key == kIsExecuting) return Value(isExecuting());
  if (key == kIsFinished) return Value(isFinished());
  if (key == kIsCancelled) return Value(isCancelled());
  if (key == kIsReady) return Value(isReady());
  if (key == "isAsynchronous" || key == "isConcurrent") return Value(isAsynchronous());
  if (key == "name") return Value(name());
  if (key == "queuePriority") return Value(static_cast<int>(queuePriority()));
  return Object::valueForKey(key);
}

void Operation::didChangeValueForKey(std::string_view key) {
  // Object's observers are notified first, then the internal hooks run. An isFinished announcement
  // acts only when isFinished() is true, so a change to false triggers nothing.
  Object::didChangeValueForKey(key);
  if (key == kIsFinished) {
    if (isFinished()) handleFinished();
  } else if (key == kIsReady || key == kIsCancelled) {
    handleReadinessChanged();
  }
}

std::string Operation::description() const {
  std::string n = name();
  // Reads as <ClassName address>, or <ClassName address name: n>. name() takes mutex_, so this
  // must not be called with mutex_ held.
  std::string text = "<" + objectClass().name() + " " + addressOf(this);
  if (!n.empty()) text += " name: " + n;
  return text + ">";
}

void Operation::dependencyFinished() {
  // The empty change exists only to send an isReady announcement through didChangeValueForKey.
  announce(*this, kIsReady, [] {});
}

void Operation::handleReadinessChanged() {
  OperationQueuePtr queue;
  {
    MutexLock lock(mutex_);
    // queue_ is weak, so a destroyed queue is skipped, and the call is made after the lock is
    // released.
    queue = queue_.lock();
  }
  if (queue) queue->startReadyOperations();
}

void Operation::handleFinished() {
  // The exchange makes the rest run once, however many isFinished announcements arrive.
  if (finishHandled_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::weak_ptr<Operation>> dependents;
  OperationQueuePtr queue;
  CompletionBlock completion;
  {
    MutexLock lock(mutex_);
    // Swapping empties dependents_, so no dependent is notified twice. Clearing completionBlock_
    // means its captures are released once the queued block has run.
    dependents.swap(dependents_);
    queue = queue_.lock();
    completion = std::move(completionBlock_);
    completionBlock_ = nullptr;
  }
  // Order: waiters wake first, then the queue frees the slot, then dependents re-announce isReady,
  // then the completion is queued.
  finishedCondition_.lock();
  finishedCondition_.broadcast();
  finishedCondition_.unlock();
  if (queue) queue->operationFinished(*this);
  for (const auto& weak : dependents)
    if (OperationPtr dependent = weak.lock()) dependent->dependencyFinished();
  if (completion) {
    std::weak_ptr<Object> weakSelf = weak_from_this();
    ObjectPtr self = weakSelf.lock();  // the block keeps the operation alive while it waits
    DispatchQueue::global()->async([self = std::move(self), completion = std::move(completion)] { completion(); });
  }
}

// --- BlockOperation --------------------------------------------------------------------------------

std::shared_ptr<BlockOperation> BlockOperation::make(Block block) {
  auto operation = platform::make<BlockOperation>();
  operation->addExecutionBlock(std::move(block));
  return operation;
}

void BlockOperation::addExecutionBlock(Block block) {
  if (isExecuting() || isFinished())
    Exception::raise(kInvalidArgumentException,
                     description() + ": blocks cannot be added once the operation is executing or finished");
  MutexLock lock(blocksMutex_);
  if (block) blocks_.push_back(std::move(block));
}

std::vector<BlockOperation::Block> BlockOperation::executionBlocks() const {
  MutexLock lock(blocksMutex_);
  return blocks_;
}

void BlockOperation::main() {
  for (const Block& block : executionBlocks()) block();
}

// --- OperationQueue --------------------------------------------------------------------------------

OperationQueue::OperationQueue() = default;
OperationQueue::~OperationQueue() = default;

OperationQueuePtr OperationQueue::create(std::string name) {
  auto queue = platform::make<OperationQueue>();
  MutexLock lock(queue->mutex_);
  // The default name is "OperationQueue " followed by the address. The lock is taken only because
  // name_ is guarded.
  queue->name_ = name.empty() ? "OperationQueue " + addressOf(queue.get()) : std::move(name);
  return queue;
}

const OperationQueuePtr& OperationQueue::mainQueue() {
  // Built once, on the first call. isMain_ makes the setters for count, quality of service and
  // underlying queue ignore later changes.
  static const OperationQueuePtr queue = [] {
    auto q = platform::make<OperationQueue>();
    MutexLock lock(q->mutex_);
    q->name_ = "Main Operation Queue";
    q->isMain_ = true;
    q->maxConcurrent_ = 1;
    q->qos_ = QualityOfService::UserInteractive;
    q->underlying_ = DispatchQueue::main();
    return q;
  }();
  return queue;
}

OperationQueuePtr OperationQueue::currentQueue() {
  if (tCurrentQueue) return std::static_pointer_cast<OperationQueue>(tCurrentQueue->shared_from_this());
  if (isMainThread()) return mainQueue();
  return nullptr;
}

void OperationQueue::addOperation(const OperationPtr& operation) {
  if (!operation) Exception::raise(kInvalidArgumentException, "addOperation: the operation is nil");
  {
    MutexLock lock(operation->mutex_);
    // enqueued_ is tested and set under the operation's own mutex, so two queues racing to add the
    // same operation cannot both succeed.
    if (operation->enqueued_) {
      // Unlocked before raising, because description() calls name(), which takes this same mutex.
      lock.unlock();
      Exception::raise(kInvalidArgumentException,
                       "addOperation: " + operation->description() + " is already enqueued on a queue");
    }
    if (operation->isExecuting() || operation->isFinished()) {
      lock.unlock();
      Exception::raise(kInvalidArgumentException, "addOperation: " + operation->description() +
                                                      " is executing or finished and cannot be enqueued");
    }
    operation->enqueued_ = true;
    // This link is weak, so the operation never keeps its queue alive.
    operation->queue_ = std::static_pointer_cast<OperationQueue>(shared_from_this());
  }
  willChangeValueForKey(kOperationCount);
  {
    MutexLock lock(mutex_);
    entries_.push_back({operation, false});
    // The first entry makes the queue hold itself; operationFinished releases that hold once
    // entries_ empties.
    if (!selfWhileBusy_) selfWhileBusy_ = std::static_pointer_cast<OperationQueue>(shared_from_this());
  }
  didChangeValueForKey(kOperationCount);
  // An operation that finished meanwhile (started by hand) has already been looked for; drop it.
  if (operation->finishHandled_.load(std::memory_order_acquire)) operationFinished(*operation);
  startReadyOperations();
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished) {
  for (const OperationPtr& operation : operations) addOperation(operation);
  if (waitUntilFinished)
    for (const OperationPtr& operation : operations) operation->waitUntilFinished();
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
  addOperation(BlockOperation::make(std::move(block)));
}

std::vector<OperationPtr> OperationQueue::operations() const {
  MutexLock lock(mutex_);
  std::vector<OperationPtr> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.operation);
  return out;
}

std::size_t OperationQueue::operationCount() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void OperationQueue::cancelAllOperations() {
  // Cancels a snapshot taken outside the lock, since each cancel announces and may reenter
  // startReadyOperations.
  for (const OperationPtr& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  // Waits under mutex_ on emptied_, which operationFinished signals when the last entry leaves.
  // The loop rechecks, so entries added meanwhile keep it waiting.
  MutexLock lock(mutex_);
  while (!entries_.empty()) emptied_.wait(mutex_);
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
  // -1 (no limit) is the smallest accepted value: -2 raises, while 0 is kept and starts nothing.
  if (count < kOperationQueueDefaultMaxConcurrentOperationCount)
    Exception::raise(kInvalidArgumentException,
                     format("setMaxConcurrentOperationCount: %ld is not a valid count", count));
  {
    MutexLock lock(mutex_);
    if (isMain_) return;
    maxConcurrent_ = count;
  }
  startReadyOperations();
}

long OperationQueue::maxConcurrentOperationCount() const {
  MutexLock lock(mutex_);
  return maxConcurrent_;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    MutexLock lock(mutex_);
    if (suspended_ == suspended) return;
  }
  announce(*this, kIsSuspended, [&] {
    MutexLock lock(mutex_);
    // Written inside the announcement bracket, so observers see the old value in willChange.
    suspended_ = suspended;
  });
  if (!suspended) startReadyOperations();
}

bool OperationQueue::isSuspended() const {
  MutexLock lock(mutex_);
  return suspended_;
}

void OperationQueue::setName(std::string name) {
  MutexLock lock(mutex_);
  name_ = std::move(name);
}

std::string OperationQueue::name() const {
  MutexLock lock(mutex_);
  return name_;
}

void OperationQueue::setQualityOfService(QualityOfService qos) {
  MutexLock lock(mutex_);
  if (!isMain_) qos_ = qos;
}

QualityOfService OperationQueue::qualityOfService() const {
  MutexLock lock(mutex_);
  return qos_;
}

void OperationQueue::setUnderlyingQueue(DispatchQueuePtr queue) {
  MutexLock lock(mutex_);
  if (!isMain_) underlying_ = std::move(queue);
}

DispatchQueuePtr OperationQueue::underlyingQueue() const {
  MutexLock lock(mutex_);
  return underlying_;
}

Value OperationQueue::valueForKey(std::string_view key) const {
  if (key == kOperationCount) return Value(static_cast<std::uint64_t>(operationCount()));
  if (key == kIsSuspended) return Value(isSuspended());
  if (key == "maxConcurrentOperationCount") return Value(static_cast<std::int64_t>(maxConcurrentOperationCount()));
  if (key == "name") return Value(name());
  return Object::valueForKey(key);
}

std::string OperationQueue::description() const {
  return "<" + objectClass().name() + " " + addressOf(this) + "{name = '" + name() + "'}>";
}

DispatchQueuePtr OperationQueue::dispatchQueueLocked() const {
  // An underlying queue wins. Otherwise UserInteractive and UserInitiated map to High, Utility to
  // Low, and Background to Background; Default or any other value gets the default global queue.
  if (underlying_) return underlying_;
  switch (qos_) {
    case QualityOfService::UserInteractive:
    case QualityOfService::UserInitiated:
      return DispatchQueue::global(DispatchPriority::High);
    case QualityOfService::Utility:
      return DispatchQueue::global(DispatchPriority::Low);
    case QualityOfService::Background:
      return DispatchQueue::global(DispatchPriority::Background);
    case QualityOfService::Default:
      break;
  }
  return DispatchQueue::global(DispatchPriority::Default);
}

void OperationQueue::operationFinished(Operation& operation) {
  OperationQueuePtr keep;  // released last, after this function no longer touches the queue
  willChangeValueForKey(kOperationCount);
  bool found = false;
  {
    MutexLock lock(mutex_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.operation.get() == &operation; });
    if (it != entries_.end()) {
      // Only entries this queue started hold a slot, so an operation started by hand frees none.
      if (it->started) --running_;
      entries_.erase(it);
      found = true;
    }
    if (entries_.empty()) {
      emptied_.notifyAll();
      // The self-hold moves into keep, which is destroyed at return, after the last member access,
      // in case it was the last reference.
      keep = std::move(selfWhileBusy_);
      selfWhileBusy_.reset();
    }
  }
  didChangeValueForKey(kOperationCount);
  if (found) startReadyOperations();
}

void OperationQueue::startReadyOperations() {
  // Readiness is asked outside the lock (isReady may be overridden), then the choice is made
  // under it; an operation that becomes ready meanwhile announces that and brings us back here.
  std::vector<Entry> candidates;
  {
    MutexLock lock(mutex_);
    if (suspended_) return;
    // Returns early when a limit is set and every slot is taken, for example maxConcurrent_ 2 with
    // running_ 2.
    if (maxConcurrent_ != kOperationQueueDefaultMaxConcurrentOperationCount && running_ >= maxConcurrent_) return;
    for (const Entry& e : entries_)
      if (!e.started) candidates.push_back(e);
  }
  if (candidates.empty()) return;
  std::vector<OperationPtr> ready;
  // Readiness and state are asked without mutex_, and entries already executing or finished, for
  // example started by hand, are skipped.
  for (const Entry& e : candidates)
    if (e.operation->isReady() && !e.operation->isExecuting() && !e.operation->isFinished())
      ready.push_back(e.operation);
  if (ready.empty()) return;
  // Higher priority first; equal priorities in the order added.
  std::stable_sort(ready.begin(), ready.end(), [](const OperationPtr& a, const OperationPtr& b) {
    return static_cast<int>(a->queuePriority()) > static_cast<int>(b->queuePriority());
  });
  std::vector<OperationPtr> toStart;
  DispatchQueuePtr target;
  {
    MutexLock lock(mutex_);
    // State may have changed since the first pass, so suspension, the limit, and each entry's
    // presence and started flag are all checked again.
    if (suspended_) return;
    for (const OperationPtr& operation : ready) {
      // Example: with limit 2, running 1 and ready [A High, B Normal], only A starts, and B waits
      // for the next call.
      if (maxConcurrent_ != kOperationQueueDefaultMaxConcurrentOperationCount && running_ >= maxConcurrent_) break;
      auto it =
          std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.operation == operation; });
      if (it == entries_.end() || it->started) continue;
      it->started = true;
      ++running_;
      toStart.push_back(operation);
    }
    target = dispatchQueueLocked();
  }
  for (const OperationPtr& operation : toStart) {
    auto self = std::static_pointer_cast<OperationQueue>(shared_from_this());
    // Each block captures the queue, keeping it alive until runOperation runs. Dispatching happens
    // after the lock is released.
    target->async([self, operation] { self->runOperation(operation); });
  }
}

void OperationQueue::runOperation(const OperationPtr& operation) {
  // Restored by the destructor even if start() raises, so currentQueue() never reports a queue on
  // a thread that has left it.
  OperationQueue* previous = std::exchange(tCurrentQueue, this);
  struct Restore {
    OperationQueue* previous;
    ~Restore() { tCurrentQueue = previous; }
  } restore{previous};
  if (operation->isFinished() || operation->isExecuting()) return;  // started by hand meanwhile
  operation->start();
}

}  // namespace platform
