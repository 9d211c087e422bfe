#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.h"

#include <algorithm>
#include <cctype>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizRowEnumeration.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

using platform::Value;

namespace {

constexpr const char* kTransactionLogFile =
    "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.cpp";
#define DIZ_FTS_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kTransactionLogFile, __VA_ARGS__)
#define DIZ_FTS_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile, __VA_ARGS__)

// Texts are bound without a copy: every caller keeps the string alive until the statement is reset.
void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string columnText(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// Clears the bindings and resets a kept statement when leaving the scope (also when a block throws).
struct StatementUse {
  sqlite3_stmt* s;
  ~StatementUse() {
    sqlite3_clear_bindings(s);
    sqlite3_reset(s);
  }
};

bool onlyWhitespace(const char* text) {
  for (; text && *text; ++text)
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

}  // namespace

DizEvozidizFullTextSearchTransaction::DizEvozidizFullTextSearchTransaction(
    DizEvozidizFullTextSearchConnectionPtr connection, DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionTransaction(connection, transaction), connection_(std::move(connection)) {}

DizEvozidizFullTextSearchTransactionPtr DizEvozidizFullTextSearchTransaction::make(
    DizEvozidizFullTextSearchConnectionPtr connection, DizEvozidizReadTransaction* transaction) {
  return platform::make<DizEvozidizFullTextSearchTransaction>(std::move(connection), transaction);
}

void DizEvozidizFullTextSearchTransaction::noteFailure(const std::string& step) {
  if (auto* rw = databaseReadWriteTransaction())
    rw->noteFailedWrite("full-text search " + registeredName() + ": " + step);
}

void DizEvozidizFullTextSearchTransaction::markMutated() {
  if (const auto& stack = connection_->mutationStack()) stack->markAsMutated();
}

// ---- Creating ----

bool DizEvozidizFullTextSearchTransaction::dropTable() {
  sqlite3* db = DizInternal(*databaseTransaction()->connection()).db;
  const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(tableName()) + ";";
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) {
    DIZ_FTS_LOG_ERROR("%@: %@ - Failed dropping FTS table (%@): %d %s", "dropTable", sql, status, sqlite3_errmsg(db));
    return false;
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::createTable() {
  sqlite3* db = DizInternal(*databaseTransaction()->connection()).db;
  const std::string table = tableName();
  std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(table) + " USING fts4(";
  bool first = true;
  for (const auto& column : fullTextSearch().columnNames()) {
    sql += (first ? "" : ", ") + DizEvozidiz::quotedIdentifier(column);
    first = false;
  }
  for (const auto& [name, value] : fullTextSearch().options()) {
    sql += (first ? "" : ", ") + name + "=" + value;
    first = false;
  }
  sql += ");";
  // One statement only: options are pasted unquoted, and must not be able to smuggle in another.
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int status = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &s, &tail);
  if (status == SQLITE_OK && !onlyWhitespace(tail)) {
    sqlite3_finalize(s);
    DIZ_FTS_LOG_ERROR("%@: %@ - Failed creating FTS table (%@): the options make more than one statement",
                      "createTable", table);
    return false;
  }
  if (status == SQLITE_OK) {
    status = sqlite3_step(s);
    if (status == SQLITE_DONE) status = SQLITE_OK;
  }
  sqlite3_finalize(s);
  if (status != SQLITE_OK) {
    DIZ_FTS_LOG_ERROR("%@: %@ - Failed creating FTS table (%@): %d %s", "createTable", table, status,
                      sqlite3_errmsg(db));
    return false;
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::createIfNeeded() {
  const std::string& tag = fullTextSearch().versionTag();
  std::int32_t classVersion = 0;
  const bool hasClassVersion = getIntValue(&classVersion, "classVersion", true);
  auto rebuild = [&](bool dropFirst) {
    if (dropFirst && !dropTable()) return false;
    return createTable() && populate();
  };
  if (!hasClassVersion || classVersion != DizEvozidizFullTextSearch::kClassVersion) {
    if (!rebuild(hasClassVersion)) return false;
    setIntValue(DizEvozidizFullTextSearch::kClassVersion, "classVersion", true);
    setStringValue(tag, "versionTag", true);
    return true;
  }
  std::optional<std::string> stored = stringValueForExtensionKey("versionTag", true);
  bool fromOldVersion = false;
  std::int32_t oldVersion = 0;
  if (!stored && getIntValue(&oldVersion, "version", true)) {
    stored = std::to_string(oldVersion);
    fromOldVersion = true;
  }
  if (stored != tag) {
    if (!rebuild(true)) return false;
    setStringValue(tag, "versionTag", true);
    if (fromOldVersion) removeValueForExtensionKey("version", true);
  } else if (fromOldVersion) {
    removeValueForExtensionKey("version", true);
    setStringValue(tag, "versionTag", true);
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::populate() {
  removeAllRowids();
  DizEvozidizReadTransaction& t = *databaseTransaction();
  const auto& handler = *fullTextSearch().handler();
  DizFullTextSearchValues& values = connection_->blockDict();
  values.clear();
  DizEnumerateRowsForBlockType(
      t, handler.blockType(), nullptr, nullptr,
      [&](std::int64_t rowid, const std::string& c, const std::string& k, const Value& o, const Value& m) {
        handler.block()(values, c, k, o, m);
        if (!values.empty()) addRowid(rowid, true);
        values.clear();
      });
  return true;
}

void DizEvozidizFullTextSearchTransaction::didCommitTransaction() { connection_->postCommitCleanup(); }
void DizEvozidizFullTextSearchTransaction::didRollbackTransaction() { connection_->postRollbackCleanup(); }

// ---- Table writers ----

void DizEvozidizFullTextSearchTransaction::addRowid(std::int64_t rowid, bool isNew) {
  const char* name = isNew ? "insertRowidStatement" : "setRowidStatement";
  sqlite3_stmt* s = isNew ? connection_->insertRowidStatement() : connection_->setRowidStatement();
  if (!s) return noteFailure(name);
  sqlite3_bind_int64(s, 1, rowid);
  const DizFullTextSearchValues& values = connection_->blockDict();
  int position = 2;
  for (const auto& column : fullTextSearch().columnNames()) {
    auto it = values.find(column);
    // Copied: the handler's dictionary is emptied before the statement is reset.
    if (it != values.end())
      sqlite3_bind_text(s, position, it->second.data(), static_cast<int>(it->second.size()), SQLITE_TRANSIENT);
    ++position;
  }
  const int status = sqlite3_step(s);
  if (status != SQLITE_DONE) {
    DIZ_FTS_LOG_ERROR("%@: Error executing '%s': %d %s", name, status,
                      sqlite3_errmsg(DizInternal(*databaseTransaction()->connection()).db));
    noteFailure(name);
  }
  sqlite3_clear_bindings(s);
  sqlite3_reset(s);
  markMutated();
}

void DizEvozidizFullTextSearchTransaction::removeRowid(std::int64_t rowid) {
  sqlite3_stmt* s = connection_->removeRowidStatement();
  if (!s) return noteFailure("removeRowidStatement");
  sqlite3_bind_int64(s, 1, rowid);
  const int status = sqlite3_step(s);
  if (status != SQLITE_DONE) {
    DIZ_FTS_LOG_ERROR("%@: Error executing 'removeRowidStatement': %d %s", status,
                      sqlite3_errmsg(DizInternal(*databaseTransaction()->connection()).db));
    noteFailure("removeRowidStatement");
  }
  sqlite3_clear_bindings(s);
  sqlite3_reset(s);
  markMutated();
}

void DizEvozidizFullTextSearchTransaction::removeRowids(const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  if (rowids.size() == 1) return removeRowid(rowids.front());
  sqlite3* db = DizInternal(*databaseTransaction()->connection()).db;
  // The store cuts its removals to the host-parameter limit; cut here too, so that no caller can
  // make a statement SQLite refuses.
  const std::size_t limit = static_cast<std::size_t>(std::max(1, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  const std::string table = DizEvozidiz::quotedIdentifier(tableName());
  for (std::size_t start = 0; start < rowids.size(); start += limit) {
    const std::size_t n = std::min(limit, rowids.size() - start);
    std::string sql;
    sql.reserve(n * 3 + 50);
    sql = "DELETE FROM " + table + " WHERE \"rowid\" IN (?";
    for (std::size_t i = 1; i < n; ++i) sql += ", ?";
    sql += ");";
    sqlite3_stmt* s = nullptr;
    int status = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &s, nullptr);
    if (status != SQLITE_OK) {
      DIZ_FTS_LOG_ERROR("%@: Error creating 'removeRowids' statement: %d %s", status, sqlite3_errmsg(db));
      sqlite3_finalize(s);
      return noteFailure("removeRowids");
    }
    for (std::size_t i = 0; i < n; ++i) sqlite3_bind_int64(s, static_cast<int>(i + 1), rowids[start + i]);
    status = sqlite3_step(s);
    if (status != SQLITE_DONE) {
      DIZ_FTS_LOG_ERROR("%@: Error executing 'removeRowids' statement: %d %s", status, sqlite3_errmsg(db));
      noteFailure("removeRowids");
    }
    sqlite3_finalize(s);
    markMutated();
  }
}

void DizEvozidizFullTextSearchTransaction::removeAllRowids() {
  sqlite3_stmt* s = connection_->removeAllStatement();
  if (!s) return noteFailure("removeAllStatement");
  const int status = sqlite3_step(s);
  if (status != SQLITE_DONE) {
    DIZ_FTS_LOG_ERROR("%@: %@ (%@): Error in removeAllStatement: %d %s", "removeAllRowids", registeredName(), status,
                      sqlite3_errmsg(DizInternal(*databaseTransaction()->connection()).db));
    noteFailure("removeAllStatement");
  }
  sqlite3_reset(s);
  markMutated();
}

// ---- Row hooks ----

void DizEvozidizFullTextSearchTransaction::handleChange(std::int64_t rowid, const DizCollectionKeyPtr& collectionKey,
                                                        const Value& object, const Value& metadata, bool isInsert) {
  DizFullTextSearchValues& values = connection_->blockDict();
  values.clear();
  fullTextSearch().handler()->block()(values, collectionKey->collection(), collectionKey->key(), object, metadata);
  if (!values.empty()) {
    addRowid(rowid, isInsert);
  } else if (!isInsert) {
    // The row no longer has any text: its old entry must not answer queries any more.
    removeRowid(rowid);
  }
  values.clear();
}

void DizEvozidizFullTextSearchTransaction::handleChangeFetching(std::int64_t rowid,
                                                                const DizCollectionKeyPtr& collectionKey,
                                                                std::uint64_t invokeMask, const Value* object,
                                                                const Value* metadata) {
  const auto& handler = *fullTextSearch().handler();
  if (!(handler.blockInvokeOptions() & invokeMask)) return;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  const Value o = object ? *object : handler.needsObject() ? t.objectForCollectionKey(collectionKey, rowid) : Value();
  const Value m = metadata                  ? *metadata
                  : handler.needsMetadata() ? t.metadataForCollectionKey(collectionKey, rowid)
                                            : Value();
  handleChange(rowid, collectionKey, o, m, false);
}

void DizEvozidizFullTextSearchTransaction::handleInsertObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                              const Value& metadata, std::int64_t rowid) {
  handleChange(rowid, ck, object, metadata, true);
}

void DizEvozidizFullTextSearchTransaction::handleUpdateObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                              const Value& metadata, std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectModified | DizBlockInvokeOnMetadataModified, &object,
                       &metadata);
}

void DizEvozidizFullTextSearchTransaction::handleReplaceObject(const Value& object, const DizCollectionKeyPtr& ck,
                                                               std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectModified, &object, nullptr);
}

void DizEvozidizFullTextSearchTransaction::handleReplaceMetadata(const Value& metadata, const DizCollectionKeyPtr& ck,
                                                                 std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnMetadataModified, nullptr, &metadata);
}

void DizEvozidizFullTextSearchTransaction::handleTouchObjectForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                             std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectTouched, nullptr, nullptr);
}

void DizEvozidizFullTextSearchTransaction::handleTouchMetadataForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                               std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnMetadataTouched, nullptr, nullptr);
}

