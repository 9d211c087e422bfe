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

// SQLite instructions between two questions to a search's interrupt check.
constexpr int kInstructionsBetweenInterruptChecks = 4000;

// Asks the check while a statement steps, through SQLite's progress handler, which SQLite calls
// every few thousand instructions; a true answer makes the step end with SQLITE_INTERRUPT. Only
// around the steps, so that what the blocks read is never interrupted.
class InterruptibleSteps {
 public:
  InterruptibleSteps(sqlite3* db, const std::function<bool()>& check) : db_(db), check_(check) {}
  int step(sqlite3_stmt* s) {
    if (!check_) return sqlite3_step(s);
    sqlite3_progress_handler(db_, kInstructionsBetweenInterruptChecks, &InterruptibleSteps::onProgress, this);
    const int status = sqlite3_step(s);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return status;
  }
  bool interrupted() const { return interrupted_; }

 private:
  static int onProgress(void* self) {
    auto& steps = *static_cast<InterruptibleSteps*>(self);
    if (!steps.interrupted_ && steps.check_()) steps.interrupted_ = true;
    return steps.interrupted_ ? 1 : 0;
  }
  sqlite3* const db_;
  const std::function<bool()>& check_;
  bool interrupted_ = false;
};

bool isTermByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

bool onlyWhitespace(const char* text) {
  for (; text && *text; ++text)
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  return true;
}

}  // namespace

