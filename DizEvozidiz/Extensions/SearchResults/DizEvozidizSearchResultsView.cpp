/*
 * Implements the search-results view's registration checks, table dropping and connection. The
 * view checks at registration that its full-text search extension exists and, in parent mode,
 * takes the parent's grouping and sorting. Dropping removes the base view's tables, then the
 * snippet table, either by unregistering a memory table or with DROP TABLE. The connection keeps
 * the current query and a flag for whether this read-write transaction changed it: setQuery raises
 * the flag, getInternalChangeset sends the query only then, processChangeset takes queries from
 * other connections, and commit or rollback cleanup lowers the flag (rollback also forgets the
 * query).
 */
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsView.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsViewTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"

namespace {
constexpr const char* kViewLogFile = "DizEvozidiz/Extensions/SearchResults/DizEvozidizSearchResultsView.cpp";
}  // namespace

// ---- View ----

DizEvozidizSearchResultsView::DizEvozidizSearchResultsView(std::string fullTextSearchName,
                                                           std::optional<std::string> parentViewName,
                                                           DizEvozidizViewGrouping::Ptr grouping,
                                                           DizEvozidizViewSorting::Ptr sorting, std::string versionTag,
                                                           DizEvozidizSearchResultsViewOptions options)
    : DizEvozidizView(std::move(grouping), std::move(sorting), std::move(versionTag), options),
      fullTextSearchName_(std::move(fullTextSearchName)),
      parentViewName_(std::move(parentViewName)),
      searchOptions_(std::move(options)) {}

// Grouping and sorting are passed null here; supportsDatabaseWithRegisteredExtensions fills them
// from the parent view at registration.
DizEvozidizSearchResultsViewPtr DizEvozidizSearchResultsView::make(
    std::string fullTextSearchName, std::string parentViewName, std::optional<std::string> versionTag,
    std::optional<DizEvozidizSearchResultsViewOptions> options) {
  return platform::make<DizEvozidizSearchResultsView>(std::move(fullTextSearchName), std::move(parentViewName), nullptr,
                                                      nullptr, versionTag.value_or(std::string()),
                                                      options.value_or(DizEvozidizSearchResultsViewOptions{}));
}

DizEvozidizSearchResultsViewPtr DizEvozidizSearchResultsView::make(
    std::string fullTextSearchName, DizEvozidizViewGrouping::Ptr grouping, DizEvozidizViewSorting::Ptr sorting,
    std::optional<std::string> versionTag, std::optional<DizEvozidizSearchResultsViewOptions> options) {
  // Own-blocks mode needs both a grouping and a sorting; without either it yields null, and its
  // parent name is nullopt so registration skips the parent check.
  if (!grouping || !sorting) return nullptr;
  return platform::make<DizEvozidizSearchResultsView>(std::move(fullTextSearchName), std::nullopt, std::move(grouping),
                                                      std::move(sorting), versionTag.value_or(std::string()),
                                                      options.value_or(DizEvozidizSearchResultsViewOptions{}));
}

bool DizEvozidizSearchResultsView::supportsDatabaseWithRegisteredExtensions(
    const DizEvozidizExtensionsByName& registered) {
  // The base view's checks run first, and any failure there ends the check before the full-text
  // search extension is looked up.
  if (!DizEvozidizView::supportsDatabaseWithRegisteredExtensions(registered)) return false;
  auto fts = registered.find(fullTextSearchName_);
  if (fts == registered.end()) {
    DIZ_LOG_IN(kDizLogFlagWarning, kViewLogFile, "%@: The specified fullTextSearchName (%@) isn't registered",
               fullTextSearchName_);
    return false;
  }
  // A registered extension under that name of any other class is rejected, not only a missing one.
  if (!std::dynamic_pointer_cast<DizEvozidizFullTextSearch>(fts->second)) {
    DIZ_LOG_IN(kDizLogFlagWarning, kViewLogFile,
               "%@: The specified fullTextSearchName (%@) isn't a DizEvozidizFullTextSearch extension",
               fullTextSearchName_);
    return false;
  }
  // Own-blocks mode is done here; parent mode also requires the parent to be a registered view
  // whose grouping and sorting this view adopts.
  if (!parentViewName_) return true;
  return adoptGroupingSortingOfParent(registered, *parentViewName_, kViewLogFile,
                                      "%@: The specified parentViewName (%@) isn't a DizEvozidizView extension");
}

std::set<std::string> DizEvozidizSearchResultsView::dependencies() const {
  // Parent mode lists both the full-text search extension and the parent view; own-blocks mode
  // lists only the former.
  if (parentViewName_) return {fullTextSearchName_, *parentViewName_};
  return {fullTextSearchName_};
}

