/*
 * Keeps a search-results view in step with a full-text search. A query's matching rowids are
 * gathered into a rowid set, along with snippets when the view keeps them. They are then merged
 * into a parent view's order, or grouped and sorted by the view's own blocks. Row hooks test a
 * single changed row against the current query and then update, move or remove it. Snippets live
 * in an SQLite table for persistent views and in a memory table otherwise. A search queue, held
 * only during performSearchWithQueue, lets a long search stop early and optionally roll back.
 */
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsViewTransaction.h"

#include <algorithm>
#include <unordered_set>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizStatementInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizMemoryTable.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"
#include "DizEvozidiz/Utilities/DizRowidSet.h"

using platform::Value;

namespace {

// File name that the two log macros below pass to DIZ_LOG_IN.
constexpr const char* kSearchLogFile =
    "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsViewTransaction.cpp";
#define DIZ_SEARCH_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kSearchLogFile, __VA_ARGS__)
#define DIZ_SEARCH_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kSearchLogFile, __VA_ARGS__)

// How often a long search asks its queue whether to stop.
constexpr std::uint64_t kMatchesBetweenStopChecks = 2500;
// In mergeWithParent the stop check runs at parent positions 0, 500, 1000 and so on. In
// updateViewUsingBlocks it runs on the 500th, 1000th and later rows counted across both phases.
constexpr std::uint64_t kRowsBetweenStopChecks = 500;

// The persistent values of a search-results view.
constexpr const char* kViewClassVersionKey = "viewClassVersion";
// createIfNeeded reads and writes both keys in the persistent store. forgetFormerPersistentTables
// removes them when the view is no longer persistent.
constexpr const char* kSearchClassVersionKey = "searchResultViewClassVersion";

}  // namespace

// Lets a unique_ptr own a DizRowidSet and release it through DizRowidSetRelease, as ftsRowids_ and
// the copy in updateViewUsingBlocks do.
void DizEvozidizSearchResultsViewTransaction::RowidSetDeleter::operator()(DizRowidSet* set) const {
  DizRowidSetRelease(set);
}

