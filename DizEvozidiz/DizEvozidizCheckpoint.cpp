// WAL checkpointing of the database object. SQLite's automatic checkpoints are off on every
// handle; the database checkpoints its own handle on its checkpoint queue instead: a passive pass
// that never blocks anybody and, when the WAL has grown past the configured size, a truncating
// pass that resets the WAL file to zero length. The passes hold the database's shared state, not
// the database: one that runs after the release finds the handle closed and does nothing.
//
// Requests that arrive while a pass is still waiting to start join that pass (it checkpoints
// whatever has been committed by the time it runs), and a truncation waiting on the write queue
// takes the place of any later one: commits never queue up behind a burst of passes or of
// truncations.
//
// A commit asks for no pass while the WAL stays below a quarter of the truncation size: a pass
// beside the writers would sync the files once per commit and still never let the WAL start again
// from its beginning (SQLite rewinds the WAL only for a writer whose transaction began when every
// frame had been copied back, which a pass running beside the writers almost never achieves), and
// waking the checkpoint queue for every commit costs a small commit much of its time. A pass asked
// for otherwise (start-up, a reader leaving the WAL, vacuum) is put off while writers work and runs
// once the last one leaves. A commit that leaves the WAL at a quarter of the truncation size or more
// (but below it) is followed by a pass that its writer runs itself before leaving the write queue
// (after telling an asynchronous caller; a synchronous one waits for the pass, as for SQLite's own
// automatic checkpoint): the pass covers every commit before it, so the next writer begins on a
// fully checkpointed WAL and writes it again from its beginning. The WAL thus stays below the
// truncation size without the cost of a truncation, and no writer waits for another thread to run
// the pass for it.
//
// A truncation holds the write queue while it waits for readers to leave the WAL. Readers in a
// plain read transaction leave within moments; a long-lived reader leaves only when its owner moves
// it (or when the reader nudge has moved it onto the checkpointed file). So while a long-lived read
// transaction is open the truncation does not wait at all: it succeeds at once or gives up, and
// after giving up it is not tried again until a long-lived reader has begun or ended (which also
// asks for a pass). Writers never sit out a busy time-out behind a reader that holds its snapshot.
// Nor behind another program's reader (a backup tool, a sqlite3 shell in a transaction), which this
// process cannot move or hear: a truncation that finds the WAL held while no read transaction of
// this process is open gives up at once, and is not tried again until a pass finds more of the WAL
// checkpointed than then (that reader moved or ended) or the WAL begun again. Nothing tells this
// process when that reader ends, so while it blocks the truncation a pass is queued again after a
// pause (a quarter of a second, doubling up to five seconds): the WAL is given back once the reader
// has gone, also when no commit follows. Meanwhile every commit lengthens the WAL; its passing 32
// times the truncation size is logged once, naming the reader.

#include <algorithm>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/thread.h"
#include "platform/system/date.h"
#include "platform/system/text.h"

namespace {
constexpr int kTruncationBusyTimeoutMilliseconds = 2000;
}  // namespace

void DizEvozidizInternal::asyncCheckpoint(std::uint64_t /*snapshot*/) { queueCheckpointPass(shared_); }

std::uint64_t DizEvozidizInternal::truncationWaitsTimedOut() const {
  return shared_->truncationWaitsTimedOut.load(std::memory_order_relaxed);
}

void DizEvozidizInternal::checkpointAfterCommit(std::uint64_t walFrames) {
  const std::uint64_t walBytes = walFrames * shared_->pageSize.load(std::memory_order_relaxed);
  const std::uint64_t truncationSize = shared_->options.aggressiveWALTruncationSize;
  if (walBytes >= truncationSize) {
    // A large commit (a bulk write): its frames are copied back beside the writers, not between
    // them, and the truncation that follows holds the write queue only for what is left.
    auto shared = shared_;
    shared->checkpointQueue->async([shared] { runCheckpointPass(shared); });
  } else if (walBytes >= truncationSize / kRestartFraction) {
    shared_->checkpointBetweenWritersDue = true;
  }
}

void DizEvozidizInternal::checkpointBetweenWritersIfDue() {
  // Between writers too: a record of the WAL's base that could not be written when its generation
  // began (DizEvozidizWalBaseHooks.cpp).
  writePendingWalBaseRecord();
  if (!shared_->checkpointBetweenWritersDue) return;
  shared_->checkpointBetweenWritersDue = false;
  // Write queue (held by the caller), then the checkpoint queue, as a truncation does.
  auto shared = shared_;
  shared->checkpointQueue->sync([&] { runCheckpointPass(shared); });
}

void DizEvozidizInternal::writerEntering() {
  shared_->writers.fetch_add(1, std::memory_order_seq_cst);
  // A writer that gets past this while the copy starts is waited for by the copy's write lock.
  if (shared_->damageCopyRunning.load(std::memory_order_acquire)) platform::MutexLock wait(shared_->damageCopyGate);
}

