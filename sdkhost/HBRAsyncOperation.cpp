/*
 * Implements operations that report their end explicitly and a compound that runs several of them.
 * start() either finishes a cancelled operation at once or marks it executing and hands over to
 * main(). A subclass later calls finishWithError(), which delivers the result and then flips the
 * executing and finished flags under the recursive lock, announcing each change. The compound's
 * main() chains wrappers onto each child's asynchronous completion and completion block. Results
 * are counted on the serial counting queue, and each child's end triggers
 * attemptCompoundCompletion there, which finishes the compound once the counts add up or it was
 * cancelled.
 */
#include "sdkhost/HBRAsyncOperation.h"

#include "platform/runtime/format.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"
#include "sdkhost/HBRConstants.h"

using namespace platform;

std::string HBRCompoundOperationErrorDomain() {
  return std::string(kHBRMakerReverseDomain) + ".HBRCompoundOperation.error";
}

std::string HBRCompoundOperationUnderlyingErrorsKey() {
  return std::string(kHBRMakerReverseDomain) + ".HBRCompoundOperation.error.user-info-key.underlying-errors";
}

// --- HBRAsyncOperation -----------------------------------------------------------------------------

HBRAsyncOperation::HBRAsyncOperation() = default;

std::string HBRAsyncOperation::lockName() const {
  return std::string(kHBRMakerReverseDomain) + "." + objectClass().name() + "-lock";
}

// A cancelled operation goes to finished without ever being executing, so main() never runs, yet a
// queue watching isFinished still sees it end.
void HBRAsyncOperation::start() {
  if (isCancelled()) {
    markDone();
    return;
  }
  markStarted();
  main();
}

// The completion is fetched as a copy, so it runs without lock_ held; marking done comes after it,
// so observers of isFinished see the operation finished only after its result was handed over.
void HBRAsyncOperation::finishWithError(const ErrorPtr& error) {
  if (AsyncCompletion completion = asyncCompletion()) completion(error);
  markDone();
}

void HBRAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
  platform::MutexLock guard(lock_);
  asyncCompletion_ = std::move(completion);
}

HBRAsyncOperation::AsyncCompletion HBRAsyncOperation::asyncCompletion() const {
  platform::MutexLock guard(lock_);
  return asyncCompletion_;
}

void HBRAsyncOperation::markStarted() {
  platform::MutexLock guard(lock_);
  changeValueForKey("isExecuting", [&] { executing_.store(true, std::memory_order_release); });
}

// The lock makes check-and-set atomic against a concurrent finish. The early return turns a second
// finishWithError, or a cancellation check after a finish, into a no-op for the flags.
void HBRAsyncOperation::markDone() {
  platform::MutexLock guard(lock_);
  if (finished_.load(std::memory_order_acquire)) return;
  changeValueForKey("isExecuting", [&] { executing_.store(false, std::memory_order_release); });
  changeValueForKey("isFinished", [&] { finished_.store(true, std::memory_order_release); });
}

// On true the operation is already finished without its asynchronous completion having been
// called.
bool HBRAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

// The store sits between the will and did announcements, so an observer notified by
// didChangeValueForKey reads the new value.
void HBRAsyncOperation::changeValueForKey(std::string_view key, const std::function<void()>& block) {
  willChangeValueForKey(key);
  block();
  didChangeValueForKey(key);
}

void HBRAsyncOperation::lock(const std::function<void()>& block) {
  platform::MutexLock guard(lock_);
  block();
}

// --- HBRCompoundOperation --------------------------------------------------------------------------

HBRCompoundOperation::HBRCompoundOperation()
    : compoundQueue_(OperationQueue::create()),
      countingQueue_(DispatchQueue::createSerial(std::string(kHBRMakerReverseDomain) +
                                                 ".HBRCompoundOperation.dispatch-queue.counting-queue")) {
  // Tags the queue with the key's own address; attemptCompoundCompletion asserts on this to check
  // it runs there.
  countingQueue_->setSpecific(&countingQueueKey_, &countingQueueKey_);
}

std::shared_ptr<HBRCompoundOperation> HBRCompoundOperation::make(
    std::vector<std::shared_ptr<HBRAsyncOperation>> operations) {
  auto compound = platform::make<HBRCompoundOperation>();
  compound->operations_ = std::move(operations);
  return compound;
}

