// The database's side of connections: making them, the changesets they exchange, and the pool of
// SQLite handles that released connections leave behind.

#include <algorithm>
#include <limits>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "platform/system/date.h"

// Hands self() to the factory so the new connection is built around this database.
std::shared_ptr<DizEvozidizConnection> DizEvozidizInternal::newConnection() {
  return DizEvozidizConnectionInternal::make(self());
}

// ---------------------------------------------------------------------------------------------
// Changesets (snapshot queue)

void DizEvozidizInternal::notePendingChangeset(const platform::Value& changeset) {
  // The entry starts out uncommitted. noteCommittedChangeset later finds it by its snapshot
  // number, or withdrawPendingChangeset removes it if the commit does not go through.
  assertOnSnapshotQueue();
  shared_->changesets.push_back(DizPublishedChangeset{changeset, changeset["snapshot"].asUInt64()});
}

std::optional<platform::ValueArray> DizEvozidizInternal::pendingAndCommittedChangesetsSince(std::uint64_t since,
                                                                                            std::uint64_t until) {
  // Collects the kept entries, pending and committed, whose snapshot lies in the half-open range
  // (since, until].
  assertOnSnapshotQueue();
  platform::ValueArray found;
  for (const auto& published : shared_->changesets) {
    if (published.snapshot > since && published.snapshot <= until) found.push_back(published.changeset);
  }
  // With multi-process support, the range must be filled exactly. For since 5 and until 8 that
  // means three entries (6, 7, 8), and any other count gives nullopt. When until is below since,
  // the check is skipped and the empty array is returned.
  if (options_.enableMultiProcessSupport && until >= since && found.size() != until - since) return std::nullopt;
  return found;
}

std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> DizEvozidizInternal::noteCommittedChangeset(
    const platform::Value& changeset, const DizEvozidizConnection* fromConnection) {
  assertOnSnapshotQueue();
  const std::uint64_t snapshot = changeset["snapshot"].asUInt64();
  // Snapshot numbers must rise strictly. One that does not is logged and leaves shared_->snapshot
  // as it was, but the changeset is still delivered below.
  if (snapshot <= shared_->snapshot)
    DIZ_DB_LOG_ERROR("%@: Core logic failure! Commit numbered %llu does not follow commit %llu",
                     static_cast<unsigned long long>(snapshot), static_cast<unsigned long long>(shared_->snapshot));
  else
    shared_->snapshot = snapshot;
  noteCommittedChangesetForExtensions(changeset);

  // Its pending entry, made just before the commit (the newest but for pseudo commits' order).
  auto& changesets = shared_->changesets;
  auto published = std::find_if(changesets.rbegin(), changesets.rend(),
                                [&](const DizPublishedChangeset& p) { return p.snapshot == snapshot; });
  DizPublishedChangeset* entry = nullptr;
  if (published != changesets.rend()) {
    entry = &*published;
  } else {
    // No pending entry is there, because none was noted or it was withdrawn, so one is added now
    // so that deferred readers can still find it.
    changesets.push_back(DizPublishedChangeset{changeset, snapshot});
    entry = &changesets.back();
  }
  entry->committed = true;
  // A commit that came from no connection stays retained, so dropDeliveredChangesets never removes
  // it. Other entries go once receiversLeft reaches 0.
  entry->retained = fromConnection == nullptr;

  std::shared_ptr<platform::DispatchGroup> group;
  std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> taken;
  // Every live hook is put into taken, the committer's too, and handed back to the caller. Expired
  // weak references are skipped.
  for (const auto& state : shared_->connectionStates) {
    auto hooks = state->connection.lock();
    if (!hooks) continue;
    taken.push_back(hooks);
    auto connection = std::dynamic_pointer_cast<DizEvozidizConnectionInternal>(hooks);
    if (!connection || connection.get() == fromConnection) continue;
    if (state->activeReadTransaction && !state->longLivedReadTransaction) {
      // Busy with a plain read transaction: it takes the changeset itself when that ends.
      if (!state->changesetsOwedFrom) state->changesetsOwedFrom = snapshot;
      // Each deferred reader adds one receiver, which takeOwedChangesets takes off later.
      // changesetsOwedFrom keeps only the first snapshot it missed.
      ++entry->receiversLeft;
      continue;
    }
    // The group is created lazily, so a commit with nobody to notify now makes none. All
    // connections notified now share it and count as one receiver.
    if (!group) group = platform::DispatchGroup::create();
    group->async(connection->connectionQueue(),
                 [connection, changeset] { connection->noteCommittedChangeset(changeset); });
  }
  if (group) {
    ++entry->receiversLeft;
    // Keep the changeset until every receiver has run it, so a connection that catches up meanwhile
    // still finds it.
    group->notify(snapshotQueue_, [shared = shared_, snapshot] { changesetReceived(*shared, snapshot); });
  } else {
    // Nobody was notified now, so the entry can go at once unless deferred readers or retention
    // keep it.
    dropDeliveredChangesets(*shared_);
  }
  return taken;
}

