#pragma once

// DizEvozidizViewConnection: the part of a view that belongs to one database connection. It keeps
// what may be cached between transactions (the view state, rowid -> page key cache of 100, page
// cache of 40), what the running read-write transaction changed (dirty maps, pages and links, the
// change log, the mutated groups, the reset flag, a new grouping/sorting/version tag), and the
// view's prepared statements. At commit it hands its changes to the other connections
// (getInternalChangeset) and applies theirs (processChangeset).
//
// Changesets: internal part (DizViewInternalChangeset) = state copy, dirty maps, copies of the
// dirty pages, reset, new grouping/sorting/tag; external part = {"changes": [change records]}
// (DizEvozidizViewChange.h), under "extensions" -> registered name of the commit's notification.
//
// Threads: every member runs on the database connection's queue, except the static notification
// queries, which only read their arguments.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/DizEvozidizStatementCache.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizView.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewChange.h"
#include "platform/services/notification_center.h"

// The view's statements: on its tables ({map} and {page}, their quoted names) and, last, on the
// store's rows (the collection, key and object data of a rowid).
#define DIZ_VIEW_STATEMENTS(STATEMENT)                                                                            \
  STATEMENT(kMapGetPageKey, "mapTable_getPageKeyForRowidStatement",                                               \
            "SELECT \"pageKey\" FROM {map} WHERE \"rowid\" = ?;")                                                 \
  STATEMENT(kMapSetPageKey, "mapTable_setPageKeyForRowidStatement",                                               \
            "INSERT OR REPLACE INTO {map} (\"rowid\", \"pageKey\") VALUES (?, ?);")                               \
  STATEMENT(kMapRemove, "mapTable_removeForRowidStatement", "DELETE FROM {map} WHERE \"rowid\" = ?;")             \
  STATEMENT(kMapRemoveAll, "mapTable_removeAllStatement", "DELETE FROM {map};")                                   \
  STATEMENT(kPageGetData, "pageTable_getDataForPageKeyStatement",                                                 \
            "SELECT \"data\" FROM {page} WHERE \"pageKey\" = ?;")                                                 \
  STATEMENT(kPageInsert, "pageTable_insertForPageKeyStatement",                                                   \
            "INSERT INTO {page} (\"pageKey\", \"group\", \"prevPageKey\", \"count\", \"data\") VALUES (?, ?, ?, " \
            "?, ?);")                                                                                             \
  STATEMENT(kPageUpdateAll, "pageTable_updateAllForPageKeyStatement",                                             \
            "UPDATE {page} SET \"prevPageKey\" = ?, \"count\" = ?, \"data\" = ? WHERE \"pageKey\" = ?;")          \
  STATEMENT(kPageUpdate, "pageTable_updatePageForPageKeyStatement",                                               \
            "UPDATE {page} SET \"count\" = ?, \"data\" = ? WHERE \"pageKey\" = ?;")                               \
  STATEMENT(kPageUpdateLink, "pageTable_updateLinkForPageKeyStatement",                                           \
            "UPDATE {page} SET \"prevPageKey\" = ? WHERE \"pageKey\" = ?;")                                       \
  STATEMENT(kPageRemove, "pageTable_removeForPageKeyStatement", "DELETE FROM {page} WHERE \"pageKey\" = ?;")      \
  STATEMENT(kPageRemoveAll, "pageTable_removeAllStatement", "DELETE FROM {page};")                                \
  STATEMENT(kRowGetKeyAndData, "rows_getKeyAndDataForRowidStatement",                                             \
            "SELECT \"collection\", \"key\", \"data\" FROM \"database2\" WHERE \"rowid\" = ?;")
DIZ_STATEMENT_LIST(DizViewStatement, DIZ_VIEW_STATEMENTS)
// The source unit the view connection's messages name, its statements' failures included (and
// those of its subclasses' statements, prepared the same way).
inline constexpr const char* kDizViewConnectionLogFile = "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.cpp";

class DizEvozidizViewConnection;
class DizEvozidizViewMappings;
class DizViewInternalChangeset;  // DizEvozidizViewInternal.h
struct DizViewWorkingSet;        // DizEvozidizViewPagesInternal.h
using DizEvozidizViewConnectionPtr = std::shared_ptr<DizEvozidizViewConnection>;

class DizEvozidizViewConnection : public DizEvozidizExtensionConnection {
  DIZ_EXTENSION_CLASS(DizEvozidizViewConnection, DizEvozidizExtensionConnection)