DizEvozidizSearchResultsViewTransaction::DizEvozidizSearchResultsViewTransaction(
    DizEvozidizSearchResultsViewConnection::Ptr connection, DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionPart(std::move(connection), transaction) {
  // A non-persistent view with snippets takes its memory-table transaction here, so snippet reads
  // work on this transaction even if createSearchTables never runs on it. Persistent views use
  // prepared statements instead.
  if (!isPersistentView() && keepsSnippets())
    snippetTableTransaction_ = transaction->memoryTableTransaction(searchView().snippetTableName());
}

DizEvozidizSearchResultsViewTransaction::~DizEvozidizSearchResultsViewTransaction() = default;

std::shared_ptr<DizEvozidizFullTextSearchTransaction> DizEvozidizSearchResultsViewTransaction::fullTextSearch() {
  // Looks the extension up by the name in the view's configuration. The result is null if nothing
  // is registered under that name or it is another kind of extension.
  return std::dynamic_pointer_cast<DizEvozidizFullTextSearchTransaction>(
      databaseTransaction()->ext(searchView().fullTextSearchName()));
}

// Null when no parent view is configured, or when the registered extension is not a view.
DizEvozidizViewTransactionPtr DizEvozidizSearchResultsViewTransaction::parent() {
  const auto& name = searchView().parentViewName();
  if (!name) return nullptr;
  return std::dynamic_pointer_cast<DizEvozidizViewTransaction>(databaseTransaction()->ext(*name));
}

bool DizEvozidizSearchResultsViewTransaction::isGroupAllowed(const std::string& group) const {
  const auto& allowed = searchView().searchResultsOptions().allowedGroups;
  // With no allowed-groups filter, every group passes.
  return !allowed || allowed->isAllowed(group);
}

std::optional<std::string> DizEvozidizSearchResultsViewTransaction::query() const {
  return searchConnection().currentQuery();
}

// ---- Creating and opening ----

bool DizEvozidizSearchResultsViewTransaction::createSearchTables() {
  // Creates the view's own tables first, then the snippet table if snippets are kept. A missing
  // read-write transaction counts as failure.
  if (!createTables()) return false;
  if (!keepsSnippets()) return true;
  auto* rw = databaseReadWriteTransaction();
  if (!rw) return false;
  const std::string table = searchView().snippetTableName();
  if (isPersistentView()) {
    sqlite3* db = DizInternal(*rw->connection()).db;
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(table) +
                            " (\"rowid\" INTEGER PRIMARY KEY,  \"snippet\" CHAR );";
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (status != SQLITE_OK) {
      DIZ_SEARCH_LOG_ERROR("%@: %@ - Failed creating snippet table (%@): %d %s", "createTables", table, status,
                           sqlite3_errmsg(db));
      return false;
    }
    return true;
  }
  // Registers the table on the connection under the snippet table name, then keeps the transaction
  // that writes to it. A null transaction makes the whole step fail.
  if (!rw->connection()->registerMemoryTable(DizMemoryTable::make("NSNumber"), table)) {
    DIZ_SEARCH_LOG_ERROR("%@: %@ - Failed registering snippet memory table", "createTables");
    return false;
  }
  snippetTableTransaction_ = rw->memoryTableTransaction(table);
  return snippetTableTransaction_ != nullptr;
}

void DizEvozidizSearchResultsViewTransaction::forgetFormerPersistentTables() {
  // A stored view class version means this view was once persistent. Its old tables and persistent
  // keys are dropped so they don't outlive the switch to a non-persistent view.
  if (!getIntValue(nullptr, kViewClassVersionKey, true)) return;
  DizEvozidizSearchResultsView::dropTablesForRegisteredName(registeredName(), *databaseReadWriteTransaction(), true);
  for (const char* key : {kViewClassVersionKey, kSearchClassVersionKey, "versionTag", "query"})
    removeValueForExtensionKey(key, true);
}

bool DizEvozidizSearchResultsViewTransaction::createIfNeeded() {
  // The version tag and the skip flag come from the view's current configuration and are compared
  // with, or stored alongside, the persisted state below.
  const std::string tag = view()->versionTag();
  const bool skipPopulation = view()->options().skipInitialViewPopulation;
  // The query the view showed when it was last committed, so that a refill shows its results again.
  if (!searchConnection().currentQuery())
    searchConnection().setQuery(stringValueForExtensionKey("query", isPersistentView()), false);
  // A non-persistent view has no stored pages, so its tables are always created and filled, unless
  // population is skipped. The tag is kept in the non-persistent store.
  if (!isPersistentView()) {
    if (!createSearchTables()) return false;
    if (!skipPopulation && !populateView()) return false;
    setStringValue(tag, "versionTag", false);
    forgetFormerPersistentTables();
    return true;
  }
  // Persistent views fall into three cases: current class versions, an older stored version, or
  // nothing stored, meaning first creation.
  std::int32_t viewVersion = 0, searchVersion = 0;
  const bool hasViewVersion = getIntValue(&viewVersion, kViewClassVersionKey, true);
  const bool hasSearchVersion = getIntValue(&searchVersion, kSearchClassVersionKey, true);
  const std::optional<std::string> storedTag = stringValueForExtensionKey("versionTag", true);
  // The tables are already current, so the view refills only when the version tag changed. Both
  // optionals compare equal only if both hold the same text.
  if (hasViewVersion && viewVersion == DizEvozidizView::kClassVersion && hasSearchVersion &&
      searchVersion == DizEvozidizSearchResultsView::kSearchResultViewClassVersion) {
    if (storedTag != tag && !populateView()) return false;
  } else if (hasViewVersion) {
    if (viewVersion != DizEvozidizView::kClassVersion) dropTablesForOldClassVersion(viewVersion);
    if (!createSearchTables() || !populateView()) return false;
  } else {
    if (!createSearchTables()) return false;
    if (!skipPopulation && !populateView()) return false;
  }
  // Versions and tag are written only after creation and population succeed. An earlier failure
  // returns first, leaving the old values so the next open retries.
  if (!hasViewVersion || viewVersion != DizEvozidizView::kClassVersion)
    setIntValue(DizEvozidizView::kClassVersion, kViewClassVersionKey, true);
  if (!hasSearchVersion || searchVersion != DizEvozidizSearchResultsView::kSearchResultViewClassVersion)
    setIntValue(DizEvozidizSearchResultsView::kSearchResultViewClassVersion, kSearchClassVersionKey, true);
  if (storedTag != tag) setStringValue(tag, "versionTag", true);
  return true;
}

bool DizEvozidizSearchResultsViewTransaction::prepareIfNeeded() {
  // Read first: a view whose stored pages must be rebuilt is filled from this query.
  if (!searchConnection().currentQuery())
    searchConnection().setQuery(stringValueForExtensionKey("query", isPersistentView()), false);
  // The base class decides whether pages need rebuilding. Its refill reaches populateView, which
  // reads the query restored just above.
  return DizEvozidizViewTransaction::prepareIfNeeded();
}

void DizEvozidizSearchResultsViewTransaction::flushPendingChangesToExtensionTables() {
  // Snippet memory-table changes are committed with the database transaction. The query is written
  // only when it changed, and a cleared query is stored as an empty string.
  assertOnConnectionQueue();
  if (snippetTableTransaction_) snippetTableTransaction_->commit();
  if (searchConnection().queryChanged())
    setStringValue(searchConnection().currentQuery().value_or(std::string()), "query", isPersistentView());
  DizEvozidizViewTransaction::flushPendingChangesToExtensionTables();
}

void DizEvozidizSearchResultsViewTransaction::didRollbackTransaction() {
  // Drops uncommitted snippet memory-table changes along with the view's own rollback.
  if (snippetTableTransaction_) snippetTableTransaction_->rollback();
  DizEvozidizViewTransaction::didRollbackTransaction();
}

void DizEvozidizSearchResultsViewTransaction::setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr grouping,
                                                                           DizEvozidizViewSorting::Ptr sorting,
                                                                           std::optional<std::string> versionTag) {
  // In parent mode the rows follow the parent's grouping and sorting, so this call throws rather
  // than reaching the base class.
  if (isParentMode())
    throw platform::Exception(
        std::string(DizEvozidizExceptionName), "Method not available.",
        Value::dictionary({{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
                            "DizEvozidizSearchResultsView is configured to use a parentView. You may change the "
                            "groupingBlock/sortingBlock of the parentView, but you cannot change the configuration of "
                            "the DizEvozidizSearchResultsView like this."}}));
  DizEvozidizViewTransaction::setGroupingSortingVersionTag(std::move(grouping), std::move(sorting),
                                                           std::move(versionTag));
}