void DizEvozidizInternal::releaseOffSnapshotQueue(
    std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> connections) {
  // Clearing the moved vector on a global queue drops these references there. Any connection they
  // were the last owners of is then destroyed off the snapshot queue.
  if (connections.empty()) return;
  platform::DispatchQueue::global()->async([connections = std::move(connections)]() mutable { connections.clear(); });
}

platform::ValueArray DizEvozidizInternal::takeOwedChangesets(DizEvozidizConnectionState& state, std::uint64_t after) {
  assertOnSnapshotQueue();
  platform::ValueArray owed;
  // Nothing is owed, so an empty array is returned and no receiver counts change.
  if (!state.changesetsOwedFrom) return owed;
  for (auto& published : shared_->changesets) {
    if (!published.committed) continue;
    // What is returned follows `after`, not changesetsOwedFrom. For example, with owed-from 7 and
    // after 5, a kept committed 6 is returned too, but only entries 7 and later lose a receiver.
    if (published.snapshot > after) owed.push_back(published.changeset);
    // Every commit since the first owed one was owed: this connection stayed in its transaction.
    if (published.snapshot >= state.changesetsOwedFrom && published.receiversLeft > 0) --published.receiversLeft;
  }
  // Cleared so that the next deferral records its own first snapshot.
  state.changesetsOwedFrom = 0;
  dropDeliveredChangesets(*shared_);
  return owed;
}

void DizEvozidizInternal::withdrawPendingChangeset(std::uint64_t snapshot) {
  assertOnSnapshotQueue();
  auto& changesets = shared_->changesets;
  for (auto it = changesets.begin(); it != changesets.end(); ++it) {
    // Only the first uncommitted entry with this snapshot is removed; a committed one is left
    // alone.
    if (it->snapshot == snapshot && !it->committed) {
      changesets.erase(it);
      return;
    }
  }
}

// Takes the shared state rather than the database, because the notify block captures only shared_.
// Runs on the snapshot queue.
void DizEvozidizInternal::changesetReceived(Shared& shared, std::uint64_t snapshot) {
  for (auto& published : shared.changesets) {
    if (published.snapshot != snapshot) continue;
    // The count is guarded at 0, and only the first entry with this snapshot is counted down.
    if (published.receiversLeft > 0) --published.receiversLeft;
    break;
  }
  dropDeliveredChangesets(shared);
}

void DizEvozidizInternal::dropDeliveredChangesets(Shared& shared) {
  // Pending entries, retained ones and ones still awaiting receivers all stay.
  std::erase_if(shared.changesets,
                [](const DizPublishedChangeset& p) { return p.committed && !p.retained && p.receiversLeft == 0; });
}

// ---------------------------------------------------------------------------------------------
// Connection pool (internal queue)

void DizEvozidizInternal::closePooledHandle(const PooledHandle& handle, bool noCheckpoint) {
  int off = 0;
  // With 1, SQLite skips the checkpoint it would run at close, leaving the WAL as it is. `off`
  // receives the resulting setting and is not read.
  if (noCheckpoint && sqlite3_db_config(handle.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off) != SQLITE_OK)
    DIZ_DB_LOG_ERROR("%@: Error keeping the WAL at close: %s", sqlite3_errmsg(handle.db));
  const int rc = sqlite3_close(handle.db);
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error in sqlite_close: %d %s", rc, sqlite3_errmsg(handle.db));
}

void DizEvozidizInternal::closeAllPooledHandles(bool noCheckpoint) {
  // All pool state is touched only on the internal queue. The timer is cancelled too, so it cannot
  // fire over an emptied pool.
  internalQueue_->sync([&] {
    for (const auto& handle : connectionPool_) closePooledHandle(handle, noCheckpoint);
    connectionPool_.clear();
    if (connectionPoolTimer_) {
      connectionPoolTimer_->cancel();
      connectionPoolTimer_.reset();
    }
  });
}

bool DizEvozidizInternal::connectionPoolEnqueue(sqlite3* db, diz_file* mainFile, diz_file* walFile,
                                                std::uint64_t generation) {
  // False means the handle was not taken into the pool.
  if (!db) return false;
  return internalQueue_->sync([&] {
    // Ordered with the switch's closing of the pool on this queue: a handle of the old file that
    // comes back afterwards finds the new generation.
    if (connectionPool_.size() >= maxConnectionPoolCount_ || generation != fileGeneration()) return false;
    connectionPool_.push_back({db, mainFile, walFile, platform::monotonicNanoseconds(), generation});
    // Only the first handle arms the timer, since the timer follows the oldest (front) handle and
    // later ones are younger.
    if (connectionPool_.size() == 1) connectionPoolResetTimer();
    return true;
  });
}