void DizEvozidizInternal::writerLeft() {
  if (shared_->writers.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  if (shared_->checkpointPassOwed.exchange(false, std::memory_order_seq_cst)) queueCheckpointPass(shared_);
}

void DizEvozidizInternal::queueCheckpointPass(const std::shared_ptr<Shared>& shared) {
  if (shared->checkpointPassQueued.exchange(true, std::memory_order_acq_rel)) return;
  shared->checkpointQueue->async([shared] {
    // From here on a new request queues a new pass: this one may miss what is committed next.
    shared->checkpointPassQueued.store(false, std::memory_order_release);
    // Put off while a writer works or waits: the last one to leave asks again. Whichever of the
    // two sees the other (the writer the debt, or this pass no writer) runs the pass.
    shared->checkpointPassOwed.store(true, std::memory_order_seq_cst);
    if (shared->writers.load(std::memory_order_seq_cst) > 0) return;
    if (!shared->checkpointPassOwed.exchange(false, std::memory_order_seq_cst)) return;
    runCheckpointPass(shared);
  });
}

// On the checkpoint queue.
void DizEvozidizInternal::runCheckpointPass(const std::shared_ptr<Shared>& shared) {
  int walFrames = 0;
  int checkpointedFrames = 0;
  bool blockedElsewhere = false;
  {
    platform::MutexLock lock(shared->handleMutex);
    if (!shared->db) return;
    const int rc = checkpointOwnHandle(*shared, SQLITE_CHECKPOINT_PASSIVE, &walFrames, &checkpointedFrames);
    if (rc == SQLITE_BUSY) return;
    if (rc != SQLITE_OK) {
      DIZ_DB_LOG_WARN("%@: sqlite3_wal_checkpoint_v2 returned error code: %d", rc);
      return;
    }
    // Another program's reader that blocked the last truncation still holds the frames it held.
    if (shared->truncationBlockedElsewhereFrames != Shared::kNoBlockedTruncation) {
      const auto frames = std::uint64_t(std::max(walFrames, 0));
      const auto checkpointed = std::uint64_t(std::max(checkpointedFrames, 0));
      blockedElsewhere = frames >= shared->truncationBlockedElsewhereFrames &&
                         checkpointed <= shared->truncationBlockedElsewhereCheckpointed;
      if (!blockedElsewhere) shared->truncationBlockedElsewhereFrames = Shared::kNoBlockedTruncation;
    }
    const std::uint64_t walBytes =
        std::uint64_t(std::max(walFrames, 0)) * shared->pageSize.load(std::memory_order_relaxed);
    const std::uint64_t worthTelling = shared->options.aggressiveWALTruncationSize * kWalSizeWorthTellingMultiple;
    if (blockedElsewhere) {
      // SQLite writes the WAL from its start again only once every reader has left it: a reader
      // that holds its transaction for long (a backup, a shell left in a transaction) lets the WAL
      // grow with every commit. Said once, for it is not this process's to end.
      if (walBytes >= worthTelling && !shared->walGrowthTold) {
        shared->walGrowthTold = true;
        DIZ_DB_LOG_WARN(
            "%@: The WAL has grown to %llu kB because another process holds a read transaction on the database "
            "file; it is emptied once that reader ends (name=%@)",
            static_cast<unsigned long long>(walBytes / 1024), platform::lastPathComponent(shared->databasePath));
      }
      // Nothing this process hears tells when that reader ends: asked again after a pause, so that
      // the WAL is given back also when no commit follows.
      retryWhileHeldElsewhere(shared);
    } else {
      shared->heldElsewhereRetries = 0;
      if (walBytes < worthTelling) shared->walGrowthTold = false;
    }
  }

  // The page size is set once, at start-up, which the checkpoint queue waited for.
  const std::uint64_t walBytes =
      static_cast<std::uint64_t>(walFrames < 0 ? 0 : walFrames) * shared->pageSize.load(std::memory_order_relaxed);
  const bool large = walBytes >= shared->options.aggressiveWALTruncationSize;

  bool nudged = false;
  if (walFrames == checkpointedFrames) {
    // A large WAL waits for the nudge, so the truncation that follows finds the readers moved.
    // With no long-lived reader the nudge would find nobody: skip the trip to the snapshot queue
    // (a block queued there per pass makes the next commit's syncs wait their turn).
    const bool anyLongLived = shared->longLivedReaders.load(std::memory_order_relaxed) > 0;
    if (anyLongLived && large)
      shared->snapshotQueue->sync([&] { nudged = nudgeLongLivedReaders(*shared); });
    else if (anyLongLived)
      shared->snapshotQueue->async([shared] { nudgeLongLivedReaders(*shared); });
  }

  // A truncation that gave up because of a long-lived reader waits for that reader to move; a
  // reader nudged just now moves before the truncation runs (both go through the write queue).
  if (large && !blockedElsewhere &&
      (nudged || shared->truncationBlockedAt.load(std::memory_order_acquire) !=
                     shared->longLivedMoves.load(std::memory_order_acquire)))
    aggressiveTryTruncateLargeWAL(shared);
}

// On the snapshot queue. Whether any reader was asked.
bool DizEvozidizInternal::nudgeLongLivedReaders(Shared& shared) {
  bool nudged = false;
  std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> taken;
  for (const auto& state : shared.connectionStates) {
    if (!state->longLivedReadTransaction || state->lastTransactionSnapshot != shared.snapshot) continue;
    if (auto connection = state->connection.lock()) {
      connection->maybeResetLongLivedReadTransaction();
      nudged = true;
      taken.push_back(std::move(connection));
    }
  }
  releaseOffSnapshotQueue(std::move(taken));
  return nudged;
}

void DizEvozidizInternal::aggressiveTryTruncateLargeWAL(const std::shared_ptr<Shared>& shared) {
  // Write queue first (no read-write transaction of any connection runs meanwhile), then the
  // checkpoint queue: always in that order.
  if (shared->truncationQueued.exchange(true, std::memory_order_acq_rel)) return;
  shared->writeQueue->async([shared] {
    shared->truncationQueued.store(false, std::memory_order_release);
    shared->checkpointQueue->sync([&] {
      platform::MutexLock lock(shared->handleMutex);
      if (!shared->db) return;
      const std::uint64_t moves = shared->longLivedMoves.load(std::memory_order_acquire);
      shared->truncationBlockedElsewhere = false;
      sqlite3_busy_handler(shared->db, &DizEvozidizInternal::truncationBusyHandler, shared.get());
      int walFrames = -1;
      int checkpointedFrames = -1;
      const int rc = checkpointOwnHandle(*shared, SQLITE_CHECKPOINT_TRUNCATE, &walFrames, &checkpointedFrames);
      installBusyHandling(*shared);
      const bool blockedByLongLivedReader =
          rc == SQLITE_BUSY && shared->longLivedReaders.load(std::memory_order_acquire) > 0;
      shared->truncationBlockedAt.store(blockedByLongLivedReader ? moves : Shared::kNoBlockedTruncation,
                                        std::memory_order_release);
      // Where the WAL stood (the checkpoint copies what it may into the file before it waits).
      const bool blockedElsewhere = rc == SQLITE_BUSY && shared->truncationBlockedElsewhere && walFrames >= 0;
      shared->truncationBlockedElsewhereFrames =
          blockedElsewhere ? std::uint64_t(walFrames) : Shared::kNoBlockedTruncation;
      shared->truncationBlockedElsewhereCheckpointed =
          blockedElsewhere ? std::uint64_t(std::max(checkpointedFrames, 0)) : 0;
      if (blockedElsewhere) retryWhileHeldElsewhere(shared);
    });
  });
}

void DizEvozidizInternal::retryWhileHeldElsewhere(const std::shared_ptr<Shared>& shared) {
  if (shared->heldElsewhereRetryQueued.exchange(true, std::memory_order_acq_rel)) return;
  const int doublings = std::min(shared->heldElsewhereRetries, 16);
  const double pause =
      std::min(kHeldElsewhereLongestRetrySeconds, kHeldElsewhereFirstRetrySeconds * double(1 << doublings));
  ++shared->heldElsewhereRetries;
  // Held weakly: a database released meanwhile is not kept for it.
  std::weak_ptr<Shared> weak = shared;
  shared->checkpointQueue->after(pause, [weak] {
    const std::shared_ptr<Shared> held = weak.lock();
    if (!held) return;
    held->heldElsewhereRetryQueued.store(false, std::memory_order_release);
    queueCheckpointPass(held);
  });
}

bool DizEvozidizInternal::checkpointAndEmptyWal(double waitSeconds) {
  const std::uint64_t deadline = platform::monotonicNanoseconds() + std::uint64_t(std::max(waitSeconds, 0.0) * 1e9);
  // Queued, then either started by the write queue (before the deadline) or given up by the caller
  // (at it): whichever comes first decides, so a truncation never runs after its caller has gone.
  enum : int { kQueued, kStarted, kAbandoned };
  struct Outcome {
    platform::DispatchSemaphore done;
    std::atomic<int> state{kQueued};
    std::atomic<int> result{SQLITE_BUSY};
  };
  auto outcome = std::make_shared<Outcome>();
  auto shared = shared_;
  // As a truncation: the write queue first (no read-write transaction of any connection runs
  // meanwhile), then the checkpoint queue.
  shared->writeQueue->async([shared, outcome, deadline] {
    int queued = kQueued;
    if (platform::monotonicNanoseconds() >= deadline || !outcome->state.compare_exchange_strong(queued, kStarted))
      return;
    // Every commit goes into a file the path names: where another was put in place of the file,
    // what the store holds is kept aside first, and the new file's WAL is emptied.
    if (DatabaseUse database{shared}) database->followReplacedFileIfAny();
    shared->checkpointQueue->sync([&] {
      platform::MutexLock lock(shared->handleMutex);
      if (!shared->db) return;
      shared->emptyingDeadline = deadline;
      sqlite3_busy_handler(shared->db, &DizEvozidizInternal::emptyingBusyHandler, shared.get());
      outcome->result = checkpointOwnHandle(*shared, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      installBusyHandling(*shared);
    });
    outcome->done.signal();
  });
  const double left = double(deadline - std::min(deadline, platform::monotonicNanoseconds())) / 1e9;
  bool finished = outcome->done.wait(left);
  if (!finished) {
    // Still queued behind a writer: given up now. Once begun, the truncation waits for locks only
    // until the deadline (its busy handler), and its own work is waited for.
    int queued = kQueued;
    if (!outcome->state.compare_exchange_strong(queued, kAbandoned)) finished = outcome->done.wait();
  }
  const int result = outcome->result;
  if (finished && result == SQLITE_OK) return true;
  DIZ_DB_LOG_WARN("%@: The WAL was not emptied into the file: %@",
                  finished ? std::string(sqlite3_errstr(result)) : std::string("the write queue stayed busy"));
  return false;
}

int DizEvozidizInternal::emptyingBusyHandler(void* context, int count) ZORVEL_NO_THREAD_SAFETY_ANALYSIS {
  auto& shared = *static_cast<Shared*>(context);
  if (platform::monotonicNanoseconds() >= shared.emptyingDeadline) return 0;
  platform::sleepFor(std::min(1 << std::min(count, 5), 25) / 1000.0);
  return 1;
}

// SQLite busy handler of the own handle during a truncation (checkpoint queue, under the handle
// mutex): waits for readers to leave the WAL up to kTruncationBusyTimeoutMilliseconds in all,
// unless a long-lived read transaction is open, which no wait ends, or no read transaction of this
// process is: the WAL is then held by another program (its reader, or its writer or checkpoint),
// which this process can neither move nor hear leave. SQLite calls it from inside the truncating
// checkpoint, whose caller holds the handle mutex: the analysis cannot see through that.
int DizEvozidizInternal::truncationBusyHandler(void* context, int count) ZORVEL_NO_THREAD_SAFETY_ANALYSIS {
  auto& shared = *static_cast<Shared*>(context);
  if (shared.longLivedReaders.load(std::memory_order_acquire) > 0) return 0;
  if (shared.readTransactions.load(std::memory_order_acquire) == 0) {
    shared.truncationBlockedElsewhere = true;
    return 0;
  }
  const std::uint64_t now = platform::monotonicNanoseconds();
  if (count == 0) shared.truncationWaitStart = now;
  const std::uint64_t waitedMilliseconds = (now - shared.truncationWaitStart) / 1000000;
  if (waitedMilliseconds >= kTruncationBusyTimeoutMilliseconds) {
    shared.truncationWaitsTimedOut.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Short pauses first: a plain read transaction usually ends within a millisecond or two.
  const int pauseMilliseconds = std::min(1 << std::min(count, 5), 25);
  platform::sleepFor(pauseMilliseconds / 1000.0);
  return 1;
}

// The own handle's way of waiting for locks, installed before its first statement and put back after
// the truncation's shorter timeout (a busy timeout replaces a busy handler): multi-process mode's
// handler, which never gives up, else a timeout, so that a lock held elsewhere is waited for and
// never taken for damage.
void DizEvozidizInternal::installBusyHandling(Shared& shared) {
  if (shared.options.enableMultiProcessSupport)
    sqlite3_busy_handler(shared.db, &DizEvozidizInternal::connectionBusyHandler,
                         const_cast<void*>(shared.databaseIdentity));
  else
    sqlite3_busy_timeout(shared.db, kOwnHandleBusyTimeoutMilliseconds);
}

// SQLite busy handler of the database's own handle in multi-process mode: never gives up. The
// context is the database's address, only printed.
int DizEvozidizInternal::connectionBusyHandler(void* context, int count) {
  platform::sleepFor(0.050);
  if (count % 4 == 1)
    DIZ_DB_LOG_WARN(
        "%@: Cannot obtain busy lock on SQLite from database (%p), is another process locking the database? "
        "Retrying in 50ms...",
        context);
  return 1;
}
