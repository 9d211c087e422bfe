/*
 * The per-connection half of a view: it owns the working set, which holds the caches, the state
 * and the changes of the running transaction, and a statement cache bound to the view's map and
 * page table names. It also holds any grouping, sorting or version tag set during the transaction.
 * Transactions come from makeTransaction, and a read-write one first gets a mutable state. At
 * commit getInternalChangeset packages the working set for the other connections, which apply it
 * with processChangeset. Afterwards postCommitCleanup or postRollbackCleanup clears the
 * per-transaction changes, and a rollback also reloads the committed state and empties the caches.
 */
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"

// The base is initialized first and receives `view` before it is moved into view_. statements_ can
// read view_ for the table names only because view_ is declared, and so initialized, before it;
// the {map} and {page} placeholders are filled with the quoted names.
DizEvozidizViewConnection::DizEvozidizViewConnection(DizEvozidizViewPtr view, DizEvozidizConnection* connection)
    : DizEvozidizExtensionConnection(view, connection),
      view_(std::move(view)),
      working_(std::make_unique<DizViewWorkingSet>()),
      statements_(connection, kDizViewConnectionLogFile,
                  {{"map", DizEvozidiz::quotedIdentifier(view_->mapTableName())},
                   {"page", DizEvozidiz::quotedIdentifier(view_->pageTableName())}}) {}

DizEvozidizViewConnectionPtr DizEvozidizViewConnection::make(DizEvozidizViewPtr view,
                                                             DizEvozidizConnection* connection) {
  return platform::make<DizEvozidizViewConnection>(std::move(view), connection);
}

DizEvozidizViewConnection::~DizEvozidizViewConnection() = default;

DizEvozidizExtensionTransactionPtr DizEvozidizViewConnection::makeTransaction(DizEvozidizReadTransaction& transaction) {
  // shared_from_this only works on a connection that is already owned by a shared pointer, as make
  // returns it. Subclasses override this to make their own transaction type.
  return DizEvozidizViewTransaction::make(std::static_pointer_cast<DizEvozidizViewConnection>(shared_from_this()),
                                          &transaction);
}

DizEvozidizExtensionTransactionPtr DizEvozidizViewConnection::newReadTransaction(
    DizEvozidizReadTransaction& transaction) {
  return makeTransaction(transaction);
}

DizEvozidizExtensionTransactionPtr DizEvozidizViewConnection::newReadWriteTransaction(
    DizEvozidizReadWriteTransaction& transaction) {
  auto t = makeTransaction(transaction);
  // The transaction is made first; only then is the state given a mutable copy for the writes.
  prepareForReadWriteTransaction();
  return t;
}

// Page positions are derived from the state and the caches, so they go whenever either one is
// flushed. For example, flags with only the cache bit empty both caches and the positions but keep
// the statements and the state.
void DizEvozidizViewConnection::_flushMemoryWithFlags(unsigned flags) {
  if (flags & DizFlushMemoryCaches) {
    working_->mapCache.removeAllObjects();
    working_->pageCache.removeAllObjects();
  }
  if (flags & (DizFlushMemoryCaches | DizFlushMemoryState)) {
    working_->pagePositions.clear();
    working_->pagePositionsState.reset();
  }
  if (flags & DizFlushMemoryStatements) statements_.clear();
  if (flags & DizFlushMemoryState) working_->state.reset();
}

// ---- Blocks ----

void DizEvozidizViewConnection::setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr grouping,
                                                             DizEvozidizViewSorting::Ptr sorting,
                                                             std::string versionTag) {
  grouping_ = std::move(grouping);
  sorting_ = std::move(sorting);
  versionTag_ = std::move(versionTag);
  // All three are marked changed even when a value equals the old one, so getInternalChangeset
  // always carries them to the other connections.
  groupingChanged_ = sortingChanged_ = versionTagChanged_ = true;
}

void DizEvozidizViewConnection::setGroupingSorting(DizEvozidizViewGrouping::Ptr grouping,
                                                   DizEvozidizViewSorting::Ptr sorting) {
  grouping_ = std::move(grouping);
  sorting_ = std::move(sorting);
  // The version tag is left as it is and is not marked changed.
  groupingChanged_ = sortingChanged_ = true;
}

