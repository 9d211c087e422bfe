/*
 * Keeps a view's rows as ordered pages of rowids per group, working on the connection's working
 * set and a backend for stored data. Each read looks first at the transaction's dirty maps and
 * pages, then the caches, then the backend, and fills the caches on the way. Placement
 * binary-searches the group with a row comparison, inserts into a page, and keeps the state's page
 * counts, the change log, the dirty pages and the rowid-to-page maps in step. Oversized pages are
 * split into neighbours or new pages, and empty ones are dropped by cleanupPages before
 * enumeratePageWrites and enumerateLinkWrites hand the writes over. buildState rebuilds each
 * group's page order from stored descriptors chained by prevPageKey.
 */
#include <algorithm>
#include <string_view>

#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"
#include "platform/system/crypto.h"

// ---- Working set and backend defaults ----

void DizViewWorkingSet::clearTransactionChanges() {
  // Fresh containers rather than clear(): after a large transaction a cleared hash map keeps its
  // bucket array, which every later clear and every copy into a changeset would walk again.
  dirtyMaps = {};
  dirtyPages = {};
  dirtyLinks = {};
  changes = {};
  mutatedGroups.clear();
  reset = false;
  mapsFlushed = false;
}

// The default makes one lookup per rowid. Rowids with no stored page key are left out of the
// result.
std::unordered_map<std::int64_t, std::string> DizViewPageBackend::storedPageKeysForRowids(
    const std::vector<std::int64_t>& rowids) {
  std::unordered_map<std::int64_t, std::string> found;
  for (std::int64_t rowid : rowids)
    if (auto key = storedPageKeyForRowid(rowid)) found.emplace(rowid, std::move(*key));
  return found;
}

// Each new page gets a random UUID string as its key.
std::string DizViewPageBackend::generatePageKey() { return platform::UUID::random().uuidString(); }
// The defaults below do nothing; a backend overrides the ones it needs.
void DizViewPageBackend::notePageUnavailable(const std::string&) {}
void DizViewPageBackend::didInsertRowid(std::int64_t, const DizCollectionKeyPtr&) {}
void DizViewPageBackend::didRemoveRowid(std::int64_t, const DizCollectionKeyPtr&) {}
void DizViewPageBackend::didRemoveRowids(const std::vector<std::int64_t>&, const std::vector<DizCollectionKeyPtr>*) {}
void DizViewPageBackend::didRemoveAllRowids() {}

// ---- Reading ----

std::optional<std::string> DizViewPages::pageKeyForRowid(std::int64_t rowid) {
  // A dirty entry wins even when it is nullopt, meaning the rowid left the view in this
  // transaction, and the cache is not consulted.
  if (auto it = w_.dirtyMaps.find(rowid); it != w_.dirtyMaps.end()) return it->second;
  if (auto* cached = w_.mapCache.objectForKey(rowid)) return *cached;
  auto stored = backend_.storedPageKeyForRowid(rowid);
  // The absence (nullopt) is cached too, so asking again for a rowid outside the view does not
  // reach the backend.
  w_.mapCache.setObject(stored, rowid);
  return stored;
}

// Groups the rowids by page key and replaces `rowids` with those that were found. For example,
// rowids [1, 2, 3] with dirty 3 → "P", cached 2 → nullopt and 1 stored in "Q" give {"P": {3}, "Q":
// {1}} and rowids [3, 1]. Results read from the backend are not put into the map cache. Rowids
// absent from keyMappings get a null key.
std::map<std::string, std::map<std::int64_t, DizCollectionKeyPtr>> DizViewPages::pageKeysForRowids(
    std::vector<std::int64_t>& rowids, const std::unordered_map<std::int64_t, DizCollectionKeyPtr>& keyMappings) {
  std::map<std::string, std::map<std::int64_t, DizCollectionKeyPtr>> result;
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> remaining;
  auto keyFor = [&](std::int64_t rowid) {
    auto it = keyMappings.find(rowid);
    return it == keyMappings.end() ? DizCollectionKeyPtr() : it->second;
  };
  for (auto it = rowids.rbegin(); it != rowids.rend(); ++it) {
    const std::int64_t rowid = *it;
    const std::optional<std::string>* known = nullptr;
    if (auto d = w_.dirtyMaps.find(rowid); d != w_.dirtyMaps.end())
      known = &d->second;
    else if (w_.mapCache.containsKey(rowid))
      known = w_.mapCache.objectForKey(rowid);
    if (!known) {
      remaining.push_back(rowid);
      continue;
    }
    if (!*known) continue;
    result[**known][rowid] = keyFor(rowid);
    found.push_back(rowid);
  }
  if (!remaining.empty()) {
    for (auto& [rowid, pageKey] : backend_.storedPageKeysForRowids(remaining)) {
      result[pageKey][rowid] = keyFor(rowid);
      found.push_back(rowid);
    }
  }
  rowids = std::move(found);
  return result;
}

