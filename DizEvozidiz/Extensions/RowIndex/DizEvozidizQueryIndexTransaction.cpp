/*
 * Answers DizEvozidizQuery queries against a row index's table. withQueryStatement gets a cached
 * statement from the query connection for the chosen columns, refuses a query whose parameter
 * count differs from its placeholders, binds the parameters and runs a body with the statement.
 * enumerateStepping and enumerateReadingFirst step it and hand rowids to a block, and the key,
 * metadata, object and row enumerations map each rowid back through the database transaction. In a
 * read-write transaction, an item pushed on the connection's mutation stack is checked after each
 * block call. A write made by the block therefore ends the enumeration and throws unless the block
 * set stop.
 */
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizQueryIndexTransaction.h"

#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizStatementInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

using platform::Value;

namespace {

// Messages name the subclass's unit.
#define DIZ_INDEX_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, logFile(), __VA_ARGS__)
#define DIZ_INDEX_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, logFile(), __VA_ARGS__)

// What the row and count queries select.
constexpr std::string_view kRowidColumn = "\"rowid\"";
// getNumberOfRows reads this back as column 0, so the alias plays no part in that read.
constexpr std::string_view kCountColumn = "COUNT(*) AS NumberOfRows";

}  // namespace

// The base is initialised first and gets its own copy of the connection pointer, so the later move
// into connection_ leaves the base's copy intact.
DizEvozidizQueryIndexTransaction::DizEvozidizQueryIndexTransaction(
    std::shared_ptr<DizEvozidizQueryIndexConnection> connection, DizEvozidizReadTransaction* transaction,
    Description description, bool readsMatchesFirst)
    : DizEvozidizRowIndexTransaction(connection, transaction, description),
      connection_(std::move(connection)),
      readsMatchesFirst_(readsMatchesFirst) {}

void DizEvozidizQueryIndexTransaction::bindNumber(DizEvozidizStatementHandle& s, int index, const Value& v) {
  // isDouble decides the binding: 2.5 binds as a double and 7 as the integer 7.
  if (v.isDouble())
    s.bindDouble(index, v.asDouble());
  else
    s.bindInt64(index, v.asInt64());
}

// Used only in the warning for a parameter that cannot be bound; any type not listed, numbers
// included, falls to the default name.
const char* DizEvozidizQueryIndexTransaction::valueKindName(const Value& v) {
  switch (v.type()) {
    case Value::Type::String:
      return "NSString";
    case Value::Type::Data:
      return "NSData";
    case Value::Type::Date:
      return "NSDate";
    case Value::Type::Array:
      return "NSArray";
    case Value::Type::Dictionary:
      return "NSDictionary";
    case Value::Type::Set:
      return "NSSet";
    case Value::Type::Null:
      return "NSNull";
    case Value::Type::Object:
      return "NSObject";
    case Value::Type::Nil:
      return "nil";
    default:
      return "NSNumber";
  }
}

bool DizEvozidizQueryIndexTransaction::withQueryStatement(
    std::string_view columns, const DizEvozidizQuery& query, const char* caller,
    const std::function<void(DizEvozidizStatementHandle&)>& body) {
  // Taken before preparing so that the code and message logged on failure are the connection's
  // latest.
  sqlite3* db = databaseHandle();
  auto statement = queryConnection().queryStatement(columns, query.queryString());
  if (!statement) {
    DIZ_INDEX_LOG_ERROR("%@: %@: Error creating query:\n query: '%@'\n error: %d %s", caller,
                        queryConnection().querySql(columns, query.queryString()), sqlite3_errcode(db),
                        sqlite3_errmsg(db));
    return false;
  }
  const auto& parameters = query.queryParameters();
  // Counts the placeholders in the prepared SQL. For example, a query text with two placeholders
  // and three parameters is refused here and never runs.
  const int placeholders = sqlite3_bind_parameter_count(statement->stmt());
  if (static_cast<int>(parameters.size()) != placeholders) {
    // Binding would leave placeholders unbound or write past the last one: no query at all.
    DIZ_INDEX_LOG_ERROR("%@: %@: Query has %lu parameters for %d placeholders; not run:\n query: '%@'", caller,
                        static_cast<unsigned long>(parameters.size()), placeholders,
                        queryConnection().querySql(columns, query.queryString()));
    return false;
  }
  // The handle resets the statement when it goes, even when the body throws (a mutation during
  // enumeration); the cache keeps it.
  DizEvozidizStatementHandle s(statement->stmt(), DizEvozidizStatementHandle::Ownership::kBorrowed);
  // SQLite parameters are 1-based, so parameter i goes to placeholder i + 1. A null value is not
  // bound; an unsupported kind is logged and not bound either, and the query still runs.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Value& v = parameters[i];
    const int p = static_cast<int>(i + 1);
    // Dates bind as a double of seconds since the reference date.
    if (v.isNumber())
      bindNumber(s, p, v);
    else if (v.isDate())
      s.bindDouble(p, v.asDate().timeIntervalSinceReferenceDate());
    else if (v.isString())
      s.bindText(p, v.asString());
    else if (!v.isNull())
      DIZ_INDEX_LOG_WARN("%@: Unable to bind value for with unsupported class: %@", std::string(valueKindName(v)));
  }
  // The body runs only after every parameter has been handled. An exception from it passes up
  // through here, and the handle still resets the statement.
  body(s);
  return true;
}

