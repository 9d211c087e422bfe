#pragma once

// DizEvozidizFullTextSearch: an extension that mirrors chosen text of every stored row into an SQLite
// FTS4 virtual table, so that rows can be found by full-text MATCH queries, with or without
// highlighted snippets. For every row the handler closure fills a dictionary of column name -> text;
// the extension writes those texts under the row's rowid inside the same read-write transaction and
// answers queries (DizEvozidizFullTextSearchTransaction.h). It publishes no changeset.
//
// Storage (a stored format), per registered name N (identifiers quoted, so any name works):
//   CREATE VIRTUAL TABLE IF NOT EXISTS "fts_N" USING fts4("<column1>", "<column2>", ..., opt=value, ...);
//   columns in creation order, then the FTS4 options (name=value, in name order).
//   Values under extension N: "classVersion" 1, "versionTag" (the registered tag); an older integer
//   "version" is read once and replaced. A different class version or tag drops, recreates and
//   refills the table in the registering transaction.
//   A row is written when the handler sets at least one column (columns it leaves out are NULL); a
//   row for which it sets nothing has no entry (an update that sets nothing removes the old one).
//
// Trust boundary: column names come from the program and are quoted as SQL identifiers (a name
// holding a double quote is refused). FTS4 option names and values are written unquoted, as FTS4
// wants them (tokenize=porter): they must come from the program, never from a user; the table is
// made by one statement, and options that would add a second are refused at registration. Query
// texts and snippet texts are always bound, never pasted.
//
// Threads: the objects here (extension, handler, snippet options once shared) never change after
// they are made and may be read from any thread. The connection and transaction parts run on the
// database connection's queue (DizEvozidizFullTextSearchConnection.h,
// DizEvozidizFullTextSearchTransaction.h).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DizEvozidiz/Extensions/RowIndex/DizEvozidizRowIndex.h"
#include "platform/runtime/value.h"

// The texts a handler sets for one row (column name -> text).
using DizFullTextSearchValues = std::unordered_map<std::string, std::string>;

// The handler: its closure gets the texts to fill (DizEvozidizRowHandler.h).
class DizEvozidizFullTextSearchHandler
    : public DizEvozidizRowHandler<DizEvozidizFullTextSearchHandler, DizFullTextSearchValues&> {
 public:
  using DizEvozidizRowHandler::DizEvozidizRowHandler;
};

// The parameters of FTS4's snippet function. A copy carries every field as it is.
class DizEvozidizFullTextSearchSnippetOptions {
 public:
  static std::string defaultStartMatchText() { return "<b>"; }
  static std::string defaultEndMatchText() { return "</b>"; }
  static std::string defaultEllipsesText() { return "..."; }
  static std::int32_t defaultNumberOfTokens() { return 15; }

  const std::string& startMatchText() const { return startMatchText_; }
  const std::string& endMatchText() const { return endMatchText_; }
  const std::string& ellipsesText() const { return ellipsesText_; }
  // Nullopt: snippets over every column.
  const std::optional<std::string>& columnName() const { return columnName_; }
  std::int32_t numberOfTokens() const { return numberOfTokens_; }

  // Nullopt restores the default.
  void setStartMatchText(std::optional<std::string> text) {
    startMatchText_ = text ? std::move(*text) : defaultStartMatchText();
  }
  void setEndMatchText(std::optional<std::string> text) {
    endMatchText_ = text ? std::move(*text) : defaultEndMatchText();
  }
  void setEllipsesText(std::optional<std::string> text) {
    ellipsesText_ = text ? std::move(*text) : defaultEllipsesText();
  }
  // Stored as given, nullopt included.
  void setColumnName(std::optional<std::string> name) { columnName_ = std::move(name); }
  // 0 restores the default; any other count (a negative one too) is kept.
  void setNumberOfTokens(std::int32_t count) { numberOfTokens_ = count == 0 ? defaultNumberOfTokens() : count; }

 private:
  std::string startMatchText_ = defaultStartMatchText();
  std::string endMatchText_ = defaultEndMatchText();
  std::string ellipsesText_ = defaultEllipsesText();
  std::optional<std::string> columnName_;
  std::int32_t numberOfTokens_ = defaultNumberOfTokens();
};

// FTS4 options, name -> value (e.g. {"tokenize", "porter"}).
using DizFullTextSearchOptions = std::map<std::string, std::string>;

class DizEvozidizFullTextSearch;
using DizEvozidizFullTextSearchPtr = std::shared_ptr<DizEvozidizFullTextSearch>;

class DizEvozidizFullTextSearch
    : public DizEvozidizRowIndexWith<DizEvozidizFullTextSearchHandler, DizFullTextSearchOptions> {
  DIZ_EXTENSION_CLASS(DizEvozidizFullTextSearch, DizEvozidizRowIndex)

 public:
  static constexpr int kClassVersion = 1;

  // Null for no columns, a column name that is empty or holds a double quote, or an empty handler.
  // A missing tag is "".
  static DizEvozidizFullTextSearchPtr make(const std::vector<std::string>& columnNames,
                                           DizEvozidizFullTextSearchHandler::Ptr handler,
                                           std::optional<std::string> versionTag = std::nullopt,
                                           std::optional<DizFullTextSearchOptions> options = std::nullopt);

  // The position of a column, or -1.
  int indexOfColumn(const std::string& name) const;
  std::string tableName() const override { return tableNameForRegisteredName(registeredName()); }

  static std::string tableNameForRegisteredName(const std::string& name) { return "fts_" + name; }
  static std::vector<std::string> previousClassNames() { return {"VizUruzozorizuDatabaseFullTextSearch"}; }
  static void dropTablesForRegisteredName(const std::string& registeredName,
                                          DizEvozidizReadWriteTransaction& transaction, bool wasPersistent);

  DizEvozidizExtensionConnectionPtr newConnection(DizEvozidizConnection& connection) override;

 protected:
  DizEvozidizFullTextSearch(std::vector<std::string> columnNames, DizEvozidizFullTextSearchHandler::Ptr handler,
                            std::string versionTag, DizFullTextSearchOptions options);
};