// ---- Searching ----

bool DizEvozidizSearchResultsViewTransaction::shouldStop() {
  // Without a queue, as in a plain performSearchFor call, a search never stops early. The null
  // argument asks no rollback question.
  return searchQueue_ && searchQueue_->shouldAbortSearchInProgressAndRollback(nullptr);
}

void DizEvozidizSearchResultsViewTransaction::performSearchFor(const std::string& query) {
  // Needs a read-write transaction. The query is stored as changed, so the flush persists it.
  if (!requireReadWrite("performSearchFor:")) return;
  searchConnection().setQuery(query, true);
  pages();  // a state to work on
  // The snippet map exists only for this search. keepRow and didInsertRowid read it, and resetting
  // it afterwards keeps later row hooks from using its snippets.
  if (keepsSnippets()) snippets_ = std::make_unique<std::unordered_map<std::int64_t, std::string>>();
  repopulateFtsRowidsAndSnippets();
  // Parent mode merges the matches into the parent's order. Otherwise the view's own blocks group
  // and sort them.
  if (isParentMode())
    mergeWithParent();
  else
    updateViewUsingBlocks();
  snippets_.reset();
}

void DizEvozidizSearchResultsViewTransaction::performSearchWithQueue(DizEvozidizSearchQueue& queue) {
  if (!requireReadWrite("performSearchWithQueue:")) return;
  // Holding clears searchQueue_ on every exit, including the early return for an empty queue and
  // any exception. After this call, shouldStop no longer reaches the queue.
  struct Holding {
    DizEvozidizSearchQueue*& slot;
    ~Holding() { slot = nullptr; }
  } holding{searchQueue_};
  searchQueue_ = &queue;
  // No query from the queue means nothing to search.
  const std::optional<std::string> query = queue.flushQueue();
  if (!query) return;
  performSearchFor(*query);
  bool rollback = false;
  // The queue is asked once more after the search. The transaction rolls back only when the queue
  // both aborts and asks for rollback, which undoes the partial changes.
  if (queue.shouldAbortSearchInProgressAndRollback(&rollback) && rollback) databaseReadWriteTransaction()->rollback();
}

void DizEvozidizSearchResultsViewTransaction::repopulateFtsRowidsAndSnippets() {
  // The set is kept between searches and emptied rather than reallocated.
  if (!ftsRowids_)
    ftsRowids_.reset(DizRowidSetCreate(0));
  else
    DizRowidSetRemoveAll(ftsRowids_.get());
  auto fts = fullTextSearch();
  const std::optional<std::string> query = searchConnection().currentQuery();
  // No full-text extension, no query or an empty query leaves the set empty. populateView then
  // keeps the view empty, and a merge or update removes every row.
  if (!fts || !query || query->empty()) return;
  std::uint64_t matches = 0;
  // Example: matches counts 1 to 2500, then resets to 0 and asks shouldStop. The queue is
  // consulted after the 2500th, 5000th and later matches, and setting stop ends the enumeration.
  auto countAndCheck = [&](bool& stop) {
    if (++matches == kMatchesBetweenStopChecks) {
      matches = 0;
      if (shouldStop()) stop = true;
    }
  };
  // SQLite's own search for the matches stops too when a stop is asked meanwhile.
  DizEvozidizFullTextSearchTransaction::InterruptCheck interrupt;
  // Copies the queue pointer into the interrupt, which is set only while a search holds a queue.
  // Without one, the enumeration is never interrupted.
  if (DizEvozidizSearchQueue* queue = searchQueue_)
    interrupt = [queue] { return queue->shouldAbortSearchInProgressAndRollback(nullptr); };
  // A refused query (logged by the full-text search) shows no results.
  if (keepsSnippets()) {
    (void)fts->enumerateRowidsMatching(
        *query, searchView().snippetOptions().get(),
        [&](const std::string& snippet, std::int64_t rowid, bool& stop) {
          // A snippet is recorded only if the caller has set up the map.
          DizRowidSetAdd(ftsRowids_.get(), rowid);
          if (snippets_) (*snippets_)[rowid] = snippet;
          countAndCheck(stop);
        },
        interrupt);
  } else {
    (void)fts->enumerateRowidsMatching(
        *query,
        [&](std::int64_t rowid, bool& stop) {
          DizRowidSetAdd(ftsRowids_.get(), rowid);
          countAndCheck(stop);
        },
        interrupt);
  }
}