DizEvozidizViewPagePtr DizViewPages::pageForPageKey(const std::string& pageKey) {
  // A page dropped in this transaction (null) is returned as null without reading the cache.
  if (auto it = w_.dirtyPages.find(pageKey); it != w_.dirtyPages.end()) return it->second;
  if (auto* cached = w_.pageCache.objectForKey(pageKey)) return *cached;
  auto page = backend_.storedPage(pageKey);
  // A page the backend lacks is not cached, so the next lookup asks the backend again.
  if (page) w_.pageCache.setObject(page, pageKey);
  return page;
}

std::optional<std::string> DizViewPages::groupForRowid(std::int64_t rowid) {
  auto pageKey = pageKeyForRowid(rowid);
  if (!pageKey) return std::nullopt;
  // This needs a state; the group comes from the state's page-key index.
  const std::string* group = w_.state->groupForPageKey(*pageKey);
  return group ? std::optional<std::string>(*group) : std::nullopt;
}

// The result is the page's start in the group plus the rowid's position in the page: a page
// starting at 100 with the rowid at position 5 gives 105. When the page is not in the group the
// result is 0.
std::uint64_t DizViewPages::indexForRowid(std::int64_t rowid, const std::string& group, const std::string& pageKey) {
  auto located = locatePage(group, pageKey);
  if (!located) return 0;
  std::size_t index = 0;
  if (auto page = pageForPageKey(pageKey)) page->getIndex(&index, rowid);
  return located->second + index;
}

// There is one more start than pages, and the last one is the group's total. For example, counts
// [3, 0, 2] give [0, 3, 3, 5].
std::vector<std::uint64_t> DizViewPages::pageStarts(const DizEvozidizViewState::PageList& pages) {
  std::vector<std::uint64_t> starts;
  starts.reserve(pages.size() + 1);
  std::uint64_t offset = 0;
  for (const auto& m : pages) {
    starts.push_back(offset);
    offset += m->count;
  }
  starts.push_back(offset);
  return starts;
}

std::optional<std::int64_t> DizViewPages::rowidAtGroupIndex(const DizEvozidizViewState::PageList& pages,
                                                            const std::vector<std::uint64_t>& starts,
                                                            std::uint64_t index,
                                                            std::vector<DizEvozidizViewPagePtr>* loaded) {
  // The last page starting at or before `index` holds it, unless `index` is past the end (pages of
  // count 0 start where the next one does and are never chosen).
  const auto next = std::upper_bound(starts.begin(), starts.end(), index);
  // With starts [0, 3, 3, 5], index 3 finds 5 at position 3, so i = 2 (the empty page 1 is
  // skipped) and the offset is 0. Index 5 finds nothing and gives none.
  if (next == starts.end() || next == starts.begin()) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(next - starts.begin()) - 1;
  DizEvozidizViewPagePtr page;
  // `loaded` holds one slot per page of the list and keeps each page fetched once across repeated
  // probes.
  if (loaded) {
    if (!(*loaded)[i]) (*loaded)[i] = pageForPageKey(pages[i]->pageKey);
    page = (*loaded)[i];
  } else {
    page = pageForPageKey(pages[i]->pageKey);
  }
  // The metadata count can exceed what the page actually holds; this guard returns none instead of
  // reading past the page.
  if (!page || index - starts[i] >= page->count()) return std::nullopt;
  return page->rowidAtIndex(index - starts[i]);
}

bool DizViewPages::getRowid(std::int64_t* rowid, std::uint64_t index, const std::string& group) {
  // An immutable state has precomputed starts for a binary search; otherwise the pages are walked
  // from the front.
  if (const auto* positions = pagePositions(group)) {
    const auto found = rowidAtGroupIndex(*w_.state->pagesMetadataForGroup(group), positions->starts, index);
    if (rowid) *rowid = found.value_or(0);
    return found.has_value();
  }
  const auto* pages = w_.state->pagesMetadataForGroup(group);
  std::uint64_t offset = 0;
  if (pages) {
    for (const auto& m : *pages) {
      if (m->count > 0 && index < offset + m->count) {
        auto page = pageForPageKey(m->pageKey);
        // A page that is missing or shorter than its metadata stops the walk, and the call returns
        // false.
        if (!page || index - offset >= page->count()) break;
        if (rowid) *rowid = page->rowidAtIndex(index - offset);
        return true;
      }
      offset += m->count;
    }
  }
  if (rowid) *rowid = 0;
  return false;
}

// The last non-empty page is read from the end, and the page must hold at least as many rowids as
// its metadata says.
bool DizViewPages::getLastRowid(std::int64_t* rowid, const std::string& group) {
  if (const auto* pages = w_.state->pagesMetadataForGroup(group)) {
    for (auto it = pages->rbegin(); it != pages->rend(); ++it) {
      if ((*it)->count == 0) continue;
      auto page = pageForPageKey((*it)->pageKey);
      if (!page || page->count() < (*it)->count) break;
      if (rowid) *rowid = page->rowidAtIndex((*it)->count - 1);
      return true;
    }
  }
  if (rowid) *rowid = 0;
  return false;
}

