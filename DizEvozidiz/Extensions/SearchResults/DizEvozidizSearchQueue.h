#pragma once

// DizEvozidizSearchQueue: a small mailbox between whoever produces search texts (typically as the
// user types, on any thread) and the read-write transaction that runs them on a search-results view
// (DizEvozidizSearchResultsViewTransaction::performSearchWithQueue). Producers add queries and may
// ask the running search to stop, optionally rolling its transaction back; the transaction takes
// only the newest query and polls for stop requests while it works.
//
// Rules: a flush returns the newest item when it is a query and empties the queue (earlier queries
// and stop requests go with it); a stop request added after the last query cancels that query too
// (the flush returns nothing). A flush clears the stop flags, so a stop request seen while a search
// runs is one that came after that search took its query. A new query alone never stops a search.
//
// Threads: any thread may call any operation; each holds the queue's lock for its short body only,
// and never while calling other components.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

class DizEvozidizSearchQueue {
 public:
  DizEvozidizSearchQueue() = default;
  DizEvozidizSearchQueue(const DizEvozidizSearchQueue&) = delete;
  DizEvozidizSearchQueue& operator=(const DizEvozidizSearchQueue&) = delete;

  void enqueueQuery(std::string query);
  // A stop request for the search in progress; with rollback, its transaction is rolled back too.
  void abortSearchInProgressAndRollback(bool rollback);

  // The queries waiting, oldest first (stop requests left out).
  std::vector<std::string> enqueuedQueries();
  std::uint64_t enqueuedQueryCount();

  // The newest item when it is a query; empties the queue and clears the stop flags.
  std::optional<std::string> flushQueue();
  // Whether a stop was asked since the last flush; `rollback` (may be null) tells whether any of
  // those requests asked for a rollback.
  bool shouldAbortSearchInProgressAndRollback(bool* rollback);

 private:
  struct Control {
    bool rollback;
  };
  using Item = std::variant<std::string, Control>;

  platform::Mutex mutex_;
  std::vector<Item> queue_ ZORVEL_GUARDED_BY(mutex_);
  bool queueHasAbort_ ZORVEL_GUARDED_BY(mutex_) = false;
  bool queueHasRollback_ ZORVEL_GUARDED_BY(mutex_) = false;
};
