#pragma once

// DizEvozidizSearchResultsView: a view whose rows are the stored rows that match the current query
// of a registered full-text search extension (DizEvozidizFullTextSearch.h). It works in one of two
// modes, fixed when it is made:
//   parent mode      it mirrors the groups and the order of a registered parent view, keeping only
//                    the parent's rows that match (and, optionally, only some of the parent's groups);
//   own-blocks mode  it groups and sorts the matching rows with its own grouping and sorting, like a
//                    plain view.
// A search (DizEvozidizSearchResultsViewTransaction::performSearchFor) is a merge: rows that still
// match stay, the others leave, new matches come in, so the change records of a commit describe the
// difference between two searches rather than a reload. Optionally it keeps each row's snippet.
//
// The plain view's make() is hidden here: a search-results view is made only with the two forms
// below, which name the full-text search extension it follows.
//
// Storage (a stored format), per registered name N: the view's tables (DizEvozidizView.h; memory
// tables unless the options ask for a persistent view), and, only with snippet options, the snippet
// table "view_N_snippet":
//   CREATE TABLE IF NOT EXISTS "view_N_snippet" ("rowid" INTEGER PRIMARY KEY,  "snippet" CHAR );
//   (a memory table of rowid -> snippet for a view kept in memory).
//   Values under extension N (persistent for a persistent view, in memory otherwise):
//   "viewClassVersion" 3, "searchResultViewClassVersion" 1, "versionTag", and "query" (the last
//   committed query). A changed class version rebuilds the tables; a changed tag refills the view
//   from the current query.
//
// Changesets: the view's, plus the new query, which reaches the other connections at their next
// snapshot.
//
// Threads: as every view: the configuration never changes once registered and may be read from any
// thread; the connection and transaction parts run on the database connection's queue, except the
// connection's query(), which may be called from any thread (it waits for the queue).

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "DizEvozidiz/DizEvozidizExtensionPart.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizView.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewConnection.h"

// The change bit of an update record whose row kept its place but got a new snippet.
inline constexpr std::uint64_t DizViewChangedSnippet = 8;

struct DizEvozidizSearchResultsViewOptions : DizEvozidizViewOptions {
  // Search results live in memory tables unless the caller asks otherwise.
  DizEvozidizSearchResultsViewOptions() { isPersistent = false; }
  // Parent mode only: the parent's groups shown (null: every group). Shared, not copied.
  std::shared_ptr<const DizWhitelistBlacklist> allowedGroups;
  // Set: the view keeps each row's snippet, made with these options. Shared, not copied.
  std::shared_ptr<const DizEvozidizFullTextSearchSnippetOptions> snippetOptions;
};

class DizEvozidizSearchResultsView;

// The statements on the snippet table ({snippet}: its quoted name), prepared as the view
// connection prepares its own (their failures name its unit, kDizViewConnectionLogFile).
#define DIZ_SEARCH_RESULTS_STATEMENTS(STATEMENT)                                                                   \
  STATEMENT(kSnippetGet, "snippetTable_getForRowidStatement",                                                      \
            "SELECT \"snippet\" FROM {snippet} WHERE \"rowid\" = ?;")                                              \
  STATEMENT(kSnippetSet, "snippetTable_setForRowidStatement",                                                      \
            "INSERT OR REPLACE INTO {snippet} (\"rowid\", \"snippet\") VALUES (?, ?);")                            \
  STATEMENT(kSnippetRemove, "snippetTable_removeForRowidStatement", "DELETE FROM {snippet} WHERE \"rowid\" = ? ;") \
  STATEMENT(kSnippetRemoveAll, "snippetTable_removeAllStatement", "DELETE FROM {snippet};")
DIZ_STATEMENT_LIST(DizSearchResultsStatement, DIZ_SEARCH_RESULTS_STATEMENTS)
using DizEvozidizSearchResultsViewPtr = std::shared_ptr<DizEvozidizSearchResultsView>;

class DizEvozidizSearchResultsView : public DizEvozidizView {
  DIZ_EXTENSION_CLASS(DizEvozidizSearchResultsView, DizEvozidizView)

 public:
  static constexpr int kSearchResultViewClassVersion = 1;