const DizViewPagePositions* DizViewPages::pagePositions(const std::string& group) {
  // Only an immutable state is indexed, because a mutable one changes during placement and would
  // leave the positions stale.
  if (!w_.state || !w_.state->isImmutable()) return nullptr;
  // The table is keyed to the state object: once processChangeset or a rollback replaces the
  // state, every group is rebuilt lazily on its next lookup.
  if (w_.pagePositionsState != w_.state) {
    w_.pagePositions.clear();
    w_.pagePositionsState = w_.state;
  }
  auto it = w_.pagePositions.find(group);
  if (it != w_.pagePositions.end()) return &it->second;
  const auto* pages = static_cast<const DizEvozidizViewState&>(*w_.state).pagesMetadataForGroup(group);
  if (!pages) return nullptr;
  DizViewPagePositions positions;
  positions.starts = pageStarts(*pages);
  for (std::size_t i = 0; i < pages->size(); ++i) positions.indexOfPageKey.emplace((*pages)[i]->pageKey, i);
  return &w_.pagePositions.emplace(group, std::move(positions)).first->second;
}

// Gives the page's index in the group and the group index of its first row.
std::optional<std::pair<std::size_t, std::uint64_t>> DizViewPages::locatePage(const std::string& group,
                                                                              const std::string& pageKey) {
  if (const auto* positions = pagePositions(group)) {
    auto it = positions->indexOfPageKey.find(pageKey);
    if (it == positions->indexOfPageKey.end()) return std::nullopt;
    return std::make_pair(it->second, positions->starts[it->second]);
  }
  const auto* pages = w_.state->pagesMetadataForGroup(group);
  if (!pages) return std::nullopt;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    if ((*pages)[i]->pageKey == pageKey) return std::make_pair(i, offset);
    offset += (*pages)[i]->count;
  }
  return std::nullopt;
}

// The group comes from the state's index, then that group's pages are searched in order.
DizEvozidizViewPageMetadataPtr DizViewPages::metadataForPageKey(const std::string& pageKey) {
  const std::string* group = w_.state->groupForPageKey(pageKey);
  if (!group) return nullptr;
  const auto* pages = w_.state->pagesMetadataForGroup(*group);
  if (!pages) return nullptr;
  for (const auto& m : *pages)
    if (m->pageKey == pageKey) return m;
  return nullptr;
}

// ---- Bookkeeping ----

void DizViewPages::markPageDirty(const std::string& pageKey, const DizEvozidizViewPagePtr& page) {
  // The same page object goes into the dirty pages and the cache, so a later read from either sees
  // further edits.
  w_.dirtyPages[pageKey] = page;
  w_.pageCache.setObject(page, pageKey);
}

void DizViewPages::mapRowid(std::int64_t rowid, const std::string& pageKey) {
  w_.dirtyMaps[rowid] = pageKey;
  w_.mapCache.setObject(pageKey, rowid);
}

void DizViewPages::unmapRowid(std::int64_t rowid) {
  // A nullopt in the dirty maps records the removal so the changeset carries it to other
  // connections, and lookups see it before the cache.
  w_.dirtyMaps[rowid] = std::nullopt;
  w_.mapCache.removeObjectForKey(rowid);
}

void DizViewPages::movedRowids(const DizEvozidizViewPage& page, std::size_t location, std::size_t length,
                               const std::string& pageKey) {
  // A split moves hundreds of rowids, more than the map cache keeps: each goes into the dirty maps,
  // which lookups read before the cache, and the cache only corrects the entries it holds.
  for (std::size_t i = location; i < location + length; ++i) {
    const std::int64_t rowid = page.rowidAtIndex(i);
    w_.dirtyMaps[rowid] = pageKey;
    // Only entries the cache already holds are corrected in place; nothing is added.
    if (auto* cached = w_.mapCache.objectForKey(rowid)) *cached = pageKey;
  }
}

// ---- Placement ----

