#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndex.h"

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"

namespace {
constexpr const char* kIndexLogFile = "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndex.cpp";
}  // namespace

DizEvozidizRowIndex::DizEvozidizRowIndex(std::vector<std::string> columnNames, std::string versionTag, int classVersion)
    : columnNames_(std::move(columnNames)), versionTag_(std::move(versionTag)), classVersion_(classVersion) {}

bool DizEvozidizRowIndex::canMake(bool hasColumns, bool hasHandler) {
  if (!hasColumns) {
    DIZ_LOG_IN(kDizLogFlagError, kIndexLogFile, "%@: %@: Invalid setup: empty", "initWithSetup:handler:");
    return false;
  }
  if (!hasHandler) {
    DIZ_LOG_IN(kDizLogFlagError, kIndexLogFile, "%@: %@: Invalid handler: NULL", "initWithSetup:handler:");
    return false;
  }
  return true;
}

void DizEvozidizRowIndex::dropTable(const std::string& table, DizEvozidizReadWriteTransaction& transaction) {
  sqlite3* db = DizInternal(*transaction.connection()).db;
  const std::string sql = "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(table) + ";";
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK)
    DIZ_LOG_IN(kDizLogFlagError, kIndexLogFile, "%@: %@ - Failed dropping table (%@): %d %s",
               "dropTablesForRegisteredName:withTransaction:wasPersistent:", table, status, sqlite3_errmsg(db));
}