bool DizEvozidizQueryIndexTransaction::enumerateStepping(
    std::string_view columns, const DizEvozidizQuery& query, const char* caller,
    const std::function<void(DizEvozidizStatementHandle&, bool&)>& row) {
  // Only a read-write transaction writes, so only its enumerations can see the index change under
  // them; a read transaction's enumeration needs no item on the stack.
  const auto& stack = connection_->mutationStack();
  // The item is pushed before any stepping, so a write made by the row block is seen on it;
  // addRowid, removeRowid and the other writers mark the stack.
  auto item = stack && databaseReadWriteTransaction() ? stack->push() : nullptr;
  bool stop = false, mutated = false, done = false;
  const bool ran = withQueryStatement(columns, query, caller, [&](DizEvozidizStatementHandle& s) {
    DizStepResult result = s.step();
    for (; result.isRow(); result = s.step()) {
      row(s, stop);
      // Checked after every row; with no item it stays false.
      mutated = item && item->isMutated();
      if (stop || mutated) break;
    }
    // done is true only when stepping reached the end. Leaving after stop or a mutation keeps it
    // false, which is why those exits are not logged as errors.
    done = result.isDone();
    if (!done && !stop && !mutated)
      DIZ_INDEX_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", caller, result.code, result.message.c_str());
  });
  if (ran && mutated && !stop) throw mutationDuringEnumerationException();
  // Example: three matches and a block that sets stop on the second give ran true and done false,
  // so the result is false; a query with no matches gives true.
  return ran && done;
}

// Collects every matching rowid and finishes stepping before any block runs, so the blocks write
// with no cursor of this query open. It dereferences the mutation stack, which its caller checks
// first.
bool DizEvozidizQueryIndexTransaction::enumerateReadingFirst(const DizEvozidizQuery& query, const char* caller,
                                                             const RowidBlock& row) {
  auto item = connection_->mutationStack()->push();
  std::vector<std::int64_t> rowids;
  bool done = false;
  const bool ran = withQueryStatement(kRowidColumn, query, caller, [&](DizEvozidizStatementHandle& s) {
    DizStepResult result = s.step();
    for (; result.isRow(); result = s.step()) rowids.push_back(s.columnInt64(0));
    done = result.isDone();
    if (!done) DIZ_INDEX_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", caller, result.code, result.message.c_str());
  });
  // A failure while collecting runs no block at all.
  if (!ran || !done) return false;
  bool stop = false, mutated = false;
  for (std::int64_t rowid : rowids) {
    row(rowid, stop);
    mutated = item->isMutated();
    if (stop || mutated) break;
  }
  if (mutated && !stop) throw mutationDuringEnumerationException();
  // A mutation without stop has already thrown, so false here means the block stopped. An empty
  // match list gives true.
  return !stop && !mutated;
}

bool DizEvozidizQueryIndexTransaction::enumerateRowidsMatchingQuery(const DizEvozidizQueryPtr& query,
                                                                    const RowidBlock& block) {
  assertOnConnectionQueue();
  // A null or aggregate query is refused before any SQL is prepared.
  if (!query || query->isAggregateQuery()) return false;
  constexpr const char* kCaller = "enumerateRowidsMatchingQuery";
  auto row = [&](std::int64_t rowid, bool& stop) {
    // An empty block stops at the first match, so the result is false when anything matched and
    // true when nothing did.
    if (!block) return void(stop = true);
    block(rowid, stop);
  };
  // Reading first applies only in a read-write transaction with a mutation stack. Otherwise rows
  // are handed out while the cursor is still open.
  if (readsMatchesFirst_ && connection_->mutationStack() && databaseReadWriteTransaction())
    return enumerateReadingFirst(*query, kCaller, row);
  return enumerateStepping(kRowidColumn, *query, kCaller,
                           [&](DizEvozidizStatementHandle& s, bool& stop) { row(s.columnInt64(0), stop); });
}