void DizViewPages::insertRowid(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, const std::string& group,
                               const DizViewRowComparison& compare, std::uint64_t changes, bool isNew) {
  std::optional<std::string> existingPageKey;
  std::optional<std::uint64_t> existingIndex;
  // For a row that may already be in the view: in the same group its index is kept for the
  // in-place check below; in another group it is removed from there first, with the backend hook
  // skipped because the row stays in the view.
  if (!isNew) {
    existingPageKey = pageKeyForRowid(rowid);
    if (existingPageKey) {
      const std::string* existingGroup = w_.state->groupForPageKey(*existingPageKey);
      if (existingGroup && *existingGroup == group) {
        existingIndex = indexForRowid(rowid, group, *existingPageKey);
      } else if (existingGroup) {
        // The name is copied before the removal changes the state the pointer looks into.
        const std::string oldGroup = *existingGroup;
        removeRowidFromPage(rowid, collectionKey, *existingPageKey, oldGroup, true);
      }
    }
  }

  const auto* pages = w_.state->pagesMetadataForGroup(group);
  // When the group has no pages, a new group is made with one page.
  if (!pages || pages->empty()) {
    insertRowidInNewGroup(rowid, collectionKey, group);
    return;
  }
  std::uint64_t count = w_.state->countForGroup(group);

  // The group's pages do not change while the comparisons run: their starts are taken once (again
  // after a removal), and each page is looked up once (a search makes most of its comparisons in the
  // page it ends in).
  std::vector<std::uint64_t> starts;
  std::vector<DizEvozidizViewPagePtr> loaded;
  // An index with no rowid passes 0 to `compare`. A nullopt result means the row could not be
  // compared. An order of -1 means the row being placed sorts before the row compared with.
  auto compareAt = [&](std::uint64_t index) -> std::optional<int> {
    const auto& list = *w_.state->pagesMetadataForGroup(group);
    if (starts.empty()) {
      starts = pageStarts(list);
      loaded.assign(list.size(), nullptr);
    }
    return compare(rowidAtGroupIndex(list, starts, index, &loaded).value_or(0));
  };
  // The row of [lo, hi) nearest to `from` (itself first, then alternately below and above) that can
  // be compared with, and how the row being placed compares with it; none when no row there reads.
  struct Probe {
    std::uint64_t index;
    int order;
  };
  auto nearestReadable = [&](std::uint64_t from, std::uint64_t lo, std::uint64_t hi) -> std::optional<Probe> {
    // For example, with from = 5, lo = 3 and hi = 8, the probes run 5, 6, 4, 7, 3 and the loop
    // then ends.
    for (std::uint64_t distance = 0; from >= lo + distance || from + distance < hi; ++distance) {
      if (from + distance < hi)
        if (const std::optional<int> order = compareAt(from + distance)) return Probe{from + distance, *order};
      if (distance > 0 && from >= lo + distance)
        if (const std::optional<int> order = compareAt(from - distance)) return Probe{from - distance, *order};
    }
    return std::nullopt;
  };

  if (existingIndex) {
    // In order when it sorts after the nearest row below it that reads and before the nearest one
    // above it.
    const std::uint64_t e = *existingIndex;
    bool valid = true;
    if (e > 0)
      if (const std::optional<Probe> below = nearestReadable(e - 1, 0, e); below && below->order == -1) valid = false;
    if (valid && e + 1 < count)
      if (const std::optional<Probe> above = nearestReadable(e + 1, e + 1, count); above && above->order == 1)
        valid = false;
    if (valid) {
      // The row keeps its place, and only an update at its index is recorded.
      w_.changes.push_back(DizEvozidizViewRowChange::updateCollectionKey(collectionKey, group, e, changes));
      return;
    }
    // The row is removed and placed again. The cached starts and pages then describe the old
    // layout, so they are dropped, and the group has one row fewer.
    removeRowidFromPage(rowid, collectionKey, *existingPageKey, group, true);
    starts.clear();
    loaded.clear();
    --count;
  }

  // This shortcut serves runs of inserts at either end. The shortcut returns without touching the
  // flags, so they stay set for the rest of the run.
  if (count >= 2) {
    // An unreadable first row (nullopt) never takes this shortcut.
    if (w_.lastInsertWasAtFirstIndex && compareAt(0) == -1) {
      insertRowidAtIndex(rowid, collectionKey, group, 0, std::nullopt);
      return;
    }
    if (w_.lastInsertWasAtLastIndex) {
      const std::optional<int> last = compareAt(count - 1);
      if (last && *last != -1) {
        insertRowidAtIndex(rowid, collectionKey, group, count, std::nullopt);
        return;
      }
    }
  }

  // Every row below `lo` that reads sorts before the new one, every row from `hi` on that reads after
  // it. A row that does not read has no place to compare with: the search asks the nearest one that
  // does, and where none in the range reads, any place in it keeps the order.
  std::uint64_t lo = 0;
  std::uint64_t hi = count;
  // For example, with count 4 and the new row after rows 0 and 1 but before 2 and 3: mid 2 gives
  // -1, so hi = 2; mid 1 gives 1, so lo = 2; the row is placed at 2.
  while (lo < hi) {
    const std::optional<Probe> probe = nearestReadable((lo + hi) / 2, lo, hi);
    // When no row in [lo, hi) can be compared, any place in it keeps the order, and `lo` is used.
    if (!probe) break;
    if (probe->order == -1)
      hi = probe->index;
    else
      lo = probe->index + 1;
  }
  insertRowidAtIndex(rowid, collectionKey, group, lo, std::nullopt);
  w_.lastInsertWasAtFirstIndex = lo == 0;
  w_.lastInsertWasAtLastIndex = lo == count;
}

// The page and its metadata are marked new, so enumeratePageWrites emits an insert for them. The
// section insert is recorded before the row insert at index 0.
void DizViewPages::insertRowidInNewGroup(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                         const std::string& group) {
  const std::string pageKey = backend_.generatePageKey();
  auto page = std::make_shared<DizEvozidizViewPage>(kDizViewPageSize);
  page->addRowid(rowid);
  auto metadata = std::make_shared<DizEvozidizViewPageMetadata>();
  metadata->pageKey = pageKey;
  metadata->group = group;
  metadata->count = 1;
  metadata->isNew = true;
  w_.state->createGroup(group, 1);
  w_.state->addPageMetadata(metadata, group);
  markPageDirty(pageKey, page);
  mapRowid(rowid, pageKey);
  w_.changes.push_back(DizEvozidizViewSectionChange::insertGroup(group));
  w_.changes.push_back(DizEvozidizViewRowChange::insertCollectionKey(collectionKey, group, 0));
  w_.mutatedGroups.insert(group);
  backend_.didInsertRowid(rowid, collectionKey);
}

