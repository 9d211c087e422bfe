/*
 * Keeps a grouped, sorted view of the store's rows inside one database transaction. The view is
 * stored either in SQL tables (persistent views) or in connection memory tables. Row hooks
 * (insert, update, replace, touch, remove) run the view's grouping and sorting closures and hand
 * each placement to DizViewPages, which edits the working state of pages and records row and
 * section changes. The Storage backend answers page and rowid lookups that the working state does
 * not yet hold. Before rows move, createIfNeeded or prepareIfNeeded must give the working set a
 * state. At commit, flushPendingChangesToExtensionTables writes dirty pages, links and rowid
 * mappings to the matching backend, and every failed read or write goes through noteFailure.
 */
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"

#include <sqlite3.h>

#include <algorithm>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizRowEnumeration.h"
#include "DizEvozidiz/DizEvozidizStatementInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizEvozidizTransactionSqlInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewInternal.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewPagesInternal.h"

using platform::Value;

// ---------------------------------------------------------------------------------------------
// Where the page operations read what is not in memory: the SQL tables or the memory tables.

class DizEvozidizViewTransaction::Storage final : public DizViewPageBackend {
 public:
  // Holds a reference to its transaction, which owns it through storage_, and copies the
  // registered name once so that log lines need no call back into the transaction.
  explicit Storage(DizEvozidizViewTransaction& t) : t_(t), name_(t.registeredName()) {}

  const std::string& registeredName() const override { return name_; }

  // Answers which page holds a rowid when the working state does not know. Memory views read the
  // map table, keyed by the rowid as a number. Persistent views step the connection's prepared map
  // lookup. An absent row and a failed read both give nullopt, but only a failure is noted, so the
  // commit can be refused.
  std::optional<std::string> storedPageKeyForRowid(std::int64_t rowid) override {
    if (!t_.isPersistentView()) {
      if (!t_.mapTableTransaction_) return std::nullopt;
      const Value v = t_.mapTableTransaction_->objectForKey(Value(rowid));
      return v.isString() ? std::optional<std::string>(v.asString()) : std::nullopt;
    }
    auto s = t_.viewConnection_->statement(DizViewStatement::kMapGetPageKey);
    // The comma operator notes the failure first and then returns nullopt, in one statement.
    if (!s) return readFailed("pageKeyForRowid"), std::nullopt;
    s.bindInt64(1, rowid);
    const DizStepResult result = s.step();
    // The map table's rowid is its INTEGER PRIMARY KEY (see createTables), so the first row is the
    // only one.
    if (result.isRow()) return std::string(s.columnText(0));
    // A step that ends without a row means the rowid has no mapping; only a real error is logged
    // and noted.
    if (result.isError()) stepFailed("pageKeyForRowid", result.code, result.message);
    return std::nullopt;
  }

  // Batch form of the lookup above. Memory views use the base class's version. Rowids with no
  // stored mapping are simply absent from the returned map.
  std::unordered_map<std::int64_t, std::string> storedPageKeysForRowids(
      const std::vector<std::int64_t>& rowids) override {
    if (!t_.isPersistentView()) return DizViewPageBackend::storedPageKeysForRowids(rowids);
    std::unordered_map<std::int64_t, std::string> found;
    sqlite3* db = DizInternal(*t_.databaseTransaction()->connection()).db;
    DizEvozidizRunForRowids(
        db, "SELECT \"rowid\", \"pageKey\" FROM " + DizEvozidiz::quotedIdentifier(t_.view()->mapTableName()), rowids,
        [&](sqlite3_stmt* s) { found.emplace(sqlite3_column_int64(s, 0), std::string(DizColumnText(s, 1))); },
        [&](bool preparing, int status, const std::string& sql) {
          // The error callback is told whether preparing or stepping failed; a step error goes
          // through stepFailed, and a prepare error is logged with its query text.
          if (!preparing) return stepFailed("pageKeysForRowids", status, sqlite3_errmsg(db));
          DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Error creating statement\n - status(%d), errmsg: %s\n - query: %@",
                             "pageKeysForRowids", name_, status, sqlite3_errmsg(db), sql);
          readFailed("pageKeysForRowids");
        });
    return found;
  }

  // Memory views keep a DizViewPageValue per page key and return a copy, so edits to the working
  // page do not reach the stored table before the flush. Persistent views deserialize the stored
  // blob. A missing page gives nullptr.
  DizEvozidizViewPagePtr storedPage(const std::string& pageKey) override {
    if (!t_.isPersistentView()) {
      if (!t_.pageTableTransaction_) return nullptr;
      auto stored = t_.pageTableTransaction_->objectForKey(Value(pageKey)).as<DizViewPageValue>();
      return stored && stored->page ? stored->page->copy() : nullptr;
    }
    auto s = t_.viewConnection_->statement(DizViewStatement::kPageGetData);
    if (!s) return readFailed("pageForPageKey"), nullptr;
    s.bindText(1, pageKey);
    const DizStepResult result = s.step();
    if (result.isRow()) {
      const auto data = s.columnBytes(0);
      return DizEvozidizViewPage::deserialized(data.data(), data.size());
    }
    if (result.isError()) stepFailed("pageForPageKey", result.code, result.message);
    return nullptr;
  }

  // A page the backend could not give back is treated like any other failed read.
  void notePageUnavailable(const std::string& pageKey) override { t_.noteFailure("view page " + pageKey); }

  // Passed on to the transaction, whose subclasses may keep data beside each row.
  void didInsertRowid(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey) override {
    t_.didInsertRowid(rowid, collectionKey);
  }
  void didRemoveRowid(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey) override {
    t_.didRemoveRowid(rowid, collectionKey);
  }
  void didRemoveRowids(const std::vector<std::int64_t>& rowids,
                       const std::vector<DizCollectionKeyPtr>* collectionKeys) override {
    t_.didRemoveRowids(rowids, collectionKeys);
  }
  void didRemoveAllRowids() override { t_.didRemoveAllRowids(); }

 private:
  // Logs the SQLite status and message, then records the failure like any other failed read.
  void stepFailed(const char* method, int status, const std::string& message) {
    DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Error executing statement: %d %s", method, name_, status, message.c_str());
    readFailed(method);
  }
  // A lookup that could not be answered may place a row twice or lose one: not to be committed.
  void readFailed(const char* method) { t_.noteFailure(method); }

  // Refers to the owning transaction; Storage must not outlive it.
  DizEvozidizViewTransaction& t_;
  const std::string name_;
};