bool DizEvozidizSearchResultsViewTransaction::populateView() {
  // Clears every row, which also clears snippets through didRemoveAllRowids, then fills the view
  // from scratch. With no matches it stays empty, and the result is always true.
  removeAllRowids();
  pages();  // a state to fill
  if (keepsSnippets()) snippets_ = std::make_unique<std::unordered_map<std::int64_t, std::string>>();
  repopulateFtsRowidsAndSnippets();
  if (DizRowidSetCount(ftsRowids_.get()) > 0) {
    if (isParentMode())
      mergeWithParent();
    else
      updateViewUsingBlocks();
  }
  snippets_.reset();
  return true;
}

void DizEvozidizSearchResultsViewTransaction::keepRow(std::int64_t rowid, const std::string& group,
                                                      std::uint64_t index) {
  // For a row that stays at index, its snippet is replaced by the one from this search, or removed
  // if the map has none. A snippet change is then recorded at that index. Without snippets nothing
  // is recorded.
  if (!keepsSnippets()) return;
  std::optional<std::string> snippet;
  if (snippets_)
    if (auto it = snippets_->find(rowid); it != snippets_->end()) snippet = it->second;
  updateSnippet(snippet, rowid);
  working().changes.push_back(DizEvozidizViewRowChange::updateCollectionKey(
      databaseTransaction()->collectionKeyForRowid(rowid), group, index, DizViewChangedSnippet));
}

void DizEvozidizSearchResultsViewTransaction::mergeWithParent() {
  // Walks each allowed parent group in the parent's order, keeping, inserting or removing this
  // view's rows so they match the parent's rows that are in ftsRowids_.
  if (shouldStop()) return;
  auto parentView = parent();
  if (!parentView) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // leftOver starts as all of this view's groups. Every allowed group the parent still has is
  // struck off, and what remains is emptied at the end.
  std::vector<std::string> leftOver = allGroups();
  // Rows taken out of the view ahead of the merge's position (they sat elsewhere).
  std::unordered_set<std::int64_t> gone;
  for (const auto& group : parentView->allGroups()) {
    // A disallowed group stays in leftOver, so any rows this view holds in it are removed.
    if (!isGroupAllowed(group)) continue;
    leftOver.erase(std::remove(leftOver.begin(), leftOver.end(), group), leftOver.end());
    std::vector<std::int64_t> parentRows, ownRows;
    // Both groups are copied out first because the loop below changes this view while walking
    // them.
    parentView->enumerateRowidsInGroup(group, 0,
                                       [&](std::int64_t r, std::uint64_t, bool&) { parentRows.push_back(r); });
    enumerateRowidsInGroup(group, 0, [&](std::int64_t r, std::uint64_t, bool&) { ownRows.push_back(r); });
    // The view's rows of the group from the merge's position on are ownRows[next...], less `gone`;
    // every change is made at `index`, so the two walk forward together.
    std::size_t next = 0;
    std::uint64_t index = 0;
    auto existing = [&]() -> std::optional<std::int64_t> {
      while (next < ownRows.size() && gone.contains(ownRows[next])) ++next;
      return next < ownRows.size() ? std::optional<std::int64_t>(ownRows[next]) : std::nullopt;
    };
    std::uint64_t position = 0;
    // Example: the parent holds A, B, C, the view holds B, C, and A and C match. A is not current
    // B and matches, so it is inserted at 0 and index becomes 1. B equals current but fails to
    // match, so it is removed at 1. C is kept at 1, giving A, C.
    for (std::int64_t p : parentRows) {
      // A stop leaves the view partly merged.
      if (position++ % kRowsBetweenStopChecks == 0 && shouldStop()) return;
      const bool matches = DizRowidSetContains(ftsRowids_.get(), p);
      const std::optional<std::int64_t> current = existing();
      if (current == p) {
        ++next;
        if (matches) {
          keepRow(p, group, index++);
        } else {
          // A removal leaves index unchanged, because the next row moves into that slot.
          pages().removeRowidAtIndex(p, t.collectionKeyForRowid(p), index, group);
        }
      } else if (matches) {
        auto ck = t.collectionKeyForRowid(p);
        // A rowid with no collection key is skipped.
        if (!ck) continue;
        // A row held elsewhere (another group, or out of the parent's order) goes before it comes in
        // here: a view never holds a row twice.
        if (containsRowid(p)) {
          // Adding the row to gone makes existing() skip its old entry further along in ownRows,
          // in this group or a later one.
          gone.insert(p);
          pages().removeRowid(p, ck);
        }
        insertRowAtIndex(p, ck, group, index++);
      }
    }
    // What is left no longer sits in this group of the parent.
    while (auto current = existing()) {
      ++next;
      // Each removal happens at the same index because the rows after it shift down.
      pages().removeRowidAtIndex(*current, t.collectionKeyForRowid(*current), index, group);
    }
    if (shouldStop()) return;
  }
  // Groups the parent no longer has, or that are not allowed, are emptied in one step.
  for (const auto& group : leftOver) pages().removeAllRowidsInGroup(group);
}