void DizEvozidizViewConnection::getGroupingSorting(DizEvozidizViewGrouping::Ptr* grouping,
                                                   DizEvozidizViewSorting::Ptr* sorting) {
  // Any block missing is filled in lazily from the view, and a block set in this transaction wins.
  // After a commit or rollback both are reset, so the next call reads the view again.
  if (!grouping_ || !sorting_) {
    DizEvozidizViewGrouping::Ptr g;
    DizEvozidizViewSorting::Ptr s;
    view_->getGroupingSorting(&g, &s);
    if (!grouping_) grouping_ = std::move(g);
    if (!sorting_) sorting_ = std::move(s);
  }
  if (grouping) *grouping = grouping_;
  if (sorting) *sorting = sorting_;
}

// ---- Transaction bracket ----

void DizEvozidizViewConnection::prepareForReadWriteTransaction() {
  // The state may be an immutable object shared with readers or a changeset, so it is copied
  // before the transaction mutates it (copy on write).
  if (working_->state && working_->state->isImmutable()) working_->state = working_->state->mutableCopy();
}

// A commit keeps the caches and the state, which now hold committed data, and clears only the
// transaction's changes and blocks, so later calls read the view's blocks again.
void DizEvozidizViewConnection::postCommitCleanup() {
  working_->clearTransactionChanges();
  grouping_.reset();
  sorting_.reset();
  versionTag_.clear();
  groupingChanged_ = sortingChanged_ = versionTagChanged_ = false;
}

DizEvozidizViewStatePtr DizEvozidizViewConnection::committedStateCopy(bool mutableCopy) {
  DizEvozidizViewStatePtr state;
  // The state is read at the connection's snapshot. The result is null when the view has no state
  // there or the read fails.
  if (!view_->getState(&state, databaseConnection()->snapshot()) || !state) return nullptr;
  return mutableCopy ? state->mutableCopy() : state->copy();
}

void DizEvozidizViewConnection::postRollbackCleanup() {
  // The pages, maps and state may hold this transaction's changes: back to what was committed.
  working_->state = committedStateCopy(false);
  // The caches can hold the very page objects this transaction changed, because markPageDirty
  // caches them, so they must be emptied.
  working_->mapCache.removeAllObjects();
  working_->pageCache.removeAllObjects();
  working_->clearTransactionChanges();
  grouping_.reset();
  sorting_.reset();
  versionTag_.clear();
  groupingChanged_ = sortingChanged_ = versionTagChanged_ = false;
}

// ---- Changesets ----

DizViewInternalChangeset& DizEvozidizViewConnection::internalChangesetPart(platform::Value& internal) {
  // An existing part is reused so that a subclass can add its own fields (filtering, query) to the
  // same object.
  auto part = internal.as<DizViewInternalChangeset>();
  if (!part) {
    part = platform::make<DizViewInternalChangeset>();
    internal = platform::Value(part);
  }
  return *part;
}

void DizEvozidizViewConnection::getInternalChangeset(platform::Value& internal, platform::Value& external,
                                                     bool& hasDiskChanges) {
  std::shared_ptr<DizViewInternalChangeset> part;
  hasDiskChanges = false;
  // A part is built when something was written or the view was reset; block changes alone are
  // handled below.
  if (working_->hasDirtyContent() || working_->reset) {
    part = platform::make<DizViewInternalChangeset>();
    // Once the flush has written them, the map changes are kept only for this part (the commit or
    // the rollback then clears them): the part takes them over instead of a copy of every entry.
    if (working_->mapsFlushed) {
      part->dirtyMaps = std::move(working_->dirtyMaps);
      // The map is cleared after the move so the working set is left in a defined empty state.
      working_->dirtyMaps.clear();
    } else {
      part->dirtyMaps = working_->dirtyMaps;
    }
    // Pages are copied so this connection's later edits never reach a changeset other connections
    // read. Dropped pages stay null.
    for (const auto& [key, page] : working_->dirtyPages) part->dirtyPages.emplace(key, page ? page->copy() : nullptr);
    part->reset = working_->reset;
    part->state = working_->state ? working_->state->copy() : nullptr;
    // Only a persistent view has anything on disk to change.
    hasDiskChanges = isPersistentView();
  }
  // A new grouping or sorting alone still produces a part, but only a new version tag makes a
  // persistent view report disk changes.
  if (groupingChanged_ || sortingChanged_ || versionTagChanged_) {
    if (!part) part = platform::make<DizViewInternalChangeset>();
    if (groupingChanged_) part->grouping = grouping_;
    if (sortingChanged_) part->sorting = sorting_;
    if (versionTagChanged_) {
      part->versionTag = versionTag_;
      if (isPersistentView()) hasDiskChanges = true;
    }
  }
  // An empty Value means the view has nothing for the other connections.
  internal = part ? platform::Value(part) : platform::Value();
  if (!working_->changes.empty()) {
    platform::ValueArray log;
    log.reserve(working_->changes.size());
    // Every change record is wrapped as a Value in commit order, forming the list the notification
    // queries below read back.
    for (const auto& change : working_->changes) log.push_back(platform::Value(change));
    external = platform::Value::dictionary({{"changes", platform::Value(std::move(log))}});
  } else {
    external = platform::Value();
  }
}

