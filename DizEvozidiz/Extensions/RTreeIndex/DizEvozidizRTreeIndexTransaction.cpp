/*
 * Writes rows into an SQLite R-tree virtual table for one transaction. createTable makes a table
 * with one REAL column per setup name. fillValues runs the index handler to fill the connection's
 * shared value dictionary, bindValues turns that dictionary into statement parameters, and
 * clearValues empties it. All three row steps share that one dictionary, so anything the handler
 * leaves there stays until clearValues runs. Setup columns are read as minimum/maximum pairs, in
 * setup order.
 */
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexTransaction.h"

#include <algorithm>
#include <cmath>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"

using platform::Value;

namespace {

constexpr const char* kTransactionLogFile = "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexTransaction.cpp";
// Logs at warning level under this file's name; only bindValues uses it, for rows it refuses.
#define DIZ_INDEX_LOG_WARN(...) DIZ_LOG_IN(kDizLogFlagWarning, kTransactionLogFile, __VA_ARGS__)

}  // namespace

DizEvozidizRTreeIndexTransaction::DizEvozidizRTreeIndexTransaction(DizEvozidizRTreeIndexConnection::Ptr connection,
                                                                   DizEvozidizReadTransaction* transaction)
    : DizEvozidizExtensionPart(std::move(connection), transaction,
                               Description{.kind = "rtree index",
                                           .className = "RTreeIndex",
                                           .logFile = kTransactionLogFile,
                                           .dropFailure = "%@: %@ - Failed dropping rtree index table (%@): %d %s",
                                           .alwaysReplaces = true},
                               true) {}

// ---- Table ----

bool DizEvozidizRTreeIndexTransaction::createTable() {
  std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS " + DizEvozidiz::quotedIdentifier(tableName()) +
                    " USING rtree(\"rowid\" INTEGER PRIMARY KEY";
  // Example: setup minX, maxX, minY, maxY gives ... USING rtree("rowid" INTEGER PRIMARY KEY,
  // "minX" REAL, "maxX" REAL, "minY" REAL, "maxY" REAL); every name passes through
  // quotedIdentifier, like the table name.
  for (const auto& name : index().setup()) sql += ", " + DizEvozidiz::quotedIdentifier(name) + " REAL";
  sql += ");";
  return executeSql(sql, "createTable", "%@: %@ - Failed creating rtree index table (%@): %d %s", tableName());
}

bool DizEvozidizRTreeIndexTransaction::fillValues(const std::string& collection, const std::string& key,
                                                  const Value& object, const Value& metadata) {
  DizRTreeIndexValues& values = indexConnection()->blockDict();
  // The handler's block writes into the dictionary it is given, and nothing here empties it first,
  // so entries from an earlier row remain unless clearValues ran in between.
  index().handler()->block()(*databaseTransaction(), values, collection, key, object, metadata);
  return std::any_of(values.begin(), values.end(),
                     [](const auto& entry) { return !entry.second.isNil() && !entry.second.isNull(); });
}

void DizEvozidizRTreeIndexTransaction::clearValues() { indexConnection()->blockDict().clear(); }

bool DizEvozidizRTreeIndexTransaction::bindValues(DizEvozidizStatementHandle& s) {
  const DizRTreeIndexValues& values = indexConnection()->blockDict();
  // Parameter 1 is not bound here; setup columns start at 2, matching their place after rowid in
  // the table.
  int position = 2;
  // Holds the last bound value so each maximum can be compared with the minimum just before it;
  // the starting 0 is never compared, since the first setup column is a minimum.
  double previous = 0;
  for (const auto& name : index().setup()) {
    const int p = position++;
    auto it = values.find(name);
    if (it == values.end() || it->second.isNil() || it->second.isNull()) {
      DIZ_INDEX_LOG_WARN("%@: Unable to find value for column(name=%@, type=real). Column required.", name);
      return false;
    }
    const Value& v = it->second;
    if (!v.isNumber()) {
      DIZ_INDEX_LOG_WARN(
          "%@: Unable to bind value for column(name=%@, type=real) with unsupported class: %@."
          " Column requires NSNumber.",
          name, std::string(valueKindName(v)));
      return false;
    }
    const double number = v.asDouble();
    // The R-tree refuses a minimum above its maximum (and NaN) with a constraint error; that is the
    // row's data, not a failing database, so the row stays out like any other unusable box instead
    // of failing the whole transaction.
    const bool isMaximum = (p - 2) % 2 == 1;
    if (std::isnan(number) || (isMaximum && number < previous)) {
      DIZ_INDEX_LOG_WARN(
          "%@: Invalid value for column(name=%@, type=real): the minimum exceeds the maximum or "
          "the value is not a number. Row not indexed.",
          name);
      return false;
    }
    previous = number;
    s.bindDouble(p, number);
  }
  return true;
}