void DizViewPages::insertRowidAtIndex(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                      const std::string& group, std::uint64_t index,
                                      const std::optional<std::string>& existingPageKey) {
  const auto* pages = w_.state->ownPagesMetadataForGroup(group);
  if (!pages || pages->empty()) {
    insertRowidInNewGroup(rowid, collectionKey, group);
    return;
  }
  DizEvozidizViewPageMetadataPtr chosen;
  std::size_t chosenIndex = 0;
  std::uint64_t chosenOffset = 0;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const auto& m = (*pages)[i];
    // The first page whose range holds `index` is chosen. At a boundary, a page with room is
    // preferred when the next page is full: if page 0 holds 50 rowids with room and page 1 is
    // full, index 50 goes to the end of page 0 rather than the front of page 1.
    if (index < offset + m->count || (index == offset + m->count && m->count < kDizViewPageSize &&
                                      i + 1 < pages->size() && (*pages)[i + 1]->count >= kDizViewPageSize)) {
      chosen = m;
      chosenIndex = i;
      chosenOffset = offset;
      break;
    }
    offset += m->count;
  }
  // An index past every page's range is appended at the end of the last page.
  if (!chosen) {
    chosen = pages->back();
    chosenIndex = pages->size() - 1;
    chosenOffset = offset - chosen->count;
  }
  const std::string pageKey = chosen->pageKey;
  auto page = pageForPageKey(pageKey);
  // If the page is missing or the index lies beyond its end, the insert is logged and the backend
  // is told; nothing is inserted and no change is recorded.
  if (!page || index - chosenOffset > page->count()) {
    DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Missing page(%@) of group(%@)", "insertRowid", backend_.registeredName(), pageKey,
                       group);
    backend_.notePageUnavailable(pageKey);
    return;
  }
  page->insertRowid(rowid, index - chosenOffset);
  // The metadata count is set from the page's real count rather than incremented.
  w_.state->ownPageMetadataAtIndex(chosenIndex, group)->count = page->count();
  markPageDirty(pageKey, page);
  // The map is written only when the row's recorded page differs from this one.
  if (!existingPageKey || *existingPageKey != pageKey) mapRowid(rowid, pageKey);
  w_.changes.push_back(DizEvozidizViewRowChange::insertCollectionKey(collectionKey, group, index));
  w_.mutatedGroups.insert(group);
  // A page is split here only past kDizViewMaxPageSizeBeforeSplit, down to kDizViewSplitPageSize.
  // cleanupPages later splits to kDizViewPageSize.
  if (page->count() > kDizViewMaxPageSizeBeforeSplit) splitOversizedPage(page, pageKey, kDizViewSplitPageSize);
  backend_.didInsertRowid(rowid, collectionKey);
}

// ---- Removal ----

void DizViewPages::removeRowid(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey) {
  // A rowid with no page, or whose page is in no group, is left alone.
  auto pageKey = pageKeyForRowid(rowid);
  if (!pageKey) return;
  const std::string* group = w_.state->groupForPageKey(*pageKey);
  if (!group) return;
  const std::string groupCopy = *group;
  removeRowidFromPage(rowid, collectionKey, *pageKey, groupCopy, false);
}

// The delete change records the row's group index (page start plus position) before the removal
// shifts it. `skipSubclassHook` keeps the backend from hearing of a removal when the row is only
// moving.
void DizViewPages::removeRowidFromPage(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                       const std::string& pageKey, const std::string& group, bool skipSubclassHook) {
  auto page = pageForPageKey(pageKey);
  auto located = locatePage(group, pageKey);
  std::size_t pageIndex = 0;
  if (!page || !located || !page->getIndex(&pageIndex, rowid)) {
    DIZ_VIEW_LOG_ERROR("%@: %@ (%@): collection(%@) key(%@) expected to be in page(%@), but is missing", "removeRowid",
                       backend_.registeredName(), collectionKey ? collectionKey->collection() : std::string(),
                       collectionKey ? collectionKey->key() : std::string(), pageKey);
    // Only a missing page is reported to the backend; a rowid absent from an existing page is only
    // logged.
    if (!page) backend_.notePageUnavailable(pageKey);
    return;
  }
  w_.changes.push_back(
      DizEvozidizViewRowChange::deleteCollectionKey(collectionKey, group, located->second + pageIndex));
  w_.mutatedGroups.insert(group);
  page->removeRowidAtIndex(pageIndex);
  w_.state->ownPageMetadataAtIndex(located->first, group)->count = page->count();
  markPageDirty(pageKey, page);
  unmapRowid(rowid);
  if (!skipSubclassHook) backend_.didRemoveRowid(rowid, collectionKey);
}