bool DizEvozidizInternal::connectionPoolDequeue(sqlite3*& db, diz_file*& mainFile, diz_file*& walFile,
                                                std::uint64_t& generation) {
  // Outputs are nulled first so that a false return leaves them empty; generation is left
  // untouched then.
  db = nullptr;
  mainFile = walFile = nullptr;
  return internalQueue_->sync([&] {
    if (connectionPool_.empty()) return false;
    // First in, first out, so the oldest handle is reused. The timer is then aimed at the new
    // oldest handle, or cancelled if the pool is now empty.
    const PooledHandle handle = connectionPool_.front();
    connectionPool_.erase(connectionPool_.begin());
    db = handle.db;
    mainFile = handle.mainFile;
    walFile = handle.walFile;
    generation = handle.generation;
    connectionPoolResetTimer();
    return true;
  });
}

std::size_t DizEvozidizInternal::connectionPoolCount() const {
  return internalQueue_->sync([&] { return connectionPool_.size(); });
}

std::size_t DizEvozidizInternal::maxConnectionPoolCount() const {
  return internalQueue_->sync([&] { return maxConnectionPoolCount_; });
}

void DizEvozidizInternal::setMaxConnectionPoolCount(std::size_t count) {
  internalQueue_->sync([&] {
    maxConnectionPoolCount_ = count;
    bool removed = false;
    // Lowering the limit closes the oldest extras at once. For example, with 5 pooled and a limit
    // of 2, the three oldest are closed.
    while (connectionPool_.size() > maxConnectionPoolCount_) {
      closePooledHandle(connectionPool_.front());
      connectionPool_.erase(connectionPool_.begin());
      removed = true;
    }
    if (removed) connectionPoolResetTimer();
  });
}

double DizEvozidizInternal::connectionPoolLifetime() const {
  return internalQueue_->sync([&] { return connectionPoolLifetime_; });
}

void DizEvozidizInternal::setConnectionPoolLifetime(double seconds) {
  internalQueue_->sync([&] {
    connectionPoolLifetime_ = seconds;
    // A lifetime of 0 or less cancels the timer, and pooled handles then stay until dequeued or
    // closed.
    connectionPoolResetTimer();
  });
}

void DizEvozidizInternal::connectionPoolResetTimer() {
  if (connectionPoolLifetime_ > 0 && !connectionPool_.empty()) {
    const bool created = !connectionPoolTimer_;
    if (created) {
      connectionPoolTimer_ = platform::DispatchTimerSource::create(internalQueue_);
      // Empty once the database's release has begun (its registration connection's handle comes
      // back then); closeAllPooledHandles cancels the timer right after.
      connectionPoolTimer_->setEventHandler([shared = shared_] {
        if (DatabaseUse database{shared}) database->connectionPoolTimerFired();
      });
    }
    // Fires at the oldest handle's time plus the lifetime. A handle added at 10e9 ns with a
    // lifetime of 2.5 s gives 12.5e9 ns. An infinite interval makes the timer fire once per
    // setting.
    const std::uint64_t lifetimeNs = static_cast<std::uint64_t>(connectionPoolLifetime_ * 1e9);
    const std::uint64_t fireAt = connectionPool_.front().addedAt + lifetimeNs;
    connectionPoolTimer_->setTimer(fireAt, std::numeric_limits<double>::infinity(), 0);
    // Resumed only when just created; later calls only move its fire time.
    if (created) connectionPoolTimer_->resume();
  } else if (connectionPoolTimer_) {
    connectionPoolTimer_->cancel();
    connectionPoolTimer_.reset();
  }
}

void DizEvozidizInternal::connectionPoolTimerFired() {
  const std::uint64_t now = platform::monotonicNanoseconds();
  const auto lifetimeNs = static_cast<std::uint64_t>(connectionPoolLifetime_ * 1e9);
  while (!connectionPool_.empty()) {
    const PooledHandle& oldest = connectionPool_.front();
    // Stops at the first handle younger than the lifetime, since handles are appended in time
    // order. A clock reading before addedAt counts as expired.
    if (now >= oldest.addedAt && now - oldest.addedAt < lifetimeNs) break;
    closePooledHandle(oldest);
    connectionPool_.erase(connectionPool_.begin());
  }
  // Aims the timer at the new oldest handle, or cancels it once the pool is empty.
  connectionPoolResetTimer();
}
