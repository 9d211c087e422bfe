/*
 * Runs an operation's main() on a detached thread and keeps it executing until complete() or
 * completeWithError() finishes it. finishOperation() is the one path that sets both atomic flags
 * inside key-value announcements. It returns false for any later finish, which is then only
 * logged.
 */
#include "app/cloud/ZRVAsyncOperation.h"

#include <thread>

#include "app/ZRVLogManager.h"

void ZRVAsyncOperation::start() {
  // An operation cancelled before it starts never runs main(). cancelled() marks it finished so
  // that a queue can drop it.
  if (isCancelled()) {
    cancelled();
    return;
  }
  willChangeValueForKey("isExecuting");
  executing_ = true;
  didChangeValueForKey("isExecuting");
  // Only now: a main() that completes at once must find the operation executing, or the finished
  // operation would be marked executing again afterwards.
  auto self = std::static_pointer_cast<ZRVAsyncOperation>(shared_from_this());
  // The lambda holds a shared pointer, which keeps the operation alive until main() returns, even
  // if the queue releases it.
  std::thread([self] { self->main(); }).detach();
}

void ZRVAsyncOperation::main() {
  platform::Exception::raiseFormat(ZRVInternalInconsistencyException, "You should override the method %@ in a subclass",
                                   "main");
}

namespace {

// A request that answers after its operation finished (cancelled meanwhile, or answered twice).
void logLateFinish(const ZRVAsyncOperation& operation, std::string_view method) {
  auto log = ZRVLogManager::sharedInstance()->cloudKit_log();
  if (log && log->isEnabled(ZRVLogType::Debug))
    log->debug("%{public}@ - %{public}@, the operation had already finished", operation.objectClass().name(), method);
}

}  // namespace

void ZRVAsyncOperation::complete() {
  if (!finishOperation()) logLateFinish(*this, "complete");
}

void ZRVAsyncOperation::completeWithError(const platform::ErrorPtr& error) {
  if (auto log = ZRVLogManager::sharedInstance()->cloudKit_log())
    log->error("%{public}@ - %{public}@, error: %{public}@", objectClass().name(),
               "completeWithError:", error ? error->description() : std::string("(null)"));
  if (!finishOperation()) logLateFinish(*this, "completeWithError:");
}

void ZRVAsyncOperation::cancelled() {
  // While the operation is executing, finishing is left to complete() or completeWithError().
  if (executing_) return;
  if (finished_) return;
  willChangeValueForKey("isFinished");
  finished_ = true;
  didChangeValueForKey("isFinished");
}

bool ZRVAsyncOperation::finishOperation() {
  if (finished_) return false;
  willChangeValueForKey("isFinished");
  willChangeValueForKey("isExecuting");
  executing_ = false;
  // The exchange lets only one of two racing finishers report true.
  const bool already = finished_.exchange(true);
  didChangeValueForKey("isExecuting");
  didChangeValueForKey("isFinished");
  return !already;
}