// The row is found by its group index rather than by its rowid, and empty pages are skipped.
void DizViewPages::removeRowidAtIndex(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, std::uint64_t index,
                                      const std::string& group) {
  const auto* pages = w_.state->pagesMetadataForGroup(group);
  DizEvozidizViewPageMetadataPtr metadata;
  std::size_t pageIndex = 0;
  std::uint64_t offset = 0;
  if (pages) {
    for (; pageIndex < pages->size(); ++pageIndex) {
      const auto& m = (*pages)[pageIndex];
      if (m->count > 0 && index < offset + m->count) {
        metadata = m;
        break;
      }
      offset += m->count;
    }
  }
  auto page = metadata ? pageForPageKey(metadata->pageKey) : nullptr;
  if (!page || index - offset >= page->count()) {
    DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Unable to remove rowid at groupIndex(%lu) in group(%@)", "removeRowidAtIndex",
                       backend_.registeredName(), static_cast<unsigned long>(index), group);
    return;
  }
  w_.changes.push_back(DizEvozidizViewRowChange::deleteCollectionKey(collectionKey, group, index));
  w_.mutatedGroups.insert(group);
  page->removeRowidAtIndex(index - offset);
  w_.state->ownPageMetadataAtIndex(pageIndex, group)->count = page->count();
  markPageDirty(metadata->pageKey, page);
  unmapRowid(rowid);
  backend_.didRemoveRowid(rowid, collectionKey);
}

void DizViewPages::removeRowidsWithKeyMappings(const std::map<std::int64_t, DizCollectionKeyPtr>& keyMappings,
                                               const std::string& pageKey, const std::string& group) {
  if (keyMappings.empty()) return;
  if (keyMappings.size() == 1) {
    removeRowidFromPage(keyMappings.begin()->first, keyMappings.begin()->second, pageKey, group, true);
    return;
  }
  auto page = pageForPageKey(pageKey);
  auto located = locatePage(group, pageKey);
  if (!page || !located) {
    DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Missing page(%@) of group(%@)", "removeRowids", backend_.registeredName(), pageKey,
                       group);
    if (!page) backend_.notePageUnavailable(pageKey);
    return;
  }
  std::size_t removed = 0;
  // The loop runs from the end so removals never shift positions still to be visited, and each
  // delete records its pre-removal index. For example, removing b and d from [a, b, c, d] records
  // start + 3, then start + 1.
  for (std::size_t i = page->count(); i-- > 0;) {
    auto it = keyMappings.find(page->rowidAtIndex(i));
    if (it == keyMappings.end()) continue;
    page->removeRowidAtIndex(i);
    w_.changes.push_back(DizEvozidizViewRowChange::deleteCollectionKey(it->second, group, located->second + i));
    ++removed;
  }
  w_.mutatedGroups.insert(group);
  if (removed < keyMappings.size())
    DIZ_VIEW_LOG_WARN("%@: %@ (%@): Expected to remove %lu, but only found %lu in page(%@)", "removeRowids",
                      backend_.registeredName(), static_cast<unsigned long>(keyMappings.size()),
                      static_cast<unsigned long>(removed), pageKey);
  w_.state->ownPageMetadataAtIndex(located->first, group)->count = page->count();
  markPageDirty(pageKey, page);
  // Every given rowid is unmapped, including those the page did not hold.
  for (const auto& entry : keyMappings) unmapRowid(entry.first);
}

// Each page is emptied but kept in the state (cleanupPages drops it later). One group reset is
// recorded instead of one delete per row. Missing pages are skipped after the backend is told.
void DizViewPages::removeAllRowidsInGroup(const std::string& group) {
  const auto* pages = w_.state->ownPagesMetadataForGroup(group);
  if (!pages) return;
  std::vector<std::int64_t> removed;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const auto& m = (*pages)[i];
    auto page = pageForPageKey(m->pageKey);
    if (!page) {
      backend_.notePageUnavailable(m->pageKey);
      continue;
    }
    for (std::int64_t rowid : page->rowids()) {
      removed.push_back(rowid);
      unmapRowid(rowid);
    }
    page->removeAllRowids();
    w_.state->ownPageMetadataAtIndex(i, group)->count = 0;
    markPageDirty(m->pageKey, page);
  }
  w_.changes.push_back(DizEvozidizViewSectionChange::resetGroup(group));
  w_.mutatedGroups.insert(group);
  backend_.didRemoveRowids(removed, nullptr);
}

void DizViewPages::removeAllRowidsInMemory(bool recordResets) {
  // With `recordResets` false, no resets are logged, but every group is still marked mutated.
  w_.state->enumerateGroupsWithBlock([&](const std::string& group, bool&) {
    if (recordResets) w_.changes.push_back(DizEvozidizViewSectionChange::resetGroup(group));
    w_.mutatedGroups.insert(group);
  });
  w_.state->removeAllGroups();
  w_.mapCache.removeAllObjects();
  w_.pageCache.removeAllObjects();
  w_.dirtyMaps.clear();
  w_.dirtyPages.clear();
  w_.dirtyLinks.clear();
  // The reset flag makes the changeset tell other connections to empty their caches
  // (applyToCache), since dirty maps no longer name the removed rows.
  w_.reset = true;
}

// ---- Balancing ----