 public:
  static DizEvozidizViewConnectionPtr make(DizEvozidizViewPtr view, DizEvozidizConnection* connection);
  ~DizEvozidizViewConnection() override;

  const DizEvozidizViewPtr& view() const { return view_; }
  bool isPersistentView() const { return view_->isPersistent(); }

  // ---- Store calls ----
  // Both make the transaction with makeTransaction; a read-write one also readies the connection
  // (prepareForReadWriteTransaction).
  DizEvozidizExtensionTransactionPtr newReadTransaction(DizEvozidizReadTransaction& transaction) override;
  DizEvozidizExtensionTransactionPtr newReadWriteTransaction(DizEvozidizReadWriteTransaction& transaction) override;
  // 1: empty the caches; 2: finalize the statements; 8: drop the state (taken again next time).
  void _flushMemoryWithFlags(unsigned flags) override;
  void getInternalChangeset(platform::Value& internal, platform::Value& external, bool& hasDiskChanges) override;
  void processChangeset(const platform::Value& extensionChangeset) override;

  // ---- Blocks in force: the connection's own when set in this transaction, else the view's ----
  void setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
                                    std::string versionTag);
  void getGroupingSorting(DizEvozidizViewGrouping::Ptr* grouping, DizEvozidizViewSorting::Ptr* sorting);
  // New closures without a new tag (a derived view following its parent); they travel with the commit.
  void setGroupingSorting(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting);

  // ---- Transaction bracket (the view transaction calls these) ----
  void prepareForReadWriteTransaction();
  virtual void postCommitCleanup();
  virtual void postRollbackCleanup();

  // ---- What the view transaction works on ----
  DizViewWorkingSet& working() { return *working_; }

  // One use of a statement of the view (DIZ_VIEW_STATEMENTS), prepared on first use and kept until
  // the connection flushes its statements; empty (logged) when preparing failed.
  DizEvozidizStatementHandle statement(DizViewStatement which) { return statements_.use(which); }

  // ---- Queries on received "DizEvozidizModifiedNotification"s ----
  bool hasChangesForNotifications(const std::vector<platform::NotificationPtr>& notifications) const;
  bool hasChangesForGroup(const std::optional<std::string>& group,
                          const std::vector<platform::NotificationPtr>& notifications) const;
  bool hasChangesForAnyGroups(const std::set<std::string>& groups,
                              const std::vector<platform::NotificationPtr>& notifications) const;
  std::size_t numberOfRawChangesForNotifications(const std::vector<platform::NotificationPtr>& notifications) const;
  // Moves `mappings` to the connection's current snapshot (the connection is in a long-lived read
  // transaction and `notifications` are the commits since the mappings' snapshot, in order) and
  // delivers the section and row changes between the two (Utilities/DizEvozidizViewChangeSet.h).
  // False, with both outputs empty and nothing changed, for null mappings (logged) or no
  // notifications. Raises "DizEvozidizException" for mappings never updated, or mappings and
  // notifications that are not of consecutive snapshots. Called on the display's thread.
  bool getSectionChanges(std::vector<DizEvozidizViewSectionChangePtr>* sectionChanges,
                         std::vector<DizEvozidizViewRowChangePtr>* rowChanges,
                         const std::vector<platform::NotificationPtr>& notifications,
                         DizEvozidizViewMappings* mappings);

 protected:
  DizEvozidizViewConnection(DizEvozidizViewPtr view, DizEvozidizConnection* connection);

  // The transaction object of this connection's view class for `transaction`.
  virtual DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction);
  // The view's part of an internal changeset (getInternalChangeset): the one `internal` holds, or a
  // new one that `internal` then holds.
  static DizViewInternalChangeset& internalChangesetPart(platform::Value& internal);

 private:
  DizEvozidizViewStatePtr committedStateCopy(bool mutableCopy);
  const platform::ValueArray* changeLog(const platform::NotificationPtr& notification) const;

  const DizEvozidizViewPtr view_;
  const std::unique_ptr<DizViewWorkingSet> working_;
  DizEvozidizViewGrouping::Ptr grouping_;
  DizEvozidizViewSorting::Ptr sorting_;
  std::string versionTag_;
  bool groupingChanged_ = false;
  bool sortingChanged_ = false;
  bool versionTagChanged_ = false;
  DizEvozidizStatementCache<DizViewStatement> statements_;
};
