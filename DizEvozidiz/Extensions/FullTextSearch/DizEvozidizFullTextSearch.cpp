#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"

#include <algorithm>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"

namespace {
constexpr const char* kExtensionLogFile = "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.cpp";
}  // namespace

// ---- Handler ----

using Handler = DizEvozidizFullTextSearchHandler;

Handler::Ptr Handler::withOptionsKeyBlock(std::uint64_t options, KeyBlock b) {
  if (!b) return nullptr;
  return std::make_shared<const Handler>(
      [b = std::move(b)](DizFullTextSearchValues& v, const std::string& c, const std::string& k, const platform::Value&,
                         const platform::Value&) { b(v, c, k); },
      DizBlockTypeKey, options);
}

Handler::Ptr Handler::withOptionsObjectBlock(std::uint64_t options, ObjectBlock b) {
  if (!b) return nullptr;
  return std::make_shared<const Handler>(
      [b = std::move(b)](DizFullTextSearchValues& v, const std::string& c, const std::string& k,
                         const platform::Value& o, const platform::Value&) { b(v, c, k, o); },
      DizBlockTypeObject, options);
}

Handler::Ptr Handler::withOptionsMetadataBlock(std::uint64_t options, MetadataBlock b) {
  if (!b) return nullptr;
  return std::make_shared<const Handler>(
      [b = std::move(b)](DizFullTextSearchValues& v, const std::string& c, const std::string& k, const platform::Value&,
                         const platform::Value& m) { b(v, c, k, m); },
      DizBlockTypeMetadata, options);
}

Handler::Ptr Handler::withOptionsRowBlock(std::uint64_t options, RowBlock b) {
  if (!b) return nullptr;
  return std::make_shared<const Handler>(std::move(b), DizBlockTypeRow, options);
}

// ---- Extension ----

DizEvozidizFullTextSearch::DizEvozidizFullTextSearch(std::vector<std::string> columnNames,
                                                     DizEvozidizFullTextSearchHandler::Ptr handler,
                                                     std::string versionTag, DizFullTextSearchOptions options)
    : columnNames_(std::move(columnNames)),
      handler_(std::move(handler)),
      versionTag_(std::move(versionTag)),
      options_(std::move(options)) {}

DizEvozidizFullTextSearchPtr DizEvozidizFullTextSearch::make(const std::vector<std::string>& columnNames,
                                                             DizEvozidizFullTextSearchHandler::Ptr handler,
                                                             std::optional<std::string> versionTag,
                                                             std::optional<DizFullTextSearchOptions> options) {
  if (columnNames.empty()) return nullptr;
  // An empty name could not be quoted into a usable column; a double quote would end the identifier.
  const bool invalid = std::any_of(columnNames.begin(), columnNames.end(), [](const std::string& name) {
    return name.empty() || name.find('"') != std::string::npos;
  });
  if (invalid || !handler || !handler->block()) return nullptr;
  return platform::make<DizEvozidizFullTextSearch>(columnNames, std::move(handler), versionTag.value_or(std::string()),
                                                   options.value_or(DizFullTextSearchOptions{}));
}

int DizEvozidizFullTextSearch::indexOfColumn(const std::string& name) const {
  auto it = std::find(columnNames_.begin(), columnNames_.end(), name);
  return it == columnNames_.end() ? -1 : static_cast<int>(it - columnNames_.begin());
}

void DizEvozidizFullTextSearch::dropTablesForRegisteredName(const std::string& registeredName,
                                                            DizEvozidizReadWriteTransaction& transaction, bool) {
  sqlite3* db = DizInternal(*transaction.connection()).db;
  const std::string sql =
      "DROP TABLE IF EXISTS " + DizEvozidiz::quotedIdentifier(tableNameForRegisteredName(registeredName)) + ";";
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK)
    DIZ_LOG_IN(kDizLogFlagError, kExtensionLogFile, "%@: %@ - Failed dropping FTS table (%@): %d %s",
               "dropTablesForRegisteredName:withTransaction:wasPersistent:", sql, status, sqlite3_errmsg(db));
}

DizEvozidizExtensionConnectionPtr DizEvozidizFullTextSearch::newConnection(DizEvozidizConnection& connection) {
  return DizEvozidizFullTextSearchConnection::make(
      std::static_pointer_cast<DizEvozidizFullTextSearch>(shared_from_this()), &connection);
}
