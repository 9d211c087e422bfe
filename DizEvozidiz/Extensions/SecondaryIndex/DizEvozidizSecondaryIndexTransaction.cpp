/*
 * Does the secondary index's work inside one transaction: creating its table and per-column
 * indexes, turning a stored row into column values, and two queries beyond the shared ones. A
 * row's values pass through a dictionary owned by the connection. fillValues has the handler fill
 * it, bindValues reads it, and clearValues empties it, so for each row they must run in that
 * order. Nothing here empties the dictionary before filling, so a missed clear would carry one
 * row's entries into the next. Query results come back as platform values chosen by SQLite storage
 * class.
 */
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

using platform::Value;

namespace {

constexpr const char* kTransactionLogFile =
    "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.cpp";
#define DIZ_INDEX_LOG_ERROR(...) DIZ_LOG_IN(kDizLogFlagError, kTransactionLogFile, __VA_ARGS__)
#define DIZ_INDEX_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile, __VA_ARGS__)

// Converts by the value's storage class, not the column's declared type, so a NUMERIC column can
// yield an integer or a double. For SQL NULL the caller chooses between nil and the null value.
Value columnValue(const DizEvozidizStatementHandle& s, int column, bool nullAsNullValue) {
  switch (s.columnType(column)) {
    case SQLITE_INTEGER:
      return Value(s.columnInt64(column));
    case SQLITE_FLOAT:
      return Value(s.columnDouble(column));
    case SQLITE_TEXT:
      return Value(std::string(s.columnText(column)));
    case SQLITE_BLOB: {
      const auto bytes = s.columnBytes(column);
      return Value::data(bytes.data(), bytes.size());
    }
    default:
      return nullAsNullValue ? Value::null() : Value();
  }
}

}  // namespace