// ---------------------------------------------------------------------------------------------

DizEvozidizViewTransaction::DizEvozidizViewTransaction(DizEvozidizViewConnectionPtr connection,
                                                       DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionTransaction(connection, transaction), viewConnection_(std::move(connection)) {
  // The backend exists for both kinds of view, because pages() hands it to every DizViewPages.
  storage_ = std::make_unique<Storage>(*this);
  // Memory views attach to tables the connection may already have registered; any of the three may
  // be null until createTables registers them and fills these fields.
  if (!isPersistentView()) {
    mapTableTransaction_ = transaction->memoryTableTransaction(view()->mapTableName());
    pageTableTransaction_ = transaction->memoryTableTransaction(view()->pageTableName());
    pageMetadataTableTransaction_ = transaction->memoryTableTransaction(view()->pageMetadataTableName());
  }
}

DizEvozidizViewTransactionPtr DizEvozidizViewTransaction::make(DizEvozidizViewConnectionPtr connection,
                                                               DizEvozidizReadTransaction* transaction) {
  return platform::make<DizEvozidizViewTransaction>(std::move(connection), transaction);
}

DizEvozidizViewTransaction::~DizEvozidizViewTransaction() = default;

// The row hooks do nothing here; Storage forwards to them so that subclasses can override them.
void DizEvozidizViewTransaction::didInsertRowid(std::int64_t, const DizCollectionKeyPtr&) {}
void DizEvozidizViewTransaction::didRemoveRowid(std::int64_t, const DizCollectionKeyPtr&) {}
void DizEvozidizViewTransaction::didRemoveRowids(const std::vector<std::int64_t>&,
                                                 const std::vector<DizCollectionKeyPtr>*) {}
void DizEvozidizViewTransaction::didRemoveAllRowids() {}

// Gives the working set an empty state on first use, so any operation that goes through pages()
// works even before prepareIfNeeded has loaded one.
DizViewPages DizEvozidizViewTransaction::pages() {
  if (!working().state) working().state = DizEvozidizViewState::make();
  return DizViewPages(working(), *storage_);
}

// A row starts a new group only at index 0 when the group has no pages yet. For example, index 0
// into a group with no metadata calls insertRowidInNewGroup, while index 0 into a group that
// already has a page inserts in place.
void DizEvozidizViewTransaction::insertRowAtIndex(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                  const std::string& group, std::uint64_t index) {
  auto p = pages();
  const auto* existing = working().state->pagesMetadataForGroup(group);
  if (index == 0 && (!existing || existing->empty()))
    p.insertRowidInNewGroup(rowid, collectionKey, group);
  else
    p.insertRowidAtIndex(rowid, collectionKey, group, index, std::nullopt);
}

// With no parent view, both closures are set empty. repopulateView then still removes every row,
// and populateView stops at its missing grouping or sorting, which leaves the view empty.
void DizEvozidizViewTransaction::repopulateWithGroupingSortingOf(const DizEvozidizViewTransactionPtr& parentView) {
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  if (parentView) parentView->viewConnection()->getGroupingSorting(&grouping, &sorting);
  viewConnection()->setGroupingSorting(std::move(grouping), std::move(sorting));
  repopulateView();
}

bool DizEvozidizViewTransaction::containsRowid(std::int64_t rowid) { return pages().containsRowid(rowid); }

void DizEvozidizViewTransaction::noteFailure(const std::string& step) {
  // Damaged pages of the view's own tables: the connection drops them and builds the view again
  // from the rows once this transaction has ended. Not so once a read of the store's table met
  // damaged pages in this transaction: SQLite then refuses every write of it alike.
  if (isPersistentView()) {
    auto& connection = DizInternal(*databaseTransaction()->connection());
    // The damaged tables are recorded only when a connection is open, no damaged page of the store
    // met this transaction first, and SQLite's last error is a corruption code.
    if (connection.db && !connection.damagedPagesMetInTransaction &&
        DizEvozidizConnectionInternal::isCorruptionResult(sqlite3_errcode(connection.db)))
      connection.noteDamagedExtensionTables(registeredName(), {view()->mapTableName(), view()->pageTableName()});
  }
  // Any failure, in either kind of view, marks the read-write transaction's write as failed with a
  // message naming the view and step. A read-only transaction has no write to mark.
  if (auto* rw = databaseReadWriteTransaction()) rw->noteFailedWrite("view " + registeredName() + ": " + step);
}

// ---- Creating and opening ----

bool DizEvozidizViewTransaction::createTables() {
  // Tables are created or registered only in a read-write transaction; a read-only one reports
  // failure.
  auto* rw = databaseReadWriteTransaction();
  if (!rw) return false;
  if (isPersistentView()) {
    sqlite3* db = DizInternal(*rw->connection()).db;
    // Persistent views keep a map table (rowid to page key) and a page table (key, group, previous
    // page key, count, data blob). IF NOT EXISTS makes a repeat call harmless. The loop stops at
    // the first failure, so a failed page table can leave the map table created.
    struct Create {
      std::string table;
      const char* columns;
      const char* failure;
    } creates[] = {
        {view()->mapTableName(), " (\"rowid\" INTEGER PRIMARY KEY,  \"pageKey\" CHAR NOT NULL );",
         "%@: %@ - Failed creating map table (%@): %d %s"},
        {view()->pageTableName(),
         " (\"pageKey\" CHAR NOT NULL PRIMARY KEY,  \"group\" CHAR NOT NULL,  \"prevPageKey\" CHAR,  \"count\" "
         "INTEGER, "
         " \"data\" BLOB );",
         "%@: %@ - Failed creating page table (%@): %d %s"},
    };
    for (const auto& c : creates) {
      const std::string sql = "CREATE TABLE IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(c.table) + c.columns;
      const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      if (status != SQLITE_OK) {
        DIZ_VIEW_LOG_ERROR(c.failure, "createTables", c.table, status, sqlite3_errmsg(db));
        return false;
      }
    }
    return true;
  }
  // Memory views register three tables on the connection: map, pages and page metadata. They then
  // take this transaction's handle on each. The result is false if any handle is missing.
  DizEvozidizConnection* connection = rw->connection();
  struct Table {
    std::string name;
    const char* keyClass;
    const char* failure;
  } tables[] = {
      {view()->mapTableName(), "NSNumber", "%@: %@ - Failed registering map table"},
      {view()->pageTableName(), "NSString", "%@: %@ - Failed registering page table"},
      {view()->pageMetadataTableName(), "NSString", "%@: %@ - Failed registering pageMetadata table"},
  };
  for (const auto& table : tables) {
    if (!connection->registerMemoryTable(DizMemoryTable::make(table.keyClass), table.name)) {
      DIZ_VIEW_LOG_ERROR(table.failure, "createTables");
      return false;
    }
  }
  mapTableTransaction_ = rw->memoryTableTransaction(tables[0].name);
  pageTableTransaction_ = rw->memoryTableTransaction(tables[1].name);
  pageMetadataTableTransaction_ = rw->memoryTableTransaction(tables[2].name);
  return mapTableTransaction_ && pageTableTransaction_ && pageMetadataTableTransaction_;
}

// Only class versions 1 and 2 have tables to drop; any other value, or a read-only transaction,
// does nothing. Drop failures are logged but not noted as failures.
void DizEvozidizViewTransaction::dropTablesForOldClassVersion(int classVersion) {
  auto* rw = databaseReadWriteTransaction();
  if (!rw || (classVersion != 1 && classVersion != 2)) return;
  sqlite3* db = DizInternal(*rw->connection()).db;
  auto drop = [&](const std::string& table, const char* failure) {
    const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(table) + ";";
    const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (status != SQLITE_OK)
      DIZ_VIEW_LOG_ERROR(failure, "dropTablesForOldClassVersion", table, status, sqlite3_errmsg(db));
  };
  if (classVersion == 1) {
    // Version 1 also had a separate key table, named from the registered name, which the current
    // layout no longer uses.
    drop("view_" + registeredName() + "_key", "%@: %@ - Failed dropping key table (%@): %d %s");
    drop(view()->pageTableName(), "%@: %@ - Failed dropping old page table (%@): %d %s");
  } else {
    drop(view()->pageTableName(), "%@: %@ - Failed dropping old page table (%@): %d %s");
  }
}

// The default description has no matching pairs. Its old tag key "version" holds a number, and the
// three listed keys are removed once a view with this name is memory-only.
bool DizEvozidizViewTransaction::createIfNeeded() {
  assertOnConnectionQueue();
  // Before version tags, a view stored a number under "version".
  return createIfNeeded(StoredDescription{{}, "version", true, {"classVersion", "versionTag", "version"}});
}

// Memory views always recreate their tables and populate unless told to skip. They keep the
// version tag outside the database and then remove any persistent tables left under the same name.
// Persistent views compare the stored class version, matching strings and tag with the current
// ones, and populate only on a difference.
bool DizEvozidizViewTransaction::createIfNeeded(const StoredDescription& description) {
  const std::string currentTag = view()->versionTag();
  const bool skipPopulation = view()->options().skipInitialViewPopulation;
  if (!isPersistentView()) {
    if (!createTables()) return false;
    if (!skipPopulation && !populateView()) return false;
    setStringValue(currentTag, "versionTag", false);
    forgetFormerPersistentTables(description.formerPersistentKeys);
    return true;
  }

  std::int32_t classVersion = 0;
  const bool hasClassVersion = getIntValue(&classVersion, "classVersion", true);
  // nullopt means the tables could not be created, false means the stored class version is
  // current, and true means the view must be filled.
  const std::optional<bool> mustFill = prepareTablesForClassVersion(hasClassVersion, classVersion, skipPopulation);
  if (!mustFill) return false;
  bool needsPopulation = *mustFill;

  // Each matching pair is a key and the string it must hold; any stored value that differs,
  // including one that is absent, forces a fresh population.
  std::vector<std::optional<std::string>> stored(description.matching.size());
  std::optional<std::string> storedTag;
  bool fromOldTagKey = false;
  if (hasClassVersion) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      stored[i] = stringValueForExtensionKey(description.matching[i].first, true);
      if (stored[i] != description.matching[i].second) needsPopulation = true;
    }
    storedTag = stringValueForExtensionKey("versionTag", true);
    // Falls back to the old tag key. When it holds a number, the number becomes its decimal
    // string, so a stored 3 compares as "3" with the current tag.
    if (!storedTag) {
      std::int32_t oldNumber = 0;
      if (!description.oldTagIsNumber)
        storedTag = stringValueForExtensionKey(description.oldTagKey, true);
      else if (getIntValue(&oldNumber, description.oldTagKey, true))
        storedTag = std::to_string(oldNumber);
      fromOldTagKey = storedTag.has_value();
    }
    // With no stored class version, storedTag stays empty and this comparison is skipped;
    // population then depends only on mustFill.
    if (storedTag != currentTag) needsPopulation = true;
  }

  if (needsPopulation && !populateView()) return false;
  // The stored pages are read now, so that damaged pages of the file are found, and the tables built
  // again, by the registration rather than met by the reads. (Pages that read but do not chain are
  // left to the first read-write transaction that needs them, as before.)
  if (!needsPopulation && !working().state) loadStateFromStorage();

  // The stored keys are written only after a successful population, so a failed one leaves them as
  // they were and the next open decides the same way.
  if (!hasClassVersion || classVersion != DizEvozidizView::kClassVersion)
    setIntValue(DizEvozidizView::kClassVersion, "classVersion", true);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& [key, current] = description.matching[i];
    if (stored[i] != current) setStringValue(current, key, true);
  }
  // A tag found under the old key moves to "versionTag", and the old key is removed.
  if (fromOldTagKey) {
    removeValueForExtensionKey(description.oldTagKey, true);
    setStringValue(currentTag, "versionTag", true);
  } else if (storedTag != currentTag) {
    setStringValue(currentTag, "versionTag", true);
  }
  return true;
}

