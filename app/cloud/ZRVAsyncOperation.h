#pragma once

// ZRVAsyncOperation: an operation that stays "executing" until the request it started has answered.
// start() runs main() on a thread of its own and returns; the operation finishes only when
// complete() or completeWithError() is called (from any thread), so an operation queue's
// dependencies and its one-at-a-time limit cover a whole request, from sending to answer.
// "isExecuting" and "isFinished" change only inside their announcements (key-value observing),
// which is what operation queues watch.
//
// Failure: the base main() raises "NSInternalInconsistencyException" ("You should override the
// method main in a subclass"); completeWithError() logs the error in the "CloudKit" category.
// Finishing twice (an answer after a cancellation, say) announces nothing again; the late
// complete() or completeWithError() is logged (debug) in the "CloudKit" category.
//
// Threads: any member from any thread; main() runs on its own detached thread, which holds the
// operation until main() returns.

#include <atomic>
#include <string_view>

#include "platform/runtime/error.h"
#include "platform/services/operation_queue.h"

inline constexpr std::string_view ZRVInternalInconsistencyException = "NSInternalInconsistencyException";

class ZRVAsyncOperation : public platform::Operation {
  ZORVEL_CLASS(ZRVAsyncOperation, platform::Operation)

 public:
  ZRVAsyncOperation() = default;

  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override { return executing_.load(); }
  bool isFinished() const override { return finished_.load(); }

  // A cancelled operation is finished by cancelled() without running main().
  void start() override;
  // Raises: every concrete step has its own.
  void main() override;

  // The request has answered: the operation finishes.
  virtual void complete();
  // The same after logging the error.
  virtual void completeWithError(const platform::ErrorPtr& error);
  // Finishes an operation that was cancelled before it started (nothing while it executes).
  virtual void cancelled();

 protected:
  // Announces "isFinished" and "isExecuting", clears executing and sets finished. False when the
  // operation had already finished (nothing is announced again).
  [[nodiscard]] bool finishOperation();

 private:
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
};