void DizEvozidizFullTextSearchTransaction::handleTouchRowForCollectionKey(const DizCollectionKeyPtr& ck,
                                                                          std::int64_t rowid) {
  handleChangeFetching(rowid, ck, DizBlockInvokeOnObjectTouched | DizBlockInvokeOnMetadataTouched, nullptr, nullptr);
}

void DizEvozidizFullTextSearchTransaction::handleRemoveObjectForCollectionKey(const DizCollectionKeyPtr&,
                                                                              std::int64_t rowid) {
  removeRowid(rowid);
}

void DizEvozidizFullTextSearchTransaction::handleRemoveObjectsForKeys(const std::vector<std::string>&,
                                                                      const std::string&,
                                                                      const std::vector<std::int64_t>& rowids) {
  removeRowids(rowids);
}

void DizEvozidizFullTextSearchTransaction::handleRemoveAllObjectsInAllCollections() { removeAllRowids(); }

// ---- Queries ----

platform::Exception DizEvozidizFullTextSearchTransaction::mutationDuringEnumerationException() const {
  std::string reason =
      platform::format("FullTextSearch <RegisteredName=%@> was mutated while being enumerated.", registeredName());
  Value userInfo = Value::dictionary(
      {{std::string(platform::kLocalizedRecoverySuggestionErrorKey),
        "In general, you cannot modify the database while enumerating it. This is similar in concept to an "
        "NSMutableArray. If you only need to make a single modification, you may do so but you MUST set the 'stop' "
        "parameter of the enumeration block to YES (*stop = YES;) immediately after making the modification."}});
  return platform::Exception(std::string(DizEvozidizExceptionName), std::move(reason), std::move(userInfo));
}

