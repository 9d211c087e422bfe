/*
 * Validates and stores the ordered column list of a secondary index, and builds the extension from
 * it. Each added column is checked for an empty, reserved or duplicate name and an out-of-range
 * type, with names compared ignoring ASCII case. The setup can later check a table's declared
 * column types against that list. The extension needs at least one column and a handler with a
 * closure; it passes the column names on to the row-index base and makes one connection part per
 * database connection.
 */
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndex.h"

#include <algorithm>
#include <cctype>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexConnection.h"

namespace {

// Log entries from the setup code name kSetupLogFile as their source, and those from the extension
// name kIndexLogFile.
constexpr const char* kSetupLogFile = "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexSetup.cpp";
constexpr const char* kIndexLogFile = "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndex.cpp";

// Compares byte by byte through std::tolower once the sizes are equal, so "Rowid" equals "rowid"
// but "rowid " does not; the bytes go through unsigned char because std::tolower on a negative
// char is undefined.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// Gives the SQL type name used both in CREATE TABLE and when matching declared affinities; for
// example 3 gives "TEXT" and 7 gives "UNKNOWN".
const char* DizSecondaryIndexTypeToString(std::int64_t type) {
  switch (type) {
    case DizSecondaryIndexTypeInteger:
      return "INTEGER";
    case DizSecondaryIndexTypeReal:
      return "REAL";
    case DizSecondaryIndexTypeNumeric:
      return "NUMERIC";
    case DizSecondaryIndexTypeText:
      return "TEXT";
    case DizSecondaryIndexTypeBlob:
      return "BLOB";
    default:
      return "UNKNOWN";
  }
}

// An out-of-range type prints as UNKNOWN.
std::string DizEvozidizSecondaryIndexColumn::description() const {
  return platform::format("<DizEvozidizSecondaryIndexColumn: name(%@), type(%@)>", name_,
                          std::string(DizSecondaryIndexTypeToString(type_)));
}

// ---- Setup ----

bool DizEvozidizSecondaryIndexSetup::addColumn(const std::string& name, std::int64_t type) {
  // The checks run in this order, and the first that fails logs and returns before anything is
  // appended, so a refused call leaves the setup unchanged.
  if (name.empty()) {
    DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: %@: Invalid columnName: nil", "addColumn:withType:");
    return false;
  }
  // These are SQLite's names for the implicit rowid, which the table already declares as its
  // "rowid" primary key.
  if (isReservedName(name)) {
    DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: Invalid columnName: columnName is reserved");
    return false;
  }
  if (isExistingName(name)) {
    DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: Invalid columnName: columnName already exists");
    return false;
  }
  // The cast to unsigned folds negative types into the same test: -1 becomes a huge value above
  // DizSecondaryIndexTypeBlob (4), so one comparison refuses both -1 and 5.
  if (static_cast<std::uint64_t>(type) > DizSecondaryIndexTypeBlob) {
    DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: %@: Invalid type", "addColumn:withType:");
    return false;
  }
  // Insertion order is kept, and it becomes the order of the table's columns and of the bound
  // parameters.
  columns_.emplace_back(name, type);
  return true;
}

bool DizEvozidizSecondaryIndexSetup::isReservedName(const std::string& name) {
  return equalsIgnoringCase(name, "rowid") || equalsIgnoringCase(name, "oid") || equalsIgnoringCase(name, "_rowid_");
}

bool DizEvozidizSecondaryIndexSetup::isExistingName(const std::string& name) const {
  return std::any_of(columns_.begin(), columns_.end(),
                     [&](const auto& c) { return equalsIgnoringCase(c.name(), name); });
}

// The names come out in column order; the constructor hands them to the row-index base.
std::vector<std::string> DizEvozidizSecondaryIndexSetup::columnNames() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const auto& c : columns_) names.push_back(c.name());
  return names;
}

bool DizEvozidizSecondaryIndexSetup::matchesExistingColumnNamesAndAffinity(
    const std::unordered_map<std::string, std::string>& affinities) const {
  // The map must hold exactly one entry per column plus the rowid. Each column is then looked up
  // under its exact name, and its declared type must equal its SQL type name ignoring case. For
  // example, the column age INTEGER matches {rowid, age: "integer"} but not {rowid, age, name}.
  if (affinities.size() != columns_.size() + 1) return false;
  return std::all_of(columns_.begin(), columns_.end(), [&](const auto& c) {
    auto it = affinities.find(c.name());
    return it != affinities.end() && equalsIgnoringCase(it->second, DizSecondaryIndexTypeToString(c.type()));
  });
}

// ---- Extension ----

DizEvozidizSecondaryIndex::DizEvozidizSecondaryIndex(DizEvozidizSecondaryIndexSetup setup,
                                                     DizEvozidizSecondaryIndexHandler::Ptr handler,
                                                     std::string versionTag, DizEvozidizSecondaryIndexOptions options)
    : DizEvozidizRowIndexWith(setup.columnNames(), std::move(handler), std::move(versionTag), std::move(options),
                              kClassVersion),
      setup_(std::move(setup)) {}

DizEvozidizSecondaryIndexPtr DizEvozidizSecondaryIndex::make(const DizEvozidizSecondaryIndexSetup& setup,
                                                             DizEvozidizSecondaryIndexHandler::Ptr handler,
                                                             std::optional<std::string> versionTag,
                                                             std::optional<DizEvozidizSecondaryIndexOptions> options) {
  // Two conditions go to canMake: at least one column, and a handler whose closure is set; make
  // returns null when canMake refuses.
  if (!canMake(setup.count() > 0, handler && handler->block(), kIndexLogFile)) return nullptr;
  // A missing tag becomes the empty string, and missing options become the default options.
  return platform::make<DizEvozidizSecondaryIndex>(setup, std::move(handler), versionTag.value_or(std::string()),
                                                   options.value_or(DizEvozidizSecondaryIndexOptions{}));
}

void DizEvozidizSecondaryIndex::dropTablesForRegisteredName(const std::string& registeredName,
                                                            DizEvozidizReadWriteTransaction& transaction, bool) {
  // Only the table of that registered name is dropped, which in SQLite also drops its per-column
  // indexes; the persistence flag is not used.
  dropTable(tableNameForRegisteredName(registeredName), transaction, kIndexLogFile);
}

DizEvozidizExtensionConnectionPtr DizEvozidizSecondaryIndex::newConnection(DizEvozidizConnection& connection) {
  // Each database connection gets its own part, holding a shared pointer to this extension.
  return DizEvozidizSecondaryIndexConnection::make(
      std::static_pointer_cast<DizEvozidizSecondaryIndex>(shared_from_this()), &connection);
}