void DizViewPages::splitOversizedPage(const DizEvozidizViewPagePtr& page, const std::string& pageKey,
                                      std::size_t maxPageSize) {
  // Each pass moves rowids out of the page until it holds at most maxPageSize: first into the
  // previous page if it has room, else the next page, else a new page after it. For example, with
  // m = 100, a page of 130, a previous page of 90 and a next page of 95: 10 rows go back, 5 go
  // forward, and a new page takes the last 15.
  const std::string* groupPtr = w_.state->groupForPageKey(pageKey);
  if (!groupPtr || !page) return;
  const std::string group = *groupPtr;
  const auto* pages = w_.state->ownPagesMetadataForGroup(group);
  auto indexOf = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pages->size(); ++i)
      if ((*pages)[i]->pageKey == pageKey) return i;
    return std::nullopt;
  };
  auto start = indexOf();
  if (!start) return;
  const DizEvozidizViewPageMetadataPtr d = w_.state->ownPageMetadataAtIndex(*start, group);
  const std::size_t m = maxPageSize;
  while (d->count > m) {
    const std::size_t i = *indexOf();
    // 1. Fill the previous page up to the maximum from the front of this one.
    if (i > 0 && (*pages)[i - 1]->count < m) {
      const auto prev = w_.state->ownPageMetadataAtIndex(i - 1, group);
      if (auto prevPage = pageForPageKey(prev->pageKey)) {
        // The amount moved is limited both by the page's excess and by the neighbour's room.
        const std::size_t n = std::min<std::size_t>(d->count - m, m - prev->count);
        const std::size_t at = prevPage->count();
        prevPage->appendRange(0, n, *page);
        page->removeRange(0, n);
        d->count = page->count();
        prev->count = prevPage->count();
        markPageDirty(prev->pageKey, prevPage);
        // The moved rowids now sit at positions at through at + n - 1 of the previous page.
        movedRowids(*prevPage, at, n, prev->pageKey);
        continue;
      }
    }
    // 2. Fill the next page from the end of this one.
    if (i + 1 < pages->size() && (*pages)[i + 1]->count < m) {
      const auto next = w_.state->ownPageMetadataAtIndex(i + 1, group);
      if (auto nextPage = pageForPageKey(next->pageKey)) {
        const std::size_t n = std::min<std::size_t>(d->count - m, m - next->count);
        nextPage->prependRange(page->count() - n, n, *page);
        page->removeRange(page->count() - n, n);
        d->count = page->count();
        next->count = nextPage->count();
        markPageDirty(next->pageKey, nextPage);
        movedRowids(*nextPage, 0, n, next->pageKey);
        continue;
      }
    }
    // 3. A new page right after this one takes its last rowids.
    const std::size_t s = std::min<std::size_t>(d->count - m, m);
    auto newPage = std::make_shared<DizEvozidizViewPage>(s);
    auto meta = std::make_shared<DizEvozidizViewPageMetadata>();
    meta->pageKey = backend_.generatePageKey();
    // The new page's predecessor is this page, and the page that followed is relinked to the new
    // one. That relink goes into dirtyLinks because its content may be unchanged.
    meta->prevPageKey = pageKey;
    meta->group = group;
    meta->isNew = true;
    w_.state->insertPageMetadata(meta, i + 1, group);
    if (i + 2 < pages->size()) {
      const auto& following = w_.state->ownPageMetadataAtIndex(i + 2, group);
      following->prevPageKey = meta->pageKey;
      w_.dirtyLinks[following->pageKey] = following;
    }
    newPage->appendRange(page->count() - s, s, *page);
    page->removeRange(page->count() - s, s);
    d->count = page->count();
    meta->count = newPage->count();
    markPageDirty(meta->pageKey, newPage);
    movedRowids(*newPage, 0, s, meta->pageKey);
  }
}

// The next page is relinked to the dropped page's predecessor. The dropped page is marked null in
// the dirty pages, so it is written as a removal, and its own link entry is discarded. A group
// left with no pages is deleted from the state and logged.
void DizViewPages::dropEmptyPage(const std::string& pageKey) {
  const std::string* groupPtr = w_.state->groupForPageKey(pageKey);
  if (!groupPtr) return;
  const std::string group = *groupPtr;
  auto located = locatePage(group, pageKey);
  if (!located) return;
  const auto* pages = w_.state->ownPagesMetadataForGroup(group);
  const std::size_t i = located->first;
  if (i + 1 < pages->size()) {
    const auto& next = w_.state->ownPageMetadataAtIndex(i + 1, group);
    next->prevPageKey = (*pages)[i]->prevPageKey;
    w_.dirtyLinks[next->pageKey] = next;
  }
  w_.state->removePageMetadataAtIndex(i, group);
  w_.dirtyPages[pageKey] = nullptr;
  w_.pageCache.removeObjectForKey(pageKey);
  w_.dirtyLinks.erase(pageKey);
  if (w_.state->pagesMetadataForGroup(group)->empty()) {
    w_.changes.push_back(DizEvozidizViewSectionChange::deleteGroup(group));
    w_.state->removeGroup(group);
  }
}

