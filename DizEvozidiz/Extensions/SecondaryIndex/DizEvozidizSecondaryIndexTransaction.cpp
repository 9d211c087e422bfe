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

Value columnValue(sqlite3_stmt* s, int column, bool nullAsNullValue) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(s, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(s, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column))));
    }
    case SQLITE_BLOB:
      return Value::data(sqlite3_column_blob(s, column), static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
    default:
      return nullAsNullValue ? Value::null() : Value();
  }
}

}  // namespace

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
  std::string sql =
      "CREATE TABLE IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(table) + " (\"rowid\" INTEGER PRIMARY KEY";
  for (const auto& c : index().setup().columns())
    sql += ", " + DizEvozidiz::quotedIdentifier(c.name()) + " " + DizSecondaryIndexTypeToString(c.type());
  sql += ");";
  if (!executeSql(sql, "createTable", "%@: %@ - Failed creating secondary index table (%@): %d %s", table))
    return false;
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
  index().handler()->block()(*databaseTransaction(), values, collection, key, object, metadata);
  return !values.empty();
}

void DizEvozidizSecondaryIndexTransaction::clearValues() { indexConnection()->blockDict().clear(); }

bool DizEvozidizSecondaryIndexTransaction::bindValues(sqlite3_stmt* s) {
  // A missing entry, the null value or a value of another kind than the column's leaves NULL.
  const DizSecondaryIndexValues& values = indexConnection()->blockDict();
  int position = 2;
  for (const auto& column : index().setup().columns()) {
    const int p = position++;
    auto it = values.find(column.name());
    if (it == values.end() || it->second.isNil() || it->second.isNull()) continue;
    const Value& v = it->second;
    switch (column.type()) {
      case DizSecondaryIndexTypeText:
        if (v.isString())
          sqlite3_bind_text(s, p, v.asString().data(), static_cast<int>(v.asString().size()), SQLITE_TRANSIENT);
        else
          DIZ_INDEX_LOG_WARN(
              "%@: Unable to bind value for column(name=%@, type=text) with unsupported class: %@."
              " Column requires NSString.",
              column.name(), std::string(valueKindName(v)));
        break;
      case DizSecondaryIndexTypeBlob:
        if (v.isData())
          sqlite3_bind_blob(s, p, v.asData().empty() ? "" : static_cast<const void*>(v.asData().data()),
                            static_cast<int>(v.asData().size()), SQLITE_STATIC);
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
          sqlite3_bind_double(s, p, v.asDate().timeIntervalSinceReferenceDate());
        else
          DIZ_INDEX_LOG_WARN(
              "%@: Unable to bind value for column(name=%@, type=%@) with unsupported class: %@."
              " Column requires NSNumber or NSDate.",
              column.name(), std::string(DizSecondaryIndexTypeToString(column.type())), std::string(valueKindName(v)));
        break;
    }
  }
  return true;
}

// ---- Queries ----

bool DizEvozidizSecondaryIndexTransaction::enumerateIndexedValuesInColumn(const std::string& column,
                                                                          const DizEvozidizQueryPtr& query,
                                                                          const IndexedValueBlock& block) {
  assertOnConnectionQueue();
  if (column.empty() || !query || query->isAggregateQuery()) return false;
  const std::string columns = DizEvozidiz::quotedIdentifier(column) + " AS IndexedValue";
  return enumerateStepping(columns, *query, "enumerateIndexedValuesInColumn", [&](sqlite3_stmt* s, bool& stop) {
    if (!block) return void(stop = true);
    block(columnValue(s, 0, false), stop);
  });
}

Value DizEvozidizSecondaryIndexTransaction::performAggregateQuery(const DizEvozidizQueryPtr& query) {
  assertOnConnectionQueue();
  if (!query || !query->isAggregateQuery()) return Value();
  const std::string columns = *query->aggregateFunction() + " AS Result";
  sqlite3* db = databaseHandle();
  Value result;
  static_cast<void>(withQueryStatement(columns, *query, "performAggregateQuery:", [&](sqlite3_stmt* s) {
    const int status = sqlite3_step(s);
    if (status == SQLITE_ROW)
      result = columnValue(s, 0, true);
    else
      DIZ_INDEX_LOG_ERROR("%@: %@ - sqlite_step error: %d %s", "performAggregateQuery:", status, sqlite3_errmsg(db));
  }));  // a failure leaves the result nil, and is logged where it happens
  return result;
}
