/*
 * Holds what every row index shares and gives subclasses two helpers. canMake checks a factory's
 * arguments and logs the first one missing. dropTable issues DROP TABLE IF EXISTS on the
 * transaction's connection and only logs a failure.
 */
#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndex.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

DizEvozidizRowIndex::DizEvozidizRowIndex(std::vector<std::string> columnNames, std::string versionTag, int classVersion)
    : columnNames_(std::move(columnNames)), versionTag_(std::move(versionTag)), classVersion_(classVersion) {}

bool DizEvozidizRowIndex::canMake(bool hasColumns, bool hasHandler, const char* logFile) {
  // Columns are checked first, so with neither columns nor a handler only the empty setup is
  // logged.
  if (!hasColumns) {
    DIZ_LOG_IN(kDizLogFlagError, logFile, "%@: %@: Invalid setup: empty", "initWithSetup:handler:");
    return false;
  }
  if (!hasHandler) {
    DIZ_LOG_IN(kDizLogFlagError, logFile, "%@: %@: Invalid handler: NULL", "initWithSetup:handler:");
    return false;
  }
  return true;
}

void DizEvozidizRowIndex::dropTable(const std::string& table, DizEvozidizReadWriteTransaction& transaction,
                                    const char* logFile, std::string_view failure, bool failureNamesSql) {
  sqlite3* db = DizInternal(*transaction.connection()).db;
  const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(table) + ";";
  // IF EXISTS lets dropping an absent table succeed. A failure is logged with the table's name, or
  // with the statement when failureNamesSql is set, and nothing is returned.
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK)
    DIZ_LOG_IN(kDizLogFlagError, logFile, failure,
               "dropTablesForRegisteredName:withTransaction:wasPersistent:", failureNamesSql ? sql : table, status,
               sqlite3_errmsg(db));
}