// Three cases. A stored current version needs nothing. An older stored version has its old tables
// dropped, then new ones are created and must be filled. No stored version creates the tables and
// fills them unless population is skipped.
std::optional<bool> DizEvozidizViewTransaction::prepareTablesForClassVersion(bool hasClassVersion,
                                                                             std::int32_t classVersion,
                                                                             bool skipPopulation) {
  if (hasClassVersion && classVersion == DizEvozidizView::kClassVersion) return false;
  if (hasClassVersion) dropTablesForOldClassVersion(classVersion);
  if (!createTables()) return std::nullopt;
  return hasClassVersion || !skipPopulation;
}

// A stored persistent classVersion shows that SQL tables of a persistent view exist under this
// name. They and the listed keys are removed; without one, nothing is done.
void DizEvozidizViewTransaction::forgetFormerPersistentTables(const std::vector<const char*>& keys) {
  std::int32_t storedVersion = 0;
  if (!getIntValue(&storedVersion, "classVersion", true)) return;
  DizEvozidizView::dropTablesForRegisteredName(registeredName(), *databaseReadWriteTransaction(), true);
  for (const char* key : keys) removeValueForExtensionKey(key, true);
}

// Tries, in order: a state already in the working set, the view's latest state for this
// connection's snapshot, and the stored page metadata. Only then, in a read-write transaction,
// does it rebuild from the rows.
bool DizEvozidizViewTransaction::prepareIfNeeded() {
  assertOnConnectionQueue();
  DizViewWorkingSet& w = working();
  if (w.state) return true;
  const bool readWrite = databaseTransaction()->isReadWriteTransaction();
  DizEvozidizViewStatePtr latest;
  if (view()->getState(&latest, databaseTransaction()->connection()->snapshot()) && latest) {
    // A read-write transaction gets a mutable copy, so its edits never reach the view's shared
    // state before commit.
    w.state = readWrite ? latest->mutableCopy() : latest->copy();
    return true;
  }
  if (loadStateFromStorage()) return true;
  if (!readWrite) return false;
  // The stored pages cannot be trusted; they hold nothing the stored rows can't give again.
  DIZ_VIEW_LOG_WARN("%@: %@ (%@): Rebuilding the view from the stored rows", "prepareIfNeeded", registeredName());
  w.state = DizEvozidizViewState::make();
  if (!populateView()) {
    // Dropping the half-built state makes the next call try again rather than use it.
    w.state.reset();
    return false;
  }
  return true;
}