void DizViewPages::cleanupPages() {
  // Keys are collected first because splits add new pages to dirtyPages. Those new pages are not
  // revisited in this pass, and all splits run before any drop.
  std::vector<std::string> keys;
  keys.reserve(w_.dirtyPages.size());
  for (const auto& entry : w_.dirtyPages) keys.push_back(entry.first);
  for (const auto& key : keys) {
    auto page = w_.dirtyPages[key];
    if (page && page->count() > kDizViewPageSize) splitOversizedPage(page, key, kDizViewPageSize);
  }
  for (const auto& key : keys) {
    auto page = w_.dirtyPages[key];
    if (page && page->count() == 0) dropEmptyPage(key);
  }
}

void DizViewPages::enumeratePageWrites(const std::function<void(const PageWrite&)>& write) {
  for (const auto& [key, page] : w_.dirtyPages) {
    if (!page) {
      // A null page means it was dropped, so it is written as a removal.
      write(PageWrite{PageWrite::Remove, &key, nullptr, nullptr});
      continue;
    }
    DizEvozidizViewPageMetadataPtr metadata;
    bool linkChanged = false;
    if (auto it = w_.dirtyLinks.find(key); it != w_.dirtyLinks.end()) {
      metadata = it->second;
      linkChanged = true;
    } else {
      metadata = metadataForPageKey(key);
    }
    if (!metadata) continue;  // not in the state: nothing consistent to write
    if (metadata->isNew) {
      // The flag is cleared on the shared metadata object, so a later enumeration writes an update
      // rather than a second insert.
      metadata->isNew = false;
      write(PageWrite{PageWrite::Insert, &key, metadata, page});
    } else {
      // UpdateAll also carries the new prevPageKey; a plain Update covers only the count and the
      // data.
      write(PageWrite{linkChanged ? PageWrite::UpdateAll : PageWrite::Update, &key, metadata, page});
    }
  }
}

void DizViewPages::enumerateLinkWrites(const std::function<void(const DizEvozidizViewPageMetadata&)>& write) {
  for (const auto& [key, metadata] : w_.dirtyLinks)
    if (!w_.dirtyPages.contains(key)) write(*metadata);
}

// ---- Loading ----

DizEvozidizViewStatePtr DizViewPages::buildState(std::vector<DizEvozidizViewPageMetadataPtr> descriptors,
                                                 const std::string& registeredName) {
  // The maps look at the descriptors' own strings, which `descriptors` keeps alive meanwhile.
  struct GroupPages {
    const std::string* name = nullptr;
    std::unordered_map<std::string_view, const DizEvozidizViewPageMetadataPtr*> byKey;
    std::unordered_map<std::string_view, std::string_view> nextOf;  // previous page key -> page key
    const std::string* first = nullptr;
    std::size_t duplicates = 0;
  };
  // Each group is rebuilt by following the chain from its page without a predecessor. The group
  // fails when that first page is missing, a key in the chain is unknown, the walk exceeds the
  // page count, or pages are left over or duplicated. One failed group makes the whole result
  // null. For example, A (no prev), B (prev A) and C (prev A) count C as a duplicate, stop after A
  // and B, and report missing pages.
  std::map<std::string_view, GroupPages> groups;
  for (const auto& d : descriptors) {
    auto& g = groups[d->group];
    if (!g.name) g.name = &d->group;
    if (!d->prevPageKey) {
      if (g.first) ++g.duplicates;
      g.first = &d->pageKey;
    } else if (!g.nextOf.emplace(*d->prevPageKey, d->pageKey).second) {
      ++g.duplicates;
    }
    g.byKey[d->pageKey] = &d;
  }

  auto state = DizEvozidizViewState::make();
  bool failed = false;
  for (auto& entry : groups) {
    GroupPages& g = entry.second;
    // The group is created with its page count.
    state->createGroup(*g.name, g.byKey.size());
    bool groupFailed = false;
    std::size_t steps = 0;
    std::optional<std::string_view> key;
    if (g.first) key = *g.first;
    if (!key) {
      DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Invalid key ordering detected in group(%@)", "prepareIfNeeded", registeredName,
                         *g.name);
      groupFailed = true;
    }
    while (key && !groupFailed) {
      auto it = g.byKey.find(*key);
      if (it == g.byKey.end()) {
        DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Invalid key ordering detected in group(%@)", "prepareIfNeeded", registeredName,
                           *g.name);
        groupFailed = true;
        break;
      }
      // The step limit keeps a looping chain from running forever.
      if (++steps > g.byKey.size()) {
        DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Circular key ordering detected in group(%@)", "prepareIfNeeded",
                           registeredName, *g.name);
        groupFailed = true;
        break;
      }
      // Pages are added in chain order, which is the group's row order.
      state->addPageMetadata(*it->second, *g.name);
      auto next = g.nextOf.find(*key);
      key = next == g.nextOf.end() ? std::nullopt : std::optional<std::string_view>(next->second);
    }
    if (!groupFailed && (steps < g.byKey.size() || g.duplicates > 0)) {
      DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Missing key page(s) in group(%@)", "prepareIfNeeded", registeredName, *g.name);
      groupFailed = true;
    }
    failed = failed || groupFailed;
  }
  return failed ? nullptr : state;
}