DizEvozidizFullTextSearchTransaction::DizEvozidizFullTextSearchTransaction(
    DizEvozidizFullTextSearchConnection::Ptr connection, DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionPart(std::move(connection), transaction,
                               Description{.kind = "full-text search",
                                           .className = "FullTextSearch",
                                           .logFile = kTransactionLogFile,
                                           .dropFailure = "%@: %@ - Failed dropping FTS table (%@): %d %s",
                                           .dropFailureNamesSql = true}) {}

// ---- Creating ----

bool DizEvozidizFullTextSearchTransaction::createTable() {
  sqlite3* db = databaseHandle();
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

bool DizEvozidizFullTextSearchTransaction::fillValues(const std::string& collection, const std::string& key,
                                                      const Value& object, const Value& metadata) {
  DizFullTextSearchValues& values = fullTextSearchConnection()->blockDict();
  fullTextSearch().handler()->block()(values, collection, key, object, metadata);
  return !values.empty();
}

void DizEvozidizFullTextSearchTransaction::clearValues() { fullTextSearchConnection()->blockDict().clear(); }

bool DizEvozidizFullTextSearchTransaction::bindValues(sqlite3_stmt* s) {
  // Columns the handler left out stay NULL.
  const DizFullTextSearchValues& values = fullTextSearchConnection()->blockDict();
  int position = 2;
  for (const auto& column : fullTextSearch().columnNames()) {
    auto it = values.find(column);
    // Not copied: the row writer steps and resets the statement before the dictionary is emptied.
    if (it != values.end())
      sqlite3_bind_text(s, position, it->second.data(), static_cast<int>(it->second.size()), SQLITE_STATIC);
    ++position;
  }
  return true;
}

// ---- Queries ----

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

std::optional<std::string> DizEvozidizFullTextSearchTransaction::queryBoundsFailure(std::string_view query) {
  if (query.size() > kMaxQueryBytes)
    return std::to_string(query.size()) + " bytes, more than the " + std::to_string(kMaxQueryBytes) + " allowed";
  std::size_t terms = 0;
  for (std::size_t i = 0; i < query.size();) {
    if (!isTermByte(static_cast<unsigned char>(query[i]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < query.size() && isTermByte(static_cast<unsigned char>(query[i]))) ++i;
    const std::string_view word = query.substr(start, i - start);
    if (word != "OR" && word != "AND" && word != "NOT" && word != "NEAR") ++terms;
  }
  if (terms > kMaxQueryTerms)
    return std::to_string(terms) + " terms, more than the " + std::to_string(kMaxQueryTerms) + " allowed";
  return std::nullopt;
}

bool DizEvozidizFullTextSearchTransaction::acceptsQuery(const std::string& query, const char* caller) {
  if (query.empty()) return false;
  if (const auto failure = queryBoundsFailure(query)) {
    DIZ_FTS_LOG_ERROR("%@: %@ - Query refused: %@", caller, *failure);
    return false;
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::enumerateStatement(
    sqlite3_stmt* s, bool withSnippet, const char* caller,
    const std::function<void(std::int64_t, const std::string&, bool&)>& row, const InterruptCheck& shouldInterrupt) {
  assertOnConnectionQueue();
  sqlite3* db = databaseHandle();
  StatementUse use{s};
  InterruptibleSteps steps(db, shouldInterrupt);
  // A search stopped on request is no failure of the database.
  auto failed = [&](int status) {
    if (!(status == SQLITE_INTERRUPT && steps.interrupted()))
      DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", caller, status, sqlite3_errmsg(db));
    return false;
  };
  const auto& stack = fullTextSearchConnection()->mutationStack();
  // Only a read-write transaction writes, so only there can a block change the table under the
  // enumeration. The matches are read first, so that a block that writes (and then stops) does not
  // write under an open cursor of the table.
  if (!(stack && databaseReadWriteTransaction())) {
    bool stop = false;
    int status;
    while ((status = steps.step(s)) == SQLITE_ROW) {
      row(sqlite3_column_int64(s, 0), withSnippet ? columnText(s, 1) : std::string(), stop);
      if (stop) return false;
    }
    if (status != SQLITE_DONE) return failed(status);
    return true;
  }
  auto item = stack->push();
  std::vector<std::pair<std::int64_t, std::string>> matches;
  int status;
  while ((status = steps.step(s)) == SQLITE_ROW)
    matches.emplace_back(sqlite3_column_int64(s, 0), withSnippet ? columnText(s, 1) : std::string());
  if (status != SQLITE_DONE) return failed(status);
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

bool DizEvozidizFullTextSearchTransaction::enumerateRowidsMatching(const std::string& query, const RowidBlock& block,
                                                                   const InterruptCheck& shouldInterrupt) {
  constexpr const char* caller = "enumerateRowidsMatching:usingBlock:";
  if (!block || !acceptsQuery(query, caller)) return false;
  sqlite3_stmt* s = fullTextSearchConnection()->queryStatement();
  if (!s) return false;
  bindText(s, 1, query);
  return enumerateStatement(
      s, false, caller, [&](std::int64_t rowid, const std::string&, bool& stop) { block(rowid, stop); },
      shouldInterrupt);
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowidsMatching(
    const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options, const SnippetRowidBlock& block,
    const InterruptCheck& shouldInterrupt) {
  constexpr const char* caller = "enumerateRowidsMatching:withSnippetOptions:usingBlock:";
  if (!block || !acceptsQuery(query, caller)) return false;
  sqlite3_stmt* s = fullTextSearchConnection()->querySnippetStatement();
  if (!s) return false;
  const DizEvozidizFullTextSearchSnippetOptions used = options ? *options : DizEvozidizFullTextSearchSnippetOptions();
  bindSnippetOptions(s, used);
  bindText(s, 6, query);
  return enumerateStatement(
      s, true, caller, [&](std::int64_t rowid, const std::string& snippet, bool& stop) { block(snippet, rowid, stop); },
      shouldInterrupt);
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
  if (!acceptsQuery(query, "rowid:matches:")) return false;
  sqlite3_stmt* s = fullTextSearchConnection()->rowidQueryStatement();
  if (!s) return false;
  StatementUse use{s};
  sqlite3_bind_int64(s, 1, rowid);
  bindText(s, 2, query);
  const int status = sqlite3_step(s);
  if (status == SQLITE_ROW) return true;
  if (status != SQLITE_DONE)
    DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "rowid:matches:", status, sqlite3_errmsg(databaseHandle()));
  return false;
}

std::optional<std::string> DizEvozidizFullTextSearchTransaction::rowidMatches(
    std::int64_t rowid, const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options) {
  if (!acceptsQuery(query, "rowid:matches:withSnippetOptions:")) return std::nullopt;
  sqlite3_stmt* s = fullTextSearchConnection()->rowidQuerySnippetStatement();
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
                      sqlite3_errmsg(databaseHandle()));
  return std::nullopt;
}
