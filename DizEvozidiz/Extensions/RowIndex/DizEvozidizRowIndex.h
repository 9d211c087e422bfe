#pragma once

// DizEvozidizRowIndex: what the store's row indexes share (the secondary index, the R-tree index
// and full-text search): an extension that keeps one table per registered name, with one entry per
// stored row that its handler gives values for, under the row's rowid, written inside the same
// read-write transaction as the row. The base keeps the parts every such index has: the ordered
// column names, the version tag and the class version its stored values are compared with; a
// subclass adds its handler, its options and its table's name.
//
// The connection and transaction parts are DizEvozidizRowIndexConnection.h and
// DizEvozidizRowIndexTransaction.h; indexes queried with DizEvozidizQuery add
// DizEvozidizQueryIndexConnection.h and DizEvozidizQueryIndexTransaction.h.
//
// Failure: dropping a table logs a failure and goes on (the store drops tables of an earlier
// registration; nothing waits for the answer).
//
// Threads: never changes once made; may be read from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/DizEvozidizExtension.h"
#include "DizEvozidiz/DizEvozidizRowHandler.h"
#include "DizEvozidiz/Utilities/DizWhitelistBlacklist.h"

// The options of an index that can be kept to some collections.
struct DizEvozidizRowIndexOptions {
  // When set, only rows of collections it allows are indexed (shared, not copied).
  std::shared_ptr<const DizWhitelistBlacklist> allowedCollections;
};

class DizEvozidizRowIndex;
using DizEvozidizRowIndexPtr = std::shared_ptr<DizEvozidizRowIndex>;

class DizEvozidizRowIndex : public DizEvozidizExtension {
  DIZ_EXTENSION_CLASS(DizEvozidizRowIndex, DizEvozidizExtension)

 public:
  // In creation order: the table's column order and the write statements' parameter order.
  const std::vector<std::string>& columnNames() const { return columnNames_; }
  const std::string& versionTag() const { return versionTag_; }
  // The class version stored as "classVersion"; another stored one rebuilds the table.
  int storedClassVersion() const { return classVersion_; }

  // The table of the registered name (unquoted).
  virtual std::string tableName() const = 0;
  virtual const DizEvozidizRowHandlerKind& handlerKind() const = 0;
  // Null: every collection is indexed.
  virtual const DizWhitelistBlacklist* allowedCollections() const { return nullptr; }

 protected:
  DizEvozidizRowIndex(std::vector<std::string> columnNames, std::string versionTag, int classVersion);

  // Logs, in the subclass's unit `logFile`, why its factory refuses its arguments (no columns, no
  // handler); true when both are there.
  static bool canMake(bool hasColumns, bool hasHandler, const char* logFile);
  // DROP TABLE IF EXISTS for a subclass's dropTablesForRegisteredName; a failure is logged in the
  // subclass's unit `logFile` with `failure` (a format taking the unit, the method, the table's
  // name or, with `failureNamesSql`, the statement, then SQLite's code and message).
  static void dropTable(const std::string& table, DizEvozidizReadWriteTransaction& transaction, const char* logFile,
                        std::string_view failure = kDropTableFailure, bool failureNamesSql = false);
  static constexpr std::string_view kDropTableFailure = "%@: %@ - Failed dropping table (%@): %d %s";

 private:
  const std::vector<std::string> columnNames_;
  const std::string versionTag_;
  const int classVersion_;
};

// A row index with its handler and options: what a subclass holds besides its table's layout. The
// class operations and the runtime class are the subclass's (it names DizEvozidizRowIndex as its
// superclass in DIZ_EXTENSION_CLASS). Options that carry allowedCollections keep the index to them.
template <class Handler, class Options>
class DizEvozidizRowIndexWith : public DizEvozidizRowIndex {
 public:
  const typename Handler::Ptr& handler() const { return handler_; }
  const Options& options() const { return options_; }
  const DizEvozidizRowHandlerKind& handlerKind() const override { return *handler_; }
  const DizWhitelistBlacklist* allowedCollections() const override {
    if constexpr (requires(const Options& o) { o.allowedCollections.get(); })
      return options_.allowedCollections.get();
    else
      return nullptr;
  }

 protected:
  DizEvozidizRowIndexWith(std::vector<std::string> columnNames, typename Handler::Ptr handler, std::string versionTag,
                          Options options, int classVersion)
      : DizEvozidizRowIndex(std::move(columnNames), std::move(versionTag), classVersion),
        handler_(std::move(handler)),
        options_(std::move(options)) {}

 private:
  const typename Handler::Ptr handler_;
  const Options options_;
};
