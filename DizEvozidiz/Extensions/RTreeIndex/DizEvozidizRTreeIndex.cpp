/*
 * Implements the R-tree index's column setup checks, its factory, and the dropping of its table.
 * setColumns checks a whole proposed list before replacing the stored one, and
 * matchesExistingColumnNamesAndAffinity compares that list with the declared column types of an
 * existing table; both compare names ignoring case. make passes its two preconditions to canMake
 * and builds the extension with an empty tag and default options where none are given. The
 * constructor passes the column names and kClassVersion to the row-index base.
 */
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndex.h"

#include <algorithm>
#include <cctype>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexConnection.h"

namespace {

// Setup failures are logged under the first name and factory and drop failures under the second.
constexpr const char* kSetupLogFile = "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndexSetup.cpp";
constexpr const char* kIndexLogFile = "DizEvozidiz/Extensions/RTreeIndex/DizEvozidizRTreeIndex.cpp";

// The length test comes first, so std::equal never reads past the end of b. Bytes are passed to
// std::tolower as unsigned char, which avoids the negative values it does not accept.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// ---- Setup ----

bool DizEvozidizRTreeIndexSetup::setColumns(const std::vector<std::string>& names) {
  // Two to ten names in pairs means one to five dimensions: 4 names pass, while 3 (odd) and 12
  // (too many) are refused.
  if (names.size() < 2 || names.size() > 10 || names.size() % 2 != 0) {
    DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile,
               "%@: Invalid columnNames: columnNames should have 2 to 10 columns, and be even");
    return false;
  }
  // The first failing name is logged and the call returns before names_ is touched.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty()) {
      DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: Invalid columnName: columnName must be a non-empty string");
      return false;
    }
    if (isReservedName(name)) {
      DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: Invalid columnName: columnName is reserved");
      return false;
    }
    // Only earlier names are compared, so each pair is checked once. In
    // {"minX","maxX","MINX","maxY"} the third name fails against the first; ten names take at most
    // 45 comparisons.
    if (std::any_of(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const std::string& earlier) { return equalsIgnoringCase(earlier, name); })) {
      DIZ_LOG_IN(kDizLogFlagError, kSetupLogFile, "%@: Invalid columnName: columnName already exists");
      return false;
    }
  }
  // Reached only when every check has passed, so a refused list leaves the previous one in place.
  names_ = names;
  return true;
}

bool DizEvozidizRTreeIndexSetup::isReservedName(const std::string& name) {
  // These are SQLite's built-in aliases for the row id, so a column with one of these names could
  // not be told apart from it.
  return equalsIgnoringCase(name, "rowid") || equalsIgnoringCase(name, "oid") || equalsIgnoringCase(name, "_rowid_");
}

bool DizEvozidizRTreeIndexSetup::matchesExistingColumnNamesAndAffinity(
    const std::unordered_map<std::string, std::string>& affinities) const {
  // The map also holds the rowid column, so a 4-column setup needs exactly 5 entries.
  if (affinities.size() != names_.size() + 1) return false;
  return std::all_of(names_.begin(), names_.end(), [&](const std::string& name) {
    auto it = affinities.find(name);
    // Names are looked up exactly, but the type is compared ignoring case, so "real" counts as
    // REAL.
    return it != affinities.end() && equalsIgnoringCase(it->second, "REAL");
  });
}

// ---- Extension ----

DizEvozidizRTreeIndex::DizEvozidizRTreeIndex(DizEvozidizRTreeIndexSetup setup,
                                             DizEvozidizRTreeIndexHandler::Ptr handler, std::string versionTag,
                                             DizEvozidizRTreeIndexOptions options)
    : DizEvozidizRowIndexWith(setup.columnNames(), std::move(handler), std::move(versionTag), std::move(options),
                              kClassVersion),
      setup_(std::move(setup)) {}

DizEvozidizRTreeIndexPtr DizEvozidizRTreeIndex::make(const DizEvozidizRTreeIndexSetup& setup,
                                                     DizEvozidizRTreeIndexHandler::Ptr handler,
                                                     std::optional<std::string> versionTag,
                                                     std::optional<DizEvozidizRTreeIndexOptions> options) {
  // canMake receives two conditions: the setup has columns, and the handler exists with a
  // non-empty block.
  if (!canMake(setup.count() > 0, handler && handler->block(), kIndexLogFile)) return nullptr;
  // A missing tag becomes "" and missing options are default-constructed.
  return platform::make<DizEvozidizRTreeIndex>(setup, std::move(handler), versionTag.value_or(std::string()),
                                               options.value_or(DizEvozidizRTreeIndexOptions{}));
}

void DizEvozidizRTreeIndex::dropTablesForRegisteredName(const std::string& registeredName,
                                                        DizEvozidizReadWriteTransaction& transaction, bool) {
  // The last argument is ignored. The table name comes from the registered name; for example
  // "places" drops "rTreeIndex_places".
  dropTable(tableNameForRegisteredName(registeredName), transaction, kIndexLogFile);
}

DizEvozidizExtensionConnectionPtr DizEvozidizRTreeIndex::newConnection(DizEvozidizConnection& connection) {
  return DizEvozidizRTreeIndexConnection::make(std::static_pointer_cast<DizEvozidizRTreeIndex>(shared_from_this()),
                                               &connection);
}
