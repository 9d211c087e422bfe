/*
 * Holds a view's configuration (grouping, sorting, version tag, options) and the state left by the
 * latest commit, all guarded by one mutex so any thread can read them consistently. Commits reach
 * noteCommittedChangeset in order; it replaces whichever closures, tag and state the commit
 * carries and records the snapshot that state belongs to. getState hands the state only to a
 * connection at exactly that snapshot. Static helpers drop a registered view's tables and recover
 * the tag an earlier registration stored.
 */
#include "DizEvozidiz/Extensions/Views/DizEvozidizView.h"

#include <sqlite3.h>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"

namespace {
constexpr const char* kViewLogFile = "DizEvozidiz/Extensions/Views/DizEvozidizView.cpp";
}

DizEvozidizView::DizEvozidizView(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
                                 std::string versionTag, DizEvozidizViewOptions options)
    : grouping_(std::move(grouping)),
      sorting_(std::move(sorting)),
      versionTag_(std::move(versionTag)),
      options_(std::move(options)) {}

DizEvozidizViewPtr DizEvozidizView::make(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
                                         std::optional<std::string> versionTag,
                                         std::optional<DizEvozidizViewOptions> options) {
  // A missing tag becomes the empty string, and missing options become default-constructed options
  // (persistent, no collection filter, initial population on).
  return platform::make<DizEvozidizView>(std::move(grouping), std::move(sorting), versionTag.value_or(""),
                                         options.value_or(DizEvozidizViewOptions{}));
}

DizEvozidizViewGrouping::Ptr DizEvozidizView::grouping() const {
  platform::MutexLock lock(mutex_);
  return grouping_;
}

DizEvozidizViewSorting::Ptr DizEvozidizView::sorting() const {
  platform::MutexLock lock(mutex_);
  return sorting_;
}

void DizEvozidizView::getGroupingSorting(DizEvozidizViewGrouping::Ptr* grouping,
                                         DizEvozidizViewSorting::Ptr* sorting) const {
  // Both pointers are read under one lock, so a caller cannot get the grouping of one commit with
  // the sorting of another, as two separate calls to grouping() and sorting() could. A null
  // out-pointer is skipped.
  platform::MutexLock lock(mutex_);
  if (grouping) *grouping = grouping_;
  if (sorting) *sorting = sorting_;
}

void DizEvozidizView::adoptGroupingSorting(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting) {
  // Both are replaced under one lock for the same reason as getGroupingSorting.
  platform::MutexLock lock(mutex_);
  grouping_ = std::move(grouping);
  sorting_ = std::move(sorting);
}

bool DizEvozidizView::adoptGroupingSortingOfParent(const DizEvozidizExtensionsByName& registered,
                                                   const std::string& parentViewName, const char* logFile,
                                                   std::string_view notAView) {
  // An unknown name is logged and returns false, and this view keeps its own closures.
  auto it = registered.find(parentViewName);
  if (it == registered.end()) {
    DIZ_LOG_IN(kDizLogFlagWarning, logFile, "%@: The specified parentViewName (%@) isn't registered", parentViewName);
    return false;
  }
  // Null when the extension under that name is not a DizEvozidizView or a class derived from it.
  auto parent = std::dynamic_pointer_cast<DizEvozidizView>(it->second);
  if (!parent) {
    DIZ_LOG_IN(kDizLogFlagWarning, logFile, notAView, parentViewName);
    return false;
  }
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  // The parent's values are copied out under the parent's lock and then stored under this view's
  // lock, so the two locks are never held at once.
  parent->getGroupingSorting(&grouping, &sorting);
  adoptGroupingSorting(std::move(grouping), std::move(sorting));
  return true;
}

std::string DizEvozidizView::versionTag() const {
  platform::MutexLock lock(mutex_);
  return versionTag_;
}

bool DizEvozidizView::getState(DizEvozidizViewStatePtr* state, std::uint64_t snapshot) const {
  platform::MutexLock lock(mutex_);
  // With latestSnapshot_ 7, snapshot 7 gives true and the state, which may be null. Snapshot 8, or
  // no snapshot recorded yet, gives false and a null state.
  const bool current = latestSnapshot_ && *latestSnapshot_ == snapshot;
  if (state) *state = current ? latestState_ : nullptr;
  return current;
}