// Rebuilds the state from page metadata only; page blobs are read later through Storage when a
// page is needed. It fails if the scan reports a bad count or error, or if buildState gives no
// state.
bool DizEvozidizViewTransaction::loadStateFromStorage() {
  std::vector<DizEvozidizViewPageMetadataPtr> descriptors;
  bool failed = false;
  if (isPersistentView()) {
    sqlite3* db = DizInternal(*databaseTransaction()->connection()).db;
    // length("data") lets the load check every stored count against its page blob.
    const std::string sql = "SELECT \"pageKey\", \"group\", \"prevPageKey\", \"count\", length(\"data\") FROM " +
                            DizEvozidiz::quotedIdentifier(view()->pageTableName()) + ";";
    auto s = DizEvozidizStatementHandle::prepare(db, sql, kDizViewTransactionLogFile, "enumerate_stmt");
    if (!s) return false;
    DizStepResult step = s.step();
    for (; step.isRow(); step = s.step()) {
      // The stored 64-bit count is narrowed to 32 bits before it is checked.
      const auto count = static_cast<std::int32_t>(s.columnInt64(3));
      // A negative count drops that page with a warning but does not fail the load, unlike a count
      // that disagrees with its blob.
      if (count < 0) {
        DIZ_VIEW_LOG_WARN("%@: %@ (%@): Encountered invalid count: %d", "prepareIfNeeded", registeredName(), count);
        continue;
      }
      // Each row takes 8 bytes of the blob in this check: a page with count 3 must have a 24-byte
      // blob, and a 20-byte one fails the whole load.
      if (static_cast<std::int64_t>(count) * 8 != s.columnInt64(4)) {
        DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Encountered invalid count: %d", "prepareIfNeeded", registeredName(), count);
        failed = true;
        continue;
      }
      auto m = std::make_shared<DizEvozidizViewPageMetadata>();
      m->pageKey = s.columnText(0);
      m->group = s.columnText(1);
      std::string prev(s.columnText(2));
      // An empty previous page key leaves prevPageKey unset rather than holding an empty string.
      if (!prev.empty()) m->prevPageKey = std::move(prev);
      m->count = static_cast<std::uint64_t>(count);
      descriptors.push_back(std::move(m));
    }
    // A scan that ended early read only part of the pages: never a view to go on with.
    if (step.isError()) {
      DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Error reading the page table: %d %s", "prepareIfNeeded", registeredName(),
                         step.code, step.message.c_str());
      // Only a corruption code is reported through noteFailure, which can mark the view's tables
      // as damaged; other errors just fail the load.
      if (DizEvozidizConnectionInternal::isCorruptionResult(step.code)) noteFailure("reading the page table");
      failed = true;
    }
  } else {
    if (!pageMetadataTableTransaction_) return false;
    // Metadata is copied out of the memory table, so the state never shares objects with the
    // stored entries.
    pageMetadataTableTransaction_->enumerateKeysAndObjectsWithBlock([&](const Value&, const Value& object, bool&) {
      if (auto stored = object.as<DizViewPageMetadataValue>(); stored && stored->metadata)
        descriptors.push_back(stored->metadata->copy());
    });
  }
  auto state = DizViewPages::buildState(std::move(descriptors), registeredName());
  if (failed || !state) return false;
  // A read-only transaction gets a copy of the built state, and a read-write one keeps the state
  // itself.
  working().state = databaseTransaction()->isReadWriteTransaction() ? state : state->copy();
  return true;
}