bool DizEvozidizQueryIndexTransaction::enumerateKeysMatchingQuery(const DizEvozidizQueryPtr& query,
                                                                  const KeyBlock& block) {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatchingQuery(query, [&](std::int64_t rowid, bool& stop) {
    if (!block) return void(stop = true);
    // A rowid whose collection and key cannot be found is skipped without calling the block.
    if (auto ck = t.collectionKeyForRowid(rowid)) block(ck->collection(), ck->key(), stop);
  });
}

bool DizEvozidizQueryIndexTransaction::enumerateKeysAndMetadataMatchingQuery(const DizEvozidizQueryPtr& query,
                                                                             const ValueBlock& block) {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatchingQuery(query, [&](std::int64_t rowid, bool& stop) {
    if (!block) return void(stop = true);
    DizCollectionKeyPtr ck;
    Value metadata;
    if (t.getCollectionKeyMetadata(&ck, &metadata, rowid)) block(ck->collection(), ck->key(), metadata, stop);
  });
}

bool DizEvozidizQueryIndexTransaction::enumerateKeysAndObjectsMatchingQuery(const DizEvozidizQueryPtr& query,
                                                                            const ValueBlock& block) {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatchingQuery(query, [&](std::int64_t rowid, bool& stop) {
    if (!block) return void(stop = true);
    DizCollectionKeyPtr ck;
    Value object;
    if (t.getCollectionKeyObject(&ck, &object, rowid)) block(ck->collection(), ck->key(), object, stop);
  });
}

bool DizEvozidizQueryIndexTransaction::enumerateRowsMatchingQuery(const DizEvozidizQueryPtr& query,
                                                                  const RowBlock& block) {
  DizEvozidizReadTransaction& t = *databaseTransaction();
  return enumerateRowidsMatchingQuery(query, [&](std::int64_t rowid, bool& stop) {
    if (!block) return void(stop = true);
    DizCollectionKeyPtr ck;
    Value object, metadata;
    // As in the other mapping enumerations, a rowid the lookup cannot find is skipped. The block
    // gets the object and the metadata from one lookup.
    if (t.getCollectionKey(&ck, &object, &metadata, rowid)) block(ck->collection(), ck->key(), object, metadata, stop);
  });
}

bool DizEvozidizQueryIndexTransaction::getNumberOfRows(std::uint64_t* count, const DizEvozidizQueryPtr& query) {
  assertOnConnectionQueue();
  // Zeroed first so that every failure path leaves 0 in *count. A null count still runs the query
  // and only reports success.
  if (count) *count = 0;
  if (!query) return false;
  bool answered = false;
  const bool ran =
      withQueryStatement(kCountColumn, *query, "getNumberOfRows:matchingQuery:", [&](DizEvozidizStatementHandle& s) {
        const DizStepResult result = s.step();
        if (result.isRow()) {
          // The 64-bit count from SQLite is cast to unsigned.
          if (count) *count = static_cast<std::uint64_t>(s.columnInt64(0));
          answered = true;
        } else {
          // COUNT always yields a row: anything else is a failure, never a count of 0.
          DIZ_INDEX_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "getNumberOfRows:matchingQuery:", result.code,
                              result.message.c_str());
        }
      });
  return ran && answered;
}

std::unordered_map<std::string, std::int64_t> DizEvozidizQueryIndexTransaction::rowidsForKeys(
    const std::vector<std::string>& keys, const std::string& collection) {
  assertOnConnectionQueue();
  std::unordered_map<std::string, std::int64_t> found;
  // The callback's i indexes keys by position. Keys with no row are absent from the map, and a key
  // given twice keeps its first rowid because emplace does not overwrite.
  databaseTransaction()->_enumerateRowidsForKeys(
      keys, collection, [&](std::uint64_t i, std::int64_t rowid, bool&) { found.emplace(keys[i], rowid); });
  return found;
}
