/*
 * Builds and checks the full-text search extension. make refuses bad column names or an empty
 * handler before it constructs anything, and the constructor passes the columns, handler, tag and
 * options to the row-index base together with the class version. indexOfColumn turns a column name
 * into its position for snippet options. dropTablesForRegisteredName removes the fts_ table
 * through the shared helper, and newConnection creates the per-connection part bound to this
 * extension.
 */
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.h"

#include <algorithm>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearchConnection.h"

namespace {
// The file name under which drop failures from this file are logged.
constexpr const char* kIndexLogFile = "DizEvozidiz/Extensions/FullTextSearch/DizEvozidizFullTextSearch.cpp";
}  // namespace

// ---- Extension ----

DizEvozidizFullTextSearch::DizEvozidizFullTextSearch(std::vector<std::string> columnNames,
                                                     DizEvozidizFullTextSearchHandler::Ptr handler,
                                                     std::string versionTag, DizFullTextSearchOptions options)
    : DizEvozidizRowIndexWith(std::move(columnNames), std::move(handler), std::move(versionTag), std::move(options),
                              kClassVersion) {}

DizEvozidizFullTextSearchPtr DizEvozidizFullTextSearch::make(const std::vector<std::string>& columnNames,
                                                             DizEvozidizFullTextSearchHandler::Ptr handler,
                                                             std::optional<std::string> versionTag,
                                                             std::optional<DizFullTextSearchOptions> options) {
  // No columns means no usable FTS4 column list, so nothing is made.
  if (columnNames.empty()) return nullptr;
  // An empty name could not be quoted into a usable column; a double quote would end the identifier.
  const bool invalid = std::any_of(columnNames.begin(), columnNames.end(), [](const std::string& name) {
    return name.empty() || name.find('"') != std::string::npos;
  });
  // An empty closure inside the handler is refused as well, because fillValues calls it for every
  // row.
  if (invalid || !handler || !handler->block()) return nullptr;
  // A missing tag becomes "", and missing options become an empty map, which adds nothing after
  // the columns.
  return platform::make<DizEvozidizFullTextSearch>(columnNames, std::move(handler), versionTag.value_or(std::string()),
                                                   options.value_or(DizFullTextSearchOptions{}));
}

int DizEvozidizFullTextSearch::indexOfColumn(const std::string& name) const {
  const auto& names = columnNames();
  auto it = std::find(names.begin(), names.end(), name);
  // The position is in creation order, which is the column's index in the FTS table. For example,
  // with {"title", "body"}, "body" gives 1 and "name" gives -1.
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

void DizEvozidizFullTextSearch::dropTablesForRegisteredName(const std::string& registeredName,
                                                            DizEvozidizReadWriteTransaction& transaction, bool) {
  // The wasPersistent flag is ignored, so the table is dropped either way.
  dropTable(tableNameForRegisteredName(registeredName), transaction, kIndexLogFile,
            "%@: %@ - Failed dropping FTS table (%@): %d %s", true);
}

DizEvozidizExtensionConnectionPtr DizEvozidizFullTextSearch::newConnection(DizEvozidizConnection& connection) {
  // shared_from_this needs this object to be owned by a shared_ptr, which make ensures. The cast
  // gives the connection part a pointer of the derived type.
  return DizEvozidizFullTextSearchConnection::make(
      std::static_pointer_cast<DizEvozidizFullTextSearch>(shared_from_this()), &connection);
}
