/*
 * Implements the queue's operations, each under mutex_: producers append query strings or Control
 * markers, and flushQueue keeps only the last item, and only if it is a query, then empties the
 * queue and resets the stop flags that shouldAbortSearchInProgressAndRollback reads.
 */
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchQueue.h"

void DizEvozidizSearchQueue::enqueueQuery(std::string query) {
  platform::MutexLock lock(mutex_);
  queue_.emplace_back(std::move(query));
}

void DizEvozidizSearchQueue::abortSearchInProgressAndRollback(bool rollback) {
  platform::MutexLock lock(mutex_);
  queue_.emplace_back(Control{rollback});
  queueHasAbort_ = true;
  // The rollback flag is sticky until the next flush, so a later stop request without rollback
  // does not clear one that asked for it.
  queueHasRollback_ = queueHasRollback_ || rollback;
}

std::vector<std::string> DizEvozidizSearchQueue::enqueuedQueries() {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> queries;
  for (const auto& item : queue_)
    if (const auto* query = std::get_if<std::string>(&item)) queries.push_back(*query);
  return queries;
}

std::uint64_t DizEvozidizSearchQueue::enqueuedQueryCount() {
  platform::MutexLock lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& item : queue_)
    if (std::holds_alternative<std::string>(item)) ++n;
  return n;
}

std::optional<std::string> DizEvozidizSearchQueue::flushQueue() {
  platform::MutexLock lock(mutex_);
  std::optional<std::string> last;
  // Only the back item counts: after enqueueQuery("a") then a stop request, the back is a Control,
  // so the flush returns nullopt even though "a" was queued.
  if (!queue_.empty())
    if (auto* query = std::get_if<std::string>(&queue_.back())) last = std::move(*query);
  queue_.clear();
  queueHasAbort_ = false;
  queueHasRollback_ = false;
  return last;
}

bool DizEvozidizSearchQueue::shouldAbortSearchInProgressAndRollback(bool* rollback) {
  bool abort = false, withRollback = false;
  {
    platform::MutexLock lock(mutex_);
    abort = queueHasAbort_;
    withRollback = queueHasRollback_;
  }
  // The flags are copied under the lock and written out after releasing it; a null rollback
  // pointer just skips that output.
  if (rollback) *rollback = withRollback;
  return abort;
}
