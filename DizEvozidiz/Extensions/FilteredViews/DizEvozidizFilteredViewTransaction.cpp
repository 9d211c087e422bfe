/*
 * Carries out a filtered view's share of a transaction against the parent view's transaction in
 * the same store transaction, which parent() finds by name. Rows get in only through passes.
 * passes runs the filter block and reads object or metadata from the store only when the block
 * needs them and the caller did not supply them. populateView fills the view from scratch in the
 * parent's order. mergeWithParent lines up the existing rows with the parent after a filter
 * change. Every row hook funnels into handleChange, which follows the parent's group for the row.
 */
#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredViewTransaction.h"

#include <algorithm>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"

using platform::Value;

namespace {
constexpr const char* kFilteredLogFile = "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredViewTransaction.cpp";
#define DIZ_FILTERED_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kFilteredLogFile, __VA_ARGS__)
}  // namespace

DizEvozidizViewTransactionPtr DizEvozidizFilteredViewTransaction::parent() {
  // This is null when the parent has no part in this transaction or that part is not a view
  // transaction. populateView, mergeWithParent and handleChange then stop.
  return std::dynamic_pointer_cast<DizEvozidizViewTransaction>(
      databaseTransaction()->ext(filteredView().parentViewName()));
}

bool DizEvozidizFilteredViewTransaction::passes(const DizEvozidizViewFiltering& filter, const std::string& group,
                                                std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                const Value* object, const Value* metadata) {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  Value o, m;
  // A given object or metadata is used as it is; an unneeded one reaches the block as an empty
  // Value. collectionKey must not be null.
  if (filter.needsObject()) o = object ? *object : t.objectForCollectionKey(collectionKey, rowid);
  if (filter.needsMetadata()) m = metadata ? *metadata : t.metadataForCollectionKey(collectionKey, rowid);
  return filter.block()(t, group, DizViewRow{collectionKey->collection(), collectionKey->key(), o, m});
}

// ---- Creating and filling ----

bool DizEvozidizFilteredViewTransaction::createIfNeeded() {
  // A filtered view is refilled when its parent changed too; before version tags it stored a text
  // under "tag".
  return DizEvozidizViewTransaction::createIfNeeded(
      StoredDescription{{{"parentViewName", filteredView().parentViewName()}},
                        "tag",
                        false,
                        {"classVersion", "parentViewName", "versionTag", "tag"}});
}

bool DizEvozidizFilteredViewTransaction::populateView() {
  auto parentView = parent();
  if (!parentView) return false;
  // Old rows are cleared before the filter is checked, so a missing filter leaves the view empty
  // and reports failure.
  removeAllRowids();
  pages();  // a state to fill
  const auto filter = filteredConnection().filtering();
  if (!filter) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  for (const auto& group : parentView->allGroups()) {
    std::uint64_t k = 0;
    // Rows are taken in the parent's order and the kept ones get dense indexes. Example: parent
    // group [5, 7, 9] with 7 rejected gives 5 at 0 and 9 at 1. Rowids with no collection key are
    // skipped.
    parentView->enumerateRowidsInGroup(group, 0, [&](std::int64_t rowid, std::uint64_t, bool&) {
      auto ck = t.collectionKeyForRowid(rowid);
      if (ck && passes(*filter, group, rowid, ck, nullptr, nullptr)) insertRowAtIndex(rowid, ck, group, k++);
    });
  }
  return true;
}

// ---- Following the parent ----