// ---- Populating ----

void DizEvozidizViewTransaction::removeAllRowids() {
  // Clears storage first, then the in-memory pages. A failure in the map statement is noted, and
  // the page statement still runs.
  if (isPersistentView()) {
    auto mapStatement = viewConnection_->statement(DizViewStatement::kMapRemoveAll);
    auto pageStatement = viewConnection_->statement(DizViewStatement::kPageRemoveAll);
    if (!mapStatement || !pageStatement) {
      noteFailure("removeAllRowids");
      return;
    }
    const DizStepResult mapResult = mapStatement.run();
    if (!mapResult.isDone()) {
      DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Error in mapStatement: %d %s", "removeAllRowids", registeredName(),
                         mapResult.code, mapResult.message.c_str());
      noteFailure("removeAllRowids map");
    }
    const DizStepResult pageResult = pageStatement.run();
    if (!pageResult.isDone()) {
      DIZ_VIEW_LOG_ERROR("%@: %@ (%@): Error in pageStatement: %d %s", "removeAllRowids", registeredName(),
                         pageResult.code, pageResult.message.c_str());
      noteFailure("removeAllRowids page");
    }
  } else {
    for (const auto& t : {mapTableTransaction_, pageTableTransaction_, pageMetadataTableTransaction_})
      if (t) t->removeAllObjects();
  }
  // During repopulateView, false is passed here, because that method has already pushed a delete
  // change for every row and group.
  pages().removeAllRowidsInMemory(!isRepopulate_);
  // Subclasses hear of the removal through Storage, like every other rowid hook.
  storage_->didRemoveAllRowids();
}

// Empties the view and refills it from every allowed row of the store. It returns false only when
// grouping or sorting is missing, after the view has already been emptied.
bool DizEvozidizViewTransaction::populateView() {
  removeAllRowids();
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  viewConnection_->getGroupingSorting(&grouping, &sorting);
  if (!grouping || !sorting) {
    DIZ_VIEW_LOG_ERROR("%@: %@ (%@): The view has no grouping or no sorting", "populateView", registeredName());
    return false;
  }
  DizEvozidizReadTransaction& t = *databaseTransaction();
  const bool needsObject = grouping->needsObject() || sorting->needsObject();
  const bool needsMetadata = grouping->needsMetadata() || sorting->needsMetadata();
  // The grouping runs in the filter, before anything is fetched, when it needs less than the sorting.
  const bool groupInFilter = (needsObject && !grouping->needsObject()) || (needsMetadata && !grouping->needsMetadata());
  static const Value nil{};
  std::optional<std::string> filteredGroup;

  auto groupOf = [&](const std::string& c, const std::string& k, const Value& o, const Value& m) {
    return grouping->block()(t, DizViewRow{c, k, o, m});
  };
  auto insert = [&](std::int64_t rowid, const std::string& c, const std::string& k, const Value& o, const Value& m) {
    // Takes the group the filter just computed; this relies on the enumeration calling insert
    // right after the filter has accepted the same row.
    auto group = groupInFilter ? std::move(filteredGroup) : groupOf(c, k, o, m);
    // A row whose grouping gives no group is not in the view.
    if (group) placeRow(rowid, DizCollectionKey::make(c, k), o, m, *group, 3, true);
  };
  DizEvozidizReadTransaction::RowidCollectionKeyFilter filter;
  if (groupInFilter)
    filter = [&](std::int64_t, const std::string& c, const std::string& k) {
      filteredGroup = groupOf(c, k, nil, nil);
      return filteredGroup.has_value();
    };

  DizEnumerateRowsForBlockType(
      t, (needsObject ? DizBlockTypeNeedsObject : 0) | (needsMetadata ? DizBlockTypeNeedsMetadata : 0),
      view()->allowedCollections().get(), filter, insert);
  return true;
}

// Records a delete change for every row and group before refilling, so observers see the old
// contents removed. Reverse enumeration records deletions from the last index down, e.g. rows 0, 1
// and 2 are recorded as 2, 1 and 0, so each index stays right as the earlier deletions apply.
void DizEvozidizViewTransaction::repopulateView() {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  for (const auto& group : allGroups()) {
    enumerateRowidsInGroup(group, kDizViewEnumerationReverse, [&](std::int64_t rowid, std::uint64_t index, bool&) {
      working().changes.push_back(
          DizEvozidizViewRowChange::deleteCollectionKey(t.collectionKeyForRowid(rowid), group, index));
    });
    working().changes.push_back(DizEvozidizViewSectionChange::deleteGroup(group));
  }
  // The flag tells removeAllRowids that the deletions are already recorded; it is cleared again
  // once populateView returns.
  isRepopulate_ = true;
  populateView();
  isRepopulate_ = false;
}

// ---- Placement through the sorting in force ----