  // Parent mode. A missing tag is ""; missing options are the defaults.
  static DizEvozidizSearchResultsViewPtr make(
      std::string fullTextSearchName, std::string parentViewName, std::optional<std::string> versionTag = std::nullopt,
      std::optional<DizEvozidizSearchResultsViewOptions> options = std::nullopt);
  // Own-blocks mode. Null without a grouping or a sorting.
  static DizEvozidizSearchResultsViewPtr make(
      std::string fullTextSearchName, DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
      std::optional<std::string> versionTag = std::nullopt,
      std::optional<DizEvozidizSearchResultsViewOptions> options = std::nullopt);

  const std::string& fullTextSearchName() const { return fullTextSearchName_; }
  // Nullopt in own-blocks mode.
  const std::optional<std::string>& parentViewName() const { return parentViewName_; }
  const DizEvozidizSearchResultsViewOptions& searchResultsOptions() const { return searchOptions_; }
  const std::shared_ptr<const DizEvozidizFullTextSearchSnippetOptions>& snippetOptions() const {
    return searchOptions_.snippetOptions;
  }

  std::string snippetTableName() const { return snippetTableNameForRegisteredName(registeredName()); }
  static std::string snippetTableNameForRegisteredName(const std::string& name) { return "view_" + name + "_snippet"; }

  // ---- Class operations ----
  static std::vector<std::string> previousClassNames() { return {}; }
  // The view's tables, then the snippet table (persistent) or memory table; failures are logged.
  static void dropTablesForRegisteredName(const std::string& registeredName,
                                          DizEvozidizReadWriteTransaction& transaction, bool wasPersistent);

  // ---- Store calls ----
  // False (logged) when the full-text search extension is missing or of another kind, or, in parent
  // mode, when the parent is missing or not a view; a parent's grouping and sorting are taken here.
  bool supportsDatabaseWithRegisteredExtensions(const DizEvozidizExtensionsByName& registeredExtensions) override;
  std::set<std::string> dependencies() const override;
  DizEvozidizExtensionConnectionPtr newConnection(DizEvozidizConnection& connection) override;

 protected:
  DizEvozidizSearchResultsView(std::string fullTextSearchName, std::optional<std::string> parentViewName,
                               DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
                               std::string versionTag, DizEvozidizSearchResultsViewOptions options);

 private:
  const std::string fullTextSearchName_;
  const std::optional<std::string> parentViewName_;
  const DizEvozidizSearchResultsViewOptions searchOptions_;
};

class DizEvozidizSearchResultsViewConnection
    : public DizEvozidizExtensionPart<DizEvozidizSearchResultsViewConnection, DizEvozidizViewConnection,
                                      DizEvozidizSearchResultsView> {
  DIZ_EXTENSION_CLASS(DizEvozidizSearchResultsViewConnection, DizEvozidizViewConnection)

 public:
  ~DizEvozidizSearchResultsViewConnection() override;

  const DizEvozidizSearchResultsViewPtr& searchResultsView() const { return owner(); }

  // The query this connection sees (any thread; nullopt before any is known).
  std::optional<std::string> query();

  // ---- Store calls ----
  void _flushMemoryWithFlags(unsigned flags) override;
  void getInternalChangeset(platform::Value& internal, platform::Value& external, bool& hasDiskChanges) override;
  void processChangeset(const platform::Value& extensionChangeset) override;
  void postCommitCleanup() override;
  // Also forgets the query: the next transaction reads the committed one.
  void postRollbackCleanup() override;

  // ---- What the transaction works on (connection queue) ----
  // isChange: a new query of this read-write transaction, to be stored and sent at commit.
  void setQuery(std::optional<std::string> query, bool isChange);
  const std::optional<std::string>& currentQuery() const { return query_; }
  bool queryChanged() const { return queryChanged_; }

  // One use of a statement on the snippet table (DIZ_SEARCH_RESULTS_STATEMENTS), prepared on first
  // use and kept until the connection flushes its statements; empty (logged) when preparing failed.
  DizEvozidizStatementHandle snippetStatement(DizSearchResultsStatement which);

 protected:
  using DizEvozidizExtensionPart::DizEvozidizExtensionPart;
  DizEvozidizExtensionTransactionPtr makeTransaction(DizEvozidizReadTransaction& transaction) override;

 private:
  // Made on first use (the part takes its base's constructors).
  std::unique_ptr<DizEvozidizStatementCache<DizSearchResultsStatement>> snippetStatements_;
  std::optional<std::string> query_;
  bool queryChanged_ = false;
};
