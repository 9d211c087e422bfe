/*
 * Implements the filtered view and its per-connection part. After construction the view's filter
 * is replaced only in noteCommittedChangeset, from the filtering a connection put into its
 * internal changeset, and is read under filterMutex_. The view is built with null grouping and
 * sorting and gets them in supportsDatabaseWithRegisteredExtensions through
 * adoptGroupingSortingOfParent. A connection caches the filter for one transaction, holds a new
 * one from setFilteringVersionTag until commit, and forgets both in its commit and rollback
 * cleanups.
 */
#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredView.h"

#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredViewTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"

namespace {
// Passed to adoptGroupingSortingOfParent so that its log lines name this file.
constexpr const char* kFilteredViewLogFile = "DizEvozidiz/Extensions/FilteredViews/DizEvozidizFilteredView.cpp";
}  // namespace

// ---- View ----

DizEvozidizFilteredView::DizEvozidizFilteredView(std::string parentViewName, DizEvozidizViewFiltering::Ptr filtering,
                                                 std::string versionTag, DizEvozidizViewOptions options)
    : DizEvozidizView(nullptr, nullptr, std::move(versionTag), std::move(options)),
      parentViewName_(std::move(parentViewName)),
      filtering_(std::move(filtering)) {}

DizEvozidizFilteredViewPtr DizEvozidizFilteredView::make(std::string parentViewName,
                                                         DizEvozidizViewFiltering::Ptr filtering,
                                                         std::optional<std::string> versionTag,
                                                         std::optional<DizEvozidizViewOptions> options) {
  if (!filtering) return nullptr;
  return platform::make<DizEvozidizFilteredView>(std::move(parentViewName), std::move(filtering),
                                                 versionTag.value_or(""), options.value_or(DizEvozidizViewOptions{}));
}

DizEvozidizViewFiltering::Ptr DizEvozidizFilteredView::filtering() const {
  platform::MutexLock lock(filterMutex_);
  return filtering_;
}

void DizEvozidizFilteredView::getGroupingSortingFiltering(DizEvozidizViewGrouping::Ptr* grouping,
                                                          DizEvozidizViewSorting::Ptr* sorting,
                                                          DizEvozidizViewFiltering::Ptr* filtering) const {
  // filterMutex_ is held across the grouping and sorting read as well; a null filtering pointer is
  // skipped.
  platform::MutexLock lock(filterMutex_);
  getGroupingSorting(grouping, sorting);
  if (filtering) *filtering = filtering_;
}

bool DizEvozidizFilteredView::supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName& registered) {
  // The base view's checks run first. Only if they pass is the parent looked up and its grouping
  // and sorting adopted, and that result decides.
  if (!DizEvozidizView::supportsDatabaseWithRegisteredExtensions(registered)) return false;
  return adoptGroupingSortingOfParent(registered, parentViewName_, kFilteredViewLogFile,
                                      "%@: The specified parentViewName (%@) isn't a view");
}

DizEvozidizExtensionConnectionPtr DizEvozidizFilteredView::newConnection(DizEvozidizConnection& connection) {
  // shared_from_this gives the base type; the static cast is sound because this object is a
  // DizEvozidizFilteredView.
  return DizEvozidizFilteredViewConnection::make(std::static_pointer_cast<DizEvozidizFilteredView>(shared_from_this()),
                                                 &connection);
}

void DizEvozidizFilteredView::noteCommittedChangeset(const platform::Value& changeset,
                                                     const std::string& registeredName) {
  DizEvozidizView::noteCommittedChangeset(changeset, registeredName);
  // This reads the part that the connection's getInternalChangeset filled under this registered
  // name. A commit that set no new filter carries no filtering, so the current filter stays.
  const auto part = changeset["extensions"][registeredName].as<DizViewInternalChangeset>();
  if (part && part->filtering) {
    platform::MutexLock lock(filterMutex_);
    filtering_ = part->filtering;
  }
}

// ---- Connection ----

DizEvozidizExtensionTransactionPtr DizEvozidizFilteredViewConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizFilteredViewTransaction>(transaction);
}

DizEvozidizViewFiltering::Ptr DizEvozidizFilteredViewConnection::filtering() {
  // The filter is read once per transaction and then kept, so a commit applied to the view later
  // does not change what this transaction sees. The cleanups reset it.
  if (!filtering_) filtering_ = filteredView()->filtering();
  return filtering_;
}

void DizEvozidizFilteredViewConnection::setFilteringVersionTag(DizEvozidizViewFiltering::Ptr filtering,
                                                               std::string versionTag) {
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  getGroupingSorting(&grouping, &sorting);
  // The tag travels as the view's does; grouping and sorting are re-sent unchanged with it.
  setGroupingSortingVersionTag(std::move(grouping), std::move(sorting), std::move(versionTag));
  // The new filter stays on the connection until commit; the flag makes getInternalChangeset send
  // it.
  filtering_ = std::move(filtering);
  filteringChanged_ = true;
}

void DizEvozidizFilteredViewConnection::getInternalChangeset(platform::Value& internal, platform::Value& external,
                                                             bool& hasDiskChanges) {
  DizEvozidizViewConnection::getInternalChangeset(internal, external, hasDiskChanges);
  if (filteringChanged_) internalChangesetPart(internal).filtering = filtering_;
}

void DizEvozidizFilteredViewConnection::postCommitCleanup() {
  // Clearing makes the next transaction read the view's filter afresh instead of keeping this
  // transaction's copy.
  filtering_.reset();
  filteringChanged_ = false;
  DizEvozidizViewConnection::postCommitCleanup();
}

void DizEvozidizFilteredViewConnection::postRollbackCleanup() {
  // A filter set in the rolled-back transaction is dropped here and never reaches the view.
  filtering_.reset();
  filteringChanged_ = false;
  DizEvozidizViewConnection::postRollbackCleanup();
}