DizEvozidizExtensionConnectionPtr DizEvozidizView::newConnection(DizEvozidizConnection& connection) {
  return DizEvozidizViewConnection::make(std::static_pointer_cast<DizEvozidizView>(shared_from_this()), &connection);
}

// Every commit of the database passes here in commit order. A commit that carries no part of this
// view left it as it was, so the state stays the latest one, now for the newer snapshot; one of
// unknown content (the file changed under the store: another file put in its place) leaves no state
// to hand on, and the connections read it from the view's tables.
void DizEvozidizView::noteCommittedChangeset(const platform::Value& changeset, const std::string& registeredName) {
  const platform::Value& snapshot = changeset["snapshot"];
  const auto part = changeset["extensions"][registeredName].as<DizViewInternalChangeset>();
  platform::MutexLock lock(mutex_);
  // Only the fields the part sets replace the configuration, but the state is always replaced,
  // even by a null state.
  if (part) {
    if (part->grouping) grouping_ = part->grouping;
    if (part->sorting) sorting_ = part->sorting;
    if (part->versionTag) versionTag_ = *part->versionTag;
    latestState_ = part->state;
  } else if (changeset["modifiedExternally"].asBool()) {
    latestState_ = nullptr;
  }
  if (snapshot.isNil())
    latestSnapshot_.reset();  // cannot tell which snapshot the state is of
  else
    latestSnapshot_ = snapshot.asUInt64();
}

void DizEvozidizView::dropTablesForRegisteredName(const std::string& registeredName,
                                                  DizEvozidizReadWriteTransaction& transaction, bool wasPersistent) {
  // All three names are built, but the persistent branch drops only the map and page tables. The
  // page-metadata table is handled only as a memory table.
  const std::string mapTable = mapTableNameForRegisteredName(registeredName);
  const std::string pageTable = pageTableNameForRegisteredName(registeredName);
  const std::string pageMetadataTable = pageMetadataTableNameForRegisteredName(registeredName);
  DizEvozidizConnection* connection = transaction.connection();
  if (wasPersistent) {
    sqlite3* db = DizInternal(*connection).db;
    struct Drop {
      const std::string& table;
      const char* failure;
    } drops[] = {{mapTable, "%@: %@ - Failed dropping map table (%@): %d %s"},
                 {pageTable, "%@: %@ - Failed dropping page table (%@): %d %s"}};
    for (const auto& drop : drops) {
      // The name is quoted so any registered name forms a valid identifier. IF EXISTS makes a
      // table that was never created no error.
      const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(drop.table) + ";";
      const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      // A failure is only logged; the loop goes on to the next table and nothing is reported to
      // the caller.
      if (status != SQLITE_OK)
        DIZ_LOG_IN(kDizLogFlagError, kViewLogFile, drop.failure, "dropTablesForRegisteredName", drop.table, status,
                   sqlite3_errmsg(db));
    }
  } else {
    connection->unregisterMemoryTableWithName(mapTable);
    connection->unregisterMemoryTableWithName(pageTable);
    connection->unregisterMemoryTableWithName(pageMetadataTable);
  }
}

std::optional<std::string> DizEvozidizView::previousVersionTagForRegisteredViewName(
    const std::string& name, DizEvozidizReadTransaction& transaction) {
  // Lookup order: a stored "versionTag" wins even if "version" is also stored. A filtered view
  // returns its "tag", or nullopt when there is none, without looking at "version". Otherwise an
  // integer version 5 yields "5".
  if (auto tag = transaction.stringValueForKey("versionTag", name)) return tag;
  if (auto cls = transaction.stringValueForKey("class", name); cls && *cls == "DizEvozidizFilteredView")
    return transaction.stringValueForKey("tag", name);
  std::int32_t version = 0;
  if (transaction.getIntValue(&version, "version", name)) return std::to_string(version);
  return std::nullopt;
}