void DizEvozidizSearchResultsViewTransaction::updateViewUsingBlocks() {
  // Without a parent, the view's rows are first kept or dropped by match. Only matches not already
  // shown are then grouped and sorted in.
  if (shouldStop()) return;
  // Works on a copy. Rows already shown are struck from it, leaving only new rows, while
  // ftsRowids_ stays whole for later use.
  std::unique_ptr<DizRowidSet, RowidSetDeleter> toPlace(DizRowidSetCopy(ftsRowids_.get()));
  DizEvozidizReadTransaction& t = *databaseTransaction();
  std::uint64_t processed = 0;
  // One counter spans both phases, so the queue is asked on every 500th row overall.
  auto timeToStop = [&] { return ++processed % kRowsBetweenStopChecks == 0 && shouldStop(); };
  // Rows already shown: they stay (with their new snippet) or go.
  for (const auto& group : allGroups()) {
    std::vector<std::int64_t> rows;
    enumerateRowidsInGroup(group, 0, [&](std::int64_t r, std::uint64_t, bool&) { rows.push_back(r); });
    std::uint64_t index = 0;
    for (std::int64_t r : rows) {
      if (timeToStop()) return;
      if (DizRowidSetContains(toPlace.get(), r)) {
        keepRow(r, group, index++);
        DizRowidSetRemove(toPlace.get(), r);
      } else {
        pages().removeRowidAtIndex(r, t.collectionKeyForRowid(r), index, group);
      }
    }
    if (shouldStop()) return;
  }
  // New matches, grouped and sorted in.
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  viewConnection()->getGroupingSorting(&grouping, &sorting);
  // Without both blocks no new rows are placed, though the shown rows have already been pruned
  // above.
  if (!grouping || !sorting) return;
  const auto& allowed = view()->allowedCollections();
  // Object and metadata are loaded only if either block needs them.
  const bool needsObject = grouping->needsObject() || sorting->needsObject();
  const bool needsMetadata = grouping->needsMetadata() || sorting->needsMetadata();
  DizRowidSetEnumerate(toPlace.get(), [&](std::int64_t rowid, bool& stop) {
    if (timeToStop()) {
      stop = true;
      return;
    }
    DizCollectionKeyPtr ck = t.collectionKeyForRowid(rowid);
    // Rows with no collection key, or in a collection that is not allowed, are left out.
    if (!ck || (allowed && !allowed->isAllowed(ck->collection()))) return;
    const Value object = needsObject ? t.objectForCollectionKey(ck, rowid) : Value();
    const Value metadata = needsMetadata ? t.metadataForCollectionKey(ck, rowid) : Value();
    // A null group from the grouping block leaves the row out. Otherwise placeRow inserts it with
    // object and metadata flagged as changed.
    const auto group = grouping->block()(t, DizViewRow{ck->collection(), ck->key(), object, metadata});
    if (group) placeRow(rowid, ck, object, metadata, *group, DizViewChangedObject | DizViewChangedMetadata, true);
  });
}

void DizEvozidizSearchResultsViewTransaction::viewDidRepopulate(const std::string& name, std::uint64_t flags) {
  // Needs a read-write transaction, then acts only on the configured parent's notice and logs a
  // warning otherwise.
  if (!requireReadWrite("view:didRepopulateWithFlags:")) return;
  if (!isParentMode() || name != *searchView().parentViewName()) {
    DIZ_SEARCH_LOG_WARN("%@: %@ - Method inappropriately invoked. Doesn't match parentViewName.",
                        "view:didRepopulateWithFlags:");
    return;
  }
  // When the parent's grouping or sorting changed, the view is repopulated with the parent's
  // configuration. Otherwise the matches are rebuilt and merged into the parent's new contents.
  if (flags & kDizViewRepopulateGroupingSorting) {
    repopulateWithGroupingSortingOf(parent());
  } else {
    if (keepsSnippets()) snippets_ = std::make_unique<std::unordered_map<std::int64_t, std::string>>();
    repopulateFtsRowidsAndSnippets();
    mergeWithParent();
    snippets_.reset();
  }
  // Dependent views get the same flags after this view has caught up.
  notifyDependentsOfRepopulation(flags);
}