void DizEvozidizFilteredViewTransaction::mergeWithParent(bool refilter) {
  auto parentView = parent();
  const auto filter = filteredConnection().filtering();
  if (!parentView || !filter) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // After the loop, this list holds only the groups of ours that the parent no longer has; they
  // are emptied at the end.
  std::vector<std::string> leftOver = allGroups();
  for (const auto& group : parentView->allGroups()) {
    leftOver.erase(std::remove(leftOver.begin(), leftOver.end(), group), leftOver.end());
    std::uint64_t k = 0;
    std::int64_t o = 0;
    // k is our position in the group and o the rowid held there; has is false once k is past our
    // last row.
    bool has = getRowid(&o, k, group);
    auto removeCurrent = [&] {
      // Removing shifts later rows down, so re-reading index k gives the next row without moving
      // k.
      pages().removeRowidAtIndex(o, t.collectionKeyForRowid(o), k, group);
      has = getRowid(&o, k, group);
    };
    // Rows of ours the parent no longer holds in this group go first (they may sit anywhere).
    auto dropGone = [&] {
      while (has && !refilter && parentView->groupForRowid(o) != group) removeCurrent();
    };
    std::vector<std::int64_t> parentRows;
    parentView->enumerateRowidsInGroup(group, 0,
                                       [&](std::int64_t p, std::uint64_t, bool&) { parentRows.push_back(p); });
    for (std::int64_t p : parentRows) {
      dropGone();
      auto ck = t.collectionKeyForRowid(p);
      if (!ck) continue;
      // Both lists are walked in step. When our current row matches the parent's, it is kept
      // (re-checked only when refiltering) and k moves on. A parent row we do not hold is filtered
      // and inserted before our current row. Example: ours [5, 9], parent [5, 7, 9], 7 passes. 5
      // matches; 7 is inserted at 1, so 9 sits at 2, which is k; 9 matches; the result is [5, 7,
      // 9].
      if (has && o == p) {
        if (!refilter || passes(*filter, group, p, ck, nullptr, nullptr)) {
          has = getRowid(&o, ++k, group);
        } else {
          removeCurrent();
        }
      } else if (passes(*filter, group, p, ck, nullptr, nullptr)) {
        insertRowAtIndex(p, ck, group, k++);
      }
    }
    while (has) removeCurrent();
  }
  // Groups the parent dropped entirely lose all their rows.
  for (const auto& group : leftOver) pages().removeAllRowidsInGroup(group);
}

void DizEvozidizFilteredViewTransaction::viewDidRepopulate(const std::string& name, std::uint64_t flags) {
  // Only a read-write transaction changes the view; otherwise the call returns without change.
  if (!requireReadWrite("view:didRepopulateWithFlags:")) return;
  if (name != filteredView().parentViewName()) {
    DIZ_FILTERED_LOG_WARN("%@: %@ - Method inappropriately invoked. Doesn't match parentViewName.",
                          "view:didRepopulateWithFlags:");
    return;
  }
  // A new grouping or sorting of the parent rebuilds the view with the parent's closures.
  // Otherwise only the parent's set of rows changed, and this view's filter did not, so held rows
  // still in the parent are kept without running the filter again.
  if (flags & kDizViewRepopulateGroupingSorting) {
    repopulateWithGroupingSortingOf(parent());
  } else {
    mergeWithParent(false);
  }
  // The same flags go on to this view's dependants, so chains of filtered views react the same
  // way.
  notifyDependentsOfRepopulation(flags);
}

void DizEvozidizFilteredViewTransaction::setFilteringVersionTag(DizEvozidizViewFiltering::Ptr filtering,
                                                                std::optional<std::string> versionTag) {
  if (!requireReadWrite("setFiltering:versionTag:")) return;
  const std::string tag = versionTag.value_or(std::string());
  // A null filter is ignored without a log.
  if (!filtering) return;
  if (tag == this->versionTag()) {
    DIZ_FILTERED_LOG_WARN("%@: %@ - versionTag didn't change, so not updating view", "setFiltering:versionTag:");
    return;
  }
  // The connection must hold the new filter before the merge, because mergeWithParent reads it
  // from there.
  filteredConnection().setFilteringVersionTag(std::move(filtering), tag);
  mergeWithParent(true);
  // The tag goes to the persistent store only for a persistent view.
  setStringValue(tag, "versionTag", isPersistentView());
  notifyDependentsOfRepopulation(kDizViewRepopulateFiltering);
}

void DizEvozidizFilteredViewTransaction::setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr,
                                                                      DizEvozidizViewSorting::Ptr,
                                                                      std::optional<std::string>) {
  throw platform::Exception(
      std::string(DizEvozidizExceptionName), "This method is not available for DizEvozidizFilteredView.",
      Value::dictionary({{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
                          "DizEvozidizFilteredView is designed to filter an existing DizEvozidizView instance. You may "
                          "update the filteringBlock, or you may invoke this method on the parent DizEvozidizView."}}));
}

// ---- Row hooks ----