namespace {

// Another connection's commit, applied to a cache: only entries the cache holds change (to their
// new value, or out when the commit removed them); with a reset, entries the commit does not name
// go too. `value` gives what to cache for a dirty entry, nullopt for "remove".
template <class Cache, class Dirty, class Transform>
void applyToCache(Cache& cache, const Dirty& dirty, bool reset, Transform value) {
  // With no dirty entries there is nothing to update, except that a reset empties the whole cache.
  if (dirty.empty()) {
    if (reset) cache.removeAllObjects();
    return;
  }
  using Key = typename Dirty::key_type;
  // The keys are collected first so the cache is only changed after its enumeration ends. Entries
  // the cache does not hold are never added.
  std::vector<Key> keys;
  cache.enumerateKeysWithBlock([&](const Key& key, bool&) { keys.push_back(key); });
  for (const Key& key : keys) {
    auto it = dirty.find(key);
    if (it == dirty.end()) {
      if (reset) cache.removeObjectForKey(key);
    } else if (auto v = value(it->second)) {
      cache.setObject(std::move(*v), key);
    } else {
      cache.removeObjectForKey(key);
    }
  }
}

}  // namespace

void DizEvozidizViewConnection::processChangeset(const platform::Value& extensionChangeset) {
  const auto part = extensionChangeset.as<DizViewInternalChangeset>();
  if (!part) return;
  // The connection takes its own copy, so the changeset's state, which other connections share, is
  // never touched.
  if (part->state) working_->state = part->state->copy();

  applyToCache(working_->mapCache, part->dirtyMaps, part->reset, [](const std::optional<std::string>& key) {
    return key;  // a rowid that left the view (nullopt) is dropped from the cache
  });
  // Each cache gets its own copy of a page, so a later edit in this connection leaves the
  // changeset and other caches unchanged.
  applyToCache(working_->pageCache, part->dirtyPages, part->reset,
               [](const DizEvozidizViewPagePtr& page) { return page ? std::optional(page->copy()) : std::nullopt; });
}

// ---- Notifications ----

const platform::ValueArray* DizEvozidizViewConnection::changeLog(const platform::NotificationPtr& notification) const {
  // The lookup path is userInfo, then "extensions", then the view's registered name, then
  // "changes". Anything other than an array there, such as a commit that did not touch this view,
  // gives null.
  if (!notification) return nullptr;
  const platform::Value& log = notification->userInfo()["extensions"][view_->registeredName()]["changes"];
  return log.isArray() ? &log.asArray() : nullptr;
}

bool DizEvozidizViewConnection::hasChangesForNotifications(
    const std::vector<platform::NotificationPtr>& notifications) const {
  for (const auto& n : notifications)
    if (const auto* log = changeLog(n); log && !log->empty()) return true;
  return false;
}

bool DizEvozidizViewConnection::hasChangesForGroup(const std::optional<std::string>& group,
                                                   const std::vector<platform::NotificationPtr>& notifications) const {
  // A group of nullopt never matches.
  if (!group) return false;
  return hasChangesForAnyGroups({*group}, notifications);
}

bool DizEvozidizViewConnection::hasChangesForAnyGroups(
    const std::set<std::string>& groups, const std::vector<platform::NotificationPtr>& notifications) const {
  if (groups.empty()) return false;
  for (const auto& n : notifications) {
    const auto* log = changeLog(n);
    if (!log) continue;
    for (const auto& entry : *log) {
      // A section change matches by its group. A row change matches by its original or its final
      // group, so a row moving between groups counts for both. Other entries are ignored.
      if (auto s = entry.as<DizEvozidizViewSectionChange>()) {
        if (groups.contains(s->group())) return true;
      } else if (auto r = entry.as<DizEvozidizViewRowChange>()) {
        if ((r->originalGroup() && groups.contains(*r->originalGroup())) ||
            (r->finalGroup() && groups.contains(*r->finalGroup())))
          return true;
      }
    }
  }
  return false;
}

std::size_t DizEvozidizViewConnection::numberOfRawChangesForNotifications(
    const std::vector<platform::NotificationPtr>& notifications) const {
  std::size_t n = 0;
  // Every entry counts, section changes included.
  for (const auto& notification : notifications)
    if (const auto* log = changeLog(notification)) n += log->size();
  return n;
}