// ---- Row hooks ----

void DizEvozidizSearchResultsViewTransaction::placeInParentOrder(std::int64_t rowid,
                                                                 const DizCollectionKeyPtr& collectionKey,
                                                                 const std::string& group, std::uint64_t changes) {
  // Puts a matching row where the parent's order says, within group. A row that already sits
  // between the right neighbours is only reported as updated.
  auto parentView = parent();
  if (!parentView) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // Returns a row's index in the parent only if the parent holds it in this same group. The row
  // being placed uses the passed collection key.
  auto parentIndex = [&](std::int64_t r) -> std::optional<std::uint64_t> {
    auto ck = r == rowid ? collectionKey : t.collectionKeyForRowid(r);
    std::string g;
    std::uint64_t i = 0;
    if (ck && parentView->getGroup(&g, &i, ck->key(), ck->collection()) && g == group) return i;
    return std::nullopt;
  };
  const std::optional<std::uint64_t> target = parentIndex(rowid);
  // If the parent doesn't hold the row in this group, nothing is placed.
  if (!target) return;
  std::string currentGroup;
  std::uint64_t currentIndex = 0;
  if (getGroup(&currentGroup, &currentIndex, collectionKey->key(), collectionKey->collection())) {
    if (currentGroup == group) {
      // Still between its neighbours in the parent's order: an update in place.
      std::int64_t neighbour = 0;
      // A neighbour the parent lacks in the group compares as nullopt. It passes the earlier-than
      // test because nullopt is less than any value, but fails the later-than test, which forces a
      // move.
      const bool afterPrevious =
          currentIndex == 0 || !getRowid(&neighbour, currentIndex - 1, group) || parentIndex(neighbour) < target;
      const bool beforeNext = !getRowid(&neighbour, currentIndex + 1, group) || parentIndex(neighbour) > target;
      if (afterPrevious && beforeNext) {
        working().changes.push_back(
            DizEvozidizViewRowChange::updateCollectionKey(collectionKey, group, currentIndex, changes));
        return;
      }
    }
    // A row in another group, or out of order, is taken out before being inserted again.
    pages().removeRowid(rowid, collectionKey);
  }
  // The first row of the group that the parent puts after this one.
  std::uint64_t lo = 0, hi = numberOfItemsInGroup(group);
  // Example: the parent indexes of the group's rows are 2, 5 and 9, with target 6. mid=1 gives 5,
  // so lo=2. mid=2 gives 9, so hi=2, and the row goes in at 2. Rows with no parent index count as
  // after it.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::int64_t r = 0;
    const auto i = getRowid(&r, mid, group) ? parentIndex(r) : std::nullopt;
    if (!i || *i > *target)
      hi = mid;
    else
      lo = mid + 1;
  }
  insertRowAtIndex(rowid, collectionKey, group, lo);
}