void DizEvozidizViewTransaction::placeRow(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                          const Value& object, const Value& metadata, const std::string& group,
                                          std::uint64_t changes, bool isNew) {
  // Without a sorting closure a row cannot be placed, so nothing happens.
  DizEvozidizViewSorting::Ptr sorting;
  viewConnection_->getGroupingSorting(nullptr, &sorting);
  if (!sorting) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  const DizViewRow row1{collectionKey->collection(), collectionKey->key(), object, metadata};
  const bool needObject = sorting->needsObject();
  const bool needMetadata = sorting->needsMetadata();
  // Compares the row being placed with another rowid already in the group; nullopt tells
  // insertRowid that this row has no result.
  auto compare = [&](std::int64_t other) -> std::optional<int> {
    const SortValues* v = sortValuesForRowid(other, needObject, needMetadata);
    // A row that cannot be read (its page is damaged) has no place to compare with.
    if (!v) return std::nullopt;
    static const Value nil{};
    // The new row is always the first argument. Values the sorting does not need are passed as
    // nil, even when the cache holds them.
    return sorting->block()(t, group, row1,
                            DizViewRow{v->key->collection(), v->key->key(), needObject ? v->object : nil,
                                       needMetadata ? v->metadata : nil});
  };
  pages().insertRowid(rowid, collectionKey, group, compare, changes, isNew);
  // Later placements are likely to compare with this row.
  rememberSortValues(rowid, SortValues{collectionKey, object, metadata, needObject, needMetadata});
}

// Returns cached values only when they hold every value asked for. Otherwise the row is read again
// with exactly the requested values, so an entry cached with only the object and then asked for
// metadata is replaced by one holding only metadata.
const DizEvozidizViewTransaction::SortValues* DizEvozidizViewTransaction::sortValuesForRowid(std::int64_t rowid,
                                                                                             bool needObject,
                                                                                             bool needMetadata) {
  if (auto known = sortValues_.find(rowid); known != sortValues_.end()) {
    const SortValues& v = known->second;
    if ((v.hasObject || !needObject) && (v.hasMetadata || !needMetadata)) return &v;
  }
  SortValues read;
  // A failed read, or one that finds no collection key, gives nullptr.
  if (!readRow(rowid, needObject, needMetadata, &read.key, &read.object, &read.metadata) || !read.key) return nullptr;
  read.hasObject = needObject;
  read.hasMetadata = needMetadata;
  rememberSortValues(rowid, std::move(read));
  // Points into the cache; a later rememberSortValues may clear it, so callers use the values
  // before placing another row.
  return &sortValues_.find(rowid)->second;
}

void DizEvozidizViewTransaction::rememberSortValues(std::int64_t rowid, SortValues values) {
  // When the cache is full and the rowid is new, the whole cache is dropped rather than one entry;
  // replacing an existing rowid never clears it.
  if (sortValues_.size() >= kSortValuesLimit && !sortValues_.contains(rowid)) sortValues_.clear();
  sortValues_.insert_or_assign(rowid, std::move(values));
}

// Records an update change at the row's current group and index without moving it. A row with no
// page or no known group records nothing.
void DizEvozidizViewTransaction::recordUpdateInPlace(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                     std::uint64_t changes) {
  auto p = pages();
  auto pageKey = p.pageKeyForRowid(rowid);
  if (!pageKey) return;
  const std::string* group = working().state->groupForPageKey(*pageKey);
  if (!group) return;
  const std::string g = *group;
  working().changes.push_back(
      DizEvozidizViewRowChange::updateCollectionKey(collectionKey, g, p.indexForRowid(rowid, g, *pageKey), changes));
}

// ---- Row hooks ----

void DizEvozidizViewTransaction::handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                              const KnownValues& known, std::uint64_t invokeMask, std::uint64_t changes,
                                              bool isInsert) {
  Value object = known.object;
  Value metadata = known.metadata;
  if (const auto& allowed = view()->allowedCollections(); allowed && !allowed->isAllowed(collectionKey->collection()))
    return;
  DizEvozidizViewGrouping::Ptr grouping;
  DizEvozidizViewSorting::Ptr sorting;
  viewConnection_->getGroupingSorting(&grouping, &sorting);
  if (!grouping || !sorting) return;
  const bool groupingRuns = isInsert || (grouping->blockInvokeOptions() & invokeMask);
  const bool sortingRuns = isInsert || (sorting->blockInvokeOptions() & invokeMask);
  if (!groupingRuns && !sortingRuns) {
    recordUpdateInPlace(rowid, collectionKey, changes);
    return;
  }
  DizEvozidizReadTransaction& t = *databaseTransaction();
  bool haveObject = known.hasObject, haveMetadata = known.hasMetadata;
  // Fetches object or metadata from the store at most once each, and only when the closure about
  // to run needs them and the hook did not pass them.
  auto fetch = [&](bool wantObject, bool wantMetadata) {
    if (wantObject && !haveObject) {
      object = t.objectForCollectionKey(collectionKey, rowid);
      haveObject = true;
    }
    if (wantMetadata && !haveMetadata) {
      metadata = t.metadataForCollectionKey(collectionKey, rowid);
      haveMetadata = true;
    }
  };
  // Placing a row compares it by the sorting closure's values, also when only its group changed.
  auto place = [&](const std::string& group) {
    fetch(sorting->needsObject(), sorting->needsMetadata());
    placeRow(rowid, collectionKey, object, metadata, group, changes, false);
  };

  if (groupingRuns) {
    fetch(grouping->needsObject(), grouping->needsMetadata());
    const auto group =
        grouping->block()(t, DizViewRow{collectionKey->collection(), collectionKey->key(), object, metadata});
    // A row without a group leaves the view. An insert was never placed, so there is nothing to
    // remove.
    if (!group) {
      if (!isInsert) pages().removeRowid(rowid, collectionKey);
      return;
    }
    if (sortingRuns) {
      place(*group);
    } else if (groupForRowid(rowid) == group) {
      recordUpdateInPlace(rowid, collectionKey, changes);
    } else {
      place(*group);
    }
    return;
  }
  // Only the sorting ran: the row is placed again within its current group, and a row that is not
  // in the view stays out.
  if (auto current = groupForRowid(rowid)) place(*current);
}

void DizEvozidizViewTransaction::handleWillUpdateObject(const Value&, const DizCollectionKeyPtr&, const Value&,
                                                        std::int64_t rowid) {
  // Each will-hook drops the cached sort values before the row changes, so later placements never
  // compare against its old values.
  sortValues_.erase(rowid);
}