void DizEvozidizSearchResultsView::dropTablesForRegisteredName(const std::string& registeredName,
                                                               DizEvozidizReadWriteTransaction& transaction,
                                                               bool wasPersistent) {
  // The base view's tables go first; the snippet table name is derived even without snippet
  // options, e.g. registered name "N" gives "view_N_snippet".
  DizEvozidizView::dropTablesForRegisteredName(registeredName, transaction, wasPersistent);
  const std::string table = snippetTableNameForRegisteredName(registeredName);
  // A view kept in memory has its snippet table as a connection memory table, so it is
  // unregistered instead of dropped with SQL.
  if (!wasPersistent) {
    transaction.connection()->unregisterMemoryTableWithName(table);
    return;
  }
  sqlite3* db = DizInternal(*transaction.connection()).db;
  // IF EXISTS keeps this from failing when no snippet table was ever created, as for a view
  // without snippet options.
  const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(table) + ";";
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  // A failed drop is only logged; the method returns nothing, so callers cannot tell.
  if (status != SQLITE_OK)
    DIZ_LOG_IN(kDizLogFlagError, kViewLogFile, "%@: %@ - Failed dropping snippet table (%@): %d %s",
               "dropTablesForRegisteredName:withTransaction:wasPersistent:", table, status, sqlite3_errmsg(db));
}

DizEvozidizExtensionConnectionPtr DizEvozidizSearchResultsView::newConnection(DizEvozidizConnection& connection) {
  return DizEvozidizSearchResultsViewConnection::make(
      std::static_pointer_cast<DizEvozidizSearchResultsView>(shared_from_this()), &connection);
}

// ---- Connection ----

DizEvozidizSearchResultsViewConnection::~DizEvozidizSearchResultsViewConnection() = default;

// On the connection queue query_ is read directly; from any other thread the read runs
// synchronously on that queue, so the caller waits for it.
std::optional<std::string> DizEvozidizSearchResultsViewConnection::query() {
  auto& c = DizInternal(*databaseConnection());
  if (c.isOnConnectionQueue()) return query_;
  std::optional<std::string> result;
  c.connectionQueue()->sync([&] { result = query_; });
  return result;
}

DizEvozidizExtensionTransactionPtr DizEvozidizSearchResultsViewConnection::makeTransaction(
    DizEvozidizReadTransaction& transaction) {
  return newPart<DizEvozidizSearchResultsViewTransaction>(transaction);
}

void DizEvozidizSearchResultsViewConnection::_flushMemoryWithFlags(unsigned flags) {
  DizEvozidizViewConnection::_flushMemoryWithFlags(flags);
  // Only the statements flag empties the snippet cache, and only when it was made.
  if ((flags & DizFlushMemoryStatements) && snippetStatements_) snippetStatements_->clear();
}

void DizEvozidizSearchResultsViewConnection::postCommitCleanup() {
  DizEvozidizViewConnection::postCommitCleanup();
  // After commit the query stays current; only the change flag is lowered so the next transaction
  // does not resend it.
  queryChanged_ = false;
}

void DizEvozidizSearchResultsViewConnection::postRollbackCleanup() {
  DizEvozidizViewConnection::postRollbackCleanup();
  // After rollback the uncommitted query is dropped, so the connection holds nullopt until it
  // learns one again.
  query_.reset();
  queryChanged_ = false;
}

void DizEvozidizSearchResultsViewConnection::setQuery(std::optional<std::string> query, bool isChange) {
  query_ = std::move(query);
  // The change flag is sticky within a transaction: a later setQuery with isChange false does not
  // lower it, so the final query is still sent at commit.
  queryChanged_ = queryChanged_ || isChange;
}

void DizEvozidizSearchResultsViewConnection::getInternalChangeset(platform::Value& internal, platform::Value& external,
                                                                  bool& hasDiskChanges) {
  DizEvozidizViewConnection::getInternalChangeset(internal, external, hasDiskChanges);
  // Without a change in this transaction the query adds nothing; a nullopt query is sent as an
  // empty string.
  if (!queryChanged_) return;
  internalChangesetPart(internal).query = query_.value_or(std::string());
  // Only a persistent view marks disk changes for a new query; a memory view leaves hasDiskChanges
  // as the base set it.
  hasDiskChanges = hasDiskChanges || isPersistentView();
}

void DizEvozidizSearchResultsViewConnection::processChangeset(const platform::Value& extensionChangeset) {
  DizEvozidizViewConnection::processChangeset(extensionChangeset);
  const auto part = extensionChangeset.as<DizViewInternalChangeset>();
  // The local query is replaced only when the changeset carries one; otherwise query_ keeps its
  // value.
  if (part && part->query) query_ = part->query;
}

DizEvozidizStatementHandle DizEvozidizSearchResultsViewConnection::snippetStatement(DizSearchResultsStatement which) {
  // The cache is built on first use with {snippet} replaced by the quoted snippet table name of
  // this view's registered name.
  if (!snippetStatements_)
    snippetStatements_ = std::make_unique<DizEvozidizStatementCache<DizSearchResultsStatement>>(
        databaseConnection(), kDizViewConnectionLogFile,
        DizEvozidizStatementCache<DizSearchResultsStatement>::Substitutions{
            {"snippet", DizEvozidiz::quotedIdentifier(searchResultsView()->snippetTableName())}});
  return snippetStatements_->use(which);
}