void DizEvozidizSearchResultsViewTransaction::refreshRow(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                         const Value* object, const Value* metadata,
                                                         std::uint64_t changes, bool isInsert) {
  // Decides a changed row's group and whether it matches the query, then places, updates or
  // removes it. Every handle* hook below goes through here.
  DizEvozidizReadTransaction& t = *databaseTransaction();
  Value o = object ? *object : Value(), m = metadata ? *metadata : Value();
  bool haveObject = object != nullptr, haveMetadata = metadata != nullptr;
  // Loads the object or metadata only when wanted and not already passed in or fetched.
  auto fetch = [&](bool wantObject, bool wantMetadata) {
    if (wantObject && !haveObject) o = t.objectForCollectionKey(collectionKey, rowid), haveObject = true;
    if (wantMetadata && !haveMetadata) m = t.metadataForCollectionKey(collectionKey, rowid), haveMetadata = true;
  };
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  std::optional<std::string> group;
  // Parent mode takes the group from the parent, and a disallowed group counts as none.
  if (isParentMode()) {
    if (auto parentView = parent()) group = parentView->groupForRowid(rowid);
    if (group && !isGroupAllowed(*group)) group.reset();
  } else {
    const auto& allowed = view()->allowedCollections();
    viewConnection()->getGroupingSorting(&grouping, &sorting);
    // Only rows in allowed collections are grouped. The grouping block gets the object and
    // metadata only if it asked for them.
    if (grouping && sorting && (!allowed || allowed->isAllowed(collectionKey->collection()))) {
      fetch(grouping->needsObject(), grouping->needsMetadata());
      group = grouping->block()(t, DizViewRow{collectionKey->collection(), collectionKey->key(), o, m});
    }
  }
  std::optional<std::string> snippet;
  bool matches = false;
  const std::optional<std::string> query = searchConnection().currentQuery();
  // Matching is tested only for a row that has a group under a non-empty query. In the snippet
  // form, returning a snippet means the row matches.
  if (group && query && !query->empty()) {
    if (auto fts = fullTextSearch()) {
      if (keepsSnippets()) {
        snippet = fts->rowidMatches(rowid, *query, searchView().snippetOptions().get());
        matches = snippet.has_value();
      } else {
        matches = fts->rowidMatches(rowid, *query);
      }
    }
  }
  if (!group || !matches) {
    // An inserted row isn't in the view yet, so there's nothing to remove.
    if (!isInsert) pages().removeRowid(rowid, collectionKey);
    return;
  }
  if (isParentMode()) {
    placeInParentOrder(rowid, collectionKey, *group, changes);
  } else {
    // Sorting may need values that grouping didn't, so fetch fills in only what is still missing.
    fetch(sorting->needsObject(), sorting->needsMetadata());
    placeRow(rowid, collectionKey, o, m, *group, changes, isInsert);
  }
  // After the placement: a row that moved was taken out (with its old snippet) and put back.
  if (keepsSnippets()) updateSnippet(snippet, rowid);
}

void DizEvozidizSearchResultsViewTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                                 const Value& metadata, std::int64_t rowid) {
  // A new row passes both values and both change flags, with isInsert true so nothing is removed
  // when it fails to match.
  refreshRow(rowid, ck, &object, &metadata, DizViewChangedObject | DizViewChangedMetadata, true);
}

void DizEvozidizSearchResultsViewTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                                 const Value& metadata, std::int64_t rowid) {
  refreshRow(rowid, ck, &object, &metadata, DizViewChangedObject | DizViewChangedMetadata, false);
}

void DizEvozidizSearchResultsViewTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                                  std::int64_t rowid) {
  // Only the object changed. Metadata is read from the database only if grouping or sorting needs
  // it.
  refreshRow(rowid, ck, &object, nullptr, DizViewChangedObject, false);
}

void DizEvozidizSearchResultsViewTransaction::handleReplaceMetadata(const Value& metadata,
                                                                    const DizCollectionKeyPtr& ck, std::int64_t rowid) {
  // Only the metadata changed, so only the metadata flag is reported.
  refreshRow(rowid, ck, nullptr, &metadata, DizViewChangedMetadata, false);
}

void DizEvozidizSearchResultsViewTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                                std::int64_t rowid) {
  // A touch passes no values, so they are loaded only if a block needs them.
  refreshRow(rowid, ck, nullptr, nullptr, DizViewChangedObject, false);
}

void DizEvozidizSearchResultsViewTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                                  std::int64_t rowid) {
  refreshRow(rowid, ck, nullptr, nullptr, DizViewChangedMetadata, false);
}

void DizEvozidizSearchResultsViewTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                             std::int64_t rowid) {
  refreshRow(rowid, ck, nullptr, nullptr, DizViewChangedObject | DizViewChangedMetadata, false);
}

// ---- Snippets ----

void DizEvozidizSearchResultsViewTransaction::noteSnippetFailure(const char* step) {
  // Records the failed snippet write on the read-write transaction. A read-only transaction
  // records nothing.
  if (auto* rw = databaseReadWriteTransaction())
    rw->noteFailedWrite("search results " + registeredName() + ": " + step);
}

std::optional<std::string> DizEvozidizSearchResultsViewTransaction::snippetForKey(std::string_view key,
                                                                                  std::string_view collection) {
  // No snippet when the view keeps none, or when the key has no rowid in the collection.
  if (!keepsSnippets()) return std::nullopt;
  std::int64_t rowid = 0;
  if (!databaseTransaction()->getRowid(&rowid, key, collection)) return std::nullopt;
  if (!isPersistentView()) {
    if (!snippetTableTransaction_) return std::nullopt;
    const Value v = snippetTableTransaction_->objectForKey(Value(rowid));
    // Only a string value counts as a snippet.
    return v.isString() ? std::optional<std::string>(v.asString()) : std::nullopt;
  }
  auto s = searchConnection().snippetStatement(DizSearchResultsStatement::kSnippetGet);
  if (!s) return std::nullopt;
  s.bindInt64(1, rowid);
  std::optional<std::string> snippet;
  const DizStepResult result = s.step();
  if (result.isRow()) {
    // A NULL column and a missing row both give no snippet. A step error is logged and also gives
    // none.
    if (s.columnType(0) != SQLITE_NULL) snippet.emplace(s.columnText(0));
  } else if (result.isError()) {
    DIZ_SEARCH_LOG_ERROR("%@: Error executing 'snippetTable_getForRowidStatement': %d %s", result.code,
                         result.message.c_str());
  }
  return snippet;
}