void DizEvozidizViewTransaction::handleWillReplaceObject(const Value&, const DizCollectionKeyPtr&, std::int64_t rowid) {
  sortValues_.erase(rowid);
}

void DizEvozidizViewTransaction::handleWillReplaceMetadata(const Value&, const DizCollectionKeyPtr&,
                                                           std::int64_t rowid) {
  sortValues_.erase(rowid);
}

void DizEvozidizViewTransaction::handleWillRemoveObjectForCollectionKey(const DizCollectionKeyPtr&,
                                                                        std::int64_t rowid) {
  sortValues_.erase(rowid);
}

void DizEvozidizViewTransaction::handleWillRemoveObjectsForKeys(const std::vector<std::string>&, const std::string&,
                                                                const std::vector<std::int64_t>& rowids) {
  for (std::int64_t rowid : rowids) sortValues_.erase(rowid);
}

// Every row is about to go, so the whole cache is dropped.
void DizEvozidizViewTransaction::handleWillRemoveAllObjectsInAllCollections() { sortValues_.clear(); }

void DizEvozidizViewTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& collectionKey,
                                                    const Value& metadata, std::int64_t rowid) {
  // invokeMask is 0 because an insert runs both closures regardless.
  handleChange(rowid, collectionKey, {object, metadata, true, true}, 0, DizViewChangedObject | DizViewChangedMetadata,
               true);
}

void DizEvozidizViewTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& collectionKey,
                                                    const Value& metadata, std::int64_t rowid) {
  handleChange(rowid, collectionKey, {object, metadata, true, true},
               DizBlockInvokeOnObjectModified | DizBlockInvokeOnMetadataModified,
               DizViewChangedObject | DizViewChangedMetadata, false);
}

void DizEvozidizViewTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& collectionKey,
                                                     std::int64_t rowid) {
  // A replace passes only the object; metadata is fetched from the store if a closure needs it.
  handleChange(rowid, collectionKey, {object, Value(), true, false}, DizBlockInvokeOnObjectModified,
               DizViewChangedObject, false);
}

void DizEvozidizViewTransaction::handleReplaceMetadata(const Value& metadata, const DizCollectionKeyPtr& collectionKey,
                                                       std::int64_t rowid) {
  handleChange(rowid, collectionKey, {Value(), metadata, false, true}, DizBlockInvokeOnMetadataModified,
               DizViewChangedMetadata, false);
}

void DizEvozidizViewTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                   std::int64_t rowid) {
  // A touch passes no values, so anything the closures need is fetched from the store.
  handleChange(rowid, collectionKey, {}, DizBlockInvokeOnObjectTouched, DizViewChangedObject, false);
}

void DizEvozidizViewTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                     std::int64_t rowid) {
  handleChange(rowid, collectionKey, {}, DizBlockInvokeOnMetadataTouched, DizViewChangedMetadata, false);
}

void DizEvozidizViewTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                std::int64_t rowid) {
  handleChange(rowid, collectionKey, {}, DizBlockInvokeOnObjectTouched | DizBlockInvokeOnMetadataTouched,
               DizViewChangedObject | DizViewChangedMetadata, false);
}

void DizEvozidizViewTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr& collectionKey,
                                                                    std::int64_t rowid) {
  pages().removeRowid(rowid, collectionKey);
}

// Pairs keys with rowids by position, up to the shorter list. Then, for each page holding some of
// the rows, removes them from that page within its group. Pages whose group is unknown are
// skipped.
void DizEvozidizViewTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>& keys,
                                                            const std::string& collection,
                                                            const std::vector<std::int64_t>& rowids) {
  std::unordered_map<std::int64_t, DizCollectionKeyPtr> mappings;
  for (std::size_t i = 0; i < keys.size() && i < rowids.size(); ++i)
    mappings.emplace(rowids[i], DizCollectionKey::make(collection, keys[i]));
  // found starts as every rowid and is passed to pageKeysForRowids; the keys reported to
  // didRemoveRowids come from whatever it holds afterwards.
  std::vector<std::int64_t> found = rowids;
  auto p = pages();
  for (auto& [pageKey, inPage] : p.pageKeysForRowids(found, mappings)) {
    const std::string* group = working().state->groupForPageKey(pageKey);
    if (group) p.removeRowidsWithKeyMappings(inPage, pageKey, std::string(*group));
  }
  std::vector<DizCollectionKeyPtr> removedKeys;
  removedKeys.reserve(found.size());
  // A rowid beyond the length of keys has no mapping, so operator[] gives it an empty pointer.
  for (std::int64_t rowid : found) removedKeys.push_back(mappings[rowid]);
  storage_->didRemoveRowids(found, &removedKeys);
}

void DizEvozidizViewTransaction::handleRemoveAllObjectsInAllCollections() { removeAllRowids(); }

// ---- Commit ----

void DizEvozidizViewTransaction::flushPendingChangesToExtensionTables() {
  assertOnConnectionQueue();
  if (!working().state) return;
  auto p = pages();
  p.cleanupPages();
  if (isPersistentView())
    flushPersistent(p);
  else
    flushMemoryTables(p);
  // Set after either backend has written, even when some writes failed; those failures are already
  // noted.
  working().mapsFlushed = true;
}