// The description supplies the wording the base uses in its logs, including the message for a
// failed table drop.
DizEvozidizSecondaryIndexTransaction::DizEvozidizSecondaryIndexTransaction(
    DizEvozidizSecondaryIndexConnection::Ptr connection, DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionPart(std::move(connection), transaction,
                               Description{.kind = "secondary index",
                                           .className = "SecondaryIndex",
                                           .logFile = kTransactionLogFile,
                                           .dropFailure = "%@: %@ - Failed dropping secondary index table (%@): %d %s"},
                               false) {}

// ---- Table ----

bool DizEvozidizSecondaryIndexTransaction::createTable() {
  const std::string table = tableName();
  // Every identifier is quoted, so names with spaces or quotes still form valid SQL, and IF NOT
  // EXISTS lets a repeated call succeed unchanged. For example, columns age INTEGER and name TEXT
  // under N give CREATE TABLE IF NOT EXISTS "secondaryIndex_N" ("rowid" INTEGER PRIMARY KEY, "age"
  // INTEGER, "name" TEXT);
  std::string sql =
      "CREATE TABLE IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(table) + " (\"rowid\" INTEGER PRIMARY KEY";
  for (const auto& c : index().setup().columns())
    sql += ", " + DizEvozidiz::quotedIdentifier(c.name()) + " " + DizSecondaryIndexTypeToString(c.type());
  sql += ");";
  if (!executeSql(sql, "createTable", "%@: %@ - Failed creating secondary index table (%@): %d %s", table))
    return false;
  // One index is made per column, named table_column; the first failure returns false, and the
  // indexes created before it remain.
  for (const auto& c : index().setup().columns()) {
    const std::string indexName = DizEvozidizSecondaryIndex::indexNameForColumn(table, c.name());
    sql = "CREATE INDEX IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(indexName) + " ON " +
          DizEvozidiz::quotedIdentifier(table) + " (" + DizEvozidiz::quotedIdentifier(c.name()) + ");";
    if (!executeSql(sql, nullptr, "%@: Failed creating index on '%@': %d %s", c.name())) return false;
  }
  return true;
}

bool DizEvozidizSecondaryIndexTransaction::fillValues(const std::string& collection, const std::string& key,
                                                      const Value& object, const Value& metadata) {
  DizSecondaryIndexValues& values = indexConnection()->blockDict();
  // The handler gets the database transaction, the shared dictionary and the row's collection,
  // key, object and metadata; the result is false when the dictionary is still empty afterwards.
  index().handler()->block()(*databaseTransaction(), values, collection, key, object, metadata);
  return !values.empty();
}

void DizEvozidizSecondaryIndexTransaction::clearValues() { indexConnection()->blockDict().clear(); }

bool DizEvozidizSecondaryIndexTransaction::bindValues(DizEvozidizStatementHandle& s) {
  // A missing entry, the null value or a value of another kind than the column's leaves NULL.
  const DizSecondaryIndexValues& values = indexConnection()->blockDict();
  // Binding starts at parameter 2, leaving parameter 1 to the caller. The position advances even
  // for a skipped column, so each column keeps its own parameter: with columns age and name, name
  // binds to 3 even when age is missing.
  int position = 2;
  for (const auto& column : index().setup().columns()) {
    const int p = position++;
    auto it = values.find(column.name());
    // Missing, nil and null values are skipped without any log.
    if (it == values.end() || it->second.isNil() || it->second.isNull()) continue;
    const Value& v = it->second;
    // INTEGER, REAL and NUMERIC all fall to the default case, which takes numbers and dates; a
    // date is bound as a double of seconds since the reference date.
    switch (column.type()) {
      case DizSecondaryIndexTypeText:
        if (v.isString())
          s.bindText(p, v.asString());
        else
          DIZ_INDEX_LOG_WARN(
              "%@: Unable to bind value for column(name=%@, type=text) with unsupported class: %@."
              " Column requires NSString.",
              column.name(), std::string(valueKindName(v)));
        break;
      case DizSecondaryIndexTypeBlob:
        if (v.isData())
          s.bindBlob(p, v.asData());
        else
          DIZ_INDEX_LOG_WARN(
              "%@: Unable to bind value for column(name=%@, type=blob) with unsupported class: %@."
              " Column requires NSData.",
              column.name(), std::string(valueKindName(v)));
        break;
      default:
        if (v.isNumber())
          bindNumber(s, p, v);
        else if (v.isDate())
          s.bindDouble(p, v.asDate().timeIntervalSinceReferenceDate());
        else
          DIZ_INDEX_LOG_WARN(
              "%@: Unable to bind value for column(name=%@, type=%@) with unsupported class: %@."
              " Column requires NSNumber or NSDate.",
              column.name(), std::string(DizSecondaryIndexTypeToString(column.type())), std::string(valueKindName(v)));
        break;
    }
  }
  // Always true: a value of the wrong kind is only warned about, so the row is still written.
  return true;
}

// ---- Queries ----

bool DizEvozidizSecondaryIndexTransaction::enumerateIndexedValuesInColumn(const std::string& column,
                                                                          const DizEvozidizQueryPtr& query,
                                                                          const IndexedValueBlock& block) {
  assertOnConnectionQueue();
  // An empty column name, a missing query or an aggregate query is refused with false before any
  // SQL runs.
  if (column.empty() || !query || query->isAggregateQuery()) return false;
  // Only the quoted column is selected, aliased IndexedValue, with the rest of the statement built
  // from the query.
  const std::string columns = DizEvozidiz::quotedIdentifier(column) + " AS IndexedValue";
  return enumerateStepping(columns, *query, "enumerateIndexedValuesInColumn",
                           [&](DizEvozidizStatementHandle& s, bool& stop) {
                             // Without a block, the enumeration stops at the first row.
                             if (!block) return void(stop = true);
                             // SQL NULL reaches the block as nil, not as the null value.
                             block(columnValue(s, 0, false), stop);
                           });
}

Value DizEvozidizSecondaryIndexTransaction::performAggregateQuery(const DizEvozidizQueryPtr& query) {
  assertOnConnectionQueue();
  // A missing or non-aggregate query returns nil, the same value a failure gives.
  if (!query || !query->isAggregateQuery()) return Value();
  // The aggregate text goes into the SELECT unchanged; for example "COUNT(*)" becomes "COUNT(*) AS
  // Result".
  const std::string columns = *query->aggregateFunction() + " AS Result";
  Value result;
  static_cast<void>(withQueryStatement(columns, *query, "performAggregateQuery:", [&](DizEvozidizStatementHandle& s) {
    // Only the first row is read. SQL NULL becomes the null value, so it differs from the nil that
    // a missing row or a step error leaves, which is logged.
    const DizStepResult step = s.step();
    if (step.isRow())
      result = columnValue(s, 0, true);
    else
      DIZ_INDEX_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "performAggregateQuery:", step.code,
                          step.message.c_str());
  }));  // a failure leaves the result nil, and is logged where it happens
  return result;
}
