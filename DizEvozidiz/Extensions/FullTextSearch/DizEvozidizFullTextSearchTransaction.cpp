/*
 * Does the full-text search work of one transaction: creating the FTS4 table, filling and binding
 * the texts that the row writer stores, and answering MATCH queries. Every query path first passes
 * acceptsQuery, which limits byte size and term count. It then takes a cached statement from the
 * connection and binds the snippet options and the query. For enumerations, enumerateStatement
 * steps the statement under an optional interrupt check, and in a read-write transaction it
 * gathers all matches before any block runs. The key, metadata, object and row variants turn each
 * rowid into the read transaction's data and silently skip rowids that do not resolve.
 */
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

// The log file name used by the two logging macros below.
constexpr const char* kTransactionLogFile =
    "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchTransaction.cpp";
#define DIZ_FTS_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kTransactionLogFile, __VA_ARGS__)
#define DIZ_FTS_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile, __VA_ARGS__)

// SQLite instructions between two questions to a search's interrupt check.
constexpr int kInstructionsBetweenInterruptChecks = 4000;

// Asks the check while a statement steps, through SQLite's progress handler, which SQLite calls
// every few thousand instructions; a true answer makes the step end with SQLITE_INTERRUPT. Only
// around the steps, so that what the blocks read is never interrupted.
class InterruptibleSteps {
 public:
  // check_ is held by reference, so an instance must not outlive the std::function it was given.
  // In enumerateStatement both live for the same call.
  InterruptibleSteps(sqlite3* db, const std::function<bool()>& check) : db_(db), check_(check) {}
  DizStepResult step(DizEvozidizStatementHandle& s) {
    // With no check, no progress handler is installed and the step runs as usual.
    if (!check_) return s.step();
    sqlite3_progress_handler(db_, kInstructionsBetweenInterruptChecks, &InterruptibleSteps::onProgress, this);
    DizStepResult result = s.step();
    // The handler is removed right after the step, whatever its result, so that later statements
    // on this handle run without the check.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return result;
  }
  bool interrupted() const { return interrupted_; }

 private:
  static int onProgress(void* self) {
    auto& steps = *static_cast<InterruptibleSteps*>(self);
    // Once set, interrupted_ stays true. The check is not asked again, and every later step
    // through this object stops.
    if (!steps.interrupted_ && steps.check_()) steps.interrupted_ = true;
    // A nonzero return makes SQLite end the current step with SQLITE_INTERRUPT.
    return steps.interrupted_ ? 1 : 0;
  }
  sqlite3* const db_;
  const std::function<bool()>& check_;
  bool interrupted_ = false;
};