std::uint64_t HBRCompoundOperation::completedOperations() const {
  return countingQueue_->sync([&] { return completedOperations_; });
}

std::vector<ErrorPtr> HBRCompoundOperation::errors() const {
  return countingQueue_->sync([&] { return errors_; });
}

// Marking main as run stops a later cancel(), made when the queue has emptied, from adding the
// operations a second time.
void HBRCompoundOperation::main() {
  mainRan_ = true;
  // A weak reference, so wrappers held by the children do not keep the compound alive; once it is
  // gone, their results are dropped.
  std::weak_ptr<HBRCompoundOperation> weak = std::static_pointer_cast<HBRCompoundOperation>(shared_from_this());
  DispatchQueuePtr counting = countingQueue_;
  for (const auto& operation : operations_) {
    // The child's own completion is kept and called first, on the counting queue, so the compound
    // chains onto it rather than replacing it.
    AsyncCompletion previous = operation->asyncCompletion();
    operation->setAsyncCompletion([weak, previous, counting](const ErrorPtr& error) {
      if (previous) counting->sync([&] { previous(error); });
      auto self = weak.lock();
      if (!self) return;
      // An error goes to errors_ and a success to completedOperations_; their sum is what
      // attemptCompoundCompletion compares with the number of operations.
      counting->sync([&] {
        if (error)
          self->errors_.push_back(error);
        else
          ++self->completedOperations_;
      });
    });
    // Counting happens in the asynchronous completion, which finishWithError runs before marking
    // the child done; the completion block only makes the attempt.
    Operation::CompletionBlock previousBlock = operation->completionBlock();
    operation->setCompletionBlock([weak, previousBlock, counting] {
      if (previousBlock) counting->sync([&] { previousBlock(); });
      auto self = weak.lock();
      if (!self) return;
      counting->sync([&] { self->attemptCompoundCompletion(); });
    });
    compoundQueue_->addOperation(operation);
  }
}

void HBRCompoundOperation::cancel() {
  // Cancelled first, so that the attempt below already sees it.
  HBRAsyncOperation::cancel();
  // Operations are queued, so they are cancelled and an attempt is scheduled; having been
  // cancelled above, it finishes with the cancellation error.
  if (compoundQueue_->operationCount() > 0) {
    compoundQueue_->cancelAllOperations();
    auto self = std::static_pointer_cast<HBRCompoundOperation>(shared_from_this());
    countingQueue_->async([self] { self->attemptCompoundCompletion(); });
  } else if (!mainRan_.exchange(true)) {
    // Not started: the operations are cancelled and run out on the queue (each may join a
    // queue only once, so this happens at most once and never after main()).
    for (const auto& operation : operations_) operation->cancel();
    // The cancelled children still pass through the queue, where start() marks each finished
    // without calling main().
    std::vector<OperationPtr> all(operations_.begin(), operations_.end());
    compoundQueue_->addOperations(all, false);
  }
}

void HBRCompoundOperation::attemptCompoundCompletion() {
  ZORVEL_ASSERT_THREAD(DispatchQueue::getSpecificCurrent(&countingQueueKey_) != nullptr,
                       "HBRCompoundOperation: the count is kept only on the counting queue");
  if (isFinished()) return;  // several completion blocks may see the last count: finish once
  // The error's description is "<name> cancelled"; the asynchronous completion is cleared right
  // after it has been called.
  if (isCancelled()) {
    Value info;
    info.set(std::string(kLocalizedDescriptionKey), format("%@ cancelled", name()));
    finishWithError(
        Error::make(HBRCompoundOperationErrorDomain(), kHBRCompoundOperationCancelledError, std::move(info)));
    setAsyncCompletion(nullptr);
    return;
  }
  // With 3 operations, 2 successes and 0 errors give 2, so it keeps waiting; 2 successes and 1
  // error give 3, and the compound finishes with the failed error.
  if (completedOperations_ + errors_.size() != operations_.size()) return;
  if (errors_.empty()) {
    finishWithError(nullptr);
    return;
  }
  // The underlying errors keep the order in which they were counted.
  ValueArray underlying;
  for (const ErrorPtr& error : errors_) underlying.push_back(Value(error));
  Value info;
  info.set(HBRCompoundOperationUnderlyingErrorsKey(), Value(std::move(underlying)));
  finishWithError(Error::make(HBRCompoundOperationErrorDomain(), kHBRCompoundOperationFailedError, std::move(info)));
}