void DizEvozidizSearchResultsViewTransaction::updateSnippet(const std::optional<std::string>& snippet,
                                                            std::int64_t rowid) {
  // The memory table stores the snippet under the rowid, and no snippet deletes that entry.
  if (!isPersistentView()) {
    if (!snippetTableTransaction_) return;
    if (snippet)
      snippetTableTransaction_->setObject(Value(*snippet), Value(rowid));
    else
      snippetTableTransaction_->removeObjectForKey(Value(rowid));
    return;
  }
  const char* name = snippet ? "snippetTable_setForRowidStatement" : "snippetTable_removeForRowidStatement";
  auto s = searchConnection().snippetStatement(snippet ? DizSearchResultsStatement::kSnippetSet
                                                       : DizSearchResultsStatement::kSnippetRemove);
  // A statement that can't be had is recorded as a failed write rather than being logged.
  if (!s) return noteSnippetFailure(name);
  s.bindInt64(1, rowid);
  // Parameter 2 is bound only for the set statement. The remove statement takes just the rowid.
  if (snippet) s.bindText(2, *snippet);
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_SEARCH_LOG_ERROR("%@: Error executing '%s': %d %s", name, result.code, result.message.c_str());
    noteSnippetFailure(name);
  }
}

void DizEvozidizSearchResultsViewTransaction::removeSnippets(const std::vector<std::int64_t>& rowids) {
  // An empty list does nothing. The memory table removes all keys in one call.
  if (rowids.empty()) return;
  if (!isPersistentView()) {
    if (!snippetTableTransaction_) return;
    std::vector<Value> keys;
    keys.reserve(rowids.size());
    for (std::int64_t rowid : rowids) keys.emplace_back(rowid);
    snippetTableTransaction_->removeObjectsForKeys(keys);
    return;
  }
  sqlite3* db = DizInternal(*databaseTransaction()->connection()).db;
  // Deletes the rowids' snippet rows. The error callback logs whether the failure came while
  // preparing or executing, and records a failed write.
  DizEvozidizRunForRowids(db, "DELETE FROM " + DizEvozidiz::quotedIdentifier(searchView().snippetTableName()), rowids,
                          {}, [&](bool preparing, int status, const std::string&) {
                            DIZ_SEARCH_LOG_ERROR("%@: Error %s removeSnippets statement: %d %s",
                                                 preparing ? "creating" : "executing", status, sqlite3_errmsg(db));
                            noteSnippetFailure("removeSnippets");
                          });
}

void DizEvozidizSearchResultsViewTransaction::didInsertRowid(std::int64_t rowid, const DizCollectionKeyPtr&) {
  // A snippet is written on insert only during a search, while the map exists. Inserts from row
  // hooks get their snippet from refreshRow.
  if (!keepsSnippets() || !snippets_) return;
  auto it = snippets_->find(rowid);
  updateSnippet(it != snippets_->end() ? std::optional<std::string>(it->second) : std::nullopt, rowid);
}

void DizEvozidizSearchResultsViewTransaction::didRemoveRowid(std::int64_t rowid, const DizCollectionKeyPtr&) {
  // A removed row loses its snippet.
  if (keepsSnippets()) updateSnippet(std::nullopt, rowid);
}

void DizEvozidizSearchResultsViewTransaction::didRemoveRowids(const std::vector<std::int64_t>& rowids,
                                                              const std::vector<DizCollectionKeyPtr>*) {
  // Several removed rows lose their snippets in one batch.
  if (keepsSnippets()) removeSnippets(rowids);
}

void DizEvozidizSearchResultsViewTransaction::didRemoveAllRowids() {
  // Clearing the view clears every snippet, either in the memory table or through the remove-all
  // statement.
  if (!keepsSnippets()) return;
  if (!isPersistentView()) {
    if (snippetTableTransaction_) snippetTableTransaction_->removeAllObjects();
    return;
  }
  auto s = searchConnection().snippetStatement(DizSearchResultsStatement::kSnippetRemoveAll);
  if (!s) return noteSnippetFailure("snippetTable_removeAllStatement");
  const DizStepResult result = s.run();
  if (!result.isDone()) {
    DIZ_SEARCH_LOG_ERROR("%@: %@ (%@): Error in snippetTable_removeAllStatement: %d %s", "didRemoveAllRowids",
                         registeredName(), result.code, result.message.c_str());
    noteSnippetFailure("snippetTable_removeAllStatement");
  }
}