// ASCII letters, digits, '_' and every byte of 0x80 or more count as term bytes, so a multi-byte
// UTF-8 character stays inside one word.
bool isTermByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// An empty text counts as only whitespace.
bool onlyWhitespace(std::string_view text) {
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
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
    // Column names are quoted; make already refused names that hold a double quote.
    sql += (first ? "" : ", ") + DizEvozidiz::quotedIdentifier(column);
    first = false;
  }
  for (const auto& [name, value] : fullTextSearch().options()) {
    // Options go in map (name) order. For example, columns a and b with {"tokenize", "porter"}
    // give fts4("a", "b", tokenize=porter);
    sql += (first ? "" : ", ") + name + "=" + value;
    first = false;
  }
  sql += ");";
  // One statement only: options are pasted unquoted, and must not be able to smuggle in another.
  std::string_view rest;
  // rest receives whatever text follows the first statement.
  auto s = DizEvozidizStatementHandle::prepare(db, sql, nullptr, "createTable", &rest);  // logged below
  // Any non-whitespace after the first statement refuses the whole creation before anything runs.
  // A failed prepare skips this test and is logged below.
  if (s && !onlyWhitespace(rest)) {
    DIZ_FTS_LOG_ERROR("%@: %@ - Failed creating FTS table (%@): the options make more than one statement",
                      "createTable", table);
    return false;
  }
  // A failed prepare is turned into an Error result from the handle's last error, so one log line
  // covers both cases.
  const DizStepResult result =
      s ? s.run() : DizStepResult{DizStep::Error, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  // Only a finished run counts as success; an unexpected row fails too.
  if (!result.isDone()) {
    DIZ_FTS_LOG_ERROR("%@: %@ - Failed creating FTS table (%@): %d %s", "createTable", table, result.code,
                      result.message.c_str());
    return false;
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::fillValues(const std::string& collection, const std::string& key,
                                                      const Value& object, const Value& metadata) {
  // This is the connection's dictionary, reused across rows; clearValues empties it after each
  // use.
  DizFullTextSearchValues& values = fullTextSearchConnection()->blockDict();
  fullTextSearch().handler()->block()(values, collection, key, object, metadata);
  // The result tells whether the handler set any text at all.
  return !values.empty();
}

void DizEvozidizFullTextSearchTransaction::clearValues() { fullTextSearchConnection()->blockDict().clear(); }

bool DizEvozidizFullTextSearchTransaction::bindValues(DizEvozidizStatementHandle& s) {
  // Columns the handler left out stay NULL.
  const DizFullTextSearchValues& values = fullTextSearchConnection()->blockDict();
  // Parameter 1 belongs to the rowid, and the columns follow from 2 in creation order. With
  // columns title and body, title binds 2 and body binds 3. Keys that are not column names are
  // never looked up, so they are ignored.
  int position = 2;
  for (const auto& column : fullTextSearch().columnNames()) {
    auto it = values.find(column);
    // Not copied: the row writer steps and resets the statement before the dictionary is emptied.
    if (it != values.end()) s.bindText(position, it->second);
    ++position;
  }
  // Binding results are not checked, so this always reports success.
  return true;
}

// ---- Queries ----

void DizEvozidizFullTextSearchTransaction::bindSnippetOptions(DizEvozidizStatementHandle& s,
                                                              const DizEvozidizFullTextSearchSnippetOptions& options) {
  // Positions 1 to 5 match the first five parameters of both snippet statements.
  s.bindText(1, options.startMatchText());
  s.bindText(2, options.endMatchText());
  s.bindText(3, options.ellipsesText());
  // -1 asks snippet() to look at every column.
  int column = -1;
  if (options.columnName()) {
    column = fullTextSearch().indexOfColumn(*options.columnName());
    // An unknown column name is only warned about, and the search goes on with -1, that is over
    // all columns.
    if (column < 0) DIZ_FTS_LOG_WARN("%@: Invalid snippet option: columnName(%@) not found", *options.columnName());
  }
  s.bindInt64(4, column);
  // The count is bound as stored, so a negative one is bound too.
  s.bindInt64(5, options.numberOfTokens());
}

std::optional<std::string> DizEvozidizFullTextSearchTransaction::queryBoundsFailure(std::string_view query) {
  // The limit is in bytes, not characters.
  if (query.size() > kMaxQueryBytes)
    return std::to_string(query.size()) + " bytes, more than the " + std::to_string(kMaxQueryBytes) + " allowed";
  std::size_t terms = 0;
  // Non-term bytes are skipped, and each maximal run of term bytes is a word. The upper-case
  // operators are not counted. For example, "cat NEAR/3 dog" gives cat, NEAR, 3, dog, that is 3
  // terms. Lower-case "or" does count.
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
  // An empty query is refused without a log line.
  if (query.empty()) return false;
  // Size and term limits are enforced before any statement is touched.
  if (const auto failure = queryBoundsFailure(query)) {
    DIZ_FTS_LOG_ERROR("%@: %@ - Query refused: %@", caller, *failure);
    return false;
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::enumerateStatement(
    DizEvozidizStatementHandle& s, bool withSnippet, const char* caller,
    const std::function<void(std::int64_t, const std::string&, bool&)>& row, const InterruptCheck& shouldInterrupt) {
  // Statements and the mutation stack belong to the connection queue.
  assertOnConnectionQueue();
  InterruptibleSteps steps(databaseHandle(), shouldInterrupt);
  // A search stopped on request is no failure of the database.
  auto failed = [&](const DizStepResult& result) {
    // The extended code is masked down to its primary code. Only an interrupt that this search
    // asked for stays unlogged, and every failure returns false.
    if (!((result.code & 0xFF) == SQLITE_INTERRUPT && steps.interrupted()))
      DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", caller, result.code, result.message.c_str());
    return false;
  };
  // Column 1 exists only in the snippet statements.
  auto snippet = [&] { return withSnippet ? std::string(s.columnText(1)) : std::string(); };
  const auto& stack = fullTextSearchConnection()->mutationStack();
  // Only a read-write transaction writes, so only there can a block change the table under the
  // enumeration. The matches are read first, so that a block that writes (and then stops) does not
  // write under an open cursor of the table.
  if (!(stack && databaseReadWriteTransaction())) {
    // Here the block is called row by row while the statement's cursor is still open.
    bool stop = false;
    DizStepResult result = steps.step(s);
    for (; result.isRow(); result = steps.step(s)) {
      row(s.columnInt64(0), snippet(), stop);
      // A stop from the block returns false, the same as a failure.
      if (stop) return false;
    }
    if (!result.isDone()) return failed(result);
    return true;
  }
  // The pushed item lets a write to the index during this enumeration be seen through isMutated.
  auto item = stack->push();
  std::vector<std::pair<std::int64_t, std::string>> matches;
  DizStepResult result = steps.step(s);
  // Every match, with its snippet, is buffered, so memory grows with the number of matches.
  for (; result.isRow(); result = steps.step(s)) matches.emplace_back(s.columnInt64(0), snippet());
  // On failure the blocks are never called, not even for rows already read.
  if (!result.isDone()) return failed(result);
  // The cursor is closed before any block runs.
  s.reset();
  bool stop = false;
  for (const auto& [rowid, text] : matches) {
    row(rowid, text, stop);
    if (stop) return false;
    // A write made during a block throws instead of going on over stale rowids. A block that
    // writes and then stops returns false first, without the throw.
    if (item->isMutated()) throw mutationDuringEnumerationException();
  }
  return true;
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowidsMatching(const std::string& query, const RowidBlock& block,
                                                                   const InterruptCheck& shouldInterrupt) {
  constexpr const char* caller = "enumerateRowidsMatching:usingBlock:";
  // An empty block or a refused query returns false without running anything.
  if (!block || !acceptsQuery(query, caller)) return false;
  auto s = fullTextSearchConnection()->statement(DizFullTextSearchStatement::kQuery);
  // An empty handle means preparing failed, which was already logged.
  if (!s) return false;
  s.bindText(1, query);
  return enumerateStatement(
      s, false, caller, [&](std::int64_t rowid, const std::string&, bool& stop) { block(rowid, stop); },
      shouldInterrupt);
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowidsMatching(
    const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options, const SnippetRowidBlock& block,
    const InterruptCheck& shouldInterrupt) {
  constexpr const char* caller = "enumerateRowidsMatching:withSnippetOptions:usingBlock:";
  if (!block || !acceptsQuery(query, caller)) return false;
  auto s = fullTextSearchConnection()->statement(DizFullTextSearchStatement::kQuerySnippet);
  if (!s) return false;
  // Null options fall back to a default-made set, which bindSnippetOptions then reads.
  const DizEvozidizFullTextSearchSnippetOptions used = options ? *options : DizEvozidizFullTextSearchSnippetOptions();
  bindSnippetOptions(s, used);
  // The query is the last parameter, after the five snippet ones.
  s.bindText(6, query);
  return enumerateStatement(
      s, true, caller, [&](std::int64_t rowid, const std::string& snippet, bool& stop) { block(snippet, rowid, stop); },
      shouldInterrupt);
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysMatching(const std::string& query, const KeyBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // A rowid that no longer gives a collection and key is skipped without calling the block.
  return enumerateRowidsMatching(query, [&](std::int64_t rowid, bool& stop) {
    if (auto ck = t.collectionKeyForRowid(rowid)) block(ck->collection(), ck->key(), stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateKeysAndMetadataMatching(const std::string& query,
                                                                            const ValueBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // A row is reported only when both its key and its metadata are found.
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
  // A row is reported only when both its key and its object are found.
  return enumerateRowidsMatching(query, [&](std::int64_t rowid, bool& stop) {
    DizCollectionKeyPtr ck;
    Value object;
    if (t.getCollectionKeyObject(&ck, &object, rowid)) block(ck->collection(), ck->key(), object, stop);
  });
}

bool DizEvozidizFullTextSearchTransaction::enumerateRowsMatching(const std::string& query, const RowBlock& block) {
  if (!block) return false;
  DizEvozidizReadTransaction& t = *databaseTransaction();
  // This reads key, object and metadata together, and skips the rowid if the lookup fails.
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
  // Same as the plain key variant, with the snippet passed first to the block.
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
  // The same query limits apply to a single-row check.
  if (!acceptsQuery(query, "rowid:matches:")) return false;
  auto s = fullTextSearchConnection()->statement(DizFullTextSearchStatement::kRowidQuery);
  if (!s) return false;
  s.bindInt64(1, rowid);
  s.bindText(2, query);
  // One step is enough, since at most one row has this rowid.
  const DizStepResult result = s.step();
  // Any row means the rowid matches the query.
  if (result.isRow()) return true;
  if (result.isError())
    DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "rowid:matches:", result.code, result.message.c_str());
  return false;
}

std::optional<std::string> DizEvozidizFullTextSearchTransaction::rowidMatches(
    std::int64_t rowid, const std::string& query, const DizEvozidizFullTextSearchSnippetOptions* options) {
  if (!acceptsQuery(query, "rowid:matches:withSnippetOptions:")) return std::nullopt;
  auto s = fullTextSearchConnection()->statement(DizFullTextSearchStatement::kRowidQuerySnippet);
  if (!s) return std::nullopt;
  const DizEvozidizFullTextSearchSnippetOptions used = options ? *options : DizEvozidizFullTextSearchSnippetOptions();
  bindSnippetOptions(s, used);
  // The rowid at 6 and the query at 7 follow the five snippet parameters.
  s.bindInt64(6, rowid);
  s.bindText(7, query);
  const DizStepResult result = s.step();
  // The snippet is copied out of the statement's column before the handle is released.
  if (result.isRow()) return std::string(s.columnText(1));
  if (result.isError())
    DIZ_FTS_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "rowid:matches:withSnippetOptions:", result.code,
                      result.message.c_str());
  // A refused query, no match and a step error all give nullopt.
  return std::nullopt;
}