void DizEvozidizViewTransaction::flushPersistent(DizViewPages& p) {
  // A failed statement is logged and noted, and the flush goes on with the remaining writes. reset
  // lets the same statement be bound again.
  auto step = [&](DizEvozidizStatementHandle& s, const char* label) {
    const DizStepResult result = s.run();
    if (!result.isDone()) {
      DIZ_VIEW_LOG_ERROR(std::string("%@: %@ (%@): Error executing statement[") + label + "]: %d %s",
                         "flushPendingChangesToExtensionTables", registeredName(), result.code, result.message.c_str());
      noteFailure(std::string("flush ") + label);
    }
    s.reset();
  };
  auto missing = [&](const char* label) { noteFailure(std::string("flush ") + label + ": no statement"); };

  // Page writes come first: remove, insert with full metadata, update of metadata and data, or
  // update of count and data only. Each label names its step in failure messages.
  p.enumeratePageWrites([&](const DizViewPages::PageWrite& w) {
    using W = DizViewPages::PageWrite;
    switch (w.kind) {
      case W::Remove: {
        auto s = viewConnection_->statement(DizViewStatement::kPageRemove);
        if (!s) return missing("1a");
        s.bindText(1, *w.pageKey);
        step(s, "1a");
        break;
      }
      case W::Insert: {
        auto s = viewConnection_->statement(DizViewStatement::kPageInsert);
        if (!s) return missing("1b");
        const platform::Bytes data = w.page->serialize();
        s.bindText(1, *w.pageKey);
        s.bindText(2, w.metadata->group);
        s.bindOptionalText(3, w.metadata->prevPageKey);
        s.bindInt64(4, static_cast<int>(w.metadata->count));
        s.bindBlob(5, data);
        step(s, "1b");
        break;
      }
      case W::UpdateAll: {
        auto s = viewConnection_->statement(DizViewStatement::kPageUpdateAll);
        if (!s) return missing("1c");
        const platform::Bytes data = w.page->serialize();
        s.bindOptionalText(1, w.metadata->prevPageKey);
        s.bindInt64(2, static_cast<int>(w.metadata->count));
        s.bindBlob(3, data);
        s.bindText(4, *w.pageKey);
        step(s, "1c");
        break;
      }
      case W::Update: {
        auto s = viewConnection_->statement(DizViewStatement::kPageUpdate);
        if (!s) return missing("1d");
        const platform::Bytes data = w.page->serialize();
        s.bindInt64(1, static_cast<int>(w.page->count()));
        s.bindBlob(2, data);
        s.bindText(3, *w.pageKey);
        step(s, "1d");
        break;
      }
    }
  });

  // Link writes set a page's previous page key; one statement is reused for all of them. A missing
  // statement is a failure only when links are dirty.
  if (auto s = viewConnection_->statement(DizViewStatement::kPageUpdateLink)) {
    p.enumerateLinkWrites([&](const DizEvozidizViewPageMetadata& m) {
      s.bindOptionalText(1, m.prevPageKey);
      s.bindText(2, m.pageKey);
      step(s, "2");
    });
  } else if (!working().dirtyLinks.empty()) {
    missing("2");
  }

  // Map statements are prepared only when first needed. A missing one stops the flush and leaves
  // the remaining map writes unwritten.
  DizEvozidizStatementHandle removeMap;
  DizEvozidizStatementHandle setMap;
  for (const auto& [rowid, pageKey] : working().dirtyMaps) {
    // A null page key means the rowid left the view, so its mapping is deleted.
    if (!pageKey) {
      if (!removeMap && !(removeMap = viewConnection_->statement(DizViewStatement::kMapRemove))) return missing("3a");
      removeMap.bindInt64(1, rowid);
      step(removeMap, "3a");
    } else {
      if (!setMap && !(setMap = viewConnection_->statement(DizViewStatement::kMapSetPageKey))) return missing("3b");
      setMap.bindInt64(1, rowid);
      setMap.bindText(2, *pageKey);
      step(setMap, "3b");
    }
  }
}

// Mirrors flushPersistent on the memory tables. Missing tables count as a failure only when there
// is something to write. The three table transactions are committed only at the end.
void DizEvozidizViewTransaction::flushMemoryTables(DizViewPages& p) {
  if (!mapTableTransaction_ || !pageTableTransaction_ || !pageMetadataTableTransaction_) {
    if (working().hasDirtyContent()) noteFailure("flush: no memory tables");
    return;
  }
  // Stores copies, so the memory tables never share page or metadata objects with the working
  // state.
  auto pageValue = [](const DizEvozidizViewPagePtr& page) {
    auto v = platform::make<DizViewPageValue>();
    v->page = page->copy();
    return Value(v);
  };
  auto metadataValue = [](const DizEvozidizViewPageMetadata& m) {
    auto v = platform::make<DizViewPageMetadataValue>();
    v->metadata = m.copy();
    return Value(v);
  };
  p.enumeratePageWrites([&](const DizViewPages::PageWrite& w) {
    const Value key(*w.pageKey);
    if (w.kind == DizViewPages::PageWrite::Remove) {
      pageTableTransaction_->removeObjectForKey(key);
      pageMetadataTableTransaction_->removeObjectForKey(key);
    } else {
      pageTableTransaction_->setObject(pageValue(w.page), key);
      pageMetadataTableTransaction_->setObject(metadataValue(*w.metadata), key);
    }
  });
  p.enumerateLinkWrites([&](const DizEvozidizViewPageMetadata& m) {
    pageMetadataTableTransaction_->setObject(metadataValue(m), Value(m.pageKey));
  });
  for (const auto& [rowid, pageKey] : working().dirtyMaps) {
    if (pageKey)
      mapTableTransaction_->setObject(Value(*pageKey), Value(rowid));
    else
      mapTableTransaction_->removeObjectForKey(Value(rowid));
  }
  mapTableTransaction_->commit();
  pageTableTransaction_->commit();
  pageMetadataTableTransaction_->commit();
}

// After a commit, the connection does its own cleanup.
void DizEvozidizViewTransaction::didCommitTransaction() { viewConnection_->postCommitCleanup(); }

void DizEvozidizViewTransaction::didRollbackTransaction() {
  // Memory tables have their own transactions and must be rolled back here; persistent tables roll
  // back with the database.
  if (!isPersistentView()) {
    for (const auto& t : {mapTableTransaction_, pageTableTransaction_, pageMetadataTableTransaction_})
      if (t) t->rollback();
  }
  viewConnection_->postRollbackCleanup();
}
