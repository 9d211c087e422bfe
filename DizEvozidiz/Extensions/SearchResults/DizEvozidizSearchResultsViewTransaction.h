#pragma once

// DizEvozidizSearchResultsViewTransaction: a search-results view's part of one transaction. Reading
// is the plain view's. It keeps the view in step with single row changes (each changed row is
// grouped again and tested against the current query), follows a rebuilt parent view, stores the
// rows' snippets, and runs searches.
//
// A search (read-write transactions only) is a merge against the rows already shown:
//   parent mode      one forward pass over each allowed group of the parent, inserting new matches
//                    at their place in the parent's order and removing rows that no longer match;
//                    the view's rows of a group always stand in the parent's order;
//   own-blocks mode  the view's rows that no longer match leave, the new matches are grouped and
//                    sorted in by the view's closures.
// A row that stays gets one update record with the snippet bit when the view keeps snippets.
// performSearchWithQueue takes the newest query of a DizEvozidizSearchQueue and polls it for stop
// requests (while SQLite looks for the matches, every 2500 matches gathered, every 500 rows merged,
// after each group); a stop leaves a
// consistent part of the new results, and a stop with rollback makes the whole transaction roll back
// when its block returns (the view and every other change of the transaction as they were before).
// A query FTS4 refuses (logged) matches nothing.
//
// Threads: only on the store connection's queue, inside its transaction; the parent view's and the
// full-text search's transactions it uses are the same store transaction's.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchQueue.h"
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsView.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"

class DizEvozidizFullTextSearchTransaction;
struct DizRowidSet;

class DizEvozidizSearchResultsViewTransaction
    : public DizEvozidizExtensionPart<DizEvozidizSearchResultsViewTransaction, DizEvozidizViewTransaction,
                                      DizEvozidizSearchResultsViewConnection> {
  DIZ_EXTENSION_CLASS(DizEvozidizSearchResultsViewTransaction, DizEvozidizViewTransaction)

 public:
  ~DizEvozidizSearchResultsViewTransaction() override;

  // ---- Searching (read-write transactions; elsewhere logged and ignored) ----
  void performSearchFor(const std::string& query);
  void performSearchWithQueue(DizEvozidizSearchQueue& queue);

  // The query the view shows the results of; nullopt before any.
  std::optional<std::string> query() const;
  // The stored snippet of a row of the view; nullopt without snippet options or for a row it lacks.
  std::optional<std::string> snippetForKey(std::string_view key, std::string_view collection);

  // Not available in parent mode (the parent's closures are followed): throws "DizEvozidizException".
  void setGroupingSortingVersionTag(DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
                                    std::optional<std::string> versionTag) override;
  void viewDidRepopulate(const std::string& registeredName, std::uint64_t flags) override;

  // ---- Lifecycle (store calls) ----
  bool createIfNeeded() override;
  bool prepareIfNeeded() override;
  void flushPendingChangesToExtensionTables() override;
  void didRollbackTransaction() override;
  // Empties the view and fills it from the current query.
  bool populateView() override;

  // ---- Row hooks ----
  DIZ_ROW_CHANGE_HOOKS(DIZ_OVERRIDE_ROW_HOOK)

 protected:
  DizEvozidizSearchResultsViewTransaction(DizEvozidizSearchResultsViewConnection::Ptr connection,
                                          DizEvozidizReadTransaction* transaction);

  void didInsertRowid(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey) override;
  void didRemoveRowid(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey) override;
  void didRemoveRowids(const std::vector<std::int64_t>& rowids,
                       const std::vector<DizCollectionKeyPtr>* collectionKeys) override;
  void didRemoveAllRowids() override;

 private:
  struct RowidSetDeleter {
    void operator()(DizRowidSet* set) const;
  };

  DizEvozidizSearchResultsViewConnection& searchConnection() const { return *owner(); }
  const DizEvozidizSearchResultsView& searchView() const {
    return static_cast<const DizEvozidizSearchResultsView&>(*view());
  }
  bool isParentMode() const { return searchView().parentViewName().has_value(); }
  bool keepsSnippets() const { return searchView().snippetOptions() != nullptr; }
  std::shared_ptr<DizEvozidizFullTextSearchTransaction> fullTextSearch();
  DizEvozidizViewTransactionPtr parent();
  bool isGroupAllowed(const std::string& group) const;

  bool createSearchTables();
  void forgetFormerPersistentTables();
  bool shouldStop();
  void repopulateFtsRowidsAndSnippets();
  // Parent mode: brings every allowed group of the parent in line with ftsRowids; groups the parent
  // no longer has (or that are not allowed) are emptied.
  void mergeWithParent();
  void updateViewUsingBlocks();
  // Records the update of a row that stays, with its new snippet.
  void keepRow(std::int64_t rowid, const std::string& group, std::uint64_t index);

  // Row changes: the row's group in this view and whether it matches, then placement or removal.
  void refreshRow(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, const platform::Value* object,
                  const platform::Value* metadata, std::uint64_t changes, bool isInsert);
  // Parent mode: places the row where the parent's order puts it among the view's rows.
  void placeInParentOrder(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey, const std::string& group,
                          std::uint64_t changes);

  void updateSnippet(const std::optional<std::string>& snippet, std::int64_t rowid);
  void removeSnippets(const std::vector<std::int64_t>& rowids);
  void noteSnippetFailure(const char* step);

  std::shared_ptr<DizMemoryTableTransaction> snippetTableTransaction_;
  std::unique_ptr<DizRowidSet, RowidSetDeleter> ftsRowids_;
  // rowid -> snippet, only while a search or a fill runs (and the view keeps snippets).
  std::unique_ptr<std::unordered_map<std::int64_t, std::string>> snippets_;
  DizEvozidizSearchQueue* searchQueue_ = nullptr;
};