void DizEvozidizFilteredViewTransaction::handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                      const Value* object, const Value* metadata,
                                                      std::uint64_t invokeMask, std::uint64_t changes, bool isInsert) {
  auto parentView = parent();
  const auto filter = filteredConnection().filtering();
  if (!parentView || !filter) return;
  // Where the parent put the row decides ours: a row the parent does not hold leaves this view
  // too. An inserted row was never here, so nothing is removed for it.
  const auto group = parentView->groupForRowid(rowid);
  if (!group) {
    if (!isInsert) pages().removeRowid(rowid, collectionKey);
    return;
  }
  DizEvozidizViewSorting::Ptr sorting;
  viewConnection()->getGroupingSorting(nullptr, &sorting);
  // The filter runs on every insert; otherwise it runs only when its invoke options share a bit
  // with the hook's mask. Example: handleReplaceMetadata passes DizBlockInvokeOnMetadataModified,
  // so a filter invoked only on object changes does not run, and the row stays in or out as
  // before.
  const bool filterRuns = isInsert || (filter->blockInvokeOptions() & invokeMask);
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // The values the sorting (and the filter, when it runs) read; given ones are never read again.
  Value o = object ? *object : Value(), m = metadata ? *metadata : Value();
  const bool wantObject = (sorting && sorting->needsObject()) || (filterRuns && filter->needsObject());
  const bool wantMetadata = (sorting && sorting->needsMetadata()) || (filterRuns && filter->needsMetadata());
  if (wantObject && !object) o = t.objectForCollectionKey(collectionKey, rowid);
  if (wantMetadata && !metadata) m = t.metadataForCollectionKey(collectionKey, rowid);
  if (filterRuns) {
    // A passing row is placed in the parent's group with the hook's change flags. A failing one is
    // removed, except on insert, where it was never held.
    if (passes(*filter, *group, rowid, collectionKey, &o, &m))
      placeRow(rowid, collectionKey, o, m, *group, changes, false);
    else if (!isInsert)
      pages().removeRowid(rowid, collectionKey);
    return;
  }
  // When the filter does not run, the row's membership stands: only a row this view already holds
  // (it has a page key) is placed again, with its new values and group.
  if (pages().pageKeyForRowid(rowid)) placeRow(rowid, collectionKey, o, m, *group, changes, false);
}

void DizEvozidizFilteredViewTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                            const Value& metadata, std::int64_t rowid) {
  // Insert passes mask 0; isInsert alone makes the filter run.
  handleChange(rowid, ck, &object, &metadata, 0, DizViewChangedObject | DizViewChangedMetadata, true);
}

void DizEvozidizFilteredViewTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                            const Value& metadata, std::int64_t rowid) {
  handleChange(rowid, ck, &object, &metadata, DizBlockInvokeOnObjectModified | DizBlockInvokeOnMetadataModified,
               DizViewChangedObject | DizViewChangedMetadata, false);
}

void DizEvozidizFilteredViewTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                             std::int64_t rowid) {
  handleChange(rowid, ck, &object, nullptr, DizBlockInvokeOnObjectModified, DizViewChangedObject, false);
}

void DizEvozidizFilteredViewTransaction::handleReplaceMetadata(const Value& metadata, const DizCollectionKeyPtr& ck,
                                                               std::int64_t rowid) {
  handleChange(rowid, ck, nullptr, &metadata, DizBlockInvokeOnMetadataModified, DizViewChangedMetadata, false);
}

void DizEvozidizFilteredViewTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                           std::int64_t rowid) {
  // Touch hooks pass no values; handleChange reads them only when the sorting or the filter needs
  // them.
  handleChange(rowid, ck, nullptr, nullptr, DizBlockInvokeOnObjectTouched, DizViewChangedObject, false);
}

void DizEvozidizFilteredViewTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                             std::int64_t rowid) {
  handleChange(rowid, ck, nullptr, nullptr, DizBlockInvokeOnMetadataTouched, DizViewChangedMetadata, false);
}

void DizEvozidizFilteredViewTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                        std::int64_t rowid) {
  handleChange(rowid, ck, nullptr, nullptr, DizBlockInvokeOnObjectTouched | DizBlockInvokeOnMetadataTouched,
               DizViewChangedObject | DizViewChangedMetadata, false);
}