void DizEvozidizFullTextSearchTransaction::bindSnippetOptions(sqlite3_stmt* s,
                                                              const DizEvozidizFullTextSearchSnippetOptions& options) {
  bindText(s, 1, options.startMatchText());
  bindText(s, 2, options.endMatchText());
  bindText(s, 3, options.ellipsesText());
  int column = -1;
  if (options.columnName()) {
    column = fullTextSearch().indexOfColumn(*options.columnName());
    if (column < 0) DIZ_FTS_LOG_WARN("%@: Invalid snippet option: columnName(%@) not found", *options.columnName());
  }
  sqlite3_bind_int(s, 4, column);
  sqlite3_bind_int(s, 5, options.numberOfTokens());
}

bool DizEvozidizFullTextSearchTransaction::enumerateStatement(
    sqlite3_stmt* s, bool withSnippet, const char* caller,
    const std::function<void(std::int64_t, const std::string&, bool&)>& row) {
  sqlite3* db = DizInternal(*databaseTransaction()->connection()).db;
  StatementUse use{s};
  const auto& stack = connection_->mutationStack();
  // Only a read-write transaction writes, so only there can a block change the table under the
  // enumeration. The matches are read first, so that a block that writes (and then stops) does not
  // write under an open cursor of the table.
  if (!(stack && databaseReadWriteTransaction())) {
    bool stop = false;
    int status;
    while ((status = sqlite3_step(s)) == SQLITE_ROW) {
      row(sqlite3_column_int64(s, 0), withSnippet ? columnText(s, 1) : std::string(), stop);
      if (stop) return false;
    }
    if (status != SQLITE_DONE) {
      DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", caller, status, sqlite3_errmsg(db));
      return false;
    }
    return true;
  }
  auto item = stack->push();
  std::vector<std::pair<std::int64_t, std::string>> matches;
  int status;
  while ((status = sqlite3_step(s)) == SQLITE_ROW)
    matches.emplace_back(sqlite3_column_int64(s, 0), withSnippet ? columnText(s, 1) : std::string());
  if (status != SQLITE_DONE) {
    DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", caller, status, sqlite3_errmsg(db));
    return false;
  }
  sqlite3_clear_bindings(s);
  sqlite3_reset(s);
  bool stop = false;
  for (const auto& [rowid, snippet] : matches) {
    row(rowid, snippet, stop);
    if (stop) return false;
    if (item->isMutated()) throw mutationDuringEnumerationException();
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowidsMatching(const std::string& query, const RowidBlock& block) {
  if (query.empty() || !block) return false;
  sqlite3_stmt* s = connection_->queryStatement();
  if (!s) return false;
  bindText(s, 1, query);
  return enumerateStatement(s, false, "enumerateRowidsMatching:usingBlock:",
                            [&](std::int64_t rowid, const std::string&, bool& stop) { block(rowid, stop); });
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowidsMatching(
    const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options, const SnippetRowidBlock& block) {
  if (query.empty() || !block) return false;
  sqlite3_stmt* s = connection_->querySnippetStatement();
  if (!s) return false;
  const DizEvozidizFullTextSearchSnippetOptions used = options ? *options : DizEvozidizFullTextSearchSnippetOptions();
  bindSnippetOptions(s, used);
  bindText(s, 6, query);
  return enumerateStatement(
      s, true, "enumerateRowidsMatching:withSnippetOptions:usingBlock:",
      [&](std::int64_t rowid, const std::string& snippet, bool& stop) { block(snippet, rowid, stop); });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysMatching(const std::string& query, const KeyBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, [&](std::int64_t rowid, bool& stop) {
    if (auto ck = t.collectionKeyForRowid(rowid)) block(ck->collection(), ck->key(), stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysAndMetadataMatching(const std::string& query,
                                                                            const ValueBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, [&](std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value metadata;
    if (t.getCollectionKeyMetadata(&ck, &metadata, rowid)) block(ck->collection(), ck->key(), metadata, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysAndObjectsMatching(const std::string& query,
                                                                           const ValueBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, [&](std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value object;
    if (t.getCollectionKeyObject(&ck, &object, rowid)) block(ck->collection(), ck->key(), object, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowsMatching(const std::string& query, const RowBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, [&](std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value object, metadata;
    if (t.getCollectionKey(&ck, &object, &metadata, rowid)) block(ck->collection(), ck->key(), object, metadata, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysMatching(const std::string& query,
                                                                 const DizEvozidizFullTextSearchSnippetOptions* options,
                                                                 const SnippetKeyBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, options, [&](const std::string& snippet, std::int64_t rowid, bool& stop) {
    if (auto ck = t.collectionKeyForRowid(rowid)) block(snippet, ck->collection(), ck->key(), stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysAndMetadataMatching(
    const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options, const SnippetValueBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, options, [&](const std::string& snippet, std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value metadata;
    if (t.getCollectionKeyMetadata(&ck, &metadata, rowid)) block(snippet, ck->collection(), ck->key(), metadata, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysAndObjectsMatching(
    const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options, const SnippetValueBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, options, [&](const std::string& snippet, std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value object;
    if (t.getCollectionKeyObject(&ck, &object, rowid)) block(snippet, ck->collection(), ck->key(), object, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowsMatching(const std::string& query,
                                                                 const DizEvozidizFullTextSearchSnippetOptions* options,
                                                                 const SnippetRowBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatching(query, options, [&](const std::string& snippet, std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value object, metadata;
    if (t.getCollectionKey(&ck, &object, &metadata, rowid))
      block(snippet, ck->collection(), ck->key(), object, metadata, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::rowidMatches(std::int64_t rowid, const std::string& query) {
  if (query.empty()) return false;
  sqlite3_stmt* s = connection_->rowidQueryStatement();
  if (!s) return false;
  StatementUse use{s};
  sqlite3_bind_int64(s, 1, rowid);
  bindText(s, 2, query);
  const int status = sqlite3_step(s);
  if (status == SQLITE_ROW) return true;
  if (status != SQLITE_DONE)
    DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "rowid:matches:", status,
                      sqlite3_errmsg(DizInternal(*databaseTransaction()->connection()).db));
  return false;
}

std::optional<std::string> DizEvozidizFullTextSearchTransaction::rowidMatches(
    std::int64_t rowid, const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options) {
  if (query.empty()) return std::nullopt;
  sqlite3_stmt* s = connection_->rowidQuerySnippetStatement();
  if (!s) return std::nullopt;
  StatementUse use{s};
  const DizEvozidizFullTextSearchSnippetOptions used = options ? *options : DizEvozidizFullTextSearchSnippetOptions();
  bindSnippetOptions(s, used);
  sqlite3_bind_int64(s, 6, rowid);
  bindText(s, 7, query);
  const int status = sqlite3_step(s);
  if (status == SQLITE_ROW) return columnText(s, 1);
  if (status != SQLITE_DONE)
    DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "rowid:matches:withSnippetOptions:", status,
                      sqlite3_errmsg(DizInternal(*databaseTransaction()->connection()).db));
  return std::nullopt;
}
